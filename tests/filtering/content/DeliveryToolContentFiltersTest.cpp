// tolvane-delivery's content-filter commands on a real installation: the
// filter file written back is valid for xmllint and read by Python's
// xml.etree, filters run on a message (time windows made with Python's
// struct), external programs run without a shell within their wait,
// queries reach sqlite3 files with message values bound, a block-list zone
// of "rbl.dat" is served by dnsmasq, and group lists match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "foundation/DNSBudget.h"
#include "foundation/DNSQueryUnit.h"
#include "support/Dnsmasq.h"
#include "support/TestDnsBudget.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_content_filters_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

// Every field of a filter, with the reader's two old names (MARKGENUINE,
// HEADER/VALUE), an escaped title with a non-ASCII letter and an element
// of another name taken as a filter.
const char kAllFields[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<CONTENTFILTER>\r\n"
    "<FILTER><ACTIVE>TRUE</ACTIVE><TITLE>Caf\xc3\xa9 &amp; &lt;spam&gt;</TITLE><ID>12</ID><READONLY>1</READONLY>"
    "<CONDITION><AND>1</AND><LOGICALNOT>1</LOGICALNOT><BRACKETSLEFT>1</BRACKETSLEFT>"
    "<BRACKETSRIGHT>2</BRACKETSRIGHT><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE>"
    "<CONTAINTYPE>4</CONTAINTYPE><CONTAIN>cheap \"deal\"</CONTAIN><CASE>5</CASE><DUMMYSTRING>d</DUMMYSTRING>"
    "<MESSAGESIZESMALLER>1</MESSAGESIZESMALLER><MESSAGESIZE>1000</MESSAGESIZE></CONDITION>"
    "<MARKGENUINE>1</MARKGENUINE><REJECT>1</REJECT><DELETE>1</DELETE><ENCRYPT>1</ENCRYPT>"
    "<PRIORITY>4</PRIORITY><FLAGS>6</FLAGS><SCORE>-150</SCORE><MARKSPAM>2</MARKSPAM><STOP>1</STOP>"
    "<EXECUTE>1</EXECUTE><EXECUTEFILTER>prog.sh</EXECUTEFILTER><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE>"
    "<FORWARD>f@x.test</FORWARD><TARPITSENDER>1</TARPITSENDER><FIXRFC822>1</FIXRFC822>"
    "<SMTPRESPONSE>1</SMTPRESPONSE><SMTPMESSAGE>550 go away</SMTPMESSAGE><STRIPALL>1</STRIPALL>"
    "<MOVETOFOLDER>Junk</MOVETOFOLDER><COPYTOFOLDER>Copy</COPYTOFOLDER>"
    "<DB><SQL>UPDATE t SET n = n + 1</SQL><CONN>q.db</CONN></DB>"
    "<RESPOND><FROM>r@x.test</FROM><SUBJECT>Re</SUBJECT><TYPE>1</TYPE><MSG>resp.txt</MSG></RESPOND>"
    "<SENDMESSAGE><FROM>s@x.test</FROM><TO>t@x.test</TO><SUBJECT>Note</SUBJECT><TYPE>0</TYPE><MSG>hi</MSG>"
    "<SENDTYPE>2</SENDTYPE></SENDMESSAGE>"
    "<HEADER><VALUE>X-Flag: yes</VALUE></HEADER>"
    "<HEADERFOOTER><HEADERFILE>h.txt</HEADERFILE><FOOTERFILE>f.txt</FOOTERFILE></HEADERFOOTER>"
    "<COPYMESSAGE><COPYMESSAGETO>c@x.test</COPYMESSAGETO></COPYMESSAGE>"
    "<APPEND><APPENDTEXT>tail</APPENDTEXT><APPENDFILE>a.txt</APPENDFILE><APPENDREWRITE>1</APPENDREWRITE></APPEND>"
    "<EXTRACT><EXTRACTTO>out</EXTRACTTO><EXTRACTPACKAGE>3</EXTRACTPACKAGE></EXTRACT>"
    "</FILTER>\r\n"
    "<RULE><TITLE>second</TITLE></RULE>\r\n"
    "</CONTENTFILTER>\r\n";

// Prints "path=text" for every element with text below each filter.
const char kReadXml[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "CONTENTFILTER"
def walk(e, path):
    for c in e:
        p = path + "/" + c.tag
        if (c.text or "").strip():
            print(p + "=" + c.text)
        walk(c, p)
for i, f in enumerate(root):
    walk(f, str(i) + f.tag)
)PY";

// A 42-byte time window (Base64): days flags, time from..to in hours.
const char kWindow[] = R"PY(
import base64, struct, sys
days = [int(c) for c in sys.argv[1]] if sys.argv[1] != "-" else None
t = (float(sys.argv[2]) / 24, float(sys.argv[3]) / 24) if sys.argv[2] != "-" else None
rec = struct.pack("<B7BBddBdd", days is not None, *(days or [0] * 7), t is not None, *(t or (0, 0)), 0, 0, 0)
assert len(rec) == 42
print(base64.b64encode(rec).decode())
)PY";

