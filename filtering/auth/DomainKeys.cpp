// Domain key signatures: canonical forms, the signed data of a message, the
// RSA signature block built and checked by hand over platform::BigInteger,
// the key record lookup, signing and verification.
#include "filtering/auth/DomainKeys.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "filtering/auth/DKIMTagList.h"

#include "foundation/AddressSyntax.h"
#include "foundation/Base64.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/RSAUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kDKIMValidSeconds = 7 * 24 * 3600;
constexpr std::string_view kDKIMFieldName = "DKIM-Signature: ";
// The PEM markers as they stand in key text, dashes included.
constexpr std::string_view kDKIMPEMBegin = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kDKIMPEMEnd = "-----END RSA PRIVATE KEY-----";
// DER DigestInfo prefix with the SHA-1 identifier: SEQUENCE { SEQUENCE {
// OID 1.3.14.3.2.26, NULL }, OCTET STRING (length follows) }.
constexpr unsigned char kDKIMDigestInfoHead[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};

void DKIMTrimTrailing(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

void DKIMRemoveCRLF(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += s[i];
  }
  s = std::move(out);
}

std::string DKIMRelaxed(std::string_view text, bool headerMode) {
  std::string s(text);
  for (char& c : s)
    if (c == '\t') c = ' ';
  if (headerMode) {
    DKIMRemoveCRLF(s);
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
      std::string name;
      for (size_t i = 0; i < colon; ++i)
        if (s[i] != ' ') name += (s[i] >= 'A' && s[i] <= 'Z') ? char(s[i] + 32) : s[i];
      size_t value = colon + 1;
      while (value < s.size() && s[value] == ' ') ++value;
      s = name + ":" + s.substr(value);
    }
  }
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  DKIMTrimTrailing(out);
  out += "\r\n";
  return out;
}

std::string DKIMNoFWS(std::string_view text, bool headerMode) {
  std::string s;
  s.reserve(text.size() + 2);
  for (char c : text)
    if (c != '\t' && c != ' ') s += c;
  if (headerMode) {
    const size_t lf = s.find('\n');
    if (lf != std::string::npos && lf + 1 < s.size()) DKIMRemoveCRLF(s);
  }
  DKIMTrimTrailing(s);
  s += "\r\n";
  return s;
}

// The DigestInfo of data's digest by the algorithm, with the SHA-1
// identifier whatever the algorithm.
std::string DKIMDigestInfo(std::string_view data, uint8_t algorithm) {
  const std::string digest = algorithm == kDKIMRSASHA256 ? SHA256OfString(data, false) : SHA1OfString(data, false);
  std::string inner;
  inner += char(0x30);
  inner += char(sizeof(kDKIMDigestInfoHead));
  inner.append(reinterpret_cast<const char*>(kDKIMDigestInfoHead), sizeof(kDKIMDigestInfoHead));
  inner += char(0x04);
  inner += char(digest.size());
  inner += digest;
  std::string out;
  out += char(0x30);
  out += char(inner.size());
  out += inner;
  return out;
}

// The PKCS#1 v1.5 type 1 block at the length of a modulus of keyBytes:
// 0x00 0x01, 0xFF bytes, 0x00, the DigestInfo. Empty when the key is too
// short for eight 0xFF bytes.
std::string DKIMSignatureBlock(std::string_view data, uint8_t algorithm, size_t keyBytes) {
  const std::string info = DKIMDigestInfo(data, algorithm);
  if (keyBytes < info.size() + 11) return {};
  std::string block;
  block.reserve(keyBytes);
  block += '\0';
  block += '\x01';
  block.append(keyBytes - info.size() - 3, '\xFF');
  block += '\0';
  block += info;
  return block;
}

