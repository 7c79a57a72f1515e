// The HTTP client. In order: settings and hooks, small text helpers, the
// output (memory or temporary file), taking a URL apart, reading the
// response, and DownloadURL itself, which runs one request per round and
// follows redirects in a loop.
//
// Beyond the plain protocol the client guards what it sends:
//  - a URL, method, proxy address, Location, or decoded user, password or
//    host holding a control character (CR and LF included) fails before
//    anything is sent, so no header can be smuggled into a request;
//  - credentials go only to the origin (scheme, host, port) they were made
//    for: the URL's user, the caller's "Cookie:" and "Authorization:"
//    lines, a cookie a response set, and the kept cookie of an info (sent
//    only to the origin that set it);
//  - a request with a body is not sent on from "https://" to "http://";
//  - a kept connection serves only requests to the place it was opened to
//    (a plain one never carries an "https://" request), and one the peer
//    has closed, or whose last response was not read to its end, is opened
//    anew;
//  - the response header block is bounded (kHTTPMaxHeaderBlock) and chunk
//    sizes must parse and fit;
//  - every call has an overall deadline and a result in memory a bound,
//    the caller's or the defaults (a peer that keeps sending, slowly or
//    fast, is cut off);
//  - "https://" verifies the server's chain and name by the server trust
//    (the system's store unless a CA is named); a connection made without
//    verification, which only an explicit setting allows, is logged;
//  - temporary files are made with O_EXCL and mode 0600.
#include "foundation/HTTPClientUnit.h"
#include "foundation/PeerReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

std::atomic<int32_t> gWaitMs{kHTTPReadWaitMs};
std::atomic<int64_t> gDefaultDeadlineMs{kHTTPDefaultDeadlineMs};
std::atomic<int64_t> gDefaultMemoryBound{kHTTPDefaultMemoryBound};
std::atomic<uint32_t> gRequestCounter{0};
// The TLS unit's client contexts: no certificate; chain and host name
// checked by the server trust in force, unless that turns checks off.
const THTTPTLSContextCalls kTLSUnitContexts = {
    [](int32_t method) -> void* {
      void* context = nullptr;
      return CreateClientTLSContext(method, context) ? context : nullptr;
    },
    [](void* context) { FreeSSLClientContext(context); },
};
std::atomic<const THTTPTLSContextCalls*> gContextCalls{&kTLSUnitContexts};

// The client method of the contexts the client makes.
constexpr int32_t kClientMethod = 2;
// Longest chunk-size line (with its extensions) accepted.
constexpr size_t kMaxChunkLine = 4096;
// Largest chunk size accepted (keeps all arithmetic far from overflow).
constexpr uint64_t kMaxChunkSize = uint64_t(1) << 48;
// The body of a response that is not kept (errors, redirects) is read off a
// kept connection up to this size; a longer one closes the connection.
constexpr int64_t kMaxDrainedBody = 64 * 1024;
// The file output collects this much before each write; a larger piece is
// written as it is.
constexpr size_t kFileBufferSize = 64 * 1024;
// A body is read in blocks of up to this size (the header in blocks of
// kHTTPReadBlockSize): a large body costs few waits and reads.
constexpr int32_t kBodyReadBlockSize = 128 * 1024;

const char* const kCRLF = "\r\n";

// Bytes below 32 and DEL.
bool HasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The end of one call on the monotonic clock (ms); 0: none.
struct CallDeadline {
  int64_t at = 0;

  bool Passed() const { return at != 0 && platform::MonotonicMs() >= at; }
  // wait (ms), shortened to what is left of the call; 0 once it passed.
  int32_t Wait(int32_t wait) const {
    if (at == 0) return wait;
    const int64_t left = at - platform::MonotonicMs();
    return left <= 0 ? 0 : int32_t(std::min<int64_t>(wait, left));
  }
};

