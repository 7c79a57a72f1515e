// The MD5 unit: the MD5 message digest (RFC 1321) with its incremental
// context, and the digest answers of the login methods: HMAC-MD5 for
// CRAM-MD5, the HTTP and SASL DIGEST-MD5 response, the Base64 MD5 response,
// and plain SHA-1 and SHA-256 digests of strings.
//
// Results are 8-bit strings: raw digest bytes, or lower-case hexadecimal
// where a hex flag is set. Every routine is a pure function of its inputs;
// any thread may call any of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The incremental MD5 state of RFC 1321. count is the message length in
// bits, low word first; buffer holds the bytes of the block not yet full.
struct TMD5Context {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
};

// Starts a digest: zero count, the initial state of RFC 1321.
void MD5Init(TMD5Context& context);
// Adds count bytes of input to the digest.
void MD5Update(TMD5Context& context, const void* input, size_t count);
// Pads the message, writes the 16 digest bytes to digest and zeroes the
// context (it must be started again with MD5Init before reuse).
void MD5Final(TMD5Context& context, unsigned char digest[16]);
// The compression step: state is advanced by one 64-byte block.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

// MD5 of count bytes: the 16 raw digest bytes, or 32 lower-case hexadecimal
// characters with hex.
std::string MD5OfBuffer(const void* buffer, size_t count, bool hex);
// MD5OfBuffer over the string's bytes.
std::string MD5OfString(std::string_view text, bool hex);

// HMAC-MD5 (RFC 2104) of message under key, as 32 lower-case hexadecimal
// characters. A key longer than 64 bytes is replaced by its raw MD5. The
// CRAM-MD5 answer.
std::string HMACMD5Hex(std::string_view key, std::string_view message);

// The SyncML MD5 answer: h1 = raw MD5 (user ":" password), h2 = raw MD5
// (Base64 (h1) ":" nonce); Base64 (h2) with finalBase64, else the 16 raw
// bytes of h2.
std::string ComputeBase64MD5Response(std::string_view user, std::string_view nonce, std::string_view password,
                                     bool finalBase64);

// The digest response of RFC 2617 (HTTP) and RFC 2831 (SASL DIGEST-MD5) as
// 32 lower-case hexadecimal characters. algorithm "md5-sess" (any case)
// hashes the user, realm and password once more with the nonce and client
// nonce; any other value is plain MD5. An empty qop gives the RFC 2069 form
// (no nonce count, client nonce or qop). A2 is always method ":" URI: the
// entity body never enters it.
std::string ComputeDigestResponse(std::string_view password, std::string_view user, std::string_view realm,
                                  std::string_view nonce, std::string_view clientNonce, std::string_view nonceCount,
                                  std::string_view qop, std::string_view uri, std::string_view algorithm,
                                  std::string_view method);

// SHA-1 of the string's bytes: 20 raw bytes, or 40 lower-case hexadecimal
// characters with hex.
std::string SHA1OfString(std::string_view text, bool hex);
// SHA-256 (FIPS 180-2) of the string's bytes: 32 raw bytes, or 64 lower-case
// hexadecimal characters with hex.
std::string SHA256OfString(std::string_view text, bool hex);
// The name of a step of work by what it does (a queue entry's journal):
// 128 bits of its SHA-256 as 32 hexadecimal characters, so a sender who
// chooses the text cannot make two steps share a name.
std::string StepDigest(std::string_view text);
