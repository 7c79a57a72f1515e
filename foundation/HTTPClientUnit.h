// The HTTP client: DownloadURL sends one HTTP/1.1 request over a plain or
// TLS socket (TCustomWinSocket), follows 301 and 302 redirects, decodes
// chunked bodies, keeps a cookie and a connection between calls that share
// a TDownloadURLInfo, and hands the body back as a string or in a new
// temporary file. There is no proxy negotiation beyond sending the request
// to a given address and no compression. A TLS connection verifies the
// server's chain and name by the server trust (GetServerTrust in
// foundation/SSLUseUnit.h: the system's trust store unless a CA is named);
// only an explicit setting turns that off, and each connection made so is
// logged.
//
// Credentials go only to the origin (scheme, host, port) they were made
// for: the caller's "Cookie:" and "Authorization:" lines and the URL's user
// follow no redirect to another origin, and the kept cookie belongs to the
// origin that set it. Every call has an overall deadline and a result kept
// in memory a bound (THTTPRequestLimits, with defaults for every call).
//
// Nothing is logged, and no error text is made: a failure is an empty
// Result. Passwords of URLs and cookies therefore go nowhere but to the
// server asked.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/SocketsUnit.h"

// Reads are made in blocks of this many bytes.
inline constexpr int32_t kHTTPReadBlockSize = 2048;
// Each read first waits this long (ms) for data; see SetHTTPWaitForTest.
inline constexpr int32_t kHTTPReadWaitMs = 30000;
// At most this many redirects are followed in one call.
inline constexpr int32_t kHTTPMaxRedirects = 32;
// A response header block longer than this (without its empty line) fails
// the call.
inline constexpr size_t kHTTPMaxHeaderBlock = 1024 * 1024;
// The overall deadline of a call that names none (ms): far beyond any reply
// of the system, short of a peer that keeps a call for ever.
inline constexpr int64_t kHTTPDefaultDeadlineMs = 10 * 60 * 1000;
// The bound of a result kept in memory when the call names none (bytes);
// the system's largest replies (whole records in remote mode) are a few
// hundred KB at most.
inline constexpr int64_t kHTTPDefaultMemoryBound = 32 * 1024 * 1024;

// The session record of the client: a kept connection, its TLS context, the
// last cookie and the success flag. Owned by the caller and used by one
// thread at a time; destroying it (or Release) closes the socket and frees
// the context.
struct TDownloadURLInfo {
  TDownloadURLInfo() = default;
  ~TDownloadURLInfo() { Release(); }
  TDownloadURLInfo(const TDownloadURLInfo&) = delete;
  TDownloadURLInfo& operator=(const TDownloadURLInfo&) = delete;

  // Closes and frees the socket, frees the TLS context; the cookie and the
  // success flag stay.
  void Release();

  // The connection kept for the next request; made by the first request.
  std::unique_ptr<TCustomWinSocket> socket;
  // The client context of the first TLS connection opened through this
  // record (reused by later ones).
  void* tlsContext = nullptr;
  // The values of the "Set-Cookie:" lines of the last response that had
  // any, each followed by "; ".
  std::string cookie;
  // The origin ("https host ip port") of the response that set cookie.
  std::string cookieOrigin;
  // When set, every request to cookieOrigin carries "Cookie: " + cookie
  // (after the caller's lines); other origins never get it.
  bool sendCookie = false;
  // Set to 1 by a response with status 200; never cleared by the client.
  uint8_t success = 0;
  // Where the kept socket leads (scheme, host, port, or the proxy): the
  // socket is reused only by a request to the same place.
  std::string endpoint;
};

