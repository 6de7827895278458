#include "variational/linearisation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "foundation/sampling.h"
#include "testing/fixtures.h"
#include "variational/level_setup.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float At(const ImageF& img, int x, int y) { return img.Mat().at<float>(y, x); }

// A record with every motion-tensor slot of `channels` brightness channels and both gradient
// components sized w x h, plus slots 30-32 when `structure`.
DataTermRecord SizedRecord(int w, int h, int channels, bool structure) {
  DataTermRecord record;
  record.ChannelCount = channels;
  for (int k = 0; k < channels; ++k) {
    for (int e = kJ11; e <= kJ33; ++e)
      record.Slot[BrightnessSlot(TensorEntry(e), k)].EnsureSize(w, h);
  }
  for (int s = kSlotGradJ11; s < kSlotStructXX; ++s) record.Slot[s].EnsureSize(w, h);
  if (structure) {
    for (int s = kSlotStructXX; s <= kSlotStructXY; ++s) record.Slot[s].EnsureSize(w, h);
  }
  return record;
}

SolverParams BothTerms(int anisotropic = 0) {
  SolverParams params;
  params.BrightnessOn = 1;
  params.GradientOn = 1;
  params.Anisotropic = anisotropic;
  return params;
}

// Expected J11, J12, J22, J13, J23, J33 for (Ix, Iy, It).
std::vector<double> Tensor(double ix, double iy, double it) {
  return {ix * ix, ix * iy, iy * iy, ix * it, iy * it, it * it};
}

void ExpectTensorNear(const DataTermRecord& record, int term_slot_of_j11, int stride, int x, int y,
                      const std::vector<double>& expected, double tol) {
  for (int e = 0; e < 6; ++e) {
    EXPECT_NEAR(At(record.Slot[term_slot_of_j11 + stride * e], x, y), expected[e],
                tol * (1.0 + std::fabs(expected[e])))
        << "entry " << e << " at " << x << "," << y;
  }
}

// Linear ramps I1 = 2x + 3y + 10 and I2 = I1 + 5 with the flow (1.5, -0.5): at interior pixels
// Ix = 2, Iy = 3 and It = I2(x + 1.5, y - 0.5) - I1(x, y) = 3 - 1.5 + 5 = 6.5. The grey gradient
// is constant there, so the gradient term has zero tensors.
TEST(LineariseDataTermsTest, LinearRampWithKnownFlow) {
  const int w = 30, h = 24;
  const ImageB img1 = MakeFrame(w, h, 1, [](int x, int y, int) { return 2 * x + 3 * y + 10; });
  const ImageB img2 = MakeFrame(w, h, 1, [](int x, int y, int) { return 2 * x + 3 * y + 15; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 1, params, derivs, record));
  const ImageF u = FilledImage(w, h, 1.5f), v = FilledImage(w, h, -0.5f);
  ASSERT_TRUE(LineariseDataTerms(params, derivs, u, v, record));

  const std::vector<double> expected = Tensor(2, 3, 6.5);  // 4, 6, 9, 13, 19.5, 42.25
  // Rows and columns whose samples and second derivatives stay clear of the mirrored borders.
  for (int y = 6; y < h - 6; ++y) {
    for (int x = 6; x < w - 9; ++x) {
      ExpectTensorNear(record, kSlotJ11, 3, x, y, expected, 1e-5);
      for (int s = kSlotGradJ11; s < kSlotStructXX; ++s) {
        EXPECT_NEAR(At(record.Slot[s], x, y), 0.0, 1e-6) << s;
      }
    }
  }
  // The linearisation leaves the count, the spacings and the steering slots alone.
  EXPECT_EQ(record.ChannelCount, 1);
  EXPECT_NEAR(At(record.Slot[kSlotDiffusion11], 10, 10), 59.0 / 113.0, 1e-6);  // Ixx 4, Iyy 9

  // The self-contained form from the frames gives the same tensors.
  DataTermRecord from_frames = SizedRecord(w, h, 1, true);
  ASSERT_TRUE(LineariseDataTermsFromFrames(params, img1, img2, u, v, from_frames, 0.0f, 0));
  for (int s = 0; s < kSlotStructXX; ++s) {
    if (record.Slot[s].Empty()) continue;
    EXPECT_EQ(cv::norm(record.Slot[s].Mat(), from_frames.Slot[s].Mat(), cv::NORM_INF), 0.0) << s;
  }
}

