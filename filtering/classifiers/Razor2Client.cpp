// The Razor2 client, in three parts: the signature engines (engine 4,
// engine 8 and the network's Base64 form), the message parts they sign, and
// the conversation with the server-list service and a catalogue server
// (framing, discovery, connection, the query).
#include "filtering/classifiers/Razor2Client.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/PeerReader.h"
#include "foundation/Numbers.h"
#include "foundation/SystemUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

// Discovery and catalogue connections both use this port.
constexpr int32_t kRazor2Port = 2703;
// Bounds one wait for data and, through the socket's timeout, the connect. The exchange wait below
// bounds a whole reply however many pieces it comes in.
constexpr int32_t kPieceWaitMs = 15000;
constexpr int32_t kExchangeWaitMs = 60000;
// A greeting or reply above this ends the exchange as failed.
constexpr size_t kMaxReplyBytes = size_t(1) << 20;
constexpr size_t kReceiveSize = 2048;
// The server-list service is asked at most once in this time.
constexpr int64_t kServerListSpacingMicros = int64_t(10) * 60 * 1000000;
const char kDefaultDiscoveryHost[] = "discovery.razor.cloudmark.com";

// Atomic because a test may change the waits while other threads read them; ReadRazor2Reply loads
// them anew for each reply.
std::atomic<int32_t> gRazorPieceWaitMs{kPieceWaitMs};
std::atomic<int32_t> gRazorExchangeWaitMs{kExchangeWaitMs};

// ---- Engines -------------------------------------------------------------

const char kRazorBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of v read with the lowest as the most significant.
int ReversedSixBits(uint32_t v) {
  // Bit 0 goes to bit 5, bit 1 to bit 4 and so on: 1 becomes 32, and 6 (bits 1 and 2) becomes 24.
  int out = 0;
  for (int bit = 0; bit < 6; ++bit)
    if (v & (1u << bit)) out |= 1 << (5 - bit);
  return out;
}

// Length of the lines first .. last that exist.
int64_t LinesLength(const std::vector<std::string_view>& lines, int32_t first, int32_t last) {
  // A negative first counts as 0, a last beyond the end stops at the final line, and last below
  // first gives 0. The 64-bit index cannot overflow when last is the largest int32_t.
  int64_t sum = 0;
  for (int64_t k = first < 0 ? 0 : first; k <= last && k < int64_t(lines.size()); ++k)
    sum += int64_t(lines[size_t(k)].size());
  return sum;
}

// ExtractRazor2Section over views of the lines.
std::string SectionOfLines(const std::vector<std::string_view>& lines, int32_t first, int32_t last, int64_t from,
                           int64_t to) {
  const int64_t count = int64_t(lines.size());
  int64_t idxA = 0, idxB = 0, posA = 0, posB = 0, sum = 0;
  for (int64_t k = first < 0 ? 0 : first; k <= last && k < count; ++k) {
    const int64_t length = int64_t(lines[size_t(k)].size());
    sum += length;
    if (sum > from && posA == 0) {
      posA = length - (sum - from);
      idxA = k;
    }
    if (sum > to) {
      posB = length - (sum - to);
      idxB = k;
    }
    if (posB > 0) break;
  }
  // A position goes negative when it came out 0 at one line and a later line computed it again.
  // The index is then that later line's, and the clamp puts the position at its start.
  if (posA < 0) posA = 0;
  if (posB < 0) posB = 0;
  // Characters start .. start + n - 1 (0-based) of line k, as far as they exist.
  auto piece = [&](int64_t k, int64_t start, int64_t n) -> std::string {
    // These checks keep substr from throwing on a start past the end; an n larger than the line
    // simply takes its rest.
    if (k < 0 || k >= count || n <= 0) return {};
    const std::string_view line = lines[size_t(k)];
    if (start >= int64_t(line.size())) return {};
    return std::string(line.substr(size_t(start), size_t(n)));
  };
  // Within one line the character at posB is included, while across lines the last piece stops
  // before it: from 1 to 3 in "abcde" gives "bcd". The signature depends on this difference.
  if (idxA == idxB) return piece(idxA, posA, posB - posA + 1);
  std::string out = piece(idxA, posA, INT64_MAX);
  for (int64_t k = idxA + 1; k < idxB && k < count; ++k) out += lines[size_t(k)];
  out += piece(idxB, 0, posB);
  return out;
}

