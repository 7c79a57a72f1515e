// tolvane-delivery sa-score and sa-header: the rule run over the context's
// message as the rule stage makes it, and the rule stage itself through
// spam-check with marking on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "support/SpamRunCorpus.h"
#include "support/TestSupport.h"

namespace {

using deliverytest::DeliveryToolTest;

// The large messages' sizes. The sanitizer build runs the same cases over a
// tenth of the text (its rule run over a large message costs several times
// the normal build's, for the same paths); the normal build runs them whole.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kLargeMessageShare = 10;
#else
constexpr size_t kLargeMessageShare = 1;
#endif
constexpr size_t Large(size_t bytes) { return bytes / kLargeMessageShare; }

void MakeExecutable(const std::string& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

const char kScoredMessage[] =
    "Received: from relay (relay [192.0.2.7]) by mx\r\n"
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Cc: carol@example.net\r\n"
    "Subject: Cheap\r\n"
    "  watches\r\n"
    "Date: Tue, 05 Mar 2024 09:07:03 +0000\r\n"
    "X-Spam-Flag: OLD\r\n"
    "\r\n"
    "Buy cheap watches now\r\n";

const char kScoredRules[] =
    "body CHEAP /cheap/i\n"
    "score CHEAP 2.5\n"
    "header SUBJ Subject =~ /watches/\n"
    "score SUBJ 1.25\n"
    "header __FROM_EX From:addr =~ /\\@example\\.com$/\n"
    "meta META_FROM (__FROM_EX && CHEAP)\n"
    "score META_FROM 1\n"
    "body NEVER /absent/\n"
    "eval_like_nothing X\n"
    "body BND eval:check_boundary_name('^=_Next')\n"
    "score BND 0.5\n"
    "body HTML_ONLY eval:check_for_mime_html_only()\n"
    "score HTML_ONLY 0.25\n";

class DeliveryToolSaScore : public DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    rules.Put("20_rules.cf", kScoredRules);
    rules.Put("local.cf",
              "use_bayes 0\nuse_surbl 0\nrequired_hits 5\ntrusted_networks 10/8\n"
              "add_header all Status _YESNO_, score=_HITS_ tests=_TESTS_\n");
    work.Put("msg.eml", kScoredMessage);
  }
  testsupport::ToolResult Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "--ctx",
                                    "file=" + work.Sys("msg.eml")};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
  testsupport::TempDir rules{"sa-score-rules"};
  testsupport::TempDir work{"sa-score-work"};
};

TEST_F(DeliveryToolSaScore, ScoresWithParameters) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"sa-score"}, "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n"},
      // A trusted sender whose total reaches the threshold scores 0.
      {{"sa-score", "--param", "ip=10.1.2.3", "--param", "engine=1"}, "score=0.00\nhits=CHEAP,SUBJ,META_FROM\n"},
      {{"sa-score", "--param", "ip=10.1.2.3"}, "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n"},
      // The parameters the test functions read.
      {{"sa-score", "--param", "boundaries=x\\n=_NextPart_1", "--param", "html=1"},
       "score=5.50\nhits=CHEAP,SUBJ,META_FROM,BND,HTML_ONLY\n"},
      {{"sa-score", "--param", "boundaries=x", "--param", "html=1", "--param", "text=1"},
       "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n"},
  };
  for (const Case& c : cases) {
    const testsupport::ToolResult r = Tool(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testsupport::Joined(c.args);
  }
  const testsupport::ToolResult bad = Tool({"sa-score", "--param", "colour=red"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("--param wants NAME=VALUE"), std::string::npos) << bad.err;
}

// The boundary test's matches are bounded each on its own: a pattern
// backtracking on every boundary stops at its bound on each, the test is
// taken as not matched, the message's list of tests says it was not fully
// checked, the log names the rule once, and the other rules still score.
TEST_F(DeliveryToolSaScore, ABoundaryPatternIsBoundedAndNamed) {
  // (the alternative with an embedded anchor keeps the pattern from the linear
  // engine, which would answer it whole: only PCRE2 runs it, under its bound)
  rules.Put("30_boundary.cf", "body LONG_BND eval:check_boundary_name('(\\w+\\s?)+(?:$|a^b)')\nscore LONG_BND 3\n");
  std::string boundaries = "boundaries=";
  for (int i = 0; i < 20; ++i) boundaries += (i ? "\\n" : "") + std::string(30, 'a') + "!";
  const testsupport::ToolResult r = Tool({"sa-score", "--param", boundaries});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "score=4.75\nhits=CHEAP,SUBJ,META_FROM,MATCH_BOUND_REACHED\n");
  const std::vector<std::string> spent = MatchBoundUsedUpLines();
  ASSERT_EQ(spent.size(), 1u) << testing::PrintToString(spent);
  EXPECT_NE(spent[0].find("the spam rule LONG_BND"), std::string::npos) << spent[0];
}

