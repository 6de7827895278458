// The memory a pair's estimate (and a flow written at a size of its own) may take, measured
// against the machine before any work, and the runner that turns an allocation failure into a
// message instead of an abort.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Peak memory of one pair's estimate: kEstimateBytesPerPixel per pixel of the frame on top of
// kEstimateBaseBytes. Measured as the peak resident size of stravelle on colour pairs at its
// default settings (320 x 240: 181 MB, 584 x 388: 405 MB, 1168 x 776: 1499 MB; occlusion
// handling and the small-motion preset add about 1%): 1570 to 1690 bytes more per added pixel,
// rounded up so that the estimate lies above every measurement.
constexpr double kEstimateBytesPerPixel = 1700.0;
constexpr double kEstimateBaseBytes = 64.0 * 1024 * 1024;

// The bytes a w x h pair's estimate is expected to need at its peak.
double EstimateMemoryBytes(int width, int height);

// Peak memory of a flow made at a size of its own (resized from the estimate) and written with
// its colour picture, per pixel of that size: its two components, their resized copies, the
// file's rows and the picture. Measured as the peak resident size of EstimateAtSize from
// 320 x 240 frames: 21 bytes more per added pixel from 1000 x 1000 to 2000 x 2000, 24 from
// 2000 x 2000 to 3000 x 3000; rounded up.
constexpr double kFlowOutputBytesPerPixel = 32.0;

// The machine's physical memory in bytes; 0 when the system does not say. A test seam may set it
// (SetPhysicalMemoryForTests), so that a refusal's figures are the same on every machine.
std::uint64_t PhysicalMemoryBytes();

// From now on PhysicalMemoryBytes() gives `bytes` (0: the machine's own again). Set once at a
// program's start, before its threads.
void SetPhysicalMemoryForTests(std::uint64_t bytes);

// The figures of a refused need and of the room it would have had, in megabytes: the need
// rounded up and the room rounded down, so that a need refused always shows as more than its
// room. Whole megabytes while a double holds them exactly; beyond 2^53 megabytes, three
// significant digits ("1.53e+19").
std::string MegabytesNeeded(double bytes);
std::string MegabytesOfRoom(double bytes);

// True when a flow of out_w x out_h, made from the estimate of a frame_w x frame_h pair and
// written with its picture, fits the physical memory beside that estimate (or the memory is
// unknown). Otherwise prints "<caller>: a <out_w> x <out_h> flow with its picture needs about <n>
// MB, more than the <m> MB that the estimate of the <frame_w> x <frame_h> frames leaves of the
// memory of this machine" and returns false.
[[nodiscard]] bool CheckFlowOutputMemory(int out_w, int out_h, int frame_w, int frame_h,
                                         const char* caller);

// True when a w x h pair's estimate fits the physical memory (or the memory is unknown).
// Otherwise prints "<caller>: a <w> x <h> frame needs about <n> MB to estimate, more than the
// <m> MB of memory of this machine" and returns false.
[[nodiscard]] bool CheckEstimateMemory(int width, int height, const char* caller);

// Runs `work` and turns an allocation failure inside it (std::bad_alloc, or OpenCV's
// out-of-memory error) into false with the line "<caller>: out of memory while <what>"; any
// other OpenCV error gives "<caller>: <what> failed: <OpenCV's message>" and false. Returns
// true when `work` returned normally.
[[nodiscard]] bool RunCatchingAllocationFailures(const std::function<void()>& work,
                                                 const std::string& what, const char* caller);
