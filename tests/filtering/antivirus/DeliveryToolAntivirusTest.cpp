// tolvane-delivery's antivirus commands: the recipient scope, the size
// limit, the result bits, a real scanner (clamscan with a signature the test
// makes) as an external scanner, blocked file types, the log lines, the
// reports (read back with Python's email package), the notifications and
// the quarantine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "foundation/Base64.h"
#include "support/AVGPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_antivirus_test {

using testsupport::ToolResult;

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A message with a text part and one attachment (base64) named name.
std::string MessageWith(const std::string& name, const std::string& content) {
  const std::string b64 = Base64EncodeText(content);
  return "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
         "--XYZ\r\nContent-Type: application/octet-stream; name=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--XYZ--\r\n";
}

class DeliveryToolAntivirus : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    // A signature for the EICAR text, so clamscan needs no database of its own.
    work.Put("sig.ndb", "Tolvane.Test.Eicar:0:*:" +
                            testsupport::Hex("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
    std::filesystem::create_directories(work.Lx("avtemp"));
  }

  std::string Scanner() const {
    return "/usr/bin/clamscan|--quiet --no-summary -d " + work.Lx("sig.ndb") + " %s|1|0";
  }
  // The options every scan shares: the temporary folder under work and the
  // context's message file, sender and recipient.
  std::vector<std::string> Base(const std::string& file) const {
    return {"--set", "22=" + work.Sys("avtemp") + "\\", "--ctx", "file=" + work.Sys(file), "--ctx",
            "sender=ann@remote.example", "--ctx", "peer=192.0.2.7", "--ctx", "msgid=ABC12345", "--ctx", "rcpts=<joe@local.test>"};
  }
  // av-scan's three lines as "", "bits", "virus".
  std::map<std::string, std::string> Scan(const std::string& file, const std::vector<std::string>& extra) {
    std::vector<std::string> args = Base(file);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("av-scan");
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < t.out.size()) {
      const size_t end = t.out.find('\n', start);
      const std::string line = t.out.substr(start, end - start);
      start = end == std::string::npos ? t.out.size() : end + 1;
      const size_t eq = line.find('=');
      out[eq == std::string::npos ? "" : line.substr(0, eq)] = eq == std::string::npos ? line : line.substr(eq + 1);
    }
    return out;
  }
  std::string Logs() {
    std::string logs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().string().find(".log") != std::string::npos)
        logs += testsupport::ReadWholeFile(e.path().string());
    return logs;
  }
  size_t FilesIn(const std::string& rel) {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work.Lx(rel))) n += e.is_regular_file();
    return n;
  }

  testsupport::TempDir work{"tolvane-dtool-antivirus"};
};

TEST_F(DeliveryToolAntivirus, ScopeByModeAccountAndDomainFlags) {
  AddJoe();  // account flag clear
  AddJoe([](TUserSettings& u) {
    u = accounttest::User("ann", "Secret7");
    TUserSettings::kFlagAntivirus.Set(u.bytes, true);
  });
  TDomainSettings flagged;
  TDomainSettings::kFlagKind11.Set(flagged.bytes, true);
  ASSERT_EQ(AddDomain("av.test", flagged.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  TUserSettings bob = accounttest::User("bob", "Secret7");
  ASSERT_GE(AddUser("av.test", bob.bytes.data(), int32_t(kUserSettingsSize)), 0);
  struct Row {
    const char* scope;
    const char* rcpts;
    const char* out;
    std::vector<std::string> more;
  };
  const Row rows[] = {
      {"0", "", "1", {}},                                   // bit 0 clear: always
      {"8", "<joe@local.test>", "1", {}},                   // bit 0 clear, whatever the mode
      {"1", "<joe@local.test>", "1", {}},                   // mode 0: both flags clear
      {"1", "<ann@local.test>", "0", {}},                   // mode 0: only the account's
      {"1", "<bob@av.test>", "0", {}},                      // mode 0: only the domain's
      {"5", "<bob@av.test>", "1", {}},                      // mode 4: the domain's flag
      {"5", "<joe@local.test>", "0", {}},
      {"9", "<ann@local.test>", "1", {}},                   // mode 8: the account's flag
      {"9", "<joe@local.test>;<bob@av.test>", "0", {}},
      {"3", "<joe@local.test>", "1", {"--set", "415=joe@local.test"}},  // mode 2: the list
      {"3", "<ann@local.test>", "0", {"--set", "415=joe@local.test"}},
      {"7", "<joe@local.test>", "0", {}},                   // not a mode
      {"9", "<nobody@local.test>", "1", {}},                // local, no account: every mode
      {"7", "<nobody@local.test>", "1", {}},
      {"9", "<x@remote.example>", "1", {"--set", "419=0"}},  // remote
      {"9", "<x@remote.example>", "0", {"--set", "419=1"}},  // remote, local-only on
      {"9", "", "0", {}},                                   // no recipient
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--set", std::string("231=") + row.scope, "--ctx", std::string("rcpts=") + row.rcpts};
    args.insert(args.end(), row.more.begin(), row.more.end());
    args.push_back("av-scope");
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, std::string(row.out) + "\n") << testsupport::Joined(args);
  }
}

TEST_F(DeliveryToolAntivirus, SizeLimitAndSwitchesDecideWhatIsScanned) {
  work.Put("small.eml", std::string(1023, 'a'));
  work.Put("exact.eml", std::string(1024, 'a'));
  struct Row {
    const char* file;
    std::vector<std::string> options;
    const char* bits;
    const char* infected = "0";
  };
  const Row rows[] = {
      {"small.eml", {"--set", "467=1", "--set", "159=1", "--setting-byte", "247=0"}, "9"},  // scanned, nothing tested
      {"exact.eml", {"--set", "467=1"}, "0"},                                              // exactly the limit
      {"exact.eml", {"--set", "467=0", "--set", "159=1", "--setting-byte", "247=0"}, "9"},  // no limit
      // Unreadable: it could not be examined, so it goes on as a message
      // that cannot be scanned, never as a clean one.
      {"missing.eml", {"--set", "467=1", "--set", "159=1"}, "3", "1"},
      {"small.eml", {"--set", "231=9", "--ctx", "rcpts="}, "0"},    // no recipient in scope
      {"small.eml", {"--set", "419=1", "--ctx", "rcpts=<x@remote.example>"}, "0"},
  };
  for (const Row& row : rows) {
    auto r = Scan(row.file, row.options);
    EXPECT_EQ(r[""], row.infected) << row.file;
    EXPECT_EQ(r["bits"], row.bits) << row.file << " " << testsupport::Joined(row.options);
  }
}

TEST_F(DeliveryToolAntivirus, ClamscanAsExternalScannerFindsTheSignature) {
  AddJoe();
  work.Put("infected.eml", MessageWith("eicar.com", kEicar));
  work.Put("clean.eml", MessageWith("notes.txt", "just text"));
  const std::vector<std::string> scanner = {"--scanner", Scanner(), "--set", "159=0", "--set", "151=1"};
  const auto listing = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();

  auto clean = Scan("clean.eml", scanner);
  EXPECT_EQ(clean[""], "0");
  EXPECT_EQ(clean["bits"], "9");

  auto infected = Scan("infected.eml", scanner);
  EXPECT_EQ(infected[""], "1");  // setting 14 is 0: the part stays
  EXPECT_EQ(infected["bits"], "3");
  EXPECT_EQ(infected["virus"], "Unknown Virus");
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("infected.eml")), MessageWith("eicar.com", kEicar));

  const std::string logs = Logs();
  EXPECT_NE(logs.find("Antivirus - Virus found 'Unknown Virus'"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Virus 'Unknown Virus' in 'eicar.com' (0.07kB), ABC12345 'ann@remote.example' "
                      "'<joe@local.test>' 1"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("No virus in 'notes.txt' (0.01kB)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Antivirus - Checking '/usr/bin/clamscan --quiet --no-summary"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Antivirus - Exit code: 1, Status: 1"), std::string::npos) << logs;
  // Everything the scans wrote is gone, the folder included; nothing went
  // into the current folder.
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
  EXPECT_EQ(listing(), before);
}

TEST_F(DeliveryToolAntivirus, PipelineRefusesOrCleansAnInfectedMessage) {
  AddJoe();
  work.Put("p.eml", MessageWith("eicar.com", kEicar));
  std::vector<std::string> args = Base("p.eml");
  args.insert(args.end(), {"--set", "23=" + work.Sys("mail/"), "--set", "61=1", "--set", "159=0", "--scanner",
                           Scanner(), "pipeline"});
  const ToolResult t = Run(args);
  EXPECT_EQ(t.out, "0\ncode=4\nreply=554 5.7.1 Message cannot be accepted, virus found 'Unknown Virus'\n") << t.err;
  EXPECT_FALSE(std::filesystem::exists(work.Lx("mail")) && !std::filesystem::is_empty(work.Lx("mail")));
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));

  // With 14 = 2 the message passes with its part replaced; the
  // administrator's report is delivered beside it.
  TDomainSettings d;
  ASSERT_EQ(LoadDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), int32_t(kDomainSettingsSize));
  TDomainSettings::kRedirectAddress.Set(d.bytes, "postmaster@local.test");
  ASSERT_EQ(SaveDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  work.Put("p2.eml", MessageWith("eicar.com", kEicar));
  const std::string capture = work.Lx("capture");
  std::filesystem::create_directories(capture);
  args = Base("p2.eml");
  args.insert(args.end(), {"--set", "23=" + work.Sys("mail/"), "--set", "61=1", "--set", "159=0", "--set", "15=0",
                           "--set", "14=2", "--set", "71=1", "--capture", capture, "--scanner", Scanner(), "pipeline"});
  const ToolResult passed = Run(args);
  EXPECT_EQ(passed.out.substr(0, 9), "1\ncode=0\n") << passed.out << passed.err;
  const std::string reports = testsupport::ReadWholeFile(capture + "/1.eml");
  std::string delivered;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work.Lx("mail")))
    if (e.is_regular_file()) delivered += testsupport::ReadWholeFile(e.path().string());
  EXPECT_NE(reports.find("The virus found was: Unknown Virus"), std::string::npos) << reports;
  EXPECT_NE(delivered.find("Hello."), std::string::npos) << delivered;
  EXPECT_EQ(delivered.find("WDVPIVAlQEFQ"), std::string::npos) << delivered;
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// The aswengin stub as the engine: its virus name reaches the context, and a
// password-protected archive sets the value 4 whether or not it counts.
TEST_F(DeliveryToolAntivirus, EngineFindingsAndProtectedArchives) {
  AddJoe();
  const std::filesystem::path engine = std::filesystem::path(InstallArg()) / "avast/aswengin.so";
  std::filesystem::create_directories(engine.parent_path());
  std::filesystem::copy_file(testsupport::BuildDir() + "/fakes/aswengin.so", engine);
  work.Put("virus.eml", MessageWith("a.bin", "ASW:VIRUS=Eicar-Asw;"));
  work.Put("locked.eml", MessageWith("a.zip", "ASW:PROTECTED;"));
  struct Row {
    const char* file;
    std::vector<std::string> options;
    const char* result;
    const char* bits;
    const char* virus;
  };
  const Row rows[] = {
      {"virus.eml", {"--set", "309=1", "--set", "15=0"}, "1", "3", "Eicar-Asw"},
      {"virus.eml", {"--set", "309=1", "--set", "15=0", "--setting-byte", "247=0"}, "0", "9", ""},  // switch off
      {"locked.eml", {"--set", "309=1", "--set", "15=0", "--set", "172=0"}, "0", "13", ""},
      {"locked.eml", {"--set", "309=1", "--set", "15=0", "--set", "172=1"}, "1", "7", "Password Protected"},
  };
  for (const Row& row : rows) {
    auto r = Scan(row.file, row.options);
    EXPECT_EQ(r[""], row.result) << testsupport::Joined(row.options);
    EXPECT_EQ(r["bits"], row.bits) << testsupport::Joined(row.options);
    EXPECT_EQ(r["virus"], row.virus) << testsupport::Joined(row.options);
  }
}

