// The sender-policy check against dnsmasq on loopback, compared with pyspf
// asking the same server; the results this system keeps on purpose are
// cases of their own.
#include "filtering/auth/SPFCheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/DNSQueryUnit.h"
#include "platform/Udp.h"
#include "support/Dnsmasq.h"
#include "support/SPFZone.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// Both sides of the comparison, CheckSPF and pyspf, ask one dnsmasq server that lives for the
// whole suite. The server and its directory are static because googletest builds a new fixture
// object for each test. The resolver setting is global to the process, so SetUp points it at the
// server again before every test.
class SPFCheckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The directory comes first because dnsmasq is given its path; teardown therefore destroys the
    // two in the opposite order.
    dir_ = std::make_unique<TempDir>("spf-check");
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path(), spftest::ZoneOptions());
  }
  static void TearDownTestSuite() {
    // The resolver setting outlives the fixture, so the server's address is replaced before the
    // server goes away.
    SetDNSResolverConfig("", 3, false, 1);
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test runs its checks against
    // a server that failed to start, and the server's own error is printed.
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    // A test may point the resolver elsewhere and leave it so, as NoDomainOrNoAnswer does; this
    // line undoes that for the next test.
    SetDNSResolverConfig(dns_->address(), 2, false, 1);
  }
  // The A questions for names ending in suffix asked after the first since.
  static size_t QuestionsFor(size_t since, const std::string& suffix) {
    size_t n = 0;
    const std::vector<std::string> all = dns_->Queries();
    // Queries() is the log from the server's start, so counting begins at the size noted earlier:
    // with since 40 and 52 entries now, entries 40 to 51 are looked at. The bracket in "query[A] "
    // keeps AAAA questions out, and the " from" after the suffix ties it to the end of the asked
    // name.
    for (size_t i = since; i < all.size(); ++i)
      if (all[i].find("query[A] ") == 0 && all[i].find(suffix + " from") != std::string::npos) ++n;
    return n;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
};
std::unique_ptr<TempDir> SPFCheckTest::dir_;
std::unique_ptr<dnstest::Dnsmasq> SPFCheckTest::dns_;

// The text in what names the case in failure output, q goes unchanged to both implementations, and
// code is the result expected of each: 0 permanent error, 1 no record, 2 temporary error, 3 fail,
// 4 pass, 5 neutral, 6 softfail.
struct SPFCase {
  const char* what;
  spftest::Question q;
  int code;
};

// Cases where the result follows RFC 7208, the bounds included: pyspf must
// give the same code.
const SPFCase kAgreed[] = {
    {"ip4 with -: fail", {"192.0.2.1", "x@basic.spf.test", "helo.test"}, 3},
    {"no match falls to ~all", {"192.0.2.2", "x@basic.spf.test", "helo.test"}, 6},
    {"ip4 network with +", {"192.0.2.77", "x@plus.spf.test", ""}, 4},
    {"?all gives neutral", {"198.51.100.1", "x@plus.spf.test", ""}, 5},
    {"a of the domain", {"192.0.2.10", "x@a.spf.test", ""}, 4},
    {"a of the domain, other IP", {"192.0.2.11", "x@a.spf.test", ""}, 3},
    {"a of a named host", {"192.0.2.20", "x@aname.spf.test", ""}, 4},
    {"mx, second exchange", {"192.0.2.31", "x@mx.spf.test", ""}, 4},
    {"mx, no exchange", {"192.0.2.32", "x@mx.spf.test", ""}, 3},
    {"include that passes", {"192.0.2.77", "x@inc.spf.test", ""}, 4},
    {"include that is neutral does not match", {"198.51.100.1", "x@inc.spf.test", ""}, 3},
    {"own term before redirect", {"203.0.113.5", "x@redir.spf.test", ""}, 4},
    {"redirect, fail there", {"192.0.2.1", "x@redir.spf.test", ""}, 3},
    {"redirect, softfail there", {"192.0.2.9", "x@redir.spf.test", ""}, 6},
    {"exists with %{ir}", {"203.0.113.5", "x@exists.spf.test", ""}, 4},
    {"exists, no such name", {"203.0.113.6", "x@exists.spf.test", ""}, 3},
    {"ip6 prefix", {"2001:db8::5", "x@ip6.spf.test", ""}, 4},
    {"ip6 outside", {"2001:db9::1", "x@ip6.spf.test", ""}, 3},
    {"ip6 term, IPv4 sender", {"192.0.2.5", "x@ip6.spf.test", ""}, 3},
    {"ptr validated in the domain", {"192.0.2.40", "x@ptr.spf.test", ""}, 4},
    {"ptr name that only contains the domain", {"192.0.2.41", "x@victim.spf.test", ""}, 3},
    {"ptr with eleven names", {"192.0.2.42", "x@ptr10.spf.test", ""}, 3},
    {"%{p}: a name that leads back to the IP", {"192.0.2.40", "x@pmacro.spf.test", ""}, 4},
    {"%{p}: a name the reverse zone claims is unknown", {"192.0.2.43", "x@pmacro.spf.test", ""}, 3},
    {"five a:%{p} terms: ten DNS-querying terms", {"192.0.2.43", "x@pfive.spf.test", ""}, 5},
    {"exp and unknown modifiers ignored", {"192.0.2.1", "x@unknown.spf.test", ""}, 3},
    {"TXT without a record", {"192.0.2.1", "x@nospf.spf.test", ""}, 1},
    {"no such domain", {"192.0.2.1", "x@nothing.spf.test", ""}, 1},
    {"null sender: the HELO name's record", {"192.0.2.1", "", "basic.spf.test"}, 3},
    {"ten DNS-querying terms", {"192.0.2.99", "x@ten.spf.test", ""}, 4},
    {"eleven DNS-querying terms", {"192.0.2.99", "x@eleven.spf.test", ""}, 0},
    {"include counts with the terms it reaches", {"192.0.2.99", "x@inclimit.spf.test", ""}, 0},
    {"two void lookups", {"192.0.2.99", "x@void2.spf.test", ""}, 4},
    {"three void lookups", {"192.0.2.99", "x@void3.spf.test", ""}, 0},
    {"mx with ten exchanges", {"192.0.2.110", "x@mx10.spf.test", ""}, 4},
    {"mx with eleven exchanges", {"192.0.2.111", "x@mx11.spf.test", ""}, 0},
};