// The Base64 body of a private key text: between the PEM markers when both
// occur (on one line or several), else the whole text; line breaks removed.
std::string DKIMPrivateKeyBody(std::string_view text) {
  std::string_view body = text;
  const size_t begin = text.find(kDKIMPEMBegin);
  if (begin != std::string_view::npos) {
    const size_t from = begin + kDKIMPEMBegin.size();
    const size_t end = text.find(kDKIMPEMEnd, from);
    if (end != std::string_view::npos) body = text.substr(from, end - from);
  }
  std::string out;
  out.reserve(body.size());
  for (char c : body)
    if (c != '\r' && c != '\n') out += c;
  return Trim(out);
}

// The names of a ":"-list, case aside, trimmed.
bool DKIMListNames(std::string_view list, std::string_view name) {
  size_t pos = 0;
  for (;;) {
    const size_t colon = list.find(':', pos);
    const std::string item = LowerCase(Trim(list.substr(pos, colon == std::string_view::npos ? colon : colon - pos)));
    if (item == LowerCase(name)) return true;
    if (colon == std::string_view::npos) return false;
    pos = colon + 1;
  }
}

// True when value (white space removed) is Base64 as b= is written:
// letters, digits, "+" and "/", then at most two "=".
bool DKIMBase64Value(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (IsAsciiAlnum(value[i]) || value[i] == '+' || value[i] == '/')) ++i;
  if (i == 0) return false;
  const size_t pad = value.size() - i;
  return pad <= 2 && value.find_first_not_of('=', i) == std::string_view::npos;
}

// The fields of a raw header block named name (case aside, blanks allowed
// before the colon), as a reader of the message takes them.
int DKIMFieldCount(std::string_view headerText, std::string_view name) {
  int count = 0;
  size_t pos = 0;
  while (pos < headerText.size()) {
    size_t end = headerText.find('\n', pos);
    if (end == std::string_view::npos) end = headerText.size();
    const std::string_view line = headerText.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    if (SameText(field, name)) ++count;
  }
  return count;
}

// True when the file has at most allowed fields named name and the field
// lookup the signed data is built with finds exactly the fields a reader
// sees.
bool DKIMSingleField(const std::string& fileName, std::string_view headerText, std::string_view name,
                     int allowed = 1) {
  const int seen = DKIMFieldCount(headerText, name);
  bool found = false;
  const std::string looked = ReadHeaderField(fileName, std::string(name) + ":", found, hfmCount, {}, {});
  return seen <= allowed && looked == std::to_string(seen);
}

// The fields a message holds at most once, of which readers show one (the
// first): a copy put above a signed one is what readers show, while the
// signed data takes the occurrences from the bottom.
constexpr std::string_view kDKIMOnceFields[] = {
    "Reply-To", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To", "References", "MIME-Version",
    "Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "Content-ID", "Content-Description"};

// True for a field a message holds at most once (From and Sender too).
bool DKIMOnceField(std::string_view name) {
  if (SameText(name, "From") || SameText(name, "Sender")) return true;
  for (std::string_view once : kDKIMOnceFields)
    if (SameText(name, once)) return true;
  return false;
}

// How many times the ":"-list names name, case aside, blanks trimmed.
int DKIMListCount(std::string_view list, std::string_view name) {
  int count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t colon = list.find(':', pos);
    if (SameText(Trim(list.substr(pos, colon == std::string_view::npos ? colon : colon - pos)), name)) ++count;
    if (colon == std::string_view::npos) return count;
    pos = colon + 1;
  }
}

// The identity a signature vouches for: the Sender field when it has a
// value, else the From field; the one mailbox it names as readers read it
// (comments skipped), lower-cased; empty when it names none or several.
struct TDKIMIdentity {
  std::string field;  // "Sender" or "From"
  std::string address;
};
TDKIMIdentity DKIMSenderIdentity(const std::string& fileName) {
  TDKIMIdentity id{"Sender", GetHeaderFromFile(fileName, "Sender:")};
  if (Trim(id.address).empty()) id = {"From", GetHeaderFromFile(fileName, "From:")};
  id.address = LowerCase(ParseSenderIdentity(id.address));
  return id;
}

// The header of a message part ends, for the part reader, after this many
// characters of header text or lines (foundation/MimePartUnit.cpp).
constexpr size_t kDKIMPartHeaderMaxChars = 65535;
constexpr int kDKIMPartHeaderMaxLines = 2048;