// The items of text split at sep as SplitToArray makes them (every sep
// ends an item; the text after the last one counts when not empty), as
// views into text.
std::vector<std::string_view> SplitViews(std::string_view text, char sep) {
  // Empty items are kept, so line numbers stay true: "a\n\nb" gives "a", "" and "b". The views are
  // valid only as long as the text behind them.
  std::vector<std::string_view> items;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + 1)
    items.push_back(text.substr(start, at - start));
  if (start < text.size()) items.push_back(text.substr(start));
  return items;
}

// ---- Parts ---------------------------------------------------------------

void RemoveTrailingLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Drops a CR only when an LF follows directly; a lone CR stays, and CR CR LF becomes CR LF.
std::string CRLFToLF(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// ---- Conversation --------------------------------------------------------

// Readies a socket for a connection: the piece wait bounds the connect too.
void PrepareRazorSocket(TCustomWinSocket& socket) { socket.timeout = gRazorPieceWaitMs.load(); }

// count must be at least 1, since the distribution needs an upper bound not below 0. Each thread
// has its own generator, so no lock is needed.
int32_t DrawCatalogueIndex(int32_t count) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return int32_t(std::uniform_int_distribution<int32_t>(0, count - 1)(generator));
}

}  // namespace

// ---- Engines -------------------------------------------------------------

std::string HexToRazorBase64(std::string_view hex) {
  // Three hexadecimal digits make 12 bits, the first digit lowest, and these make two characters.
  // "100" gives v = 1, whose low six bits reversed are 32, so "gA". A short last group counts as
  // filled up with zeros: 40 digits give 28 characters.
  std::string out;
  out.reserve((hex.size() + 2) / 3 * 2);
  for (size_t i = 0; i < hex.size(); i += 3) {
    uint32_t v = 0;
    for (size_t k = 0; k < 3 && i + k < hex.size(); ++k) v |= uint32_t(HexDigitValue(hex[i + k])) << (4 * k);
    out += kRazorBase64Alphabet[ReversedSixBits(v & 63)];
    out += kRazorBase64Alphabet[ReversedSixBits((v >> 6) & 63)];
  }
  // The signature is sent as the value of s in a query line, where '+' and '/' are replaced by '-'
  // and '_'.
  for (char& c : out) {
    if (c == '/') c = '_';
    else if (c == '+') c = '-';
  }
  return out;
}

std::string ExtractRazor2Section(const TStringArray& lines, int32_t first, int32_t last, int64_t from, int64_t to) {
  return SectionOfLines(std::vector<std::string_view>(lines.begin(), lines.end()), first, last, from, to);
}

