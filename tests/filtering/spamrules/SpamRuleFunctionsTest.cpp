// The test functions of eval: rules, each at its bounds: message numbers
// and heuristics, the address lists, block lists against dnsmasq, SPF, DCC
// through fake client programs and Razor2 against the test server.
#include "filtering/spamrules/SpamRuleTests.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filtering/auth/DomainKeys.h"
#include "filtering/auth/SPFCheck.h"
#include "filtering/classifiers/Razor2Client.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/DateTime.h"
#include "support/DKIMKeys.h"
#include "support/Dnsmasq.h"
#include "support/PythonPeer.h"
#include "support/RazorPeer.h"
#include "support/SPFZone.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// A message with a 20-character text part and an HTML part.
const char kFunctionMessage[] =
    "Received: from relay (relay [192.0.2.1])\r\n"
    "From: Alice <alice@example.com>\r\n"
    "To: Bob <Bob.Smith@example.net>\r\n"
    "Subject: NEWS FOR BOB.SMITH 2024\r\n"
    "Date: Tue, 05 Mar 2024 09:07:03 +0000\r\n"
    "Odd: caf\xE9 \x01ok\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"=_b1\"\r\n"
    "\r\n"
    "--=_b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "a!!!b see shop.test  \r\n"
    "--=_b1\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<html><body><p>Visit http://www.shop.test/x and http://10.0.0.9/y <BR/></p></body></html>\r\n"
    "--=_b1--\r\n";

