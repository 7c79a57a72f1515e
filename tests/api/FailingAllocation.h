// Allocation failures on demand for the export tests: the test program
// replaces the global operator new (FailingAllocation.cpp), and a scope
// arms it on the calling thread only, so GoogleTest and other threads
// allocate as usual.
#pragma once
#include <cstdint>

namespace testalloc {

// While alive: the calling thread's allocations through operator new
// succeed `after` more times, then every one throws std::bad_alloc (the
// nothrow forms answer nullptr) until the scope ends.
class ScopedFailingAllocation {
public:
  explicit ScopedFailingAllocation(int64_t after = 0);
  ~ScopedFailingAllocation();
  ScopedFailingAllocation(const ScopedFailingAllocation&) = delete;
  ScopedFailingAllocation& operator=(const ScopedFailingAllocation&) = delete;

  // Allocations refused on this thread since the scope began.
  int64_t Refused() const;
};

}  // namespace testalloc
