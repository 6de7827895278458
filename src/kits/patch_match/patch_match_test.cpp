#include "kits/patch_match/patch_match.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Random 3-channel texture of tw x th, packed words. Independent bytes make every patch unique.
std::vector<int> RandomTexture(int tw, int th, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<int> t(static_cast<size_t>(tw) * th);
  for (int& word : t) word = PatchMatchPackColour(byte(gen), byte(gen), byte(gen));
  return t;
}

// w x h crop of the texture with its top-left corner at (ox, oy).
std::unique_ptr<PatchMatchBitmap> Crop(const std::vector<int>& t, int tw, int ox, int oy, int w,
                                       int h) {
  auto bmp = std::make_unique<PatchMatchBitmap>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) bmp->get(x, y) = t[static_cast<size_t>(y + oy) * tw + x + ox];
  }
  return bmp;
}

// Patch SSD recomputed from scratch.
int64_t BruteSsd(const PatchMatchBitmap& a, const PatchMatchBitmap& b, int pw, int ax, int ay,
                 int bx, int by) {
  int64_t sum = 0;
  for (int dy = 0; dy < pw; ++dy) {
    for (int dx = 0; dx < pw; ++dx) {
      const int ca = a.get(ax + dx, ay + dy);
      const int cb = b.get(bx + dx, by + dy);
      for (int shift = 0; shift <= 16; shift += 8) {
        const int d = ((ca >> shift) & 255) - ((cb >> shift) & 255);
        sum += d * d;
      }
    }
  }
  return sum;
}

struct FieldAndDistances {
  std::unique_ptr<PatchMatchBitmap> ann;
  std::unique_ptr<PatchMatchBitmap> annd;
};

// The colour-route call sequence the program runs: random field, its distances, the search.
FieldAndDistances RunColour(const PatchMatchParams& params, const PatchMatchBitmap& a,
                            const PatchMatchBitmap& b) {
  FieldAndDistances r;
  r.ann = init_nn(params, a, b, nullptr, nullptr, 1);
  if (!r.ann) return r;
  r.annd = PatchMatchInitDistances(params, a, b, *r.ann, nullptr);
  if (!r.annd) return r;
  EXPECT_TRUE(PatchMatchSearch(params, a, b, *r.ann, *r.annd, nullptr, nullptr, 1));
  return r;
}

// Test stand-in for the program's process-wide 15-bit generator, counting its draws.
uint32_t g_test_rand_state = 1;
int g_test_rand_calls = 0;
int TestRand15() {
  ++g_test_rand_calls;
  g_test_rand_state = g_test_rand_state * 214013u + 2531011u;
  return static_cast<int>((g_test_rand_state >> 16) & 0x7fff);
}

TEST(PatchMatchWords, FieldAndColourPacking) {
  // The match (10, 20) is the word 81930, and decodes back.
  EXPECT_EQ(PatchMatchFieldWord(10, 20), 81930);
  EXPECT_EQ(PatchMatchFieldX(81930), 10);
  EXPECT_EQ(PatchMatchFieldY(81930), 20);
  EXPECT_EQ(PatchMatchFieldX(PatchMatchFieldWord(4095, 1000)), 4095);
  EXPECT_EQ(PatchMatchFieldY(PatchMatchFieldWord(4095, 1000)), 1000);
  // Channel 0 high, channel 2 low, components clamped, top byte zero.
  EXPECT_EQ(PatchMatchPackColour(1, 2, 3), 0x010203);
  EXPECT_EQ(PatchMatchPackColour(-5, 300, 128), 0x00ff80);
  EXPECT_EQ(PatchMatchPackColour(255, 255, 255), 0xffffff);
}

struct ShiftCase {
  int patch_w;
  int dx;
  int dy;
};

class PatchMatchShiftTest : public ::testing::TestWithParam<ShiftCase> {};

