/*
 * Runs setup's processor check on simulated CPUs and compares its result, its printed report, the
 * recorded feature state and the model-specific registers it writes. Cases describe a processor
 * through identify, the msrs map and sometimes a CPUID filter that makes feature bits depend on a
 * register, so a fix-up must really change the machine to pass. The check remembers what it has
 * read, so cpu_check_forget has to come before another processor is examined. cpu_validate covers
 * the verdict together with the report, while cpu_check exposes the levels and the missing-feature
 * words.
 */
#include <functional>
#include <string>

#include "boot/cpu_features.h"
#include "setup/cpu_check.h"
#include "setup_test.h"

namespace {

constexpr uint32_t required_edx = required_cpu_word0;
// Long mode is reported in word 1, while the other masks here are bits of word 0. That is why it
// is passed to identify as an argument of its own and never masked out of required_edx.
constexpr uint32_t lm = cpu_feature::lm;
constexpr uint32_t sse_sse2 = cpu_feature::sse | cpu_feature::sse2;
constexpr uint32_t sse2 = cpu_feature::sse2;
constexpr uint32_t pae = cpu_feature::pae;
constexpr uint32_t cx8 = cpu_feature::cx8;
constexpr uint32_t cmov = cpu_feature::cmov;
constexpr uint32_t fpu = cpu_feature::fpu;

class CpuCheck : public SetupTest {
 protected:
  void SetUp() override {
    // Without this the check would go on using the flags read from an earlier test's processor.
    cpu_check_forget();
    std::memset(&cpu_feature_state, 0, sizeof cpu_feature_state);
  }
  // Drops a carriage return only when a line feed follows, so expected reports can be written with
  // a plain \n. A stray carriage return elsewhere stays visible and fails the comparison.
  std::string tty() const {
    std::string s = pc.teletype, out;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
  }
};

struct CpuCase {
  const char* name;
  // Applied to a freshly constructed Cpu, so a case states only what differs from the defaults.
  std::function<void(sim::Cpu&)> machine;
  // A leading "@high " is a marker for the loop below, which strips it and places the rest above 1
  // MiB.
  const char* cmdline;  // null: none
  int result;
  const char* report;
};

const char level_line_i686[] = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n";

TEST_F(CpuCheck, Reports) {
  const CpuCase cases[] = {
      {"fit processor", [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 0x3a), required_edx | 0x10, 0, lm); },
       nullptr, 0, ""},
      {"family 6 without long mode: one line, no feature list",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 0x0f), required_edx); }, nullptr, -1,
       level_line_i686},
      {"family 15 without long mode is named i686",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(15, 2), required_edx); }, nullptr, -1,
       level_line_i686},
      {"no CPUID, alignment check toggles: i486",
       [](sim::Cpu& c) { c.has_cpuid = false; }, nullptr, -1,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
      {"no CPUID, no alignment check: i386",
       [](sim::Cpu& c) {
         c.has_cpuid = false;
         // The alignment-check flag is what separates the two processors without CPUID: if it
         // toggles the report says i486, if not i386.
         c.has_alignment_check = false;
         c.has_fpu = false;
       },
       nullptr, -1, "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n"},
      {"long mode, SSE2 missing, not AMD: the header, the name and a line feed",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 0x3a), required_edx & ~sse2, 0, lm); }, nullptr,
       -1, "This kernel requires the following features not present on the CPU:\nsse2 \n"},
      {"no long mode and gaps in word 0 too: the level line alone, no feature list",
       [](sim::Cpu& c) { c.identify("AuthenticAMD", sim::cpu_signature(15, 0x10), required_edx & ~(fpu | cmov)); }, nullptr,
       -1, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
      {"AMD with SSE switched off by firmware: fixed, fit, silent",
       [](sim::Cpu& c) {
         c.identify("AuthenticAMD", sim::cpu_signature(15, 0x41), required_edx, 0, lm);
         c.msrs[0xc0010015] = 1u << 15 | 1u << 3;
         // While bit 15 of the register is set, leaf 1 hides SSE and SSE2. A result of 0 therefore
         // needs the bit cleared and the leaf read again afterwards.
         c.cpuid_filter = [&c](uint32_t leaf, hw::cpuid_result& r) {
           if (leaf == 1 && (c.msrs[0xc0010015] & (1u << 15))) r.edx &= ~sse_sse2;
         };
       },
       nullptr, 0, ""},
      {"AMD missing SSE2 and cmov: no fix-up",
       [](sim::Cpu& c) { c.identify("AuthenticAMD", sim::cpu_signature(15, 0x41), required_edx & ~(sse2 | cmov), 0, lm); },
       nullptr, -1, "This kernel requires the following features not present on the CPU:\ncmov sse2 \n"},
      {"VIA model 5 lacking cx8: no fix-up",
       [](sim::Cpu& c) { c.identify("CentaurHauls", sim::cpu_signature(6, 5), required_edx & ~cx8, 0, lm); }, nullptr, -1,
       "This kernel requires the following features not present on the CPU:\ncx8 \n"},
      {"VIA model 9 lacking cx8: fixed",
       [](sim::Cpu& c) {
         c.identify("CentaurHauls", sim::cpu_signature(6, 9), required_edx & ~cx8, 0, lm);
         c.msrs[0x1107] = 0x100000000ull;
       },
       nullptr, 0, ""},
      {"Transmeta hiding cmov behind its mask register: fixed",
       [](sim::Cpu& c) {
         c.identify("GenuineTMx86", sim::cpu_signature(6, 4), required_edx, 0, lm);
         c.msrs[0x80860004] = 0x1234567800000000ull | (required_edx & ~cmov);
         // The low half of the register masks leaf 1, so cmov shows up only while its mask bit is
         // set.
         c.cpuid_filter = [&c](uint32_t leaf, hw::cpuid_result& r) {
           if (leaf == 1) r.edx &= static_cast<uint32_t>(c.msrs[0x80860004]);
         };
       },
       nullptr, 0, ""},
      // The PAE fix-up is tried only when word 0 alone has gaps, which needs long mode, and long mode
      // makes the level 64 where the fix-up wants 6: a processor without PAE and long mode gets the
      // level line alone, with or without forcepae.
      {"Pentium M model 13 without PAE or long mode",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 13), required_edx & ~pae); }, nullptr, -1,
       level_line_i686},
      {"Pentium M model 9 without PAE or long mode, forcepae given",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 9), required_edx & ~pae); }, "quiet forcepae", -1,
       level_line_i686},
      {"PAE missing with long mode: named, no warning",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 13), required_edx & ~pae, 0, lm); }, "forcepae", -1,
       "This kernel requires the following features not present on the CPU:\npae \n"},
      {"a command line above 1 MiB is not read",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 13), required_edx & ~pae); }, "@high forcepae", -1,
       level_line_i686},
      {"Pentium M model 14 without PAE: no fix-up, no warning",
       [](sim::Cpu& c) { c.identify("GenuineIntel", sim::cpu_signature(6, 14), required_edx & ~pae); }, "forcepae", -1,
       level_line_i686},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_check_forget();
    // Assigned in place, so the reference that a case's filter captures stays valid while the case
    // runs. This also discards the previous case's registers and filter, and must come before
    // c.machine.
    pc.cpu() = sim::Cpu{};
    pc.teletype.clear();
    setup_boot_params.hdr.cmd_line_ptr = 0;
    if (c.cmdline) {
      std::string line = c.cmdline;
      // rfind with position 0 tests for a prefix. substr(6) keeps the blank, so " forcepae" is
      // placed 16 bytes above 1 MiB. Other lines get a slot of 0x100 bytes by case index: index 13
      // lands at cmdline_addr + 0xd00.
      if (line.rfind("@high ", 0) == 0)
        set_cmdline(line.substr(6), 0x100010);
      else
        set_cmdline(line, cmdline_addr + static_cast<uint32_t>(&c - cases) * 0x100);
    }
    c.machine(pc.cpu());
    EXPECT_EQ(cpu_validate(), c.result);
    EXPECT_EQ(tty(), c.report);
  }
}