// With 14 = 2 the infected attachment is replaced, the message counts as
// clean for the caller, and the administrator's report still goes out; with
// repair (158) the engine's cleaned copy takes the part's place.
TEST_F(DeliveryToolAntivirus, RemovableAndRepairedInfections) {
  AddJoe();
  TDomainSettings d;
  ASSERT_EQ(LoadDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), int32_t(kDomainSettingsSize));
  TDomainSettings::kRedirectAddress.Set(d.bytes, "postmaster@local.test");
  ASSERT_EQ(SaveDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  const std::filesystem::path engine = std::filesystem::path(InstallArg()) / "avast/aswengin.so";
  std::filesystem::create_directories(engine.parent_path());
  std::filesystem::copy_file(testsupport::BuildDir() + "/fakes/aswengin.so", engine);

  work.Put("removable.eml", MessageWith("eicar.com", kEicar));
  const std::string capture = work.Lx("capture");
  std::filesystem::create_directories(capture);
  auto r = Scan("removable.eml", {"--scanner", Scanner(), "--set", "159=0", "--set", "15=0", "--set", "14=2",
                                  "--set", "71=1", "--capture", capture, "--set", "51=1", "--set",
                                  "125=" + work.Sys("quarantine")});
  // The quarantine took the message before its part was replaced.
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("quarantine/removable.eml")), MessageWith("eicar.com", kEicar));
  EXPECT_EQ(r[""], "0") << "the infected part was removed";
  EXPECT_EQ(r["bits"], "3");
  const std::string rewritten = testsupport::ReadWholeFile(work.Lx("removable.eml"));
  EXPECT_EQ(rewritten.find("WDVPIVAlQEFQ"), std::string::npos) << rewritten;  // the part's Base64
  EXPECT_NE(rewritten.find("Hello."), std::string::npos);
  const std::string env = testsupport::ReadWholeFile(capture + "/1.env");
  EXPECT_NE(env.find("recipients=postmaster@local.test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("sender=<>\n"), std::string::npos) << env;
  EXPECT_NE(testsupport::ReadWholeFile(capture + "/1.eml").find("The virus found was: Unknown Virus"), std::string::npos);

  // In scan mode 1 the whole message file is scanned too: clamscan finds the
  // attachment in it, and that file has no name of its own to remove.
  work.Put("whole.eml", MessageWith("eicar.com", kEicar));
  r = Scan("whole.eml", {"--scanner", Scanner(), "--set", "159=0", "--set", "15=1", "--set", "14=2"});
  EXPECT_EQ(r[""], "1");
  EXPECT_EQ(r["bits"], "3");

  work.Put("repair.eml", MessageWith("a.bin", "ASW:VIRUS=Eicar-Asw;ASW:REPAIR=OK;"));
  r = Scan("repair.eml", {"--set", "309=1", "--set", "15=0", "--set", "14=0", "--set", "158=1"});
  EXPECT_EQ(r[""], "0") << "the repaired copy replaced the part";
  EXPECT_EQ(r["bits"], "3");
  EXPECT_EQ(r["virus"], "Eicar-Asw");
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("repair.eml")).find("QVNXOlZJUlVT"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

TEST_F(DeliveryToolAntivirus, ScannerExitCodesTimeOutAndBlockedTypes) {
  work.Put("m.eml", MessageWith("Setup.EXE", "MZ plain bytes"));
  struct Row {
    std::vector<std::string> options;
    const char* result;
    const char* virus;
  };
  const Row rows[] = {
      // A blocked extension, compared lower-cased.
      {{"--set", "267=1", "--blocked-ext", ".exe", "--set", "159=1"}, "1", "Blocked File Type"},
      {{"--set", "267=0", "--blocked-ext", ".exe", "--set", "159=1", "--setting-byte", "247=0"}, "0", ""},
      // Exit code 3 inside the range 2-4, then outside it.
      {{"--set", "159=0", "--scanner", "/bin/sh|-c \"exit 3\" %s|2-4|0"}, "1", "Unknown Virus"},
      {{"--set", "159=0", "--scanner", "/bin/sh|-c \"exit 5\" %s|2-4|0"}, "0", ""},
      // Empty exit-code list: anything but 0 is infected.
      {{"--set", "159=0", "--scanner", "/bin/sh|-c \"exit 7\" %s||0"}, "1", "Unknown Virus"},
      // Compare-size: the scanner emptying the file means infected.
      {{"--set", "159=0", "--scanner", "/bin/sh|-c \": > \\\"$0\\\"\" %s||1"}, "1", "Unknown Virus"},
      // Killed at the shortened wait: no verdict, so not clean.
      {{"--set", "159=0", "--wait", "scanner=200", "--scanner", "/bin/sh|-c \"exec sleep 5\" %s|1|0"}, "1",
       "Unscannable Message"},
  };
  for (const Row& row : rows) {
    auto r = Scan("m.eml", row.options);
    EXPECT_EQ(r[""], row.result) << testsupport::Joined(row.options);
    EXPECT_EQ(r["virus"], row.virus) << testsupport::Joined(row.options);
  }
  EXPECT_NE(Logs().find("Antivirus - Exit code: -1, Status: unknown"), std::string::npos);
}

// A scan that does not finish gives no verdict, and no verdict is never
// clean: a scanner still running at its (shortened) time limit, one that
// crashes or cannot be started, the daemon that never answers or answers
// a code it does not define, the engine libraries' failed calls and
// unknown codes. Each such part makes the message one that cannot be
// scanned, as a part walk cut short does: infected for the configured
// action, never cleaned by cutting parts out (setting 14 = 2 here).
TEST_F(DeliveryToolAntivirus, AScanThatGivesNoVerdictIsNeverClean) {
  AddJoe();
  for (const auto& [fake, relative] : {std::pair{"symcsapi", "symcsapi/symcsapi.so"}, std::pair{"ZOPH", "ZOPH.so"}}) {
    const std::filesystem::path target = std::filesystem::path(InstallArg()) / relative;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(testsupport::BuildDir() + "/fakes/" + fake + ".so", target);
  }
  testsupport::FakeAVGDaemon avg;
  // The daemon answers by what the part holds: the part files are named by
  // the scan, not by the message.
  ASSERT_TRUE(avg.Start(
      R"({"contents": {"AVG-SILENT": "silent", "AVG-BUSY": ["500 busy"], "AVG-KNOWN": ["200 OK"]}})"));
  setenv("TOLVANE_AVG_ADDRESS", avg.Address().c_str(), 1);
  const std::vector<std::string> daemon = {"--set", "311=1", "--wait", "avg=300"};
  struct Row {
    const char* label;
    const char* name;     // the attachment's name
    const char* content;  // its body (markers for the stub engines)
    std::vector<std::string> options;
    const char* infected;
    const char* bits;
    const char* virus;
  };
  const std::string unknown = "Unscannable Message";
  const std::vector<Row> rows = {
      {"scanner at its time limit", "a.bin", "x",
       {"--set", "159=0", "--wait", "scanner=200", "--scanner", "/bin/sh|-c \"exec sleep 5\" %s|1|0"}, "1", "3",
       "Unscannable Message"},
      {"compare-size scanner at its time limit", "a.bin", "x",
       {"--set", "159=0", "--wait", "scanner=200", "--scanner", "/bin/sh|-c \"exec sleep 5\" %s||1"}, "1", "3",
       "Unscannable Message"},
      {"scanner that crashes", "a.bin", "x",
       {"--set", "159=0", "--scanner", "/bin/sh|-c \"kill -s SEGV $$\" %s|1|0"}, "1", "3", "Unscannable Message"},
      {"scanner that cannot be started", "a.bin", "x",
       {"--set", "159=0", "--scanner", "/nonexistent/scanner||1|0"}, "1", "3", "Unscannable Message"},
      {"scanner that answers clean", "a.bin", "x", {"--set", "159=0", "--scanner", "/bin/sh|-c \"exit 0\" %s|1|0"},
       "0", "9", ""},
      {"daemon that never answers", "slow.bin", "AVG-SILENT", daemon, "1", "3", "Unscannable Message"},
      {"daemon with a code of its own", "busy.bin", "AVG-BUSY", daemon, "1", "3", "Unscannable Message"},
      {"daemon that answers clean", "known.bin", "AVG-KNOWN", daemon, "0", "9", ""},
      {"engine call that failed", "a.bin", "ZOPH:FALSE;", {"--set", "312=1"}, "1", "3", "Unscannable Message"},
      {"engine code it does not define", "a.bin", "ZOPH:CODE=2;", {"--set", "312=1"}, "1", "3",
       "Unscannable Message"},
      {"client code it does not define", "a.bin", "SYM:CODE=1;", {"--set", "310=1", "--set", "312=0"}, "1", "3",
       "Unscannable Message"},
      // Another engine that finds the part decides: its name is reported.
      {"one engine silent, the next finds it", "slow.bin", "AVG-SILENT;ZOPH:CODE=1;ZOPH:NAME=Found.By.Zoph;",
       {"--set", "311=1", "--wait", "avg=300", "--set", "312=1"}, "0", "3", "Found.By.Zoph"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string original = MessageWith(row.name, row.content);
    work.Put("slow.eml", original);
    // 14 = 2: infected parts may be cut out (the found one is).
    std::vector<std::string> options = row.options;
    options.insert(options.end(), {"--set", "15=0", "--set", "14=2"});
    auto r = Scan("slow.eml", options);
    EXPECT_EQ(r[""], row.infected);
    EXPECT_EQ(r["bits"], row.bits);
    EXPECT_EQ(r["virus"], row.virus);
    // A part without a verdict is never cut out of the message.
    if (row.virus == unknown) {
      EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("slow.eml")), original);
    }
    EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
  }
  // The pipeline refuses such a message as it refuses one whose part walk
  // was cut short.
  work.Put("slow.eml", MessageWith("slow.bin", "AVG-SILENT"));
  std::vector<std::string> args = Base("slow.eml");
  args.insert(args.end(), {"--set", "23=" + work.Sys("mail/"), "--set", "61=1", "--set", "15=0"});
  args.insert(args.end(), daemon.begin(), daemon.end());
  args.push_back("pipeline");
  const ToolResult t = Run(args);
  EXPECT_EQ(t.out, "0\ncode=4\nreply=554 5.7.1 Message cannot be accepted, virus found 'Unscannable Message'\n")
      << t.err;
  unsetenv("TOLVANE_AVG_ADDRESS");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Antivirus - Exit code: 139, Status: unknown"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Antivirus - Exit code: 0, Status: 0"), std::string::npos) << logs;
}

