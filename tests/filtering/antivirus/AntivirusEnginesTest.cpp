/*
 * Checks the virus-scanning dispatcher against stub libraries for three engines and a fake AVG
 * daemon, without any real scanner. The fixture builds a temporary installation folder, and the
 * text of each scanned file tells the stubs how to answer through its ASW:, SYM: and ZOPH: items.
 * The stubs write their calls to a log, which the tests read back to see who was asked, in what
 * order and what was closed. Switches 309 to 312 are read when the engines are loaded, so a test
 * that changes them afterwards must call DoneAntivirusEngines first. Loaded engines, settings and
 * environment variables are process-wide and are put back after each test.
 */
#include "filtering/antivirus/AntivirusEngines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SettingsFields.h"
#include "core/StructureUnit.h"
#include "platform/DateTime.h"
#include "platform/Library.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "support/AVGPeer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash is needed because Install appends the library name directly.
const std::string kEngineFakes = testsupport::BuildDir() + "/fakes/";

// Writes one byte at the offset found for the setting, so values are cut to 0 to 255. The
// assertion leaves this helper only; the calling test runs on after a failure.
void SetEngineSetting(int id, int value) {
  const TSettingsField* f = FindSettingsFieldById(id);
  ASSERT_NE(f, nullptr) << id;
  ServerSettings().Set(platform::ByteField{size_t(f->offset)}, uint8_t(value));
}

// Formats the expected date with the same function as the platform layer, so the tests do not
// depend on how a short date looks.
std::string ShortDate(int y, int m, int d) {
  platform::TDateTime t = 0;
  EXPECT_TRUE(platform::TryEncodeDate(y, m, d, t));
  return platform::ShortDateText(t);
}

// An installation folder holding the stub engines, the stubs' call log,
// the engine switches (all off at the start) and the settings restored
// afterwards.
class AntivirusEnginesTest : public ::testing::Test {
protected:
  // The settings and the installation folder are saved before anything is changed. Engines left
  // loaded by earlier code are unloaded, as they would otherwise ignore the switches and libraries
  // set up here.
  void SetUp() override {
    savedSettings_ = ServerSettings().Snapshot();
    savedInstallDir_ = GetInstallDir();
    DoneAntivirusEngines();
    fs::create_directories(dir_.Lx("logs"));
    Install("aswengin", "avast/aswengin.so");
    Install("symcsapi", "symcsapi/symcsapi.so");
    Install("ZOPH", "ZOPH.so");
    SetInstallDir(dir_.Sys(""));
    const TSettingsField* logs = FindSettingsFieldById(24);
    ASSERT_NE(logs, nullptr);
    ServerSettings().Set(platform::ShortStringField{size_t(logs->offset), size_t(logs->capacity)},
                         dir_.Sys("logs\\"));
    SetEngineSetting(410, 0);  // file logging on
    SetEngineSetting(108, 0);
    SetEngineSetting(123, 0);
    SetEngineSetting(411, 0);
    ResetServiceLogState();
    // 309 to 312 switch on avast, Symantec, AVG and ZOPH in that order; 172 decides whether
    // password-protected archives are reported.
    for (int id : {309, 310, 311, 312, 172}) SetEngineSetting(id, 0);
    setenv("TOLVANE_AVSTUB_LOG", dir_.Lx("calls.log").c_str(), 1);
    SetAVGReplyWaitForTest(0);
  }
  // Runs before dir_ is destroyed, so the engines are unloaded while their libraries and the call
  // log still exist. The variables are removed so that a stub told to fail here does not fail in
  // the next test.
  void TearDown() override {
    DoneAntivirusEngines();
    for (const char* v : {"TOLVANE_AVSTUB_LOG", "TOLVANE_AVSTUB_ASW_INITFAIL", "TOLVANE_AVSTUB_SYM_STARTFAIL",
                          "TOLVANE_AVSTUB_ZOPH_INIT", "TOLVANE_AVSTUB_ASW_DATE", "TOLVANE_AVG_ADDRESS"})
      unsetenv(v);
    SetAVGReplyWaitForTest(0);
    ServerSettings().Replace(savedSettings_.data(), savedSettings_.size());
    SetInstallDir(savedInstallDir_);
    ResetServiceLogState();
  }

  // Copies a stub under the path where the dispatcher looks for the engine. Overwriting is allowed
  // so that a test can put another library in its place after unloading.
  void Install(const std::string& fake, const std::string& relative) {
    fs::create_directories(fs::path(dir_.Lx(relative)).parent_path());
    fs::copy_file(kEngineFakes + fake + ".so", dir_.Lx(relative), fs::copy_options::overwrite_existing);
  }

  // A file to scan with the given text.
  std::string File(const std::string& name, const std::string& text) {
    // A name used again is overwritten, which lets a loop over cases scan the same path with
    // different instructions.
    dir_.Put("files/" + name, text);
    return dir_.Lx("files/" + name);
  }

