// The C2 interface as a device's programming guide names it: the registers the core reaches, the
// status byte, the frame instruction and length codes, and the flash programming interface's keys,
// commands and answer. One definition for the C2 port core and for the simulated C2 device its
// tests drive.
#pragma once

#include <stdint.h>

// Register addresses.
enum : uint8_t {
  C2PORT_DEVICEID = 0x00,
  C2PORT_REVID = 0x01,
  C2PORT_FPCTL = 0x02,  // flash programming control
  C2PORT_FPDAT = 0xB4,  // flash programming data: commands, parameters, data and answers
};

// Bits of the status byte an address read returns.
enum : uint8_t {
  C2PORT_OUT_READY = 0x01,  // FPDAT holds a byte for the host
  C2PORT_IN_BUSY = 0x02,    // the device has not yet taken the last byte written to FPDAT
};

// The instruction code that opens each frame kind and the length code of a data frame, each two
// bits, sent low bit first.
enum : uint8_t {
  C2PORT_INS_DATA_READ = 0b00,
  C2PORT_INS_DATA_WRITE = 0b01,
  C2PORT_INS_ADDRESS_READ = 0b10,
  C2PORT_INS_ADDRESS_WRITE = 0b11,
  C2PORT_LENGTH_ONE_BYTE = 0b00,
};
enum : unsigned { C2PORT_CODE_BITS = 2 };

// FPCTL takes these two keys in turn to open flash programming.
enum : uint8_t {
  C2PORT_FPCTL_KEY1 = 0x02,
  C2PORT_FPCTL_KEY2 = 0x01,
};

// Flash commands written to FPDAT, and the device's answer when it takes a command.
enum : uint8_t {
  C2PORT_DEVICE_ERASE = 0x03,
  C2PORT_BLOCK_READ = 0x06,
  C2PORT_BLOCK_WRITE = 0x07,
  C2PORT_COMMAND_OK = 0x0D,
};

// A device erase carries these three arming bytes after the command.
enum : uint8_t {
  C2PORT_ERASE_KEY1 = 0xDE,
  C2PORT_ERASE_KEY2 = 0xAD,
  C2PORT_ERASE_KEY3 = 0xA5,
};