// Colour ramps: B = G = I1, R = I1 - x, second frame each channel + 5 with R2 = I1 + 5 - x.
// Channel 0 (grey weights 0.114, 0.587, 0.2989) ramps at 2 * 0.9999 - 0.2989 along x and
// 3 * 0.9999 along y; channel 1 is 0; channel 2 = (G - R) / 4 = x / 4.
TEST(LineariseDataTermsTest, ColourRampUsesTheChannelWeights) {
  const int w = 30, h = 24;
  auto i1 = [](int x, int y) { return 2 * x + 3 * y + 40; };
  const ImageB img1 =
      MakeFrame(w, h, 3, [&](int x, int y, int c) { return i1(x, y) - (c == 2 ? x : 0); });
  const ImageB img2 =
      MakeFrame(w, h, 3, [&](int x, int y, int c) { return i1(x, y) + 5 - (c == 2 ? x : 0); });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 0, params, derivs, record));
  const float du = 1.5f, dv = -0.5f;
  ASSERT_TRUE(
      LineariseDataTerms(params, derivs, FilledImage(w, h, du), FilledImage(w, h, dv), record));

  const double sx = 2 * 0.9999 - 0.2989, sy = 3 * 0.9999;
  const double it0 = 0.9999 * (2 * du + 3 * dv + 5) - 0.2989 * du;
  for (int y = 5; y < h - 5; y += 3) {
    for (int x = 4; x < w - 6; x += 3) {
      ExpectTensorNear(record, kSlotJ11 + 0, 3, x, y, Tensor(sx, sy, it0), 1e-4);
      ExpectTensorNear(record, kSlotJ11 + 1, 3, x, y, Tensor(0, 0, 0), 1e-6);
      ExpectTensorNear(record, kSlotJ11 + 2, 3, x, y, Tensor(0.25, 0, 0.25 * du), 1e-6);
    }
  }
}

// Flows at pixel (2, 2) of a wide textured pair; everything else has zero flow.
TEST(LineariseDataTermsTest, ValidityOfThePixel) {
  const int w = 1010, h = 7;
  const ImageB img1 = MakeFrame(
      w, h, 3, [](int x, int y, int c) { return 128 + 100 * std::sin(0.3 * x + 0.7 * y + c); });
  const ImageB img2 = MakeFrame(
      w, h, 3, [](int x, int y, int c) { return 128 + 90 * std::sin(0.41 * x - 0.5 * y + 2 * c); });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 1, params, derivs, record));
  // Flow (u, v) at pixel (px, 2); every other pixel has zero flow.
  struct Case {
    int px;
    float u, v;
    bool valid;
  };
  const int right = w - 4;
  const Case cases[] = {
      {2, 0.0f, 0.0f, true},
      {2, 1000.0f, 0.0f, true},   // the magnitude bound is inclusive
      {2, 1000.5f, 0.0f, false},  // beyond it (the target would still be inside)
      {2, 0.0f, -1000.5f, false},
      {right, 3.0f, 0.0f, true},  // target exactly on the last column
      {right, 3.01f, 0.0f, false},
      {2, 0.0f, 4.0f, true},  // target exactly on the last row
      {2, 0.0f, 4.01f, false},
      {2, -2.0f, -2.0f, true},  // target exactly on the first row and column
      {2, -2.01f, 0.0f, false},
      {2, 0.0f, -2.01f, false},
      {2, kNaN, 0.0f, false},  // a flow that is not a number is invalid
      {2, 0.0f, kNaN, false},
      {2, kInf, 0.0f, false},
      {2, 0.0f, -kInf, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "x " << k.px << " u " << k.u << " v " << k.v);
    ImageF u = FilledImage(w, h, 0.0f), v = FilledImage(w, h, 0.0f);
    u.Mat().at<float>(2, k.px) = k.u;
    v.Mat().at<float>(2, k.px) = k.v;
    for (int s = 0; s < kSlotStructXX; ++s) record.Slot[s].Mat().setTo(-7.0f);
    ASSERT_TRUE(LineariseDataTerms(params, derivs, u, v, record));
    for (int s = 0; s < kSlotStructXX; ++s) {
      const float value = At(record.Slot[s], k.px, 2);
      if (k.valid) {
        EXPECT_NE(value, -7.0f) << s;
      } else {
        EXPECT_EQ(value, 0.0f) << s;
      }
    }
    if (k.valid) {
      // A generic textured pair: every J33 is positive at a valid pixel.
      for (int s : {15, 16, 17, 28, 29}) EXPECT_GT(At(record.Slot[s], k.px, 2), 0.0f) << s;
    }
    EXPECT_NE(At(record.Slot[kSlotJ33], 5, 2), -7.0f);  // other pixels are written as usual
  }
}

