// Non-negative integers of any size over Crypto++, for the key numbers of
// RSA and the raw RSA operations on them.
//
// A BigInteger is a value: copies are independent, and the digits are wiped
// when a value is destroyed or overwritten, so secret numbers do not linger
// in freed memory. Nothing is shared; any thread may use its own values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class BigInteger {
public:
  // Zero.
  BigInteger();
  explicit BigInteger(uint64_t value);
  ~BigInteger();
  BigInteger(const BigInteger& other);
  BigInteger& operator=(const BigInteger& other);
  BigInteger(BigInteger&& other) noexcept;
  BigInteger& operator=(BigInteger&& other) noexcept;

  // The non-negative number whose base-256 digits are bytes, most
  // significant first (leading zero bytes allowed; empty gives zero).
  static BigInteger FromBytes(std::string_view bytes);

  // The value as base-256 digits, most significant first, without
  // leading zeros (zero gives one zero byte), then left-padded with zero
  // bytes to minLength when shorter.
  std::string ToBytes(size_t minLength = 0) const;

  // Upper-case hexadecimal without leading zeros ("0" for zero).
  std::string ToHex() const;

  // Number of significant bits (0 for zero).
  size_t BitCount() const;
  bool IsZero() const;

  // -1, 0 or 1 as this is less than, equal to or greater than other.
  int Compare(const BigInteger& other) const;
  friend bool operator==(const BigInteger& a, const BigInteger& b) { return a.Compare(b) == 0; }

  // base to the power exponent modulo modulus, in 0 .. modulus-1 (the raw
  // RSA operation). Zero, with ok false, when the modulus is zero. Not
  // constant-time.
  static BigInteger ModPow(const BigInteger& base, const BigInteger& exponent, const BigInteger& modulus,
                           bool* ok = nullptr);

  // The RSA private operation base^d mod p*q through the Chinese remainder
  // numbers of a key: two ModPow with dP mod p and dQ mod q, joined with
  // qInv (q^-1 mod p). Zero, with ok false, when p or q is zero.
  static BigInteger ModPowCRT(const BigInteger& base, const BigInteger& p, const BigInteger& q,
                              const BigInteger& dP, const BigInteger& dQ, const BigInteger& qInv,
                              bool* ok = nullptr);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
