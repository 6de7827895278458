// brevikor: patch nearest-neighbour flow for every consecutive pair of frames in a folder.
#include "app/front_ends.h"
#include "fusion/patch_flow.h"

int main(int argc, char** argv) {
  return BrevikorFrontEnd(argc, argv, ComputePatchMatchInitialFlow);
}
