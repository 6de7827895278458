// zenthar-v13: coarse-to-fine flow with filtered candidate fusion for every consecutive pair of
// frames in a folder.
#include <malloc.h>

#include "app/front_ends.h"
#include "estimator/filtered_fusion_estimator.h"

int main(int argc, char** argv) {
  // As in stravelle: the fusion moves' large graphs reuse the heap's pages from move to move.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  return ZentharFrontEndV13(argc, argv, EstimateFlowWithFusionFiltered);
}
