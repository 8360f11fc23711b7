// Interrupt lines of the host model. Each thread stands for a processor; a line's handler runs on
// the thread that raises it, or later on the thread that makes it deliverable again.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kp/irq.h"
#include "kp_host/devices.h"
#include "kp_host/model.h"

namespace kp::host {
// Models interrupt lines as a mutex-guarded table in which a raise either runs the handler at once
// on the calling thread or is left pending. raise_irq, deliver_pending_irq and enable_irq check
// deliverable and then enter serve, which drops the mutex around the handler and loops while
// another interrupt can be delivered. disable_irq raises the depth, then waits on line_idle for a
// handler running on another thread.
void set_local_irqs_enabled(bool on);
}

namespace {
struct Line {
  irq_handler_t handler = nullptr;
  void* cookie = nullptr;
  int depth = 0;
  bool running = false;
  bool pending = false;
  std::thread::id runner;
  unsigned runs = 0;
  unsigned waiters = 0;  // threads in disable_irq's wait
};

std::mutex lines_mutex;
std::condition_variable line_idle;
std::map<unsigned, Line> lines;

bool deliverable(const Line& l) {
  return l.handler && l.depth == 0 && !l.running && kp::host::local_irqs_enabled();
}

// Runs the handler until no interrupt is left pending; called with the table locked, returns with
// it locked. The handler itself runs unlocked, with this processor's local interrupts off.
void serve(unsigned number, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    Line& l = lines[number];
    l.running = true;
    l.pending = false;
    l.runner = std::this_thread::get_id();
    // Copied while locked, since clear_irq_handler may change the record during the run; this run
    // still uses the old pair.
    irq_handler_t handler = l.handler;
    void* cookie = l.cookie;
    lk.unlock();
    kp::host::set_local_irqs_enabled(false);
    handler(static_cast<int>(number), cookie);
    kp::host::set_local_irqs_enabled(true);
    lk.lock();
    // Looked up again because reset_irq_lines may have emptied the map while it was unlocked,
    // leaving the first reference dangling.
    Line& after = lines[number];
    after.running = false;
    after.runs++;
    line_idle.notify_all();
    if (!(after.pending && deliverable(after))) return;
  }
}
}  // namespace

namespace kp::host {
void set_irq_handler(unsigned line, irq_handler_t handler, void* cookie) {
  std::lock_guard<std::mutex> g(lines_mutex);
  lines[line].handler = handler;
  lines[line].cookie = cookie;
}

void clear_irq_handler(unsigned line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  lines[line].handler = nullptr;
  lines[line].cookie = nullptr;
  lines[line].pending = false;
}

void raise_irq(unsigned line) {
  std::unique_lock<std::mutex> lk(lines_mutex);
  Line& l = lines[line];
  if (!l.handler) return;
  if (!deliverable(l)) {
    // A flag, not a count: three raises while the handler runs lead to one further run.
    l.pending = true;
    return;
  }
  serve(line, lk);
}

void deliver_pending_irq(unsigned line) {
  std::unique_lock<std::mutex> lk(lines_mutex);
  Line& l = lines[line];
  if (l.pending && deliverable(l)) serve(line, lk);
}

bool irq_pending(unsigned line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  return lines[line].pending;
}

int irq_disable_depth(unsigned line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  return lines[line].depth;
}

unsigned irq_handler_runs(unsigned line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  return lines[line].runs;
}

unsigned irq_disable_waiters(unsigned line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  return lines[line].waiters;
}

void reset_irq_lines() {
  std::lock_guard<std::mutex> g(lines_mutex);
  lines.clear();
}
}  // namespace kp::host

extern "C" {
void disable_irq_nosync(unsigned int line) {
  std::lock_guard<std::mutex> g(lines_mutex);
  lines[line].depth++;
}

void disable_irq(unsigned int line) {
  std::unique_lock<std::mutex> lk(lines_mutex);
  Line& l = lines[line];
  l.depth++;
  // Waiting here would never end, because running is cleared only after this handler returns. The
  // depth stays raised, so the line is still disabled afterwards.
  if (l.running && l.runner == std::this_thread::get_id()) {
    kp::host::report_misuse("disable_irq from the line's own handler");
    return;
  }
  if (!l.running) return;
  l.waiters++;
  // The wait gives up the mutex so that serve can finish. All lines share line_idle, so a wakeup
  // may concern another line and the condition is checked again.
  line_idle.wait(lk, [&] { return !lines[line].running; });
  lines[line].waiters--;
}

void enable_irq(unsigned int line) {
  std::unique_lock<std::mutex> lk(lines_mutex);
  Line& l = lines[line];
  if (l.depth == 0) {
    kp::host::report_misuse("enable_irq on a line that is not disabled");
    return;
  }
  // Disables nest: at depth 2 the first enable only lowers it to 1, and the second may deliver.
  // With local interrupts off, the interrupt stays pending.
  if (--l.depth == 0 && l.pending && deliverable(l)) serve(line, lk);
}
}
