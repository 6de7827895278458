// The initial patch flow's earlier tuning, beside ComputePatchMatchInitialFlow (patch_flow.h); the
// program does not run it.
#pragma once

#include "foundation/image.h"

// An earlier tuning of the same pipeline that prints timings ("PM Time: ", "MED Time: ",
// "Filter Time: ", "PreFlow Time: ", "Flow Time: ", each with the seconds, "s" and a line end) to
// standard output and shows the flow in debug windows (when windows are on): maxError 3.0, fixed
// sigmaSpace 51 and sigmaRange 25/255 narrowed to float (0.09803921729326248).
bool ComputePatchMatchInitialFlowTimed(const ImageB& img1, const ImageB& img2, ImageF& u, ImageF& v,
                                       float dataWeight, float gradientWeight, float smoothWeight);
