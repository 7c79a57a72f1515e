// The test program's global operator new and delete: malloc and free, with
// the refusals ScopedFailingAllocation arms. The array, sized and nothrow
// forms all come here; the aligned forms keep the library's own pair.
#include "FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

// -1: not armed; else allocations still granted before the refusals.
constinit thread_local int64_t tAllowance = -1;
constinit thread_local int64_t tRefused = 0;

// False when the armed thread has used up its allowance.
bool Granted() {
  if (tAllowance < 0) return true;
  if (tAllowance == 0) {
    ++tRefused;
    return false;
  }
  --tAllowance;
  return true;
}

void* Allocate(std::size_t size) {
  if (!Granted()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
  if (!Granted()) return nullptr;
  return std::malloc(size ? size : 1);
}

}  // namespace

namespace testalloc {

ScopedFailingAllocation::ScopedFailingAllocation(int64_t after) {
  tRefused = 0;
  tAllowance = after < 0 ? 0 : after;
}

ScopedFailingAllocation::~ScopedFailingAllocation() { tAllowance = -1; }

int64_t ScopedFailingAllocation::Refused() const { return tRefused; }

}  // namespace testalloc

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
