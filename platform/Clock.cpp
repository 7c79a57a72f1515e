#include "platform/Clock.h"
#include "platform/Mutex.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {

namespace {

class SystemClock : public ClockSource {
public:
  int64_t WallMicros() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  int64_t MonotonicMicros() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  void Sleep(int64_t micros) override {
    if (micros <= 0) return;
    timespec req{time_t(micros / 1000000), long(micros % 1000000) * 1000};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }
};

SystemClock g_system;
std::atomic<ClockSource*> g_clock{&g_system};

}  // namespace

ClockSource& Clock() { return *g_clock.load(std::memory_order_acquire); }

void SetClock(ClockSource* source) {
  g_clock.store(source ? source : &g_system, std::memory_order_release);
}

FakeClock::FakeClock(int64_t wallMicros, int64_t monotonicMicros)
    : wall_(wallMicros), mono_(monotonicMicros) {}

int64_t FakeClock::WallMicros() {
  std::lock_guard<platform::Mutex> g(mu_);
  return wall_;
}

int64_t FakeClock::MonotonicMicros() {
  std::lock_guard<platform::Mutex> g(mu_);
  return mono_;
}

void FakeClock::Sleep(int64_t micros) {
  if (micros <= 0) return;
  std::lock_guard<platform::Mutex> g(mu_);
  wall_ += micros;
  mono_ += micros;
  slept_ += micros;
}

void FakeClock::SetWall(int64_t wallMicros) {
  std::lock_guard<platform::Mutex> g(mu_);
  wall_ = wallMicros;
}

void FakeClock::Advance(int64_t micros) {
  std::lock_guard<platform::Mutex> g(mu_);
  wall_ += micros;
  mono_ += micros;
}

int64_t FakeClock::Slept() {
  std::lock_guard<platform::Mutex> g(mu_);
  return slept_;
}

}  // namespace platform
