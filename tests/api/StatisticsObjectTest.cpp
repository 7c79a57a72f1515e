// The statistics object: its member table against the metadata; Poll,
// Reset, GetProperty, GetProperties, GetSessions and IsRunning against the
// fake service host; Start and Stop on real processes (Stop's 10 s wait on a
// fake clock); the remote mode against a Python recorder and end to end
// against tolvane-rpc-host serving a second installation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "api/APIObjectTestSupport.h"
#include "api/ScheduleObject.h"
#include "core/ServicesFuncUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "support/FakeService.h"
#include "support/PythonPeer.h"

namespace fs = std::filesystem;
using namespace apiobjecttest;
using platform::MemberKind;
using platform::ReplyKind;
using testsupport::FakeService;

namespace {

// One expected member of the interface. A null remote name marks a member that has no remote
// counterpart.
struct StatisticsMemberRow {
  int32_t slot;
  int32_t dispid;
  MemberKind kind;
  const char* name;
  size_t params;
  VarType result;
  const char* remote;
  ReplyKind reply;
};

constexpr ReplyKind Flag = ReplyKind::BoolBool;  // a number, non-zero true
// Rows are compared by position, so they must keep the order of the metadata. The getter and
// setter of TokenHandle share dispid 208 but occupy slots 14 and 15. GetProperties has no remote
// name because it is put together locally from single property reads.
constexpr StatisticsMemberRow kRows[] = {
    {7, 201, M, "IsRunning", 1, VarType::Bool, "IsRunning", Flag},
    {8, 202, M, "Reset", 1, VarType::Bool, "Reset", Flag},
    {9, 203, M, "Poll", 1, VarType::Bool, "Poll", Flag},
    {10, 204, M, "GetProperty", 1, VarType::Variant, "GetProperty", ReplyKind::Text},
    {11, 205, M, "Start", 1, VarType::Bool, "Start", Flag},
    {12, 206, M, "Stop", 1, VarType::Bool, "Stop", Flag},
    {13, 207, M, "GetSessions", 2, VarType::String, "GetSessions", ReplyKind::Text},
    {14, 208, MemberKind::Get, "TokenHandle", 0, VarType::Int32, nullptr, ReplyKind::Local},
    {15, 208, MemberKind::Put, "TokenHandle", 1, VarType::Empty, nullptr, ReplyKind::Local},
    {16, 209, M, "GetProperties", 1, VarType::String, nullptr, ReplyKind::Local},
};

TEST(StatisticsObjectMembers, MetadataFollowsTheMemberTable) {
  const std::span<const platform::MemberInfo> members = kIStatisticsObjectInfo.members;
  // The loop below indexes kRows by the metadata's count, so a difference in length has to end the
  // test here.
  ASSERT_EQ(members.size(), std::size(kRows));
  for (size_t i = 0; i < members.size(); ++i) {
    const StatisticsMemberRow& row = kRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(members[i].slot, row.slot);
    EXPECT_EQ(members[i].dispid, row.dispid);
    EXPECT_EQ(members[i].kind, row.kind);
    EXPECT_STREQ(members[i].name, row.name);
    EXPECT_EQ(members[i].ParamCount(), row.params);
    EXPECT_EQ(members[i].result, row.result);
    EXPECT_EQ(members[i].reply, row.reply);
    // A row without a remote name demands a null pointer in the metadata; an empty string would
    // not pass.
    if (row.remote)
      EXPECT_STREQ(members[i].remoteName, row.remote);
    else
      EXPECT_EQ(members[i].remoteName, nullptr);
  }
  EXPECT_EQ(kIStatisticsObjectInfo.iid, kIStatisticsObjectIid);
  EXPECT_EQ(kStatisticsObjectClassInfo.clsid, kStatisticsObjectClsid);
  EXPECT_STREQ(kStatisticsObjectClassInfo.progId, "TolvaneServer.StatisticsObject");
  EXPECT_STREQ(kStatisticsObjectClassInfo.description, "Statistics Object");
}

// 2020-01-01 00:00 as a day count, and as Unix seconds.
constexpr double kStartDay = 43831.0;
// Day counts start at 1899-12-30, which puts 1970-01-01 at day 25569: (43831 - 25569) * 86400 =
// 18262 * 86400 = 1577836800.
constexpr int64_t kStartUnix = 1577836800;

// A statistics block: every byte i + 1, the start time at offset 8.
std::string StatisticsBlock() {
  // The values run from 1 to 152, so they are distinct and non-zero, and a shifted, shortened or
  // uncleared copy shows up in a comparison. The double then overwrites bytes 8 to 15.
  std::string block(152, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i + 1);
  std::memcpy(block.data() + 8, &kStartDay, 8);
  return block;
}

// Gives two lower-case digits per byte, the form in which the fake logs a block. Iterating as
// unsigned char keeps bytes from 0x80 up from becoming negative indexes.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The fake listens under this name and also begins its log lines with it, so the tests use it for
// both.
std::string HostName(int32_t service) { return GetServerServiceName(service, false, false); }

// Holds the object under test by its dispatch interface. Services are played by a FakeService that
// each test starts in the run folder, so a test decides by scope when a service is there and when
// it is gone.
class StatisticsObjectTest : public APIObjectTest {
protected:
  void SetUp() override {
    APIObjectTest::SetUp();
    install_.Put("stats.bin", StatisticsBlock());
    stats_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateStatisticsObject()));
  }
  void TearDown() override {
    // The object is released before the base fixture takes the installation down.
    stats_.Reset();
    // A host a test started through the installation folder ends on the
    // close message.
    if (FindServerServiceWindow(kServiceSMTP)) PostToServiceWindow(kServiceSMTP, 16, 0, 0);
    APIObjectTest::TearDown();
  }
  Variant St(const char* member, std::initializer_list<Variant> args = {}) {
    return CallOn(stats_.get(), member, args);
  }
  // A result of another type is recorded as a failure, but the test goes on and still reads the
  // value. Inside the fixture this name hides the ReplyKind constant of the same name.
  bool Flag(const char* member, std::initializer_list<Variant> args) {
    const Variant v = St(member, args);
    EXPECT_EQ(v.type(), VarType::Bool) << member;
    return v.boolValue();
  }
  // Looks at the object's local copy of the statistics directly, past the dispatch interface. The
  // cast holds because stats_ always comes from CreateStatisticsObject.
  TServiceStatistics Block() { return static_cast<TStatisticsObject*>(stats_.get())->Block(); }
  std::string RunDir() { return Inst("run"); }

  RefPtr<IDispatch> stats_;
};

