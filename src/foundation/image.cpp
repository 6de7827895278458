#include "foundation/image.h"

#include <new>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "foundation/input_files.h"
#include "foundation/whole_file_writes.h"

namespace {

// Frames are 8-bit with one or three channels whatever the file holds: 16-bit files are scaled
// down and alpha is dropped, so no caller reads bytes of another layout.
cv::Mat DecodeFrame(const std::string& path, int flags) {
  const int mode = flags == kColor ? (cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION)
                                   : (cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION);
  cv::Mat picture = cv::imread(path, mode);
  if (picture.empty()) return picture;
  if (picture.depth() != CV_8U) {
    const double scale = picture.depth() == CV_16U ? 1.0 / 257.0 : 1.0;
    cv::Mat converted;
    picture.convertTo(converted, CV_8U, scale);
    picture = converted;
  }
  if (picture.channels() == 4) {
    cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
  } else if (picture.channels() == 2) {
    cv::Mat first;
    cv::extractChannel(picture, first, 0);
    picture = first;
  }
  return picture;
}

// DecodeFrame of a regular file (a FIFO or device named like a frame would block the decoder or
// feed it without end); a decoder error or an allocation failure gives an empty picture, the
// latter with *out_of_memory set (when given).
cv::Mat LoadFrame(const std::string& path, int flags, bool* out_of_memory) {
  if (out_of_memory != nullptr) *out_of_memory = false;
  if (!IsRegularFile(path)) return cv::Mat();
  bool no_memory = false;
  try {
    return DecodeFrame(path, flags);
  } catch (const cv::Exception& error) {
    no_memory = error.code == cv::Error::StsNoMem;
  } catch (const std::bad_alloc&) {
    no_memory = true;
  }
  if (out_of_memory != nullptr) *out_of_memory = no_memory;
  return cv::Mat();
}

}  // namespace

template <typename T>
Image<T>::Image(const std::string& path, int flags, bool* out_of_memory) {
  Attach(LoadFrame(path, flags, out_of_memory));
}

template <typename T>
Image<T>::Image(int w, int h, int depth, int channels) {
  Allocate(w, h, depth, channels);
}

template <typename T>
Image<T>::Image(int w, int h, int channels) {
  Allocate(w, h, kDepth, channels);
}

template <typename T>
Image<T> Image<T>::Rounded(float w, float h, int channels) {
  return Image(static_cast<int>(w + 0.5f), static_cast<int>(h + 0.5f), channels);
}

template <typename T>
void Image<T>::Attach(cv::Mat picture) {
  holder_.reset();
  if (picture.empty()) return;
  holder_ = std::make_shared<ImageHolder>();
  holder_->picture = picture;
}

template <typename T>
void Image<T>::ReplaceIpl(cv::Mat picture) {
  if (!holder_) {
    Attach(picture);
    return;
  }
  holder_->picture = picture;
  holder_->roi = cv::Rect();
}

template <typename T>
void Image<T>::Allocate(int w, int h, int depth, int channels) {
  if (w == 0 || h == 0) return;
  if (holder_ && Width() == w && Height() == h && Depth() == depth && Channels() == channels) {
    return;
  }
  Attach(cv::Mat::zeros(h, w, CV_MAKETYPE(depth, channels)));
}

template <typename T>
Image<T> Image<T>::Clone() const {
  Image copy;
  if (!holder_) return copy;
  if (Depth() == kDepth) {
    copy.Attach(holder_->picture.clone());
  } else {
    cv::Mat converted;
    holder_->picture.convertTo(converted, kDepth);
    copy.Attach(converted);
  }
  return copy;
}

template <typename T>
Image<T> Image<T>::CloneSameDepth() const {
  Image copy;
  if (holder_) copy.Attach(holder_->picture.clone());
  return copy;
}

template <typename T>
void Image<T>::Resize(int w, int h) {
  cv::Mat resized(h, w, holder_->picture.type());
  cv::resize(holder_->picture, resized, resized.size(), 0, 0, cv::INTER_LINEAR);
  ReplaceIpl(resized);
}

template <typename T>
void Image<T>::Scale(float factor) {
  Resize(static_cast<int>(Width() * factor), static_cast<int>(Height() * factor));
}

template <typename T>
cv::Mat Image<T>::RoiMat() const {
  if (holder_->roi.area() == 0) return holder_->picture;
  return holder_->picture(holder_->roi);
}

template <typename T>
void Image<T>::SetRoi(int x, int y, int w, int h) {
  holder_->roi = cv::Rect(x, y, w, h) & cv::Rect(0, 0, Width(), Height());
}

template <typename T>
void Image<T>::ResetRoi() {
  holder_->roi = cv::Rect();
}

template <typename T>
bool Image<T>::Encode(const std::string& path, std::vector<unsigned char>* bytes) const {
  if (!holder_) return false;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  try {
    return cv::imencode(path.substr(dot), holder_->picture, *bytes);
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <typename T>
bool Image<T>::Save(const std::string& path) const {
  // Encoded in memory by the extension's encoder, then written atomically: the name holds the
  // former file or the whole picture, and a link planted at the name is replaced.
  std::vector<uchar> bytes;
  if (!Encode(path, &bytes)) return false;
  return WriteBytesAtomically(path, bytes.data(), bytes.size());
}

template class Image<float>;
template class Image<uint8_t>;
template class Image<int32_t>;
template class Image<int16_t>;
template class Image<double>;

ImageF FilledImage(int w, int h, float value) {
  ImageF picture(w, h, 1);
  picture.Mat().setTo(value);
  return picture;
}