// A message with a text part and one attachment whose naming header lines
// are given as written.
std::string MessageNaming(const std::string& naming) {
  return "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
         "--XYZ\r\nContent-Type: application/octet-stream\r\n" +
         naming + "\r\n\r\nplain bytes\r\n--XYZ--\r\n";
}

// A control byte inside an attachment's name ends the name for every test
// that judges it, as a reader that stops at the byte saves the part: the
// blocked-type test, the removal notice, the content filters' name
// conditions, the extracted file and the listed names. A name cut there
// also counts as blocked, since what followed the byte is what a reader
// that drops or replaces it saves the part as.
TEST_F(DeliveryToolAntivirus, AControlByteEndsAnAttachmentsNameForEveryTest) {
  AddJoe();
  struct Row {
    const char* label;
    std::string naming;
    const char* infected;
    const char* virus;
  };
  const std::vector<Row> rows = {
      {"RFC 2231 zero byte", "Content-Disposition: attachment; filename*=utf-8''evil.exe%00.txt", "1",
       "Blocked File Type"},
      {"RFC 2231 line break, in sections",
       "Content-Disposition: attachment; filename*0*=utf-8''evil.exe; filename*1*=%0A.txt", "1",
       "Blocked File Type"},
      {"RFC 2047 word", "Content-Disposition: attachment; filename=\"=?utf-8?Q?evil.exe=00.txt?=\"", "1",
       "Blocked File Type"},
      {"the blocked ending after the byte", "Content-Disposition: attachment; filename*=utf-8''evil.txt%00.exe", "1",
       "Blocked File Type"},
      {"any cut name", "Content-Disposition: attachment; filename*=utf-8''report%00.pdf", "1",
       "Blocked File Type"},
      {"nothing left before the byte", "Content-Disposition: attachment; filename=\"=?utf-8?B?AGV2aWwuZXhl?=\"", "1",
       "Blocked File Type"},
      {"a name without a control byte", "Content-Disposition: attachment; filename*=utf-8''report.pdf", "0", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    work.Put("named.eml", MessageNaming(row.naming));
    for (const char* mode : {"0", "1"}) {
      SCOPED_TRACE(mode);
      auto r = Scan("named.eml", {"--set", std::string("15=") + mode, "--set", "267=1", "--blocked-ext", ".exe",
                                  "--set", "159=1"});
      EXPECT_EQ(r[""], row.infected);
      EXPECT_EQ(r["virus"], row.virus);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
  // A part that names itself keeps being an attachment when nothing of its
  // name is left to write it under: it is scanned under a generated name.
  for (const char* naming : {"Content-Disposition: attachment; filename=\"=?utf-8?B?AGV2aWwuZXhl?=\"",
                             "Content-Disposition: attachment; filename=\"///\""}) {
    SCOPED_TRACE(naming);
    work.Put("named.eml", MessageNaming(naming));
    auto r = Scan("named.eml", {"--set", "15=0", "--set", "159=0", "--scanner", "/bin/sh|-c \"exit 1\" %s|1|0"});
    EXPECT_EQ(r[""], "1");
    EXPECT_EQ(r["virus"], "Unknown Virus");
  }

  // The other tests that judge the name see the same name.
  const std::string message = MessageNaming("Content-Disposition: attachment; filename*=utf-8''evil.exe%00.txt");
  work.Put("named.eml", message);
  work.Put("conditions.xml", "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                             "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>.exe</CONTAIN>"
                             "</CONDITION>\n<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                             "<CONTAIN>.txt</CONTAIN></CONDITION>\n</FILTER></CONTENTFILTER>\n");
  ToolResult t = Run({"--ctx", "file=" + work.Sys("named.eml"), "cf-scan", work.Sys("conditions.xml"), "--words"});
  EXPECT_EQ(t.out.substr(t.out.find("names=")), "names=evil.exe\\r\\n\n0 1\n1 0\n") << t.err;
  t = Run({"--ctx", "file=" + work.Sys("named.eml"), "attachment-names"});
  EXPECT_EQ(t.out, "evil.exe\n") << t.err;
  std::filesystem::create_directories(work.Lx("parts"));
  t = Run({"--ctx", "file=" + work.Sys("named.eml"), "extract", work.Sys("parts"), "0"});
  EXPECT_EQ(t.out.substr(0, t.out.find('\t')), "evil.exe") << t.out << t.err;
  // The part's file is the scan's own, never named by the message, and it
  // goes with the scan folder.
  const size_t tab = t.out.find('\t');
  const std::string file = t.out.substr(tab + 1, t.out.find('\t', tab + 1) - tab - 1);
  EXPECT_EQ(file.find("evil"), std::string::npos) << file;
  EXPECT_NE(t.out.find(testsupport::Hex("plain bytes")), std::string::npos) << t.out;
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("parts")));
  // A content filter's removal by that name meets the part.
  work.Put("strip.eml", message);
  t = Run({"--ctx", "file=" + work.Sys("strip.eml"), "strip-objects", "--rename", "evil.exe:2"});
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("strip.eml")).find("plain bytes"), std::string::npos);
  // An engine's finding removed with 14 = 2: the notice names the part as
  // judged.
  auto r = Scan("named.eml", {"--set", "15=0", "--set", "14=2", "--set", "159=0", "--scanner",
                              "/bin/sh|-c \"exit 1\" %s|1|0"});
  EXPECT_EQ(r[""], "0");
  EXPECT_EQ(r["bits"], "3");
  const std::string rewritten = testsupport::ReadWholeFile(work.Lx("named.eml"));
  EXPECT_NE(rewritten.find("The file evil.exe was removed"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("plain bytes"), std::string::npos) << rewritten;
}

// Messages Python's email package writes: attachments whose names it puts
// in RFC 2231 form (charset and %-escapes, sections) are named and typed as
// Python names them, and a message of more parts than the walk takes is
// refused, never passed as clean.
TEST_F(DeliveryToolAntivirus, PythonWrittenNamesAndLongMessagesAsTheScanSeesThem) {
  AddJoe();
  const char* script = R"PY(
import sys, email
from email.message import EmailMessage
def message(names):
    m = EmailMessage()
    m['From'] = 'ann@remote.example'
    m['To'] = 'joe@local.test'
    m['Subject'] = 'files'
    m.set_content('Hello.\n')
    for n in names:
        m.add_attachment(b'plain bytes', maintype='application', subtype='octet-stream', filename=n)
    return m.as_bytes().replace(b'\n', b'\r\n')
open(sys.argv[1] + '/named.eml', 'wb').write(message(['r\u00e9sum\u00e9.com', 'long-' * 30 + '.com']))
open(sys.argv[1] + '/many.eml', 'wb').write(message(['a%d.txt' % i for i in range(250)]))
for p in email.message_from_bytes(open(sys.argv[1] + '/named.eml', 'rb').read()).walk():
    if p.get_filename():
        print(p.get_filename().encode('utf-8').hex())
)PY";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", script, work.path()}, out), 0) << out;
  std::string longName;
  for (int i = 0; i < 30; ++i) longName += "long-";
  EXPECT_EQ(out, testsupport::Hex("r\xc3\xa9sum\xc3\xa9.com") + "\n" + testsupport::Hex(longName + ".com") + "\n");
  const std::string named = testsupport::ReadWholeFile(work.Lx("named.eml"));
  ASSERT_NE(named.find("filename*=utf-8''r%C3%A9sum%C3%A9.com"), std::string::npos) << named;
  ASSERT_NE(named.find("filename*1*="), std::string::npos) << named;
  for (const char* mode : {"0", "1", "2"}) {
    auto r = Scan("named.eml", {"--set", "15=" + std::string(mode), "--set", "267=1", "--blocked-ext", ".com", "--set",
                                "159=1"});
    EXPECT_EQ(r[""], "1") << mode;
    EXPECT_EQ(r["virus"], "Blocked File Type") << mode;
  }
  auto r = Scan("many.eml", {"--set", "15=0", "--set", "159=1"});
  EXPECT_EQ(r[""], "1");
  EXPECT_EQ(r["bits"], "3");
  EXPECT_EQ(r["virus"], "Unscannable Message");
  std::vector<std::string> args = Base("many.eml");
  args.insert(args.end(), {"--set", "23=" + work.Sys("mail/"), "--set", "61=1", "--set", "15=0", "--set", "159=1",
                           "pipeline"});
  const ToolResult t = Run(args);
  EXPECT_EQ(t.out, "0\ncode=4\nreply=554 5.7.1 Message cannot be accepted, virus found 'Unscannable Message'\n")
      << t.err;
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// The external scanner of the next tests: a script that exits 1 when the
// file it is given holds the marker (a missing file holds nothing).
constexpr char kMarker[] = "TOLVANE-TEST-VIRUS";


