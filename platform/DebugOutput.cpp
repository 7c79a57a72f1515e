#include "platform/DebugOutput.h"
#include "platform/Mutex.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {

namespace {

platform::Mutex& SinkMutex() {
  static auto* mu = new platform::Mutex;
  return *mu;
}

DebugOutputSink& Sink() {
  static auto* sink = new DebugOutputSink;
  return *sink;
}

void WriteAllOrGiveUp(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= size_t(n);
  }
}

}  // namespace

void OutputDebugString(std::string_view text) {
  std::lock_guard<platform::Mutex> g(SinkMutex());
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::string line(text);
  line += '\n';
  WriteAllOrGiveUp(STDERR_FILENO, line.data(), line.size());
}

void SetDebugOutputSink(DebugOutputSink sink) {
  std::lock_guard<platform::Mutex> g(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace platform
