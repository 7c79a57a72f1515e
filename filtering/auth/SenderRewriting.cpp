// Sender rewriting (SRS): the address test, the parser, the hash and day
// stamp, the rewrite and the reversal, and the hooks through which the
// outgoing queue and the list sender check reach them.
#include "filtering/auth/SenderRewriting.h"

#include "core/NeighbourHooks.h"
#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SystemUnit.h"
#include "platform/DateTime.h"

namespace {

constexpr int32_t kSRSDayModulus = 1024;
constexpr int64_t kSRSSecondsPerDay = 86400;

std::string SRSCut(std::string_view text, size_t max) { return std::string(text.substr(0, max)); }

// Field index of text split at sep (counted from 0); empty past the last.
std::string_view SRSField(std::string_view text, char sep, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  const size_t end = text.find(sep, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The text from the start of field index to the end (empty past the last
// field).
std::string_view SRSFieldsFrom(std::string_view text, char sep, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  return text.substr(start);
}

// The SRS0 fields of text (an SRS0 address with separator sep).
void ParseSRS0Fields(std::string_view text, char sep, TSRSAddress& rec) {
  rec.hash = SRSCut(SRSField(text, sep, 1), TSRSAddress::kHashMax);
  rec.timeStamp = int32_t(TextToInteger(SRSField(text, sep, 2)));
  rec.originalDomain = SRSCut(SRSField(text, sep, 3), TSRSAddress::kDomainMax);
  // The local part is all that follows the fourth separator, so one that
  // holds the separator itself ("a=b", "list-bounce") comes back whole.
  const std::string_view tail = SRSFieldsFrom(text, sep, 4);
  const size_t at = tail.find('@');
  rec.localPart = SRSCut(tail.substr(0, at), TSRSAddress::kLocalPartMax);
  rec.domain = at == std::string_view::npos ? std::string() : SRSCut(tail.substr(at + 1), TSRSAddress::kDomainMax);
}

std::string SRS1Form(const std::string& outerHash, const std::string& host, const TSRSAddress& inner,
                     std::string_view domain) {
  return "SRS1=" + outerHash + "=" + host + "==" + inner.hash + "=" + std::to_string(inner.timeStamp) + "=" +
         inner.originalDomain + "=" + inner.localPart + "@" + std::string(domain);
}

// The hooks of the outgoing queue and the list sender check. The list check
// matches member files against the original sender, so an SRS1 sender is
// resolved all the way.
std::string HookRewriteSenderSRS(const std::string& key, const std::string& sender, const std::string& domain) {
  return RewriteSenderSRS(key, sender, domain);
}
bool HookIsSRSAddress(const std::string& address) { return IsSRSAddress(address); }
std::string HookReverseSRSAddress(const std::string& address) { return ReverseSRSAddress(address, true); }

void InstallSenderRewritingHooks(TNeighbourHooks& hooks) {
  hooks.RewriteSenderSRS = HookRewriteSenderSRS;
  hooks.IsSRSAddress = HookIsSRSAddress;
  hooks.ReverseSRSAddress = HookReverseSRSAddress;
}

const bool kSenderRewritingHooksInstalled = AddNeighbourHooksInstaller(InstallSenderRewritingHooks);

}  // namespace

bool IsSRSAddress(std::string_view address) {
  const std::string bare = ExtractEmailAddress(address, true);
  return bare.size() > 4 && bare.compare(0, 3, "SRS") == 0 && (bare[3] == '0' || bare[3] == '1') &&
         (bare[4] == '+' || bare[4] == '-' || bare[4] == '=');
}

bool ParseSRSAddress(std::string_view address, TSRSAddress& rec) {
  rec = TSRSAddress();
  const std::string bare = ExtractEmailAddress(address, true);
  const size_t at = bare.find('@');
  rec.localPart = SRSCut(std::string_view(bare).substr(0, at), TSRSAddress::kLocalPartMax);
  if (at != std::string::npos) rec.domain = SRSCut(std::string_view(bare).substr(at + 1), TSRSAddress::kDomainMax);
  if (!IsSRSAddress(bare)) return false;

  const char sep = bare[4];
  rec.srs0 = bare.compare(0, 4, "SRS0") == 0 ? 1 : 0;
  if (rec.srs0) {
    ParseSRS0Fields(bare, sep, rec);
    return true;
  }
  rec.srs1Hash = SRSCut(SRSField(bare, sep, 1), TSRSAddress::kHashMax);
  rec.forwarderHost = SRSCut(SRSField(bare, sep, 2), TSRSAddress::kDomainMax);
  // The inner part starts after the doubled separator: the text from field
  // 3 on without its first character, read as an SRS0 address.
  const std::string_view rest = SRSFieldsFrom(bare, sep, 3);
  const std::string inner = std::string("SRS0") + sep + std::string(rest.empty() ? rest : rest.substr(1));
  ParseSRS0Fields(inner, sep, rec);
  return true;
}

int32_t CurrentSRSDayStamp() {
  const int64_t days = DateTimeToUnixSeconds(platform::NowLocal()) / kSRSSecondsPerDay;
  return int32_t(((days % kSRSDayModulus) + kSRSDayModulus) % kSRSDayModulus);
}

std::string ComputeSRSHash(std::string_view key, int32_t day, std::string_view host, std::string_view address) {
  std::string text;
  text.reserve(key.size() * 2 + host.size() + address.size() + 12);
  text.append(key).append(std::to_string(day)).append(host).append(address).append(key);
  return SHA1OfString(text, true);
}

std::string RewriteSenderSRS(std::string_view key, std::string_view sender, std::string_view rewritingDomain) {
  // The null sender (a bounce) must stay null: a rewritten one would give
  // the bounce a sender that can itself be bounced to.
  if (ExtractEmailAddress(sender, true).empty()) return "<>";
  TSRSAddress rec;
  const std::string domain(rewritingDomain);
  std::string result;
  if (!ParseSRSAddress(sender, rec)) {
    const int32_t day = CurrentSRSDayStamp();
    const std::string hash = ComputeSRSHash(key, day, rec.domain, rec.localPart + "@" + domain);
    result = "SRS0=" + hash + "=" + std::to_string(day) + "=" + rec.domain + "=" + rec.localPart + "@" + domain;
  } else if (rec.srs0) {
    const std::string hash = ComputeSRSHash(key, rec.timeStamp, rec.domain, rec.localPart + "@" + domain);
    result = SRS1Form(hash, rec.domain, rec, domain);
  } else {
    result = SRS1Form(rec.srs1Hash, rec.forwarderHost, rec, domain);
  }
  return ExtractEmailAddress(result, false);
}

std::string ReverseSRSAddress(std::string_view address, bool resolveFully) {
  TSRSAddress rec;
  if (!ParseSRSAddress(address, rec)) return ExtractEmailAddress(address, false);
  std::string result;
  if (rec.srs0)
    result = rec.localPart + "@" + rec.originalDomain;
  else
    result = "SRS0=" + rec.hash + "=" + std::to_string(rec.timeStamp) + "=" + rec.originalDomain + "=" +
             rec.localPart + "@" + rec.forwarderHost;
  if (resolveFully && IsSRSAddress(result)) return ReverseSRSAddress(result, false);
  return ExtractEmailAddress(result, false);
}
