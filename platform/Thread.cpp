#include "platform/Thread.h"

#include <unistd.h>

namespace platform {

uint32_t CurrentThreadId() { return uint32_t(::gettid()); }

}  // namespace platform
