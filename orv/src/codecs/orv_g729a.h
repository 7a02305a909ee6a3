// orv_g729a.h: ITU-T G.729 Annex A (8 kbit/s reduced-complexity CS-ACELP),
// computed in single-precision floating point. The bitstream is the
// Recommendation's (10-byte frames, RFC 3551 section 4.5.6 bit order) and
// interoperates with any G.729 or G.729A peer; the arithmetic is floating
// point, so the output is not bit-exact to the fixed-point reference.
// Annex B (VAD, DTX, SID frames, comfort noise) is not implemented: every
// frame is a full 10-byte speech frame.
// Owns: nothing; the caller owns the state, one per encoder and one per
//   decoder, initialised once and then used for every frame of its stream.
// Thread: thread-compatible (a state is used by one thread at a time; the
//   tables are constant).
// Errors: none. Every 10-byte pattern decodes; the output is limited to the
//   16-bit range. Nothing allocates.
#pragma once

#include <array>
#include <span>

#include "orv_array_ref.h"
#include "orv_types.h"

namespace orv::g729a {

inline constexpr i32 frame_samples = 80;  // 10 ms at 8000 samples/s
inline constexpr i32 frame_bytes = 10;    // 80 bits

// The encoder part and the decoder part of one stream's state; an encoder
// uses only the first, a decoder only the second. Plain values: copying a
// state copies the coder.
struct state {
  struct encoder_part {
    float input_x[2], input_y[2];  // input high-pass filter memory
    float speech[240];             // 160 past samples, then the frame
    float weighted[143 + 80];      // weighted-speech history, then the frame
    float excitation[154 + 80];    // excitation history, then the frame
    float lsp_old[10], lsp_old_quantized[10];
    float lsf_history[4][10];  // MA memory of the LSF quantizer, newest first
    float weighting_memory[10], error_memory[10];
    float energy_history[4];  // past quantized gain energies in dB
    float sharpening;
    float taming_error[4];
  } encoder;
  struct decoder_part {
    float excitation[154 + 80];
    float lsp_old[10];
    float lsf_history[4][10];
    float lsf_last[10];  // the last decoded LSFs, repeated on erasure
    i32 last_switch;     // MA predictor of the last good frame
    float energy_history[4];
    float sharpening;
    i32 last_delay;
    i16 seed;
    float synthesis_memory[10];
    float gain_pitch, gain_code;
    float synthesis[10 + 80];    // postfilter input history, then the frame
    float residual[143 + 40];    // postfilter residual history, then a subframe
    float postfilter_memory[10];  // 1/A(z/0.7)
    float tilt_memory;
    float agc_gain;
    float output_x[2], output_y[2];  // output high-pass filter memory
  } decoder;
};

// Reset the encoder part (with the input high-pass filter) or the decoder
// part (with the postfilter and the output high-pass filter).
void init_encoder(state& s) noexcept;
void init_decoder(state& s) noexcept;

// Codes one frame of 80 samples into 10 bytes.
void encode(std::span<const i16, frame_samples> samples, std::span<u8, frame_bytes> frame, state& s) noexcept;
// Decodes one received frame into 80 samples.
void decode(std::span<const u8, frame_bytes> frame, std::span<i16, frame_samples> samples, state& s) noexcept;
// Decodes one erased frame (the Recommendation's concealment): `decode` with
// no bytes.
void conceal(std::span<i16, frame_samples> samples, state& s) noexcept;

// Decodes an RTP payload: payload.size / 10 consecutive frames (a trailing
// partial frame is ignored, nothing past the payload is read), at most as
// many as `samples` holds whole frames of. Returns the samples written.
i32 decode_payload(array_const_ref<u8> payload, array_ref<i16> samples, state& s) noexcept;

// The 11 parameters of a frame in transmission order: L0L1 (8 bits), L2L3
// (10), P1 (8), P0 (1), C1 (13), S1 (4), GA1GB1 (7), P2 (5), C2 (13), S2 (4),
// GA2GB2 (7).
using parameters = std::array<i32, 11>;
inline constexpr std::array<i32, 11> parameter_bits = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};

// Packs most significant bit first from bit 7 of byte 0 (RFC 3551); each
// value is masked to its width.
void pack(const parameters& values, std::span<u8, frame_bytes> frame) noexcept;
parameters unpack(std::span<const u8, frame_bytes> frame) noexcept;
// The parity bit P0 that goes with the delay index P1: 1 plus bits 2..7 of
// P1, modulo 2.
i32 delay_parity(i32 p1) noexcept;

// Output conversion: rounds half away from zero, limits to -32768..32767
// (a value that is not a number gives 0).
i16 to_pcm16(float value) noexcept;

}  // namespace orv::g729a
