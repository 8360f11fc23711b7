// Host throughput of the loader's unpacking and placement against zlib's own one-shot inflate of the
// same member, of that inflate of the image's member against zlib 9's member of the same kernel proper
// (what the payload planner's rule assumes), and of the loader's move routine against the host's memmove on the same overlap and
// geometry, in L2 and beyond the last-level cache.
//
// The members are the ones the build's images carry (the image file's, and the padded sample kernel's
// when the build has it), laid out in an arena as in the loader's copy, with the layout quantities of
// that image. Every measure is timed in interleaved rounds (each round times every measure once, best
// of a few runs), so that a shared machine's load spreads over all of them alike; each ratio line gives
// the median and the range over the rounds. Higher ratios are better: the loader's throughput over the
// reference's.
//
//   loader_bench [ROUNDS]     (default 7; LOADER_BENCH_IMAGES="name=dir|..." replaces the images)
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_spread.h"
#include "boot/boot_params.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/link_words.h"
#include "loader/unpack.h"
#include "payload_plan.h"

#ifndef LOADER_BENCH_IMAGES
#define LOADER_BENCH_IMAGES ""
#endif

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::map<std::string, std::string> read_keys(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

uint8_t* map_low(size_t bytes) {
  // Output addresses must lie below the loader's limit, far below where the host maps its heap.
  void* p = mmap(reinterpret_cast<void*>(0x40000000), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "loader_bench: cannot map the arena\n");
    std::exit(1);
  }
  return static_cast<uint8_t*>(p);
}

// One image's member, laid out as the loader meets it.
struct Image {
  std::string name;
  std::vector<uint8_t> member, zlib9;
  std::map<std::string, std::string> layout, payload_note;
  uint64_t unpacked = 0, gap = 0, arena_bytes = 0;
  uint8_t* arena = nullptr;

  uint64_t value(const char* key) const {
    auto it = layout.find(key);
    return it == layout.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 0);
  }
  bool load(const std::string& n, const std::string& dir) {
    name = n;
    member = read_file(dir + "/payload.gz");
    layout = read_keys(dir + "/layout.txt");
    payload_note = read_keys(dir + "/payload.gz.txt");
    if (member.size() < sizeof(gzip_member_header) + sizeof(gzip_member_trailer) || layout.empty()) return false;
    gzip_member_trailer t;
    std::memcpy(&t, member.data() + member.size() - sizeof t, sizeof t);
    unpacked = t.isize;
    gap = value("loader_copy_offset") + value("payload_offset");
    arena_bytes = std::max<uint64_t>(value("init_size"), gap + member.size()) + (1u << 20);
    // The kernel proper, for the member zlib 9 makes of it.
    std::vector<uint8_t> kernel(unpacked);
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = member.data();
    z.avail_in = static_cast<uInt>(member.size());
    z.next_out = kernel.data();
    z.avail_out = static_cast<uInt>(kernel.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    zlib9 = plan::gzip_member(kernel);
    return true;
  }
};

std::vector<uint8_t> heap(LOADER_HEAP_BYTES);
boot_params params{};

void reset_heap() {
  heap_start = heap_end = heap_next = 0;
  heap_live_count = 0;
}

void set_bounds(const Image& im) {
  unpack_kernel_phys_base = im.value("kernel_phys_base");
  unpack_loader_end = im.value("loader_copy_offset") + im.value("loader_span_bytes");
  unpack_init_size = im.value("init_size");
}

// Seconds of one run of fn, the best of runs that together take at least min_total.
double best_time(const std::function<void()>& prepare, const std::function<void()>& fn, double min_total = 0.2,
                 int min_runs = 3) {
  double best = 1e30, total = 0;
  for (int r = 0; r < min_runs || total < min_total; ++r) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    fn();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += t;
    best = std::min(best, t);
  }
  return best;
}

