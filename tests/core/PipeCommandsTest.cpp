// Service commands, statistics, sessions and named requests: the request
// bytes against Python's socket, struct and base64 as an independent
// reference, and the routines' results against the fake service host in
// each of its reply modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "PipeTestSupport.h"
#include "foundation/Base64.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "platform/Record.h"

namespace {

using testsupport::Hex;

using Lines = std::vector<std::string>;
using Stats = std::array<uint8_t, kServiceStatisticsRecordSize>;
using testsupport::FakeService;

// The fake keeps the order of requests made one after another on one
// socket; requests to different sockets are compared as sets, since their
// connections may wait to be accepted side by side.
Lines Sorted(Lines lines) {
  // The list is sorted in the function's own copy. Repeated lines stay in it, so a request logged
  // twice still makes a comparison fail.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- Request bytes against Python ------------------------------------------

// A one-request server in Python: it builds the request it expects from the
// case's arguments with struct and base64, reads that many bytes (or until
// the client closes), answers the case's reply, collects anything more the
// client sends until it closes, and writes both byte strings as hex lines
// to the output file.
constexpr const char* kPythonServer = R"PY(
import base64, os, socket, struct, sys
path, out, case = sys.argv[1], sys.argv[2], sys.argv[3]
args = sys.argv[4:]
if case == 'call':
    code = int(args[0])
    fields = [bytes.fromhex(a) for a in args[1:]]
    fields += [b''] * (8 - len(fields))
    text = b';'.join(base64.b64encode(f) for f in fields)
    expected = struct.pack('<ii', code, 4 + len(text)) + text
    reply = struct.pack('<i', 5) + b'r\xe9p;y'
elif case == 'send':
    expected = struct.pack('<5i', 4099, *map(int, args), 0)
    reply = struct.pack('<i', -123456789)
elif case == 'poll':
    expected = struct.pack('<iB', 4098, int(args[0]))
    reply = bytes(range(152)) + b'\xff' * 48
elif case == 'reset':
    expected = struct.pack('<iB', 4102, int(args[0])) + bytes((i * 7) & 255 for i in range(152))
    reply = struct.pack('<i', 1)
elif case == 'sessions':
    expected = struct.pack('<i', 4110) + ('%d;%d' % (int(args[0]), int(args[1]))).encode()
    reply = struct.pack('<i', 244) + bytes(i & 255 for i in range(244))
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
# The socket appears under its name only once it listens.
srv.bind(path + '.new')
srv.listen(8)
os.rename(path + '.new', path)
srv.settimeout(20)
while True:
    conn, _ = srv.accept()
    conn.settimeout(20)
    data = b''
    while len(data) < len(expected):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data:
        conn.close()
        continue
    conn.sendall(reply)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    conn.close()
    break
with open(out, 'w') as f:
    f.write(data.hex() + '\n' + expected.hex() + '\n')
)PY";

// Each test calls StartPython, makes one library request and then calls ExpectSameBytes, in that
// order. The server skips connections that send nothing, answers the first one that sends data,
// and writes its output file only after that client has closed or gone quiet for 20 s. Finish can
// therefore wait for the process to end and then read a complete file.
class PythonReference : public pipetest::RunDirTest {
protected:
  // Starts the Python server for a case on the socket of pipe and waits
  // until it listens.
  void StartPython(const std::string& pipe, const std::vector<std::string>& args) {
    output_ = run_.Lx("python.out");
    platform::ProcessOptions po;
    // With -c, Python puts "-c" itself in sys.argv[0]. The socket path is therefore argv[1], the
    // output file argv[2], the case name, which must come first in args, argv[3], and the case's
    // own values follow.
    po.argv = {"/usr/bin/python3", "-c", kPythonServer, Socket(pipe), output_};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    ASSERT_TRUE(python_.Start(po)) << python_.Error();
    // Polls for up to 1000 times 10 ms, that is 10 s. The server renames its socket into place
    // after listen, so once the name exists a connection is accepted and the test needs no retry.
    for (int i = 0; i < 1000 && !std::filesystem::is_socket(Socket(pipe)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::is_socket(Socket(pipe))) << "python server not listening";
  }
  // What the client sent and what Python expected, as hex.
  std::pair<std::string, std::string> Finish() {
    // Starts at a value that is no success, so a wait that fails without setting it also fails the
    // exit status check.
    int code = -1;
    // 30 s is longer than the server's 20 s socket time-outs. A server that waits in vain for a
    // connection or for the request ends with a Python exception and a non-zero status, not by
    // being cut off here.
    EXPECT_TRUE(python_.Wait(30000, code));
    EXPECT_EQ(code, 0);
    std::ifstream in(output_);
    std::string received, expected;
    std::getline(in, received);
    std::getline(in, expected);
    return {received, expected};
  }
  void ExpectSameBytes() {
    auto [received, expected] = Finish();
    // If the server wrote no file, both strings are empty and would compare equal; this check
    // makes that a failure.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(received, expected);
  }

  platform::ChildProcess python_;
  std::string output_;
};

TEST_F(PythonReference, NamedRequestWithOnlyTheFirstParameter) {
  // Bytes that Base64 must carry: ";" and "=" in the data, high bytes.
  std::string name = "AuthorizeFolder";
  // The explicit length 5 is needed because the fourth byte is zero; built from the literal alone,
  // the string would end after three bytes.
  std::string p1 = std::string("q;\xe9\0=", 5);
  StartPython("HalvorenSMTP", {"call", "4107", Hex(name), Hex(p1)});
  std::string reply;
  EXPECT_TRUE(CallSMTPServiceFunction(reply, name, p1));
  EXPECT_EQ(reply, "r\xe9p;y") << "the reply is plain text";
  ExpectSameBytes();
  // substr(8) skips the code and the length, four bytes each. The rest must have eight fields and
  // so seven separators: one between name and p1, and six for the empty parameters, which encode
  // to nothing.
  EXPECT_EQ(BuildServiceFunctionRequest(4107, name, p1, "", "", "", "", "", "").substr(8),
            Base64EncodeText(name) + ";" + Base64EncodeText(p1) + ";;;;;;");
}

TEST_F(PythonReference, CommandWithResult) {
  // The two parameters are a negative number and the largest 32-bit one, so a lost sign or a
  // narrowed value would show in the bytes.
  StartPython("HalvorenControl", {"send", "1290", "-1", "2147483647"});
  // The last argument asks for the result, and the request then carries code 4099. The negative
  // reply shows that the four bytes come back as a signed number.
  EXPECT_EQ(SendServiceCommand(2, 1290, -1, 2147483647, true), -123456789);
  ExpectSameBytes();
}

TEST_F(PythonReference, StatisticsPollOfFiveBytes) {
  StartPython("HalvorenPOP3", {"poll", "8"});
  Stats stats;
  // 0xAA is 170, and the expected bytes run from 0 to 151, so a byte the call left untouched
  // cannot pass for a received one.
  stats.fill(0xAA);
  EXPECT_TRUE(GetServiceStatistics(8, stats, true)) << "IMAP asks the POP3 host";
  for (size_t i = 0; i < stats.size(); ++i) ASSERT_EQ(stats[i], uint8_t(i)) << i;
  ExpectSameBytes();  // the 48 bytes past the record were not asked for
}

TEST_F(PythonReference, StatisticsResetOf157Bytes) {
  StartPython("HalvorenIM", {"reset", "12"});
  Stats stats;
  // The same formula as in the server's reset case. The value wraps at 256: byte 37 is 259 & 255 =
  // 3. The request is 4 bytes of code, 1 of service and 152 of record, 157 in all.
  for (size_t i = 0; i < stats.size(); ++i) stats[i] = uint8_t((i * 7) & 255);
  EXPECT_TRUE(SetServiceStatistics(12, stats, true));
  ExpectSameBytes();
}

TEST_F(PythonReference, SessionsRequestText) {
  StartPython("HalvorenIM", {"sessions", "12", "1"});
  // The flag true is sent as 1, so the text after the code 4110 is "12;1". This request has no
  // length field, while the reply has one.
  std::string sessions = GetServiceSessions(12, true);
  ASSERT_EQ(sessions.size(), 244u) << "two session records";
  // The last byte shows that the tail arrived. The cast is needed because char may be signed, and
  // 243 would then read as -13.
  EXPECT_EQ(uint8_t(sessions[243]), 243);
  ExpectSameBytes();
}

// ---- Results against the fake host ------------------------------------------

using ServiceCommands = pipetest::RunDirTest;

TEST_F(ServiceCommands, CommandsAndMessagesReachTheHostOfTheService) {
  // The result -7 differs from the 1 that a delivered post returns, so the checks below can tell a
  // host's answer from a mere delivery.
  FakeService fake(run_.path(), {"HalvorenSMTP", "HalvorenPOP3", "HalvorenControl", "HalvorenIM", "HalvorenCalendar"},
                   {"--result", "-7"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SendServiceCommand(0, 1280, 1, 42, false), 1);
  EXPECT_EQ(SendServiceCommand(8, 1280, 0, 0, true), -7);
  EXPECT_EQ(SendServiceMessage(19, 1280, 5, 3), 1);
  EXPECT_EQ(SendServiceMessageWithResult(4, 1280, 3841, 0), -7);
  EXPECT_EQ(SendServiceMessage(12, 1536, 0, 0), 1);
  EXPECT_EQ(SendServiceMessage(7, 1290, 0, 0), 1);
  EXPECT_EQ(SendServiceMessage(5, 1280, 0, 0), 0) << "no host for service 5";
  EXPECT_EQ(SendServiceCommand(20, 1280, 0, 0, false), 0) << "nor for the calling program";
  // Eight calls were made and two had no host, which leaves six lines. The lines come from five
  // sockets, so they are sorted before they are compared.
  EXPECT_EQ(Sorted(fake.WaitForLines(6)),
            Sorted({"HalvorenSMTP post 1280 1 42", "HalvorenPOP3 send 1280 0 0", "HalvorenControl post 1280 5 3",
                    "HalvorenCalendar send 1280 3841 0", "HalvorenIM post 1536 0 0", "HalvorenControl post 1290 0 0"}));
}

TEST_F(ServiceCommands, MessagesToAServiceThatDoesNotRunAreDropped) {
  // Only one host runs, so the calls for service 2 find no socket and return 0, whether or not
  // they ask for a result.
  FakeService fake(run_.path(), {"HalvorenSMTP"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SendServiceMessage(2, 1299, 0, 0), 0);
  EXPECT_EQ(SendServiceMessageWithResult(2, 1280, 0, 0), 0);
  EXPECT_EQ(SendServiceCommand(2, 1280, 0, 0, true), 0);
  // This request comes last and does arrive. Its line being the single one in the log shows that
  // the earlier three were not sent to the running host instead.
  EXPECT_EQ(SendServiceMessage(0, 1280, 0, 0), 1);
  EXPECT_EQ(fake.WaitForLines(1), (Lines{"HalvorenSMTP post 1280 0 0"}));
}

TEST_F(ServiceCommands, StatisticsSessionsAndNamedRequests) {
  std::string statsFile = run_.Lx("stats.bin");
  std::string record(152, '\0');
  // Marks in the first and the last byte reveal a copy that is shifted or cut short.
  record[0] = 9;
  record[151] = 'E';
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // fake is started with it.
  std::ofstream(statsFile, std::ios::binary) << record << "extra bytes past the record";
  std::string sessionsFile = run_.Lx("sessions.bin");
  std::ofstream(sessionsFile, std::ios::binary) << std::string(122, 'S');
  FakeService fake(run_.path(), {"HalvorenSMTP", "HalvorenControl", "HalvorenCalendar", "HalvorenIM"},
                   {"--stats", statsFile, "--sessions", sessionsFile, "--reply", "LoginUser=", "--reply",
                    "List=a\r\nb"});
  ASSERT_TRUE(fake.Started()) << fake.Error();

  Stats stats{};
  EXPECT_TRUE(GetServiceStatistics(14, stats, true));
  EXPECT_EQ(std::string(stats.begin(), stats.end()), record) << "bytes past 152 are ignored";
  // Filled with ones first, so the zeros found after the refused call must have been written by
  // that call.
  stats.fill(1);
  EXPECT_FALSE(GetServiceStatistics(14, stats, false)) << "not enabled: nothing asked";
  EXPECT_TRUE(std::all_of(stats.begin(), stats.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(SetServiceStatistics(0, stats, false));
  stats[3] = 0xAB;
  EXPECT_TRUE(SetServiceStatistics(0, stats, true));

  // The flag false goes out as 0, giving "10;0" in the log. The reply is one record of 122 bytes.
  EXPECT_EQ(GetServiceSessions(10, false), std::string(122, 'S'));

  std::string reply = "old";
  // The last parameter holds a percent sign, a semicolon and a high byte. The log writes them as
  // %25, %3B and %F6, so a semicolon in the data cannot be taken for a field separator.
  EXPECT_TRUE(CallGroupWareServiceFunction(reply, "LoginUser", "john doe", "p%ss;w\xf6rd"));
  EXPECT_EQ(reply, "") << "an empty reply is a successful one";
  EXPECT_TRUE(CallSMTPServiceFunction(reply, "List", "owner", "0", "20", "0"));
  EXPECT_EQ(reply, "a\r\nb");
  EXPECT_TRUE(CallIMServiceFunction(reply, "SIPReferCall", "owner", "123"));
  EXPECT_EQ(reply, "1") << "the fake's default reply";
  // Seven parameters and the name fill all eight fields, so the logged line ends without empty
  // ones.
  EXPECT_TRUE(CallControlServiceFunction(reply, "SyncMLPush", "1", "2", "3", "4", "5", "6", "7"));
  EXPECT_EQ(reply, "1");

  // The record is logged as two hex digits a byte, 304 for 152 bytes. Byte 3 was set to 0xAB and
  // stands at digits 6 and 7.
  std::string zeros(304, '0');
  zeros.replace(6, 2, "ab");
  // Seven lines: one poll, one reset, one sessions request and four named requests. The two
  // statistics calls that were not enabled must leave no line.
  EXPECT_EQ(Sorted(fake.WaitForLines(7)),
            Sorted({"HalvorenControl stats 14", "HalvorenSMTP setstats 0 " + zeros, "HalvorenControl sessions 10;0",
                   "HalvorenCalendar call 4105 LoginUser;john%20doe;p%25ss%3Bw%F6rd;;;;;",
                   "HalvorenSMTP call 4107 List;owner;0;20;0;;;", "HalvorenIM call 4111 SIPReferCall;owner;123;;;;;",
                    "HalvorenControl call 4112 SyncMLPush;1;2;3;4;5;6;7"}));
}

TEST_F(ServiceCommands, DefaultStatisticsCarryTheStartTime) {
  FakeService fake(run_.path(), {"HalvorenSMTP"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  Stats stats{};
  ASSERT_TRUE(GetServiceStatistics(0, stats, true));
  // The start time is a double in bytes 8 to 15 of the record.
  double start = platform::DoubleField{8}.Get(stats);
  // Times are counted in days, so 60.0 / 86400 is one minute, the tolerance between the start of
  // the fake and this check.
  EXPECT_LT(std::fabs(start - platform::NowLocal()), 60.0 / 86400);
  // With the eight bytes of the start time cleared, the rest of the record can be checked to be
  // zero in one pass.
  stats[8] = stats[9] = stats[10] = stats[11] = stats[12] = stats[13] = stats[14] = stats[15] = 0;
  EXPECT_TRUE(std::all_of(stats.begin(), stats.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ServiceCommands, RepliesInSinglePiecesAreReadWhole) {
  // 305419896 is 0x12345678. Its four bytes all differ, so pieces that were lost or put together
  // in the wrong order would change the number.
  FakeService fake(run_.path(), {"HalvorenSMTP"}, {"--split", "--result", "305419896", "--reply", "GLList=x;y;z"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SendServiceCommand(0, 1280, 0, 0, true), 305419896);
  Stats stats{};
  EXPECT_TRUE(GetServiceStatistics(0, stats, true));
  EXPECT_NE(platform::DoubleField{8}.Get(stats), 0.0) << "the start time is in the bytes after the first";
  std::string reply;
  EXPECT_TRUE(CallSMTPServiceFunction(reply, "GLList", "a@b.example"));
  EXPECT_EQ(reply, "x;y;z");
  EXPECT_EQ(GetServiceSessions(0, true), "");
}

TEST_F(ServiceCommands, AShortResultGivesZero) {
  // 65537 is sent as the bytes 01 00 01 00. If the two that arrive were taken as a result, the
  // call would return 1, so the expected 0 shows that a partial number is dropped.
  FakeService fake(run_.path(), {"HalvorenSMTP"}, {"--short", "--result", "65537"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SendServiceCommand(0, 1280, 0, 0, true), 0) << "two bytes of four";
  EXPECT_EQ(SendServiceMessageWithResult(0, 1280, 0, 0), 0);
}

TEST_F(ServiceCommands, ASilentHostGivesTheNeutralResultsAtTheTimeOut) {
  // Five of the calls below wait for an answer that does not come, so the time-out is shortened to
  // 300 ms. TearDown puts the normal one back for the next test.
  SetServicePipeTimeoutForTest(300);
  FakeService fake(run_.path(), {"HalvorenSMTP"}, {"--silent"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  EXPECT_EQ(SendServiceCommand(0, 1280, 0, 0, false), 1) << "a post needs no reply";
  EXPECT_EQ(SendServiceCommand(0, 1280, 0, 0, true), 0);
  Stats stats;
  stats.fill(7);
  EXPECT_FALSE(GetServiceStatistics(0, stats, true));
  EXPECT_TRUE(std::all_of(stats.begin(), stats.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(SetServiceStatistics(0, stats, true));
  EXPECT_EQ(GetServiceSessions(0, false), "");
  std::string reply = "old";
  EXPECT_FALSE(CallSMTPServiceFunction(reply, "Delete", "o", "s", "f"));
  EXPECT_EQ(reply, "");
  // The one post and the five requests that timed out make six. A time-out means that no answer
  // came, not that the host did not get the request.
  EXPECT_EQ(fake.WaitForLines(6).size(), 6u) << "every request arrived";
}

TEST_F(ServiceCommands, NothingListeningGivesTheNeutralResults) {
  // No fake is started and the run folder is empty, so even a post, which needs no reply, reports
  // 0.
  EXPECT_EQ(SendServiceCommand(0, 1280, 0, 0, false), 0);
  EXPECT_EQ(SendServiceMessageWithResult(1, 1280, 0, 0), 0);
  Stats stats{};
  EXPECT_FALSE(GetServiceStatistics(0, stats, true));
  EXPECT_FALSE(SetServiceStatistics(0, stats, true));
  EXPECT_EQ(GetServiceSessions(0, true), "");
  std::string reply = "old";
  EXPECT_FALSE(CallControlServiceFunction(reply, "SMSHTTP", "data=x"));
  EXPECT_EQ(reply, "");
}

TEST_F(ServiceCommands, ThreadsShareOneHost) {
  FakeService fake(run_.path(), {"HalvorenSMTP", "HalvorenControl"}, {"--result", "11", "--reply", "SMSHTTP=ok"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  constexpr int kThreads = 8, kRounds = 20;
  // The threads count mismatches in an atomic, and the test checks the sum once after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (SendServiceCommand(0, 1280, t, i, true) != 11) ++wrong;
        std::string reply;
        // The parameter is unique because i stays below 1000: thread 3 in round 5 sends 3005. The
        // commands are unique by the pair t and i, so no two log lines may be equal.
        if (!CallControlServiceFunction(reply, "SMSHTTP", std::to_string(t * 1000 + i)) || reply != "ok") ++wrong;
      }
    });
  }
  // The threads hold references to locals of the test and must be joined before those go out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  Lines lines = fake.WaitForLines(2 * kThreads * kRounds);
  ASSERT_EQ(lines.size(), size_t(2 * kThreads * kRounds));
  std::sort(lines.begin(), lines.end());
  // In the sorted list equal lines stand side by side, so finding no adjacent pair proves that
  // nothing was sent or logged twice.
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << "each request once";
  // rfind with position 0 tests for a prefix only. Half of the 320 lines, 160, must be commands.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("HalvorenSMTP send 1280 ", 0) == 0; }),
            kThreads * kRounds);
}

TEST_F(ServiceCommands, MigrationCountersThroughAPipeClient) {
  FakeService fake(run_.path(), {"HalvorenPOP3"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  TPipeClient pipe("HalvorenPOP3");
  ASSERT_TRUE(pipe.Connected());
  // The request is the bare four-byte code. The reply has no length in front, so the client must
  // know to read exactly 40 bytes.
  ASSERT_TRUE(pipe.WriteText(pipetest::Int32Bytes(kServiceCommandMigrationCounters)));
  char counters[40];
  int32_t got = 0;
  EXPECT_TRUE(pipe.ReadFully(counters, 40, got));
  EXPECT_EQ(std::string(counters, 40), std::string(40, '\0'));
  EXPECT_EQ(fake.WaitForLines(1), (Lines{"HalvorenPOP3 migration"}));
}

}  // namespace
