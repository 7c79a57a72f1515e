// System variables and directives: the values of every variable on one
// fixture message, the parameterised ones and their hostile parameters,
// includes and program output, the expansion of a message file, the
// directives, the template writer and the header directives of a message in
// memory. Python's email, urllib and base64 modules serve as references.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTextValues.h"
#include "core/NeighbourHooks.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace system_variables_test {

using deliverytest::RunPython;
using L = TSMTPConnectionLayout;

constexpr platform::ByteField kSeparatorField{24186};

// The fixture message: 8-bit subject and From name in encoded words.
const char kMessage[] =
    "Return-Path: <bounce@remote.test>\r\n"
    "From: \"Jo Smith\" <jo@Remote.Test>\r\n"
    "To: Ann Other <ann@example.test>\r\n"
    "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_world?=\r\n"
    "Message-Id: <abc.123@remote.test>\r\n"
    "X-Tag: =?utf-8?b?w6Q=?=\r\n"
    "\r\n"
    "Hello there.\r\n"
    "Second line.\r\n";

class SystemVariablesTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    kSeparatorField.Set(Rec(), uint8_t('+'));
    InstallDomains();
    Write("msg.eml", kMessage);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("msg.eml")));
    c.Set(L::kSender, "<bounce@remote.test>");
    c.recipients = "<ann+news@example.test>;<bob@other.test>;";
    c.Set(L::kCurrentRecipient, uint16_t(0));
    c.Set(L::kVirusName, "Eicar");
    c.Set(L::kBayesResult, int32_t(9500));
    c.Set(L::kSpamScore, int32_t(-1234));
    c.Set(L::kMessageSize, int32_t(2048));
    c.Set(L::kPeerAddress, "192.0.2.7");
  }
  void TearDown() override {
    SetExecCaptureTimeoutForTest(0);
    ResetNeighbourHooks();
    InstallationTest::TearDown();
  }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir.Lx(name)).parent_path());
    std::ofstream(dir.Lx(name), std::ios::binary) << text;
  }
  // A file in the configuration folder, where relative includes are read.
  void WriteConfig(const std::string& name, const std::string& text) {
    const std::string path = deliverytest::LinuxForm(GetConfigDir()) + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string ConfigPath(const std::string& name) { return deliverytest::LinuxForm(GetConfigDir()) + name; }
  std::string Expand(const std::string& text, bool noIncludes = false) {
    return ExpandSystemVariables(&c, text, noIncludes, false);
  }
  TSMTPConnection c;
};

TEST_F(SystemVariablesTest, EverySimpleVariableGivesItsValueOnTheFixtureMessage) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"%%from%%", "\"Jo Smith\" <jo@Remote.Test>"},
      {"%%to%%", "Ann Other <ann@example.test>"},
      {"%%sender%%", "<bounce@remote.test>"},
      {"%%recipient%%", "<ann+news@example.test>;<bob@other.test>;"},
      {"%%current_recipient%%", "ann+news@example.test"},
      {"%%from_email%%", "jo@Remote.Test"},
      {"%%to_email%%", "ann@example.test"},
      {"%%sender_email%%", "bounce@remote.test"},
      {"%%recipient_email%%", "ann+news@example.test"},
      {"%%message-id%%", "<abc.123@remote.test>"},
      {"%%messagefile%%", dir.Sys("msg.eml")},
      {"%%virusname%%", "Eicar"},
      {"%%subject%%", "Grüße world"},
      {"%%spamprobability%%", "0.95"},
      {"%%spampercentage%%", "95.00"},
      {"%%spamhits%%", "-12.34"},
      {"%%spamscore%%", "-12.34"},
      {"%%from_alias%%", "jo"},
      {"%%extension%%", "+news"},
      {"%%extensionnosep%%", "news"},
      {"%%sender_alias%%", "bounce"},
      {"%%from_domain%%", "remote.test"},
      {"%%sender_domain%%", "remote.test"},
      {"%%to_alias%%", "ann"},
      {"%%recipient_alias%%", "ann+news"},
      {"%%to_domain%%", "example.test"},
      {"%%recipient_domain%%", "example.test"},
      {"%%from_name%%", "Jo Smith"},
      {"%%to_name%%", "Ann Other"},
      {"%%size%%", "2.00"},
      {"%%ip%%", "192.0.2.7"},
      {"%%header%%", std::string(kMessage, std::string(kMessage).find("\r\n\r\n") + 2)},
      {"%%body%%", "Hello there.\r\nSecond line.\r\n"},
      {"%%body_html%%", ""},
      // Names in any case, every occurrence.
      {"%%FROM_alias%%/%%From_Alias%%", "jo/jo"},
      // The literal "%%": turned after every variable was handled.
      {"%%\\from%%", "%%from%%"},
      // Unknown or unclosed variables stay.
      {"%%nosuch%% %%subject", "%%nosuch%% %%subject"},
      // Neutral hooks: no reason text, no attachment names; no engine: the
      // variable stays.
      {"[%%spamreason%%][%%attachmentnames%%][%%virusdbdate%%]", "[][][%%virusdbdate%%]"},
  };
  for (const Case& k : cases) EXPECT_EQ(Expand(k.text), k.want) << k.text;
}

