// Executable accounts: the subject gate and the copy it makes, programs run
// without a shell (words split before expansion, relative programs below
// the configuration folder, the bounded wait, the run-as suffix kept out of
// the log), filter libraries of this build (simple and extended entry
// points, missing libraries and entry points), URLs fetched from a Python
// HTTP server, the log lines of every mode, and the forward.
//
// The forward is recorded through the unit's test setter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/ExecutableAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/MimeUnit.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace executable_accounts_test {

namespace fs = std::filesystem;
using CL = TSMTPConnectionLayout;
using E = TUserSettings::Executable;
using testsupport::ReadWholeFile;
using Strings = std::vector<std::string>;

// Writes its arguments one a line in brackets, the Subject of the message
// file named by its first argument, and ends with the code in EXEC_CODE.
constexpr const char* kArgvScript =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/argv.txt\"\n"
    ": > \"$out\"\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
    "exit 3\n";

// The pids of this process's children, ended ones not yet reaped included.
std::set<std::string> OwnChildren() {
  std::set<std::string> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = ReadWholeFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.insert(pid);
  }
  return out;
}

class ExecutableAccounts : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetExecutableForwardForTest([this](TSMTPConnection& c, const std::string& list, const std::string& sender) {
      forwards_.push_back(list + "|" + sender + "|" + GetHeaderFromFile(c.Get(CL::kMessageFile), "Subject: "));
    });
    fs::create_directories(dir.Lx("in"));
    Message("hello");
    c_.recipients = "<run@example.test>;";
    c_.Set(CL::kRecipientCount, uint16_t(1));
    TUserSettings::kType.Set(account_.bytes, 2);
    TUserSettings::kAliases.Set(account_.bytes, "run");
    unsetenv("TOLVANE_FILTER_ROW");
    setenv("TOLVANE_FILTER_DUMP", dir.Lx("dump.txt").c_str(), 1);
  }
  void TearDown() override {
    SetExecutableForwardForTest(nullptr);
    SetExecutableWaitForTest(0);
    unsetenv("TOLVANE_FILTER_DUMP");
    unsetenv("TOLVANE_FILTER_ROW");
    InstallationTest::TearDown();
  }

  void Message(const std::string& subject, const std::string& sender = "<bob@remote.test>") {
    content_ = "From: Bob <bob@remote.test>\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    dir.Put("in/msg.eml", content_);
    c_.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c_.Set(CL::kSender, sender);
  }
  void Account(uint8_t kind, const std::string& program, const std::string& parameters,
               const std::string& forward = "", const std::string& prefix = "") {
    E::kRunKind.Set(account_.bytes, kind);
    E::kProgram.Set(account_.bytes, program);
    E::kArguments.Set(account_.bytes, parameters);
    E::kForwardTo.Set(account_.bytes, forward);
    E::kSubjectTrigger.Set(account_.bytes, prefix);
  }
  // The argument script in the configuration folder.
  void PutScript(const std::string& name, const std::string& text = kArgvScript) {
    dir.Put("config/" + name, text);
    fs::permissions(dir.Lx("config/" + name), fs::perms::owner_all);
  }
  Strings Argv() const {
    Strings out;
    const std::string text = ReadWholeFile(dir.Lx("config/argv.txt"));
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::string Logs() { return AllLogs(); }
  bool Logged(const std::string& text) { return Logs().find(text) != std::string::npos; }
  // The original is back in the context, untouched, and no copy is left.
  void ExpectOriginalBack() {
    EXPECT_EQ(testsupport::PathText(c_.Get(CL::kMessageFile)), dir.Sys("in/msg.eml"));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), content_);
    EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
  }

  TSMTPConnection c_;
  TUserSettings account_;
  std::string content_;
  Strings forwards_;
};

