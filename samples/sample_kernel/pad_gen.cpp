// sample_kernel_pad OUT BYTES: bulk content for the large sample kernel, mixed the way a kernel's
// image is: runs of code-like and table-like bytes that compress well, text, and stretches of
// incompressible data. Deterministic, so that every build carries the same bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sample_kernel_pad OUT BYTES\n");
    return 1;
  }
  const size_t total = strtoull(argv[2], nullptr, 0);
  std::vector<unsigned char> out;
  out.reserve(total);
  uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char* const words[] = {"interrupt", "page", "driver", "memory", "schedule", "device", "buffer",
                                      "queue",     "lock", "table",  "kernel", "module",   "return", "error"};
  while (out.size() < total) {
    const uint64_t kind = next() % 10;
    const size_t block = 4096;
    if (kind < 3) {  // incompressible
      for (size_t i = 0; i < block; ++i) out.push_back(static_cast<unsigned char>(next()));
    } else if (kind < 7) {  // text
      std::string s;
      while (s.size() < block) {
        s += words[next() % (sizeof words / sizeof *words)];
        s += (next() % 7) ? ' ' : '\n';
      }
      out.insert(out.end(), s.begin(), s.begin() + block);
    } else {  // records: counters and small repeating structures
      uint32_t counter = static_cast<uint32_t>(next());
      for (size_t i = 0; i < block; i += 16) {
        const unsigned char rec[16] = {0x48, 0x89, 0xe5, 0x53, static_cast<unsigned char>(counter),
                                       static_cast<unsigned char>(counter >> 8), 0, 0, 0xe8, 0, 0, 0, 0, 0x5b,
                                       0x5d, 0xc3};
        out.insert(out.end(), rec, rec + 16);
        ++counter;
      }
    }
  }
  out.resize(total);
  FILE* f = fopen(argv[1], "wb");
  if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "sample_kernel_pad: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