TEST_F(StatisticsObjectTest, PollFillsTheBlockAndZeroesItWhenTheServiceIsGone) {
  // Value-initialised first, so that anything the 152 copied bytes do not cover is compared with
  // zero.
  TServiceStatistics expected{};
  const std::string block = StatisticsBlock();
  std::memcpy(expected.data(), block.data(), 152);
  {
    // The inner scope ends the service: once the fake is destroyed, the second Poll finds nobody
    // listening.
    FakeService fake(RunDir(), {HostName(kServicePOP3)}, {"--stats", install_.Lx("stats.bin")});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    // The lower-case name here and the upper-case one further down reach the same service, so case
    // does not matter.
    EXPECT_TRUE(Flag("Poll", {Str("pop3")}));
    EXPECT_EQ(Block(), expected);
    EXPECT_EQ(static_cast<TStatisticsObject*>(stats_.get())->Service(), kServicePOP3);
    EXPECT_EQ(fake.WaitForLines(1), std::vector<std::string>{HostName(kServicePOP3) + " stats 1"});
    // Statistics id 0 is the start time as Unix seconds.
    EXPECT_EQ(St("GetProperty", {Str("st_setting0")}).intValue(), kStartUnix);
    // rfind with position 0 tests for a prefix, which fixes the first two entries, their order and
    // the "name: value" form with CRLF between them.
    const std::string lines = Utf8(St("GetProperties", {Str("st_setting?")}));
    EXPECT_EQ(lines.rfind("st_setting0: 1577836800\r\nst_setting1: ", 0), 0u) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 9);
  }
  // Nothing listens now: false, and the block is zero again.
  EXPECT_FALSE(Flag("Poll", {Str("POP3")}));
  // The earlier Poll had filled the block, so this shows that a failed Poll wipes old figures
  // instead of leaving them readable.
  EXPECT_EQ(Block(), TServiceStatistics{});
  EXPECT_EQ(St("GetProperty", {Str("st_setting26")}).intValue(), -1);  // no start time
  // A name that is no statistics entry is the member's error; an
  // identifier the block lacks reads Empty.
  Variant result;
  // InvokeByName is called directly because the expected outcome is an error code, not a value.
  const std::vector<Variant> args = {Str("nope")};
  EXPECT_EQ(platform::InvokeByName(stats_.get(), "GetProperty", platform::kInvokeMethod, args, &result),
            platform::E_UNEXPECTED);
  EXPECT_TRUE(St("GetProperty", {Str("c_setting321")}).IsEmpty());
}

