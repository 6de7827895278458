/*
 * Turns flow fields (u, v) into colour pictures for viewing and writes flow magnitudes and flow
 * maps as grey pictures. Each vector is divided by a radius, either given or the longest known
 * vector found away from the border, then coloured either by interpolation in a colour wheel built
 * from six hue segments or by an HSL formula. The wheel behind FlowToColor, ColorCodeFlow and the
 * entry setter and getter is one shared static, so SetColorWheelEntry changes later colouring
 * until MakeColorWheel rebuilds it; ColorCodeFlowVerbose reads its own copy. ColorCodeCore walks
 * the pixels and hands each vector to a per-pixel colouring lambda.
 */
#include "foundation/flow_color.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr double kPi = 3.14159265358979323846;
// |u| or |v| above this marks an unknown vector.
constexpr float kUnknownFlow = 1e9f;
// Pixels closer than this to the border do not count for the automatic radius.
constexpr int kRadiusMargin = 10;

// Colour table whose first count entries hold red, green and blue in 0..255.
struct ColorWheel {
  int count = 0;
  int entries[kColorWheelSize][3] = {};
};

void BuildWheel(ColorWheel& wheel) {
  struct Segment {
    int length;
    int r, g, b;  // 0 = zero, 1 = full, 2 = rising 255*k/n, 3 = falling 255 - 255*k/n
  };
  static constexpr Segment kSegments[] = {
      {15, 1, 2, 0},  // red to yellow
      {6, 3, 1, 0},   // yellow to green
      {4, 0, 1, 2},   // green to cyan
      {11, 0, 3, 1},  // cyan to blue
      {13, 2, 0, 1},  // blue to magenta
      {6, 1, 0, 3},   // magenta to red
  };
  // The segment lengths add up to 55 entries, written in order from index 0; count ends as that
  // sum.
  int index = 0;
  for (const Segment& segment : kSegments) {
    for (int k = 0; k < segment.length; ++k, ++index) {
      const int rule[3] = {segment.r, segment.g, segment.b};
      for (int i = 0; i < 3; ++i) {
        int value = 0;
        switch (rule[i]) {
          case 1:
            value = 255;
            break;
          case 2:
            // Integer division: in the 15-entry red-to-yellow segment, k = 1 gives green 255 * 1 /
            // 15 = 17.
            value = 255 * k / segment.length;
            break;
          case 3:
            value = 255 - 255 * k / segment.length;
            break;
          default:
            value = 0;
            break;
        }
        wheel.entries[index][i] = value;
      }
    }
  }
  wheel.count = index;
}

ColorWheel MakeBuiltWheel() {
  ColorWheel wheel;
  BuildWheel(wheel);
  return wheel;
}

// The wheel of FlowToColor and ColorCodeFlow, built on first use.
ColorWheel& PrimaryWheel() {
  // Function-local static: built on the first call, then shared and changed in place by the
  // setter.
  static ColorWheel wheel = MakeBuiltWheel();
  return wheel;
}

// A separate copy that serves only ColorCodeFlowVerbose.
ColorWheel& VerboseWheel() {
  static ColorWheel wheel = MakeBuiltWheel();
  return wheel;
}