// Hashes two stretches of the text picked by a random sequence that the seed fixes, so equal seed,
// separator and text give the same signature. Each draw advances the state: changing the number or
// order of draws changes every signature that uses the sections.
std::string ComputeRazor2EphemeralSignature(int32_t seed, int32_t separator, std::string_view text) {
  TRand48State random;
  SeedRand48(random, uint32_t(seed));
  // Only the low byte of separator counts; 10 splits at LF.
  const std::vector<std::string_view> lines = SplitViews(text, char(uint8_t(separator)));
  const double n = double(lines.size());

  // Ten draws in this order: r(0..5), a(0..1), b(0..1).
  const double step = 100.0 / 6;
  int32_t q[6];
  for (int i = 0; i < 6; ++i) {
    const double r = Rand48Float(random, step) + i * step;
    q[i] = int32_t(n * r / 100);
  }
  double a[2], b[2];
  for (int j = 0; j < 2; ++j) a[j] = Rand48Float(random, 50) + 50 * j;
  for (int j = 0; j < 2; ++j) b[j] = Rand48Float(random, 50) + 50 * j;

  // The a and b draws are percentages of these lengths: with c = 200, a[0] = 10 and a[1] = 70 the
  // section runs from 20 to 140.
  const double c = double(LinesLength(lines, q[1], q[2]));
  const double d = double(LinesLength(lines, q[3], q[4]));
  const std::string s1 =
      SectionOfLines(lines, q[1], q[2], int64_t(c * a[0] / 100), int64_t(c * a[1] / 100));
  const std::string s2 =
      SectionOfLines(lines, q[3], q[4], int64_t(d * b[0] / 100), int64_t(d * b[1] / 100));
  // Sections of 128 characters or fewer together are not used; the whole text is hashed instead.
  // This also covers a text with no lines.
  const std::string digest =
      s1.size() + s2.size() <= 128 ? SHA1OfString(text, true) : SHA1OfString(s1 + s2, true);
  return HexToRazorBase64(digest);
}

// Makes one signature for each URL, from its host and the rounded text length. False, with
// signatures empty, when the text has no URL.
bool ComputeRazor2WhiplashSignatures(std::string_view text, TStringArray& signatures) {
  signatures.clear();
  TStringArray urls;
  SplitToArray(ExtractUrlsFromText(text), '\n', urls, true);
  if (urls.empty()) return false;
  // Rounded down to a hundred, so small changes in length keep the signature: 1234 gives 1200, and
  // a text under 100 gives 0.
  const size_t rounded = text.size() - text.size() % 100;
  const std::string lengthDigest = SHA1OfString(std::to_string(rounded), true).substr(0, 4);
  for (const std::string& url : urls) {
    const std::string host = LowerCase(GetRegistrableDomain(url));
    // 12 digits of the host's digest and 4 of the length's make 16 digits, which encode to 12
    // characters. Lower case first, so the host's spelling does not change the digest.
    signatures.push_back(HexToRazorBase64(SHA1OfString(host, true).substr(0, 12) + lengthDigest));
  }
  return true;
}

// ---- Parts ---------------------------------------------------------------

bool BuildRazor2MessageParts(const std::string& fileName, std::vector<TRazor2_MessagePart>& parts, int32_t seed,
                             int32_t engines, int32_t separator) {
  // Each mask gives at most one part, in the order of kMasks, which is also the order of the query
  // lines. A mask without text gives none.
  parts.clear();
  static const char* const kMasks[] = {"text/plain", "text/html", "image/*"};
  for (const char* maskText : kMasks) {
    const std::string_view mask = maskText;
    std::string text;
    int64_t cursor = 0;
    TMIMEPartInfo info;
    ExtractMessageText(fileName, text, 0, cursor, mask, &info, 0, false);
    if (text.empty()) continue;

    // Image data is left byte for byte; line-end conversion would change its digest.
    const bool image = mask == "image/*";
    if (!image) {
      // One trailing LF off first, so a final CR LF leaves its CR.
      if (mask == "text/plain" && info.Multipart && text.back() == '\n') text.pop_back();
      text = CRLFToLF(text);
    }
    TRazor2_MessagePart part;
    // Engine 8 reads this text with its markup, so URLs inside HTML tags are still there; engine 4
    // reads cleanedText.
    part.lineText = text;
    if (mask == "text/html") {
      // Tags go before the entities are decoded; the other way round, an escaped "&lt;b&gt;" would
      // be stripped as a tag.
      part.cleanedText = UnescapeXMLText(StripHTMLTags(text, false, false, false), xtmEscaped);
      RemoveTrailingLineFeeds(part.cleanedText);
    } else if (mask == "text/plain" && !info.Multipart) {
      part.cleanedText = text;
      RemoveTrailingLineFeeds(part.cleanedText);
    } else {
      part.cleanedText = text;
    }
    part.partId = info.PartId;
    // Bit 1 of engines asks for engine 4 and bit 2 for engine 8, so 3 asks for both.
    if (engines & 1) part.ephemeralSignature = ComputeRazor2EphemeralSignature(seed, separator, part.cleanedText);
    if ((engines & 2) && !image) ComputeRazor2WhiplashSignatures(part.lineText, part.whiplashSignatures);
    parts.push_back(std::move(part));
  }
  return !parts.empty();
}

