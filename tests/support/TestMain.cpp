// Test entry: runs every test with a fixed time zone so local-time
// conversions give the same results on every machine, and never with the
// machine's DNS servers or hosts file, so no test reaches the machine's
// resolver. scripts/test.sh names a DNS server of its own on loopback in
// TOLVANE_RESOLV_CONF (an installation whose DNS server setting is empty
// takes it, as on a real machine); a run without it (a plain ctest) has no
// system DNS server at all. A test that needs other servers names its own.
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>

namespace {

// Sets name to value unless it holds a value already (an empty one counts
// as none: the readers would fall back to the machine's file).
void DefaultEnv(const char* name, const char* value) {
  const char* current = std::getenv(name);
  if (current == nullptr || *current == '\0') setenv(name, value, 1);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  DefaultEnv("TOLVANE_RESOLV_CONF", "/dev/null");
  DefaultEnv("TOLVANE_HOSTS", "/dev/null");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
