#include "utils/circularBuffer/uint64.h"

#include <gtest/gtest.h>

namespace revozad::circularBuffer {
namespace {

TEST(BufferTest, StartsZeroedAndHeadLagsBySize) {
  Buffer ring(8);
  EXPECT_EQ(ring.Size(), 8u);
  // The first seven pushes leave the start value in the head slot.
  for (std::uint64_t i = 1; i <= 7; ++i) {
    ring.Push(i * 10);
    EXPECT_EQ(ring.Head(), 0u) << "after push " << i;
  }
  // From the eighth push on, Head is the sample pushed seven pushes earlier.
  for (std::uint64_t i = 8; i <= 30; ++i) {
    ring.Push(i * 10);
    EXPECT_EQ(ring.Head(), (i - 7) * 10) << "after push " << i;
  }
}

TEST(BufferTest, TinyRings) {
  Buffer one(1);
  one.Push(5);
  EXPECT_EQ(one.Head(), 5u);
  one.Push(6);
  EXPECT_EQ(one.Head(), 6u);

  Buffer none(0);  // taken as one slot
  EXPECT_EQ(none.Size(), 1u);
  none.Push(9);
  EXPECT_EQ(none.Head(), 9u);
}

}  // namespace
}  // namespace revozad::circularBuffer
