// tolvane-delivery av-engines: the antivirus engines from outside the
// process (stub engine libraries in the installation, the fake AVG daemon
// on loopback), and configuration ids 329-331 read through libapi.so from
// Python's ctypes as an administrator's script would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/AVGPeer.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"
#include "support/TestDnsBudget.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ToolResult;

// Fixture that puts three stub engines into the test's installation and gives them one shared call
// log. File writes the input whose text tells a stub what to answer, the inherited Run starts the
// tool, and Calls reads back what the engines were asked to do.
class DeliveryToolAntivirusEngines : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    for (const auto& [fake, relative] : {std::pair{"aswengin", "avast/aswengin.so"},
                                         std::pair{"symcsapi", "symcsapi/symcsapi.so"},
                                         std::pair{"ZOPH", "ZOPH.so"}}) {
      const fs::path target = fs::path(InstallArg()) / relative;
      // copy_file makes no folders, so "avast" and "symcsapi" must exist first. For "ZOPH.so" the
      // parent is the installation folder itself.
      fs::create_directories(target.parent_path());
      // Without an overwrite option copy_file throws when the target exists, so the installation
      // must not hold these engines yet.
      fs::copy_file(testsupport::BuildDir() + "/fakes/" + fake + ".so", target);
    }
    // Set in the test's own environment because the programs it starts inherit it.
    setenv("TOLVANE_AVSTUB_LOG", work_.Lx("calls.log").c_str(), 1);
  }
  // Both variables belong to the whole test process and would reach the next test. The daemon
  // address is set only by some tests; unsetting a missing variable does no harm.
  void TearDown() override {
    unsetenv("TOLVANE_AVSTUB_LOG");
    unsetenv("TOLVANE_AVG_ADDRESS");
    DeliveryToolTest::TearDown();
  }
  std::string File(const std::string& name, const std::string& text) {
    work_.Put(name, text);
    return work_.Lx(name);
  }
  // Holds the calls of all runs in the current test so far, since work_ is new for each test.
  std::string Calls() { return testsupport::ReadWholeFile(work_.Lx("calls.log")); }

  testsupport::TempDir work_{"tolvane-avtool"};
};

