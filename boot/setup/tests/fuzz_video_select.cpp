// Arbitrary video adapters, VBE BIOS answers, heap room, boot-loader requests and keystrokes into
// video_select: it always returns, never runs the heap past its limit, keeps every card list inside
// the heap, and reaches no memory the simulated PC does not have (the PC aborts on any such access).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "boot/bios_services.h"
#include "bootlib/cmdline.h"
#include "setup/setup.h"
#include "setup/video.h"
#include "sim/pc.h"
#include "sim/video.h"
#include "video_state.h"

namespace {

// One input describes a whole machine: adapter, BIOS modes, VBE answers and request are drawn
// first, and what remains becomes keystrokes. The PC, the video memory and the adapter are locals,
// so they are gone before the caller resets the simulation again.
void run(FuzzedDataProvider& in) {
  sim::Pc pc;
  sim::VideoMemory vram;
  using K = sim::VideoAdapter::Kind;
  sim::VideoAdapter video(pc, vram, in.PickValueInArray({K::cga_mda, K::ega, K::vga}));
  // Setup's video state is global and outlives an input; without this, what the last run left
  // would steer this one and a crash could not be replayed from its input alone.
  clear_video_state();
  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  boot_params_ptr = &setup_boot_params;
  setup_heap_next = pc.heap_start;
  // Room 0 is the case of no heap at all; small rooms make the mode lists or the screen snapshot
  // run out part-way.
  setup_heap_limit = pc.heap_start + in.ConsumeIntegralInRange<uint32_t>(0, 0x8000);
  pc.reads_per_second = 1;
  // With the keys used up, a read gets Enter: an empty entry ends the menu.
  pc.bios().on_ah(0x16, 0x00, [&pc](bios_call_regs& r) {
    if (pc.keys.empty()) {
      // Scan code 0x1c in AH and carriage return 0x0d in AL.
      r.ax = 0x1c0d;
      return;
    }
    r.ax = pc.keys.front();
    pc.keys.pop_front();
  });

  int bios_modes = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < bios_modes; ++i) {
    sim::BiosVideoMode m;
    uint8_t number = in.ConsumeIntegralInRange<uint8_t>(0, bios::video_mode_mask);
    m.cols = in.ConsumeIntegral<uint16_t>();
    m.rows = in.ConsumeIntegralInRange<uint8_t>(1, 255);
    m.char_height = in.ConsumeIntegralInRange<uint8_t>(1, 32);
    m.graphics = in.ConsumeBool();
    m.reads_back = in.ConsumeBool();
    m.cursor_low = in.ConsumeIntegral<uint8_t>();
    // A number drawn twice keeps the later description, so the table may hold fewer than
    // bios_modes entries.
    video.modes[number] = m;
  }
  video.vbe = in.ConsumeBool();
  video.vbe_version = in.ConsumeIntegral<uint16_t>();
  video.vbe_capabilities = in.ConsumeIntegral<uint32_t>();
  video.vbe_total_memory = in.ConsumeIntegral<uint16_t>();
  video.dac_switchable = in.ConsumeBool();
  video.dac_bits = in.ConsumeIntegral<uint8_t>();
  if (in.ConsumeBool()) video.vbe_pm = std::make_pair(in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>());
  video.vbe_list_terminated = in.ConsumeBool();
  int vbe_modes = in.ConsumeIntegralInRange(0, 48);
  for (int i = 0; i < vbe_modes; ++i) {
    uint16_t number = in.ConsumeIntegral<uint16_t>();
    sim::VbeMode m;
    m.info.mode_attributes = in.ConsumeIntegral<uint16_t>();
    m.info.bytes_per_scan_line = in.ConsumeIntegral<uint16_t>();
    m.info.x_resolution = in.ConsumeIntegral<uint16_t>();
    m.info.y_resolution = in.ConsumeIntegral<uint16_t>();
    m.info.number_of_planes = in.ConsumeIntegral<uint8_t>();
    m.info.bits_per_pixel = in.ConsumeIntegral<uint8_t>();
    m.info.memory_model = in.ConsumeIntegral<uint8_t>();
    m.info.number_of_image_pages = in.ConsumeIntegral<uint8_t>();
    m.info.red_mask_size = in.ConsumeIntegral<uint8_t>();
    m.info.phys_base_ptr = in.ConsumeIntegral<uint32_t>();
    m.sets = in.ConsumeBool();
    video.vbe_list.push_back(number);
    // Some listed numbers get no information block, so setup also meets modes that are listed but
    // not described. The key is masked, so two listed numbers can share a block, and the later one
    // wins.
    if (in.ConsumeBool()) video.vbe_modes[number & vbe_mode_number_mask] = m;
  }
  // A terminated list lies wholly inside its segment (the simulated BIOS has memory only there).
  uint32_t list_bytes = 2 * (static_cast<uint32_t>(video.vbe_list.size()) + 1);
  // 48 modes and the terminator take 98 bytes, so the offset is at most 0xff9e; an empty list
  // takes 2 bytes and allows 0xfffe, which still fits 16 bits.
  video.vbe_list_offset = static_cast<uint16_t>(in.ConsumeIntegralInRange<uint32_t>(0, 0x10000 - list_bytes));

  uint8_t start = in.ConsumeIntegralInRange<uint8_t>(0, bios::video_mode_mask);
  if (video.modes.count(start)) video.start_in(start);
  uint16_t request = in.ConsumeBool() ? video_mode_ask : in.ConsumeIntegral<uint16_t>();
  // This must come last because it uses up the input. A byte fills just the low half of AX, so
  // these keys have scan code 0.
  for (uint8_t k : in.ConsumeRemainingBytes<uint8_t>()) pc.keys.push_back(k);

  setup_boot_params.hdr.vid_mode = request;
  video_select();

  if (setup_heap_next > setup_heap_limit) __builtin_trap();
  const uint8_t* segment = pc.resolve(pc.setup_segment(), 0, 0x10000);
  for (int i = video_card_vesa; i <= video_card_bios; ++i) {
    const video_card& card = video_cards[i];
    // An empty list may have a null pointer, which has no offset in the segment.
    if (card.mode_count == 0) continue;
    auto first = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(card.modes) - segment);
    // An entry counts 8 bytes: a list of three at offset first must end at or before
    // setup_heap_next, at first + 24.
    if (first < pc.heap_start || first + 8u * static_cast<uint32_t>(card.mode_count) > setup_heap_next) __builtin_trap();
  }
  boot_params_ptr = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::reset();
  run(in);
  sim::reset();
  return 0;
}
