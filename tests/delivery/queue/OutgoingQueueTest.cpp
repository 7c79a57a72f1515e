// Outgoing queue files: the bytes of a file (and a Python reader of the
// format with its email parser on the message part), the grouping of
// recipients into files, source routes, deferred delivery under a fixed
// zone, the dial-up trigger and the SMTP service's notice against the fake
// service host, the antispam drop, DKIM once, SRS, statistics, the mends
// (a copy error, line breaks in items and senders, routes that differ),
// retry names and queue counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/OutgoingQueue.h"
#include "delivery/statistics/UserStatistics.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"

namespace outgoing_queue_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using L = TSMTPConnectionLayout;

// Every line ends in CRLF and there is no end-of-data line. Several tests lean on details: the
// size identifies the write to fail in FailMessageWrite, "Received:" as the first header keeps
// ToLines from running into the message's own "To: " header, and the subject "hello" is matched by
// a dial-up header line.
constexpr char kMessage[] =
    "Received: from a by b\r\nFrom: Ann <ann@example.test>\r\nTo: bob@far.test\r\nSubject: hello\r\n\r\nbody line\r\n";

// Shared ground of the queue tests: an installation folder, one message file and a context c_ that
// already names that file, its sender and its size. A test changes c_ and settings, calls Place
// and reads the resulting files back. Changes to c_ last through the whole test, so a later Place
// sees what an earlier step set.
class OutgoingQueue : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    oldTimeout_ = SetServicePipeTimeoutForTest(120000);  // the fake answers long before; only a hang waits it out
    dir.Put("message.eml", kMessage);
    c_.Set(L::kMessageFile, dir.Sys("message.eml"));
    c_.Set(L::kSender, "<ann@example.test>");
    // The array's size counts the closing NUL, which is not in the file, so one is taken off.
    c_.Set(L::kMessageSize, int32_t(sizeof(kMessage) - 1));
  }
  // The timeout, the spam folder and the statistics hook are process-wide, so they are put back
  // here; otherwise the next test in the same run would start with this one's values.
  void TearDown() override {
    SetServicePipeTimeoutForTest(oldTimeout_);
    SetSpamDir("");
    SetAddUserStatisticsForTest(nullptr);
    InstallationTest::TearDown();
  }

  // A failed assertion in here returns from this helper alone; the test is marked as failed but
  // its remaining lines still run.
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // Places the list; the files placed, in order.
  std::vector<std::string> Place(const std::string& list, bool expected = true) {
    std::vector<std::string> placed;
    // The third argument is empty here; a test that wants statistics counted under another address
    // calls PlaceInOutgoingQueue itself. The check does not stop the test, so the caller still
    // gets the files of a call that answered unexpectedly.
    EXPECT_EQ(PlaceInOutgoingQueue(c_, list, "", &placed), expected) << list;
    return placed;
  }

  // rfind with a start position of 0 can match at the very beginning and nowhere else, which makes
  // it a prefix test that does not scan the whole file.
  static bool StartsWith(const std::string& file, const std::string& head) {
    return testsupport::ReadWholeFile(LinuxForm(file)).rfind(head, 0) == 0;
  }

  // The "To: " values of a queue file.
  static std::vector<std::string> ToLines(const std::string& file) {
    std::vector<std::string> out;
    const std::string text = testsupport::ReadWholeFile(LinuxForm(file));
    // The first "To: " has to begin a line; if the first hit lies inside a line the loop ends and
    // the answer is empty.
    for (size_t at = text.find("To: "); at != std::string::npos && (at == 0 || text[at - 1] == '\n');
         at = text.find("To: ", at)) {
      const size_t end = text.find("\r\n", at);
      out.push_back(text.substr(at + 4, end - at - 4));
      at = end + 2;
      if (text.compare(at, 4, "To: ") != 0) break;
    }
    return out;
  }

  // The files of a folder of the installation (names only, without the
  // folder-size file), sorted.
  std::vector<std::string> FilesIn(const std::string& rel) const {
    std::vector<std::string> names;
    // With an error code the iterator of a missing folder is simply at its end, so a folder that
    // was not created yet reads as empty instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.Lx(rel), ec))
      if (e.is_regular_file() && e.path().filename() != "size.dat") names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Signing replaces the message file named in here, so a test that places twice works on the
  // signed file from then on.
  TSMTPConnection c_;
  int64_t oldTimeout_ = 0;
};

// ---- The bytes of a file --------------------------------------------------

// A reader of the queue file format, written from its table: header lines
// in their order, each under its name, then the "To: " lines, then the
// message, parsed by Python's email package.
constexpr char kPythonReader[] = R"PY(
import sys, json, email, email.policy
data = open(sys.argv[1], 'rb').read()
names = [b'ListFile: ', b'EnvID: ', b'Ret: ', b'MsgID: ', b'OrigMsgID: ', b'Host: ', b'Flags: ', b'From: ']
out, pos, order = {}, 0, 0
def line():
    global pos
    end = data.index(b'\r\n', pos)
    text = data[pos:end]
    pos = end + 2
    return text
while True:
    start = pos
    text = line()
    hit = [n for n in names[order:] if text.startswith(n)]
    if not hit:
        raise SystemExit('unexpected line %r' % text)
    order = names.index(hit[0]) + 1
    out[hit[0][:-2].decode()] = text[len(hit[0]):].decode()
    if hit[0] == b'From: ':
        break
to = []
while data.startswith(b'To: ', pos):
    to.append(line()[4:].decode())
out['To'] = to
msg = email.message_from_bytes(data[pos:], policy=email.policy.compat32)
out['Subject'] = msg['Subject']
out['MessageTo'] = msg['To']
out['Body'] = msg.get_payload()
print(json.dumps(out, sort_keys=True))
)PY";

