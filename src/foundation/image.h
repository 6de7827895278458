// Image: a value handle to a shared, reference-counted picture, and FlowField, a pair of them.
//
// Every picture, flow component, weight map and mask of the system lives in an Image<T>. Copying
// a handle shares the picture (a pixel written through one handle is seen through every sharer);
// the picture is freed when its last handle lets go. The sharing rules:
//   - operator= re-points the assigned handle only; other sharers keep the old picture.
//   - Allocate / EnsureSize give the handle a fresh zeroed picture of its own whenever width,
//     height, channel count or depth differ, and leave former sharers untouched; a handle that
//     already matches keeps its picture, contents and sharers.
//   - ReplaceIpl, Resize, Scale, SetRoi and ResetRoi change the picture for every sharer.
//   - Attach gives this handle a new holder; its former sharers keep the old picture.
//
// Samples are interleaved: (x, y, c) lies at data + y * step + (x * channels + c) * sizeof(T).
// Rows are addressed through the row step, never through the width. Pixel access does no bounds
// or emptiness checks; callers guarantee 0 <= x < width, 0 <= y < height, 0 <= c < channels.
//
// T fixes the depth of the pictures the handle creates: float (CV_32F), uint8_t (CV_8U),
// int32_t (CV_32S), int16_t (CV_16S), double (CV_64F).
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Heap record shared by every handle of one picture. The shared_ptr's count is the reference
// count; `roi` is the region set by SetRoi (empty when none), seen by every sharer.
struct ImageHolder {
  cv::Mat picture;
  cv::Rect roi;
  // References taken by Image::AddRef and not yet given back by Image::DecRef.
  std::vector<std::shared_ptr<ImageHolder>> added_references;
};

// How a file constructor decodes the file.
//   kAsStored (-1): 8-bit, as stored: one channel for grey files, three for colour ones.
//   kColor (1):     8-bit, always three channels (BGR).
enum ImageLoadFlags : int { kAsStored = -1, kColor = 1 };

template <typename T>
class Image {
 public:
  // The OpenCV depth of the pictures this handle type creates.
  static constexpr int kDepth = cv::DataType<T>::depth;

  // Empty handle.
  Image() = default;
  // Shares `other`'s picture.
  Image(const Image& other) = default;
  // Loads a file (kAsStored or kColor); a file that cannot be read, or a path that is no regular
  // file (a FIFO or device is never opened), leaves the handle empty, without a message. When
  // given, *out_of_memory tells whether an empty handle comes from memory running out while the
  // file was decoded (rather than from the file).
  Image(const std::string& path, int flags, bool* out_of_memory = nullptr);
  // Zeroed picture of w x h with the given OpenCV depth and channel count; empty when w or h is 0.
  Image(int w, int h, int depth, int channels);
  // Zeroed picture of w x h of T's depth; the defaults give an empty handle.
  explicit Image(int w, int h = 0, int channels = 1);
  // As above with each size first rounded as (int)(s + 0.5).
  static Image Rounded(float w, float h, int channels = 1);
  ~Image() = default;

  // Drops this handle's reference and shares `other`'s picture. Self-assignment keeps the picture.
  Image& operator=(const Image& other) = default;

  // Drops this handle's reference (the last one frees the picture); the handle ends empty.
  void Release() { holder_.reset(); }
  // The bare reference steps. AddRef adds one reference to the picture, if there is one. DecRef
  // drops one: a reference added by AddRef when any is left (the handle keeps the picture), else
  // this handle's own, as Release does (freeing the picture when it was the last).
  void AddRef() {
    if (holder_) holder_->added_references.push_back(holder_);
  }
  void DecRef() {
    if (!holder_) return;
    if (holder_->added_references.empty()) {
      holder_.reset();
    } else {
      holder_->added_references.pop_back();
    }
  }
  // Takes ownership of `picture` in a new holder (an empty picture leaves the handle empty).
  // Former sharers keep the old picture.
  void Attach(cv::Mat picture);
  // Replaces the picture inside the shared holder: every sharer sees `picture`. On an empty
  // handle it creates a holder.
  void ReplaceIpl(cv::Mat picture);

