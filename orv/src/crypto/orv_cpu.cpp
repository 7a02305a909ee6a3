/*
 * Turns the CPUID answers into a word of feature bits, then narrows it by the process-wide setting
 * into a second word that callers test. The first word is filled on first need and ignores the
 * setting; the second is computed again whenever the setting changes. In both, zero means not yet
 * computed, which works because the detected bit is set in every value stored.
 */
#include "orv_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace orv::cpu {
namespace {

u32 processor_features_word = 0;  // what CPUID reports, once detected
u32 acceleration_setting = static_cast<u32>(acceleration::automatic);

u32 read_processor_features() noexcept {
  u32 features = hidden::feature_detected;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  // Copied into locals because the leaf 7 query below overwrites ecx.
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  const bool aes = (ecx & bit_AES) != 0;
  const bool pclmul = (ecx & bit_PCLMUL) != 0;
  if (aes && pclmul && ssse3 && sse41) features |= hidden::feature_aes;
  // The system must save the AVX-512 state (XCR0: SSE, AVX, opmask and
  // both halves of the ZMM registers) before those instructions may run.
  bool zmm_state = false;
  // Without this bit the system has not enabled xgetbv, and executing it would fault.
  if ((ecx & bit_OSXSAVE) != 0) {
    unsigned low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // 0xE6 is bits 1, 2, 5, 6 and 7, and all must be set: a low word of 0x07 fails.
    zmm_state = (low & 0xE6) == 0xE6;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    if ((ebx & bit_SHA) != 0 && ssse3 && sse41) features |= hidden::feature_sha;
    if ((ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0) features |= hidden::feature_mulx;
    if (zmm_state && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512IFMA) != 0) features |= hidden::feature_ifma;
  }
#endif
  return features;
}

// Threads that race here compute the same word, so relaxed order and a repeated store do no harm.
u32 processor_features() noexcept {
  u32 word = __atomic_load_n(&processor_features_word, __ATOMIC_RELAXED);
  if (word == 0) {
    word = read_processor_features();
    __atomic_store_n(&processor_features_word, word, __ATOMIC_RELAXED);
  }
  return word;
}

// With all features present, 0x1F, scalar_only gives 0x0F and portable_only gives 0x01.
u32 usable_for(u32 setting) noexcept {
  const u32 features = processor_features();
  switch (static_cast<acceleration>(setting)) {
    case acceleration::portable_only:
      return hidden::feature_detected;
    case acceleration::scalar_only:
      return features & ~hidden::feature_ifma;
    case acceleration::automatic:
      break;
  }
  return features;
}

}  // namespace

namespace hidden {

u32 usable_features_word = 0;

u32 detect_usable_features() noexcept {
  const u32 word = usable_for(__atomic_load_n(&acceleration_setting, __ATOMIC_RELAXED));
  __atomic_store_n(&usable_features_word, word, __ATOMIC_RELAXED);
  return word;
}

}  // namespace hidden

// Stores the narrowed word at once, because a reader that finds it non-zero does not consult the
// setting.
void set_acceleration(acceleration mode) noexcept {
  __atomic_store_n(&acceleration_setting, static_cast<u32>(mode), __ATOMIC_RELAXED);
  __atomic_store_n(&hidden::usable_features_word, usable_for(static_cast<u32>(mode)), __ATOMIC_RELAXED);
}

acceleration current_acceleration() noexcept {
  return static_cast<acceleration>(__atomic_load_n(&acceleration_setting, __ATOMIC_RELAXED));
}

bool processor_has_aes() noexcept {
  return (processor_features() & hidden::feature_aes) != 0;
}

bool processor_has_sha() noexcept {
  return (processor_features() & hidden::feature_sha) != 0;
}

bool processor_has_mulx() noexcept {
  return (processor_features() & hidden::feature_mulx) != 0;
}

bool processor_has_ifma() noexcept {
  return (processor_features() & hidden::feature_ifma) != 0;
}

}  // namespace orv::cpu
