/*
 * Drives the level set-up on small synthetic frames built by MakeFrame and checks the results
 * against hand-traced values: params and record fields, data-channel formulas, five-point
 * derivatives at interior pixels, the largest-channel steering gradient with and without its
 * clamp, the diffusion-tensor formulas, slot reuse, and rejection of bad input. Each test builds
 * fresh records, so no state carries over between tests except within a single test body. Where
 * the float result is reproducible, values are compared exactly; otherwise a tolerance is used.
 */
#include "variational/level_setup.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "testing/fixtures.h"

namespace {

// Takes (x, y) and swaps the pair into the (row, column) order that cv::Mat::at expects.
float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

// Same test as SameSize in level_setup.cpp: non-empty, one channel, exactly w x h.
bool SizedTo(const ImageF& img, int w, int h) {
  return !img.Empty() && img.Width() == w && img.Height() == h && img.Channels() == 1;
}

TEST(LevelSetupTest, UniformGreyColourFrame) {
  const int w = 12, h = 9;
  const uint8_t g = 200;
  const ImageB frame = MakeFrame(w, h, 3, [&](int, int, int) { return g; });
  SolverParams params;
  params.BlendBeta = 123.0;
  DerivativeSet derivs;
  DataTermRecord record;
  // The float literals are widened to double, so the stored epsilons carry float rounding, e.g.
  // 0.10000000149011612.
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1f, 0.1f, 0.01f, 1, params, derivs, record));

  EXPECT_EQ(params.DataWeight, -1);
  EXPECT_EQ(params.GradientWeight, -1);
  EXPECT_EQ(params.SmoothWeight, -1);
  EXPECT_EQ(params.BlendBeta, 123.0);  // not touched
  EXPECT_EQ(params.EpsData, 0.10000000149011612);
  EXPECT_EQ(params.EpsGradient, 0.10000000149011612);
  EXPECT_EQ(params.EpsSmooth, 0.009999999776482582);
  EXPECT_EQ(params.BrightnessOn, 1);
  EXPECT_EQ(params.GradientOn, 1);
  EXPECT_EQ(params.Anisotropic, 1);
  EXPECT_EQ(record.ChannelCount, 3);
  EXPECT_EQ(record.Hx, 1.0);
  EXPECT_EQ(record.Hy, 1.0);
  EXPECT_EQ(derivs.ChannelCount, 3);
  // With anisotropy on and three channels, all 36 slots are sized, including 33-35, which
  // ComputeDiffusionTensor sizes.
  for (int s = 0; s < kSlotCount; ++s) EXPECT_TRUE(SizedTo(record.Slot[s], w, h)) << s;

  // The grey weights sum to 0.9999, so channel 0 is slightly below the byte value.
  const float grey = static_cast<float>(0.114 * g + 0.587 * g + 0.2989 * g);
  EXPECT_LT(grey, g);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(At(derivs.FirstChannel[0], x, y), grey);
      EXPECT_EQ(At(derivs.SecondChannel[0], x, y), grey);
      EXPECT_EQ(At(derivs.FirstChannel[1], x, y), 0.0f);
      EXPECT_EQ(At(derivs.FirstChannel[2], x, y), 0.0f);
      // A uniform frame has zero derivatives everywhere, so the structure tensor is 0 and T = 100,
      // giving D11 = D22 = 50 / 100 = 0.5.
      EXPECT_EQ(At(derivs.FirstGrayDx, x, y), 0.0f);
      for (int s = kSlotStructXX; s <= kSlotStructXY; ++s)
        EXPECT_EQ(At(record.Slot[s], x, y), 0.0f);
      EXPECT_EQ(At(record.Slot[kSlotDiffusion11], x, y), 0.5f);
      EXPECT_EQ(At(record.Slot[kSlotDiffusion22], x, y), 0.5f);
      EXPECT_EQ(At(record.Slot[kSlotDiffusion12x2], x, y), 0.0f);
    }
  }
}