// Reset first polls the service, keeps the start time out of that answer, zeroes the rest and
// sends the new block back. The object's own block must end up equal to what was sent.
TEST_F(StatisticsObjectTest, ResetKeepsTheStartTimeAndZeroesTheCounters) {
  FakeService fake(RunDir(), {HostName(kServiceSMTP)}, {"--stats", install_.Lx("stats.bin")});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_TRUE(Flag("Reset", {Str("SMTP")}));
  // The block Reset should send: 152 zero bytes except for the eight of the start time at offset
  // 8.
  std::string kept(152, '\0');
  std::memcpy(kept.data() + 8, &kStartDay, 8);
  // The order of the two lines matters: the start time can only be kept if the block is fetched
  // before it is overwritten. The hex text covers the whole block, 304 digits.
  EXPECT_EQ(fake.WaitForLines(2), (std::vector<std::string>{HostName(kServiceSMTP) + " stats 0",
                                                            HostName(kServiceSMTP) + " setstats 0 " + Hex(kept)}));
  TServiceStatistics expected{};
  std::memcpy(expected.data(), kept.data(), 152);
  EXPECT_EQ(Block(), expected);
  EXPECT_EQ(St("GetProperty", {Str("st_setting0")}).intValue(), kStartUnix);
  // Before the reset this counter came from non-zero bytes, so 0 shows that the local block was
  // replaced along with the service's.
  EXPECT_EQ(St("GetProperty", {Str("st_setting1")}).intValue(), 0);
}

TEST_F(StatisticsObjectTest, ResetOfAServiceThatDoesNotRunTouchesNothing) {
  {
    // The fake lives just long enough to fill the block; afterwards there are figures to lose but
    // no service to reset.
    FakeService fake(RunDir(), {HostName(kServiceSMTP)}, {"--stats", install_.Lx("stats.bin")});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    ASSERT_TRUE(Flag("Poll", {Str("SMTP")}));
  }
  // A failed Reset differs from a failed Poll: Poll zeroes the block, while Reset must leave the
  // last polled figures in place.
  const TServiceStatistics polled = Block();
  EXPECT_FALSE(Flag("Reset", {Str("SMTP")}));
  EXPECT_EQ(Block(), polled);
}

// Two session records made with Python's struct, the XML read back with
// xml.etree.
constexpr const char* kSessionsScript = R"PY(
import struct, sys, xml.etree.ElementTree as ET
if sys.argv[1] == "make":
    rec = struct.Struct("<IBHBIBdBI32p64p")
    assert rec.size == 122
    data = rec.pack(7, 1, 65, 0, 12, 1, 43831.5, 0, 2048, b"127.0.0.1", b"user@example.com")
    data += rec.pack(9, 0, 3, 0, 13, 1, 43831.0, 1, 0, b"::1", b"")
    open(sys.argv[2], "wb").write(data)
