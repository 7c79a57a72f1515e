// A peer on 127.0.0.1 whose reply never ends (for the upgrade's conversion
// request, the remote mode and tolvane-net get): it answers the first
// request with a 200 header and a body without a length that never ends,
// dripped a byte every 10 ms or flooded in 64 KiB blocks (at most 64 MB).
// It stops when the client goes away, or gives up after 20 s (far beyond
// the tests' shortened deadline); while it sends it looks whether a file
// (not a folder: a tool's test keeps its own in TMPDIR) appeared directly
// in a watched folder.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/NetTestSupport.h"

namespace upgradetest {

class EndlessReplyPeer {
public:
  enum class Kind { Drip, Flood };

  EndlessReplyPeer(Kind kind, std::string watched) : kind_(kind), watched_(std::move(watched)) {
    if (listener_.port) thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessReplyPeer() { Wait(); }
  EndlessReplyPeer(const EndlessReplyPeer&) = delete;
  EndlessReplyPeer& operator=(const EndlessReplyPeer&) = delete;

  // 0 when no listener could be made.
  int Port() const { return listener_.port; }
  // Waits until the peer stopped; the results below are read after it.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::string request;    // what came before the header's empty line
  int64_t sent = 0;       // body bytes that went out
  bool cutOff = false;    // the client went away before the peer gave up
  bool fileSeen = false;  // a file stood in the watched folder meanwhile

private:
  void Serve() {
    pollfd waiting{listener_.fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) return;
    const int fd = ::accept(listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, 20000) != 1) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    request = request.substr(0, request.find("\r\n\r\n"));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    const std::string block = kind_ == Kind::Flood ? std::string(65536, 'f') : std::string(".");
    const int64_t most = kind_ == Kind::Flood ? int64_t(64) << 20 : int64_t(1) << 30;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool headSent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
    while (headSent && sent < most && std::chrono::steady_clock::now() < until) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, 100) != 1) continue;  // the client reads nothing now
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        cutOff = true;
        break;
      }
      sent += n;
      if (!fileSeen) fileSeen = HasFile();
      if (kind_ == Kind::Drip) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  }

  bool HasFile() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(watched_, ec))
      if (!e.is_directory(ec)) return true;
    return false;
  }

  Kind kind_;
  std::string watched_;
  testsupport::Listener listener_;
  std::thread thread_;
};

}  // namespace upgradetest
