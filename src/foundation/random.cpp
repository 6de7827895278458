/*
 * Each Rand15 call advances one shared state, and SRand15 overwrites it.
 */
#include "foundation/random.h"

namespace {
uint32_t g_state = 1;
}  // namespace

int Rand15() {
  g_state = g_state * 214013u + 2531011u;
  return static_cast<int>((g_state >> 16) & 0x7fffu);
}

void SRand15(uint32_t seed) { g_state = seed; }
