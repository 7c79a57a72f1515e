// tolvane-delivery's rules commands: the rules stage on a context with the
// server and account files, one file at each scope with a bypass list, and
// both conversions through standard input (the XML checked by xmllint),
// with IMAP folder names and a text that is no filter list.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_rules_test {

namespace fs = std::filesystem;
using deliverytest::RunPython;
using testsupport::ToolResult;

class DeliveryToolRules : public deliverytest::DeliveryToolTest {
protected:
  ToolResult RunWith(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-delivery", all, input);
  }
  std::vector<std::string> Context(const std::string& sender, const std::string& rcpts) {
    return {"--ctx", "sender=" + sender, "--ctx", "rcpts=" + rcpts};
  }
};

TEST_F(DeliveryToolRules, TheStageWithServerAndAccountFiles) {
  AddJoe([](TUserSettings& u) { TUserSettings::kRulesNumber.Set(u.bytes, 3); });
  install_.Put("config/filter.dat", "4(T=Server%20rule,C):*~\n1:friend.test\n");
  install_.Put("config/antispam/00003.dat", "0:S~bad.test\n");
  struct Row {
    std::string sender, rcpts, out;
  };
  const std::vector<Row> rows = {
      {"<a@bad.test>", "<joe@local.test>;", "0\ntitle=Server rule\n"},
      {"<a@good.test>", "<joe@local.test>;", "1\ntitle=Server rule\n"},
      // Accepted by the server file; the account file finds nothing.
      {"<a@friend.test>", "<joe@local.test>;", "1\ntitle=Server rule\n"},
      // With a second recipient only joe is dropped.
      {"<a@bad.test>", "<joe@local.test>;<x@elsewhere.test>;", "1\ntitle=Server rule\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--set", "142=1"};
    for (const std::string& a : Context(row.sender, row.rcpts)) args.push_back(a);
    args.push_back("rules");
    const ToolResult t = RunWith(args, "");
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, row.out) << row.sender << " " << row.rcpts;
  }
  // The dropped recipient shows in the dump.
  std::vector<std::string> args = {"--set", "142=1", "--dump"};
  for (const std::string& a : Context("<a@bad.test>", "<joe@local.test>;<x@elsewhere.test>;")) args.push_back(a);
  args.push_back("rules");
  const ToolResult t = RunWith(args, "");
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("attr.0=1,"), std::string::npos) << t.out;
}

TEST_F(DeliveryToolRules, OneFileAtEachScope) {
  install_.Put("config/one.dat", "0(T=Gone):S~bad.test\n");
  install_.Put("config/bypass.dat", "s:vip@bad.test\n");
  install_.Put("config/folder.dat", "4(O=Junk):*~\n");
  const std::string one = install_.Lx("config/one.dat");
  const std::string folder = install_.Lx("config/folder.dat");
  const std::string rcpts = "<a@local.test>;<b@local.test>;<c@other.test>;";
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> seen;  // in the dump
  };
  const std::vector<Row> rows = {
      {{"--ctx", "sender=<x@bad.test>", "rules-file", one}, "0\ntitle=Gone\n", {}},
      {{"--ctx", "sender=<vip@bad.test>", "rules-file", one, "--bypass", install_.Lx("config/bypass.dat")},
       "1\ntitle=Gone\n",
       {}},
      {{"--ctx", "sender=<x@good.test>", "rules-file", one}, "1\ntitle=\n", {}},
      {{"--dump", "--ctx", "rcpts=" + rcpts, "rules-file", folder, "--domain", "1"},
       "1\ntitle=\n",
       {"attr.0=0,0,,Junk,", "attr.1=0,0,,Junk,"}},
      {{"--dump", "--ctx", "rcpts=" + rcpts, "rules-file", folder, "--account", "1"},
       "1\ntitle=\n",
       {"attr.1=0,0,,Junk,"}},
  };
  for (const Row& row : rows) {
    const ToolResult t = RunWith(row.args, "");
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out.substr(0, row.out.size()), row.out) << row.args[1];
    for (const std::string& s : row.seen) EXPECT_NE(t.out.find(s), std::string::npos) << s << "\n" << t.out;
  }
  // At account scope only that recipient gets the folder.
  const ToolResult account = RunWith({"--dump", "--ctx", "rcpts=" + rcpts, "rules-file", folder, "--account", "1"}, "");
  EXPECT_EQ(account.out.find("attr.0=0,0,,Junk,"), std::string::npos) << account.out;

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"rules-file", one, "--domain", "x"},
           {"rules-file", one, "--domain", "1", "--account", "2"},
           {"rules-file", one, "--bypass"},
           {"rules-file", one, "extra"}}) {
    const ToolResult t = RunWith(bad, "");
    EXPECT_EQ(t.code, 2) << bad.back();
    EXPECT_NE(t.err.find("rules-file wants"), std::string::npos) << t.err;
  }
}

