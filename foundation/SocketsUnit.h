// The socket unit: the one blocking socket object every network client of
// the system uses (TCustomWinSocket), and the plain routines around it:
// socket addresses, host resolution, waits, address texts and masks as
// access lists write them (exact addresses, per-octet wildcards and ranges,
// CIDR ranges for IPv4 and IPv6), host:port texts, and the machine's own
// IPv4 addresses.
//
// Errors are Winsock numbers (platform/Socket.h): 10060 a connect that ran
// out of time, 10061 refused, 11001 a host that gives no address. Nothing
// ever connects or sends to 0.0.0.0 or "::". The plain routines keep no
// state and may run on any thread; a socket object is used by one thread at
// a time (see TCustomWinSocket).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/SystemUnit.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

// ---- IPv4 ----------------------------------------------------------------

// The four dot-separated fields read as integers (TextToInteger; missing or
// bad fields count as 0), combined as a shl 24 or b shl 16 or c shl 8 or d
// without masking each field to 8 bits.
uint32_t IPv4TextToInt(std::string_view text);

// True when network <= ip <= network + 2^(32 - bits) - 1 in unsigned 32-bit
// arithmetic. The network is not masked: the range starts at the given
// address (10.0.0.5/8 covers 10.0.0.5 to 11.0.0.4). bits of 32 or more give
// a size of 1; bits of 0 (or less) overflow the size to 0, so only the
// network 0.0.0.0 then matches anything (every address).
bool IPv4InCIDR(std::string_view ip, std::string_view network, int32_t bits);

// ---- IPv6 ----------------------------------------------------------------

using TIPv6Address = std::array<uint8_t, 16>;  // network order

// True when the text holds ":" at least twice.
bool IsIPv6Address(std::string_view text);

// The 16 bytes of an IPv6 text: trimmed; a "::" is expanded to the missing
// groups; each of the eight ":" groups read as hexadecimal (an empty group
// is 0) and stored big-endian. Dotted IPv4 tails are not recognised; bad
// text gives what the groups read as, never an error.
TIPv6Address ParseIPv6Address(std::string_view text);

// True when network <= ip <= network + 2^(128 - length) - 1, as unsigned
// 128-bit numbers compared without overflow. The network is not masked:
// the range starts at the given address. A length of 128 or more matches
// the network address alone; 0 or less every address at or above it.
bool IPv6InPrefix(std::string_view ip, std::string_view network, int32_t length);

// ---- Patterns ------------------------------------------------------------

// True for IPv6 text, and for a text of at least 6 characters whose first
// and last characters are a digit or "*" and whose characters are all
// digits or one of "*", "-", ".", "/" (an address, range, mask or CIDR
// text). Empty gives false.
bool IsIPAddressPattern(std::string_view text);

// Whether ip matches mask:
//  - a mask without "*", "-" and "/" matches only the identical text
//    (case-sensitive);
//  - a mask with "/" is network/prefix length: an IPv6 network matches only
//    IPv6 addresses (IPv6InPrefix), an IPv4 network only addresses that are
//    not IPv6 text (IPv4InCIDR);
//  - otherwise four dot-separated parts are compared: a mask part "*"
//    matches any part, a part lo-hi any part whose value lies within,
//    anything else must be equal. A mask of fewer than four parts never
//    matches.
bool MatchIPAddress(std::string_view ip, std::string_view mask);

// ---- This machine --------------------------------------------------------

// The IPv4 addresses of the machine's interfaces other than loopback, in
// the system's order, each followed by ";" (the final ";" stays). Empty
// when there are none or they cannot be read.
std::string GetLocalIPAddresses();

// ---- Host names ----------------------------------------------------------

// True when the text begins or ends with an ASCII letter and is not IPv6
// text ("relay", "mx1.example.com"; not "10.1.2.3" or "fe80::1").
bool IsHostNameText(std::string_view text);