// ---- Conversation --------------------------------------------------------

void SetRazor2WaitsForTest(int32_t pieceMs, int32_t exchangeMs) {
  // A wait of 0 or below restores the default.
  gRazorPieceWaitMs = pieceMs > 0 ? pieceMs : kPieceWaitMs;
  gRazorExchangeWaitMs = exchangeMs > 0 ? exchangeMs : kExchangeWaitMs;
}

// An environment variable set to an empty value counts as not set.
std::string Razor2DiscoveryHost() {
  const char* configured = std::getenv("TOLVANE_RAZOR_DISCOVERY");
  return configured && *configured ? std::string(configured) : std::string(kDefaultDiscoveryHost);
}

// Frames "a=q" as "-a=q", CR LF, ".", CR LF; a text already ending in LF gets no second line end.
// A failed send closes the socket, which is how the callers further up learn that a new connection
// is needed.
bool SendRazor2Command(TCustomWinSocket& socket, std::string_view text) {
  std::string framed = "-";
  framed += text;
  if (framed.back() != '\n') framed += "\r\n";
  framed += ".\r\n";
  if (socket.Connected() && socket.SendAll(framed)) return true;
  socket.Close();
  return false;
}

// Reads until the greeting's first line or the closing "." line. An expired deadline or a reply
// over its bound gives an empty string; a peer that falls silent or closes gives what had arrived,
// unframed or not. Each of these ends closes the socket.
std::string ReadRazor2Reply(TCustomWinSocket& socket, bool greeting) {
  TDeadline deadline = 0;
  StartTimeOut(uint32_t(gRazorExchangeWaitMs.load()), deadline);
  std::string reply;
  char buffer[kReceiveSize];
  TPeerReader reader(socket, kMaxReplyBytes);
  while (socket.Connected()) {
    const int64_t left = TimeOutRemainingMs(deadline);
    if (left <= 0) {
      // A peer trickling bytes holds no query past the deadline.
      socket.Close();
      return {};
    }
    // The shorter of the two limits, so the last wait cannot run past the deadline.
    const int32_t wait = int32_t(Int64Min(gRazorPieceWaitMs.load(), left));
    if (!socket.WaitForData(wait)) {
      if (TimeOutExpired(deadline)) {
        socket.Close();
        return {};
      }
      socket.Close();
      break;
    }
    const int32_t got = reader.Receive(buffer, int32_t(sizeof buffer));
    if (got <= 0) {
      socket.Close();
      // A reply past its bound is no reply.
      if (reader.OverBudget()) return {};
      break;
    }
    reply.append(buffer, size_t(got));
    if (greeting) {
      // Tested on the whole text gathered, since an end mark may be split between two receives.
      if (reply.find('\n') != std::string::npos) return Trim(reply);
    } else if (reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "\r\n.\r\n") == 0) {
      // Takes off the leading "-" and the closing ".", CR LF, but keeps the last line's end: the 9
      // characters of "-p=1\r\n.\r\n" give the 5 of "p=1\r\n".
      return reply.substr(1, reply.size() - 4);
    }
  }
  return reply;
}

// Must run before the session is used, as it creates the socket. A lastServerListQuery of 0 means
// never asked, so the first discovery is not held back by the spacing.
void InitRazor2Session(TRazor2_Session& session) {
  session.created = platform::NowLocal();
  session.socket = std::make_unique<TCustomWinSocket>();
  session.catalogues.clear();
  session.lastServerListQuery = 0;
  session.lastServerListMonotonic = 0;
  session.current = 0;
}

