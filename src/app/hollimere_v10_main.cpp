// hollimere-v10: plain and segment-seeded flow for every consecutive pair of frames in a folder.
#include "app/front_ends.h"

int main(int argc, char** argv) {
  return HollimereFrontEndV10(argc, argv, SegmentSeededEstimator());
}