// B is A moved by (dx, dy): A(x, y) = B(x + dx, y + dy). Every corner whose true match lies in
// B's valid box must find it exactly (distance 0); every reported distance must be the SSD of the
// reported match; corners outside A's valid box hold 0 and the far distance.
TEST_P(PatchMatchShiftTest, FindsExactShiftAndReportsTrueDistances) {
  const ShiftCase c = GetParam();
  const int w = 72, h = 56, margin = 12;
  const int tw = w + 2 * margin, th = h + 2 * margin;
  const std::vector<int> texture = RandomTexture(tw, th, 7);
  auto a = Crop(texture, tw, margin, margin, w, h);
  auto b = Crop(texture, tw, margin - c.dx, margin - c.dy, w, h);

  PatchMatchParams params;
  params.patch_w = c.patch_w;
  PatchMatchResetGeneratorForTesting();
  FieldAndDistances r = RunColour(params, *a, *b);
  ASSERT_TRUE(r.ann && r.annd);

  const int last = w - c.patch_w;  // last valid corner (w == h not assumed)
  const int last_row = h - c.patch_w;
  int exact = 0, expected_exact = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const int word = r.ann->get(col, row);
      const int dist = r.annd->get(col, row);
      if (col > last || row > last_row) {
        ASSERT_EQ(word, 0) << col << "," << row;
        ASSERT_EQ(dist, kPatchMatchFarDistance) << col << "," << row;
        continue;
      }
      const int mx = PatchMatchFieldX(word), my = PatchMatchFieldY(word);
      ASSERT_GE(mx, 0);
      ASSERT_LE(mx, last);
      ASSERT_GE(my, 0);
      ASSERT_LE(my, last_row);
      ASSERT_EQ(dist, BruteSsd(*a, *b, c.patch_w, col, row, mx, my)) << col << "," << row;
      const int tx = col + c.dx, ty = row + c.dy;
      if (tx >= 0 && tx <= last && ty >= 0 && ty <= last_row) {
        ++expected_exact;
        if (word == PatchMatchFieldWord(tx, ty) && dist == 0) ++exact;
      }
    }
  }
  EXPECT_EQ(exact, expected_exact);
}

INSTANTIATE_TEST_SUITE_P(Shifts, PatchMatchShiftTest,
                         ::testing::Values(ShiftCase{7, 5, -3}, ShiftCase{7, -11, 8},
                                           ShiftCase{7, 0, 0}, ShiftCase{5, 4, 6}));

// The search only ever lowers a distance, and the fixed-width and run-time-width paths agree
// with the brute-force SSD on frames with no exact match.
TEST(PatchMatchSearchTest, NeverWorsensAnyCorner) {
  const int w = 40, h = 30;
  auto a = Crop(RandomTexture(w, h, 1), w, 0, 0, w, h);
  auto b = Crop(RandomTexture(w, h, 2), w, 0, 0, w, h);
  PatchMatchParams params;
  PatchMatchResetGeneratorForTesting();
  auto ann = init_nn(params, *a, *b, nullptr, nullptr, 1);
  auto annd = PatchMatchInitDistances(params, *a, *b, *ann, nullptr);
  ASSERT_TRUE(ann && annd);
  const std::vector<int> before = annd->data;
  ASSERT_TRUE(PatchMatchSearch(params, *a, *b, *ann, *annd, nullptr, nullptr, 1));
  int improved = 0;
  for (int row = 0; row <= h - 7; ++row) {
    for (int col = 0; col <= w - 7; ++col) {
      const int i = row * w + col;
      ASSERT_LE(annd->data[i], before[i]);
      improved += annd->data[i] < before[i];
      const int word = ann->get(col, row);
      ASSERT_EQ(annd->data[i],
                BruteSsd(*a, *b, 7, col, row, PatchMatchFieldX(word), PatchMatchFieldY(word)));
    }
  }
  EXPECT_GT(improved, (w - 6) * (h - 6) / 2);
}

// A fixed start state gives the same field after a reset; without a reset the next call
// continues the sequence and draws a different field.
TEST(PatchMatchGenerator, FixedStartAndContinuingSequence) {
  const int w = 30, h = 20;
  auto a = Crop(RandomTexture(w, h, 3), w, 0, 0, w, h);
  PatchMatchParams params;

  PatchMatchResetGeneratorForTesting();
  auto first = init_nn(params, *a, *a, nullptr, nullptr, 1);
  PatchMatchResetGeneratorForTesting();
  auto again = init_nn(params, *a, *a, nullptr, nullptr, 1);
  auto next = init_nn(params, *a, *a, nullptr, nullptr, 1);
  ASSERT_TRUE(first && again && next);
  EXPECT_EQ(first->data, again->data);
  EXPECT_NE(next->data, again->data);

  // The whole search repeats too.
  PatchMatchResetGeneratorForTesting();
  FieldAndDistances r1 = RunColour(params, *a, *a);
  PatchMatchResetGeneratorForTesting();
  FieldAndDistances r2 = RunColour(params, *a, *a);
  EXPECT_EQ(r1.ann->data, r2.ann->data);
  EXPECT_EQ(r1.annd->data, r2.annd->data);
}

