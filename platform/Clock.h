// The one clock and sleeper of the process. Everything that reads the time
// or waits goes through here so tests can drive time by hand.
//
// Wall time is UTC microseconds since the Unix epoch; monotonic time is
// microseconds from an arbitrary start and never goes back. Deadlines,
// time-outs and cache ages use the monotonic clock.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/Mutex.h"

namespace platform {

class ClockSource {
public:
  virtual ~ClockSource() = default;
  virtual int64_t WallMicros() = 0;
  virtual int64_t MonotonicMicros() = 0;
  // Blocks the calling thread (or, for a fake clock, advances time).
  virtual void Sleep(int64_t micros) = 0;
};

// The clock in use. Thread-safe to call; the returned source lives until
// replaced.
ClockSource& Clock();

// Replaces the clock (tests). nullptr restores the system clock. The caller
// keeps ownership and keeps the source alive while it is installed.
void SetClock(ClockSource* source);

inline int64_t WallMicros() { return Clock().WallMicros(); }
inline int64_t MonotonicMicros() { return Clock().MonotonicMicros(); }
inline int64_t MonotonicMs() { return Clock().MonotonicMicros() / 1000; }
inline void SleepMs(int64_t ms) { Clock().Sleep(ms * 1000); }

// A clock for tests: time stands still until set or advanced; Sleep advances
// both clocks by the requested amount and returns at once.
class FakeClock : public ClockSource {
public:
  explicit FakeClock(int64_t wallMicros = 0, int64_t monotonicMicros = 1000000);
  int64_t WallMicros() override;
  int64_t MonotonicMicros() override;
  void Sleep(int64_t micros) override;
  void SetWall(int64_t wallMicros);
  void Advance(int64_t micros);  // both clocks
  int64_t Slept();               // total microseconds asked of Sleep

private:
  platform::Mutex mu_;
  int64_t wall_;
  int64_t mono_;
  int64_t slept_ = 0;
};

// Installs a fake clock for the lifetime of the object (tests).
class ScopedClock {
public:
  explicit ScopedClock(ClockSource& source) { SetClock(&source); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
