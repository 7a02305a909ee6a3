// orv_sample_rate_converter.h: converts one continuous mono stream from one
// sample rate to another by a fixed rational factor.
// A value type holding one model behind `abstract_concept`, chosen from the
// ratio at construction:
//   - 1/1: the process-wide pass-through model (shared, never deleted);
//   - both terms below 10: one polyphase stage (src<src_core_optimized>);
//   - a listed ratio with a term of 10 or more (12/1, 1/24, 160/147, the
//     44.1 kHz family against 8/16/32/48 kHz, ...): a chain of small stages
//     (src<src_multi_stage_core>).
// The converter keeps its filter history between calls. Samples are double,
// float or 16-bit (16-bit input is scaled by 2^-15; 16-bit output is rounded
// half away from zero and clamped).
// Usage: ask input_size_for(room) or output_size_for(available), size the
// buffers from the answer, then process() exactly that many input samples.
// process() consumes its whole input and never writes outside its output
// view; output of the last input sample that finds no room stays pending for
// the next call, while output of earlier samples that finds no room is lost
// (so never pass more input than input_size_for(out.size()); debug builds
// check it).
// Owns: its model (except the shared pass-through one).
// Thread: thread-compatible: one owner thread at a time, no lock. The shared
//   pass-through model is stateless.
// Errors: construction throws `orv::general_exception` for a ratio with a
//   term of 10 or more that has no stage factorisation (the message names the
//   ratio, which is also logged as an "Error" incident with the attribute
//   "Ratio"); allocation failures throw `orv::out_of_memory_exception`.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_rate_ratio.h"
#include "orv_src_core.h"
#include "orv_types.h"

namespace orv::dsp {

class sample_rate_converter {
 public:
  class abstract_concept {
   public:
    virtual ~abstract_concept() = default;
    // A new model with the same ratio, coefficients, history and pending
    // output; nullptr for the shared pass-through model.
    virtual abstract_concept* clone() const = 0;
    virtual rate_ratio ratio() const = 0;
    // Output samples the converter would deliver now for `input` more input
    // samples, pending output included.
    virtual i32 output_size_for(i32 input) const = 0;
    // Input samples needed now to deliver `output` samples.
    virtual i32 input_size_for(i32 output) const = 0;
    virtual i32 initial_output_size_for(i32 input) const = 0;
    virtual i32 initial_input_size_for(i32 output) const = 0;
    virtual void reset() = 0;
    // Convert; each returns the number of samples written.
    virtual i32 process(array_ref<double> out, array_const_ref<double> in) = 0;
    virtual i32 process(array_ref<float> out, array_const_ref<float> in) = 0;
    virtual i32 process(array_ref<i16> out, array_const_ref<i16> in) = 0;
  };

  // Pass-through.
  sample_rate_converter() noexcept;
  // Converting from rate a to rate b uses rate_ratio(b, a).
  explicit sample_rate_converter(rate_ratio ratio);
  sample_rate_converter(sample_rate_converter&& other) noexcept;
  sample_rate_converter& operator=(sample_rate_converter&& other) noexcept;
  sample_rate_converter(const sample_rate_converter&) = delete;
  sample_rate_converter& operator=(const sample_rate_converter&) = delete;
  ~sample_rate_converter();

  rate_ratio ratio() const { return model_->ratio(); }
  bool is_pass_through() const noexcept { return model_ == one_to_one(); }
  i32 output_size_for(i32 input) const { return model_->output_size_for(input); }
  i32 input_size_for(i32 output) const { return model_->input_size_for(output); }
  i32 initial_output_size_for(i32 input) const { return model_->initial_output_size_for(input); }
  i32 initial_input_size_for(i32 output) const { return model_->initial_input_size_for(output); }
  void reset() { model_->reset(); }
  i32 process(array_ref<double> out, array_const_ref<double> in) { return model_->process(out, in); }
  i32 process(array_ref<float> out, array_const_ref<float> in) { return model_->process(out, in); }
  i32 process(array_ref<i16> out, array_const_ref<i16> in) { return model_->process(out, in); }

  // The stage ratios, in processing order, of a listed ratio with a term of
  // 10 or more; empty for any other ratio.
  static array<rate_ratio> stages_for(rate_ratio ratio);

 private:
  static abstract_concept* one_to_one();

  abstract_concept* model_;
};

}  // namespace orv::dsp