std::string Python(const std::vector<std::string>& args, int* code = nullptr) {
  std::vector<std::string> argv = {testsupport::kPython, "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = testsupport::RunProgram(argv, out);
  if (code) *code = rc;
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string Filter(const std::string& conditions) {
  return "<FILTER><ACTIVE>1</ACTIVE>" + conditions + "</FILTER>";
}

std::string Condition(const std::string& fields) { return "<CONDITION>" + fields + "</CONDITION>"; }

class DeliveryToolContentFilters : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    Message("Cheap WATCHES today");
  }
  void Message(const std::string& subject) {
    work.Put("m.eml", "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: " + subject +
                          "\r\n\r\nHello there\r\n");
  }
  // The context of the message, then the arguments.
  ToolResult On(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@remote.example>",
                                    "--ctx", "rcpts=<joe@local.test>;", "--ctx", "peer=192.0.2.77"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
  std::string Config(const std::string& rel) const { return InstallArg() + "/config/" + rel; }
  // Every log file of the installation that mentions text, joined.
  std::string LogsWith(const std::string& text) const {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg())) {
      if (!e.is_regular_file()) continue;
      const std::string content = ReadWholeFile(e.path().string());
      if (content.find(text) != std::string::npos) found += content;
    }
    return found;
  }
  testsupport::TempDir work{"tolvane-dtool-cf"};
};

TEST_F(DeliveryToolContentFilters, EveryFieldIsWrittenBackValidAndReadable) {
  work.Put("in.xml", kAllFields);
  const ToolResult r = Run({"cf-load", work.Lx("in.xml"), work.Lx("out.xml")});
  ASSERT_EQ(r.out, "2\nsaved=1\n") << r.err;
  std::string lint;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/xmllint", "--noout", work.Lx("out.xml")}, lint), 0) << lint;
  int code = 1;
  const std::string fields = Python({kReadXml, work.Lx("out.xml")}, &code);
  ASSERT_EQ(code, 0) << fields;
  const std::string expected =
      "0FILTER/ACTIVE=1\n0FILTER/TITLE=Caf\xc3\xa9 & <spam>\n0FILTER/ID=12\n0FILTER/READONLY=1\n"
      "0FILTER/CONDITION/AND=1\n0FILTER/CONDITION/LOGICALNOT=1\n0FILTER/CONDITION/BRACKETSLEFT=1\n"
      "0FILTER/CONDITION/BRACKETSRIGHT=2\n0FILTER/CONDITION/HEADERTYPE=2\n0FILTER/CONDITION/CONTAINTYPE=4\n"
      "0FILTER/CONDITION/CONTAIN=cheap \"deal\"\n0FILTER/CONDITION/CASE=5\n0FILTER/CONDITION/DUMMYSTRING=d\n"
      "0FILTER/CONDITION/MESSAGESIZESMALLER=1\n0FILTER/CONDITION/MESSAGESIZE=1000\n"
      "0FILTER/ACCEPT=1\n0FILTER/REJECT=1\n0FILTER/DELETE=1\n0FILTER/ENCRYPT=1\n0FILTER/PRIORITY=4\n"
      "0FILTER/FLAGS=6\n0FILTER/SCORE=-150\n0FILTER/MARKSPAM=2\n0FILTER/STOP=1\n0FILTER/EXECUTE=1\n"
      "0FILTER/EXECUTEFILTER=prog.sh\n0FILTER/EXTERNALFILTERTYPE=2\n0FILTER/FORWARD=f@x.test\n"
      "0FILTER/TARPITSENDER=1\n0FILTER/FIXRFC822=1\n0FILTER/SMTPRESPONSE=1\n0FILTER/SMTPMESSAGE=550 go away\n"
      "0FILTER/STRIPALL=1\n0FILTER/MOVETOFOLDER=Junk\n0FILTER/COPYTOFOLDER=Copy\n"
      "0FILTER/DB/SQL=UPDATE t SET n = n + 1\n0FILTER/DB/CONN=q.db\n"
      "0FILTER/RESPOND/FROM=r@x.test\n0FILTER/RESPOND/SUBJECT=Re\n0FILTER/RESPOND/TYPE=1\n"
      "0FILTER/RESPOND/MSG=resp.txt\n"
      "0FILTER/SENDMESSAGE/FROM=s@x.test\n0FILTER/SENDMESSAGE/TO=t@x.test\n0FILTER/SENDMESSAGE/SUBJECT=Note\n"
      "0FILTER/SENDMESSAGE/TYPE=0\n0FILTER/SENDMESSAGE/MSG=hi\n0FILTER/SENDMESSAGE/SENDTYPE=2\n"
      "0FILTER/HEADER/VAL=X-Flag: yes\n"
      "0FILTER/HEADERFOOTER/HEADERFILE=h.txt\n0FILTER/HEADERFOOTER/FOOTERFILE=f.txt\n"
      "0FILTER/COPYMESSAGE/COPYMESSAGETO=c@x.test\n"
      "0FILTER/APPEND/APPENDTEXT=tail\n0FILTER/APPEND/APPENDFILE=a.txt\n0FILTER/APPEND/APPENDREWRITE=1\n"
      "0FILTER/EXTRACT/EXTRACTTO=out\n0FILTER/EXTRACT/EXTRACTPACKAGE=3\n"
      "1FILTER/ACTIVE=0\n1FILTER/TITLE=second\n1FILTER/READONLY=0\n1FILTER/ACCEPT=0\n1FILTER/REJECT=0\n"
      "1FILTER/DELETE=0\n1FILTER/ENCRYPT=0\n1FILTER/PRIORITY=0\n1FILTER/FLAGS=0\n1FILTER/SCORE=0\n"
      "1FILTER/MARKSPAM=0\n1FILTER/STOP=0\n1FILTER/EXECUTE=0\n1FILTER/TARPITSENDER=0\n1FILTER/FIXRFC822=0\n"
      "1FILTER/SMTPRESPONSE=0\n1FILTER/STRIPALL=0\n";
  EXPECT_EQ(fields, expected);
  // Reading the written file and writing it again changes nothing.
  const ToolResult again = Run({"cf-load", work.Lx("out.xml"), work.Lx("again.xml")});
  EXPECT_EQ(again.out, "2\nsaved=1\n") << again.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("again.xml")), ReadWholeFile(work.Lx("out.xml")));
  // Files without filters.
  work.Put("none.xml", "<OTHER><FILTER/></OTHER>");
  EXPECT_EQ(Run({"cf-load", work.Lx("none.xml")}).out, "0\n");
  EXPECT_EQ(Run({"cf-load", work.Lx("missing.xml")}).out, "0\n");
  work.Put("broken.xml", "<CONTENTFILTER><FILTER><TITLE>x</TI");
  EXPECT_EQ(Run({"cf-load", work.Lx("broken.xml")}).code, 0);
}

