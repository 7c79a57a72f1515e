// The delivery test program's count of the heap it uses: the global
// operator new and delete (HeapCount.cpp) keep the bytes allocated now and
// the most since the last reset, over every thread. A session's peak above
// what was allocated before it is what it held at most, however a server
// cut its replies; tests compare it with a reply's budget.
#pragma once
#include <cstddef>

namespace heapcount {

// The bytes allocated through operator new and not yet freed.
size_t Live();
// The most Live was since the last ResetPeak (which sets it to Live).
size_t Peak();
void ResetPeak();

}  // namespace heapcount