// Returns false on each path; the caller looks at whether session.catalogues was filled. It talks
// over a socket of its own and leaves the session's alone.
bool DiscoverRazor2Servers(TRazor2_Session& session, const std::string& host) {
  // The spacing runs on the monotonic clock; the date-time is kept for show.
  const int64_t started = platform::MonotonicMicros();
  if (session.lastServerListQuery > 0 && started - session.lastServerListMonotonic < kServerListSpacingMicros)
    return false;
  const double startedAt = platform::NowLocal();
  {
    TCustomWinSocket socket;
    PrepareRazorSocket(socket);
    if (socket.ConnectHostPort(host, kRazor2Port) && !ReadRazor2Reply(socket, true).empty()) {
      if (SendRazor2Command(socket, "a=g&pm=csl")) {
        // Walked a line at a time; the list made from it counts with the
        // reply against the reply's budget, and a list past it is no list.
        const std::string list = ReadRazor2Reply(socket, false);
        const size_t listCost = HeldCost(list);
        size_t hostHeap = 0;
        bool first = true;  // the first item is not a server
        for (size_t start = 0; start < list.size();) {
          size_t end = list.find('\n', start);
          if (end == std::string::npos) end = list.size();
          const std::string item = Trim(std::string_view(list).substr(start, end - start));
          start = end + 1;
          // The order of the tests matters: an empty line is skipped before it can use up first,
          // so the item dropped is the first one with text.
          if (item.empty() || std::exchange(first, false) || item.size() <= 2) continue;
          session.catalogues.push_back({item, 0, 0});
          // The string object is taken off here because capacity() * sizeof(TRazor2_Catalog)
          // already counts it.
          hostHeap += HeldCost(session.catalogues.back().host) - sizeof(std::string);
          if (listCost + hostHeap + session.catalogues.capacity() * sizeof(TRazor2_Catalog) > kMaxReplyBytes) {
            // The swap gives the memory back, which clear() would not promise.
            TRazor2_Catalogs().swap(session.catalogues);
            break;
          }
        }
      }
      if (SendRazor2Command(socket, "a=q")) ReadRazor2Reply(socket, false);
      socket.Close();
    }
  }
  // Noted after a failed connect too, so an unreachable service is also left alone for the
  // spacing, counted from the start of the attempt.
  session.lastServerListQuery = startedAt;
  session.lastServerListMonotonic = started;
  return false;
}

// Picks one catalogue, connects and reads its engine 4 parameters from the greeting.
bool ConnectRazor2Server(TRazor2_Session& session) {
  const int32_t count = int32_t(session.catalogues.size());
  if (count == 0) return false;
  int32_t index = session.pickCatalogue ? session.pickCatalogue(count) : DrawCatalogueIndex(count);
  // An index from pickCatalogue outside the list falls back to the first catalogue.
  if (index < 0 || index >= count) index = 0;
  session.current = index;
  TCustomWinSocket& socket = *session.socket;
  if (socket.Connected()) socket.Close();
  PrepareRazorSocket(socket);
  if (!socket.ConnectHostPort(session.catalogues[size_t(index)].host, kRazor2Port)) return false;
  // The ep4 value is seed, "-", separator: "7542-10" gives seed 7542 and separator 10. Without it
  // no engine 4 signature can be made, so the connection is given up.
  const std::string value = GetQueryParameter("ep4", ReadRazor2Reply(socket, true));
  if (value.empty()) {
    socket.Close();
    return false;
  }
  TRazor2_Catalog& catalogue = session.catalogues[size_t(index)];
  catalogue.seed = int32_t(TextToInteger(GetFieldByIndex(value, 0, '-')));
  catalogue.separator = int32_t(TextToInteger(GetFieldByIndex(value, 1, '-')));
  return true;
}