TEST_F(SPFCheckTest, CodesEqualPySPF) {
  std::vector<spftest::Question> questions;
  for (const SPFCase& c : kAgreed) questions.push_back(c.q);
  std::string output;
  // All questions go to pyspf in one call, and its codes are matched to the cases by index, so
  // questions must keep the order of kAgreed.
  const std::vector<int> reference = spftest::PySPFCodes(dns_->port(), questions, output);
  // A short answer from pyspf would make reference[i] below read past the end; the test stops here
  // instead and shows what the run printed.
  ASSERT_EQ(reference.size(), questions.size()) << output;
  for (size_t i = 0; i < std::size(kAgreed); ++i) {
    const SPFCase& c = kAgreed[i];
    // Each side is held to the written code, not to the other, so a failure tells which of the two
    // moved. The cast makes a mismatch print as a number, since uint8_t is a character type.
    EXPECT_EQ(int(CheckSPF(c.q.ip, c.q.sender, c.q.helo)), c.code) << c.what;
    EXPECT_EQ(reference[i], c.code) << c.what << " (pyspf)";
  }
}

// Results this system keeps although RFC 7208 says otherwise; pyspf's code
// is shown beside each.
TEST_F(SPFCheckTest, OwnResultsDifferFromPySPF) {
  // Two expected codes for each rule: for the record with redirect at the front, this system gives
  // 3 by following it at once, while pyspf tries the other terms first and gives 4.
  struct Own {
    const char* rule;
    spftest::Question q;
    int code, pyspf;
  } cases[] = {
      {"an empty term (two blanks in a row) ends the evaluation", {"192.0.2.99", "x@blanks.spf.test", ""}, 5, 3},
      {"include: any other code (1) becomes the record result", {"192.0.2.99", "x@incnone.spf.test", ""}, 1, 0},
      {"a: the prefix length is not applied", {"192.0.2.21", "x@a24.spf.test", ""}, 3, 4},
      {"the first \"v=spf1\" anywhere in the TXT text", {"192.0.2.99", "x@spf10.spf.test", ""}, 4, 1},
      {"redirect ends the evaluation wherever it stands", {"192.0.2.1", "x@redirfirst.spf.test", ""}, 3, 4},
      {"each %{p} lookup is a DNS-querying term", {"192.0.2.43", "x@psix.spf.test", ""}, 0, 5},
      {"an address term whose argument is no address matches nothing", {"192.0.2.40", "x@ipmacro.spf.test", ""}, 3,
       0},
      {"redirect: the target's code (1), as include", {"192.0.2.99", "x@redirnone.spf.test", ""}, 1, 0},
  };
  std::vector<spftest::Question> questions;
  for (const Own& c : cases) questions.push_back(c.q);
  std::string output;
  const std::vector<int> reference = spftest::PySPFCodes(dns_->port(), questions, output);
  ASSERT_EQ(reference.size(), questions.size()) << output;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(int(CheckSPF(cases[i].q.ip, cases[i].q.sender, cases[i].q.helo)), cases[i].code) << cases[i].rule;
    // The pyspf code is checked too, so a case where the two no longer differ as written fails
    // here and does not pass unnoticed.
    EXPECT_EQ(reference[i], cases[i].pyspf) << cases[i].rule << " (pyspf)";
  }
}

