// The bytes of a string as Crypto++ takes them, for the units that call
// Crypto++ (BigInteger, Cast256, Digest).
#pragma once
#include <string>
#include <string_view>

#include <cryptopp/config.h>

namespace platform {

inline const CryptoPP::byte* Bytes(std::string_view s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }
inline CryptoPP::byte* Bytes(std::string& s) { return reinterpret_cast<CryptoPP::byte*>(s.data()); }

}  // namespace platform
