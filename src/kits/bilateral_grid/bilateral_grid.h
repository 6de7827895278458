// Bilateral grid: the fast approximation of the cross (joint) bilateral filter.
//
// The input values are splatted into a grid downsampled by sigma_space in x and y and by
// sigma_range along the base (guide) value, each pixel adding (value, 1) to its nearest cell.
// The grid is blurred along its three axes with the finite kernel [1 4 6 4 1] / 16 (a Gaussian of
// one cell), and read back at every pixel by trilinear interpolation. The cost is linear in the
// pixel count plus the grid size, so it does not grow with sigma_space.
//
// The result is the normalised filter: a weighted average of the input whose weights fall off
// with the spatial distance on the scale sigma_space and with the base difference on the scale
// sigma_range. Where no input reaches a pixel the result is exactly 0, and an input that is 0
// throughout a pixel's reach gives exactly 0 there.
#pragma once

#include <cstddef>
#include <vector>

// A width x height array of doubles stored column by column: (x, y) lies at y + x * height.
class BilateralArray2D {
 public:
  BilateralArray2D() = default;
  // Filled with `fill`; negative sizes are taken as 0.
  BilateralArray2D(int width, int height, double fill = 0.0);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

  double& operator()(int x, int y) { return data_[y + static_cast<size_t>(x) * height_]; }
  double operator()(int x, int y) const { return data_[y + static_cast<size_t>(x) * height_]; }
  double* data() { return data_.data(); }
  const double* data() const { return data_.data(); }

  // Resizes to width x height filled with `fill`.
  void Resize(int width, int height, double fill = 0.0);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<double> data_;
};

// Cross bilateral filter of `input` guided by `base` (same size). sigma_space in pixels,
// sigma_range in base units, both finite and positive.
//
// early_division: divide the blurred grid's values by its weights before the read-back and
// interpolate the normalised values (true), or interpolate values and weights and divide per
// pixel (false). Either way `result` receives the normalised filtered value and `weight` the
// interpolated grid weight (the filter's total weight at that pixel, in pixels). Both outputs
// are resized to the input's size when they differ. Any of the arrays may be the same object
// (the program passes one array as weight and result: it ends up holding the result).
//
// On bad arguments (sizes differ, sigmas not positive, a grid of more than 2^27 cells for the
// given sigmas) a message goes to standard error and the outputs are left untouched. A failed
// allocation throws std::bad_alloc, as everywhere in the program: allocation failures travel as
// that exception to the loop over frame pairs, which skips the pair.
void FastCrossBilateralFilter(const BilateralArray2D& input, const BilateralArray2D& base,
                              double sigma_space, double sigma_range, bool early_division,
                              BilateralArray2D& weight, BilateralArray2D& result);
