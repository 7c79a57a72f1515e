// The antivirus scan's own rules: external scanners' exit codes and command
// lines, blocked file types, and the part loop (states, the stop at an
// infection that may not be removed, the last virus name winning), with a
// scanning function as the only scanner; and whole messages: parts named
// in every form mail readers know, walks cut short by a limit or a failing
// disk, and infected parts removed from the very file that was scanned.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "filtering/antivirus/AntivirusFilter.h"
#include "filtering/antivirus/AntivirusScan.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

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

// Infected when the file starts with "BAD"; the name is the file's text. A
// file starting with "ERR" gets no answer (the call fails); one starting
// with "THROW" breaks the test off.
int32_t FakeScan(const char* file, int32_t, int32_t* flags, char* name) {
  const std::string text = testsupport::ReadWholeFile(file);
  if (text.rfind("ERR", 0) == 0) return 5;
  if (text.rfind("THROW", 0) == 0) throw std::runtime_error("scan broke off");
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
  // A part the walk wrote whose file is gone: its size could not be read.
  TAttachmentInfo Gone(const std::string& name) {
    TAttachmentInfo p;
    p.name = name;
    p.file = dir.Sys(name);
    p.written = true;
    p.size = -1;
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
      // A part without a verdict stays, even with 14 = 2, and ends the scan.
      {"2", {Part("a.txt", "fine"), Part("e.bin", "ERR"), Part("c.bin", "BAD2")}, {0, 1, 0}, "Unscannable Message"},
      {"2", {Part("b.bin", "BAD1"), Part("e.bin", "ERR")}, {2, 1}, "Unscannable Message"},
      {"2", {Part("b.bin", "BAD1"), Part("t.bin", "THROW"), Part("c.bin", "BAD2")}, {2, 1, 0}, "Unscannable Message"},
      // A written part whose file cannot be read was never examined.
      {"2", {Part("a.txt", "fine"), Gone("g.bin"), Part("c.bin", "BAD2")}, {0, 1, 0}, "Unscannable Message"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.virus);
    context.fill(0);
    ASSERT_TRUE(SetConfigFromText(14, c.action));
    std::string virus;
    const bool clean = ScanAttachmentsIfEnabled(0, nullptr, c.parts, virus, context.data());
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
  EXPECT_TRUE(ScanAttachmentsIfEnabled(0, nullptr, parts, virus, context.data()));
  EXPECT_EQ(parts[0].state, 0);
  // ScanAttachments itself still asks the engines only when their switch is on.
  EXPECT_TRUE(ScanAttachments(0, nullptr, parts, virus, context.data()));
}

// Infected when the file starts with "BAD"; the name is its first line.
int32_t FirstLineScan(const char* file, int32_t, int32_t* flags, char* name) {
  const std::string text = testsupport::ReadWholeFile(file);
  if (text.rfind("BAD", 0) != 0) return 0;
  *flags = 1;
  std::snprintf(name, 256, "Name-%s", text.substr(0, text.find_first_of("\r\n")).c_str());
  return 0;
}

// ScanMessageForViruses on message files: an installation of its own (logs,
// temporary folder), no engines, the scanning function as the only scanner,
// scan mode 0 and the per-file log off unless a test says otherwise.
class AntivirusScanMessage : public ::testing::Test {
protected:
  void SetUp() override {
    saved_ = ServerSettings().Snapshot();
    savedInstall_ = GetInstallDir();
    std::filesystem::create_directories(dir.Lx("logs"));
    std::filesystem::create_directories(dir.Lx("temp"));
    SetInstallDir(dir.Sys(""));
    const TSettingsField* logs = FindSettingsFieldById(24);
    ASSERT_NE(logs, nullptr);
    ServerSettings().Set(platform::ShortStringField{size_t(logs->offset), size_t(logs->capacity)},
                         dir.Sys("logs\\"));
    ResetServiceLogState();
    ServerSettings().Set(kSettingsTempDir, dir.Sys("temp\\"));
    ServerSettings().Update([](uint8_t* image) { image[247] = 0; });  // no engines
    TExternalScanner scanner;
    scanner.kind = 1;
    scanner.function = FirstLineScan;
    SetExternalScanners({scanner});
    for (const auto& [id, value] : std::vector<std::pair<int, const char*>>{
             {159, "0"}, {15, "0"}, {14, "0"}, {151, "0"}, {267, "0"}, {467, "0"}, {51, "0"}, {419, "0"}, {231, "0"}})
      ASSERT_TRUE(SetConfigFromText(id, value)) << id;
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    SetExternalScanners({});
    SetBlockedExtensions({});
    ServerSettings().Replace(saved_.data(), saved_.size());
    SetInstallDir(savedInstall_);
    ResetServiceLogState();
  }
  struct TOutcome {
    bool infected;
    int bits;
    std::string virus;
  };
  TOutcome Scan(const std::string& text) {
    std::string crlf;
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    dir.Put("m.eml", crlf);
    std::array<uint8_t, kSMTPConnectionSize> context{};
    uint32_t code = 0;
    const bool infected = ScanMessageForViruses(context.data(), testsupport::MessageFile(dir.Sys("m.eml")), code, 0);
    const platform::RecordView c(context);
    return {infected, TSMTPConnectionLayout::kAntivirusBits.Get(c), TSMTPConnectionLayout::kVirusName.Get(c)};
  }
  std::string Message() const { return testsupport::ReadWholeFile(dir.Lx("m.eml")); }
  // The temporary folder holds nothing once a scan is over.
  bool TempEmpty() const { return std::filesystem::is_empty(dir.Lx("temp")); }

  testsupport::TempDir dir{"tolvane-avmsg"};
  TServerSettingsImage saved_{};
  std::string savedInstall_;
};

// A multipart message of count parts named p0.bin ..., the one at index
// bad holding an infected body; the others are clean.
std::string ManyParts(int count, int bad) {
  std::string m = "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < count; ++i)
    m += "--b\nContent-Type: application/octet-stream; name=p" + std::to_string(i) + ".bin\n\n" +
         (i == bad ? "BAD-deep" : "fine") + "\n";
  return m + "--b--\n";
}

// The part at the bottom of depth nested multiparts.
std::string Nested(int depth, const std::string& body) {
  std::string m = "Subject: deep\n";
  for (int i = 0; i < depth; ++i)
    m += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\n\n--n" + std::to_string(i) + "\n";
  return m + "Content-Type: application/octet-stream; name=deep.bin\n\n" + body + "\n";
}

// A part whose header runs past the 2048 lines the header reader takes.
std::string LongHeader() {
  std::string m = "Content-Type: multipart/mixed; boundary=b\n\n--b\n";
  for (int i = 0; i < 2100; ++i) m += "X-Pad: " + std::to_string(i) + "\n";
  return m + "Content-Type: application/octet-stream; name=late.exe\n\nBAD-late\n--b--\n";
}

// Parts past the walk's limits are never examined: such a message is never
// reported clean, whatever its examined parts hold.
TEST_F(AntivirusScanMessage, AWalkCutShortIsNeverClean) {
  struct TCase {
    const char* label;
    std::string message;
    bool infected;
    int bits;
    std::string virus;
  };
  const std::vector<TCase> cases = {
      {"200 clean parts", ManyParts(200, -1), false, 1 | 8, ""},
      {"the infected 250th part", ManyParts(250, 249), true, 1 | 2, "Unscannable Message"},
      {"250 clean parts", ManyParts(250, -1), true, 1 | 2, "Unscannable Message"},
      {"an infection found among the first parts", ManyParts(250, 3), true, 1 | 2, "Name-BAD-deep"},
      {"60 levels deep", Nested(60, "BAD-deep"), true, 1 | 2, "Name-BAD-deep"},
      {"70 levels deep", Nested(70, "BAD-deep"), true, 1 | 2, "Unscannable Message"},
      {"a part header longer than the reader takes", LongHeader(), true, 1 | 2, "Unscannable Message"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* mode : {"0", "1"}) {
      SCOPED_TRACE(mode);
      ASSERT_TRUE(SetConfigFromText(15, mode));
      const TOutcome o = Scan(c.message);
      EXPECT_EQ(o.infected, c.infected);
      EXPECT_EQ(o.bits, c.bits);
      EXPECT_EQ(o.virus, c.virus);
      EXPECT_TRUE(TempEmpty());
    }
  }
  // With 14 = 2 an infected part among the examined ones is not cut out
  // and reported cleaned while other parts went unexamined.
  ASSERT_TRUE(SetConfigFromText(14, "2"));
  const TOutcome o = Scan(ManyParts(250, 3));
  EXPECT_TRUE(o.infected);
  EXPECT_EQ(o.bits, 1 | 2);
}

int FailingOpenOfParts(const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) && std::string(path).ends_with(".part")) {
    errno = ENOSPC;
    return -1;
  }
  return ::open(path, flags, mode);
}