// One read of up to size bytes into buffer within a call's deadline: the
// bytes read, or 0 when the socket is not connected, the wait (up to
// gWaitMs) runs out or nothing comes; the socket is then closed, and
// reaching the deadline sets *expired.
int32_t ReceiveOneBlock(TPeerReader& reader, char* buffer, int32_t size, const CallDeadline& deadline,
                        bool* expired) {
  TCustomWinSocket& socket = reader.Socket();
  if (!socket.Connected()) return 0;
  const int32_t wait = deadline.Wait(gWaitMs.load());
  if (wait <= 0 || !socket.WaitForData(wait)) {
    if (expired && deadline.Passed()) *expired = true;
    socket.Close();
    return 0;
  }
  // Past the reader's budget nothing more is read: as a read of nothing.
  const int32_t n = reader.Receive(buffer, size);
  if (n <= 0) {
    socket.Close();
    return 0;
  }
  return n;
}

// ReceiveHTTPHeader within a call's deadline: reaching it ends the reading
// as a wait that runs out does (the socket closed) and sets *expired.
std::string ReceiveBlocks(TCustomWinSocket& socket, int32_t mode, const CallDeadline& deadline, bool* expired) {
  std::string text;
  char block[kHTTPReadBlockSize];
  // Everything read is kept: a header block holds no more than its bound
  // and the block that passed it, any other reading no more than a body
  // kept in memory.
  TPeerReader reader(socket, mode == 0 ? kHTTPMaxHeaderBlock + 4 + kHTTPReadBlockSize
                                       : size_t(gDefaultMemoryBound.load()));
  for (;;) {
    const int32_t n = ReceiveOneBlock(reader, block, kHTTPReadBlockSize, deadline, expired);
    if (n == 0) break;
    const size_t before = text.size();
    text.append(block, size_t(n));
    if (mode == 1) break;
    if (mode == 0) {
      if (text.find("\r\n\r\n", before >= 3 ? before - 3 : 0) != std::string::npos) break;
      if (text.size() > kHTTPMaxHeaderBlock + 4) {
        socket.Close();
        break;
      }
    }
  }
  return text;
}

// ---- Output ----------------------------------------------------------------

// Where the body goes: the result string, or the temporary file; at most
// cap bytes (-1: no bound), a write past it fails.
class Output {
public:
  Output(std::string* memory, int64_t cap) : memory_(memory), cap_(cap) {}
  Output(platform::File* file, int64_t cap) : file_(file), cap_(cap) {}

  bool Write(std::string_view data) {
    if (cap_ >= 0 && int64_t(data.size()) > cap_ - taken_) return false;
    taken_ += int64_t(data.size());
    if (memory_) {
      memory_->append(data);
      return true;
    }
    if (buffer_.empty() && data.size() >= kFileBufferSize) return file_->Write(data.data(), data.size()) == 0;
    buffer_.append(data);
    return buffer_.size() < kFileBufferSize || Flush();
  }
  bool Flush() {
    if (!file_ || buffer_.empty()) return true;
    const int rc = file_->Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return rc == 0;
  }

private:
  std::string* memory_ = nullptr;
  platform::File* file_ = nullptr;
  int64_t cap_ = -1;
  int64_t taken_ = 0;
  std::string buffer_;
};

// The temporary name of request number counter: folder + local time as
// yyyymmddhhnnss + the counter in upper-case hexadecimal (at least 4
// digits, only the first 4 of a longer one) + ".tmp".
std::string TemporaryName(const std::string& folder, uint32_t counter) {
  const platform::DateParts t = platform::DecodeDateTime(platform::NowLocal());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X", counter);
  return folder + stamp + std::string(hex, 4) + ".tmp";
}

// Creates the file named by name (O_EXCL, 0600); a taken name moves on to
// the next counter value.
bool CreateTemporaryFile(const std::string& folder, std::string& name, platform::File& file) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int rc = file.Open(name, false, platform::FileAccess::Write, platform::FileCreate::CreateNew, true);
    if (rc == 0) return true;
    if (rc != EEXIST) return false;
    name = TemporaryName(folder, ++gRequestCounter);
  }
  return false;
}