TEST_F(DeliveryToolSaScore, MarksTheMessage) {
  const testsupport::ToolResult r = Tool({"sa-score", "--mark", "--param", "engine=0.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n");
  const std::string marked = testsupport::ReadWholeFile(work.Lx("msg.eml"));
  EXPECT_NE(marked.find("X-Spam-Status: Yes, score=5.25 tests=CHEAP,SUBJ,META_FROM,OTHER\r\n\r\nBuy"),
            std::string::npos)
      << marked;
  EXPECT_EQ(marked.find("X-Spam-Flag"), std::string::npos);
}

TEST_F(DeliveryToolSaScore, HeaderLookups) {
  const testsupport::ToolResult r = Tool({"sa-header", "Subject", "ToCc", "From:addr", "X-Spam-Flag", "Nothing",
                                          "MESSAGEID"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The header block is unfolded: the continuation keeps its second blank.
  EXPECT_EQ(r.out, "Cheap  watches\nbob@example.net\\r\\ncarol@example.net\nalice@example.com\nOLD\n\n\n");
  work.Put("msg.eml", "");
  std::filesystem::remove(work.Lx("msg.eml"));
  const testsupport::ToolResult missing = Tool({"sa-header", "Subject"});
  EXPECT_EQ(missing.code, 1);
}

// The sender address lists and a rule on From:addr read the mailbox a
// reader reads: an address in a comment is neither whitelisted nor
// blacklisted, and a From naming two mailboxes matches no list.
TEST_F(DeliveryToolSaScore, SenderListsReadTheMailboxNotAComment) {
  rules.Put("30_lists.cf",
            "header WL eval:check_from_in_whitelist()\nscore WL -10\n"
            "header BL eval:check_from_in_blacklist()\nscore BL 10\n"
            "header FROM_BANK From:addr =~ /\\@bank\\.test$/\nscore FROM_BANK 0.5\n"
            "whitelist_from ceo@bank.test\nblacklist_from mallory@evil.test\n");
  struct Case {
    const char* from;
    const char* hits;
  } cases[] = {
      {"Mallory <mallory@evil.test> (<ceo@bank.test>)", "CHEAP,SUBJ,BL"},
      {"ceo@bank.test (via <mallory@evil.test>)", "CHEAP,SUBJ,WL,FROM_BANK"},
      {"\"CEO <ceo@bank.test>\" <mallory@evil.test>", "CHEAP,SUBJ,BL"},
      {"<ceo@bank.test>, <mallory@evil.test>", "CHEAP,SUBJ"},
  };
  for (const Case& c : cases) {
    std::string text = kScoredMessage;
    text.replace(text.find("Alice <alice@example.com>"), 25, c.from);
    work.Put("msg.eml", text);
    const testsupport::ToolResult r = Tool({"sa-score"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("hits=")), std::string("hits=") + c.hits + "\n") << c.from;
  }
}

// DCC through the client program the rule files name; --wait dcc=MS
// shortens the wait for one that never answers. The one that answers gets
// the normal wait, which only a hang runs out.
TEST_F(DeliveryToolSaScore, DCCClientAndItsWait) {
  const auto program = [&](const std::string& name, const std::string& body) {
    rules.Put(name, "#!/bin/sh\n" + body + "\n");
    MakeExecutable(rules.Lx(name));
    return rules.Lx(name);
  };
  const std::string answers = program("dcc-many", "echo 'X-DCC-Test-Metrics: host 1; Body=many Fuz1=many'");
  const std::string silent = program("dcc-silent", "exec sleep 30");
  struct Case {
    std::string client;
    std::vector<std::string> wait;
    const char* out;
  } cases[] = {
      {answers, {}, "score=6.75\nhits=CHEAP,SUBJ,META_FROM,DCC\n"},
      {silent, {"--wait", "dcc=300"}, "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n"},
  };
  for (const Case& c : cases) {
    rules.Put("30_dcc.cf", "body DCC eval:check_dcc()\nscore DCC 2\n");
    rules.Put("local.cf", "use_bayes 0\nuse_surbl 0\nuse_dcc 1\ndccproc \"" + c.client + "\" -i \"%1:s\"\n");
    std::vector<std::string> args = c.wait;
    args.push_back("sa-score");
    const testsupport::ToolResult r = Tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.client;
  }
}

// The rule stage of the antispam check: the rules' score in hundredths and,
// with SpamAssassinReporting, the marked message.
TEST_F(DeliveryToolSaScore, RuleStageOfTheAntispamCheck) {
  const testsupport::ToolResult r =
      Tool({"--spam", "SpamAssassinReporting=1", "--ctx",
            "size=" + std::to_string(std::filesystem::file_size(work.Lx("msg.eml"))), "spam-check"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nrulescore=475\n"), std::string::npos) << r.out;
  const std::string marked = testsupport::ReadWholeFile(work.Lx("msg.eml"));
  EXPECT_NE(marked.find("X-Spam-Status: "), std::string::npos) << marked;
  // Without local.cf nothing loads: the stage scores 0.
  std::filesystem::remove(rules.Lx("local.cf"));
  work.Put("msg.eml", kScoredMessage);
  const testsupport::ToolResult none = Tool({"spam-check"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("\nrulescore=0\n"), std::string::npos) << none.out;
}

// The rule run over Debian's rule files (the sanitizer build's cut list of
// them: support/SpamRunCorpus.h) with a local rule worth 10, as a hostile
// sender meets it. Each rule's match is bounded on its own, so no
// line the sender adds can make another rule not match. The installation's
// cache folder starts with the sets the build's tests compiled before, and
// the sets the tool finished compiling before it exited go back to the
// shared folder (the tool's load does not wait for them: a set not yet
// made has its rules matched one by one, with the same answers).
class DeliveryToolSaScoreDebian : public DeliveryToolSaScore {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    testsupport::CopyDebianRuleFiles(rules.Lx(""));
    rules.Put("local.cf",
              "use_bayes 0\nuse_surbl 0\nuse_rbl 0\nrequired_hits 5\n"
              "body LOCAL_PILLS /cheap\\s+pills/i\nscore LOCAL_PILLS 10\n");
    // Under the shared folder's lock, the sets of these rules are made in
    // this process (the tool's own load does not wait for them: it would
    // match one by one until it exits) or read back, and handed to the
    // installation.
    testsupport::SharedPatternSetLock lock;
    ASSERT_TRUE(LoadSpamAssassinRuleFolder(rules.path(), false, true, false, testsupport::SharedPatternSetCache()));
    GetSpamAssassinRuleTable()->WaitForPatternSets();
    ClearSpamAssassinRules();
    testsupport::SeedPatternSetCache(CacheFolder());
    work.Put("msg.eml", Message("text/plain", "Hello\r\n"));
    const testsupport::ToolResult first = Tool({"sa-score"});
    ASSERT_EQ(first.code, 0) << first.err;
    testsupport::KeepNewPatternSets(CacheFolder());
  }
  void TearDown() override {
    testsupport::KeepNewPatternSets(CacheFolder());
    DeliveryToolSaScore::TearDown();
  }
  std::string CacheFolder() const { return InstallArg() + "/spam/rulecache"; }
  struct Score {
    double score = -1;
    std::vector<std::string> hits;
    bool Has(const std::string& name) const {
      return std::find(hits.begin(), hits.end(), name) != hits.end();
    }
  };
  Score ScoreOf(const std::string& message) {
    work.Put("msg.eml", message);
    const testsupport::ToolResult r = Tool({"sa-score"});
    EXPECT_EQ(r.code, 0) << r.err;
    Score s;
    const size_t hits = r.out.find("\nhits=");
    if (!r.out.starts_with("score=") || hits == std::string::npos) {
      ADD_FAILURE() << r.out;
      return s;
    }
    s.score = std::stod(r.out.substr(6, hits - 6));
    std::string list = r.out.substr(hits + 6);
    if (!list.empty() && list.back() == '\n') list.pop_back();
    for (size_t from = 0; from <= list.size() && !list.empty();) {
      const size_t comma = std::min(list.find(',', from), list.size());
      s.hits.push_back(list.substr(from, comma - from));
      from = comma + 1;
    }
    return s;
  }
  static std::string Message(const std::string& type, const std::string& body) {
    return "Received: from relay (relay [192.0.2.7]) by mx\r\nFrom: Ann <ann@far.test>\r\nTo: bob@example.net\r\n"
           "Subject: cheap pills\r\nDate: Tue, 05 Mar 2024 09:07:03 +0000\r\nMessage-Id: <m1@far.test>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n" + body;
  }
};

// One 100 KB line of nested comment openings, whose work grows with the
// square of the line for the comment rules, takes nothing from the other
// rules: the local rule still scores and the total does not fall.
TEST_F(DeliveryToolSaScoreDebian, ALineOfCommentOpeningsTakesNothingFromOtherRules) {
  const std::string body = "Buy cheap pills now, the best offer of the week.\r\n";
  const Score plain = ScoreOf(Message("text/plain", body));
  ASSERT_TRUE(plain.Has("LOCAL_PILLS")) << testing::PrintToString(plain.hits);
  ASSERT_GE(plain.score, 10);
  std::string line;
  while (line.size() < 100 * 1024) line += "a<!";
  const Score hostile = ScoreOf(Message("text/plain", body + line + ">\r\n"));
  EXPECT_TRUE(hostile.Has("LOCAL_PILLS")) << testing::PrintToString(hostile.hits);
  EXPECT_GE(hostile.score, plain.score) << testing::PrintToString(hostile.hits);
}

// Ordinary mail reaches no rule's bound: a 1 MB HTML message and a 10 MB
// plain one (a tenth of each in the sanitizer build) score with no rule
// stopped and nothing logged.
TEST_F(DeliveryToolSaScoreDebian, OrdinaryLargeMessagesReachNoBound) {
  std::string text;
  for (int i = 0; text.size() < Large(10 * 1024 * 1024); ++i)
    text += "Line " + std::to_string(i) + " of the quarterly report: sales rose by 3% in the north, see "
            "http://www.example.com/report/" + std::to_string(i % 97) + " for details.\r\n";
  std::string html = "<html><head><title>Newsletter</title></head><body>\r\n";
  for (int i = 0; html.size() < Large(1024 * 1024); ++i)
    html += "<p>Item " + std::to_string(i) + ": <a href=\"http://shop.example/item/" + std::to_string(i) +
            "\">our <b>new</b> offer</a> &amp; more <!-- note --> news</p>\r\n";
  html += "</body></html>\r\n";
  for (const std::string& message :
       {Message("text/html; charset=utf-8", html), Message("text/plain; charset=utf-8", text)}) {
    const Score s = ScoreOf(message);
    EXPECT_TRUE(s.Has("LOCAL_PILLS")) << message.size();
    EXPECT_FALSE(s.Has("MATCH_BOUND_REACHED")) << message.size() << testing::PrintToString(s.hits);
  }
  EXPECT_TRUE(MatchBoundUsedUpLines().empty()) << testing::PrintToString(MatchBoundUsedUpLines());
}

// A backtracking body rule over a 5 MB message (a tenth in the sanitizer
// build): where the linear engine takes the pattern it answers in time
// linear in the text (no line matches: not matched, nothing logged); where
// only PCRE2 can run it (an anchor inside it, a subroutine call), the match
// stops at its own bound (the library's limits, in proportion to the text):
// the rule is not matched, the list of tests says the message was not fully
// checked, the log names the rule once. The other rules still score.
TEST_F(DeliveryToolSaScore, ABacktrackingRuleOverALargeMessageStopsAtItsBound) {
  struct Row {
    const char* pattern;
    bool stops;
  };
  // In this order: the log keeps every run's lines.
  const Row rows[] = {
      {"^(\\w+\\s?)+$", false},
      {"^(\\w+\\s?)+(?:$|a^b)", true},
      {"^(\\w+\\s?)+(?1)?$", true},
  };
  std::string line;
  while (line.size() < Large(5 * 1024 * 1024)) line += "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
  // Every line ends in "!", so only the 5 MB line backtracks far.
  std::string message = kScoredMessage;
  message.replace(message.find("watches\r\n"), 9, "watches!\r\n");
  message.replace(message.find("now\r\n"), 5, "now!\r\n");
  work.Put("msg.eml", message + line + "cheap!\r\n");
  // The first body rule the run reaches matches nothing: the scan of its
  // set, made for it, must not make it take another rule's stop.
  rules.Put("10_first.cf", "body FIRST_NEVER /nowhere/\n");
  size_t stops = 0;
  for (const Row& row : rows) {
    rules.Put("30_words.cf", std::string("body LOCAL_WORDS /") + row.pattern + "/m\nscore LOCAL_WORDS 3\n");
    const testsupport::ToolResult r = Tool({"sa-score"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, row.stops ? "score=4.75\nhits=CHEAP,SUBJ,META_FROM,MATCH_BOUND_REACHED\n"
                               : "score=4.75\nhits=CHEAP,SUBJ,META_FROM\n")
        << row.pattern;
    stops += row.stops;
    const std::vector<std::string> stopped = MatchBoundUsedUpLines();
    ASSERT_EQ(stopped.size(), stops) << row.pattern << testing::PrintToString(stopped);
    if (row.stops) {
      // That rule alone: the body rules matched with it in one scan
      // (FIRST_NEVER, NEVER) keep their own answers.
      EXPECT_NE(stopped.back().find("for 1 rule of the message"), std::string::npos) << stopped.back();
      EXPECT_NE(stopped.back().find("the spam rule LOCAL_WORDS"), std::string::npos) << stopped.back();
    }
  }
}

// A meta rule over a rule whose match stopped at its bound fires only where
// it would whatever that rule's answer: not through "!", not through
// arithmetic that either answer changes, not through a meta rule over a
// meta rule over it; it fires where the known rules decide.
TEST_F(DeliveryToolSaScore, AMetaRuleNeverFiresThroughAStoppedRule) {
  rules.Put("30_meta.cf",
            "body __STOP /^(\\w+\\s?)+(?1)?$/m\n"
            "body __WORD /cheap/i\n"
            "meta INNER __STOP\nscore INNER 1\n"
            "meta OUTER_NOT !INNER\nscore OUTER_NOT 1\n"
            "meta NOT_STOP !__STOP\nscore NOT_STOP 1\n"
            "meta WORD_NOT_STOP (__WORD && !__STOP)\nscore WORD_NOT_STOP 1\n"
            "meta BOTH (__STOP + __WORD) > 1\nscore BOTH 1\n"
            "meta FEWER (__STOP + __WORD) < 2\nscore FEWER 1\n"
            "meta EITHER (__STOP || __WORD)\nscore EITHER 0.125\n"
            "meta ANY (__STOP + __WORD) >= 1\nscore ANY 0.0625\n");
  // Every line ends in "!", so no line matches __STOP; the long one stops it
  // at its bound (only PCRE2 runs __STOP: the linear engine does not take
  // its subroutine call).
  std::string message = kScoredMessage;
  message.replace(message.find("watches\r\n"), 9, "watches!\r\n");
  message.replace(message.find("now\r\n"), 5, "now!\r\n");
  std::string line;
  for (int i = 0; i < 8; ++i) line += "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
  work.Put("msg.eml", message + line + "!\r\n");
  const testsupport::ToolResult r = Tool({"sa-score"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "score=4.94\nhits=CHEAP,SUBJ,META_FROM,EITHER,ANY,MATCH_BOUND_REACHED\n");
  // The first line all words: __STOP matches at once, and the meta rules
  // over it read its answer wherever they are written.
  work.Put("msg.eml", std::string(kScoredMessage) + line + "!\r\n");
  const testsupport::ToolResult known = Tool({"sa-score"});
  ASSERT_EQ(known.code, 0) << known.err;
  EXPECT_EQ(known.out, "score=6.94\nhits=CHEAP,SUBJ,META_FROM,INNER,BOTH,EITHER,ANY\n");
}

}  // namespace
