// orv_amrwb_encoder.h: the AMR-WB encoder behind the codec interface: one
// call turns 20 ms of speech (320 samples at 16 kHz) into one frame in the
// storage format of RFC 4867 section 5.3 in any of the nine modes (6.60 to
// 23.85 kbit/s), with the encoder homing frame (320 samples of 0x0008 give
// the decoder homing frame of the mode and reset the encoder), and with DTX
// when asked: SID_FIRST, then NO_DATA, and a SID_UPDATE every 8th frame
// (3GPP TS 26.193). The bit stream is valid for any AMR-WB decoder; it is
// not bit-exact with the fixed-point reference (the analysis is float,
// TS 26.204).
// Owns: an encoder owns its whole state (core, VAD, DTX, the codebook
//   search's working memory); a frame allocates nothing.
// Thread: thread-compatible (one encoder per thread at a time; encoders
//   share only constant tables, in every mode).
// Errors: create throws std::bad_alloc when memory runs out; encoding never
//   fails for a mode of 0-8. A mode outside 0-8 is refused before anything
//   changes: the call writes the no-data frame 0x7C and returns 1, as for a
//   null handle.
#pragma once

#include "orv_amrwb_frame.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

struct amrwb_encoder;

// A new encoder, fully reset.
amrwb_encoder* amrwb_encoder_create();

// Releases the encoder `*handle` points at; nothing for a null handle or a
// null pointer. The caller's handle keeps its value; the caller drops it.
void amrwb_encoder_destroy(amrwb_encoder** handle) noexcept;

// Encodes the 320 samples of `speech` in `mode` (0-8) into `out` (at least
// 61 octets) and returns the octets written: 18 to 61 for speech, 6 for
// SID, 1 for no data. `speech` is masked in place to 14 bits (its two low
// bits cleared), except for an encoder homing frame, which is left as it
// is. With `dtx` non-zero, frames the VAD finds silent become SID and
// no-data frames. A null handle or a mode outside 0-8 gives the no-data
// octet 0x7C and 1; too short a buffer gives 0 and leaves everything
// untouched.
i32 amrwb_encode(amrwb_encoder** handle, array_ref<u8> out, array_ref<i16> speech, u16 mode, u16 dtx) noexcept;

}  // namespace orv