// The temporary folder is made when missing. A body kept in memory needs no
// folder, so such a call only makes one this thread has not made before: the
// requests of a kept connection cost no file system calls.
void MakeTemporaryFolder(const std::string& folder, bool toMemory) {
  thread_local std::string made;
  if (toMemory && folder == made) return;
  if (ForceDirectoriesByName(folder, false)) made = folder;
}

// ---- The request's target --------------------------------------------------

struct Target {
  bool tls = false;
  std::string path;
  std::string user;
  std::string password;
  std::string hostName;
  std::string ipText;
  int32_t port = 0;
  std::string hostHeader;
  std::string endpoint;  // scheme, host and port (or the proxy)
};

std::string DecodeWhenEncoded(const std::string& s) {
  return s.find('%') == std::string::npos ? s : UrlDecodeText(s, false);
}

// Takes url (and the proxy address) apart; false when a part holds a
// control character.
bool ParseTarget(const std::string& url, const std::string& proxy, Target& t) {
  if (HasControlChar(url) || HasControlChar(proxy)) return false;
  std::string hostPart;
  if (proxy.empty()) {
    t.tls = LowerCase(url).find("https://") != std::string::npos;
    std::string rest = url;
    const size_t slashes = rest.find("//");
    if (slashes != std::string::npos) rest.erase(0, slashes + 2);
    if (rest.find('/') == std::string::npos) rest += '/';
    const size_t slash = rest.find('/');
    t.path = rest.substr(slash);
    hostPart = rest.substr(0, slash);
    // The user part ends at the last "@": "user:password:ignored@host".
    const size_t at = hostPart.rfind('@');
    if (at != std::string::npos) {
      const std::string credentials = hostPart.substr(0, at);
      hostPart.erase(0, at + 1);
      const size_t colon = credentials.find(':');
      t.user = Trim(credentials.substr(0, colon));
      if (colon != std::string::npos) {
        const std::string afterColon = credentials.substr(colon + 1);
        t.password = Trim(afterColon.substr(0, afterColon.find(':')));
      }
    }
  } else {
    hostPart = proxy;
    t.path = url;
  }
  t.user = DecodeWhenEncoded(t.user);
  t.password = DecodeWhenEncoded(t.password);
  hostPart = DecodeWhenEncoded(hostPart);
  // Decoding may have made control characters.
  if (HasControlChar(t.user) || HasControlChar(t.password) || HasControlChar(hostPart)) return false;
  ParseHostPort(hostPart, t.tls ? 443 : 80, t.ipText, t.hostName, t.port);
  t.hostHeader = !proxy.empty() ? GetHostFromUrl(url) : !t.hostName.empty() ? t.hostName : t.ipText;
  t.endpoint = std::string(!proxy.empty() ? "proxy " : t.tls ? "https " : "http ") + LowerCase(t.hostName) + " " +
               t.ipText + " " + std::to_string(t.port);
  return true;
}

// Scheme, host and port of a URL as a key; empty when it does not parse.
std::string OriginOf(const std::string& url) {
  Target t;
  return ParseTarget(url, {}, t) ? t.endpoint : std::string();
}

// Header lines that carry credentials: they go only to the origin they were
// made for.
bool IsCredentialLine(std::string_view line) {
  const std::string name = Trim(line.substr(0, line.find(':')));
  return SameText(name, "Cookie") || SameText(name, "Cookie2") || SameText(name, "Authorization");
}

// headers (complete lines, each ending in CR LF) without the credential
// lines.
std::string WithoutCredentials(const std::string& headers) {
  std::string out;
  for (size_t pos = 0; pos < headers.size();) {
    size_t end = headers.find('\n', pos);
    end = end == std::string::npos ? headers.size() : end + 1;
    const std::string_view line = std::string_view(headers).substr(pos, end - pos);
    if (!IsCredentialLine(line)) out += line;
    pos = end;
  }
  return out;
}

// ---- The response ----------------------------------------------------------