  // If no stub has been called yet the log does not exist; the stream then fails to open and the
  // list is empty.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.Lx("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines that begin with the prefix. A number at its end matches longer numbers too:
  // "avworkClose 1" would also count instance 10, so such checks suit tests with few instances.
  size_t CountCalls(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Empties the log but not the stubs' own state: their instance numbers go on counting, as the
  // repair test shows.
  void ClearCalls() { std::ofstream(dir_.Lx("calls.log"), std::ios::trunc); }

  // Joins the log files whose names begin with "e", so the caller need not know the dated part of
  // the name.
  std::string ErrorLog() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_.Lx("logs")))
      if (entry.path().filename().string().rfind("e", 0) == 0) text += testsupport::ReadWholeFile(entry.path());
    return text;
  }

  // Starts the daemon with a JSON scenario and directs the client to it through the environment.
  // The test owns the daemon, which has to live as long as the scans.
  void StartAVG(testsupport::FakeAVGDaemon& avg, const std::string& scenario) {
    ASSERT_TRUE(avg.Start(scenario));
    setenv("TOLVANE_AVG_ADDRESS", avg.Address().c_str(), 1);
  }

  struct TScan {
    TVirusVerdict verdict = TVirusVerdict::Clean;
    bool result = false;  // infected
    std::string name;
    int32_t flags = -1;
  };
  // The outputs start with values no engine would give, so a scan that leaves one of them
  // untouched is noticed. The scan also loads the engines when none are loaded yet, so most tests
  // do not call InitAntivirusEngines.
  TScan Scan(const std::string& file) {
    TScan s;
    s.name = "stale";
    s.flags = 99;
    s.verdict = ScanFileWithAntivirusEngines(file, s.name, s.flags);
    s.result = s.verdict == TVirusVerdict::Infected;
    return s;
  }

  testsupport::TempDir dir_{"tolvane-av"};
  TServerSettingsImage savedSettings_;
  std::string savedInstallDir_;
};

TEST_F(AntivirusEnginesTest, NoEngineSwitchedOnScansNothing) {
  EXPECT_FALSE(InitAntivirusEngines());
  EXPECT_FALSE(AntivirusEnginesLoaded());
  // The text would be a finding for two of the stubs, so a clean result with no calls proves that
  // they were not asked.
  const TScan s = Scan(File("a", "ASW:VIRUS=X;ZOPH:CODE=1;"));
  EXPECT_EQ(s.verdict, TVirusVerdict::Clean);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.flags, 0);
  EXPECT_TRUE(Calls().empty());
  TAntivirusEngineInfo info;
  // A failed query must still clear the old text.
  info.version = "old";
  EXPECT_FALSE(GetAntivirusEngineInfo(info));
  EXPECT_EQ(info.version, "");
  // Only the value 1 switches an engine on.
  SetEngineSetting(309, 2);
  SetEngineSetting(310, 255);
  EXPECT_FALSE(InitAntivirusEngines());
}

TEST_F(AntivirusEnginesTest, EnginesAreAskedInOrderUntilOneReports) {
  testsupport::FakeAVGDaemon avg;
  // The same file is a finding for each engine under a different name, so the name returned tells
  // which one answered first: avast, Symantec, AVG, then ZOPH.
  StartAVG(avg, R"({"files": {"every": ["403 found: AVG.Name"]}})");
  const std::string file =
      File("every", "ASW:VIRUS=Asw.Name;SYM:CODE=-1;SYM:NAME=Sym.Name;ZOPH:CODE=1;ZOPH:NAME=Zoph.Name;");
  const std::string clean = File("clean", "nothing here");
  struct {
    bool avast, symantec, avgOn, zoph;
    const char* name;
  } cases[] = {
      {true, true, true, true, "Asw.Name"},   {false, true, true, true, "Sym.Name"},
      {false, false, true, true, "AVG.Name"}, {false, false, false, true, "Zoph.Name"},
      {true, false, false, true, "Asw.Name"}, {false, true, false, true, "Sym.Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unloading makes the next scan read the four switches set below.
    DoneAntivirusEngines();
    SetEngineSetting(309, c.avast);
    SetEngineSetting(310, c.symantec);
    SetEngineSetting(311, c.avgOn);
    SetEngineSetting(312, c.zoph);
    ClearCalls();
    // The daemon's log keeps growing from case to case, so whether it was asked is seen from its
    // length before and after the scan.
    const std::string avgBefore = avg.Log();
    const TScan s = Scan(file);
    EXPECT_TRUE(s.result);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.flags, kVirusFlagInfected);
    // Engines after the one that reported are not asked.
    const std::string n = c.name;
    // Symantec is asked when it is on and avast has not already reported; the boolean becomes the
    // expected count of 0 or 1.
    EXPECT_EQ(CountCalls("sym ScanClientScanFile"), size_t(c.symantec && n != "Asw.Name"));
    EXPECT_EQ(avg.Log().size() > avgBefore.size(), c.avgOn && (n == "AVG.Name"));
    EXPECT_EQ(CountCalls("zoph ZOPH_ScanFile"), size_t(n == "Zoph.Name"));
    // A clean file is asked of every engine that is on and reports clean.
    ClearCalls();
    // Without a finding nothing ends the round early, so each engine that is on is called once.
    const TScan k = Scan(clean);
    EXPECT_EQ(k.verdict, TVirusVerdict::Clean);
    EXPECT_EQ(k.name, "");
    EXPECT_EQ(k.flags, 0);
    EXPECT_EQ(CountCalls("asw avfilesScanReal"), size_t(c.avast));
    EXPECT_EQ(CountCalls("zoph ZOPH_ScanFile"), size_t(c.zoph));
  }
}