// Ix, Iy, It of one term at every pixel, formed directly from the data model with SampleBicubic.
void ReferenceTerm(const ImageF& first, const ImageF& first_dx, const ImageF& first_dy,
                   const ImageF& second, const ImageF& second_dx, const ImageF& second_dy,
                   const ImageF& u, const ImageF& v, cv::Mat* ix, cv::Mat* iy, cv::Mat* it) {
  const int w = u.Width(), h = u.Height();
  *ix = cv::Mat::zeros(h, w, CV_32F);
  *iy = cv::Mat::zeros(h, w, CV_32F);
  *it = cv::Mat::zeros(h, w, CV_32F);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fu = At(u, x, y), fv = At(v, x, y);
      const float tx = static_cast<float>(x) + fu, ty = static_cast<float>(y) + fv;
      if (!(std::fabs(fu) <= 1000.0f && std::fabs(fv) <= 1000.0f && tx >= 0.0f &&
            tx <= static_cast<float>(w - 1) && ty >= 0.0f && ty <= static_cast<float>(h - 1)))
        continue;
      float sdx, sdy, sval;
      SampleBicubic(second_dx, tx, ty, &sdx);
      SampleBicubic(second_dy, tx, ty, &sdy);
      SampleBicubic(second, tx, ty, &sval);
      ix->at<float>(y, x) = (At(first_dx, x, y) + sdx) * 0.5f;
      iy->at<float>(y, x) = (At(first_dy, x, y) + sdy) * 0.5f;
      it->at<float>(y, x) = sval - At(first, x, y);
    }
}

// The six products of a term, compared bit for bit with the record's slots (NaN-free inputs).
void ExpectTermSlots(const DataTermRecord& record, const int slots[6], const cv::Mat& ix,
                     const cv::Mat& iy, const cv::Mat& it) {
  const cv::Mat* factors[6][2] = {{&ix, &ix}, {&ix, &iy}, {&iy, &iy},
                                  {&ix, &it}, {&iy, &it}, {&it, &it}};
  for (int e = 0; e < 6; ++e) {
    cv::Mat expected;
    cv::multiply(*factors[e][0], *factors[e][1], expected);
    const cv::Mat& got = record.Slot[slots[e]].Mat();
    EXPECT_EQ(cv::countNonZero(got != expected), 0) << "slot " << slots[e];
  }
}

// The bicubic samples at each target are the sampler's to the last bit, whatever the target:
// inside, on the last row and column, outside (zero tensors), with large and fractional flows.
TEST(LineariseDataTermsTest, MatchesThePerPixelSamplerBitForBit) {
  for (int channels : {1, 3}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    const int w = 37, h = 23;
    const ImageB img1 = RandomTexture(w, h, channels, 11, 1.2);
    const ImageB img2 = RandomTexture(w, h, channels, 12, 1.2);
    SolverParams params;
    DerivativeSet derivs;
    DataTermRecord record;
    ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 1, params, derivs, record));
    ImageF u = FilledImage(w, h, 0.0f), v = FilledImage(w, h, 0.0f);
    cv::RNG rng(5);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        u.Mat().at<float>(y, x) = static_cast<float>(rng.uniform(-4.0, 4.0));
        v.Mat().at<float>(y, x) = static_cast<float>(rng.uniform(-3.0, 3.0));
      }
    u.Mat().at<float>(4, 5) = static_cast<float>(w - 1 - 5);  // on the last column
    v.Mat().at<float>(6, 7) = static_cast<float>(h - 1 - 6);  // on the last row
    u.Mat().at<float>(8, 9) = -9.0f;                          // on the first column
    u.Mat().at<float>(10, 11) = 700.0f;                       // far outside
    ASSERT_TRUE(LineariseDataTerms(params, derivs, u, v, record));
    cv::Mat ix, iy, it;
    for (int k = 0; k < channels; ++k) {
      SCOPED_TRACE(testing::Message() << "channel " << k);
      ReferenceTerm(derivs.FirstChannel[k], derivs.FirstChannelDx[k], derivs.FirstChannelDy[k],
                    derivs.SecondChannel[k], derivs.SecondChannelDx[k], derivs.SecondChannelDy[k],
                    u, v, &ix, &iy, &it);
      int slots[6];
      for (int e = 0; e < 6; ++e) slots[e] = BrightnessSlot(TensorEntry(e), k);
      ExpectTermSlots(record, slots, ix, iy, it);
    }
    const ImageF grey_first[2] = {derivs.FirstGrayDx, derivs.FirstGrayDy};
    const ImageF grey_second[2] = {derivs.SecondGrayDx, derivs.SecondGrayDy};
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(testing::Message() << "gradient component " << c);
      ImageF f_dx(w, h), f_dy(w, h), s_dx(w, h), s_dy(w, h);
      FivePointDerivativeFloat(grey_first[c], f_dx, f_dy);
      FivePointDerivativeFloat(grey_second[c], s_dx, s_dy);
      ReferenceTerm(grey_first[c], f_dx, f_dy, grey_second[c], s_dx, s_dy, u, v, &ix, &iy, &it);
      int slots[6];
      for (int e = 0; e < 6; ++e) slots[e] = GradientSlot(TensorEntry(e), c);
      ExpectTermSlots(record, slots, ix, iy, it);
    }
  }
}