// The header lines after the status line.
struct ResponseHeader {
  std::string block;   // up to and including the empty line
  std::string status;  // first line, trimmed, lower case
  std::vector<std::string_view> lines;

  // The trimmed value of the first line named name (case-insensitive).
  std::optional<std::string> Find(std::string_view name) const {
    for (std::string_view line : lines)
      if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
        return Trim(line.substr(name.size() + 1));
    return std::nullopt;
  }
};

void SplitHeader(ResponseHeader& h) {
  std::string_view text(h.block);
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      h.status = LowerCase(Trim(line));
      first = false;
    } else if (!line.empty()) {
      h.lines.push_back(line);
    }
  }
}

// A chunk size: hexadecimal digits only (blanks around allowed), at most
// kMaxChunkSize.
bool ParseChunkSize(std::string_view line, uint64_t& size) {
  const std::string text = Trim(line.substr(0, line.find(';')));
  if (text.empty()) return false;
  size = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    size = size * 16 + uint64_t(digit);
    if (size > kMaxChunkSize) return false;
  }
  return true;
}

// The bytes of one response after its header, read as needed within the
// call's deadline.
class BodyReader {
public:
  BodyReader(TCustomWinSocket& socket, std::string start, const CallDeadline& deadline)
      : reader_(socket, kBodyReaderBudget), deadline_(deadline), data_(std::move(start)), received_(data_.size()) {
    reader_.BeginReply(data_.size());
  }

  size_t Available() const { return data_.size() - pos_; }
  // Bytes that followed the header block so far.
  size_t Received() const { return received_; }
  // True once the deadline ended the reading.
  bool Expired() const { return expired_; }
  // Appends one more block; false when nothing more comes.
  bool More() {
    // Bytes taken are handed on (to the output, which bounds what it
    // keeps) and stop counting once dropped here.
    if (pos_ > 0 && pos_ == data_.size()) {
      reader_.Release(pos_);
      data_.clear();
      pos_ = 0;
    } else if (pos_ >= 65536) {
      reader_.Release(pos_);
      data_.erase(0, pos_);
      pos_ = 0;
    }
    // Straight into the buffer, whose room stays from block to block; the
    // blocks grow with the body, so a small one costs no large buffer.
    const int32_t block = int32_t(std::clamp<size_t>(received_, kHTTPReadBlockSize, kBodyReadBlockSize));
    const size_t before = data_.size();
    data_.resize(before + size_t(block));
    const int32_t n = ReceiveOneBlock(reader_, data_.data() + before, block, deadline_, &expired_);
    data_.resize(before + size_t(n));
    received_ += size_t(n);
    return n > 0;
  }
  // The next byte; false when nothing more comes.
  bool Byte(char& c) {
    if (Available() == 0 && !More()) return false;
    c = data_[pos_++];
    return true;
  }
  std::string_view Take(size_t n) {
    std::string_view out = std::string_view(data_).substr(pos_, n);
    pos_ += out.size();
    return out;
  }
  // One line without its CR LF (or LF); false when none completes within
  // maxLength bytes.
  bool Line(std::string& line, size_t maxLength) {
    for (;;) {
      const size_t nl = data_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > maxLength) return false;
        line.assign(data_, pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = nl + 1;
        return true;
      }
      if (Available() > maxLength || !More()) return false;
    }
  }

private:
  // What the buffer may hold: a line up to the header bound, the bytes
  // taken before a compaction, and a block behind them.
  static constexpr size_t kBodyReaderBudget = kHTTPMaxHeaderBlock + 65536 + 2 * size_t(kBodyReadBlockSize);

  TPeerReader reader_;
  const CallDeadline& deadline_;
  std::string data_;
  size_t pos_ = 0;
  size_t received_;
  bool expired_ = false;
};

enum class BodyResult { Complete, Failed };

