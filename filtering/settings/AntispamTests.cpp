// The fixed tests of the antispam check. In three parts: the text helpers
// (normalisation, item search, edit distance), the HTML and body tests on
// the message file, and the sender tests against DNS and the sending host.
#include "filtering/settings/AntispamTests.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "foundation/DNSUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"

namespace {

using L = TSMTPConnectionLayout;

// The HTML and plain texts are read up to this many characters.
constexpr int64_t kSpamTextLimit = 65536;
// The comparison looks at this many leading characters.
constexpr size_t kComparePrefix = 256;
// The image test reads at most one character of at most 200 lines.
constexpr int64_t kImageTextLimit = 1;
constexpr int64_t kImageLineLimit = 200;

std::atomic<int32_t> gProbePort{25};

platform::RecordSpan ContextSpan(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }

// The decoded text of the parts of fileName matching mask.
std::string PartText(const platform::ReadOnlyPath& fileName, std::string_view mask, int64_t maxLen, int64_t maxLines,
                     bool skipNamed) {
  std::string text;
  int64_t cursor = 0;
  if (!fileName.Empty()) ExtractMessageText(fileName, text, maxLen, cursor, mask, nullptr, maxLines, skipNamed);
  return text;
}

// False when the walk of the message's parts can meet no image part: its
// top header (read as the walk reads it) is the only part header there is,
// neither multipart nor an embedded message, and not of type image. Only
// that header is read; the walk would read the whole file to learn it.
bool MayHoldImagePart(const platform::ReadOnlyPath& fileName) {
  TMimeFileReader reader;
  if (fileName.Empty() || !reader.Open(fileName)) return false;
  TMimePartHeader h;
  ReadMimePartHeader(reader, h, "");
  if (IsAttachedMessageType(h.contentType) || !h.boundary.empty()) return true;
  return WildcardMatch(h.contentType.empty() ? std::string_view("text/plain") : h.contentType, "image/*");
}

// A ";"-list split into trimmed, non-empty items.
std::vector<std::string> SpamListItems(std::string_view list) {
  std::vector<std::string> items;
  SplitToArray(list, ';', items, true);
  return items;
}

// Adds one hit: points and detail bit.
void ScoreDetail(uint8_t* context, double points, uint32_t bit) {
  AddSpamPoints(context, points);
  const platform::RecordSpan rec = ContextSpan(context);
  L::kTestDetails.Set(rec, L::kTestDetails.Get(rec) | bit);
}

// Whether the normalised plain text P and the tag-stripped HTML text T count
// as different: not equal and, when their lengths are within 15 % of the
// longer one, their first 256 characters differ too by an edit distance
// above a tenth of the plain prefix's length.
bool RenderingsDiffer(const std::string& plain, const std::string& html) {
  if (plain == html) return false;
  const size_t longer = std::max(plain.size(), html.size());
  const size_t gap = plain.size() > html.size() ? plain.size() - html.size() : html.size() - plain.size();
  if (gap > longer * 15 / 100) return true;
  const std::string_view p = std::string_view(plain).substr(0, kComparePrefix);
  const std::string_view t = std::string_view(html).substr(0, kComparePrefix);
  if (p == t) return false;
  return ComputeLevenshteinDistance(p, t) > int32_t(p.size() / 10);
}

// Whether text holds " src=" followed by "http://" or "https://", the URL
// quoted with a double quote or not. One walk over the "src=" found.
bool HasExternalSource(std::string_view text) {
  constexpr std::string_view kSource = " src=";
  const std::boyer_moore_horspool_searcher searcher(kSource.begin(), kSource.end());
  for (auto at = text.begin();;) {
    at = std::search(at, text.end(), searcher);
    if (at == text.end()) return false;
    std::string_view rest = text.substr(size_t(at - text.begin()) + kSource.size());
    if (rest.starts_with('"')) rest.remove_prefix(1);
    if (rest.starts_with("http://") || rest.starts_with("https://")) return true;
    ++at;
  }
}

}  // namespace

// ---- Points and text helpers ------------------------------------------------

