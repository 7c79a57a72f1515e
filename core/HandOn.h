// The answer of a call that hands a message on to an account, a store, a
// queue or a walk: whether the copy was taken. The type is [[nodiscard]],
// so every routine that returns it has an answer that cannot be dropped:
// with warnings as errors a call whose answer is ignored does not compile.
// A copy not taken must reach the settle step (queued again with its try
// counted, or covered by a failure report), never read as delivered.
// Reading it as bool is explicit; a bool answer becomes one implicitly.
#pragma once
#include <type_traits>

class [[nodiscard]] THandOn {
public:
  // Only a bool converts (never a number or a pointer).
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  constexpr THandOn(B taken) : taken_(taken) {}  // NOLINT(google-explicit-constructor)

  constexpr bool Taken() const { return taken_; }
  constexpr explicit operator bool() const { return taken_; }
  // Folds another hand-on of the same message in: taken only when both were.
  constexpr void operator&=(THandOn other) { taken_ = taken_ && other.taken_; }
  friend constexpr bool operator==(THandOn a, bool taken) { return a.taken_ == taken; }

private:
  bool taken_;
};