TEST_F(DeliveryToolRules, ConversionsThroughStandardInput) {
  const std::string rules = "spam.test\n1\nfriend.test\n3(C,O=Spam):H~Subject: pills{(0)=&}S!~good.test\n";
  const ToolResult xml = RunWith({"rules-xml"}, rules);
  ASSERT_EQ(xml.code, 0) << xml.err;
  install_.Put("filters.xml", xml.out);
  std::string lint;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/xmllint", "--noout", install_.Lx("filters.xml")}, lint), 0) << lint;
  const ToolResult back = RunWith({"xml-rules"}, xml.out);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "0:spam.test\r\n1:friend.test\r\n3(C,O=Spam):H~Subject: pills{(0)=&}S!~good.test\r\n");

  // IMAP names: UTF-8 in the XML, modified UTF-7 in the file.
  const ToolResult imap = RunWith({"rules-xml", "--imap"}, "4(O=%26AOQ-):*~\n");
  ASSERT_EQ(imap.code, 0) << imap.err;
  EXPECT_NE(imap.out.find("<MOVETOFOLDER>\xC3\xA4</MOVETOFOLDER>"), std::string::npos) << imap.out;
  EXPECT_EQ(RunWith({"xml-rules", "--imap"}, imap.out).out, "4(O=%26AOQ-):*~\r\n");

  const ToolResult wrong = RunWith({"xml-rules"}, "not a filter list");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("not a content-filter list"), std::string::npos) << wrong.err;
  EXPECT_EQ(RunWith({"rules-xml", "--other"}, "").code, 2);
}

// The notice as Python's email reads it: its field names, its type and
// its Subject with runs of white space made one blank.
const char kNoticeScript[] = R"(
import sys, email
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print('|'.join(m.keys()))
print(m.get_content_type(), len(m.defects))
print(' '.join(str(m['Subject']).split()))
)";

// A server rule's notice quotes the sender's Subject: whatever line breaks
// the Subject decodes to, they stay inside the notice's Subject field, so
// the notice has the fields its template wrote and no other.
TEST_F(DeliveryToolRules, ANoticeQuotingTheSubjectHasOnlyItsTemplatesFields) {
  install_.Put("config/filter.dat",
               "4(M=From%3A%20rules%40local.test%0D%0ATo%3A%20watch%40local.test%0D%0ASubject%3A%20Alert%3A%20"
               "%25%25subject%25%25%0D%0A%0D%0ASeen%3A%20%25%25subject%25%25%0D%0A.,F=watch%40local.test):*~\n");
  struct Row {
    std::string subject, words;
  };
  const std::vector<Row> rows = {
      {"=?utf-8?q?hi=0D=0AX-Injected:_yes=0D=0AContent-Type:_text/html?=",
       "Alert: hi X-Injected: yes Content-Type: text/html"},
      // Bare line feeds and an empty line: no field, no early end of the head.
      {"=?utf-8?b?aGkKQmNjOiB4QGZhci50ZXN0Cgpib2R5?=", "Alert: hi Bcc: x@far.test body"},
      // A bare CR.
      {"=?utf-8?q?hi=0DReply-To:_x@far.test?=", "Alert: hi Reply-To: x@far.test"},
      {"plain words", "Alert: plain words"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    install_.Put("msg.eml", "From: <a@far.test>\r\nSubject: " + row.subject + "\r\n\r\nbody\r\n");
    const std::string capture = install_.Lx("capture" + std::to_string(i));
    fs::create_directories(capture);
    const ToolResult t = RunWith({"--set", "142=1", "--capture", capture, "--ctx", "file=" + install_.Sys("msg.eml"),
                                  "--ctx", "sender=<a@far.test>", "--ctx", "rcpts=<joe@local.test>;", "rules"},
                                 "");
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, "1\ntitle=\n");
    ASSERT_TRUE(fs::exists(capture + "/1.eml")) << row.subject;
    EXPECT_EQ(testsupport::ReadWholeFile(capture + "/1.env").substr(0, 30), "recipients=watch@local.test\nse");
    // A rule's own message carries the mark of one the system made.
    EXPECT_EQ(RunPython(kNoticeScript, {capture + "/1.eml"}),
              "Auto-Submitted|Date|From|To|Subject\ntext/plain 0\n" + row.words + "\n")
        << row.subject;
  }
}

