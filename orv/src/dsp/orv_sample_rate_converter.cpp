#include "orv_sample_rate_converter.h"

#include <cstring>
#include <utility>

#include "orv_check.h"
#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_sample_format.h"

namespace orv::dsp {
namespace {

using concept_type = sample_rate_converter::abstract_concept;

// Ratios with a term of 10 or more run as chains of small stages; each row
// is the ratio L/M, then up to four stage ratios applied left to right.
struct factorisation {
  i32 l, m;
  i32 stages[4][2];
};
constexpr factorisation kFactorisations[] = {
    {12, 1, {{4, 1}, {3, 1}}},
    {16, 1, {{2, 1}, {8, 1}}},
    {24, 1, {{3, 1}, {8, 1}}},
    {1, 12, {{1, 6}, {1, 2}}},
    {1, 16, {{1, 8}, {1, 2}}},
    {1, 24, {{1, 8}, {1, 3}}},
    {40, 147, {{2, 7}, {4, 3}, {5, 7}}},
    {80, 147, {{4, 7}, {4, 3}, {5, 7}}},
    {160, 147, {{8, 7}, {4, 3}, {5, 7}}},
    {320, 147, {{8, 7}, {8, 7}, {5, 3}}},
    {640, 147, {{4, 3}, {8, 7}, {5, 7}, {4, 1}}},
    {1280, 147, {{8, 7}, {8, 7}, {4, 3}, {5, 1}}},
    {2560, 147, {{8, 7}, {8, 7}, {5, 3}, {8, 1}}},
    {147, 40, {{7, 5}, {3, 4}, {7, 2}}},
    {147, 80, {{7, 5}, {3, 4}, {7, 4}}},
    {147, 160, {{7, 5}, {3, 4}, {7, 8}}},
    {147, 320, {{3, 5}, {7, 8}, {7, 8}}},
    {147, 640, {{1, 4}, {7, 5}, {3, 4}, {7, 8}}},
    {147, 1280, {{1, 5}, {3, 4}, {7, 8}, {7, 8}}},
    {147, 2560, {{1, 8}, {3, 5}, {7, 8}, {7, 8}}},
    {20, 441, {{1, 9}, {4, 7}, {5, 7}}},
    {40, 441, {{1, 7}, {5, 7}, {8, 9}}},
    {80, 441, {{2, 9}, {8, 7}, {5, 7}}},
    {160, 441, {{4, 9}, {8, 7}, {5, 7}}},
    {320, 441, {{8, 9}, {8, 7}, {5, 7}}},
    {640, 441, {{8, 7}, {4, 3}, {5, 7}, {4, 3}}},
    {1280, 441, {{8, 7}, {4, 3}, {5, 7}, {8, 3}}},
    {441, 20, {{7, 5}, {3, 4}, {3, 1}, {7, 1}}},
    {441, 40, {{7, 5}, {3, 4}, {3, 2}, {7, 1}}},
    {441, 80, {{9, 8}, {7, 5}, {7, 2}}},
    {441, 160, {{7, 5}, {7, 8}, {9, 4}}},
    {441, 320, {{9, 8}, {7, 5}, {7, 8}}},
    {441, 640, {{3, 4}, {7, 5}, {3, 4}, {7, 8}}},
    {441, 1280, {{3, 8}, {7, 5}, {3, 4}, {7, 8}}},
};

i32 to_count(i64 n) { return n > INT32_MAX ? INT32_MAX : (n < 0 ? 0 : static_cast<i32>(n)); }

// Sample formats: double passes unchanged, float is widened and rounded back
// to the nearest float, 16-bit enters scaled by 2^-15 and leaves scaled by
// 2^15, rounded half away from zero and clamped.
inline double widen(double x) { return x; }
inline double widen(float x) { return x; }
inline double widen(i16 x) { return x * sample16_scale; }
template <class Sample>
inline Sample narrow(double y);
template <>
inline double narrow<double>(double y) {
  return y;
}
template <>
inline float narrow<float>(double y) {
  return static_cast<float>(y);
}
template <>
inline i16 narrow<i16>(double y) {
  return to_sample16(y);
}

class one_to_one_sample_rate_converter final : public concept_type {
 public:
  concept_type* clone() const override { return nullptr; }
  rate_ratio ratio() const override { return rate_ratio(1, 1); }
  i32 output_size_for(i32 input) const override { return input; }
  i32 input_size_for(i32 output) const override { return output; }
  i32 initial_output_size_for(i32 input) const override { return input; }
  i32 initial_input_size_for(i32 output) const override { return output; }
  void reset() override {}
  i32 process(array_ref<double> out, array_const_ref<double> in) override { return copy(out, in); }
  i32 process(array_ref<float> out, array_const_ref<float> in) override { return copy(out, in); }
  i32 process(array_ref<i16> out, array_const_ref<i16> in) override { return copy(out, in); }