// An engine that cannot answer does not stop the others: a later engine that
// finds the file decides; when none does, the file stays unknown.
TEST_F(AntivirusEnginesTest, AnEngineWithoutAnAnswerLeavesTheFileUnknownUnlessAnotherFindsIt) {
  SetEngineSetting(310, 1);
  SetEngineSetting(312, 1);
  // SYM:CODE=7 is no answer. With a finding by ZOPH the result is Infected; without one ZOPH says
  // clean, but the file stays Unknown, because one engine could not judge it.
  struct {
    const char* text;
    TVirusVerdict verdict;
    const char* name;
  } cases[] = {
      {"SYM:CODE=7;ZOPH:CODE=1;ZOPH:NAME=Z;", TVirusVerdict::Infected, "Z"},
      {"SYM:CODE=7;", TVirusVerdict::Unknown, ""},
      {"ZOPH:FALSE;", TVirusVerdict::Unknown, ""},
      {"SYM:CODE=-1;ZOPH:FALSE;", TVirusVerdict::Infected, "Sym.Test"},  // not asked after a finding
      {"nothing", TVirusVerdict::Clean, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TScan s = Scan(File("u", c.text));
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.name, c.name);
  }
  // Checked at compile time: Infected outweighs Unknown, and Unknown outweighs Clean.
  static_assert(CombineVirusVerdicts(TVirusVerdict::Unknown, TVirusVerdict::Clean) == TVirusVerdict::Unknown);
  static_assert(CombineVirusVerdicts(TVirusVerdict::Unknown, TVirusVerdict::Infected) == TVirusVerdict::Infected);
  static_assert(CombineVirusVerdicts(TVirusVerdict::Clean, TVirusVerdict::Clean) == TVirusVerdict::Clean);
}

TEST_F(AntivirusEnginesTest, PasswordProtectedArchivesDependOnSetting172) {
  SetEngineSetting(309, 1);
  SetEngineSetting(312, 1);
  // Flag 1 marks an infection and 2 a protected archive. With setting 172 at 0 the archive is not
  // reported but its flag is still returned; with 1 it counts as infected. When avast sees an
  // archive and ZOPH then finds a virus, the flags add up to 3.
  struct {
    const char* text;
    int report172;
    bool result;
    const char* name;
    int32_t flags;
  } cases[] = {
      {"ASW:PROTECTED;", 0, false, "", 2},
      {"ASW:PROTECTED;", 1, true, "Password Protected", 2},
      {"ZOPH:CODE=4;", 0, false, "", 2},
      {"ZOPH:CODE=4;", 1, true, "Password Protected", 2},
      // The flag of an engine that answered false stays with the next
      // engine's answer.
      {"ASW:PROTECTED;ZOPH:CODE=3;ZOPH:NAME=Z;", 0, true, "Z", 3},
      // A virus wins over the archive flag within one engine.
      {"ASW:PROTECTED;ASW:VIRUS=V;", 1, true, "V", 1},
      // A finding with a non-zero flag is no virus.
      {"ASW:FLAGGED;", 1, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetEngineSetting(172, c.report172);
    const TScan s = Scan(File("p", c.text));
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.flags, c.flags);
  }
}

TEST_F(AntivirusEnginesTest, AvastArgumentsNamesAndKeptInstance) {
  SetEngineSetting(309, 1);
  // Two blanks and 28 letters fill the 30 bytes, so trimming leaves "Eicar-Test-Signature-With-A-"
  // and the rest of the name is lost.
  const std::string named = File("named", "ASW:VIRUS=  Eicar-Test-Signature-With-A-Very-Long-Name;");
  // An infection with an empty name is still a finding and gets the substitute name.
  const std::string unnamed = File("unnamed", "ASW:VIRUS=;");
  TScan s = Scan(named);
  EXPECT_TRUE(s.result);
  // The first 30 bytes of the details, trimmed.
  EXPECT_EQ(s.name, "Eicar-Test-Signature-With-A-");
  s = Scan(unnamed);
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.name, "Unknown Virus");
  s = Scan(File("clean", "x"));
  EXPECT_FALSE(s.result);

  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "asw avworkInitialize 0 -1 33021 8519680 32 1 1 0");
  // Each of the three scans makes an instance of its own, the clean one included.
  EXPECT_EQ(CountCalls("asw avworkInitialize"), 3u);
  // The first scan keeps its instance; the others close theirs.
  EXPECT_EQ(CountCalls("asw avworkClose 1"), 0u);
  EXPECT_EQ(CountCalls("asw avworkClose 2"), 1u);
  EXPECT_EQ(CountCalls("asw avworkClose 3"), 1u);
  EXPECT_EQ(CountCalls("asw avscanGetVirusDetails 1 7"), 1u);
  ClearCalls();
  DoneAntivirusEngines();
  EXPECT_FALSE(AntivirusEnginesLoaded());
  // The order matters: the kept instance is closed first, and only then is the library cleaned up.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"asw avworkClose 1", "asw avworkCleanup"}));
}