// Write stores a message, Prepare reads it into record_ under a fresh table, and Eval runs one
// function on that record. A Write therefore shows up only after the next Prepare, and answers
// stored by one Eval are there for the following ones until then.
class SpamRuleFunctionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = dir_.path() + "/msg.eml";
    Write(kFunctionMessage);
  }
  // The table set by Prepare belongs to the whole process and would otherwise reach the next test.
  void TearDown() override { SetSpamAssassinRuleTable(nullptr); }
  // Binary mode and an explicit length keep the CRLF line ends and the bytes 0x01 and 0xE9 exactly
  // as given.
  void Write(const std::string& text) const {
    FILE* f = std::fopen(file_.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Prepares the record of the message under a table with settings and
  // extra rules.
  void Prepare(TSASettings settings = {}, const TSAProcessParams& params = {}, std::vector<TSAFilter> rules = {}) {
    // The same table goes to the process and to the record, so code that looks at either finds the
    // same settings and rules.
    auto table = std::make_shared<TSARuleTable>();
    table->settings = std::move(settings);
    table->rules = std::move(rules);
    // Has to follow the assignment of the rules, since it can index only what the table holds by
    // then.
    table->Reindex();
    SetSpamAssassinRuleTable(table);
    // A fresh record drops the DNS answers, SPF, DKIM and Razor2 results of an earlier run, which
    // would otherwise be taken as already known.
    record_ = TSAMessageRecord{};
    record_.table = table;
    // A failed assertion in a helper leaves only the helper. The calling test goes on with the
    // record as it is, so look at the first failure reported.
    ASSERT_TRUE(PrepareSpamAssassinMessage(file_, record_, params));
  }
  // Builds the rule by hand, without adding it to the table: the function name goes into
  // headerName, its raw argument text into defaultOrArguments. The name matters where a function
  // falls back to the calling rule, as check_uridnsbl does without arguments.
  bool Eval(const std::string& function, const std::string& args = "", const std::string& name = "T") {
    TSAFilter rule;
    rule.name = name;
    rule.kind = kSARuleBody;
    rule.testKind = kSATestFunction;
    rule.headerName = function;
    rule.defaultOrArguments = args;
    return EvaluateSpamAssassinEvalTest(record_, rule);
  }

  TempDir dir_{"sa-functions"};
  std::string file_;
  TSAMessageRecord record_;
};

// The pointers are not owned. A text built at run time, such as htmlBounds below, has to live as
// long as the table of cases.
struct EvalCase {
  const char* function;
  const char* args;
  bool hit;
};

TEST(SpamRuleArguments, SplitQuotesSubtestsAndRatio) {
  // Arguments count from 0, and one past the end gives an empty text. Blanks around an argument
  // go, single quotes are taken off and double quotes stay.
  struct ArgCase {
    const char* text;
    int n;
    const char* arg;
  } args[] = {
      {"'zen', 'zen.example.'", 0, "zen"},
      {"'zen', 'zen.example.'", 1, "zen.example."},
      {"'zen', 'zen.example.'", 2, ""},
      {" 10 , 20 ", 1, "20"},
      {"a'b", 0, "'"},  // a quote anywhere: first and last characters go
      {"'", 0, ""},
      {"\"x\"", 0, "\"x\""},
  };
  for (const ArgCase& c : args) EXPECT_EQ(GetEvalArgument(c.text, c.n), c.arg) << c.text << " " << c.n;

  // A plain number is a bit mask on the last part of the address: 2 & 10 is 2 and 12 & 4 is 4, so
  // both hit, while 8 & 2 is 0. A dotted subtest is compared as a pattern, an empty one accepts
  // the answer, and a number does not match an answer that is no address.
  struct SubCase {
    const char* subtest;
    const char* answer;
    bool hit;
  } subs[] = {
      {"", "127.0.0.2", true},          {"2", "127.0.0.2", true},         {"2", "127.0.0.10", true},
      {"8", "127.0.0.2", false},        {"12", "127.0.0.4", true},        {"127.0.0.*", "127.0.0.9", true},
      {"127.0.0.*", "127.0.1.9", false}, {"127.0.0.2", "127.0.0.2", true}, {"1", "text answer", false},
  };
  for (const SubCase& c : subs) EXPECT_EQ(MatchDNSBLSubtest(c.subtest, c.answer), c.hit) << c.subtest << " " << c.answer;

  // The ratio is p / a, with p the runs of marks and a the letters and digits; reaching the limit
  // is enough. "a!!!b" gives 1 / 2. Bytes such as 0xE9 are not letters here: counted as such,
  // "a\xE9\xE9!" would give 1 / 3 and miss 1.0.
  struct RatioCase {
    const char* text;
    double ratio;
    bool hit;
  } ratios[] = {
      {"a!!!b", 0.5, true},    // p = 1, a = 2
      {"a!!!b", 0.51, false},
      {"a! !b", 1.0, true},    // the blank breaks the run: p = 2
      {"!!!", 0, false},       // no letter or digit
      {"a\xE9\xE9!", 1.0, true},
      {"", 0, false},
  };
  for (const RatioCase& c : ratios) EXPECT_EQ(CheckTextAlphanumRatio(c.text, c.ratio), c.hit) << c.text << c.ratio;
}

TEST_F(SpamRuleFunctionsTest, MessageTestsAtTheirBounds) {
  TSASettings s;
  // The charset big5 set below is in neither entry, so the faraway test hits with it.
  s.okLocales = {"", "koi8r"};
  TSAProcessParams p;
  // The counts, charset and boundaries are given by hand, not read from the message. "^=_Next" can
  // hit only through the boundary list below, as the message itself uses "=_b1"; the match has to
  // be found on a later line of that list.
  p.htmlParts = 1;
  p.textParts = 1;
  p.bayesProbability = 0.5;
  p.charset = "big5";
  p.mimeBoundaries = " =_b1 \n\n=_NextPart_000\n";
  Prepare(s, p);
  // Sizes are compared after trimming. "a!!!b see shop.test" is 5 + 1 + 3 + 1 + 9 = 19 characters,
  // and the two blanks at the end of the line don't count.
  const size_t textLength = Trim(record_.textBody).size();
  const size_t htmlLength = Trim(record_.htmlBody).size();
  ASSERT_EQ(textLength, 19u) << record_.textBody;
  // The same number as both bounds hits only if both ends are inclusive.
  const std::string htmlBounds = std::to_string(htmlLength) + ", " + std::to_string(htmlLength);
  // The Odd field has 8 characters, of which 0xE9 and 0x01 are illegal: a count of 2 and a share
  // of 0.25. So limits of 0.1 and 2 are met, while a count of 3 or a share of 0.5 is not.
  // Bob.Smith is found in the upper-case Subject, so that search ignores case, and digits don't
  // stop a Subject from being all capitals.
  const EvalCase cases[] = {
      {"check_bayes", "0.5, 0.6", true},
      {"check_bayes", "0.4, 0.5", false},  // the top is exclusive
      {"check_message_size", "0, 0", true},  // 0 KB
      {"check_message_size", "1, 2", false},
      {"check_message_text_size", "19, 19", true},
      {"check_message_text_size", "20, 100", false},
      {"check_message_text_size", "0, 18", false},
      {"check_message_html_size", htmlBounds.c_str(), true},
      {"check_boundary_name", "^=_Next", true},
      {"check_boundary_name", "^next", false},
      {"check_for_mime_html", "", true},
      {"html_test", "'html'", true},
      {"html_test", "'xml'", false},
      {"check_for_mime_html_only", "", false},
      {"html_tag_exists", "body", true},
      {"html_tag_exists", "br", true},   // <BR/>: the upper-case tag after no lower-case one
      {"html_tag_exists", "p", true},
      {"html_tag_exists", "htm", false},  // "<html" follows "<htm" with "l"
      {"check_for_to_in_subject", "", true},
      {"subject_is_all_caps", "", true},
      {"check_illegal_chars", "'Odd', 0.1, 2", true},
      {"check_illegal_chars", "'Odd', 0.1, 3", false},
      {"check_illegal_chars", "'Odd', 0.5, 2", false},
      {"check_illegal_chars", "'Missing', 0, 0", false},
      {"check_for_faraway_charset_in_headers", "", true},
      {"check_text_alphanum_ratio", "0.1", true},
      {"check_dkim_signsome", "", false},
      {"check_dkim_signall", "", false},
      {"check_dkim_testing", "", false},
      {"no_such_test", "", false},
      {"Check_bayes", "0, 1", false},  // names are case-sensitive
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.function, c.args), c.hit) << c.function << "(" << c.args << ")";

  // The Bayes top of 1.0 is inclusive; with Bayes off nothing hits.
  record_.params.bayesProbability = 1.0;
  EXPECT_TRUE(Eval("check_bayes", "0.99, 1.0"));
  EXPECT_FALSE(Eval("check_bayes", "0.99, 0.999"));
  // The functions read the parameters at the time of the call, so changing the record is enough
  // and no new Prepare is needed. iso88591 is not in okLocales and koi8r is, and neither counts as
  // faraway.
  record_.params.charset = "iso88591";
  EXPECT_FALSE(Eval("check_for_faraway_charset_in_headers"));
  record_.params.charset = "koi8r";
  EXPECT_FALSE(Eval("check_for_faraway_charset_in_headers"));
}