// All optional context fields are filled at once, so the comparison fixes both the order of the
// header lines and the exact text of the file.
TEST_F(OutgoingQueue, FileHoldsEveryHeaderLineInTableOrderThenTheMessage) {
  c_.Set(L::kListMessage, true);
  c_.Set(L::kListFile, "lists\\team.txt");
  c_.Set(L::kDsnEnvelopeId, "env-1");
  c_.Set(L::kDsnReturn, "HDRS");
  c_.Set(L::kMessageId, "ABC12345");
  c_.Set(L::kOriginalMessageId, "XYZ00001");
  c_.Set(L::kRelay, true);
  c_.Set(L::kRelayHost, "smarthost.test");
  c_.Set(L::kQueueFlags, int32_t(-7));
  // The second item has a blank after its ";" neighbour and one before its own ";". Both are
  // trimmed in the file, while the text after the address is kept on its "To: " line.
  const auto placed = Place("<bob@far.test>; <u@far.test> NOTIFY=SUCCESS,FAILURE ;");
  ASSERT_EQ(placed.size(), 1u);
  const std::string expected =
      "ListFile: lists\\team.txt\r\nEnvID: env-1\r\nRet: HDRS\r\nMsgID: ABC12345\r\nOrigMsgID: XYZ00001\r\n"
      "Host: smarthost.test\r\nFlags: -7\r\nFrom: <ann@example.test>\r\nTo: <bob@far.test>\r\n"
      "To: <u@far.test> NOTIFY=SUCCESS,FAILURE\r\n" +
      std::string(kMessage);
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(placed[0])), expected);
  EXPECT_EQ(placed[0].rfind(GetOutgoingQueueDir(), 0), 0u) << placed[0];
  EXPECT_EQ(placed[0].substr(placed[0].size() - 4), ".tmp");
  EXPECT_EQ(FilesIn("mail/_outgoing").size(), 1u) << "no .tm$ left behind";

  // The same file goes through a reader that shares no code with the queue. It stops with an error
  // on a header line that is unknown or out of order. Its JSON has sorted keys, so the output can
  // be compared as plain text.
  const std::string json = deliverytest::RunPython(kPythonReader, {LinuxForm(placed[0])});
  EXPECT_EQ(json,
            "{\"Body\": \"body line\\r\\n\", \"EnvID\": \"env-1\", \"Flags\": \"-7\", \"From\": \"<ann@example.test>\", "
            "\"Host\": \"smarthost.test\", \"ListFile\": \"lists\\\\team.txt\", \"MessageTo\": \"bob@far.test\", "
            "\"MsgID\": \"ABC12345\", \"OrigMsgID\": \"XYZ00001\", \"Ret\": \"HDRS\", \"Subject\": \"hello\", "
            "\"To\": [\"<bob@far.test>\", \"<u@far.test> NOTIFY=SUCCESS,FAILURE\"]}\n");
}

// The message file is appended as it stands: one that ends with its
// end-of-data line gives a queue file that ends with it too, one without
// gives one without; a "." line with lines after it stays body text.
TEST_F(OutgoingQueue, QueueFileEndsWithTheMessageFilesEndLine) {
  const std::string head = "From: <ann@example.test>\r\nTo: <bob@far.test>\r\n";
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"with its end line", std::string(kMessage) + ".\r\n"},
      {"without", kMessage},
      {"a stuffed body dot, then its end line", std::string(kMessage) + "..\r\nmore\r\n.\r\n"},
  };
  // In the stuffed case the body line ".." is expected with both dots: queueing copies the bytes
  // and does not undo dot stuffing, which would change the meaning of a "." line for whoever sends
  // the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Put("message.eml", c.message);
    const auto placed = Place("<bob@far.test>;");
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(placed[0])), head + c.message);
    fs::remove(LinuxForm(placed[0]));
  }
}

// The list has no closing ";" here, so the last item also has to be taken at the end of the text.
TEST_F(OutgoingQueue, ContextWithoutOptionalFieldsStartsWithFrom) {
  const auto placed = Place("<bob@far.test>");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(placed[0])),
            "From: <ann@example.test>\r\nTo: <bob@far.test>\r\n" + std::string(kMessage));
  // The list flag alone writes an empty list file name; the relay flag an
  // empty host.
  c_.Set(L::kListMessage, true);
  c_.Set(L::kRelay, true);
  const auto again = Place("<bob@far.test>;");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(StartsWith(again[0], "ListFile: \r\nHost: \r\nFrom: <ann@example.test>\r\nTo: <bob@far.test>\r\n"));
}

// ---- Grouping ---------------------------------------------------------------

struct TGroupCase {
  const char* what;
  // With "1" a file collects recipients of its first item's domain from anywhere in the list; with
  // "0" it takes the items that follow in list order.
  const char* group;   // setting 41
  // The largest number of recipients in one file, the first one included, unless the exceptions
  // file has a usable count for the domain.
  const char* perFile; // setting 421
  const char* limits;  // smtplimitsexceptions.dat, nullptr: none
  const char* list;
  std::vector<std::vector<std::string>> files;  // the To values of each file, in order
};

const TGroupCase kGroupCases[] = {
    {"one domain, 100 a file", "1", "100", nullptr, "<a@x.test>;<b@x.test>;<c@x.test>;",
     {{"<a@x.test>", "<b@x.test>", "<c@x.test>"}}},
    {"one a file", "1", "1", nullptr, "<a@x.test>;<b@x.test>;<c@x.test>;",
     {{"<a@x.test>"}, {"<b@x.test>"}, {"<c@x.test>"}}},
    {"by domain", "1", "100", nullptr, "<a@x.test>;<b@y.test>;<c@x.test>;",
     {{"<a@x.test>", "<c@x.test>"}, {"<b@y.test>"}}},
    {"in list order, two a file", "0", "2", nullptr, "<a@x.test>;<b@y.test>;<c@x.test>;",
     {{"<a@x.test>", "<b@y.test>"}, {"<c@x.test>"}}},
    // The first occurrence of "@x.test" is in "@x.test.org": it does not
    // count, and no one else joins a's file.
    {"a longer domain stops the search", "1", "100", nullptr, "<a@x.test>;<b@x.test.org>;<c@x.test>;",
     {{"<a@x.test>"}, {"<b@x.test.org>"}, {"<c@x.test>"}}},
    // Blank, ">" or the end of the list after the domain count.
    {"blank and list end count", "1", "100", nullptr,
     "<a@x.test> NOTIFY=NEVER;<b@y.test>;c@x.test NOTIFY=NEVER;d@x.test",
     {{"<a@x.test> NOTIFY=NEVER", "c@x.test NOTIFY=NEVER", "d@x.test"}, {"<b@y.test>"}}},
    // The domain is compared as written in the list: upper case differs.
    {"case of the list", "1", "100", nullptr, "<a@x.test>;<b@X.TEST>;",
     {{"<a@x.test>"}, {"<b@X.TEST>"}}},
    {"exception of the domain", "1", "100", "y.test:5\r\nx.test:2\r\n",
     "<a@x.test>;<b@x.test>;<c@x.test>;", {{"<a@x.test>", "<b@x.test>"}, {"<c@x.test>"}}},
    // The first line of the domain ends the search: its zero leaves 421.
    {"a zero count keeps the setting", "1", "100", "x.test:0\r\nx.test:1\r\n",
     "<a@x.test>;<b@x.test>;", {{"<a@x.test>", "<b@x.test>"}}},
    {"the count read as far as it is a number", "1", "100", "x.test:1abc\r\n", "<a@x.test>;<b@x.test>;",
     {{"<a@x.test>"}, {"<b@x.test>"}}},
    {"the domain compared exactly", "1", "100", "X.test:1\r\n x.test :1\r\n", "<a@x.test>;<b@x.test>;",
     {{"<a@x.test>"}, {"<b@x.test>"}}},
    {"empty items and addresses skipped", "0", "100", nullptr, ";; <> ;<a@x.test>;;",
     {{"<a@x.test>"}}},
};

