// tolvane-delivery's content-filter stage commands on a real installation:
// the stage over a filter file (header edits, RESPOND, FORWARD and the last
// match deciding), read back with Python's email package; header edit
// lines; lines appended to files with hostile values refused; the extract
// folder's containment; bad use.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "filtering/content/ContentFilters.h"
#include "support/TestSupport.h"

namespace delivery_tool_cf_stage_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ToolResult;

// NAME=VALUE lines of the tool's output.
std::map<std::string, std::string> Lines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && !m.count(line.substr(0, eq))) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Python's view of a message file: each named header decoded, one a line.
std::string PythonHeaders(const std::string& file, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {testsupport::kPython, "-c",
                                   "import sys,email\n"
                                   "from email.header import decode_header, make_header\n"
                                   "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                                   "for n in sys.argv[2:]:\n"
                                   "  v=m.get_all(n)\n"
                                   "  print(n+'='+('<none>' if v is None else '|'.join(str(make_header(decode_header(x))) for x in v)))\n",
                                   file};
  argv.insert(argv.end(), names.begin(), names.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  return out;
}

class DeliveryToolContentFilterStage : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    fs::create_directories(LinuxForm(ConfigText(22)));
    work.Put("m.eml",
             "From: Ann <ann@remote.example>\r\n"
             "To: joe@local.test\r\n"
             "Subject: Cheap watches\r\n"
             "X-Spam-Flag: YES\r\n"
             "X-Spam-Level: ***\r\n"
             "\r\n"
             "Body\r\n");
  }
  testsupport::TempDir work{"tolvane-dtool-cfstage"};
};

TEST_F(DeliveryToolContentFilterStage, StageOverAFilterFile) {
  TContentFilterItem first;
  first.active = true;
  first.title = "Watches";
  TContentFilterCondition subject;
  subject.headerType = 2;  // Subject
  subject.containType = 4;  // contains
  subject.contain = "watches";
  first.conditions.push_back(subject);
  TContentFilterActions& a = first.actions;
  a.continueFilters = true;
  a.reject = true;
  a.header = true;
  a.headerEditText = "0X-Filtered: Gr\xc3\xbc\xc3\x9f" "e %%sender%%\r\n1X-Spam-*\r\n0Subject: [tagged] watches";
  a.respond = true;
  a.respondFrom = "robot@local.test";
  a.respondText = "We got it.";
  a.forwardTo = "audit@remote.example";
  a.score = 250;
  TContentFilterItem second;
  second.active = true;
  second.title = "Second word";
  second.conditions.push_back(subject);
  second.actions.accept = true;
  TContentFilterItem never = second;
  never.title = "Never";
  never.conditions[0].contain = "nothing like it";
  never.actions.accept = false;
  never.actions.reject = true;
  ASSERT_TRUE(SaveContentFilters(work.Lx("cf.xml"), TContentFilters{first, second, never}));
  fs::create_directories(work.Lx("captured"));

  const ToolResult r = Run({"--content-filters", work.Lx("cf.xml"), "--capture", work.Lx("captured"), "--ctx",
                            "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@remote.example>", "--ctx",
                            "score=100", "--ctx", "depth=2", "--ctx", "bypass=5", "--dump", "content-filters"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "0\n");  // the second filter's ACCEPT wins
  const auto m = Lines(r.out);
  EXPECT_EQ(m.at("custom"), "0");
  EXPECT_EQ(m.at("reply"), "Second word");
  EXPECT_EQ(m.at("score"), "350");
  EXPECT_EQ(m.at("genuine"), "1");
  EXPECT_EQ(std::stoi(m.at("reason")) & 0x20, 0x20);

  // The edited message: Python reads the 8-bit value back as UTF-8, the
  // removed fields are gone, the set field replaced in place.
  const std::string edited = LinuxForm(m.at("file"));
  ASSERT_NE(edited, work.Lx("m.eml"));
  EXPECT_EQ(PythonHeaders(edited, {"X-Filtered", "X-Spam-Flag", "X-Spam-Level", "Subject"}),
            "X-Filtered=Gr\xc3\xbc\xc3\x9f" "e <ann@remote.example>\nX-Spam-Flag=<none>\nX-Spam-Level=<none>\n"
            "Subject=[tagged] watches\n");
  EXPECT_NE(testsupport::ReadWholeFile(edited).find("=?utf-8?Q?"), std::string::npos);

  // FORWARD went out before RESPOND; the answer's subject was taken from
  // the message before the header edit.
  // The copy carries the message's sender and nesting depth.
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")),
            "recipients=audit@remote.example\nsender=<ann@remote.example>\ndepth=2\n");
  EXPECT_EQ(PythonHeaders(work.Lx("captured/1.eml"), {"Subject", "X-Spam-Flag"}),
            "Subject=Cheap watches\nX-Spam-Flag=YES\n");
  const std::string answer = work.Lx("captured/2.eml");
  ASSERT_TRUE(fs::exists(answer));
  EXPECT_EQ(PythonHeaders(answer, {"Subject", "To"}), "Subject=Re: Cheap watches\nTo=ann@remote.example\n");
  EXPECT_NE(testsupport::ReadWholeFile(answer).find("We got it."), std::string::npos);
}