else:
    root = ET.fromstring(open(sys.argv[2], encoding="latin-1").read())
    print(root.tag)
    for item in root:
        print(item.tag, " ".join("%s=%s" % kv for kv in sorted(item.attrib.items())))
)PY";

// The records are packed by Python and the XML is parsed by Python, so the record layout and the
// well-formedness of the text are both checked by code independent of the object.
TEST_F(StatisticsObjectTest, GetSessionsTurnsTheRecordsIntoXML) {
  install_.Put("sessions.py", kSessionsScript);
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("sessions.py"), "make", install_.Lx("s.bin")},
                                    out),
            0)
      << out;
  FakeService fake(RunDir(), {HostName(kServicePOP3)}, {"--sessions", install_.Lx("s.bin")});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // IMAP sessions are asked of the POP3 host, the only one listening here. In the logged request
  // the part after the semicolon follows the Boolean argument: 1 for true, 0 for false.
  const std::string xml = Ansi(St("GetSessions", {Str("IMAP"), Variant::Bool(true)}));
  EXPECT_EQ(fake.WaitForLines(1), std::vector<std::string>{HostName(kServicePOP3) + " sessions 8;1"});
  install_.Put("s.xml", xml);
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", install_.Lx("sessions.py"), "read", install_.Lx("s.xml")},
                                    out),
            0)
      << out << xml;
  // The first start, 43831.5, is half a day after kStartDay: 1577836800 + 43200 = 1577880000. The
  // second record has an empty user name and gets no val attribute, whereas its zero volume is
  // still written. The script sorts the attributes, so their order in the XML is not tested.
  EXPECT_EQ(out,
            "sessions\n"
            "item duration=65 handle=12 id=7 ip=127.0.0.1 server=0 start=1577880000 status=1 val=user@example.com "
            "volume=2048\n"
            "item duration=3 handle=13 id=9 ip=::1 server=1 start=1577836800 status=0 volume=0\n");
  // The current sessions, and nothing listening: an empty text.
  St("GetSessions", {Str("IMAP"), Variant::Bool(false)});
  EXPECT_EQ(fake.WaitForLines(2).back(), HostName(kServicePOP3) + " sessions 8;0");
  EXPECT_EQ(Ansi(St("GetSessions", {Str("SMTP"), Variant::Bool(true)})), "");
}

TEST_F(StatisticsObjectTest, IsRunningIsNarrowedBySettingsForFiveServices) {
  struct Case {
    const char* name;
    int32_t configId;  // 0: none
    uint32_t value;
    bool running;
  };
  // The cases run in order and a setting stays as the last case left it. A value of 1 turns IM and
  // GW off, while LDAP, FTP and SIP need a 1 to count as running. GW is asked a third time to show
  // that going back to 0 restores the answer.
  const Case cases[] = {
      {"SMTP", 0, 0, true},     {"nonsense", 0, 0, true},  // an unknown name asks about SMTP
      {"IM", 213, 0, true},     {"IM", 213, 1, false},     {"GW", 185, 0, true},
      {"GW", 185, 1, false},    {"GW", 185, 0, true},      {"LDAP", 109, 0, false},
      {"LDAP", 109, 1, true},   {"FTP", 422, 0, false},    {"FTP", 422, 1, true},
      {"SIP", 383, 0, false},   {"SIP", 383, 1, true},     {"POP3", 0, 0, true},
      {"WebMail", 0, 0, true},  {"Tunnels", 0, 0, true},   {"IMAP", 0, 0, true},
  };
  std::vector<std::string> hosts;
  // Only these five hosts listen. LDAP, FTP, SIP, WebMail, Tunnels and IMAP have none of their own
  // in the list, so a true answer for them means they are looked up at one of the five.
  for (int32_t s : {kServiceSMTP, kServicePOP3, kServiceControl, kServiceIM, kServiceGroupWare}) hosts.push_back(HostName(s));
  {
    FakeService fake(RunDir(), hosts);
    ASSERT_TRUE(fake.Started()) << fake.Error();
    for (const Case& c : cases) {
      // Rows with identifier 0 change no setting and ask with whatever is in force.
      if (c.configId) {
      ASSERT_EQ(SetInt(c.configId, c.value), 0) << c.configId;
    }
      EXPECT_EQ(Flag("IsRunning", {Str(c.name)}), c.running) << c.name << " " << c.configId << "=" << c.value;
    }
  }
  // Nothing runs: no setting makes it run.
  for (const Case& c : cases) EXPECT_FALSE(Flag("IsRunning", {Str(c.name)})) << c.name;
}

