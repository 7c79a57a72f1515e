// Session records: their layout (built by Python's struct module), the
// duration's wrap, the history of 100 per service, and history switched off.
#include <gtest/gtest.h>

#include <cmath>

#include "ClockTestSupport.h"
#include "core/SessionHistory.h"
#include "core/StructureUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Thread.h"
#include "support/TestSupport.h"

namespace {

using Session = TSessionRecord;
using clocktest::kSecond;

// The tests run on a fake clock that moves only when told to, so start times and durations are
// exact. Clock, session history and settings are shared by the whole process, so each test must
// leave them as it found them.
class SessionHistoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::SetClock(&clock);
    // The wall time is 1765000000 seconds after the Unix epoch; the XML test expects the same
    // number as the start.
    clock.SetWall(int64_t(1765000000) * kSecond);
    ClearSessionHistoryForTest();
  }
  void TearDown() override {
    // The clock is a member of the fixture and must be taken out of use before it is destroyed.
    platform::SetClock(nullptr);
    ClearSessionHistoryForTest();
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
  }
  platform::FakeClock clock;
};

TEST_F(SessionHistoryTest, RecordLayoutMatchesStruct) {
  TSessionRecord r;
  // The 40 nines exceed the 31 bytes of the address field and are cut to 31. The handle -2 is
  // stored as unsigned 32 bits and reads back as 4294967294.
  InitSessionRecord(r, 3, std::string(40, '9'), -2, 7);
  Session::kVolume.Set(r.bytes, 4000000000u);
  Session::kText.Set(r.bytes, "hello");
  std::string out;
  testsupport::TempDir dir;
  dir.Put("rec", std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
  // The "<" in the format means little-endian without padding, so the fields add up to exactly 122
  // bytes; unpack fails on any other length. Both texts are a length byte followed by a fixed
  // area, 31 and 63 bytes long.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import struct, sys\n"
                                     "d = open(sys.argv[1], 'rb').read()\n"
                                     "f = struct.unpack('<IBHBIBdBIB31sB63s', d)\n"
                                     "print(len(d), f[0], f[1], f[2], f[4], f[5], f[7], f[8], f[9], "
                                     "f[10][:f[9]].decode(), f[11], f[12][:f[11]].decode())\n",
                                     dir.Lx("rec")},
                                    out),
            0)
      << out;
  EXPECT_EQ(out, "122 " + std::to_string(platform::CurrentThreadId()) + " 0 0 4294967294 3 7 4000000000 31 " +
                     std::string(31, '9') + " 5 hello\n");
  // The start time is not among the values Python prints. The clock has not moved since the record
  // was made, so the current time must equal it.
  EXPECT_DOUBLE_EQ(Session::kStart.Get(r.bytes), platform::NowLocal());
}

TEST_F(SessionHistoryTest, DurationWrapsAndHistoryKeepsTheLatestHundred) {
  TSessionRecord r;
  InitSessionRecord(r, 2, "10.0.0.1", 5, 0);
  // The duration has 16 bits: 70000 seconds are stored as 4464.
  clock.Advance(70000 * kSecond);
  CloseSessionRecord(r);
  EXPECT_EQ(Session::kDuration.Get(r.bytes), 70000 - 65536);
  EXPECT_EQ(Session::kStatus.Get(r.bytes), 1);
  Session::kStatus.Set(r.bytes, 9);
  CloseSessionRecord(r);
  EXPECT_EQ(Session::kStatus.Get(r.bytes), 9) << "a status already set stays";

  // The handles 0 to 100 number the records. The 101st pushes out handle 0, which leaves 100 at
  // the front and 1 at the back.
  for (uint32_t i = 0; i < 101; ++i) {
    TSessionRecord s;
    InitSessionRecord(s, 4, "10.0.0.2", int32_t(i), 0);
    CloseSessionRecord(s);
  }
  const TSessionArray list = SessionHistory(4);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(Session::kSocket.Get(list.front().bytes), 100u) << "newest first";
  EXPECT_EQ(Session::kSocket.Get(list.back().bytes), 1u) << "the oldest went";
  // The same record was closed twice above, and each close added an entry.
  EXPECT_EQ(SessionHistory(2).size(), 2u);

  TSessionRecord high;
  // Service 21 has no history: closing still sets the status, but nothing is kept.
  InitSessionRecord(high, 21, "", 0, 0);
  CloseSessionRecord(high);
  EXPECT_EQ(Session::kStatus.Get(high.bytes), 1);
  EXPECT_TRUE(SessionHistory(21).empty());
}

TEST_F(SessionHistoryTest, SwitchedOffKeepsNothing) {
  TServerSettingsImage image = ServerSettings().Snapshot();
  // True in this setting switches the history off.
  platform::BoolField{28068}.Set(platform::RecordSpan(image), true);
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  TSessionRecord r;
  InitSessionRecord(r, 1, "", 0, 0);
  clock.Advance(5 * kSecond);
  CloseSessionRecord(r);
  EXPECT_TRUE(SessionHistory(1).empty());
  // With the history off, closing leaves the status at 0, where it otherwise becomes 1.
  EXPECT_EQ(Session::kStatus.Get(r.bytes), 0);
}

TEST_F(SessionHistoryTest, RawRecordsBecomeXMLItems) {
  EXPECT_EQ(SessionsToXML(std::string(100, 'x')), "") << "no whole record";
  TSessionRecord a, b;
  InitSessionRecord(a, 1, "192.0.2.1", -1, 3);
  Session::kVolume.Set(a.bytes, 4000000000u);
  // 0xE9 is é as a single Latin-1 byte. It must come out as valid XML text, with & and < escaped,
  // or the parser below fails.
  Session::kText.Set(a.bytes, "Caf\xe9 & <more>");
  InitSessionRecord(b, 2, "", 7, 0);
  std::string raw(reinterpret_cast<const char*>(a.bytes.data()), kSessionRecordSize);
  raw.append(reinterpret_cast<const char*>(b.bytes.data()), kSessionRecordSize);
  raw.append(6, 'z');  // a remainder is ignored
  const std::string xml = SessionsToXML(raw);
  testsupport::TempDir dir;
  dir.Put("s.xml", xml);
  std::string out;
  // A real parser checks that the XML is well formed, and sorting the attributes makes their order
  // irrelevant.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import sys, xml.etree.ElementTree as E\n"
                                     "r = E.parse(sys.argv[1]).getroot()\n"
                                     "print(r.tag, len(r))\n"
                                     "for i in r: print(sorted(i.attrib.items()))\n",
                                     dir.Lx("s.xml")},
                                    out),
            0)
      << out << xml;
  const std::string start = std::to_string(int64_t(1765000000));
  // Empty texts give no attribute: the second item has neither ip nor val. The handle -1 appears
  // as 4294967295.
  EXPECT_EQ(out, "sessions 2\n"
                 "[('duration', '0'), ('handle', '4294967295'), ('id', '" + std::to_string(platform::CurrentThreadId()) +
                     "'), ('ip', '192.0.2.1'), ('server', '3'), ('start', '" + start +
                     "'), ('status', '0'), ('val', 'Caf\u00e9 & <more>'), ('volume', '4000000000')]\n"
                     "[('duration', '0'), ('handle', '7'), ('id', '" + std::to_string(platform::CurrentThreadId()) +
                     "'), ('server', '0'), ('start', '" + start + "'), ('status', '0'), ('volume', '0')]\n");
  EXPECT_EQ(xml.find("<?xml"), std::string::npos);
}

}  // namespace
