// orv_amrwb_receive.h: the receive-side decisions of the AMR-WB decoder that
// come before any signal processing: the DTX receive handler (the receive
// side of 3GPP TS 26.193's source-controlled rate operation, which picks
// speech, comfort noise or muted comfort noise for each frame), and the
// bad-frame and voice-activity counters that steer concealment.
// Owns: nothing; the decoder state holds these records.
// Thread: thread-compatible (plain records, one decoder per thread).
// Errors: none; every receive type is handled.
#pragma once

#include "orv_amrwb_tables.h"
#include "orv_types.h"

namespace orv {

// The decoder's global DTX state, stored at the end of every frame.
enum class amrwb_dtx_state : u8 {
  speech = 0,
  dtx = 1,       // comfort noise from the last SID parameters
  dtx_mute = 2,  // comfort noise whose level falls: SID updates stopped coming
};

// The DTX receive fields of the comfort-noise sub-state, with their values
// after a full reset.
struct amrwb_dtx_receive_state {
  i16 frames_since_sid = 0;  // at most 32767
  u8 elapsed_frames = 127;   // at most 127
  amrwb_dtx_state global_state = amrwb_dtx_state::speech;
  u8 data_updated = 0;  // comfort-noise parameters renewed at least once
  u8 hangover = 7;
  u8 sid_frame = 0;
  u8 valid_data = 0;
  u8 hangover_added = 0;
  // Good speech frames with VAD flag 0 since the last one with flag 1; a
  // signed 16-bit count that wraps, as the reference decoder's does.
  i16 non_speech_frames = 0;
};

// The DTX receive handler for one frame: updates the counters and flags and
// returns the frame's new DTX state. `global_state` is the previous frame's
// and is left for the decoder to store at the end of the frame.
amrwb_dtx_state amrwb_dtx_receive(amrwb_dtx_receive_state& state, amrwb_rx_type rx_type) noexcept;

// How a frame's parameters may be used.
enum class amrwb_frame_condition : u8 {
  good,
  bad_usable,    // speech bad or probably degraded: parameters still used
  bad_unusable,  // speech lost or no data: parameters replaced by concealment
};
amrwb_frame_condition amrwb_condition_of(amrwb_rx_type rx_type) noexcept;

// The concealment counters of the decoder state.
struct amrwb_bad_frame_counters {
  u8 state = 0;               // 0 to 6: rises with bad frames, halves with good ones
  u8 previous_bad_frame = 0;  // the previous frame's bad-frame flag
};

// Steps the counters for a frame (bad or not), then applies what the
// previous frame's global DTX state implies: after comfort noise the next
// frame is decoded with state 5 (after muted comfort noise as if the
// previous frame was bad too).
void amrwb_count_bad_frame(amrwb_bad_frame_counters& counters, bool bad,
                           amrwb_dtx_state previous_global_state) noexcept;

// The voice-activity counters of a speech frame: a good frame with VAD flag
// 0 counts a non-speech frame (the VAD history saturates at 32767, the
// non-speech count wraps), flag 1 clears both; a bad frame counts on only a
// non-speech run already begun.
void amrwb_count_voice_activity(i16& vad_history, i16& non_speech_frames, bool bad, i16 vad_flag) noexcept;

}  // namespace orv