TEST_F(SpamRuleFunctionsTest, ShiftedDate) {
  Prepare();
  // A date of 0 stands for no usable Date field, and the shift set next would mean nothing with
  // it.
  ASSERT_NE(record_.messageDate, 0);
  // d is the truncated difference in hours.
  record_.now = record_.messageDate - 5.5 / 24;  // the date lies 5.5 h ahead: d = 5
  // The rule is min < d <= max, with a max of 0 for no upper limit. For d = 5, "4, 5" hits and "5,
  // 6" does not, as the lower bound is exclusive; "6, 0" misses although it is open at the top.
  const EvalCase cases[] = {
      {"check_for_shifted_date", "0, 0", true}, {"check_for_shifted_date", "4, 5", true},
      {"check_for_shifted_date", "5, 6", false}, {"check_for_shifted_date", "0, 4", false},
      {"check_for_shifted_date", "-1, 0", true}, {"check_for_shifted_date", "6, 0", false},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.function, c.args), c.hit) << c.args;
  // Even "0, 0", which hit above, must miss once there is no date.
  record_.messageDate = 0;
  EXPECT_FALSE(Eval("check_for_shifted_date", "0, 0"));
}

TEST_F(SpamRuleFunctionsTest, AddressLists) {
  TSASettings s;
  // The second value is 1 for the sender side and 0 for the recipient side; the last one marks an
  // entry as removed. The removed blacklist entry would match Alice and the "*" entry would match
  // Bob, so a hit on either shows that a flag was ignored.
  s.lists = {
      {kSAListWhite, 1, "alice@example.com", 0},   {kSAListBlack, 1, "*@example.com", 1},  // removed
      {kSAListBlack, 0, "bob.smith@*", 0},           // lower case: the To address has capitals
      {kSAListMoreSpam, 0, "*@example.net", 0},      {kSAListAllSpam, 1, "*", 0},            // sender side only
  };
  Prepare(s);
  const EvalCase cases[] = {
      {"check_from_in_whitelist", "", true}, {"check_from_in_blacklist", "", false},
      {"check_to_in_blacklist", "", false},  {"check_to_in_whitelist", "", false},
      {"check_to_in_more_spam", "", true},   {"check_to_in_all_spam", "", false},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.function), c.hit) << c.function;
  // Only the case of the sender differs from the whitelisted address, so a miss here can come from
  // nothing else.
  Write("From: ALICE@example.com\r\nTo: x@example.net\r\n\r\nbody\r\n");
  Prepare(s);
  EXPECT_FALSE(Eval("check_from_in_whitelist"));  // patterns are lower case, addresses as they stand
}

