#include "orv_src_core.h"

#include <cmath>
#include <cstring>

#include "orv_check.h"

namespace orv::dsp {
namespace {

constexpr double kKaiserBeta = 7.856158;  // 0.1102 * (A - 8.7) for a stop band of about 80 dB
constexpr i32 kTapsPerTerm = 24;

i32 larger_term(rate_ratio r) { return r.numerator() > r.denominator() ? r.numerator() : r.denominator(); }
i32 smaller_term(rate_ratio r) { return r.numerator() < r.denominator() ? r.numerator() : r.denominator(); }

i32 power_of_two_at_least(i32 n) {
  i32 p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

double bessel_i0(double x) noexcept {
  // The power series sum ((x/2)^k / k!)^2; every term is positive, so
  // summing until a term no longer changes the sum is exact to the last bit
  // for the window's arguments (|x| <= beta).
  const double quarter_square = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (i32 k = 1; k < 500; ++k) {
    term *= quarter_square / (static_cast<double>(k) * k);
    const double next = sum + term;
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

src_core_optimized::src_core_optimized(rate_ratio ratio)
    : ratio_(ratio), countdown_(static_cast<u32>(smaller_term(ratio))) {
  const i32 l = ratio.numerator();
  const i32 m = ratio.denominator();
  const i32 k = larger_term(ratio);
  const i32 taps = kTapsPerTerm * k;  // N
  const i32 centre = taps / 2;        // c
  output_slots_ = (l + m - 1) / m;
  taps_per_phase_ = (taps + l - 1) / l;
  history_length_ = power_of_two_at_least(taps_per_phase_);
  storage_.grow(output_slots_ + 2 * history_length_ + l * taps_per_phase_);
  std::memset(storage_.data(), 0, static_cast<std::size_t>(storage_.size()) * sizeof(double));

  // Kaiser window over N + 1 points, computed on the upper half and
  // mirrored, so that it is exactly symmetric with w(c) = 1.
  buffer<double> window;
  window.grow(taps + 1);
  const double i0_beta = std::fabs(bessel_i0(kKaiserBeta));
  for (i32 i = centre; i <= taps; ++i) {
    const double x = static_cast<double>(2 * i - taps) / taps;
    const double w = bessel_i0(kKaiserBeta * std::sqrt(1.0 - x * x)) / i0_beta;
    window[i] = w;
    window[taps - i] = w;
  }

  // Windowed sinc with its cut-off at the lower Nyquist frequency and a gain
  // of L, so that each phase has unit gain.
  buffer<double> prototype;
  prototype.grow(taps);
  prototype[centre] = window[centre] * l / k;
  for (i32 i = 0; i < centre; ++i) {
    double h = 0.0;
    if (i % k != 0) {
      const double d = static_cast<double>(i - centre) / k;
      h = window[i] * l * std::sin(M_PI * d) / (M_PI * d) / k;
    }
    prototype[i] = h;
    if (2 * centre - i < taps) prototype[2 * centre - i] = h;
  }

  for (i32 p = 0; p < l; ++p) {
    double* coefficients = storage_.data() + output_slots_ + 2 * history_length_ + p * taps_per_phase_;
    i32 t = 0;
    for (i32 index = p; index < taps; index += l) coefficients[t++] = prototype[index];
  }
}

void src_core_optimized::push(double sample) noexcept {
  produced_ = 0;
  const u32 mask = static_cast<u32>(history_length_ - 1);
  double* ring = history();
  --position_;
  const u32 newest = position_ & mask;
  ring[newest] = sample;
  ring[newest + static_cast<u32>(history_length_)] = sample;
  // ring[newest + k] is the sample k steps older than this one, k < T <= H.
  const double* window = ring + newest;
  const u32 l = static_cast<u32>(ratio_.numerator());
  double* out = storage_.data();
  for (u32 p = 0; p < l; ++p) {
    if (--countdown_ != 0) continue;
    countdown_ = static_cast<u32>(ratio_.denominator());
    const double* coefficients = phase(p);
    double y = 0.0;
    for (i32 k = taps_per_phase_ - 1; k >= 0; --k) y += window[k] * coefficients[k];
    out[produced_++] = y;
  }
}

namespace {

// One output still to be summed: the newest of its T history samples, its
// phase's taps and where the sum goes.
struct pending_sum {
  const double* window;
  const double* coefficients;
  double* to;
};

// The sums of up to four pending outputs, each in push()'s order (oldest
// tap first, no fused multiply-add), interleaved.
void sum_pending(const pending_sum* sums, i32 waiting, i32 taps) noexcept {
  if (waiting == 4 && sums[0].coefficients == sums[1].coefficients && sums[0].coefficients == sums[2].coefficients &&
      sums[0].coefficients == sums[3].coefficients) {
    // One phase (always so for L = 1): each tap is read once and applied to
    // two windows per vector; every lane does the scalar operations.
    using two = double __attribute__((vector_size(16)));
    const double *w0 = sums[0].window, *w1 = sums[1].window, *w2 = sums[2].window, *w3 = sums[3].window;
    const double* c = sums[0].coefficients;
    two y01 = {0.0, 0.0}, y23 = {0.0, 0.0};
    for (i32 k = taps - 1; k >= 0; --k) {
      const two tap = {c[k], c[k]};
      const two x01 = {w0[k], w1[k]};
      const two x23 = {w2[k], w3[k]};
      y01 += x01 * tap;
      y23 += x23 * tap;
    }
    *sums[0].to = y01[0];
    *sums[1].to = y01[1];
    *sums[2].to = y23[0];
    *sums[3].to = y23[1];
    return;
  }
  if (waiting == 4) {
    const double *w0 = sums[0].window, *w1 = sums[1].window, *w2 = sums[2].window, *w3 = sums[3].window;
    const double *c0 = sums[0].coefficients, *c1 = sums[1].coefficients, *c2 = sums[2].coefficients,
                 *c3 = sums[3].coefficients;
    double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
    for (i32 k = taps - 1; k >= 0; --k) {
      y0 += w0[k] * c0[k];
      y1 += w1[k] * c1[k];
      y2 += w2[k] * c2[k];
      y3 += w3[k] * c3[k];
    }
    *sums[0].to = y0;
    *sums[1].to = y1;
    *sums[2].to = y2;
    *sums[3].to = y3;
    return;
  }
  if (waiting >= 2) {
    const double *w0 = sums[0].window, *w1 = sums[1].window;
    const double *c0 = sums[0].coefficients, *c1 = sums[1].coefficients;
    double y0 = 0.0, y1 = 0.0;
    for (i32 k = taps - 1; k >= 0; --k) {
      y0 += w0[k] * c0[k];
      y1 += w1[k] * c1[k];
    }
    *sums[0].to = y0;
    *sums[1].to = y1;
    sums += 2;
    waiting -= 2;
  }
  if (waiting == 1) {
    const double* w0 = sums[0].window;
    const double* c0 = sums[0].coefficients;
    double y0 = 0.0;
    for (i32 k = taps - 1; k >= 0; --k) y0 += w0[k] * c0[k];
    *sums[0].to = y0;
  }
}

}  // namespace

i32 src_core_optimized::push_block(const double* in, i32 count, double* out) noexcept {
  if (count <= 0) return 0;
  constexpr i32 kSideBySide = 4;
  const u32 mask = static_cast<u32>(history_length_ - 1);
  const u32 l = static_cast<u32>(ratio_.numerator());
  const u32 m = static_cast<u32>(ratio_.denominator());
  const i32 taps = taps_per_phase_;
  // A pending output's window stays intact while at most H - T newer samples
  // are written (they overwrite the ring slots just below it).
  const i32 slack = history_length_ - taps_per_phase_;
  double* ring = history();
  pending_sum sums[kSideBySide];
  i32 waiting = 0;
  i32 written_since_oldest = 0;
  const auto flush = [&] {
    sum_pending(sums, waiting, taps);
    waiting = 0;
  };
  i32 made = 0;
  u32 made_by_last = 0;
  u32 position = position_;
  u32 countdown = countdown_;
  const u32 h = static_cast<u32>(history_length_);
  const double* coefficients = phase(0);
  for (i32 i = 0; i < count; ++i) {
    if (waiting > 0 && written_since_oldest >= slack) flush();
    --position;
    const u32 newest = position & mask;
    ring[newest] = in[i];
    ring[newest + h] = in[i];
    ++written_since_oldest;
    const double* window = ring + newest;
    made_by_last = 0;
    for (u32 p = 0; p < l; ++p) {
      if (--countdown != 0) continue;
      countdown = m;
      if (waiting == 0) written_since_oldest = 0;
      sums[waiting++] = pending_sum{window, coefficients + static_cast<i64>(p) * taps, out + made++};
      ++made_by_last;
      if (waiting == kSideBySide) flush();
    }
  }
  position_ = position;
  countdown_ = countdown;
  flush();
  produced_ = made_by_last;
  std::memcpy(storage_.data(), out + made - made_by_last, made_by_last * sizeof(double));
  return made;
}

i64 src_core_optimized::outputs_for(i64 n) const noexcept {
  return (ratio_.numerator() * n - countdown_ + ratio_.denominator()) / ratio_.denominator();
}

i64 src_core_optimized::inputs_for(i64 n) const noexcept {
  if (n <= 0) return 0;
  return (ratio_.denominator() * (n - 1) + ratio_.numerator() + countdown_ - 1) / ratio_.numerator();
}

i64 src_core_optimized::initial_outputs_for(rate_ratio r, i64 n) noexcept {
  return (r.numerator() * n - smaller_term(r) + r.denominator()) / r.denominator();
}

i64 src_core_optimized::initial_inputs_for(rate_ratio r, i64 n) noexcept {
  if (n <= 0) return 0;
  return (r.numerator() + smaller_term(r) + r.denominator() * (n - 1) - 1) / r.numerator();
}

void src_core_optimized::reset() noexcept {
  produced_ = 0;
  countdown_ = static_cast<u32>(smaller_term(ratio_));
  position_ = 0;
  std::memset(history(), 0, static_cast<std::size_t>(2 * history_length_) * sizeof(double));
}

src_multi_stage_core::src_multi_stage_core(rate_ratio ratio, array_const_ref<rate_ratio> stages) : ratio_(ratio) {
  i64 numerator = 1, denominator = 1;
  for (const rate_ratio& stage : stages) {
    numerator *= stage.numerator();
    denominator *= stage.denominator();
    stages_.emplace_back(stage);
  }
  ORV_THROW_IF(numerator * ratio.denominator() != denominator * ratio.numerator());
  i64 most = kBlock;
  i64 largest = 0;
  for (const src_core_optimized& stage : stages_) {
    // From any phase a stage makes at most ceil(n L / M) + 1 outputs of n inputs.
    most = (most * stage.ratio().numerator() + stage.ratio().denominator() - 1) / stage.ratio().denominator() + 1;
    if (most > largest) largest = most;
  }
  between_size_ = static_cast<i32>(largest);
  between_.grow(2 * between_size_);
}

i32 src_multi_stage_core::push_stages(const double* in, i32 count, double* out) {
  const double* from = in;
  i32 n = count;
  for (i32 s = 0; s < stages_.size(); ++s) {
    double* to = s + 1 == stages_.size() ? out : between_.data() + (s % 2) * between_size_;
    n = stages_[s].push_block(from, n, to);
    from = to;
  }
  return n;
}

i32 src_multi_stage_core::push_block(const double* in, i32 count, double* out) {
  ORV_ASSERT(count <= kBlock);
  pending_.clear();
  if (count <= 0) return 0;
  // All but the last sample, then the last one alone, so that its final
  // outputs are known; each output depends only on the stages' history, so
  // the order of the work changes no value.
  const i32 made = push_stages(in, count - 1, out);
  const i32 last = push_stages(in + count - 1, 1, out + made);
  for (i32 i = 0; i < last; ++i) pending_.push_back(out[made + i]);
  return made + last;
}

void src_multi_stage_core::push_into(i32 stage, double sample) {
  if (stage == stages_.size()) {
    pending_.push_back(sample);
    return;
  }
  src_core_optimized& core = stages_[stage];
  core.push(sample);
  // Each output travels through the remaining stages before the next one
  // leaves this stage; deeper stages never touch this stage's outputs.
  for (u32 i = 0; i < core.produced(); ++i) push_into(stage + 1, core.output()[i]);
}

void src_multi_stage_core::push(double sample) { push_into(0, sample); }

i64 src_multi_stage_core::outputs_for(i64 n) const noexcept {
  for (const src_core_optimized& stage : stages_) n = stage.outputs_for(n);
  return n;
}

i64 src_multi_stage_core::inputs_for(i64 n) const noexcept {
  for (i32 i = stages_.size() - 1; i >= 0; --i) n = stages_[i].inputs_for(n);
  return n;
}

i64 src_multi_stage_core::initial_outputs_for(i64 n) const noexcept {
  for (const src_core_optimized& stage : stages_) n = src_core_optimized::initial_outputs_for(stage.ratio(), n);
  return n;
}

i64 src_multi_stage_core::initial_inputs_for(i64 n) const noexcept {
  for (i32 i = stages_.size() - 1; i >= 0; --i) n = src_core_optimized::initial_inputs_for(stages_[i].ratio(), n);
  return n;
}

void src_multi_stage_core::reset() noexcept {
  pending_.clear();
  for (src_core_optimized& stage : stages_) stage.reset();
}

}  // namespace orv::dsp