TEST_F(OutgoingQueue, RecipientsAreGroupedIntoFiles) {
  for (const TGroupCase& g : kGroupCases) {
    SCOPED_TRACE(g.what);
    Set(41, g.group);
    Set(421, g.perFile);
    // The exceptions file of the previous case would otherwise still apply to a case that has
    // none.
    fs::remove(dir.Lx("config/smtplimitsexceptions.dat"));
    if (g.limits) dir.Put("config/smtplimitsexceptions.dat", g.limits);
    const auto placed = Place(g.list);
    std::vector<std::vector<std::string>> files;
    // The files of earlier cases remain in the queue folder; going by the names this call returned
    // keeps them out of the comparison.
    for (const std::string& f : placed) files.push_back(ToLines(f));
    EXPECT_EQ(files, g.files);
  }
}

// The grouping as the list text is searched: the first item, then while
// the file has room the first occurrence of "@" + domain in what is left of
// the text, counting only before a blank, ";", ">" or the end. Written on
// the text itself, the way the rule reads, to check the indexed search.
std::vector<std::vector<std::string>> ReferenceGrouping(std::string list, size_t perFile) {
  // Each pass takes the first item off the list, then moves matching items out of the remaining
  // text into the same file until the file is full or the search ends. Since matched items are
  // erased from the text, no recipient lands in two files.
  std::vector<std::vector<std::string>> files;
  // Blanks and control characters count as space. The cast to an unsigned byte matters: a signed
  // char of 128 or more would be negative and be trimmed as well.
  auto trim = [](std::string t) {
    while (!t.empty() && uint8_t(t.front()) <= 32) t.erase(0, 1);
    while (!t.empty() && uint8_t(t.back()) <= 32) t.pop_back();
    return t;
  };
  while (!trim(list).empty()) {
    const size_t semi = list.find(';');
    const std::string item = trim(list.substr(0, semi));
    list = semi == std::string::npos ? "" : list.substr(semi + 1);
    const size_t lt = item.rfind('<');
    const std::string bare = item.substr(lt + 1, item.find('>', lt) - lt - 1);
    // An item such as "<>" has nothing between its brackets and opens no file.
    if (bare.empty()) continue;
    std::string domain = bare.substr(bare.find('@') + 1);
    std::transform(domain.begin(), domain.end(), domain.begin(), [](char c) { return char(std::tolower(c)); });
    std::vector<std::string> file{item};
    while (file.size() < perFile) {
      const size_t at = list.find("@" + domain);
      if (at == std::string::npos) break;
      const size_t after = at + 1 + domain.size();
      // A hit followed by another character ends the search for this file; it does not move on to
      // the next hit. Looking for "@x.test" and finding "@x.test.org" stops at the ".", even if a
      // true x.test recipient comes later.
      if (after < list.size() && list[after] != ' ' && list[after] != ';' && list[after] != '>') break;
      // The hit lies in the middle of an item, so the item's bounds are the ";" before it and the
      // ";" after it, or the ends of the text where there is none.
      const size_t begin = list.rfind(';', at) == std::string::npos ? 0 : list.rfind(';', at) + 1;
      const size_t end = list.find(';', at);
      file.push_back(trim(list.substr(begin, (end == std::string::npos ? list.size() : end) - begin)));
      // The item's own ";" goes with it, which keeps the remaining text a well-formed list. For
      // the last item there is no ";" and the rest of the text is cut.
      list.erase(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
    }
    files.push_back(file);
  }
  return files;
}

// Lists made by a small generator are placed and compared with ReferenceGrouping, which covers
// mixtures of domains, brackets, parameters and file sizes that the table of cases does not spell
// out.
TEST_F(OutgoingQueue, GroupingByDomainAgreesWithASearchOfTheListText) {
  // The names are close to each other on purpose of the search: "x.tes" is the beginning of
  // "x.test", which is the beginning of "x.test.org"; "xx.test" ends like "x.test" but differs
  // right after the "@"; "X.Test" differs in case alone.
  const char* domains[] = {"x.test", "x.test.org", "X.Test", "y.test", "xx.test", "x.tes"};
  // A fixed seed gives the same lists in every run, so a failure can be repeated. The trace below
  // prints the list and the count that led to it.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat after very few
    // steps.
    return (seed >> 16) % n;
  };
  Set(41, "1");
  for (int round = 0; round < 25; ++round) {
    std::string list;
    for (int i = 0, n = 1 + int(next(12)); i < n; ++i) {
      std::string address = "u" + std::to_string(i) + "@" + domains[next(6)];
      // About one item in four has no brackets but carries blanks and a parameter; the next line
      // may add a second parameter to either form.
      list += next(4) == 0 ? " " + address + " NOTIFY=NEVER " : "<" + address + ">";
      if (next(5) == 0) list += " NOTIFY=SUCCESS";
      list += ";";
    }
    // Dropping the last ";" in some rounds lets a domain end at the end of the text as well as
    // before a separator.
    if (next(2)) list.pop_back();
    const size_t perFile = 1 + next(4);
    Set(421, std::to_string(perFile));
    SCOPED_TRACE(list + " / " + std::to_string(perFile));
    std::vector<std::vector<std::string>> files;
    for (const std::string& f : Place(list)) files.push_back(ToLines(f));
    EXPECT_EQ(files, ReferenceGrouping(list, perFile));
  }
}

TEST_F(OutgoingQueue, RecipientsPerFileReadsTheFirstLineOfTheDomain) {
  Set(421, "7");
  EXPECT_EQ(GetRecipientsPerFile("x.test"), 7) << "no file";
  // The lines cover the edge cases: b.test has no ":" and leaves the setting's 7, " 12 " is read
  // without its blanks, the second c.test line is not reached, and ":9" belongs to the empty
  // domain. A.test finds nothing because case counts.
  dir.Put("config/smtplimitsexceptions.dat", "a.test:3\r\nb.test\r\nc.test: 12 \r\nc.test:4\r\n:9\r\n");
  EXPECT_EQ(GetRecipientsPerFile("a.test"), 3);
  EXPECT_EQ(GetRecipientsPerFile("b.test"), 7);
  EXPECT_EQ(GetRecipientsPerFile("c.test"), 12);
  EXPECT_EQ(GetRecipientsPerFile(""), 9);
  EXPECT_EQ(GetRecipientsPerFile("A.test"), 7);
}

