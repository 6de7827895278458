#include "variational/multigrid_variants.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

using ResizeFunction = void (*)(const FlowField&, FlowField&);

// The copies of the flow field's area resampling: each writes the area means of u and of v into
// the destination's own pictures (every sharer sees them), at the destination's size, unscaled.
TEST(ResizeFlowFieldAreaTest, CopiesResampleBothComponentsIntoTheDestination) {
  const struct {
    const char* name;
    ResizeFunction resize;
  } cases[] = {{"ResizeFlowFieldArea", ResizeFlowFieldArea},
               {"ResizeFlowFieldAreaCopy", ResizeFlowFieldAreaCopy},
               {"ResizeFlowFieldAreaCopy2", ResizeFlowFieldAreaCopy2}};
  // u(x, y) = x + 4 y and v = -2 u on 4 x 4: the 2 x 2 block means are x + 0.5 + 4 (y + 0.5)
  // over the block's first pixel (x, y).
  FlowField source{ImageF(4, 4), ImageF(4, 4)};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      source.U.Row(y)[x] = static_cast<float>(x + 4 * y);
      source.V.Row(y)[x] = -2.0f * (x + 4 * y);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowField destination{ImageF(2, 2), ImageF(2, 2)};
    const ImageF u_sharer = destination.U;
    c.resize(source, destination);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        const float mean = 2 * x + 0.5f + 4 * (2 * y + 0.5f);
        EXPECT_EQ(u_sharer.Row(y)[x], mean) << x << "," << y;
        EXPECT_EQ(destination.V.Row(y)[x], -2.0f * mean) << x << "," << y;
      }
    }
    EXPECT_EQ(source.U.Row(3)[3], 15.0f);  // the source is only read
  }
}

}  // namespace