TEST_F(SystemVariablesTest, AddressFormsFollowTheirOwnRules) {
  // A domain that still holds "@" is cut after its last one for from and
  // sender, not for to; a recipient without a domain takes the primary.
  Write("odd.eml", "From: <a@b@Evil.Test>\r\nTo: <c@d@e.test>\r\n\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("odd.eml")));
  c.Set(L::kSender, "x@y@z.test");
  c.recipients = "localonly;";
  EXPECT_EQ(Expand("%%from_domain%%|%%sender_domain%%|%%to_domain%%|%%recipient_domain%%"),
            "evil.test|z.test|d@e.test|example.test");
  // A From with no "<" or starting with it has no display name.
  Write("noname.eml", "From: jo@remote.test\r\nTo: <ann@example.test>\r\n\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("noname.eml")));
  EXPECT_EQ(Expand("[%%from_name%%][%%to_name%%]"), "[][]");
  // No sub-address: both forms empty; a missing message gives empty values.
  c.recipients = "<bob@other.test>;";
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("missing.eml")));
  EXPECT_EQ(Expand("[%%extension%%][%%extensionnosep%%][%%subject%%][%%header%%][%%body%%]"), "[][][][][]");
  // Without a context every value is empty.
  EXPECT_EQ(ExpandSystemVariables(nullptr, "[%%subject%%][%%sender%%][%%recipient%%]", false, false), "[][][]");
}

TEST_F(SystemVariablesTest, DatesTimesAndUniqueIdsHaveTheirFixedForms) {
  platform::FakeClock clock(int64_t(1767225600) * 1000000 + 5 * 1000000);  // 2026-01-01 00:00:05 UTC
  platform::ScopedClock scoped(clock);
  const platform::TDateTime now = platform::NowLocal();
  EXPECT_EQ(Expand("%%date%% %%time%%"), platform::ShortDateText(now) + " " + platform::TimeText(now));
  platform::TDateTime fixed;
  ASSERT_TRUE(platform::TryEncodeDateTime({2024, 2, 9, 7, 5, 3, 999, 0}, fixed));
  EXPECT_EQ(platform::ShortDateText(fixed) + " " + platform::TimeText(fixed), "2024-02-09 07:05:03");
  EXPECT_EQ(Expand("%%formatdatetime yyyy\"x\"mm%%"), platform::ShortDateText(now).substr(0, 4) + "x" +
                                                          platform::ShortDateText(now).substr(5, 2));
  EXPECT_EQ(Expand("%%rfc822_date%%"), Rfc822DateNow(false, false));
  const std::string a = Expand("%%uniqueid%%"), b = Expand("%%uniqueid%%");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  // The form Python's hashlib gives an MD5: 32 lower-case hex digits.
  EXPECT_EQ(RunPython("import hashlib;print(len(hashlib.md5(b'x').hexdigest()), hashlib.md5(b'x').hexdigest()."
                      "islower())",
                      {}),
            "32 True\n");
}

TEST_F(SystemVariablesTest, ParameterisedVariablesAndTheirHostileParameters) {
  Write("s.eml", "Subject: Hello world\r\nX-Raw: =?utf-8?b?w6Q=?=\r\n\r\nabcdefghij\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("s.eml")));
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"%%copy Subject 0 5%%", "Hello"},
      {"%%delete Subject 0 6%%", "world"},
      {"%%copy Subject:   6    5%%", "world"},  // runs of blanks count as one
      {"%%copy Subject -3 2%%", "Hello world"},  // negative From: the whole value
      {"%%delete Subject -3 2%%", "Hello world"},  // negative From: nothing removed
      {"%%copy Subject 6 99999999999999999999%%", "world"},
      {"%%copy Subject 3 -4%%", ""},
      {"%%delete Subject 8 -4%%", "Hello world"},
      {"%%copy Subject 500 2%%", ""},
      {"%%delete Subject 4 999999999%%", "Hell"},
      {"%%copy%%", "%%copy%%"},  // no parameter: not this variable
      {"%%copy Subject 0 5", "%%copy Subject 0 5"},  // unclosed: stays
      {"%%body 5%%|%%body -2%%|%%body 99999999999%%", "abcde||abcdefghij\r\n"},
      {"%%header X-Raw%%|%%header x-raw:%%", "\xC3\xA4|\xC3\xA4"},
      {"%%header Nope%%", ""},
      // First occurrence first, each on its own.
      {"%%copy Subject 0 1%%%%copy Subject 6 1%%", "Hw"},
      {"%%COPY subject 0 5%% %%Delete SUBJECT 0 6%%", "Hello world"},
  };
  for (const Case& k : cases) EXPECT_EQ(Expand(k.text), k.want) << k.text;

  // Many occurrences in one line cost linear work: a megabyte of them.
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "%%copy Subject 0 1%%";
  EXPECT_EQ(Expand(many), std::string(50000, 'H'));
}

