// The gzip member (RFC 1952) that carries the kernel proper: its fixed header and its trailer, as the
// loader's reader, the payload planner, the image build and the tests read and write them.
//
// Packed and little-endian: the offsets are the format, and each one is checked below. The optional
// fields (FEXTRA, FNAME, FCOMMENT, FHCRC) follow the fixed header; the deflate body follows them.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint8_t gzip_id1 = 0x1f;
inline constexpr uint8_t gzip_id2 = 0x8b;
inline constexpr uint8_t gzip_cm_deflate = 8;

// FLG bits.
inline constexpr uint8_t gzip_flag_ftext = 0x01;
inline constexpr uint8_t gzip_flag_fhcrc = 0x02;
inline constexpr uint8_t gzip_flag_fextra = 0x04;
inline constexpr uint8_t gzip_flag_fname = 0x08;     // a NUL-terminated file name follows
inline constexpr uint8_t gzip_flag_fcomment = 0x10;

inline constexpr uint8_t gzip_xfl_best = 2;          // the encoder's slowest, best compression
inline constexpr uint8_t gzip_os_unix = 3;

struct __attribute__((packed)) gzip_member_header {
  uint8_t id1;
  uint8_t id2;
  uint8_t cm;
  uint8_t flg;
  uint32_t mtime;
  uint8_t xfl;
  uint8_t os;
};

// The last 8 bytes of the member.
struct __attribute__((packed)) gzip_member_trailer {
  uint32_t crc32;   // the standard CRC-32 (preset and final inversion) of the unpacked bytes
  uint32_t isize;   // the unpacked length modulo 2^32
};

// True when the fixed header opens a deflate member: ID1, ID2 and CM.
inline bool gzip_header_opens_member(const gzip_member_header& h) {
  return h.id1 == gzip_id1 && h.id2 == gzip_id2 && h.cm == gzip_cm_deflate;
}

static_assert(sizeof(gzip_member_header) == 10);
static_assert(sizeof(gzip_member_trailer) == 8);

#define GZIP_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
GZIP_CHECK(gzip_member_header, id1, 0);
GZIP_CHECK(gzip_member_header, id2, 1);
GZIP_CHECK(gzip_member_header, cm, 2);
GZIP_CHECK(gzip_member_header, flg, 3);
GZIP_CHECK(gzip_member_header, mtime, 4);
GZIP_CHECK(gzip_member_header, xfl, 8);
GZIP_CHECK(gzip_member_header, os, 9);
GZIP_CHECK(gzip_member_trailer, crc32, 0);
GZIP_CHECK(gzip_member_trailer, isize, 4);
#undef GZIP_CHECK
