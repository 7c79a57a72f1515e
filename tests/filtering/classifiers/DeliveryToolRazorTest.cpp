// tolvane-delivery's Razor2 commands: the Base64 form, the engines on
// standard input, the parts of a message, and whole queries on one session
// against a Python server playing the server-list service and a catalogue
// server (the clock moved by --interval, the waits shortened by --wait).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "filtering/classifiers/Razor2Client.h"
#include "foundation/MD5.h"
#include "support/PythonPeer.h"
#include "support/RazorPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_razor_test {

using testsupport::RazorLogEntry;
using testsupport::TempDir;
using testsupport::ToolResult;

// The plain part holds two URLs and the HTML part none, so a query on this message carries four
// signatures in order: engine 4 and twice engine 8 for part 1, then engine 4 for part 2. The
// expected verdicts below count on that order.
const char kMessage[] =
    "From: a@example.com\r\n"
    "Subject: offer\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Cheap watches at http://www.example.com/a and http://shop.example.com/b\r\n"
    "--b1\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>Cheap watches</p>\r\n"
    "--b1--\r\n";

// Each test runs the built tool and compares its exit code and printed lines. The tool finds the
// servers through an environment variable, and the servers' logs show how often it connected and
// what it sent.
class DeliveryToolRazorTest : public deliverytest::DeliveryToolTest {
protected:
  // The install argument goes first, so options such as --now and --wait follow it, ahead of the
  // command.
  ToolResult RunWith(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunBuiltTool("tolvane-delivery", all, input);
  }
  // The catalogue server with its scenario and the server-list service
  // listing it (or servers, JSON strings).
  void StartServers(const std::string& scenario, const std::string& servers = "") {
    // The catalogue server must be running before discovery.json is written, because the default
    // list is made from its port.
    files_.Put("catalogue.json", scenario);
    ASSERT_TRUE(catalogue_.Start({files_.Lx("catalogue.json"), files_.Lx("catalogue.log")}));
    // servers goes between the brackets unchanged, so it must bring its own JSON quotes: "\"x\""
    // gives ["x"].
    files_.Put("discovery.json", "{\"role\": \"discovery\", \"servers\": [" +
                                     (servers.empty() ? "\"127.0.0.1:" + std::to_string(catalogue_.Port()) + "\""
                                                      : servers) +
                                     "]}");
    ASSERT_TRUE(discovery_.Start({files_.Lx("discovery.json"), files_.Lx("discovery.log")}));
    env_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_RAZOR_DISCOVERY",
                                                    "127.0.0.1:" + std::to_string(discovery_.Port()));
  }
  // The log grows over the whole test, so a test that runs the tool several times has to subtract
  // the earlier count.
  size_t Count(const std::string& log, const std::string& event) {
    size_t n = 0;
    for (const RazorLogEntry& e : testsupport::ReadRazorLog(files_.Lx(log)))
      if (e.event == event) ++n;
    return n;
  }

  // Declared first and so destroyed last: the directory outlives both servers, which read their
  // scenarios and write their logs in it.
  TempDir files_{"tolvane-razor"};
  testsupport::PythonPeer catalogue_{testsupport::kRazorServerScript};
  testsupport::PythonPeer discovery_{testsupport::kRazorServerScript};
  // Empty until StartServers, since the port is known only once the server-list service runs.
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST_F(DeliveryToolRazorTest, EnginesAndBase64) {
  // The argument is read as hex digits. With each digit's bits taken lowest first, a, b, c give
  // 0101 1101 0011, regrouped as 010111 010011, which is 23 and 19, or X and T.
  EXPECT_EQ(RunWith({"razor-b64", "abc"}).out, "XT\n");
  EXPECT_EQ(RunWith({"razor-b64", ""}).out, "\n");

  // A short text is signed whole, whatever the seed.
  const std::string text = "short text\nof two lines";
  const std::string whole = HexToRazorBase64(SHA1OfString(text, true)) + "\n";
  EXPECT_EQ(RunWith({"razor-e4", "7542", "10"}, text).out, whole);
  EXPECT_EQ(RunWith({"razor-e4", "1", "10"}, text).out, whole);

  // One signature a line, repeats kept; none without a URL.
  const ToolResult e8 = RunWith({"razor-e8"}, "http://a.example.com/ and http://b.example.com/x\n");
  ASSERT_EQ(e8.code, 0) << e8.err;
  // Two lines of 12 characters, each with its LF: 2 * 13 = 26.
  ASSERT_EQ(e8.out.size(), 26u) << e8.out;
  // Both hosts lie under example.com and give the same signature, so the halves are equal.
  EXPECT_EQ(e8.out.substr(0, 13), e8.out.substr(13));
  const ToolResult none = RunWith({"razor-e8"}, "no address");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");

  // Bad arguments end with code 2: a seed that is no number, a separator out of range, a missing
  // argument, no repeats, an unknown or zero wait, and --interval without --repeat or --now.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"razor-e4", "x", "10"}, {"razor-e4", "1", "300"}, {"razor-b64"},
        {"razor-parts", "f", "1", "-1"}, {"razor-query", "f", "--repeat", "0"}, {"--wait", "nope=5", "razor-b64", "a"},
        {"--wait", "razor-piece=0", "razor-b64", "a"}, {"razor-query", "f", "--interval", "5"}})
    EXPECT_EQ(RunWith(bad).code, 2) << testsupport::Joined(bad);
}