TEST_F(DeliveryToolAntivirusEngines, StepsWithStubEngines) {
  const std::string virus = File("virus", "ASW:VIRUS=Asw.Test;");
  const std::string zoph = File("zoph", "ZOPH:CODE=3;ZOPH:NAME=Zoph.Test;");
  const std::string archive = File("archive", "ASW:PROTECTED;");
  const std::string fixable = File("fixable", "ASW:VIRUS=V;ASW:REPAIR=OK;");
  // Each case is one tool run, and out joins the answers of its steps in order. In the third case
  // init gives 1, the archive flags=2, repair 1, and the second scan of the repaired file is
  // clean, so the repair must have changed the file itself.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--set", "312=0", "av-engines", "init", "scan", virus, "info", "done"}, "0\nverdict=clean flags=0 name=\n0\n1\n"},
      // ZOPH's switch reads 1 after a load that found 0.
      {{"av-engines", "init", "scan", zoph, "scan", virus, "info"},
       "1\nverdict=infected flags=1 name=Zoph.Test\nverdict=clean flags=0 name=\n0\n"},
      {{"--set", "309=1", "--set", "312=1", "av-engines", "init", "scan", virus, "scan", zoph, "scan", archive,
        "repair", fixable, "scan", fixable, "info", "done"},
       "1\nverdict=infected flags=1 name=Asw.Test\nverdict=infected flags=1 name=Zoph.Test\n"
       "verdict=clean flags=2 name=\n1\nverdict=clean flags=0 name=\ndate=2024-03-05 version=1234-5A number=4711\n1\n"},
      {{"--set", "309=1", "--set", "172=1", "av-engines", "scan", archive},
       "verdict=infected flags=2 name=Password Protected\n"},
      {{"--set", "310=1", "--set", "312=0", "av-engines", "scan", File("sym", "SYM:CODE=-3;SYM:NAME=W32.Sym;"), "info"},
       "verdict=infected flags=1 name=W32.Sym\n0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testsupport::Joined(c.args));
    const ToolResult r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The first instance stayed open until "done" closed it.
  const std::string calls = Calls();
  // Only the part of the log up to the first cleanup is judged, so closes logged by a later run do
  // not count.
  const size_t cleanup = calls.find("asw avworkCleanup");
  ASSERT_NE(cleanup, std::string::npos) << calls;
  // rfind searches backwards from the cleanup, so this asks for a close before it. It also keeps
  // the next check from passing on two missing matches.
  EXPECT_NE(calls.rfind("asw avworkClose 1\n", cleanup), std::string::npos);
  // The first close in the log is also the last one before the cleanup, so instance 1 was closed
  // exactly once by then.
  EXPECT_EQ(calls.find("asw avworkClose 1\n"), calls.rfind("asw avworkClose 1\n", cleanup));
}

// Engines still loaded when the program ends are unloaded: the kept
// instance closed, the engine cleaned up.
TEST_F(DeliveryToolAntivirusEngines, UnloadedAtExit) {
  // There is no "done" step here, which leaves the unloading to the program's end.
  const ToolResult r = Run({"--set", "309=1", "av-engines", "scan", File("virus", "ASW:VIRUS=V;")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "verdict=infected flags=1 name=V\n");
  const std::string calls = Calls();
  const std::string tail = "asw avworkClose 1\nasw avworkCleanup\n";
  // Stops the test on a short log, where the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(calls.size(), tail.size()) << calls;
  EXPECT_EQ(calls.substr(calls.size() - tail.size()), tail) << calls;
}

TEST_F(DeliveryToolAntivirusEngines, FakeDaemon) {
  testsupport::FakeAVGDaemon avg;
  // Replies are chosen by file name. "bad" names its virus after the colon, "quiet" gives no name
  // and so reads as Unknown Virus, and the unlisted "good" comes out clean. The last greeting line
  // supplies the version and date that info prints.
  ASSERT_TRUE(avg.Start(R"({"greeting": ["220-AVG", "220-test daemon", "220 AVG daemon 7.5/2201 2025-11-30"],
      "files": {"bad": ["403 Virus identified: EICAR_Test"], "quiet": ["403 Virus identified"],
                "silent": "silent"}})"));
  setenv("TOLVANE_AVG_ADDRESS", avg.Address().c_str(), 1);
  // The shortened wait lets the scan of "silent" end soon; the steps after it must still give
  // their answers.
  const ToolResult r = Run({"--set", "311=1", "--wait", "avg=300", "av-engines", "init", "scan", File("bad", "x"),
                            "scan", File("quiet", "x"), "scan", File("good", "x"), "scan", File("silent", "x"),
                            "info", "repair", File("bad", "x")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\nverdict=infected flags=1 name=EICAR_Test\nverdict=infected flags=1 name=Unknown Virus\n"
            "verdict=clean flags=0 name=\nverdict=unknown flags=0 name=\n"  // the silent daemon gave no answer
            "date=2025-11-30 version=7.5/2201 number=0\n0\n");
  // The daemon must receive the full path in quotes, with the line ended by CR LF.
  EXPECT_NE(avg.Log().find("SCAN \"" + work_.Lx("bad") + "\"\r\n"), std::string::npos);
}

// With a real DNS server as the installation's setting 40, an address
// literal stays an address: the daemon at "127.0.0.1:P" and the tool's own
// loopback session are reached without a query (dnsmasq answers none for
// such names), and the DNS server is never asked for them.
TEST_F(DeliveryToolAntivirusEngines, AddressLiteralsWithADNSServerSet) {
  // Declared before the server so that the folder is destroyed after it.
  testsupport::TempDir dnsDir("tolvane-avdns");
  dnstest::Dnsmasq dns(dnsDir.path());
  ASSERT_TRUE(dns.ok()) << dns.error();
  testsupport::FakeAVGDaemon avg;
  ASSERT_TRUE(avg.Start(R"({"greeting": ["220-AVG", "220-test daemon", "220 AVG daemon 7.5/2201 2025-11-30"]})"));
  setenv("TOLVANE_AVG_ADDRESS", avg.Address().c_str(), 1);
  const ToolResult r = Run({"--set", "40=" + dns.address(), "--set", "311=1", "av-engines", "init", "info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1\ndate=2025-11-30 version=7.5/2201 number=0\n");
  const ToolResult s = Run({"--set", "40=" + dns.address(), "--ctx", "peer=192.0.2.1", "--session", "peer"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "127.0.0.1\n");
  // A last query of our own marks that everything before it is logged.
  TDnsQuery mark;
  mark.server = dns.address();
  mark.QueryA(TestDnsBudget(), "mark.dns.test");
  for (const std::string& line : dns.QueriesAfter(0, "mark.dns.test"))
    EXPECT_EQ(line.find("] 127.0.0.1 from"), std::string::npos) << line;
}

// Covers a missing step, a missing file argument, an unknown step and a zero or absent wait value.
// Standard output must stay empty, even where a valid init stands before the faulty repair.
TEST_F(DeliveryToolAntivirusEngines, BadUse) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"av-engines"}, {"av-engines", "scan"}, {"av-engines", "init", "repair"}, {"av-engines", "reload"},
           {"--wait", "avg=0", "av-engines", "init"}, {"--wait", "avg", "av-engines", "init"}}) {
    const ToolResult r = Run(args);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(args);
    EXPECT_EQ(r.out, "") << testsupport::Joined(args);
  }
}

// Arguments are the library, the installation and the ids to switch on. In get, n passes the
// buffer size in and the value's length out. Id 330 is read as a little-endian number, where
// stripping zero bytes changes nothing: a value of 0 becomes empty bytes, which still convert to
// 0. The other ids are text.
const char* kEngineInfoScript = R"PY(
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
i32 = ctypes.c_int32
for name in ("Init", "SetConfigSetting", "GetConfigSetting"):
    getattr(lib, name).restype = i32
def get(id):
    buf = ctypes.create_string_buffer(256)
    n = i32(256)
    code = lib.GetConfigSetting(id, buf, ctypes.byref(n))
    if code < 0:
        return "%d" % code
    raw = buf.raw[:n.value].rstrip(b"\0")
    return str(int.from_bytes(raw, "little")) if id == 330 else raw.decode("latin-1")
print("init", lib.Init(sys.argv[2].encode()))
lib.SetConfigSetting(312, b"\x00", 1)
print("off", get(329), get(330), get(331))
for id in [int(x) for x in sys.argv[3:]]:
    lib.SetConfigSetting(id, b"\x01", 1)
print("on", get(329), get(330), get(331))
)PY";