void AddSpamPoints(uint8_t* context, double points) {
  if (!context || !std::isfinite(points)) return;
  const double hundredths = std::trunc(points * 100.0);
  constexpr double kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const int64_t add = int64_t(std::clamp(hundredths, kMin, kMax));
  const platform::RecordSpan rec = ContextSpan(context);
  const int64_t sum = int64_t(L::kSpamScore.Get(rec)) + add;
  L::kSpamScore.Set(rec, int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)));
}

namespace {

// Trim's blanks and control bytes taken off both ends, in place.
void TrimSpamTextInPlace(std::string& s) {
  size_t end = s.size();
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) <= 32) --end;
  size_t start = 0;
  while (start < end && static_cast<unsigned char>(s[start]) <= 32) ++start;
  s.resize(end);
  s.erase(0, start);
}

}  // namespace

namespace {

// The strict form's byte classes: letters and 8-bit bytes kept, tab, line
// end and blank written as a blank, every other byte dropped.
struct TStrictBytes {
  char out[256];
  uint8_t keep[256];
};
constexpr TStrictBytes kStrictBytes = [] {
  TStrictBytes t{};
  for (int b = 0; b < 256; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || b >= 128;
    const bool blank = b == '\t' || b == '\n' || b == ' ';
    t.out[b] = blank ? ' ' : char(b);
    t.keep[b] = letter || blank;
  }
  return t;
}();

}  // namespace

namespace {

// CR dropped, tabs and line ends as blanks, runs of blanks as one, in place
// over d[0, n); the new length. The write position never passes the read
// position. A block of 16 bytes without CR and without a blank that follows
// a blank is written whole; any other byte goes through the step below,
// written without branches (a dropped byte is written, then overwritten).
size_t CollapseSpamBlanks(char* const d, const size_t n) {
  size_t out = 0;
  bool lastBlank = false;  // the last byte kept is a blank
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const __m128i space = _mm_set1_epi8(' ');
      const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
      const unsigned blankBits = unsigned(_mm_movemask_epi8(blank));
      const unsigned crBits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
      const unsigned dropBits = blankBits & ((blankBits << 1) | unsigned(lastBlank));
      if ((crBits | dropBits) == 0) {
        const __m128i written = _mm_or_si128(_mm_and_si128(blank, space), _mm_andnot_si128(blank, v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + out), written);
        out += 16;
        i += 16;
        lastBlank = (blankBits >> 15) & 1;
        continue;
      }
    }
#endif
    const size_t end = std::min(n, i + 16);
    for (; i < end; ++i) {
      const char ch = d[i];
      const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
      const bool drop = ch == '\r' || (blank && lastBlank);
      d[out] = blank ? ' ' : ch;
      out += !drop;
      lastBlank = drop ? lastBlank : blank;
    }
  }
  return out;
}

}  // namespace

void NormalizeSpamText(std::string& s, bool strict) {
  for (char& ch : s) ch = char(ch + (static_cast<unsigned char>(ch - 'A') < 26 ? 32 : 0));
  TrimSpamTextInPlace(s);
  if (strict) {
    std::string kept(s.size() + 2, ' ');
    char* const to = kept.data();
    const auto* const from = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t k = 1;
    for (size_t i = 0; i < n; ++i) {
      to[k] = kStrictBytes.out[from[i]];
      k += kStrictBytes.keep[from[i]];
    }
    to[k] = ' ';
    const size_t size = k + 1;  // with the closing blank
    // One-letter words: from the third-last character down to the first, a
    // blank with another blank two places on loses itself and the letter
    // between. Positions past the shrunk end hold no blank. One pass from
    // the end: the processed rest is written backwards from the end of s,
    // its first character at s[head].
    s.assign(size, ' ');
    char* const rest = s.data();
    size_t head = size - 2;
    rest[head] = to[size - 2];
    rest[head + 1] = to[size - 1];
    for (size_t i = size - 2; i-- > 0;) {
      if (to[i] == ' ' && size - head >= 2 && rest[head + 1] == ' ')
        ++head;
      else
        rest[--head] = to[i];
    }
    s.erase(0, head);
    TrimSpamTextInPlace(s);
  }
  s.resize(CollapseSpamBlanks(s.data(), s.size()));
}

