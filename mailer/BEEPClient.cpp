// The BEEP client: session opening (proxy tunnel, greetings, TLS profile),
// framing, bounded frame reads and the groupware call.
#include "mailer/BEEPClient.h"

#include <atomic>
#include <cctype>

#include "foundation/Base64.h"
#include "foundation/MimeUnit.h"
#include "foundation/PeerReader.h"
#include "foundation/Numbers.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/SocketTuning.h"

namespace {

std::atomic<int32_t> gBEEPFrameWaitMs{kBEEPFrameWaitMs};
std::atomic<int32_t> gBEEPSocketTimeoutMs{0};  // 0: the socket's own default

// The client method of the TLS profile's context (version-flexible).
constexpr int32_t kBEEPClientTLSMethod = 2;
constexpr size_t kBEEPMaxHostLength = 255;
// The most a frame may hold in the buffer: its header line, its payload
// and its trailer.
constexpr size_t kBEEPMaxFrameHeld = kBEEPMaxHeaderLine + size_t(kBEEPMaxFrameSize) + 5;

const char* const kBEEPClientGreeting = "<greeting />";

// "HTTP/1.x 2xx" at the start of the proxy's reply.
bool BEEPProxyAccepted(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 7, "HTTP/1.") != 0) return false;
  if (!std::isdigit(static_cast<unsigned char>(reply[7])) || reply[8] != ' ') return false;
  return reply[9] == '2' && std::isdigit(static_cast<unsigned char>(reply[10])) &&
         std::isdigit(static_cast<unsigned char>(reply[11]));
}

// True when every line of block (lines ended by CR LF, no blank line) reads
// "name: value" with a name of visible characters other than ":".
bool BEEPLooksLikeMIMEHeaders(std::string_view block) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(at, end - at);
    // A folded line continues the header before it.
    if (!(at > 0 && !line.empty() && (line[0] == ' ' || line[0] == '\t'))) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 32 || c >= 127) return false;
      }
    }
    at = end + 2;
  }
  return true;
}

// The CONNECT exchange: the request in one write, the reply head read in
// pieces of at most 255 bytes; what follows the blank line becomes the
// receive buffer.
bool BEEPProxyConnect(TBEEPSession& session, const std::string& host, uint16_t port, const std::string& proxyUser,
                      const std::string& proxyPassword) {
  std::string target = host;
  if (target.find(':') == std::string::npos) target += ":" + std::to_string(port);
  // The request line, then its header block through the header writer.
  THeaderBlock head;
  if (!proxyUser.empty())
    head.Add(HeaderFieldLine("Proxy-Authorization", "Basic " + Base64EncodeText(proxyUser + ":" + proxyPassword)));
  const std::string request = "CONNECT " + target + " HTTP/1.0\r\n" + TMimeComposer(head).Take();
  if (session.socket->SendData(request.data(), int32_t(request.size())) != int32_t(request.size())) return false;
  std::string reply;
  size_t blank = std::string::npos;
  char piece[255];
  TPeerReader reader(*session.socket, kBEEPMaxProxyReply);
  while (blank == std::string::npos) {
    const int32_t n = reader.Receive(piece, sizeof piece);
    if (n <= 0) return false;
    // Only the new bytes (and the three before them) can complete the blank line.
    const size_t from = reply.size() >= 3 ? reply.size() - 3 : 0;
    reply.append(piece, size_t(n));
    blank = reply.find("\r\n\r\n", from);
  }
  if (!BEEPProxyAccepted(reply)) return false;
  session.buffer = reply.substr(blank + 4);
  return true;
}

// The start request of the TLS profile, on one line.
std::string BEEPTLSStartRequest() {
  TXMLObject start;
  start.Name = "start";
  start.SetAttribute("number", "1", false, xtmRaw);
  TXMLObject* profile = start.AddChild("profile", "", xtmRaw);
  profile->SetAttribute("uri", kBEEPTLSProfileURI, false, xtmRaw);
  profile->SetText("<![CDATA[<ready />]]>", xtmRaw);
  return start.WriteXML(false, false);
}

// Steps after the greetings when the TLS profile was asked for. The server
// is verified by the server trust: its chain, and that its certificate
// names the host asked for (never the proxy's address, which the socket
// leads to). The answer to the start request must be the last thing before
// the handshake: a byte after it is refused, never read as a frame.
bool BEEPStartTLS(TBEEPSession& session, const std::string& peerGreeting, const std::string& host, uint16_t port) {
  std::string ipText, hostName;
  int32_t serverPort = 0;
  ParseHostPort(host, port, ipText, hostName, serverPort);
  const std::string name = hostName.empty() ? ipText : hostName;
  void* context = nullptr;
  if (!CreateClientTLSContext(kBEEPClientTLSMethod, context) || !context) return false;
  session.tlsContext = context;
  if (name.empty() || peerGreeting.find(kBEEPTLSProfileURI) == std::string::npos) return false;
  if (!SendBEEPMessage(BEEPTLSStartRequest(), "MSG", kBEEPXMLContentType, session)) return false;
  std::string frame;
  if (!ReadBEEPFrame(session, frame)) return false;  // the answer itself is not examined
  const size_t held = session.buffer.size();
  session.buffer.clear();
  if (StartTLSWithHost(*session.socket, session.tlsContext, name, serverPort, held) != TTLSStart::kStarted)
    return false;
  if (!ReadBEEPFrame(session, frame)) return false;  // the peer's new greeting
  session.sequenceNumber = 0;
  return SendBEEPMessage(kBEEPClientGreeting, "RPY", kBEEPXMLContentType, session);
}

}  // namespace