// A list file named by the Subject ("&" with "%%subject%%"): the name that
// is opened, after the expansion, stays below the folder the rule's own
// text fixes, reaches its file through no link and is a plain file; what
// is refused is not read at all (list-bytes counts every byte read).
TEST_F(DeliveryToolRules, AListFileNamedByTheSubjectIsOpenedOnlyInsideItsFolder) {
  install_.Put("outside/list.txt", "bob@remote.test\n");
  install_.Put("config/inside.txt", "bob@remote.test\n");
  install_.Put("config/lists/in.txt", "bob@remote.test\n");
  fs::create_symlink("../outside/list.txt", install_.Lx("config/link.txt"));
  fs::create_symlink("../outside", install_.Lx("config/linkdir"));
  fs::create_symlink("/dev/zero", install_.Lx("config/zero.txt"));
  ASSERT_EQ(::mkfifo(install_.Lx("config/fifo.txt").c_str(), 0600), 0);
  fs::create_directories(install_.Lx("config/dir.txt"));
  install_.Put("config/user.rules.dat", "4(T=hit):S&%%subject%%\n");
  install_.Put("config/server.rules.dat", "4(T=hit):S&lists/%%subject%%\n");
  struct Row {
    bool user;
    std::string subject;
    bool hit;
  };
  const std::vector<Row> rows = {
      {true, install_.Lx("outside/list.txt"), false},
      {true, "../outside/list.txt", false},
      {true, "link.txt", false},
      {true, "linkdir/list.txt", false},
      {true, "/dev/zero", false},
      {true, "zero.txt", false},
      {true, "inside.txt", true},
      {false, "in.txt", true},
      {false, "../inside.txt", false},
      {false, install_.Lx("config/inside.txt"), false},
      // "\" separates as "/" does, in the text and in a decoded word; a
      // name is found whatever its case; a pipe or a folder is never read.
      {false, "..\\inside.txt", false},
      {false, "IN.TXT", true},
      {true, "=?utf-8?q?=2E=2E=5C..=5Coutside=5Clist.txt?=", false},
      {true, "fifo.txt", false},
      {true, "dir.txt", false},
  };
  for (const Row& row : rows) {
    install_.Put("msg.eml", "From: <bob@remote.test>\r\nSubject: " + row.subject + "\r\n\r\nbody\r\n");
    std::vector<std::string> args = {"--ctx", "file=" + install_.Sys("msg.eml"), "--ctx", "sender=<bob@remote.test>",
                                     "rules-file", install_.Lx(row.user ? "config/user.rules.dat"
                                                                        : "config/server.rules.dat"),
                                     "--list-bytes"};
    if (row.user) args.push_back("--user");
    const ToolResult t = RunWith(args, "");
    ASSERT_EQ(t.code, 0) << t.err;
    const std::string head = row.hit ? "1\ntitle=hit\n" : "1\ntitle=\n";
    EXPECT_EQ(t.out.substr(0, head.size()), head) << row.subject;
    const bool nothingRead = t.out.substr(head.size()) == "list-bytes=0\n";
    EXPECT_EQ(nothingRead, !row.hit) << row.subject << "\n" << t.out;
  }
}