// Every byte as "=XX": one Q-encoded word's text.
std::string QEncoded(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string q;
  for (const char c : text) {
    q += '=';
    q += kDigits[static_cast<unsigned char>(c) >> 4];
    q += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return q;
}

class DeliveryToolAntivirusPartFiles : public DeliveryToolAntivirus {
protected:
  void SetUp() override {
    DeliveryToolAntivirus::SetUp();
    AddJoe();
    work.Put("scan.sh", std::string("grep -q ") + kMarker + " \"$1\" && exit 1\nexit 0\n");
  }
  std::vector<std::string> MarkerScanner() const {
    return {"--set", "159=0", "--scanner", "/bin/sh|" + work.Lx("scan.sh") + " %s|1|0"};
  }
  // A scan by the marker scanner in MODE (setting 15), MORE options after.
  std::map<std::string, std::string> ScanMarked(const std::string& file, const char* mode,
                                                const std::vector<std::string>& more = {}) {
    std::vector<std::string> options = MarkerScanner();
    options.insert(options.end(), {"--set", std::string("15=") + mode});
    options.insert(options.end(), more.begin(), more.end());
    return Scan(file, options);
  }
  // A scan that stops the blocked ending .exe, without a scanner.
  std::map<std::string, std::string> ScanBlocked(const std::string& file) {
    return Scan(file, {"--set", "15=0", "--set", "267=1", "--blocked-ext", ".exe", "--set", "159=1"});
  }
  // Writes MESSAGES as PREFIX0.eml, PREFIX1.eml ... and runs PROGRAM (a
  // Python reader, its own arguments first) over them into READ, a line per
  // message. Also writes conditions.xml, one content filter whose condition
  // is "attachment name contains .exe", and makes the folder parts.
  void PutAndRead(std::vector<std::string> program, const std::string& prefix,
                  const std::vector<std::string>& messages, std::string& read) {
    for (size_t i = 0; i < messages.size(); ++i) {
      work.Put(prefix + std::to_string(i) + ".eml", messages[i]);
      program.push_back(work.Lx(prefix + std::to_string(i) + ".eml"));
    }
    ASSERT_EQ(testsupport::RunProgram(program, read), 0) << read;
    work.Put("conditions.xml", "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                               "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>.exe</CONTAIN>"
                               "</CONDITION>\n</FILTER></CONTENTFILTER>\n");
    std::filesystem::create_directories(work.Lx("parts"));
  }
  // The content filter of conditions.xml run on FILE.
  ToolResult NameCondition(const std::string& file) {
    return Run({"--ctx", "file=" + work.Sys(file), "cf-scan", work.Sys("conditions.xml")});
  }
  // FILE is stopped by the blocked ending .exe (where its name is not
  // DECIDED, refused as not examined whole will do), and the name condition
  // of conditions.xml names it.
  void ExpectStoppedByName(const std::string& file, bool decided) {
    auto r = ScanBlocked(file);
    EXPECT_EQ(r[""], "1") << "blocked type";
    if (decided || r["virus"] != "Unscannable Message") {
      EXPECT_EQ(r["virus"], "Blocked File Type");
    }
    const ToolResult t = NameCondition(file);
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
  }
};

// A part is scanned whatever the length of its name: the scan writes it
// under a name of its own, so a name as long as a file name may be (and
// longer than a path may hold beside the temporary folder) neither hides
// the part from the scanner nor leaves its file behind.
TEST_F(DeliveryToolAntivirusPartFiles, LongNamesNeverPassAnInfectedPartUnscanned) {
  for (const size_t length : {size_t(12), size_t(219), size_t(220), size_t(240)}) {
    const std::string name = std::string(length - 4, 'n') + ".bin";
    work.Put("long.eml", MessageWith(name, std::string("data ") + kMarker + " data"));
    // Scan mode 0 and the mode of a new installation.
    const std::vector<std::vector<std::string>> modes = {{"--set", "15=0"}, {}};
    for (const std::vector<std::string>& mode : modes) {
      SCOPED_TRACE(std::to_string(length) + " " + testsupport::Joined(mode));
      std::vector<std::string> options = MarkerScanner();
      options.insert(options.end(), mode.begin(), mode.end());
      auto r = Scan("long.eml", options);
      EXPECT_EQ(r[""], "1");
      EXPECT_EQ(r["bits"], "3");
      EXPECT_EQ(r["virus"], "Unknown Virus");
      EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
    }
  }
  work.Put("clean.eml", MessageWith(std::string(236, 'c') + ".bin", "nothing here"));
  auto r = Scan("clean.eml", MarkerScanner());
  EXPECT_EQ(r[""], "0");
  EXPECT_EQ(r["bits"], "9");
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// An encoded name is decoded whole before any limit: a name of ordinary
// length written as one long encoded word shows its true ending to the
// blocked-type test and to a content filter's name condition, as Python's
// email package reads it; a name a limit must cut counts as blocked.
TEST_F(DeliveryToolAntivirusPartFiles, EncodedNamesAreJudgedDecodedWhole) {
  const std::string q92 = std::string(82, 'q') + "-A.pdf.exe";  // 92 characters
  ASSERT_EQ(q92.size(), 92u);
  const std::string b200 = std::string(192, 'b') + ".pdf.exe";
  const std::string long300 = std::string(296, 'l') + ".txt";
  struct Row {
    const char* label;
    std::string field;     // the naming header line
    std::string decoded;   // the name as Python reads it
    const char* contains;  // the condition's text
  };
  const std::string b200Word = Base64EncodeText(b200), long300Word = Base64EncodeText(long300);
  const std::vector<Row> rows = {
      {"Q word in filename", "Content-Disposition: attachment; filename=\"=?utf-8?Q?" + QEncoded(q92) + "?=\"", q92,
       ".exe"},
      {"Q word in name", "Content-Type: application/octet-stream; name=\"=?utf-8?Q?" + QEncoded(q92) + "?=\"", q92,
       ".exe"},
      {"B word in filename", "Content-Disposition: attachment; filename=\"=?utf-8?B?" + b200Word + "?=\"", b200,
       ".exe"},
      {"B word in name", "Content-Type: application/octet-stream; name=\"=?utf-8?B?" + b200Word + "?=\"", b200,
       ".exe"},
      // Longer than a name may be once decoded: cut, and so blocked.
      {"B word past the limit", "Content-Disposition: attachment; filename=\"=?utf-8?B?" + long300Word + "?=\"",
       long300, "lll"},
  };
  std::vector<std::string> python = {testsupport::kPython, "-c",
                                     "import sys, email, email.policy\n"
                                     "for path in sys.argv[1:]:\n"
                                     "    m = email.message_from_bytes(open(path, 'rb').read(), "
                                     "policy=email.policy.default)\n"
                                     "    print([p.get_filename() for p in m.walk() if p.get_filename()][0])\n"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string file = "enc" + std::to_string(i) + ".eml";
    work.Put(file, "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\n"
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
                   "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello.\r\n--XYZ\r\n" +
                       (row.field.starts_with("Content-Type")
                            ? row.field
                            : "Content-Type: application/octet-stream\r\n" + row.field) +
                       "\r\n\r\nplain bytes\r\n--XYZ--\r\n");
    python.push_back(work.Lx(file));
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(python, out), 0) << out;
  std::string want;
  for (const Row& row : rows) want += row.decoded + "\n";
  EXPECT_EQ(out, want);

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    const std::string file = "enc" + std::to_string(i) + ".eml";
    for (const char* mode : {"0", "1", "2"}) {
      SCOPED_TRACE(mode);
      auto r = Scan(file, {"--set", std::string("15=") + mode, "--set", "267=1", "--blocked-ext", ".exe", "--set",
                           "159=1"});
      EXPECT_EQ(r[""], "1");
      EXPECT_EQ(r["bits"], "3");
      EXPECT_EQ(r["virus"], "Blocked File Type");
    }
    // "attachment name contains" the condition's text.
    work.Put("conditions.xml",
             std::string("<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                         "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>") +
                 row.contains + "</CONTAIN></CONDITION>\n</FILTER></CONTENTFILTER>\n");
    const ToolResult t = NameCondition(file);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// What Python's email package (policy.default) reads in each file: one line
// per file, the hex of every part's name and whether its decoded body holds
// the marker ("name:1"), blank-separated.
constexpr char kReadParts[] = R"PY(
import sys, email, email.policy
for path in sys.argv[2:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.default)
    out = []
    for p in m.walk():
        if p.is_multipart():
            continue
        n = p.get_filename()
        if n is None:
            continue
        body = p.get_payload(decode=True) or b''
        out.append(n.encode('utf-8', 'surrogateescape').hex() + ':' + ('1' if sys.argv[1].encode() in body else '0'))
    print(' '.join(out))
)PY";

// Structures a hostile sender builds to hide an attachment evil.exe from
// the scan, the blocked-type test and the content filters at once, each as
// Python reads it: a boundary a text search would find elsewhere (inside
// another parameter's name or a quoted value, a quoted pair, a leading
// blank), a boundary on a leaf, messages of every message/* kind and
// inside one another, line ends at a bare CR, and a repeated RFC 2231
// name. Each is scanned (modes 0 and 1, the marker scanner), blocked by
// its ending, and named by the filters' "attachment name contains .exe",
// or the message is refused as not examined whole, never passed clean.
TEST_F(DeliveryToolAntivirusPartFiles, HostileStructuresHideNoAttachment) {
  const std::string evil = "MZ " + std::string(kMarker) + " bytes";
  const std::string b64 = Base64EncodeText(evil);
  const std::string head = "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n";
  const auto attachment = [&](const std::string& naming, const std::string& eol = "\r\n") {
    return "Content-Type: application/octet-stream" + naming + eol + "Content-Transfer-Encoding: base64" + eol +
           eol + b64 + eol;
  };
  const std::string evilPart = attachment("; name=\"evil.exe\"");
  const std::string text = "Content-Type: text/plain\r\n\r\nHello.\r\n";
  // A decoy level D around the real one R: its one text part swallows R's parts.
  const auto decoy = [&](const std::string& params, const std::string& d, const std::string& r) {
    return head + "Content-Type: multipart/mixed; " + params + "\r\n\r\n--" + d + "\r\n" + text + "--" + r +
           "\r\n" + evilPart + "--" + r + "--\r\n--" + d + "--\r\n";
  };
  const auto inner = [&](const std::string& subject) {
    return "Subject: " + subject + "\r\nContent-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\n" + text +
           "--in\r\n" + evilPart + "--in--\r\n";
  };
  const auto wrapped = [&](const std::string& type, const std::string& body) {
    return head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\nContent-Type: " +
           type + "\r\n\r\n" + body + "--XYZ--\r\n";
  };
  struct Row {
    const char* label;
    std::string message;
    bool decided;  // the reader's structure is one the walk decides (else: refused as not examined whole)
  };
  const std::vector<Row> rows = {
      {"a parameter name that ends in boundary", decoy("x-boundary=\"D\"; boundary=\"R\"", "D", "R"), true},
      {"a parameter name that holds boundary", decoy("nboundary=D; boundary=R", "D", "R"), true},
      {"boundary= inside a quoted value", decoy("x=\"boundary=D\"; boundary=R", "D", "R"), true},
      {"a quoted pair in the boundary", decoy("boundary=\"R3\\al\"", "R3\\al", "R3al"), true},
      {"a leading blank in the boundary", decoy("boundary=\" R3al\"", "R3al", " R3al"), true},
      {"a boundary on a leaf",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text +
           "--XYZ\r\nContent-Type: application/octet-stream; name=\"evil.exe\"; boundary=\"_._\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--_._--\r\n--XYZ--\r\n",
       true},
      {"message/global", wrapped("message/global", inner("global")), true},
      {"a comment after message/rfc822", wrapped("message/rfc822 (forwarded)", inner("commented")), true},
      {"a message inside a message",
       wrapped("message/rfc822", "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\n" + inner("innermost")), true},
      {"an attachment whose lines end in a bare CR",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "\r--XYZ\r" +
           attachment("; name=\"evil.exe\"", "\r") + "--XYZ--\r",
       true},
      {"a repeated RFC 2231 name",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           attachment("\r\nContent-Disposition: attachment; filename*=utf-8''evil.exe; filename*=utf-8''") +
           "--XYZ--\r\n",
       false},
      {"a repeated RFC 2231 name in Content-Type",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           attachment("; name*=utf-8''evil.exe; name*=iso-8859-1''") + "--XYZ--\r\n",
       false},
      {"a boundary folded at a tab", decoy("boundary=\"R\r\n\tQ\"", "R Q", "R\tQ"), true},
      {"a star in a token", decoy("boundary=R*Q", "R*Q", "R"), false},
      {"a gap in the sections", decoy("boundary*0=R; boundary*2=Q", "RQ", "R"), false},
      {"a charset in a later section", decoy("boundary*0*=''R; boundary*1*=utf-8''Q", "Rutf-8''Q", "RQ"), false},
      {"an encoded word as the boundary", decoy("boundary=\"=?utf-8?q?R?=\"", "=?utf-8?q?R?=", "R"), false},
      {"an encoded word as the type",
       head + "Content-Type: =?utf-8?q?multipart/mixed?=; boundary=XYZ\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           evilPart + "--XYZ--\r\n",
       false},
      {"a multipart type with a third item",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text +
           "--XYZ\r\nContent-Type: multipart/mixed/x; boundary=\"_._\"\r\nContent-Disposition: attachment; "
           "filename=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--_._\r\n\r\n--_._--\r\n--XYZ--\r\n",
       false},
      {"a message type with a third item",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text +
           "--XYZ\r\nContent-Type: message/rfc822/x; name=\"evil.exe\"\r\n\r\n" + evil + "\r\n--XYZ--\r\n",
       false},
      {"a star in a name",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           attachment("\r\nContent-Disposition: attachment; filename=evil.exe*x") + "--XYZ--\r\n",
       false},
      {"a tab between encoded words",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           attachment("\r\nContent-Disposition: attachment; filename=\"=?utf-8?q?evil?=\t=?utf-8?q?.exe?=\"") +
           "--XYZ--\r\n",
       true},
      {"an 8-bit boundary on a named part",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text +
           "--XYZ\r\nContent-Type: multipart/mixed; boundary=\"_\xe9_\"\r\nContent-Disposition: attachment; "
           "filename=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
           "\r\n--_\xe9_\r\n\r\n--_\xe9_--\r\n--XYZ--\r\n",
       false},
      {"a multipart body with a closing delimiter and no other",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\nContent-Disposition: attachment; "
           "filename=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--B--\r\n",
       false},
      {"a part's multipart body with a closing delimiter and no other",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text +
           "--XYZ\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\nContent-Disposition: attachment; "
           "filename=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--B--\r\n--XYZ--\r\n",
       false},
      {"a message without a type whose encoded body looks like parts",
       head + "Content-Disposition: attachment; filename=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "--XXXX\r\ncontent-abcd: e\r\n\r\n" + b64 + "\r\n",
       true},
      {"a gap in the name's sections",
       head + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n" + text + "--XYZ\r\n" +
           attachment("\r\nContent-Disposition: attachment; filename*0=evil.exe; filename*2=.txt") + "--XYZ--\r\n",
       false},
  };
  std::vector<std::string> messages;
  for (const Row& row : rows) messages.push_back(row.message);
  std::string read;
  ASSERT_NO_FATAL_FAILURE(PutAndRead({testsupport::kPython, "-c", kReadParts, kMarker}, "h", messages, read));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    const std::string file = "h" + std::to_string(i) + ".eml";
    // Python finds the attachment, its bytes marked.
    const size_t nl = read.find('\n');
    const std::string parts = read.substr(0, nl);
    read.erase(0, nl + 1);
    EXPECT_EQ(parts, testsupport::Hex("evil.exe") + ":1");
    for (const char* mode : {"0", "1"}) {
      auto r = ScanMarked(file, mode);
      EXPECT_EQ(r[""], "1") << "marker scan, mode " << mode;
    }
    auto r = ScanBlocked(file);
    EXPECT_EQ(r[""], "1") << "blocked type";
    // Undecided: refused as not examined whole, or stopped first by the
    // name of a named part of parts, which is judged whatever it holds.
    if (row.decided || r["virus"] != "Blocked File Type") {
      EXPECT_EQ(r["virus"], row.decided ? "Blocked File Type" : "Unscannable Message");
    }
    ToolResult t = NameCondition(file);
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
    if (!row.decided) continue;
    // The part the extraction takes is the attachment, named and decoded.
    t = Run({"--ctx", "file=" + work.Sys(file), "extract", work.Sys("parts"), "0"});
    EXPECT_NE(t.out.find("evil.exe\t"), std::string::npos) << t.out << t.err;
    EXPECT_NE(t.out.find(testsupport::Hex(evil)), std::string::npos) << t.out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// A Content-Disposition without a type ("filename=evil.exe") and a blank
// value of one form of the name beside another (an empty filename before
// a filename, a blank or empty filename* beside one), alone and beside a
// harmless name on Content-Type: the part is named as Python's email
// package names it, or, where readers differ, the message is refused as
// not examined whole. Either way the attachment (its bytes marked) is
// scanned in modes 0 and 1, stopped by the blocked ending .exe and named
// by "attachment name contains .exe", never passed clean; a disposition
// without a type that names a clean part passes.
// A suite of its own: CTest runs it beside the other part-file cases.
class DeliveryToolPartNameForms : public DeliveryToolAntivirusPartFiles {};

TEST_F(DeliveryToolPartNameForms, ADispositionWithoutATypeOrABlankNameHidesNoAttachment) {
  const std::string evil = "MZ " + std::string(kMarker) + " bytes";
  const auto message = [&](const std::string& disposition, const std::string& typeName, const std::string& body) {
    return "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n"
           "Hello.\r\n--XYZ\r\nContent-Type: application/octet-stream" +
           (typeName.empty() ? std::string() : "; name=\"" + typeName + "\"") +
           "\r\nContent-Disposition: " + disposition + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64EncodeText(body) + "\r\n--XYZ--\r\n";
  };
  struct Row {
    const char* disposition;
    const char* typeName;  // Content-Type's name ("": none)
    const char* python;    // the name Python shows
    bool decided;          // the walk names the part as Python does (else: not examined whole)
  };
  const std::vector<Row> rows = {
      {"filename=\"evil.exe\"", "", "evil.exe", true},
      {"filename=evil.exe", "", "evil.exe", true},
      {"FileName=evil.exe; size=3", "", "evil.exe", true},
      // A reader that takes "filename" as the type shows a.txt.
      {"filename=\"evil.exe\"", "a.txt", "evil.exe", false},
      {"filename=evil.exe", "a.txt", "evil.exe", false},
      {"FileName=evil.exe; size=3", "a.txt", "evil.exe", false},
      // Python keeps the comment in the value; readers of the grammar drop it.
      {"filename=\"evil.exe\" (c)", "", "\"evil.exe\" (c)", false},
      // Python shows the first, empty; a reader that takes the last shows evil.exe.
      {"filename=\"\"; filename=\"evil.exe\"", "", "", false},
      {"attachment; filename=\"\"; filename=\"evil.exe\"", "a.txt", "", false},
      // Python shows the plain name; a reader that prefers filename* shows a blank.
      {"filename=\"evil.exe\"; filename*=utf-8''%20", "", "evil.exe", false},
      {"filename=\"evil.exe\"; filename*=utf-8''%20", "readme.txt", "evil.exe", false},
      {"filename*=utf-8''; filename=\"evil.exe\"", "", "evil.exe", false},
      {"filename*=utf-8''; filename=\"evil.exe\"", "readme.txt", "evil.exe", false},
      {"attachment; filename=\"evil.exe\"; filename*=utf-8''%20", "readme.txt", "evil.exe", false},
      {"attachment; filename*=utf-8''; filename=\"evil.exe\"", "readme.txt", "evil.exe", false},
      // Python shows no name where another reader shows Content-Type's.
      {"attachment; filename=\"\"", "evil.exe", "", false},
      {"attachment; filename*=utf-8''%20", "evil.exe", "", false},
      // White space beyond ASCII, trimmed by Python as a blank is.
      {"attachment; filename*=utf-8''evil.exe%C2%A0", "", "evil.exe", true},
      {"attachment; filename=\"=?utf-8?q?evil.exe=E3=80=80?=\"", "", "evil.exe", true},
      {"attachment; filename*=utf-8''%C2%A0", "evil.exe", "", false},
      // Python shows a name that judges empty (dots, an encoded blank).
      {"attachment; filename=\".\"", "evil.exe", ".", false},
      {"attachment; filename=\". .\"", "evil.exe", ". .", false},
      {"attachment; filename=\"=?utf-8?q?_?=\"", "evil.exe", "", false},
  };
  std::vector<std::string> messages;
  for (const Row& row : rows) messages.push_back(message(row.disposition, row.typeName, evil));
  std::string read;
  ASSERT_NO_FATAL_FAILURE(PutAndRead({testsupport::kPython, "-c", kReadParts, kMarker}, "d", messages, read));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.disposition) + " beside name=\"" + row.typeName + "\"");
    const std::string file = "d" + std::to_string(i) + ".eml";
    const size_t nl = read.find('\n');
    EXPECT_EQ(read.substr(0, nl), testsupport::Hex(row.python) + ":1") << "Python's reading";
    read.erase(0, nl + 1);
    for (const char* mode : {"0", "1"}) {
      auto r = ScanMarked(file, mode);
      EXPECT_EQ(r[""], "1") << "marker scan, mode " << mode;
      // A part without a name is not scanned in mode 0: the message is
      // then refused as not examined whole.
      if (row.decided || r["virus"] != "Unscannable Message") {
        EXPECT_EQ(r["virus"], "Unknown Virus") << "mode " << mode;
      }
    }
    // Stopped by the name, or refused as not examined whole.
    ExpectStoppedByName(file, row.decided);
    if (row.decided) {
      const ToolResult t = Run({"--ctx", "file=" + work.Sys(file), "extract", work.Sys("parts"), "0"});
      EXPECT_NE(t.out.find("evil.exe\t"), std::string::npos) << t.out << t.err;
      continue;
    }
    // Undecided: the same structure around clean bytes is not clean either.
    work.Put("clean-" + file, message(row.disposition, row.typeName, "nothing here"));
    auto r = ScanMarked("clean-" + file, "1");
    EXPECT_EQ(r[""], "1") << "clean bytes";
    EXPECT_EQ(r["virus"], "Unscannable Message") << "clean bytes";
  }
  // Not every such disposition is refused: one that names a clean part
  // whose name no other field contradicts passes in both modes.
  work.Put("clean.eml", message("filename=\"report.pdf\"; size=12", "", "nothing here"));
  for (const char* mode : {"0", "1"}) {
    auto r = ScanMarked("clean.eml", mode, {"--blocked-ext", ".exe", "--set", "267=1"});
    EXPECT_EQ(r[""], "0") << "mode " << mode;
  }
  const ToolResult t = Run({"--ctx", "file=" + work.Sys("clean.eml"), "attachment-names"});
  EXPECT_EQ(t.out, "report.pdf\n") << t.err;
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// Python's email package: every name it shows, for each message, in walk
// order (parts of parts and attached messages included), hex-coded.
constexpr char kReadAllNames[] = R"PY(
import sys, email, email.policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.default)
    names = [p.get_filename() for p in m.walk()]
    print(' '.join(n.encode('utf-8', 'surrogateescape').hex() for n in names if n is not None))
)PY";