TEST(LineariseDataTermsTest, IdenticalFramesAndZeroFlow) {
  const int w = 20, h = 15;
  const ImageB frame =
      MakeFrame(w, h, 3, [](int x, int y, int c) { return (x * x + 3 * y * y + 40 * c) % 256; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 1, params, derivs, record));
  ASSERT_TRUE(
      LineariseDataTerms(params, derivs, FilledImage(w, h, 0), FilledImage(w, h, 0), record));
  for (int s : {9, 10, 11, 12, 13, 14, 15, 16, 17, 24, 25, 26, 27, 28, 29}) {
    EXPECT_EQ(cv::countNonZero(record.Slot[s].Mat()), 0) << s;
  }
  for (int k = 0; k < 3; ++k) {
    cv::Mat expected;
    cv::multiply(derivs.FirstChannelDx[k].Mat(), derivs.FirstChannelDy[k].Mat(), expected);
    EXPECT_EQ(cv::norm(expected, record.Slot[kSlotJ12 + k].Mat(), cv::NORM_INF), 0.0) << k;
  }
}

TEST(LineariseDataTermsTest, SwitchedOffTermsKeepTheirSlots) {
  const int w = 10, h = 8;
  const ImageB frame = MakeFrame(w, h, 1, [](int x, int y, int) { return 7 * x + y; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 0, params, derivs, record));
  const ImageF u = FilledImage(w, h, 0.25f), v = FilledImage(w, h, 0.0f);
  for (int off = 0; off < 2; ++off) {
    for (int s = 0; s < kSlotStructXX; ++s) {
      if (!record.Slot[s].Empty()) record.Slot[s].Mat().setTo(3.0f);
    }
    SolverParams p = params;
    (off == 0 ? p.BrightnessOn : p.GradientOn) = 0;
    ASSERT_TRUE(LineariseDataTerms(p, derivs, u, v, record));
    for (int s = 0; s < kSlotStructXX; ++s) {
      if (record.Slot[s].Empty()) continue;
      const bool brightness_slot = s < kSlotGradJ11;
      const bool kept = (off == 0) == brightness_slot;
      EXPECT_EQ(At(record.Slot[s], 5, 4) == 3.0f, kept) << "off " << off << " slot " << s;
    }
  }
}

TEST(LineariseDataTermsTest, InputsOutsideTheContractAreRejected) {
  const int w = 10, h = 8;
  const ImageB frame = MakeFrame(w, h, 1, [](int x, int y, int) { return 7 * x + y; });
  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord record;
  ASSERT_TRUE(SetUpLevelTerms(frame, frame, 0.1, 0.1, 0.01, 0, params, derivs, record));
  record.Slot[kSlotJ33].Mat().setTo(9.0f);
  const ImageF u = FilledImage(w, h, 0), v = FilledImage(w, h, 0);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(LineariseDataTerms(params, derivs, u, FilledImage(w + 1, h, 0), record));
  EXPECT_FALSE(LineariseDataTerms(params, derivs, FilledImage(w, h + 2, 0),
                                  FilledImage(w, h + 2, 0), record));
  DataTermRecord unsized;
  EXPECT_FALSE(LineariseDataTerms(params, derivs, u, v, unsized));
  DerivativeSet empty;
  empty.ChannelCount = 1;
  EXPECT_FALSE(LineariseDataTerms(params, empty, u, v, record));
  // Frames of another depth or channel count, or of another size than the flow.
  const ImageB four = MakeFrame(w, h, 4, [](int, int, int) { return 1; });
  EXPECT_FALSE(LineariseDataTermsFromFrames(params, four, four, u, v, record, 0, 0));
  const ImageB wide = MakeFrame(w + 3, h, 1, [](int, int, int) { return 1; });
  EXPECT_FALSE(LineariseDataTermsFromFrames(params, wide, wide, u, v, record, 0, 0));
  EXPECT_FALSE(LineariseDataTermsFromFramesBilinear(params, frame, frame, u, v, record, 0));
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("LineariseDataTerms:"), std::string::npos);
  EXPECT_NE(messages.find("LineariseDataTermsFromFramesBilinear:"), std::string::npos);
  EXPECT_EQ(At(record.Slot[kSlotJ33], 1, 1), 9.0f);
}

