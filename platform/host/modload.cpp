// Module loading: the parameter string is applied through the module's parameter records, then the
// init entry runs; unloading runs the exit entry.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "kp/module.h"
#include "kp/percpu.h"
#include "kp/slab.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "model_internal.h"

// The parameter records of the module linked into this executable (a host test holds one module).
extern "C" const param_record __start___param[] __attribute__((weak));
// Both bounds are weak, so an executable without a parameter section still links and sees them as
// null; find_parameter and restore_initial_values test for that before walking.
extern "C" const param_record __stop___param[] __attribute__((weak));

namespace kp::host {
void clear_network_state(std::vector<std::string>& found);

namespace {
// Guards loaded and offered. It is not recursive, so it is released before an init or exit entry
// runs and before one function here calls another that takes it.
std::mutex module_mutex;
std::set<const module*> loaded;
std::map<std::string, module*> offered;

const param_record* find_parameter(const std::string& name) {
  if (!__start___param) return nullptr;
  for (const param_record* p = __start___param; p < __stop___param; ++p)
    if (name == p->param_name) return p;
  return nullptr;
}

// Each load starts from the parameters' initial values, as a freshly loaded module file would: the
// values seen at the first load are kept and put back before every later one.
std::map<void*, int> initial_values;

void restore_initial_values() {
  if (!__start___param) return;
  for (const param_record* p = __start___param; p < __stop___param; ++p) {
    static_assert(sizeof(int) == sizeof(unsigned));
    // Only the two integer kinds have a value that can be read through an int pointer; records of
    // another kind keep what they hold.
    if (p->param_ops != &param_ops_int && p->param_ops != &param_ops_uint) continue;
    // emplace stores the current value only if the address has no entry yet. A parameter that
    // starts at 5 and is set to 9 by the first load is back at 5 before the second load reads its
    // words.
    auto [it, first] = initial_values.emplace(p->value_ptr, *static_cast<int*>(p->value_ptr));
    if (!first) *static_cast<int*>(p->value_ptr) = it->second;
  }
}

// Words are applied from left to right, so the last of two settings for one name wins. The first
// error ends the loop, and words already applied stay in force until the next load restores the
// initial values.
int apply_parameters(const module* mod, const std::string& parameters) {
  restore_initial_values();
  std::istringstream words(parameters);
  std::string word;
  while (words >> word) {
    auto equals = word.find('=');
    // Without an equals sign the position is npos and the whole word becomes the name, so an
    // unknown bare word gets -ENOENT and a known one -EINVAL.
    std::string name = word.substr(0, equals);
    const param_record* record = find_parameter(name);
    if (!record) {
      printk(KERN_WARNING "%s: unknown parameter '%s'\n", mod->name, name.c_str());
      return -ENOENT;
    }
    if (equals == std::string::npos) return -EINVAL;  // integer parameters need a value
    int error = record->param_ops->set(word.c_str() + equals + 1, record);
    if (error) {
      printk(KERN_ERR "%s: '%s' is not a valid value for parameter '%s'\n", mod->name,
             word.c_str() + equals + 1, name.c_str());
      return error;
    }
  }
  return 0;
}
}  // namespace

int load_module(module* mod, const std::string& parameters) {
  {
    std::lock_guard<std::mutex> guard(module_mutex);
    if (loaded.count(mod)) return -EEXIST;
  }
  int error = apply_parameters(mod, parameters);
  if (error) return error;
  // The module is recorded only after init succeeds, so a failed load can be tried again and
  // module_loaded still answers false while init runs. A null init counts as success.
  error = mod->init ? mod->init() : 0;
  if (error) return error;
  std::lock_guard<std::mutex> guard(module_mutex);
  loaded.insert(mod);
  return 0;
}

int unload_module(module* mod) {
  {
    std::lock_guard<std::mutex> guard(module_mutex);
    if (!loaded.count(mod)) return -ENOENT;
    if (!mod->exit) return -EBUSY;  // a module without an exit entry stays
    // Erased before exit runs and under the same lock as the check, so a second unload gets
    // -ENOENT and exit runs once per load.
    loaded.erase(mod);
  }
  mod->exit();
  return 0;
}

bool module_loaded(const module* mod) {
  std::lock_guard<std::mutex> guard(module_mutex);
  return loaded.count(mod) != 0;
}

std::optional<std::string> read_parameter_file(const module* mod, const std::string& name) {
  const param_record* record = find_parameter(name);
  if (!module_loaded(mod) || !record || !(record->permission & 0444)) return std::nullopt;
  char page[4096];
  int length = record->param_ops->get(page, record);
  // A zero or negative length gives an empty string; nullopt is kept for a module that is not
  // loaded, an unknown name or a parameter without a read bit.
  return std::string(page, length > 0 ? length : 0);
}

int write_parameter_file(const module* mod, const std::string& name, const std::string& value) {
  const param_record* record = find_parameter(name);
  // A parameter with neither read nor write bits counts as having no file: mode 0 gives -ENOENT,
  // 0444 gives -EACCES below, and 0200 lets the write through.
  if (!module_loaded(mod) || !record || !(record->permission & 0444 || record->permission & 0222))
    return -ENOENT;
  if (!(record->permission & 0222)) return -EACCES;
  return record->param_ops->set(value.c_str(), record);
}

// A later offer for the same alias replaces the earlier one. Only the pointer is kept, so the
// module must outlive its entry.
void offer_module(module* mod, const std::string& alias) {
  std::lock_guard<std::mutex> guard(module_mutex);
  offered[alias] = mod;
}

int request_module_for_alias(const std::string& alias) {
  module* mod = nullptr;
  {
    std::lock_guard<std::mutex> guard(module_mutex);
    auto it = offered.find(alias);
    if (it == offered.end()) return -ENOENT;
    mod = it->second;
  }
  // Called with the lock released, since load_module takes it again. new_link ignores the result
  // and looks its link kind up once more instead.
  return load_module(mod);
}

std::vector<std::string> leftovers_and_reset() {
  std::vector<std::string> found;
  {
    std::lock_guard<std::mutex> guard(module_mutex);
    for (const module* mod : loaded) found.push_back(std::string("module left loaded: ") + mod->name);
    loaded.clear();
    offered.clear();
  }
  // Runs before the counts below, because unregistering devices calls their close, uninit and
  // release hooks, which may free memory. The reports must all be gathered before the forget calls
  // and reset() drop the records. Modules left loaded are dropped without running their exit
  // entry.
  clear_network_state(found);
  if (live_skbs()) found.push_back(std::to_string(live_skbs()) + " packet buffer(s) never freed");
  if (live_percpu_blocks())
    found.push_back(std::to_string(live_percpu_blocks()) + " per-CPU block(s) never freed");
  if (live_allocations())
    found.push_back(std::to_string(live_allocations()) + " allocation(s) never freed");
  for (const std::string& problem : misuse()) found.push_back("misuse: " + problem);
  forget_live_skbs();
  forget_slab_blocks();
  forget_percpu_blocks();
  reset();
  return found;
}
}  // namespace kp::host