TBEEPSession::~TBEEPSession() { CloseBEEPSession(*this); }

void SetBEEPWaitsForTest(int32_t frameWaitMs, int32_t socketTimeoutMs) {
  gBEEPFrameWaitMs = frameWaitMs > 0 ? frameWaitMs : kBEEPFrameWaitMs;
  gBEEPSocketTimeoutMs = socketTimeoutMs > 0 ? socketTimeoutMs : 0;
}

bool CloseBEEPSession(TBEEPSession& session) {
  if (session.socket) {
    session.socket->Close();
    session.socket.reset();
  }
  if (session.tlsContext) FreeSSLClientContext(session.tlsContext);
  session.tlsContext = nullptr;
  session.buffer.clear();
  session.buffer.shrink_to_fit();
  session.sequenceNumber = 0;
  session.connected = false;
  session.host.clear();
  session.port = 0;
  session.tls = false;
  return true;
}

bool OpenBEEPSession(const std::string& host, uint16_t port, TBEEPSession& session, bool useTLS, bool useProxy,
                     const std::string& proxyHost, int32_t proxyPort, const std::string& proxyUser,
                     const std::string& proxyPassword) {
  // An open session is closed first, so its socket and context are not lost.
  CloseBEEPSession(session);
  session.socket = std::make_unique<TCustomWinSocket>();
  if (const int32_t t = gBEEPSocketTimeoutMs.load(); t > 0) session.socket->timeout = t;

  const bool opened = [&] {
    if (!session.socket->ConnectHostPort(useProxy ? proxyHost : host, useProxy ? proxyPort : port)) return false;
    // Each frame goes out at once: our greeting is followed by a request
    // with no answer between them to acknowledge it.
    platform::SetSocketNoDelay(session.socket->Handle());
    if (useProxy && !BEEPProxyConnect(session, host, port, proxyUser, proxyPassword)) return false;
    std::string peerGreeting;
    const bool greeted = ReadBEEPFrame(session, peerGreeting);
    // Our greeting goes out whatever the peer sent.
    SendBEEPMessage(kBEEPClientGreeting, "RPY", kBEEPXMLContentType, session);
    if (!greeted || peerGreeting.empty()) return false;
    return !useTLS || BEEPStartTLS(session, peerGreeting, host, port);
  }();
  if (!opened || !session.socket || !session.socket->Connected()) {
    CloseBEEPSession(session);
    return false;
  }
  session.tls = useTLS;
  session.host = host.substr(0, kBEEPMaxHostLength);
  session.port = port;
  session.connected = true;
  return true;
}

std::string FormatBEEPFrame(const std::string& keyword, const std::string& payload, const std::string& contentType,
                            int32_t channel, int32_t messageNumber, int32_t& sequenceNumber, bool complete) {
  std::string body;
  if (!contentType.empty()) {
    THeaderBlock head;
    head.Add(HeaderFieldLine("Content-Type", contentType));
    body = TMimeComposer(head).Take();
  }
  body += payload;
  std::string frame = keyword + " " + std::to_string(channel) + " " + std::to_string(messageNumber) +
                      (complete ? " . " : " * ") + std::to_string(uint32_t(sequenceNumber)) + " " +
                      std::to_string(body.size()) + "\r\n";
  frame += body;
  frame += "END\r\n";
  // The counter is unsigned 32-bit on the wire and wraps.
  sequenceNumber = int32_t(uint32_t(sequenceNumber) + uint32_t(body.size()));
  return frame;
}

bool SendBEEPData(TBEEPSession& session, const char* data, int32_t length) {
  if (!session.socket) return false;
  int32_t sent = 0;
  while (sent < length && session.socket->Connected()) {
    const int32_t n = session.socket->SendData(data + sent, length - sent);
    if (n < 1) {
      session.socket->Close();
      break;
    }
    sent += n;
  }
  return sent >= length;
}

bool SendBEEPMessage(const std::string& body, const std::string& keyword, const std::string& contentType,
                     TBEEPSession& session) {
  const std::string frame = FormatBEEPFrame(keyword, body + "\r\n", contentType, 0, 0, session.sequenceNumber, true);
  if (frame.size() > 0x7FFFFFFF) return false;
  return SendBEEPData(session, frame.data(), int32_t(frame.size()));
}