// Each rule's match is bounded on its own, in proportion to the text it
// reads: a rule whose bound is used up is taken as not matched and logged
// once for the message, and no rule's work can make another rule not match.
// The tool tells how many matches stopped at their bound.
class DeliveryToolRulesBounds : public DeliveryToolRules {
protected:
  struct Outcome {
    std::string out;  // the stage's answer without the refusals line
    int64_t refusals = -1;
  };
  Outcome RunRules(const std::string& rules, const std::string& message) {
    install_.Put("config/filter.dat", rules);
    install_.Put("msg.eml", message);
    const ToolResult t =
        RunWith({"--set", "142=1", "--ctx", "file=" + install_.Sys("msg.eml"), "--ctx", "sender=<bob@far.test>",
                 "--ctx", "rcpts=<joe@local.test>;", "rules", "--match-refusals"},
                "");
    EXPECT_EQ(t.code, 0) << t.err;
    Outcome o;
    const size_t at = t.out.find("match-refusals=");
    if (at == std::string::npos) {
      ADD_FAILURE() << t.out;
      return o;
    }
    o.out = t.out.substr(0, at);
    o.refusals = std::stoll(t.out.substr(at + 15));
    return o;
  }
  // Every log line of the installation that holds part.
  std::vector<std::string> LogLinesWith(const std::string& part) {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg())) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      const std::string text = testsupport::ReadWholeFile(e.path().string());
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.find(part) != std::string::npos) lines.push_back(line);
        pos = end + 1;
      }
    }
    return lines;
  }
  // Removes the installation's log files, so the next run's lines stand
  // alone.
  void RemoveLogs() {
    std::vector<fs::path> logs;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().extension() == ".log") logs.push_back(e.path());
    for (const fs::path& p : logs) fs::remove(p);
  }
  static std::string Message(const std::string& subject, const std::string& body) {
    return "From: <bob@far.test>\r\nTo: <joe@local.test>\r\nSubject: " + subject + "\r\n\r\n" + body;
  }
  static constexpr const char* kStopped = "Matching stopped at its own bound";
};

// A sender cannot switch a rejecting rule off by making an earlier rule
// expensive: the subject rule rejects whatever the body holds (an ordinary
// line, one 16 KB line that the unanchored ".*" rule scans from every
// "free", thousands of lines that backtrack to their bound).
TEST_F(DeliveryToolRulesBounds, AnExpensiveRuleNeverSwitchesARejectingRuleOff) {
  std::string backtracking;
  for (int i = 0; i < 3000; ++i)
    backtracking += "alpha beta gamma delta epsilon zeta eta theta iota kappa " + std::to_string(i) + "!\r\n";
  std::string freeLine;
  while (freeLine.size() < 16 * 1024) freeLine += "free-";
  // (the alternative with an embedded anchor keeps the pattern from the linear
  // engine, which would answer it whole: only PCRE2 runs it, under its bound)
  const std::string rules =
      "0(T=free money):B^free.*money\n"
      "0(T=backtracking):B^^(\\w+\\s?)+(?:$|a^b)\n"
      "0(T=pills):H^Subject: cheap\\s+pills\n";
  for (const std::string& body : {std::string("hello there!\r\n"), freeLine + "y\r\n", backtracking}) {
    const Outcome o = RunRules(rules, Message("cheap pills", body));
    EXPECT_EQ(o.out, "0\ntitle=pills\n") << body.size();
    // Only the backtracking body stops a rule at its bound (on each line,
    // counted once for the condition).
    EXPECT_EQ(o.refusals, body == backtracking ? 1 : 0) << body.size();
    const std::vector<std::string> stopped = LogLinesWith(kStopped);
    ASSERT_EQ(stopped.size(), body == backtracking ? 1u : 0u) << testing::PrintToString(stopped);
    if (!stopped.empty()) {
      EXPECT_NE(stopped[0].find("rule at line 2 of "), std::string::npos) << stopped[0];
      EXPECT_NE(stopped[0].find("filter.dat"), std::string::npos) << stopped[0];
    }
    RemoveLogs();
  }
}

// A condition whose match stopped at its bound is unknown, not false: it
// does not match, and it does not match negated either ("!" before the
// condition, or a "does not match" comparison).
TEST_F(DeliveryToolRulesBounds, AStoppedConditionNeverFiresThroughANegation) {
  const std::string body = "alpha beta gamma delta epsilon zeta eta theta iota kappa!\r\n";
  struct Row {
    const char* rule;
    const char* out;
  };
  const Row rows[] = {
      {"4(T=hit):B^^(\\w+\\s?)+(?:$|a^b)", "1\ntitle=\n"},
      {"4(T=hit):B!^^(\\w+\\s?)+(?:$|a^b)", "1\ntitle=\n"},
      {"4(T=hit):H!^Subject: ^(\\w+\\s?)+(?:$|a^b)", "1\ntitle=\n"},
      // The same negations fire where the match ends with its answer.
      {"4(T=hit):B!^^no line starts so", "1\ntitle=hit\n"},
      {"4(T=hit):H!^Subject: ^nothing", "1\ntitle=hit\n"},
  };
  for (const Row& row : rows) {
    const Outcome o = RunRules(std::string(row.rule) + "\n",
                               Message("alpha beta gamma delta epsilon zeta eta theta iota kappa!", body));
    EXPECT_EQ(o.out, row.out) << row.rule;
  }
}

