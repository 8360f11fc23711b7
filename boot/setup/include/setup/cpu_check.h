// Setup's CPU check: whether the processor can run the 64-bit kernel proper, and the report of why
// not.
#pragma once

#include <stdint.h>

inline constexpr int cpu_feature_word_count = 11;
inline constexpr int cpu_required_level = 64;

struct cpu_features_record {
  int32_t level;  // 3, 4, the CPUID family, or 64 with long mode
  int32_t model;
  uint32_t feature_words[cpu_feature_word_count];
  char vendor[12];  // CPUID 0: EBX, EDX, ECX
};

extern cpu_features_record cpu_feature_state;
extern const uint32_t required_feature_words[cpu_feature_word_count];
extern uint32_t missing_feature_words[cpu_feature_word_count];

// 0 when the processor is fit; else prints the report and returns -1.
int cpu_validate();
// 0 fit, -1 unfit; the level found, the required level and (when some word has gaps) the missing
// words through the outputs that are not null.
int cpu_check(int* level_out, int* required_out, const uint32_t** missing_out);
// Fills cpu_feature_state from the processor, once per boot.
void cpu_read_flags();
// 1 when the EFLAGS bits in mask can be changed.
int eflags_bit_toggles(uint32_t mask);
// Fills missing_feature_words; bit i of the result is set when word i has gaps.
int cpu_missing_words();
// Forgets the run-once mark (the host tests run many boots in one process).
void cpu_check_forget();
