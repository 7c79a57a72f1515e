// The MD5 unit: the RFC 1321 context (buffering, padding and length kept
// here, the compression step from the platform's Crypto++ layer), then the
// login answers built on it, then SHA-1 and SHA-256 through the platform.
#include "foundation/MD5.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "foundation/Base64.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Digest.h"

namespace {

constexpr size_t kMD5Size = 16;

// The 64-bit bit count of the context, read and written low word first.
uint64_t BitCount(const TMD5Context& c) { return uint64_t(c.count[1]) << 32 | c.count[0]; }

std::string HexOrRaw(std::string raw, bool hex) { return hex ? BytesToHexText(raw) : raw; }

}  // namespace

void MD5Init(TMD5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
  context.count[0] = context.count[1] = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void MD5Update(TMD5Context& context, const void* input, size_t count) {
  if (count == 0) return;  // input may then be null
  const auto* in = static_cast<const unsigned char*>(input);
  size_t used = size_t(BitCount(context) >> 3) & 63;
  const uint64_t bits = BitCount(context) + uint64_t(count) * 8;  // modulo 2^64, as RFC 1321 counts
  context.count[0] = uint32_t(bits);
  context.count[1] = uint32_t(bits >> 32);
  if (used > 0) {
    const size_t take = std::min(count, 64 - used);
    std::memcpy(context.buffer + used, in, take);
    in += take;
    count -= take;
    used += take;
    if (used < 64) return;
    MD5Transform(context.state, context.buffer);
  }
  for (; count >= 64; in += 64, count -= 64) MD5Transform(context.state, in);
  if (count > 0) std::memcpy(context.buffer, in, count);
}

void MD5Final(TMD5Context& context, unsigned char digest[16]) {
  // The length is taken before padding changes it: 0x80, zeros up to 56
  // bytes modulo 64, then the bit count as eight little-endian bytes.
  const uint64_t bits = BitCount(context);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
  static const unsigned char kPadding[64] = {0x80};
  const size_t used = size_t(bits >> 3) & 63;
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(context.state[i] >> (8 * j));
  std::memset(&context, 0, sizeof context);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) { platform::Md5Transform(state, block); }

std::string MD5OfBuffer(const void* buffer, size_t count, bool hex) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, buffer, count);
  std::string raw(kMD5Size, '\0');
  MD5Final(context, reinterpret_cast<unsigned char*>(raw.data()));
  return HexOrRaw(std::move(raw), hex);
}

std::string MD5OfString(std::string_view text, bool hex) { return MD5OfBuffer(text.data(), text.size(), hex); }

std::string HMACMD5Hex(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::string k = key.size() > kBlock ? MD5OfString(key, false) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = char(k[i] ^ 0x36);
    outer[i] = char(k[i] ^ 0x5C);
  }
  inner.append(message);
  outer += MD5OfString(inner, false);
  return MD5OfString(outer, true);
}

std::string ComputeBase64MD5Response(std::string_view user, std::string_view nonce, std::string_view password,
                                     bool finalBase64) {
  const std::string h1 = MD5OfString(std::string(user) + ":" + std::string(password), false);
  const std::string h2 = MD5OfString(Base64EncodeText(h1) + ":" + std::string(nonce), false);
  return finalBase64 ? Base64EncodeText(h2) : h2;
}

std::string ComputeDigestResponse(std::string_view password, std::string_view user, std::string_view realm,
                                  std::string_view nonce, std::string_view clientNonce, std::string_view nonceCount,
                                  std::string_view qop, std::string_view uri, std::string_view algorithm,
                                  std::string_view method) {
  // The parts with ":" between them.
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    bool first = true;
    for (std::string_view p : parts) {
      if (!first) s += ':';
      s += p;
      first = false;
    }
    return s;
  };
  std::string a1 = join({user, realm, password});
  if (SameText(algorithm, "md5-sess")) a1 = MD5OfString(a1, false) + ":" + join({nonce, clientNonce});
  const std::string ha1 = MD5OfString(a1, true);
  const std::string ha2 = MD5OfString(join({method, uri}), true);
  if (qop.empty()) return MD5OfString(join({ha1, nonce, ha2}), true);
  return MD5OfString(join({ha1, nonce, nonceCount, clientNonce, qop, ha2}), true);
}

std::string SHA1OfString(std::string_view text, bool hex) {
  return HexOrRaw(platform::Digest(platform::DigestKind::Sha1, text), hex);
}

std::string SHA256OfString(std::string_view text, bool hex) {
  return HexOrRaw(platform::Digest(platform::DigestKind::Sha256, text), hex);
}

std::string StepDigest(std::string_view text) { return SHA256OfString(text, true).substr(0, 32); }
