#include "kits/bilateral_grid/bilateral_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Empty cells around the occupied ones along every axis: as wide as the blur kernel's radius,
// so that one blur pass per axis never pushes weight off the grid.
constexpr int kPad = 2;
// [1 4 6 4 1] / 16: finite support, variance exactly one cell^2.
constexpr double kKernel[2 * kPad + 1] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
// Refuse grids above this many cells (two doubles each, plus one line buffer).
constexpr int64_t kMaxCells = int64_t{1} << 27;

// The grid: per cell an interleaved pair (value sum, weight), cell (ix, iy, iz) at
// 2 * ((iz * ny + iy) * nx + ix).
struct Grid {
  int nx = 0, ny = 0, nz = 0;
  std::vector<double> cells;

  size_t Index(int ix, int iy, int iz) const {
    return 2 * ((static_cast<size_t>(iz) * ny + iy) * nx + ix);
  }
};

// Range coordinate of a base value in cells, before padding, NaN-safe and clamped to the grid.
double RangeCoordinate(double value, double base_min, double sigma_range, int max_coordinate) {
  double z = (value - base_min) / sigma_range;
  if (!(z >= 0)) z = 0;
  if (z > max_coordinate) z = max_coordinate;
  return z;
}

// Blurs both channels of the grid along one axis (cells `stride` apart, `length` per line),
// treating cells beyond the grid as empty.
void BlurAxis(Grid& grid, size_t stride, int length, std::vector<double>& line) {
  const size_t cell_count = static_cast<size_t>(grid.nx) * grid.ny * grid.nz;
  const size_t block = stride * length;
  line.resize(2 * static_cast<size_t>(length));
  double* cells = grid.cells.data();
  for (size_t outer = 0; outer < cell_count; outer += block) {
    for (size_t inner = 0; inner < stride; ++inner) {
      double* first = cells + 2 * (outer + inner);
      for (int i = 0; i < length; ++i) {
        line[2 * i] = first[2 * stride * i];
        line[2 * i + 1] = first[2 * stride * i + 1];
      }
      for (int i = 0; i < length; ++i) {
        double value = 0.0;
        double weight = 0.0;
        const int k_begin = std::max(-kPad, -i);
        const int k_end = std::min(kPad, length - 1 - i);
        for (int k = k_begin; k <= k_end; ++k) {
          value += kKernel[k + kPad] * line[2 * (i + k)];
          weight += kKernel[k + kPad] * line[2 * (i + k) + 1];
        }
        first[2 * stride * i] = value;
        first[2 * stride * i + 1] = weight;
      }
    }
  }
}

}  // namespace

BilateralArray2D::BilateralArray2D(int width, int height, double fill) {
  Resize(width, height, fill);
}

void BilateralArray2D::Resize(int width, int height, double fill) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  data_.assign(static_cast<size_t>(width_) * height_, fill);
}

