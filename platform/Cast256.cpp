// CAST-256 over Crypto++: the keyed cipher with its derived initial vector
// and length-preserving CBC (see Cast256.h), then the bare ECB form that the
// tests check against RFC 2612, then the wipe.
#include "platform/Cast256.h"

#include <cryptopp/cast.h>
#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cstring>

#include "platform/CryptoBytes.h"

namespace platform {

namespace {

using CryptoPP::byte;
constexpr size_t kBlock = CryptoPP::CAST256::BLOCKSIZE;

void XorInto(byte* target, const byte* with, size_t n) {
  for (size_t i = 0; i < n; ++i) target[i] ^= with[i];
}

bool KeyLengthValid(size_t n) { return n >= 16 && n <= 32 && n % 4 == 0; }

}  // namespace

struct Cast256Cipher::State {
  CryptoPP::CAST256::Encryption enc;
  CryptoPP::CAST256::Decryption dec;
  CryptoPP::FixedSizeSecBlock<byte, kBlock> iv;
};

Cast256Cipher::Cast256Cipher(std::string_view keyText) : state_(std::make_unique<State>()) {
  CryptoPP::SecByteBlock key(CryptoPP::SHA1::DIGESTSIZE);
  CryptoPP::SHA1().CalculateDigest(key.data(), Bytes(keyText), keyText.size());
  state_->enc.SetKey(key.data(), key.size());
  state_->dec.SetKey(key.data(), key.size());
  byte ones[kBlock];
  std::memset(ones, 0xFF, kBlock);
  state_->enc.ProcessBlock(ones, state_->iv.data());
}

Cast256Cipher::~Cast256Cipher() = default;

void Cast256Cipher::Transform(std::string& data, bool encrypt) const {
  byte chain[kBlock];
  std::memcpy(chain, state_->iv.data(), kBlock);
  byte* p = Bytes(data);
  const size_t full = data.size() / kBlock * kBlock;
  for (size_t at = 0; at < full; at += kBlock) {
    byte* block = p + at;
    if (encrypt) {
      XorInto(block, chain, kBlock);
      state_->enc.ProcessBlock(block);
      std::memcpy(chain, block, kBlock);
    } else {
      byte cipher[kBlock];
      std::memcpy(cipher, block, kBlock);
      state_->dec.ProcessBlock(block);
      XorInto(block, chain, kBlock);
      std::memcpy(chain, cipher, kBlock);
    }
  }
  if (full < data.size()) {
    // The tail: XOR with the encryption of the last cipher block (or of the
    // initial vector), the same both ways.
    byte pad[kBlock];
    state_->enc.ProcessBlock(chain, pad);
    XorInto(p + full, pad, data.size() - full);
    SecureWipe(pad, kBlock);
  }
  SecureWipe(chain, kBlock);
}

std::string Cast256Transform(std::string_view keyText, std::string_view data, bool encrypt) {
  std::string out(data);
  Cast256Cipher(keyText).Transform(out, encrypt);
  return out;
}

std::optional<std::string> Cast256EcbEncrypt(std::string_view key, std::string_view data) {
  if (!KeyLengthValid(key.size()) || data.size() % kBlock) return std::nullopt;
  CryptoPP::CAST256::Encryption e(Bytes(key), key.size());
  std::string out(data);
  for (size_t at = 0; at < out.size(); at += kBlock) e.ProcessBlock(Bytes(out) + at);
  return out;
}

std::optional<std::string> Cast256EcbDecrypt(std::string_view key, std::string_view data) {
  if (!KeyLengthValid(key.size()) || data.size() % kBlock) return std::nullopt;
  CryptoPP::CAST256::Decryption d(Bytes(key), key.size());
  std::string out(data);
  for (size_t at = 0; at < out.size(); at += kBlock) d.ProcessBlock(Bytes(out) + at);
  return out;
}

void SecureWipe(void* buffer, size_t size) {
  if (buffer && size) CryptoPP::SecureWipeBuffer(static_cast<byte*>(buffer), size);
}

}  // namespace platform
