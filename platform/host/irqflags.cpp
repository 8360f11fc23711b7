// Local interrupt masking through the paravirtualisation table.
#include "kp/irqflags.h"
#include "kp_host/model.h"

namespace kp::host {
// Fills the interrupt operations table so that its disable and enable slots switch the calling
// thread's modelled interrupt state; the remaining slots are null.
void set_local_irqs_enabled(bool on);
}

namespace {
void host_irq_disable() { kp::host::set_local_irqs_enabled(false); }
void host_irq_enable() { kp::host::set_local_irqs_enabled(true); }
}  // namespace

extern "C" {
struct pv_irq_ops pv_irq_ops = {
    {nullptr},
    {nullptr},
    {reinterpret_cast<void*>(&host_irq_disable)},
    {reinterpret_cast<void*>(&host_irq_enable)},
    nullptr,
    nullptr,
    nullptr,
};
}
