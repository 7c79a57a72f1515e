// Test entry: runs every test with a fixed time zone so local-time
// conversions give the same results on every machine.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
