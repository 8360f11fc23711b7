// Host model of the platform: what tests use to drive and observe the platform's services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kp::host {

// --- log -------------------------------------------------------------------------------------
struct LogLine {
  int level;         // the digit of the level marker, or the default level without one
  std::string text;  // the message without its marker
};
std::vector<LogLine> log_lines();
// The lines' texts alone, oldest first.
std::vector<std::string> log_texts();
void clear_log();

// --- faults ------------------------------------------------------------------------------------
// Makes the nth call (1-based, counted from the last reset) of the named service fail the way that
// service fails (null, or its error).
void fail_call(const std::string& service, unsigned nth);
unsigned call_count(const std::string& service);
// Used by the services themselves: counts this call and says whether it is to fail.
bool should_fail(const char* service);

// --- memory ------------------------------------------------------------------------------------
// Blocks from kmalloc and friends that were never freed.
std::size_t live_allocations();
// Problems the model found in the way its services were used (double free, unlock of a lock not held,
// a service called without the lock it needs...). Each entry says what happened.
std::vector<std::string> misuse();
void report_misuse(const std::string& what);

// --- processors, interrupts, time ------------------------------------------------------------
bool local_irqs_enabled();
// Sets the calling thread's local interrupt state (as an interrupt handler's caller would).
void set_local_irqs_enabled(bool on);
std::uint64_t delayed_nanoseconds();
void advance_jiffies(unsigned long ticks);
unsigned cond_resched_calls();

// Forgets every record of the previous test: log, faults, counters, misuse. Leaves live state
// (devices, link kinds, per-CPU set-up) alone; see reset_all in netdev.h for the rest.
void reset();

}  // namespace kp::host
