// A shared_ptr shared between threads, read and replaced whole.
#pragma once
#include <memory>
#include <mutex>

#include "platform/Mutex.h"

namespace platform {

// A shared_ptr read and replaced whole under a lock of the lock type: what
// std::atomic<std::shared_ptr> does with a spin lock of its own, which no
// fork handler can take. The value a store or exchange replaces is let go
// outside the lock.
template <class T>
class SharedSlot {
public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard<Mutex> hold(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard<Mutex> hold(mu_);
    value_.swap(value);
  }
  // Puts desired in when the slot holds expected; else expected gets what
  // it holds.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::lock_guard<Mutex> hold(mu_);
    if (value_ != expected) {
      expected = value_;
      return false;
    }
    value_.swap(desired);
    return true;
  }

private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace platform