// Takes a "host:port" text apart; always returns true. The text is cut to
// 255 bytes and trimmed; ipText and hostName start empty, port at
// defaultPort. Then:
//  - with both "[" and "]": ipText is the trimmed text between the first
//    "[" and the first "]" (empty when the "]" comes first), and the port
//    is looked for in what follows the "]" ("[2001:db8::1]:587");
//  - otherwise, unless the text is IPv6 text, its part before the first ":"
//    (trimmed) becomes hostName when IsHostNameText says so, else ipText.
//    A bare IPv6 text gives neither, since its groups can't be told from a
//    port;
//  - when the rest still holds ":", port is the text between its first and
//    second ":" (trimmed), read by TextToInteger: 0 when it is not a
//    number, the leading digits of "25x". A bare IPv6 text thus gives its
//    second group as the port. Ports are not range-checked.
bool ParseHostPort(std::string_view text, int32_t defaultPort, std::string& ipText, std::string& hostName,
                   int32_t& port);

// ---- Settings handed down by the settings loader --------------------------

// The time-out (milliseconds) new sockets start with: 60000 until set.
void SetDefaultSocketTimeout(int32_t milliseconds);
int32_t GetDefaultSocketTimeout();
// The IPv6 switch: off until set. When on, Connect picks the family from
// the IP text, or asks ResolveHostIPv6 for a host name first.
void SetSocketIPv6Switch(bool on);
bool GetSocketIPv6Switch();
// Replaces ResolveHostIPv6 for the IPv6 choice of Connect (tests: a host
// with an IPv6 address without a DNS server). nullptr restores it.
using IPv6HostResolverFn = std::string (*)(const std::string& hostName);
void SetIPv6HostResolverForTest(IPv6HostResolverFn resolver);

// ---- Addresses and resolution ---------------------------------------------

// What an address is filled for.
enum TSocketAddressMode : int32_t {
  kSocketAddressBind = 0,     // a local address: no text means "any"
  kSocketAddressConnect = 1,  // a peer to connect or send to
};

// True when host is an address literal: a dotted-quad IPv4 address or a
// numeric IPv6 address, either of them in brackets or not. ipText receives
// the address without brackets and ipv6 its family. A literal is used as it
// stands wherever a host may be given and is never looked up in DNS.
bool HostAddressLiteral(std::string_view host, std::string& ipText, bool& ipv6);

// The first IPv4 address of a host name (network order); 0 when it gives
// none. An IPv4 literal is its own address (an IPv6 one gives 0); any other
// name is asked of the configured DNS servers (LookupHostAddress) unless
// noDNS is set or none is configured; then of the operating system.
uint32_t ResolveHostIPv4(const std::string& hostName, bool noDNS);

// An IPv4 address and port: with a host name its ResolveHostIPv4 address;
// else the IP text (inet_aton forms); in bind mode without IP text 0.0.0.0
// (any). False when nothing usable came out: an unresolvable name, bad IP
// text, or in connect mode the address 0.0.0.0.
bool FillSockAddrIPv4(const std::string& hostName, const std::string& ipText, int32_t port,
                      TSocketAddressMode mode, platform::SocketAddress& address);
// An IPv6 address and port from numeric IP text (the host name is not used:
// ChooseAddressFamily turns IPv6 host names into IP text). False, with the
// family and port stored, when the text is no IPv6 address, is empty in
// connect mode, or is "::" in connect mode. In bind mode empty text is "::".
bool FillSockAddrIPv6(const std::string& hostName, const std::string& ipText, int32_t port,
                      TSocketAddressMode mode, platform::SocketAddress& address);
// FillSockAddrIPv6 when ipv6, else FillSockAddrIPv4; resolved (when given)
// receives their result. Returns the address length the family uses (28 for
// IPv6, 16 for IPv4).
int32_t FillSocketAddress(const std::string& hostName, const std::string& ipText, int32_t port,
                          TSocketAddressMode mode, bool ipv6, platform::SocketAddress& address,
                          bool* resolved = nullptr);

