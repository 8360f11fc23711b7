// dummy_xmit throughput on one and on N threads, each thread its own simulated processor. The frames
// are made outside the timed part; the timed part is the transmit and the free of each frame. The
// runs go in interleaved rounds (a 1-thread run, then an N-thread run, ROUNDS times), so that a shared
// machine's load falls on both alike; the closing line prints N-thread / (N x 1-thread) of each round
// as the median and range over the rounds: near 1 when transmits share nothing.
//   dummy_xmit_bench [benchmark flags]   (DUMMY_BENCH_THREADS: N; DUMMY_BENCH_ROUNDS: rounds, default 7)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_spread.h"
#include "kp_host/model.h"
#include "kp_host/net.h"

namespace {
constexpr int kBatch = 1024;
netdev* device = nullptr;
int threads_n = 1;

void BM_DummyXmit(benchmark::State& state) {
  kp::host::set_current_cpu(state.thread_index());
  std::vector<sk_buff*> frames(kBatch);
  int next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& f : frames) f = kp::host::make_frame(device, 64);
      next = 0;
      state.ResumeTiming();
    }
    kp::host::transmit(device, frames[next++]);
  }
  for (; next < kBatch; ++next) consume_skb(frames[next]);
  state.SetItemsProcessed(state.iterations());
}

// Keeps the items per second of each round's thread counts (the round is the benchmark's family).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<int64_t, std::map<int, double>> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rate[run.family_index][static_cast<int>(run.threads)] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};
}  // namespace

int main(int argc, char** argv) {
  // The C library takes cheaper paths while a process has only ever had one thread; start one so
  // that the 1-thread run pays what every thread of the N-thread run pays.
  std::thread([] {}).join();
  // N: the processor count up to 8, or DUMMY_BENCH_THREADS.
  threads_n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  if (const char* n = std::getenv("DUMMY_BENCH_THREADS")) threads_n = std::clamp(std::atoi(n), 2, 64);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < threads_n; ++cpu) cpus.push_back(cpu);
  kp::host::set_possible_cpus(cpus);
  if (kp::host::load_module(THIS_MODULE, "numdummies=1") != 0) return 1;
  device = kp::host::find_device("dummy0");

  int rounds = 7;
  if (const char* n = std::getenv("DUMMY_BENCH_ROUNDS")) rounds = std::clamp(std::atoi(n), 1, 1000);
  for (int r = 0; r < rounds; ++r)
    benchmark::RegisterBenchmark(("dummy_xmit/round:" + std::to_string(r + 1)).c_str(), BM_DummyXmit)
        ->Threads(1)
        ->Threads(threads_n)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  stats64 stats = kp::host::device_statistics(device);
  std::printf("frames counted: %llu\n", static_cast<unsigned long long>(stats.packets_transmitted));
  std::vector<double> ratios;
  for (auto& [round, rate] : reporter.rate)
    if (rate.count(1) && rate.count(threads_n)) ratios.push_back(rate[threads_n] / (threads_n * rate[1]));
  if (!ratios.empty()) {
    BenchSpread r = bench_spread(ratios);
    std::printf("ratio scaling %d threads / (%d x 1 thread) over %zu interleaved rounds: %.2f [%.2f .. %.2f]\n",
                threads_n, threads_n, ratios.size(), r.median, r.lowest, r.highest);
  }
  kp::host::unload_module(THIS_MODULE);
  return 0;
}