TEST_F(DeliveryToolAntivirusEngines, ConfigIdsThroughLibapi) {
  Done();
  testsupport::TempDir scripts("tolvane-pyav");
  scripts.Put("script.py", kEngineInfoScript);
  testsupport::FakeAVGDaemon avg;
  ASSERT_TRUE(avg.Start(R"({"greeting": ["220-a", "220-b", "220 AVG x 8.0/77 2026-01-15"]})"));
  setenv("TOLVANE_AVG_ADDRESS", avg.Address().c_str(), 1);
  // The "on" line lists ids 329, 330 and 331: date, number, version. Each case runs in a new
  // interpreter and must start from -1 again, whatever the case before switched on.
  struct {
    std::string id;
    std::string out;
  } cases[] = {
      {"309", "init 0\noff -1 -1 -1\non 2024-03-05 4711 1234-5A\n"},
      {"311", "init 0\noff -1 -1 -1\non 2026-01-15 0 8.0/77\n"},
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized library needs the sanitizer runtimes loaded first in the
  // interpreter, which itself is not checked for leaks.
  const std::string preload = testsupport::SanitizerPreload();
  ASSERT_FALSE(preload.empty());
  // The running test process is not affected; the loader reads this only when the Python child
  // starts.
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string output;
    const int code = testsupport::RunProgram({"/usr/bin/python3", scripts.Lx("script.py"),
                                              testsupport::BuildDir() + "/lib/libapi.so", InstallArg(), c.id},
                                             output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, c.out);
  }
#if defined(__SANITIZE_ADDRESS__)
  // Removed again so that programs started later do not inherit the preload.
  unsetenv("LD_PRELOAD");
  unsetenv("ASAN_OPTIONS");
#endif
  // Each call loaded the engine for itself and unloaded it again.
  const std::string calls = Calls();
  size_t loads = 0, cleanups = 0;
  // Stepping one past each match keeps find from returning the same one forever.
  for (size_t at = 0; (at = calls.find("asw avscanGetVpsInformation", at)) != std::string::npos; ++at) ++loads;
  for (size_t at = 0; (at = calls.find("asw avworkCleanup", at)) != std::string::npos; ++at) ++cleanups;
  // Three loads are the three reads after 309 was switched on. The reads in the "off" state and
  // the whole daemon case must add none.
  EXPECT_EQ(loads, 3u);
  EXPECT_EQ(cleanups, 3u);
}

}  // namespace