TEST_F(CpuCheck, FixUpsWriteTheirRegisters) {
  auto& c = pc.cpu();
  c.identify("CentaurHauls", sim::cpu_signature(6, 9), required_edx & ~cx8, 0, lm);
  c.msrs[0x1107] = 0x100000001ull;
  EXPECT_EQ(cpu_validate(), 0);
  ASSERT_EQ(c.msr_writes.size(), 1u);
  // 0x100000001 becomes 0x100000083: bits 1 and 7 are added, while bit 0 and the upper half
  // survive. The fix-up must read the register before writing it.
  EXPECT_EQ(c.msr_writes[0], std::make_pair(0x1107u, uint64_t{0x100000083}));

  cpu_check_forget();
  c = sim::Cpu{};
  c.identify("GenuineTMx86", sim::cpu_signature(6, 4), required_edx, 0, lm);
  c.msrs[0x80860004] = 0xabcd000000000000ull | (required_edx & ~cmov);
  c.cpuid_filter = [&c](uint32_t leaf, hw::cpuid_result& r) {
    if (leaf == 1) r.edx &= static_cast<uint32_t>(c.msrs[0x80860004]);
  };
  EXPECT_EQ(cpu_validate(), 0);
  ASSERT_EQ(c.msr_writes.size(), 2u);
  // The first write opens the whole mask in the low half and keeps the upper half. The second puts
  // the old value back, so the register ends as it began although the features were read in
  // between.
  EXPECT_EQ(c.msr_writes[0].second, 0xabcd0000ffffffffull);
  EXPECT_EQ(c.msr_writes[1].second, 0xabcd000000000000ull | (required_edx & ~cmov));
  EXPECT_EQ(c.msrs[0x80860004], 0xabcd000000000000ull | (required_edx & ~cmov));
}

