// payload_plan --kernel ELF [--payload GZ] --out-payload GZ --out-ld FILE
//   Checks that the loader can start the kernel proper, writes the payload (the kernel proper
//   compressed, or the given member unchanged) and the linker script fragment with what the loader's
//   layout needs of it.
// payload_plan --kernel ELF --copy-offset EXCESS,PAYLOAD_OFFSET,PAYLOAD_LENGTH,SPAN_BYTES --out-ld FILE
//   Once the loader is linked: chooses loader_copy_offset and writes it as LOADER_COPY_OFFSET.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/gzip.h"
#include "payload_plan.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// What the command prints on its standard output, run without a shell; empty when it cannot be run
// or fails.
std::vector<uint8_t> run_capture(const std::vector<std::string>& args) {
  std::vector<uint8_t> out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  return out;
}

// Encoders that write one gzip member without optional fields; the slow ones run only when the build
// asks for the best payload. The payload is the smallest member (plan::choose_payload), a rule on the
// members' bytes alone so that every rebuild of an image gives the same file: unpack time timed during
// the build follows the machine's load, and near-ties went either way. It was measured once instead,
// zlib's one-shot raw inflate of each member relative to gzip -9's (median of 41 interleaved rounds on
// the 25 KiB sample kernel, of 31 on the 19 MiB padded one; AMD EPYC, shared, 2026-12-27):
//                          sample kernel          padded sample kernel
//   zlib 9 (in process)    0.93, size +0.8 %      0.95, size +0.3 %
//   pigz -11               1.02, size -3.9 %      0.64, size -5.3 %
//   zopfli                 1.02, size -3.9 %      0.92, size -1.6 %
//   libdeflate-gzip -12    1.02, size -2.1 %      1.08, size -3.7 % (1.12 on the packed sample kernel)
// So every member taken here unpacks within 2 % of gzip -9's time or faster, and the smallest is also
// the one to load. libdeflate-gzip -12 is not run: its members unpack up to 12 % slower, and it took
// 5.6 s on the padded kernel. loader_bench measures each image's member against zlib 9's again.
struct Encoder {
  const char* name;
  std::vector<std::string> args;  // the kernel's path follows
  bool slow;
};
const Encoder encoders[] = {
    {"gzip -9", {"gzip", "-9", "-n", "-c"}, false},
    {"pigz -11", {"pigz", "-11", "-n", "-p", "4", "-c"}, true},
    {"zopfli", {"zopfli", "--gzip", "-c"}, true},
};
constexpr const char* reference_encoder = "gzip -9";  // what the printed ratio compares with