// A fake DCC client: prints its arguments' line of answer, or never answers.
class SpamRuleDCCTest : public SpamRuleFunctionsTest {
protected:
  // The wait is a process-wide setting; the short one of a test here must not reach later tests.
  void TearDown() override {
    SetDCCWaitForTest(0);
    SpamRuleFunctionsTest::TearDown();
  }
  // Writes an executable shell script and returns its path. The file is closed before use, as a
  // program still open for writing can't be started. Using the same name again replaces the
  // earlier script.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.path() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string text = "#!/bin/sh\n" + body + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(SpamRuleDCCTest, ValuesOfTheXDCCLine) {
  const std::string args = dir_.path() + "/args";
  // The last value is a folder and ends in a slash, because the command line below puts "dcc"
  // directly behind it.
  SetSpamRuleEngineValues({"mx.test", 10, dir_.path() + "/"});
  // Fuz1 or Fuz2 with "many" hits when it stands alone, but not after "Body=1". "Many" with a
  // capital misses, so the comparison is case-sensitive.
  struct Case {
    const char* output;
    bool hit;
  } cases[] = {
      {"X-DCC-Test-Metrics: host 1234; Body=many Fuz1=many", true},
      {"X-DCC-Test-Metrics: host 1234; Body=1 Fuz1=many", false},  // a value ends at a blank
      {"X-DCC-Test-Metrics: host 1234; Fuz1=many", true},
      {"X-DCC-Test-Metrics: host 1234; Fuz2=many", true},
      {"X-DCC-Test-Metrics: host; Body=Many", false},
      {"X-DCC-Test-Metrics: host; Body=many;Fuz1=3", true},
      {"nothing here", false},
  };
  for (const Case& c : cases) {
    // The script records its arguments, then prints its answer between two unrelated lines, so the
    // X-DCC line has to be picked out. The single quotes keep the shell from ending the command at
    // the ";" in the answer.
    const std::string program = Script("dccproc", "echo \"$@\" > '" + args + "'\necho 'X-Other: 1'\necho '" +
                                                      c.output + "'\necho 'later: x'");
    TSASettings s;
    s.useDcc = true;
    // %1:s becomes the message file and %0:s the folder set above. The double quotes keep a path
    // together as one argument.
    s.dccproc = "\"" + program + "\" -i \"%1:s\" -H -h \"%0:sdcc\"";
    Prepare(s);
    EXPECT_EQ(Eval("check_dcc"), c.hit) << c.output;
    // The shell joins its arguments with blanks, so this also shows that the quotes of the command
    // line did not reach the program.
    EXPECT_EQ(testsupport::ReadWholeFile(args), "-i " + file_ + " -H -h " + dir_.path() + "/dcc\n");
  }
  TSASettings off;
  // The client would answer with a hit, so only the switched-off setting can explain the miss.
  off.useDcc = false;
  off.dccproc = "\"" + Script("dccproc", "echo 'X-DCC: Body=many'") + "\"";
  Prepare(off);
  EXPECT_FALSE(Eval("check_dcc"));
}

// A line that would hit is printed at once, but the client does not end, and an unfinished answer
// must not count. With exec the sleep takes the place of the shell, so ending the started process
// leaves no child behind that holds the output open.
TEST_F(SpamRuleDCCTest, ClientThatNeverAnswers) {
  TSASettings s;
  s.useDcc = true;
  s.dccproc = "\"" + Script("dccproc", "echo 'X-DCC: Body=many'\nexec sleep 30") + "\"";
  Prepare(s);
  SetDCCWaitForTest(200);
  EXPECT_FALSE(Eval("check_dcc"));
  // A client that can't be started gives the same plain miss as one that hangs.
  s.dccproc = "\"" + dir_.path() + "/missing-program\"";
  Prepare(s);
  EXPECT_FALSE(Eval("check_dcc"));
}