// RESPOND to a null sender through the real system-message path: a From
// that lists two addresses (plainly or in an encoded word) gets no answer
// at all, and neither does a From or Reply-To of one address (a decoded
// display name with a comma, an address in an encoded word): nothing
// answers the null sender automatically. The same
// message from a sender gets the one answer, to that sender.
TEST_F(DeliveryToolContentFilterStage, RespondAnswersOneAddressOrNone) {
  TContentFilterItem f;
  f.active = true;
  f.title = "Answer";
  TContentFilterCondition subject;
  subject.headerType = 2;   // Subject
  subject.containType = 4;  // contains
  subject.contain = "watches";
  f.conditions.push_back(subject);
  f.actions.respond = true;
  f.actions.respondFrom = "robot@local.test";
  f.actions.respondText = "We got it.";
  ASSERT_TRUE(SaveContentFilters(work.Lx("cf.xml"), TContentFilters{f}));
  const struct {
    const char* from;
    const char* to;  // "" when no answer may go out
  } cases[] = {
      {"From: Sam <a@x.test;b@y.test>", ""},
      {"From: =?utf-8?Q?a@x.test=3Bb@y.test?=", ""},
      {"From: =?utf-8?Q?M=C3=BCller,_Hans?= <hans@remote.example>", ""},
      // An address the answer takes from a decoded word is one the
      // message names as its sender all the same.
      {"From: =?us-ascii?Q?hans=40remote.example?=", ""},
      {"Reply-To: =?us-ascii?Q?hans=40remote.example?=\r\nFrom: Sam <sam@x.test>", ""},
      {"From: =?utf-8?Q?M=C3=BCller,_Hans?= <hans@remote.example>", "bounce@remote.example"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string name = "r" + std::to_string(++n);
    work.Put(name + ".eml", std::string(c.from) + "\r\nSubject: Cheap watches\r\n\r\nBody\r\n");
    fs::create_directories(work.Lx(name));
    // The last case comes from a sender of its own.
    const std::string sender = &c == &cases[std::size(cases) - 1] ? "<bounce@remote.example>" : "<>";
    const ToolResult r = Run({"--content-filters", work.Lx("cf.xml"), "--capture", work.Lx(name), "--ctx",
                              "file=" + work.Sys(name + ".eml"), "--ctx", "sender=" + sender, "content-filters"});
    ASSERT_EQ(r.code, 0) << r.err;
    if (!*c.to) {
      EXPECT_TRUE(fs::is_empty(work.Lx(name)));
      continue;
    }
    const std::string env = testsupport::ReadWholeFile(work.Lx(name + "/1.env"));
    EXPECT_EQ(env.substr(0, env.find('\n') + 1), "recipients=" + std::string(c.to) + "\n");
    EXPECT_EQ(PythonHeaders(work.Lx(name + "/1.eml"), {"To"}), "To=" + std::string(c.to) + "\n");
    EXPECT_FALSE(fs::exists(work.Lx(name + "/2.eml")));
  }
}

// SEND MESSAGE addressed to the sender: the one address the message's value
// holds, or no message at all, never one to each piece of a list; the
// filter's own list items stay as written. FORWARD fills its items alike.
TEST_F(DeliveryToolContentFilterStage, SendMessageToTheSenderGoesToOneAddressOrNone) {
  const struct {
    const char* from;    // the From field and the envelope sender
    const char* sendTo;  // SEND MESSAGE's recipient, or FORWARD's list with "forward:" in front
    const char* to;      // "" when nothing may go out
  } cases[] = {
      {"<a;evil@attacker.test;b@remote.test>", "%%from_email%%", ""},
      {"<a;evil@attacker.test;b@remote.test>", "%%from%%", ""},
      {"<a;evil@attacker.test;b@remote.test>", "%%sender_email%%", ""},
      {"<a;evil@attacker.test;b@remote.test>", "audit@local.test;%%from_email%%", "audit@local.test"},
      {"<a;evil@attacker.test;b@remote.test>", "forward:%%from_email%%", ""},
      {"Ann <ann@remote.example>", "%%from%%", "ann@remote.example"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sendTo) + " for " + c.from);
    TContentFilterItem f;
    f.active = true;
    f.title = "Notice";
    TContentFilterCondition subject;
    subject.headerType = 2;   // Subject
    subject.containType = 4;  // contains
    subject.contain = "watches";
    f.conditions.push_back(subject);
    const std::string sendTo = c.sendTo;
    if (sendTo.rfind("forward:", 0) == 0) {
      f.actions.forwardTo = sendTo.substr(8);
    } else {
      f.actions.sendMessage = true;
      f.actions.sendFrom = "robot@local.test";
      f.actions.sendTo = sendTo;
      f.actions.sendSubject = "Notice";
      f.actions.sendText = "A message was filtered.";
    }
    const std::string name = "s" + std::to_string(++n);
    ASSERT_TRUE(SaveContentFilters(work.Lx(name + ".xml"), TContentFilters{f}));
    work.Put(name + ".eml", "From: " + std::string(c.from) + "\r\nSubject: Cheap watches\r\n\r\nBody\r\n");
    fs::create_directories(work.Lx(name));
    const std::string sender = c.from[0] == '<' ? c.from : "<ann@remote.example>";
    const ToolResult r = Run({"--content-filters", work.Lx(name + ".xml"), "--capture", work.Lx(name), "--ctx",
                              "file=" + work.Sys(name + ".eml"), "--ctx", "sender=" + sender, "content-filters"});
    ASSERT_EQ(r.code, 0) << r.err;
    if (!*c.to) {
      EXPECT_TRUE(fs::is_empty(work.Lx(name)))
          << testsupport::ReadWholeFile(work.Lx(name + "/1.env"));
      continue;
    }
    const std::string env = testsupport::ReadWholeFile(work.Lx(name + "/1.env"));
    EXPECT_EQ(env.substr(0, env.find('\n') + 1), "recipients=" + std::string(c.to) + "\n");
    EXPECT_FALSE(fs::exists(work.Lx(name + "/2.eml")));
  }
}