TEST_F(AntivirusEnginesTest, FailedFirstInstanceLeavesTheKeptSlotFree) {
  SetEngineSetting(309, 1);
  const std::string file = File("v", "ASW:VIRUS=V;");
  // The stub runs inside this process, so setting the variable is enough to make its next
  // initialization fail.
  setenv("TOLVANE_AVSTUB_ASW_INITFAIL", "1", 1);
  EXPECT_EQ(Scan(file).verdict, TVirusVerdict::Unknown);  // no instance: no answer
  unsetenv("TOLVANE_AVSTUB_ASW_INITFAIL");
  // The next scan's instance is the one kept; unloading closes exactly it.
  EXPECT_TRUE(Scan(file).result);
  EXPECT_TRUE(Scan(file).result);
  // The failed attempt received no number. The first scan that works gets instance 1 and keeps it;
  // the second gets 2 and closes it.
  EXPECT_EQ(CountCalls("asw avworkClose"), 1u);
  EXPECT_EQ(CountCalls("asw avworkClose 2"), 1u);
  ClearCalls();
  DoneAntivirusEngines();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"asw avworkClose 1", "asw avworkCleanup"}));
}

// A file the engine turns away for its size was not examined: its verdict
// is unknown, never clean.
TEST_F(AntivirusEnginesTest, AvastSizeCallbackLeavesFilesAboveSixteenMegabytesUnknown) {
  SetEngineSetting(309, 1);
  // 16777216 is 16 * 1024 * 1024: a file of exactly that size is still examined, and one byte more
  // is turned away.
  for (const auto& [size, verdict] : {std::pair{16777216, TVirusVerdict::Infected},
                                      std::pair{16777217, TVirusVerdict::Unknown}}) {
    SCOPED_TRACE(size);
    // The text is written first and the file then enlarged, so the instruction stays at its start
    // and the stub would report the virus if it looked.
    const std::string file = File("big", "ASW:VIRUS=Big;");
    fs::resize_file(file, uintmax_t(size));  // sparse: takes no room
    EXPECT_EQ(Scan(file).verdict, verdict);
  }
  // The next file the same thread scans is judged on its own.
  EXPECT_EQ(Scan(File("small", "clean")).verdict, TVirusVerdict::Clean);
}