// The result code alone can't show whether a limit stopped the lookups or was only noticed after
// them, so the A questions that reached the server are counted as well.
TEST_F(SPFCheckTest, LimitsShowInTheQueryLog) {
  size_t since = dns_->Queries().size();
  EXPECT_EQ(CheckSPF("192.0.2.99", "x@eleven.spf.test", ""), 0);
  EXPECT_EQ(QuestionsFor(since, "host.spf.test"), 10u) << "the eleventh term asks nothing";

  since = dns_->Queries().size();
  EXPECT_EQ(CheckSPF("192.0.2.42", "x@ptr10.spf.test", ""), 3);
  EXPECT_EQ(QuestionsFor(since, ".ptr10.spf.test"), 10u) << "only the first ten names are validated";

  // The mark has to be taken again: the suffix ".spf.test" used below also fits the names of the
  // two checks above, whose twenty A questions would be counted otherwise.
  since = dns_->Queries().size();
  EXPECT_EQ(CheckSPF("192.0.2.111", "x@mx11.spf.test", ""), 0);
  // Only A questions are counted, so the TXT and MX questions this check needs to find the list do
  // not disturb the zero.
  EXPECT_EQ(QuestionsFor(since, ".spf.test"), 0u) << "no exchange of an over-long MX list is looked up";
}

TEST_F(SPFCheckTest, NoDomainOrNoAnswer) {
  EXPECT_EQ(CheckSPF("192.0.2.1", "", ""), 0);
  EXPECT_EQ(CheckSPF("192.0.2.1", "user@", ""), 0);
  EXPECT_EQ(CheckSPF("192.0.2.1", "user@", "basic.spf.test"), 3) << "empty domain part: the HELO name";
  const size_t since = dns_->Queries().size();
  // The HELO name here has a record that would give 3 for this IP. The result 0 thus shows that an
  // address in the sender's domain part ends the check and does not fall back to HELO.
  for (const char* sender : {"x@[192.0.2.1]", "x@[IPv6:2001:db8::1]", "x@192.0.2.1"})
    EXPECT_EQ(CheckSPF("192.0.2.1", sender, "basic.spf.test"), 0) << sender;
  EXPECT_EQ(CheckSPF("192.0.2.1", "", "[192.0.2.1]"), 0);
  EXPECT_EQ(CheckSPF("192.0.2.1", "", "192.0.2.1"), 0);
  EXPECT_EQ(dns_->Queries().size(), since) << "an address is no domain: nothing is asked";

  // Binding the socket matters: questions to it are accepted and left unanswered, so the resolver
  // runs into its time-out, where a closed port could be refused at once.
  platform::UdpSocket silent;  // bound, never answers
  ASSERT_EQ(silent.Bind("127.0.0.1", 0), 0);
  SetDNSResolverConfig("127.0.0.1:" + std::to_string(silent.LocalPort()), 2, false, 1);
  SetDNSReplyWaitScaleForTest(100);  // 2 s time-outs wait 0.2 s
  // The failure state is kept outside the test, so it is cleared before the check, to start from a
  // known state, and again afterwards, so that the time-outs here do not affect later tests.
  ResetDNSFailureStateForTest();
  EXPECT_EQ(CheckSPF("192.0.2.1", "x@basic.spf.test", ""), 2);
  // SetUp restores the resolver's address but not the wait scale, so the test has to put that back
  // itself.
  SetDNSReplyWaitScaleForTest(0);
  ResetDNSFailureStateForTest();
}

