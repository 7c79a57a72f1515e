// tolvane-rpc-host: the server side of the automation objects' remote mode,
// for tests. It answers the methodCall documents that a token object posts
// by running the named member on an object of this library. Built with the
// tests; not shipped.
//
//   tolvane-rpc-host -i INSTALL --listen ADDR:PORT [--user U --password-file F]
//                    [--log F] [--port-file F] [--allow PROGID]...
//
//  - INSTALL: the installation the library is initialised on (Init).
//  - ADDR: 127.0.0.1 or ::1 only (IPv6 also as [::1]); PORT 0 picks a free
//    port, written to --port-file once listening.
//  - --user with --password-file (mode 0600, its first line the password):
//    every request needs Basic authentication with them (else 401).
//  - --log: one line per call "HANDLE->MEMBER ARGC" (never values), file
//    mode 0600.
//  - --allow: another ProgID "0->Create" may make (test classes).
//
// Calls ("methodName" is HANDLE "->" MEMBER, the "value" texts the
// arguments):
//  - 0->Create (ProgID): a new object of the API, domain, account,
//    remote-account or statistics class (or an --allow one) when this
//    library registers it: its handle; else 0.
//  - N->Free: the object is released (reply empty).
//  - N->Member (args): the member of the object's interface, the arguments
//    converted to its parameters' types by the metadata; a property given as
//    many arguments as its put has is put, else got or called. TokenHandle is
//    never put (an object here works locally). The result as text (a
//    Boolean as True / False); a failure answers a "fault" document.
// Handles belong to the session named by the reply's cookie
// "rpcsession=..."; a request without a known session starts a new one.
//
// Exit status: none while it runs (until killed), 1 Init or the listener failed,
// 2 bad use (an address other than loopback, a password file others can
// read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/AutomationFrame.h"
#include "foundation/Base64.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "tolvane/api.h"

