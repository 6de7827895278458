// stravelle: dense optical flow for every consecutive pair of frames in a folder.
#include "app/main_entry.h"
#include "estimator/fusion_estimator.h"

int main(int argc, char** argv) { return RunMainEntry(argc, argv, EstimateFlowWithFusion); }
