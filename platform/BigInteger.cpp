// Big integers over Crypto++'s Integer, kept behind a small value type so
// that no other folder includes Crypto++. Crypto++ keeps the digits in a
// secure block that is zeroed when freed.
#include "platform/BigInteger.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>

#include "platform/CryptoBytes.h"

namespace platform {

struct BigInteger::Impl {
  CryptoPP::Integer value;
};

BigInteger::BigInteger() : impl_(std::make_unique<Impl>()) {}

BigInteger::BigInteger(uint64_t value) : impl_(std::make_unique<Impl>()) {
  impl_->value = CryptoPP::Integer(CryptoPP::Integer::POSITIVE, CryptoPP::lword(value));
}

BigInteger::~BigInteger() = default;

BigInteger::BigInteger(const BigInteger& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

BigInteger& BigInteger::operator=(const BigInteger& other) {
  if (this != &other) impl_->value = other.impl_->value;
  return *this;
}

// A moved-from value is zero again, never without its digits.
BigInteger::BigInteger(BigInteger&& other) noexcept : impl_(std::make_unique<Impl>()) {
  impl_->value.swap(other.impl_->value);
}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
  if (this != &other) {
    impl_->value.swap(other.impl_->value);
    other.impl_->value = CryptoPP::Integer::Zero();
  }
  return *this;
}

BigInteger BigInteger::FromBytes(std::string_view bytes) {
  BigInteger out;
  if (!bytes.empty()) out.impl_->value.Decode(Bytes(bytes), bytes.size(), CryptoPP::Integer::UNSIGNED);
  return out;
}

std::string BigInteger::ToBytes(size_t minLength) const {
  const size_t n = impl_->value.MinEncodedSize(CryptoPP::Integer::UNSIGNED);
  const size_t length = n > minLength ? n : minLength;
  std::string out(length, '\0');
  // Encode writes the value right-aligned over the whole buffer.
  impl_->value.Encode(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(), CryptoPP::Integer::UNSIGNED);
  return out;
}

std::string BigInteger::ToHex() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const std::string bytes = ToBytes();
  bool leading = true;
  for (unsigned char c : bytes) {
    for (unsigned nibble : {unsigned(c >> 4), unsigned(c & 15)}) {
      if (leading && nibble == 0) continue;
      leading = false;
      out.push_back(kDigits[nibble]);
    }
  }
  if (leading) out.push_back('0');
  return out;
}

size_t BigInteger::BitCount() const { return impl_->value.BitCount(); }

bool BigInteger::IsZero() const { return impl_->value.IsZero(); }

int BigInteger::Compare(const BigInteger& other) const { return impl_->value.Compare(other.impl_->value); }

BigInteger BigInteger::ModPow(const BigInteger& base, const BigInteger& exponent, const BigInteger& modulus,
                              bool* ok) {
  BigInteger out;
  const bool usable = modulus.impl_->value.IsPositive();
  if (ok) *ok = usable;
  if (!usable) return out;
  // The base is reduced first: a base above the modulus is accepted.
  const CryptoPP::Integer& m = modulus.impl_->value;
  out.impl_->value = CryptoPP::ModularExponentiation(base.impl_->value % m, exponent.impl_->value, m);
  return out;
}

BigInteger BigInteger::ModPowCRT(const BigInteger& base, const BigInteger& p, const BigInteger& q,
                                 const BigInteger& dP, const BigInteger& dQ, const BigInteger& qInv, bool* ok) {
  BigInteger out;
  const bool usable = p.impl_->value.IsPositive() && q.impl_->value.IsPositive();
  if (ok) *ok = usable;
  if (!usable) return out;
  const CryptoPP::Integer& P = p.impl_->value;
  const CryptoPP::Integer& Q = q.impl_->value;
  const CryptoPP::Integer m1 = CryptoPP::ModularExponentiation(base.impl_->value % P, dP.impl_->value, P);
  const CryptoPP::Integer m2 = CryptoPP::ModularExponentiation(base.impl_->value % Q, dQ.impl_->value, Q);
  // h = qInv * (m1 - m2) mod p, kept non-negative; result m2 + h * q.
  CryptoPP::Integer h = ((m1 - m2) % P + P) % P;
  h = (qInv.impl_->value * h) % P;
  out.impl_->value = m2 + h * Q;
  return out;
}

}  // namespace platform