// Block lists, SPF and URI lookups against dnsmasq.
class SpamRuleDNSTest : public SpamRuleFunctionsTest {
protected:
  // Runs once for the suite, because making a key and starting a server are slow; the tests share
  // both. The key comes first, as its public half goes into a record the server is started with.
  static void SetUpTestSuite() {
    dnsDir_ = std::make_unique<TempDir>("sa-dns");
    key_ = dkimtest::MakeKey(dnsDir_->path(), "k1", 1024);
    std::vector<std::string> zone = spftest::ZoneOptions();
    zone.push_back("--local=/dk.test/");
    zone.push_back(dkimtest::KeyRecord("good", "dk.test", "v=DKIM1; k=rsa; p=" + key_.publicKey));
    const std::vector<std::string> own = {
        "--local=/rbl.test/", "--local=/uri.test/", "--local=/other.test/", "--local=/env.test/", "--local=/shop.test/",
        // 192.0.2.1 is listed twice; 192.0.2.2 once.
        "--host-record=1.2.0.192.rbl.test,127.0.0.2", "--host-record=1.2.0.192.rbl.test,127.0.0.10",
        "--host-record=2.2.0.192.rbl.test,127.0.0.4", "--txt-record=1.2.0.192.rbl.test,listed: see example",
        "--host-record=example.com.env.test,127.0.0.2",
        "--host-record=shop.test.uri.test,127.0.0.2", "--host-record=9.0.0.10.uri.test,127.0.0.8",
        "--host-record=www.shop.test,192.0.2.50", "--host-record=50.2.0.192.uri.test,127.0.0.4"};
    zone.insert(zone.end(), own.begin(), own.end());
    dns_ = std::make_unique<dnstest::Dnsmasq>(dnsDir_->path(), zone);
  }
  // The resolver is turned away from the server before the server stops, and the folder goes last
  // because the server was started on it.
  static void TearDownTestSuite() {
    SetDNSResolverConfig("", 3, false, 1);
    dns_.reset();
    dnsDir_.reset();
  }
  // The base comes first because it writes the message that Prepare reads.
  void SetUp() override {
    SpamRuleFunctionsTest::SetUp();
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    SetDNSResolverConfig(dns_->address(), 2, false, 1);
  }
  // Switches the lookups on together; a test then turns a single one off to show that this setting
  // alone stops the query.
  static TSASettings Lists() {
    TSASettings s;
    s.useRbl = true;
    s.useSurbl = true;
    s.useSpf = true;
    return s;
  }
  static TSAProcessParams From(const std::string& ip, const std::string& sender = "a@example.com") {
    TSAProcessParams p;
    p.senderIP = ip;
    p.envelopeSender = p.envelopeSender2 = sender;
    return p;
  }
  // Counts log lines from position since on whose name ends in suffix. dnsmasq logs "query[A] name
  // from address", so the " from" ties the suffix to the end of the name. Each comparison adds 0
  // or 1.
  size_t QueriesFor(size_t since, const std::string& suffix) const {
    size_t n = 0;
    const std::vector<std::string> all = dns_->Queries();
    for (size_t i = since; i < all.size(); ++i) n += all[i].find(suffix + " from") != std::string::npos;
    return n;
  }

  static std::unique_ptr<TempDir> dnsDir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
  static dkimtest::Key key_;
};
dkimtest::Key SpamRuleDNSTest::key_;
std::unique_ptr<TempDir> SpamRuleDNSTest::dnsDir_;
std::unique_ptr<dnstest::Dnsmasq> SpamRuleDNSTest::dns_;

// check_rbl asks and stores its answers under the set name; check_rbl_sub only looks at what is
// stored. The order of the calls on one record is therefore part of the test.
TEST_F(SpamRuleDNSTest, IPBlockListsAndStoredAnswers) {
  Prepare(Lists(), From("192.0.2.1"));
  EXPECT_FALSE(Eval("check_rbl_sub", "'zen', '2'"));  // nothing stored yet
  EXPECT_TRUE(Eval("check_rbl", "'zen', 'rbl.test.'"));
  // The server may return the two addresses in either order, so the expectations below are worked
  // out from the order found instead of a fixed one.
  ASSERT_EQ(record_.dnsResults.size(), 2u);
  // The first stored answer decides the sub-tests: 127.0.0.2 or .10.
  const std::string first = record_.dnsResults[0].answer;
  const bool firstIsTwo = first == "127.0.0.2";
  // Bit 2 is set in both 2 and 10, so the order doesn't matter here. Bit 8 is set in 10 only,
  // which makes the next result depend on the first answer.
  EXPECT_EQ(Eval("check_rbl_sub", "'zen', '2'"), true);
  EXPECT_EQ(Eval("check_rbl_sub", "'zen', '8'"), !firstIsTwo);
  EXPECT_FALSE(Eval("check_rbl_sub", "'other', '2'"));
  // The last answer decides a lookup's own sub-test.
  const std::string last = record_.dnsResults[1].answer;
  EXPECT_EQ(Eval("check_rbl", "'', 'rbl.test', '127.0.0.1*'"), last == "127.0.0.10");
  EXPECT_TRUE(Eval("check_rbl", "'', 'rbl.test', '127.0.0.*'"));
  EXPECT_EQ(record_.dnsResults.size(), 2u);  // the empty set stores nothing
  EXPECT_TRUE(Eval("check_rbl_txt", "'txt', 'rbl.test', 'listed*'"));
  EXPECT_EQ(record_.dnsResults.back().answer, "listed: see example");
  EXPECT_TRUE(Eval("check_rbl_envfrom", "'env', 'env.test'"));

  Prepare(Lists(), From("192.0.2.2", "x@example.org"));
  EXPECT_TRUE(Eval("check_rbl", "'zen', 'rbl.test', '4'"));
  EXPECT_FALSE(Eval("check_rbl", "'zen', 'rbl.test', '2'"));
  EXPECT_FALSE(Eval("check_rbl_envfrom", "'env', 'env.test'"));
  Prepare(Lists(), From("192.0.2.99"));
  EXPECT_FALSE(Eval("check_rbl", "'zen', 'rbl.test'"));

  TSASettings off = Lists();
  off.useRbl = false;
  Prepare(off, From("192.0.2.1"));
  EXPECT_FALSE(Eval("check_rbl", "'zen', 'rbl.test'"));
  Write("Subject: x\r\n\r\nbody\r\n");  // no Received field: no sender IP
  Prepare(Lists());
  EXPECT_FALSE(Eval("check_rbl", "'zen', 'rbl.test'"));
}