// Bounds of one DownloadURL call. Every call has both: what a caller leaves
// at 0 / -1 takes the defaults (kHTTPDefaultDeadlineMs, and for a result in
// memory kHTTPDefaultMemoryBound; see SetHTTPDefaultLimitsForTest).
struct THTTPRequestLimits {
  // The whole call (connecting, sending, every read, every redirect) ends
  // within this many milliseconds of its start, on the monotonic clock, and
  // fails when the response is not complete by then; 0: the default.
  int64_t deadlineMs = 0;
  // The most bytes the result may take (the body, after the header block
  // with includeHeader): a longer response fails the call and is read no
  // further; -1: the default bound in memory, none for a file.
  int64_t maxResult = -1;
};

// Sends one request and fills result with the body (toMemory) or the name
// of the temporary file holding it (system form, in GetTempDirectory, made
// with mode 0600); result is empty on any failure, never an exception.
//  - request: empty for GET; else its first line (to the first LF, trimmed)
//    is the method and the rest the body sent after the header; exactly
//    "HEAD" expects no body.
//  - extraHeaders: complete lines, each ending in CR LF, sent after "Host:".
//  - redirectDepth: 0 from callers.
//  - proxyAddress: when not empty, host:port to connect to; the request line
//    then carries the whole URL and TLS is not used.
//  - info: none, or the session kept across calls (see TDownloadURLInfo).
//  - includeHeader: the response header block precedes the body.
//  - limits: an overall deadline and a bound of the result (defaults apply).
// A request with a body follows no redirect from "https://" to "http://".
// A URL, method, proxy address, or decoded user, password or host holding a
// control character fails before anything is sent.
void DownloadURL(const std::string& url, bool includeHeader, const std::string& request,
                 const std::string& extraHeaders, int32_t redirectDepth, const std::string& proxyAddress,
                 TDownloadURLInfo* info, bool toMemory, std::string& result,
                 const THTTPRequestLimits& limits = {});

// Reads blocks of up to 2048 bytes while the socket is connected, each
// after a wait of up to 30 s for data; a wait that runs out or a read of
// nothing closes the socket and ends the reading. Mode 0 stops once the
// text holds CR LF CR LF, and closes the socket once the text passes
// kHTTPMaxHeaderBlock without one; mode 1 stops after one block; any other
// mode when the socket closes, or once the text reaches the default memory
// bound of a body (the socket is then closed). Returns everything read.
std::string ReceiveHTTPHeader(TCustomWinSocket& socket, int32_t mode);

// The path a relative Location leads to from currentPath: the folder of
// currentPath (its text up to its last "/", query removed) + location (or
// location alone when it starts with "/"), cut to 255 bytes, ".." steps
// resolved (ResolveDotDotSegments); the query of location kept.
std::string ResolveRedirectURL(std::string_view currentPath, std::string_view location);

// ---- TLS contexts ----------------------------------------------------------

// How the client makes and frees its TLS contexts: by default the TLS
// unit's client context of the given method, without certificate,
// verifying by the server trust in force when it is made
// (CreateClientTLSContext). When no context can be made (TLS is off) an
// "https://" request fails cleanly: nothing is sent.
struct THTTPTLSContextCalls {
  // A new client context; null on failure.
  void* (*createClientContext)(int32_t method) = nullptr;
  void (*freeContext)(void* context) = nullptr;
};
// Replaces the calls (tests; nullptr: the TLS unit's again) and returns
// those installed before; the caller keeps them alive while installed.
const THTTPTLSContextCalls* SetHTTPTLSContextCalls(const THTTPTLSContextCalls* calls);
// True when a client context can be made now (TLS is on).
bool HTTPClientTLSAvailable();

// ---- Tests -----------------------------------------------------------------

// Replaces the 30-second wait of each read (milliseconds); 0 restores it.
void SetHTTPWaitForTest(int32_t milliseconds);
// Replaces the default deadline (ms) and the default bound of a result in
// memory (bytes) of every call that names none; a value <= 0 restores that
// default.
void SetHTTPDefaultLimitsForTest(int64_t deadlineMs, int64_t memoryBound);
// The request counter (one step per call, redirects included).
uint32_t HTTPRequestCounterForTest();
