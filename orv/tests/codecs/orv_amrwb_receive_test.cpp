#include <gtest/gtest.h>

#include <vector>

#include "orv_amrwb_receive.h"

namespace orv {
namespace {

using rx = amrwb_rx_type;
using dtx = amrwb_dtx_state;

// Runs the handler over a sequence as the decoder does: the new state
// becomes the global state at the end of each frame.
std::vector<dtx> run(amrwb_dtx_receive_state& state, const std::vector<rx>& frames) {
  std::vector<dtx> states;
  for (const rx frame : frames) {
    state.global_state = amrwb_dtx_receive(state, frame);
    states.push_back(state.global_state);
  }
  return states;
}

TEST(AmrwbReceive, SidStartsComfortNoiseThatNoDataFramesKeep) {
  amrwb_dtx_receive_state state;
  EXPECT_EQ(run(state, {rx::speech_good, rx::sid_first, rx::no_data, rx::no_data, rx::speech_lost, rx::speech_bad}),
            (std::vector<dtx>{dtx::speech, dtx::dtx, dtx::dtx, dtx::dtx, dtx::dtx, dtx::dtx}));
  EXPECT_EQ(state.frames_since_sid, 5);
  // Good speech ends it.
  EXPECT_EQ(run(state, {rx::speech_good}), std::vector<dtx>{dtx::speech});
  EXPECT_EQ(state.frames_since_sid, 0);
}

TEST(AmrwbReceive, ComfortNoiseWithoutSidUpdatesIsMutedUntilAnUpdate) {
  amrwb_dtx_receive_state state;
  std::vector<rx> frames{rx::sid_first};
  frames.insert(frames.end(), 49, rx::no_data);
  const std::vector<dtx> states = run(state, frames);
  EXPECT_EQ(states.back(), dtx::dtx);  // 50 frames since the SID: not yet
  EXPECT_EQ(run(state, {rx::no_data, rx::no_data, rx::sid_first, rx::speech_lost}),
            (std::vector<dtx>{dtx::dtx_mute, dtx::dtx_mute, dtx::dtx_mute, dtx::dtx_mute}));
  // A bad speech frame does not hold the mute, but the age of the
  // parameters still does; a SID update ends it.
  EXPECT_EQ(run(state, {rx::speech_bad, rx::sid_update}), (std::vector<dtx>{dtx::dtx_mute, dtx::dtx}));
  EXPECT_EQ(state.sid_frame, 1);
  EXPECT_EQ(state.valid_data, 1);
}

TEST(AmrwbReceive, HangoverFollowsTheSilentEncoder) {
  amrwb_dtx_receive_state state;
  // No data while the decoder is in speech is a lost speech frame; with
  // fewer than 7 non-speech frames it reloads the hangover.
  state.hangover = 3;
  EXPECT_EQ(run(state, {rx::no_data}), std::vector<dtx>{dtx::speech});
  EXPECT_EQ(state.hangover, 7);
  // After 7 non-speech frames it counts as sent by a silent encoder.
  state.non_speech_frames = 7;
  state.elapsed_frames = 5;
  run(state, {rx::no_data});
  EXPECT_EQ(state.hangover, 6);
  // More than 30 frames since the parameters were renewed: a hangover was
  // added, to be analysed from the speech history.
  state.elapsed_frames = 40;
  run(state, {rx::sid_first});
  EXPECT_EQ(state.hangover_added, 1);
  EXPECT_EQ(state.elapsed_frames, 0);
  EXPECT_EQ(state.hangover, 0);
  EXPECT_EQ(state.sid_frame, 1);
  EXPECT_EQ(state.valid_data, 0);
  // A bad SID clears it again; a hangover at 0 restarts the count.
  state.elapsed_frames = 40;
  run(state, {rx::sid_bad});
  EXPECT_EQ(state.hangover_added, 0);
  run(state, {rx::no_data, rx::no_data});
  EXPECT_EQ(state.elapsed_frames, 0);
  // Before the first renewal a SID update restarts the elapsed count.
  state.elapsed_frames = 100;
  state.hangover = 3;
  run(state, {rx::sid_update});
  EXPECT_EQ(state.elapsed_frames, 1);
}

TEST(AmrwbReceive, BadFrameCounters) {
  struct Case {
    rx type;
    amrwb_frame_condition condition;
  };
  constexpr Case kCases[] = {
      {rx::speech_good, amrwb_frame_condition::good},
      {rx::speech_probably_degraded, amrwb_frame_condition::bad_usable},
      {rx::speech_bad, amrwb_frame_condition::bad_usable},
      {rx::speech_lost, amrwb_frame_condition::bad_unusable},
      {rx::no_data, amrwb_frame_condition::bad_unusable},
      {rx::sid_first, amrwb_frame_condition::good},
      {rx::sid_update, amrwb_frame_condition::good},
      {rx::sid_bad, amrwb_frame_condition::good},
  };
  for (const Case& c : kCases) EXPECT_EQ(amrwb_condition_of(c.type), c.condition) << int(c.type);

  amrwb_bad_frame_counters counters;
  for (int i = 0; i < 9; ++i) amrwb_count_bad_frame(counters, true, dtx::speech);
  EXPECT_EQ(counters.state, 6);  // seven or more bad frames hold it at 6
  amrwb_count_bad_frame(counters, false, dtx::speech);
  EXPECT_EQ(counters.state, 3);
  amrwb_count_bad_frame(counters, false, dtx::dtx);
  EXPECT_EQ(counters.state, 5);  // the first frame after comfort noise
  EXPECT_EQ(counters.previous_bad_frame, 0);
  amrwb_count_bad_frame(counters, false, dtx::dtx_mute);
  EXPECT_EQ(counters.state, 5);
  EXPECT_EQ(counters.previous_bad_frame, 1);
}

TEST(AmrwbReceive, VoiceActivityCounters) {
  i16 history = 32766;
  i16 non_speech = 0;
  amrwb_count_voice_activity(history, non_speech, true, 0);  // bad, no run begun
  EXPECT_EQ(non_speech, 0);
  amrwb_count_voice_activity(history, non_speech, false, 0);
  amrwb_count_voice_activity(history, non_speech, false, 0);
  EXPECT_EQ(history, 32767);  // saturates
  EXPECT_EQ(non_speech, 2);
  amrwb_count_voice_activity(history, non_speech, true, 1);  // bad frames go on counting a run
  EXPECT_EQ(non_speech, 3);
  EXPECT_EQ(history, 32767);
  non_speech = 32767;
  amrwb_count_voice_activity(history, non_speech, false, 0);
  EXPECT_EQ(non_speech, -32768);  // wraps like the reference decoder's count
  amrwb_count_voice_activity(history, non_speech, false, 1);
  EXPECT_EQ(history, 0);
  EXPECT_EQ(non_speech, 0);
}

}  // namespace
}  // namespace orv
