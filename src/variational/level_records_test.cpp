/*
 * Checks the slot arithmetic of level_records.h against literal tables, and how the records hold
 * their handles: a default-built record holds only empty handles, a member-wise copy shares each
 * picture until EnsureSize with a new size detaches the copy's handle, and destroying a copy drops
 * only its own references.
 */
#include "variational/level_records.h"

#include <gtest/gtest.h>

TEST(LevelRecordsTest, SlotMapMatchesTheLayout) {
  // Row e, column k holds 3 * e + k, so J13 (e = 3) of channel 2 is slot 11; the gradient table
  // below holds 18 + 2 * e + c, so J13 of component 1 is slot 25.
  const int brightness[6][3] = {{0, 1, 2},   {3, 4, 5},    {6, 7, 8},
                                {9, 10, 11}, {12, 13, 14}, {15, 16, 17}};
  const int gradient[6][2] = {{18, 19}, {20, 21}, {22, 23}, {24, 25}, {26, 27}, {28, 29}};
  for (int e = 0; e < 6; ++e) {
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(BrightnessSlot(static_cast<TensorEntry>(e), k), brightness[e][k]);
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(GradientSlot(static_cast<TensorEntry>(e), c), gradient[e][c]);
  }
  EXPECT_EQ(kSlotJ33, 15);
  EXPECT_EQ(kSlotGradJ33, 28);
  EXPECT_EQ(kSlotStructXX, 30);
  EXPECT_EQ(kSlotStructYY, 31);
  EXPECT_EQ(kSlotStructXY, 32);
  EXPECT_EQ(kSlotDiffusion11, 33);
  EXPECT_EQ(kSlotDiffusion22, 34);
  EXPECT_EQ(kSlotDiffusion12x2, 35);
}

TEST(LevelRecordsTest, ConstructedRecordsHoldOnlyEmptyHandles) {
  DataTermRecord record;
  EXPECT_EQ(record.ChannelCount, 0);
  for (int s = 0; s < kSlotCount; ++s) EXPECT_TRUE(record.Slot[s].Empty()) << s;
  DerivativeSet set;
  EXPECT_EQ(set.ChannelCount, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(set.FirstChannel[k].Empty());
    EXPECT_TRUE(set.SecondChannelDy[k].Empty());
  }
  EXPECT_TRUE(set.SecondGrayDy.Empty());
  WeightTriple weights;
  EXPECT_TRUE(weights.DataWeight.Empty());
  EXPECT_TRUE(weights.SmoothWeight.Empty());
}

TEST(LevelRecordsTest, CopySharesPicturesUntilASlotIsResized) {
  DataTermRecord source;
  source.ChannelCount = 1;
  source.Hx = 2.0;
  source.Slot[kSlotJ11].EnsureSize(4, 3);
  source.Slot[kSlotStructXX].EnsureSize(4, 3);

  DataTermRecord copy = source;
  EXPECT_EQ(copy.ChannelCount, 1);
  EXPECT_EQ(copy.Hx, 2.0);
  *copy.Slot[kSlotJ11].PixelPtr(2, 1) = 7.0f;
  EXPECT_EQ(source.Slot[kSlotJ11].PixelAt(2, 1), 7.0f);

  // The new width gives the copy a fresh picture: the source keeps its 4 x 3 picture and its zero
  // at (0, 0), while the J11 slot, never resized, still shares.
  copy.Slot[kSlotStructXX].EnsureSize(5, 3);
  *copy.Slot[kSlotStructXX].PixelPtr(0, 0) = 3.0f;
  EXPECT_EQ(source.Slot[kSlotStructXX].Width(), 4);
  EXPECT_EQ(source.Slot[kSlotStructXX].PixelAt(0, 0), 0.0f);
  EXPECT_TRUE(copy.Slot[kSlotJ11].SharesWith(source.Slot[kSlotJ11]));
}

TEST(LevelRecordsTest, DestroyingACopyKeepsSharedPicturesAlive) {
  WeightTriple weights;
  {
    WeightTriple copy;
    copy.SmoothWeight.EnsureSize(2, 2);
    *copy.SmoothWeight.PixelPtr(1, 1) = 5.0f;
    // Assignment shares the picture, so two handles count it; leaving the scope releases the
    // copy's reference, and the pixel survives with a count of 1.
    weights = copy;
    EXPECT_EQ(weights.SmoothWeight.RefCount(), 2);
  }
  EXPECT_EQ(weights.SmoothWeight.RefCount(), 1);
  EXPECT_EQ(weights.SmoothWeight.PixelAt(1, 1), 5.0f);
}
