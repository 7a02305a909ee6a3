#include "Rtp_CodecIlbca.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_test_support.h"

namespace {

using namespace Rtp::Codec::ILBCA;
using Rtp::Bridge::CodecParameters;
using orv::i16;
using orv::i32;
using orv::u32;
using orv::u8;

// A fake iLBC library: every call is appended to a shared log as text.
// Each coder carries a number (1, 2, ... in order of initialisation) and
// counts its frames, so a fresh state shows as frame 0. Encoded frames are
// filled with {coder, frame}; decoded frames with 1000 x coder + the frame
// index, plus the first byte of the frame in normal mode.
struct IlbcaFakeLog {
  std::vector<std::string> calls;
  int coders = 0;
};

class IlbcaFakeEncoder final : public ILibraryEncoder {
 public:
  IlbcaFakeEncoder(IlbcaFakeLog& log, int number) : m_log(log), m_number(number) {}
  void encode(orv::array_ref<u8> frameBytes, orv::array_const_ref<i16> frameSamples) override {
    m_log.calls.push_back("encode#" + std::to_string(m_number) + " frame " + std::to_string(m_frames) + " " +
                          std::to_string(frameSamples.size()) + "->" + std::to_string(frameBytes.size()));
    for (u8& byte : frameBytes) byte = static_cast<u8>(m_number * 16 + m_frames);
    ++m_frames;
  }

 private:
  IlbcaFakeLog& m_log;
  int m_number;
  int m_frames = 0;
};

class IlbcaFakeDecoder final : public ILibraryDecoder {
 public:
  IlbcaFakeDecoder(IlbcaFakeLog& log, int number) : m_log(log), m_number(number) {}
  void decode(orv::array_ref<i16> frameSamples, orv::array_const_ref<u8> frameBytes, DecodeMode mode) override {
    const bool normal = mode == DecodeMode::Normal;
    m_log.calls.push_back("decode#" + std::to_string(m_number) + (normal ? " normal " : " loss ") +
                          std::to_string(frameBytes.size()) + "->" + std::to_string(frameSamples.size()));
    const int value = 1000 * m_number + m_frames + (normal && !frameBytes.empty() ? frameBytes[0] : 0);
    for (i16& sample : frameSamples) sample = static_cast<i16>(value);
    ++m_frames;
  }

 private:
  IlbcaFakeLog& m_log;
  int m_number;
  int m_frames = 0;
};

class IlbcaFakeLibrary final : public ILibrary {
 public:
  std::unique_ptr<ILibraryEncoder> initEncoder(u32 modeMs) const override {
    const int number = ++m_log.coders;
    m_log.calls.push_back("initEncoder#" + std::to_string(number) + " " + std::to_string(modeMs));
    return std::make_unique<IlbcaFakeEncoder>(m_log, number);
  }
  std::unique_ptr<ILibraryDecoder> initDecoder(u32 modeMs, Enhancer enhancer) const override {
    const int number = ++m_log.coders;
    m_log.calls.push_back("initDecoder#" + std::to_string(number) + " " + std::to_string(modeMs) +
                          (enhancer == Enhancer::On ? " enhancer" : " plain"));
    return std::make_unique<IlbcaFakeDecoder>(m_log, number);
  }
  std::vector<std::string> takeCalls() const { return std::exchange(m_log.calls, {}); }
  // Clears the log and numbers coders from 1 again.
  void restart() const { m_log = IlbcaFakeLog(); }

 private:
  mutable IlbcaFakeLog m_log;
};

class IlbcaRecordingFmtpWriter final : public Rtp::Bridge::IFmtpWriter {
 public:
  void addFmtp(orv::string_const_ref fmtp) override { texts.push_back(orv::testing_support::std_text(fmtp)); }
  std::vector<std::string> texts;
};

using IlbcaCalls = std::vector<std::string>;

class RtpCodecIlbca : public testing::Test {
 protected:
  CodecParameters modeParameters(u32 modeMs) const {
    CodecParameters parameters;
    parameters.frameLengthMs = modeMs;
    return parameters;
  }