// An attached message (message/rfc822, message/global) and a part of parts
// are named by their own head as any part is: Python shows that name, so
// the blocked ending .exe stops it, "attachment name contains .exe" names
// it, and the scan hands what is inside it (its bytes marked) to the
// scanner in modes 0 and 1. Where the attached message's own head names
// it otherwise, a reader shows two names for one part: the message is
// refused as not examined whole. A named attached message that is clean
// passes.
class DeliveryToolNamedContainers : public DeliveryToolAntivirusPartFiles {};

TEST_F(DeliveryToolNamedContainers, AnAttachedMessageOrAPartOfPartsIsJudgedByItsOwnName) {
  const std::string evil = "MZ " + std::string(kMarker) + " bytes";
  const auto message = [&](const std::string& part) {
    return "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n"
           "Hello.\r\n--XYZ\r\n" + part + "\r\n--XYZ--\r\n";
  };
  const std::string disposition = "Content-Disposition: attachment; filename=\"evil.exe\"\r\n";
  // An attached message of one text part, and one of parts (its text part unnamed).
  const std::string leaf = "\r\nSubject: inner\r\n\r\n" + evil + "\r\n";
  const std::string parts = "\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\n"
                            "Content-Type: text/plain\r\n\r\n" + evil + "\r\n--in--\r\n";
  struct Row {
    const char* label;
    std::string part;     // header lines, empty line, body
    const char* python;   // the names Python shows, blank-separated
    bool decided;         // else: refused as not examined whole
  };
  const std::vector<Row> rows = {
      {"message/rfc822 named by its disposition", "Content-Type: message/rfc822\r\n" + disposition + leaf,
       "evil.exe", true},
      {"message/global named by its disposition", "Content-Type: message/global\r\n" + disposition + leaf,
       "evil.exe", true},
      {"message/rfc822 named by its type", "Content-Type: message/rfc822; name=\"evil.exe\"\r\n" + leaf, "evil.exe",
       true},
      {"an attached message of parts", "Content-Type: message/rfc822\r\n" + disposition + parts, "evil.exe", true},
      {"a disposition without a type", "Content-Type: message/rfc822\r\nContent-Disposition: filename=evil.exe\r\n" +
                                           leaf,
       "evil.exe", true},
      {"a multipart part named by its disposition",
       "Content-Type: multipart/mixed; boundary=\"in\"\r\n" + disposition + "\r\n--in\r\nContent-Type: text/plain\r\n\r\n" +
           evil + "\r\n--in--\r\n",
       "evil.exe", true},
      {"the same name on the attached message's head",
       "Content-Type: message/rfc822\r\n" + disposition + "\r\nSubject: inner\r\n" + disposition + "\r\n" + evil +
           "\r\n",
       "evil.exe evil.exe", true},
      {"another name on the attached message's head",
       "Content-Type: message/rfc822\r\n" + disposition + "\r\nSubject: inner\r\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n" + evil + "\r\n",
       "evil.exe notes.txt", false},
  };
  std::vector<std::string> messages;
  for (const Row& row : rows) messages.push_back(message(row.part));
  std::string read;
  ASSERT_NO_FATAL_FAILURE(PutAndRead({testsupport::kPython, "-c", kReadAllNames}, "w", messages, read));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    const std::string file = "w" + std::to_string(i) + ".eml";
    const size_t nl = read.find('\n');
    std::string expected;
    {
      std::string_view rest = row.python;
      while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        expected += (expected.empty() ? "" : " ") + testsupport::Hex(std::string(rest.substr(0, blank)));
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
      }
    }
    EXPECT_EQ(read.substr(0, nl), expected) << "Python's reading";
    read.erase(0, nl + 1);
    for (const char* mode : {"0", "1"}) {
      auto r = ScanMarked(file, mode);
      EXPECT_EQ(r[""], "1") << "marker scan, mode " << mode;
      if (row.decided) {
        EXPECT_EQ(r["virus"], "Unknown Virus") << "mode " << mode;
      }
    }
    ExpectStoppedByName(file, row.decided);
    if (row.decided) {
      const ToolResult t = Run({"--ctx", "file=" + work.Sys(file), "attachment-names"});
      EXPECT_NE(t.out.find("evil.exe"), std::string::npos) << t.out << t.err;
      continue;
    }
    // Undecided: the same structure around clean bytes is not clean either.
    std::string clean = message(row.part);
    clean.replace(clean.find(evil), evil.size(), "nothing here");
    work.Put("clean-" + file, clean);
    auto r = ScanMarked("clean-" + file, "1");
    EXPECT_EQ(r[""], "1") << "clean bytes";
    EXPECT_EQ(r["virus"], "Unscannable Message") << "clean bytes";
  }
  // A forwarded message under a harmless name, clean inside: it passes
  // the blocked endings and the scan in both modes.
  work.Put("clean.eml", message("Content-Type: message/rfc822\r\n"
                                "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n" +
                                parts.substr(0, parts.find("MZ")) + "nothing here\r\n--in--\r\n"));
  for (const char* mode : {"0", "1"}) {
    auto r = ScanMarked("clean.eml", mode, {"--blocked-ext", ".exe", "--set", "267=1"});
    EXPECT_EQ(r[""], "0") << "mode " << mode;
  }
  const ToolResult t = Run({"--ctx", "file=" + work.Sys("clean.eml"), "attachment-names"});
  EXPECT_EQ(t.out, "forwarded.eml\n") << t.err;
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// A name longer than the judged name holds keeps its ending from every
// judge that reads the judged name: the name condition cannot tell whether
// what Python shows holds ".exe", so it answers as for a message not
// examined whole, as the blocked endings already do. An attached message
// named under two long names that agree as far as they are judged is one
// of these.
TEST_F(DeliveryToolNamedContainers, ANameCutBeforeItsEndLeavesTheNameConditionUndecided) {
  const std::string longName(300, 'n');
  const auto message = [](const std::string& part) {
    return "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n"
           "Hello.\r\n--XYZ\r\n" + part + "\r\n--XYZ--\r\n";
  };
  const std::vector<std::string> parts = {
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + longName +
          ".exe\"\r\n\r\nMZ\r\n",
      "Content-Type: message/rfc822; name=\"" + longName + ".txt\"\r\n\r\nSubject: inner\r\n"
          "Content-Type: application/octet-stream; name=\"" + longName + ".exe\"\r\n\r\nMZ\r\n",
  };
  work.Put("contains.xml", "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                           "<CONDITION><HEADERTYPE>8</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE><CONTAIN>.exe</CONTAIN>"
                           "</CONDITION>\n</FILTER></CONTENTFILTER>\n");
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string file = "cut" + std::to_string(i) + ".eml";
    work.Put(file, message(parts[i]));
    // Python shows a name that ends in ".exe".
    std::string read;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kReadAllNames, work.Lx(file)}, read), 0) << read;
    EXPECT_NE(read.find(testsupport::Hex(".exe") + "\n"), std::string::npos) << read;
    const ToolResult t = Run({"--ctx", "file=" + work.Sys(file), "cf-scan", work.Sys("contains.xml")});
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
    auto r = ScanBlocked(file);
    EXPECT_EQ(r[""], "1") << "blocked type";
  }
}