// ---- Start and Stop on real processes -----------------------------------------------------

TEST_F(StatisticsObjectTest, StartAndStopAnswerWhatTheServiceManagerReports) {
  // <installation>/smtp becomes the fake on the SMTP socket.
  const std::string fakeProgram = testsupport::BuiltProgram("tolvane-fake-service");
  // exec replaces the shell, so the process that Start launches becomes the fake itself and no
  // shell stays behind when it ends.
  install_.Put("inst/smtp", "#!/bin/sh\nexec \"" + fakeProgram + "\" --log \"" + install_.Lx("smtp.log") +
                                "\" \"" + GetServiceSocketPath(kServiceSMTP) + "\"\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(Inst("smtp"), fs::perms::owner_all);
  EXPECT_FALSE(Flag("IsRunning", {Str("SMTP")}));
  EXPECT_TRUE(Flag("Start", {Str("SMTP")}));  // the request went out
  // A true from Start says only that the launch was requested. The socket has to accept
  // connections before IsRunning can be expected to see the service.
  ASSERT_TRUE(FakeService::WaitUntilAccepting(GetServiceSocketPath(kServiceSMTP)));
  EXPECT_TRUE(Flag("IsRunning", {Str("SMTP")}));
  EXPECT_TRUE(Flag("Stop", {Str("smtp")}));  // the host ends at once on the close message
  EXPECT_FALSE(FindServerServiceWindow(kServiceSMTP));
  // The log proves that Stop went through the close message, number 16 with two zero parameters,
  // the same one TearDown posts.
  EXPECT_NE(testsupport::ReadWholeFile(install_.Lx("smtp.log")).find("post 16 0 0"), std::string::npos);
  // No program for the POP3 host: the start fails.
  EXPECT_FALSE(Flag("Start", {Str("POP3")}));
}

// A socket that accepts and closes every connection but never stops.
constexpr const char* kStubbornHost = R"PY(
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
open(sys.argv[2] + ".tmp", "w").write("1")
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
while True:
    c, _ = s.accept()
    c.recv(64)
    c.close()
)PY";

// The host accepts connections but ignores what it receives, so Stop sends its message, waits its
// full time and has to report failure.
TEST_F(StatisticsObjectTest, StopOfAServiceThatStaysAnswersFalseAfterTheWait) {
  install_.Put("stubborn.py", kStubbornHost);
  platform::ChildProcess host;
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/python3", install_.Lx("stubborn.py"), GetServiceSocketPath(kServiceControl),
                  install_.Lx("ready")};
  ASSERT_TRUE(host.Start(options));
  ASSERT_TRUE(FakeService::WaitUntilAccepting(GetServiceSocketPath(kServiceControl)));
  // The wait is spent on this clock, so the test does not take the real ten seconds. The scope
  // below limits it to the Stop call.
  platform::FakeClock clock;
  {
    platform::ScopedClock scoped(clock);
    EXPECT_FALSE(Flag("Stop", {Str("Control")}));
  }
  // Slept counts microseconds, hence the factor: a wait of 10000 ms would be 10000000.
  EXPECT_GE(clock.Slept(), kServiceWaitMs * 1000);  // the whole wait, on the fake clock
  EXPECT_TRUE(FindServerServiceWindow(kServiceControl));
  // The script loops forever and does not react to the close message, so it has to be killed.
  host.Kill();
}

