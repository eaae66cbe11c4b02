// Tests of the overflow format's arithmetic (zq_overflow_format.h): the
// capacity of a rotation file, which the spill, the start-up and the state
// query all take from here, and the rotation's file numbers.
#include "storage/zq_overflow_format.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace {

TEST(OverflowFormatTest, RotationFileCapacityIsWholeSlotsFormedIn64Bits) {
  struct Case {
    const char* what;
    int32_t megabytes;
    int32_t queue_size;
    int64_t slots;  // expected capacity in slots of queue_size + 4 bytes
  } cases[] = {
      // 1,048,576 / (5 * 20,971) = 10.00...
      {"ten slots", 1, 20971, 10},
      {"two slots", 1, 104857, 2},
      {"default queue size", 50, 1048576, 10},
      {"small queue", 1, 1024, 204},
      // Less than one slot's worth (refused when a queue is opened, but a
      // header may hold it): one slot, so that a file can take a spill.
      {"below one slot", 1, 1000000, 1},
      // 5 x queue size beyond 32 bits. Formed in 32 bits the product wraps
      // to 205,032,704 and the file would get 25 slots (22.5 GB instead of
      // the 1,000 MB configured for it).
      {"product wraps to a positive 32-bit value", 5000, 900000000, 1},
      // The product wraps to a negative 32-bit value.
      {"product wraps negative", 2500, 500000000, 1},
      {"largest sizes", INT32_MAX, INT32_MAX - 124, 209715},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.slots * (static_cast<int64_t>(c.queue_size) + 4),
              ZqRotationFileCapacity(c.megabytes, c.queue_size));
  }
}

TEST(OverflowFormatTest, NoCapacityWithoutRotation) {
  EXPECT_EQ(0, ZqRotationFileCapacity(0, 1024)) << "single-file mode";
  EXPECT_EQ(0, ZqRotationFileCapacity(-1, 1024));
  EXPECT_EQ(0, ZqRotationFileCapacity(1, 0));
  EXPECT_EQ(0, ZqRotationFileCapacity(1, -5));
}

TEST(OverflowFormatTest, RotationFilesRunFromOneToFiveAndWrap) {
  const int32_t expected_next[] = {0, 2, 3, 4, 5, 1};
  for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
    EXPECT_TRUE(ZqIsRotationFile(i)) << i;
    EXPECT_EQ(expected_next[i], ZqNextRotationFile(i)) << i;
  }
  for (int32_t i : {0, -1, 6, INT32_MIN, INT32_MAX}) {
    EXPECT_FALSE(ZqIsRotationFile(i)) << i;
  }
}

}  // namespace