// The dot-separated parts in reverse order ("a.b.c.d" gives "d.c.b.a");
// empty gives empty.
std::string ReverseIPv4Octets(std::string_view text);
// The reverse-lookup form of an IP text without suffix: reversed nibbles
// for IPv6 text, reversed octets otherwise.
std::string MakeReverseDNSName(std::string_view ipText);

// One wait (poll) on a handle: above 0 ready, 0 time-out, below 0 error.
int32_t WaitSocketReadable(int32_t handle, int32_t milliseconds);
int32_t WaitSocketWritable(int32_t handle, int32_t milliseconds);

// ---- TLS ------------------------------------------------------------------

// The five TLS calls of a socket, filled by the TLS unit. Without them (or
// with a call missing) StartTLS fails and no socket ever has a TLS handle.
struct TSocketTLSCalls {
  // A client TLS connection from the context, tied to the handle; null on
  // failure.
  void* (*createHandle)(void* context, int32_t handle) = nullptr;
  // The client handshake: 1 on success, else 0.
  int32_t (*connectHandshake)(void* tls) = nullptr;
  // Reads (read set) or writes length bytes: the bytes moved, else 0.
  int32_t (*readWrite)(void* tls, void* buffer, int32_t length, bool read) = nullptr;
  // True when decrypted bytes wait or the socket becomes readable in time.
  bool (*waitReadable)(void* tls, int32_t milliseconds) = nullptr;
  // Shuts the TLS connection down and frees it.
  void (*freeHandle)(void* tls) = nullptr;
};
// Installs the calls (nullptr: none). The caller keeps them alive while
// installed; install before sockets use TLS.
void SetSocketTLSCalls(const TSocketTLSCalls* calls);
// The calls installed now (nullptr: none), so the TLS unit can tell its own
// connections from those of another layer put in their place.
const TSocketTLSCalls* GetSocketTLSCalls();

// ---- The socket -----------------------------------------------------------

// A blocking TCP or UDP socket over IPv4 or IPv6, optionally bound to a
// local address before connecting, throttled to a byte rate, and carrying
// TLS once StartTLS succeeded.
//
// One thread uses a socket at a time. Its lock guards CloseSocketHandle,
// GetLocalAddress, GetPeerAddress and Abort; a user whose socket another
// thread may close takes it with Lock and Unlock. Sending and receiving
// take no lock. Abort alone may be called from any thread at any time.
class TCustomWinSocket {
public:
  // Over an existing handle (connected at once, its options applied) or -1.
  explicit TCustomWinSocket(int32_t handle = -1);
  // Closes the object's handle when it has one.
  virtual ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // Set by users before Connect.
  bool datagram = false;    // UDP instead of TCP
  std::string bindAddress;  // local IP text to bind before connecting; empty: any
  uint16_t bindPort = 0;    // local port to bind before connecting; 0: any
  bool ipv6 = false;        // the handle is (or will be) IPv6; Connect may change it
  int32_t timeout;          // ms: send and receive time-out, the wait of TPeerReader::ReceiveAvailable
  bool blocking = true;
  bool localFamily = false;  // a local (Unix) socket: CreateSocketHandle only; Connect refuses

  int32_t Handle() const { return handle_.load(); }
  bool Connected() const { return connected_; }
  // The result of the last Connect before 10035 was turned into 0.
  int32_t LastError() const { return lastError_; }
  void* TLSHandle() const { return tls_; }

  // accept on a listening handle; the new handle or -1. The peer address
  // is dropped.
  virtual int32_t AcceptConnection(int32_t listeningHandle);
  // Only for the object's own handle: frees TLS, shuts a stream down for
  // sending, closes; then no handle and not connected. Under the lock.
  virtual void CloseSocketHandle(int32_t handle);

