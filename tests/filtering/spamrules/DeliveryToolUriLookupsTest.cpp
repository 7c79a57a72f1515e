// tolvane-delivery sa-score against dnsmasq, as a sender would write a
// message: URLs of many hosts that all resolve to one address. The URI
// rules of one message resolve its hosts once, within one bound, however
// many URLs the message holds and however many URI rules the files hold;
// the bound is seen in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "foundation/DNSBudget.h"
#include "support/Dnsmasq.h"
#include "support/TestDnsBudget.h"
#include "support/TestSupport.h"

namespace {

// The hosts h0 to h199 under same.test have the one address 192.0.2.60,
// given with TTL 0 as a sender's own zone would give it (no answer is
// kept); the lists under urilist.test hold nothing, the two under
// hitlist.test list the address.
std::vector<std::string> UriZone() {
  std::vector<std::string> args = {"--local=/same.test/", "--local=/urilist.test/", "--local=/hitlist.test/",
                                   "--address=/60.2.0.192.one.hitlist.test/127.0.0.2",
                                   "--address=/60.2.0.192.two.hitlist.test/127.0.0.2",
                                   // The client 192.0.2.7 is listed under rbl.hitlist.test.
                                   "--address=/7.2.0.192.rbl.hitlist.test/127.0.0.2",
                                   // A sender domain whose SPF record fails every client.
                                   "--local=/spf.test/", "--txt-record=spf.test,v=spf1 -all"};
  for (int i = 0; i < 200; ++i) args.push_back("--host-record=h" + std::to_string(i) + ".same.test,192.0.2.60,0");
  // The hosts d0 to d199 under diff.test each have an address of their own;
  // the first is listed under hitlist.test.
  args.push_back("--local=/diff.test/");
  args.push_back("--address=/1.100.51.198.one.hitlist.test/127.0.0.2");
  args.push_back("--address=/1.100.51.198.two.hitlist.test/127.0.0.2");
  for (int i = 0; i < 200; ++i)
    args.push_back("--host-record=d" + std::to_string(i) + ".diff.test,198.51.100." + std::to_string(i + 1) + ",0");
  return args;
}

// A message of the given count of URL hosts, all under same.test (or
// diff.test).
std::string UriMessage(int hosts, const std::string& zone = "same.test", char prefix = 'h') {
  std::string body = "Received: from relay (relay [192.0.2.7]) by mx\r\nSubject: links\r\n\r\n";
  for (int i = 0; i < hosts; ++i) body += "http://" + std::string(1, prefix) + std::to_string(i) + "." + zone + "/\r\n";
  return body;
}

// A rule file of one URI rule per (name, zone).
std::string UriRules(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::string text;
  for (const auto& [name, zone] : rules)
    text += "uridnsbl " + name + " " + zone + ". A\nbody " + name + " eval:check_uridnsbl('" + name + "')\nscore " +
            name + " 1\n";
  return text;
}

class DeliveryToolUriLookups : public deliverytest::DeliveryToolTest {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("tool-uri-lookups");
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path(), UriZone());
  }
  static void TearDownTestSuite() {
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    rules.Put("20_uri.cf", UriRules({{"URI_SAME", "urilist.test"}}));
    rules.Put("local.cf", "use_bayes 0\nuse_surbl 1\nrequired_hits 5\n");
  }
  std::vector<std::string> SentSince(size_t since) {
    TDnsQuery q;
    q.server = dns_->address();
    const std::string mark = "mark" + std::to_string(++marks_) + ".urilist.test";
    q.QueryA(TestDnsBudget(), mark);
    std::vector<std::string> sent = dns_->QueriesAfter(since, mark);
    if (!sent.empty()) sent.pop_back();
    return sent;
  }
  testsupport::ToolResult Score() {
    return Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "--set", "40=" + dns_->address(), "--ctx",
                "file=" + work.Sys("msg.eml"), "sa-score", "--param", "ip=192.0.2.7", "--param",
                "sender=ann@spf.test"});
  }
  // The questions sent for the URL hosts and to the lists.
  static std::pair<size_t, size_t> Count(const std::vector<std::string>& sent) {
    size_t resolved = 0, listed = 0;
    for (const std::string& q : sent) {
      resolved += q.find(".same.test from") != std::string::npos;
      listed += q.find("list.test from") != std::string::npos;
    }
    return {resolved, listed};
  }
  std::vector<std::string> DnsUsedUpLines() const {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg())) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::istringstream text(testsupport::ReadWholeFile(e.path().string()));
      for (std::string line; std::getline(text, line);)
        if (line.find("The DNS work of") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  testsupport::TempDir rules{"uri-lookup-rules"};
  testsupport::TempDir work{"uri-lookup-work"};
  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  int marks_ = 0;
};
std::unique_ptr<testsupport::TempDir> DeliveryToolUriLookups::dir_;
std::unique_ptr<dnstest::Dnsmasq> DeliveryToolUriLookups::dns_;