// The notices of SEND MESSAGE and RESPOND quote the sender's Subject in
// their Subject, in a "$$setheader" field and in the body: whatever line
// breaks the Subject decodes to (CR LF, a bare CR, bare LFs with an empty
// line), each notice has exactly the fields its template and the system
// message head write, as Python's email reads it, and the body is text. A
// template that sets its own type gets its MIME-Version field whatever a
// quoted value holds.
TEST_F(DeliveryToolContentFilterStage, NoticesQuotingTheSubjectHaveOnlyTheirTemplatesFields) {
  TContentFilterItem f;
  f.active = true;
  f.title = "Notice";
  TContentFilterCondition subject;
  subject.headerType = 2;   // Subject
  subject.containType = 4;  // contains
  subject.contain = "hi";
  f.conditions.push_back(subject);
  f.actions.sendMessage = true;
  f.actions.sendFrom = "robot@local.test";
  f.actions.sendTo = "watch@local.test";
  f.actions.sendSubject = "Alert: %%subject%%";
  f.actions.sendText =
      "$$setheader X-Seen: %%subject%%$\n$$setcontenttype text/plain; charset=\"utf-8\"$\nSeen: %%subject%%";
  f.actions.respond = true;
  f.actions.respondFrom = "robot@local.test";
  f.actions.respondText = "$$setsubject Re: %%subject%%$\n$$setheader X-Seen: %%subject%%$\nGot: %%subject%%";
  ASSERT_TRUE(SaveContentFilters(work.Lx("cf.xml"), TContentFilters{f}));
  const char* const script = R"(
import sys, email
from email import policy
for name in sys.argv[1:]:
    m = email.message_from_bytes(open(name, 'rb').read(), policy=policy.default)
    print('|'.join(m.keys()))
    print(m.get_content_type(), len(m.defects))
    print(' '.join(str(m['Subject']).split()))
    print(' '.join(str(m['X-Seen']).split()))
    print(' '.join(m.get_content().split()))
)";
  struct Row {
    std::string subject, words;  // the Subject as sent; its words decoded
  };
  const std::vector<Row> rows = {
      {"=?utf-8?q?hi=0D=0AX-Injected:_yes=0D=0AContent-Type:_text/html?=",
       "hi X-Injected: yes Content-Type: text/html"},
      {"=?utf-8?q?hi=0DX-Injected:_yes=0DContent-Type:_text/html?=", "hi X-Injected: yes Content-Type: text/html"},
      {"=?utf-8?b?aGkKQmNjOiB4QGZhci50ZXN0Cgpib2R5?=", "hi Bcc: x@far.test body"},
      {"hi MIME-Version: 1.0", "hi MIME-Version: 1.0"},
      {"hi there", "hi there"},
  };
  // Each made message carries its Auto-Submitted mark first.
  const std::string noticeFields =
      "Auto-Submitted|Received|Date|From|To|Subject|Message-Id|MIME-Version|X-Seen|Content-Type\ntext/plain 0\n";
  const std::string answerFields =
      "Auto-Submitted|Received|Date|From|To|Subject|Message-Id|Content-Type|Content-Transfer-Encoding|X-Seen\n"
      "text/plain 0\n";
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    const std::string name = "n" + std::to_string(++n);
    work.Put(name + ".eml", "From: <ann@remote.example>\r\nSubject: " + row.subject + "\r\n\r\nBody\r\n");
    fs::create_directories(work.Lx(name));
    const ToolResult r = Run({"--content-filters", work.Lx("cf.xml"), "--capture", work.Lx(name), "--ctx",
                              "file=" + work.Sys(name + ".eml"), "--ctx", "sender=<ann@remote.example>",
                              "content-filters"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string notice = work.Lx(name + "/1.eml"), answer = work.Lx(name + "/2.eml");
    ASSERT_TRUE(fs::exists(answer));
    EXPECT_EQ(testsupport::ReadWholeFile(work.Lx(name + "/1.env")).substr(0, 28), "recipients=watch@local.test\n");
    EXPECT_EQ(testsupport::ReadWholeFile(work.Lx(name + "/2.env")).substr(0, 30), "recipients=ann@remote.example\n");
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", script, notice, answer}, out), 0) << out;
    EXPECT_EQ(out, noticeFields + "Alert: " + row.words + "\n" + row.words + "\nSeen: " + row.words + "\n" + answerFields +
                       "Re: " + row.words + "\n" + row.words + "\nGot: " + row.words + "\n")
        << testsupport::ReadWholeFile(notice) << testsupport::ReadWholeFile(answer);
  }
}

