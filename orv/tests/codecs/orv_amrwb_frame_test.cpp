#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orv_amrwb_frame.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using bytes = std::vector<u8>;

// Frames written by vo-amrwbenc (tools/gen_amrwb_fixtures.sh), cut at the
// sizes their headers announce.
std::vector<bytes> frames_of(const std::string& relative_path) {
  const std::string data = testing_support::read_test_data(relative_path);
  std::vector<bytes> frames;
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t octets = static_cast<std::size_t>(amrwb_frame_octets(static_cast<u8>(data[at])));
    if (at + octets > data.size()) ADD_FAILURE() << "truncated fixture " << relative_path;
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(at + octets, data.size())));
    at += octets;
  }
  return frames;
}

amrwb_unpacked_frame unpack(const bytes& frame, amrwb_frame_indicator indicator = amrwb_frame_indicator::good) {
  amrwb_unpacked_frame out;
  amrwb_unpack_frame(array_const_ref<u8>(frame.data(), static_cast<i32>(frame.size())), indicator, out);
  return out;
}

array_const_ref<i16> parameters_of(const amrwb_unpacked_frame& frame) {
  return array_const_ref<i16>(frame.parameters, kAmrwbParameters);
}

bytes pack(const amrwb_unpacked_frame& frame) {
  bytes out(61);
  const i32 octets = amrwb_pack_frame(frame.frame_type, parameters_of(frame),
                                      frame.rx_type == amrwb_rx_type::sid_update, frame.speech_mode,
                                      array_ref<u8>(out.data(), static_cast<i32>(out.size())));
  out.resize(static_cast<std::size_t>(octets));
  return out;
}

TEST(AmrwbFrame, SizesFollowTheHeadersFrameType) {
  struct Case {
    u8 header;
    i32 bits, octets;
  };
  constexpr Case kCases[] = {{0x44, 477, 61}, {0x4C, 40, 6},  {0x04, 132, 18}, {0x7C, 0, 1},
                             {0x0C, 177, 24}, {0x3C, 461, 59}, {0x54, 0, 1},   {0xC0, 477, 61}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "header " << int(c.header));
    EXPECT_EQ(amrwb_frame_bits(c.header), c.bits);
    EXPECT_EQ(amrwb_frame_octets(c.header), c.octets);
  }
  for (i32 ft = 0; ft < 16; ++ft) {
    const amrwb_frame_type_info& info = amrwb_frame_type(ft);
    EXPECT_EQ(info.octets, 1 + (info.bits + 7) / 8) << "FT " << ft;
  }
}

// Every mode's order names each bit of each of its parameters exactly once.
TEST(AmrwbFrame, BitOrdersCoverEveryParameterBitOnce) {
  for (i32 mode = 0; mode <= kAmrwbSidMode; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const array_const_ref<amrwb_bit> order = amrwb_bit_order(mode);
    const amrwb_frame_type_info& info = amrwb_frame_type(mode);
    EXPECT_EQ(order.size(), mode == kAmrwbSidMode ? 35 : info.bits);
    const i32 parameters = mode == kAmrwbSidMode ? 7 : info.parameters;
    std::set<std::pair<i32, i32>> seen;
    std::vector<i32> widths(static_cast<std::size_t>(parameters), 0);
    for (const amrwb_bit& entry : order) {
      ASSERT_LT(entry.parameter, parameters);
      EXPECT_TRUE(seen.insert({entry.parameter, entry.bit}).second);
      ++widths[entry.parameter];
    }
    for (const amrwb_bit& entry : order) EXPECT_LT(entry.bit, widths[entry.parameter]);
  }
  EXPECT_EQ(amrwb_bit_order(10).size(), 0);
  EXPECT_EQ(amrwb_homing_parameters(9).size(), 0);
}

// vo-amrwbenc codes the encoder homing frame (320 samples of 0x0008) into
// each mode's decoder homing frame, which opencore-amrwb recognises: our
// unpacking must give the homing parameters, and packing them back the
// same octets.
TEST(AmrwbFrame, PeerHomingFramesUnpackToTheHomingParameters) {
  const std::vector<bytes> frames = frames_of("amrwb/homing.amr");
  ASSERT_EQ(frames.size(), 9u);
  for (i32 mode = 0; mode < kAmrwbSpeechModes; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const bytes& frame = frames[static_cast<std::size_t>(mode)];
    const amrwb_unpacked_frame out = unpack(frame);
    EXPECT_EQ(out.frame_type, mode);
    EXPECT_EQ(out.rx_type, amrwb_rx_type::speech_good);
    EXPECT_EQ(out.octets, static_cast<i32>(frame.size()));
    EXPECT_TRUE(amrwb_is_homing_frame(parameters_of(out), mode));
    EXPECT_TRUE(amrwb_is_homing_first_subframe(parameters_of(out), mode));
    const array_const_ref<i16> homing = amrwb_homing_parameters(mode);
    for (i32 i = 0; i < homing.size(); ++i) {
      if (mode != 8 || (i != 19 && i != 31 && i != 43 && i != 55)) {
        EXPECT_EQ(out.parameters[i], homing[i]) << i;
      }
    }
    EXPECT_EQ(pack(out), frame);
  }
}