// (int)value for a value meant to lie in 0..255; anything else (NaN included) is clamped.
uint8_t ToByte(float value) {
  // The negated test also sends NaN to 0.
  if (!(value >= 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(value));
}

// Low eight bits of the integer part of `value`, as a two's-complement (uint8_t)(int) cast would
// give them, for every finite value; non-finite values give 0.
uint8_t LowByte(double value) {
  if (!std::isfinite(value)) return 0;
  // Example: 300.7 truncates to 300 and leaves 44; -1.2 truncates to -1, and adding 256 gives 255.
  double low = std::fmod(std::trunc(value), 256.0);
  if (low < 0.0) low += 256.0;
  return static_cast<uint8_t>(low);
}

void WheelColor(const ColorWheel& wheel, float fx, float fy, uint8_t* pix) {
  const float rad = std::sqrt(fx * fx + fy * fy);
  const float a = std::atan2(-fy, -fx) / kPiF;
  // a lies in [-1, 1], so fk runs from 0 to the last wheel index; k0 is its integer part, held at
  // the last index, and k1 wraps to entry 0 so the last entry blends back into the first.
  float fk = (a + 1.0f) / 2.0f * static_cast<float>(kColorWheelSize - 1);
  if (!(fk >= 0.0f)) fk = 0.0f;  // NaN vector
  const int k0 =
      fk < static_cast<float>(kColorWheelSize - 1) ? static_cast<int>(fk) : kColorWheelSize - 1;
  const int k1 = (k0 + 1) % kColorWheelSize;
  const float f = fk - static_cast<float>(k0);
  for (int i = 0; i < 3; ++i) {
    const float col0 = static_cast<float>(wheel.entries[k0][i]) / 255.0f;
    const float col1 = static_cast<float>(wheel.entries[k1][i]) / 255.0f;
    float col = (1.0f - f) * col0 + f * col1;
    if (rad <= 1.0f) {
      col = 1.0f - rad * (1.0f - col);  // shorter vectors fade to white
    } else {
      col *= 0.75f;  // beyond the radius: darkened
    }
    // Red goes to pix[2], so pixels are B, G, R. Example: (1, 0) gives atan2(-0, -1) = -pi, fk = 0
    // and f = 0 with rad = 1, so the pixel is entry 0 unchanged, (0, 0, 255).
    pix[2 - i] = ToByte(255.0f * col);
  }
}

bool IsUnknown(float u, float v) {
  // Written as a negated within-range test, so NaN in either component also counts as unknown.
  return !(std::fabs(u) <= kUnknownFlow && std::fabs(v) <= kUnknownFlow);
}

struct RadiusScan {
  // -1 marks that no pixel was counted; the 999 bounds then stay as they are and are what the
  // verbose printout shows.
  float max_length = -1.0f;
  float min_u = 999.0f, max_u = -999.0f;
  float min_v = 999.0f, max_v = -999.0f;
};

// Largest length of the known vectors inside the margin, with the component ranges.
RadiusScan ScanRadius(const ImageF& u, const ImageF& v) {
  RadiusScan scan;
  const int width = u.Width();
  const int height = u.Height();
  // Rows and columns from kRadiusMargin to size minus kRadiusMargin, both ends included, are
  // scanned; a side of 20 pixels or fewer counts at most one row or column.
  for (int y = kRadiusMargin; y <= height - kRadiusMargin; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    for (int x = kRadiusMargin; x <= width - kRadiusMargin; ++x) {
      const float fx = u_row[x];
      const float fy = v_row[x];
      if (IsUnknown(fx, fy)) continue;
      const float length = std::sqrt(fx * fx + fy * fy);
      if (length > scan.max_length) scan.max_length = length;
      if (fx < scan.min_u) scan.min_u = fx;
      if (fx > scan.max_u) scan.max_u = fx;
      if (fy < scan.min_v) scan.min_v = fy;
      if (fy > scan.max_v) scan.max_v = fy;
    }
  }
  return scan;
}

// The given radius when positive, else the scanned one; a scan that found no motion (0) or no
// counted pixel (-1) gives 1, so that nothing divides by zero or reverses the vectors.
float ColoringRadius(float max_motion, float scanned) {
  // Example: max_motion 0 and a scan of 4 give 4; max_motion 0 and a scan of -1 give 1.
  const float radius = max_motion > 0.0f ? max_motion : scanned;
  return radius > 0.0f ? radius : 1.0f;
}

// out (re-sized to u's size, 3 channels) = colour(u(x, y), v(x, y), pixel) at every pixel.
template <typename PixelColor>
void ColorCodeCore(const ImageF& u, const ImageF& v, ImageB& out, PixelColor color) {
  const int width = u.Width();
  const int height = u.Height();
  // The output takes u's size; v must be at least that large.
  out.EnsureSize(width, height, 3);
  for (int y = 0; y < height; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    uint8_t* pix = out.Row(y);
    for (int x = 0; x < width; ++x, pix += 3) color(u_row[x], v_row[x], pix);
  }
}

void ColorCodeWithWheel(const ColorWheel& wheel, const ImageF& u, const ImageF& v, ImageB& out,
                        float radius) {
  ColorCodeCore(u, v, out, [&](float fu, float fv, uint8_t* pix) {
    if (IsUnknown(fu, fv)) {
      // Unknown vectors get the fixed pixel (0, 1, 2) instead of a wheel colour.
      pix[0] = 0;
      pix[1] = 1;
      pix[2] = 2;
    } else {
      // Dividing by the radius makes a vector as long as the radius length 1, the border between
      // fading and darkening in WheelColor.
      WheelColor(wheel, fu / radius, fv / radius, pix);
    }
  });
}

}  // namespace

