// Datagram sockets: one-line messages sent to a host and port (syslog,
// change notifications), request and reply exchanges (DNS) and, for tests
// and listeners, receiving them.
//
// Hosts are names, IPv4 literals or IPv6 literals (with or without square
// brackets). A host that resolves to the unspecified address (0.0.0.0 or
// ::) is refused, as is port 0. Sends use MSG_NOSIGNAL.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

namespace platform {

// Splits "host", "host:port", "[v6]" or "[v6]:port" (trimmed). The text
// between the first "[" and the first "]" is an IPv6 host; otherwise the
// host is the text before the first ":". The port follows the ":" after the
// host; without one it is defaultPort. False (host and port still set as
// far as read) when there is no host or the port is not a number from 1 to
// 65535.
bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& host, uint16_t& port);

// The numeric text of host's first address, in the form ReceiveFrom reports
// senders ("10.1.2.3", "::1"): an address literal (brackets allowed) is
// only rewritten; a name goes to the operating system's resolver (IPv4
// addresses only when ipv4Only); with numericOnly a name gives empty.
// Empty when nothing is found.
std::string ResolveHostText(std::string_view host, bool ipv4Only, bool numericOnly = false);

// The text of 16 IPv6 address bytes in network order ("2001:db8::1").
std::string IPv6BytesToText(const uint8_t bytes[16]);

class UdpSocket {
public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Resolves host and sends data as one datagram. When the object has a
  // bound socket of the destination's family the datagram leaves from it,
  // so replies come back there; otherwise the socket of the address family
  // needed is created on first use and kept. 0 or an errno value
  // (EADDRNOTAVAIL for an unresolvable or unspecified address, EINVAL for
  // port 0). Thread-safe.
  int SendTo(const std::string& host, uint16_t port, std::string_view data);

  // Binds a receiving socket to a numeric local address ("127.0.0.1",
  // "::1") and port (0: a free one). 0 or an errno value.
  int Bind(const std::string& address, uint16_t port);
  // The port the receiving socket is bound to (0 when not bound).
  uint16_t LocalPort() const;
  // Waits up to timeoutMs (real time) for one datagram on the bound socket.
  // 0 with its bytes in data, ETIMEDOUT, or an errno value.
  int Receive(std::string& data, int timeoutMs);
  // As Receive, and reports the sender: its numeric host text (an
  // IPv4-mapped sender as dotted IPv4) and port.
  int ReceiveFrom(std::string& data, int timeoutMs, std::string& fromHost, uint16_t& fromPort);

  // Closes every socket of the object.
  void Close();

private:
  mutable platform::Mutex mu_;
  int send4_ = -1;
  int send6_ = -1;
  int bound_ = -1;
  int boundFamily_ = 0;
};

}  // namespace platform