// The lines of a message file's bytes, as the part reader reads the file:
// a line ends at LF, one CR before its end is removed, and a last line
// without LF is a line too.
class TDKIMMessageLines {
public:
  explicit TDKIMMessageLines(std::string_view bytes) : bytes_(bytes) {}
  bool ReadLine(std::string_view& line) {
    if (pos_ >= bytes_.size()) return false;
    const size_t lf = bytes_.find('\n', pos_);
    const size_t end = lf == std::string_view::npos ? bytes_.size() : lf;
    line = bytes_.substr(pos_, end - pos_);
    pos_ = lf == std::string_view::npos ? bytes_.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }
  // Passes over the header as the part reader reads it: through the empty
  // line that ends it, to the end of the bytes, or until a limit is passed.
  void SkipHeader() {
    size_t chars = 0;
    int lines = 0;
    std::string_view line;
    while (chars <= kDKIMPartHeaderMaxChars && lines <= kDKIMPartHeaderMaxLines && ReadLine(line)) {
      chars += line.size() + 2;
      ++lines;
      if (line.empty()) break;
    }
  }

private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// True when readers end the header where the signed data does: every line
// up to the empty line that ends it (within the part reader's limits) is a
// field, a name of printable characters other than ":" then ":", or the
// fold of one, and holds no CR alone. A reader (Python's email among them)
// takes the first line that is neither for the start of the body, and ends
// a line at a CR alone, so text put there is shown above the signed body
// while the signed data reads past it as an unsigned field.
bool DKIMHeaderReadOneWay(std::string_view message) {
  TDKIMMessageLines lines(message);
  size_t chars = 0;
  int count = 0;
  std::string_view line;
  while (lines.ReadLine(line)) {
    if (chars > kDKIMPartHeaderMaxChars || count > kDKIMPartHeaderMaxLines) return false;
    chars += line.size() + 2;
    ++count;
    if (line.empty()) return true;
    if (line.find('\r') != std::string_view::npos) return false;
    if (line[0] == ' ' || line[0] == '\t') continue;
    size_t name = 0;
    while (name < line.size() && line[name] >= 0x21 && line[name] <= 0x7E && line[name] != ':') ++name;
    if (name == line.size() || line[name] != ':') return false;
  }
  return true;
}

// Appends the canonical form of one body line (without its line end) to
// out: what CanonicalizeDKIMText gives for the line and CR LF.
void AppendDKIMBodyLine(uint8_t code, std::string& out, std::string_view line) {
  if (code == kDKIMRelaxed) {
    // Written through a pointer into room for the whole line: blanks and
    // tabs become one blank, trailing white space and line ends go.
    const size_t start = out.size();
    out.resize(start + line.size() + 2);
    char* const first = out.data() + start;
    char* p = first;
    for (char c : line) {
      if (c == '\t') c = ' ';
      if (c == ' ' && p > first && p[-1] == ' ') continue;
      *p++ = c;
    }
    while (p > first && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r' || p[-1] == '\n')) --p;
    *p++ = '\r';
    *p++ = '\n';
    out.resize(size_t(p - out.data()));
  } else if (code == kDKIMNoFWS) {
    std::string text(line);
    text += "\r\n";
    out += DKIMNoFWS(text, false);
  } else {
    out.append(line);
    out += "\r\n";
  }
}

// Appends the signed data of the message bytes (CanonicalizeDKIMMessage's
// result) to out; bodyStartOut (may be null) receives where the body starts
// in out.
void AppendDKIMMessage(std::string& out, std::string_view message, uint8_t headerCode, uint8_t bodyCode,
                       std::string* hList, bool removeLeadingDots, std::string_view names, int64_t bodyLimit,
                       size_t* bodyStartOut = nullptr) {
  if (hList) hList->clear();
  std::vector<TOccurance> used;
  size_t pos = 0;
  for (;;) {
    const size_t colon = names.find(':', pos);
    const std::string_view name = names.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    pos = colon == std::string_view::npos ? names.size() + 1 : colon + 1;
    if (!name.empty()) {
      bool found = false;
      // The raw lines keep their trailing blanks, as simple
      // canonicalisation needs them.
      const std::string all = ReadHeaderFieldOfMessage(message, std::string(name) + ":", found, hfmAllRaw);
      if (found) {
        if (hList) *hList += ":" + std::string(name);
        // A byte 255 of a field's value stays in that field: a signed
        // field is never cut into pieces of which only the last is signed.
        const std::vector<std::string_view> occurrences = RawHeaderOccurrences(all);
        // The list's names are matched case aside, as the fields are.
        TOccurance* seen = nullptr;
        for (TOccurance& o : used)
          if (LowerCase(o.name) == LowerCase(name)) seen = &o;
        if (!seen) {
          used.push_back({std::string(name), 0});
          seen = &used.back();
        }
        const int32_t n = seen->used++;
        if (size_t(n) < occurrences.size())
          out += CanonicalizeDKIMText(headerCode, occurrences[occurrences.size() - 1 - size_t(n)], true);
      }
    }
    if (pos > names.size()) break;
  }
  out += "\r\n";

  // Body: trailing lines that were empty as read are dropped, so keep the
  // length of the text up to the last line that was not.
  TDKIMMessageLines lines(message);
  lines.SkipHeader();
  const size_t bodyStart = out.size();
  if (bodyStartOut) *bodyStartOut = bodyStart;
  size_t kept = bodyStart;
  std::string_view line;
  while (lines.ReadLine(line)) {
    const bool emptyAsRead = line.empty();
    if (removeLeadingDots && !line.empty() && line[0] == '.') line.remove_prefix(1);
    AppendDKIMBodyLine(bodyCode, out, line);
    if (!emptyAsRead) kept = out.size();
  }
  out.resize(kept);
  if (bodyLimit >= 0 && out.size() - bodyStart > uint64_t(bodyLimit)) out.resize(bodyStart + size_t(bodyLimit));
}

}  // namespace

std::string DKIMCanonicalizationWord(uint8_t code) {
  switch (code) {
    case kDKIMRelaxed: return "relaxed";
    case kDKIMNoFWS: return "nofws";
    default: return "simple";
  }
}

std::string DKIMAlgorithmWord(uint8_t code) { return code == kDKIMRSASHA256 ? "rsa-sha256" : "rsa-sha1"; }

std::string CanonicalizeDKIMText(uint8_t code, std::string_view text, bool headerMode) {
  switch (code) {
    case kDKIMRelaxed: return DKIMRelaxed(text, headerMode);
    case kDKIMNoFWS: return DKIMNoFWS(text, headerMode);
    default: return std::string(text);
  }
}

void CanonicalizeDKIMText(uint8_t code, TStringBufferList& list, std::string_view text, bool headerMode) {
  list.Add(CanonicalizeDKIMText(code, text, headerMode));
}

std::string CanonicalizeDKIMMessage(const std::string& fileName, uint8_t headerCode, uint8_t bodyCode,
                                    std::string* hList, bool removeLeadingDots, std::string_view names,
                                    int64_t bodyLimit) {
  if (hList) hList->clear();
  std::string message;
  if (!TryLoadFileToString(fileName, message)) return {};
  return CanonicalizeDKIMMessageText(message, headerCode, bodyCode, hList, removeLeadingDots, names, bodyLimit);
}

std::string CanonicalizeDKIMMessageText(std::string_view message, uint8_t headerCode, uint8_t bodyCode,
                                        std::string* hList, bool removeLeadingDots, std::string_view names,
                                        int64_t bodyLimit) {
  std::string out;
  out.reserve(message.size() + 2);
  AppendDKIMMessage(out, message, headerCode, bodyCode, hList, removeLeadingDots, names, bodyLimit);
  return out;
}

std::string ComputeDKIMSignatureValue(std::string_view data, std::string_view privateKeyText, uint8_t algorithm) {
  if (privateKeyText.empty()) return {};
  TRSAKey key;
  if (!LoadRSAPrivateKey(DKIMPrivateKeyBody(privateKeyText), key, true, true) || !key.modulus) return {};
  const platform::BigInteger& n = *key.modulus;
  const size_t keyBytes = n.ToBytes().size();
  const std::string block = DKIMSignatureBlock(data, algorithm, keyBytes);
  if (block.empty()) return {};
  const platform::BigInteger m = platform::BigInteger::FromBytes(block);

  // The private operation through the CRT numbers; a result the public
  // exponent does not take back to the block (a damaged key) is redone with
  // the private exponent, and given up when that fails too.
  const auto takesBack = [&](const platform::BigInteger& s) {
    return !key.publicExponent || platform::BigInteger::ModPow(s, *key.publicExponent, n) == m;
  };
  platform::BigInteger s;
  bool ok = false;
  if (key.prime1 && key.prime2 && key.exponent1 && key.exponent2 && key.coefficient) {
    s = platform::BigInteger::ModPowCRT(m, *key.prime1, *key.prime2, *key.exponent1, *key.exponent2,
                                        *key.coefficient, &ok);
    ok = ok && takesBack(s);
  }
  if (!ok && key.privateExponent) {
    s = platform::BigInteger::ModPow(m, *key.privateExponent, n, &ok);
    ok = ok && takesBack(s);
  }
  ClearRSAKey(key);
  if (!ok) return {};
  return Base64EncodeText(s.ToBytes(keyBytes));
}

bool CheckDKIMSignatureValue(std::string_view data, std::string_view publicKeyBase64,
                             std::string_view signatureBase64, uint8_t algorithm) {
  TRSAKey key;
  if (!LoadRSAPublicKey(std::string(publicKeyBase64), key, true, true) || !key.modulus || !key.publicExponent)
    return false;
  const platform::BigInteger& n = *key.modulus;
  if (n.IsZero()) return false;
  const size_t keyBytes = n.ToBytes().size();
  const platform::BigInteger s = platform::BigInteger::FromBytes(Base64DecodeText(signatureBase64));
  if (s.Compare(n) >= 0) return false;
  const std::string expected = DKIMSignatureBlock(data, algorithm, keyBytes);
  if (expected.empty()) return false;
  bool ok = false;
  const platform::BigInteger m = platform::BigInteger::ModPow(s, *key.publicExponent, n, &ok);
  return ok && m.ToBytes(keyBytes) == expected;
}

namespace {

// The items of a colon-separated tag value ("sha1 : sha256"), blanks
// around each removed.
std::vector<std::string> DKIMColonItems(const std::string& value) {
  std::vector<std::string> items;
  for (size_t pos = 0; pos <= value.size();) {
    const size_t colon = std::min(value.find(':', pos), value.size());
    items.push_back(Trim(value.substr(pos, colon - pos)));
    pos = colon + 1;
  }
  return items;
}

bool DKIMColonListHas(const std::string& value, std::string_view item) {
  for (const std::string& listed : DKIMColonItems(value))
    if (SameText(listed, item)) return true;
  return false;
}

}  // namespace

bool DKIMKeyRecordFits(const TDKIMTagList& record, uint8_t algorithm, const std::string& identity,
                       const std::string& domain) {
  // v=, when given, opens the record and is DKIM1.
  if (record.Has("v") && (!record.IsFirst("v") || record.Value("v") != "DKIM1")) return false;
  // k=: the key types known are rsa and ed25519; the signature algorithms
  // read here are all RSA ones, so only an rsa key (the default) checks.
  if (record.Has("k") && !SameText(Trim(record.Value("k")), "rsa")) return false;
  // h=: the hash algorithms the key may be used with.
  if (record.Has("h") && !DKIMColonListHas(record.Value("h"), algorithm == kDKIMRSASHA256 ? "sha256" : "sha1"))
    return false;
  // s=: the services; mail is "*" or "email".
  if (record.Has("s") && !DKIMColonListHas(record.Value("s"), "*") && !DKIMColonListHas(record.Value("s"), "email"))
    return false;
  // t=s: the signing identity's domain is d= itself, never a subdomain.
  if (record.Has("t") && DKIMColonListHas(record.Value("t"), "s") && !identity.empty()) {
    const size_t at = identity.rfind('@');
    if (at == std::string::npos || !SameText(identity.substr(at + 1), domain)) return false;
  }
  return true;
}

std::string GetDKIMPublicKey(std::string_view selector, std::string_view domain) {
  const std::string name =
      selector.empty() ? "_domainkey." + std::string(domain) : std::string(selector) + "._domainkey." + std::string(domain);
  TDNSQueryCache q(nullptr, false);
  q.config = GetDNSResolverConfig();
  TDnsBudget budget("the DKIM key lookup", 1, kDnsCheckMillis);
  // A cut reply (its records past 512 bytes left out) may have left out a
  // second record: it names no one key.
  if (!q.QueryTXT(budget, name) || q.replyCode != 0 || q.tc) return {};
  // One TXT record is the key (its strings already joined by the reader);
  // the other answers (the alias a selector may be) are no record of it.
  // Several that differ name no one key: which one the signer meant is not
  // known, so none is used; copies of one record are that record. A TXT
  // record the reader did not keep (past its count) may differ: no key.
  std::string out;
  bool any = false;
  const size_t count = std::min(q.answerTypes.size(), q.answerTags.size());
  for (size_t i = 0; i < count; ++i) {
    if (q.answerTypes[i] != kDnsTypeTXT) continue;
    const int32_t tag = q.answerTags[i];
    if (tag < 0 || tag >= q.textCount || size_t(tag) >= q.hostnames.size()) return {};
    const std::string& text = q.hostnames[size_t(tag)];
    if (any && text != out) return {};
    out = text;
    any = true;
  }
  return out;
}

std::string BuildDKIMSignature(const std::string& fileName, std::string_view selector, std::string_view domain,
                               std::string& newFile, bool removeLeadingDots, std::string_view names,
                               int64_t bodyLimit, uint8_t canonicalization, uint8_t algorithm,
                               std::string_view privateKeyText) {
  newFile.clear();
  if (privateKeyText.empty()) return {};
  std::string message;
  if (!TryLoadFileToString(fileName, message)) return {};
  return BuildDKIMSignatureOfMessage(fileName, message, selector, domain, newFile, removeLeadingDots, names, bodyLimit,
                                     canonicalization, algorithm, privateKeyText);
}

std::string BuildDKIMSignatureOfMessage(const std::string& fileName, std::string_view message,
                                        std::string_view selector, std::string_view domain, std::string& newFile,
                                        bool removeLeadingDots, std::string_view names, int64_t bodyLimit,
                                        uint8_t canonicalization, uint8_t algorithm,
                                        std::string_view privateKeyText) {
  newFile.clear();
  if (privateKeyText.empty()) return {};
  const int64_t t = platform::WallMicros() / 1000000;
  const std::string tText = std::to_string(t), xText = std::to_string(t + kDKIMValidSeconds);

  // The signed data: the canonical message, CR LF, the canonical signature
  // field without its b= value; built in one buffer.
  std::string hList;
  std::string data;
  data.reserve(message.size() + 1024);
  size_t bodyStart = 0;
  AppendDKIMMessage(data, message, canonicalization, canonicalization, &hList, removeLeadingDots,
                    names.empty() ? kDKIMDefaultHeaders : names, bodyLimit, &bodyStart);
  // Each once-only field of the list that the message lacks is named too:
  // it adds nothing to the signed data now, and one put in later (a
  // Reply-To, a Subject) is signed data the signature does not hold.
  const std::string_view listed = names.empty() ? kDKIMDefaultHeaders : names;
  for (size_t pos = 0; pos <= listed.size();) {
    const size_t colon = std::min(listed.find(':', pos), listed.size());
    const std::string name = Trim(listed.substr(pos, colon - pos));
    if (!name.empty() && DKIMOnceField(name) && DKIMListCount(hList, name) == 0) hList += ":" + name;
    pos = colon + 1;
  }
  // l= states the length signed, never more than the body has: a verifier
  // fails an l= past the body's end.
  std::string last;
  if (bodyLimit != -1) last = "l=" + std::to_string(data.size() - bodyStart) + ";";
  last += "h=" + (hList.empty() ? hList : hList.substr(1)) + ";";
  const std::string word = DKIMCanonicalizationWord(canonicalization);
  const auto fill = [&](std::string_view b) {
    return "a=" + DKIMAlgorithmWord(algorithm) + "; t=" + tText + "; x=" + xText + "; s=" + std::string(selector) +
           "; d=" + std::string(domain) + "; c=" + word + "/" + word + "; q=dns; " + last + "\r\n   b=" +
           std::string(b);
  };
  // The field goes through the verifier's own parse: a selector or domain
  // that would break the tag list (a ";" in the key file) signs nothing.
  const std::optional<TDKIMSignatureField> field =
      TDKIMSignatureField::Parse(std::string(kDKIMFieldName) + fill({}));
  if (!field || field->Tags().Value("s") != selector || field->Tags().Value("d") != domain) return {};
  data += "\r\n";
  data += field->SignedForm(canonicalization);

  const std::string signature = ComputeDKIMSignatureValue(data, privateKeyText, algorithm);
  if (signature.empty()) return {};
  std::string result;
  // A name longer than a short string is left to the file routine, which
  // reads the source under the cut name.
  if (fileName.size() > 255)
    AddHeaderToMessageFile(fileName, kDKIMFieldName, fill(signature), {}, true, result);
  else
    AddHeaderToMessageText(message, fileName, kDKIMFieldName, fill(signature), {}, result);
  newFile = result;
  return result;
}

uint8_t VerifyDKIMSignature(const std::string& fileName, bool removeLeadingDots, std::string_view givenField) {
  // The one parse of the field: every tag below and the place the b= value
  // is cut out of the signed form come from it. A repeated tag or a list
  // the grammar does not read fails.
  std::string raw(givenField);
  if (raw.empty()) {
    bool found = false;
    // The first field whole: a byte 255 in it is its own (and no tag list
    // holds one), never the end of what is parsed.
    const std::string all = ReadHeaderField(fileName, "DKIM-Signature:", found, hfmAllRaw, {}, {});
    const std::vector<std::string_view> fields = RawHeaderOccurrences(all);
    raw = fields.empty() ? std::string() : std::string(fields.front());
  }
  const std::optional<TDKIMSignatureField> field = TDKIMSignatureField::Parse(raw);
  if (raw.empty()) return kDKIMNoSignature;
  if (!field) return kDKIMFailed;
  const TDKIMTagList& tags = field->Tags();

  const std::string s = tags.Value("s");
  const std::string d = LowerCase(tags.Value("d"));
  std::string b = tags.Value("b");
  const std::string c = LowerCase(tags.Value("c"));
  std::string h = tags.Value("h");
  const std::string a = tags.Value("a");
  // l=: 1 to 76 digits.
  const std::string lText = tags.Value("l");
  if (tags.Has("l") && (lText.empty() || lText.size() > 76 ||
                        !std::all_of(lText.begin(), lText.end(), [](char ch) { return ch >= '0' && ch <= '9'; })))
    return kDKIMFailed;

  const size_t slash = c.find('/');
  const std::string hc = c.substr(0, slash), bc = slash == std::string::npos ? std::string() : c.substr(slash + 1);
  const auto code = [](const std::string& w) {
    return w == "relaxed" ? kDKIMRelaxed : w == "nofws" ? kDKIMNoFWS : kDKIMSimple;
  };
  const uint8_t headerCode = code(hc), bodyCode = code(bc);
  const uint8_t algorithm = a == "rsa-sha256" ? kDKIMRSASHA256 : kDKIMRSASHA1;

  if (s.empty() || d.empty()) return kDKIMNoSelector;
  if (b.empty()) return kDKIMNoSignature;
  // Folding white space inside b= and around the names of h= is not part
  // of their values.
  std::erase_if(b, [](char ch) { return ch == ' ' || ch == '\t'; });
  std::erase_if(h, [](char ch) { return ch == ' ' || ch == '\t'; });
  if (!DKIMBase64Value(b)) return kDKIMFailed;

  // One sender for every reader: a second From or Sender field (one put on
  // top of a signed message), or one the lookup does not take as such, is
  // never vouched for, whichever occurrence the signature covers.
  const std::string headerText = ReadHeaderTextOfFile(fileName);
  if (!DKIMSingleField(fileName, headerText, "From") || !DKIMSingleField(fileName, headerText, "Sender"))
    return kDKIMFailed;
  const TDKIMIdentity identity = DKIMSenderIdentity(fileName);
  const std::string& sender = identity.address;
  const size_t at = sender.find('@');
  if (at == std::string::npos || at + 1 >= sender.size()) return kDKIMNoSenderDomain;
  // Only the sender's own domain vouches for it: a domain that merely
  // starts the sender's ("example.te" for "example.test") does not.
  if (d != sender.substr(at + 1)) return kDKIMDomainMismatch;

  // The key record is a tag list of the same grammar, read by the same
  // parser; one it does not read is no usable key.
  const std::string recordText = GetDKIMPublicKey(s, d);
  if (recordText.empty()) return kDKIMNoKey;
  const std::optional<TDKIMTagList> record = TDKIMTagList::Parse(recordText);
  if (!record || !DKIMKeyRecordFits(*record, algorithm, tags.Value("i"), d)) return kDKIMNoKey;
  std::string p = record->Value("p");
  std::erase_if(p, [](char ch) { return ch == ' ' || ch == '\t'; });
  const std::string g = LowerCase(ExtractEmailAddress(record->Value("g"), true));
  if (!g.empty() && !WildcardMatch(sender, g)) return kDKIMGranularity;
  if (p.empty()) return kDKIMKeyRevoked;
  // A key in testing mode (t=y) changes nothing here: a signature that
  // does not check never counts as verified.

  // A signature that leaves From out covers nothing a reader sees; one that
  // leaves out the field the identity was read from vouches for nothing.
  bool hasFrom = false;
  ReadHeaderField(fileName, "From:", hasFrom, hfmCount, {}, {});
  if (hasFrom && !DKIMListNames(h, "From")) return kDKIMFailed;
  if (!DKIMListNames(h, identity.field)) return kDKIMFailed;
  // Every copy of a signed field readers show one of is signed: a second
  // Subject (Content-Type, To ...) above the signed one would be shown in
  // its place.
  for (std::string_view name : kDKIMOnceFields) {
    const int named = DKIMListCount(h, name);
    if (named > 0 && !DKIMSingleField(fileName, headerText, name, named)) return kDKIMFailed;
  }

  // The whole canonical body is built; l= cuts it, and a cut that leaves
  // text unsigned is never a pass for the message a reader is shown.
  std::string message;
  if (!TryLoadFileToString(fileName, message)) message.clear();
  if (!DKIMHeaderReadOneWay(message)) return kDKIMFailed;
  std::string data;
  data.reserve(message.size() + 1024);
  size_t bodyStart = 0;
  AppendDKIMMessage(data, message, headerCode, bodyCode, nullptr, removeLeadingDots, h, -1, &bodyStart);
  const uint64_t bodyLength = data.size() - bodyStart;
  bool partial = false;
  if (tags.Has("l")) {
    const uint64_t l = lText.size() > 19 ? UINT64_MAX : std::stoull(lText);
    if (l > bodyLength) return kDKIMFailed;
    partial = l < bodyLength;
    data.resize(bodyStart + size_t(l));
  }
  data += "\r\n";
  data += field->SignedForm(headerCode);
  if (!CheckDKIMSignatureValue(data, p, b, algorithm)) return kDKIMFailed;
  return partial ? kDKIMPartlySigned : kDKIMVerified;
}