TEST_F(AntivirusEnginesTest, RepairThroughAvastOnly) {
  // A repair scans to get the flags and the virus id, asks for the repair, and scans again to
  // confirm it. A refused repair skips the second scan, and a clean file is never sent for repair.
  struct {
    const char* text;
    bool repaired;
    size_t repairCalls, scans;
  } cases[] = {
      {"ASW:VIRUS=V;ASW:REPAIR=OK;", true, 1, 2},
      {"ASW:VIRUS=V;ASW:REPAIR=FAIL;", false, 1, 1},
      {"ASW:VIRUS=V;ASW:REPAIR=KEEP;", false, 1, 2},  // the second scan still finds it
      {"ASW:PROTECTED;ASW:REPAIR=OK;", true, 1, 2},   // any flag asks for a repair
      {"clean", false, 0, 1},
  };
  EXPECT_FALSE(RepairFileWithAntivirusEngine(File("r", "ASW:VIRUS=V;ASW:REPAIR=OK;")));  // nothing on
  SetEngineSetting(312, 1);
  EXPECT_FALSE(RepairFileWithAntivirusEngine(File("r", "ASW:VIRUS=V;ASW:REPAIR=OK;")));  // not avast
  SetEngineSetting(309, 1);
  // ZOPH alone was loaded by the call before, so the engines are unloaded to let the avast switch
  // take effect.
  DoneAntivirusEngines();
  // An empty path is refused.
  EXPECT_FALSE(RepairFileWithAntivirusEngine(""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClearCalls();
    const std::string file = File("r", c.text);
    EXPECT_EQ(RepairFileWithAntivirusEngine(file), c.repaired);
    EXPECT_EQ(CountCalls("asw avscanRepair"), c.repairCalls);
    EXPECT_EQ(CountCalls("asw avfilesScanReal"), c.scans);
    // The repair's own instance is closed; none is kept for it.
    EXPECT_EQ(CountCalls("asw avworkClose"), 1u);
  }
  // The repair is asked with the file, the virus id and mode 1.
  ClearCalls();
  RepairFileWithAntivirusEngine(File("r", "ASW:VIRUS=V;ASW:REPAIR=FAIL;"));
  const std::vector<std::string> calls = Calls();
  // The fifth call is the repair. Its first number is 6 because the five cases above used
  // instances 1 to 5; 7 is the virus id that the scan returned.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], "asw avscanRepair 6 " + dir_.Lx("files/r") + " 7 1");
}

TEST_F(AntivirusEnginesTest, ConcurrentScansKeepOneInstance) {
  SetEngineSetting(309, 1);
  SetEngineSetting(312, 1);
  const std::string asw = File("asw", "ASW:VIRUS=Asw.C;");
  const std::string zoph = File("zoph", "ZOPH:CODE=1;ZOPH:NAME=Zoph.C;");
  const std::string clean = File("clean", "x");
  constexpr int kThreads = 6, kRounds = 10;
  // The threads count wrong answers instead of asserting; the total is checked once all of them
  // have finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name;
        int32_t flags = 0;
        // Avast finds this file, so ZOPH need not be asked; the second file passes avast and is
        // found by ZOPH, and the third passes both.
        if (ScanFileWithAntivirusEngines(asw, name, flags) != TVirusVerdict::Infected || name != "Asw.C") ++wrong;
        if (ScanFileWithAntivirusEngines(zoph, name, flags) != TVirusVerdict::Infected || name != "Zoph.C") ++wrong;
        if (ScanFileWithAntivirusEngines(clean, name, flags) != TVirusVerdict::Clean || flags != 0) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 6 threads * 10 rounds * 3 files = 180 scans. Avast comes first in each, so each makes one
  // instance, whichever engine decides.
  const size_t made = size_t(kThreads * kRounds * 3);
  EXPECT_EQ(CountCalls("asw avworkInitialize"), made);
  // Every instance but the kept one was closed by its scan.
  EXPECT_EQ(CountCalls("asw avworkClose"), made - 1);
  DoneAntivirusEngines();
  EXPECT_EQ(CountCalls("asw avworkClose"), made);
  // Each scan must have given back its place in the pool.
  EXPECT_EQ(GetPoolSemaphore(1).InUse(), 0);
}

TEST_F(AntivirusEnginesTest, SymantecCodesAndServerText) {
  SetEngineSetting(310, 1);
  constexpr TVirusVerdict kInfected = TVirusVerdict::Infected, kClean = TVirusVerdict::Clean,
                          kUnknown = TVirusVerdict::Unknown;
  // -1 and -3 are findings and 0 is clean; other codes leave the file Unknown. The name is
  // trimmed, and when there is none to be had the infection is still reported under the substitute
  // name.
  struct {
    const char* text;
    TVirusVerdict verdict;
    const char* name;
    int32_t flags;
  } cases[] = {
      {"SYM:CODE=-1;SYM:NAME=  W32.Test  ;", kInfected, "W32.Test", 1},
      {"SYM:CODE=-3;", kInfected, "Sym.Test", 1},
      {"SYM:CODE=-3;SYM:PROBLEM=4;", kInfected, "Unknown Virus", 1},
      {"SYM:CODE=0;", kClean, "", 0},
      // Codes the client does not define are no answer.
      {"SYM:CODE=-2;", kUnknown, "", 0},
      {"SYM:CODE=1;", kUnknown, "", 0},
      // Infected even when no problem list comes back to name it.
      {"SYM:CODE=-1;SYM:NORESULTS;", kInfected, "Unknown Virus", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClearCalls();
    const std::string file = File("s", c.text);
    const TScan s = Scan(file);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.flags, c.flags);
    const std::vector<std::string> calls = Calls();
    // Start, scan and shutdown at the least; fatal because the first two entries and the last are
    // read below.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "sym ScanClientStartUp server:127.0.0.1:1344");
    // The path is passed twice, and the client is told to scan only, so it must not alter the
    // file.
    EXPECT_EQ(calls[1], "sym ScanClientScanFile 1 " + file + " " + file + " 0 ScanOnly:1");
    EXPECT_EQ(calls.back(), "sym ScanClientShutDown 1");
    // The result list is freed once whenever one was handed out, for clean files as well, and not
    // at all when none came back.
    EXPECT_EQ(CountCalls("sym ScanResultsFree 1"), std::string(c.text).find("NORESULTS") == std::string::npos);
    if (c.verdict == kInfected && std::string(c.text).find("NORESULTS") == std::string::npos) {
      EXPECT_EQ(CountCalls("sym ScanResultGetProblem 1 0 1 512"), 1u);
    }
  }
  // A client that does not start gives no answer.
  setenv("TOLVANE_AVSTUB_SYM_STARTFAIL", "1", 1);
  ClearCalls();
  EXPECT_EQ(Scan(File("s", "SYM:CODE=-1;")).verdict, kUnknown);
  // The scan must not be tried with a client that failed to start.
  EXPECT_EQ(CountCalls("sym ScanClientScanFile"), 0u);
}

TEST_F(AntivirusEnginesTest, SymantecServerTextFromTheFileBesideTheProgram) {
  // This folder lies beside the test program, outside the temporary directory. If it exists
  // already the test is skipped, since the clean-up below would delete someone else's files.
  const std::string folder = platform::HostProgramFolder() + "symcsapi";
  if (fs::exists(folder)) GTEST_SKIP() << folder << " exists already";
  fs::create_directories(folder);
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the scan reads it. The blanks and the CRLF must be trimmed off.
  std::ofstream(folder + "/symcsapi.dat") << "  server:127.0.0.9:1345 \r\n";
  SetEngineSetting(310, 1);
  Scan(File("s", "SYM:CODE=0;"));
  std::error_code ec;
  // Removed before the assertions, so a failed one does not leave the folder behind for later
  // tests. The error code form does not throw.
  fs::remove_all(folder, ec);
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls()[0], "sym ScanClientStartUp server:127.0.0.9:1345");
}

