#include "setup/bios_queries.h"

#include "boot/bios_services.h"
#include "bootlib/cmdline.h"
#include "bootlib/string.h"
#include "hw/bios.h"
#include "hw/real_mode.h"
#include "setup/format.h"
#include "setup/setup.h"

// Static, so its data-segment offset can be given to the BIOS; an entry reaches the map only after
// the carry and signature checks.
e820_entry e820_scratch;

namespace {

constexpr uint16_t e801_full_low_kib = 0x3c00;   // 15 MiB between 1 MiB and 16 MiB
constexpr uint8_t first_disk = 0x80;
// Drives 0x80 to 0x8f. The signature buffer is indexed by drive less first_disk, so it needs this
// many slots.
constexpr uint8_t disk_count = 16;
constexpr uint16_t mbr_signature_offset = 440;
constexpr uint16_t boot_marker_offset = 510;
constexpr uint16_t boot_marker = 0xaa55;
constexpr uint16_t min_sector_bytes = 512;

bool carry(const bios_call_regs& r) { return r.eflags & eflags_cf; }

void detect_e820() {
  boot_params& bp = setup_boot_params;
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.eax = bios::system_e820;
  in.edx = bios::smap_signature;
  in.ecx = sizeof(e820_entry);
  in.ebx = 0;
  in.di = hw::data_offset(&e820_scratch);
  unsigned count = 0;
  for (;;) {
    bios_int_call(bios::int_system, &in, &out);
    in.ebx = out.ebx;  // the continuation value
    // Carry ends the list but keeps the entries already stored; on the first call it leaves the
    // count at 0.
    if (carry(out)) break;
    if (out.eax != bios::smap_signature) {
      count = 0;  // a BIOS that forgets the signature may have answered nonsense all along
      break;
    }
    bp.e820_map[count++] = e820_scratch;
    if (out.ebx == 0 || count == e820_map_entries) break;
  }
  bp.e820_entries = static_cast<uint8_t>(count);
}

void detect_e801() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ax = bios::system_e801;
  bios_int_call(bios::int_system, &in, &out);
  if (carry(out)) return;
  uint16_t low = out.ax, high = out.bx;
  // BIOSes differ in which register pair holds the answer; if either CX or DX is nonzero, both
  // values come from there.
  if (out.cx || out.dx) {
    low = out.cx;
    high = out.dx;
  }
  if (low > e801_full_low_kib) return;
  // The high part counts 64 KiB blocks, so shifting by 6 gives KiB: 0x700 blocks are 114688 KiB,
  // plus 15360 makes 130048 KiB, the memory above 1 MiB on a 128 MiB machine.
  if (low == e801_full_low_kib)
    setup_boot_params.alt_mem_k = (static_cast<uint32_t>(high) << 6) + low;
  else
    setup_boot_params.alt_mem_k = low;  // a hole below 16 MiB: what lies above it is not counted
}

void detect_88() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::system_extended_memory;
  bios_int_call(bios::int_system, &in, &out);
  // AX is 16 bits wide, so this count stops at 65535 KiB, just under 64 MiB.
  setup_boot_params.screen_info.extended_memory_kib = out.ax;
}

// 0 when the drive answers the EDD check; the record is filled then.
int read_edd(uint8_t drive, edd_device_info* ei) {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::disk_edd_check;
  in.bx = bios::edd_check_in;
  in.dl = drive;
  bios_int_call(bios::int_disk, &in, &out);
  if (carry(out) || out.bx != bios::edd_check_out) return -1;
  ei->drive_number = drive;
  ei->edd_version = out.ah;
  ei->api_support = out.cx;

  ei->drive_params.buffer_size = edd_params_bytes;
  in.ah = bios::disk_edd_params;
  in.si = hw::data_offset(&ei->drive_params);
  bios_int_call(bios::int_disk, &in, &out);

  in.ah = bios::disk_get_params;
  in.es = 0;
  in.di = 0;
  bios_int_call(bios::int_disk, &in, &out);
  if (!carry(out)) {
    ei->chs_max_cylinder = static_cast<uint16_t>(out.ch + ((out.cl & 0xc0) << 2));
    ei->chs_max_head = out.dh;
    ei->chs_sectors_per_track = out.cl & 0x3f;
  }
  return 0;
}

