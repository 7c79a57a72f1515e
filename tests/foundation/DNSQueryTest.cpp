// The resolver without a server: packets built and parsed, the caps, names
// and compression, the configuration, the answer cache (against a walk of
// the list from its start), the back-off on the fake clock, the hosts file
// and the system's server list.
#include "foundation/DNSQueryUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DnsRecordBytes.h"
#include "platform/Clock.h"
#include "platform/Udp.h"
#include "support/TestSupport.h"
#include "support/TestDnsBudget.h"

namespace {

// Sets an environment variable for the lifetime of the object.
class DnsScopedEnv {
public:
  // The constructor remembers whether the variable existed at all, not just its text, so the
  // destructor can tell a variable that was empty from one that was unset and put back the right
  // state.
  DnsScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old text is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Objects for the same variable nest: the inner one restores the outer one's value, then the
  // outer one restores what was there before the test.
  ~DnsScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool had_ = false;
};

// Reply packets written byte by byte, independent of the code under test.
using dnstest::Dotted;
using dnstest::Record;
using dnstest::U16;
using dnstest::U32;
using dnstest::V4;
// Writes each label behind a length byte and closes with a zero byte, so "a.b" becomes 01 61 01 62
// 00 and an empty name becomes the single zero of the root. Lengths are not checked here, so
// callers must keep labels to 63 bytes.
std::string Labels(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += char(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  // The zero is appended as a char; a string literal holding only a zero would add nothing.
  return out + '\0';
}
// Six 16-bit fields make the fixed 12 bytes. That is why names in these packets begin at offset
// 12, the number the compression tests use as a pointer target (C0 0C). The authority and
// additional counts stay zero.
std::string Header(uint32_t id, uint32_t flags, uint32_t qd, uint32_t an) {
  return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(0) + U16(0);
}
// Builds a response with one question of class 1. 0x8180 sets the response, recursion desired and
// recursion available bits, and rcode is or-ed into the low four bits, so 3 gives 0x8183. The
// answer count comes from the vector; a test that needs a false count calls Header directly.
std::string Reply(uint32_t id, const std::string& name, uint32_t qtype, const std::vector<std::string>& records,
                  uint32_t rcode = 0) {
  std::string p = Header(id, 0x8180 | rcode, 1, uint32_t(records.size())) + Labels(name) + U16(qtype) + U16(1);
  for (const std::string& r : records) p += r;
  return p;
}
// Puts a length byte before each string, as TXT data requires. One byte holds the length, so a
// part may have at most 255 characters.
std::string TxtStrings(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& s : parts) out += char(s.size()) + s;
  return out;
}

// The raw reply is replaced before parsing, so after a failure q.reply holds the bad packet while
// the parsed fields still describe the last good one.
bool Parse(TDnsQuery& q, const std::string& packet) {
  q.reply = packet;
  return q.ParseReply();
}

// ---- Packets ----------------------------------------------------------------

TEST(DNSPacketTest, BuildsHeaderQuestionAndRecordBigEndian) {
  TDnsQuery q;
  // The flags read 0100: only recursion desired is set. The id 1234 comes before them and the four
  // counts after.
  EXPECT_EQ(testsupport::Hex(q.BuildHeader(0x1234, 0, 1, 1, 0, 0, 0)), "123401000001000000000000");
  // Code 16 sets the response bit.
  EXPECT_EQ(testsupport::Hex(q.BuildHeader(0, 16, 1, 1, 1, 0, 0)), "000081000001000100000000");
  // Reads as 03 "mx1", 07 "example", 03 "com", a zero byte, then type 000f (15) and class 0001.
  EXPECT_EQ(testsupport::Hex(q.BuildQuestion("mx1.example.com", 15, 1)),
            "036d7831076578616d706c6503636f6d00000f0001");
  // The text literals do not break at field borders. The fields are the name 0161016200, type
  // 0001, class 0001, TTL 0000003c (60), data length 0004 and the address.
  EXPECT_EQ(testsupport::Hex(q.BuildResourceRecord("a.b", 1, 1, 60, V4(10, 1, 1, 1))),
            "01610162000001000100" "00003c" "0004" "0a010101");
  // A final dot adds no empty label; an over-long label is cut to 63 bytes.
  EXPECT_EQ(TDnsQuery::EncodeName("example.com."), TDnsQuery::EncodeName("example.com"));
  // 63 is the largest length a label byte can carry, since its two top bits mark a compression
  // pointer; an uncut 70 would be read as something else.
  EXPECT_EQ(TDnsQuery::EncodeName(std::string(70, 'x'))[0], char(63));
  EXPECT_EQ(TDnsQuery::EncodeName(""), std::string(1, '\0'));
}

TEST(DNSPacketTest, ParsesHeaderBitsQuestionAndTypedAnswers) {
  TDnsQuery q;
  // MX data is a two-byte preference followed by the exchange name.
  const std::string mxData = U16(10) + Labels("mx1.example.com");
  std::string packet = Reply(0xBEEF, "example.com", 15,
                             {Record(15, 300, mxData), Record(1, 120, V4(192, 0, 2, 1)),
                              Record(28, 30, std::string("\x20\x01\x0d\xb8") + std::string(11, '\0') + "\x01"),
                              Record(16, 5, TxtStrings({"v=spf1", " -all"})), Record(12, 7, Labels("host.example"))});
  // Byte 2 is the high half of the flags: 0x80 response, 0x04 AA, 0x02 TC. RA sits in byte 3,
  // which keeps the 0x80 from Reply, so q.ra is still true below.
  packet[2] = char(0x86);  // AA and TC with the response bit
  ASSERT_TRUE(Parse(q, packet));
  EXPECT_EQ(q.replyId, 0xBEEF);
  EXPECT_TRUE(q.aa);
  EXPECT_TRUE(q.tc);
  EXPECT_TRUE(q.ra);
  EXPECT_EQ(q.questionName, "example.com");
  EXPECT_EQ(q.questionType, 15);
  EXPECT_EQ(q.anCount, 5);
  EXPECT_EQ(q.mxCount, 1);
  EXPECT_EQ(q.GetMXExchange(0), "mx1.example.com");
  EXPECT_EQ(q.mxPreferences[0], 10);
  EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.1");
  EXPECT_EQ(q.GetIPv6Address(0)[0], 0x20);
  EXPECT_EQ(q.GetIPv6Address(0)[15], 0x01);
  // TXT and PTR share the text array.
  EXPECT_EQ(q.GetHostname(0), "v=spf1 -all");
  EXPECT_EQ(q.GetHostname(1), "host.example");
  // A tag is the answer's index in the array for its own kind. MX, A, AAAA and TXT are each the
  // first of theirs and get 0; the PTR answer follows the TXT text in the shared array and gets 1.
  EXPECT_EQ(q.answerTags, (std::vector<int32_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(q.answerTTLs, (std::vector<int32_t>{300, 120, 30, 5, 7}));
  // Accessors outside their counts.
  EXPECT_EQ(q.GetMXExchange(1), "");
  EXPECT_EQ(q.GetMXExchange(-1), "");
  // Five answers have the indexes 0 to 4, so 5 is the first one outside and gives type 0.
  EXPECT_EQ(q.GetAnswerType(5), 0);
  EXPECT_EQ(q.GetAnswerType(4), 12);
  EXPECT_EQ(q.GetAddress(1), 0u);
  EXPECT_EQ(q.GetIPv6Address(9), (std::array<uint8_t, 16>{}));
  EXPECT_EQ(q.GetHostname(2), "");
}

TEST(DNSPacketTest, CapsTypedArraysAndKeepsTagMinusOne) {
  struct Case {
    uint32_t type;
    std::string data;
    int32_t expected;
    // A pointer to member lets one loop check a different counter for each record type.
    int32_t TDnsQuery::*count;
  } cases[] = {
      {1, V4(10, 0, 0, 1), 51, &TDnsQuery::aCount},
      {15, U16(5) + Labels("mx.example"), 51, &TDnsQuery::mxCount},
      {28, std::string(16, '\x01'), 51, &TDnsQuery::aaaaCount},
      {16, TxtStrings({"text"}), 11, &TDnsQuery::textCount},
      {5, Labels("target.example"), 11, &TDnsQuery::textCount},
  };
  for (const Case& c : cases) {
    // Sixty records exceed both caps, 51 for addresses and exchanges and 11 for texts. The answer
    // arrays still hold all 60; only the typed arrays stop growing.
    std::vector<std::string> records(60, Record(c.type, 60, c.data));
    TDnsQuery q;
    ASSERT_TRUE(Parse(q, Reply(1, "many.example", c.type, records))) << c.type;
    EXPECT_EQ(q.*(c.count), c.expected) << c.type;
    ASSERT_EQ(q.answerTags.size(), 60u);
    // The last stored answer has the tag count minus 1, for example 50 for A records. From index
    // 51 on, the tag is -1, so a reader must test the tag before using it as an index.
    EXPECT_EQ(q.answerTags[size_t(c.expected - 1)], c.expected - 1) << c.type;
    for (size_t i = size_t(c.expected); i < 60; ++i) EXPECT_EQ(q.answerTags[i], -1) << c.type << " " << i;
  }
}

// A reply with more records of every kind than the replies parsed after it.
std::string EarlierReply() {
  const std::string aaaa(16, '\x07');
  return Reply(1, "earlier.example", 1,
               {Record(1, 60, V4(1, 1, 1, 1)), Record(1, 60, V4(1, 1, 1, 2)), Record(1, 60, V4(1, 1, 1, 3)),
                Record(15, 60, U16(10) + Labels("mx1.earlier.example")),
                Record(15, 60, U16(20) + Labels("mx2.earlier.example")), Record(28, 60, aaaa),
                Record(28, 60, aaaa), Record(16, 60, TxtStrings({"one"})), Record(12, 60, Labels("p.example")),
                Record(12, 60, Labels("q.example"))});
}

// A parse replaces the answer arrays whole but writes the typed arrays only
// up to its own counts; a reply without answers leaves the answer arrays.
TEST(DNSPacketTest, ParseKeepsTypedEntriesPastTheNewCounts) {
  TDnsQuery q;
  ASSERT_TRUE(Parse(q, EarlierReply()));
  ASSERT_TRUE(Parse(q, Reply(2, "later.example", 1,
                             {Record(1, 30, V4(9, 9, 9, 9)), Record(15, 30, U16(5) + Labels("mx.later.example"))})));
  EXPECT_EQ(q.anCount, 2);
  // Record is given no owner name, yet both answers come out with the name of the question.
  EXPECT_EQ(q.answerNames, (std::vector<std::string>{"later.example", "later.example"}));
  EXPECT_EQ(q.answerTTLs, (std::vector<int32_t>{30, 30}));
  EXPECT_EQ(q.aCount, 1);
  ASSERT_EQ(q.addresses.size(), 3u);
  EXPECT_EQ(Dotted(q.addresses[0]), "9.9.9.9");
  EXPECT_EQ(Dotted(q.addresses[2]), "1.1.1.3");
  EXPECT_EQ(q.mxExchanges, (std::vector<std::string>{"mx.later.example", "mx2.earlier.example"}));
  EXPECT_EQ(q.mxPreferences, (std::vector<int32_t>{5, 20}));
  EXPECT_EQ(q.ipv6Addresses.size(), 2u);
  EXPECT_EQ(q.hostnames, (std::vector<std::string>{"one", "p.example", "q.example"}));
  // Slot 1 still holds an old address, but the accessor compares the index with aCount and returns
  // 0.
  EXPECT_EQ(q.GetAddress(1), 0u) << "past the count";

  // A reply with code 3 and no answers still parses. It resets the counts and the question but
  // leaves two old answer names behind, so loops over answers must be bounded by anCount.
  ASSERT_TRUE(Parse(q, Reply(3, "none.example", 15, {}, 3)));
  EXPECT_EQ(q.replyCode, 3);
  EXPECT_EQ(q.anCount, 0);
  EXPECT_EQ(q.aCount, 0);
  EXPECT_EQ(q.answerNames.size(), 2u);
  EXPECT_EQ(q.questionName, "none.example");
}

TEST(DNSPacketTest, TxtTextsAreWholeAndNamesCutAt255) {
  // Two 255-byte strings (a 2048-bit key record) read as one text.
  const std::string a(255, 'a'), b(200, 'b');
  TDnsQuery q;
  ASSERT_TRUE(Parse(q, Reply(1, "sel._domainkey.example", 16,
                             {Record(16, 60, TxtStrings({a, b})), Record(16, 60, TxtStrings({"second"}))})));
  // The strings of one record are joined without a separator, giving 455 characters here, while
  // the next record starts a text of its own.
  EXPECT_EQ(q.GetHostname(0), a + b);
  EXPECT_EQ(q.GetHostname(1), "second");

  // A name of 5 labels of 63: the label that would pass 255 ends it.
  std::string longName;
  // Five labels and four dots make 319 characters. Four labels with three dots are exactly 4 * 63
  // + 3 = 255, so the fifth label is the one dropped.
  for (int i = 0; i < 5; ++i) longName += (i ? "." : "") + std::string(63, char('a' + i));
  std::string cut;
  std::string packet = Header(1, 0x8180, 0, 0) + Labels(longName);
  // The returned offset lies behind the whole encoded name although the text was cut, so a parser
  // can carry on with the field after it.
  ASSERT_EQ(TDnsQuery::DecodeName(packet, 12, cut, false), packet.size());
  EXPECT_EQ(cut, longName.substr(0, 63 * 4 + 3));
}

TEST(DNSPacketTest, CompressionPointersOnlyBackwardsAndBounded) {
  const std::string head = Header(1, 0x8180, 0, 0);
  std::string text;
  // The literals in the table are split after some hex escapes because a following letter such as
  // "a" is itself a hex digit and would be taken into the escape.
  struct Case {
    const char* what;
    std::string body;  // from offset 12
    // Counted from the start of the packet, header included. Labels("example.com") takes 13 bytes
    // from offset 12 to 24, so the "www" label of the first case starts at 25. In the case of two
    // names, the names start at 12 and 16 and each points at the other.
    size_t decodeAt;
    bool ok;
    const char* name;
  } cases[] = {
      {"backward pointer", Labels("example.com") + "\x03www\xC0\x0C", 25, true, "www.example.com"},
      {"pointer to itself", std::string("\xC0\x0C", 2), 12, false, ""},
      {"forward pointer", std::string("\xC0\x0E", 2) + Labels("x"), 12, false, ""},
      {"label then pointer back to the label", std::string("\x01" "a\xC0\x0C", 4), 12, false, ""},
      {"two names pointing at each other", std::string("\x01" "a\xC0\x10\x01" "b\xC0\x0C", 8), 16, false, ""},
      {"pointer cut after one byte", std::string("\x01" "a\xC0", 3), 12, false, ""},
      {"label past the end", std::string("\x09" "abc", 4), 12, false, ""},
      {"no terminating zero", std::string("\x01" "a", 2), 12, false, ""},
      {"root name", std::string(1, '\0'), 12, true, ""},
  };
  for (const Case& c : cases) {
    std::string packet = head + c.body;
    // Zero means failure. It cannot be mistaken for a result, because a name that starts behind
    // the 12-byte header ends at offset 13 or later.
    size_t after = TDnsQuery::DecodeName(packet, c.decodeAt, text, false);
    EXPECT_EQ(after != 0, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(text, c.name) << c.what;
    }
  }
}

TEST(DNSPacketTest, BrokenRepliesFailWithoutChangingTheObject) {
  TDnsQuery q;
  const std::string good = Reply(7, "good.example", 1, {Record(1, 60, V4(10, 0, 0, 7))});
  ASSERT_TRUE(Parse(q, good));
  // Each packet breaks one rule. The 11 zero bytes are one short of a header, and the packet whose
  // header promises three answers carries only one.
  const std::string bad[] = {
      "",
      std::string(11, '\0'),
      Header(9, 0x0100, 1, 0) + Labels("q.example") + U16(1) + U16(1),  // a query, not a response
      Reply(9, "q.example", 1, {Record(1, 60, std::string(2, '\x0a'))}), // A data of 2 bytes
      Reply(9, "q.example", 1, {Record(28, 60, std::string(8, '\0'))}), // AAAA data of 8 bytes
      Reply(9, "q.example", 16, {Record(16, 60, "\x09" "abc")}),         // string past the record
      Header(9, 0x8180, 1, 3) + Labels("q.example") + U16(1) + U16(1) + Record(1, 60, V4(1, 2, 3, 4)),
      Header(9, 0x8180, 1, 0) + Labels("q.example"),  // question without type and class
  };
  for (const std::string& p : bad) {
    EXPECT_FALSE(Parse(q, p)) << testsupport::Hex(p);
    // The bad packets use id 9 where they have a full header with an id, so a 7 here shows that no
    // header field was taken over before the failure was found.
    EXPECT_EQ(q.replyId, 7);
    EXPECT_EQ(Dotted(q.GetAddress(0)), "10.0.0.7");
  }
  // Every cut of a good reply fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Parse(q, good.substr(0, n))) << n;
}

TEST(DNSPacketTest, ReverseNames) {
  // The 32 hex digits of the full address are written from last to first, one per label, with the
  // zeros hidden by "::" filled in. No zone suffix is appended.
  EXPECT_EQ(IPv6ReverseName("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
  EXPECT_EQ(IPv6ReverseName(""), "");
  std::string zeros = "0";
  for (int i = 1; i < 32; ++i) zeros += ".0";
  EXPECT_EQ(IPv6ReverseName("::"), zeros);
}

// ---- Configuration ------------------------------------------------------------

TEST(DNSConfigTest, KeepsSixteenTrimmedServersAndTheLastAnswered) {
  TDnsResolverConfig config;
  // Set before the servers are, to show that giving the configuration a new server list leaves
  // this value alone.
  config.SetLastAnswered(3);
  std::string list = " ";
  // Twenty entries with stray blanks and doubled semicolons: blanks are trimmed, empty entries are
  // not counted, and the servers after the sixteenth are dropped.
  for (int i = 1; i <= 20; ++i) list += " 10.0.0." + std::to_string(i) + (i == 2 ? ":5353" : "") + " ;;";
  auto cache = CreateDNSCacheList();
  SetDNSResolverConfig(config, list, 2, 4, cache.get(), true);
  TDnsConfigSnapshot s = config.Snapshot();
  ASSERT_EQ(s.servers.size(), 16u);
  EXPECT_EQ(s.servers[0], "10.0.0.1");
  EXPECT_EQ(s.servers[1], "10.0.0.2:5353");
  EXPECT_EQ(s.servers[15], "10.0.0.16");
  EXPECT_EQ(s.timeout, 2);
  EXPECT_EQ(s.tries, 4);
  EXPECT_EQ(s.cacheList, cache.get());
  EXPECT_TRUE(s.useCache);
  EXPECT_EQ(s.lastAnswered, 3);
  SetDNSResolverConfig(config, "", 3, 1, nullptr, false);
  EXPECT_EQ(config.ServerCount(), 0);
  // The value stays 3 although no server is left, so it must not be taken as proof that the list
  // has that many entries.
  EXPECT_EQ(config.LastAnswered(), 3);
}

TEST(DNSConfigTest, ProcessWideConfigurationIsMadeOnceAndFilled) {
  EnsureDNSResolverConfig();
  TDnsResolverConfig* config = GetDNSResolverConfig();
  PDNSQueryCacheObject* list = GetDNSCacheList();
  ASSERT_NE(config, nullptr);
  ASSERT_NE(list, nullptr);
  // A second call must keep the existing object, since callers may hold the pointer they got
  // earlier.
  EnsureDNSResolverConfig();
  EXPECT_EQ(GetDNSResolverConfig(), config);
  // This overload works on the process-wide configuration and ties it to the process-wide cache
  // list, as the comparison with list below checks.
  SetDNSResolverConfig("127.0.0.1:1053; 127.0.0.2", 5, true, 2);
  TDnsConfigSnapshot s = config->Snapshot();
  EXPECT_EQ(s.servers, (std::vector<std::string>{"127.0.0.1:1053", "127.0.0.2"}));
  EXPECT_EQ(s.cacheList, list);
  EXPECT_EQ(config->ServerListText(), "127.0.0.1:1053; 127.0.0.2");
  // The configuration outlives this test, so it is left without servers and with the cache off.
  SetDNSResolverConfig("", 3, false, 1);
}

TEST(DNSConfigTest, SystemServersFromResolvConf) {
  testsupport::TempDir dir;
  dir.Put("resolv.conf",
          "# generated\nsearch example\nnameserver 10.0.0.1\n  nameserver\t10.0.0.2  # second\n"
          "nameserver 2001:db8::53\nnameservers 10.9.9.9\noptions ndots:1\nnameserver\n"
          // A server on a port of its own, as a test's local server is named.
          "nameserver 127.0.0.1:5353\nnameserver [2001:db8::54]:5353\n");
  DnsScopedEnv env("TOLVANE_RESOLV_CONF", dir.Lx("resolv.conf"));
  // Only lines whose first word is exactly "nameserver" and that carry an address count, so
  // "nameservers" and the bare keyword are skipped. A plain IPv6 address gains brackets, which
  // keep its colons apart from the one before a port.
  EXPECT_EQ(GetSystemDNSServers(), "10.0.0.1;10.0.0.2;[2001:db8::53];127.0.0.1:5353;[2001:db8::54]:5353");
  // Shadows the value set by env until the end of the test. A file that does not exist gives an
  // empty list, the same as one without servers.
  DnsScopedEnv missing("TOLVANE_RESOLV_CONF", dir.Lx("absent.conf"));
  EXPECT_EQ(GetSystemDNSServers(), "");
}

TEST(DNSConfigTest, UdpAddressTexts) {
  EXPECT_EQ(platform::ResolveHostText("127.0.0.1", false, true), "127.0.0.1");
  // Brackets are removed and the address is written in its shortest form; the next check shows an
  // IPv4-mapped address coming back as plain IPv4.
  EXPECT_EQ(platform::ResolveHostText("[0:0::1]", false, true), "::1");
  EXPECT_EQ(platform::ResolveHostText("::ffff:10.1.2.3", false, true), "10.1.2.3");
  EXPECT_EQ(platform::ResolveHostText("relay.example", false, true), "");
  EXPECT_EQ(platform::ResolveHostText("::1", true), "");
  const uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(platform::IPv6BytesToText(a), "2001:db8::1");
}

// ---- Answer cache ----------------------------------------------------------------

class DNSCacheTest : public ::testing::Test {
protected:
  // The back-off state and the cache maximum are shared by the whole process, so both are set to
  // known values before each test and again after it.
  void SetUp() override {
    hosts_.Put("hosts", "");
    ResetDNSFailureStateForTest();
    SetDNSCacheMaxEntries(128);
  }
  void TearDown() override {
    ResetDNSFailureStateForTest();
    SetDNSCacheMaxEntries(128);
  }
  // Stores a reply with one A answer of the TTL; its id marks it.
  static void Store(TDNSQueryCache& q, const std::string& name, int32_t type, uint32_t ttl, uint16_t id) {
    // An ASSERT in this helper returns only from the helper; the calling test goes on, though it
    // is marked as failed. The record is of type A even when type is MX, because the cache files
    // the reply under the type passed to LookupOrStore.
    ASSERT_TRUE(Parse(q, Reply(id, name, uint32_t(type), {Record(1, ttl, V4(10, 0, 0, 1))})));
    ASSERT_TRUE(q.LookupOrStore(name, type, true));
  }
  testsupport::TempDir hosts_;
  platform::FakeClock clock_{0, 1000000};
  // Declared after clock_, so it is destroyed first and never outlives the clock it was given.
  platform::ScopedClock scoped_{clock_};
};

TEST_F(DNSCacheTest, TtlDecaysAndAnEntryGoesStaleAfterItsTtl) {
  auto list = CreateDNSCacheList();
  TDNSQueryCache q(list.get(), true);
  Store(q, "Mail.Example", kDnsTypeMX, 300, 11);
  // 100.999999 seconds pass, but only the 100 whole ones are taken off the TTL: 300 becomes 200.
  clock_.Advance(100 * 1000000LL + 999999);  // whole seconds only
  TDNSQueryCache reader(list.get(), true);
  ASSERT_TRUE(reader.LookupOrStore("mail.example", kDnsTypeMX, false));  // names are folded
  EXPECT_EQ(reader.replyId, 11);
  EXPECT_EQ(reader.answerTTLs[0], 200);
  EXPECT_FALSE(reader.LookupOrStore("mail.example", kDnsTypeA, false));  // type counts
  clock_.Advance(199 * 1000000LL);  // 299.99 s: fresh, TTL 0
  ASSERT_TRUE(reader.LookupOrStore("mail.example", kDnsTypeMX, false));
  // 299 whole seconds have passed, so one second is left.
  EXPECT_EQ(reader.answerTTLs[0], 1);
  clock_.Advance(1);  // 300 s exactly: still fresh
  ASSERT_TRUE(reader.LookupOrStore("mail.example", kDnsTypeMX, false));
  EXPECT_EQ(reader.answerTTLs[0], 0);
  clock_.Advance(1000000);  // 301 s
  // At 300 seconds the entry was still served with TTL 0; it is refused once the clock is past the
  // store time plus the TTL.
  EXPECT_FALSE(reader.LookupOrStore("mail.example", kDnsTypeMX, false));
  // A reply without answers is kept 60 seconds.
  ASSERT_TRUE(Parse(q, Reply(12, "none.example", 15, {}, 3)));
  ASSERT_TRUE(q.LookupOrStore("none.example", kDnsTypeMX, true));
  clock_.Advance(60 * 1000000LL);
  EXPECT_TRUE(reader.LookupOrStore("none.example", kDnsTypeMX, false));
  EXPECT_EQ(reader.replyCode, 3);
  // One microsecond beyond the 60 seconds is enough to make the entry stale.
  clock_.Advance(1);
  EXPECT_FALSE(reader.LookupOrStore("none.example", kDnsTypeMX, false));
}

TEST_F(DNSCacheTest, FullCacheOverwritesTheEntryStoredEarliest) {
  auto list = CreateDNSCacheList();
  TDNSQueryCache q(list.get(), true);
  // The TTL of 100000 seconds keeps all 128 entries fresh, so the choice of the entry to overwrite
  // depends on store time alone.
  for (int i = 0; i < 128; ++i) {
    clock_.Advance(1000000);  // entry i is stored at i + 1 seconds
    Store(q, "n" + std::to_string(i) + ".example", kDnsTypeA, 100000, uint16_t(i));
  }
  ASSERT_EQ(list->Count(), 128u);
  // Refill entry 0 now: entry 1 becomes the one stored earliest.
  Store(q, "n0.example", kDnsTypeA, 100000, 500);
  // A known name is refilled in its own slot, so the list neither grows nor changes order.
  EXPECT_EQ(list->Entry(0).name, "n0.example");
  Store(q, "new.example", kDnsTypeA, 100000, 600);
  EXPECT_EQ(list->Count(), 128u);
  EXPECT_EQ(list->Entry(1).name, "new.example");
  EXPECT_FALSE(q.LookupOrStore("n1.example", kDnsTypeA, false));
  EXPECT_TRUE(q.LookupOrStore("n2.example", kDnsTypeA, false));
  // A stale entry anywhere is refilled before the earliest fresh one.
  Store(q, "short.example", kDnsTypeA, 1, 700);  // overwrites n2, the earliest now
  EXPECT_EQ(list->Entry(2).name, "short.example");
  // Five seconds outlast the TTL of 1 in slot 2. Slot 3 now holds the earliest fresh entry, but
  // the stale slot is taken first.
  clock_.Advance(5 * 1000000);
  Store(q, "after.example", kDnsTypeA, 100, 800);
  EXPECT_EQ(list->Entry(2).name, "after.example");
}

// The cache as a walk of the list from its start: the reference the index
// must agree with.
struct WalkModel {
  struct E {
    std::string name;
    int32_t type;
    int64_t stored;
    int64_t ttl;
    uint16_t id;
  };
  std::vector<E> list;
  // The limit itself counts as fresh, so an entry with TTL 0 can still be read until the clock
  // moves.
  bool Fresh(const E& e, int64_t now) const { return e.stored + e.ttl * 1000000 >= now; }
  // Returns the id of the first fresh match, or -1. The test numbers its replies from 1, so -1
  // cannot be a real id.
  int Lookup(const std::string& name, int32_t type, int64_t now) const {
    for (const E& e : list)
      if (e.name == name && e.type == type && Fresh(e, now)) return e.id;
    return -1;
  }
  // Takes the first slot that either has the same key or is stale, whichever comes earlier. With a
  // stale x in slot 0 and a fresh a in slot 1, storing a again fills slot 0 and leaves the old a
  // in slot 1; Lookup then finds the newer one because it walks from the start.
  void Store(const E& n, int64_t now, size_t max) {
    int64_t earliestTime = now;
    size_t earliest = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      E& e = list[i];
      if ((e.name == n.name && e.type == n.type) || !Fresh(e, now)) {
        e = n;
        return;
      }
      // The strict comparison leaves ties with the lowest slot, and if every entry was stored at
      // this very moment slot 0 is taken.
      if (e.stored < earliestTime) {
        earliestTime = e.stored;
        earliest = i;
      }
    }
    if (list.size() < max)
      list.push_back(n);
    else
      list[earliest] = n;
  }
};

TEST_F(DNSCacheTest, IndexGivesTheAnswersOfTheListWalk) {
  // A fixed seed makes a failing step number repeatable.
  std::mt19937 gen(20261214);
  for (size_t max : {1u, 4u, 16u, 40u, 300u}) {
    SetDNSCacheMaxEntries(int32_t(max));
    auto list = CreateDNSCacheList();
    TDNSQueryCache q(list.get(), true);
    WalkModel model;
    uint16_t nextId = 1;
    for (int step = 0; step < 3000; ++step) {
      // Steps of 0 (equal store times), fractions and whole seconds.
      const int64_t advance[] = {0, 0, 250000, 1000000, 3000000};
      clock_.Advance(advance[gen() % 5]);
      const int64_t now = platform::MonotonicMicros();
      // There are more names than slots, 11 names for a maximum of 4, and each can occur with two
      // types, so the small lists have to overwrite entries.
      const std::string name = "h" + std::to_string(gen() % (max * 2 + 3)) + ".example";
      const int32_t type = gen() % 4 == 0 ? kDnsTypeMX : kDnsTypeA;
      if (gen() % 2 == 0) {
        // TTLs run from 0 to 11 seconds while a step averages 0.85 seconds, so entries keep going
        // stale during the run and both ways of reusing a slot are exercised.
        const uint32_t ttl = gen() % 12;
        const uint16_t id = nextId++;
        Store(q, name, type, ttl, id);
        model.Store({name, type, now, int64_t(ttl), id}, now, max);
        ASSERT_EQ(list->Count(), model.list.size()) << step;
        // The slots are compared as well as the answers, because a difference in position would
        // change which entry a later store overwrites.
        for (size_t i = 0; i < model.list.size(); ++i) {
          ASSERT_EQ(list->Entry(int64_t(i)).name, model.list[i].name) << "max " << max << " step " << step;
          ASSERT_EQ(list->Entry(int64_t(i)).type, model.list[i].type) << step;
        }
      } else {
        const int expected = model.Lookup(name, type, now);
        // A new reader holds no earlier reply, so the id checked below can only come from the
        // cache.
        TDNSQueryCache reader(list.get(), true);
        ASSERT_EQ(reader.LookupOrStore(name, type, false), expected >= 0) << "max " << max << " step " << step;
        if (expected >= 0) {
          ASSERT_EQ(reader.replyId, expected) << step;
        }
      }
    }
  }
}

// Every field a caller reads after a query, for comparing two query objects.
std::string QueryState(const TDnsQuery& q) {
  // The arrays are written out whole, not just up to their counts, so entries left over from an
  // earlier reply are compared too.
  std::string out = q.reply + "|" + std::to_string(q.replyId) + " " + std::to_string(q.replyCode) + " " +
                    std::to_string(q.opcode) + " " + std::to_string(q.aa) + std::to_string(q.tc) +
                    std::to_string(q.ra) + " " + std::to_string(q.qdCount) + " " + std::to_string(q.anCount) + " " +
                    std::to_string(q.nsCount) + " " + std::to_string(q.arCount) + " " + q.questionName + " " +
                    std::to_string(q.questionType) + " " + std::to_string(q.questionClass) + " " +
                    std::to_string(q.mxCount) + " " + std::to_string(q.aCount) + " " + std::to_string(q.textCount) +
                    " " + std::to_string(q.aaaaCount) + "|";
  const auto ints = [&](const char* what, const auto& v) {
    out += what;
    for (auto x : v) out += " " + std::to_string(x);
    out += "|";
  };
  const auto texts = [&](const char* what, const std::vector<std::string>& v) {
    out += what;
    for (const std::string& x : v) out += " " + x;
    out += "|";
  };
  texts("names", q.answerNames);
  ints("types", q.answerTypes);
  ints("classes", q.answerClasses);
  ints("ttls", q.answerTTLs);
  ints("tags", q.answerTags);
  ints("prefs", q.mxPreferences);
  texts("mx", q.mxExchanges);
  ints("a", q.addresses);
  out += "aaaa";
  for (const auto& a : q.ipv6Addresses) out += " " + std::string(a.begin(), a.end());
  out += "|";
  texts("hosts", q.hostnames);
  return out;
}

// A hit leaves the query object as parsing the stored reply again would,
// from whatever an earlier reply left in it: typed arrays keep entries past
// the new counts, a reply without answers keeps the answer arrays, and a
// stored packet that does not parse changes nothing but the reply.
TEST_F(DNSCacheTest, HitLeavesTheQueryAsParsingTheStoredReply) {
  const std::string mxData = U16(10) + Labels("mx.mixed.example");
  const std::string aaaa = std::string("\x20\x01\x0d\xb8") + std::string(11, '\0') + "\x01";
  const std::string earlier = EarlierReply();
  struct Case {
    const char* what;
    std::string packet;
  };
  const Case cases[] = {
      {"every kind of record",
       Reply(21, "Mixed.Example", 15,
             {Record(15, 300, mxData), Record(1, 120, V4(192, 0, 2, 1)), Record(28, 30, aaaa),
              Record(16, 5, TxtStrings({"v=spf1", " -all"})), Record(5, 50, Labels("alias.example")),
              Record(1, 400, V4(192, 0, 2, 2))})},
      {"no answers", Reply(22, "empty.example", 15, {}, 3)},
      {"not a response", Header(23, 0x0100, 0, 0)},
  };
  // The cache key is the name passed in, not the question in the packet: the first reply asks for
  // "Mixed.Example" and is stored as "one.example".
  const std::string names[] = {"one.example", "two.example", "three.example"};
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].what);
    auto list = CreateDNSCacheList();
    TDNSQueryCache writer(list.get(), true);
    writer.reply = cases[c].packet;
    // The result is ignored on purpose, as the last packet does not parse. LookupOrStore is still
    // expected to store it.
    writer.ParseReply();
    ASSERT_TRUE(writer.LookupOrStore(names[c], kDnsTypeMX, true));
    // Seven whole seconds count. The entry must still be fresh although one answer has a TTL of 5,
    // so the lifetime of an entry is not its smallest TTL.
    clock_.Advance(7 * 1000000LL + 500000);

    TDNSQueryCache hit(list.get(), true);
    TDnsQuery reference;
    ASSERT_TRUE(Parse(hit, earlier));
    ASSERT_TRUE(Parse(reference, earlier));
    ASSERT_TRUE(hit.LookupOrStore(names[c], kDnsTypeMX, false));
    reference.reply = cases[c].packet;
    reference.ParseReply();
    // Ages the answers as a hit does, stopping at zero: 300 becomes 293 and 5 becomes 0. In the
    // two cases without new answers the TTLs left from the earlier reply are lowered too, from 60
    // to 53.
    for (int32_t& ttl : reference.answerTTLs) ttl = std::max(ttl - 7, 0);
    EXPECT_EQ(QueryState(hit), QueryState(reference));
  }
}

TEST_F(DNSCacheTest, ZeroMaximumStoresNothing) {
  SetDNSCacheMaxEntries(0);
  auto list = CreateDNSCacheList();
  TDNSQueryCache q(list.get(), true);
  ASSERT_TRUE(Parse(q, Reply(1, "a.example", 1, {Record(1, 60, V4(1, 2, 3, 4))})));
  // With nowhere to store the reply, the call returns false even though it was asked to store.
  EXPECT_FALSE(q.LookupOrStore("a.example", kDnsTypeA, true));
  EXPECT_EQ(list->Count(), 0u);
  TDNSQueryCache none(list.get(), false);  // not told to use the list
  EXPECT_EQ(none.cacheList, nullptr);
  EXPECT_FALSE(none.LookupOrStore("a.example", kDnsTypeA, true));
}

// ---- Back-off -------------------------------------------------------------------

TEST_F(DNSCacheTest, BackOffBlocksFrom15To25SecondsAfterTheFirstFailure) {
  struct Step {
    int64_t at;  // seconds after the start
    bool success;
    bool allowedAfter;
  } steps[] = {
      {0, false, true},   {14, false, true},  {15, false, true}, {16, false, false},
      {25, false, false}, {26, false, true},  // lifts the block and clears the window
      {27, false, true},                      // a new first failure
      {43, false, false}, {44, true, true},   // a success clears at once
      {45, false, true},  {61, false, false},
  };
  const int64_t start = platform::MonotonicMicros();
  for (const Step& s : steps) {
    // Advance takes a distance, so the target time is turned into the difference from the current
    // time.
    clock_.Advance(start + s.at * 1000000 - platform::MonotonicMicros());
    // The failure at 0 opens the window. At 15 seconds queries are still allowed, at 16 they are
    // blocked, at 25 still blocked, and the failure at 26 ends the block. The failures at 27 and
    // 43 are again 16 seconds apart and block again.
    UpdateDNSFailureState(s.success);
    EXPECT_EQ(DNSQueriesAllowed(), s.allowedAfter) << s.at;
  }
}

TEST_F(DNSCacheTest, BlockedQueriesStillGetCachedAnswersAndSendNothing) {
  platform::UdpSocket server;
  // Port 0 lets the system pick a free port, which is then read back with LocalPort.
  ASSERT_EQ(server.Bind("127.0.0.1", 0), 0);
  TDnsResolverConfig config;
  auto list = CreateDNSCacheList();
  SetDNSResolverConfig(config, "127.0.0.1:" + std::to_string(server.LocalPort()), 1, 1, list.get(), true);
  TDNSQueryCache writer(list.get(), true);
  Store(writer, "cached.example", kDnsTypeMX, 300, 42);
  UpdateDNSFailureState(false);
  clock_.Advance(16 * 1000000);
  UpdateDNSFailureState(false);
  ASSERT_FALSE(DNSQueriesAllowed());
  // The query gets no list of its own; the cached answer below is reached through the list held by
  // config.
  TDNSQueryCache q(nullptr, false);
  q.config = &config;
  EXPECT_TRUE(q.QueryMX(TestDnsBudget(), "cached.example"));
  EXPECT_EQ(q.replyId, 42);
  EXPECT_TRUE(DNSQueriesAllowed());  // a success clears the back-off
  UpdateDNSFailureState(false);
  clock_.Advance(16 * 1000000);
  // Two failures 16 seconds apart bring the block back after the cache hit has cleared it.
  UpdateDNSFailureState(false);
  EXPECT_FALSE(q.QueryMX(TestDnsBudget(), "uncached.example"));
  std::string got;
  EXPECT_EQ(server.Receive(got, 50), ETIMEDOUT);  // refused without sending
  clock_.Advance(10 * 1000000);                     // 26 s: the refusal lifts the block
  // The query itself still fails, but its refusal is counted 26 seconds after the first failure
  // and so opens the way for the next one.
  EXPECT_FALSE(q.QueryMX(TestDnsBudget(), "uncached.example"));
  EXPECT_TRUE(DNSQueriesAllowed());
}

// ---- Hosts file -----------------------------------------------------------------

TEST_F(DNSCacheTest, HostsFileAnswersExactNamesWithoutTraffic) {
  // The lines cover a name given twice, a second name on a line, comments, an address out of
  // range, one with three parts, a line with a single word and Windows line ends.
  hosts_.Put("hosts",
             "127.0.0.1\tlocalhost\n::1 localhost ip6-localhost\n10.1.1.1 intranet # office\n"
             "# 10.9.9.9 commented\n10.1.1.2   wiki  wiki.intranet\n10.1.1.3 intranet\n"
             "300.1.1.1 bad\n10.1.1 short\nlonely\n\r\n10.1.1.4 crlf\r\n");
  DnsScopedEnv env("TOLVANE_HOSTS", hosts_.Lx("hosts"));
  platform::UdpSocket server;
  ASSERT_EQ(server.Bind("127.0.0.1", 0), 0);
  SetDNSReplyWaitScaleForTest(20);
  TDnsResolverConfig config;
  auto list = CreateDNSCacheList();
  SetDNSResolverConfig(config, "127.0.0.1:" + std::to_string(server.LocalPort()), 1, 1, list.get(), true);
  struct Case {
    const char* name;
    const char* address;  // null: not in the hosts table
  } cases[] = {
      {"intranet", "10.1.1.1"}, {"wiki", "10.1.1.2"}, {"localhost", "127.0.0.1"}, {"crlf\r", nullptr},
      {"crlf", "10.1.1.4"},     {"INTRANET", nullptr}, {"wiki.intranet", nullptr}, {"ip6-localhost", nullptr},
      {"bad", nullptr},         {"short", nullptr},    {"lonely", nullptr},
  };
  for (const Case& c : cases) {
    TDNSQueryCache q(nullptr, false);
    q.config = &config;
    bool ok = q.QueryA(TestDnsBudget(), c.name);
    std::string got;
    // Besides checking for traffic, this takes the packet off the socket, so the next case does
    // not see it.
    int rc = server.Receive(got, 100);
    if (c.address != nullptr) {
      ASSERT_TRUE(ok) << c.name;
      EXPECT_EQ(Dotted(q.GetAddress(0)), c.address) << c.name;
      EXPECT_EQ(q.answerTTLs[0], 60) << c.name;
      EXPECT_EQ(q.questionName, c.name);
      EXPECT_EQ(rc, ETIMEDOUT) << c.name << ": the hosts file sends nothing";
    } else {
      // The server socket never replies, so a name that is not in the hosts table ends as a failed
      // query.
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(rc, 0) << c.name << ": asked the server";
    }
    // Each unanswered query counts as a failure; without the reset a later case could be blocked
    // before it sends anything.
    ResetDNSFailureStateForTest();
  }
  // Only A queries consult the hosts file.
  TDNSQueryCache mx(nullptr, false);
  mx.config = &config;
  EXPECT_FALSE(mx.QueryMX(TestDnsBudget(), "intranet"));
  // Without a cache list neither the hosts file nor the cache is asked.
  TDnsResolverConfig noCache;
  SetDNSResolverConfig(noCache, "127.0.0.1:" + std::to_string(server.LocalPort()), 1, 1, list.get(), false);
  TDNSQueryCache plain(nullptr, false);
  plain.config = &noCache;
  EXPECT_FALSE(plain.QueryA(TestDnsBudget(), "intranet"));
  // SetUp and TearDown do not touch this setting, so the test puts it back itself.
  SetDNSReplyWaitScaleForTest(0);
}

}  // namespace
