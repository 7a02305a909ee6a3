// orv_cpu.h: which processor instructions the cryptography may use.
// The digest and cipher modules keep a portable path that runs on any x86-64
// (or any other) processor and add paths for the AES-NI and SHA instruction
// sets, and the big-number code paths for MULX with the ADX carry chains and
// for AVX-512 IFMA.
// The choice is made at run time from CPUID, per call, so one binary
// serves every machine; the accelerated code is compiled with per-function
// target attributes, never with a global -march.
// Every path yields the same bytes; only the speed differs.
// Owns: the process-wide detection result and the acceleration setting.
// Thread: thread-safe (relaxed atomics). Changing the setting while another
//   thread is inside a cipher call only decides which path its next call takes.
// Errors: none.
#pragma once

#include "orv_types.h"

namespace orv::cpu {

enum class acceleration : u32 {
  automatic = 0,      // use the instructions the processor has
  portable_only = 1,  // ignore them: tests and benchmarks cover the portable path this way
  scalar_only = 2,    // all but AVX-512: covers the MULX big-number path on processors with IFMA
};

// Sets which paths the following calls take (process-wide).
void set_acceleration(acceleration mode) noexcept;
acceleration current_acceleration() noexcept;

namespace hidden {

// Bits of the usable-feature word.
inline constexpr u32 feature_detected = 1u << 0;  // the word has been computed
inline constexpr u32 feature_aes = 1u << 1;       // AES-NI, PCLMULQDQ, SSSE3 and SSE4.1
inline constexpr u32 feature_sha = 1u << 2;       // SHA extensions, SSSE3 and SSE4.1
inline constexpr u32 feature_mulx = 1u << 3;      // MULX (BMI2) with the ADCX/ADOX carry chains (ADX)
inline constexpr u32 feature_ifma = 1u << 4;      // AVX-512 F and IFMA, with the system saving the ZMM state

extern u32 usable_features_word;
u32 detect_usable_features() noexcept;

inline u32 usable_features() noexcept {
  const u32 word = __atomic_load_n(&usable_features_word, __ATOMIC_RELAXED);
  return word != 0 ? word : detect_usable_features();
}

}  // namespace hidden

// Whether the processor has the instructions, whatever the setting.
bool processor_has_aes() noexcept;
bool processor_has_sha() noexcept;
bool processor_has_mulx() noexcept;
bool processor_has_ifma() noexcept;

// Whether the next call takes the accelerated path (the processor has the
// instructions and the setting allows them).
inline bool use_aes() noexcept {
  return (hidden::usable_features() & hidden::feature_aes) != 0;
}
inline bool use_sha() noexcept {
  return (hidden::usable_features() & hidden::feature_sha) != 0;
}
inline bool use_mulx() noexcept {
  return (hidden::usable_features() & hidden::feature_mulx) != 0;
}
inline bool use_ifma() noexcept {
  return (hidden::usable_features() & hidden::feature_ifma) != 0;
}

}  // namespace orv::cpu