TEST_F(DeliveryToolContentFilters, FiltersRunOnTheMessageWithTimeWindowsAcrossMidnight) {
  const std::string night = Trimmed(Python({kWindow, "-", "22", "6"}));
  const std::string weekdays = Trimmed(Python({kWindow, "0111110", "-", "-"}));
  const std::string subjectHasCheap = Condition("<HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                                                "<CONTAIN>CHEAP</CONTAIN>");
  const std::string never = Condition("<EXPRESSION>1</EXPRESSION>");
  const std::string counted = Condition("<AND>1</AND><EXPRESSION>4</EXPRESSION><MESSAGESIZE>2</MESSAGESIZE>"
                                        "<CONTAIN>" + work.Lx("never-run.sh") + "</CONTAIN>");
  work.Put("f.xml", "<CONTENTFILTER>" + Filter(subjectHasCheap) + Filter(never + counted) +
                        Filter(Condition("<EXPRESSION>10</EXPRESSION><CONTAIN>" + night + "</CONTAIN>")) +
                        Filter(Condition("<EXPRESSION>10</EXPRESSION><CONTAIN>" + weekdays + "</CONTAIN>")) +
                        Filter(Condition("<LOGICALNOT>1</LOGICALNOT><HEADERTYPE>2</HEADERTYPE>"
                                         "<CONTAINTYPE>5</CONTAINTYPE><CONTAIN>watches</CONTAIN>")) +
                        "</CONTENTFILTER>");
  work.Put("never-run.sh", "#!/bin/sh\ntouch " + work.Lx("ran") + "\nexit 1\n");
  fs::permissions(work.Lx("never-run.sh"), fs::perms::owner_all);
  // 2026-03-04 is a Wednesday, 2026-03-01 a Sunday.
  struct {
    const char* now;
    const char* out;
  } runs[] = {
      {"2026-03-04 23:30:00.000", "0 1\n1 0\n2 1\n3 1\n4 1\n"},
      {"2026-03-04 05:00:00.000", "0 1\n1 0\n2 1\n3 1\n4 1\n"},
      {"2026-03-04 12:00:00.000", "0 1\n1 0\n2 0\n3 1\n4 1\n"},
      {"2026-03-01 12:00:00.000", "0 1\n1 0\n2 0\n3 0\n4 1\n"},
  };
  for (const auto& run : runs) {
    for (const char* shared : {"", "--shared"}) {
      std::vector<std::string> args = {"--now", run.now, "cf-eval", work.Lx("f.xml")};
      if (*shared) args.push_back(shared);
      const ToolResult r = On(args);
      EXPECT_EQ(r.out, run.out) << run.now << " " << shared << r.err;
    }
  }
  // false AND x stopped before the program.
  EXPECT_FALSE(fs::exists(work.Lx("ran")));
}

// A pattern condition whose match stopped at its own bound is unknown, not
// false: it does not hold, nor does its negation (the condition's NOT, or
// the "does not match" comparison); where the match ends with its answer,
// both negations hold as before.
TEST_F(DeliveryToolContentFilters, AConditionStoppedAtItsBoundHoldsNeitherWay) {
  Message("alpha beta gamma delta epsilon zeta eta theta iota kappa!");
  struct Row {
    std::vector<std::string> args;
    const char* out;
  };
  // (the alternative with an embedded anchor keeps the pattern from the linear
  // engine, which would answer it whole: only PCRE2 runs it, under its bound)
  const std::string slow = "^(\\w+\\s?)+(?:$|a^b)", quick = "^nothing";
  const Row rows[] = {
      {{"--type", "2", "--comp", "10", slow}, "0\n"},
      {{"--type", "2", "--comp", "10", "--not", slow}, "0\n"},
      {{"--type", "2", "--comp", "11", slow}, "0\n"},
      {{"--type", "2", "--comp", "10", "--not", quick}, "1\n"},
      {{"--type", "2", "--comp", "11", quick}, "1\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"cf-cond"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ToolResult r = On(args);
    EXPECT_EQ(r.out.substr(0, 2), row.out) << testsupport::Joined(row.args) << r.err;
  }
}

TEST_F(DeliveryToolContentFilters, ExternalProgramsRunWithoutAShellWithinTheirWait) {
  // Writes its arguments, one per line, then exits with the code in its
  // first argument when that is a number, else 3.
  work.Put("args.sh",
           "#!/bin/sh\n: > " + work.Lx("args.txt") +
               "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + work.Lx("args.txt") +
               "; done\ncase \"$1\" in [0-9]) exit \"$1\";; esac\nexit 3\n");
  work.Put("slow.sh", "#!/bin/sh\nsleep 5\nexit 3\n");
  for (const char* script : {"args.sh", "slow.sh"}) fs::permissions(work.Lx(script), fs::perms::owner_all);
  const std::string prog = work.Lx("args.sh");

  // Plain target: the message path is one more argument; true for exit code 3.
  EXPECT_EQ(On({"ext-filter", "2", prog}).out, "1\n");
  EXPECT_EQ(ReadWholeFile(work.Lx("args.txt")), work.Sys("m.eml") + "\n");
  // Exit code 0 is false.
  EXPECT_EQ(On({"ext-filter", "2", prog + " 0"}).out, "0\n");
  // A message value stays one argument, quotes, blanks and all; no path.
  Message("a \"quoted\" $(touch " + work.Lx("injected") + ") ; text");
  EXPECT_EQ(On({"ext-filter", "2", prog + " 5 \"%%subject%%\""}).out, "1\n");
  EXPECT_EQ(ReadWholeFile(work.Lx("args.txt")), "5\na \"quoted\" $(touch " + work.Lx("injected") + ") ; text\n");
  EXPECT_FALSE(fs::exists(work.Lx("injected")));
  // A program past its wait is ended: the Failure line, false.
  EXPECT_EQ(On({"--wait", "external-filter=300", "ext-filter", "2", work.Lx("slow.sh")}).out, "0\n");
  EXPECT_NE(LogsWith("Executable " + work.Lx("slow.sh")).find("Failure"), std::string::npos);
  EXPECT_NE(LogsWith("Executable " + prog).find("Success [3]"), std::string::npos);
  // A missing program, an empty target and unknown types are false.
  EXPECT_EQ(On({"ext-filter", "2", work.Lx("missing.sh")}).out, "0\n");
  EXPECT_EQ(On({"ext-filter", "2", ""}).out, "0\n");
  EXPECT_EQ(On({"ext-filter", "9", prog}).out, "0\n");
  EXPECT_EQ(On({"ext-filter", "x", prog}).code, 2);
}

TEST_F(DeliveryToolContentFilters, ARunAsPasswordNeverReachesTheLog) {
  const std::string prog = work.Lx("nothing.sh");
  work.Put("nothing.sh", "#!/bin/sh\nexit 1\n");
  fs::permissions(prog, fs::perms::owner_all);
  // The logon fails (no such account): nothing runs, false.
  EXPECT_EQ(On({"ext-filter", "2", prog + "|nosuchuser;local.test;Pa55word"}).out, "0\n");
  const std::string log = LogsWith("Executable " + prog);
  EXPECT_NE(log.find("|nosuchuser;local.test;***"), std::string::npos) << log;
  EXPECT_EQ(LogsWith("Pa55word"), "");
}

TEST_F(DeliveryToolContentFilters, FilterLibrariesAnswerThroughTheirEntryPoints) {
  const std::string fakes = testsupport::BuildDir() + "/fakes/";
  setenv("TOLVANE_FILTER_ROW", "1", 1);
  EXPECT_EQ(On({"ext-filter", "1", fakes + "filterboth.dll"}).out, "1\n");
  unsetenv("TOLVANE_FILTER_ROW");
  EXPECT_EQ(On({"ext-filter", "0", fakes + "notdb.dll"}).out, "0\n");
}

TEST_F(DeliveryToolContentFilters, UrlFiltersAnswerWhenTheServerDoes) {
  testsupport::PythonPeer peer(testsupport::kRecordingHttpScript);
  ASSERT_TRUE(peer.Start({work.Lx("paths.txt")}));
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/f?s=%%subject%%";
  const ToolResult r = On({"ext-filter", "3", url});
  EXPECT_EQ(r.out, "1\n") << r.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("paths.txt")), "/f?s=Cheap%20WATCHES%20today\n");
  EXPECT_EQ(On({"ext-filter", "3", "http://127.0.0.1:1/none"}).out, "0\n");
}

