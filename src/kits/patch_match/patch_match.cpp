#include "kits/patch_match/patch_match.h"

#include <algorithm>
#include <cstdio>

namespace {

// ---- The kit's own generator ----------------------------------------------------------------
// splitmix64 over a process-wide state. The start state is fixed and nothing but the test hook
// resets it, so a run repeats exactly and consecutive calls continue one sequence.
constexpr uint64_t kGeneratorStart = 0x5eed5eed0badcafeULL;
uint64_t g_generator_state = kGeneratorStart;

uint32_t Next32() {
  uint64_t z = (g_generator_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

// Uniform draw in [0, n), n >= 1, from the kit's generator (multiply-shift, no modulo).
struct KitRandom {
  int operator()(int n) const {
    return static_cast<int>((static_cast<uint64_t>(Next32()) * static_cast<uint32_t>(n)) >> 32);
  }
};

// Draw in [0, n), n >= 1, from a caller's 15-bit generator, the classic rand() % n. Ranges wider
// than 15 bits take two draws.
struct Rand15Random {
  PatchMatchRand15 rand15;
  int operator()(int n) const {
    if (n <= 32768) return rand15() % n;
    const int v = rand15() * 32768 + rand15();
    return v % n;
  }
};

// Corners [0, w) x [0, h) that may hold or be a match. Empty when w or h is not positive.
struct Box {
  int w;
  int h;
  bool Empty() const { return w <= 0 || h <= 0; }
  bool Contains(int x, int y) const { return x >= 0 && x < w && y >= 0 && y < h; }
};

int64_t SaturateDistance(int64_t d) { return std::min<int64_t>(d, kPatchMatchFarDistance - 1); }

// Patch SSD of the colour route:
//   d = sum over the patch of  w0 * dc0^2 + w1 * dc1^2 + w2 * dc2^2
// with dck the difference of packed component k. kFixedW > 0 compiles a fixed patch side (the
// 7 x 7 path); 0 reads the side at run time. The sum stops once it reaches `cutoff` (checked per
// patch row), so a returned value below the cutoff is always the complete sum.
template <int kFixedW>
struct PatchDistance {
  const PatchMatchBitmap& a;
  const PatchMatchBitmap& b;
  int patch_w;
  int w0, w1, w2;

  int64_t operator()(int ax, int ay, int bx, int by, int64_t cutoff) const {
    const int pw = kFixedW > 0 ? kFixedW : patch_w;
    int64_t sum = 0;
    for (int dy = 0; dy < pw; ++dy) {
      const int* ra = a.Row(ay + dy) + ax;
      const int* rb = b.Row(by + dy) + bx;
      int row_sum = 0;  // at most pw * 3 * 64 * 255^2 < 2^31 for pw <= 64
      for (int dx = 0; dx < pw; ++dx) {
        const int ca = ra[dx];
        const int cb = rb[dx];
        const int d0 = ((ca >> 16) & 255) - ((cb >> 16) & 255);
        const int d1 = ((ca >> 8) & 255) - ((cb >> 8) & 255);
        const int d2 = (ca & 255) - (cb & 255);
        row_sum += w0 * d0 * d0 + w1 * d1 * d1 + w2 * d2 * d2;
      }
      sum += row_sum;
      if (sum >= cutoff) return sum;
    }
    return SaturateDistance(sum);
  }
};

// SSD between the n-byte vectors of single positions (the vector route).
struct VectorDistance {
  const PatchMatchVecBitmap& a;
  const PatchMatchVecBitmap& b;

  int64_t operator()(int ax, int ay, int bx, int by, int64_t /*cutoff*/) const {
    const unsigned char* va = a.get(ax, ay);
    const unsigned char* vb = b.get(bx, by);
    int64_t sum = 0;
    for (int k = 0; k < a.n; ++k) {
      const int d = static_cast<int>(va[k]) - static_cast<int>(vb[k]);
      sum += d * d;
    }
    return SaturateDistance(sum);
  }
};

// Random initial field: every corner of `abox` gets a match uniform over [0, range_w) x
// [0, range_h), x drawn before y, in row-major order. Everything else stays 0.
std::unique_ptr<PatchMatchBitmap> RandomField(int aw, int ah, Box abox, int range_w, int range_h) {
  auto field = std::make_unique<PatchMatchBitmap>(aw, ah);
  if (abox.Empty() || range_w <= 0 || range_h <= 0) return field;
  KitRandom rnd;
  for (int y = 0; y < abox.h; ++y) {
    int* row = field->Row(y);
    for (int x = 0; x < abox.w; ++x) {
      const int bx = rnd(range_w);
      const int by = rnd(range_h);
      row[x] = PatchMatchFieldWord(bx, by);
    }
  }
  return field;
}

// Distances of a field: dist(corner, match) inside the boxes, far elsewhere. `out` is row-major
// with the field's width.
template <typename Distance>
void FieldDistances(const Distance& dist, const PatchMatchBitmap& ann, Box abox, Box bbox,
                    int* out) {
  for (int y = 0; y < ann.h; ++y) {
    const int* field_row = ann.Row(y);
    int* out_row = out + static_cast<size_t>(y) * ann.w;
    for (int x = 0; x < ann.w; ++x) {
      const int bx = PatchMatchFieldX(field_row[x]);
      const int by = PatchMatchFieldY(field_row[x]);
      out_row[x] = abox.Contains(x, y) && bbox.Contains(bx, by)
                       ? static_cast<int>(dist(x, y, bx, by, kPatchMatchFarDistance))
                       : kPatchMatchFarDistance;
    }
  }
}

struct SearchSettings {
  int nn_iters;
  bool do_propagation;
  int rs_start;  // first random-search radius
  int rs_min;
  double rs_ratio;
};

// The PatchMatch passes, shared by both routes. `annd` is row-major with the field's width.
// Pass `iter` scans forwards when even (propagating from the left and upper neighbours, whose
// matches are shifted by +1) and backwards when odd (from the right and lower ones, shifted by
// -1). Then the random search draws one candidate per radius, in the window of that radius
// around the current best clipped to B's box, halving the radius until it drops below rs_min.
// A candidate wins only with a strictly smaller distance.
template <typename Distance, typename Random>
void SearchField(const Distance& dist, Random& rnd, const SearchSettings& s, Box abox, Box bbox,
                 PatchMatchBitmap& ann, int* annd) {
  if (abox.Empty() || bbox.Empty()) return;
  for (int iter = 0; iter < s.nn_iters; ++iter) {
    const bool forward = iter % 2 == 0;
    const int step = forward ? 1 : -1;
    const int y_begin = forward ? 0 : abox.h - 1;
    const int y_end = forward ? abox.h : -1;
    const int x_begin = forward ? 0 : abox.w - 1;
    const int x_end = forward ? abox.w : -1;
    for (int ay = y_begin; ay != y_end; ay += step) {
      int* field_row = ann.Row(ay);
      int* dist_row = annd + static_cast<size_t>(ay) * ann.w;
      const int prev_y = ay - step;
      const int* prev_field_row = prev_y >= 0 && prev_y < abox.h ? ann.Row(prev_y) : nullptr;
      for (int ax = x_begin; ax != x_end; ax += step) {
        int xbest = PatchMatchFieldX(field_row[ax]);
        int ybest = PatchMatchFieldY(field_row[ax]);
        int64_t dbest = dist_row[ax];
        bool have_match = bbox.Contains(xbest, ybest);
        if (!have_match) {
          // A match outside B's box counts as no match; search from the nearest corner.
          dbest = kPatchMatchFarDistance;
          xbest = std::clamp(xbest, 0, bbox.w - 1);
          ybest = std::clamp(ybest, 0, bbox.h - 1);
        }
        auto try_candidate = [&](int bx, int by) {
          if (!bbox.Contains(bx, by)) return;
          if (have_match && bx == xbest && by == ybest) return;
          const int64_t d = dist(ax, ay, bx, by, dbest);
          if (d < dbest) {
            dbest = d;
            xbest = bx;
            ybest = by;
            have_match = true;
          }
        };
        if (s.do_propagation) {
          const int prev_x = ax - step;
          if (prev_x >= 0 && prev_x < abox.w) {
            const int word = field_row[prev_x];
            try_candidate(PatchMatchFieldX(word) + step, PatchMatchFieldY(word));
          }
          if (prev_field_row != nullptr) {
            const int word = prev_field_row[ax];
            try_candidate(PatchMatchFieldX(word), PatchMatchFieldY(word) + step);
          }
        }
        for (int mag = s.rs_start; mag >= s.rs_min; mag = static_cast<int>(mag * s.rs_ratio)) {
          const int xmin = std::max(xbest - mag, 0);
          const int xmax = std::min(xbest + mag + 1, bbox.w);
          const int ymin = std::max(ybest - mag, 0);
          const int ymax = std::min(ybest + mag + 1, bbox.h);
          const int bx = xmin + rnd(xmax - xmin);
          const int by = ymin + rnd(ymax - ymin);
          try_candidate(bx, by);
        }
        if (have_match) {
          field_row[ax] = PatchMatchFieldWord(xbest, ybest);
          dist_row[ax] = static_cast<int>(dbest);
        } else {
          dist_row[ax] = kPatchMatchFarDistance;
        }
      }
    }
  }
}

// ---- Contract checks ------------------------------------------------------------------------

bool CheckParams(const PatchMatchParams& p, const char* op) {
  if (p.algorithm != 0) {
    std::fprintf(stderr, "%s: algorithm %d is not supported\n", op, p.algorithm);
    return false;
  }
  if (p.patch_w < 1 || p.patch_w > 64) {
    std::fprintf(stderr, "%s: patch width %d is not supported (1 to 64)\n", op, p.patch_w);
    return false;
  }
  if (p.nn_iters < 0 || p.rs_min < 1 || p.rs_max < 0 || !(p.rs_ratio > 0 && p.rs_ratio < 1)) {
    std::fprintf(stderr, "%s: invalid search settings\n", op);
    return false;
  }
  const auto weight_ok = [](int w) { return w >= 0 && w <= 64; };
  if (!weight_ok(p.weight_c0) || !weight_ok(p.weight_c1) || !weight_ok(p.weight_c2)) {
    std::fprintf(stderr, "%s: colour weights must lie in 0..64\n", op);
    return false;
  }
  return true;
}

bool CheckSize(int w, int h, const char* op) {
  if (w < 0 || h < 0) {
    std::fprintf(stderr, "%s: invalid picture size %d x %d\n", op, w, h);
    return false;
  }
  if (w > kPatchMatchMaxWidth) {
    std::fprintf(stderr, "%s: frames wider than %d pixels are not supported (width %d)\n", op,
                 kPatchMatchMaxWidth, w);
    return false;
  }
  if (h > kPatchMatchMaxHeight) {
    std::fprintf(stderr, "%s: frames taller than %d pixels are not supported (height %d)\n", op,
                 kPatchMatchMaxHeight, h);
    return false;
  }
  return true;
}

bool CheckMasks(const PatchMatchBitmap* amask, const PatchMatchBitmap* bmask, const char* op) {
  if (amask != nullptr || bmask != nullptr) {
    std::fprintf(stderr, "%s: masks are not supported\n", op);
    return false;
  }
  return true;
}

bool CheckColourCall(const PatchMatchParams& p, const PatchMatchBitmap& a,
                     const PatchMatchBitmap& b, const char* op) {
  return CheckParams(p, op) && CheckSize(a.w, a.h, op) && CheckSize(b.w, b.h, op);
}

bool CheckVectorCall(const PatchMatchParams& p, const PatchMatchVecBitmap& a,
                     const PatchMatchVecBitmap& b, const char* op) {
  if (!CheckParams(p, op) || !CheckSize(a.w, a.h, op) || !CheckSize(b.w, b.h, op)) return false;
  if (p.vec_len < 1 || a.n != p.vec_len || b.n != p.vec_len) {
    std::fprintf(stderr, "%s: vector lengths %d and %d do not match the setting %d\n", op, a.n, b.n,
                 p.vec_len);
    return false;
  }
  return true;
}

bool CheckField(const PatchMatchBitmap& field, int w, int h, const char* op) {
  if (field.w != w || field.h != h) {
    std::fprintf(stderr, "%s: field of %d x %d does not match the picture of %d x %d\n", op,
                 field.w, field.h, w, h);
    return false;
  }
  return true;
}

Box ColourBox(const PatchMatchBitmap& img, int patch_w) {
  return {img.w - patch_w + 1, img.h - patch_w + 1};
}

SearchSettings SettingsFor(const PatchMatchParams& p, int bw, int bh) {
  return {p.nn_iters, p.do_propagation, std::min(p.rs_max, std::max(bw, bh)), p.rs_min, p.rs_ratio};
}

}  // namespace

int PatchMatchPackColour(int c0, int c1, int c2) {
  c0 = std::clamp(c0, 0, 255);
  c1 = std::clamp(c1, 0, 255);
  c2 = std::clamp(c2, 0, 255);
  return (c0 << 16) | (c1 << 8) | c2;
}

PatchMatchBitmap::PatchMatchBitmap(int width, int height)
    : w(std::max(width, 0)), h(std::max(height, 0)), data(static_cast<size_t>(w) * h), line(h) {
  for (int y = 0; y < h; ++y) line[y] = data.data() + static_cast<size_t>(y) * w;
}

std::unique_ptr<PatchMatchBitmap> init_nn(const PatchMatchParams& params, const PatchMatchBitmap& a,
                                          const PatchMatchBitmap& b, const PatchMatchBitmap* amask,
                                          const PatchMatchBitmap* bmask, int trim_patch) {
  constexpr const char* kOp = "init_nn";
  if (!CheckColourCall(params, a, b, kOp) || !CheckMasks(amask, bmask, kOp)) return nullptr;
  const Box bbox = ColourBox(b, params.patch_w);
  const int range_w = trim_patch ? bbox.w : b.w;
  const int range_h = trim_patch ? bbox.h : b.h;
  return RandomField(a.w, a.h, ColourBox(a, params.patch_w), range_w, range_h);
}

std::unique_ptr<PatchMatchBitmap> PatchMatchInitDistances(const PatchMatchParams& params,
                                                          const PatchMatchBitmap& a,
                                                          const PatchMatchBitmap& b,
                                                          const PatchMatchBitmap& ann,
                                                          const PatchMatchBitmap* amask) {
  constexpr const char* kOp = "PatchMatchInitDistances";
  if (!CheckColourCall(params, a, b, kOp) || !CheckMasks(amask, nullptr, kOp) ||
      !CheckField(ann, a.w, a.h, kOp)) {
    return nullptr;
  }
  auto annd = std::make_unique<PatchMatchBitmap>(a.w, a.h);
  const Box abox = ColourBox(a, params.patch_w);
  const Box bbox = ColourBox(b, params.patch_w);
  if (params.patch_w == 7) {
    const PatchDistance<7> dist{a, b, 7, params.weight_c0, params.weight_c1, params.weight_c2};
    FieldDistances(dist, ann, abox, bbox, annd->data.data());
  } else {
    const PatchDistance<0> dist{
        a, b, params.patch_w, params.weight_c0, params.weight_c1, params.weight_c2};
    FieldDistances(dist, ann, abox, bbox, annd->data.data());
  }
  return annd;
}

bool PatchMatchSearch(const PatchMatchParams& params, const PatchMatchBitmap& a,
                      const PatchMatchBitmap& b, PatchMatchBitmap& ann, PatchMatchBitmap& annd,
                      const PatchMatchBitmap* amask, const PatchMatchBitmap* bmask, int cores) {
  constexpr const char* kOp = "PatchMatchSearch";
  if (!CheckColourCall(params, a, b, kOp) || !CheckMasks(amask, bmask, kOp) ||
      !CheckField(ann, a.w, a.h, kOp) || !CheckField(annd, a.w, a.h, kOp)) {
    return false;
  }
  const Box abox = ColourBox(a, params.patch_w);
  const Box bbox = ColourBox(b, params.patch_w);
  const SearchSettings settings = SettingsFor(params, b.w, b.h);
  KitRandom rnd;
  if (params.patch_w == 7) {
    const PatchDistance<7> dist{a, b, 7, params.weight_c0, params.weight_c1, params.weight_c2};
    SearchField(dist, rnd, settings, abox, bbox, ann, annd.data.data());
  } else {
    const PatchDistance<0> dist{
        a, b, params.patch_w, params.weight_c0, params.weight_c1, params.weight_c2};
    SearchField(dist, rnd, settings, abox, bbox, ann, annd.data.data());
  }
  return true;
}

std::unique_ptr<PatchMatchBitmap> PatchMatchVecInitField(const PatchMatchParams& params,
                                                         const PatchMatchVecBitmap& a,
                                                         const PatchMatchVecBitmap& b) {
  constexpr const char* kOp = "PatchMatchVecInitField";
  if (!CheckParams(params, kOp) || !CheckSize(a.w, a.h, kOp) || !CheckSize(b.w, b.h, kOp)) {
    return nullptr;
  }
  return RandomField(a.w, a.h, Box{a.w, a.h}, b.w, b.h);
}

std::unique_ptr<PatchMatchVecDistances> PatchMatchVecInitDistances(const PatchMatchParams& params,
                                                                   const PatchMatchVecBitmap& a,
                                                                   const PatchMatchVecBitmap& b,
                                                                   const PatchMatchBitmap& ann) {
  constexpr const char* kOp = "PatchMatchVecInitDistances";
  if (!CheckVectorCall(params, a, b, kOp) || !CheckField(ann, a.w, a.h, kOp)) return nullptr;
  auto annd = std::make_unique<PatchMatchVecDistances>(a.w, a.h, 1);
  FieldDistances(VectorDistance{a, b}, ann, Box{a.w, a.h}, Box{b.w, b.h}, annd->data.data());
  return annd;
}

bool vec_nn(const PatchMatchParams& params, const PatchMatchVecBitmap& a,
            const PatchMatchVecBitmap& b, PatchMatchBitmap& ann, PatchMatchVecDistances& annd,
            const PatchMatchBitmap* amask, int cores, PatchMatchRand15 rand15) {
  constexpr const char* kOp = "vec_nn";
  if (!CheckVectorCall(params, a, b, kOp) || !CheckMasks(amask, nullptr, kOp) ||
      !CheckField(ann, a.w, a.h, kOp)) {
    return false;
  }
  if (annd.w != a.w || annd.h != a.h || annd.n != 1) {
    std::fprintf(stderr, "%s: distances must be one value per position of A\n", kOp);
    return false;
  }
  if (rand15 == nullptr) {
    std::fprintf(stderr, "%s: no random generator given\n", kOp);
    return false;
  }
  Rand15Random rnd{rand15};
  SearchField(VectorDistance{a, b}, rnd, SettingsFor(params, b.w, b.h), Box{a.w, a.h},
              Box{b.w, b.h}, ann, annd.data.data());
  return true;
}

std::unique_ptr<PatchMatchBitmap> PatchMatchVecDistancesToBitmap(const PatchMatchVecDistances& d) {
  if (d.n != 1) {
    std::fprintf(stderr, "vecbitmap n != 1 (%d)\n", d.n);
    return nullptr;
  }
  auto out = std::make_unique<PatchMatchBitmap>(d.w, d.h);
  std::copy(d.data.begin(), d.data.end(), out->data.begin());
  return out;
}

bool PatchMatchPinThreadsOnce() {
  static bool done = false;
  if (done) return false;
  done = true;
  return true;
}

void PatchMatchResetGeneratorForTesting() { g_generator_state = kGeneratorStart; }