TEST_F(SystemVariablesTest, BodiesAreCappedAndALineCannotGrowWithoutBound) {
  Write("long.eml", "Subject: s\r\n\r\n" + std::string(100000, 'b') + "\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("long.eml")));
  EXPECT_EQ(Expand("%%body%%").size(), 65536u);
  EXPECT_EQ(Expand("%%body 70000%%").size(), 65536u);
  // 1,000 copies of 64 KB would be 64 MB: the text stops growing at 32 MB
  // and the rest of the variables stay as written.
  std::string line;
  for (int i = 0; i < 1000; ++i) line += "%%body%%";
  const std::string result = Expand(line);
  EXPECT_LE(result.size(), (size_t(32) << 20) + line.size());
  EXPECT_GE(result.size(), size_t(30) << 20);
  EXPECT_NE(result.find("%%body%%"), std::string::npos);
}

// The values that come from the filtering side through the hooks.
TEST_F(SystemVariablesTest, HookValuesReachTheirVariables) {
  c.Set(L::kReasonBits, uint16_t(kReasonBayes | kReasonRules));
  NeighbourHooks().GetAntivirusEngineInfo = [](uint8_t* info) {
    const char date[] = "2026-03-04";
    info[0] = uint8_t(sizeof date - 1);
    std::memcpy(info + 1, date, sizeof date - 1);
    std::memcpy(info + 33, "9.1", 3);  // the version field, not shown
    info[32] = 3;
    return true;
  };
  NeighbourHooks().GetSpamReasonText = [](uint16_t reasons, const uint8_t* context) {
    const TSMTPConnection* record = TSMTPConnection::FromImage(context);
    return std::to_string(reasons) + (record ? " " + record->Get(L::kVirusName) : std::string(" none"));
  };
  NeighbourHooks().GetAttachmentNames = [](const TMessageFilePath& file) { return file.FileName() + ":a.pdf,b.zip"; };
  EXPECT_EQ(Expand("%%virusdbdate%%|%%spamreason%%|%%attachmentnames%%"),
            "2026-03-04|130 Eicar|msg.eml:a.pdf,b.zip");
}

// "%%spamreason%%" through the antispam check's own reason text.
TEST_F(SystemVariablesTest, SpamReasonComesFromTheAntispamCheck) {
  ResetNeighbourHooks();
  c.Set(L::kReasonBits, uint16_t(kReasonSpamAssassin | kReasonBayes));
  c.Set(L::kRulesScore, int32_t(350));
  c.Set(L::kBayesResult, int32_t(9900));
  EXPECT_EQ(Expand("[%%spamreason%%]"), "[SpamAssassin=3.50,Bayes=99.00]");
}

TEST_F(SystemVariablesTest, HeaderAndBodyAreReadOncePerCall) {
  const uint64_t before = SystemVariablesMessageReads();
  Expand("%%from%% %%to%% %%subject%% %%header%% %%copy Subject 0 3%% %%header To%% %%body%% %%body 3%% "
         "%%from_name%% %%to_email%%");
  // One header block and one plain text, however many variables use them.
  EXPECT_EQ(SystemVariablesMessageReads() - before, 2u);
}

TEST_F(SystemVariablesTest, UrlEncodingMatchesPythonExceptForTheTilde) {
  Write("u.eml", "Subject: a b/c&d=e~f\xC3\xA4\r\n\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("u.eml")));
  const std::string ours = ExpandSystemVariables(&c, "%%subject%%", false, true);
  EXPECT_EQ(ours, "a%20b/c%26d%3De%7Ef%C3%A4");
  const std::string python = RunPython(
      "import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1].encode('utf-8','surrogateescape')))",
      {"a b/c&d=e~f\xC3\xA4"});
  // Python leaves "~" as it is; the system encodes it.
  struct Row {
    const char* in;
    const char* ours;
    const char* python;
  } rows[] = {{"~", "%7E", "~"}};
  for (const Row& r : rows) {
    EXPECT_EQ(UrlEncodeText(r.in), r.ours);
    std::string p = python.substr(0, python.find('\n'));
    SubstituteInPlace(p, r.python, r.ours, true, true);
    EXPECT_EQ(p, ours);
  }
}

TEST_F(SystemVariablesTest, IncludesReadBelowTheConfigurationFolderAndStopAtDepthEight) {
  WriteConfig("inc/a.txt", "line %%subject%%\r\n.dot\r\n");
  WriteConfig("self.txt", "x%%include self.txt%%\r\n");
  // The lines as they are: the writer of the message they land in doubles
  // the dots of every line start.
  EXPECT_EQ(Expand("[%%include inc/a.txt%%]"), "[line Grüße world\r\n.dot\r\n]");
  // An unreadable file gives its name; includes off leave the variable.
  EXPECT_EQ(Expand("[%%include nope.txt%%]"), "[nope.txt]");
  EXPECT_EQ(Expand("[%%include inc/a.txt%%]", true), "[%%include inc/a.txt%%]");
  // A file including itself: eight levels, then the name.
  std::string want = "self.txt";
  for (int i = 0; i < 8; ++i) want = "x" + want + "\r\n";
  EXPECT_EQ(Expand("%%include self.txt%%"), want);
  // A value never brings in an include: a subject naming a file stays text.
  Write("evil.eml", "Subject: %%include inc/a.txt%%\r\n\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("evil.eml")));
  EXPECT_EQ(Expand("%%subject%%"), "%%include inc/a.txt%%");
}

TEST_F(SystemVariablesTest, ExecCapturesOutputAndItsTimeLimitHasAHook) {
  Write("out.sh", "#!/bin/sh\necho \"out $1\"\n");
  Write("hang.sh", "#!/bin/sh\necho started\nexec sleep 30\n");
  std::filesystem::permissions(dir.Lx("out.sh"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir.Lx("hang.sh"), std::filesystem::perms::owner_all);
  EXPECT_EQ(Expand("[%%exec " + dir.Lx("out.sh") + " arg;rm%%]"), "[out arg;rm\n]");
  EXPECT_EQ(Expand("[%%exec " + dir.Lx("out.sh") + "%%]", true), "[%%exec " + dir.Lx("out.sh") + "%%]");
  // A program that hangs is cut off at the limit, with what it wrote. A
  // busy machine may not start the script within a short limit: each limit
  // that ends before the script wrote gives nothing, and a longer one is
  // tried, so only a capture that loses what was written fails.
  std::string hung;
  for (int limit : {300, 1500, 6000}) {
    SetExecCaptureTimeoutForTest(limit);
    hung = Expand("[%%exec " + dir.Lx("hang.sh") + "%%]");
    if (hung != "[]") break;
  }
  EXPECT_EQ(hung, "[started\n]");
  // A missing program gives nothing.
  EXPECT_EQ(Expand("[%%exec /nonexistent/prog%%]"), "[]");
}

TEST_F(SystemVariablesTest, SetDirectivesAreRemovedAndDropTheLine) {
  struct Case {
    const char* text;
    const char* want;
    bool keep;
  } cases[] = {
      {"$$setsubject Report$", "", false},
      {"a $$SetSubject Report$x b", "a  b", false},
      {"$$setsubject no close", "$$setsubject no close", true},  // not a directive
      {"$$other x$", "$$other x$", true},
      {"plain", "plain", true},
  };
  for (const Case& k : cases) {
    bool keep = false;
    EXPECT_EQ(ProcessSystemVariables(&c, k.text, keep, nullptr, false, false), k.want) << k.text;
    EXPECT_EQ(keep, k.keep) << k.text;
  }
}

TEST_F(SystemVariablesTest, GetMessageDirectiveReadsValuesUpToTheDollar) {
  const std::string text = "x $$SetHeader:X-A: 1$ $$setheader X-B: %%to_alias%%$ $$setsubject\tS $$open";
  struct Case {
    const char* name;
    bool all;
    bool context;
    bool found;
    std::string value;
  } cases[] = {
      {"$$setheader", false, false, true, "X-A: 1"},
      {"$$setheader", true, false, true, "X-A: 1\r\nX-B: %%to_alias%%\r\n"},
      {"$$setheader", true, true, true, "X-A: 1\r\nX-B: ann\r\n"},
      {"$$setsubject", false, false, true, "S "},  // the tab skipped as separator
      {"$$open", false, false, false, ""},         // no closing "$": not found
      {"$$none", false, false, false, ""},
  };
  for (const Case& k : cases) {
    std::string value = "stale";
    EXPECT_EQ(GetMessageDirective(text, k.context ? &c : nullptr, k.name, k.all, value), k.found) << k.name;
    EXPECT_EQ(value, k.value) << k.name;
  }
  std::string value;
  ASSERT_TRUE(GetMessageDirective("$$setsubject " + std::string(400, 'v') + "$", nullptr, "$$setsubject", false,
                                  value));
  EXPECT_EQ(value.size(), 255u);
}

// The header block of a generated message from templates.
TEST_F(SystemVariablesTest, TemplateWriterAppliesTheDirectives) {
  struct Case {
    std::string templ;
    std::vector<std::string> present, absent;
    std::string from, to, subject, sender;
  } cases[] = {
      {"$$setsubject Report %%to_alias%%$\r\n$$setheader X-Flag: yes$\r\n$$setsender <s@x.test>$\r\n"
       "$$setrecipient r@y.test$",
       {"Subject: Report ann\r\n", "X-Flag: yes\r\n", "Content-Type: text/plain; charset=\"utf-8\"\r\n"},
       {"MIME-Version", "X-Flag: yes\r\n\r\n"},
       "F <f@example.test>", "r@y.test", "Report ann", "<s@x.test>"},
      {"$$setcontenttype text/html; charset=utf-8$ $$setpartboundary b1$ $$setreplyto rr@x.test$ "
       "$$setmessageid <m@x>$ $$setactualfrom New <n@x.test>$ $$setactualto T <t@x.test>$",
       {"MIME-Version: 1.0\r\nReply-To: rr@x.test\r\nMessage-Id: <m@x>\r\nContent-Type: text/html; boundary=\"b1\"\r\n",
        "From: New <n@x.test>\r\n", "To: T <t@x.test>\r\n"},
       {"text/plain", "Message-Id: <1", "Message-Id: <2"},
       "New <n@x.test>", "T <t@x.test>", "Default", "<orig@x.test>"},
      // The type the boundary joins is read by the field's grammar: a ";"
      // inside a comment ends nothing.
      {"$$setcontenttype text/html (a;b)$ $$setpartboundary b1$",
       {"Content-Type: text/html; boundary=\"b1\"\r\n"},
       {"(a"},
       "F <f@example.test>", "to@example.test", "Default", "<orig@x.test>"},
      {"$$setheader Content-Transfer-Encoding: base64$$$setheader MIME-Version: 1.0$",
       {"Content-Transfer-Encoding: base64\r\nMIME-Version: 1.0\r\n"},
       {"text/plain", "MIME-Version: 1.0\r\nContent-Transfer-Encoding"},
       "F <f@example.test>", "to@example.test", "Default", "<orig@x.test>"},
      {"no directives", {"Subject: Default\r\n", "Content-Type: text/plain"}, {"MIME-Version"},
       "F <f@example.test>", "to@example.test", "Default", "<orig@x.test>"},
  };
  for (const Case& k : cases) {
    TSMTPConnection generated;
    generated.Set(L::kSender, "<orig@x.test>");
    TMessageFileWriter out;
    const std::string name = dir.Sys("t.out");
    platform::DeleteFile(name, false);
    ASSERT_EQ(out.CreateNew(name), 0);
    std::string from = "F <f@example.test>", to = "to@example.test", subject = "Default";
    ASSERT_TRUE(WriteTemplateMessage(generated, k.templ, &c, out, from, to, subject, nullptr, false, false));
    out.Close();
    const std::string h = testsupport::ReadWholeFile(dir.Lx("t.out"));
    for (const std::string& p : k.present) EXPECT_NE(h.find(p), std::string::npos) << p << "\n" << h;
    for (const std::string& a : k.absent) EXPECT_EQ(h.find(a), std::string::npos) << a << "\n" << h;
    EXPECT_EQ(h.find("\r\n\r\n"), std::string::npos) << h;
    EXPECT_EQ(from, k.from);
    EXPECT_EQ(to, k.to);
    EXPECT_EQ(subject, k.subject);
    EXPECT_EQ(generated.Get(L::kSender), k.sender);
  }
  // A template file: its content is the template; Python reads the block.
  Write("tmpl.txt", "$$setsubject Gr\xC3\xBC\xC3\x9F""e$\r\n");
  TSMTPConnection generated;
  TMessageFileWriter out;
  platform::DeleteFile(dir.Sys("t2.out"), false);
  ASSERT_EQ(out.CreateNew(dir.Sys("t2.out")), 0);
  std::string from = "Jörg <j@example.test>", to = "a@example.test", subject;
  ASSERT_TRUE(WriteTemplateMessage(generated, dir.Sys("tmpl.txt"), &c, out, from, to, subject, nullptr, false, false));
  out.Close();
  EXPECT_EQ(RunPython("import sys,email,email.header\n"
                      "m=email.message_from_bytes(open(sys.argv[1],'rb').read()+b'\\r\\n')\n"
                      "for k in ('Subject','From'):print(str(email.header.make_header("
                      "email.header.decode_header(m[k]))))",
                      {dir.Lx("t2.out")}),
            "Grüße\nJörg <j@example.test>\n");
}

// A user's template (programs forbidden) is the text itself: a one-line
// text naming a file, relative to the configuration folder or absolute, is
// never read, however the caller came by it; the administrator's template
// of the same name is.
TEST_F(SystemVariablesTest, AUsersTemplateIsNeverAFileName) {
  WriteConfig("secret.tpl", "$$setsubject server secret$\r\n");
  Write("secret.tpl", "$$setsubject server secret$\r\n");
  for (const std::string& name : {std::string("secret.tpl"), dir.Sys("secret.tpl")}) {
    for (bool noPrograms : {true, false}) {
      SCOPED_TRACE(name + (noPrograms ? " (user's)" : " (administrator's)"));
      TSMTPConnection generated;
      TMessageFileWriter out;
      platform::DeleteFile(dir.Sys("t.out"), false);
      ASSERT_EQ(out.CreateNew(dir.Sys("t.out")), 0);
      std::string from = "f@x.test", to = "t@x.test", subject = "s";
      ASSERT_TRUE(WriteTemplateMessage(generated, name, &c, out, from, to, subject, nullptr, false, noPrograms));
      out.Close();
      EXPECT_EQ(subject, noPrograms ? "s" : "server secret");
    }
  }
}

TEST_F(SystemVariablesTest, TemplateExecRunsUnlessProgramsAreForbidden) {
  Write("touch.sh", "#!/bin/sh\necho ran > \"$1\"\n");
  std::filesystem::permissions(dir.Lx("touch.sh"), std::filesystem::perms::owner_all);
  const std::string templ = "$$exec " + dir.Lx("touch.sh") + " " + dir.Lx("ran.txt") + "$";
  for (bool noPrograms : {true, false}) {
    TSMTPConnection generated;
    TMessageFileWriter out;
    platform::DeleteFile(dir.Sys("t.out"), false);
    ASSERT_EQ(out.CreateNew(dir.Sys("t.out")), 0);
    std::string from = "f@x.test", to = "t@x.test", subject = "s";
    ASSERT_TRUE(WriteTemplateMessage(generated, templ, nullptr, out, from, to, subject, nullptr, false, noPrograms));
    EXPECT_EQ(std::filesystem::exists(dir.Lx("ran.txt")), !noPrograms);
  }
  // A template whose programs are forbidden is a user's text: its directive
  // values include no file either.
  Write("secret.txt", "server secret\r\n");
  const std::string include = "$$setsubject [%%include " + dir.Lx("secret.txt") + "%%]$";
  for (bool noPrograms : {true, false}) {
    TSMTPConnection generated;
    TMessageFileWriter out;
    platform::DeleteFile(dir.Sys("t.out"), false);
    ASSERT_EQ(out.CreateNew(dir.Sys("t.out")), 0);
    std::string from = "f@x.test", to = "t@x.test", subject = "s";
    ASSERT_TRUE(WriteTemplateMessage(generated, include, &c, out, from, to, subject, nullptr, false, noPrograms));
    EXPECT_EQ(subject.find("server secret") != std::string::npos, !noPrograms) << subject;
  }
}

TEST_F(SystemVariablesTest, ApplyHeaderDirectivesRewritesTheFieldsOfTheMessage) {
  std::string text =
      "Subject: Old\r\nFrom: a@x.test\r\nContent-Type: multipart/alternative; boundary=\"old\"\r\n\r\n"
      "$$setsubject New %%to_alias%%$\r\n$$setreplyto r@x.test$\r\n$$setpartboundary nb$\r\nbody\r\n";
  ApplyHeaderDirectives(text, &c);
  const std::string header = text.substr(0, text.find("\r\n\r\n") + 2);
  EXPECT_NE(header.find("Subject: New ann\r\n"), std::string::npos) << header;
  EXPECT_EQ(header.find("Subject: Old"), std::string::npos) << header;
  EXPECT_NE(header.find("Reply-To: r@x.test\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Content-Type: multipart/alternative; boundary=\"nb\"\r\n"), std::string::npos) << header;
  EXPECT_NE(text.find("\r\n\r\n$$setsubject New %%to_alias%%$\r\n"), std::string::npos);  // body kept
  // The type is read by the field's grammar: a ";" inside a comment ends
  // nothing, and the comment goes.
  text = "Subject: Old\r\nContent-Type: multipart/alternative (a;b); boundary=\"old\"\r\n\r\n$$setpartboundary nb$\r\n";
  ApplyHeaderDirectives(text, &c);
  EXPECT_NE(text.find("Content-Type: multipart/alternative; boundary=\"nb\"\r\n"), std::string::npos) << text;
  // Without directives in the body nothing changes.
  std::string plain = "Subject: S\r\n\r\n$$setsubject in header only\r\n";
  const std::string copy = plain;
  ApplyHeaderDirectives(plain, &c);
  EXPECT_EQ(plain, copy);
}

TEST_F(SystemVariablesTest, AccountVariablesComeAfterTheSystemOnesWithIncludesOff) {
  WriteConfig("inc.txt", "secret\r\n");
  TUserSettings account;
  TUserSettings::kAliases.Set(account.bytes, "joe;jd");
  TUserSettings::User::kMailbox.Set(account.bytes, "joebox");
  TUserSettings::User::kMailboxPath.Set(account.bytes, "example.test\\joe\\");
  EXPECT_EQ(ExpandAccountVariables(&c, account.bytes,
                                   "%%ALIAS%% %%mailbox%% %%mailboxpath%% %%to_alias%% %%include inc.txt%%"),
            "joe joebox example.test\\joe\\ ann %%include inc.txt%%");
}

// Text from a message is a value wherever it flows: brought in by a
// variable, or handed in between value marks, it arrives as written. No
// program runs, no file is read, no variable, "%%\" or "$$set" directive in
// it is touched; a parameter taken from it is not the template's.
TEST_F(SystemVariablesTest, MessageTextIsAValueAndNeverExpanded) {
  WriteConfig("secret.txt", "TOP-SECRET\r\n");
  Write("touch.sh", "#!/bin/sh\ntouch " + dir.Lx("ran") + "\necho RAN\n");
  std::filesystem::permissions(dir.Lx("touch.sh"), std::filesystem::perms::owner_all);
  const std::string hostile = "%%exec " + dir.Lx("touch.sh") + "%% %%include secret.txt%% %%EXEC" +
                              dir.Lx("touch.sh") + "%% %%to_domain%% %%header To%% 100%%\\ $$setsubject Pwn$ end";
  Write("msg.eml", "From: \"%%recipient%%\" <jo@remote.test>\r\nTo: ann@example.test\r\nSubject: " + hostile +
                       "\r\nX-File: secret.txt\r\n\r\nbody\r\n");
  const std::string from = "\"%%recipient%%\" <jo@remote.test>";
  struct Case {
    std::string text, want;
    bool keep;
  } cases[] = {
      // By the variables of a template.
      {"[%%subject%%] %%to_domain%%", "[" + hostile + "] example.test", true},
      {"%%from%% to %%recipient%%", from + " to <ann+news@example.test>;<bob@other.test>;", true},
      {"S: %%subject%% %%\\", "S: " + hostile + " %%", true},
      {"%%copy Subject 0 999%%|%%body 2%%", hostile + "|bo", true},
      // A parameter a value gave is not the template's: nothing included.
      {"%%include %%header X-File%%%%", "%%include secret.txt%%", true},
      // Between value marks (the subject a caller took from the message).
      {"Re: " + MarkMessageText(hostile), "Re: " + hostile, true},
      {MarkMessageText(hostile) + " for %%to_alias%%", hostile + " for ann", true},
      {MarkMessageText("a\r\n%%to%%\r\n$$setsubject x$"), "a\r\n%%to%%\r\n$$setsubject x$", true},
      // The template's own directive still goes; the one of a value stays.
      {"$$setsubject X$" + MarkMessageText("$$setsubject Y$"), "$$setsubject Y$", false},
      // A template's directive ends at its own "$", not at one of a value.
      {"$$setsubject Re: %%subject%%$ tail", "tail", false},
  };
  for (const Case& k : cases) {
    bool keep = false;
    EXPECT_EQ(ProcessSystemVariables(&c, k.text, keep, nullptr, false, false), k.want) << k.text;
    EXPECT_EQ(keep, k.keep) << k.text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("ran"))) << "a program of the message ran";

  // A directive's value: the template's variables expand, a value stays.
  std::string value;
  ASSERT_TRUE(GetMessageDirective("$$setsubject Re: " + MarkMessageText("a$b %%to_alias%%") + " %%to_alias%%$",
                                  &c, "$$setsubject", false, value));
  EXPECT_EQ(value, "Re: a$b %%to_alias%% ann");
  ASSERT_TRUE(GetMessageDirective("$$setsubject " + MarkMessageText("%%x%%") + "$", nullptr, "$$setsubject",
                                  false, value));
  EXPECT_EQ(value, "%%x%%");
  EXPECT_FALSE(GetMessageDirective(MarkMessageText("$$setsubject X$"), &c, "$$setsubject", false, value));

  // The account variables do not reach into values either.
  TUserSettings account;
  TUserSettings::User::kMailbox.Set(account.bytes, "joebox");
  Write("msg.eml", "Subject: %%mailbox%% %%alias%%\r\n\r\nx\r\n");
  EXPECT_EQ(ExpandAccountVariables(&c, account.bytes, "%%subject%% %%mailbox%%"), "%%mailbox%% %%alias%% joebox");
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("ran")));
}

class SystemVariablesFileTest : public SystemVariablesTest {
protected:
  bool ExpandFile(const std::string& backup = "", bool allowIncludes = true) {
    return ExpandMessageFileVariables(c, testsupport::MessageFile(backup), allowIncludes);
  }
};

TEST_F(SystemVariablesFileTest, AMessageFileIsExpandedLineByLineWithABackup) {
  WriteConfig("data.bin", std::string("\x00\x01\xFFhello world, some bytes to encode", 36) + std::string(200, 'z'));
  Write("w.eml",
        "Subject: Hi %%to_alias%%\r\nTo: <ann@example.test>\r\n\r\n"
        "Dear %%to_alias%%,\nkeep\r\n$$setsubject gone$\r\n"
        "before %%include_base64 data.bin%% after\r\nlast");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("w.eml")));
  ASSERT_TRUE(ExpandFile(dir.Sys("w.bak")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("w.bak")).substr(0, 11), "Subject: Hi");
  const std::string out = testsupport::ReadWholeFile(dir.Lx("w.eml"));
  const size_t b64 = out.find("before  after\r\n");
  ASSERT_NE(b64, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, b64),
            "Subject: Hi ann\r\nTo: <ann@example.test>\r\n\r\nDear ann,\r\nkeep\r\n");
  const size_t last = out.rfind("last\r\n");
  ASSERT_NE(last, std::string::npos);
  const std::string encoded = out.substr(b64 + 15, last - b64 - 15);
  // 72-character lines with CR LF; Python decodes them to the file.
  size_t start = 0;
  while (start < encoded.size()) {
    const size_t end = encoded.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 72u);
    if (end + 2 < encoded.size()) {
      EXPECT_EQ(end - start, 72u);
    }
    start = end + 2;
  }
  EXPECT_EQ(RunPython("import sys,base64;print(base64.b64decode(sys.argv[1].replace('\\r\\n',''))=="
                      "open(sys.argv[2],'rb').read())",
                      {encoded, ConfigPath("data.bin")}),
            "True\n");
  // The header block was read once for the whole file.
  const uint64_t before = SystemVariablesMessageReads();
  std::string big = "Subject: S\r\n\r\n";
  for (int i = 0; i < 200; ++i) big += "%%subject%% %%from_name%%\r\n";
  Write("big.eml", big);
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("big.eml")));
  ASSERT_TRUE(ExpandFile());
  EXPECT_EQ(SystemVariablesMessageReads() - before, 1u);
}

