#include "BenchMain.h"
#include <cstdlib>
#include <cstring>

bool BenchSmoke() {
  const char* v = std::getenv("TOLVANE_BENCH_SMOKE");
  return v && std::strcmp(v, "1") == 0;
}

BENCHMARK_MAIN();
