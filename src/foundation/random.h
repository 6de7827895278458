// The process-wide 15-bit pseudo-random generator that the estimators draw from.
//
// Formulas across the code divide by 32767, so the generator must keep the classic 15-bit
// range whatever the C library's RAND_MAX is:
//   state = state * 214013 + 2531011 (mod 2^32),  value = (state >> 16) & 0x7fff.
// The initial state is 1, as for an unseeded C runtime; nothing on the main road reseeds it, so
// a run repeats exactly.
#pragma once

#include <cstdint>

constexpr int kRand15Max = 32767;

// Next value in [0, kRand15Max].
int Rand15();

// Sets the generator state (the `srand` of the runtime).
void SRand15(uint32_t seed);
