// Digests, HMAC and DES over Crypto++: one table from DigestKind to the
// Crypto++ hash, then the constant-time comparison of secrets, HMAC, the
// bare MD5 compression step, and DES in ECB mode with NTLM's 7-byte key
// form.
#include "platform/Digest.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>
#include <cryptopp/siphash.h>

#include <bit>

#include "platform/CryptoBytes.h"

namespace platform {

namespace {

template <typename Hash>
std::string HashOf(std::string_view data) {
  std::string out(Hash::DIGESTSIZE, '\0');
  Hash().CalculateDigest(Bytes(out), Bytes(data), data.size());
  return out;
}

template <typename Hash>
std::string HmacOf(std::string_view key, std::string_view message) {
  // Crypto++'s HMAC hashes a key longer than the block itself.
  std::string out(Hash::DIGESTSIZE, '\0');
  CryptoPP::HMAC<Hash> mac(Bytes(key), key.size());
  mac.CalculateDigest(Bytes(out), Bytes(message), message.size());
  return out;
}

// A 7-byte key is expanded; an 8-byte key is used as it is.
std::string DesKey(std::string_view key) {
  if (key.size() == 7) return DesKeyFrom7(key);
  if (key.size() == CryptoPP::DES::KEYLENGTH) return std::string(key);
  return {};
}

template <typename Mode>
std::optional<std::string> DesEcb(std::string_view key, std::string_view data) {
  std::string k = DesKey(key);
  if (k.empty() || data.size() % CryptoPP::DES::BLOCKSIZE != 0) return std::nullopt;
  std::string out(data.size(), '\0');
  if (!data.empty()) {
    Mode cipher(Bytes(k), k.size());
    cipher.ProcessData(Bytes(out), Bytes(data), data.size());
  }
  return out;
}

}  // namespace

size_t DigestSize(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md4: return CryptoPP::Weak::MD4::DIGESTSIZE;
    case DigestKind::Md5: return CryptoPP::Weak::MD5::DIGESTSIZE;
    case DigestKind::Sha1: return CryptoPP::SHA1::DIGESTSIZE;
    case DigestKind::Sha256: return CryptoPP::SHA256::DIGESTSIZE;
  }
  return 0;
}

std::string Digest(DigestKind kind, std::string_view data) {
  switch (kind) {
    case DigestKind::Md4: return HashOf<CryptoPP::Weak::MD4>(data);
    case DigestKind::Md5: return HashOf<CryptoPP::Weak::MD5>(data);
    case DigestKind::Sha1: return HashOf<CryptoPP::SHA1>(data);
    case DigestKind::Sha256: return HashOf<CryptoPP::SHA256>(data);
  }
  return {};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;  // Crypto++ wants buffers to read
  return CryptoPP::VerifyBufsEqual(Bytes(a), Bytes(b), a.size());
}

std::string Hmac(DigestKind kind, std::string_view key, std::string_view message) {
  switch (kind) {
    case DigestKind::Md4: return HmacOf<CryptoPP::Weak::MD4>(key, message);
    case DigestKind::Md5: return HmacOf<CryptoPP::Weak::MD5>(key, message);
    case DigestKind::Sha1: return HmacOf<CryptoPP::SHA1>(key, message);
    case DigestKind::Sha256: return HmacOf<CryptoPP::SHA256>(key, message);
  }
  return {};
}

uint64_t SipHash24(const std::array<uint8_t, 16>& key, std::string_view data) {
  CryptoPP::SipHash<2, 4, false> mac(key.data(), static_cast<unsigned int>(key.size()));
  unsigned char digest[8];
  mac.CalculateDigest(digest, Bytes(data), data.size());
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
  return value;
}

void Md5Transform(uint32_t state[4], const unsigned char block[64]) {
  // Crypto++ takes the block as sixteen words already in host order; MD5
  // reads them little-endian.
  CryptoPP::word32 words[16];
  for (int i = 0; i < 16; ++i) {
    const unsigned char* p = block + 4 * i;
    words[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  CryptoPP::word32 digest[4] = {state[0], state[1], state[2], state[3]};
  CryptoPP::Weak::MD5::Transform(digest, words);
  for (int i = 0; i < 4; ++i) state[i] = digest[i];
}

std::string DesKeyFrom7(std::string_view key7) {
  if (key7.size() != 7) return {};
  uint64_t bits = 0;
  for (unsigned char c : key7) bits = bits << 8 | c;
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) {
    unsigned char b = static_cast<unsigned char>((bits >> (49 - 7 * i)) & 0x7F) << 1;
    if (std::popcount(static_cast<unsigned>(b)) % 2 == 0) b |= 1;  // odd parity
    key[size_t(i)] = char(b);
  }
  return key;
}

std::optional<std::string> DesEcbEncrypt(std::string_view key, std::string_view data) {
  return DesEcb<CryptoPP::ECB_Mode<CryptoPP::DES>::Encryption>(key, data);
}

std::optional<std::string> DesEcbDecrypt(std::string_view key, std::string_view data) {
  return DesEcb<CryptoPP::ECB_Mode<CryptoPP::DES>::Decryption>(key, data);
}

}  // namespace platform