// ---- Source routes ------------------------------------------------------------

struct TRouteCase {
  const char* item;
  // Whether the item is a source route. If not, SplitSourceRoute has to leave both the item and
  // the caller's host text as they were.
  bool applies;
  const char* host;
  // The item after the call. When a route applied, this is the remaining address in angle
  // brackets, without what followed the closing bracket.
  const char* result;
};

const TRouteCase kRouteCases[] = {
    {"<@relay:user@domain>", true, "relay", "<user@domain>"},
    {"@[10.0.0.1#2525]:user@domain", true, "10.0.0.1:2525", "<user@domain>"},
    {"@a,@b:user@domain", true, "a", "<@b:user@domain>"},
    {"<@ a.test :u@d.test> NOTIFY=NEVER", true, "a.test", "<u@d.test>"},
    // A blank before the first ",": ":" separates.
    {"<@a b,c:u@d>", true, "a b,c", "<u@d>"},
    {"<user@domain>", false, "", "<user@domain>"},
    {"user@domain", false, "", "user@domain"},
    {"@relay", false, "", "@relay"},
    {"", false, "", ""},
    {"<@relay> x:y", false, "", "<@relay> x:y"},
    {"<", false, "", "<"},
};

TEST_F(OutgoingQueue, SourceRoutesSplitIntoHostAndAddress) {
  for (const TRouteCase& r : kRouteCases) {
    SCOPED_TRACE(r.item);
    // The marker text shows whether the function wrote to the host at all; an empty start value
    // could not tell that from an empty result.
    std::string item = r.item, host = "unchanged";
    EXPECT_EQ(SplitSourceRoute(item, host), r.applies);
    EXPECT_EQ(item, r.result);
    EXPECT_EQ(host, r.applies ? r.host : "unchanged");
  }
}

// Both sources of a "Host: " line are present. The expected head has the route's host in that line
// and no trace of the relay host.
TEST_F(OutgoingQueue, SourceRouteHostWinsOverTheRelayHost) {
  c_.Set(L::kRelay, true);
  c_.Set(L::kRelayHost, "smarthost.test");
  const auto placed = Place("@[10.0.0.1#2525]:user@domain.test;");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(StartsWith(placed[0], "Host: 10.0.0.1:2525\r\nFrom: <ann@example.test>\r\nTo: <user@domain.test>\r\n"));
}

// Mend: a file has one "Host: " line, so only recipients on the first
// item's route join it.
TEST_F(OutgoingQueue, OnlyRecipientsOnTheSameRouteShareAFile) {
  // List order and room for ten would put all four recipients into one file, so every split seen
  // here comes from the routes.
  Set(41, "0");
  Set(421, "10");
  const auto placed = Place("<a@x.test>;<@r1:b@x.test>;<@R1:c@y.test>;<d@x.test>;");
  std::vector<std::vector<std::string>> files;
  for (const std::string& f : placed) files.push_back(ToLines(f));
  // r1 and R1 count as the same route. The last item has no route, like the first, but still gets
  // its own file: joining stops at the first item with a different route instead of looking past
  // it.
  EXPECT_EQ(files, (std::vector<std::vector<std::string>>{
                       {"<a@x.test>"}, {"<b@x.test>", "<c@y.test>"}, {"<d@x.test>"}}));
  ASSERT_EQ(placed.size(), 3u);
  // The host is written in the spelling of the file's first item.
  EXPECT_TRUE(StartsWith(placed[1], "Host: r1\r\nFrom: "));
}

// ---- Deferred delivery ----------------------------------------------------------

class OutgoingQueueDeferred : public OutgoingQueue {
protected:
  void SetUp() override {
    OutgoingQueue::SetUp();
    // The C library keeps the zone it has read, so it has to be told to read TZ again after the
    // variable changed. The variable itself was set when the member tz_ was built, before SetUp
    // runs.
    tzset();
  }
  void TearDown() override {
    OutgoingQueue::TearDown();
    // The old zone variable must be back before tzset reads it; the other way round, later tests
    // would keep running in this zone.
    tz_.reset();
    tzset();
  }
  // Uses a context of its own that holds nothing but the message file, so the answer can come from
  // the header line alone.
  platform::TDateTime Deferred(const std::string& value) {
    dir.Put("deferred.eml", "Deferred-Delivery: " + value + "\r\nSubject: s\r\n\r\nx\r\n");
    TSMTPConnection c;
    c.Set(L::kMessageFile, dir.Sys("deferred.eml"));
    return GetDeferredDeliveryTime(c);
  }
  static platform::TDateTime Local(int y, int mo, int d, int h, int mi, int s) {
    platform::DateParts p;
    p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s;
    platform::TDateTime t = 0;
    EXPECT_TRUE(platform::TryEncodeDateTime(p, t));
    return t;
  }
  // Held by pointer so that TearDown can restore the variable at a chosen moment, before its
  // tzset.
  std::unique_ptr<testsupport::ScopedEnv> tz_ = std::make_unique<testsupport::ScopedEnv>("TZ", "America/New_York");
};

TEST_F(OutgoingQueueDeferred, DateIsReadAsLocalTimeWithoutWeekdayAndZone) {
  const platform::TDateTime example = Local(2025, 2, 3, 10, 30, 0);
  // The "+0100" is not applied: 10:30:00 stays 10:30:00 in the local zone, just as without a zone
  // or with "EST".
  EXPECT_EQ(Deferred("Mon, 3 Feb 25 10:30:00 +0100"), example);
  EXPECT_EQ(Deferred("3 Feb 2025 10:30:00"), example);
  EXPECT_EQ(Deferred("  3  feb 25 10:30:00 EST"), example);
  // Years below 1000 are counted from 2000 here: 25 gives 2025 and 999 gives 2999.
  EXPECT_EQ(Deferred("3 Foo 999 1:2:3"), Local(2999, 1, 3, 1, 2, 3)) << "unknown month is January";
  // Anything that does not give a full, existing date and time answers 0: missing parts, no
  // seconds, a day the month does not have, hour 25, a letter inside a number, or a year too large
  // to read.
  for (const char* bad : {"", "Mon, ", "3 Feb 25", "3 Feb 25 10:30", "x Feb 25 10:30:00", "31 Feb 25 10:30:00",
                          "3 Feb 25 25:00:00", "3 Feb 25 10:30:0x", "3 Feb 99999999999 10:30:00"})
    EXPECT_EQ(Deferred(bad), 0.0) << bad;
  TSMTPConnection none;
  none.Set(L::kMessageFile, dir.Sys("missing.eml"));
  EXPECT_EQ(GetDeferredDeliveryTime(none), 0.0);
}