// Rebuilding the primary wheel discards entries changed through SetColorWheelEntry; the verbose
// copy is not touched.
void MakeColorWheel() { BuildWheel(PrimaryWheel()); }

void SetColorWheelEntry(int r, int g, int b, int index) {
  // Indices outside the wheel are ignored.
  if (index < 0 || index >= kColorWheelSize) return;
  int* entry = PrimaryWheel().entries[index];
  entry[0] = r;
  entry[1] = g;
  entry[2] = b;
}

std::array<int, 3> ColorWheelEntry(int index) {
  // No range test here, unlike the setter; callers keep index within 0..kColorWheelSize - 1.
  const int* entry = PrimaryWheel().entries[index];
  return {entry[0], entry[1], entry[2]};
}

void FlowToColor(float fx, float fy, uint8_t* pix) { WheelColor(PrimaryWheel(), fx, fy, pix); }

void ColorCodeFlow(const ImageF& u, const ImageF& v, ImageB& out, float max_motion) {
  const float radius = ColoringRadius(max_motion, ScanRadius(u, v).max_length);
  ColorCodeWithWheel(PrimaryWheel(), u, v, out, radius);
}

void ColorCodeFlowVerbose(const ImageF& u, const ImageF& v, ImageB& out, float max_motion) {
  const RadiusScan scan = ScanRadius(u, v);
  // The scan is printed before the radius fallback, so it shows -1 and the 999 bounds when no
  // pixel was counted.
  std::printf("max motion: %.4f  motion range: u = %.3f .. %.3f;  v = %.3f .. %.3f\n",
              scan.max_length, scan.min_u, scan.max_u, scan.min_v, scan.max_v);
  ColorCodeWithWheel(VerboseWheel(), u, v, out, ColoringRadius(max_motion, scan.max_length));
}

void ColorCodeFlowHsl(const ImageF& u, const ImageF& v, ImageB& out, float max_motion) {
  const double radius = ColoringRadius(max_motion, ScanRadius(u, v).max_length);
  ColorCodeCore(u, v, out, [radius](float u_value, float v_value, uint8_t* pix) {
    const double fu = u_value;
    const double fv = v_value;
    // Subtracting 90 degrees and wrapping into [0, 2 pi) puts the vector (0, 1) at hue 0.
    double theta = std::atan2(fv, fu) - kPi / 2.0;
    if (theta < 0.0) theta += 2.0 * kPi;
    if (theta >= 2.0 * kPi) theta -= 2.0 * kPi;
    const double hp = theta / (2.0 * kPi) * 6.0;
    // Lightness is 2/3 at the radius and passes 1 at 1.5 radius, where chroma turns negative;
    // bytes then wrap through LowByte instead of being clamped.
    const double lightness = std::sqrt(fu * fu + fv * fv) / radius / 3.0 * 2.0;
    const double chroma = 1.0 - std::fabs(2.0 * lightness - 1.0);
    const double second = chroma * (1.0 - std::fabs(std::fmod(hp, 2.0) - 1.0));
    const double m = lightness - chroma / 2.0;
    double c[3] = {0.0, 0.0, 0.0};
    if (hp < 1.0) {
      c[0] = chroma, c[1] = second;
    } else if (hp < 2.0) {
      c[0] = second, c[1] = chroma;
    } else if (hp < 3.0) {
      c[1] = chroma, c[2] = second;
    } else if (hp < 4.0) {
      c[1] = second, c[2] = chroma;
    } else if (hp < 5.0) {
      c[0] = second, c[2] = chroma;
    } else if (hp < 6.0) {
      c[0] = chroma, c[2] = second;
    }
    // Channels are written in index order. Example: (radius, 0) gives hp = 4.5, lightness 2/3,
    // chroma 2/3, m = 1/3 and c = (1/3, 0, 2/3), so the pixel is (170, 85, 255).
    for (int i = 0; i < 3; ++i) pix[i] = LowByte((c[i] + m) * 255.0);
  });
}

