// tolvane-delivery's user statistics commands on a real installation:
// statistics counted by real deliveries with setting 116 on, the yearly
// archive across processes on the tool's clock, concurrent tool processes
// counting into one account, and the report command with its bad use.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/statistics/UserStatistics.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_statistics_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

// Prints the records of a file as "day rm sm om rb sb ob" joined by " | ".
constexpr char kRecordsScript[] = R"PY(import struct, sys
data = open(sys.argv[1], 'rb').read()
print(' | '.join(' '.join(str(int(v)) for v in struct.unpack_from('<d6i', data, at))
                 for at in range(0, len(data) // 32 * 32, 32)))
)PY";

class DeliveryToolStatistics : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe();
    TUserSettings joe;
    ASSERT_TRUE(FindAccountByAddress("joe@local.test", joe.bytes, true));
    folder_ = LinuxForm(GetAccountMailboxFolder(joe.bytes, "joe@local.test"));
    ASSERT_FALSE(folder_.empty());
  }
  std::string Records(const std::string& rel) const {
    return deliverytest::RunPython(kRecordsScript, {folder_ + rel});
  }
  std::string folder_;
  testsupport::TempDir work{"tolvane-dtool-stats"};
};

// A message delivered to joe counts as received; one joe sends to two
// remote recipients counts as sent once and sent out per queue file. With
// setting 116 off nothing is counted.
TEST_F(DeliveryToolStatistics, RealDeliveriesCount) {
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  const std::string size = std::to_string(message.size());
  work.Put("m.eml", message);
  ToolResult t = Run({"--now", "2024-05-06 10:00:00.000", "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                      "size=" + size, "--ctx", "sender=<ann@far.test>", "deliver", "joe@local.test", "--direct"});
  ASSERT_EQ(t.out, "1\n") << t.err;
  EXPECT_FALSE(fs::exists(folder_ + "userstat.dat"));

  for (int i = 0; i < 2; ++i) {
    t = Run({"--set", "116=1", "--now", "2024-05-06 10:00:00.000", "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
             "size=" + size, "--ctx", "sender=<ann@far.test>", "deliver", "joe@local.test", "--direct"});
    ASSERT_EQ(t.out, "1\n") << t.err;
  }
  t = Run({"--set", "116=1", "--now", "2024-05-06 11:00:00.000", "--sender-account", "joe@local.test", "--ctx",
           "file=" + work.Sys("m.eml"), "--ctx", "size=" + size, "--ctx", "sender=<joe@local.test>", "deliver",
           "bob@far.test;kim@other.far.test", "--direct"});
  ASSERT_EQ(t.out, "1\n") << t.err;
  const std::string day = "45418";  // 2024-05-06
  const std::string queued = std::to_string(deliverytest::QueuedMessages().size());
  ASSERT_EQ(queued, "2");
  EXPECT_EQ(Records("userstat.dat"),
            day + " 2 1 2 " + std::to_string(2 * message.size()) + " " + size + " " +
                std::to_string(2 * message.size()) + "\n");

  const std::string out = work.Sys("r.csv");
  t = Run({"stat-report", "2024/05/01", "2024/05/31", "local.test", out});
  ASSERT_EQ(t.out, "1\n") << t.err;
  const std::string report = ReadWholeFile(work.Lx("r.csv"));
  EXPECT_NE(report.find("\r\nlocal.test,joe,2,0,1,0,2,0,"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\n*,*,2,0,1,0,2,0,"), std::string::npos) << report;
}

// 31 December to 1 January across processes: the archive holds the old
// year, the report over both years totals both files, the day-by-day form
// lists each day.
TEST_F(DeliveryToolStatistics, YearCrossingAndReportForms) {
  ToolResult t = Run({"--now", "2023-12-31 23:59:00.000", "stat-add", "joe@local.test", "1", "2", "3", "4", "5", "6"});
  ASSERT_EQ(t.out, "1\n") << t.err;
  t = Run({"--now", "2024-01-01 00:01:00.000", "stat-add", "joe@local.test", "10", "0", "0", "2048", "0", "0"});
  ASSERT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(Records("~stat/2023.dat"), "45291 1 2 3 4 5 6\n");
  EXPECT_EQ(Records("userstat.dat"), "45292 10 0 0 2048 0 0\n");

  const std::string out = work.Sys("r.csv");
  t = Run({"stat-report", "2023/12/30", "2024/01/01", "joe@local.test", out, "--days"});
  ASSERT_EQ(t.out, "1\n") << t.err;
  EXPECT_NE(ReadWholeFile(work.Lx("r.csv")).find("\r\nlocal.test,joe,0;1;10;,0;0;2;,0;2;0;,0;0;0;,0;3;0;,0;0;0;,"),
            std::string::npos)
      << ReadWholeFile(work.Lx("r.csv"));
  t = Run({"stat-report", "2023/12/30", "2024/01/01", "*", out});
  ASSERT_EQ(t.out, "1\n") << t.err;
  EXPECT_NE(ReadWholeFile(work.Lx("r.csv")).find("\r\nlocal.test,joe,11,2,2,0,3,0,"), std::string::npos)
      << ReadWholeFile(work.Lx("r.csv"));

  // Bad use and an output that cannot be made.
  EXPECT_EQ(Run({"stat-add", "joe@local.test", "1", "2", "x", "4", "5", "6"}).code, 2);
  EXPECT_EQ(Run({"stat-add", "nobody@local.test", "1", "0", "0", "0", "0", "0"}).out, "0\n");
  EXPECT_EQ(Run({"stat-report", "a", "b", "*"}).code, 2);
  EXPECT_EQ(Run({"stat-report", "a", "b", "*", work.Sys("no/such/dir/r.csv")}).out, "0\n");
}

// The first update of 2024 appends userstat.dat to an existing 2023 file:
// the process is killed (SIGKILL) at each change it makes to a file in
// turn; the next process's update finishes the move, and each record
// stands once in the files.
TEST_F(DeliveryToolStatistics, AKilledYearlyMoveIsFinishedOnce) {
  const auto image = [](double day, int32_t received) {
    TUserStatRecord r;
    r.day = day;
    r.receivedMessages = received;
    const TUserStatRecord::Image i = r.ToImage();
    return std::string(i.begin(), i.end());
  };
  const auto put = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  bool finished = false;
  for (int changes = 0; changes < 60 && !finished; ++changes) {
    SCOPED_TRACE("killed after " + std::to_string(changes) + " changes");
    fs::remove_all(folder_ + "~stat");
    put(folder_ + "~stat/2023.dat", image(44958, 5));                        // 2023-02-01
    put(folder_ + "userstat.dat", image(45260, 1) + image(45290, 2));  // 2023-11-30, 2023-12-30
    const ToolResult killed = Run({"--now", "2024-01-01 10:00:00.000", "stat-add", "joe@local.test", "1", "0", "0",
                                   "0", "0", "0", "--die-after", std::to_string(changes)});
    finished = killed.code == 0;
    if (!finished) {
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    }
    const ToolResult next =
        Run({"--now", "2024-01-01 11:00:00.000", "stat-add", "joe@local.test", "1", "0", "0", "0", "0", "0"});
    ASSERT_EQ(next.out, "1\n") << next.err;
    EXPECT_EQ(Records("~stat/2023.dat"), "44958 5 0 0 0 0 0 | 45260 1 0 0 0 0 0 | 45290 2 0 0 0 0 0\n");
    EXPECT_EQ(Records("userstat.dat"), std::string("45292 ") + (finished ? "2" : "1") + " 0 0 0 0 0\n");
  }
  EXPECT_TRUE(finished);
}

// Eight tool processes counting into one account at once lose nothing.
TEST_F(DeliveryToolStatistics, ConcurrentProcessesEachCount) {
  constexpr int kProcesses = 8, kEach = 2;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(kProcesses);
  for (int p = 0; p < kProcesses; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        outs[p] += Run({"--now", "2024-05-06 10:00:00.000", "stat-add", "joe@local.test", "1", "0", "0", "100", "0",
                        "0"})
                       .out;
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& o : outs) EXPECT_EQ(o, "1\n1\n");
  EXPECT_EQ(Records("userstat.dat"), "45418 16 0 0 1600 0 0\n");
}

// The server object from Python through the C interface: both report calls
// answer the report of the counts a tool process kept.
constexpr char kClientScript[] = R"PY(import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
i32 = ctypes.c_int32
class V(ctypes.Structure):
    _fields_ = [("type", i32), ("i", i32), ("d", ctypes.c_double), ("s", ctypes.c_void_p), ("len", i32)]
for n in ("tv_create", "tv_invoke", "tv_release", "tv_value_clear", "DllRegisterServer", "Init"):
    getattr(lib, n).restype = i32
lib.Init(sys.argv[2].encode())
lib.DllRegisterServer()
h = i32(0)
assert lib.tv_create(b"TolvaneServer.APIObject", ctypes.byref(h)) == 0
keep = []
def text(x):
    b = ctypes.create_string_buffer(x.encode(), len(x) + 1)
    keep.append(b)
    return V(8, 0, 0.0, ctypes.cast(b, ctypes.c_void_p).value, len(x))
for member in ("GetUserStatistics", "GetUserStatisticsDays"):
    args = (V * 3)(text("2024/05/05"), text("2024/05/06"), text("@LOCAL.test"))
    r = V()
    assert lib.tv_invoke(h.value, member.encode(), 1, 3, args, ctypes.byref(r)) == 0
    assert r.type == 8, r.type
    lines = ctypes.string_at(r.s, r.len).decode().split("\r\n")
    lib.tv_value_clear(ctypes.byref(r))
    print(member, lines[1].split(",")[:8], lines[2].split(",")[:8], repr(lines[3]))
lib.tv_release(h.value)
)PY";

TEST_F(DeliveryToolStatistics, ServerObjectThroughTheCInterface) {
  ASSERT_EQ(Run({"--now", "2024-05-06 10:00:00.000", "stat-add", "joe@local.test", "3", "1", "0", "4096", "1024",
                 "0"}).out,
            "1\n");
  std::string out;
  // A sanitized library needs the sanitizer runtimes loaded first.
  std::vector<std::string> args = {"/usr/bin/env"};
  ASSERT_TRUE(testsupport::AppendSanitizerChildEnv(args));
  args.insert(args.end(),
              {testsupport::kPython, "-c", kClientScript, testsupport::BuildDir() + "/lib/libapi.so", InstallArg()});
  EXPECT_EQ(testsupport::RunProgram(args, out),
            0)
      << out;
  EXPECT_EQ(out,
            "GetUserStatistics ['local.test', 'joe', '3', '4', '1', '1', '0', '0'] "
            "['*', '*', '3', '4', '1', '1', '0', '0'] ''\n"
            "GetUserStatisticsDays ['local.test', 'joe', '0;3;', '0;4;', '0;1;', '0;1;', '0;0;', '0;0;'] "
            "['*', '*', '3', '4', '1', '1', '0', '0'] ''\n");
}

}  // namespace delivery_tool_statistics_test