// Trimmed initial fields stay in B's valid box; untrimmed ones cover all of B. Corners outside
// A's valid box stay 0.
TEST(PatchMatchGenerator, InitialFieldRanges) {
  PatchMatchBitmap a(20, 15), b(12, 10);
  PatchMatchParams params;
  for (int trim = 0; trim <= 1; ++trim) {
    SCOPED_TRACE(trim);
    auto field = init_nn(params, a, b, nullptr, nullptr, trim);
    ASSERT_TRUE(field);
    const int range_w = trim ? b.w - 6 : b.w, range_h = trim ? b.h - 6 : b.h;
    int max_x = 0, max_y = 0;
    for (int y = 0; y < a.h; ++y) {
      for (int x = 0; x < a.w; ++x) {
        const int word = field->get(x, y);
        if (x > a.w - 7 || y > a.h - 7) {
          ASSERT_EQ(word, 0);
          continue;
        }
        ASSERT_LT(PatchMatchFieldX(word), range_w);
        ASSERT_LT(PatchMatchFieldY(word), range_h);
        max_x = std::max(max_x, PatchMatchFieldX(word));
        max_y = std::max(max_y, PatchMatchFieldY(word));
      }
    }
    EXPECT_EQ(max_x, range_w - 1);
    EXPECT_EQ(max_y, range_h - 1);
  }
}

// Width 4096 still fits the 12-bit x; 4097 is refused with a message by every operation.
TEST(PatchMatchLimits, RefusesFramesWiderThan4096) {
  PatchMatchParams params;
  PatchMatchBitmap ok(4096, 8), wide(4097, 8);
  auto field = init_nn(params, ok, ok, nullptr, nullptr, 1);
  ASSERT_TRUE(field);
  auto dist = PatchMatchInitDistances(params, ok, ok, *field, nullptr);
  ASSERT_TRUE(dist);
  params.nn_iters = 1;
  EXPECT_TRUE(PatchMatchSearch(params, ok, ok, *field, *dist, nullptr, nullptr, 1));
  for (int x = 0; x <= 4096 - 7; ++x) ASSERT_LE(PatchMatchFieldX(field->get(x, 0)), 4096 - 7);

  PatchMatchBitmap wide_field(4097, 8), wide_dist(4097, 8);
  const std::vector<PatchMatchBitmap*> order[] = {{&wide, &ok}, {&ok, &wide}};
  for (const auto& ab : order) {
    const PatchMatchBitmap& pa = *ab[0];
    const PatchMatchBitmap& pb = *ab[1];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(init_nn(params, pa, pb, nullptr, nullptr, 1), nullptr);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("wider than 4096"), std::string::npos) << message;
    ::testing::internal::CaptureStderr();
    PatchMatchBitmap& f = pa.w == 4097 ? wide_field : *field;
    PatchMatchBitmap& d = pa.w == 4097 ? wide_dist : *dist;
    EXPECT_EQ(PatchMatchInitDistances(params, pa, pb, f, nullptr), nullptr);
    EXPECT_FALSE(PatchMatchSearch(params, pa, pb, f, d, nullptr, nullptr, 1));
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  }
  PatchMatchVecBitmap vec_ok(4096, 2, 1), vec_wide(4097, 2, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PatchMatchVecInitField(params, vec_ok, vec_wide), nullptr);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

// Frames smaller than the patch: all-zero field, far distances and a search that changes
// nothing; a 7 x 7 pair has exactly one corner to match.
TEST(PatchMatchLimits, FramesSmallerThanThePatch) {
  const struct {
    int aw, ah, bw, bh;
  } cases[] = {{5, 5, 20, 20}, {20, 20, 6, 20}, {20, 20, 20, 3}, {0, 0, 10, 10}, {7, 7, 7, 7}};
  PatchMatchParams params;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.aw << "x" << c.ah << " in " << c.bw << "x" << c.bh);
    auto a = Crop(RandomTexture(c.aw + 1, c.ah + 1, 4), c.aw + 1, 0, 0, c.aw, c.ah);
    auto b = Crop(RandomTexture(c.bw + 1, c.bh + 1, 5), c.bw + 1, 0, 0, c.bw, c.bh);
    FieldAndDistances r = RunColour(params, *a, *b);
    ASSERT_TRUE(r.ann && r.annd);
    ASSERT_EQ(r.ann->w, c.aw);
    ASSERT_EQ(r.ann->h, c.ah);
    const bool one_corner = c.aw == 7 && c.bw == 7;
    for (int y = 0; y < c.ah; ++y) {
      for (int x = 0; x < c.aw; ++x) {
        EXPECT_EQ(r.ann->get(x, y), 0);
        if (one_corner && x == 0 && y == 0) {
          EXPECT_EQ(r.annd->get(0, 0), BruteSsd(*a, *b, 7, 0, 0, 0, 0));
        } else {
          EXPECT_EQ(r.annd->get(x, y), kPatchMatchFarDistance);
        }
      }
    }
  }
}

