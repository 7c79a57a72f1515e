// The points of the bulk-message hash test at the edges of their range.
#include <gtest/gtest.h>

#include <cstdint>

#include "filtering/classifiers/BulkHash.h"

namespace bulk_hash_test {

TEST(SpamHashPoints, TruncatedHundredthsWithinRange) {
  struct Case {
    int64_t count;
    int32_t threshold;
    double score;
    int32_t points;
  } cases[] = {
      {8, 8, 3, 300},
      {9, 8, 3, 412},  // 412.5
      {10, 8, 3, 550},
      {1, 1, 0, 0},
      {12, 10, -1, 140},  // 0.2 x 12 - 1
      {3, 4, 0, -75},     // below the threshold the ratio is negative
      // No ratio without a positive threshold: the score alone.
      {5, 0, 2.5, 250},
      {5, -3, 2.5, 250},
      {0, 0, 0, 0},
      // Far beyond the threshold the points stop at the limit of 32 bits.
      {2147483647, 1, 3, INT32_MAX},
      {2147483647, 1, -1e300, INT32_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SpamHashPoints(c.count, c.threshold, c.score), c.points)
        << c.count << " " << c.threshold << " " << c.score;
}

}  // namespace bulk_hash_test
