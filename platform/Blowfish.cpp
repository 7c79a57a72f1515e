// Blowfish in CFB mode over Crypto++: the key derivation (SHA-1 of the key
// text), then one cipher object per call, keyed with a zero vector.
#include "platform/Blowfish.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <array>

namespace platform {

namespace {

// The 20-byte key; the block wipes itself when it is freed.
CryptoPP::SecByteBlock DeriveKey(std::string_view keyText) {
  CryptoPP::SecByteBlock key(CryptoPP::SHA1::DIGESTSIZE);
  CryptoPP::SHA1().CalculateDigest(key.data(), reinterpret_cast<const CryptoPP::byte*>(keyText.data()),
                                   keyText.size());
  return key;
}

// Runs in through a fresh cipher of kind Mode (the encryption or decryption
// side of CFB), whose feedback is the full 8-byte block by default.
template <typename Mode>
std::string Process(std::string_view keyText, std::string_view in) {
  std::string out(in.size(), '\0');
  if (in.empty()) return out;
  const CryptoPP::SecByteBlock key = DeriveKey(keyText);
  const std::array<CryptoPP::byte, CryptoPP::Blowfish::BLOCKSIZE> iv{};
  Mode cipher(key.data(), key.size(), iv.data());
  cipher.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()),
                     reinterpret_cast<const CryptoPP::byte*>(in.data()), in.size());
  return out;
}

}  // namespace

std::string BlowfishCfbEncrypt(std::string_view keyText, std::string_view plain) {
  return Process<CryptoPP::CFB_Mode<CryptoPP::Blowfish>::Encryption>(keyText, plain);
}

std::string BlowfishCfbDecrypt(std::string_view keyText, std::string_view cipher) {
  return Process<CryptoPP::CFB_Mode<CryptoPP::Blowfish>::Decryption>(keyText, cipher);
}

}  // namespace platform