// ---- Remote mode -------------------------------------------------------------------------

// The Python recorder: each request's method and parameters as a line, the
// replies from a table the test rewrites (argv: log, port file, replies).
constexpr const char* kStatisticsRecorder = R"PY(
import http.server, os, sys, xmlrpc.client
logfile, portfile, replyfile = sys.argv[1], sys.argv[2], sys.argv[3]
def replies():
    table = {'Create': '17'}
    if os.path.exists(replyfile):
        for line in open(replyfile, encoding='latin-1').read().split('\n'):
            if '\t' in line:
                k, v = line.split('\t', 1)
                table[k] = v
    return table
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        params, method = xmlrpc.client.loads(body)
        with open(logfile, 'a', encoding='utf-8') as f:
            f.write('\t'.join([method] + [str(p) for p in params]) + '\n')
        reply = replies().get(method.split('->', 1)[-1], '')
        data = ('<methodResponse><params><param><value>%s</value></param></params></methodResponse>'
                % reply.replace('&', '&amp;').replace('<', '&lt;')).encode('utf-8')
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
open(portfile + '.tmp', 'w').write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)PY";

// Puts the object into remote mode against the recorder. A token holds the recorder's address, and
// a test hands the token's handle to the statistics object, which from then on sends its calls
// there.
class StatisticsObjectRemote : public StatisticsObjectTest {
protected:
  void SetUp() override {
    StatisticsObjectTest::SetUp();
    ASSERT_TRUE(peer_.Start({dir_.Lx("log"), dir_.Lx("replies")}));
    token_ = RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(CreateTokenObject()));
    // The recorder binds port 0 and learns its port from the system, so the address can be set
    // only after it has started.
    ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + std::to_string(peer_.Port()))),
              platform::S_OK);
    handle_ = CallOn(token_.get(), "TokenHandle").intValue();
  }
  void TearDown() override {
    // Releasing a remote object sends Free, so this happens while the token and the recorder still
    // exist. The base TearDown then resets a pointer that is already empty.
    stats_.Reset();
    token_.Reset();
    StatisticsObjectTest::TearDown();
  }
  // The recorder reads the table again for every request, so new replies count from the next call
  // on. A method missing from the table gets an empty reply, except Create, which gets 17.
  void Reply(const std::map<std::string, std::string>& table) {
    std::string text;
    for (const auto& [k, v] : table) text += k + "\t" + v + "\n";
    dir_.Put("replies", text);
  }
  // Returns the requests since the previous call, because the log is removed after reading and the
  // recorder creates it again on its next append. A request is logged before it is answered, so
  // once a member has returned its line is there.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_.Lx("log"));
    return out;
  }

  // Declared before peer_ and therefore destroyed after it, so the recorder's folder outlives the
  // recorder object.
  testsupport::TempDir dir_{"tolvane-statsremote"};
  testsupport::PythonPeer peer_{kStatisticsRecorder};
  RefPtr<IDispatch> token_;
  int32_t handle_ = 0;
};

