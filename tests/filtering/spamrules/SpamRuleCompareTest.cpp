// The rule run compared with Debian's spamassassin (-L -t, nothing but the
// private rule set loaded) over one message per kind of rule: header, uri,
// rawbody, body and meta. The hit names and the total must agree; where this
// system keeps a different answer on purpose, the case says why.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "filtering/spamrules/SpamRuleRun.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "foundation/Numbers.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// Each kind of rule finds something here that another kind can't see. The Subject is an encoded
// word, so it reads differently raw and decoded. "cheap" sits inside a <b> tag, so "<b>cheap</b>"
// exists only before rendering and "cheap bold words" only after it. Changing a word here changes
// which rules of kSets hit.
const char kCompareMessage[] =
    "Received: from relay.example (relay.example [192.0.2.7]) by mx.example\r\n"
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: =?utf-8?Q?Offer:_cheap_watches?=\r\n"
    "Date: Tue, 05 Mar 2024 09:07:03 +0000\r\n"
    "Message-Id: <id1@example.com>\r\n"
    "X-Mailer: Bulk 1.0\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Buy cheap watches now at http://shop.example.com/buy?id=1\r\n"
    "Best prices.\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n"
    "\r\n"
    "<html><body><p>Buy <b>cheap</b> bold words at <a href=\"http://www.example.org/deal\">here</a></p>"
    "</body></html>\r\n"
    "--b1--\r\n";

// One round of the comparison. The kind also names the two rule folders of the round, so it has to
// be unique and usable in a file name.
struct RuleSet {
  const char* kind;
  const char* rules;
  // Hits this system gives and spamassassin does not, or the reverse, each
  // kept on purpose (the reason in a comment at the set).
  std::vector<std::string> onlyHere;
  // Each name here must really be hit by spamassassin, or the round fails; that way an exception
  // can't outlive the difference it describes.
  std::vector<std::string> onlyThere;
};

// The rules carry no score lines, so a hit counts one point on either side, and names starting
// with "__" count nothing. In the meta set __A and __B are 1 and __C is 0: M_SUM sees 2 >= 2 and
// hits, M_ARITH sees 2 > 2 and does not.
const RuleSet kSets[] = {
    {"header",
     "header H_SUBJ Subject =~ /cheap watches/i\n"
     "header H_SUBJ_RAW Subject:raw =~ /=\\?utf-8\\?Q\\?/\n"
     "header H_FROM_ADDR From:addr =~ /^alice\\@example\\.com$/\n"
     "header H_FROM_NAME From =~ /Alice/\n"
     "header H_TO_NEG To !~ /nobody/\n"
     "header H_EXISTS exists:X-Mailer\n"
     "header H_NOT_EXISTS exists:X-Nothing\n"
     "header H_UNSET X-Missing =~ /^none$/ [if-unset: none]\n"
     "header H_MSGID MESSAGEID =~ /\\@example\\.com/\n"
     "header H_MISSING_NEG X-Missing2 !~ /x/\n"
     "header H_CASE Subject =~ /CHEAP/\n",
     {},
     // Kept on purpose: "A header rule on a missing header with no default
     // does not hit, also with "!~"."
     {"H_MISSING_NEG"}},
    {"uri",
     "uri U_SHOP /shop\\.example\\.com/\n"
     "uri U_PATH /\\/buy\\?id=1/\n"
     "uri U_HTML_LINK /www\\.example\\.org\\/deal/\n"
     "uri U_NONE /nowhere\\.test/\n",
     {},
     // Links inside HTML attributes are URIs here as there.
     {}},
    {"rawbody",
     "rawbody R_TAG /<b>cheap<\\/b>/i\n"
     "rawbody R_TEXT /Best prices/\n"
     "rawbody R_NONE /nothing here/\n",
     {},
     {}},
    {"body",
     "body B_CHEAP /cheap/i\n"
     "body B_RENDERED /cheap bold words/\n"
     "body B_SUBJECT /Offer: cheap/\n"
     "body B_NONE /<b>/\n"
     "body B_PRICES /prices\\./\n",
     {},
     {}},
    {"meta",
     "body __A /cheap/\n"
     "body __B /watches/\n"
     "body __C /nothing/\n"
     "meta M_AND (__A && __B)\n"
     "meta M_OR (__C || __B)\n"
     "meta M_NOT (__A && !__C)\n"
     "meta M_SUM (__A + __B + __C >= 2)\n"
     "meta M_NONE (__A && __C)\n"
     "meta M_ARITH ((__A + __B) > 2)\n",
     {},
     {}},
};

// The two programs may report hits in different orders. Sorting copies of both lists leaves a
// duplicate or missing name as the only possible difference.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Empty pieces are dropped, so "A,,B" gives A and B, and an empty text gives an empty list. For
// "A,B" start goes 0, 2, 4, and 4 is past the size 3, which ends the loop.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// spamassassin makes an empty state folder in the account's home whatever
// HOME says; one that was not there before the test goes again.
class StateFolderCleanup {
public:
  // Takes the home from the password database first and from HOME only when there is no entry. It
  // has to run before spamassassin does, or existed_ would record the folder that the program
  // itself made.
  StateFolderCleanup() {
    const char* home = std::getenv("HOME");
    struct passwd* pw = getpwuid(getuid());
    folder_ = std::string(pw && pw->pw_dir ? pw->pw_dir : home ? home : "/nonexistent") + "/.spamassassin";
    existed_ = std::filesystem::exists(folder_);
  }
  // Removes the folder only if it is new and still empty, so a user's own state is kept. The
  // error_code forms don't throw, and a folder that was never made sets ec and skips the removal.
  ~StateFolderCleanup() {
    std::error_code ec;
    if (!existed_ && std::filesystem::is_empty(folder_, ec) && !ec) std::filesystem::remove(folder_, ec);
  }

private:
  std::string folder_;
  bool existed_ = false;
};