 private:
  // Returns the number written, which is less than the input when the output
  // view is shorter.
  template <class Sample>
  static i32 copy(array_ref<Sample> out, array_const_ref<Sample> in) {
    const i32 n = out.size() < in.size() ? out.size() : in.size();
    if (n > 0) std::memmove(out.data(), in.data(), static_cast<std::size_t>(n) * sizeof(Sample));
    return n;
  }
};

// The pending output of the last input sample and the pushing of a block
// differ between one stage and a chain; the rest of the model is shared.
struct single_stage_access {
  static i32 push_block(src_core_optimized& core, const double* in, i32 count, double* out) {
    return core.push_block(in, count, out);
  }
  static i32 pending(const src_core_optimized& core, i32 read) { return static_cast<i32>(core.produced()) - read; }
  static const double* output(const src_core_optimized& core) { return core.output(); }
  static i64 output_size_for(const src_core_optimized& core, i64 n) { return core.outputs_for(n); }
  static i64 input_size_for(const src_core_optimized& core, i64 n) { return core.inputs_for(n); }
  static i64 initial_output_size_for(const src_core_optimized& core, i64 n) {
    return src_core_optimized::initial_outputs_for(core.ratio(), n);
  }
  static i64 initial_input_size_for(const src_core_optimized& core, i64 n) {
    return src_core_optimized::initial_inputs_for(core.ratio(), n);
  }
};

struct multi_stage_access {
  static i32 push_block(src_multi_stage_core& core, const double* in, i32 count, double* out) {
    return core.push_block(in, count, out);
  }
  static i32 pending(const src_multi_stage_core& core, i32 read) { return core.pending().size() - read; }
  static const double* output(const src_multi_stage_core& core) { return core.pending().data(); }
  static i64 output_size_for(const src_multi_stage_core& core, i64 n) { return core.outputs_for(n); }
  static i64 input_size_for(const src_multi_stage_core& core, i64 n) { return core.inputs_for(n); }
  static i64 initial_output_size_for(const src_multi_stage_core& core, i64 n) { return core.initial_outputs_for(n); }
  static i64 initial_input_size_for(const src_multi_stage_core& core, i64 n) { return core.initial_inputs_for(n); }
};

template <class Core, class Access>
class src final : public concept_type {
 public:
  explicit src(Core core) : core_(std::move(core)) {}

  concept_type* clone() const override { return new src(*this); }
  rate_ratio ratio() const override { return core_.ratio(); }
  i32 output_size_for(i32 input) const override {
    return to_count(Access::output_size_for(core_, input) + pending());
  }
  i32 input_size_for(i32 output) const override {
    const i32 waiting = pending();
    if (output <= waiting) return 0;
    return to_count(Access::input_size_for(core_, i64{output} - waiting));
  }
  i32 initial_output_size_for(i32 input) const override {
    return to_count(Access::initial_output_size_for(core_, input));
  }
  i32 initial_input_size_for(i32 output) const override {
    return to_count(Access::initial_input_size_for(core_, output));
  }
  void reset() override {
    read_ = 0;
    core_.reset();
  }
  i32 process(array_ref<double> out, array_const_ref<double> in) override { return run(out, in); }
  i32 process(array_ref<float> out, array_const_ref<float> in) override { return run(out, in); }
  i32 process(array_ref<i16> out, array_const_ref<i16> in) override { return run(out, in); }

 private:
  i32 pending() const { return Access::pending(core_, read_); }