TEST(PatchMatchLimits, RefusesUnsupportedSettings) {
  PatchMatchBitmap a(20, 20), b(20, 20);
  PatchMatchParams algorithm;
  algorithm.algorithm = 1;
  PatchMatchParams ratio;
  ratio.rs_ratio = 1.0;
  PatchMatchParams width;
  width.patch_w = 0;
  for (const PatchMatchParams& p : {algorithm, ratio, width}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(init_nn(p, a, b, nullptr, nullptr, 1), nullptr);
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(init_nn(PatchMatchParams(), a, b, &a, nullptr, 1), nullptr);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

// Vector route: 12-byte vectors per position, B a shifted copy of A. Single positions are
// compared; the interior finds the exact shift, every distance is the SSD of its match, the
// random search draws from the caller's generator and leaves the kit's own untouched.
TEST(PatchMatchVector, FindsShiftWithCallersGenerator) {
  const int w = 48, h = 36, n = 12, dx = -4, dy = 3, margin = 6;
  const int tw = w + 2 * margin, th = h + 2 * margin;
  std::mt19937 gen(11);
  std::vector<unsigned char> t(static_cast<size_t>(tw) * th * n);
  for (auto& v : t) v = static_cast<unsigned char>(gen() & 255);
  PatchMatchVecBitmap a(w, h, n), b(w, h, n);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < n; ++k) {
        a.get(x, y)[k] = t[(static_cast<size_t>(y + margin) * tw + x + margin) * n + k];
        b.get(x, y)[k] = t[(static_cast<size_t>(y + margin - dy) * tw + x + margin - dx) * n + k];
      }
    }
  }
  PatchMatchParams params;
  params.vec_len = n;

  PatchMatchResetGeneratorForTesting();
  auto ann = PatchMatchVecInitField(params, a, b);
  ASSERT_TRUE(ann);
  auto vd = PatchMatchVecInitDistances(params, a, b, *ann);
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->n, 1);
  g_test_rand_calls = 0;
  ASSERT_TRUE(vec_nn(params, a, b, *ann, *vd, nullptr, 1, &TestRand15));
  EXPECT_GT(g_test_rand_calls, w * h);
  // The kit's generator moved only for the initial field: the next field is the one that
  // follows a single initial field.
  auto after_vec = PatchMatchVecInitField(params, a, b);
  PatchMatchResetGeneratorForTesting();
  PatchMatchVecInitField(params, a, b);
  auto expected_next = PatchMatchVecInitField(params, a, b);
  EXPECT_EQ(after_vec->data, expected_next->data);

  auto dist = PatchMatchVecDistancesToBitmap(*vd);
  ASSERT_TRUE(dist);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int word = ann->get(x, y);
      const int mx = PatchMatchFieldX(word), my = PatchMatchFieldY(word);
      ASSERT_LT(mx, w);
      ASSERT_LT(my, h);
      int64_t ssd = 0;
      for (int k = 0; k < n; ++k) {
        const int d = a.get(x, y)[k] - b.get(mx, my)[k];
        ssd += d * d;
      }
      ASSERT_EQ(dist->get(x, y), ssd);
      if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h) {
        ASSERT_EQ(word, PatchMatchFieldWord(x + dx, y + dy)) << x << "," << y;
      }
    }
  }
}

TEST(PatchMatchVector, DistanceConversionAndRefusals) {
  PatchMatchVecDistances three(4, 3, 3);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PatchMatchVecDistancesToBitmap(three), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vecbitmap n != 1 (3)\n");

  PatchMatchParams params;
  params.vec_len = 3;
  PatchMatchVecBitmap a(10, 10, 3), b(10, 10, 1);
  PatchMatchBitmap field(10, 10);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PatchMatchVecInitDistances(params, a, b, field), nullptr);
  PatchMatchVecDistances d(10, 10, 1);
  EXPECT_FALSE(vec_nn(params, a, b, field, d, nullptr, 1, &TestRand15));
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

TEST(PatchMatchThreads, PinningKeepsTheProcessThreadCount) {
  omp_set_num_threads(3);
  const int dynamic = omp_get_dynamic();
  EXPECT_TRUE(PatchMatchPinThreadsOnce());
  EXPECT_EQ(omp_get_max_threads(), 3);
  EXPECT_EQ(omp_get_dynamic(), dynamic);
  EXPECT_FALSE(PatchMatchPinThreadsOnce());
}

}  // namespace