namespace {

using platform::Variant;

constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

struct Options {
  std::string install;
  std::string address;
  int port = 0;
  std::string user;
  std::string password;
  std::string logFile;
  std::string portFile;
  std::vector<std::string> allowed = {"TolvaneServer.APIObject", "TolvaneServer.DomainObject",
                                      "TolvaneServer.AccountObject", "TolvaneServer.RemoteAccountObject",
                                      "TolvaneServer.StatisticsObject"};
};

Options gOptions;
std::mutex gLogMutex;
int gLogFd = -1;

void LogCall(const std::string& line) {
  if (gLogFd < 0) return;
  std::lock_guard<std::mutex> g(gLogMutex);
  const std::string text = line + "\n";
  ssize_t ignored = write(gLogFd, text.data(), text.size());
  (void)ignored;
}

// ---- Sessions ---------------------------------------------------------------

struct Session {
  std::mutex mutex;
  std::map<int32_t, platform::RefPtr<platform::IDispatch>> objects;
  int32_t next = 1;
};

std::mutex gSessionsMutex;
std::map<std::string, std::shared_ptr<Session>> gSessions;

std::string NewSessionId() {
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> g(m);
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// The session of the request's cookie, or a new one (newId set).
std::shared_ptr<Session> FindSession(const std::string& cookieHeader, std::string& newId) {
  std::lock_guard<std::mutex> g(gSessionsMutex);
  size_t p = cookieHeader.find("rpcsession=");
  if (p != std::string::npos) {
    p += 11;
    size_t end = cookieHeader.find_first_of("; ", p);
    const std::string id = cookieHeader.substr(p, end == std::string::npos ? std::string::npos : end - p);
    auto it = gSessions.find(id);
    if (it != gSessions.end()) return it->second;
  }
  newId = NewSessionId();
  auto session = std::make_shared<Session>();
  gSessions[newId] = session;
  return session;
}

// ---- Calls ------------------------------------------------------------------

// A new object of a registered class by ProgID; null when not allowed or
// not registered.
platform::RefPtr<platform::IDispatch> CreateByProgId(const std::string& progId) {
  bool allowed = false;
  for (const std::string& a : gOptions.allowed) allowed = allowed || SameText(a, progId);
  if (!allowed) return {};
  for (const platform::ClassInfo& info : platform::RegisteredClasses()) {
    if (!info.progId || !SameText(info.progId, progId)) continue;
    platform::IClassFactory* factory = nullptr;
    if (platform::FailedResult(platform::GetClassObject(info.clsid, platform::IID_IClassFactory,
                                                         reinterpret_cast<void**>(&factory))) ||
        !factory)
      return {};
    void* object = nullptr;
    platform::HRESULT hr = factory->CreateInstance(nullptr, platform::IID_IDispatch, &object);
    factory->Release();
    if (platform::FailedResult(hr) || !object) return {};
    return platform::RefPtr<platform::IDispatch>::Adopt(static_cast<platform::IDispatch*>(object));
  }
  return {};
}

struct CallResult {
  bool ok = true;
  std::string text;  // 8-bit
};

CallResult RunCall(Session& session, const std::string& methodName, const std::vector<std::string>& params) {
  const size_t arrow = methodName.find("->");
  if (arrow == std::string::npos) return {false, "Bad method name"};
  const int32_t handle = int32_t(std::strtol(methodName.substr(0, arrow).c_str(), nullptr, 10));
  const std::string member = methodName.substr(arrow + 2);
  LogCall(std::to_string(handle) + "->" + member + " " + std::to_string(params.size()));

  std::lock_guard<std::mutex> g(session.mutex);
  if (handle == 0) {
    if (member != "Create" || params.size() != 1) return {true, "0"};
    platform::RefPtr<platform::IDispatch> object = CreateByProgId(params[0]);
    if (!object) return {true, "0"};
    const int32_t id = session.next++;
    session.objects[id] = object;
    return {true, std::to_string(id)};
  }
  auto it = session.objects.find(handle);
  if (it == session.objects.end()) return {false, "Unknown handle"};
  platform::RefPtr<platform::IDispatch> object = it->second;
  if (member == "Free") {
    session.objects.erase(it);
    return {true, ""};
  }
  const platform::InterfaceInfo* info = object->TypeInfo();
  if (!info) return {false, "No type information"};
  const platform::MemberInfo* put = platform::FindMember(*info, member, platform::kInvokePut);
  int32_t flags = platform::kInvokeMethodOrGet;
  if (put && put->ParamCount() == params.size()) {
    // An object here works locally: it is never bound to a token of this
    // process.
    if (SameText(member, "TokenHandle")) return {false, "TokenHandle cannot be set remotely"};
    flags = platform::kInvokePut;
  }
  std::vector<Variant> args;
  args.reserve(params.size());
  for (const std::string& p : params) args.push_back(AnsiToVariant(p));
  Variant result;
  platform::HRESULT hr = platform::InvokeByName(object.get(), member, flags, args, &result);
  if (platform::FailedResult(hr)) return {false, platform::Utf8ToAnsi(platform::ErrorText())};
  if (result.type() == platform::VarType::Object) return {true, ""};
  return {true, RemoteArgumentText(result)};
}

// ---- HTTP -------------------------------------------------------------------

struct Request {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (SameText(n, name)) return v;
    return std::string();
  }
};

// Reads one request; false when the peer closed or sent garbage.
bool ReadRequest(int fd, std::string& pending, Request& request) {
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHeaderBlock) return false;
    char block[8192];
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    pending.append(block, size_t(n));
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  request = Request();
  size_t lineEnd = head.find("\r\n");
  request.requestLine = head.substr(0, lineEnd);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  const std::string lengthText = request.Header("Content-Length");
  char* stop = nullptr;
  const unsigned long long length = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), &stop, 10);
  if (!lengthText.empty() && (*stop != '\0' || length > kMaxBody)) return false;
  while (pending.size() < length) {
    char block[65536];
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    pending.append(block, size_t(n));
  }
  request.body = pending.substr(0, size_t(length));
  pending.erase(0, size_t(length));
  return true;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

bool Authorised(const Request& request) {
  if (gOptions.user.empty()) return true;
  const std::string expected = "Basic " + Base64EncodeText(gOptions.user + ":" + gOptions.password);
  return request.Header("Authorization") == expected;
}

std::string ReplyDocument(const CallResult& r) {
  const std::string text = EscapeXMLText(r.text, xtmEscapedAnsi, false);
  if (!r.ok)
    return "<?xml version=\"1.0\"?><methodResponse><fault><value>" + text + "</value></fault></methodResponse>";
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + text +
         "</value></param></params></methodResponse>";
}

