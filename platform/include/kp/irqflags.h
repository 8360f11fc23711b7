// Local interrupt masking through the paravirtualisation table of the kernel proper.
#pragma once

#include "types.h"

// One slot of the table: a function with the callee-saves-everything convention.
struct paravirt_callee_save {
  void* func;
};

struct pv_irq_ops {
  paravirt_callee_save save_fl;
  paravirt_callee_save restore_fl;
  paravirt_callee_save irq_disable;
  paravirt_callee_save irq_enable;
  void (*safe_halt)(void);
  void (*halt)(void);
  void (*adjust_exception_frame)(void);
};
static_assert(offsetof(pv_irq_ops, irq_disable) == 16);
static_assert(offsetof(pv_irq_ops, irq_enable) == 24);

KP_EXTERN_C_BEGIN
extern struct pv_irq_ops pv_irq_ops;
KP_EXTERN_C_END

// The slots preserve every register, so calling them as plain functions is safe.
static inline void local_irq_disable(void) {
  reinterpret_cast<void (*)(void)>(pv_irq_ops.irq_disable.func)();
}
static inline void local_irq_enable(void) {
  reinterpret_cast<void (*)(void)>(pv_irq_ops.irq_enable.func)();
}
