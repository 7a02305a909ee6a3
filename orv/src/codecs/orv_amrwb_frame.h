// orv_amrwb_frame.h: AMR-WB frames in the storage format of RFC 4867
// section 5.3 (one header octet: bit 7 zero, bits 6-3 the frame type FT,
// bit 2 the quality bit Q; then the frame's bits, most significant first,
// in the order of amrwb_bit_order, the last octet padded with zeros):
// their sizes, unpacking into the parameter vector, packing, and the
// decoder homing tests.
// Unpacking reads only the octets it is given and never writes them: a frame
// shorter than its type needs is taken as a lost frame.
// Thread: thread-safe (pure functions over the caller's buffers).
// Errors: none; every input gives a defined result.
#pragma once

#include "orv_amrwb_tables.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

// What the caller of a decode has for one 20 ms period.
enum class amrwb_frame_indicator : i32 {
  good = 0,     // a frame as received
  damaged = 1,  // a frame whose bits the channel reports damaged (Q taken as 0)
  lost = 2,     // nothing: the frame was lost
  none = 3,     // nothing: the sender sent no frame (DTX)
};

// The parameters of one frame and how to decode them.
struct amrwb_unpacked_frame {
  i16 parameters[kAmrwbParameters] = {};
  // The header's FT (0 to 15), or 14 (speech lost) when no frame or too short
  // a frame was given; 15 for indicator none.
  i16 frame_type = 15;
  amrwb_rx_type rx_type = amrwb_rx_type::no_data;
  // For a SID frame its 4-bit speech-mode indication (0 to 15), else -1.
  i16 speech_mode = -1;
  // Octets of the frame used: its size by the header when the buffer held it
  // whole, else 0.
  i32 octets = 0;
};

// The bits of the frame type in bits 6-3 of a header octet: 132 to 477 for
// speech modes, 40 for SID, 0 for FT 10 to 15. The other bits are ignored.
i32 amrwb_frame_bits(u8 header) noexcept;

// The octets of the whole frame that a header announces (header included).
i32 amrwb_frame_octets(u8 header) noexcept;

// Unpacks `frame` (header octet first) as the indicator says. For good and
// damaged frames the header selects the frame type; a damaged frame or
// Q = 0 makes speech "bad" and SID "SID bad"; FT 10 to 13 are lost frames.
// A frame of fewer octets than its type needs is lost (speech lost) and
// uses 0 octets. Lost and none read nothing (frame may be empty).
void amrwb_unpack_frame(array_const_ref<u8> frame, amrwb_frame_indicator indicator,
                        amrwb_unpacked_frame& out) noexcept;

// The mode the decoder core decodes an unpacked frame with, and the mode the
// decoder keeps for the frames after it. Speech frames use their own mode;
// lost and absent frames the kept one; a SID frame its mode indication, which
// the core needs only to tell 23.85 kbit/s from the rest. The kept mode stays
// within 0 to 8: a SID indication of 9 to 15 keeps the previous one, so that
// later lost frames never select a per-mode table beyond the nine modes.
struct amrwb_frame_modes {
  i16 decode;
  i16 kept;
};
amrwb_frame_modes amrwb_select_modes(const amrwb_unpacked_frame& frame, i16 previous_mode) noexcept;

// Packs a frame of type `frame_type` (0 to 9, 14 or 15; others pack as 15)
// with Q = 1: for 0 to 8 the mode's parameters, for 9 the seven SID
// parameters, the STI bit (sid_update) and the 4-bit speech mode. Unused
// padding bits are zero; parameter bits above a parameter's width are
// ignored. Returns the octets written, 0 when `out` is too small.
i32 amrwb_pack_frame(i32 frame_type, array_const_ref<i16> parameters, bool sid_update,
                     i32 speech_mode, array_ref<u8> out) noexcept;

// The decoder homing tests of mode 0 to 8 over a parameter vector of
// kAmrwbParameters values: the whole frame (for mode 8 without the four
// high-band gains, parameters 19, 31, 43 and 55), or only the parameters
// of the first subframe. Any other mode, as a SID frame's mode indication
// of 9 to 15, is never a homing frame.
bool amrwb_is_homing_frame(array_const_ref<i16> parameters, i32 mode) noexcept;
bool amrwb_is_homing_first_subframe(array_const_ref<i16> parameters, i32 mode) noexcept;

}  // namespace orv