void ColorCodeFlowAs(const ImageF& u, const ImageF& v, ImageB& out, float max_motion, int wheel) {
  // Any nonzero wheel selects the colour wheel; 0 selects the HSL coding.
  if (wheel != 0) {
    ColorCodeFlow(u, v, out, max_motion);
  } else {
    ColorCodeFlowHsl(u, v, out, max_motion);
  }
}

void FlowMagnitudeImage(const ImageF& u, const ImageF& v, ImageB& out) {
  // The size comes from out, which the caller allocates; u and v are read over that area.
  const int width = out.Width();
  const int height = out.Height();
  float smallest = FLT_MAX;
  float largest = FLT_MIN;
  for (int y = 0; y < height; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    for (int x = 0; x < width; ++x) {
      const float length = std::sqrt(u_row[x] * u_row[x] + v_row[x] * v_row[x]);
      if (length < smallest) smallest = length;
      if (length > largest) largest = length;
    }
  }
  const float range = largest - smallest;
  // This also catches a picture with no pixels, where largest - smallest is negative.
  if (!(range > 0.0f)) {  // constant length (or none finite): nothing to stretch
    if (width > 0 && height > 0) out.Mat().setTo(0);
    return;
  }
  for (int y = 0; y < height; ++y) {
    const float* u_row = u.Row(y);
    const float* v_row = v.Row(y);
    uint8_t* row = out.Row(y);
    for (int x = 0; x < width; ++x) {
      const float length = std::sqrt(u_row[x] * u_row[x] + v_row[x] * v_row[x]);
      // Linear stretch: with lengths from 1 to 3, range 2, a length of 2 gives 127.5 and is stored
      // as 127.
      row[x] = ToByte(255.0f / range * (length - smallest));
    }
  }
}

bool SaveMapAsPgm(const ImageF& first, const ImageF& second, const std::string& name, int map,
                  int scale, int offset) {
  // map 0 picks first and any other value second; the size always comes from first.
  const ImageF& source = map == 0 ? first : second;
  const int width = first.Width();
  const int height = first.Height();
  ImageB grey(width, height, 1);
  const float fscale = static_cast<float>(scale);
  const float foffset = static_cast<float>(offset);
  for (int y = 0; y < height; ++y) {
    const float* src = source.Row(y);
    uint8_t* row = grey.Row(y);
    // Values wrap to their low byte instead of being clamped: with offset 1 and scale 100, 0.5
    // gives 150.5, stored as 150, and 2 gives 300.5, stored as 44.
    for (int x = 0; x < width; ++x) row[x] = LowByte((src[x] + foffset) * fscale + 0.5);
  }
  const std::string path = name + ".pgm";
  // A failed save is reported on stderr and returned as false.
  if (!grey.Save(path)) {
    std::fprintf(stderr, "SaveMapAsPgm: could not write %s\n", path.c_str());
    return false;
  }
  return true;
}