  // Gives the handle a zeroed w x h picture of `depth` and `channels`, unless w or h is 0 or the
  // handle already holds a picture of exactly that size, depth and channel count.
  void Allocate(int w, int h, int depth, int channels);
  // Allocate with T's depth: how functions size their output handles.
  void EnsureSize(int w, int h, int channels = 1) { Allocate(w, h, kDepth, channels); }

  // Deep copy of T's depth with the same size and channels (empty for an empty handle).
  Image Clone() const;
  // Deep copy keeping the source's own depth and channel count.
  Image CloneSameDepth() const;

  // Bilinear resize of the shared picture to w x h (every sharer sees it). Needs a picture.
  void Resize(int w, int h);
  // Resize to ((int)(width * factor), (int)(height * factor)). Needs a picture.
  void Scale(float factor);

  int Width() const { return holder_ ? holder_->picture.cols : 0; }
  int Height() const { return holder_ ? holder_->picture.rows : 0; }
  int Channels() const { return holder_ ? holder_->picture.channels() : 0; }
  int Depth() const { return holder_ ? holder_->picture.depth() : -1; }
  bool Empty() const { return holder_ == nullptr; }
  // Handles sharing this picture (0 for an empty handle).
  long RefCount() const { return holder_.use_count(); }
  bool SharesWith(const Image& other) const {
    return holder_ != nullptr && holder_ == other.holder_;
  }

  // The whole picture, for handing to OpenCV calls; null for an empty handle.
  cv::Mat* Ipl() const { return holder_ ? &holder_->picture : nullptr; }
  // The whole picture (needs a non-empty handle).
  cv::Mat& Mat() const { return holder_->picture; }
  // The region set by SetRoi, or the whole picture when none is set.
  cv::Mat RoiMat() const;

  // First sample of row y.
  T* Row(int y) const { return holder_->picture.template ptr<T>(y); }
  T* PixelPtr(int x, int y, int c = 0) const {
    return reinterpret_cast<T*>(holder_->picture.data + y * holder_->picture.step[0]) +
           x * holder_->picture.channels() + c;
  }
  T PixelAt(int x, int y, int c = 0) const { return *PixelPtr(x, y, c); }

  // Region seen by every sharer through RoiMat.
  void SetRoi(int x, int y, int w, int h);
  void ResetRoi();

  // Writes the picture; the format follows the extension. The file is encoded in memory and
  // written to a temporary file in the target folder that is renamed over `path`, so `path`
  // holds the former file or the whole picture and a link standing at `path` is replaced, not
  // followed. Returns false on failure, without a message (never throws).
  bool Save(const std::string& path) const;
  // The bytes Save would write to `path`: the picture encoded by the encoder of path's
  // extension. False when there is no picture, no extension or the encoder fails (never throws).
  [[nodiscard]] bool Encode(const std::string& path, std::vector<unsigned char>* bytes) const;

 private:
  std::shared_ptr<ImageHolder> holder_;
};

using ImageF = Image<float>;
using ImageB = Image<uint8_t>;
using ImageI = Image<int32_t>;
using ImageS = Image<int16_t>;
using ImageD = Image<double>;

extern template class Image<float>;
extern template class Image<uint8_t>;
extern template class Image<int32_t>;
extern template class Image<int16_t>;
extern template class Image<double>;

// A new one-channel w x h float picture with every pixel `value`.
ImageF FilledImage(int w, int h, float value);

// A dense flow: horizontal (U) and vertical (V) displacement in pixels, one-channel float
// pictures of one size. Copying shares both; destruction releases V first, then U.
struct FlowField {
  ImageF U;
  ImageF V;
};