TEST_F(AntivirusEnginesTest, ZOPHCodesAndBuffers) {
  SetEngineSetting(312, 1);
  // Switched on so that code 4, a protected archive, is reported rather than just flagged.
  SetEngineSetting(172, 1);
  ASSERT_TRUE(InitAntivirusEngines());
  constexpr TVirusVerdict kInfected = TVirusVerdict::Infected, kClean = TVirusVerdict::Clean,
                          kUnknown = TVirusVerdict::Unknown;
  // Codes 1 and 3 are findings, 4 is a protected archive and 0 is clean even if a name came with
  // it. When the call itself returns false, its code is not looked at: CODE=1 then gives Unknown.
  struct {
    const char* text;
    TVirusVerdict verdict;
    const char* name;
    int32_t flags;
  } cases[] = {
      {"ZOPH:CODE=1;ZOPH:NAME=Zoph.One;", kInfected, "Zoph.One", 1},
      {"ZOPH:CODE=3;ZOPH:NAME=Zoph.Three;", kInfected, "Zoph.Three", 1},
      {"ZOPH:CODE=3;", kInfected, "Unknown Virus", 1},
      {"ZOPH:CODE=4;", kInfected, "Password Protected", 2},
      {"ZOPH:CODE=0;ZOPH:NAME=X;", kClean, "", 0},
      // A code the engine does not define, or a call that failed, is no answer.
      {"ZOPH:CODE=2;ZOPH:NAME=X;", kUnknown, "", 0},
      {"ZOPH:CODE=1;ZOPH:FALSE;", kUnknown, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClearCalls();
    const std::string file = File("z", c.text);
    const TScan s = Scan(file);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.flags, c.flags);
    // Both buffers arrive zero-filled.
    EXPECT_EQ(Calls(), std::vector<std::string>{"zoph ZOPH_ScanFile " + file + " 1"});
  }
  // ZOPH_Init's false leaves the engine unready and the dispatcher down.
  DoneAntivirusEngines();
  setenv("TOLVANE_AVSTUB_ZOPH_INIT", "0", 1);
  EXPECT_FALSE(InitAntivirusEngines());
  // No engine is ready, so none is asked and the result is the same as with all switches off. This
  // differs from an engine that is loaded but cannot answer, which gives Unknown.
  EXPECT_EQ(Scan(File("z", "ZOPH:CODE=1;")).verdict, kClean);
}

TEST_F(AntivirusEnginesTest, MissingLibraryIsLoggedAndSkipped) {
  // Done before the first load; the library is looked for when the engines are initialized.
  fs::remove(dir_.Lx("avast/aswengin.so"));
  SetEngineSetting(309, 1);
  SetEngineSetting(312, 1);
  // One usable engine is enough for success: avast is missing, but ZOPH loads.
  EXPECT_TRUE(InitAntivirusEngines());
  const TScan s = Scan(File("m", "ASW:VIRUS=A;ZOPH:CODE=1;ZOPH:NAME=Z;"));
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.name, "Z");
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("LoadLibrary"), std::string::npos) << log;
  // The log shows the path in its Windows form with .dll, although the file looked for on disk
  // ends in .so.
  EXPECT_NE(log.find(dir_.Sys("avast\\aswengin.dll")), std::string::npos) << log;
  // A library without the entry points the binding calls is not used.
  DoneAntivirusEngines();
  // Puts an unrelated library under the engine's name. It loads, but lacks the functions needed,
  // so ZOPH has to answer again.
  Install("regexalways", "avast/aswengin.so");
  EXPECT_TRUE(InitAntivirusEngines());
  EXPECT_EQ(Scan(File("m", "ASW:VIRUS=A;ZOPH:CODE=1;ZOPH:NAME=Z;")).name, "Z");
}