// Body conditions go through the work record: its markers are registered
// from the filter's conditions before the one scan; a record shared by
// later filters was scanned already, so their markers get the default.
TEST_F(DeliveryToolContentFilters, BodyConditionsThroughTheWorkRecord) {
  const auto body = [](const std::string& comparison, const std::string& text) {
    return Condition("<HEADERTYPE>6</HEADERTYPE><CONTAINTYPE>" + comparison + "</CONTAINTYPE><CONTAIN>" + text +
                     "</CONTAIN>");
  };
  work.Put("f.xml", "<CONTENTFILTER>" + Filter(body("4", "hello")) + Filter(body("4", "there")) +
                        Filter(body("5", "nothing")) + "</CONTENTFILTER>");
  EXPECT_EQ(On({"cf-eval", work.Lx("f.xml")}).out, "0 1\n1 1\n2 1\n");
  // Shared: the second filter's marker was never registered (false for a
  // positive comparison), the third's default is true (a negative one).
  EXPECT_EQ(On({"cf-eval", work.Lx("f.xml"), "--shared"}).out, "0 1\n1 0\n2 1\n");
  EXPECT_EQ(On({"cf-cond", "--type", "6", "--comp", "4", "there"}).out, "1\nextra=\n");
  EXPECT_EQ(On({"cf-cond", "--type", "6", "--comp", "5", "--not", "there"}).out, "1\nextra=\n");
  EXPECT_EQ(On({"cf-cond", "--type", "6", "--comp", "4", "--not", "there"}).out, "0\nextra=\n");
}

