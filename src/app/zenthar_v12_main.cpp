// zenthar-v12: coarse-to-fine flow with candidate fusion for every consecutive pair of frames in a
// folder.
#include <malloc.h>

#include "app/front_ends.h"
#include "estimator/fusion_estimator.h"

int main(int argc, char** argv) {
  // As in stravelle: the fusion moves' large graphs reuse the heap's pages from move to move.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return ZentharFrontEndV12(
      argc, argv,
      [](const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v, float wt_color,
         float wt_grad, float wt_smooth, float wt_fuse, int pass_before, int pass_after, int imode,
         int omode, int corners, int ani, float range, int spare) {
        return EstimateFlowWithFusion(img1, img2, u, v, wt_color, wt_grad, wt_smooth, wt_fuse,
                                      pass_before, pass_after, imode, omode, corners, ani, range,
                                      spare);
      });
}