TEST(LineariseFromFramesTest, NormalisationSmoothingAndUnclampedSteering) {
  const int w = 24, h = 20;
  // Strong colour edges so that the steering gradient exceeds 50.
  const ImageB img1 = MakeFrame(w, h, 3, [](int x, int y, int c) {
    return (x > 10 ? 200 : 20) + ((x * 7 + y * 13 + c * 5) % 23);
  });
  const ImageB img2 = MakeFrame(w, h, 3, [](int x, int y, int c) {
    return (x > 11 ? 200 : 20) + ((x * 5 + y * 11 + c * 3) % 19);
  });
  SolverParams params = BothTerms(1);
  const ImageF u = FilledImage(w, h, 0.7f), v = FilledImage(w, h, -0.2f);

  DataTermRecord plain = SizedRecord(w, h, 3, true);
  ASSERT_TRUE(LineariseDataTermsFromFrames(params, img1, img2, u, v, plain, 0.0f, 0));
  // The steering gradient is not clamped here, unlike the level set-up's.
  double max_ixx = 0;
  cv::minMaxLoc(plain.Slot[kSlotStructXX].Mat(), nullptr, &max_ixx);
  EXPECT_GT(max_ixx, 2500.0 * 1.5);
  EXPECT_TRUE(plain.Slot[kSlotDiffusion11].Empty());

  // Normalised gradient term: J11 + J22 = 1 wherever the magnitude is above the floor.
  DataTermRecord normalised = SizedRecord(w, h, 3, false);
  params.Anisotropic = 0;
  ASSERT_TRUE(LineariseDataTermsFromFrames(params, img1, img2, u, v, normalised, 0.0f, 1));
  int checked = 0;
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < h - 1; ++y) {
      for (int x = 0; x < w - 1; ++x) {
        const double ix2 = At(plain.Slot[kSlotGradJ11 + c], x, y);
        const double iy2 = At(plain.Slot[kSlotGradJ22 + c], x, y);
        const double j11 = At(normalised.Slot[kSlotGradJ11 + c], x, y);
        const double j22 = At(normalised.Slot[kSlotGradJ22 + c], x, y);
        const double j33 = At(normalised.Slot[kSlotGradJ33 + c], x, y);
        const double m2 = ix2 + iy2;
        if (m2 > 1e-4) {
          EXPECT_NEAR(j11 + j22, 1.0, 1e-5);
          EXPECT_NEAR(j33, At(plain.Slot[kSlotGradJ33 + c], x, y) / m2, 1e-4 * (1 + j33));
          ++checked;
        } else if (m2 == 0.0) {
          EXPECT_NEAR(j33, At(plain.Slot[kSlotGradJ33 + c], x, y) * 1e6, 1e-2 * (1 + j33));
        }
      }
    }
    // The brightness term is never normalised by this operation.
    EXPECT_EQ(
        cv::norm(plain.Slot[kSlotJ13 + c].Mat(), normalised.Slot[kSlotJ13 + c].Mat(), cv::NORM_INF),
        0.0);
  }
  EXPECT_GT(checked, 100);

  // Smoothing: each written slot is the Gaussian (replicated borders) of the unsmoothed one.
  DataTermRecord smoothed = SizedRecord(w, h, 3, false);
  const float sigma = 1.3f;
  ASSERT_TRUE(LineariseDataTermsFromFrames(params, img1, img2, u, v, smoothed, sigma, 0));
  for (int s = 0; s < kSlotStructXX; ++s) {
    cv::Mat expected;
    cv::GaussianBlur(plain.Slot[s].Mat(), expected, cv::Size(0, 0), sigma, sigma,
                     cv::BORDER_REPLICATE);
    EXPECT_EQ(cv::norm(expected, smoothed.Slot[s].Mat(), cv::NORM_INF), 0.0) << s;
  }
}