TEST_F(OutgoingQueueDeferred, DeferredMessageLandsInTheRetryFolderWithItsDueTime) {
  dir.Put("message.eml", "Deferred-Delivery: Mon, 3 Feb 25 10:30:00 +0100\r\n" + std::string(kMessage));
  Set(89, "0");
  auto placed = Place("<bob@far.test>;");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].rfind(GetOutgoingQueueDir(), 0), 0u) << "89 off: queued at once";
  // The retry folder lies inside the outgoing folder, so the prefix check above would pass for a
  // deferred file too; this check tells the two apart.
  EXPECT_EQ(placed[0].find(GetRetryQueueDir()), std::string::npos);

  Set(89, "1");
  placed = Place("<bob@far.test>;");
  ASSERT_EQ(placed.size(), 1u);
  const std::string due = std::to_string(platform::DateTimeToDos(Local(2025, 2, 3, 10, 30, 0)));
  EXPECT_EQ(placed[0].rfind(GetRetryQueueDir(), 0), 0u) << placed[0];
  // The name ends in the due time as a DOS date-time number, then "_1" for the first attempt. No
  // separate record of the schedule is looked for in this test.
  EXPECT_NE(placed[0].find("-" + due + "_1.tmp"), std::string::npos) << placed[0];
  EXPECT_EQ(FilesIn("mail/_outgoing/retry").size(), 1u);
}

// ---- Retry names and queue counts -------------------------------------------------

TEST_F(OutgoingQueue, RetryNamesCarryTheDueTimeAndAttempt) {
  platform::DateParts p;
  p.year = 2025, p.month = 2, p.day = 3, p.hour = 10, p.minute = 30;
  platform::TDateTime when = 0;
  ASSERT_TRUE(platform::TryEncodeDateTime(p, when));
  const std::string d = std::to_string(platform::DateTimeToDos(when));
  const std::string retry = GetRetryQueueDir();
  struct Row {
    const char* name;
    int attempt;
    // True keeps the file in its own folder; false moves the name into the retry folder.
    bool keep;
    std::string result;
  } rows[] = {
      {"\\q\\x1-123_1.tmp", 2, false, retry + "x1-" + d + "_2.tmp"},
      {"\\q\\x1.tmp", 1, false, retry + "x1-" + d + "_1.tmp"},
      {"x1.tmp", 1, true, "x1-" + d + "_1.tmp"},
      {"\\q\\a-b.c-d.tmp", 3, true, "\\q\\a-" + d + "_3.c-d.tmp"},
      {"\\q\\a.b-c", 3, true, "\\q\\a-" + d + "_3.b-c"},
      {"\\q\\noext", 4, true, "\\q\\noext-" + d + "_4"},
  };
  // The schedule replaces the text from the first "-" up to the next ".", or is put in before the
  // first "." when no "-" comes earlier. So "x1-123_1.tmp" loses its old "-123_1", "a-b.c-d.tmp"
  // loses "-b" but keeps ".c-d.tmp", and "noext" gets the schedule at its end.
  for (const Row& r : rows) {
    std::string name = r.name;
    SetQueueFileSchedule(name, r.attempt, r.keep, when);
    EXPECT_EQ(name, r.result) << r.name;
  }
  EXPECT_TRUE(fs::is_directory(LinuxForm(retry))) << "the folder is created";
  // A time that is no DOS date-time takes now.
  std::string name = dir.Sys("q/x.tmp");
  // The time is read before and after the call because the clock may step in between; the stamp
  // has to equal one of the two readings.
  const platform::TDosDateTime before = platform::NowDos();
  SetQueueFileSchedule(name, 1, true, 0);
  const platform::TDosDateTime after = platform::NowDos();
  const std::string file = name.substr(name.rfind('\\') + 1);
  // The file name begins with "x-", so the stamp starts at the third character and runs to the "_"
  // before the attempt.
  const std::string stamp = file.substr(2, file.find('_') - 2);
  EXPECT_TRUE(stamp == std::to_string(before) || stamp == std::to_string(after)) << name;
  EXPECT_TRUE(fs::is_directory(dir.Lx("q")));
}

TEST_F(OutgoingQueue, QueueCountsFilesNotFolders) {
  EXPECT_EQ(CountQueueFiles(dir.Sys("queue/"), false), 0) << "missing folder";
  dir.Put("queue/a.tmp", "");
  dir.Put("queue/b.TMP", "");
  dir.Put("queue/c.tm$", "");
  dir.Put("queue/d.tmp.x", "");
  // A folder whose name ends like a queue file must not be taken for one; it is left alone with
  // the answer 0 at the end of the test.
  fs::create_directories(dir.Lx("queue/folder.tmp"));
  EXPECT_EQ(CountQueueFiles(dir.Sys("queue/"), false), 2);
  // With true the answer says whether there is a file at all: 1, although two match.
  EXPECT_EQ(CountQueueFiles(dir.Sys("queue/"), true), 1);
  fs::remove(dir.Lx("queue/a.tmp"));
  fs::remove(dir.Lx("queue/b.TMP"));
  EXPECT_EQ(CountQueueFiles(dir.Sys("queue/"), true), 0) << "the folder does not count";
}

// ---- The services ---------------------------------------------------------------

class OutgoingQueueServices : public OutgoingQueue {
protected:
  // The run folder has to exist and be named in the environment before the code under test looks
  // for a service. A fake host that did not start ends the test here, as later waits for its
  // commands would have nothing to receive.
  void SetUp() override {
    OutgoingQueue::SetUp();
    run_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_RUNDIR", dir.Lx("run"));
    fs::create_directories(dir.Lx("run"));
    fake_ = std::make_unique<testsupport::FakeService>(dir.Lx("run"),
                                                        std::vector<std::string>{"HalvorenSMTP", "HalvorenControl"});
    ASSERT_TRUE(fake_->Started()) << fake_->Error();
  }
  void TearDown() override {
    fake_.reset();
    run_.reset();
    OutgoingQueue::TearDown();
  }
  // The commands the fake host received once n have come (a short wait
  // lets any further one show up).
  std::vector<std::string> Commands(size_t n) { return fake_->WaitForLines(n); }

  std::unique_ptr<testsupport::ScopedEnv> run_;
  std::unique_ptr<testsupport::FakeService> fake_;
};

TEST_F(OutgoingQueueServices, SmtpServiceIsToldAlsoWhenNothingWasQueued) {
  // An empty list is a success, and the caller may pass no vector for the placed files.
  EXPECT_TRUE(PlaceInOutgoingQueue(c_, "", "", nullptr));
  EXPECT_EQ(Commands(1), std::vector<std::string>{"HalvorenSMTP post 1536 0 0"});
}

