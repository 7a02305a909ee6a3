#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_g722.h"
#include "orv_g722_original.h"
#include "orv_g722_reference.h"
#include "orv_g722_reference_modernized.h"
#include "orv_test_files.h"

namespace orv::g722 {
namespace {

namespace modern = reference_modernized;

using samples_t = std::vector<i16>;
using codes_t = std::vector<u8>;

array_const_ref<i16> view(const samples_t& s) { return array_const_ref<i16>(s.data(), static_cast<i32>(s.size())); }

codes_t encode_modern(const samples_t& in) {
  modern::state s;
  modern::reset_encoder(s);
  codes_t out(in.size() / 2);
  EXPECT_EQ(modern::encode(s, view(in), array_ref<u8>(out.data(), static_cast<i32>(out.size()))),
            static_cast<i32>(out.size()));
  return out;
}

codes_t encode_reference(const samples_t& in) {
  reference::state s;
  reference::reset_encoder(s);
  samples_t words(in.size() / 2);
  EXPECT_EQ(reference::encode(view(in), array_ref<i16>(words.data(), static_cast<i32>(words.size())), s),
            static_cast<i32>(words.size()));
  return codes_t(words.begin(), words.end());
}

codes_t encode_original(const samples_t& in) {
  original::state s;
  original::reset(s);
  samples_t words(in.size() / 2);
  original::encode(view(in), array_ref<i16>(words.data(), static_cast<i32>(words.size())), s);
  return codes_t(words.begin(), words.end());
}

samples_t decode_modern(const codes_t& in, i32 mode) {
  modern::state s;
  modern::reset_decoder(s);
  samples_t out(in.size() * 2);
  EXPECT_EQ(modern::decode(s, array_const_ref<u8>(in.data(), static_cast<i32>(in.size())),
                           array_ref<i16>(out.data(), static_cast<i32>(out.size())), mode),
            static_cast<i32>(out.size()));
  return out;
}

samples_t decode_reference(const codes_t& in, i32 mode) {
  reference::state s;
  reference::reset_decoder(s);
  const samples_t words(in.begin(), in.end());
  samples_t out(in.size() * 2);
  EXPECT_EQ(reference::decode(view(words), array_ref<i16>(out.data(), static_cast<i32>(out.size())), mode, s),
            static_cast<i32>(out.size()));
  return out;
}

samples_t decode_original(const codes_t& in) {
  original::state s;
  original::reset(s);
  const samples_t words(in.begin(), in.end());
  samples_t out(in.size() * 2);
  original::decode(view(words), array_ref<i16>(out.data(), static_cast<i32>(out.size())), s);
  return out;
}

std::string fixture(const std::string& name) {
  return testing_support::file_content(std::string(ORV_TESTDATA_DIR) + "/g722/" + name);
}
samples_t fixture_samples(const std::string& name) {
  const std::string bytes = fixture(name);
  samples_t out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<i16>(static_cast<u16>(static_cast<u8>(bytes[2 * i]) | (static_cast<u8>(bytes[2 * i + 1]) << 8)));
  }
  return out;
}
codes_t fixture_codes(const std::string& name) {
  const std::string bytes = fixture(name);
  return codes_t(bytes.begin(), bytes.end());
}

TEST(G722, EdgeValuesFromReset) {
  struct Case {
    const char* what;
    samples_t input;
    codes_t reference_codes;
    codes_t original_codes;
  };
  const Case cases[] = {
      {"silence", samples_t(8, 0), codes_t(4, 0xFA), codes_t(4, 0xFA)},
      {"odd count ignores the last sample", {100, 200, 300, 400, 500}, {0xDE, 0x7A}, {0xDE, 0x7A}},
      {"constant 1000", samples_t(16, 1000), {222, 52, 148, 34, 137, 32, 160, 36}, {158, 48, 138, 32, 134, 32, 160, 39}},
      {"one sample", {1234}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_modern(c.input), c.reference_codes);
    EXPECT_EQ(encode_reference(c.input), c.reference_codes);
    EXPECT_EQ(encode_original(c.input), c.original_codes);
  }
  // An empty payload decodes to nothing.
  EXPECT_TRUE(decode_modern({}, 1).empty());
  EXPECT_TRUE(decode_reference({}, 1).empty());
}

// libspandsp's G.722 (itself checked against the ITU-T sequences) coded and
// decoded these signals; tools/gen_g722_fixtures.sh wrote the files.
TEST(G722, ReferenceImplementationsMatchThePeerBitForBit) {
  for (const char* name : {"speech", "tone", "sweep", "noise", "silence"}) {
    SCOPED_TRACE(name);
    const samples_t input = fixture_samples(std::string(name) + ".pcm");
    const codes_t codes = fixture_codes(std::string(name) + ".g722");
    const samples_t decoded = fixture_samples(std::string(name) + ".64k.pcm");
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(encode_modern(input), codes);
    EXPECT_EQ(encode_reference(input), codes);
    const samples_t ours = decode_modern(codes, 1);
    EXPECT_EQ(decode_reference(codes, 1), ours);
    EXPECT_EQ(decode_modern(codes, 0), ours);
    ASSERT_EQ(ours.size(), decoded.size());
    // The peer's receive QMF keeps the low 16 bits where the Recommendation
    // saturates (the loud end of the sweep): there ours sits on a rail and
    // the peer's value has wrapped to the other sign. Everywhere else they
    // agree exactly.
    i32 wrapped = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (ours[i] == decoded[i]) continue;
      ++wrapped;
      const bool on_rail = ours[i] == 32767 || ours[i] == -32768;
      ASSERT_TRUE(on_rail && (ours[i] > 0) != (decoded[i] > 0)) << i << ": " << ours[i] << " vs " << decoded[i];
    }
    if (std::string(name) != "sweep") {
      EXPECT_EQ(wrapped, 0);
    }
  }
  const codes_t speech = fixture_codes("speech.g722");
  EXPECT_EQ(decode_modern(speech, 2), fixture_samples("speech.56k.pcm"));
  EXPECT_EQ(decode_reference(speech, 2), fixture_samples("speech.56k.pcm"));
  EXPECT_EQ(decode_modern(speech, 3), fixture_samples("speech.48k.pcm"));
  EXPECT_EQ(decode_reference(speech, 3), fixture_samples("speech.48k.pcm"));
}