TEST_F(StatisticsObjectRemote, EveryMemberButTheLocalOnesGoesToTheTwin) {
  // Setting the handle creates the twin at once, as the Create request below shows. The recorder
  // answers 17, and later requests carry that number before the arrow.
  ASSERT_EQ(platform::PutProperty(stats_.get(), "TokenHandle", Variant::Int(handle_)), platform::S_OK);
  EXPECT_EQ(St("TokenHandle").intValue(), handle_);
  EXPECT_EQ(Requests(), std::vector<std::string>{"0->Create\tTolvaneServer.StatisticsObject"});
  // Boolean replies are numbers, any non-zero one true.
  Reply({{"IsRunning", "256"}, {"Reset", "0"}, {"Poll", "-1"}, {"Start", "True"}, {"Stop", "2"},
         {"GetProperty", "1577836800"}, {"GetSessions", "<sessions/>"}});
  // The reply is 256, whose low byte is zero, so this fails if the number is cut to a byte before
  // it is tested.
  EXPECT_TRUE(Flag("IsRunning", {Str("IM")}));
  EXPECT_FALSE(Flag("Reset", {Str("SMTP")}));
  EXPECT_TRUE(Flag("Poll", {Str("POP3")}));
  EXPECT_TRUE(Flag("Start", {Str("FTP")}));
  EXPECT_TRUE(Flag("Stop", {Str("SIP")}));
  // GetProperty is always remote, whatever the identifier, and gives text.
  EXPECT_EQ(Utf8(St("GetProperty", {Str("st_setting0")})), "1577836800");
  // Locally an unknown name is an error. Here the name is passed on unchecked and the twin's
  // answer is returned.
  EXPECT_EQ(Utf8(St("GetProperty", {Str("no_such_name")})), "1577836800");
  EXPECT_EQ(Utf8(St("GetSessions", {Str("SMTP"), Variant::Bool(true)})), "<sessions/>");
  // Python prints an XML-RPC boolean as True, so the last line also shows that the second argument
  // travels as a boolean and not as a number.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"17->IsRunning\tIM", "17->Reset\tSMTP", "17->Poll\tPOP3",
                                                  "17->Start\tFTP", "17->Stop\tSIP", "17->GetProperty\tst_setting0",
                                                  "17->GetProperty\tno_such_name", "17->GetSessions\tSMTP\tTrue"}));
  // GetProperties stays local but reads each value through the twin.
  const std::string lines = Utf8(St("GetProperties", {Str("st_setting2?")}));
  EXPECT_EQ(lines.rfind("st_setting20: 1577836800\r\n", 0), 0u) << lines;
  const std::vector<std::string> reads = Requests();
  // Each matching entry costs one request to the twin, nine for this pattern.
  ASSERT_EQ(reads.size(), 9u);
  EXPECT_EQ(reads[0], "17->GetProperty\tst_setting20");
  // The local block was never touched.
  EXPECT_EQ(Block(), TServiceStatistics{});
  // A reply that is no number fails the member.
  Reply({{"Poll", "maybe"}});
  Variant result;
  const std::vector<Variant> args = {Str("SMTP")};
  EXPECT_EQ(platform::InvokeByName(stats_.get(), "Poll", platform::kInvokeMethod, args, &result),
            platform::E_UNEXPECTED);
  // Drops the request of the failed Poll, so that the check after the release sees Free alone.
  Requests();
  // Release frees the twin.
  stats_.Reset();
  EXPECT_EQ(Requests(), std::vector<std::string>{"17->Free"});
}