// A chunked body into out; reads the trailer lines too when the connection
// is kept, so the next response starts clean.
BodyResult CopyChunked(BodyReader& in, Output& out, bool keepConnection) {
  for (;;) {
    std::string line;
    uint64_t size = 0;
    if (!in.Line(line, kMaxChunkLine) || !ParseChunkSize(line, size)) return BodyResult::Failed;
    if (size == 0) break;
    while (size > 0) {
      if (in.Available() == 0 && !in.More()) return BodyResult::Failed;
      const std::string_view piece = in.Take(size_t(std::min<uint64_t>(size, in.Available())));
      if (!out.Write(piece)) return BodyResult::Failed;
      size -= piece.size();
    }
    // The CR LF (or LF) after the data.
    char c = 0;
    if (!in.Byte(c) || (c == '\r' && !in.Byte(c)) || c != '\n') return BodyResult::Failed;
  }
  if (keepConnection) {
    std::string trailer;
    size_t total = 0;
    do {
      if (!in.Line(trailer, kHTTPMaxHeaderBlock)) return BodyResult::Failed;
      total += trailer.size();
    } while (!trailer.empty() && total <= kHTTPMaxHeaderBlock);
  }
  return BodyResult::Complete;
}

// ---- One request -----------------------------------------------------------

struct Round {
  std::string url;
  std::string callerHeaders;  // the caller's extra header lines
  // The origin of the caller's URL; none while url is that URL itself (its
  // origin is then the round's own, taken apart once).
  std::optional<std::string> callerOrigin;
  std::string added;          // credentials and cookie lines of earlier rounds
  int32_t depth = 0;
};

// What one round leads to: done (result final) or another round.
struct RoundOutcome {
  bool redirect = false;
  Round next;
};

void FreeContext(void* context) {
  const THTTPTLSContextCalls* calls = gContextCalls.load();
  if (context && calls->freeContext) calls->freeContext(context);
}

// Connects the socket to the target (TLS for "https://"); false on failure,
// the socket then closed. ownContext receives a context this call made
// without info. The connection's time-outs (connect, send, the handshake)
// end with the call's deadline at the latest.
bool OpenConnection(TCustomWinSocket& socket, const Target& t, TDownloadURLInfo* info, void*& ownContext,
                    const CallDeadline& deadline) {
  const int32_t timeout = socket.timeout;
  if (deadline.at != 0) {
    // No time-out (0) or a longer one: what is left of the call.
    const int32_t left = deadline.Wait(std::numeric_limits<int32_t>::max());
    if (left <= 0) return false;
    socket.timeout = timeout > 0 ? std::min(timeout, left) : left;
  }
  const bool connected = socket.Connect(t.hostName, t.ipText, t.port) == 0;
  socket.timeout = timeout;
  if (!connected) return false;
  if (info) info->endpoint = t.endpoint;
  if (!t.tls) return true;
  void* context = info ? info->tlsContext : nullptr;
  if (!context) {
    const THTTPTLSContextCalls* calls = gContextCalls.load();
    context = calls->createClientContext ? calls->createClientContext(kClientMethod) : nullptr;
    if (info) info->tlsContext = context;
    else ownContext = context;
  }
  // The host name goes out as SNI, and is checked against the certificate
  // where the context verifies. Nothing was read yet: no bytes are held.
  const std::string host = t.hostName.empty() ? t.ipText : t.hostName;
  if (!context || StartTLSWithHost(socket, context, host, t.port, 0) != TTLSStart::kStarted) {
    socket.Close();
    return false;
  }
  return true;
}

// Reads the rest of a response that is not kept off a kept connection, or
// closes the connection when that can't be done cheaply.
void DrainBody(TCustomWinSocket& socket, const ResponseHeader& h, BodyReader& in, bool head) {
  if (!socket.Connected()) return;
  const std::optional<std::string> length = h.Find("Content-Length");
  const bool chunked = h.Find("Transfer-Encoding").value_or("") == "chunked";
  int64_t remaining = head ? 0 : length && !chunked ? TextToInteger(*length, true) : -1;
  if (remaining < 0 || remaining > kMaxDrainedBody) {
    socket.Close();
    return;
  }
  while (remaining > 0) {
    if (in.Available() == 0 && !in.More()) return;
    remaining -= int64_t(in.Take(size_t(remaining)).size());
  }
  if (in.Available() > 0 || SameText(h.Find("Connection").value_or(""), "close")) socket.Close();
}