TEST_F(SpamRuleDNSTest, URIBlockLists) {
  std::vector<TSAFilter> rules;
  // Adds a rule that carries a block list. The checks below find it in the table by name and take
  // the zone, record type and subtest from its definition.
  const auto list = [&](const std::string& name, uint8_t kind, const std::string& definition) {
    TSAFilter r;
    r.name = name;
    r.kind = kSARuleMeta;
    r.testKind = kSATestFunction;
    r.blocklistKind = kind;
    r.blocklistDefinition = definition;
    rules.push_back(r);
  };
  list("URI_RHS", kSABlocklistUriRhs, "uri.test. A");
  list("URI_DNS", kSABlocklistUriDns, "uri.test. A 4");
  list("URI_NODOT", kSABlocklistUriRhsSub, "uri.testX A 2");  // the last character goes
  list("URI_MISS", kSABlocklistUriRhs, "other.test. A");
  Prepare(Lists(), From("192.0.2.1"), rules);
  const size_t before = dns_->Queries().size();
  EXPECT_TRUE(Eval("check_uridnsbl", "'URI_RHS'"));
  EXPECT_TRUE(Eval("check_uridnsbl", "'URI_DNS'"));  // www.shop.test resolves to 192.0.2.50
  EXPECT_TRUE(Eval("check_uridnsbl", "'URI_NODOT'"));
  EXPECT_FALSE(Eval("check_uridnsbl", "'URI_MISS'"));
  EXPECT_FALSE(Eval("check_uridnsbl", "'NO_SUCH_RULE'"));
  EXPECT_TRUE(Eval("check_uridnsbl", "", "URI_RHS"));  // the calling rule itself
  EXPECT_TRUE(Eval("check_uridnsbl_sub", "'URI_DNS', '4'"));
  EXPECT_FALSE(Eval("check_uridnsbl_sub", "'URI_RHS', '4'"));
  EXPECT_TRUE(Eval("check_spamcop_uri_rbl", "'uri.test.', '127.0.0.2'"));
  // Query names never end in "." and no name is asked twice in one lookup.
  for (const std::string& q : dns_->Queries()) EXPECT_EQ(q.find(". from"), std::string::npos) << q;
  // Shows that the log really holds the queries; with an empty log the loop above would pass
  // without checking anything.
  EXPECT_GE(QueriesFor(before, "shop.test.uri.test"), 1u);

  // Forty distinct hosts, each asked once, at most twenty per lookup.
  std::string body = "Subject: x\r\nReceived: from a ([192.0.2.1])\r\n\r\nhttp://a.many0.test/ http://b.many0.test/ ";
  // Gives the domains many0.test to many39.test. The first also comes from the hosts a, b and
  // again h0, so it tests the removal of duplicates.
  for (int i = 0; i < 40; ++i) body += "http://h" + std::to_string(i) + ".many" + std::to_string(i) + ".test/ ";
  body += "http://h0.many0.test/ http://h0.many0.test/\r\n";
  Write(body);
  Prepare(Lists(), From("192.0.2.1"), rules);
  const size_t start = dns_->Queries().size();
  EXPECT_FALSE(Eval("check_uridnsbl", "'URI_MISS'"));
  size_t asked = 0;
  // many19.test is the twentieth distinct domain and so the last one within the limit of twenty.
  // Waiting for its name lets the log catch up before the lines are counted.
  const std::vector<std::string> all = dns_->QueriesAfter(start, "many19.test.other.test");
  size_t first = 0;
  for (const std::string& q : all) {
    asked += q.find(".other.test from") != std::string::npos;
    // The blanks on both sides demand the whole name, so a query for a.many0.test would not count
    // as this one.
    first += q.find(" many0.test.other.test ") != std::string::npos;
  }
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(asked, 20u) << testsupport::Joined(all);

  TSASettings off = Lists();
  off.useSurbl = false;
  Prepare(off, From("192.0.2.1"), rules);
  EXPECT_FALSE(Eval("check_uridnsbl", "'URI_RHS'"));
}

