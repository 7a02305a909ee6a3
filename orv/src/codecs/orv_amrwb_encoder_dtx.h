// orv_amrwb_encoder_dtx.h: the transmit side of AMR-WB discontinuous
// transmission (3GPP TS 26.193, comfort-noise parameters of TS 26.192, in
// the floating-point form of TS 26.204): the hangover that turns VAD
// decisions into SID frames, the eight-frame history of ISFs and energies,
// and the seven SID parameters.
// Owns: nothing beyond its state record (one per encoder, no globals).
// Thread: thread-compatible (one state per encoder).
// Errors: none.
#pragma once

#include "orv_amrwb_encoder_lpc.h"

namespace orv::amrwb_enc {

inline constexpr i32 kDtxHistory = 8;
inline constexpr i32 kDtxHangover = 7;
inline constexpr i32 kDtxElapsedThreshold = 30;
inline constexpr i16 kModeSid = 9;
inline constexpr i32 kSidParameters = 7;

struct amrwb_dtx_state {
  f32 isf_history[kDtxHistory][kOrder];  // Hz
  f32 distances[28];                     // pairwise distances among the 8 vectors
  f32 distance_sums[kDtxHistory];        // column sums of the distances
  f32 log_energy_history[kDtxHistory];   // log2 units
  i16 history_position;                  // last written slot
  i16 hangover_count;
  i16 elapsed_count;  // frames since the last SID decision without hangover
};

void amrwb_dtx_reset(amrwb_dtx_state& state) noexcept;
// Once per frame with DTX allowed, after the VAD: may set `mode` to 9 (SID).
void amrwb_dtx_hangover(amrwb_dtx_state& state, i16 vad_flag, i16& mode) noexcept;
// Stores a frame's unquantised ISFs (16, Hz) and the energy of its 256
// LP-residual samples; `requested_mode` (0-8) picks the energy offset.
void amrwb_dtx_buffer(amrwb_dtx_state& state, const f32* isf, f32 energy, i16 requested_mode) noexcept;
// Writes the 7 SID parameters (ISF indices 6, 6, 6, 5, 5 bits, log-energy
// index 6 bits, dithering flag) at `parameters` and advances it.
void amrwb_dtx_sid(amrwb_dtx_state& state, i16*& parameters) noexcept;

}  // namespace orv::amrwb_enc