// Full-scale square waves and noise drive every saturation and limit: the
// two reference implementations still agree, in every decoder mode, and
// across packet boundaries.
TEST(G722, ReferenceImplementationsAgreeUnderSaturation) {
  std::mt19937 random(722);
  samples_t input;
  for (i32 i = 0; i < 4000; ++i) input.push_back(static_cast<i16>((i / 3) % 2 == 0 ? 32767 : -32768));
  for (i32 i = 0; i < 4000; ++i) input.push_back(static_cast<i16>(random() & 0xFFFF));
  for (i32 i = 0; i < 2000; ++i) input.push_back(static_cast<i16>(i % 2 == 0 ? 32767 : -32768));
  const codes_t codes = encode_reference(input);
  EXPECT_EQ(encode_modern(input), codes);
  codes_t random_codes(4000);
  for (u8& c : random_codes) c = static_cast<u8>(random());
  for (const codes_t* stream : {&codes, const_cast<const codes_t*>(&random_codes)}) {
    for (i32 mode : {1, 2, 3}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(decode_modern(*stream, mode), decode_reference(*stream, mode));
    }
  }
  // Encoding in packets of 320 samples continues the stream exactly.
  modern::state s;
  modern::reset_encoder(s);
  codes_t packets(input.size() / 2);
  for (std::size_t at = 0; at < input.size(); at += 320) {
    const i32 n = static_cast<i32>(std::min<std::size_t>(320, input.size() - at));
    modern::encode(s, array_const_ref<i16>(input.data() + at, n), array_ref<u8>(packets.data() + at / 2, n / 2));
  }
  EXPECT_EQ(packets, codes);
}