// Hosts written as addresses: an IPv4 one (bare, with a port, in brackets)
// is asked by its reversed form; an IPv6 one and a sender domain written
// as an address literal are never asked, least of all as a cut name.
TEST_F(SpamRuleDNSTest, AddressHostsAreNeverAskedAsNames) {
  std::vector<TSAFilter> rules;
  TSAFilter r;
  r.name = "URI_MISS";
  r.kind = kSARuleMeta;
  r.testKind = kSATestFunction;
  r.blocklistKind = kSABlocklistUriRhs;
  // The zone has no entries, so no early hit can cut the lookup short before the later hosts are
  // reached.
  r.blocklistDefinition = "other.test. A";
  rules.push_back(r);
  Write("Subject: x\r\nReceived: from a ([192.0.2.1])\r\n\r\nhttp://[2001:db8::1]:8080/a "
        "http://[192.0.2.7]/b http://192.0.2.8:80/c http://[v1.future]/d\r\n");
  Prepare(Lists(), From("192.0.2.1", "x@[192.0.2.9]"), rules);
  const size_t start = dns_->Queries().size();
  EXPECT_FALSE(Eval("check_uridnsbl", "'URI_MISS'"));
  EXPECT_FALSE(Eval("check_rbl_envfrom", "'env', 'env.test'"));
  const std::vector<std::string> all = dns_->QueriesAfter(start, "8.2.0.192.other.test");
  EXPECT_GE(QueriesFor(start, "7.2.0.192.other.test"), 1u) << testsupport::Joined(all);
  EXPECT_GE(QueriesFor(start, "8.2.0.192.other.test"), 1u) << testsupport::Joined(all);
  for (const std::string& q : all) {
    // The record type is logged in brackets followed by a blank, so "] [" appears just when a
    // query name itself starts with a bracket, as in "query[A] [2001".
    EXPECT_EQ(q.find("] ["), std::string::npos) << q;
    EXPECT_EQ(q.find("2001"), std::string::npos) << q;
    EXPECT_EQ(q.find("future"), std::string::npos) << q;
    EXPECT_EQ(q.find("env.test"), std::string::npos) << q;
  }
}

TEST_F(SpamRuleDNSTest, SPFOncePerRun) {
  TSAProcessParams p = From("192.0.2.1", "someone@basic.spf.test");
  Prepare(Lists(), p);
  EXPECT_TRUE(Eval("check_for_spf_fail"));
  EXPECT_FALSE(Eval("check_for_spf_pass"));
  EXPECT_EQ(record_.spfDone, 1);
  // The result is in the record by now, so a further log line would mean that the SPF check ran
  // again.
  const size_t before = dns_->Queries().size();
  EXPECT_FALSE(Eval("check_for_spf_softfail"));
  EXPECT_EQ(dns_->Queries().size(), before);  // kept for the run
  Prepare(Lists(), From("192.0.2.9", "someone@plus.spf.test"));
  EXPECT_TRUE(Eval("check_for_spf_pass"));
  TSASettings off = Lists();
  off.useSpf = false;
  Prepare(off, From("192.0.2.9", "someone@plus.spf.test"));
  EXPECT_FALSE(Eval("check_for_spf_pass"));
}

// DKIM results, once per run: a valid signature verifies and is no
// "signed but not verified"; a changed body is.
TEST_F(SpamRuleDNSTest, DKIMResults) {
  // The key was made once for the suite; without it neither the signature nor the DNS record would
  // be usable, so the test stops here.
  ASSERT_FALSE(key_.publicKey.empty()) << "openssl did not make a key";
  Write("From: Ann <ann@dk.test>\r\nTo: bob@far.test\r\nSubject: signed\r\n\r\nHello there\r\n");
  std::string signedFile;
  // The signed copy is written to another file, whose path comes back in signedFile. It is renamed
  // over file_ because that is the one Prepare reads.
  ASSERT_FALSE(BuildDKIMSignature(file_, "good", "dk.test", signedFile, true, "", -1, kDKIMSimple, kDKIMRSASHA1,
                                  key_.pem)
                   .empty());
  ASSERT_EQ(std::rename(signedFile.c_str(), file_.c_str()), 0);
  TSASettings s;
  s.useDomainKeys = true;
  Prepare(s);
  EXPECT_TRUE(Eval("check_dkim_verified"));
  EXPECT_FALSE(Eval("check_dkim_signed"));
  EXPECT_EQ(record_.dkimDone, 1);
  // The stored result is 0 for a verified signature, 1 for one that does not verify and 2 for an
  // unsigned message, as the three parts of this test show.
  EXPECT_EQ(record_.dkimResult, 0);

  std::string text = testsupport::ReadWholeFile(file_);
  // Changes the body alone and leaves the signature field in place, so the message still counts as
  // signed but its body hash no longer fits.
  text.replace(text.find("Hello"), 5, "Howdy");
  Write(text);
  Prepare(s);
  EXPECT_TRUE(Eval("check_dkim_signed"));
  EXPECT_FALSE(Eval("check_dkim_verified"));
  EXPECT_EQ(record_.dkimResult, 1);

  Write("From: Ann <ann@dk.test>\r\n\r\nunsigned\r\n");
  Prepare(s);
  EXPECT_FALSE(Eval("check_dkim_signed"));
  EXPECT_FALSE(Eval("check_dkim_verified"));
  EXPECT_EQ(record_.dkimResult, 2);
  s.useDomainKeys = false;
  // With the setting off the check is not even made, which the untouched dkimDone shows; a miss
  // alone could also come from an unsigned message.
  Prepare(s);
  EXPECT_FALSE(Eval("check_dkim_signed"));
  EXPECT_EQ(record_.dkimDone, 0);
}