void Serve(int fd) {
  std::string pending;
  Request request;
  while (ReadRequest(fd, pending, request)) {
    std::string status = "200 OK";
    std::string extra;
    std::string body;
    if (!Authorised(request)) {
      status = "401 Unauthorized";
      extra = "WWW-Authenticate: Basic realm=\"rpc\"\r\n";
    } else if (request.requestLine.rfind("POST ", 0) != 0) {
      status = "405 Method Not Allowed";
    } else {
      TXMLObject root;
      root.ParseXML(request.body, false);
      const TXMLObject* call = root.FindChild("methodCall");
      const std::string methodName = TXMLObject::GetChildText(call, "methodName", xtmEscapedAnsi, "");
      std::vector<std::string> params;
      if (const TXMLObject* list = call ? call->FindChild("params") : nullptr) {
        for (const auto& param : list->Children) {
          if (param->Name != "param") continue;
          params.push_back(TXMLObject::GetChildText(param.get(), "value", xtmEscapedAnsi, ""));
        }
      }
      std::string newId;
      std::shared_ptr<Session> session = FindSession(request.Header("Cookie"), newId);
      if (!newId.empty()) extra = "Set-Cookie: rpcsession=" + newId + "; Path=/\r\n";
      body = ReplyDocument(RunCall(*session, methodName, params));
    }
    const bool close = SameText(request.Header("Connection"), "close");
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n" + extra +
                              (close ? "Connection: close\r\n" : "") + "\r\n" + body;
    if (!SendAll(fd, reply) || close) break;
  }
  close(fd);
}

// ---- Start-up ---------------------------------------------------------------

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "tolvane-rpc-host: %s\n", why);
  std::fprintf(stderr,
               "usage: tolvane-rpc-host -i INSTALL --listen ADDR:PORT [--user U --password-file F] "
               "[--log F] [--port-file F] [--allow PROGID]...\n");
  std::fflush(stderr);
  // Nothing to tear down yet; the library's static objects are left alone.
  std::_Exit(2);
}

bool ReadPasswordFile(const std::string& name, std::string& password) {
  struct stat st{};
  if (stat(name.c_str(), &st) != 0) return false;
  if (st.st_mode & 077) Usage("the password file must not be readable by others (mode 0600)");
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

void ParseArguments(int argc, char** argv) {
  std::string passwordFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
      return argv[++i];
    };
    if (a == "-i") gOptions.install = value();
    else if (a == "--listen") {
      const std::string v = value();
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) Usage("--listen needs ADDR:PORT");
      gOptions.address = v.substr(0, colon);
      if (gOptions.address.size() > 2 && gOptions.address.front() == '[' && gOptions.address.back() == ']')
        gOptions.address = gOptions.address.substr(1, gOptions.address.size() - 2);
      char* stop = nullptr;
      const long port = std::strtol(v.c_str() + colon + 1, &stop, 10);
      if (*stop != '\0' || port < 0 || port > 65535 || colon + 1 == v.size()) Usage("bad port");
      gOptions.port = int(port);
    } else if (a == "--user") gOptions.user = value();
    else if (a == "--password-file") passwordFile = value();
    else if (a == "--log") gOptions.logFile = value();
    else if (a == "--port-file") gOptions.portFile = value();
    else if (a == "--allow") gOptions.allowed.push_back(value());
    else Usage(("unknown option " + a).c_str());
  }
  if (gOptions.install.empty() || gOptions.address.empty()) Usage("-i and --listen are required");
  if (gOptions.address != "127.0.0.1" && gOptions.address != "::1") Usage("only 127.0.0.1 and ::1 may be listened on");
  if (gOptions.user.empty() != passwordFile.empty()) Usage("--user and --password-file go together");
  if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, gOptions.password))
    Usage("cannot read the password file");
}

}  // namespace

int main(int argc, char** argv) {
  ParseArguments(argc, argv);

  if (!gOptions.logFile.empty()) {
    gLogFd = open(gOptions.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (gLogFd < 0) {
      std::fprintf(stderr, "tolvane-rpc-host: cannot open the log file\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    fchmod(gLogFd, 0600);
  }

  // The token class serves test calls when the library's own registration
  // did not add it.
  bool haveToken = false;
  for (const platform::ClassInfo& info : platform::RegisteredClasses())
    haveToken = haveToken || info.clsid == kTokenObjectClassInfo.clsid;
  if (!haveToken) platform::RegisterClassFactory(kTokenObjectClassInfo, CreateTokenObject);

  if (Init(gOptions.install.c_str()) != 0) {
    std::fprintf(stderr, "tolvane-rpc-host: Init failed on %s\n", gOptions.install.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  const bool v6 = gOptions.address == "::1";
  const int listener = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(uint16_t(gOptions.port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(uint16_t(gOptions.port));
    length = sizeof *a;
  }
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    std::fprintf(stderr, "tolvane-rpc-host: cannot listen on %s:%d\n", gOptions.address.c_str(), gOptions.port);
    std::fflush(stderr);
    std::_Exit(1);
  }
  const int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (!gOptions.portFile.empty()) {
    const std::string temp = gOptions.portFile + ".tmp";
    {
      std::ofstream out(temp);
      out << port;
    }
    std::rename(temp.c_str(), gOptions.portFile.c_str());
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);

  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd).detach();
  }
}
