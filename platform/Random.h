// Random bytes from the kernel's generator, for identifiers and unique
// names that must not be guessed.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Fills buffer with size bytes from getrandom. When the kernel's generator
// cannot answer (it never fails once seeded), the bytes come from a
// time-and-counter mix instead, so the call always fills the buffer.
void RandomBytes(void* buffer, size_t size);

// A uniformly distributed number in [0, bound); 0 when bound is 0.
uint32_t RandomBelow(uint32_t bound);

}  // namespace platform
