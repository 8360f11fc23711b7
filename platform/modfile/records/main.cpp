// kp_module_records: where each field of the module file's records lies, for the release this is
// built for, as lines "record.field offset size", so that the module file generator and its checks
// take the layouts from the records (kp/module.h) instead of writing them again.
#include <cstddef>
#include <cstdio>

#include "kp/module.h"

#define FIELD(record, field, name) \
  std::printf("%s %zu %zu\n", name, offsetof(record, field), sizeof(record::field))
#define SIZE(record, name) std::printf("%s 0 %zu\n", name, sizeof(record))

int main() {
  SIZE(module, "module");
  FIELD(module, name, "module.name");
  FIELD(module, init, "module.init");
  FIELD(module, exit, "module.exit");
  SIZE(param_record, "param");
  FIELD(param_record, param_name, "param.name");
  FIELD(param_record, param_ops, "param.ops");
  FIELD(param_record, permission, "param.permission");
  FIELD(param_record, init_level, "param.init_level");
#if KP_RELEASE == 318
  FIELD(param_record, param_flags, "param.flags");
#endif
  FIELD(param_record, value_ptr, "param.value");
  SIZE(kp_kernel_symbol, "kernel_symbol");
  FIELD(kp_kernel_symbol, value, "kernel_symbol.value");
  FIELD(kp_kernel_symbol, name, "kernel_symbol.name");
  SIZE(kp_symbol_crc, "symbol_crc");
  return 0;
}