// A part whose file cannot be written was not examined.
TEST_F(AntivirusScanMessage, APartThatCannotBeWrittenIsNeverClean) {
  platform::FileSyscallTable().open = FailingOpenOfParts;
  const TOutcome o = Scan(ManyParts(3, -1));
  platform::ResetFileSyscalls();
  EXPECT_TRUE(o.infected);
  EXPECT_EQ(o.bits, 1 | 2);
  EXPECT_EQ(o.virus, "Unscannable Message");
  EXPECT_TRUE(TempEmpty());
}

int FailingOpenOfTheMessage(const char* path, int flags, unsigned mode) {
  if (std::string(path).ends_with("/m.eml")) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// A message the scan cannot even open was not examined either.
TEST_F(AntivirusScanMessage, AMessageThatCannotBeOpenedIsNeverClean) {
  platform::FileSyscallTable().open = FailingOpenOfTheMessage;
  const TOutcome o = Scan(ManyParts(3, -1));
  platform::ResetFileSyscalls();
  EXPECT_TRUE(o.infected);
  EXPECT_EQ(o.virus, "Unscannable Message");
  EXPECT_TRUE(TempEmpty());
}

// A part named only in an RFC 2231 form, or with blanks around "=", is an
// attachment like any other: extracted in mode 0 and tested for its type.
TEST_F(AntivirusScanMessage, PartsNamedInEveryFormAreScannedAndTyped) {
  const std::vector<std::string> namings = {
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=UTF-8''eicar.com\n",
      "Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*0=eic;\n filename*1=ar.com\n",
      "Content-Type: application/octet-stream; name = \"eicar.com\"\n",
      "Content-Type: application/octet-stream; name*=utf-8''eicar%2Ecom\n",
  };
  for (const std::string& naming : namings) {
    SCOPED_TRACE(naming);
    const auto message = [&](const std::string& body) {
      return "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n--b\n" +
             naming + "\n" + body + "\n--b--\n";
    };
    ASSERT_TRUE(SetConfigFromText(15, "0"));
    TOutcome o = Scan(message("BAD-named"));
    EXPECT_TRUE(o.infected);
    EXPECT_EQ(o.virus, "Name-BAD-named");
    // The blocked-type test sees the name in every scan mode.
    SetBlockedExtensions({".com"});
    ASSERT_TRUE(SetConfigFromText(267, "1"));
    for (const char* mode : {"0", "1", "2"}) {
      SCOPED_TRACE(mode);
      ASSERT_TRUE(SetConfigFromText(15, mode));
      o = Scan(message("fine"));
      EXPECT_TRUE(o.infected);
      EXPECT_EQ(o.virus, "Blocked File Type");
    }
    SetBlockedExtensions({});
    ASSERT_TRUE(SetConfigFromText(267, "0"));
    EXPECT_TRUE(TempEmpty());
  }
}

// With 14 = 2 the part the scan found is cut out of the message file itself;
// the answer "cleaned" holds only then.
TEST_F(AntivirusScanMessage, ARemovedPartIsGoneFromTheFile) {
  ASSERT_TRUE(SetConfigFromText(14, "2"));
  const std::vector<std::pair<const char*, std::string>> messages = {
      // No Content-Type: the parts are found from the first delimiter line.
      {"found boundary", "Subject: s\n\nintro\n--xyz\nContent-Type: text/plain\n\nhi\n--xyz\n"
                         "Content-Type: application/octet-stream; name=virus.exe\n\nBAD-body\n--xyz--\n"},
      {"found boundary, RFC 2231 name", "Subject: s\n\n--xyz\nContent-Type: application/octet-stream\n"
                                        "Content-Disposition: attachment; filename*=utf-8''virus.exe\n\n"
                                        "BAD-body\n--xyz--\n"},
      // A uuencoded block named like the infected part, without an empty
      // line before the next delimiter.
      {"uuencoded namesake", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
                             "begin 644 virus.exe\n#8V%T\nend\n--b\nContent-Type: application/octet-stream; "
                             "name=virus.exe\n\nBAD-body\n--b--\n"},
  };
  for (const auto& [label, text] : messages) {
    SCOPED_TRACE(label);
    const TOutcome o = Scan(text);
    EXPECT_EQ(o.bits, 1 | 2);
    EXPECT_EQ(o.virus, "Name-BAD-body");
    const std::string after = Message();
    if (!o.infected) {
      EXPECT_EQ(after.find("\r\nBAD-body\r\n"), std::string::npos) << after;
      EXPECT_NE(after.find("The file virus.exe was removed"), std::string::npos) << after;
    }
    EXPECT_FALSE(o.infected);
    EXPECT_TRUE(TempEmpty());
  }
}

}  // namespace antivirus_scan_test
