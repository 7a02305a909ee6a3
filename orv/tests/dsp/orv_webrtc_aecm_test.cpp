#include "orv_webrtc_aecm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_webrtc_aecm_library.h"

namespace orv::WebRTC {
namespace {

// Records the taps; every block is identified by its first sample.
struct recording_sink final : AECM::DiagnosticSink {
  std::vector<i16> speaker, noisy, clean, output;
  void onSpeakerBlock(array_const_ref<i16> block) override { speaker.push_back(block[0]); }
  void onNoisyMikeBlock(array_const_ref<i16> block) override { noisy.push_back(block[0]); }
  void onCleanMikeBlock(array_const_ref<i16> block) override {
    clean.push_back(block.size() > 3 ? static_cast<i16>(block[1] * 100 + block[2] * 10 + block[3]) : block[0]);
  }
  void onOutputBlock(array_const_ref<i16> block) override { output.push_back(static_cast<i16>(block.size())); }
};

// Blocks of 160 samples whose values all equal their block's number.
std::vector<i16> numbered_blocks(int first, int count) {
  std::vector<i16> samples;
  for (int b = first; b < first + count; ++b) samples.insert(samples.end(), 160, static_cast<i16>(b));
  return samples;
}

std::vector<i16> sequence(int from, int to) {
  std::vector<i16> values;
  for (int v = from; v < to; ++v) values.push_back(static_cast<i16>(v));
  return values;
}

std::string description(const exception& e) {
  string text;
  e.what(text);
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

TEST(WebRtcAecm, LinksAndRunsAtBothRatesAndRefusesOthers) {
  for (const i32 rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    AECM aecm(rate, false);
    EXPECT_EQ(aecm.blockSize(), rate / 100);
    aecm.configureEchoMode(3);
    const std::vector<i16> far(static_cast<std::size_t>(rate / 10), 1000);
    const std::vector<i16> near(static_cast<std::size_t>(rate / 10), 500);
    aecm.bufferSpeaker(far.data(), static_cast<i32>(far.size()));
    buffer<i16> out;
    EXPECT_EQ(aecm.process(near.data(), static_cast<i32>(near.size()), nullptr, 0, out, 100, nullptr), rate / 10);
    EXPECT_EQ(out.size(), rate / 10);
  }
  try {
    AECM aecm(44100, false);
    FAIL() << "44100 Hz accepted";
  } catch (const AECM::LibraryException& e) {
    EXPECT_EQ(e.code(), AECM::kBadParameterError);
    EXPECT_EQ(description(e), "WebRTC AECM: Failed to initialize WebRTC AECM instance: Bad parameter");
  }
}

// The state dump: its attributes in order, on creation, every hundredth
// call and the configuration changes.
TEST(WebRtcAecm, LogsItsStateAsDebugIncidents) {
  message_loop loop;
  testing_support::incident_log incidents(incident::debug_severity);
  {
    AECM aecm(8000, false);
    const std::vector<i16> samples(80 * 3, 1);
    aecm.bufferSpeaker(samples.data(), 240);
    aecm.useNoiseSuppression(true);
    aecm.configureEchoMode(2);
    buffer<i16> out;
    for (int i = 0; i < 101; ++i) aecm.process(samples.data(), 80, samples.data(), 80, out, 100, nullptr);
  }
  incidents.deliver();
  const auto names = [](const incident::entry& e) {
    std::string keys;
    for (i32 i = 0; i < e.attributes.size(); ++i) keys += testing_support::std_text(e.attributes.pair(i).key.ref()) + ";";
    return keys;
  };
  const std::string dump =
      "Sampling Rate;Block Size;Speaker Blocks;Noisy Mike Blocks;Clean Mike Blocks;Buffer Speaker Count;"
      "Process Count;Use Noise Suppression;";
  const auto created = incidents.with_message("WebRTC::AECM::AECM");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(names(*created[0]), dump);
  EXPECT_EQ(testing_support::incident_log::attribute(*created[0], "Block Size"), "80");
  const auto mode = incidents.with_message("WebRTC::AECM::configureEchoMode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(names(*mode[0]), dump + "---;Echo Mode;");
  EXPECT_EQ(testing_support::incident_log::attribute(*mode[0], "Use Noise Suppression"), "Yes");
  const auto suppression = incidents.with_message("WebRTC::AECM::useNoiseSuppression");
  ASSERT_EQ(suppression.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*suppression[0], "New Use Noise Suppression"), "Yes");
  const auto processed = incidents.with_message("WebRTC::AECM::process");
  ASSERT_EQ(processed.size(), 2u);  // calls 1 and 101
  EXPECT_EQ(testing_support::incident_log::attribute(*processed[1], "Process Count"), "100");
  EXPECT_EQ(incidents.with_message("WebRTC::AECM::bufferSpeaker").size(), 1u);
  EXPECT_EQ(incidents.with_message("WebRTC::AECM::~AECM").size(), 1u);
}

TEST(WebRtcAecm, EchoModeOutsideZeroToFourIsALibraryError) {
  AECM aecm(16000, false);
  for (u16 mode = 0; mode <= 4; ++mode) aecm.configureEchoMode(mode);
  try {
    aecm.configureEchoMode(5);
    FAIL() << "mode 5 accepted";
  } catch (const AECM::LibraryException& e) {
    EXPECT_EQ(e.code(), 12004u);
    EXPECT_EQ(description(e), "WebRTC AECM: Failed to set echo mode: Bad parameter");
  }
  const std::pair<u32, const char*> texts[] = {{12000, "Unspecified error"},     {12001, "Unsupported function"},
                                               {12002, "Uninitialized instance"}, {12003, "Unexpected null pointer"},
                                               {12004, "Bad parameter"},          {12005, "Unknown error"}};
  for (const auto& [code, text] : texts) EXPECT_EQ(std::string(AECM::LibraryException::code_text(code).data()), text);
}

TEST(WebRtcAecm, PartBlocksWaitForTheNextCall) {
  AECM aecm(16000, false);
  const std::vector<i16> samples(160, 7);
  buffer<i16> out;
  EXPECT_EQ(aecm.process(samples.data(), 100, nullptr, 0, out, 100, nullptr), 0);
  EXPECT_EQ(out.size(), 0);
  EXPECT_EQ(aecm.process(samples.data(), 60, nullptr, 0, out, 100, nullptr), 160);
  EXPECT_EQ(out.size(), 160);

  // With noise suppression in use a microphone block waits for its clean
  // copy.
  aecm.useNoiseSuppression(true);
  recording_sink sink;
  EXPECT_EQ(aecm.process(samples.data(), 160, nullptr, 0, out, 100, &sink), 0);
  EXPECT_EQ(aecm.process(nullptr, 0, samples.data(), 160, out, 100, &sink), 160);
  EXPECT_EQ(sink.clean, std::vector<i16>{7 * 111});
}

TEST(WebRtcAecm, SpeakerQueueKeepsTheNewestFifteenBlocks) {
  AECM aecm(16000, false);
  const std::vector<i16> far = numbered_blocks(0, 20);
  aecm.bufferSpeaker(far.data(), static_cast<i32>(far.size()));
  recording_sink sink;
  buffer<i16> out;
  EXPECT_EQ(aecm.process(nullptr, 0, nullptr, 0, out, 100, &sink), 0);
  EXPECT_EQ(sink.speaker, sequence(5, 20));
}

TEST(WebRtcAecm, AFullQueueDropsTheNewestBlock) {
  AECM aecm(16000, true);
  const std::vector<i16> noisy = numbered_blocks(0, 65);
  buffer<i16> out;
  recording_sink sink;
  EXPECT_EQ(aecm.process(noisy.data(), static_cast<i32>(noisy.size()), nullptr, 0, out, 100, &sink), 0);
  const std::vector<i16> clean = numbered_blocks(0, 65);
  EXPECT_EQ(aecm.process(nullptr, 0, clean.data(), static_cast<i32>(clean.size()), out, 100, &sink), 64 * 160);
  EXPECT_EQ(sink.noisy, sequence(0, 64));
  EXPECT_EQ(sink.output, std::vector<i16>(64, 160));

  // Without a clean block the tap gets the marker 0, 1, 2, 1, 0, -1, -2, -1.
  aecm.useNoiseSuppression(false);
  sink.clean.clear();
  EXPECT_EQ(aecm.process(noisy.data(), 160, nullptr, 0, out, 100, &sink), 160);
  EXPECT_EQ(sink.clean, std::vector<i16>{1 * 100 + 2 * 10 + 1});
}

// A synthetic room: the far-end signal comes back 100 ms later through a
// short decaying response, under a little microphone noise. After
// convergence the wrapper must remove as much echo as the library called
// directly, and at least 15 dB.
struct echo_scene {
  static constexpr i32 kRate = 16000;
  static constexpr i32 kBlock = 160;
  static constexpr i32 kDelay = kRate / 10;
  static constexpr i32 kBlocks = 800;  // 8 s
  std::vector<i16> far, near;

  echo_scene() {
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const i32 n = kBlock * kBlocks;
    // Voice-like: syllables of 250 ms with 120 ms pauses, 12 harmonics of a
    // pitch gliding between 100 and 220 Hz, a little breath noise. (The
    // canceller treats stationary noise as background, not as echo.)
    std::vector<double> source;
    double phase = 0;
    for (i32 i = 0; i < n; ++i) {
      const i32 in_syllable = i % 5920;
      const double level = in_syllable < 4000 ? std::sin(M_PI * in_syllable / 4000.0) : 0.0;
      phase += 2 * M_PI * (160 + 60 * std::sin(2 * M_PI * 0.7 * i / kRate)) / kRate;
      double voiced = 0;
      for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
      source.push_back(level * (4000 * voiced + 300 * gauss(random)));
    }
    const double room[] = {0.5, 0.25, -0.15, 0.1, -0.05, 0.03};
    for (i32 i = 0; i < n; ++i) {
      far.push_back(static_cast<i16>(source[static_cast<std::size_t>(i)]));
      double echo = 0;
      for (int k = 0; k < 6; ++k) {
        const i32 at = i - kDelay - k * 8;
        if (at >= 0) echo += room[k] * far[static_cast<std::size_t>(at)];
      }
      near.push_back(static_cast<i16>(echo + 10.0 * gauss(random)));
    }
  }

  // Energy ratio of the echo to what is left of it over the last 3 s.
  double erle_db(const std::vector<i16>& out) const {
    double in_energy = 0, out_energy = 0;
    for (std::size_t i = near.size() - 3 * kRate; i < near.size(); ++i) {
      in_energy += double(near[i]) * near[i];
      out_energy += double(out[i]) * out[i];
    }
    return 10 * std::log10(in_energy / (out_energy + 1));
  }
};

TEST(WebRtcAecm, CancelsADelayedRoomEchoAsTheLibraryDoes) {
  const echo_scene scene;
  std::vector<i16> wrapped, direct;

  AECM aecm(echo_scene::kRate, false);
  aecm.configureEchoMode(3);
  buffer<i16> out;
  for (i32 b = 0; b < echo_scene::kBlocks; ++b) {
    const std::size_t at = static_cast<std::size_t>(b) * echo_scene::kBlock;
    aecm.bufferSpeaker(scene.far.data() + at, echo_scene::kBlock);
    ASSERT_EQ(aecm.process(scene.near.data() + at, echo_scene::kBlock, nullptr, 0, out, 100, nullptr),
              echo_scene::kBlock);
    wrapped.insert(wrapped.end(), out.begin(), out.end());
  }

  void* library = WebRtcAecm_Create();
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(WebRtcAecm_Init(library, echo_scene::kRate), 0);
  ASSERT_EQ(WebRtcAecm_set_config(library, AecmConfig{1, 3}), 0);
  std::vector<i16> block(echo_scene::kBlock);
  for (i32 b = 0; b < echo_scene::kBlocks; ++b) {
    const std::size_t at = static_cast<std::size_t>(b) * echo_scene::kBlock;
    ASSERT_EQ(WebRtcAecm_BufferFarend(library, scene.far.data() + at, echo_scene::kBlock), 0);
    ASSERT_EQ(WebRtcAecm_Process(library, scene.near.data() + at, nullptr, block.data(), echo_scene::kBlock, 100), 0);
    direct.insert(direct.end(), block.begin(), block.end());
  }
  WebRtcAecm_Free(library);

  const double ours = scene.erle_db(wrapped);
  const double reference = scene.erle_db(direct);
  RecordProperty("erle_db", std::to_string(ours));
  EXPECT_GE(ours, 15.0);
  EXPECT_NEAR(ours, reference, 0.5);
}

}  // namespace
}  // namespace orv::WebRTC
