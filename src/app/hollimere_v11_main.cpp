// hollimere-v11: segment-seeded flow for every consecutive pair of frames in a folder.
#include "app/front_ends.h"

int main(int argc, char** argv) {
  return HollimereFrontEndV11(argc, argv, SegmentSeededEstimator());
}