TEST_F(ExecutableAccounts, ProgramGetsOneArgumentPerStoredWord) {
  PutScript("argv.sh");
  // The Subject holds quotes and blanks: it stays one argument, and no shell
  // sees the line (";" and "$(...)" are plain text).
  Message("a \"b\" c; $(touch pwned)");
  Account(kExecProgram, "argv.sh", "one \"two words\" %%subject%% a\\\"q %%sender%%", " <fw@far.test> ");
  EXPECT_TRUE(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_EQ(Argv(), (Strings{"[one]", "[two words]", "[a \"b\" c; $(touch pwned)]", "[a\"q]",
                             "[<bob@remote.test>]"}));
  EXPECT_FALSE(fs::exists(dir.Lx("config/pwned")));
  // The name logged is the program below the configuration folder and the
  // expanded parameters; the exit code in brackets.
  EXPECT_TRUE(Logged("Executable " + dir.Sys("config/argv.sh") +
                     " one \"two words\" a \"b\" c; $(touch pwned) a\\\"q <bob@remote.test> Success [3]"))
      << Logs();
  EXPECT_EQ(forwards_, (Strings{"<fw@far.test>|<>|a \"b\" c; $(touch pwned)"}));
  ExpectOriginalBack();
}

TEST_F(ExecutableAccounts, ProgramThatRunsTooLongIsEnded) {
  // exec: the shell becomes the sleeper, so ending it leaves no grandchild.
  // However far it got when the wait ran out, the child it was is gone,
  // reaped too.
  PutScript("slow.sh", "#!/bin/sh\nexec sleep 30\n");
  SetExecutableWaitForTest(300);
  Account(kExecProgram, dir.Sys("config/slow.sh"), "");
  const std::set<std::string> before = OwnChildren();
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_TRUE(Logged("Executable " + dir.Sys("config/slow.sh") + " Failure")) << Logs();
  for (const std::string& pid : OwnChildren())
    EXPECT_TRUE(before.count(pid)) << "left behind: " << ReadWholeFile("/proc/" + pid + "/stat");
}

TEST_F(ExecutableAccounts, RunAsPasswordNeverReachesTheLog) {
  PutScript("argv.sh");
  Account(kExecProgram, "argv.sh", "x %%sender%%|tolvane-no-such-user;dom;s3cret-pw");
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  // The logon fails: nothing runs.
  EXPECT_FALSE(fs::exists(dir.Lx("config/argv.txt")));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Executable " + dir.Sys("config/argv.sh") +
                      " x <bob@remote.test>|tolvane-no-such-user;dom;*** Failure"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("s3cret-pw"), std::string::npos);
}

TEST_F(ExecutableAccounts, MissingProgramAndUnknownModeFail) {
  Account(kExecProgram, "no-such-program", "a");
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_TRUE(Logged("Executable " + dir.Sys("config/no-such-program") + " a Failure")) << Logs();
  Account(7, "whatever", "b");
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_TRUE(Logged("Executable  Failure")) << Logs();
}

TEST_F(ExecutableAccounts, SubjectPrefixGatesTheRunAndTheForward) {
  PutScript("argv.sh");
  Account(kExecProgram, "argv.sh", "%%subject%%", "<fw@far.test>", "[run] ");
  struct Case {
    std::string subject;
    bool runs;
    std::string copySubject;  // what the program and the forward see
  } cases[] = {
      {"[run] job 1", true, "job 1"},
      {"[RUN] job 1", false, ""},            // case counts
      {"re: [run] job 1", false, ""},        // at the very start only
      {"[run]job", false, ""},               // the stored prefix, blank included
      {"=?utf-8?Q?=5Brun=5D_job_2?=", true, "job 2"},  // the decoded Subject
      {"[run] Gr\xC3\xBC\xC3\x9F" "e", true, "=?utf-8?Q?Gr=C3=BC=C3=9Fe?="},
      {"[run]  \t spaced  ", true, "spaced"},
  };
  for (const Case& c : cases) {
    Message(c.subject);
    forwards_.clear();
    fs::remove(dir.Lx("config/argv.txt"));
    EXPECT_TRUE(DeliverToExecutableAccount(c_, account_.bytes));
    EXPECT_EQ(fs::exists(dir.Lx("config/argv.txt")), c.runs) << c.subject;
    if (c.runs) {
      EXPECT_EQ(forwards_, Strings{"<fw@far.test>|<>|" + c.copySubject}) << c.subject;
      // The program's %%subject%% is read from the copy, so the prefix is gone.
      ASSERT_EQ(Argv().size(), 1u);
      EXPECT_EQ(Argv()[0].find("[run]"), std::string::npos) << Argv()[0];
    } else {
      EXPECT_TRUE(forwards_.empty()) << c.subject;
    }
    ExpectOriginalBack();
  }
}