TEST_F(DeliveryToolUriLookups, TheMessagesUrlsCannotChooseTheQuestions) {
  for (const int hosts : {5, 200}) {
    work.Put("msg.eml", UriMessage(hosts));
    const size_t since = dns_->Queries().size();
    const testsupport::ToolResult r = Score();
    const std::vector<std::string> sent = SentSince(since);
    EXPECT_EQ(r.code, 0) << r.err;
    // The bound reached is seen in the message's list of tests.
    EXPECT_EQ(r.out, hosts > 20 ? "score=0.00\nhits=DNS_BOUND_REACHED\n" : "score=0.00\nhits=\n") << r.err;
    const auto [resolved, listed] = Count(sent);
    // Each host is resolved, up to the message's twenty; their one address
    // is asked of the list once.
    EXPECT_EQ(resolved, size_t(std::min(hosts, 20))) << hosts << "\n" << testsupport::Joined(sent);
    EXPECT_EQ(listed, 1u) << hosts;
  }
  // The bound reached by the larger message is named once.
  const std::vector<std::string> lines = DnsUsedUpLines();
  ASSERT_EQ(lines.size(), 1u) << testsupport::Joined(lines);
  EXPECT_NE(lines[0].find("URL hosts"), std::string::npos) << lines[0];
}

// The URI rules of one message share its hosts' resolution: five rules
// over two hundred hosts ask at most twenty A questions of the sender's
// zone in all, not twenty each; each rule still asks its own list.
TEST_F(DeliveryToolUriLookups, TheUriRulesOfOneMessageResolveItsHostsOnce) {
  rules.Put("20_uri.cf", UriRules({{"URI_L1", "l1.urilist.test"},
                                   {"URI_L2", "l2.urilist.test"},
                                   {"URI_L3", "l3.urilist.test"},
                                   {"URI_L4", "l4.urilist.test"},
                                   {"URI_L5", "l5.urilist.test"}}));
  work.Put("msg.eml", UriMessage(200));
  const size_t since = dns_->Queries().size();
  const testsupport::ToolResult r = Score();
  const std::vector<std::string> sent = SentSince(since);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "score=0.00\nhits=DNS_BOUND_REACHED\n") << r.err;
  const auto [resolved, listed] = Count(sent);
  EXPECT_EQ(resolved, 20u) << testsupport::Joined(sent);
  EXPECT_EQ(listed, 5u) << testsupport::Joined(sent);
}

// Sharing the resolution loses no hit: rules whose lists both hold the
// message's host both hit, beside a rule whose list does not, however many
// hosts the message names.
TEST_F(DeliveryToolUriLookups, RulesListingTheSameHostBothHit) {
  rules.Put("20_uri.cf",
            UriRules({{"URI_ONE", "one.hitlist.test"}, {"URI_NONE", "urilist.test"}, {"URI_TWO", "two.hitlist.test"}}));
  for (const int hosts : {1, 200}) {
    work.Put("msg.eml", UriMessage(hosts));
    const size_t since = dns_->Queries().size();
    const testsupport::ToolResult r = Score();
    const std::vector<std::string> sent = SentSince(since);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, hosts > 20 ? "score=2.00\nhits=URI_ONE,URI_TWO,DNS_BOUND_REACHED\n"
                                : "score=2.00\nhits=URI_ONE,URI_TWO\n")
        << hosts << "\n"
        << r.err;
    EXPECT_EQ(Count(sent).first, size_t(std::min(hosts, 20))) << hosts;
  }
}

