// PatchMatch: approximate nearest-neighbour fields between two pictures.
//
// The randomised algorithm: a random initial field, then `nn_iters` passes that alternate their
// scan direction (even passes top-left to bottom-right, odd passes back), each pixel trying the
// matches of its two already-visited neighbours shifted by one (propagation) and a sequence of
// random candidates around its current best in windows that halve from the larger side of B
// down to 1 pixel (random search). A candidate replaces the current match only when its distance
// is strictly smaller.
//
// Two routes:
//   - Colour route: pictures are PatchMatchBitmaps of packed colour words, distances are sums of
//     squared differences over patch_w x patch_w patches (a specialised path for 7 x 7).
//   - Vector route: pictures are byte-vector bitmaps (n bytes per position), distances are sums
//     of squared byte differences between the vectors of single positions.
//
// Conventions shared by every caller:
//   - Field word: the match (x, y) of the patch with top-left corner (col, row) in A is stored at
//     field(col, row) as x | (y << 12). x has 12 bits, so pictures wider than kPatchMatchMaxWidth
//     are refused (message on standard error, null result).
//   - Valid box of the colour route: corners 0 <= col <= wA - patch_w, 0 <= row <= hA - patch_w
//     in A and 0 <= x <= wB - patch_w, 0 <= y <= hB - patch_w in B. Field entries outside A's
//     valid box hold 0 and their distances hold kPatchMatchFarDistance. Pictures smaller than the
//     patch therefore give an all-zero field and far distances, and nothing is read out of bounds.
//   - Randomness: the colour route and both initial fields draw from the kit's own process-wide
//     generator. It starts from a fixed state and is never reseeded, so a run repeats exactly and
//     a second call continues the sequence. The vector search draws from a 15-bit generator the
//     caller passes (the program passes its process-wide Rand15).
//   - Single-threaded: no parallel region is entered; `cores` is accepted for the call shape.
//   - Ownership: every operation that returns a bitmap returns a new one owned by the caller.
//   - Failures: refusals give null or false with a message on standard error, as each operation
//     says. A failed allocation throws std::bad_alloc, as everywhere in the program: allocation
//     failures travel as that exception to the loop over frame pairs, which skips the pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Widest picture a field word can address (12 bits of x).
constexpr int kPatchMatchMaxWidth = 4096;
// Tallest picture a field word can address while staying a non-negative 32-bit int.
constexpr int kPatchMatchMaxHeight = 1 << 19;
// Distance of corners outside the valid box.
constexpr int kPatchMatchFarDistance = 2147483647;

// Field word packing: x in bits 0-11, y in the bits above.
inline int PatchMatchFieldWord(int x, int y) { return x | (y << 12); }
inline int PatchMatchFieldX(int word) { return word & 0xfff; }
inline int PatchMatchFieldY(int word) { return word >> 12; }

// Packed colour word: channel 0 in bits 16-23, channel 1 in bits 8-15, channel 2 in bits 0-7,
// bits 24-31 zero. Each component is clamped to 0..255 first.
int PatchMatchPackColour(int c0, int c1, int c2);

// A w x h picture of 32-bit words, row-major, with row pointers. Created zeroed (negative sizes
// are taken as 0). Holds packed colour pictures, fields and distances alike.
struct PatchMatchBitmap {
  PatchMatchBitmap(int width, int height);
  PatchMatchBitmap(const PatchMatchBitmap&) = delete;
  PatchMatchBitmap& operator=(const PatchMatchBitmap&) = delete;

  int* Row(int y) { return line[y]; }
  const int* Row(int y) const { return line[y]; }
  int& get(int x, int y) { return line[y][x]; }
  int get(int x, int y) const { return line[y][x]; }

  int w;
  int h;
  std::vector<int> data;   // h * w words
  std::vector<int*> line;  // h row pointers into data
};

// A w x h picture of n-element vectors: element (x, y, k) at data[(y * w + x) * n + k].
// Created zeroed; negative sizes are taken as 0.
template <typename T>
struct PatchMatchVecBitmapT {
  PatchMatchVecBitmapT(int width, int height, int length)
      : w(width > 0 ? width : 0),
        h(height > 0 ? height : 0),
        n(length > 0 ? length : 0),
        data(static_cast<size_t>(w) * h * n) {}
  PatchMatchVecBitmapT(const PatchMatchVecBitmapT&) = delete;
  PatchMatchVecBitmapT& operator=(const PatchMatchVecBitmapT&) = delete;

  T* get(int x, int y) { return &data[(static_cast<size_t>(y) * w + x) * n]; }
  const T* get(int x, int y) const { return &data[(static_cast<size_t>(y) * w + x) * n]; }

  int w;
  int h;
  int n;
  std::vector<T> data;
};
// Byte vectors: the vector route's pictures.
using PatchMatchVecBitmap = PatchMatchVecBitmapT<unsigned char>;
// One int per position: the vector route's distances.
using PatchMatchVecDistances = PatchMatchVecBitmapT<int>;

