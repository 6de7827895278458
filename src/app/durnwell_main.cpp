// durnwell: plain coarse-to-fine flow for every consecutive pair of frames in a folder.
#include "app/front_ends.h"
#include "estimator/plain_estimators.h"

int main(int argc, char** argv) { return DurnwellFrontEnd(argc, argv, EstimateFlowCoarseToFine); }