// The filter histories carry over between calls: packets of any size, also
// ones that split the coder's internal blocks, give the whole stream's codes
// and samples.
TEST(G722, PacketsContinueTheStream) {
  const samples_t input = fixture_samples("speech.pcm");
  const codes_t codes = encode_modern(input);
  const samples_t decoded = decode_modern(codes, 1);
  for (const i32 packet : {2, 74, 322, 1000}) {
    SCOPED_TRACE(packet);
    modern::state encoder, decoder;
    modern::reset_encoder(encoder);
    modern::reset_decoder(decoder);
    codes_t got_codes(codes.size());
    samples_t got_samples(decoded.size());
    for (std::size_t at = 0; at + 1 < input.size(); at += static_cast<std::size_t>(packet)) {
      const i32 n = static_cast<i32>(std::min<std::size_t>(static_cast<std::size_t>(packet), input.size() - at)) / 2 * 2;
      modern::encode(encoder, array_const_ref<i16>(input.data() + at, n), array_ref<u8>(got_codes.data() + at / 2, n / 2));
      modern::decode(decoder, array_const_ref<u8>(codes.data() + at / 2, n / 2),
                     array_ref<i16>(got_samples.data() + at, n), 1);
    }
    EXPECT_EQ(got_codes, codes);
    EXPECT_EQ(got_samples, decoded);
  }
}

// `original` works at twice the standard sub-band scale: without limits
// acting, its codes for x are the reference codes for 2x, and its samples
// the reference samples shifted right by one.
TEST(G722, OriginalIsTheReferenceAtDoubleScale) {
  samples_t speech = fixture_samples("speech.pcm");
  samples_t doubled(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) {
    speech[i] = static_cast<i16>(speech[i] / 4);
    doubled[i] = static_cast<i16>(speech[i] * 2);
  }
  EXPECT_EQ(encode_original(speech), encode_reference(doubled));

  const codes_t codes = encode_reference(speech);
  const samples_t ours = decode_original(codes);
  const samples_t standard = decode_reference(codes, 1);
  ASSERT_EQ(ours.size(), standard.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i], standard[i] >> 1) << i;
  }
}

// The 56 and 48 kbit/s modes change only the lower band's output: after the
// same codes, every predictor variable equals mode 1's.
TEST(G722, DecoderModeLeavesThePredictorAlone) {
  const codes_t codes = fixture_codes("speech.g722");
  const array_const_ref<u8> in(codes.data(), static_cast<i32>(codes.size()));
  samples_t out(codes.size() * 2);
  modern::state states[3];
  for (i32 mode = 1; mode <= 3; ++mode) {
    modern::state& s = states[mode - 1];
    modern::reset_decoder(s);
    modern::decode(s, in, array_ref<i16>(out.data(), static_cast<i32>(out.size())), mode);
  }
  for (const modern::state* other : {&states[1], &states[2]}) {
    EXPECT_EQ(std::memcmp(&states[0], other, offsetof(modern::state, receive_ready)), 0);
  }
}

TEST(G722, ShortOutputViewsAreRefusedBeforeWriting) {
  const samples_t input(8, 1000);
  u8 code_bytes[3] = {1, 2, 3};
  modern::state ms;
  modern::reset_encoder(ms);
  EXPECT_THROW(modern::encode(ms, view(input), array_ref<u8>(code_bytes, 3)), general_exception);
  EXPECT_EQ(code_bytes[0], 1);
  samples_t out(3, 7);
  EXPECT_THROW(modern::decode(ms, array_const_ref<u8>(code_bytes, 2), array_ref<i16>(out.data(), 3), 1),
               general_exception);
  EXPECT_EQ(out[0], 7);

  i16 words[3] = {};
  reference::state rs;
  reference::reset_encoder(rs);
  EXPECT_THROW(reference::encode(view(input), array_ref<i16>(words, 3), rs), general_exception);
  EXPECT_THROW(reference::decode(array_const_ref<i16>(words, 2), array_ref<i16>(out.data(), 3), 1, rs),
               general_exception);
  original::state os;
  original::reset(os);
  EXPECT_THROW(original::encode(view(input), array_ref<i16>(words, 3), os), general_exception);
  EXPECT_THROW(original::decode(array_const_ref<i16>(words, 2), array_ref<i16>(out.data(), 3), os),
               general_exception);
}

TEST(G722, ImplementationNames) {
  struct Case {
    const char* text;
    bool known;
    implementation value;
  };
  const Case cases[] = {{"ReferenceModernized", true, implementation::reference_modernized},
                        {"reference", true, implementation::reference},
                        {"ORIGINAL", true, implementation::original},
                        {"Referenc", false, implementation::original},
                        {"", false, implementation::original}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    implementation value = implementation::original;
    EXPECT_EQ(parse_implementation(c.text, value), c.known);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(implementation_text(implementation::reference_modernized), "ReferenceModernized");
  EXPECT_EQ(implementation_text(implementation::original), "Original");
}

}  // namespace
}  // namespace orv::g722
