// orv_amrwb_decoder_core.h: the AMR-WB decoder core (the fixed-point
// algorithm of 3GPP TS 26.173 as opencore-amrwb computes it): its state and
// the stages one frame goes through. ISF decoding with concealment and LP
// filters (orv_amrwb_lpc.cpp); algebraic codebook, pitch prediction, gains
// and excitation post-processing (orv_amrwb_excitation.cpp); synthesis,
// 12.8 to 16 kHz resampling and the 6.4-7 kHz band (orv_amrwb_synthesis.cpp);
// comfort noise (orv_amrwb_comfort_noise.cpp); the frame itself
// (orv_amrwb_decoder.cpp).
// Owns: nothing beyond the state records, which hold every memory of a
//   decoder (no globals; frames use stack scratch only).
// Thread: thread-compatible (one state per decoder).
// Errors: none; parameters out of range are masked to their field width.
#pragma once

#include "orv_amrwb_receive.h"
#include "orv_types.h"

namespace orv::amrwb_core {

inline constexpr i32 kOrder = 16;           // LP order at 12.8 kHz
inline constexpr i32 kOrder16k = 20;        // LP order of the high band
inline constexpr i32 kFrame = 256;          // samples per frame at 12.8 kHz
inline constexpr i32 kSubframe = 64;        // samples per subframe at 12.8 kHz
inline constexpr i32 kSubframe16k = 80;     // samples per subframe at 16 kHz
inline constexpr i32 kSubframes = 4;
inline constexpr i32 kPitchMax = 231;
inline constexpr i32 kInterpolation = 17;   // pitch interpolation filter half length + 1
inline constexpr i32 kPastExcitation = kPitchMax + kInterpolation;
inline constexpr i32 kIsfHistory = 3;       // frames of ISFs kept for concealment
inline constexpr i32 kDtxHistory = 8;       // frames of ISFs and energies kept for comfort noise
inline constexpr i16 kMaxScale = 8;         // largest excitation scaling

// The mode's bit count decides every mode-dependent branch, as in the
// reference code; a SID mode indication of 9-15 counts as none of 0-8.
inline constexpr i16 kBits[9] = {132, 177, 253, 285, 317, 365, 397, 461, 477};
inline i16 bits_of_mode(i32 mode) noexcept { return mode >= 0 && mode < 9 ? kBits[mode] : i16{0}; }

// Gain decoder memory.
struct gain_memory {
  i16 past_energy[4];     // past quantised energies (Q10)
  i16 past_pitch_gain;    // Q14
  i16 past_code_gain;     // Q3
  i16 previous_code_gain; // Q3, limits the first good gain after a bad frame
  i16 pitch_history[5];   // for the median of bad frames
  i16 code_history[5];
  i16 pitch_history2[5];  // the lag concealment's view of the pitch gains
};

struct comfort_noise_state {
  amrwb_dtx_receive_state receive;
  i16 sid_period_inverse;  // Q15
  i16 log_energy;          // Q9 (+2 after a hangover analysis)
  i16 old_log_energy;
  i16 isf[kOrder];
  i16 isf_old[kOrder];
  i16 noise_seed;
  i16 isf_history[kOrder * kDtxHistory];
  i16 log_energy_history[kDtxHistory];  // Q7
  i16 history_position;
  i16 dither_seed;
  i16 dithering;  // the SID's CN_dith flag
};

struct state {
  i16 old_excitation[kPastExcitation];
  i16 isp_old[kOrder];
  i16 isf_old[kOrder];
  i16 isf_buffer[kIsfHistory * kOrder];
  i16 past_isf_residual[kOrder];
  i16 old_pitch_lag;
  i16 first_frame;
  i32 code_gain_threshold;
  i16 code_tilt;
  i16 dispersion_memory[8];
  i16 old_scale;
  i16 subframe_scales[4];
  gain_memory gains;
  i16 upsampling_memory[24];
  i16 high_pass_50_memory[6];
  i16 band_pass_memory[30];
  i16 low_pass_7k_memory[30];
  i16 high_pass_400_memory[6];
  i16 lag_history[5];
  i16 deemphasis_memory;
  i16 code_seed;        // random codebook of lost frames
  i16 high_band_seed;   // high-band noise
  i16 lag_seed;         // lag concealment
  amrwb_bad_frame_counters bad_frames;
  i16 high_band_synthesis_memory[kOrder16k];
  i16 synthesis_high[kOrder];
  i16 synthesis_low[kOrder];
  i16 vad_history;
  comfort_noise_state comfort_noise;
};

// Resets the state; `all` false keeps what survives a comfort-noise frame
// (the reference decoder's partial reset).
void reset(state& s, bool all) noexcept;

// Decodes one frame of `mode` (0-8; a SID's indication may be 9-15) into
// 320 samples at 16 kHz. `parameters` holds kAmrwbParameters values.
void decode_frame(state& s, i32 mode, const i16* parameters, amrwb_rx_type rx_type, i16* out) noexcept;

// --- LP stage (orv_amrwb_lpc.cpp) ---
// ISF dequantisation with prediction (46-bit: 7 indices; 36-bit: 5), or
// concealment of a bad frame from the past ISFs.
void decode_isf_46(const i16* indices, i16* isf, state& s, bool bad) noexcept;
void decode_isf_36(const i16* indices, i16* isf, state& s, bool bad) noexcept;
// Comfort-noise ISFs from the SID's five indices.
void decode_isf_noise(const i16* indices, i16* isf) noexcept;
void isf_to_isp(const i16* isf, i16* isp, i32 order) noexcept;
void isp_to_lp(const i16* isp, i16* a, i32 order, bool adaptive_scaling) noexcept;
// The four subframes' LP filters from the old and the new ISPs.
void interpolate_isp(const i16* isp_old, const i16* isp_new, i16* a) noexcept;
// Extends 16 ISFs to the 20 of the high band and converts them to ISPs.
void extrapolate_isf(i16* isf) noexcept;
void weight_lp(const i16* a, i16* weighted, i16 gamma, i32 order) noexcept;

// --- Excitation stage (orv_amrwb_excitation.cpp) ---
void decode_codebook_12bit(i16 index, i16* code) noexcept;
// Indices as the mode sends them; `bits` is 20, 36, 44, 52, 64, 72 or 88.
void decode_codebook(const i16* indices, i32 bits, i16* code) noexcept;
// Adaptive codebook: interpolates the past excitation at lag t0 + fraction/4.
// The decoder wraps a sum beyond 16 bits as the reference decoder does; the
// encoder (`saturating`) limits it.
void predict_pitch(i16* excitation, i16 t0, i16 fraction, i32 length, bool saturating = false) noexcept;
void conceal_lag(state& s, i16& t0, bool unusable) noexcept;
// Returns the pitch gain (Q14); `code_gain` gets the code gain (Q16).
i16 decode_gains(state& s, i16 index, i32 bits, const i16* code, bool bad, bool previous_bad, i32 bad_state,
                 bool unusable, i32& code_gain) noexcept;
i16 voice_factor(const i16* excitation, i16 exc_scale, i16 pitch_gain, const i16* code, i16 code_gain) noexcept;
void disperse_phase(i16 code_gain, i16 pitch_gain, i16* code, i32 level, i16* memory) noexcept;
void adjust_gain(const i16* in, i16* out) noexcept;
i16 random(i16& seed) noexcept;
void scale_signal(i16* x, i32 length, i16 exp) noexcept;

// --- Synthesis stage (orv_amrwb_synthesis.cpp) ---
// One subframe: LP synthesis, de-emphasis, 50 Hz high-pass, resampling to
// 16 kHz and the added 6.4-7 kHz band, into 80 samples of `out`.
// `excitation` (64 samples) is scaled by 2^scale and is clobbered.
void synthesize(const i16* a, i16* excitation, i16 scale, i16* out, i16 high_band_gain_index, i16* high_band_isf,
                i32 bits, bool speech, state& s, bool bad) noexcept;

// --- Comfort noise (orv_amrwb_comfort_noise.cpp) ---
// The comfort-noise excitation (256 samples) and ISFs of a frame in DTX
// state `next`; reads the SID parameters when the frame carries them.
void comfort_noise(comfort_noise_state& c, i16* excitation, amrwb_dtx_state next, i16* isf,
                   const i16* parameters) noexcept;
// Records a speech frame's ISFs and excitation energy for later comfort noise.
void record_speech_frame(comfort_noise_state& c, const i16* isf, const i16* excitation) noexcept;
void reset_comfort_noise(comfort_noise_state& c) noexcept;

}  // namespace orv::amrwb_core