struct TAntivirusCase {
  const char* bits;
  const char* mask;
  const char* expected;
};

TEST_F(DeliveryToolContentFilters, AntivirusResultBits) {
  const TAntivirusCase cases[] = {
      {"0", "0", "0"},  {"1", "0", "1"},  {"3", "2", "1"},  {"3", "4", "0"},  {"9", "8", "1"},
      {"13", "6", "1"}, {"2", "2", "0"},  // not scanned
  };
  for (const TAntivirusCase& c : cases)
    EXPECT_EQ(On({"--ctx", std::string("avbits=") + c.bits, "cf-cond", "--type", "24", "--case", c.mask}).out,
              std::string(c.expected) + "\nextra=\n")
        << c.bits << " " << c.mask;
}

TEST_F(DeliveryToolContentFilters, QueryValuesAreBoundNeverSqlText) {
  std::string out;
  const std::string db = InstallArg() + "/q.db";
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/sqlite3", db,
                                     "CREATE TABLE t (s TEXT); INSERT INTO t VALUES ('Cheap WATCHES today');"},
                                    out),
            0)
      << out;
  const std::string condition = "SELECT count(*) FROM t WHERE s = '%%subject%%'";
  EXPECT_EQ(On({"db-query", "1", "q.db", condition}).out, "1\n");
  EXPECT_EQ(On({"cf-cond", "--expr", "11", "--extra", "q.db", condition}).out, "1\nextra=q.db\n");
  EXPECT_EQ(On({"db-query", "1", "q.db", "SELECT count(*) FROM t WHERE s = 'Re: %%subject%%'"}).out, "0\n");
  // A number outside quotes compares as a number (a text is greater than
  // every number): the message is small.
  EXPECT_EQ(On({"--ctx", "size=60", "db-query", "1", "q.db", "SELECT %%size%% > 500"}).out, "0\n");
  EXPECT_EQ(On({"--ctx", "size=60", "db-query", "1", "q.db", "SELECT %%size%% < 500"}).out, "1\n");

  // The subject that the text's own form (values put into the SQL) would turn
  // into a true condition: sqlite3 shows it.
  const std::string hostile = "nothing' OR '1'='1";
  ASSERT_EQ(testsupport::RunProgram(
                {"/usr/bin/sqlite3", db, "SELECT count(*) FROM t WHERE s = '" + hostile + "'"}, out),
            0);
  EXPECT_EQ(out, "1\n");
  Message(hostile);
  EXPECT_EQ(On({"db-query", "1", "q.db", condition}).out, "0\n");

  // An action stores the value as it is and nothing else runs.
  Message("x'); DROP TABLE t; --");
  EXPECT_EQ(On({"db-query", "0", "q.db", "INSERT INTO t VALUES ('%%subject%%')"}).out, "1\n");
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/sqlite3", db, "SELECT s FROM t ORDER BY rowid"}, out), 0);
  EXPECT_EQ(out, "Cheap WATCHES today\nx'); DROP TABLE t; --\n");

  // Without the back end: false.
  EXPECT_EQ(On({"--missing", "db.dll", "db-query", "1", "q.db", "SELECT 1"}).out, "0\n");
  EXPECT_EQ(On({"db-query", "2", "q.db", "SELECT 1"}).code, 2);
}

