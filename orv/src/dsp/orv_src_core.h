// orv_src_core.h: the polyphase FIR stages behind the sample-rate converter
// (orv_sample_rate_converter.h).
// `src_core_optimized` is one stage for a ratio L/M: it interpolates by L
// and decimates by M with a Kaiser-windowed sinc (beta 7.856158, about 80 dB
// stop band, 24 * max(L, M) taps, cut-off at the lower Nyquist frequency),
// split into L phases of T = ceil(24 * max(L, M) / L) taps over a
// power-of-two history ring indexed by masking, so no sample moves (each
// sample is written twice, H apart, so a phase reads one contiguous run).
// `src_multi_stage_core` chains such stages for ratios with a term of 10 or
// more, which would need long single filters.
// All arithmetic is double precision.
// Owns: its coefficients, history and pending output (one allocation per
//   stage).
// Thread: thread-compatible.
// Errors: allocation failures throw `orv::out_of_memory_exception`.
#pragma once

#include "orv_array.h"
#include "orv_rate_ratio.h"
#include "orv_types.h"

namespace orv::dsp {

class src_core_optimized {
 public:
  explicit src_core_optimized(rate_ratio ratio);

  // Pushes one input sample; afterwards produced() outputs (0 to
  // output_slots()) are readable through output().
  void push(double sample) noexcept;
  // Pushes `count` input samples and writes every output they make, in
  // order, to `out` (room for outputs_for(count) needed); returns how many.
  // Afterwards produced() and output() describe the last sample's outputs,
  // exactly as after push(). The sums are those of push(), term for term;
  // up to four of them run side by side, which only hides the latency of
  // each sum's chain of additions.
  i32 push_block(const double* in, i32 count, double* out) noexcept;
  u32 produced() const noexcept { return produced_; }
  const double* output() const noexcept { return storage_.data(); }
  i32 output_slots() const noexcept { return output_slots_; }
  i32 taps_per_phase() const noexcept { return taps_per_phase_; }
  i32 history_length() const noexcept { return history_length_; }
  rate_ratio ratio() const noexcept { return ratio_; }
  u32 countdown() const noexcept { return countdown_; }

  // Output samples that n more inputs would make, and inputs needed for n
  // more outputs, from the current phase (no pending term).
  i64 outputs_for(i64 n) const noexcept;
  i64 inputs_for(i64 n) const noexcept;
  // The same for a freshly built stage.
  static i64 initial_outputs_for(rate_ratio ratio, i64 n) noexcept;
  static i64 initial_inputs_for(rate_ratio ratio, i64 n) noexcept;

  // The freshly built state: history zero, phase at the start.
  void reset() noexcept;

 private:
  double* history() noexcept { return storage_.data() + output_slots_; }
  const double* phase(u32 p) const noexcept {
    return storage_.data() + output_slots_ + 2 * history_length_ + static_cast<i64>(p) * taps_per_phase_;
  }

  rate_ratio ratio_;
  u32 position_ = 0;   // write index into the history ring, counting down (masked on use)
  u32 countdown_;      // phases until the next output
  u32 produced_ = 0;   // outputs of the last input sample
  i32 output_slots_;   // ceil(L / M)
  i32 taps_per_phase_;
  i32 history_length_;
  // Output slots, then the history ring (stored twice over, so that the T
  // newest samples are always one contiguous run), then the L phases of T
  // taps.
  buffer<double> storage_;
};

class src_multi_stage_core {
 public:
  // The stage ratios' product must equal the overall ratio.
  src_multi_stage_core(rate_ratio ratio, array_const_ref<rate_ratio> stages);

  rate_ratio ratio() const noexcept { return ratio_; }
  // Pushes one input sample through every stage; the final stage's outputs
  // are appended to pending().
  void push(double sample);
  // Pushes `count` (at most kBlock) input samples through the stages one
  // stage at a time and writes the final outputs, in order, to `out` (room
  // for outputs_for(count) needed); returns how many. Afterwards pending()
  // holds the last sample's final outputs, exactly as after push().
  static constexpr i32 kBlock = 64;
  i32 push_block(const double* in, i32 count, double* out);
  array<double>& pending() noexcept { return pending_; }
  const array<double>& pending() const noexcept { return pending_; }
  const array<src_core_optimized>& stages() const noexcept { return stages_; }

  i64 outputs_for(i64 n) const noexcept;
  i64 inputs_for(i64 n) const noexcept;
  i64 initial_outputs_for(i64 n) const noexcept;
  i64 initial_inputs_for(i64 n) const noexcept;
  void reset() noexcept;

 private:
  void push_into(i32 stage, double sample);
  i32 push_stages(const double* in, i32 count, double* out);

  rate_ratio ratio_;
  array<double> pending_;
  array<src_core_optimized> stages_;
  // Two buffers for a block's outputs between stages, each large enough for
  // any stage's outputs of kBlock inputs.
  buffer<double> between_;
  i32 between_size_ = 0;
};

// The modified Bessel function of the first kind of order zero, to double
// precision (the Kaiser window's kernel).
double bessel_i0(double x) noexcept;

}  // namespace orv::dsp