TEST_F(OutgoingQueueServices, DialUpByForceCountOrHeaderLine) {
  EXPECT_TRUE(TriggerDialUp("", true));
  EXPECT_EQ(Commands(1), std::vector<std::string>{"HalvorenControl post 1290 0 0"});

  // Count: outgoing plus retry ".tmp" files against setting 104.
  Set(104, "3");
  dir.Put("mail/_outgoing/a.tmp", "");
  dir.Put("mail/_outgoing/retry/b.tmp", "");
  // One file in the outgoing folder and one in retry make two, which is below the setting's 3. The
  // third file, added next, reaches it.
  EXPECT_FALSE(TriggerDialUp("", false));
  dir.Put("mail/_outgoing/retry/c.tmp", "");
  EXPECT_TRUE(TriggerDialUp("", false));
  Set(104, "0");
  EXPECT_FALSE(TriggerDialUp("", false)) << "104 at 0 is off";

  // Header lines: compared trimmed and without case, up to the first empty line.
  dir.Put("queued.tmp", "From: <a@b>\r\nTo: <c@d>\r\n  X-Dial:  NOW \r\n\r\nX-Late: 1\r\n");
  Set(112, "1");
  EXPECT_FALSE(TriggerDialUp(dir.Sys("queued.tmp"), false)) << "no dialheader.dat";
  dir.Put("config/dialheader.dat", "# lines that dial\r\nx-late: 1\r\n");
  EXPECT_FALSE(TriggerDialUp(dir.Sys("queued.tmp"), false)) << "after the empty line";
  // The comment after "#" is cut off, then both sides are trimmed and compared without case:
  // "X-DIAL:  now" meets "X-Dial:  NOW". The "x-late: 1" line above it cannot match, as that
  // header stands after the empty line.
  dir.Put("config/dialheader.dat", "x-late: 1\r\nX-DIAL:  now   # comment\r\n");
  EXPECT_TRUE(TriggerDialUp(dir.Sys("queued.tmp"), false));
  EXPECT_FALSE(TriggerDialUp(dir.Sys("missing.tmp"), false));
  Set(112, "0");
  EXPECT_FALSE(TriggerDialUp(dir.Sys("queued.tmp"), false));
  // One command for the forced call, one for the count and one for the header line. The calls that
  // answered false sent nothing.
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"HalvorenControl post 1290 0 0", "HalvorenControl post 1290 0 0",
                                                   "HalvorenControl post 1290 0 0"}));
}

TEST_F(OutgoingQueueServices, PlacementDialsUpWithTheLastFileInDialUpMode) {
  // This line is found in the queue file itself: the message's headers follow directly on the
  // "From: " and "To: " lines, so its "Subject: hello" comes before the first empty line.
  dir.Put("config/dialheader.dat", "subject: hello\r\n");
  Set(112, "1");
  EXPECT_EQ(Place("<bob@far.test>;").size(), 1u);
  EXPECT_EQ(Commands(1), std::vector<std::string>{"HalvorenSMTP post 1536 0 0"}) << "mode 0: no dial-up";
  // Setting 126 is kept in two bytes; mode 1 is the byte at 3900.
  ServerSettings().Set(platform::ByteField{3900}, uint8_t(1));
  EXPECT_EQ(Place("<bob@far.test>;").size(), 1u);
  // The first notice is still the one from mode 0. The second placement adds its own notice and
  // then the dial-up request.
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"HalvorenSMTP post 1536 0 0", "HalvorenSMTP post 1536 0 0",
                                                   "HalvorenControl post 1290 0 0"}));
}

TEST_F(OutgoingQueueServices, SpamIsDroppedWhenOutgoingRulesIsTwo) {
  dir.Put("spam/spam.dat", "OutgoingRules=2\r\n");
  SetSpamDir(dir.Sys("spam/"));
  // The folder must be set first, since the settings are loaded from the spam.dat found in it.
  NeighbourHooks().LoadSaveSpamSettings("", false);
  EXPECT_EQ(NeighbourHooks().GetAntispamSettingText("outgoingrules"), "2");
  c_.Set(L::kSpam, true);
  std::vector<std::string> placed;
  // A dropped message answers true: for the caller it has been dealt with, and the empty vector is
  // what shows that no file was made.
  EXPECT_TRUE(PlaceInOutgoingQueue(c_, "<bob@far.test>;", "", &placed));
  EXPECT_TRUE(placed.empty());
  EXPECT_TRUE(FilesIn("mail/_outgoing").empty());
  // Not spam: queued, and the service told (the only command).
  c_.Set(L::kSpam, false);
  EXPECT_EQ(Place("<bob@far.test>;").size(), 1u);
  // A single command in total means the drop did not notify the service, unlike an empty recipient
  // list, which does.
  EXPECT_EQ(Commands(1), std::vector<std::string>{"HalvorenSMTP post 1536 0 0"});
}

// No service host at all: the files are still placed.
TEST_F(OutgoingQueue, NoServiceRunningLosesNoFile) {
  // The run folder named here is never created, so there is no service to reach. The notice after
  // the placement is lost, but the placement still counts as a success.
  testsupport::ScopedEnv run("TOLVANE_RUNDIR", dir.Lx("norun"));
  EXPECT_EQ(Place("<bob@far.test>;").size(), 1u);
  EXPECT_TRUE(TriggerDialUp("", true)) << "the request is made even when dropped";
}

// ---- The antispam setting hook -------------------------------------------------------

TEST_F(OutgoingQueue, AntispamSettingsAnswerTheFileOrTheDefault) {
  // Taken by reference, so the calls below go through whatever the hook holds at that moment.
  auto& get = NeighbourHooks().GetAntispamSettingText;
  EXPECT_EQ(get("OutgoingRules"), "0");
  EXPECT_EQ(get("AddSubjectString"), "[Spam]");
  EXPECT_EQ(get("SpamChallengeConnection"), "spam\\antispam.db;;;;7;3");
  EXPECT_EQ(get("NoSuchKey"), "");
  // The value is written with blanks around it and expected without them. The key is found without
  // regard to case, and SpamBayesian, which the file does not mention, still answers its default.
  dir.Put("spam/spam.dat", "OutgoingRules= 1 \r\nAddSubjectString=[S]\r\n");
  SetSpamDir(dir.Sys("spam/"));
  NeighbourHooks().LoadSaveSpamSettings("", false);
  EXPECT_EQ(get("OutgoingRules"), "1");
  EXPECT_EQ(get("addsubjectstring"), "[S]");
  EXPECT_EQ(get("SpamBayesian"), "1");
}

// ---- DKIM and SRS -----------------------------------------------------------------

std::atomic<int> g_signCalls{0};
// Path of the signed copy, chosen by the test; the signer writes it and hands it back through its
// file argument.
std::string g_signedFile;