TEST_F(AntivirusEnginesTest, AvastInformation) {
  SetEngineSetting(309, 1);
  // Dates come as day.month.year, and a leading blank is allowed. Text that is no real date, such
  // as February 31, is passed on unchanged.
  struct {
    const char* date;
    std::string expected;
  } cases[] = {
      {"5.3.2024", ShortDate(2024, 3, 5)},
      {" 31.12.1999", ShortDate(1999, 12, 31)},
      {"31.2.2024", "31.2.2024"},
      {"soon", "soon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    setenv("TOLVANE_AVSTUB_ASW_DATE", c.date, 1);
    TAntivirusEngineInfo info;
    EXPECT_TRUE(GetAntivirusEngineInfo(info));
    EXPECT_EQ(info.databaseDate, c.expected);
    EXPECT_EQ(info.version, "1234-5A");  // 0x12345A: 0x1234, then the low byte
    EXPECT_EQ(info.number, 4711);
  }
  // The 100-byte record of core.
  uint8_t record[kAntivirusEngineInfoSize];
  // Filled with a pattern, so a field that was not written would not pass for an empty text or a
  // zero.
  std::memset(record, 0xEE, sizeof record);
  setenv("TOLVANE_AVSTUB_ASW_DATE", "5.3.2024", 1);
  EXPECT_TRUE(GetAntivirusEngineInfoRecord(record));
  platform::RecordView rec(record, sizeof record);
  EXPECT_EQ(kAntivirusDate.Get(rec), ShortDate(2024, 3, 5));
  EXPECT_EQ(kAntivirusVersion.Get(rec), "1234-5A");
  EXPECT_EQ(kAntivirusValue.Get(rec), 4711);
}

TEST_F(AntivirusEnginesTest, AVGScanReplies) {
  testsupport::FakeAVGDaemon avg;
  // The greeting has three lines, and a hyphen after the code means that more follow. The same
  // holds for a scan reply: in "continued" the name comes from the last line, not from the colon
  // in the second.
  StartAVG(avg, R"({"greeting": ["220-AVG daemon", "220-second line", "220 ready"],
      "files": {"named": ["403 Virus found: Avg.Test  "],
                "colonless": ["403 Virus found"],
                "empty": ["403 Virus:"],
                "continued": ["403-first", "403-second: no", "403 last: Cont.Name"],
                "clean": ["200 OK"],
                "refused": ["500 error: no"]}})");
  SetEngineSetting(311, 1);
  constexpr TVirusVerdict kInfected = TVirusVerdict::Infected, kClean = TVirusVerdict::Clean,
                          kUnknown = TVirusVerdict::Unknown;
  // The name is what follows the colon, trimmed. A 403 without a colon, or with nothing behind it,
  // is still an infection and gets the substitute name.
  struct {
    const char* file;
    TVirusVerdict verdict;
    const char* name;
  } cases[] = {
      {"named", kInfected, "Avg.Test"},        {"colonless", kInfected, "Unknown Virus"},
      {"empty", kInfected, "Unknown Virus"},   {"continued", kInfected, "Cont.Name"},
      {"clean", kClean, ""},                   {"refused", kUnknown, ""},  // a code other than 2xx and 403
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = File(c.file, "x");
    const TScan s = Scan(file);
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.name, c.name);
    // The comparison gives the expected flags directly: 1 for an infection, otherwise 0.
    EXPECT_EQ(s.flags, int32_t(c.verdict == kInfected));
    // The path is sent in quotes and the command ends with CRLF; the quotes keep a path with
    // blanks together.
    EXPECT_NE(avg.Log().find("SCAN \"" + file + "\"\r\n"), std::string::npos);
  }
  // A line break in the name never reaches the daemon as a second line; the
  // file cannot be asked about.
  EXPECT_EQ(Scan(File("named\nQUIT", "x")).verdict, kUnknown);
  EXPECT_EQ(avg.Log().find("QUIT"), std::string::npos);
  EXPECT_EQ(avg.Log().find("PARM"), std::string::npos);
}

// A daemon that cannot be reached, refuses, stays silent, closes, trickles,
// floods a reply past its budget or answers what cannot be read gives no
// verdict: unknown, never clean.
TEST_F(AntivirusEnginesTest, AVGFailuresAreUnknown) {
  testsupport::FakeAVGDaemon avg;
  StartAVG(avg, "{}");
  SetEngineSetting(311, 1);
  // A short wait, so that the silent and trickling scenarios end quickly; TearDown sets it back to
  // 0.
  SetAVGReplyWaitForTest(300);
  const std::string file = File("f", "x");
  const char* scenarios[] = {
      R"({"greeting": ["421 busy"]})",
      R"({"mode": "silent"})",
      R"({"mode": "close"})",
      R"({"mode": "garbage", "garbage": "403 no line feed"})",
      R"({"mode": "garbage", "garbage": "\u0000\u00ff\r\n\n\n"})",
      R"({"files": {"/f": "silent"}})",
      R"({"files": {"/f": ["403-only continuation: X"]}})",
      // Bytes keep coming, but never a line: the wait bounds the reply.
      R"({"mode": "trickle"})",
  };
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    avg.SetScenario(scenario);
    const TScan s = Scan(file);
    EXPECT_EQ(s.verdict, TVirusVerdict::Unknown);
    EXPECT_EQ(s.flags, 0);
    // The greeting refused: no SCAN was sent.
    if (scenario == scenarios[0]) {
      // The log holds all commands since the daemon started, so it can be compared with an empty
      // text only for the first scenario. The refusing greeting must therefore stay first in the
      // list.
      EXPECT_EQ(avg.Log(), "");
    }
  }
  // A reply whose continuation lines pass its byte budget (64 KiB), though
  // each is dropped once read: nothing more is read and no verdict comes.
  std::string flood = R"({"greeting": [)";
  // Each line has 44 characters, so 2000 of them make 88,000 bytes, well above the budget of
  // 65,536, before the final "220 ready" is reached.
  for (int i = 0; i < 2000; ++i) flood += "\"220-" + std::string(40, 'c') + "\", ";
  avg.SetScenario(flood + R"("220 ready"]})");
  const std::string before = avg.Log();
  EXPECT_EQ(Scan(file).verdict, TVirusVerdict::Unknown);
  EXPECT_EQ(avg.Log(), before);  // no SCAN followed the greeting
  // Nobody listening.
  setenv("TOLVANE_AVG_ADDRESS", "127.0.0.1:1", 1);
  EXPECT_EQ(Scan(file).verdict, TVirusVerdict::Unknown);
}