  template <class Sample>
  i32 run(array_ref<Sample> out, array_const_ref<Sample> in) {
    // Only output of the last input sample may wait for the next call;
    // anything more would be lost.
    ORV_ASSERT(in.size() == 0 || output_size_for(in.size() - 1) <= out.size());
    Sample* to = out.data();
    i32 room = out.size();
    i32 n = pending() < room ? pending() : room;
    const double* made = Access::output(core_);
    for (i32 i = 0; i < n; ++i) *to++ = narrow<Sample>(made[read_ + i]);
    read_ += n;
    room -= n;
    // A block at a time, so that the stages can run several sums side by
    // side. The outputs, and which of them are lost or left pending, are
    // those of pushing sample by sample: each sample's outputs are written
    // while there is room; the last sample's unwritten ones stay pending.
    constexpr i32 kBlock = src_multi_stage_core::kBlock;
    constexpr i32 kRoom = kBlock * 9;  // a single stage makes at most 9 outputs per sample
    double widened[kBlock];
    double outputs[kRoom];
    for (i32 at = 0; at < in.size();) {
      i32 count = in.size() - at < kBlock ? in.size() - at : kBlock;
      // A chain up to 24/1 makes more per sample: take fewer.
      while (Access::output_size_for(core_, count) > kRoom) count /= 2;
      for (i32 i = 0; i < count; ++i) widened[i] = widen(in.data()[at + i]);
      at += count;
      const i32 total = Access::push_block(core_, widened, count, outputs);
      n = total < room ? total : room;
      for (i32 i = 0; i < n; ++i) *to++ = narrow<Sample>(outputs[i]);
      room -= n;
      // The last sample's outputs end the block; those written count as read.
      const i32 last = Access::pending(core_, 0);
      const i32 read = n - (total - last);
      read_ = read < 0 ? 0 : read;
    }
    return out.size() - room;
  }

  i32 read_ = 0;  // read index into the core's output of its last input sample
  Core core_;
};

using single_stage = src<src_core_optimized, single_stage_access>;
using multi_stage = src<src_multi_stage_core, multi_stage_access>;

const factorisation* find_factorisation(rate_ratio ratio) {
  for (const factorisation& f : kFactorisations) {
    if (f.l == ratio.numerator() && f.m == ratio.denominator()) return &f;
  }
  return nullptr;
}

}  // namespace

concept_type* sample_rate_converter::one_to_one() {
  // Created on first use (thread-safe), destroyed at exit, never deleted
  // through a converter.
  static one_to_one_sample_rate_converter instance;
  return &instance;
}

array<rate_ratio> sample_rate_converter::stages_for(rate_ratio ratio) {
  array<rate_ratio> stages;
  const factorisation* f = find_factorisation(ratio);
  if (f == nullptr) return stages;
  for (const auto& stage : f->stages) {
    if (stage[0] != 0) stages.push_back(rate_ratio(stage[0], stage[1]));
  }
  return stages;
}

sample_rate_converter::sample_rate_converter() noexcept : model_(one_to_one()) {}

sample_rate_converter::sample_rate_converter(rate_ratio ratio) : model_(one_to_one()) {
  if (ratio == rate_ratio(1, 1)) return;
  const i32 larger = ratio.numerator() > ratio.denominator() ? ratio.numerator() : ratio.denominator();
  if (larger < 10) {
    model_ = new single_stage(src_core_optimized(ratio));
    return;
  }
  const array<rate_ratio> stages = stages_for(ratio);
  if (stages.empty()) {
    // Passing the stream through unconverted would play it at the wrong
    // speed and pitch; refuse instead and name the ratio.
    string message("Unsupported sample rate ratio ");
    message.append(ratio.text().ref());
    if (auto log = incident::error(ORV_HERE)) {
      log.append_message(message.ref()).set_string_attribute("Ratio", ratio.text());
    }
    throw_general_exception(message.ref(), ORV_HERE);
  }
  model_ = new multi_stage(src_multi_stage_core(ratio, stages.ref()));
}

sample_rate_converter::sample_rate_converter(sample_rate_converter&& other) noexcept : model_(other.model_) {
  other.model_ = one_to_one();
}

sample_rate_converter& sample_rate_converter::operator=(sample_rate_converter&& other) noexcept {
  if (this != &other) {
    abstract_concept* old = model_;
    model_ = other.model_;
    other.model_ = one_to_one();
    if (old != one_to_one()) delete old;
  }
  return *this;
}

sample_rate_converter::~sample_rate_converter() {
  if (model_ != one_to_one()) delete model_;
}

}  // namespace orv::dsp