// Stands in for DKIM signing: it counts its calls, writes the message with a signature line in
// front, and points the caller's file name at that copy, so the queue has to append the copy
// instead of the original.
bool RecordingSigner(std::string& file) {
  ++g_signCalls;
  std::ofstream(LinuxForm(g_signedFile), std::ios::binary) << "DKIM-Signature: v=1\r\n" << kMessage;
  file = g_signedFile;
  return true;
}

TEST_F(OutgoingQueue, MessageIsSignedOnceBeforeTheFirstAppend) {
  g_signCalls = 0;
  g_signedFile = dir.Sys("signed.eml");
  NeighbourHooks().SignOutgoingMessageDKIM = RecordingSigner;
  // One recipient a file makes two files from one call, which would show a second signing if it
  // were done for every file.
  Set(421, "1");
  Set(317, "0");
  EXPECT_EQ(Place("<a@x.test>;<b@y.test>;").size(), 2u);
  EXPECT_EQ(g_signCalls, 0);
  Set(317, "1");
  const auto placed = Place("<a@x.test>;<b@y.test>;");
  EXPECT_EQ(g_signCalls, 1);
  // The context is left naming the signed file, so whatever uses the context after the call works
  // on the signed message.
  EXPECT_EQ(c_.Get(L::kMessageFile), g_signedFile);
  ASSERT_EQ(placed.size(), 2u);
  for (const std::string& f : placed)
    EXPECT_NE(testsupport::ReadWholeFile(LinuxForm(f)).find("\r\nDKIM-Signature: v=1\r\nReceived:"),
              std::string::npos);
}

std::vector<std::string> g_srsCalls;

// Records key, sender and domain as one text and returns an address with the domain in it, so a
// test can see both what was asked for and what was written.
std::string RecordingRewriter(const std::string& key, const std::string& sender, const std::string& domain) {
  g_srsCalls.push_back(key + "|" + sender + "|" + domain);
  return "<SRS0=h=1=example.test=ann@" + domain + ">";
}

TEST_F(OutgoingQueue, SenderRewrittenUnlessListedInTheBypass) {
  g_srsCalls.clear();
  NeighbourHooks().RewriteSenderSRS = RecordingRewriter;
  Set(319, "key7");
  Set(318, "0");
  auto placed = Place("<bob@far.test>;");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(StartsWith(placed[0], "From: <ann@example.test>\r\n"));

  Set(318, "1");
  placed = Place("<bob@far.test>;");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(StartsWith(placed[0], "From: <SRS0=h=1=example.test=ann@example.test>\r\nTo: <bob@far.test>\r\n"));
  // With this setting on, a sender at other.test is rewritten for its own domain, while one at
  // foreign.test is rewritten for example.test, as the recorded calls below show.
  Set(407, "1");
  c_.Set(L::kSender, "<ann@other.test>");
  Place("<bob@far.test>;");
  c_.Set(L::kSender, "<ann@foreign.test>");
  Place("<bob@far.test>;");
  EXPECT_EQ(g_srsCalls, (std::vector<std::string>{"key7|<ann@example.test>|example.test",
                                                  "key7|<ann@other.test>|other.test",
                                                  "key7|<ann@foreign.test>|example.test"}));
  // The bypass list names the sender: no rewriting.
  dir.Put("config/srsbypass.dat", "s:foreign.test\r\n");
  placed = Place("<bob@far.test>;");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(g_srsCalls.size(), 3u);
  EXPECT_TRUE(StartsWith(placed[0], "From: <ann@foreign.test>\r\n"));
}

// The queue with signing (317) and rewriting (318) on, through the hooks the
// filtering subsystem fills: the From line carries the SRS0 form of the
// sender for the primary domain with today's stamp and the hash Python's
// hashlib gives; an SRS0 sender becomes SRS1; a bounce keeps its null
// sender; the message part is the message as it came.
TEST_F(OutgoingQueue, SignedAndRewrittenThroughTheFilteringHooks) {
  // Recorders installed by other tests must not answer here; the reset at the end does the same
  // for the tests that follow.
  ResetNeighbourHooks();
  // Locals are destroyed in reverse order. Declared before tz, this object goes after it and so
  // reads the zone once the variable has its old value again.
  struct ZoneReload {
    ~ZoneReload() { tzset(); }  // after the zone variable is restored
  } reload;
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  // Day 14600 since 1970, one hour in, as microseconds. The stamp expected in the addresses is
  // that day number modulo 1024: 14600 - 14 * 1024 = 264. The LL suffix keeps the product from
  // overflowing an int.
  platform::FakeClock clock((14600LL * 86400 + 3600) * 1000000);
  platform::ScopedClock scoped(clock);
  Set(317, "1");
  Set(318, "1");
  Set(319, "key7");
  std::string hashes;
  // The hashed text is key, stamp, original domain, local part, "@" with the primary domain, and
  // the key again. For the forwarded sender the domain of the SRS0 address, fwd.test, takes the
  // place of the original one.
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import hashlib, sys\n"
                                     "for t in sys.argv[1:]: print(hashlib.sha1(t.encode()).hexdigest())",
                                     "key7264example.testann@example.testkey7",
                                     "key7264fwd.testann@example.testkey7"},
                                    hashes),
            0);
  // Two lines of 40 hex digits and a line end make 82 characters, so the second hash starts at 41.
  ASSERT_EQ(hashes.size(), 82u) << hashes;
  const std::string plainHash = hashes.substr(0, 40), forwardHash = hashes.substr(41, 40);

  struct Case {
    std::string sender, from;
  };
  // An SRS0 sender of another host is wrapped: its host goes between the new hash and "==", and
  // its inner part is kept as it came. An SRS1 sender is not wrapped again and gets no new hash;
  // its domain alone changes.
  const Case kCases[] = {
      {"<ann@example.test>", "<SRS0=" + plainHash + "=264=example.test=ann@example.test>"},
      {"<SRS0=inner=264=example.test=ann@fwd.test>",
       "<SRS1=" + forwardHash + "=fwd.test==inner=264=example.test=ann@example.test>"},
      {"<SRS1=outer=fwd.test==inner=5=example.test=ann@other.test>",
       "<SRS1=outer=fwd.test==inner=5=example.test=ann@example.test>"},
      {"<>", "<>"},
  };
  for (const Case& c : kCases) {
    c_.Set(L::kSender, c.sender);
    const auto placed = Place("<bob@far.test>;");
    ASSERT_EQ(placed.size(), 1u) << c.sender;
    const std::string text = testsupport::ReadWholeFile(LinuxForm(placed[0]));
    const std::string head = "From: " + c.from + "\r\nTo: <bob@far.test>\r\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << c.sender;
    // Comparing the tail by the message's size shows that, even with signing on, no byte was
    // changed or added in the message part.
    EXPECT_EQ(text.substr(text.size() - (sizeof(kMessage) - 1)), kMessage) << c.sender;
  }
  ResetNeighbourHooks();
}