TEST_F(AntivirusEnginesTest, AVGInformationFromTheGreeting) {
  testsupport::FakeAVGDaemon avg;
  StartAVG(avg, "{}");
  SetEngineSetting(311, 1);
  std::string manyWords = "220 a b c";
  // With "220" as the first word, w19 is the 24th and w20 the 25th. This line has no slash, and
  // those two are then taken as version and date; a shorter line without a slash has no such
  // words, and both texts stay empty.
  for (int i = 0; i < 25; ++i) manyWords += " w" + std::to_string(i);
  // Otherwise the version is the word with a slash and the date the word after it, wherever they
  // stand. Runs of blanks and tabs count as one separator, and a date that does not exist is kept
  // as text.
  struct {
    std::string line2;
    bool result;
    std::string version, date;
  } cases[] = {
      {"220 ready AVG 7.5.1/12.3 2024-03-05", true, "7.5.1/12.3", ShortDate(2024, 3, 5)},
      {"220\tready  AVG\t\t1/2   1999-12-31", true, "1/2", ShortDate(1999, 12, 31)},
      {"220 ready AVG build 7.5/1 2024-02-30", true, "7.5/1", "2024-02-30"},
      {"220 ready AVG 7.5 no-slash-here", true, "", ""},
      {manyWords, true, "w19", "w20"},
      {"220 short", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line2);
    std::string quoted;
    // A raw tab is not allowed inside a JSON string, so it is written as an escape; the daemon
    // turns it back into a tab.
    for (char ch : c.line2) quoted += ch == '\t' ? std::string("\\t") : std::string(1, ch);
    // The line under test is the third and last of the greeting, the one the details are read
    // from.
    avg.SetScenario(R"({"greeting": ["220-AVG daemon", "220-copyright", ")" + quoted + R"("]})");
    TAntivirusEngineInfo info;
    EXPECT_EQ(GetAntivirusEngineInfo(info), c.result);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.databaseDate, c.date);
    // The daemon gives no number, so the field is 0.
    EXPECT_EQ(info.number, 0);
  }
  avg.SetScenario(R"({"greeting": ["500-x", "500-y", "500 AVG 1 2 1/2 2024-01-01"]})");
  TAntivirusEngineInfo info;
  // The last line has a word with a slash and a date, but the code 500 makes the whole greeting a
  // refusal.
  EXPECT_FALSE(GetAntivirusEngineInfo(info));
  // With the aswengin engine on too, the daemon's answer replaces its own.
  avg.SetScenario(R"({"greeting": ["220-a", "220-b", "220 x y 9/9 2020-01-02"]})");
  SetEngineSetting(309, 1);
  // Needed because avast was switched on while the engines were already loaded.
  DoneAntivirusEngines();
  EXPECT_TRUE(GetAntivirusEngineInfo(info));
  EXPECT_EQ(info.version, "9/9");
  EXPECT_EQ(info.databaseDate, ShortDate(2020, 1, 2));
  EXPECT_EQ(info.number, 0);
  // Avast was asked as well, but nothing of its answer is left: its number 4711 has given way to
  // 0.
  EXPECT_EQ(CountCalls("asw avscanGetVpsInformation"), 1u);
}

TEST_F(AntivirusEnginesTest, AVGAddressFromTheEnvironment) {
  // Accepted are localhost and the loopback addresses with a port from 1 to 65535; an IPv6 address
  // needs brackets, which are removed. If either part is unfit, both fall back to localhost and
  // 55555: a good host with port 0 does not keep its host.
  struct {
    const char* value;
    const char* host;
    uint16_t port;
  } cases[] = {
      {nullptr, "localhost", 55555},      {"127.0.0.1:4000", "127.0.0.1", 4000},
      {"localhost:1", "localhost", 1},    {"[::1]:4001", "::1", 4001},
      {"10.0.0.1:4000", "localhost", 55555}, {"example.org:4000", "localhost", 55555},
      {"127.0.0.1:0", "localhost", 55555},   {"127.0.0.1:65536", "localhost", 55555},
      {"127.0.0.1:", "localhost", 55555},    {"127.0.0.1:12x", "localhost", 55555},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("TOLVANE_AVG_ADDRESS", c.value, 1);
    else
      unsetenv("TOLVANE_AVG_ADDRESS");
    std::string host;
    uint16_t port = 0;
    GetAVGAddress(host, port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST_F(AntivirusEnginesTest, HooksReachTheDispatcher) {
  // The table of functions through which other units reach the dispatcher. The calls below mix it
  // with direct calls, to show that both act on the same engines.
  TNeighbourHooks& hooks = NeighbourHooks();
  // No switch is on yet, so nothing can be loaded.
  EXPECT_FALSE(hooks.InitAntivirusEngines());
  SetEngineSetting(309, 1);
  EXPECT_TRUE(hooks.InitAntivirusEngines());
  EXPECT_TRUE(hooks.AntivirusEnginesLoaded());
  uint8_t record[kAntivirusEngineInfoSize] = {};
  EXPECT_TRUE(hooks.GetAntivirusEngineInfo(record));
  EXPECT_EQ(kAntivirusValue.Get(platform::RecordView(record, sizeof record)), 4711);
  hooks.DoneAntivirusEngines();
  EXPECT_FALSE(hooks.AntivirusEnginesLoaded());
  // An engine switched on later loads only after the next unload.
  SetEngineSetting(312, 1);
  // Avast is still switched on and ZOPH now is too, so both are loaded here.
  EXPECT_TRUE(InitAntivirusEngines());
  SetEngineSetting(312, 0);
  // Switching off does not unload: the scan below still gets its finding from ZOPH, and this lasts
  // until DoneAntivirusEngines is called.
  SetEngineSetting(309, 0);
  EXPECT_TRUE(Scan(File("h", "ZOPH:CODE=1;")).result);
}

}  // namespace