// An open connection is reused only while the list is not empty. Each of the three attempts draws
// anew and may hit the same server again.
bool EnsureRazor2Connection(TRazor2_Session& session) {
  if (session.catalogues.empty()) DiscoverRazor2Servers(session, Razor2DiscoveryHost());
  if (session.catalogues.empty()) return false;
  if (session.socket->Connected()) return true;
  for (int attempt = 0; attempt < 3; ++attempt)
    if (ConnectRazor2Server(session)) return true;
  // Forces a new discovery on the next call; until the spacing has passed, that discovery does
  // nothing and the calls fail at once.
  session.catalogues.clear();
  return false;
}

bool CheckRazor2Signatures(TRazor2_Session& session, const std::string& fileName, TRazor2_Verdict (&verdicts)[2]) {
  if (!EnsureRazor2Connection(session)) return false;
  if (session.current < 0 || size_t(session.current) >= session.catalogues.size()) return false;
  // The seed and separator belong to the connection just ensured, so the signatures must be built
  // after it.
  const TRazor2_Catalog catalogue = session.catalogues[size_t(session.current)];
  std::vector<TRazor2_MessagePart> parts;
  if (!BuildRazor2MessageParts(fileName, parts, catalogue.seed, 3, catalogue.separator)) return false;

  std::string query;
  // Runs parallel to the query lines: answer i belongs to methods[i], so the two must be extended
  // together.
  std::vector<TRazor2_Method> methods;
  for (const TRazor2_MessagePart& part : parts) {
    if (!part.ephemeralSignature.empty()) {
      query += "a=c&e=4&s=" + part.ephemeralSignature + "\r\n";
      methods.push_back(TRazor2_Method::rzmEphemeral);
    }
    for (const std::string& signature : part.whiplashSignatures) {
      query += "a=c&e=8&s=" + signature + "\r\n";
      methods.push_back(TRazor2_Method::rzmWhiplash);
    }
  }
  TCustomWinSocket& socket = *session.socket;
  // The result needs no check: a failed send closes the socket, and the read then returns an empty
  // reply.
  SendRazor2Command(socket, query);
  const std::string reply = ReadRazor2Reply(socket, false);
  if (reply.empty()) return false;

  // Only the answers to the methods asked are read, a line at a time.
  size_t start = 0;
  for (size_t i = 0; i < methods.size() && start < reply.size();) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    const std::string line = Trim(std::string_view(reply).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Each non-empty line uses up one method, even when it has no p or p is 0; otherwise later
    // answers would go to the wrong method.
    const size_t method = i++;
    const std::string p = GetQueryParameter("p", line);
    if (p.empty()) continue;
    const int64_t n = TextToInteger(p);
    const int64_t confidence = TextToInteger(GetQueryParameter("cf", line));
    if (n == 0) continue;
    TRazor2_Verdict& verdict = verdicts[methods[method] == TRazor2_Method::rzmEphemeral ? 0 : 1];
    verdict.spamFlag = uint8_t(n);
    // Across the parts, the highest confidence of an engine's non-zero answers is kept.
    if (confidence > verdict.confidence) verdict.confidence = int32_t(confidence);
  }
  return true;
}

// Holds the socket's lock for the whole query, retry included. Exceptions are caught and become
// false, so Unlock is reached.
bool QueryRazor2(TRazor2_Session& session, const std::string& fileName, TRazor2_Verdict (&verdicts)[2]) {
  verdicts[0] = {};
  verdicts[1] = {};
  if (!session.socket) return false;
  TCustomWinSocket& socket = *session.socket;
  socket.Lock();
  bool result = false;
  try {
    result = CheckRazor2Signatures(session, fileName, verdicts);
    // A dropped connection: the query once more on a new one.
    if (!socket.Connected()) {
      try {
        result = CheckRazor2Signatures(session, fileName, verdicts);
      } catch (...) {
        // A second try that throws also discards the first try's result.
        result = false;
      }
    }
  } catch (...) {
    result = false;
  }
  socket.Unlock();
  return result;
}
