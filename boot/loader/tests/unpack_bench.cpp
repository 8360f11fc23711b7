// Host throughput of the loader's unpacking and placement against zlib's own one-shot inflate of the
// same payload, and of the loader's copy routines against the host's memcpy, printed as ratios.
// The kernel image is generated: about 20 MB in four PT_LOAD segments of code-like bytes, text,
// tables with many zeros and some incompressible data.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/elf64.h"
#include "boot/layout.h"
#include "bootlib/cmdline.h"
#include "bootlib/string.h"
#include "loader/unpack.h"
#include "payload_plan.h"



namespace {

constexpr uint64_t phys_base = 0x1000000;
constexpr size_t image_bytes = 20u << 20;


std::vector<uint8_t> sample_image() {
  std::vector<uint8_t> b(image_bytes);
  uint32_t x = 0x12345678;
  auto rnd = [&] { return x = x * 1664525u + 1013904223u; };
  static const char words[] = "static inline int struct return unsigned long void const char if else for ";
  for (size_t i = 0; i < b.size();) {
    size_t run = 64 + (rnd() >> 20);
    switch ((rnd() >> 28) & 7) {
      case 0: case 1: case 2:  // code-like: few distinct opcodes, many repeats
        for (size_t k = 0; k < run && i < b.size(); ++k, ++i) b[i] = static_cast<uint8_t>(0x40 + ((rnd() >> 24) & 0x1f));
        break;
      case 3: case 4:  // text
        for (size_t k = 0; k < run && i < b.size(); ++k, ++i) b[i] = static_cast<uint8_t>(words[(i + (rnd() >> 29)) % (sizeof words - 1)]);
        break;
      case 5: case 6:  // tables with zeros
        for (size_t k = 0; k < run && i < b.size(); ++k, ++i) b[i] = (k & 7) < 5 ? 0 : static_cast<uint8_t>(k);
        break;
      default:  // compressed or encrypted data
        for (size_t k = 0; k < run && i < b.size(); ++k, ++i) b[i] = static_cast<uint8_t>(rnd() >> 24);
    }
  }
  std::memset(b.data(), 0, 0x1000);
  elf64_header h{};
  std::memcpy(h.e_ident, elf_magic, sizeof elf_magic);
  h.e_ident[elf_ident_class] = elf_class_64;
  h.e_ident[elf_ident_data] = elf_data_lsb;
  h.e_machine = elf_machine_x86_64;
  h.e_phoff = sizeof h;
  h.e_phentsize = sizeof(elf64_program_header);
  h.e_phnum = 4;
  std::memcpy(b.data(), &h, sizeof h);
  const uint64_t seg = image_bytes / 4 - 0x1000;
  for (int i = 0; i < 4; ++i) {
    elf64_program_header ph{};
    ph.p_type = pt_load;
    ph.p_offset = 0x1000 + i * (seg + 0x1000);
    ph.p_paddr = phys_base + i * seg;
    ph.p_filesz = ph.p_memsz = seg;
    std::memcpy(b.data() + sizeof h + i * sizeof ph, &ph, sizeof ph);
  }
  return b;
}

struct Sample {
  std::vector<uint8_t> image = sample_image();
  std::vector<uint8_t> member = plan::gzip_member(image);
  plan::Inplace in = plan::measure_inplace(member.data(), member.size());
  size_t gap = ((static_cast<size_t>(in.max_lead) + 1 + 0xfff) & ~size_t{0xfff});
  size_t arena_bytes = gap + member.size() + (1u << 20);
  uint8_t* arena = [this] {
    void* p = mmap(reinterpret_cast<void*>(0x40000000), arena_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<uint8_t*>(p);
  }();
};

Sample& sample() {
  static Sample s;
  return s;
}

void BM_LoaderUnpackAndPlace(benchmark::State& state) {
  Sample& s = sample();
  std::vector<uint8_t> heap(LOADER_HEAP_BYTES);
  boot_params params{};
  unpack_kernel_phys_base = phys_base;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(s.arena + s.gap, s.member.data(), s.member.size());
    heap_start = heap_end = heap_next = 0;
    heap_live_count = 0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(unpack_kernel(&params, heap.data(), s.arena + s.gap, s.member.size(), s.arena));
  }
  boot_params_ptr = nullptr;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.image.size()));
}

// window_bits 31: the gzip member with its CRC-32 check; -15: the raw deflate body, as the loader.
void BM_ZlibOneShotInflate(benchmark::State& state) {
  Sample& s = sample();
  const int window_bits = static_cast<int>(state.range(0));
  const size_t skip = window_bits < 0 ? 10 : 0;
  std::vector<uint8_t> out(s.image.size());
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, window_bits);
    z.next_in = s.member.data() + skip;
    z.avail_in = static_cast<uInt>(s.member.size() - skip);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.image.size()));
}

constexpr size_t copy_bytes = 5u << 20;  // about the size of the loader's self-copy

void BM_LoaderSelfCopy(benchmark::State& state) {
  std::vector<uint8_t> a(copy_bytes + 0x10000, 1);
  for (auto _ : state) {
    loader_move(a.data() + 0x10000, a.data(), copy_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}

void BM_LoaderMemcpy(benchmark::State& state) {
  std::vector<uint8_t> a(copy_bytes, 1), b(copy_bytes);
  for (auto _ : state) {
    boot::memcpy(b.data(), a.data(), copy_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}

void BM_HostMemcpy(benchmark::State& state) {
  std::vector<uint8_t> a(copy_bytes, 1), b(copy_bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), copy_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy_bytes));
}

BENCHMARK(BM_LoaderUnpackAndPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibOneShotInflate)->Arg(31)->Arg(-15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoaderSelfCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoaderMemcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostMemcpy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Sample& s = sample();
  std::printf("sample: %zu bytes unpacked, payload %zu bytes (ratio %.2f), in-place distance %zu\n",
              s.image.size(), s.member.size(), double(s.image.size()) / double(s.member.size()), s.gap);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    auto ia = reporter.times.find(a), ib = reporter.times.find(b);
    if (ia != reporter.times.end() && ib != reporter.times.end() && ib->second > 0)
      std::printf("%s / %s = %.3f\n", a, b, ia->second / ib->second);
  };
  ratio("BM_LoaderUnpackAndPlace/real_time", "BM_ZlibOneShotInflate/31/real_time");
  ratio("BM_LoaderUnpackAndPlace/real_time", "BM_ZlibOneShotInflate/-15/real_time");
  ratio("BM_LoaderSelfCopy/real_time", "BM_HostMemcpy/real_time");
  ratio("BM_LoaderMemcpy/real_time", "BM_HostMemcpy/real_time");
  benchmark::Shutdown();
  return 0;
}