bool AnyItemInText(const std::vector<std::string>& items, std::string_view text) {
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& item) { return text.find(item) != std::string_view::npos; });
}

int32_t TLDObject::Distance(std::string_view a, std::string_view b) const {
  a = a.substr(0, std::min(a.size(), a.find('\0')));
  b = b.substr(0, std::min(b.size(), b.find('\0')));
  if (a.empty()) return int32_t(std::min<size_t>(b.size(), INT32_MAX));
  if (b.empty()) return int32_t(std::min<size_t>(a.size(), INT32_MAX));
  const uint64_t rows = uint64_t(a.size()) + 1, cols = uint64_t(b.size()) + 1;
  if (rows > kMaxCells / cols) return 0;
  std::vector<uint32_t> d;
  try {
    d.assign(rows * cols, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (uint64_t i = 0; i < rows; ++i) d[i * cols] = uint32_t(i);
  for (uint64_t j = 0; j < cols; ++j) d[j] = uint32_t(j);
  for (uint64_t i = 1; i < rows; ++i) {
    for (uint64_t j = 1; j < cols; ++j) {
      const uint32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i * cols + j] =
          std::min({d[(i - 1) * cols + j] + 1, d[i * cols + j - 1] + 1, d[(i - 1) * cols + j - 1] + cost});
    }
  }
  return int32_t(d.back());
}

int32_t ComputeLevenshteinDistance(std::string_view a, std::string_view b) {
  const TLDObject calculator;
  return calculator.Distance(a, b);
}

// ---- HTML and body tests ------------------------------------------------------

bool RunHTMLSpamChecks(uint8_t* context, const TSpamHTMLTestSettings& s, int32_t htmlParts, int32_t plainParts,
                       bool bodyGaveWords) {
  if (!context) return false;
  if (!s.SpamHTMLExternalURL && !s.SpamHTMLNoText && !s.SpamHTMLScript && !s.SpamHTMLEqual &&
      !s.SpamHTMLEmbeddedImage && !s.SpamBlankMail && !s.SpamReceivedHeader && s.SpamHTMLOtherFilters.empty() &&
      !s.SpamBList)
    return false;
  const TMessageFilePath file = L::kMessageFile.Get(ContextSpan(context));
  bool hit = false;
  auto score = [&](double points, uint32_t bit) {
    ScoreDetail(context, points, bit);
    hit = true;
  };

  // HTML only: scored without the comparison.
  const bool htmlOnly = s.SpamHTMLEqual && htmlParts > 0 && plainParts == 0;
  if (htmlOnly) score(s.SpamHTMLEqualScore, kSpamDetailHTMLEqual);

  std::string html;  // H, normalised (lower-cased)
  std::string plain;  // P, once prepared
  bool plainReady = false;
  if (htmlParts > 0) {
    html = PartText(file, "text/html", kSpamTextLimit, 0, true);
    NormalizeSpamText(html, false);
    if (s.SpamHTMLExternalURL && HasExternalSource(html)) score(s.SpamHTMLExternalURLScore, kSpamDetailExternalURL);
    // The whole text rendered once serves both tests when "<body" does not
    // cut it.
    std::string renderedWhole;
    bool renderedWholeReady = false;
    const auto renderWhole = [&]() -> const std::string& {
      if (!renderedWholeReady) renderedWhole = HtmlToPlainText(html, "");
      renderedWholeReady = true;
      return renderedWhole;
    };
    if (s.SpamHTMLNoText && Trim(renderWhole()).empty()) score(s.SpamHTMLNoTextScore, kSpamDetailNoText);
    if (s.SpamHTMLScript &&
        (html.find("<javascript") != std::string::npos || html.find("<script") != std::string::npos))
      score(s.SpamHTMLScriptScore, kSpamDetailScript);
    if (s.SpamHTMLEqual && !htmlOnly && plainParts == htmlParts) {
      plain = PartText(file, "text/plain", kSpamTextLimit, 0, true);
      NormalizeSpamText(plain, true);
      plainReady = true;
      const size_t body = html.find("<body");
      std::string rendered =
          body == std::string::npos || body == 0 ? renderWhole() : HtmlToPlainText(html.substr(body), "");
      NormalizeSpamText(rendered, true);
      if (RenderingsDiffer(plain, rendered)) score(s.SpamHTMLEqualScore, kSpamDetailHTMLEqual);
    }
    if (!s.SpamHTMLOtherFilters.empty() && AnyItemInText(SpamListItems(s.SpamHTMLOtherFilters), html))
      score(s.SpamHTMLOtherFiltersScore, kSpamDetailOtherFilters);
  }

  if (s.SpamBlankMail && !bodyGaveWords && Trim(GetHeaderField(file, "Subject: ", hfmFirst, "", "")).empty())
    score(s.SpamBlankMailScore, kSpamDetailBlankMail);

  if (s.SpamReceivedHeader && TextToInteger(GetHeaderField(file, "Received: ", hfmCount, "", "")) <= 1)
    score(s.SpamReceivedHeaderScore, kSpamDetailReceivedHeader);

  if (s.SpamHTMLEmbeddedImage && MayHoldImagePart(file) &&
      !PartText(file, "image/*", kImageTextLimit, kImageLineLimit, false).empty())
    score(s.SpamHTMLEmbeddedImageScore, kSpamDetailEmbeddedImage);

  if (s.SpamBList && !s.BlockKeywords.empty()) {
    const std::vector<std::string> keywords = SpamListItems(s.BlockKeywords);
    bool found = AnyItemInText(keywords, LowerCase(html));
    if (!found) {
      if (!plainReady) plain = PartText(file, "text/plain", kSpamTextLimit, 0, true);
      found = AnyItemInText(keywords, LowerCase(plain));
    }
    if (!found)
      found = AnyItemInText(keywords, LowerCase(DecodeHeaderWords(GetHeaderFromFile(file, "Subject: "), hdmUtf8,
                                                                 false)));
    if (found) score(s.BlockKeywordScore, kSpamDetailBlockKeyword);
  }
  return hit;
}

// ---- Sender tests ---------------------------------------------------------------

void SetSenderProbePortForTest(int32_t port) { gProbePort = port > 0 ? port : 25; }

int32_t GetSenderProbePort() { return gProbePort.load(); }

bool TestSenderSMTPConnect(const std::string& host, int32_t timeoutMs) {
  if (host.empty()) return true;
  TCustomWinSocket socket;
  socket.blocking = false;
  const bool named = IsHostNameText(host);
  if (socket.Connect(named ? host : std::string(), named ? std::string() : host, GetSenderProbePort()) != 0)
    return true;  // the connect could not even start
  if (WaitSocketWritable(socket.Handle(), std::max(timeoutMs, 0)) <= 0) return false;
  // Writable also reports a refusal: only a socket with a peer is connected.
  return !socket.GetPeerAddress().empty();
}

void RunSenderChecks(uint8_t* context, const TSpamSenderTestSettings& s, uint16_t& reasons) {
  if (!context) return;
  const platform::RecordSpan rec = ContextSpan(context);
  auto score = [&](double points) {
    AddSpamPoints(context, points);
    reasons |= kReasonSender;
  };
  if (s.SpamNoSenderDomain) {
    TDnsBudget dns("the sender domain test", 1, kDnsCheckMillis);
    if (!DomainExistsInDNS(dns, L::kSender.Get(rec))) score(s.SpamNoSenderDomainScore);
  }
  const std::string peer = NeighbourHooks().GetContextPeerAddress(context);
  if (s.SpamHELOIP) {
    const std::string helo = L::kRelayHost.Get(rec);
    // A HELO of an address literal names no host and scores, as a name
    // without an address does; it is never sent to DNS.
    std::string literal;
    bool ipv6 = false;
    // A lookup refused at a bound (the message's DNS used up) is unknown:
    // it does not score as a name without an address would.
    TDnsBudget dns("the HELO address test", 1, kDnsCheckMillis);
    if (!helo.empty() &&
        (HostAddressLiteral(helo, literal, ipv6) || (LookupHostAddress(dns, helo) != peer && !dns.UsedUp())))
      score(s.SpamHELOIPScore);
  }
  if (s.SpamRemoteSMTP && !TestSenderSMTPConnect(peer, s.SpamRemoteSMTPConnectTimeout))
    score(s.SpamRemoteSMTPScore);
}