TEST(LineariseBilinearTest, FarTargetsUseBorderSamplesAndChannelsDiffer) {
  const int w = 16, h = 12;
  const ImageB img1 =
      MakeFrame(w, h, 3, [](int x, int y, int c) { return 20 + 5 * x + 3 * y + 30 * c; });
  const ImageB img2 =
      MakeFrame(w, h, 3, [](int x, int y, int c) { return 25 + 5 * x + 3 * y + 20 * c; });
  const SolverParams params = BothTerms(1);
  ImageF u = FilledImage(w, h, 500.0f), v = FilledImage(w, h, -300.0f);
  u.Mat().at<float>(4, 4) = kNaN;
  DataTermRecord record = SizedRecord(w, h, 3, true);
  ASSERT_TRUE(LineariseDataTermsFromFramesBilinear(params, img1, img2, u, v, record, 0.0f));
  // Target clamped to the top-right corner (15, 0): It = I2(15, 0) - I1(x, y) per channel.
  // Channel 1 is (G - R) / 2 = -15 in the first frame and -10 in the second: It = 5.
  EXPECT_FLOAT_EQ(At(record.Slot[kSlotJ33 + 1], 6, 6), 25.0f);
  // Channel 2 is (G - B) / 2 = 15 and 10: It = -5, and no spatial derivative.
  EXPECT_FLOAT_EQ(At(record.Slot[kSlotJ33 + 2], 6, 6), 25.0f);
  EXPECT_EQ(At(record.Slot[kSlotJ11 + 2], 6, 6), 0.0f);
  EXPECT_GT(At(record.Slot[kSlotJ33], 6, 6), 0.0f);
  for (int s = 0; s < kSlotStructXX; ++s) EXPECT_EQ(At(record.Slot[s], 4, 4), 0.0f) << s;
  // Structure tensor from the library grey picture (about 5 per column along x).
  EXPECT_NEAR(At(record.Slot[kSlotStructXX], 7, 6), 25.0, 3.0);

  // One-channel frames are refused.
  const ImageB grey = MakeFrame(w, h, 1, [](int, int, int) { return 3; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LineariseDataTermsFromFramesBilinear(params, grey, grey, u, v, record, 0.0f));
  testing::internal::GetCapturedStderr();
}

TEST(LineariseResampledTest, SupersampledHalvesAndDoublesDerivatives) {
  const int W = 32, H = 24;  // the enlarged size; the record is 16 x 12
  const ImageB big1 = MakeFrame(W, H, 1, [](int x, int y, int) { return 3 * x + 2 * y + 10; });
  const ImageB big2 = MakeFrame(W, H, 1, [](int x, int y, int) { return 3 * x + 2 * y + 14; });
  const ImageB level1 =
      MakeFrame(W / 2, H / 2, 1, [](int x, int y, int) { return 6 * x + 4 * y + 10; });
  SolverParams params = BothTerms(1);
  const ImageF u = FilledImage(W, H, 1.0f), v = FilledImage(W, H, 0.5f);
  DataTermRecord record = SizedRecord(W / 2, H / 2, 1, true);
  ASSERT_TRUE(LineariseDataTermsFromFramesSupersampled(params, big1, big2, level1, ImageB(), u, v,
                                                       2, record, 0.0f, 0));
  // At the large size Ix = 3, Iy = 2, It = 3 + 1 + 4 = 8; after the reduction Ix, Iy double.
  for (int y = 3; y < H / 2 - 3; ++y) {
    for (int x = 2; x < W / 2 - 3; ++x) {
      ExpectTensorNear(record, kSlotJ11, 3, x, y, Tensor(6, 4, 8), 1e-5);
    }
  }
  EXPECT_FLOAT_EQ(At(record.Slot[kSlotStructXX], 7, 5), 36.0f);  // from the level frame
  EXPECT_FLOAT_EQ(At(record.Slot[kSlotStructXY], 7, 5), 24.0f);

  // Normalised: both terms, before the reduction (so Ix^2 + Iy^2 = 4 after the doubling).
  DataTermRecord normalised = SizedRecord(W / 2, H / 2, 1, false);
  params.Anisotropic = 0;
  ASSERT_TRUE(LineariseDataTermsFromFramesSupersampled(params, big1, big2, level1, ImageB(), u, v,
                                                       2, normalised, 0.0f, 1));
  const double n = std::sqrt(13.0);
  ExpectTensorNear(normalised, kSlotJ11, 3, 8, 6, Tensor(6 / n, 4 / n, 8 / n), 1e-5);

  // A record of another size is refused.
  DataTermRecord wrong = SizedRecord(W, H, 1, false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LineariseDataTermsFromFramesSupersampled(params, big1, big2, level1, ImageB(), u, v,
                                                        2, wrong, 0.0f, 0));
  testing::internal::GetCapturedStderr();
}

TEST(LineariseResampledTest, AtSizeEnlargesAndHalvesDerivatives) {
  const int w = 16, h = 12;
  const ImageB img1 = MakeFrame(w, h, 1, [](int x, int y, int) { return 6 * x + 4 * y + 10; });
  const ImageB img2 = MakeFrame(w, h, 1, [](int x, int y, int) { return 6 * x + 4 * y + 13; });
  SolverParams params = BothTerms(1);  // gradient and anisotropy are not read
  const ImageF u = FilledImage(w, h, 0.5f), v = FilledImage(w, h, 0.25f);
  DataTermRecord record;
  for (int e = kJ11; e <= kJ33; ++e)
    record.Slot[BrightnessSlot(TensorEntry(e), 0)].EnsureSize(2 * w, 2 * h);
  ASSERT_TRUE(LineariseDataTermsFromFramesAtSize(params, img1, img2, u, v, record, 0.0f));
  // At the frames' size Ix = 6, Iy = 4, It = 3 + 1 + 3 = 7; enlarged, Ix and Iy are halved.
  // Enlarged pixels whose cubic taps only see exact values of the frames' size.
  for (int y = 9; y < 13; ++y) {
    for (int x = 9; x < 21; ++x) {
      ExpectTensorNear(record, kSlotJ11, 3, x, y, Tensor(3, 2, 7), 1e-4);
    }
  }
  EXPECT_TRUE(record.Slot[kSlotGradJ11].Empty());
}

TEST(AttenuateBorderDataTermsTest, BandAndFactors) {
  const int w = 60, h = 50;
  DataTermRecord record = SizedRecord(w, h, 1, false);
  for (int s = 0; s < kSlotStructXX; ++s) {
    if (!record.Slot[s].Empty()) record.Slot[s].Mat().setTo(1.0f);
  }
  ImageF u = FilledImage(w, h, 0.0f), v = FilledImage(w, h, 0.0f);
  u.Mat().at<float>(30, 0) = 0.3f;  // |flow| = 0.5 at (0, 30)
  v.Mat().at<float>(30, 0) = 0.4f;
  u.Mat().at<float>(30, 1) = 2.0f;  // |flow| = 2 at (1, 30)
  ASSERT_TRUE(AttenuateBorderDataTerms(record, u, v));

  auto factor = [](double m) {
    const double g = 1.0 / (1.0 + std::exp(3.0 * (m - 0.5)));
    return static_cast<float>(g * g);
  };
  struct Case {
    int x, y;
    float expected;
  };
  const Case cases[] = {
      {0, 0, factor(0)},       {19, 25, factor(0)}, {20, 25, 1.0f},     {w - 20, 25, 1.0f},
      {w - 19, 25, factor(0)}, {30, 19, factor(0)}, {30, 20, 1.0f},     {30, h - 20, 1.0f},
      {30, h - 19, factor(0)}, {0, 30, 0.25f},      {1, 30, factor(2)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.x << "," << k.y);
    for (int e = 0; e < 6; ++e) EXPECT_FLOAT_EQ(At(record.Slot[3 * e], k.x, k.y), k.expected);
    EXPECT_EQ(At(record.Slot[kSlotGradJ33], k.x, k.y), 1.0f);  // gradient slots untouched
  }
  EXPECT_NEAR(factor(0), 1.0 / std::pow(1.0 + std::exp(-1.5), 2), 1e-7);
  EXPECT_LT(factor(2), 2e-4);
}

// Debug map files in a private temporary folder.
class DebugMapTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.Created()); }

  // Header (rows, cols) and values, the latter already in file (column) order.
  void Write(const std::filesystem::path& path, int32_t rows, int32_t cols,
             const std::vector<float>& values) {
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(&rows, 4, 1, f);
    std::fwrite(&cols, 4, 1, f);
    if (!values.empty()) std::fwrite(values.data(), 4, values.size(), f);
    std::fclose(f);
  }

  TempFolder temp_{"stravelle_linearisation_"};
  const std::filesystem::path folder_ = temp_.Dir();
};

