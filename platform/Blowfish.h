// Blowfish in CFB mode, the cipher of stored passwords, over Crypto++.
//
// The form is fixed, since stored data depends on it: the key is the 20-byte
// SHA-1 digest of the key text, the initial vector eight zero bytes, and the
// mode CFB with 64-bit (full block) feedback, so the output is exactly as
// long as the input. Every call starts from that same state with a cipher of
// its own: nothing is shared, any thread may call at any time.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// plain enciphered under keyText (any length, any bytes); as many bytes as
// plain.
std::string BlowfishCfbEncrypt(std::string_view keyText, std::string_view plain);

// The inverse of BlowfishCfbEncrypt under the same key text. There is no
// check value: a wrong key gives other bytes of the same length.
std::string BlowfishCfbDecrypt(std::string_view keyText, std::string_view cipher);

}  // namespace platform
