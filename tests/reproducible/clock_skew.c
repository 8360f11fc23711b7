/* LD_PRELOAD shim: a monotonic clock that lies in a fixed direction, so that anything a program decides
 * from measured durations comes out differently from run to run. CLOCK_SKEW=up makes each interval
 * between two readings longer than the one before (later work looks slower), CLOCK_SKEW=down shorter
 * (later work looks faster). The wall clock is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint64_t readings;
static uint64_t fake_ns = 1000000000ull;

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
    int (*real)(clockid_t, struct timespec*) = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, ts);
  }
  const char* skew = getenv("CLOCK_SKEW");
  const uint64_t step_ms = 1000000ull;  /* intervals of whole milliseconds, well above any noise */
  ++readings;
  if (skew && strcmp(skew, "down") == 0)
    fake_ns += step_ms * (readings < 100000 ? 100000 - readings : 1);
  else
    fake_ns += step_ms * readings;
  ts->tv_sec = (time_t)(fake_ns / 1000000000ull);
  ts->tv_nsec = (long)(fake_ns % 1000000000ull);
  return 0;
}
