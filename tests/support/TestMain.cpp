// Test entry: runs every test with a fixed time zone so local-time
// conversions give the same results on every machine, and without the
// machine's DNS servers and hosts file (a test names its own), so no test
// reaches the machine's resolver.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  setenv("TOLVANE_RESOLV_CONF", "/dev/null", 0);
  setenv("TOLVANE_HOSTS", "/dev/null", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