struct Measure {
  std::string what;                   // the ratio line's text
  std::function<double()> loader;     // seconds
  std::function<double()> reference;  // seconds
  double bytes = 0;                   // for the loader's throughput
  std::vector<double> ratios;
  double best_loader = 1e30;
};

void add_unpack_measures(std::vector<Measure>& ms, Image& im) {
  static std::vector<uint8_t> out;
  out.resize(std::max<size_t>(out.size(), im.unpacked + 1));
  auto copy_in = [&im] {
    std::memcpy(im.arena + im.gap, im.member.data(), im.member.size());
    reset_heap();
    set_bounds(im);
  };
  auto loader = [&im, copy_in] {
    return best_time(copy_in, [&im] {
      benchmark::DoNotOptimize(unpack_kernel(&params, heap.data(), im.arena + im.gap, im.member.size(), im.arena));
    });
  };
  auto zlib = [](const std::vector<uint8_t>& member, int window_bits) {
    return [&member, window_bits] {
      const size_t skip = window_bits < 0 ? sizeof(gzip_member_header) : 0;
      return best_time([] {}, [&member, window_bits, skip] {
        z_stream z{};
        inflateInit2(&z, window_bits);
        z.next_in = const_cast<Bytef*>(member.data() + skip);
        z.avail_in = static_cast<uInt>(member.size() - skip);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
      });
    };
  };
  auto reader = [&im, copy_in] {
    return best_time(copy_in, [&im] {
      heap_start = reinterpret_cast<uint64_t>(heap.data());
      heap_end = heap_start + LOADER_HEAP_BYTES;
      uint8_t head[unpacked_head_bytes];
      benchmark::DoNotOptimize(read_gzip_member(im.arena + im.gap, im.member.size(), im.arena, head, unpack_kernel_phys_base));
    });
  };
  double bytes = static_cast<double>(im.unpacked);
  ms.push_back({"unpack+place / zlib one-shot gzip inflate (CRC checked), " + im.name, loader, zlib(im.member, 31), bytes});
  ms.push_back({"unpack+place / zlib one-shot raw inflate, " + im.name, loader, zlib(im.member, -15), bytes});
  // The planner takes the smallest member, on unpack costs measured once (payload_plan_main.cpp); this
  // checks them again: zlib's raw inflate of the image's member over that of zlib 9's member of the same
  // kernel proper (below 1: the chosen member unpacks slower).
  ms.push_back({"payload member's raw inflate / zlib 9 member's, " + im.name, zlib(im.member, -15), zlib(im.zlib9, -15), bytes});
  ms.push_back({"unpack+place / the reader alone (placement's share), " + im.name, loader, reader, bytes});
}

struct CopyCase {
  const char* what;
  uint64_t bytes;
  int64_t distance;  // destination less source
};

void add_copy_measure(std::vector<Measure>& ms, const std::string& what, uint64_t bytes, int64_t distance) {
  // Page-aligned, as the loader's own copies are: the loader and its copy start on pages, and a usual
  // link puts segments on pages too.
  const uint64_t span = (bytes + static_cast<uint64_t>(distance < 0 ? -distance : distance) + 8191) & ~uint64_t{4095};
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, span));  // lives as long as the program
  std::memset(buffer, 0x5a, span);
  uint8_t* src = buffer + (distance < 0 ? -distance : 0);
  uint8_t* dst = src + distance;
  auto run = [=](bool ours) {
    return [=] {
      return best_time([] {}, [=] {
        if (ours)
          loader_move(dst, src, bytes);
        else
          std::memmove(dst, src, bytes);
        benchmark::ClobberMemory();
      }, 0.05);
    };
  };
  ms.push_back({what, run(true), run(false), static_cast<double>(bytes)});
}