// One request of DownloadURL, within the call's deadline and result bound.
RoundOutcome RunRound(const Round& round, bool includeHeader, const std::string& request,
                      const std::string& proxy, TDownloadURLInfo* info, bool toMemory, std::string& result,
                      const CallDeadline& deadline, int64_t maxResult) {
  RoundOutcome outcome;
  const uint32_t counter = ++gRequestCounter;
  const std::string folder = GetTempDirectory(false, false);
  MakeTemporaryFolder(folder, toMemory);
  result = toMemory ? std::string() : TemporaryName(folder, counter);
  bool succeeded = false;

  // The method and body of the request.
  const size_t lf = request.find('\n');
  const std::string method = request.empty() ? std::string("GET") : Trim(request.substr(0, lf));
  const std::string body = lf == std::string::npos ? std::string() : request.substr(lf + 1);
  const bool head = request == "HEAD";

  Target t;
  if (HasControlChar(method) || !ParseTarget(round.url, proxy, t)) {
    result.clear();
    return outcome;
  }

  std::unique_ptr<TCustomWinSocket> ownSocket;
  TCustomWinSocket* socket = nullptr;
  void* ownContext = nullptr;
  if (info && info->socket) {
    socket = info->socket.get();
  } else {
    ownSocket = std::make_unique<TCustomWinSocket>();
    socket = ownSocket.get();
    if (info) info->socket = std::move(ownSocket);
  }
  // A kept connection serves only the place it leads to, and only while the
  // peer has neither closed it nor sent anything unasked.
  if (socket->Connected() &&
      (!info || info->endpoint != t.endpoint || WaitSocketReadable(socket->Handle(), 0) != 0))
    socket->Close();

  auto finish = [&] {
    if (!info) {
      socket->Close();
      FreeContext(ownContext);
    }
    if (!succeeded) result.clear();
  };

  if (deadline.Passed() || (!socket->Connected() && !OpenConnection(*socket, t, info, ownContext, deadline))) {
    finish();
    return outcome;
  }

  // The caller's credential lines go only to the caller's own origin; the
  // kept cookie only to the origin that set it.
  // Without a proxy the target is the origin, already taken apart.
  const std::string origin = proxy.empty() ? t.endpoint : OriginOf(round.url);
  const std::string& ownerOrigin = round.callerOrigin ? *round.callerOrigin : origin;
  const bool callerOrigin = !origin.empty() && origin == ownerOrigin;
  const bool sessionCookie = info && info->sendCookie;
  std::string added = round.added;
  if (!t.user.empty()) added += "Authorization: Basic " + Base64EncodeText(t.user + ":" + t.password) + kCRLF;
  std::string message = method + " " + t.path + " HTTP/1.1" + kCRLF + "Host: " + t.hostHeader + kCRLF;
  message += callerOrigin ? round.callerHeaders : WithoutCredentials(round.callerHeaders);
  if (sessionCookie && !info->cookie.empty() && !origin.empty() && info->cookieOrigin == origin)
    message += "Cookie: " + info->cookie + kCRLF;
  message += added;
  message += kCRLF;
  message += body;
  if (!socket->SendAll(message) || !socket->Connected()) {
    finish();
    return outcome;
  }

  const std::string received = ReceiveBlocks(*socket, 0, deadline, nullptr);
  const size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos || end > kHTTPMaxHeaderBlock) {
    socket->Close();  // the stream is in an unknown state
    finish();
    return outcome;
  }
  ResponseHeader h;
  h.block = received.substr(0, end + 4);
  SplitHeader(h);
  BodyReader in(*socket, received.substr(end + 4), deadline);

  // Cookies, before the status is looked at. A value holding a control
  // character (a lone CR) is left out.
  std::string cookie;
  bool anyCookie = false;
  for (std::string_view line : h.lines) {
    if (!StartsWithNoCase(line, "Set-Cookie:")) continue;
    const std::string value = Trim(line.substr(11));
    if (HasControlChar(value)) continue;
    anyCookie = true;
    cookie += value + "; ";
  }
  // Kept for the origin that set it.
  if (anyCookie && info) {
    info->cookie = cookie;
    info->cookieOrigin = origin;
  }

  if (h.status.find(" 200") != std::string::npos) {
    if (info) info->success = 1;
    platform::File file;
    std::string memory;
    if (!toMemory && !CreateTemporaryFile(folder, result, file)) {
      socket->Close();
      finish();
      return outcome;
    }
    Output out = toMemory ? Output(&memory, maxResult) : Output(&file, maxResult);
    bool ok = true;
    bool wroteHeader = false;
    if (includeHeader) {
      ok = out.Write(h.block);
      wroteHeader = ok;
    }
    const bool chunked = h.Find("Transfer-Encoding").value_or("") == "chunked";
    const std::optional<std::string> lengthText = h.Find("Content-Length");
    const int64_t expected = head ? 0 : lengthText ? TextToInteger(*lengthText, true) : -1;
    if (lengthText && expected < 0) ok = false;  // a negative length fails the call
    // A length past the bound fails before anything is read.
    if (maxResult >= 0 && expected > maxResult) ok = false;
    int64_t written = 0;
    bool complete = true;
    if (ok && chunked) {
      complete = CopyChunked(in, out, info != nullptr) == BodyResult::Complete;
    } else if (ok && expected >= 0) {
      // Up to the length; bytes beyond it belong to no response.
      while (ok && written < expected) {
        if (in.Available() == 0 && !in.More()) break;
        const int64_t wanted = std::min<int64_t>(expected - written, int64_t(in.Available()));
        const std::string_view piece = in.Take(size_t(wanted));
        ok = out.Write(piece);
        written += int64_t(piece.size());
      }
      complete = written >= expected;
      if (in.Available() > 0) socket->Close();
    } else if (ok) {
      // No length: everything up to the close.
      do {
        const std::string_view piece = in.Take(in.Available());
        ok = out.Write(piece);
        written += int64_t(piece.size());
      } while (ok && in.More());
    }
    // A body the deadline cut off is not complete, also without a length.
    if (in.Expired()) complete = false;
    ok = out.Flush() && ok;
    if (!toMemory) ok = file.Close() == 0 && ok;
    // The rest of a response not read to its end never reaches the next one.
    if ((!ok || !complete) && socket->Connected()) socket->Close();
    if (SameText(h.Find("Connection").value_or(""), "close")) socket->Close();
    if (!ok || !complete) {
      // A short body, a broken chunk or a failed write leaves no file.
      if (!toMemory) platform::DeleteFile(result, false);
    } else {
      succeeded = wroteHeader || in.Received() > 0;
      if (toMemory) result = std::move(memory);
    }
    finish();
    return outcome;
  }

  const bool redirect =
      h.status.find(" 302") != std::string::npos || h.status.find(" 301") != std::string::npos;
  const std::string location = h.Find("Location").value_or("");
  if (info) DrainBody(*socket, h, in, head);
  finish();
  if (!redirect || location.empty() || HasControlChar(location)) return outcome;

  Round next;
  if (location.find("://") != std::string::npos) {
    next.url = location;
  } else {
    std::string resolved = ResolveRedirectURL(t.path, location);
    if (!resolved.empty() && resolved[0] == '/') resolved.erase(0, 1);
    next.url = std::string(t.tls ? "https://" : "http://") + (t.ipText.empty() ? t.hostName : t.ipText) + ":" +
               std::to_string(t.port) + "/" + resolved;
  }
  // A body never goes on from TLS to plain text.
  if (t.tls && !body.empty() && LowerCase(next.url).find("https://") == std::string::npos) return outcome;
  // Cookie and credentials go only back to where they came from (a kept
  // cookie of an info that sends it follows by the info's own rule).
  next.callerHeaders = round.callerHeaders;
  next.callerOrigin = ownerOrigin;
  if (!origin.empty() && origin == OriginOf(next.url)) {
    next.added = added;
    if (anyCookie && !sessionCookie) next.added += "Cookie: " + cookie + kCRLF;
  }
  outcome.redirect = true;
  outcome.next = std::move(next);
  return outcome;
}

}  // namespace