TEST_F(CpuCheck, StateAndX87Test) {
  auto& c = pc.cpu();
  c.identify("GenuineIntel", sim::cpu_signature(6, 0x9e), required_edx, 0x80000000u, lm, 0x21);
  c.cr0 |= 0xc;  // EM and TS: cleared before FNINIT
  int level = 0, required = 0;
  // A non-null start value shows that success really stores null in missing instead of leaving it
  // alone.
  static const uint32_t marker = 0;
  const uint32_t* missing = &marker;
  EXPECT_EQ(cpu_check(&level, &required, &missing), 0);
  // Long mode lifts the level to 64, whatever the family; without it the level is the family
  // number, as the next two tests show.
  EXPECT_EQ(level, 64);
  EXPECT_EQ(required, 64);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(c.cr0 & 0xc, 0u);
  EXPECT_EQ(cpu_feature_state.model, 0x9e);
  // The vendor string is 12 bytes from CPUID with no terminator, so the length is given
  // explicitly.
  EXPECT_EQ(std::string(cpu_feature_state.vendor, 12), "GenuineIntel");
  EXPECT_EQ(cpu_feature_state.feature_words[4], 0x80000000u);
  EXPECT_EQ(cpu_feature_state.feature_words[6], 0x21u);
  EXPECT_EQ(c.eflags & (eflags_id | eflags_ac), 0u) << "EFLAGS restored after the toggle tests";
}

// Word 1 has a gap only without long mode, and then the report is the level line; what cpu_check hands
// back still names every word's gaps.
TEST_F(CpuCheck, SeveralWordsWithGapsAreAllReturned) {
  auto& c = pc.cpu();
  c.identify("AuthenticAMD", sim::cpu_signature(15, 0x10), required_edx & ~(fpu | cmov));
  int level = 0;
  const uint32_t* missing = nullptr;
  EXPECT_EQ(cpu_check(&level, nullptr, &missing), -1);
  // The level keeps the true family 15, even though the report calls such a processor i686.
  EXPECT_EQ(level, 15);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing[0], fpu | cmov);
  EXPECT_EQ(missing[1], lm);
  for (int i = 2; i < cpu_feature_word_count; ++i) EXPECT_EQ(missing[i], 0u) << i;
  // One bit per word with gaps: bit 0 for fpu and cmov, bit 1 for long mode.
  EXPECT_EQ(cpu_missing_words(), 0b11);
}

TEST_F(CpuCheck, CpuidReadOnceAndLeavesOutOfRangeIgnored) {
  auto& c = pc.cpu();
  c.identify("GenuineIntel", sim::cpu_signature(6, 0x3a), required_edx, 0, lm);
  c.leaves[0x80000000].eax = 0x80010000;  // not an extended range this check believes
  // All three output pointers may be null. The check fails because long mode is reported in an
  // extended leaf, and those are skipped when the maximum is implausible; the level thus stays at
  // family 6.
  EXPECT_EQ(cpu_check(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(cpu_feature_state.level, 6);
  size_t calls = c.cpuid_calls.size();
  cpu_read_flags();
  // An unchanged count proves that a second read is answered from the stored flags.
  EXPECT_EQ(c.cpuid_calls.size(), calls);
}

}  // namespace