  std::shared_ptr<IlbcaFakeLibrary> m_library = std::make_shared<IlbcaFakeLibrary>();
  Info m_info{m_library};
};

TEST_F(RtpCodecIlbca, DescribesTheCodecAndKeepsTheCommonDefaults) {
  const Rtp::Bridge::IAudioCodecInfo& info = m_info;
  EXPECT_EQ(info.description.displayName, orv::wstring(u"iLBC"));
  EXPECT_EQ(info.description.shortDisplayName, orv::wstring(u"iLBC"));
  EXPECT_EQ(info.description.rtpmapEncoding, orv::string("ILBC/8000"));
  EXPECT_EQ(info.description.defaultPayloadType, orv::string("102"));
  EXPECT_EQ(info.description.rate, 20100u);
  EXPECT_EQ(info.description.clockRate, 8000u);
  EXPECT_EQ(info.sampleRate(), 8000u);
  EXPECT_TRUE(info.checkFmtp(orv::sdp::media_description(), "102"));
  EXPECT_EQ(info.supportedPacketTime(60), 60u);
  EXPECT_TRUE(info.rtpmapParameters().empty());
  auto decoder = info.createDecoder(modeParameters(20));
  const u8 frame[38] = {};
  i16 samples[160];
  EXPECT_EQ(decoder->fecSampleCount(frame), 0);
  EXPECT_FALSE(decoder->decodeFec(samples, frame));

  EXPECT_THROW(Info(nullptr), orv::general_exception);
}

// RFC 3952 section 5: 20 ms only when both sides ask for it; the peer asks
// by its fmtp mode, else by a ptime nearer 20 than 30.
TEST_F(RtpCodecIlbca, NegotiatesTheModeFromFmtpAndPtime) {
  struct Case {
    u32 ours;
    const char* rtpmap;
    const char* fmtp;  // nullptr: no a=fmtp for the format
    const char* ptime;
    u32 expected;
  };
  const Case cases[] = {
      {20, "iLBC/8000", "mode=20", "", 20},
      {20, "iLBC/8000", "MODE=20", "30", 20},                 // any letter case, fmtp before ptime
      {20, "iLBC/8000", "mode=30", "20", 30},
      {20, "iLBC/8000", "annexb=no; Mode=20", "", 20},        // not only the first parameter
      {20, "ILBC/8000", "mode=20", "", 20},                   // encoding name in any case
      {20, "ilbc/8000", "mode=30", "20", 30},
      {20, "iLBCx/8000", "mode=30", "20", 20},                // not iLBC: the fmtp is not read
      {20, "iLB/8000", "mode=30", "20", 20},
      {20, "iLBC/8000", "modes=30", "20", 20},                // longer name: the ptime decides
      {20, "iLBC/8000", "mod=30", "20", 20},
      {20, "iLBC/8000", "mode=30ms", "20", 20},               // trailing text: the ptime decides
      {20, "iLBC/8000", "mode=25", "20", 20},                 // neither 20 nor 30: the ptime decides
      {20, "iLBC/8000", nullptr, "30", 30},
      {20, "iLBC/8000", nullptr, "20", 20},
      {20, "iLBC/8000", nullptr, "24", 20},
      {20, "iLBC/8000", nullptr, "25", 30},                   // a tie goes to 30
      {20, "iLBC/8000", nullptr, "40", 30},
      {20, "iLBC/8000", nullptr, "", 30},                     // no ptime: 30
      {20, "iLBC/8000", nullptr, "soon", 30},
      {20, "iLBC/8000", nullptr, "99999999999", 30},
      {30, "iLBC/8000", "mode=20", "20", 30},                 // our mode 30: always 30
      {30, "iLBC/8000", nullptr, "20", 30},
      {25, "iLBC/8000", "mode=20", "20", 30},                 // ours is not 20
      {0, "iLBC/8000", "mode=20", "20", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ours << " " << c.rtpmap << " fmtp " << (c.fmtp ? c.fmtp : "(none)")
                                    << " ptime " << c.ptime);
    orv::sdp::media_description peer;
    peer.attributes.rtpmap.insert_or_assign(orv::string("102"), orv::string(c.rtpmap));
    if (c.fmtp != nullptr) peer.attributes.fmtp.insert_or_assign(orv::string("102"), orv::string(c.fmtp));
    peer.attributes.ptime = orv::string(c.ptime);
    CodecParameters parameters = modeParameters(c.ours);
    EXPECT_EQ(m_info.parseFmtp(parameters, peer, "102"), c.expected);
    EXPECT_EQ(parameters.frameLengthMs, c.expected);
  }
}

TEST_F(RtpCodecIlbca, ReadsOnlyTheFmtpOfItsOwnFormat) {
  orv::sdp::media_description peer;
  peer.attributes.rtpmap.insert_or_assign(orv::string("97"), orv::string("iLBC/8000"));
  peer.attributes.rtpmap.insert_or_assign(orv::string("102"), orv::string("iLBC/8000"));
  peer.attributes.fmtp.insert_or_assign(orv::string("97"), orv::string("mode=20"));
  peer.attributes.fmtp.insert_or_assign(orv::string("102"), orv::string("mode=30"));
  CodecParameters parameters = modeParameters(20);
  EXPECT_EQ(m_info.parseFmtp(parameters, peer, "102"), 30u);
  parameters = modeParameters(20);
  EXPECT_EQ(m_info.parseFmtp(parameters, peer, "97"), 20u);
  parameters = modeParameters(20);
  EXPECT_EQ(m_info.parseFmtp(parameters, peer, "98"), 30u);  // absent format, no ptime
}

TEST_F(RtpCodecIlbca, WritesTheModeAsFmtp) {
  const std::pair<u32, const char*> cases[] = {{0, "mode=20"}, {20, "mode=20"}, {25, "mode=20"},
                                               {29, "mode=20"}, {30, "mode=30"}, {60, "mode=30"}};
  for (const auto& [mode, text] : cases) {
    IlbcaRecordingFmtpWriter writer;
    m_info.formatFmtp(modeParameters(mode), writer);
    EXPECT_EQ(writer.texts, std::vector<std::string>{text}) << mode;
  }
}

// RFC 3951 section 1: 160 samples in 38 bytes, 240 in 50; any mode but 30
// codes 20 ms frames. The library is initialised for 20 or 30 only, the
// decoder with the enhancer on.
TEST_F(RtpCodecIlbca, SizesFramesByMode) {
  struct Case {
    u32 mode;
    u32 libraryMode;
    i32 samples;
    i32 bytes;
  };
  const Case cases[] = {{20, 20, 160, 38}, {30, 30, 240, 50}, {0, 20, 160, 38}, {25, 20, 160, 38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    m_library->restart();
    const std::string mode = std::to_string(c.libraryMode);
    auto encoder = m_info.createEncoder(modeParameters(c.mode));
    auto decoder = m_info.createDecoder(modeParameters(c.mode));
    EXPECT_EQ(m_library->takeCalls(), (IlbcaCalls{"initEncoder#1 " + mode, "initDecoder#2 " + mode + " enhancer"}));

    std::vector<i16> samples(static_cast<std::size_t>(c.samples), 7);
    std::vector<u8> out(64, 0xEE);
    EXPECT_EQ(encoder->encode(orv::array_ref<u8>(out.data(), 64), orv::array_const_ref<i16>(samples.data(), c.samples)),
              c.bytes);
    EXPECT_EQ(m_library->takeCalls(),
              IlbcaCalls{"encode#1 frame 0 " + std::to_string(c.samples) + "->" + std::to_string(c.bytes)});
    EXPECT_EQ(out[static_cast<std::size_t>(c.bytes)], 0xEE) << "wrote past the frame";

    EXPECT_EQ(decoder->decodedSampleCount(c.bytes), c.samples);
    EXPECT_EQ(decoder->decodedSampleCount(3 * c.bytes - 1), 2 * c.samples);
    EXPECT_EQ(decoder->decodedSampleCount(c.bytes - 1), 0);
  }
}

TEST_F(RtpCodecIlbca, EncodeRefusesAnythingButOneFrame) {
  auto encoder = m_info.createEncoder(modeParameters(20));
  m_library->takeCalls();
  std::vector<i16> samples(400, 1);
  u8 out[100];
  for (const i32 count : {0, 159, 161, 240, 320}) {
    EXPECT_EQ(encoder->encode(out, orv::array_const_ref<i16>(samples.data(), count)), 0) << count;
  }
  // The output must hold the whole frame.
  EXPECT_EQ(encoder->encode(orv::array_ref<u8>(out, 37), orv::array_const_ref<i16>(samples.data(), 160)), 0);
  EXPECT_EQ(m_library->takeCalls(), IlbcaCalls{});
  // The refusals left the library state untouched: the next frame is its first.
  EXPECT_EQ(encoder->encode(out, orv::array_const_ref<i16>(samples.data(), 160)), 38);
  EXPECT_EQ(m_library->takeCalls(), IlbcaCalls{"encode#1 frame 0 160->38"});
}

// RFC 3952 section 3.2: a payload carries whole frames back to back; a
// trailing partial frame is ignored.
TEST_F(RtpCodecIlbca, DecodesEveryWholeFrameOfAPayload) {
  for (const i32 length : {76, 77}) {
    SCOPED_TRACE(length);
    m_library->restart();
    auto decoder = m_info.createDecoder(modeParameters(20));
    m_library->takeCalls();
    std::vector<u8> payload(static_cast<std::size_t>(length), 0);
    payload[0] = 5;
    payload[38] = 9;
    std::vector<i16> out(400, -1);
    ASSERT_EQ(decoder->decodedSampleCount(length), 320);
    EXPECT_EQ(decoder->decode(orv::array_ref<i16>(out.data(), 400), orv::array_const_ref<u8>(payload.data(), length)),
              320);
    EXPECT_EQ(m_library->takeCalls(), (IlbcaCalls{"decode#1 normal 38->160", "decode#1 normal 38->160"}));
    EXPECT_EQ(out[0], 1005);    // first frame from byte 0
    EXPECT_EQ(out[159], 1005);
    EXPECT_EQ(out[160], 1010);  // second frame (index 1) from byte 38
    EXPECT_EQ(out[319], 1010);
    EXPECT_EQ(out[320], -1) << "wrote past the decoded frames";
  }
}

TEST_F(RtpCodecIlbca, DecodeChecksLengthsBeforeCallingTheLibrary) {
  auto decoder = m_info.createDecoder(modeParameters(30));
  m_library->takeCalls();
  std::vector<u8> payload(150, 0);
  std::vector<i16> out(720, 0);
  // Shorter than one frame: nothing to decode.
  EXPECT_EQ(decoder->decode(orv::array_ref<i16>(out.data(), 720), orv::array_const_ref<u8>(payload.data(), 49)), 0);
  // Three frames do not fit 719 samples: refused, not cut or overrun.
  EXPECT_EQ(decoder->decode(orv::array_ref<i16>(out.data(), 719), orv::array_const_ref<u8>(payload.data(), 150)), 0);
  EXPECT_EQ(m_library->takeCalls(), IlbcaCalls{});
  EXPECT_EQ(decoder->decode(orv::array_ref<i16>(out.data(), 720), orv::array_const_ref<u8>(payload.data(), 150)), 720);
  EXPECT_EQ(m_library->takeCalls().size(), 3u);
}

TEST_F(RtpCodecIlbca, ConcealsWholeFramesInPacketLossMode) {
  auto decoder = m_info.createDecoder(modeParameters(20));
  m_library->takeCalls();
  std::vector<i16> out(500, -1);
  EXPECT_TRUE(decoder->conceal(orv::array_ref<i16>(out.data(), 500), 479));  // two whole frames
  EXPECT_EQ(m_library->takeCalls(), (IlbcaCalls{"decode#1 loss 0->160", "decode#1 loss 0->160"}));
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[160], 1001);
  EXPECT_EQ(out[320], -1);

  EXPECT_TRUE(decoder->conceal(orv::array_ref<i16>(out.data(), 500), 100));  // less than a frame
  EXPECT_FALSE(decoder->conceal(orv::array_ref<i16>(out.data(), 319), 320));  // does not fit
  EXPECT_EQ(m_library->takeCalls(), IlbcaCalls{});
}

TEST_F(RtpCodecIlbca, CloneStartsAFreshCoderOfTheSameMode) {
  for (const u32 mode : {20u, 30u}) {
    SCOPED_TRACE(mode);
    m_library->restart();
    const std::string sizes = mode == 30 ? " 240->50" : " 160->38";
    const i32 samples = mode == 30 ? 240 : 160;
    std::vector<i16> frame(static_cast<std::size_t>(samples), 3);
    const orv::array_const_ref<i16> input(frame.data(), samples);
    u8 out[50];
    auto original = m_info.createEncoder(modeParameters(mode));
    ASSERT_GT(original->encode(out, input), 0);
    ASSERT_GT(original->encode(out, input), 0);
    m_library->takeCalls();

    auto copy = original->clone();
    ASSERT_GT(copy->encode(out, input), 0);
    EXPECT_EQ(out[0], 2 * 16 + 0);  // coder 2, its first frame
    ASSERT_GT(original->encode(out, input), 0);
    EXPECT_EQ(m_library->takeCalls(), (IlbcaCalls{"initEncoder#2 " + std::to_string(mode),
                                                  "encode#2 frame 0" + sizes, "encode#1 frame 2" + sizes}));
  }
}

}  // namespace
