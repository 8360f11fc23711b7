// The processor features the kernel proper needs, as bits of the CPUID words that report them. Setup's
// CPU check (feature words 0 and 1) and the loader's check_cpu_features (through its generated
// assembly constants) both test these.
#pragma once

#include <stdint.h>

// The extended CPUID leaves: the first reports in EAX the highest extended leaf there is, the second
// holds feature word 1.
namespace cpuid_leaf {

inline constexpr uint32_t extended_max = 0x80000000;
inline constexpr uint32_t extended_features = 0x80000001;

static_assert(extended_max == 0x80000000 && extended_features == 0x80000001);

}  // namespace cpuid_leaf

namespace cpu_feature {

// Word 0: CPUID leaf 1, EDX.
inline constexpr uint32_t fpu = 1u << 0;
inline constexpr uint32_t msr = 1u << 5;
inline constexpr uint32_t pae = 1u << 6;
inline constexpr uint32_t cx8 = 1u << 8;
inline constexpr uint32_t cmov = 1u << 15;
inline constexpr uint32_t fxsr = 1u << 24;
inline constexpr uint32_t sse = 1u << 25;
inline constexpr uint32_t sse2 = 1u << 26;

// Word 1: CPUID leaf cpuid_leaf::extended_features, EDX.
inline constexpr uint32_t lm_bit = 29;
inline constexpr uint32_t lm = 1u << lm_bit;

}  // namespace cpu_feature

inline constexpr uint32_t required_cpu_word0 = cpu_feature::fpu | cpu_feature::msr | cpu_feature::pae |
                                               cpu_feature::cx8 | cpu_feature::cmov | cpu_feature::fxsr |
                                               cpu_feature::sse | cpu_feature::sse2;
inline constexpr uint32_t required_cpu_word1 = cpu_feature::lm;

static_assert(required_cpu_word0 == 0x07008161);
static_assert(required_cpu_word1 == 0x20000000);
