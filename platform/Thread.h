// The calling thread's identity as the operating system numbers it.
#pragma once
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid); never 0.
uint32_t CurrentThreadId();

}  // namespace platform
