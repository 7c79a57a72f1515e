// The delivery test program's global operator new and delete: malloc and
// free, with the live bytes and their peak counted (HeapCount.h). Each
// block counts its usable size, the same at its allocation and its
// release. The aligned forms keep the library's own pair.
#include "HeapCount.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_heapLive{0};
std::atomic<size_t> g_heapPeak{0};

void CountHeapBlock(void* p) {
  if (!p) return;
  const size_t now = g_heapLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t seen = g_heapPeak.load(std::memory_order_relaxed);
  while (now > seen && !g_heapPeak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void* HeapAllocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  CountHeapBlock(p);
  return p;
}

void* HeapAllocateNoThrow(std::size_t size) noexcept {
  void* p = std::malloc(size ? size : 1);
  CountHeapBlock(p);
  return p;
}

void HeapFree(void* p) noexcept {
  if (!p) return;
  g_heapLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace heapcount {

size_t Live() { return g_heapLive.load(); }
size_t Peak() { return g_heapPeak.load(); }
void ResetPeak() { g_heapPeak.store(g_heapLive.load()); }

}  // namespace heapcount

void* operator new(std::size_t size) { return HeapAllocate(size); }
void* operator new[](std::size_t size) { return HeapAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return HeapAllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return HeapAllocateNoThrow(size); }
void operator delete(void* p) noexcept { HeapFree(p); }
void operator delete[](void* p) noexcept { HeapFree(p); }
void operator delete(void* p, std::size_t) noexcept { HeapFree(p); }
void operator delete[](void* p, std::size_t) noexcept { HeapFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { HeapFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { HeapFree(p); }
