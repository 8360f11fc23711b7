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

#include "boot/gzip.h"
#include "payload_plan.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// gzip -9 -n's member for the file, when the tool is there: the payload is never larger than it.
std::vector<uint8_t> gzip_tool_member(const std::string& path) {
  std::vector<uint8_t> out;
  std::string cmd = "gzip -9 -n -c '" + path + "' 2>/dev/null";
  if (path.find('\'') != std::string::npos) return out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (pclose(p) != 0) out.clear();
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "payload_plan: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kernel, payload, out_payload, out_ld, copy_offset;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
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

  if (payload.empty()) {
    member = plan::gzip_member(elf);
    auto other = gzip_tool_member(kernel);
    // Taken only when it is one plain member (FLG 0) that inflates back to the kernel proper.
    if (!other.empty() && other.size() < member.size() && other[offsetof(gzip_member_header, flg)] == 0) {
      auto check = plan::measure_inplace(other.data(), other.size());
      if (check.complete && check.unpacked == elf.size()) member = std::move(other);
    }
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
