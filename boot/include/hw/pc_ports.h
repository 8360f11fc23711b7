// I/O ports of the PC's fixed devices and the register values this system writes to them: the delay
// port, the interrupt controllers, the 8042 keyboard controller, CMOS/NMI, system control port A, the
// coprocessor latch and the VGA registers. One definition for setup, the loader and the simulated PC
// in boot/sim; the static_asserts pin the numbers, so that a wrong one cannot hide in both.
// (The 16550 serial port's register map is hw/uart16550.h.)
#pragma once

#include <stdint.h>

namespace pc_ports {

// A write to this unused port takes one bus cycle: the PC's I/O delay.
inline constexpr uint16_t io_delay = 0x80;

// The two 8259A interrupt controllers; the secondary is cascaded on line 2 of the primary.
inline constexpr uint16_t pic1_command = 0x20;
inline constexpr uint16_t pic1_data = 0x21;  // the interrupt mask register after initialisation
inline constexpr uint16_t pic2_command = 0xa0;
inline constexpr uint16_t pic2_data = 0xa1;
inline constexpr uint8_t pic_mask_all = 0xff;
inline constexpr uint8_t pic1_mask_all_but_cascade = 0xfb;

// The 8042 keyboard controller.
inline constexpr uint16_t kbc_data = 0x60;
inline constexpr uint16_t kbc_status = 0x64;   // read
inline constexpr uint16_t kbc_command = 0x64;  // write
inline constexpr uint16_t kbc_ports = 5;       // 0x60 to 0x64 as one decoded block
inline constexpr uint8_t kbc_status_output_full = 0x01;
inline constexpr uint8_t kbc_status_input_full = 0x02;
inline constexpr uint8_t kbc_status_absent = 0xff;        // what an empty bus reads
inline constexpr uint8_t kbc_write_output_port = 0xd1;    // the next data byte is the output port
inline constexpr uint8_t kbc_null_command = 0xff;
inline constexpr uint8_t kbc_output_port_a20 = 0x02;      // output port bit 1: the A20 gate
inline constexpr uint8_t kbc_output_port_a20_on = 0xdf;   // A20 on, reset high, the other lines idle

// CMOS: the index port's bit 7 masks NMI.
inline constexpr uint16_t cmos_index = 0x70;
inline constexpr uint16_t cmos_data = 0x71;
inline constexpr uint8_t cmos_nmi_disable = 0x80;

// System control port A.
inline constexpr uint16_t system_control_a = 0x92;
inline constexpr uint8_t system_control_a_reset = 0x01;  // a 0-to-1 edge resets the processor
inline constexpr uint8_t system_control_a_a20 = 0x02;

// The coprocessor: a write to the first clears its busy latch, to the second resets it.
inline constexpr uint16_t coprocessor_clear_busy = 0xf0;
inline constexpr uint16_t coprocessor_reset = 0xf1;

// VGA: the decoded block, and the ports in it.
inline constexpr uint16_t vga_first = 0x3b0;
inline constexpr uint16_t vga_ports = 0x30;
inline constexpr uint16_t vga_crtc_mono = 0x3b4;    // index; data at +1
inline constexpr uint16_t vga_crtc_colour = 0x3d4;  // index; data at +1
inline constexpr uint16_t vga_input_status_mono = 0x3ba;
inline constexpr uint16_t vga_input_status_colour = 0x3da;  // a read resets the attribute flip-flop
inline constexpr uint16_t vga_attribute = 0x3c0;       // index, then data, by a flip-flop
inline constexpr uint16_t vga_attribute_read = 0x3c1;
inline constexpr uint16_t vga_misc_output_write = 0x3c2;
inline constexpr uint16_t vga_misc_output_read = 0x3cc;
inline constexpr uint16_t vga_graphics_index = 0x3ce;
inline constexpr uint16_t vga_graphics_data = 0x3cf;
inline constexpr uint8_t vga_misc_colour = 0x01;  // I/O address select: the CRTC at 0x3d4, else 0x3b4

// Register indices of the attribute and graphics controllers: bit 0 of each is set in graphics modes.
inline constexpr uint8_t vga_attribute_mode_control = 0x10;
inline constexpr uint8_t vga_graphics_misc = 0x06;
inline constexpr uint8_t vga_graphics_mode_bit = 0x01;

// CRTC register indices.
inline constexpr uint8_t crtc_vertical_total = 0x06;
inline constexpr uint8_t crtc_overflow = 0x07;
inline constexpr uint8_t crtc_cursor_high = 0x0e;
inline constexpr uint8_t crtc_cursor_low = 0x0f;
inline constexpr uint8_t crtc_vertical_retrace_start = 0x10;
inline constexpr uint8_t crtc_vertical_retrace_end = 0x11;  // bit 7 write-protects registers 0-7
inline constexpr uint8_t crtc_vertical_display_end = 0x12;
inline constexpr uint8_t crtc_vertical_blank_start = 0x15;
inline constexpr uint8_t crtc_vertical_blank_end = 0x16;
inline constexpr uint8_t crtc_protect = 0x80;

static_assert(io_delay == 0x80);
static_assert(pic1_command == 0x20 && pic1_data == 0x21 && pic2_command == 0xa0 && pic2_data == 0xa1);
static_assert(pic1_mask_all_but_cascade == static_cast<uint8_t>(~(1u << 2)));
static_assert(kbc_data == 0x60 && kbc_status == 0x64 && kbc_command == 0x64);
static_assert(kbc_write_output_port == 0xd1 && kbc_output_port_a20_on == 0xdf);
static_assert(cmos_index == 0x70 && cmos_data == 0x71 && cmos_nmi_disable == 0x80);
static_assert(system_control_a == 0x92);
static_assert(coprocessor_clear_busy == 0xf0 && coprocessor_reset == 0xf1);
static_assert(vga_first == 0x3b0 && vga_first + vga_ports == 0x3e0);
static_assert(vga_crtc_mono == 0x3b4 && vga_crtc_colour == 0x3d4);
static_assert(vga_input_status_mono == 0x3ba && vga_input_status_colour == 0x3da);
static_assert(vga_attribute == 0x3c0 && vga_attribute_read == 0x3c1);
static_assert(vga_misc_output_write == 0x3c2 && vga_misc_output_read == 0x3cc);
static_assert(vga_graphics_index == 0x3ce && vga_graphics_data == 0x3cf);
static_assert(vga_misc_colour == 1u << 0);
static_assert(vga_attribute_mode_control == 0x10 && vga_graphics_misc == 0x06 && vga_graphics_mode_bit == 1u << 0);
static_assert(crtc_overflow == 0x07 && crtc_cursor_high == 0x0e && crtc_cursor_low == 0x0f &&
              crtc_vertical_display_end == 0x12);

}  // namespace pc_ports
