#include "setup/cpu_check.h"

#include "boot/cpu_features.h"
#include "bootlib/cmdline.h"
#include "hw/bios.h"
#include "hw/cpu.h"
#include "setup/console.h"
#include "setup/format.h"

cpu_features_record cpu_feature_state;
uint32_t missing_feature_words[cpu_feature_word_count];

const uint32_t required_feature_words[cpu_feature_word_count] = {required_cpu_word0, required_cpu_word1};

namespace {

bool flags_read;
char level_name_buffer[8];

constexpr uint32_t cr0_em = 1u << 2;
constexpr uint32_t cr0_ts = 1u << 3;

constexpr uint32_t msr_amd_hwcr_sse = 0xc0010015;
constexpr uint32_t msr_via_fcr = 0x1107;
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

// An entry of the feature-name table: its name follows the two bytes, NUL-terminated.
struct __attribute__((packed)) feature_name_entry {
  uint8_t word;
  uint8_t bit;

  const char* name() const { return reinterpret_cast<const char*>(this + 1); }
  const feature_name_entry* next() const {
    const char* end = name();
    while (*end) ++end;
    return reinterpret_cast<const feature_name_entry*>(end + 1);
  }
};
// name() finds the text right after the two bytes, so padding here would shift it.
static_assert(sizeof(feature_name_entry) == 2);

// The feature_name_entry records back to back, sorted by word and bit, ending with the entry (10, 31)
// and an empty name.
const char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x0a\x1f" "";

// Compares exactly 12 bytes, since the CPUID vendor string has no terminator; name must have at
// least that many.
bool vendor_is(const char* name) {
  for (int i = 0; i < 12; ++i)
    if (cpu_feature_state.vendor[i] != name[i]) return false;
  return true;
}

void store_vendor(const hw::cpuid_result& r) {
  // CPUID spreads the vendor string over EBX, EDX and ECX in that order, lowest byte first: an EBX
  // of 0x756e6547 gives "Genu".
  const uint32_t parts[3] = {r.ebx, r.edx, r.ecx};
  for (int i = 0; i < 12; ++i) cpu_feature_state.vendor[i] = static_cast<char>(parts[i / 4] >> (8 * (i % 4)));
}

const char* level_name(int level) {
  if (level == 64) return "x86-64";
  // Family 15 is shown as i686. The result lives in one shared buffer until the next call.
  format_to_buffer(level_name_buffer, sizeof level_name_buffer, "i%d86", level == 15 ? 6 : level);
  return level_name_buffer;
}

bool forcepae_given() { return cmdline_has_flag("forcepae") > 0; }

}  // namespace

// Must come before a repeated cpu_check: that clears the feature words, and while flags_read is
// set cpu_read_flags would leave them at zero.
void cpu_check_forget() { flags_read = false; }

int eflags_bit_toggles(uint32_t mask) {
  uint32_t saved = hw::read_eflags();
  uint32_t before = hw::read_eflags();
  // A bit that cannot be flipped shows that the processor lacks the feature behind it. The saved
  // flags are restored afterwards.
  hw::write_eflags(before ^ mask);
  uint32_t after = hw::read_eflags();
  hw::write_eflags(saved);
  return ((before ^ after) & mask) ? 1 : 0;
}

void cpu_read_flags() {
  if (flags_read) return;
  flags_read = true;
  uint32_t* words = cpu_feature_state.feature_words;

  uint32_t cr0 = hw::read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) hw::write_cr0(cr0 & ~(cr0_em | cr0_ts));
  uint16_t fsw = 0xffff, fcw = 0xffff;
  hw::x87_init_and_store(&fsw, &fcw);
  if (fsw == 0 && (fcw & 0x103f) == 0x3f) words[0] |= cpu_feature::fpu;

  if (!eflags_bit_toggles(eflags_id)) return;
  hw::cpuid_result r = hw::cpuid(0);
  store_vendor(r);
  uint32_t max_leaf = r.eax;
  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    r = hw::cpuid(1);
    words[4] = r.ecx;
    words[0] = r.edx;
    int32_t family = static_cast<int32_t>((r.eax >> 8) & 0xf);
    int32_t model = static_cast<int32_t>((r.eax >> 4) & 0xf);
    if (family >= 6) model += static_cast<int32_t>(((r.eax >> 16) & 0xf) << 4);
    cpu_feature_state.level = family;
    cpu_feature_state.model = model;
  }
  r = hw::cpuid(cpuid_leaf::extended_max);
  if (r.eax >= cpuid_leaf::extended_features && r.eax <= 0x8000ffff) {
    r = hw::cpuid(cpuid_leaf::extended_features);
    words[6] = r.ecx;
    words[1] = r.edx;
  }
}