TEST_F(DeliveryToolRazorTest, PartsOfAMessage) {
  files_.Put("m.eml", kMessage);
  std::vector<TRazor2_MessagePart> parts;
  ASSERT_TRUE(BuildRazor2MessageParts(files_.Lx("m.eml"), parts, 99, 3, 10));
  ASSERT_EQ(parts.size(), 2u);
  // The expected text below indexes both signatures, so the count has to hold first.
  ASSERT_EQ(parts[0].whiplashSignatures.size(), 2u);
  const ToolResult r = RunWith({"razor-parts", files_.Lx("m.eml"), "99", "10"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A part without URLs still prints its e8= field, left empty.
  EXPECT_EQ(r.out, "part=1 e4=" + parts[0].ephemeralSignature + " e8=" + parts[0].whiplashSignatures[0] + "," +
                       parts[0].whiplashSignatures[1] + "\npart=2 e4=" + parts[1].ephemeralSignature + " e8=\n");
  files_.Put("empty.eml", "Subject: x\r\n\r\n");
  EXPECT_EQ(RunWith({"razor-parts", files_.Lx("empty.eml"), "99", "10"}).out, "none\n");
}

TEST_F(DeliveryToolRazorTest, QueriesOnOneSession) {
  files_.Put("m.eml", kMessage);
  // The three reply lines meet the first three of four query lines: engine 4 gets 1,40, and engine
  // 8 gets p=0 and then 1,12. The HTML part's line has no answer and changes nothing.
  StartServers("{\"lines\": [\"p=1&cf=40\", \"p=0\", \"p=1&cf=12\"]}");
  // The queries fall at 0, 300 and 600 seconds. Even the last one, at ten minutes, reuses the list
  // and the connection.
  const ToolResult r = RunWith({"--now", "2026-03-01 10:00:00.000", "razor-query", files_.Lx("m.eml"), "--repeat",
                                "3", "--interval", "300"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1 e4=1,40 e8=1,12\n1 e4=1,40 e8=1,12\n1 e4=1,40 e8=1,12\n");
  // One server-list conversation, one connection, a command per message.
  EXPECT_EQ(Count("discovery.log", "connect"), 1u);
  EXPECT_EQ(Count("catalogue.log", "connect"), 1u);
  EXPECT_EQ(Count("catalogue.log", "command"), 3u);
}

TEST_F(DeliveryToolRazorTest, AnEmptyServerListIsAskedAgainAfterTenMinutes) {
  files_.Put("m.eml", kMessage);
  // A one-character name is skipped, so the list comes out empty.
  StartServers("{}", "\"x\"");
  struct Case {
    const char* interval;
    size_t discoveries;
  } cases[] = {{"599", 1}, {"600", 2}};
  // Each case is a new run with its own session, so its first query always asks. The totals go 1,
  // then 3, giving differences of 1 and 2.
  size_t before = 0;
  for (const Case& c : cases) {
    const ToolResult r = RunWith({"--now", "2026-03-01 10:00:00.000", "razor-query", files_.Lx("m.eml"),
                                  "--repeat", "2", "--interval", c.interval});
    // A query that gets no answer is no tool failure: the code stays 0 and the verdicts are zero.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0 e4=0,0 e8=0,0\n0 e4=0,0 e8=0,0\n");
    const size_t now = Count("discovery.log", "connect");
    EXPECT_EQ(now - before, c.discoveries) << c.interval;
    before = now;
  }
}

TEST_F(DeliveryToolRazorTest, WaitOptionsShortenTheReplyWaits) {
  files_.Put("m.eml", kMessage);
  StartServers("{\"silent\": true}");
  ToolResult r = RunWith({"--wait", "razor-piece=200", "razor-query", files_.Lx("m.eml")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 e4=0,0 e8=0,0\n");
  // The server reads its scenario at each connection, so rewriting the file is enough and no
  // restart is needed.
  files_.Put("catalogue.json", "{\"drip\": true, \"lines\": [\"p=1&cf=50\"]}");
  // Here bytes keep arriving, so the limit on the whole exchange must end the query. A completed
  // reply would have shown e4=1,50.
  r = RunWith({"--wait", "razor-exchange=300", "razor-query", files_.Lx("m.eml")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0 e4=0,0 e8=0,0\n");
  EXPECT_EQ(Count("catalogue.log", "command"), 4u);  // each query made twice
}

}  // namespace delivery_tool_razor_test
