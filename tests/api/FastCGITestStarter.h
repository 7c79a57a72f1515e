// Fills FastCGI pools with real children for the tests and for the probe's
// fcgi-teardown, as the web service does: a listening socket on FCGI_BINDIP
// becomes the child's descriptor 0 (as FastCGI children expect), the
// environment block is its envp, the program is executed without a shell,
// and the pool's socket is connected to the listener.
//
// The child used by the tests is a small FastCGI responder in Python
// (kEchoResponder): it answers each request with an empty 200 and, when
// FCGI_ENV_DUMP is set, writes its environment NUL-separated to
// $FCGI_ENV_DUMP.<pid> (by a rename, so a reader never sees half of it).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/FastCGI.h"

extern char** environ;

namespace fcgitest {

inline constexpr const char* kEchoResponder = R"PY(#!/usr/bin/python3
import os, socket, struct

dump = os.environb.get(b"FCGI_ENV_DUMP")
if dump:
    name = dump + b"." + str(os.getpid()).encode()
    with open(name + b".tmp", "wb") as f:
        f.write(b"".join(k + b"=" + v + b"\0" for k, v in os.environb.items()))
    os.rename(name + b".tmp", name)

def record(kind, rid, data):
    return struct.pack(">BBHHBB", 1, kind, rid, len(data), 0, 0) + data

def serve(conn):
    buf = b""
    while True:
        while len(buf) < 8:
            more = conn.recv(65536)
            if not more:
                return
            buf += more
        _, kind, rid, length, padding, _ = struct.unpack(">BBHHBB", buf[:8])
        while len(buf) < 8 + length + padding:
            more = conn.recv(65536)
            if not more:
                return
            buf += more
        buf = buf[8 + length + padding:]
        if kind == 5 and length == 0:
            body = b"Status: 200 OK\r\nContent-Length: 0\r\n\r\n"
            conn.sendall(record(6, rid, body) + record(6, rid, b"") +
                         record(3, rid, struct.pack(">IB3x", 0, 0)))

listener = socket.socket(fileno=0)
while True:
    conn, _ = listener.accept()
    with conn:
        serve(conn)
)PY";

// The child's pid, ours until reaped. Freeing the handle leaves the child
// as it is (the pool's rule for a server without socket).
class PidProcess : public TFastCGIProcess {
public:
  explicit PidProcess(int pid) : pid_(pid) {}
  bool Running() override {
    if (reaped_) return false;
    int status = 0;
    const int r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    reaped_ = true;
    return false;
  }
  void Terminate() override {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  int Pid() const override { return pid_; }

private:
  int pid_;
  bool reaped_ = false;
};

// Starts argv[0] (a full path) as a FastCGI child; the server has the
// socket and the process set, or nullptr with the reason in error.
inline std::unique_ptr<TFastCGIServer> StartFastCGIChild(const std::vector<std::string>& argv,
                                                          std::string& error, int* pidOut = nullptr) {
  const std::string bindIP = GetFastCGIOptions().BindIP;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, bindIP.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen on " + bindIP + ": " + std::strerror(errno);
    ::close(listener);
    return nullptr;
  }

  std::string block;
  std::vector<std::string> env;
  const bool own = GetFastCGIEnvironmentBlock(block);
  if (own) env = SplitFastCGIEnvironmentBlock(block);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, listener, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), own ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(e);
    ::close(listener);
    return nullptr;
  }
  auto server = std::make_unique<TFastCGIServer>();
  server->Process = std::make_unique<PidProcess>(pid);
  if (pidOut) *pidOut = pid;
  server->Socket = std::make_unique<TCustomWinSocket>();
  const int32_t connected = server->Socket->Connect("", bindIP, ntohs(address.sin_port));
  ::close(listener);
  if (connected != 0) {
    error = "cannot connect to the child: " + std::to_string(connected);
    server->Process->Terminate();
    return nullptr;
  }
  return server;
}

// True when pid names no process at all any more (ended and reaped).
inline bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace fcgitest
