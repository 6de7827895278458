// stravelle: dense optical flow for every consecutive pair of frames in a folder.
#include <malloc.h>

#include "app/main_entry.h"
#include "estimator/fusion_estimator.h"

int main(int argc, char** argv) {
  // Every fusion move builds and frees a graph of a few hundred megabytes. Served from the heap
  // and kept there after release, those pages are reused by the next move instead of being mapped
  // and zeroed by the kernel again; the peak stays the same.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return RunMainEntry(
      argc, argv,
      [](const ImageB& img1, const ImageB& img2, const FusionEstimatorOptions& options, ImageF& u,
         ImageF& v) { return EstimateFlowWithFusion(img1, img2, options, u, v); });
}
