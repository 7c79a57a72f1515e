/*
 * Fills buffers from getrandom, finishing with a clock-seeded mix if that call fails, and draws
 * bounded integers from four such bytes at a time.
 */
#include "platform/Random.h"

#include "platform/Clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

void RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // May deliver fewer bytes than asked, so each pass requests only the remainder.
    ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got > 0) {
      done += size_t(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (done == size) return;
  // Fallback: splitmix64 over the clock, the process id and a counter.
  static std::atomic<uint64_t> counter{0};
  // The counter gives threads that read identical clock values different seeds.
  uint64_t x = uint64_t(MonotonicMicros()) ^ uint64_t(WallMicros()) << 13 ^ uint64_t(::getpid()) << 40 ^
               counter.fetch_add(0x9E3779B97F4A7C15ull);
  // Resumes at done, keeping bytes the kernel already delivered.
  for (; done < size; ++done) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[done] = static_cast<unsigned char>(z ^ (z >> 31));
  }
}

uint32_t RandomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the distribution uniform.
  const uint32_t limit = uint32_t(-bound) % bound;  // 2^32 mod bound
  for (;;) {
    uint32_t v;
    RandomBytes(&v, sizeof v);
    // For bound 10 the limit is 6: rejecting 0 to 5 leaves 4294967290 values, exactly 429496729
    // per remainder.
    if (v >= limit) return v % bound;
  }
}

}  // namespace platform