TEST_F(ExecutableAccounts, NullSenderIsNotForwarded) {
  PutScript("argv.sh");
  Account(kExecProgram, "argv.sh", "", "<fw@far.test>");
  Message("x", "<>");
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_TRUE(fs::exists(dir.Lx("config/argv.txt")));
  EXPECT_TRUE(forwards_.empty());
}

TEST_F(ExecutableAccounts, SimpleLibraryGetsTheBlock) {
  const std::string lib = deliverytest::LinuxForm(testsupport::BuildDir() + "/fakes/filterplain.dll");
  for (bool cdecl_ : {false, true}) {
    fs::remove(dir.Lx("dump.txt"));
    setenv("TOLVANE_FILTER_ROW", cdecl_ ? "5" : "0", 1);
    bool verdict = !cdecl_;
    EXPECT_TRUE(CallFilterLibrary(c_, lib, cdecl_, verdict));
    EXPECT_EQ(verdict, cdecl_);
    EXPECT_EQ(ReadWholeFile(dir.Lx("dump.txt")),
              "plain\n17:<bob@remote.test>\n19:<run@example.test>;\n" + std::to_string(dir.Sys("in/msg.eml").size()) +
                  ":" + dir.Sys("in/msg.eml") + "\n");
  }
  // Each field is cut to 255 bytes and keeps its zero.
  c_.recipients = std::string(300, 'r');
  fs::remove(dir.Lx("dump.txt"));
  bool verdict = true;
  EXPECT_TRUE(CallFilterLibrary(c_, lib, false, verdict));
  EXPECT_NE(ReadWholeFile(dir.Lx("dump.txt")).find("\n255:" + std::string(255, 'r') + "\n"), std::string::npos);
}

TEST_F(ExecutableAccounts, ExtendedEntryPointIsPreferred) {
  const std::string lib = testsupport::BuildDir() + "/fakes/filterboth.dll";
  c_.Set(CL::kPeerAddress, "192.0.2.9");
  c_.Set(CL::kSpamScore, 100);
  setenv("TOLVANE_FILTER_ROW", "3", 1);  // no objection, score -250
  bool verdict = true;
  EXPECT_TRUE(CallFilterLibrary(c_, lib, false, verdict));
  EXPECT_FALSE(verdict);
  const std::string dump = ReadWholeFile(dir.Lx("dump.txt"));
  EXPECT_EQ(dump.find("plain"), std::string::npos) << dump;
  EXPECT_EQ(dump, "extended 1024\n1:10:192.0.2.9\n2:18:<bob@remote.test>\n3:20:<run@example.test>;\n6:1:\n9:1:\n"
                  "8:2:0\n10:2:0\n11:2:0\n7:" +
                      std::to_string(dir.Sys("in/msg.eml").size() + 1) + ":" + dir.Sys("in/msg.eml") + "\n0:1:\n");
  // 100 - 250: the action decided for it stores the negative total as 0.
  EXPECT_EQ(c_.Get(CL::kSpamScore), 0);
  EXPECT_EQ(c_.Get(CL::kSpamAction), kSpamActionNone);
  EXPECT_EQ(c_.Get(CL::kReasonBits), 0x10);
  setenv("TOLVANE_FILTER_ROW", "1", 1);
  EXPECT_TRUE(CallFilterLibrary(c_, lib, true, verdict));
  EXPECT_TRUE(verdict);
}