TEST(LevelSetupTest, ColourChannelWeightsAndDerivatives) {
  // B, G, R of the first frame ramp along x at different rates; the second frame is a fixed colour.
  const int w = 16, h = 8;
  // At x, B = 10 + 4x, G = 10 + 8x and R = 10 + 12x; at x = 15, R is 190, so every value fits in a
  // byte.
  const ImageB img1 = MakeFrame(w, h, 3, [](int x, int, int c) { return 10 + (c + 1) * 4 * x; });
  const ImageB img2 = MakeFrame(w, h, 3, [](int, int, int c) {
    return c == 0 ? 10 : c == 1 ? 100 : 200;
  });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 0, params, derivs, record));

  // Second frame: B = 10, G = 100, R = 200.
  EXPECT_EQ(At(derivs.SecondChannel[0], 3, 2),
            static_cast<float>(0.114 * 10 + 0.587 * 100 + 0.2989 * 200));
  // (100 - 10) * 0.25 = 22.5 and (100 - 200) * 0.25 = -25, both exact in float.
  EXPECT_EQ(At(derivs.SecondChannel[1], 3, 2), 22.5f);   // (G - B) / 4
  EXPECT_EQ(At(derivs.SecondChannel[2], 3, 2), -25.0f);  // (G - R) / 4
  // First frame at x: B = 10 + 4x, G = 10 + 8x, R = 10 + 12x.
  const int x = 5;
  // G - B = 4x, so channel 1 is x and channel 2 is -x; at x = 5 these are 5 and -5, with slopes 1
  // and -1 along x.
  EXPECT_EQ(At(derivs.FirstChannel[1], x, 4), static_cast<float>(4 * x * 0.25));
  EXPECT_EQ(At(derivs.FirstChannel[2], x, 4), static_cast<float>(-4 * x * 0.25));
  // Interior five-point derivatives of the linear channels are their slopes.
  EXPECT_NEAR(At(derivs.FirstChannelDx[0], x, 4), 0.114 * 4 + 0.587 * 8 + 0.2989 * 12, 1e-4);
  EXPECT_NEAR(At(derivs.FirstChannelDx[1], x, 4), 1.0, 1e-6);
  EXPECT_NEAR(At(derivs.FirstChannelDx[2], x, 4), -1.0, 1e-6);
  // (The library filter may leave a rounding residue on constant non-integer channels.)
  EXPECT_NEAR(At(derivs.FirstChannelDy[0], x, 4), 0.0, 1e-5);
  EXPECT_NEAR(At(derivs.SecondChannelDx[0], x, 4), 0.0, 1e-5);
  // The 8-bit grey picture (library conversion) ramps at about 0.114*4 + 0.587*8 + 0.299*12.
  EXPECT_NEAR(At(derivs.FirstGrayDx, x, 4), 8.8, 0.5);
  // The second frame is uniform, so its integer grey picture has an exactly zero derivative.
  EXPECT_EQ(At(derivs.SecondGrayDx, x, 4), 0.0f);

  // Anisotropy off: no structure or diffusion tensor.
  for (int s = kSlotStructXX; s <= kSlotDiffusion12x2; ++s)
    EXPECT_TRUE(record.Slot[s].Empty()) << s;
}

TEST(LevelSetupTest, OneChannelStepIsNotClamped) {
  // Vertical step from 0 to 255 between columns 5 and 6.
  const int w = 12, h = 7;
  // A single-channel frame takes the grey path; its steering gradient is never clamped.
  const ImageB frame = MakeFrame(w, h, 1, [](int x, int, int) { return x < 6 ? 0 : 255; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));

  EXPECT_EQ(record.ChannelCount, 1);
  EXPECT_EQ(derivs.ChannelCount, 1);
  for (int k = 1; k < 3; ++k) EXPECT_TRUE(derivs.FirstChannel[k].Empty());
  // With one channel, only slots 3 * e (channel 0 of each entry) are sized.
  for (int s = 0; s < 18; ++s) EXPECT_EQ(record.Slot[s].Empty(), s % 3 != 0) << s;
  EXPECT_EQ(At(derivs.FirstChannel[0], 6, 3), 255.0f);

  // Per the stencil described at SteeringCase, at x = 5 the right neighbour contributes 8 * 255 /
  // 12 and the one two columns right contributes -255 / 12, giving 7 * 255 / 12 = 148.75.
  const float gx = 7.0f * 255.0f / 12.0f;  // 148.75 left of the step
  EXPECT_FLOAT_EQ(At(derivs.FirstGrayDx, 5, 3), gx);
  EXPECT_FLOAT_EQ(At(record.Slot[kSlotStructXX], 5, 3), gx * gx);
  EXPECT_EQ(At(record.Slot[kSlotStructYY], 5, 3), 0.0f);
  const float ixx = At(record.Slot[kSlotStructXX], 5, 3);
  const float t = static_cast<float>(ixx + 100.0);
  // Iyy is 0, so D11 = 50 / T with T = 148.75^2 + 100 = 22226.5625, far below the 0.5 of a flat
  // region.
  EXPECT_EQ(At(record.Slot[kSlotDiffusion11], 5, 3), static_cast<float>(50.0 / t));
  EXPECT_EQ(At(record.Slot[kSlotDiffusion22], 5, 3), static_cast<float>((ixx + 50.0) / t));
}

// Colour frames whose channel derivatives at (4, 2) are set by the values next to it: a value a
// at column 3 gives -8a/12, a value b at column 5 gives +8b/12 (all else 0, rows identical).
struct SteeringCase {
  int left[3], right[3];  // per channel B, G, R
  float expected_clamped, expected_free;
};