std::string format_bytes(double b) {
  char s[32];
  if (b >= 1 << 20)
    std::snprintf(s, sizeof s, "%.1f MiB", b / (1 << 20));
  else
    std::snprintf(s, sizeof s, "%.0f KiB", b / 1024);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  std::string list = std::getenv("LOADER_BENCH_IMAGES") ? std::getenv("LOADER_BENCH_IMAGES") : LOADER_BENCH_IMAGES;

  std::vector<Image> images;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('|', at);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(at, end - at);
    at = end + 1;
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    Image im;
    if (im.load(item.substr(0, eq), item.substr(eq + 1)))
      images.push_back(std::move(im));
    else
      std::printf("loader_bench: no payload and layout in %s (not built?)\n", item.substr(eq + 1).c_str());
  }

  uint64_t arena_bytes = 0;
  for (const auto& im : images) arena_bytes = std::max(arena_bytes, im.arena_bytes);
  uint8_t* arena = arena_bytes ? map_low(arena_bytes) : nullptr;
  std::vector<Measure> ms;
  for (auto& im : images) {
    im.arena = arena;
    std::printf("payload %s: %zu bytes unpacking to %llu, in-place distance 0x%llx", im.name.c_str(), im.member.size(),
                static_cast<unsigned long long>(im.unpacked), static_cast<unsigned long long>(im.gap));
    if (!im.payload_note.empty()) {
      double ref = std::strtod(im.payload_note["reference_bytes"].c_str(), nullptr);
      std::printf("; %s won", im.payload_note["encoder"].c_str());
      std::printf("\nratio payload size / %s's, %s: %.3f (%zu / %.0f bytes)", im.payload_note["reference"].c_str(),
                  im.name.c_str(), ref > 0 ? static_cast<double>(im.member.size()) / ref : 0.0, im.member.size(), ref);
    }
    std::printf("\n");
    add_unpack_measures(ms, im);
  }

  // The self-copy moves the loader up by loader_copy_offset (a loader started at the output address);
  // segments move down by their file offsets' lead (a page in a usual link) or, with packed file
  // offsets, up by less than a page. Each in L2 and beyond the last-level cache.
  for (const auto& im : images) {
    int64_t d = static_cast<int64_t>(im.value("loader_copy_offset"));
    uint64_t n = im.value("loader_image_bytes");
    if (d > 0 && n > 0)
      add_copy_measure(ms, "self-copy / memmove, " + im.name + " (" + format_bytes(n) + " up by " +
                               format_bytes(static_cast<double>(d)) + ")", n, d);
  }
  const CopyCase copies[] = {
      {"self-copy up by one page", 256u << 10, 4096},     {"self-copy up by one page", 64u << 20, 4096},
      {"self-copy up by 8 MiB", 64u << 20, 8 << 20},       {"segment move down by one page", 256u << 10, -4096},
      {"segment move down by one page", 64u << 20, -4096}, {"segment move up by 0x300", 256u << 10, 0x300},
      {"segment move up by 0x300", 64u << 20, 0x300},      {"segment move up by 0x10", 256u << 10, 0x10},
      {"segment move up by 0x10", 64u << 20, 0x10},        {"segment move down by 0x120", 256u << 10, -0x120},
  };
  for (const auto& c : copies)
    add_copy_measure(ms, std::string(c.what) + " / memmove, " + format_bytes(static_cast<double>(c.bytes)) +
                             (c.bytes <= (256u << 10) ? " (L2)" : " (beyond the LLC)"),
                     c.bytes, c.distance);

  for (int r = 0; r < rounds; ++r)
    for (auto& m : ms) {
      double ours = m.loader(), ref = m.reference();
      m.ratios.push_back(ref / ours);
      m.best_loader = std::min(m.best_loader, ours);
    }
  std::printf("ratios over %d interleaved rounds: median [lowest .. highest], loader throughput\n", rounds);
  for (auto& m : ms) {
    BenchSpread r = bench_spread(m.ratios);
    std::printf("ratio %s: %.3f [%.3f .. %.3f], %.0f MB/s\n", m.what.c_str(), r.median, r.lowest, r.highest,
                m.bytes / m.best_loader / 1e6);
  }
  return 0;
}