void read_mbr_signature(uint8_t drive, const edd_device_info& ei) {
  boot_params& bp = setup_boot_params;
  uint16_t s = ei.drive_params.bytes_per_sector;
  if (s == 0) s = 512;
  if (!(bp.hdr.loadflags & loadflag_can_use_heap)) return;

  // One sector, aligned to its size in linear memory, just above setup's data. A sector shorter than
  // the 512 bytes whose words are read still gets 512 bytes of room.
  const uint32_t segment_base = static_cast<uint32_t>(hw::read_ds()) << 4;
  const uint32_t data_end = segment_base + setup_heap_start();
  const uint32_t mbr_sector_buffer = ((data_end + s - 1) & (0u - s)) - segment_base;
  const uint32_t room = s < min_sector_bytes ? min_sector_bytes : s;
  if (mbr_sector_buffer < setup_heap_start() || mbr_sector_buffer + room > bp.hdr.heap_end_ptr) return;

  auto* sector = static_cast<uint8_t*>(hw::data_pointer(mbr_sector_buffer, room));
  boot::memset(sector, 0, room);
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ax = bios::ax(bios::disk_read, 1);  // one sector
  in.cx = 0x0001;                        // cylinder 0, sector 1
  in.dh = 0;
  in.dl = drive;
  in.bx = static_cast<uint16_t>(mbr_sector_buffer);
  bios_int_call(bios::int_disk, &in, &out);
  if (carry(out)) return;

  boot::memcpy(&bp.edd_mbr_sig_buffer[drive - first_disk], sector + mbr_signature_offset, 4);
  uint16_t marker;
  boot::memcpy(&marker, sector + boot_marker_offset, sizeof marker);
  if (marker == boot_marker) bp.edd_mbr_sig_buf_entries = static_cast<uint8_t>(drive - first_disk + 1);
}

}  // namespace

void detect_memory_map() {
  detect_e820();
  detect_e801();
  detect_88();
}

void query_sys_config_table() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::system_config_table;
  bios_int_call(bios::int_system, &in, &out);
  if (carry(out)) return;
  hw::write_fs(out.es);
  uint16_t count;
  boot::copy_from_fs_seg(&count, out.bx, sizeof count);
  // The table's leading word is its length; clamping it keeps the copy within the field.
  size_t n = count < sizeof setup_boot_params.sys_desc_table ? count : sizeof setup_boot_params.sys_desc_table;
  boot::copy_from_fs_seg(setup_boot_params.sys_desc_table, out.bx, n);
}

void edd_probe() {
  boot_params& bp = setup_boot_params;
  bool read_signatures = true;
  bool quiet = false;
  const uint32_t line = bp.hdr.cmd_line_ptr;
  if (line <= 0xfffff) {
    // Exactly fits the longest value compared, "skipmbr", with its terminator.
    char value[8];
    if (cmdline_get_value_at(line, "edd", value, sizeof value) > 0) {
      if (!boot::string_compare(value, "off")) return;
      if (!boot::string_compare(value, "skipmbr") || !boot::string_compare(value, "skip")) read_signatures = false;
    }
    quiet = cmdline_has_flag_at(line, "quiet") > 0;
  }

  if (!quiet) con_printf("Probing EDD (edd=off to disable)... ");
  for (unsigned d = first_disk; d < first_disk + disk_count; ++d) {
    auto drive = static_cast<uint8_t>(d);
    edd_device_info ei;
    // Cleared for each drive, so one that does not answer cannot pass on the previous drive's
    // sector size.
    boot::memset(&ei, 0, sizeof ei);
    // Records are packed in order of answering drives, unlike the signature slots; once they are
    // full, the loop still reads signatures.
    if (read_edd(drive, &ei) == 0 && bp.eddbuf_entries < eddbuf_records) bp.eddbuf[bp.eddbuf_entries++] = ei;
    if (read_signatures) read_mbr_signature(drive, ei);
  }
  if (!quiet) con_printf("ok\n");
}