bool ReadBEEPFrame(TBEEPSession& session, std::string& frame) {
  if (!session.socket) return false;
  frame.clear();
  size_t need = 0;
  char piece[2048];
  // The buffer is all the session holds of the peer: what it carries from
  // the frame before counts too.
  TPeerReader reader(*session.socket, kBEEPMaxFrameHeld);
  reader.BeginReply(session.buffer.size());
  while (session.socket && session.socket->Connected()) {
    if (need == 0) {
      const size_t lf = session.buffer.find('\n');
      if (lf != std::string::npos) {
        // The size is the sixth word of the header line.
        const int64_t size = TextToInteger(GetTokenByIndex(std::string_view(session.buffer).substr(0, lf + 1), 5, ' '));
        // A size the peer made up must not decide how much we hold.
        if (lf >= kBEEPMaxHeaderLine || size < 0 || size > kBEEPMaxFrameSize) {
          CloseBEEPSession(session);
          return false;
        }
        need = size_t(size) + lf + 1 + 5;
      } else if (session.buffer.size() >= kBEEPMaxHeaderLine) {
        CloseBEEPSession(session);
        return false;
      }
    }
    if (need > 0 && session.buffer.size() >= need) {
      frame.assign(session.buffer, 0, need - 5);
      session.buffer.erase(0, need);
      return true;
    }
    if (!session.socket->WaitForData(gBEEPFrameWaitMs.load())) {
      session.socket->Close();
      return false;
    }
    const int32_t n = reader.Receive(piece, sizeof piece);
    if (n <= 0) {
      session.socket->Close();
      break;
    }
    session.buffer.append(piece, size_t(n));
  }
  return false;
}

void ParseBEEPReply(std::string& frame, std::string& keyword, std::string& contentType) {
  contentType.clear();
  keyword = GetTokenByIndex(frame.substr(0, frame.find_first_of(" \r\n")), 0, ' ');
  // The payload starts after the header line. Its header block runs to the
  // first blank line, but only when what stands before that blank line reads
  // as MIME headers; otherwise the whole payload is the body.
  const size_t lineEnd = frame.find("\r\n");
  const size_t payloadStart = lineEnd == std::string::npos ? frame.size() : lineEnd + 2;
  size_t bodyStart = payloadStart;
  std::string headerBlock;
  if (frame.compare(payloadStart, 2, "\r\n") == 0) {
    bodyStart = payloadStart + 2;  // an empty header block
  } else if (const size_t blank = frame.find("\r\n\r\n", payloadStart); blank != std::string::npos) {
    const std::string_view block = std::string_view(frame).substr(payloadStart, blank - payloadStart);
    if (BEEPLooksLikeMIMEHeaders(block)) {
      headerBlock = LowerCase(block);
      headerBlock += "\r\n";
      bodyStart = blank + 4;
    }
  }
  // not a part's structure: the head of a BEEP reply, not of a message.
  const size_t label = headerBlock.find("content-type: ");
  if (label != std::string::npos) {
    const size_t from = label + 14;
    const size_t lf = headerBlock.find('\n', from);
    // The type as sent (the block was lower-cased only to find the label).
    const size_t at = payloadStart + from;
    contentType = Trim(std::string_view(frame).substr(at, (lf == std::string::npos ? headerBlock.size() : lf) - from));
  }
  std::string body = frame.substr(std::min(bodyStart, frame.size()));
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
  frame = std::move(body);
}

std::string BuildGroupWareBEEPPayload(const std::string& functionName, const std::string& param1,
                                      const std::string& param2, const std::string& param3,
                                      const std::string& param4) {
  return Base64EncodeText(functionName) + ";" + Base64EncodeText(param1) + ";" + Base64EncodeText(param2) + ";" +
         Base64EncodeText(param3) + ";" + Base64EncodeText(param4);
}

bool SendGroupWareBEEPCall(TBEEPSession& session, std::string& frame, const std::string& functionName,
                           const std::string& param1, const std::string& param2, const std::string& param3,
                           const std::string& param4) {
  frame.clear();
  if (!SendBEEPMessage(BuildGroupWareBEEPPayload(functionName, param1, param2, param3, param4), "MSG",
                       kBEEPCalendarContentType, session))
    return false;
  if (ReadBEEPFrame(session, frame)) return true;
  frame.clear();
  return false;
}

bool CallGroupWareOverBEEP(TBEEPSession& session, std::string& result, const std::string& functionName,
                           const std::string& param1, const std::string& param2, const std::string& param3,
                           const std::string& param4) {
  result.clear();
  if (!SendGroupWareBEEPCall(session, result, functionName, param1, param2, param3, param4)) return false;
  std::string keyword;
  std::string contentType;
  ParseBEEPReply(result, keyword, contentType);
  return true;
}