TEST_F(DeliveryToolContentFilters, BlockListZonesOfRblDat) {
  dnstest::Dnsmasq dns(work.path());
  ASSERT_TRUE(dns.ok()) << dns.error();
  WriteFile(Config("rbl.dat"), "# block lists\r\nbl.test,1\r\n");
  // The resolver takes its server from the stored settings.
  ASSERT_GE(SetText(40, dns.address()), 0);
  ASSERT_EQ(SaveConfig(), 0);
  auto rbl = [&](const std::string& peer) { return On({"--ctx", "peer=" + peer, "cf-cond", "--expr", "5"}).out; };
  EXPECT_EQ(rbl("127.0.0.2"), "1\nextra=Listed for testing\n");
  EXPECT_EQ(rbl("127.0.0.3"), "0\nextra=\n");
  EXPECT_EQ(rbl(""), "0\nextra=\n");
  WriteFile(Config("rbl.dat"), "bl.test;Blocked here\r\n");
  EXPECT_EQ(rbl("127.0.0.2"), "1\nextra=Blocked here\n");
  // Header type 19: the peer's reverse name, empty without one.
  EXPECT_EQ(On({"--ctx", "peer=192.0.2.11", "cf-cond", "--type", "19", "host.dns.test"}).out, "1\nextra=\n");
  EXPECT_EQ(On({"--ctx", "peer=192.0.2.99", "cf-cond", "--type", "19", "--comp", "0", ""}).out, "1\nextra=\n");
}