TEST(LevelSetupTest, SteeringGradientPicksLargestChannelAndClampsAt50) {
  // Worked per case (left value a gives -8a/12, right value b gives +8b/12). Case 1: B -80, G 60,
  // R 80, and B wins the tie. Case 2: B 40, G -40, and B is kept. Case 3: B 20, G -30, R 24, and G
  // wins. Case 4: R 90, clamped to 50.
  const SteeringCase cases[] = {
      // -80, 60, 80: the first channel of largest magnitude wins; the clamp keeps the sign.
      {{120, 0, 0}, {0, 90, 120}, -50.0f, -80.0f},
      // 40, -40: a later channel of equal magnitude does not replace the choice.
      {{0, 60, 0}, {60, 0, 0}, 40.0f, 40.0f},
      // 20, -30, 24: a strictly larger later channel wins.
      {{0, 45, 0}, {30, 0, 36}, -30.0f, -30.0f},
      // 90: clamped to +50.
      {{0, 0, 0}, {0, 0, 135}, 50.0f, 90.0f},
  };
  for (const SteeringCase& k : cases) {
    SCOPED_TRACE(k.expected_free);
    // The transposed frame puts the same profile along y, so gy is checked with the same choice
    // and clamp as gx.
    for (int transpose = 0; transpose < 2; ++transpose) {
      const ImageB frame =
          MakeFrame(transpose ? 5 : 9, transpose ? 9 : 5, 3, [&](int x, int y, int c) {
            const int along = transpose ? y : x;
            return along == 3 ? k.left[c] : along == 5 ? k.right[c] : 0;
          });
      const int px = transpose ? 2 : 4, py = transpose ? 4 : 2;
      const int along_slot = transpose ? kSlotStructYY : kSlotStructXX;
      const int across_slot = transpose ? kSlotStructXX : kSlotStructYY;
      SolverParams params;
      DerivativeSet derivs;
      DataTermRecord record;
      ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));
      const float g = k.expected_clamped;
      EXPECT_FLOAT_EQ(At(record.Slot[along_slot], px, py), g * g);
      EXPECT_EQ(At(record.Slot[across_slot], px, py), 0.0f);
      if (std::fabs(g) == 50.0f) {
        // 50 * 50 is exact in float, so the clamped square is compared exactly as well as with
        // tolerance.
        EXPECT_EQ(At(record.Slot[along_slot], px, py), 2500.0f);
      }

      // Without the clamp (the self-contained linearisation's steering gradient).
      FillStructureTensor(frame, SteeringGradient::kMaxChannel, record);
      EXPECT_FLOAT_EQ(At(record.Slot[along_slot], px, py), k.expected_free * k.expected_free);
    }
  }
  // The sign survives the clamp: Ixy carries it.
  const ImageB frame = MakeFrame(9, 9, 3, [](int x, int y, int c) {
    return (x == 3 && c == 0 ? 120 : 0) + (y == 5 && c == 2 ? 120 : 0);
  });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));
  EXPECT_EQ(At(record.Slot[kSlotStructXY], 4, 4), -2500.0f);  // gx = -50, gy = +50
}

TEST(LevelSetupTest, DiffusionTensorFormulas) {
  struct Case {
    float ixx, iyy, ixy;
  };
  const Case cases[] = {
      {0, 0, 0}, {100, 0, 10}, {0, 300, -50}, {2500, 2500, 2500}, {1.3f, 7.7f, 0.1f}};
  DataTermRecord record;
  for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) record.Slot[s].EnsureSize(5, 1);
  for (int i = 0; i < 5; ++i) {
    record.Slot[kSlotStructXX].Mat().at<float>(0, i) = cases[i].ixx;
    record.Slot[kSlotStructYY].Mat().at<float>(0, i) = cases[i].iyy;
    record.Slot[kSlotStructXY].Mat().at<float>(0, i) = cases[i].ixy;
  }
  ASSERT_TRUE(ComputeDiffusionTensor(record));
  for (int i = 0; i < 5; ++i) {
    const Case& k = cases[i];
    const double t = k.ixx + k.iyy + 100.0;
    EXPECT_NEAR(At(record.Slot[kSlotDiffusion11], i, 0), (k.iyy + 50.0) / t, 1e-7);
    EXPECT_NEAR(At(record.Slot[kSlotDiffusion22], i, 0), (k.ixx + 50.0) / t, 1e-7);
    EXPECT_NEAR(At(record.Slot[kSlotDiffusion12x2], i, 0), -2.0 * k.ixy / t, 1e-7);
  }
  EXPECT_EQ(At(record.Slot[kSlotDiffusion11], 1, 0), 0.25f);
  EXPECT_EQ(At(record.Slot[kSlotDiffusion22], 1, 0), 0.75f);
  EXPECT_EQ(At(record.Slot[kSlotDiffusion12x2], 1, 0), -0.1f);

  // Slots 30-32 of different sizes are refused.
  record.Slot[kSlotStructXY].EnsureSize(4, 1);
  DataTermRecord empty;
  EXPECT_FALSE(ComputeDiffusionTensor(record));
  // An empty record gives width 0 and is refused before any slot 33-35 is sized.
  EXPECT_FALSE(ComputeDiffusionTensor(empty));
  EXPECT_TRUE(empty.Slot[kSlotDiffusion11].Empty());
}

