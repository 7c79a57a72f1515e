// Bounded random replies fed to the reply parser and the name decoder:
// mutations of well-formed replies (flipped bytes, cuts, counts and
// pointers set at random) and plain noise. Nothing may read past the
// packet, loop or crash; a parsed reply must keep its counts consistent.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DnsRecordBytes.h"
#include "foundation/DNSQueryUnit.h"

namespace {

using dnstest::U16;

// A few well-formed replies to start mutating from, built by the resolver's
// own packet writer.
std::vector<std::string> Seeds() {
  TDnsQuery b;
  const std::string q = b.BuildQuestion("mail.example.com", 15, 1);
  std::string mx = b.BuildResourceRecord("mail.example.com", 15, 1, 300, U16(10) + TDnsQuery::EncodeName("mx1.example.com"));
  // The same record with its owner compressed to the question name.
  std::string compressed = "\xC0\x0C" + mx.substr(TDnsQuery::EncodeName("mail.example.com").size());
  std::string a = b.BuildResourceRecord("mx1.example.com", 1, 1, 60, std::string("\xC0\x00\x02\x01", 4));
  std::string txt = b.BuildResourceRecord("t.example", 16, 1, 60, std::string("\x03" "abc\x02" "de", 7));
  std::string aaaa = b.BuildResourceRecord("t.example", 28, 1, 60, std::string(16, '\x01'));
  std::string cname = b.BuildResourceRecord("t.example", 5, 1, 60, "\x01x\xC0\x0C");
  return {
      b.BuildHeader(1, 16, 1, 1, 3, 0, 0) + q + mx + compressed + a,
      b.BuildHeader(2, 16, 1, 1, 3, 0, 0) + q + txt + aaaa + cname,
      b.BuildHeader(3, 16, 1, 1, 0, 0, 0) + q,
      b.BuildHeader(4, 16, 1, 0, 1, 0, 0) + a,
  };
}

void Check(TDnsQuery& q, const std::string& packet) {
  q.reply = packet;
  if (!q.ParseReply()) return;
  ASSERT_LE(q.aCount, 51);
  ASSERT_LE(q.mxCount, 51);
  ASSERT_LE(q.aaaaCount, 51);
  ASSERT_LE(q.textCount, 11);
  ASSERT_LE(q.questionName.size(), kDnsMaxNameLength);
  for (int32_t i = -1; i <= q.anCount; ++i) {
    q.GetAnswerType(i);
    q.GetHostname(i);
    q.GetMXExchange(i);
    q.GetAddress(i);
    q.GetIPv6Address(i);
  }
  if (q.anCount > 0) {
    ASSERT_EQ(q.answerNames.size(), size_t(q.anCount));
    for (const std::string& n : q.answerNames) ASSERT_LE(n.size(), kDnsMaxNameLength);
  }
}

TEST(DNSFuzzTest, RandomRepliesNeverCrashTheParser) {
  const std::vector<std::string> seeds = Seeds();
  TDnsQuery probe;
  for (const std::string& s : seeds) {
    probe.reply = s;
    ASSERT_TRUE(probe.ParseReply()) << "seed must parse";
  }
  std::mt19937 gen(1214);
  TDnsQuery q;
  std::string text;
  // A fixed count, not a time: the same replies on every machine, however fast.
  constexpr long kRounds = 300000;
  long rounds = 0;
  while (rounds < kRounds) {
    ++rounds;
    std::string p = seeds[gen() % seeds.size()];
    switch (gen() % 5) {
      case 0:  // flipped bytes
        for (int n = int(gen() % 6) + 1; n > 0; --n) p[gen() % p.size()] = char(gen());
        break;
      case 1:  // a cut
        p.resize(gen() % (p.size() + 1));
        break;
      case 2:  // counts set at random
        p[4 + gen() % 8] = char(gen());
        break;
      case 3: {  // pointers to anywhere, including forward and into themselves
        size_t at = 12 + gen() % (p.size() - 12);
        p[at] = char(0xC0 | (gen() & 0x3F));
        if (at + 1 < p.size()) p[at + 1] = char(gen());
        break;
      }
      default: {  // noise with a response header
        p.assign(gen() % 600, '\0');
        for (char& c : p) c = char(gen());
        if (p.size() > 2) p[2] = char(p[2] | 0x80);
        break;
      }
    }
    Check(q, p);
    if (p.size() > 12) {
      TDnsQuery::DecodeName(p, 12 + gen() % (p.size() - 12), text, false);
      TDnsQuery::DecodeName(p, 12, text, true, gen() % (p.size() + 8));
    }
    if (HasFatalFailure()) return;
  }
  RecordProperty("rounds", std::to_string(rounds));
}

}  // namespace
