// Authentication scheme unit: the LM and NT hashes and their DES answer to
// a challenge, then the digest check over the parameter lists of RFC 2617.
// DES and MD4 come from the platform's Crypto++ layer, MD5 and the digest
// response from the MD5 unit.
#include "core/AuthSchemeUnit.h"

#include <optional>

#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Digest.h"

namespace {

constexpr size_t kShortViewMax = 255;  // the callers' strings are short strings
constexpr size_t kHashSize = 16;
constexpr size_t kChallengeSize = 8;  // bytes of the challenge that are used
constexpr size_t kAnswerSize = 24;
constexpr size_t kLMPasswordSize = 14;
constexpr size_t kDesKeySize = 7;  // key bytes before DesKeyFrom7 spreads them
constexpr std::string_view kLMMagic = "KGS!@#$%";

std::string_view ShortView(std::string_view s) { return s.substr(0, kShortViewMax); }

// Each 7-byte piece of keys, as a DES key, encrypts the 8 bytes of block;
// the results one after the other.
std::string DesEncryptWithEachKey(std::string_view keys, std::string_view block) {
  std::string out;
  for (size_t at = 0; at + kDesKeySize <= keys.size(); at += kDesKeySize) {
    const std::optional<std::string> block8 = platform::DesEcbEncrypt(keys.substr(at, kDesKeySize), block);
    if (!block8) return {};
    out += *block8;
  }
  return out;
}

}  // namespace

std::string NTLMLMHash(std::string_view password) {
  std::string key = UpperCase(ShortView(password).substr(0, kLMPasswordSize));
  key.resize(kLMPasswordSize, '\0');
  return DesEncryptWithEachKey(key, kLMMagic);
}

std::string NTLMNTHash(std::string_view password) {
  std::string wide;
  for (char c : ShortView(password)) {
    wide += c;
    wide += '\0';
  }
  return platform::Digest(platform::DigestKind::Md4, wide);
}

std::string NTLMChallengeResponse(std::string_view hash, std::string_view challenge) {
  if (hash.size() != kHashSize || challenge.size() < kChallengeSize) return {};
  std::string keys(hash);
  keys.resize(3 * kDesKeySize, '\0');
  return DesEncryptWithEachKey(keys, challenge.substr(0, kChallengeSize));
}

bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password) {
  response = ShortView(response);
  challenge = ShortView(challenge);
  password = ShortView(password);
  std::string expected = NTLMChallengeResponse(NTLMLMHash(password), challenge);
  if (expected.size() != kAnswerSize) return false;
  if (response.size() > kAnswerSize) expected += NTLMChallengeResponse(NTLMNTHash(password), challenge);
  return platform::ConstantTimeEquals(response, expected);
}

std::string GetDigestParameter(std::string_view name, std::string_view text) {
  return GetHeaderParameter(name, text, ',', true);
}

std::string ComputeDigestFromTexts(std::string_view responseText, std::string_view challengeText,
                                   std::string_view password, std::string_view method, std::string_view algorithm) {
  const std::string nonce = GetDigestParameter("nonce", responseText);
  if (nonce.empty() || nonce != GetDigestParameter("nonce", challengeText)) return {};
  std::string uri = GetDigestParameter("digest-uri", responseText);
  if (uri.empty()) uri = GetDigestParameter("uri", responseText);
  std::string algo(algorithm);
  if (algo.empty()) algo = GetDigestParameter("algorithm", responseText);
  if (algo.empty()) algo = "md5";
  return ComputeDigestResponse(password, GetDigestParameter("username", responseText),
                               GetDigestParameter("realm", responseText), nonce,
                               GetDigestParameter("cnonce", responseText), GetDigestParameter("nc", responseText),
                               GetDigestParameter("qop", responseText), uri, algo, method);
}

bool CheckDigestResponse(std::string_view responseText, std::string_view challengeText, std::string_view password,
                         std::string_view method, std::string_view algorithm) {
  const std::string expected = ComputeDigestFromTexts(responseText, challengeText, password, method, algorithm);
  return !expected.empty() &&
         platform::ConstantTimeEquals(GetDigestParameter("response", responseText), expected);
}