// Razor2 through the process session against the test servers.
TEST_F(SpamRuleFunctionsTest, Razor2Verdicts) {
  // The catalogue server gives the verdicts, and the discovery server tells the client where to
  // find it. The catalogue has to start first because its port is written into the discovery
  // scenario.
  testsupport::PythonPeer catalogue{testsupport::kRazorServerScript};
  testsupport::PythonPeer discovery{testsupport::kRazorServerScript};
  const std::string json = dir_.path() + "/catalogue.json";
  FILE* f = std::fopen(json.c_str(), "wb");
  const std::string scenario = "{\"lines\": [\"p=1&cf=40\", \"p=0\"]}";
  std::fwrite(scenario.data(), 1, scenario.size(), f);
  std::fclose(f);
  ASSERT_TRUE(catalogue.Start({json, dir_.path() + "/catalogue.log"}));
  const std::string djson = dir_.path() + "/discovery.json";
  f = std::fopen(djson.c_str(), "wb");
  const std::string dscenario =
      "{\"role\": \"discovery\", \"servers\": [\"127.0.0.1:" + std::to_string(catalogue.Port()) + "\"]}";
  std::fwrite(dscenario.data(), 1, dscenario.size(), f);
  std::fclose(f);
  ASSERT_TRUE(discovery.Start({djson, dir_.path() + "/discovery.log"}));
  // Has to be set before the rule folder is loaded, as the load sets up the session that uses it.
  // The old value comes back at the end of the test.
  testsupport::ScopedEnv env("TOLVANE_RAZOR_DISCOVERY", "127.0.0.1:" + std::to_string(discovery.Port()));

  // A load whose rule files turn Razor2 on sets the process session up.
  const std::string rules = dir_.path() + "/rules";
  std::filesystem::create_directories(rules);
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // load reads it.
  std::ofstream(rules + "/local.cf") << "use_razor2 1\n";
  ASSERT_TRUE(LoadSpamAssassinRuleFolder(rules, false, true, false));
  ASSERT_TRUE(Razor2SessionReady());
  // Prepare puts its own table in place of the loaded one, so Razor2 has to be switched on again
  // here; the session belongs to the process and stays ready.
  TSASettings s;
  s.useRazor2 = true;
  Prepare(s);
  EXPECT_FALSE(Eval("check_razor2_range", "'', 0, 100"));  // no verdict yet
  EXPECT_TRUE(Eval("check_razor2"));
  // These two values come straight from the server's line "p=1&cf=40".
  EXPECT_EQ(record_.razor[0].spamFlag, 1);
  EXPECT_EQ(record_.razor[0].confidence, 40);
  // The first argument picks an engine, and an empty one takes the verdict as a whole. Engine 4
  // has confidence 40: "40, 40" hits, so both bounds are inclusive, and "0, 39" just misses.
  // Engines 8 and 5 have no spam verdict, so even the full range misses.
  const EvalCase cases[] = {
      {"check_razor2_range", "'', 40, 40", true}, {"check_razor2_range", "'4', 0, 39", false},
      {"check_razor2_range", "'4', 40, 100", true}, {"check_razor2_range", "'8', 0, 100", false},
      {"check_razor2_range", "'5', 0, 100", false},
  };
  for (const EvalCase& c : cases) EXPECT_EQ(Eval(c.function, c.args), c.hit) << c.args;
  s.useRazor2 = false;
  Prepare(s);
  EXPECT_FALSE(Eval("check_razor2"));
}

}  // namespace