// A rule that removes an attachment by its name ("attachment name
// contains .exe", remove it) meets a named part of parts as it meets a
// leaf: the whole part goes, what it held with it, and Python then shows
// neither its name nor its bytes; the text beside it stays.
TEST_F(DeliveryToolNamedContainers, ARuleThatRemovesByNameRemovesTheWholeNamedPartOfParts) {
  const std::string inside = "--in\r\nContent-Type: application/octet-stream\r\n\r\nMZ-INSIDE\r\n--in--\r\n";
  const std::vector<std::string> heads = {
      "Content-Type: multipart/mixed; boundary=\"in\"\r\nContent-Disposition: attachment; filename=\"bundle.exe\"\r\n\r\n",
      "Content-Type: message/rfc822; name=\"bundle.exe\"\r\n\r\nSubject: inner\r\n"
      "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n",
  };
  work.Put("remove.xml", "<?xml version=\"1.0\"?>\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>t</TITLE>\n"
                         "<CONDITION><HEADERTYPE>17</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE><CONTAIN>.exe</CONTAIN>"
                         "</CONDITION>\n</FILTER></CONTENTFILTER>\n");
  const char* read = R"PY(
import sys, email
m = email.message_from_binary_file(open(sys.argv[1], 'rb'))
print(' '.join(str(p.get_filename()) for p in m.walk()))
)PY";
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    work.Put("bundle.eml", "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n"
                           "Content-Type: text/plain\r\n\r\nHello.\r\n--XYZ\r\n" + head + inside + "\r\n--XYZ--\r\n");
    const ToolResult t = Run({"--ctx", "file=" + work.Sys("bundle.eml"), "cf-scan", work.Sys("remove.xml")});
    EXPECT_TRUE(t.out.ends_with("\n0 1\n")) << t.out << t.err;
    const std::string text = testsupport::ReadWholeFile(work.Lx("bundle.eml"));
    EXPECT_EQ(text.find("MZ-INSIDE"), std::string::npos) << text;
    EXPECT_NE(text.find("Hello."), std::string::npos) << text;
    std::string shown;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", read, work.Lx("bundle.eml")}, shown), 0) << shown;
    EXPECT_EQ(shown, "None None None\n") << text;
  }
}

