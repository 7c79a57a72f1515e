// The sender-policy records of the spf.test zone (and the evil.test names a
// ptr term must not trust), as dnsmasq options, and the pyspf runner that
// answers the same questions through the same server.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace spftest {

inline std::vector<std::string> ZoneOptions() {
  std::vector<std::string> o = {
      "--local=/spf.test/", "--local=/evil.test/",
      "--txt-record=basic.spf.test,v=spf1 -ip4:192.0.2.1 ~all",
      "--txt-record=plus.spf.test,v=spf1 +ip4:192.0.2.0/24 ?all",
      "--txt-record=a.spf.test,v=spf1 a -all", "--host-record=a.spf.test,192.0.2.10",
      "--host-record=host.spf.test,192.0.2.20",
      "--txt-record=aname.spf.test,v=spf1 a:host.spf.test -all",
      "--txt-record=mx.spf.test,v=spf1 mx -all", "--mx-host=mx.spf.test,mx1.spf.test,10",
      "--mx-host=mx.spf.test,mx2.spf.test,20", "--host-record=mx1.spf.test,192.0.2.30",
      "--host-record=mx2.spf.test,192.0.2.31",
      "--txt-record=inc.spf.test,v=spf1 include:plus.spf.test -all",
      "--txt-record=redir.spf.test,v=spf1 ip4:203.0.113.5 redirect=basic.spf.test",
      "--txt-record=exists.spf.test,v=spf1 exists:%{ir}.list.spf.test -all",
      "--host-record=5.113.0.203.list.spf.test,127.0.0.2",
      "--txt-record=ip6.spf.test,v=spf1 ip6:2001:db8::/32 -all",
      "--txt-record=ptr.spf.test,v=spf1 ptr -all",
      "--ptr-record=40.2.0.192.in-addr.arpa,mail.ptr.spf.test", "--host-record=mail.ptr.spf.test,192.0.2.40",
      // A name the IP's owner chose that merely contains the domain.
      "--txt-record=victim.spf.test,v=spf1 ptr:victim.spf.test -all",
      "--ptr-record=41.2.0.192.in-addr.arpa,victim.spf.test.evil.test",
      "--host-record=victim.spf.test.evil.test,192.0.2.41",
      "--txt-record=ptr10.spf.test,v=spf1 ptr -all",
      // %{p}: the validated name only. 192.0.2.43 names a host whose
      // address is another; 192.0.2.40's name leads back to it.
      "--txt-record=pmacro.spf.test,v=spf1 exists:%{p}.ok.spf.test -all",
      "--ptr-record=43.2.0.192.in-addr.arpa,claimed.spf.test", "--host-record=claimed.spf.test,192.0.2.250",
      "--host-record=claimed.spf.test.ok.spf.test,127.0.0.2", "--host-record=mail.ptr.spf.test.ok.spf.test,127.0.0.2",
      // Each %{p} a DNS-querying term: five pairs are ten, six are twelve.
      "--address=/w.spf.test/192.0.2.250",
      "--txt-record=pfive.spf.test,v=spf1 a:%{p}.w.spf.test a:%{p}.w.spf.test a:%{p}.w.spf.test "
      "a:%{p}.w.spf.test a:%{p}.w.spf.test ?all",
      "--txt-record=psix.spf.test,v=spf1 a:%{p}.w.spf.test a:%{p}.w.spf.test a:%{p}.w.spf.test "
      "a:%{p}.w.spf.test a:%{p}.w.spf.test a:%{p}.w.spf.test ?all",
      "--txt-record=unknown.spf.test,v=spf1 exp=why.spf.test foo=bar -all",
      "--txt-record=nospf.spf.test,something else",
      // Ten DNS-querying terms pass, the eleventh does not.
      "--txt-record=ten.spf.test,v=spf1 a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test "
      "a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test +all",
      "--txt-record=eleven.spf.test,v=spf1 a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test "
      "a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test a:host.spf.test "
      "a:host.spf.test +all",
      "--txt-record=inclimit.spf.test,v=spf1 include:ten.spf.test -all",
      "--txt-record=void2.spf.test,v=spf1 a:n1.spf.test a:n2.spf.test +all",
      "--txt-record=void3.spf.test,v=spf1 a:n1.spf.test a:n2.spf.test a:n3.spf.test +all",
      "--txt-record=mx10.spf.test,v=spf1 mx ~all", "--txt-record=mx11.spf.test,v=spf1 mx ~all",
      // The records that keep their own results.
      "--txt-record=blanks.spf.test,v=spf1 a:host.spf.test  -all",
      "--txt-record=incnone.spf.test,v=spf1 include:norecord.spf.test -all",
      "--host-record=norecord.spf.test,192.0.2.50",
      "--txt-record=a24.spf.test,v=spf1 a:host.spf.test/24 -all",
      "--txt-record=spf10.spf.test,v=spf10 +all",
      "--txt-record=redirfirst.spf.test,v=spf1 redirect=basic.spf.test +all",
      "--txt-record=ipmacro.spf.test,v=spf1 ip4:%{p} -all",
      "--txt-record=redirnone.spf.test,v=spf1 redirect=norecord.spf.test",
  };
  for (int i = 1; i <= 11; ++i) {
    const std::string n = std::to_string(i);
    o.push_back("--ptr-record=42.2.0.192.in-addr.arpa,n" + n + ".ptr10.spf.test");
    o.push_back("--host-record=n" + n + ".ptr10.spf.test,192.0.2.199");
    o.push_back("--mx-host=mx11.spf.test,ex" + n + ".spf.test," + n);
    o.push_back("--host-record=ex" + n + ".spf.test,192.0.2." + std::to_string(100 + i));
    if (i <= 10) o.push_back("--mx-host=mx10.spf.test,ex" + n + ".spf.test," + n);
  }
  return o;
}

// pyspf's codes for "IP SENDER HELO" triples (an empty sender or HELO as
// "-"), asked of the DNS server on 127.0.0.1:port.
inline constexpr char kPySPF[] = R"(
import sys, dns.resolver, spf
r = dns.resolver.Resolver(configure=False)
r.nameservers = ['127.0.0.1']
r.port = int(sys.argv[1])
r.lifetime = 5
dns.resolver.default_resolver = r
codes = {'pass': 4, 'fail': 3, 'softfail': 6, 'neutral': 5, 'none': 1, 'temperror': 2, 'permerror': 0}
a = sys.argv[2:]
for i in range(0, len(a), 3):
    ip, s, h = (x if x != '-' else '' for x in a[i:i + 3])
    print(codes.get(spf.check2(i=ip, s=s, h=h)[0], -1))
)";

struct Question {
  std::string ip, sender, helo;
};

// One code per question; empty when pyspf could not run.
inline std::vector<int> PySPFCodes(uint16_t port, const std::vector<Question>& questions, std::string& output) {
  std::vector<std::string> argv = {testsupport::kPython, "-c", kPySPF, std::to_string(port)};
  for (const Question& q : questions) {
    argv.push_back(q.ip);
    argv.push_back(q.sender.empty() ? "-" : q.sender);
    argv.push_back(q.helo.empty() ? "-" : q.helo);
  }
  std::vector<int> codes;
  if (testsupport::RunProgram(argv, output) != 0) return codes;
  std::istringstream in(output);
  for (int c; in >> c;) codes.push_back(c);
  return codes;
}

}  // namespace spftest