// The block-list conditions of one message's filters share its one DNS
// bound: four filters that each hold "the peer is NOT listed" over sixty
// zones that list nothing ask sixty questions each. Within one message
// the fourth is refused part way: its condition is unknown, so its NOT
// does not hold, the questions stop at the message's bound, and the log
// names the check once. Run as separate checks (no message), each filter
// keeps its own bound and all four hold, as before.
TEST_F(DeliveryToolContentFilters, BlockListConditionsShareTheMessagesDnsBound) {
  constexpr int kZones = 60;
  const int filters = kMessageDnsQueries / kZones + 1;
  dnstest::Dnsmasq dns(work.path(), {"--local=/zones.test/"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  std::string zones;
  for (int i = 0; i < kZones; ++i) zones += "z" + std::to_string(i) + ".zones.test,1\r\n";
  WriteFile(Config("rbl.dat"), zones);
  ASSERT_GE(SetText(40, dns.address()), 0);
  ASSERT_EQ(SaveConfig(), 0);
  std::string xml = "<CONTENTFILTER>";
  for (int i = 0; i < filters; ++i) xml += Filter(Condition("<LOGICALNOT>1</LOGICALNOT><EXPRESSION>5</EXPRESSION>"));
  work.Put("f.xml", xml + "</CONTENTFILTER>");
  int marks = 0;
  const auto asked = [&](const std::vector<std::string>& options) {
    const size_t since = dns.Queries().size();
    std::vector<std::string> args = {"cf-eval", work.Lx("f.xml")};
    args.insert(args.end(), options.begin(), options.end());
    const ToolResult r = On(args);
    TDnsQuery q;
    q.server = dns.address();
    const std::string mark = "mark" + std::to_string(++marks) + ".zones.test";
    q.QueryA(TestDnsBudget(), mark);
    std::vector<std::string> sent = dns.QueriesAfter(since, mark);
    if (!sent.empty()) sent.pop_back();
    return std::make_pair(r.out, sent.size());
  };
  std::string all, cut;
  for (int i = 0; i < filters; ++i) {
    all += std::to_string(i) + " 1\n";
    cut += std::to_string(i) + (i + 1 < filters ? " 1\n" : " 0\n");
  }
  // The server sees each name once a run: a repeat is answered within the
  // process, and counts in the bounds all the same.
  const auto [apart, apartAsked] = asked({});
  EXPECT_EQ(apart, all);
  EXPECT_EQ(apartAsked, size_t(kZones));
  const auto [one, oneAsked] = asked({"--message"});
  EXPECT_EQ(one, cut);
  EXPECT_EQ(oneAsked, size_t(kZones));
  const std::string logged = LogsWith("The DNS work of this message");
  EXPECT_NE(logged.find("the block list condition"), std::string::npos) << logged;
}

// The reverse name of the client, or the address of a host its list
// names, asked after the message's block-list conditions spent its DNS
// bound, is refused: the condition is unknown, so a negative comparison
// ("does not contain", "is not") on the empty name or the unmatched list
// never holds, as its NOT does not. Run as separate checks, the names are
// asked and the comparisons answer by them.
TEST_F(DeliveryToolContentFilters, AClientLookupRefusedAtTheMessagesBoundComparesToNothing) {
  constexpr int kZones = 60;
  const int spenders = kMessageDnsQueries / kZones + 1;
  dnstest::Dnsmasq dns(work.path(), {"--local=/zones.test/", "--local=/in-addr.arpa/",
                                     "--ptr-record=77.2.0.192.in-addr.arpa,mx.trusted.example",
                                     "--local=/trusted.example/", "--host-record=gate.trusted.example,192.0.2.77"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  std::string zones;
  for (int i = 0; i < kZones; ++i) zones += "z" + std::to_string(i) + ".zones.test,1\r\n";
  WriteFile(Config("rbl.dat"), zones);
  ASSERT_GE(SetText(40, dns.address()), 0);
  ASSERT_EQ(SaveConfig(), 0);
  struct Case {
    const char* fields;
    const char* apart;  // the answer with the name asked
  };
  const Case cases[] = {
      {"<HEADERTYPE>19</HEADERTYPE><CONTAINTYPE>5</CONTAINTYPE><CONTAIN>trusted</CONTAIN>", "0"},
      {"<HEADERTYPE>19</HEADERTYPE><CONTAINTYPE>1</CONTAINTYPE><CONTAIN>mx.trusted.example</CONTAIN>", "0"},
      {"<HEADERTYPE>19</HEADERTYPE><CONTAINTYPE>7</CONTAINTYPE><CONTAIN>.example</CONTAIN>", "0"},
      {"<HEADERTYPE>19</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>trusted</CONTAIN>", "1"},
      {"<LOGICALNOT>1</LOGICALNOT><HEADERTYPE>19</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>zzz</CONTAIN>", "1"},
      // The client's address against a list of hosts.
      {"<HEADERTYPE>15</HEADERTYPE><CONTAINTYPE>1</CONTAINTYPE><CONTAIN>gate.trusted.example</CONTAIN>", "0"},
      {"<HEADERTYPE>15</HEADERTYPE><CONTAINTYPE>0</CONTAINTYPE><CONTAIN>gate.trusted.example</CONTAIN>", "1"},
      {"<LOGICALNOT>1</LOGICALNOT><HEADERTYPE>15</HEADERTYPE><CONTAINTYPE>0</CONTAINTYPE>"
       "<CONTAIN>zzz.trusted.example</CONTAIN>",
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::string xml = "<CONTENTFILTER>";
    for (int i = 0; i < spenders; ++i) xml += Filter(Condition("<LOGICALNOT>1</LOGICALNOT><EXPRESSION>5</EXPRESSION>"));
    xml += Filter(Condition(c.fields));
    work.Put("f.xml", xml + "</CONTENTFILTER>");
    const std::string last = std::to_string(spenders) + " ";
    const std::string apart = On({"cf-eval", work.Lx("f.xml")}).out;
    EXPECT_NE(apart.find(last + c.apart + "\n"), std::string::npos) << apart;
    const std::string one = On({"cf-eval", work.Lx("f.xml"), "--message"}).out;
    EXPECT_NE(one.find(last + "0\n"), std::string::npos) << one;
  }
}

struct TListCase {
  std::vector<std::string> options;
  const char* text;
  const char* expected;
};

TEST_F(DeliveryToolContentFilters, GroupsAndListFilesMatch) {
  WriteFile(Config("groups.dat"), "[Staff]\r\nJoe@Local.test\r\n\r\n[Nets]\r\n192.0.2.*\r\n");
  WriteFile(Config("peers.txt"), "198.51.100.*\r\n192.0.2.0/24\r\n");
  const TListCase cases[] = {
      {{"--type", "10", "--comp", "12"}, "[Staff]", "1"},  // the sender, a group entry as a substring
      {{"--type", "10", "--comp", "13"}, "[Staff]", "0"},
      {{"--type", "10", "--comp", "12", "--case", "1"}, "[Staff]", "0"},  // case-sensitive
      {{"--type", "10", "--comp", "12"}, "[Nobody]", "0"},
      {{"--type", "15", "--comp", "12"}, "[Nets]", "1"},  // the peer, as an IP pattern
      {{"--type", "15", "--comp", "12"}, "peers.txt", "1"},
      {{"--type", "15", "--comp", "0"}, "192.0.2.0/24", "1"},
      {{"--type", "15", "--comp", "0"}, "198.51.100.*", "0"},
  };
  for (const TListCase& c : cases) {
    std::vector<std::string> args = {"--ctx", "sender=<joe@local.test>", "cf-cond"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.text);
    const ToolResult r = On(args);
    EXPECT_EQ(r.out, std::string(c.expected) + "\nextra=\n") << c.options[1] << " " << c.options[3] << " " << c.text
                                                              << r.err;
  }
}

TEST_F(DeliveryToolContentFilters, SenderRecipientAndFormatConditions) {
  AddJoe();
  struct {
    const char* sender;
    const char* rcpts;
    const char* flags;
    const char* list;
    const char* expected;
  } cases[] = {
      {"<joe@local.test>", "<a@remote.example>;", "0", "", "1"},  // local sender
      {"<ann@remote.example>", "<joe@local.test>;", "0", "", "0"},
      {"<ann@remote.example>", "<joe@local.test>;", "2", "", "1"},  // remote sender
      {"<ann@remote.example>", "<joe@local.test>;", "1", "", "1"},  // a local recipient
      {"<ann@remote.example>", "<joe@local.test>;<x@remote.example>;", "3", "", "1"},  // not all local
      {"<ann@remote.example>", "<joe@local.test>;", "3", "", "0"},
      {"<joe@local.test>", "", "12", "joe@local.test;amy@local.test", "1"},  // member
      {"<joe@local.test>", "", "4", "joe@local.test", "0"},                  // must not be a member
      {"<joe@local.test>", "", "12", "", "1"},  // an existing account
      {"<nobody@local.test>", "", "12", "", "0"},
      {"<ann@remote.example>", "<joe@local.test>;", "13", "local.test", "1"},  // a bare domain
  };
  for (const auto& c : cases) {
    const ToolResult r = On({"--ctx", std::string("sender=") + c.sender, "--ctx", std::string("rcpts=") + c.rcpts,
                             "cf-cond", "--expr", "6", "--size", c.flags, c.list});
    EXPECT_EQ(r.out, std::string(c.expected) + "\nextra=\n") << c.sender << " " << c.rcpts << " " << c.flags << " "
                                                              << c.list << r.err;
  }
  // Header type 32: flags and list in the condition text.
  EXPECT_EQ(On({"--ctx", "sender=<joe@local.test>", "cf-cond", "--type", "32", "12;joe@local.test"}).out,
            "1\nextra=\n");
  EXPECT_EQ(On({"--ctx", "sender=<joe@local.test>", "cf-cond", "--type", "32", "--comp", "1", "12;joe@local.test"})
                .out,
            "0\nextra=\n");

  // The message format tests: a NUL byte, Ctrl-Z.
  work.Put("m.eml", std::string("Subject: x\r\n\r\nnul \0 byte\r\n", 26));
  EXPECT_EQ(On({"cf-cond", "--expr", "7", "--case", "8"}).out, "1\nextra=\n");
  EXPECT_EQ(On({"cf-cond", "--expr", "7", "--case", "4"}).out, "0\nextra=\n");
}

}  // namespace delivery_tool_content_filters_test