TEST_F(ExecutableAccounts, LibraryModesLogAndSurviveBadLibraries) {
  const std::string fakes = testsupport::BuildDir() + "/fakes/";
  std::string logged = fakes;  // as the log shows paths
  for (char& ch : logged)
    if (ch == '/') ch = '\\';
  struct Case {
    uint8_t mode;
    std::string library;
    std::string line;
  } cases[] = {
      {kExecLibraryStd, fakes + "filterplain.dll", "Executable " + logged + "filterplain.dll Success [0]"},
      {kExecLibraryCdecl, fakes + "filterboth.dll", "Executable " + logged + "filterboth.dll Success [0]"},
      // A library without the entry points, and one that is not there.
      {kExecLibraryStd, fakes + "notdb.dll", "Executable " + logged + "notdb.dll Failure"},
      {kExecLibraryCdecl, fakes + "absent.dll", "Executable " + logged + "absent.dll Failure"},
  };
  for (const Case& c : cases) {
    Account(c.mode, c.library, "ignored");
    EXPECT_TRUE(DeliverToExecutableAccount(c_, account_.bytes));
    EXPECT_TRUE(Logged(c.line)) << c.line << "\n" << Logs();
  }
  // The failed load is logged with the loader's own text.
  EXPECT_TRUE(Logged("function LoadLibrary('" + logged + "absent.dll') error 2 : " + logged + "absent.dll: cannot open")) << Logs();
  bool verdict = true;
  EXPECT_FALSE(CallFilterLibrary(c_, "", false, verdict));
  EXPECT_FALSE(verdict);
}

TEST_F(ExecutableAccounts, UrlCarriesEncodedValues) {
  testsupport::PythonPeer peer(testsupport::kRecordingHttpScript);
  ASSERT_TRUE(peer.Start({dir.Lx("paths.txt")}));
  const std::string subject = "a b/c~d?e&f=\"g\"%h +i";
  Message(subject);
  Account(kExecURL, "http://127.0.0.1:" + std::to_string(peer.Port()) + "/hook?s=", "%%subject%%&x=%%sender%%");
  EXPECT_TRUE(DeliverToExecutableAccount(c_, account_.bytes));
  // Mode 3 logs an empty name and the exit code 0.
  EXPECT_TRUE(Logged("Executable  Success [0]")) << Logs();
  std::string expected = deliverytest::RunPython(
      "import sys, urllib.parse as u\n"
      "q = lambda v: u.quote(v, safe='/').replace('~', '%7E')\n"
      "print('/hook?s=' + q(sys.argv[1]) + '&x=' + q(sys.argv[2]))\n",
      {subject, "<bob@remote.test>"});
  EXPECT_EQ(ReadWholeFile(dir.Lx("paths.txt")), expected);
  EXPECT_TRUE(TempFiles().empty());

  // Nobody listening: a failure, nothing left behind.
  Account(kExecURL, "http://127.0.0.1:1/none", "");
  static_cast<void>(DeliverToExecutableAccount(c_, account_.bytes));
  EXPECT_TRUE(Logged("Executable  Failure")) << Logs();
}

TEST_F(ExecutableAccounts, HookEntriesReachTheCallsAndTheLists) {
  c_.recipients = "<a@x.test>;";
  c_.Set(CL::kPeerAddress, "198.51.100.1");
  EXPECT_EQ(NeighbourHooks().GetContextRecipients(c_.bytes.data()), "<a@x.test>;");
  EXPECT_EQ(NeighbourHooks().GetContextPeerAddress(c_.bytes.data()), "198.51.100.1");
  bool verdict = true;
  EXPECT_TRUE(NeighbourHooks().CallFilterLibrary(
      c_.bytes.data(), testsupport::BuildDir() + "/fakes/filterplain.dll", false, verdict));
  EXPECT_FALSE(verdict);
  EXPECT_FALSE(NeighbourHooks().CallFilterURL(c_.bytes.data(), "http://127.0.0.1:1/", true));
  // The content-filter seams answer "no filter, no match".
  std::shared_ptr<void> filters;
  EXPECT_FALSE(NeighbourHooks().LoadContentFilters(dir.Lx("f.xml"), filters));
  EXPECT_EQ(filters, nullptr);
  EXPECT_FALSE(NeighbourHooks().EvaluateBodyCondition(c_.bytes.data(), 6, 0, "x", 0));
  EXPECT_FALSE(NeighbourHooks().EvaluateHeaderCondition(c_.bytes.data(), 1, 0, 0, "", "x"));
  EXPECT_FALSE(NeighbourHooks().EvaluateFilterConditions(c_.bytes.data(), nullptr, 0, nullptr));
  EXPECT_FALSE(NeighbourHooks().ExecuteExternalFilter(c_.bytes.data(), 1, "x"));
}

}  // namespace executable_accounts_test