// The rename action writes the part's head again: every form of the name
// (RFC 2231 with its %-escapes or in sections, an encoded word, name and
// filename at once) gives way to the new one, so Python's email package
// reads back the new name and the body as it was.
TEST_F(DeliveryToolAntivirusPartFiles, RenameReplacesEveryFormOfTheName) {
  const std::string evil = "MZ " + std::string(kMarker) + " bytes";
  const std::vector<std::string> namings = {
      "Content-Disposition: attachment; filename*=utf-8''evil%2Eexe",
      "Content-Disposition: attachment; filename*0=ev; filename*1=\"il.exe\"",
      "Content-Disposition: attachment; filename*0*=utf-8''evil; filename*1*=%2Eexe; size=12",
      "Content-Disposition: attachment; filename=\"=?utf-8?q?evil=2Eexe?=\"",
      "Content-Disposition: attachment;\r\n filename=\"evil.exe\"; creation-date=\"Mon, 1 Jan 2024 10:00:00 +0000\"",
      "Content-Type: application/octet-stream; name*=utf-8''evil.exe\r\n"
      "Content-Disposition: inline; filename=\"=?utf-8?b?ZXZpbC5leGU=?=\"",
  };
  std::vector<std::string> python = {testsupport::kPython, "-c", kReadParts, kMarker};
  for (size_t i = 0; i < namings.size(); ++i) {
    SCOPED_TRACE(namings[i]);
    const std::string file = "r" + std::to_string(i) + ".eml";
    const std::string naming = namings[i].starts_with("Content-Type")
                                   ? namings[i]
                                   : "Content-Type: application/octet-stream\r\n" + namings[i];
    work.Put(file, "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: files\r\n"
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
                   "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello.\r\n--XYZ\r\n" +
                       naming + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64EncodeText(evil) +
                       "\r\n--XYZ--\r\n");
    const ToolResult t =
        Run({"--ctx", "file=" + work.Sys(file), "strip-objects", "--rename", "--template", "*.txt", "evil.exe:2"});
    EXPECT_EQ(t.out, "1\n") << t.err;
    python.push_back(work.Lx(file));
  }
  std::string read;
  ASSERT_EQ(testsupport::RunProgram(python, read), 0) << read;
  std::string want;
  for (size_t i = 0; i < namings.size(); ++i) want += testsupport::Hex("evil.exe.txt") + ":1\n";
  EXPECT_EQ(read, want);
}

// Two processes scanning at the same moment, on a clock that stands still,
// each scan in a folder of its own: the scanner (which waits until both
// scanners run) finds only its own part beside it and finds it infected,
// and nothing is left in the temporary folder.
TEST_F(DeliveryToolAntivirusPartFiles, TwoProcessesScanningAtOnceKeepTheirOwnParts) {
  std::filesystem::create_directories(work.Lx("sync"));
  work.Put("meet.sh", "sync=\"$2\"\n: > \"$sync/started.$$\"\n"
                      "i=0\nwhile [ $(ls \"$sync\" | grep -c '^started') -lt 2 ] && [ $i -lt 400 ]; do\n"
                      "  sleep 0.05; i=$((i+1))\ndone\n"
                      "ls -A \"$(dirname \"$1\")\" | wc -l | tr -d ' ' > \"$sync/seen.$$\"\n" +
                          std::string("grep -q ") + kMarker + " \"$1\" && exit 1\nexit 0\n");
  work.Put("a.eml", MessageWith("report.bin", std::string("first ") + kMarker));
  work.Put("b.eml", MessageWith("report.bin", std::string("second ") + kMarker));
  const auto args = [&](const std::string& file) {
    std::vector<std::string> a = {"--now", "2026-03-01 10:00:00.000"};
    const std::vector<std::string> base = Base(file);
    a.insert(a.end(), base.begin(), base.end());
    a.insert(a.end(), {"--set", "15=0", "--set", "159=0", "--scanner",
                       "/bin/sh|" + work.Lx("meet.sh") + " %s " + work.Lx("sync") + "|1|0", "av-scan"});
    return a;
  };
  ToolResult first, second;
  std::thread other([&] { second = Run(args("b.eml")); });
  first = Run(args("a.eml"));
  other.join();
  for (const ToolResult* t : {&first, &second}) {
    EXPECT_EQ(t->code, 0) << t->err;
    EXPECT_EQ(t->out, "1\nbits=3\nvirus=Unknown Virus\n") << t->err;
  }
  std::vector<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(work.Lx("sync")))
    if (e.path().filename().string().starts_with("seen."))
      seen.push_back(testsupport::ReadWholeFile(e.path().string()));
  EXPECT_EQ(seen, (std::vector<std::string>{"1\n", "1\n"}));
  EXPECT_TRUE(std::filesystem::is_empty(work.Lx("avtemp")));
}

// Python's email package reads a report: "type|subtype|part types|subject",
// then the text part's decoded body.
constexpr char kReadReport[] = R"(
import email, email.policy, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)
types = ','.join(p.get_content_type() for p in m.walk())
print(m.get_content_type() + '|' + types + '|' + str(m['Subject']) + '|' + str(m['From']) + '|' + str(m['To']))
for p in m.walk():
    if p.get_content_type() == 'text/plain':
        sys.stdout.write(p.get_payload(decode=True).decode('utf-8'))
        break
)";

