// The estimator variants as one table for the tests: each under its name with the front-end's
// values, called with the modes imode and omode.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "estimator/filtered_fusion_estimator.h"
#include "estimator/fusion_experiment_estimator.h"
#include "estimator/fusion_twins.h"
#include "estimator/occlusion_map_fusion.h"
#include "foundation/image.h"

// One estimator under test: a name and a call with the modes imode and omode.
struct Variant {
  // Find returns the first entry whose name equals the one asked for.
  const char* name;
  // Always takes the two frames, the output u and v, then imode and omode, whatever order the
  // wrapped function wants them in.
  std::function<bool(const ImageB&, const ImageB&, ImageF&, ImageF&, int imode, int omode)> run;
};

// The front-end's values of the filtered family's positional parameters.
inline const std::vector<Variant>& Variants() {
  // A function-local static, built once on the first call and shared by every later caller.
  static const std::vector<Variant> variants = {
      {"EstimateFlowWithFusionFiltered",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         // In this family omode comes before imode; the values after them are the front-end's
         // positional settings.
         return EstimateFlowWithFusionFiltered(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode,
                                               imode, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowFusionExperiment",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         return EstimateFlowFusionExperiment(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode, imode,
                                             0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowWithFusionEx",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         // After omode and imode come ani 1, pass 4, median 3 and an all-zero window, which this
         // variant reads as -50..50 both ways.
         return EstimateFlowWithFusionEx(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode, imode, 1,
                                         4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowMatchSeeded",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         // Takes no ratio. The weights are followed by pass_before and pass_after 4, imode, omode,
         // corners 1, ani 1, range 40 and the spare value, which is never read.
         return EstimateFlowMatchSeeded(a, b, u, v, 0.1f, 0.9f, 8.0f, 3.0f, 4, 4, imode, omode, 1,
                                        1, 40.0f, 0);
       }},
      {"EstimateFlowFusionWarping",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         return EstimateFlowFusionWarping(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode, imode,
                                          0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowFusionWarping2",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         return EstimateFlowFusionWarping2(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode, imode,
                                           0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowFusionOcclusionMap",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         return EstimateFlowFusionOcclusionMap(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode,
                                               imode, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowFusionOcclusionMapCopy",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         // Called with the same values as the occlusion-map entry above.
         return EstimateFlowFusionOcclusionMapCopy(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode,
                                                   imode, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
      {"EstimateFlowFusionAdaptiveWeights",
       [](const ImageB& a, const ImageB& b, ImageF& u, ImageF& v, int imode, int omode) {
         return EstimateFlowFusionAdaptiveWeights(a, b, u, v, 1.7f, 0.1f, 0.9f, 8.0f, 3.0f, omode,
                                                  imode, 0.1, 0.1, 0.01, 1, 4, 3, 0, 0, 0, 0);
       }},
  };
  return variants;
}

// Linear search over the table by string equality.
inline const Variant& Find(const std::string& name) {
  for (const Variant& v : Variants()) {
    if (name == v.name) return v;
  }
  // An unknown name records a non-fatal failure and returns this entry, whose run is empty;
  // invoking it throws std::bad_function_call.
  static const Variant none{"none", nullptr};
  ADD_FAILURE() << "no variant " << name;
  return none;
}