void FastCrossBilateralFilter(const BilateralArray2D& input, const BilateralArray2D& base,
                              double sigma_space, double sigma_range, bool early_division,
                              BilateralArray2D& weight, BilateralArray2D& result) {
  const int w = input.width();
  const int h = input.height();
  if (base.width() != w || base.height() != h) {
    std::fprintf(stderr,
                 "FastCrossBilateralFilter: base of %d x %d does not match the input of %d x %d\n",
                 base.width(), base.height(), w, h);
    return;
  }
  if (!(sigma_space > 0) || !(sigma_range > 0) || !std::isfinite(sigma_space) ||
      !std::isfinite(sigma_range)) {
    std::fprintf(stderr, "FastCrossBilateralFilter: sigmas must be finite and positive\n");
    return;
  }

  // Extent of the base values (NaNs ignored; they land in the lowest range cell).
  double base_min = 0.0;
  double base_max = 0.0;
  bool have_base = false;
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      const double g = base(x, y);
      if (!(g == g)) continue;
      if (!have_base) {
        base_min = base_max = g;
        have_base = true;
      }
      base_min = std::min(base_min, g);
      base_max = std::max(base_max, g);
    }
  }

  // Grid extent in cells before padding: the largest rounded coordinate + 1 along each axis.
  const double cells_x = std::floor((w > 0 ? w - 1 : 0) / sigma_space + 0.5) + 1;
  const double cells_y = std::floor((h > 0 ? h - 1 : 0) / sigma_space + 0.5) + 1;
  const double cells_z = std::floor((base_max - base_min) / sigma_range + 0.5) + 1;
  if (!(cells_x * cells_y * cells_z <= static_cast<double>(kMaxCells))) {
    std::fprintf(stderr, "FastCrossBilateralFilter: grid too large for the given sigmas\n");
    return;
  }
  if (weight.width() != w || weight.height() != h) weight.Resize(w, h);
  if (result.width() != w || result.height() != h) result.Resize(w, h);
  if (w == 0 || h == 0) return;

  Grid grid;
  grid.nx = static_cast<int>(cells_x) + 2 * kPad;
  grid.ny = static_cast<int>(cells_y) + 2 * kPad;
  grid.nz = static_cast<int>(cells_z) + 2 * kPad;
  grid.cells.assign(2 * static_cast<size_t>(grid.nx) * grid.ny * grid.nz, 0.0);
  const int max_z = static_cast<int>(cells_z) - 1;

  // Splat: every pixel adds (value, 1) to its nearest cell. x outer, y inner: the arrays'
  // memory order.
  for (int x = 0; x < w; ++x) {
    const int ix = static_cast<int>(x / sigma_space + 0.5) + kPad;
    for (int y = 0; y < h; ++y) {
      const int iy = static_cast<int>(y / sigma_space + 0.5) + kPad;
      const double z = RangeCoordinate(base(x, y), base_min, sigma_range, max_z);
      const int iz = static_cast<int>(z + 0.5) + kPad;
      double* cell = grid.cells.data() + grid.Index(ix, iy, iz);
      cell[0] += input(x, y);
      cell[1] += 1.0;
    }
  }

  // Blur along x, y and range.
  std::vector<double> line;
  BlurAxis(grid, 1, grid.nx, line);
  BlurAxis(grid, static_cast<size_t>(grid.nx), grid.ny, line);
  BlurAxis(grid, static_cast<size_t>(grid.nx) * grid.ny, grid.nz, line);

  // Early division: each cell holds its normalised value from here on (0 where nothing reached).
  if (early_division) {
    for (size_t i = 0; i < grid.cells.size(); i += 2) {
      const double cell_weight = grid.cells[i + 1];
      grid.cells[i] = cell_weight > 0 ? grid.cells[i] / cell_weight : 0.0;
    }
  }

  // Slice: trilinear read-back at each pixel's own grid position. Weight is written before
  // result so that one array passed as both ends up holding the result.
  const size_t step_y = 2 * static_cast<size_t>(grid.nx);
  const size_t step_z = 2 * static_cast<size_t>(grid.nx) * grid.ny;
  for (int x = 0; x < w; ++x) {
    const double fx = x / sigma_space + kPad;
    const int x0 = std::min(static_cast<int>(fx), grid.nx - 2);
    const double ax = fx - x0;
    for (int y = 0; y < h; ++y) {
      const double fy = y / sigma_space + kPad;
      const int y0 = std::min(static_cast<int>(fy), grid.ny - 2);
      const double ay = fy - y0;
      const double fz = RangeCoordinate(base(x, y), base_min, sigma_range, max_z) + kPad;
      const int z0 = std::min(static_cast<int>(fz), grid.nz - 2);
      const double az = fz - z0;

      // value(c) = sum over the 8 corners of the trilinear weights times c.
      const double* c000 = grid.cells.data() + grid.Index(x0, y0, z0);
      double value = 0.0;
      double total = 0.0;
      for (int dz = 0; dz < 2; ++dz) {
        const double wz = dz ? az : 1.0 - az;
        for (int dy = 0; dy < 2; ++dy) {
          const double wyz = wz * (dy ? ay : 1.0 - ay);
          const double* c = c000 + dz * step_z + dy * step_y;
          value += wyz * ((1.0 - ax) * c[0] + ax * c[2]);
          total += wyz * ((1.0 - ax) * c[1] + ax * c[3]);
        }
      }
      if (!early_division) value = total > 0 ? value / total : 0.0;
      weight(x, y) = total;
      result(x, y) = value;
    }
  }
}
