// dummy_xmit throughput on one and on N threads, each thread its own simulated processor. The frames
// are made outside the timed part; the timed part is the transmit and the free of each frame. The
// closing line prints N-thread / (N x 1-thread): near 1 when transmits share nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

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

// Keeps the items per second of each thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<int, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rate[static_cast<int>(run.threads)] = it->second.value;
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

  benchmark::RegisterBenchmark("dummy_xmit", BM_DummyXmit)->Threads(1)->Threads(threads_n)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  stats64 stats = kp::host::device_statistics(device);
  std::printf("frames counted: %llu\n", static_cast<unsigned long long>(stats.packets_transmitted));
  if (reporter.rate.count(1) && reporter.rate.count(threads_n))
    std::printf("scaling %d threads / (%d x 1 thread): %.2f\n", threads_n, threads_n,
                reporter.rate[threads_n] / (threads_n * reporter.rate[1]));
  kp::host::unload_module(THIS_MODULE);
  return 0;
}