// Settings. The defaults are the kit's: 5 iterations, propagation on, random search starting at
// the larger side of B (rs_max caps it further when smaller), radius times 0.5 after each trial
// down to 1, no search window (the kit has none), colour weights 1.
struct PatchMatchParams {
  int algorithm = 0;           // only 0 (the randomised search) is supported
  int patch_w = 7;             // patch side of the colour route, >= 1
  int cores = 1;               // accepted, the kit is single-threaded
  int vec_len = 3;             // vector length of the vector route
  int nn_iters = 5;            // propagation / random-search passes
  bool do_propagation = true;  // try the visited neighbours' shifted matches
  int rs_max = 2147483647;     // largest random-search radius (further capped by B's larger side)
  int rs_min = 1;              // smallest radius tried
  double rs_ratio = 0.5;       // radius factor after each trial, in (0, 1)
  // Colour weights (0..64) of the packed components: channel 0 (bits 16-23), 1, 2 (bits 0-7).
  int weight_c0 = 1;
  int weight_c1 = 1;
  int weight_c2 = 1;
};

// ---- Colour route -------------------------------------------------------------------------

// New random field of a's size: each corner of A's valid box gets a match drawn from the kit's
// generator in B's valid box (trim_patch != 0) or over all of B (trim_patch == 0); entries outside
// A's valid box are 0 (so are all entries when no match can be drawn). The masks must be null
// (masks are not supported). Null on refusal: unsupported settings, masks, or a picture wider
// than kPatchMatchMaxWidth.
std::unique_ptr<PatchMatchBitmap> init_nn(const PatchMatchParams& params, const PatchMatchBitmap& a,
                                          const PatchMatchBitmap& b, const PatchMatchBitmap* amask,
                                          const PatchMatchBitmap* bmask, int trim_patch);

// New distance bitmap of the field's size: the patch SSD of every corner of A's valid box whose
// match lies in B's valid box, kPatchMatchFarDistance elsewhere. The mask must be null. Null on
// refusal (as init_nn, or a field not of a's size).
std::unique_ptr<PatchMatchBitmap> PatchMatchInitDistances(const PatchMatchParams& params,
                                                          const PatchMatchBitmap& a,
                                                          const PatchMatchBitmap& b,
                                                          const PatchMatchBitmap& ann,
                                                          const PatchMatchBitmap* amask);

// Improves the field `ann` and its distances `annd` in place by propagation and random search
// over params.nn_iters passes. Matches stay in B's valid box; entries outside A's valid box are
// left as they are. Masks must be null. Returns false (message on standard error, nothing
// changed) on refusal.
bool PatchMatchSearch(const PatchMatchParams& params, const PatchMatchBitmap& a,
                      const PatchMatchBitmap& b, PatchMatchBitmap& ann, PatchMatchBitmap& annd,
                      const PatchMatchBitmap* amask, const PatchMatchBitmap* bmask, int cores);

// ---- Vector route -------------------------------------------------------------------------

// A 15-bit generator, values 0..32767 (the program passes its process-wide Rand15).
using PatchMatchRand15 = int (*)();

// New random field of a's size over all positions of B (no trim), from the kit's generator.
// Only the sizes of a and b are read. Null on refusal.
std::unique_ptr<PatchMatchBitmap> PatchMatchVecInitField(const PatchMatchParams& params,
                                                         const PatchMatchVecBitmap& a,
                                                         const PatchMatchVecBitmap& b);

// New one-element distance vector bitmap of the field's size: the SSD between the vectors at
// each position of A and its match in B (kPatchMatchFarDistance for a match outside B). Null on
// refusal (vector lengths differing from params.vec_len, field not of a's size).
std::unique_ptr<PatchMatchVecDistances> PatchMatchVecInitDistances(const PatchMatchParams& params,
                                                                   const PatchMatchVecBitmap& a,
                                                                   const PatchMatchVecBitmap& b,
                                                                   const PatchMatchBitmap& ann);

// Improves the field and distances in place like PatchMatchSearch, over single positions, with
// random choices from `rand15`. The mask must be null. Returns false on refusal.
bool vec_nn(const PatchMatchParams& params, const PatchMatchVecBitmap& a,
            const PatchMatchVecBitmap& b, PatchMatchBitmap& ann, PatchMatchVecDistances& annd,
            const PatchMatchBitmap* amask, int cores, PatchMatchRand15 rand15);

// New plain distance bitmap from a one-element distance vector bitmap. A vector length other
// than 1 prints "vecbitmap n != 1 (%d)\n" to standard error and gives null.
std::unique_ptr<PatchMatchBitmap> PatchMatchVecDistancesToBitmap(const PatchMatchVecDistances& d);

// ---- Threads and generator ----------------------------------------------------------------

// The kit's thread controls: the kit runs on one thread whatever the process-wide OpenMP thread
// count (it enters no parallel region), so pinning leaves that count, nesting and dynamic
// adjustment as they are for the rest of the program. Returns true on the first call in the
// process, false on later calls.
bool PatchMatchPinThreadsOnce();

// Tests only: puts the kit's generator back to its fixed start state.
void PatchMatchResetGeneratorForTesting();
