// Creation requests of kind "dummy" made of arbitrary bytes: attribute lengths that lie, short and
// missing payloads, padding cut off. Each message sits in a buffer of exactly its size, so that any
// read past it is caught. The kind's check must agree with the address rule, and a request it
// accepts must make a device that deletes cleanly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kp/etherdevice.h"
#include "kp/rtnetlink.h"
#include "kp_host/model.h"
#include "kp_host/net.h"

namespace {
void fail(const char* what) {
  std::fprintf(stderr, "dummy_validate: %s\n", what);
  std::abort();
}

int expected_result(nlattr* const table[]) {
  const nlattr* address = table[IFLA_ADDRESS];
  if (!address) return 0;
  if (address->nla_len != NLA_HDRLEN + ETH_ALEN) return -EINVAL;
  const auto* bytes = static_cast<const std::uint8_t*>(nla_data(address));
  if (bytes[0] & 1) return -EADDRNOTAVAIL;
  bool zero = true;
  for (int i = 0; i < ETH_ALEN; ++i) zero = zero && bytes[i] == 0;
  return zero ? -EADDRNOTAVAIL : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool loaded = [] { return kp::host::load_module(THIS_MODULE, "numdummies=0") == 0; }();
  if (!loaded) fail("the module does not load");
  link_ops* kind = kp::host::find_kind("dummy");

  std::vector<std::uint8_t> message(data, data + size);
  nlattr* table[IFLA_MAX + 1];
  if (kp::host::parse_attributes(message.data(), message.size(), table) == 0) {
    if (kind->validate_request(table, nullptr) != expected_result(table))
      fail("check disagrees with the address rule");
  }

  int result = kp::host::new_link("dummy", message);
  if (result != 0 && result != -EINVAL && result != -EADDRNOTAVAIL)
    fail("unexpected result of a creation request");
  if (result == 0) {
    auto devices = kp::host::devices();
    if (devices.size() != 1) fail("accepted request made no device");
    if (!is_valid_ether_addr(devices[0]->hw_addr)) fail("device with an invalid address");
    if (kp::host::delete_link(devices[0]->name) != 0) fail("device does not delete");
  }
  if (kp::host::live_devices() != 0 || kp::host::live_percpu_blocks() != 0) fail("leak");
  if (!kp::host::misuse().empty()) fail(kp::host::misuse().front().c_str());
  return 0;
}
