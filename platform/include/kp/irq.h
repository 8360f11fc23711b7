// Interrupt lines: handler results and masking of one line.
#pragma once

#include "types.h"

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1

typedef irqreturn_t (*irq_handler_t)(int line, void* cookie);

KP_EXTERN_C_BEGIN
// Masks the line; a handler already running on it elsewhere may still be running on return.
void disable_irq_nosync(unsigned int line);
// Masks the line and waits until a handler running on it has returned.
void disable_irq(unsigned int line);
// Undoes one disable; the line is live again when every disable has been undone.
void enable_irq(unsigned int line);
KP_EXTERN_C_END
