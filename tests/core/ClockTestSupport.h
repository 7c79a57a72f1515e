// Times for the tests that run on a fake clock: one second in the clock's
// microseconds, and the wall time of a day count.
#pragma once
#include <cmath>
#include <cstdint>

namespace clocktest {

inline constexpr int64_t kSecond = 1000000;

// Wall time (UTC microseconds) of a day count; the tests run with TZ=UTC.
inline int64_t WallOf(double days) { return int64_t(std::llround((days - 25569.0) * 86400.0 * 1e6)); }

}  // namespace clocktest
