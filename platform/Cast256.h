// CAST-256 (RFC 2612) over Crypto++, in the form the package container and
// the data packager use for their encrypted entries.
//
// The form is fixed, since stored data depends on it:
//  - key: the 20-byte SHA-1 digest of the key text;
//  - initial vector: the encryption of sixteen 0xFF bytes under that key;
//  - CBC over the full 16-byte blocks;
//  - the bytes after the last full block (or a whole input shorter than a
//    block) are XORed with the encryption of the last cipher block (of the
//    initial vector when there is none), so the output is exactly as long
//    as the input.
// A cipher object is keyed once and starts from the initial vector again for
// every call; it belongs to one thread at a time. Key material is wiped when
// the object goes.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Cast256Cipher {
public:
  // Keys the cipher with SHA-1 of keyText (any length, any bytes).
  explicit Cast256Cipher(std::string_view keyText);
  ~Cast256Cipher();
  Cast256Cipher(const Cast256Cipher&) = delete;
  Cast256Cipher& operator=(const Cast256Cipher&) = delete;

  // data enciphered (encrypt) or deciphered in place, from the initial
  // vector; the length never changes. There is no check value: a wrong key
  // gives other bytes of the same length.
  void Transform(std::string& data, bool encrypt) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// One call with a cipher of its own: data transformed under keyText.
std::string Cast256Transform(std::string_view keyText, std::string_view data, bool encrypt);

// The bare block cipher in ECB mode, no padding: key of 16 to 32 bytes in
// steps of 4, data a multiple of 16 bytes. Nothing when a length is wrong.
std::optional<std::string> Cast256EcbEncrypt(std::string_view key, std::string_view data);
std::optional<std::string> Cast256EcbDecrypt(std::string_view key, std::string_view data);

// Overwrites size bytes at buffer with zeros in a way the compiler cannot
// drop (for passwords and keys about to be freed).
void SecureWipe(void* buffer, size_t size);
inline void SecureWipe(std::string& s) { SecureWipe(s.data(), s.size()); }

}  // namespace platform