TEST_F(SystemVariablesFileTest, PostingsExpandWithoutIncludes) {
  WriteConfig("inc.txt", "included\r\n");
  Write("p.eml", "Subject: x\r\n\r\n%%include inc.txt%% %%subject%%\r\n");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("p.eml")));
  ASSERT_TRUE(ExpandFile("", false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("p.eml")), "Subject: x\r\n\r\n%%include inc.txt%% x\r\n");
}

TEST_F(SystemVariablesFileTest, TheEndLineIsKeptWhereTheMessageHadOne) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Subject: e\r\n\r\n%%subject%%\r\n.\r\n", "Subject: e\r\n\r\ne\r\n.\r\n"},
      {"Subject: e\r\n\r\nbody\r\n.\r\nafter\r\n", "Subject: e\r\n\r\nbody\r\n.\r\n"},
      {"Subject: e\r\n\r\n..stuffed\r\n", "Subject: e\r\n\r\n..stuffed\r\n"},
  };
  for (const auto& k : cases) {
    Write("e.eml", k.in);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("e.eml")));
    ASSERT_TRUE(ExpandFile()) << k.in;
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("e.eml")), k.want) << k.in;
  }
}

TEST_F(SystemVariablesFileTest, AFailureLeavesTheMessageAsItWas) {
  // A missing message file, or no temporary folder to write in.
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("none.eml")));
  EXPECT_FALSE(ExpandFile());
  EXPECT_TRUE(TempFiles().empty());
  // A write that fails half-way (the Base64 include fills the disk) keeps
  // the message whole.
  const std::string original = "Subject: s\r\n\r\n%%subject%%\r\n%%include_base64 big.bin%%\r\n";
  Write("f.eml", original);
  WriteConfig("big.bin", std::string(100000, 'q'));
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("f.eml")));
  static int writes = 0;
  writes = 0;
  platform::FileSyscallTable().write = [](int fd, const void* data, size_t size) -> long {
    if (++writes > 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  };
  const bool expanded = ExpandFile();
  platform::ResetFileSyscalls();
  EXPECT_FALSE(expanded);
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("f.eml")), original);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace system_variables_test
