// orv_amrwb_tables.h: the AMR-WB tables that the decoder and the encoder
// share: the frame types of the storage format (RFC 4867 section 5.3), the
// order in which each mode sends its parameter bits, and the decoder homing
// frames. The bit orders are those of 3GPP TS 26.201 as the interface layer
// of the TS 26.173/26.204 reference code holds them; the homing frames are
// TS 26.173's. Parameters are numbered in the TS 26.204 parameter order.
// Thread: thread-safe (constant data).
// Errors: none; an index outside a table's range gives an empty table.
#pragma once

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

// One 20 ms frame: 320 samples at 16 kHz.
inline constexpr i32 kAmrwbFrameSamples = 320;
// Parameters of the largest mode (23.85 kbit/s); smaller modes use a prefix.
inline constexpr i32 kAmrwbParameters = 56;
// Speech modes are 0 to 8; frame type 9 is the SID (comfort-noise) frame.
inline constexpr i32 kAmrwbSpeechModes = 9;
inline constexpr i32 kAmrwbSidMode = 9;

// Receive frame types (the RX types of 3GPP TS 26.193) that select
// decoding, concealment or comfort noise.
enum class amrwb_rx_type : i16 {
  speech_good = 0,
  speech_probably_degraded = 1,
  speech_lost = 2,
  speech_bad = 3,
  sid_first = 4,
  sid_update = 5,
  sid_bad = 6,
  no_data = 7,
};

// A frame type (FT) of the storage format: its payload bits (the SID's 35
// comfort-noise bits plus STI and the 4-bit mode indication for FT 9; 0 for
// FT 10 to 15), its octets with the header, and for speech modes its count of
// parameters and of those that belong to the first subframe.
struct amrwb_frame_type_info {
  i16 bits;
  i16 octets;
  i16 parameters;
  i16 first_subframe_parameters;
};

// FT 0 to 15; any other value gives FT 15 (no data).
const amrwb_frame_type_info& amrwb_frame_type(i32 frame_type) noexcept;

// One transmitted bit: the parameter it belongs to and its weight 1 << bit.
struct amrwb_bit {
  u8 parameter;
  u8 bit;
};

// The bits of mode 0 to 8 in transmission order, or for kAmrwbSidMode the
// SID frame's 35 comfort-noise bits (its seven parameters, each most
// significant bit first). Empty for any other mode.
array_const_ref<amrwb_bit> amrwb_bit_order(i32 mode) noexcept;

// The parameters of the decoder homing frame of mode 0 to 8 (as many as the
// mode has); empty for any other mode.
array_const_ref<i16> amrwb_homing_parameters(i32 mode) noexcept;

}  // namespace orv
