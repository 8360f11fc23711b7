// Busy-wait delays and the tick counter.
#pragma once

#include "types.h"

#define HZ 1000

KP_EXTERN_C_BEGIN
// Busy-waits xloops / 4295 microseconds (4295 = 2^32 / 10^6, so xloops is microseconds scaled by 2^32).
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
extern volatile unsigned long jiffies;
int _cond_resched(void);
KP_EXTERN_C_END

#define KP_UDELAY_MULT 4295ul

static inline void udelay(unsigned long usecs) { __const_udelay(usecs * KP_UDELAY_MULT); }
static inline void mdelay(unsigned long msecs) {
  while (msecs--) __const_udelay(1000 * KP_UDELAY_MULT);
}
static inline int cond_resched(void) { return _cond_resched(); }
