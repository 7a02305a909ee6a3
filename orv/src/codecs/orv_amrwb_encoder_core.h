// orv_amrwb_encoder_core.h: the AMR-WB encoder core (3GPP TS 26.190 in the
// floating-point form of TS 26.204): one call turns 20 ms of 16 kHz speech
// into the parameter vector of one frame (VAD flag, ISF indices, and per
// subframe the pitch, LTP-filter, codebook, gain and high-band indices), or
// into the seven SID parameters when DTX declares the frame non-speech.
// Analysis and searches are 32-bit floats; the quantised ISPs and LP
// filters, the excitation with its scaling, the adaptive codebook and the
// gain predictor are 16-bit integers computed as the decoder does.
// Owns: amrwb_enc_state holds every memory carried between frames; the VAD
//   and DTX states are the encoder object's, referenced here. A frame
//   allocates nothing.
// Thread: thread-compatible (one state per encoder; states share only
//   constant tables, so encoders may run at once in every mode).
// Errors: a mode outside 0-9 is refused (-1) before anything changes.
#pragma once

#include "orv_amrwb_encoder_dtx.h"
#include "orv_amrwb_encoder_excitation.h"
#include "orv_amrwb_encoder_lpc.h"
#include "orv_amrwb_encoder_vad.h"
#include "orv_types.h"

namespace orv::amrwb_enc {

inline constexpr i32 kSpeechBuffer = 384;           // 128 kept + 256 new
inline constexpr i32 kWeightedBuffer = 371;         // 115 kept + 256 new
// One sample more than the frame: the adaptive codebook writes 65 samples
// (the low-pass of the adaptive vector needs the one after the subframe).
inline constexpr i32 kExcitationBuffer = kPastExcitation + kFrame + 1;

struct amrwb_enc_state {
  f32 speech[kSpeechBuffer];
  f32 weighted_speech[kWeightedBuffer];
  f32 open_loop_buffer[kOpenLoopHistory];
  f32 decimator_memory[kDecimatorMemory];
  f32 noise_band_pass_memory[kBandPassMemory];
  f32 speech_band_pass_memory[kBandPassMemory];
  f32 isp_old[kOrder];
  f32 synthesis_memory[kOrder];
  f32 high_band_synthesis_memory[kOrder];
  f32 noise_filter_memory[kOrder];
  f32 isf_old[kOrder];
  f32 open_loop_memory[8];
  f32 input_high_pass_memory[4];
  f32 synthesis_high_pass_memory[4];
  f32 tilt_high_pass_memory[4];
  f32 decimation2_memory[3];
  f32 gain_clipping[2];  // smoothed minimum ISF distance, smoothed pitch gain
  f32 preemphasis_memory;
  f32 high_band_deemphasis_memory;
  f32 weighted_deemphasis_memory;
  f32 target_memory;
  f32 open_loop_gain;
  f32 adaptive_weight;
  f32 code_gain_threshold;
  f32 high_band_weight;
  i32 lag_history[5];
  i32 median_lag;
  i16 excitation[kExcitationBuffer];
  i16 isp_old_q[kOrder];
  i16 isf_prediction[kOrder];
  i16 past_energy[4];
  i16 scaling_history[4];
  i16 code_tilt;
  i16 excitation_scale;
  i16 noise_seed;
  amrwb_vad_state* vad;
  amrwb_dtx_state* dtx;
  u8 first_frame;
  u8 open_loop_weighting;
  u8 vad_history;
  // The codebook searches' working memory, per encoder.
  amrwb_codebook_workspace codebook;
};

// Resets the memories that a SID frame starts afresh (`reset_all` 0), or
// everything, including the VAD and DTX states (`reset_all` non-zero).
void amrwb_core_reset(amrwb_enc_state& state, i16 reset_all) noexcept;

// Encodes one frame of 320 samples (already masked to 14 bits) in `mode`
// (0-8 speech, 9 SID). With `allow_dtx` the DTX decision may turn the frame
// into a SID frame: `mode` becomes 9 and `parameters` gets the seven SID
// words; otherwise it gets the mode's 18 to 56 words. Returns 0, or -1 for a
// mode outside 0-9, which leaves state, mode and parameters untouched.
i32 amrwb_core_encode(i16& mode, const i16* speech, i16* parameters, amrwb_enc_state& state,
                      i16 allow_dtx) noexcept;

}  // namespace orv::amrwb_enc
