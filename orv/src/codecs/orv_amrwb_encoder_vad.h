// orv_amrwb_encoder_vad.h: the AMR-WB encoder's voice activity detector
// (3GPP TS 26.194, in the floating-point form of TS 26.204): a 12-band
// filter bank, SNR-based decision with speech bursts and hangover, a
// background-noise estimate steered by stationarity and tone flags, and a
// speech-level estimate.
// Owns: nothing beyond its state record (one per encoder, no globals).
// Thread: thread-compatible (one state per encoder).
// Errors: none; every input gives a decision.
#pragma once

#include "orv_amrwb_encoder_lpc.h"

namespace orv::amrwb_enc {

inline constexpr i32 kVadBands = 12;
// Tone flag the encoder core sets from its open-loop pitch gain.
inline constexpr i16 kVadToneFlag = 0x4000;

struct amrwb_vad_state {
  f64 previous_power;             // power of the previous frame
  f32 background[kVadBands];      // background-noise estimate per band
  f32 average_level[kVadBands];   // averaged band levels (stationarity)
  f32 previous_level[kVadBands];  // band levels of the previous frame
  f32 sub_level[kVadBands];       // band levels of the frame's last part
  f32 filter5_memory[5][2];       // memories of the 5th-order all-pass sections
  f32 filter3_memory[6];          // memories of the 3rd-order all-pass sections
  f32 speech_level_max;           // largest level seen for the speech estimate
  f32 speech_level;               // speech level estimate
  i16 burst_count;                // speech burst counter
  i16 hangover_count;
  i16 stationarity_count;
  i16 decision_register;          // VAD flags of the last 15 frames, bit 14 newest
  i16 tone_flags;                 // bit 14 newest; the core shifts and sets them
  i16 speech_estimate_frames;     // frames counted for the speech estimate
  i16 speech_estimate_speech;     // frames with speech in the current estimate
};

void amrwb_vad_reset(amrwb_vad_state& state) noexcept;
// The decision for one frame of 256 pre-emphasised samples at 12.8 kHz:
// 1 for speech, 0 for none.
i16 amrwb_vad(amrwb_vad_state& state, const f32* speech) noexcept;

}  // namespace orv::amrwb_enc
