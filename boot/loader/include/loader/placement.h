// The order in which the kernel proper's segments move to their destinations inside the output
// buffer. Shared by the loader's placement and the build's planner, so that the build refuses exactly
// the kernels the loader would refuse.
//
// Every move is a memmove inside one buffer; a move overwrites its destination, which may hold the
// source bytes of a segment not yet moved. Segments moving down go first, in ascending order of their
// destinations (each destination ends below the sources of the later ones), then the segments moving
// up, in descending order. An order is safe when no move overwrites the source of a later one.
#pragma once

#include <stdint.h>

struct segment_move {
  uint64_t from;   // source offset in the buffer
  uint64_t to;     // destination offset
  uint64_t bytes;  // nonzero
};

// True when [a, a + an) and [b, b + bn) share a byte; both lengths are nonzero.
inline bool ranges_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

inline bool moves_down(const segment_move& m) { return m.to <= m.from; }

// True when two moves write the same byte.
inline bool destinations_overlap(const segment_move* moves, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    for (unsigned j = i + 1; j < count; ++j)
      if (ranges_overlap(moves[i].to, moves[i].bytes, moves[j].to, moves[j].bytes)) return true;
  return false;
}

// Puts the moves in placement order: down in ascending destination order, then up in descending.
inline void order_segment_moves(segment_move* moves, unsigned count) {
  auto before = [](const segment_move& a, const segment_move& b) {
    if (moves_down(a) != moves_down(b)) return moves_down(a);
    return moves_down(a) ? a.to < b.to : a.to > b.to;
  };
  for (unsigned i = 1; i < count; ++i) {
    segment_move m = moves[i];
    unsigned j = i;
    for (; j > 0 && before(m, moves[j - 1]); --j) moves[j] = moves[j - 1];
    moves[j] = m;
  }
}

// True when, in this order, no move overwrites the source of a move that comes after it.
inline bool moves_in_safe_order(const segment_move* moves, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    for (unsigned j = i + 1; j < count; ++j)
      if (ranges_overlap(moves[i].to, moves[i].bytes, moves[j].from, moves[j].bytes)) return false;
  return true;
}
