// Call counting and fault injection, plus the misuse record.
#include <map>
#include <mutex>
#include <set>

#include "kp_host/model.h"
#include "model_internal.h"

namespace kp::host {
namespace {
// Counts service calls by name, makes chosen ones fail and collects misuse messages. A service's
// call to should_fail advances its counter and looks the new number up in the plan that fail_call
// built. One mutex guards all three records.
std::mutex fault_mutex;
std::map<std::string, unsigned> counts;
std::map<std::string, std::set<unsigned>> planned;
std::vector<std::string> problems;
}  // namespace

void fail_call(const std::string& service, unsigned nth) {
  std::lock_guard<std::mutex> guard(fault_mutex);
  planned[service].insert(nth);
}

unsigned call_count(const std::string& service) {
  std::lock_guard<std::mutex> guard(fault_mutex);
  auto it = counts.find(service);
  return it == counts.end() ? 0 : it->second;
}

bool should_fail(const char* service) {
  std::lock_guard<std::mutex> guard(fault_mutex);
  // Counting comes before the lookup, so numbers start at 1: after fail_call("idr_alloc", 2) on
  // fresh counts, only the second call fails.
  unsigned n = ++counts[service];
  auto it = planned.find(service);
  return it != planned.end() && it->second.count(n) != 0;
}

std::vector<std::string> misuse() {
  std::lock_guard<std::mutex> guard(fault_mutex);
  return problems;
}

void report_misuse(const std::string& what) {
  std::lock_guard<std::mutex> guard(fault_mutex);
  problems.push_back(what);
}

void reset() {
  {
    std::lock_guard<std::mutex> guard(fault_mutex);
    counts.clear();
    planned.clear();
    problems.clear();
  }
  // fault_mutex is released by now, so it is not held while clear_log takes the log's own mutex.
  clear_log();
  reset_slab_records();
  reset_time_records();
  reset_skb_records();
  reset_random_records();
}

}  // namespace kp::host