TEST(SpamRuleCompare, SameHitsAndTotalAsSpamassassin) {
  StateFolderCleanup cleanup;
  TempDir dir("sa-compare");
  std::filesystem::create_directories(dir.path() + "/site");
  std::filesystem::create_directories(dir.path() + "/home");
  // Only the .pre files, which load the plugins, are taken over. The .cf files of the machine stay
  // out, because their rules and scores would change hits and total.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/spamassassin"))
    if (entry.path().extension() == ".pre")
      std::filesystem::copy_file(entry.path(), dir.path() + "/site/" + entry.path().filename().string());
  const std::string message = dir.path() + "/msg.eml";
  for (const RuleSet& set : kSets) {
    SCOPED_TRACE(set.kind);
    const std::string theirs = dir.path() + "/theirs-" + set.kind;
    const std::string ours = dir.path() + "/ours-" + set.kind;
    std::filesystem::create_directories(theirs);
    std::filesystem::create_directories(ours);
    for (const std::string& folder : {theirs, ours}) {
      FILE* f = std::fopen((folder + "/20_private.cf").c_str(), "wb");
      std::fputs(set.rules, f);
      std::fclose(f);
    }
    // The parser below depends on this header layout: the score ends at a blank and the test names
    // come last. The top-level domains are named here because the default rule files, which
    // normally list them, are not loaded.
    FILE* f = std::fopen((theirs + "/99_peer.cf").c_str(), "wb");
    std::fputs("required_score 5\nuse_bayes 0\nutil_rb_tld com net org test\n"
               "add_header all Status _YESNO_, score=_SCORE_ tests=_TESTS_\n",
               f);
    std::fclose(f);
    // Same threshold as the other side, with Bayes and the network lists off to correspond to -L.
    f = std::fopen((ours + "/local.cf").c_str(), "wb");
    std::fputs("required_hits 5\nuse_bayes 0\nuse_surbl 0\n", f);
    std::fclose(f);

    // spamassassin, reading the message on standard input.
    f = std::fopen(message.c_str(), "wb");
    std::fputs(kCompareMessage, f);
    std::fclose(f);
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({"/bin/sh", "-c",
                                       "HOME='" + dir.path() + "/home' spamassassin -x -L -t --configpath='" + theirs +
                                           "' --siteconfigpath='" + dir.path() + "/site' < '" + message + "'"},
                                      out),
              0)
        << out;
    const size_t at = out.find("X-Spam-Status: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The field, unfolded.
    std::string status;
    // Joins the folded lines of the field into one: the first is taken as it is, each further one
    // is trimmed and added after one blank.
    for (size_t pos = at; pos < out.size();) {
      const size_t end = std::min(out.find('\n', pos), out.size());
      const std::string line = out.substr(pos, end - pos);
      // An empty line or one that starts without a blank or tab belongs to what follows the field.
      // The first line is exempt, as it starts with the field name itself.
      if (pos != at && (line.empty() || (line[0] != ' ' && line[0] != '\t'))) break;
      status += pos == at ? line : " " + Trim(line);
      pos = end + 1;
    }
    const size_t scoreAt = status.find("score="), testsAt = status.find("tests=");
    ASSERT_NE(testsAt, std::string::npos) << status;
    const double theirTotal = TextToFloat(status.substr(scoreAt + 6, status.find(' ', scoreAt) - scoreAt - 6));
    std::string names = Trim(status.substr(testsAt + 6));
    // Folding may split the list between two names, so "A, B" has to become "A,B" before the split
    // at commas.
    names.erase(std::remove_if(names.begin(), names.end(), [](char c) { return c == ' ' || c == '\r'; }), names.end());
    std::vector<std::string> theirHits = SplitNames(names);

    // This system over the same file.
    ASSERT_TRUE(LoadSpamAssassinRuleFolder(ours, false, false, false));
    TSAMessageRecord record;
    const double total = RunSpamAssassinRules(message, TSAProcessParams{}, false, record);
    std::vector<std::string> ourHits;
    // A line of the hit list holds the name, then "=" and more; only the name is compared. Without
    // a "=" the whole line is kept.
    for (const std::string& line : SplitTextLines(record.hitList))
      if (!line.empty()) ourHits.push_back(line.substr(0, line.find('=')));

    std::vector<std::string> expectedOurs = theirHits;
    for (const std::string& name : set.onlyThere) {
      auto it = std::find(expectedOurs.begin(), expectedOurs.end(), name);
      EXPECT_NE(it, expectedOurs.end()) << name << " no longer differs";
      if (it != expectedOurs.end()) expectedOurs.erase(it);
    }
    for (const std::string& name : set.onlyHere) expectedOurs.push_back(name);
    EXPECT_EQ(Sorted(ourHits), Sorted(expectedOurs)) << status;
    // One point for each kept difference: in the header set this is 0 - 1 = -1. The printed score
    // has one decimal and may be off by 0.05, which the tolerance covers with a little room for
    // floating-point error.
    const double adjust = double(set.onlyHere.size()) - double(set.onlyThere.size());
    EXPECT_NEAR(total, theirTotal + adjust, 0.051) << status;
    // Two empty lists would agree too, so a round in which nothing was evaluated has to fail here.
    EXPECT_FALSE(ourHits.empty());
  }
  // The table is shared by the process; without this, later tests would still see the rules of the
  // last set.
  SetSpamAssassinRuleTable(nullptr);
}

}  // namespace