// ---- Public routines -------------------------------------------------------

void TDownloadURLInfo::Release() {
  if (socket) socket->Close();
  socket.reset();
  FreeContext(tlsContext);
  tlsContext = nullptr;
  endpoint.clear();
}

const THTTPTLSContextCalls* SetHTTPTLSContextCalls(const THTTPTLSContextCalls* calls) {
  return gContextCalls.exchange(calls ? calls : &kTLSUnitContexts);
}

bool HTTPClientTLSAvailable() {
  const THTTPTLSContextCalls* calls = gContextCalls.load();
  if (!calls->createClientContext || !calls->freeContext) return false;
  void* context = calls->createClientContext(kClientMethod);
  if (context) calls->freeContext(context);
  return context != nullptr;
}

void SetHTTPWaitForTest(int32_t milliseconds) { gWaitMs = milliseconds > 0 ? milliseconds : kHTTPReadWaitMs; }

void SetHTTPDefaultLimitsForTest(int64_t deadlineMs, int64_t memoryBound) {
  gDefaultDeadlineMs = deadlineMs > 0 ? deadlineMs : kHTTPDefaultDeadlineMs;
  gDefaultMemoryBound = memoryBound > 0 ? memoryBound : kHTTPDefaultMemoryBound;
}

uint32_t HTTPRequestCounterForTest() { return gRequestCounter.load(); }