// Every question of one message's rules counts in one bound of the
// message. Rules whose lists hold none of the message's names each ask
// their list every name (twenty of two hundred hosts, each of its own
// address): a rule file of many
// such rules asked twenty questions per rule, each with its own time.
// Past the message's bound the rules left are unknown: a rule whose list
// holds the address, after the bound, never answers a silent "no" nor a
// hit, the message carries the mark, and the log names the checks once.
TEST_F(DeliveryToolUriLookups, OneBoundHoldsEveryQuestionOfTheMessage) {
  std::vector<std::pair<std::string, std::string>> list;
  const int count = int(kMessageDnsQueries) / 20 + 2;
  for (int i = 0; i < count; ++i) list.emplace_back("URI_N" + std::to_string(i), "n" + std::to_string(i) + ".urilist.test");
  list.emplace_back("URI_ONE", "one.hitlist.test");
  rules.Put("20_uri.cf", UriRules(list));
  rules.Put("10_before.cf", UriRules({{"AURI_TWO", "two.hitlist.test"}}));
  work.Put("msg.eml", UriMessage(200, "diff.test", 'd'));
  const size_t since = dns_->Queries().size();
  const testsupport::ToolResult r = Score();
  const std::vector<std::string> sent = SentSince(since);
  EXPECT_EQ(r.code, 0) << r.err;
  // The rule asked before the bound still hits; the one after is unknown.
  EXPECT_EQ(r.out, "score=1.00\nhits=AURI_TWO,DNS_BOUND_REACHED\n") << r.err;
  EXPECT_EQ(sent.size(), size_t(kMessageDnsQueries)) << testsupport::Joined(sent);
  const std::vector<std::string> lines = DnsUsedUpLines();
  ASSERT_EQ(lines.size(), 1u) << testsupport::Joined(lines);
  EXPECT_NE(lines[0].find("the message's own"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the block list rule of n"), std::string::npos) << lines[0];
}

// A result several rules read (the URL hosts resolved once, a block list's
// stored answers) that a bound cut short is unknown for every rule reading
// it, not only for the rule whose question was refused: a later rule never
// answers a silent "no" from it, so a meta rule over its negation does not
// fire. Each case is first run without the bound reached, where the rule
// read later hits.
TEST_F(DeliveryToolUriLookups, AResultCutAtABoundIsUnknownForEveryRuleThatReadsIt) {
  struct Case {
    const char* name;
    std::string before;  // the rules run first (10_before.cf)
    std::string later;   // the rules read later, with NOT_LATER over them
    std::string message;
    const char* unbounded;  // hits without the rules run first
    const char* bounded;
  };
  // The URL hosts d1 to d25, then d0, whose address one.hitlist.test
  // lists: the hosts are resolved up to twenty, so d0 is never asked.
  std::string cutHosts = "Received: from relay (relay [192.0.2.7]) by mx\r\nSubject: links\r\n\r\n";
  for (int i = 1; i <= 25; ++i) cutHosts += "http://d" + std::to_string(i) + ".diff.test/\r\n";
  cutHosts += "http://d0.diff.test/\r\n";
  const std::string firstHosts = "Received: from relay (relay [192.0.2.7]) by mx\r\nSubject: links\r\n\r\n"
                                 "http://d0.diff.test/\r\n";
  // Rules enough to spend the message's questions before the block list.
  std::vector<std::pair<std::string, std::string>> spend;
  for (int i = 0; i < int(kMessageDnsQueries) / 20 + 1; ++i)
    spend.emplace_back("AAURI_N" + std::to_string(i), "n" + std::to_string(i) + ".urilist.test");
  const std::string notLater = "meta NOT_LATER !LATER\nscore NOT_LATER 1\n";
  const std::string rbl = "use_rbl 1\nheader ARBL eval:check_rbl('cut', 'rbl.hitlist.test.')\nscore ARBL 1\n"
                          "header LATER eval:check_rbl_sub('cut', '127.0.0.2')\nscore LATER 1\n";
  // The first SPF rule asks; the one read later answers from its result.
  const std::string spf = "use_spf 1\nheader ASPF_PASS eval:check_for_spf_pass()\nscore ASPF_PASS 0.5\n"
                          "header LATER eval:check_for_spf_fail()\nscore LATER 1\n";
  const Case cases[] = {
      {"URL hosts cut at their bound", UriRules({{"AURI_N", "n.urilist.test"}}),
       UriRules({{"LATER", "one.hitlist.test"}}) + notLater, cutHosts, "score=1.00\nhits=LATER\n",
       "score=0.00\nhits=DNS_BOUND_REACHED\n"},
      {"a block list refused at the message's bound", UriRules(spend), rbl + notLater,
       UriMessage(200, "diff.test", 'd'), "score=2.00\nhits=ARBL,LATER\n", "score=0.00\nhits=DNS_BOUND_REACHED\n"},
      {"an SPF check refused at the message's bound", UriRules(spend), spf + notLater, UriMessage(200, "diff.test", 'd'),
       "score=1.00\nhits=LATER\n", "score=0.00\nhits=DNS_BOUND_REACHED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules.Put("20_uri.cf", c.later);
    work.Put("msg.eml", c.name == cases[0].name ? firstHosts : c.message);
    rules.Put("10_before.cf", "");
    testsupport::ToolResult r = Score();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.unbounded) << r.err;
    work.Put("msg.eml", c.message);
    rules.Put("10_before.cf", c.before);
    r = Score();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.bounded) << r.err;
  }
}

}  // namespace
