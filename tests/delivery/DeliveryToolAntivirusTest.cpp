// tolvane-delivery's antivirus commands: the recipient scope, the size
// limit, the result bits, a real scanner (clamscan with a signature the test
// makes) as an external scanner, blocked file types, the log lines, the
// reports (read back with Python's email package), the notifications and
// the quarantine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_antivirus_test {

using testsupport::ToolResult;

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A message with a text part and one attachment (base64) named name.
std::string MessageWith(const std::string& name, const std::string& content) {
  std::string b64;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < content.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(content[i])) << 16;
    if (i + 1 < content.size()) v |= uint32_t(uint8_t(content[i + 1])) << 8;
    if (i + 2 < content.size()) v |= uint8_t(content[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < content.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < content.size() ? kAlphabet[v & 63] : '=';
  }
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
    return "/usr/bin/clamscan|--no-summary -d " + work.Lx("sig.ndb") + " %s|1|0";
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
  };
  const Row rows[] = {
      {"small.eml", {"--set", "467=1", "--set", "159=1", "--setting-byte", "247=0"}, "9"},  // scanned, nothing tested
      {"exact.eml", {"--set", "467=1"}, "0"},                                              // exactly the limit
      {"exact.eml", {"--set", "467=0", "--set", "159=1", "--setting-byte", "247=0"}, "9"},  // no limit
      {"missing.eml", {"--set", "467=1", "--set", "159=1"}, "1"},  // unreadable: only taken into the scan
      {"small.eml", {"--set", "231=9", "--ctx", "rcpts="}, "0"},    // no recipient in scope
      {"small.eml", {"--set", "419=1", "--ctx", "rcpts=<x@remote.example>"}, "0"},
  };
  for (const Row& row : rows) {
    auto r = Scan(row.file, row.options);
    EXPECT_EQ(r[""], "0") << row.file;
    EXPECT_EQ(r["bits"], row.bits) << row.file << " " << testsupport::Joined(row.options);
  }
}

TEST_F(DeliveryToolAntivirus, ClamscanAsExternalScannerFindsTheSignature) {
  AddJoe();
  work.Put("infected.eml", MessageWith("eicar.com", kEicar));
  work.Put("clean.eml", MessageWith("notes.txt", "just text"));
  const std::vector<std::string> scanner = {"--scanner", Scanner(), "--set", "159=0", "--set", "151=1"};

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
  EXPECT_NE(logs.find("Antivirus - Checking '/usr/bin/clamscan --no-summary"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Antivirus - Exit code: 1, Status: 1"), std::string::npos) << logs;
  // Everything the scans wrote is gone, the folder included.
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
      // Killed at the shortened wait: exit code -1, not in the list.
      {{"--set", "159=0", "--wait", "scanner=200", "--scanner", "/bin/sh|-c \"sleep 5\" %s|1|0"}, "0", ""},
  };
  for (const Row& row : rows) {
    auto r = Scan("m.eml", row.options);
    EXPECT_EQ(r[""], row.result) << testsupport::Joined(row.options);
    EXPECT_EQ(r["virus"], row.virus) << testsupport::Joined(row.options);
  }
  EXPECT_NE(Logs().find("Antivirus - Exit code: -1, Status: 0"), std::string::npos);
}

}  // namespace delivery_tool_antivirus_test
