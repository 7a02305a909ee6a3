// orv_amrwb_decoder.h: the AMR-WB decoder behind the codec interface: one
// call turns one frame in the storage format of RFC 4867 section 5.3 (or
// the news that there is none) into 20 ms of speech, 320 samples at 16 kHz,
// with bad-frame concealment, DTX and comfort noise. The arithmetic is the
// fixed-point decoder of 3GPP TS 26.173, so the output equals the reference
// decoder's sample for sample; every sample has its two low bits cleared
// (the codec carries 14-bit audio).
// Owns: a decoder owns its whole state; a frame allocates nothing.
// Thread: thread-compatible (one decoder per thread at a time; decoders
//   share only constant tables).
// Errors: create throws std::bad_alloc when memory runs out; decoding never
//   fails: damaged, truncated and unknown frames are concealed.
#pragma once

#include "orv_amrwb_frame.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv {

struct amrwb_decoder;

// A new decoder, homed (in its reset state).
amrwb_decoder* amrwb_decoder_create();

// Releases the decoder `*handle` points at; nothing for a null handle or a
// null pointer. The caller's handle keeps its value; the caller drops it.
void amrwb_decoder_destroy(amrwb_decoder** handle) noexcept;

// Decodes one 20 ms period into `out` (at least 320 samples; fewer leaves
// `out` untouched and returns 0). For indicator good and damaged, `frame`
// holds the header octet and the frame's octets as far as the caller has
// them: a frame shorter than its type needs is concealed as lost, and
// nothing past `frame` is read; the buffer is never written. Lost and none
// read nothing (`frame` may be empty). Returns the octets of the frame used:
// its size by its header when it was whole, else 0. A null handle gives 320
// zero samples and 0.
i32 amrwb_decode(amrwb_decoder** handle, array_ref<i16> out, array_const_ref<u8> frame,
                 amrwb_frame_indicator indicator) noexcept;

}  // namespace orv