// Speech, SID and no-data frames of every mode pack back to the same
// octets, and each SID frame names the mode the encoder ran in.
TEST(AmrwbFrame, PeerFramesOfEveryModeRoundTrip) {
  for (i32 mode = 0; mode < kAmrwbSpeechModes; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    std::set<i32> types;
    for (const bytes& frame : frames_of("amrwb/speech_mode" + std::to_string(mode) + ".amr")) {
      const amrwb_unpacked_frame out = unpack(frame);
      types.insert(out.frame_type);
      EXPECT_EQ(out.octets, static_cast<i32>(frame.size()));
      if (out.frame_type == kAmrwbSidMode) {
        EXPECT_EQ(out.speech_mode, mode);
      }
      EXPECT_EQ(pack(out), frame);
    }
    EXPECT_EQ(types, (std::set<i32>{mode, kAmrwbSidMode, 15}));
  }
}

// The decisions a decode takes from what it is given, including a frame
// that is shorter than its type needs (concealed as lost, nothing read past
// the buffer) and the unused frame types 10-13.
TEST(AmrwbFrame, IndicatorHeaderAndLengthSelectTheReceiveType) {
  const std::vector<bytes> homing = frames_of("amrwb/homing.amr");
  bytes speech = homing[2];
  bytes speech_q0 = speech;
  speech_q0[0] &= 0xFB;
  bytes sid = {0x4C, 0x12, 0x34, 0x56, 0x78, 0x9A};  // STI 1, mode indication 10
  bytes sid_first = sid;
  sid_first[5] = 0x87;  // STI 0, mode indication 7
  struct Case {
    const char* name;
    bytes frame;
    amrwb_frame_indicator indicator;
    amrwb_rx_type rx_type;
    i32 frame_type, octets, speech_mode;
  };
  using ind = amrwb_frame_indicator;
  using rx = amrwb_rx_type;
  const Case cases[] = {
      {"good speech", speech, ind::good, rx::speech_good, 2, 33, -1},
      {"damaged speech", speech, ind::damaged, rx::speech_bad, 2, 33, -1},
      {"speech with Q 0", speech_q0, ind::good, rx::speech_bad, 2, 33, -1},
      {"speech one octet short", bytes(speech.begin(), speech.end() - 1), ind::good, rx::speech_lost, 14, 0, -1},
      {"header only", bytes{0x44}, ind::good, rx::speech_lost, 14, 0, -1},
      {"empty buffer", bytes{}, ind::good, rx::speech_lost, 14, 0, -1},
      {"SID update", sid, ind::good, rx::sid_update, 9, 6, 10},
      {"SID first", sid_first, ind::good, rx::sid_first, 9, 6, 7},
      {"damaged SID", sid, ind::damaged, rx::sid_bad, 9, 6, 10},
      {"SID with Q 0", bytes{0x48, 0, 0, 0, 0, 0x10}, ind::good, rx::sid_bad, 9, 6, 0},
      {"SID one octet short", bytes(sid.begin(), sid.end() - 1), ind::good, rx::speech_lost, 14, 0, -1},
      {"FT 10", bytes{0x54, 0xFF}, ind::good, rx::speech_lost, 10, 1, -1},
      {"FT 13", bytes{0x6C}, ind::good, rx::speech_lost, 13, 1, -1},
      {"speech lost", bytes{0x74}, ind::good, rx::speech_lost, 14, 1, -1},
      {"no data", bytes{0x7C}, ind::good, rx::no_data, 15, 1, -1},
      {"lost indicator", speech, ind::lost, rx::speech_lost, 14, 0, -1},
      {"no frame", bytes{}, ind::none, rx::no_data, 15, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy: a read past its end is a sanitizer report.
    const bytes before = c.frame;
    const amrwb_unpacked_frame out = unpack(c.frame, c.indicator);
    EXPECT_EQ(out.rx_type, c.rx_type);
    EXPECT_EQ(out.frame_type, c.frame_type);
    EXPECT_EQ(out.octets, c.octets);
    EXPECT_EQ(out.speech_mode, c.speech_mode);
    EXPECT_EQ(c.frame, before);  // the reader never writes the caller's frame
    if (c.rx_type == rx::speech_lost || c.rx_type == rx::no_data) {
      for (const i16 parameter : out.parameters) EXPECT_EQ(parameter, 0);
    }
  }
}

// Lost frames decode with the kept mode; a SID frame's indication of 9-15
// decodes as given but is never kept, so it cannot reach a later lost frame.
TEST(AmrwbFrame, SelectedModesKeepWithinTheNineModes) {
  struct Case {
    const char* name;
    bytes frame;
    amrwb_frame_indicator indicator;
    i16 previous, decode, kept;
  };
  using ind = amrwb_frame_indicator;
  const bytes speech = frames_of("amrwb/homing.amr")[5];
  const Case cases[] = {
      {"speech", speech, ind::good, 2, 5, 5},
      {"bad speech", speech, ind::damaged, 2, 5, 5},
      {"lost", bytes{}, ind::lost, 7, 7, 7},
      {"no data", bytes{0x7C}, ind::good, 3, 3, 3},
      {"FT 12", bytes{0x64}, ind::good, 4, 4, 4},
      {"truncated speech", bytes(speech.begin(), speech.end() - 3), ind::good, 1, 1, 1},
      {"SID naming mode 8", bytes{0x4C, 0, 0, 0, 0, 0x18}, ind::good, 2, 8, 8},
      {"SID naming mode 15", bytes{0x4C, 0, 0, 0, 0, 0x1F}, ind::good, 6, 15, 6},
      {"bad SID naming mode 9", bytes{0x48, 0, 0, 0, 0, 0x09}, ind::good, 0, 9, 0},
      {"lost after a stray previous mode", bytes{}, ind::none, 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const amrwb_frame_modes modes = amrwb_select_modes(unpack(c.frame, c.indicator), c.previous);
    EXPECT_EQ(modes.decode, c.decode);
    EXPECT_EQ(modes.kept, c.kept);
  }
}

TEST(AmrwbFrame, HomingTests) {
  const array_const_ref<i16> homing8 = amrwb_homing_parameters(8);
  std::vector<i16> parameters(homing8.data(), homing8.data() + homing8.size());
  const array_const_ref<i16> view(parameters.data(), kAmrwbParameters);
  // The high-band gains of 23.85 kbit/s take no part.
  for (const i32 gain : {19, 31, 43, 55}) parameters[static_cast<std::size_t>(gain)] = 15;
  EXPECT_TRUE(amrwb_is_homing_frame(view, 8));
  EXPECT_TRUE(amrwb_is_homing_first_subframe(view, 8));
  // A difference after the first subframe fails only the full test.
  parameters[40] ^= 1;
  EXPECT_FALSE(amrwb_is_homing_frame(view, 8));
  EXPECT_TRUE(amrwb_is_homing_first_subframe(view, 8));
  parameters[40] ^= 1;
  parameters[18] ^= 1;
  EXPECT_FALSE(amrwb_is_homing_first_subframe(view, 8));

  // A SID frame's mode indication of 9-15 names no mode: never a homing
  // frame, and no table beyond the nine modes is read.
  const array_const_ref<i16> homing0 = amrwb_homing_parameters(0);
  std::vector<i16> zeros(kAmrwbParameters, 0);
  std::copy(homing0.data(), homing0.data() + homing0.size(), zeros.begin());
  for (i32 mode = 9; mode <= 15; ++mode) {
    EXPECT_FALSE(amrwb_is_homing_first_subframe(array_const_ref<i16>(zeros.data(), kAmrwbParameters), mode));
    EXPECT_FALSE(amrwb_is_homing_frame(array_const_ref<i16>(zeros.data(), kAmrwbParameters), mode));
  }
  EXPECT_FALSE(amrwb_is_homing_frame(array_const_ref<i16>(zeros.data(), 10), 0));  // too few parameters
}

TEST(AmrwbFrame, PackingRefusesTooSmallBuffers) {
  std::vector<i16> parameters(kAmrwbParameters, 0x7FFF);
  bytes out(60);
  EXPECT_EQ(amrwb_pack_frame(8, array_const_ref<i16>(parameters.data(), kAmrwbParameters), false, 0,
                             array_ref<u8>(out.data(), 60)),
            0);
  EXPECT_EQ(amrwb_pack_frame(7, array_const_ref<i16>(parameters.data(), kAmrwbParameters), false, 0,
                             array_ref<u8>(out.data(), 60)),
            59);
  // Bits above a parameter's width are not sent: the padding stays zero.
  EXPECT_EQ(out[58] & 0x07, 0);
  EXPECT_EQ(amrwb_pack_frame(12, array_const_ref<i16>(), false, 0, array_ref<u8>(out.data(), 60)), 1);
  EXPECT_EQ(out[0], 0x7C);
}

}  // namespace
}  // namespace orv