std::string ReceiveHTTPHeader(TCustomWinSocket& socket, int32_t mode) {
  return ReceiveBlocks(socket, mode, CallDeadline(), nullptr);
}

std::string ResolveRedirectURL(std::string_view currentPath, std::string_view location) {
  std::string base(currentPath.substr(0, currentPath.find('?')));
  const size_t lastSlash = base.rfind('/');
  base.resize(lastSlash == std::string::npos ? 0 : lastSlash + 1);
  std::optional<std::string> query;
  const size_t question = location.find('?');
  if (question != std::string_view::npos) {
    query = std::string(location.substr(question + 1));
    location = location.substr(0, question);
  }
  std::string path = !location.empty() && location[0] == '/' ? std::string(location) : base + std::string(location);
  path = ResolveDotDotSegments(std::string_view(path).substr(0, 255));
  if (query) path += "?" + *query;
  return path;
}

void DownloadURL(const std::string& url, bool includeHeader, const std::string& request,
                 const std::string& extraHeaders, int32_t redirectDepth, const std::string& proxyAddress,
                 TDownloadURLInfo* info, bool toMemory, std::string& result, const THTTPRequestLimits& limits) {
  // Every call is bounded: what the caller leaves open takes the defaults.
  CallDeadline deadline;
  deadline.at = platform::MonotonicMs() + (limits.deadlineMs > 0 ? limits.deadlineMs : gDefaultDeadlineMs.load());
  const int64_t maxResult = limits.maxResult >= 0 ? limits.maxResult : toMemory ? gDefaultMemoryBound.load() : -1;
  Round round{url, extraHeaders, std::nullopt, {}, redirectDepth};
  for (;;) {
    ++round.depth;
    RoundOutcome outcome;
    try {
      outcome = RunRound(round, includeHeader, request, proxyAddress, info, toMemory, result, deadline,
                         maxResult);
    } catch (...) {
      // The kept connection is in an unknown state.
      if (info && info->socket) info->socket->Close();
      result.clear();
      return;
    }
    if (!outcome.redirect) return;
    result.clear();
    if (round.depth > kHTTPMaxRedirects) return;
    outcome.next.depth = round.depth;
    round = std::move(outcome.next);
  }
}