// A rule stopped at its bound on one line that matches on another matched:
// its action is taken and the log does not name it as taken as not matched,
// whichever line comes first; with no matching line it is named once. A
// rule over text with zero bytes sees what follows them.
TEST_F(DeliveryToolRulesBounds, ARuleStoppedOnOneLineThatMatchesOnAnotherMatched) {
  const std::string stops = "alpha beta gamma delta epsilon zeta eta theta iota kappa!\r\n";
  const std::string matches = "hello there\r\n";
  struct Row {
    std::string body;
    const char* out;
    size_t logged;
  };
  const Row rows[] = {
      {stops + matches, "1\ntitle=hit\n", 0},
      {matches + stops, "1\ntitle=hit\n", 0},
      {stops + stops, "1\ntitle=\n", 1},
      {std::string("nothing\0here, ", 15) + "cheap pills!\r\n", "1\ntitle=zero\n", 0},
  };
  for (const Row& row : rows) {
    const Outcome o =
        RunRules("4(T=hit):B^^(\\w+\\s?)+(?:$|a^b)\n4(T=zero):B^cheap\\s+pills\n", Message("offer!", row.body));
    EXPECT_EQ(o.out, row.out) << row.body;
    EXPECT_EQ(LogLinesWith(kStopped).size(), row.logged) << row.body << testing::PrintToString(LogLinesWith(kStopped));
    RemoveLogs();
  }
}

// Ordinary rules over ordinary mail never reach their bound: a 200-line
// letter, and one 80 KB line of HTML against an unanchored ".*" rule.
TEST_F(DeliveryToolRulesBounds, OrdinaryRulesNeverReachTheirBound) {
  std::string body = "Dear joe,\r\n";
  for (int i = 0; i < 200; ++i)
    body += "line " + std::to_string(i) + " of an ordinary letter, invoice 2024-" + std::to_string(1000 + i) + "\r\n";
  body += "call 555-1234 today\r\nregards\r\n";
  const std::string message = Message("Invoice 2024 for joe", body);
  struct Row {
    const char* rule;
    const char* out;
  };
  const Row rows[] = {
      {"4(T=hit):B^^call \\d{3}-\\d{4}", "1\ntitle=hit\n"},
      {"4(T=hit):B^\\binvoice 2024-1199\\b", "1\ntitle=hit\n"},
      {"4(T=hit):B^^no line starts so", "1\ntitle=\n"},
      {"4(T=hit):B!^^no line starts so", "1\ntitle=hit\n"},
      {"4(T=hit):B~555-1234", "1\ntitle=hit\n"},
      {"4(T=hit):H^Subject: ^invoice \\d+", "1\ntitle=hit\n"},
      {"4(T=hit):H$^Subject: ^invoice \\d+", "1\ntitle=\n"},
      {"4(T=hit):H^Subject: ^(\\w+\\s?)+$", "1\ntitle=hit\n"},
      {"4(T=hit):S^\\bbob@far\\.test\\b", "1\ntitle=hit\n"},
      {"0:B^^regards$", "0\ntitle=\n"},
      {"0:B^^regards$\n4(T=after):*~", "0\ntitle=\n"},
      {"4(T=hit):B^^(line \\d+ of an ordinary letter, invoice \\d+-\\d+\\s*)+$", "1\ntitle=hit\n"},
  };
  for (const Row& row : rows) {
    const Outcome o = RunRules(std::string(row.rule) + "\n", message);
    EXPECT_EQ(o.out, row.out) << row.rule;
    EXPECT_EQ(o.refusals, 0) << row.rule;
  }
  std::string html = "<html><body>";
  while (html.size() < 80 * 1024)
    html += "<p>Click <a href=\"http://shop.example/item\">our offer</a> for <b>free</b> delivery.</p>";
  html += "</body></html>\r\n";
  const Outcome o = RunRules("4(T=hit):B^click.*unsubscribe\n4(T=end):B^free.*delivery.*</html>\n",
                             "From: <bob@far.test>\r\nSubject: offer\r\nContent-Type: text/html\r\n\r\n" + html);
  EXPECT_EQ(o.out, "1\ntitle=end\n");
  EXPECT_EQ(o.refusals, 0);
  EXPECT_TRUE(LogLinesWith(kStopped).empty());
}

}  // namespace delivery_tool_rules_test