TEST_F(StatisticsObjectRemote, EndToEndAgainstTheRpcHostOnASecondInstallation) {
  // The second installation's SMTP host runs; this one's does not.
  const std::string remote = install_.Lx("remote");
  fs::create_directories(remote + "/api/c");
  fs::create_directories(remote + "/run");
  fs::copy_file(GeneratedConstants(), remote + "/api/c/apiconst.h");
  // This fake sits in the second installation's run folder, where only the RPC host looks for it.
  FakeService fake(remote + "/run", {HostName(kServiceSMTP)}, {"--stats", install_.Lx("stats.bin")});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  {
    // The host's own settings.
    ResetState();
    // Init is expected to answer -4 for this new folder, which has no saved configuration yet.
    // SaveConfig then writes one for the host to load.
    ASSERT_EQ(Init(remote.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    // The configuration state belongs to the whole process, so it is cleared and the first
    // installation loaded again before the test continues.
    ResetState();
    ASSERT_EQ(Init(Inst().c_str()), 0);
  }
  platform::ProcessOptions options;
  // The run folder is set through env for the child alone; this process keeps its own, so the two
  // see different services. Port 0 lets the system choose, and the choice comes back through the
  // port file.
  options.argv = {"/usr/bin/env", "TOLVANE_RUNDIR=" + remote + "/run", testsupport::BuildDir() + "/bin/tolvane-rpc-host",
                  "-i", remote, "--listen", "127.0.0.1:0", "--port-file", dir_.Lx("rpcport"), "--log", dir_.Lx("rpc.log")};
  options.stdOut = platform::kStdNull;
  platform::ChildProcess host;
  ASSERT_TRUE(host.Start(options));
  int port = 0;
  // Tries up to 2000 times with 10 ms between tries, so about 20 s, and stops as soon as the file
  // has text.
  for (int i = 0; i < 2000 && port == 0; ++i) {
    const std::string text = testsupport::ReadWholeFile(dir_.Lx("rpcport"));
    if (!text.empty()) port = std::stoi(text);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0);
  SetHTTPWaitForTest(5000);
  // The token is pointed away from the recorder before the handle is set, because setting it
  // creates the twin at whatever address the token holds then.
  ASSERT_EQ(platform::PutProperty(token_.get(), "URL", Str("127.0.0.1:" + std::to_string(port))), platform::S_OK);
  ASSERT_EQ(platform::PutProperty(stats_.get(), "TokenHandle", Variant::Int(handle_)), platform::S_OK);
  ASSERT_NE(St("TokenHandle").intValue(), 0);

  // No SMTP host runs locally, so a true answer can only come from the second installation.
  EXPECT_TRUE(Flag("IsRunning", {Str("SMTP")}));
  EXPECT_TRUE(Flag("Poll", {Str("SMTP")}));
  EXPECT_EQ(Utf8(St("GetProperty", {Str("st_setting0")})), std::to_string(kStartUnix));
  EXPECT_TRUE(Flag("Reset", {Str("SMTP")}));
  EXPECT_EQ(Utf8(St("GetProperty", {Str("st_setting1")})), "0");
  EXPECT_FALSE(Flag("IsRunning", {Str("POP3")}));
  // Poll, then Reset's own Poll and its new block.
  const std::vector<std::string> lines = fake.WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], HostName(kServiceSMTP) + " stats 0");
  // Only the start of the line is compared here; the exact bytes of a reset block are covered by
  // the local Reset test.
  EXPECT_EQ(lines[2].rfind(HostName(kServiceSMTP) + " setstats 0 ", 0), 0u);
  // Locally nothing was asked and nothing runs.
  EXPECT_FALSE(FindServerServiceWindow(kServiceSMTP));
  EXPECT_EQ(Block(), TServiceStatistics{});
  // Released before the log is read, so that the final Free is in it.
  stats_.Reset();
  SetHTTPWaitForTest(0);

  std::vector<std::string> log;
  std::istringstream in(testsupport::ReadWholeFile(dir_.Lx("rpc.log")));
  for (std::string line; std::getline(in, line);) log.push_back(line);
  // Create, six member calls and Free make eight lines. The count is asserted first because the
  // following lines index into the log.
  ASSERT_EQ(log.size(), 8u) << testsupport::ReadWholeFile(dir_.Lx("rpc.log"));
  // The host picks the handle, so it is taken from the second line. Comparing the rest against it
  // shows that one twin served every call and was the one freed. The number after each name is the
  // count of parameters.
  const std::string h = log[1].substr(0, log[1].find("->"));
  EXPECT_EQ(log[0], "0->Create 1");
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{h + "->IsRunning 1", h + "->Poll 1", h + "->GetProperty 1", h + "->Reset 1",
                                      h + "->GetProperty 1", h + "->IsRunning 1", h + "->Free 0"}));
  host.Kill();
}

}  // namespace
