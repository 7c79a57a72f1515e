// The BEEP client of the GroupWare object: one TCP connection (optionally
// through an HTTP proxy's CONNECT tunnel, optionally secured with the BEEP
// TLS profile), on which only channel 0 is used. After the greetings every
// groupware call is one MSG frame whose reply frame carries the result.
//
// Frame (both directions), all text:
//   KEYWORD CHANNEL MSGNO .|* SEQNO SIZE CR LF
//   payload: ["Content-Type: " type CR LF CR LF] body        (SIZE bytes)
//   "END" CR LF
// Frames sent here always have channel 0, message number 0 and "."; the
// sequence number is the session's counter, which then grows by the payload
// size.
//
// Reads are bounded: a declared size outside 0 to kBEEPMaxFrameSize, or a
// header line without a line feed within kBEEPMaxHeaderLine bytes, closes
// the session and fails the read before anything is allocated for it. A
// proxy must answer "HTTP/1.x 2xx"; anything else fails the open.
//
// The TLS profile verifies its server by the server trust
// (foundation/SSLUseUnit.h: the system's trust store unless a CA is named):
// the chain, and that the certificate names the host given to the open
// call. A peer that sends anything after its answer to the start request
// and before the handshake is refused: no byte read before the handshake
// is taken as a frame after it. A refused server and a connection made
// with verification turned off are logged; every failure is a false
// result (an empty text for calls). A session has no lock: one thread at a
// time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/SocketsUnit.h"

// The groupware service's BEEP port.
inline constexpr uint16_t kBEEPDefaultPort = 5229;
// The TLS profile's URI (RFC 3620).
inline constexpr const char* kBEEPTLSProfileURI = "http://iana.org/beep/TLS";
inline constexpr const char* kBEEPXMLContentType = "application/beep+xml";
inline constexpr const char* kBEEPCalendarContentType = "application/tolvane-calendar";
// The wait for the next piece of a frame.
inline constexpr int32_t kBEEPFrameWaitMs = 300000;
// Largest payload size a frame may declare, and longest header line.
inline constexpr int64_t kBEEPMaxFrameSize = 16 * 1024 * 1024;
inline constexpr size_t kBEEPMaxHeaderLine = 1024;
// Longest proxy reply head (status line and headers) read before giving up.
inline constexpr size_t kBEEPMaxProxyReply = 16 * 1024;

// One session, all empty while closed.
struct TBEEPSession {
  std::unique_ptr<TCustomWinSocket> socket;
  void* tlsContext = nullptr;  // SSL_CTX of the TLS profile, owned
  std::string buffer;          // received bytes not yet taken as a frame
  int32_t sequenceNumber = 0;  // of the next frame sent
  bool connected = false;
  std::string host;  // as given to the open call, at most 255 bytes
  uint16_t port = 0;
  bool tls = false;

  TBEEPSession() = default;
  TBEEPSession(const TBEEPSession&) = delete;
  TBEEPSession& operator=(const TBEEPSession&) = delete;
  // Frees the socket and TLS context.
  ~TBEEPSession();
};

// Opens a session on host (a ":port" in it overrides port), through the
// proxy when useProxy, with the TLS profile when useTLS. An open session is
// closed first. On failure the session is left closed.
bool OpenBEEPSession(const std::string& host, uint16_t port, TBEEPSession& session, bool useTLS, bool useProxy,
                     const std::string& proxyHost, int32_t proxyPort, const std::string& proxyUser,
                     const std::string& proxyPassword);
// Closes the socket, frees the TLS context, empties the record. Always true.
bool CloseBEEPSession(TBEEPSession& session);

// One frame as text; sequenceNumber grows by the payload size.
std::string FormatBEEPFrame(const std::string& keyword, const std::string& payload, const std::string& contentType,
                            int32_t channel, int32_t messageNumber, int32_t& sequenceNumber, bool complete);
// Writes all bytes while the socket is connected; a write that moves
// nothing closes the socket. True when every byte went out.
bool SendBEEPData(TBEEPSession& session, const char* data, int32_t length);
// body + CR LF framed on channel 0 with the session's counter, and sent.
bool SendBEEPMessage(const std::string& body, const std::string& keyword, const std::string& contentType,
                     TBEEPSession& session);
// The next whole frame (header line and payload, without the trailer); what
// follows it stays in the buffer for the next read.
bool ReadBEEPFrame(TBEEPSession& session, std::string& frame);
// Splits a frame: keyword is its first word, contentType the Content-Type
// of its header block (empty without one), frame becomes the body (the
// payload without its header block and final CR LF).
void ParseBEEPReply(std::string& frame, std::string& keyword, std::string& contentType);

// One groupware call: true when a reply arrived; result is its body
// (whatever its keyword). result is empty on failure.
bool CallGroupWareOverBEEP(TBEEPSession& session, std::string& result, const std::string& functionName,
                           const std::string& param1, const std::string& param2, const std::string& param3,
                           const std::string& param4);
// The exchange of CallGroupWareOverBEEP: the MSG frame out, one frame back.
bool SendGroupWareBEEPCall(TBEEPSession& session, std::string& frame, const std::string& functionName,
                           const std::string& param1, const std::string& param2, const std::string& param3,
                           const std::string& param4);

// The payload of a groupware call: the five Base64 fields joined by ";".
std::string BuildGroupWareBEEPPayload(const std::string& functionName, const std::string& param1,
                                      const std::string& param2, const std::string& param3,
                                      const std::string& param4);

// Tests: the frame wait and the time-out of sockets opened afterwards
// (milliseconds; 0 or less restores the normal ones). Not exported by the
// library.
void SetBEEPWaitsForTest(int32_t frameWaitMs, int32_t socketTimeoutMs);
