// The antivirus scan's own rules: external scanners' exit codes and command
// lines, blocked file types, and the part loop (states, the stop at an
// infection that may not be removed, the last virus name winning), with a
// scanning function as the only scanner.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/AntivirusFilter.h"
#include "filtering/AntivirusScan.h"
#include "support/TestSupport.h"

namespace antivirus_scan_test {

TEST(AntivirusScanRules, ExitCodeListsAndTimeOuts) {
  struct Case {
    const char* text;
    int exitCode;
    bool clean;
    int64_t timeout;
  } cases[] = {
      {"", 0, true, 30},
      {"", 3, false, 30},        // an empty list: only 0 is clean
      {"1", 1, false, 30},
      {"1", 2, true, 30},        // not listed: clean
      {" 1, 5-7 ", 6, false, 30},  // "," as ";", a range with its bounds
      {"5-7", 7, false, 30},
      {"5-7", 8, true, 30},
      {"x-3", -1, false, 30},    // a bound that is not a number is -1
      {"2-x", 2, true, 30},
      {"timeout=5", 3, false, 5},  // the time-out item leaves an empty list
      {" TIMEOUT=0 ; 4", 4, false, 0},
      {"1;timeout=12;2", 2, false, 12},
      {"1;timeout=12;2", 0, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.exitCode));
    int64_t timeout = -5;
    const std::string prepared = PrepareScannerExitCodes(c.text, timeout);
    EXPECT_EQ(IsScannerExitCodeClean(prepared, c.exitCode), c.clean);
    EXPECT_EQ(timeout, c.timeout);
  }
}

TEST(AntivirusScanRules, CommandLineAndBlockedTypes) {
  EXPECT_EQ(BuildScannerCommandLine("scan", "-a %s -b", "/t/x y"), "scan -a \"/t/x y\" -b");
  EXPECT_EQ(BuildScannerCommandLine("scan", "-a", "/t/f"), "scan -a \"/t/f\"");
  EXPECT_EQ(BuildScannerCommandLine("scan", "", "/t/f"), "scan  \"/t/f\"");

  SetBlockedExtensions({".exe", ".scr"});
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {{"a.EXE", true}, {"x.scr", true}, {"a.exe.txt", false}, {"noext", false}, {".exe", true}};
  for (const Case& c : cases) {
    std::string virus = "before";
    EXPECT_EQ(IsBlockedFileType(c.name, virus), c.blocked) << c.name;
    EXPECT_EQ(virus, c.blocked ? "Blocked File Type" : "before") << c.name;
  }
  SetBlockedExtensions({});
  std::string virus;
  EXPECT_FALSE(IsBlockedFileType("a.exe", virus));
}

// Infected when the file starts with "BAD"; the name is the file's text.
int32_t FakeScan(const char* file, int32_t, int32_t* flags, char* name) {
  const std::string text = testsupport::ReadWholeFile(file);
  if (text.rfind("BAD", 0) != 0) return 0;
  *flags = 1;
  std::snprintf(name, 256, "Name-%s", text.c_str());
  return 0;
}

class AntivirusScanParts : public ::testing::Test {
protected:
  void SetUp() override {
    TExternalScanner s;
    s.kind = 1;
    s.function = FakeScan;
    SetExternalScanners({s});
    SetConfigFromText(159, "0");
    ServerSettings().Update([](uint8_t* image) { image[247] = 0; });  // no engines
  }
  void TearDown() override {
    SetExternalScanners({});
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
  }
  TAttachmentInfo Part(const std::string& name, const std::string& content, bool notRemovable = false) {
    dir.Put(name, content);
    TAttachmentInfo p;
    p.name = name;
    p.file = dir.Sys(name);
    p.size = int32_t(content.size());
    p.notRemovable = notRemovable;
    return p;
  }
  testsupport::TempDir dir{"tolvane-avscan"};
  std::array<uint8_t, kSMTPConnectionSize> context{};
};

TEST_F(AntivirusScanParts, StatesStopAndTheLastName) {
  struct Case {
    const char* action;  // setting 14
    std::vector<TAttachmentInfo> parts;
    std::vector<uint8_t> states;
    const char* virus;
  };
  std::vector<Case> cases = {
      {"0", {Part("a.txt", "fine"), Part("b.bin", "BAD1"), Part("c.bin", "BAD2")}, {0, 1, 0}, "Name-BAD1"},
      {"2", {Part("a.txt", "fine"), Part("b.bin", "BAD1"), Part("c.bin", "BAD2")}, {0, 2, 2}, "Name-BAD2"},
      // A part without a name of its own stops the scan even with 14 = 2.
      {"2", {Part("b.bin", "BAD1", true), Part("c.bin", "BAD2")}, {1, 0}, "Name-BAD1"},
      // An empty file is never tested.
      {"0", {Part("e.bin", ""), Part("a.txt", "fine")}, {0, 0}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.virus);
    context.fill(0);
    ASSERT_TRUE(SetConfigFromText(14, c.action));
    std::string virus;
    const bool clean = ScanAttachmentsIfEnabled(0, dir.Sys(""), c.parts, virus, context.data());
    EXPECT_EQ(clean, std::string(c.virus).empty());
    EXPECT_EQ(virus, c.virus);
    EXPECT_EQ(TSMTPConnectionLayout::kVirusName.Get(platform::RecordView(context)), c.virus);
    for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(c.parts[i].state, c.states[i]) << i;
  }
}

TEST_F(AntivirusScanParts, SwitchesOffTestNothing) {
  ASSERT_TRUE(SetConfigFromText(159, "1"));
  std::vector<TAttachmentInfo> parts = {Part("b.bin", "BAD1")};
  std::string virus;
  EXPECT_TRUE(ScanAttachmentsIfEnabled(0, dir.Sys(""), parts, virus, context.data()));
  EXPECT_EQ(parts[0].state, 0);
  // ScanAttachments itself still asks the engines only when their switch is on.
  EXPECT_TRUE(ScanAttachments(0, dir.Sys(""), parts, virus, context.data()));
}

}  // namespace antivirus_scan_test