TEST(LevelSetupTest, SetUpReusesSlotsOfTheSameSize) {
  const ImageB frame = MakeFrame(8, 6, 1, [](int x, int y, int) { return 3 * x + y; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));
  // A second handle on the same picture; writing 5 through it also changes the record's slot.
  const ImageF shared = record.Slot[kSlotJ33];
  shared.Mat().setTo(5.0f);
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));
  EXPECT_TRUE(shared.SharesWith(record.Slot[kSlotJ33]));
  // The set-up does not write J33, so the 5 written earlier survives resizing to the same size.
  EXPECT_EQ(At(record.Slot[kSlotJ33], 2, 2), 5.0f);  // sizing alone does not clear a slot
}

TEST(LevelSetupTest, FramesOutsideTheContractAreRejected) {
  const ImageB good = MakeFrame(8, 6, 3, [](int x, int, int) { return x; });
  ImageB sixteen_bit;
  sixteen_bit.Allocate(8, 6, CV_16U, 3);
  struct Case {
    const char* name;
    ImageB img1, img2;
  };
  const Case cases[] = {
      {"16-bit", sixteen_bit, sixteen_bit},
      {"4 channels", MakeFrame(8, 6, 4, [](int, int, int) { return 1; }),
       MakeFrame(8, 6, 4, [](int, int, int) { return 1; })},
      {"2 channels", MakeFrame(8, 6, 2, [](int, int, int) { return 1; }),
       MakeFrame(8, 6, 2, [](int, int, int) { return 1; })},
      {"sizes differ", good, MakeFrame(9, 6, 3, [](int, int, int) { return 1; })},
      {"channels differ", good, MakeFrame(8, 6, 1, [](int, int, int) { return 1; })},
      {"empty", ImageB(), ImageB()},
      {"too small", MakeFrame(2, 6, 1, [](int, int, int) { return 1; }),
       MakeFrame(2, 6, 1, [](int, int, int) { return 1; })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SolverParams params;
    DerivativeSet derivs;
    DataTermRecord record;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SetUpLevelTerms(k.img1, k.img2, 0.1, 0.1, 0.01, 1, params, derivs, record));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SetUpLevelTerms"), std::string::npos);
    // Each frame check fails before anything is written, so every record field keeps its
    // constructed value.
    EXPECT_EQ(params.BrightnessOn, 0);
    EXPECT_EQ(record.ChannelCount, 0);
    EXPECT_EQ(derivs.ChannelCount, 0);
    for (int s = 0; s < kSlotCount; ++s) EXPECT_TRUE(record.Slot[s].Empty());
  }

  // PrepareDataChannels with anisotropy needs slots 30-32 of the frames' size.
  SolverParams params;
  params.BrightnessOn = 1;
  params.Anisotropic = 1;
  DerivativeSet derivs;
  DataTermRecord record;
  testing::internal::CaptureStderr();
  // The record's structure slots are empty, so the anisotropic check fails before any channel is
  // made.
  EXPECT_FALSE(PrepareDataChannels(params, good, good, derivs, record));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(derivs.FirstChannel[0].Empty());
}

// The record is never written here because anisotropy is off, and the brightness pictures appear
// only when BrightnessOn is set.
TEST(LevelSetupTest, PrepareDataChannelsFillsOnlyTheSwitchedOnTerms) {
  const ImageB frame = MakeFrame(8, 6, 3, [](int x, int y, int c) { return x * y + c; });
  SolverParams params;
  params.BrightnessOn = 0;
  params.GradientOn = 1;
  params.Anisotropic = 0;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(PrepareDataChannels(params, frame, frame, derivs, record));
  EXPECT_EQ(derivs.ChannelCount, 3);
  EXPECT_TRUE(derivs.FirstChannel[0].Empty());
  EXPECT_TRUE(SizedTo(derivs.SecondGrayDy, 8, 6));

  params.BrightnessOn = 1;
  params.GradientOn = 0;
  DerivativeSet derivs2;
  ASSERT_TRUE(PrepareDataChannels(params, frame, frame, derivs2, record));
  EXPECT_TRUE(SizedTo(derivs2.SecondChannelDy[2], 8, 6));
  EXPECT_TRUE(derivs2.FirstGrayDx.Empty());
  for (int s = 0; s < kSlotCount; ++s) EXPECT_TRUE(record.Slot[s].Empty());
}

}  // namespace
