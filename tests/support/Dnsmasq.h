// dnsmasq for tests: started on a free port of 127.0.0.1 with the records
// the DNS tests ask for (A, AAAA, MX, TXT, PTR, CNAME, SRV, block-list
// entries), its query log readable. Skips are the caller's: ok() is false
// when dnsmasq is missing or did not start.
#pragma once
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DNSQueryUnit.h"
#include "platform/Process.h"
#include "platform/Udp.h"
#include "support/TestDnsBudget.h"
#include "support/TestSupport.h"

namespace dnstest {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits (polling) until done(); only a peer that hangs or never started
// runs out its ceiling.
template <typename F>
inline bool WaitFor(F done) {
  return testsupport::WaitUntil(done);
}

inline constexpr const char* kIPv6Host = "2001:db8::11";

// dnsmasq on a free port of 127.0.0.1 with the records the tests ask for.
class Dnsmasq {
public:
  // extra: further dnsmasq options (records of a test's own zone).
  explicit Dnsmasq(const std::string& folder, const std::vector<std::string>& extra = {})
      : log_(folder + "/dnsmasq.log") {
    std::string program = platform::FindProgram("dnsmasq");
    if (program.empty()) program = platform::FindProgram("/usr/sbin/dnsmasq");
    if (program.empty()) {
      error_ = "dnsmasq is not installed (Debian package dnsmasq-base)";
      return;
    }
    const std::string v6 = IPv6ReverseName(kIPv6Host);
    SetDNSReplyWaitScaleForTest(100);  // readiness probes wait 0.1 s each
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port;
      {
        platform::UdpSocket probe;
        if (probe.Bind("127.0.0.1", 0) != 0) continue;
        port = probe.LocalPort();
      }
      platform::ProcessOptions options;
      options.argv = {program, "--no-daemon", "--no-resolv", "--no-hosts", "--local-ttl=300", "--log-queries",
                      "--log-facility=" + log_, "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                      "--bind-interfaces", "--pid-file=", "--user=root", "--group=root", "--local=/dns.test/",
                      "--local=/bl.test/", "--host-record=host.dns.test,192.0.2.11,2001:db8::11",
                      "--host-record=v4only.dns.test,192.0.2.12", "--mx-host=mail.dns.test,mx1.dns.test,10",
                      "--mx-host=mail.dns.test,mx2.dns.test,20", "--mx-host=iana.org,mx.iana.org,10",
                      "--txt-record=txt.dns.test,v=spf1, -all", "--txt-record=two.dns.test,first",
                      "--txt-record=two.dns.test,second", "--ptr-record=11.2.0.192.in-addr.arpa,host.dns.test",
                      "--ptr-record=" + v6 + ".ip6.arpa,host6.dns.test", "--cname=alias.dns.test,host.dns.test",
                      "--srv-host=_sip._udp.dns.test,host.dns.test,5060,1,2",
                      "--host-record=2.0.0.127.bl.test,127.0.0.2",
                      "--txt-record=2.0.0.127.bl.test,Listed for testing",
                      "--host-record=" + IPv6ReverseName("2001:db8::5") + ".bl.test,127.0.0.2",
                      "--host-record=2.0.0.127.notxt.bl.test,127.0.0.2"};
      options.argv.insert(options.argv.end(), extra.begin(), extra.end());
      options.stdOut = platform::kStdNull;
      options.stdErr = platform::kStdNull;
      auto child = std::make_unique<platform::ChildProcess>();
      if (!child->Start(options)) continue;
      // Ready when it answers.
      bool up = WaitFor([&] {
        TDnsQuery q;
        q.server = "127.0.0.1:" + std::to_string(port);
        q.timeout = 1;
        return q.QueryA(TestDnsBudget(), "host.dns.test") || !child->Running();
      });
      int code;
      if (up && !child->Wait(0, code)) {
        port_ = port;
        child_ = std::move(child);
      }
    }
    SetDNSReplyWaitScaleForTest(0);
    if (port_ == 0) error_ = "dnsmasq did not start";
  }
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The questions it received ("query[A] name from ..." lines) so far.
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines(testsupport::ReadWholeFile(log_)))
      if (line.find(" query[") != std::string::npos) out.push_back(line.substr(line.find("query[")));
    return out;
  }
  // The questions received after the first `since`, once `last` has come.
  std::vector<std::string> QueriesAfter(size_t since, const std::string& last) const {
    std::vector<std::string> all;
    WaitFor([&] {
      all = Queries();
      return !all.empty() && all.back().find(" " + last + " ") != std::string::npos;
    });
    return std::vector<std::string>(all.begin() + std::min(since, all.size()), all.end());
  }

private:
  std::string log_;
  std::string error_;
  uint16_t port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace dnstest