// ---- Statistics ---------------------------------------------------------------------

TEST_F(OutgoingQueue, StatisticsCountTheFilesWritten) {
  std::vector<std::string> seen;
  SetAddUserStatisticsForTest([&](const std::string& address, const TUserSettings&, const TUserStatRecord& d) {
    // The last number adds two counters that outgoing mail must not touch, so it is expected to
    // stay 0.
    seen.push_back(address + " " + std::to_string(d.sentOutMessages) + " " + std::to_string(d.sentOutBytes) + " " +
                   std::to_string(d.sentMessages + d.receivedMessages));
  });
  Set(421, "1");
  Set(116, "1");
  Place("<a@x.test>;<b@y.test>;");
  EXPECT_TRUE(seen.empty()) << "no sender account in the context";
  c_.Set(L::kSenderAccountLoaded, true);
  Place("<a@x.test>;<b@y.test>;");
  std::vector<std::string> placed;
  EXPECT_TRUE(PlaceInOutgoingQueue(c_, "<a@x.test>;", "Other <o@example.test>", &placed));
  const std::string size = std::to_string(sizeof(kMessage) - 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"ann@example.test 2 " + std::to_string(2 * (sizeof(kMessage) - 1)) + " 0",
                                            "o@example.test 1 " + size + " 0"}));
}

// The sender's sending limits count the recipients of the call; with the
// server-wide limits on (492) the domain's limits.dat shows it.
TEST_F(OutgoingQueue, SendingLimitsCountTheRecipients) {
  const std::string limits = dir.Lx("mail/example.test/limits.dat");
  TUserSettings account;
  c_.SetSenderAccount(platform::RecordView(account.bytes));
  c_.Set(L::kSenderAccountLoaded, true);
  Set(492, "1");
  Place("<a@x.test>;<b@y.test>;");
  // The file is looked for after each step that should not write it, so its later presence can
  // come from the last placement alone.
  EXPECT_FALSE(fs::exists(limits)) << "an account without an alias";
  TUserSettings::kAliases.Set(account.bytes, "ann");
  c_.SetSenderAccount(platform::RecordView(account.bytes));
  Set(492, "0");
  Place("<a@x.test>;<b@y.test>;");
  EXPECT_FALSE(fs::exists(limits)) << "no limit anywhere";
  Set(492, "1");
  // Three recipients but two ";", as the last item has none: the recorded count is 2.
  Place("<a@x.test>;<b@y.test>;<c@y.test>");
  ASSERT_TRUE(fs::exists(limits));
  TSendLimitsRecord record;
  ASSERT_TRUE(ReadSendLimits(dir.Sys("mail/example.test/limits.dat"), record));
  EXPECT_EQ(TSendLimitsRecord::kMessages.Get(record.bytes), 2) << "the count of \";\" in the list";
}

// ---- Mends ------------------------------------------------------------------------

// Fails the one write of the message's bytes (its size) once; every other
// write (header lines, logs) goes through.
std::atomic<bool> g_failMessageWrite{false};
long FailMessageWrite(int fd, const void* data, size_t size) {
  // The size is tested first, so writes of other lengths do not use up the flag. The exchange
  // clears it in the same step, which limits the failure to one write. This works as long as the
  // message is written in one piece of its full size.
  if (size == sizeof(kMessage) - 1 && g_failMessageWrite.exchange(false)) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}

// A copy error while the message is appended: the file is deleted, logged
// as not placed, and the call answers false; nothing reaches the service.
TEST_F(OutgoingQueue, CopyErrorLeavesNoQueueFile) {
  g_failMessageWrite = true;
  platform::FileSyscallTable().write = FailMessageWrite;
  std::vector<std::string> placed;
  const bool ok = PlaceInOutgoingQueue(c_, "<bob@far.test>;", "", &placed).Taken();
  // The real calls come back before the checks, so that reading folders and logs below does not
  // run through the failing table.
  platform::ResetFileSyscalls();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(placed.empty());
  EXPECT_TRUE(FilesIn("mail/_outgoing").empty());
  // A missing message file is the same.
  c_.Set(L::kMessageFile, dir.Sys("gone.eml"));
  EXPECT_TRUE(Place("<bob@far.test>;", false).empty());
  EXPECT_TRUE(FilesIn("mail/_outgoing").empty());
  const std::string logs = AllLogs();
  size_t count = 0;
  // Searching from one character past the last hit finds the next one; one log entry is expected
  // for the failed copy and one for the missing message file.
  for (size_t at = logs.find("Message was not placed into outgoing queu"); at != std::string::npos;
       at = logs.find("Message was not placed into outgoing queu", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << logs;
}

TEST_F(OutgoingQueue, LineBreaksInItemsOrSenderAreNeverWritten) {
  Set(421, "10");
  static constexpr char kList[] = "<a@x.test>;<b@x.test>\r\nTo: <evil@x.test>;<c\0@x.test>;<d@x.test>;";
  // The length is given because the list holds a NUL byte; built from the pointer alone, the text
  // would end after "<c".
  const std::string list(kList, sizeof(kList) - 1);
  auto placed = Place(list, false);
  ASSERT_EQ(placed.size(), 1u);
  // The items with a line break and with the NUL are refused whole, so the second address hidden
  // behind the break is gone too. The call answers false, yet the file with the two remaining
  // recipients is placed.
  EXPECT_EQ(ToLines(placed[0]), (std::vector<std::string>{"<a@x.test>", "<d@x.test>"}));
  // The first item of a file refused: the others still go.
  placed = Place("<e@y.test>\rX;<f@z.test>;", false);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(ToLines(placed[0]), std::vector<std::string>{"<f@z.test>"});
  // A sender (or a context text) with a line break: nothing written.
  c_.Set(L::kSender, "<ann@example.test>\r\nTo: <evil@x.test>");
  EXPECT_TRUE(Place("<a@x.test>;", false).empty());
  c_.Set(L::kSender, "<ann@example.test>");
  // A single LF is enough to be refused. Written out, it would start a line of its own and pass
  // for another recipient.
  c_.Set(L::kDsnEnvelopeId, "id\nTo: <evil@x.test>");
  EXPECT_TRUE(Place("<a@x.test>;", false).empty());
  // The two files are those of the first two calls; the refused sender and the refused envelope
  // text left nothing behind.
  EXPECT_EQ(FilesIn("mail/_outgoing").size(), 2u);
}

}  // namespace outgoing_queue_test
