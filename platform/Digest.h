// Message digests, HMAC and single DES over Crypto++: the hashes the login
// methods and stored credentials need (MD4, MD5, SHA-1, SHA-256), HMAC over
// any of them, DES in ECB mode as NTLM uses it, and the keyed SipHash of
// hash tables whose keys come from outside.
//
// MD4, MD5 and DES come from Crypto++, not OpenSSL: OpenSSL 3 keeps MD4 and
// DES in its legacy provider only. Every call works on objects of its own:
// nothing is shared, any thread may call at any time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class DigestKind { Md4, Md5, Sha1, Sha256 };

// Size in bytes of a digest of kind: 16, 16, 20, 32.
size_t DigestSize(DigestKind kind);

// The raw digest of data (DigestSize(kind) bytes).
std::string Digest(DigestKind kind, std::string_view data);

// True when a and b hold the same bytes. A length difference answers at
// once; bytes of equal-length inputs are all compared whatever they hold, so
// the time taken tells nothing about where a secret differs.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// HMAC (RFC 2104) of message under key with the hash kind; the raw
// DigestSize(kind) bytes. A key longer than the hash's 64-byte block is
// replaced by its digest first; any key length, the empty key included, is
// accepted.
std::string Hmac(DigestKind kind, std::string_view key, std::string_view message);

// SipHash-2-4 of data under a 16-byte key, its 8 bytes read as a
// little-endian number. For hash tables keyed by text from outside: one
// who does not know the key cannot choose texts whose hashes fall together.
uint64_t SipHash24(const std::array<uint8_t, 16>& key, std::string_view data);

// The MD5 compression function of RFC 1321: state (four words) is advanced
// by one 64-byte block. For callers that keep their own MD5 context.
void Md5Transform(uint32_t state[4], const unsigned char block[64]);

// The 8-byte DES key NTLM makes of 7 key bytes: the 56 bits are spread
// seven to a byte, most significant first, and each byte's low bit is set so
// that the byte has odd parity. Empty when key7 is not 7 bytes.
std::string DesKeyFrom7(std::string_view key7);

// DES in ECB mode, no padding. key is 8 bytes (the parity bits are
// ignored) or 7 bytes (expanded by DesKeyFrom7); data a multiple of 8 bytes,
// possibly none. Nothing when the key or data length is wrong.
std::optional<std::string> DesEcbEncrypt(std::string_view key, std::string_view data);
std::optional<std::string> DesEcbDecrypt(std::string_view key, std::string_view data);

}  // namespace platform