int fail(const std::string& what) {
  std::fprintf(stderr, "payload_plan: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kernel, payload, out_payload, out_ld, copy_offset;
  bool best = false;
  for (int i = 1; i < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--best") {
      best = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return fail("option " + opt + " needs a value");
    if (opt == "--kernel") kernel = argv[i + 1];
    else if (opt == "--payload") payload = argv[i + 1];
    else if (opt == "--out-payload") out_payload = argv[i + 1];
    else if (opt == "--out-ld") out_ld = argv[i + 1];
    else if (opt == "--copy-offset") copy_offset = argv[i + 1];
    else return fail("unknown option " + opt);
  }
  if (kernel.empty() || out_ld.empty() || (out_payload.empty() && copy_offset.empty()))
    return fail("usage: --kernel ELF [--payload GZ] --out-payload GZ --out-ld FILE, or --kernel ELF "
                "--copy-offset EXCESS,PAYLOAD_OFFSET,PAYLOAD_LENGTH,SPAN_BYTES --out-ld FILE");

  std::vector<uint8_t> elf, member;
  if (!read_file(kernel, elf)) return fail("cannot read " + kernel);
  plan::Kernel span;
  std::string why;
  if (!plan::read_kernel(elf, span, why)) return fail("the loader cannot start " + kernel + ": " + why);

  if (!copy_offset.empty()) {
    long long excess = 0;
    unsigned long long offset = 0, length = 0, span_bytes = 0;
    if (std::sscanf(copy_offset.c_str(), "%lli,%lli,%lli,%lli", &excess, reinterpret_cast<long long*>(&offset),
                    reinterpret_cast<long long*>(&length), reinterpret_cast<long long*>(&span_bytes)) != 4)
      return fail("bad --copy-offset " + copy_offset);
    uint64_t chosen = 0;
    if (!plan::choose_copy_offset(span, excess, {offset, length, span_bytes}, chosen, why))
      return fail("no loader_copy_offset serves " + kernel + ": " + why);
    FILE* ld = std::fopen(out_ld.c_str(), "w");
    if (!ld) return fail("cannot write " + out_ld);
    std::fprintf(ld, "LOADER_COPY_OFFSET = 0x%" PRIx64 ";\n", chosen);
    return std::fclose(ld) == 0 ? 0 : fail("cannot write " + out_ld);
  }

  std::string report;
  if (payload.empty()) {
    // Every encoder's member that inflates back to the kernel proper is a candidate.
    std::vector<plan::Candidate> candidates = {{"zlib 9", plan::gzip_member(elf)}};
    std::string skipped;
    size_t reference = 0;
    for (const auto& e : encoders) {
      if (e.slow && !best) continue;
      auto args = e.args;
      args.push_back(kernel);
      auto m = run_capture(args);
      if (m.empty() || !plan::member_holds(m, elf)) {
        skipped += std::string(skipped.empty() ? "" : ", ") + e.name;
        continue;
      }
      plan::clear_member_time(m);
      if (std::string(e.name) == reference_encoder) reference = candidates.size();
      candidates.push_back({e.name, std::move(m)});
    }
    size_t chosen = plan::choose_payload(candidates);
    const auto& ref = candidates[reference];
    char line[256];
    std::snprintf(line, sizeof line, "payload_plan: %s: %s won: %zu bytes, %.3f of %s's %zu bytes\n",
                  kernel.c_str(), candidates[chosen].encoder.c_str(), candidates[chosen].member.size(),
                  double(candidates[chosen].member.size()) / double(ref.member.size()), ref.encoder.c_str(),
                  ref.member.size());
    report = line;
    for (const auto& c : candidates) {
      std::snprintf(line, sizeof line, "payload_plan:   %-20s %10zu bytes\n", c.encoder.c_str(), c.member.size());
      report += line;
    }
    if (!skipped.empty()) report += "payload_plan:   not available or not a plain member: " + skipped + "\n";
    if (!best) report += "payload_plan:   slow encoders (pigz -11, zopfli) run with -DBOOT_PAYLOAD_BEST=ON\n";
    std::fputs(report.c_str(), stdout);
    // What the benchmarks print beside their ratios.
    std::ofstream note(out_payload + ".txt");
    note << "encoder=" << candidates[chosen].encoder << "\nbytes=" << candidates[chosen].member.size()
         << "\nreference=" << ref.encoder << "\nreference_bytes=" << ref.member.size() << "\n";
    member = std::move(candidates[chosen].member);
  } else if (!read_file(payload, member)) {
    return fail("cannot read " + payload);
  }
  plan::Inplace in = plan::measure_inplace(member.data(), member.size());
  // A payload given on purpose may be broken; one made here must inflate to the kernel proper.
  if (payload.empty() && (!in.complete || in.unpacked != elf.size()))
    return fail("the compressed kernel proper does not inflate back to itself");

  std::ofstream p(out_payload, std::ios::binary);
  p.write(reinterpret_cast<const char*>(member.data()), static_cast<std::streamsize>(member.size()));
  if (!p) return fail("cannot write " + out_payload);

  FILE* ld = std::fopen(out_ld.c_str(), "w");
  if (!ld) return fail("cannot write " + out_ld);
  int64_t excess = in.max_lead + 1 > 0 ? in.max_lead + 1 : 0;
  std::fprintf(ld, "PAYLOAD_UNPACKED_BYTES = 0x%" PRIx64 ";\n", in.unpacked);
  std::fprintf(ld, "PAYLOAD_INPLACE_EXCESS = 0x%" PRIx64 ";\n", static_cast<uint64_t>(excess));
  std::fprintf(ld, "KERNEL_PHYS_BASE = 0x%" PRIx64 ";\n", span.phys_base);
  std::fprintf(ld, "KERNEL_RUN_SPAN = 0x%" PRIx64 ";\n", span.run_span);
  return std::fclose(ld) == 0 ? 0 : fail("cannot write " + out_ld);
}