TEST_F(DebugMapTest, WeightMapIsReadInColumnOrderAndChecked) {
  const auto path = folder_ / "[Weight][Venus].bin";
  // 2 rows, 3 columns: column 0 = (1, 2), column 1 = (3, 4), column 2 = (5, 6).
  Write(path, 2, 3, {1, 2, 3, 4, 5, 6});
  ImageF out(3, 2);
  ASSERT_TRUE(ReadDebugWeightMap(folder_.string(), out));
  EXPECT_EQ(At(out, 0, 0), 1.0f);
  EXPECT_EQ(At(out, 0, 1), 2.0f);
  EXPECT_EQ(At(out, 1, 0), 3.0f);
  EXPECT_EQ(At(out, 2, 1), 6.0f);
  ImageF half(3, 1);  // out's own size decides: area resampling
  ASSERT_TRUE(ReadDebugWeightMap(folder_.string(), half));
  EXPECT_EQ(At(half, 1, 0), 3.5f);

  struct Case {
    const char* name;
    int32_t rows, cols;
    std::vector<float> values;
  };
  const Case bad[] = {
      {"short file", 2, 3, {1, 2, 3, 4, 5}},
      {"negative rows", -2, 3, {1, 2, 3, 4, 5, 6}},
      {"huge header", 1 << 30, 1 << 30, {1, 2}},
      {"zero columns", 2, 0, {}},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.name);
    Write(path, k.rows, k.cols, k.values);
    ImageF kept = FilledImage(3, 2, -1.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadDebugWeightMap(folder_.string(), kept));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ReadDebugWeightMap"), std::string::npos);
    EXPECT_EQ(cv::countNonZero(kept.Mat() != -1.0f), 0);
  }
  ImageF kept = FilledImage(3, 2, -1.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadDebugWeightMap((folder_ / "missing").string(), kept));
  testing::internal::GetCapturedStderr();
}