// GetSPFRecord reports in three ways: the return value says whether something was found, code says
// why not (1 no record, 2 unknown kind), and answers holds the data. A found TXT record sets code
// to 5, the same number as neutral.
TEST_F(SPFCheckTest, RecordLookupCodes) {
  TSPFContext context;
  uint8_t code = 0;
  std::string answers;
  EXPECT_TRUE(GetSPFRecord("basic.spf.test", kSPFLookupTXT, code, answers, context));
  EXPECT_EQ(code, 5);
  EXPECT_EQ(answers, "v=spf1 -ip4:192.0.2.1 ~all");
  EXPECT_FALSE(GetSPFRecord("nospf.spf.test", kSPFLookupTXT, code, answers, context));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(GetSPFRecord("mx.spf.test", kSPFLookupMX, code, answers, context));
  // The server may return the exchanges in either order, so each is searched for on its own.
  // Address, MX and PTR answers end each entry with CR LF, while the TXT text above comes without
  // one.
  EXPECT_NE(answers.find("mx1.spf.test\r\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("mx2.spf.test\r\n"), std::string::npos) << answers;
  EXPECT_TRUE(GetSPFRecord("host.spf.test", kSPFLookupA, code, answers, context));
  EXPECT_EQ(answers, "192.0.2.20\r\n");
  // The PTR lookup takes the plain address; the caller does not build the reversed name.
  EXPECT_TRUE(GetSPFRecord("192.0.2.40", kSPFLookupPTR, code, answers, context));
  EXPECT_EQ(answers, "mail.ptr.spf.test\r\n");
  EXPECT_FALSE(GetSPFRecord("x", 9, code, answers, context)) << "unknown kind";
  EXPECT_EQ(code, 2);
}

// CheckSPFHost is called directly with a preset depth, which tests the limit without a zone of
// twenty nested includes. At the limit it returns 0 before asking anything; one level below, the
// record is evaluated as usual and gives 3.
TEST_F(SPFCheckTest, NestingStopsAtTwenty) {
  TSPFContext context;
  context.ip = "192.0.2.1";
  context.depth = kSPFMaxDepth;
  const size_t since = dns_->Queries().size();
  EXPECT_EQ(CheckSPFHost("basic.spf.test", context), 0);
  EXPECT_EQ(dns_->Queries().size(), since) << "nothing is looked up";
  context.depth = kSPFMaxDepth - 1;
  EXPECT_EQ(CheckSPFHost("basic.spf.test", context), 3);
  // The depth is back at its starting value after the call, so includes that stand side by side do
  // not add up as if they were nested.
  EXPECT_EQ(context.depth, kSPFMaxDepth - 1);
}

// Records evaluated without DNS questions: the term rules.
TEST_F(SPFCheckTest, TermRules) {
  // Each row goes straight to EvaluateSPFRecord. The first matching term decides, so "~all -all"
  // gives 6; a term without a qualifier counts as "+", so "ALL" gives 4; and a record that ends
  // without a match gives 5.
  struct Rec {
    const char* record;
    const char* ip;
    int code;
  } cases[] = {
      {"v=spf1 -ip4:192.0.2.1 ~all", "192.0.2.1", 3},
      {"v=spf1 -ip4:192.0.2.1 ~all", "192.0.2.2", 6},
      {"v=spf1 ?ip4:192.0.2.1", "192.0.2.1", 5},
      {"v=spf1 ip4:192.0.2.1", "192.0.2.2", 5},
      {"v=spf1 ip4:192.0.2.0/24 -all", "192.0.2.255", 4},
      // A bad length reads as 0, a range of size 0 that matches only for 0.0.0.0.
      {"v=spf1 ip4:192.0.2.1/0x -all", "192.0.2.1", 3},
      {"v=spf1 ALL", "192.0.2.1", 4},
      {"v=spf1 *all -all", "192.0.2.1", 3},  // "*" is no qualifier: name "", ignored
      {"v=spf1 ip6:2001:db8::/32", "2001:db8::1", 4},
      {"v=spf1 ip6:2001:db8::/32 ip4:0.0.0.0/0 -all", "192.0.2.1", 4},
      {"v=spf1 ~all -all", "192.0.2.1", 6},
      {"v=spf1\t-all", "192.0.2.1", 5},  // one term "v=spf1\t-all", name "v"
      {"", "192.0.2.1", 5},
      {"v=spf1 -all  ", "192.0.2.1", 3},
  };
  for (const Rec& c : cases) {
    // A new context for each row keeps the counts of one evaluation from reaching the next.
    TSPFContext context;
    context.ip = c.ip;
    EXPECT_EQ(int(EvaluateSPFRecord(c.record, "d.spf.test", context)), c.code) << c.record << " for " << c.ip;
  }
}

TEST_F(SPFCheckTest, Macros) {
  // The digit keeps labels from the right, after any reversal: for a.b.example.org, "%{d2}" gives
  // example.org, while "%{d1r}" first turns it into org.example.b.a and then keeps "a". A
  // delimiter such as "-" replaces the dot for splitting, but the parts are joined with dots:
  // "%{lr-}" makes last.first out of first-last.
  struct M {
    const char* text;
    const char* ip;
    const char* sender;
    const char* domain;
    const char* expanded;
  } cases[] = {
      {"%{ir}.%{v}.arpa", "192.0.2.3", "", "d.test", "3.2.0.192.in-addr.arpa"},
      {"%{d2}", "192.0.2.3", "", "a.b.example.org", "example.org"},
      {"%{d}", "192.0.2.3", "", "a.b.example.org", "a.b.example.org"},
      {"%{dr}", "192.0.2.3", "", "a.b.example.org", "org.example.b.a"},
      {"%{d1r}", "192.0.2.3", "", "a.b.example.org", "a"},
      {"%{d9}", "192.0.2.3", "", "a.b.example.org", "a.b.example.org"},
      {"%{d12}", "192.0.2.3", "", "a.b.example.org", "example.org"},  // a later digit replaces
      {"%{l}|%{o}|%{s}|%{h}", "192.0.2.3", "first-last@ex.test", "d",
       "first-last|ex.test|first-last@ex.test|helo.test"},
      {"%{l-}", "192.0.2.3", "first-last@ex.test", "d", "first.last"},
      {"%{lr-}", "192.0.2.3", "first-last@ex.test", "d", "last.first"},
      {"%{L}", "192.0.2.3", "Joe@ex.test", "d", "Joe"},
      {"%{v}", "2001:db8::1", "", "d", "ip6"},
      {"%{i}", "2001:db8::1", "", "d", "2001:db8::1"},
      {"%{r}", "192.0.2.3", "", "d", "unknown"},
      {"%{x}|%{}", "192.0.2.3", "", "d", "|"},
      {"%{lr}", "192.0.2.3", "a..b@x", "d", "a"},  // reversed up to the first empty label
      {"a%%b%_c%-d", "192.0.2.3", "", "d", "a%b c%20d"},
      {"%{d", "192.0.2.3", "", "d", "%{d"},
      {"end%", "192.0.2.3", "", "d", "end%"},
      {"%{p}", "192.0.2.40", "", "d", "mail.ptr.spf.test"},
      {"%{p}", "192.0.2.3", "", "d", "unknown"},
  };
  for (const M& c : cases) {
    // Every %{p} lookup counts as a DNS-querying term, so a context shared by the rows would carry
    // that count along.
    TSPFContext context;
    context.ip = c.ip;
    context.sender = c.sender;
    context.heloName = "helo.test";
    EXPECT_EQ(ExpandSPFMacros(c.text, c.domain, context), c.expanded) << c.text;
  }
  // A zero byte inside the braces is no delimiter: the domain's own zero
  // byte stays.
  TSPFContext context;
  // The lengths are given because a string built from the bare literal would stop at the zero
  // byte: "%{d" in place of five bytes, "a" in place of three.
  EXPECT_EQ(ExpandSPFMacros(std::string("%{d\0}", 5), std::string("a\0b", 3), context), std::string("a\0b", 3));
}

// Random records and macro texts from a small alphabet: results stay codes,
// nothing crashes, and a check asks at most its bounded number of questions.
TEST_F(SPFCheckTest, RandomRecordsStayInBounds) {
  // The fixed seed gives the same records on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Whole tokens, not single letters, so that many records contain real terms, some of which lead
  // to names in the test zone. The run of 300 "x" is longer than a DNS name may be.
  const std::vector<std::string> pieces = {"v=spf1", " ", "  ", "+", "-", "~", "?", "a", "mx", "ptr", "ip4:",
                                           "ip6:", "all", "include:", "redirect=", "exists:", "%{", "}", "%",
                                           "d", "ir", "l-", "/", "24", ":", "192.0.2.1", "::", "n9.spf.test",
                                           "basic.spf.test", std::string(300, 'x'), "\t", "=", "."};
  for (int round = 0; round < 300; ++round) {
    std::string record;
    // From 0 to 23 pieces, so the empty record can occur too.
    const int n = int(random() % 24);
    for (int i = 0; i < n; ++i) record += pieces[random() % pieces.size()];
    TSPFContext context;
    // Alternating the address family sends both IPv4 and IPv6 senders through the address terms
    // and macros.
    context.ip = round % 2 ? "192.0.2.1" : "2001:db8::1";
    context.sender = "a-b@x.spf.test";
    const uint8_t code = EvaluateSPFRecord(record, "d.spf.test", context);
    EXPECT_LE(code, 6) << record;
    // One above the limit is allowed because the term that breaks it is counted as well: with ten
    // permitted, the eleventh brings the count to 11. This is checked before the macro expansion
    // below, which uses the same context and may add to the count.
    EXPECT_LE(context.dnsTerms, kSPFMaxDNSTerms + 1) << record;
    (void)ExpandSPFMacros(record, std::string(300, 'd'), context);
  }
}

}  // namespace