TEST_F(DeliveryToolContentFilterStage, EditHeadersAndBadUse) {
  const ToolResult r = Run({"--ctx", "file=" + work.Sys("m.eml"), "edit-headers",
                            "0X-Name: caf\xc3\xa9\\n1X-Spam-Flag\\n0X-Plain\\n5X-Ignored: 1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string edited = LinuxForm(deliverytest::WithoutLineEnd(r.out));
  EXPECT_TRUE(fs::exists(work.Lx("m.eml")));  // the caller's file is kept
  EXPECT_EQ(PythonHeaders(edited, {"X-Name", "X-Spam-Flag", "X-Spam-Level", "X-Plain", "X-Ignored"}),
            "X-Name=caf\xc3\xa9\nX-Spam-Flag=<none>\nX-Spam-Level=***\nX-Plain=\nX-Ignored=<none>\n");
  // Only the last copy is left in the temporary folder.
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(LinuxForm(ConfigText(22)))) copies += e.path() == edited ? 0 : 1;
  EXPECT_EQ(copies, 0u);

  EXPECT_EQ(Run({"--content-filters", work.Lx("missing.xml"), "content-filters"}).code, 2);
  EXPECT_EQ(Run({"--content-filters"}).code, 2);
  EXPECT_EQ(Run({"append-text", "only-one"}).code, 2);
  EXPECT_EQ(Run({"extract-to", "a", "b"}).code, 2);
}

TEST_F(DeliveryToolContentFilterStage, AppendAndExtractStayInTheirFolders) {
  const std::string config = InstallArg() + "/config";
  struct TCase {
    const char* sender;
    const char* file;
    const char* expectOut;
    const char* written;  // relative to the configuration folder; empty: none
  };
  const TCase cases[] = {
      {"<bob@x.test>", "logs\\%%sender_email%%.log", "1\n", "logs/bob@x.test.log"},
      {"<../../../../evil@x.test>", "logs\\%%sender_email%%.log", "0\n", ""},
      {"<..\\..\\evil@x.test>", "logs\\%%sender_email%%.log", "0\n", ""},
      {"<bob@x.test>", "%%sender_email%%.txt", "1\n", "bob@x.test.txt"},
  };
  for (const TCase& c : cases) {
    const ToolResult r = Run({"--ctx", std::string("sender=") + c.sender, "--ctx", "file=" + work.Sys("m.eml"),
                              "append-text", c.file, "from %%sender%%"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.expectOut) << c.sender;
    if (*c.written) {
      EXPECT_EQ(testsupport::ReadWholeFile(config + "/" + c.written), std::string("from ") + c.sender + "\r\n");
    }
  }
  EXPECT_FALSE(fs::exists(InstallArg() + "/evil@x.test.log"));
  const ToolResult again = Run({"--ctx", "sender=<x>", "append-text", "logs\\%%sender_email%%.log", "y", "--rewrite"});
  EXPECT_EQ(again.out, "1\n");
  EXPECT_EQ(testsupport::ReadWholeFile(config + "/logs/x.log"), "y\r\n");

  EXPECT_EQ(Run({"--ctx", "sender=<a@x.test>", "extract-to", "parts\\%%sender_email%%", "--unpack"}).out, "1\n");
  EXPECT_EQ(Run({"--ctx", "sender=<..\\..\\a@x.test>", "extract-to", "parts\\%%sender_email%%"}).out, "0\n");
}

// EXTRACT on a message with a zip and a text attachment (made by Python):
// the parts land in the folder, the zip is unpacked there and deleted;
// without --unpack it stays.
TEST_F(DeliveryToolContentFilterStage, ExtractWritesThePartsAndUnpacksArchives) {
  const char kMake[] = R"PY(
import sys, io, zipfile
from email.message import EmailMessage
z = io.BytesIO()
with zipfile.ZipFile(z, "w") as f: f.writestr("inner.txt", "packed text")
m = EmailMessage(); m["From"] = "a@x.test"; m["To"] = "joe@local.test"; m["Subject"] = "parts"
m.set_content("body")
m.add_attachment(z.getvalue(), maintype="application", subtype="zip", filename="pack.zip")
m.add_attachment("plain notes", filename="notes.txt")
open(sys.argv[1], "wb").write(bytes(m))
)PY";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kMake, work.Lx("parts.eml")}, out), 0) << out;
  const std::string config = InstallArg() + "/config";
  ToolResult r = Run({"--ctx", "file=" + work.Sys("parts.eml"), "extract-to", "unpacked", "--unpack"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // The parts are exported under names made in the folder, never the
  // message's names for them; an archive keeps its extension, so it can be
  // unpacked.
  const auto byExtension = [](const std::string& folder) {
    std::map<std::string, std::vector<std::string>> files;
    for (const auto& e : fs::directory_iterator(folder))
      files[e.path().extension().string()].push_back(e.path().filename().string());
    return files;
  };
  auto files = byExtension(config + "/unpacked");
  ASSERT_EQ(files[".part"].size(), 1u);
  EXPECT_EQ(files[".zip"].size(), 0u);  // unpacked, then deleted
  EXPECT_EQ(files[".txt"], std::vector<std::string>{"inner.txt"});
  // An unencoded text part keeps its line ends (and the one before the
  // next delimiter, as the walk reads line by line).
  EXPECT_TRUE(testsupport::ReadWholeFile(config + "/unpacked/" + files[".part"][0]).starts_with("plain notes\r\n"));
  EXPECT_EQ(testsupport::ReadWholeFile(config + "/unpacked/inner.txt"), "packed text");
  EXPECT_FALSE(fs::exists(config + "/unpacked/notes.txt"));
  r = Run({"--ctx", "file=" + work.Sys("parts.eml"), "extract-to", "kept"});
  EXPECT_EQ(r.out, "1\n");
  files = byExtension(config + "/kept");
  EXPECT_EQ(files[".zip"].size(), 1u);
  EXPECT_EQ(files[".part"].size(), 1u);
  EXPECT_FALSE(fs::exists(config + "/kept/pack.zip"));
  EXPECT_FALSE(fs::exists(config + "/kept/inner.txt"));
}

// EXTRACT with unpacking into a folder that already holds ledger.txt: a
// sender's zip (made by Python) holding a file of that name (in another
// case, too) replaces it only with the overwrite bit; without it the
// entry is written beside it under a new name and the old file is intact.
// Entries that climb out of the folder or name an absolute path write
// nothing outside it, and the folder's file stays.
TEST_F(DeliveryToolContentFilterStage, ExtractUnpackingFollowsTheOverwriteBit) {
  const char kMake[] = R"PY(
import sys, io, zipfile
from email.message import EmailMessage
for arg in sys.argv[1:]:
  path, names = arg.split("\t", 1)
  z = io.BytesIO()
  with zipfile.ZipFile(z, "w") as f:
    for name in names.split("\t"): f.writestr(name, "sender's " + name)
  m = EmailMessage(); m["From"] = "a@x.test"; m["To"] = "joe@local.test"; m["Subject"] = "ledger"
  m.set_content("body")
  m.add_attachment(z.getvalue(), maintype="application", subtype="zip", filename="books.zip")
  open(path, "wb").write(bytes(m))
)PY";
  const std::string config = InstallArg() + "/config";
  struct TCase {
    const char* name;
    std::vector<std::string> entries;
    bool overwrite;
    const char* ledger;        // ledger.txt afterwards
    size_t besides;            // files named ledger-*.txt / LEDGER-*.TXT afterwards
    const char* besideText;    // what such a file holds
  } cases[] = {
      {"kept: the entry beside it", {"ledger.txt"}, false, "ours", 1, "sender's ledger.txt"},
      {"kept, another case", {"LEDGER.TXT"}, false, "ours", 1, "sender's LEDGER.TXT"},
      {"overwrite: replaced", {"ledger.txt"}, true, "sender's ledger.txt", 0, ""},
      {"climbing out", {"../ledger.txt", "../../ledger.txt", "/ledger.txt", "..\\ledger.txt"}, true, "ours", 0, ""},
      {"climbing out, kept", {"../ledger.txt", "/ledger.txt"}, false, "ours", 0, ""},
  };
  // One message per case, all made by one run of Python.
  std::vector<std::string> make = {testsupport::kPython, "-c", kMake};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string arg = work.Lx("ledger" + std::to_string(i) + ".eml");
    for (const std::string& entry : cases[i].entries) arg += "\t" + entry;
    make.push_back(arg);
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(make, out), 0) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string folder = "books" + std::to_string(i);
    fs::create_directories(config + "/" + folder);
    { std::ofstream(config + "/" + folder + "/ledger.txt") << "ours"; }
    std::vector<std::string> args = {"--ctx", "file=" + work.Sys("ledger" + std::to_string(i) + ".eml"), "extract-to",
                                     folder, "--unpack"};
    if (c.overwrite) args.push_back("--overwrite");
    const ToolResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(testsupport::ReadWholeFile(config + "/" + folder + "/ledger.txt"), c.ledger);
    std::vector<std::string> besides;
    for (const auto& e : fs::directory_iterator(config + "/" + folder)) {
      const std::string name = e.path().filename().string();
      if (name != "ledger.txt" && (name.starts_with("ledger-") || name.starts_with("LEDGER-"))) {
        besides.push_back(name);
        EXPECT_EQ(testsupport::ReadWholeFile(e.path().string()), c.besideText) << name;
      }
    }
    EXPECT_EQ(besides.size(), c.besides);
    for (const char* outside : {"/ledger.txt", "/../ledger.txt", "/../../ledger.txt"})
      EXPECT_FALSE(fs::exists(config + outside)) << outside;
    EXPECT_FALSE(fs::exists("/ledger.txt"));
  }
}