int cpu_missing_words() {
  int mask = 0;
  for (int i = 0; i < cpu_feature_word_count; ++i) {
    missing_feature_words[i] = required_feature_words[i] & ~cpu_feature_state.feature_words[i];
    // Bit i stands for word i, so a result of 1 means that only word 0 lacks something.
    if (missing_feature_words[i]) mask |= 1 << i;
  }
  return mask;
}

int cpu_check(int* level_out, int* required_out, const uint32_t** missing_out) {
  uint32_t* words = cpu_feature_state.feature_words;
  for (int i = 0; i < cpu_feature_word_count; ++i) words[i] = 0;
  cpu_feature_state.level = eflags_bit_toggles(eflags_ac) ? 4 : 3;

  cpu_read_flags();
  int err = cpu_missing_words();
  // Replaces the CPUID family, so the Pentium M case below, which wants level 6, is reached only
  // without lm.
  if (words[1] & cpu_feature::lm) cpu_feature_state.level = 64;

  // The remedies below concern word 0 alone, so they are tried only when no other word lacks
  // anything.
  if (err == 1) {
    uint32_t e = missing_feature_words[0];
    if (vendor_is("AuthenticAMD") && !(e & ~(cpu_feature::sse | cpu_feature::sse2))) {
      // Firmware may have switched SSE off in the hardware configuration register.
      hw::wrmsr(msr_amd_hwcr_sse, hw::rdmsr(msr_amd_hwcr_sse) & ~uint64_t{1u << 15});
      // Read again because CPUID's answer follows the register just changed.
      words[0] = hw::cpuid(1).edx;
      err = cpu_missing_words();
    } else if (vendor_is("CentaurHauls") && !(e & ~cpu_feature::cx8) && cpu_feature_state.model >= 6) {
      // These processors have cmpxchg8b but hide it unless told otherwise.
      hw::wrmsr(msr_via_fcr, hw::rdmsr(msr_via_fcr) | 0x82);
      words[0] |= cpu_feature::cx8;
      err = cpu_missing_words();
    } else if (vendor_is("GenuineTMx86")) {
      // The register masks what CPUID leaf 1 reports: show everything once, then put it back.
      uint64_t saved = hw::rdmsr(msr_transmeta_cpuid_mask);
      hw::wrmsr(msr_transmeta_cpuid_mask, (saved & 0xffffffff00000000ull) | 0xffffffffu);
      words[0] = hw::cpuid(1).edx;
      hw::wrmsr(msr_transmeta_cpuid_mask, saved);
      err = cpu_missing_words();
    } else if (vendor_is("GenuineIntel") && !(e & ~cpu_feature::pae) && cpu_feature_state.level == 6 &&
               (cpu_feature_state.model == 9 || cpu_feature_state.model == 13)) {
      // Pentium M parts that have PAE but do not report it.
      if (forcepae_given()) {
        con_puts("WARNING: Forcing PAE in CPU flags\n");
        words[0] |= cpu_feature::pae;
        err = cpu_missing_words();
      } else {
        con_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
      }
    }
  }

  if (level_out) *level_out = cpu_feature_state.level;
  if (required_out) *required_out = cpu_required_level;
  // Null when no feature is missing, even if the level is too low; cpu_validate therefore tests
  // the level first.
  if (missing_out) *missing_out = err ? missing_feature_words : nullptr;
  if (cpu_feature_state.level < cpu_required_level) return -1;
  return err ? -1 : 0;
}

int cpu_validate() {
  int level, required;
  const uint32_t* missing;
  cpu_check(&level, &required, &missing);
  if (level < required) {
    // Two calls, because level_name can return the same buffer for both names.
    con_printf("This kernel requires an %s CPU, ", level_name(required));
    con_printf("but only detected an %s CPU.\n", level_name(level));
    return -1;
  }
  if (!missing) return 0;

  con_puts("This kernel requires the following features not present on the CPU:\n");
  auto* entry = reinterpret_cast<const feature_name_entry*>(feature_names);
  for (int i = 0; i < cpu_feature_word_count; ++i) {
    for (int j = 0; j < 32; ++j) {
      // One step per bit is enough because the table is sorted: at bit 1 the entry moves from fpu
      // to msr (bit 5) and waits there until bit 6. The closing entry (10, 31) is not passed in
      // words up to 10, as j ends at 31.
      if (entry->word < i || (entry->word == i && entry->bit < j)) entry = entry->next();
      if (missing[i] & (1u << j)) {
        if (entry->word == i && entry->bit == j && entry->name()[0])
          con_printf("%s ", entry->name());
        else
          con_printf("%d:%d ", i, j);
      }
    }
  }
  con_putc('\n');
  return -1;
}