  void Close() { CloseSocketHandle(handle_.load()); }
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Stream sockets: blocking mode and both time-outs; every socket: reuse.
  void ApplySocketOptions(int32_t handle);
  // A new handle of the family and type the flags say, options applied; -1
  // on failure. The object does not adopt it.
  int32_t CreateSocketHandle();
  // With the IPv6 switch on: the family of the IP text, or a host name
  // resolved through ResolveHostIPv6 (then the IP text, the name cleared).
  void ChooseAddressFamily(std::string& hostName, std::string& ipText);

  // Connects to a host name or IP text and port: 0, a Winsock number, or -1
  // (already connected, a local socket, no handle could be made). An IPv6
  // connection to a named host that fails is tried once more over IPv4. A
  // datagram socket only stores the address. No handle stays open on
  // failure.
  int32_t Connect(std::string hostName, std::string ipText, int32_t port);
  // ParseHostPort, then Connect; true when that gave 0.
  bool ConnectHostPort(std::string_view text, int32_t defaultPort);

  // Bytes sent; 0 on error. Paced by the byte rate limit first. Receiving
  // goes through a TPeerReader (foundation/PeerReader.h), which counts what
  // a peer's reply holds.
  int32_t SendData(const void* buffer, int32_t length);
  // Sends everything while connected: false as soon as one send moves
  // nothing; true otherwise, also when not connected (nothing is sent).
  bool SendAll(const void* buffer, int32_t length);
  bool SendAll(std::string_view data) { return SendAll(data.data(), ClampLength(data.size())); }
  // Resolves the peer into the remote address, then SendData; 0 when it
  // does not resolve.
  int32_t SendTo(const void* buffer, int32_t length, const std::string& hostName, const std::string& ipText,
                 int32_t port);
  // True when data (or the peer's close) arrives within the time.
  bool WaitForData(int32_t milliseconds);
  // Bytes received on the handle and not read yet (FIONREAD); 0 when there
  // are none or they can't be counted.
  int32_t UnreadBytes() const;
  // Starts client TLS on the connected handle: 1 after a good handshake,
  // else 0 (always 0 until the TLS calls are installed). Bytes already
  // waiting on the handle came before our first handshake message, so no
  // TLS server sent them: the start is refused (0) without a handshake.
  // Clients start TLS through StartTLSWithHost (foundation/SSLUseUnit.h),
  // which also checks what the caller has read ahead.
  int32_t StartTLS(void* context);
  // Sets the byte rate (per second, 0: none) of sending and receiving.
  void SetBandwidthLimit(int32_t bytesPerSecond);

  // The local address of the handle, the stored remote address, and the
  // peer (empty unless connected; for datagrams the stored address). Empty
  // when the address can't be read.
  std::string GetLocalAddress();
  std::string GetRemoteAddressText() const;
  std::string GetPeerAddress();

  // From any thread: shuts the connection down in both directions (a send
  // or receive blocked on the owner's thread returns, a connect under way
  // fails with 10004 within 50 ms) and makes every later Connect fail with
  // -1. The handle stays open until
  // Close or destruction, so it can't be reused under the owner.
  void Abort();

private:
  friend class TPeerReader;
  // Bytes received; 0 on error or end of stream. Paced by the byte rate
  // limit first. Only the peer reader calls it.
  int32_t ReceiveData(void* buffer, int32_t size);

  static int32_t ClampLength(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n); }
  // Makes h the object's handle; false when Abort came first.
  bool AdoptHandle(int32_t h);

  std::atomic<int32_t> handle_;
  platform::SocketAddress remote_;
  bool connected_;
  platform::RecursiveMutex lock_;
  void* tls_ = nullptr;
  TBandwidthLimit sendLimit_;
  TBandwidthLimit receiveLimit_;
  int32_t lastError_ = 0;
  std::atomic<bool> aborted_{false};  // set under lock_
};