TEST_F(DebugMapTest, VarianceMapChecksHeaderAndLength) {
  const ImageB img(3, 2, 1);
  const auto path = folder_ / "3" / "VarianceDime3.bin";
  Write(path, 2, 3, {1, 2, 3, 4, 5, 6});
  ImageF out = FilledImage(4, 3, -1.0f);  // larger than the picture is allowed
  EXPECT_EQ(ReadDebugVarianceMap(folder_.string(), img, out), 0);
  EXPECT_EQ(At(out, 0, 1), 2.0f);
  EXPECT_EQ(At(out, 2, 0), 5.0f);
  EXPECT_EQ(At(out, 3, 2), -1.0f);

  // A header that does not match the picture: the message on standard output, nothing stored.
  Write(path, 3, 2, {9, 9, 9, 9, 9, 9});
  ImageF kept = FilledImage(3, 2, -1.0f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadDebugVarianceMap(folder_.string(), img, kept), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Read File!!\n");
  // A short file, a missing file, and too small an output are failures too.
  Write(path, 2, 3, {9, 9, 9});
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadDebugVarianceMap(folder_.string(), img, kept), -1);
  EXPECT_EQ(ReadDebugVarianceMap((folder_ / "missing").string(), img, kept), -1);
  ImageF tiny(2, 2);
  EXPECT_EQ(ReadDebugVarianceMap(folder_.string(), img, tiny), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cv::countNonZero(kept.Mat() != -1.0f), 0);
}

TEST_F(DebugMapTest, DebugWeightedDividesByTheMap) {
  // One-channel frames and an integer flow: the bilinear samples are exact, so the weighted
  // brightness tensors are those of the main linearisation divided by weight^2.
  const int w = 12, h = 10;
  const ImageB img1 = MakeFrame(w, h, 1, [](int x, int y, int) { return (x * x + 5 * y) % 200; });
  const ImageB img2 = MakeFrame(w, h, 1, [](int x, int y, int) { return (x * 3 + y * y) % 200; });
  std::vector<float> weights(w * h, 2.0f);
  weights[3 * h + 4] = 0.0f;  // (x 3, y 4): zero weight
  Write(folder_ / "[Weight][Venus].bin", h, w, weights);

  SolverParams params;
  DerivativeSet derivs;
  DataTermRecord reference;
  ASSERT_TRUE(SetUpLevelTerms(img1, img2, 0.1, 0.1, 0.01, 1, params, derivs, reference));
  const ImageF u = FilledImage(w, h, 1.0f), v = FilledImage(w, h, 0.0f);
  ASSERT_TRUE(LineariseDataTerms(params, derivs, u, v, reference));

  DataTermRecord record = SizedRecord(w, h, 1, true);
  ASSERT_TRUE(LineariseDataTermsFromFramesDebugWeighted(params, img1, img2, u, v, record, 0.0f,
                                                        folder_.string()));
  for (int e = 0; e < 6; ++e) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w - 1; ++x) {
        const float expected = (x == 3 && y == 4) ? 0.0f : At(reference.Slot[3 * e], x, y) / 4.0f;
        EXPECT_FLOAT_EQ(At(record.Slot[3 * e], x, y), expected) << e << " " << x << "," << y;
      }
    }
  }
  // Structure tensor from the grey frame: the same as the level set-up's for one channel.
  EXPECT_EQ(
      cv::norm(record.Slot[kSlotStructXX].Mat(), reference.Slot[kSlotStructXX].Mat(), cv::NORM_INF),
      0.0);

  // Without the map nothing is written.
  record.Slot[kSlotJ11].Mat().setTo(-3.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LineariseDataTermsFromFramesDebugWeighted(params, img1, img2, u, v, record, 0.0f,
                                                         (folder_ / "missing").string()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(At(record.Slot[kSlotJ11], 2, 2), -3.0f);
}

}  // namespace