class DeliveryToolVirusReports : public DeliveryToolAntivirus {
protected:
  void SetUp() override {
    DeliveryToolAntivirus::SetUp();
    AddJoe();
    work.Put("00012345.tmp", MessageWith("eicar.com", kEicar));
  }
  std::string Config(const std::string& rel) const { return InstallArg() + "/config/" + rel; }
  // virus-report's answer: the report's text read back, or "0".
  std::string Report(const std::vector<std::string>& args, std::string* python = nullptr) {
    std::vector<std::string> all = Base("00012345.tmp");
    all.insert(all.end(), args.begin(), args.end());
    const ToolResult t = Run(all);
    EXPECT_EQ(t.code, 0) << t.err;
    if (t.out.rfind("1 ", 0) != 0) return deliverytest::WithoutLineEnd(t.out);
    std::string path = deliverytest::WithoutLineEnd(t.out.substr(2));
    for (char& c : path)
      if (c == '\\') c = '/';
    if (python) {
      work.Put("read.py", kReadReport);
      EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, work.Lx("read.py"), path}, *python), 0) << *python;
      python->erase(std::remove(python->begin(), python->end(), '\r'), python->end());
    }
    return testsupport::ReadWholeFile(path);
  }
};

TEST_F(DeliveryToolVirusReports, BuiltInReportCarriesNameOrErrorCodeAndTheOriginalHeader) {
  std::string parsed;
  const std::string named = Report({"virus-report", "0", "7", "EICAR-Test"}, &parsed);
  EXPECT_EQ(parsed.substr(0, parsed.find('\n')),
            "multipart/report|multipart/report,text/plain,message/rfc822,multipart/mixed|"
            "Warning: antivirus system report|Mail Delivery Subsystem <MAILER-DAEMON@local.test>|joe@local.test")
      << parsed;
  EXPECT_NE(parsed.find("The virus found was: EICAR-Test\n"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("error code"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("The message was sent from: Ann <ann@remote.example>\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("The message was sent to: joe@local.test\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("The following message has been detected by the antivirus system\n"), std::string::npos);
  // The boundary: a DOS time number, the file's name up to its ".", "@" and the host name.
  const size_t b = named.find("boundary=\"");
  ASSERT_NE(b, std::string::npos) << named;
  const std::string boundary = named.substr(b + 10, named.find('"', b + 10) - b - 10);
  EXPECT_NE(boundary.find("00012345@mail.example.org"), std::string::npos) << boundary;
  EXPECT_GT(boundary.find("00012345"), 0u);
  for (size_t i = 0; i < boundary.find("00012345"); ++i) EXPECT_TRUE(std::isdigit(uint8_t(boundary[i]))) << boundary;
  // The scanned message's header with its own closing delimiter, not its body.
  EXPECT_NE(named.find("Content-Type: message/rfc822\r\n\r\nFrom: Ann <ann@remote.example>\r\n"), std::string::npos);
  EXPECT_NE(named.find("boundary=\"XYZ\"\r\n\r\n\r\n--XYZ--\r\n"), std::string::npos) << named;
  EXPECT_EQ(named.find("Hello."), std::string::npos);
  EXPECT_EQ(named.substr(named.size() - boundary.size() - 10), "\r\n--" + boundary + "--\r\n\r\n");

  const std::string coded = Report({"virus-report", "0", "7"}, &parsed);
  EXPECT_NE(parsed.find("The antivirus module has responded with the following error code: 7\n"), std::string::npos)
      << parsed;
  EXPECT_EQ(parsed.find("The virus found was"), std::string::npos);
}

// A decoded From holding line breaks stays one line of the report's text:
// it adds no line (nor a delimiter) of its own.
TEST_F(DeliveryToolVirusReports, DecodedAddressesStayOnTheirLine) {
  work.Put("00012345.tmp", "From: =?utf-8?b?RXZlDQotLWZha2UtLQ0KSW5qZWN0ZWQ6IHllcw==?=\r\nTo: joe@local.test\r\n"
                           "Subject: s\r\n\r\nbody\r\n");
  std::string parsed;
  const std::string report = Report({"virus-report", "0", "0", "V"}, &parsed);
  EXPECT_NE(report.find("The message was sent from: Eve  --fake--  Injected: yes\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("\nInjected:"), std::string::npos) << report;
  EXPECT_EQ(report.find("\n--fake--"), std::string::npos) << report;
}

TEST_F(DeliveryToolVirusReports, TemplatesBypassListsAndTheDirectiveForm) {
  testsupport::TempDir none;
  std::filesystem::create_directories(Config(""));
  std::ofstream(Config("virusmsg.txt"), std::ios::binary) << "Common text\r\n.dotted\r\n";
  std::ofstream(Config("virusmsgadmin.txt"), std::ios::binary) << "Admin text\r\n";
  std::ofstream(Config("virusmsgsenderbypass.txt"), std::ios::binary) << "ann@remote.example\r\n";
  std::string parsed;
  Report({"virus-report", "0", "0", "V"}, &parsed);
  EXPECT_NE(parsed.find("\nAdmin text\nThe original message was received at "), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("Common text"), std::string::npos);
  Report({"virus-report", "2", "0", "V"}, &parsed);  // falls back to virusmsg.txt
  EXPECT_NE(parsed.find("\nCommon text\n..dotted\n"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("Warning: antivirus system report\n"), std::string::npos) << "no built-in text";
  EXPECT_EQ(Report({"virus-report", "1", "0", "V"}), "0") << "the sender's bypass list holds the sender";

  // A "$$" directive turns the report into a plain template message.
  std::ofstream(Config("virusmsgrecipient.txt"), std::ios::binary)
      << "$$setsubject Virus alarm$\r\nPlain body\r\n";
  const std::string plain = Report({"virus-report", "2", "0", "V"}, &parsed);
  EXPECT_EQ(parsed.substr(0, parsed.find('|')), "text/plain") << parsed;
  EXPECT_NE(parsed.find("|Virus alarm|"), std::string::npos) << parsed;
  EXPECT_EQ(plain.find("multipart/report"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Plain body"), std::string::npos) << plain;
}

TEST_F(DeliveryToolVirusReports, NotificationsGoFromTheNullSenderInTypeOrder) {
  TDomainSettings d;
  ASSERT_EQ(LoadDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), int32_t(kDomainSettingsSize));
  TDomainSettings::kRedirectAddress.Set(d.bytes, "postmaster@local.test");
  ASSERT_EQ(SaveDomain(0, d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  struct Row {
    const char* sender;
    std::vector<std::string> settings;
    std::vector<std::string> recipients;  // in delivery order
  };
  const Row rows[] = {
      {"ann@remote.example",
       {"71=1", "75=1", "96=1"},
       {"postmaster@local.test", ";<joe@local.test>", ";<ann@remote.example>"}},
      {"<>", {"71=0", "75=0", "96=1"}, {}},  // never to the null sender
      // A sender that is a list: no report rather than one to each piece.
      {"<a;evil@attacker.test;b@remote.test>", {"71=0", "75=0", "96=1"}, {}},
      {"", {"71=0", "75=0", "96=1"}, {}},
      {"ann@remote.example", {"71=0", "75=1", "96=0"}, {";<joe@local.test>"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::string capture = work.Lx("capture" + std::to_string(n++));
    std::filesystem::create_directories(capture);
    std::vector<std::string> args = Base("00012345.tmp");
    args.insert(args.end(), {"--ctx", std::string("sender=") + row.sender, "--ctx", "virus=EICAR-Test",
                             "--capture", capture});
    for (const std::string& s : row.settings) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {"virus-notify", "3"});
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    for (size_t i = 0; i < row.recipients.size(); ++i) {
      const std::string env = testsupport::ReadWholeFile(capture + "/" + std::to_string(i + 1) + ".env");
      EXPECT_NE(env.find("recipients=" + row.recipients[i] + "\n"), std::string::npos) << env;
      EXPECT_NE(env.find("sender=<>\n"), std::string::npos) << env;
      const std::string eml = testsupport::ReadWholeFile(capture + "/" + std::to_string(i + 1) + ".eml");
      EXPECT_NE(eml.find("The virus found was: EICAR-Test"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(capture + "/" + std::to_string(row.recipients.size() + 1) + ".env"))
        << row.sender;
  }
  // The report files were delivered and deleted: only the message is left.
  size_t tmpFiles = 0;
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    tmpFiles += e.path().extension() == ".tmp";
  EXPECT_EQ(tmpFiles, 1u);
}

TEST_F(DeliveryToolVirusReports, QuarantineFoldersAndAddresses) {
  const std::string capture = work.Lx("capture");
  std::filesystem::create_directories(capture);
  work.Put("part.bin", "decoded part");
  const std::string folders = work.Sys("q1") + " ;" + work.Lx("q2/deep") + ";postmaster@local.test; ";
  const ToolResult t = Run([&] {
    std::vector<std::string> a = Base("00012345.tmp");
    a.insert(a.end(), {"--set", "125=" + folders, "--capture", capture, "quarantine"});
    return a;
  }());
  EXPECT_EQ(t.code, 0) << t.err;
  const std::string original = MessageWith("eicar.com", kEicar);
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("q1/00012345.tmp")), original);  // trailing blank trimmed
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("q2/deep/00012345.tmp")), original);  // "/" makes a folder
  const std::string env = testsupport::ReadWholeFile(capture + "/1.env");
  EXPECT_NE(env.find("recipients=postmaster@local.test;\n"), std::string::npos) << env;
  EXPECT_NE(env.find("sender=ann@remote.example\n"), std::string::npos) << env;
  EXPECT_EQ(testsupport::ReadWholeFile(capture + "/1.eml"), original);
  EXPECT_TRUE(std::filesystem::exists(work.Lx("00012345.tmp"))) << "the message file stays";

  // With 217 the extracted files go instead of the message.
  const ToolResult parts = Run([&] {
    std::vector<std::string> a = Base("00012345.tmp");
    a.insert(a.end(), {"--set", "125=" + work.Sys("q3"), "--set", "217=1", "quarantine", work.Sys("part.bin")});
    return a;
  }());
  EXPECT_EQ(parts.code, 0) << parts.err;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("q3/part.bin")), "decoded part");
  EXPECT_FALSE(std::filesystem::exists(work.Lx("q3/00012345.tmp")));
}

}  // namespace delivery_tool_antivirus_test
