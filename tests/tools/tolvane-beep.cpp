// tolvane-beep: opens one BEEP session the way the GroupWare object does,
// and also through an HTTP proxy (the path no object takes), then makes one
// groupware call per line of standard input. Built with the tests; not
// shipped.
//
//   tolvane-beep [--port N] [--tls] [--proxy HOST:PORT [--proxy-user U
//                --proxy-password-file F]] SERVER
//
// SERVER may carry its own ":port"; N (default 5229) is used otherwise, and
// is what a CONNECT target without a colon gets. The proxy password is read
// from the first line of F, never from the command line.
//
// Output: "open 1" or "open 0" (then exit 1); for each input line (function
// name and parameters 1 to 4 separated by tabs, missing ones empty; UTF-8)
// "reply " and the reply body as a JSON string, or "fail"; then the session
// is closed. Texts cross as Windows-1252, as they do for the object.
//
// Exit status: 0 the session was opened, 1 it was not (or the password file
// could not be read), 2 bad use.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/BEEPClient.h"
#include "platform/CodePage.h"

namespace {

const char kUsage[] =
    "usage: tolvane-beep [--port N] [--tls] [--proxy HOST:PORT [--proxy-user U --proxy-password-file F]] SERVER\n"
    "  one call per line of standard input: FUNCTION<TAB>P1<TAB>P2<TAB>P3<TAB>P4\n";

std::string BeepJSONString(std::string_view utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

bool BeepParsePort(std::string_view text, int32_t& port) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), port);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && port > 0 && port < 65536;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t port = kBEEPDefaultPort;
  bool tls = false;
  std::string proxy;
  std::string proxyUser;
  std::string passwordFile;
  std::string server;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--port" && hasValue) {
      if (!BeepParsePort(argv[++i], port)) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--proxy" && hasValue) {
      proxy = argv[++i];
    } else if (a == "--proxy-user" && hasValue) {
      proxyUser = argv[++i];
    } else if (a == "--proxy-password-file" && hasValue) {
      passwordFile = argv[++i];
    } else if (!a.empty() && a[0] != '-' && server.empty()) {
      server = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (server.empty() || (proxy.empty() && (!proxyUser.empty() || !passwordFile.empty()))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string password;
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) {
      std::fputs("tolvane-beep: the password file cannot be read\n", stderr);
      return 1;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }

  TBEEPSession session;
  // The proxy's port comes from its HOST:PORT text.
  const bool opened = OpenBEEPSession(platform::Utf8ToAnsi(server), uint16_t(port), session, tls, !proxy.empty(),
                                      proxy, 0, platform::Utf8ToAnsi(proxyUser), platform::Utf8ToAnsi(password));
  std::cout << "open " << (opened ? 1 : 0) << "\n" << std::flush;
  if (!opened) return 1;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f;
    size_t at = 0;
    while (f.size() < 4) {
      const size_t tab = line.find('\t', at);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    f.push_back(line.substr(at));
    f.resize(5);
    for (std::string& s : f) s = platform::Utf8ToAnsi(s);
    std::string result;
    if (CallGroupWareOverBEEP(session, result, f[0], f[1], f[2], f[3], f[4]))
      std::cout << "reply " << BeepJSONString(platform::AnsiToUtf8(result)) << "\n";
    else
      std::cout << "fail\n";
    std::cout << std::flush;
  }
  CloseBEEPSession(session);
  return 0;
}