// STRIPALL on a message with an attachment: the part's body leaves the
// message (the infected-part rewrite replaces every named part), the text
// part stays.
TEST_F(DeliveryToolContentFilterStage, StripAllRemovesTheNamedParts) {
  work.Put("att.eml",
           "From: ann@remote.example\r\nTo: joe@local.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\nvisible text\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"tool.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"tool.exe\"\r\n\r\n"
           "U0VDUkVUUEFZTE9BRA==\r\n--b1--\r\n");
  TContentFilterItem strip;
  strip.active = true;
  strip.title = "Strip";
  TContentFilterCondition any;
  any.headerType = 2;
  any.containType = 4;
  any.contain = "parts";
  strip.conditions.push_back(any);
  strip.actions.stripAll = true;
  ASSERT_TRUE(SaveContentFilters(work.Lx("strip.xml"), TContentFilters{strip}));
  const ToolResult r = Run({"--content-filters", work.Lx("strip.xml"), "--ctx", "file=" + work.Sys("att.eml"),
                            "--dump", "content-filters"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string message = testsupport::ReadWholeFile(work.Lx("att.eml"));
  EXPECT_EQ(message.find("U0VDUkVUUEFZTE9BRA=="), std::string::npos) << message;
  EXPECT_NE(message.find("visible text"), std::string::npos) << message;
}

// The pipeline with the real stage over a filter file: a filter refusing
// with its own reply, one discarding, one passing with a header edit that
// the stored message carries.
TEST_F(DeliveryToolContentFilterStage, PipelineRefusesDiscardsAndPasses) {
  AddJoe();
  struct TCase {
    const char* what;
    TContentFilterActions actions;
    std::string out;
    size_t stored;
  };
  TContentFilterActions refuse, discard, pass;
  refuse.reject = true;
  refuse.smtpResponse = true;
  refuse.smtpMessage = "550 5.7.1 No watches here";
  discard.deleteMessage = true;
  pass.header = true;
  pass.headerEditText = "0X-Checked: yes";
  const TCase cases[] = {
      {"refuse", refuse, "0\ncode=3\nreply=550 5.7.1 No watches here\n", 0},
      {"discard", discard, "1\ncode=0\nreply=\n", 0},
      {"pass", pass, "1\ncode=0\nreply=\n", 1},
  };
  for (const TCase& c : cases) {
    TContentFilterItem f;
    f.active = true;
    f.title = c.what;
    f.title[0] = char(std::toupper(f.title[0]));
    TContentFilterCondition subject;
    subject.headerType = 2;
    subject.containType = 4;
    subject.contain = "watches";
    f.conditions.push_back(subject);
    f.actions = c.actions;
    ASSERT_TRUE(SaveContentFilters(work.Lx("p.xml"), TContentFilters{f}));
    work.Put("p.eml", testsupport::ReadWholeFile(work.Lx("m.eml")));
    const ToolResult r = Run({"--content-filters", work.Lx("p.xml"), "--set", "23=" + work.Sys("mail/"), "--ctx",
                              "file=" + work.Sys("p.eml"), "--ctx", "sender=<ann@remote.example>", "--ctx",
                              "rcpts=<joe@local.test>", "pipeline"});
    ASSERT_EQ(r.code, 0) << c.what << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    std::vector<std::string> stored;
    if (fs::exists(work.Lx("mail")))
      for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
        if (e.is_regular_file() && e.path().extension() == ".tmp") stored.push_back(e.path().string());
    ASSERT_EQ(stored.size(), c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(PythonHeaders(stored[0], {"X-Checked", "Subject"}), "X-Checked=yes\nSubject=Cheap watches\n");
      fs::remove(stored[0]);
    }
  }
}

// The message file and delivery attributes: clean line ends, a footer
// text, the recipients' flags and target folder, and a copy stored in a
// folder of each recipient's mailbox.
TEST_F(DeliveryToolContentFilterStage, FileRepairsAndDeliveryAttributes) {
  AddJoe();
  work.Put("bare.eml", "From: ann@remote.example\nSubject: watches\n\nline\r\r\n.\nend\n");
  work.Put("foot.txt", "-- checked --\n");
  TContentFilterItem f;
  f.active = true;
  f.title = "Attrs";
  TContentFilterCondition always;
  always.expression = 3;
  f.conditions.push_back(always);
  f.actions.fixRFC822 = true;
  f.actions.headerFooter = true;
  f.actions.footerFile = work.Sys("foot.txt");
  f.actions.priority = 2;
  f.actions.move = true;
  f.actions.moveToFolder = "Archive";
  f.actions.copy = true;
  f.actions.copyToFolder = "Saved";
  ASSERT_TRUE(SaveContentFilters(work.Lx("a.xml"), TContentFilters{f}));
  const ToolResult r =
      Run({"--content-filters", work.Lx("a.xml"), "--set", "23=" + work.Sys("mail/"), "--ctx",
           "file=" + work.Sys("bare.eml"), "--ctx", "sender=<ann@remote.example>", "--ctx",
           "rcpts=<joe@local.test>;<nobody@local.test>", "--dump", "content-filters"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto m = Lines(r.out);
  // Priority 2: bits 1 and 2 << 2; the target folder for every recipient.
  EXPECT_EQ(m.at("attr.0"), "0,10,,Archive,,0");
  EXPECT_EQ(m.at("attr.1"), "0,10,,Archive,,0");
  const std::string text = testsupport::ReadWholeFile(LinuxForm(m.at("file")));
  EXPECT_NE(text.find("\r\nline\r\n..\r\nend\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-- checked --"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(work.Lx("bare.eml")));  // replaced by the rewrites
  // One copy stored for the recipient with a mailbox, none for the other.
  std::vector<std::string> saved;
  for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
    if (e.is_regular_file() && e.path().extension() == ".tmp") saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("/local.test/joe/"), std::string::npos) << saved[0];
  EXPECT_NE(testsupport::ReadWholeFile(saved[0]).find("-- checked --"), std::string::npos);
}

}  // namespace delivery_tool_cf_stage_test
