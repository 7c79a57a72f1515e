// tolvane-delivery's commands on the fixed antispam tests, run on a real
// installation whose spam.dat switches the tests: the HTML and body tests
// on a message, the sender tests and the port-25 probe against loopback
// listeners, the edit distance and the normalisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_antispam_tests_test {

using deliverytest::WithoutLineEnd;
using testsupport::ToolResult;

class DeliveryToolAntispamTests : public deliverytest::DeliveryToolTest {
protected:
  void PutSpamSettings(const std::string& lines) {
    std::filesystem::create_directories(InstallArg() + "/spam");
    std::ofstream(InstallArg() + "/spam/spam.dat", std::ios::binary) << lines;
  }
  testsupport::TempDir work{"tolvane-dtool-antispam"};
};

// An HTML-only message with an unquoted external image and one Received.
constexpr char kHTMLOnly[] =
    "Received: from relay.example by mx.example\r\n"
    "From: a@example.com\r\nTo: joe@local.test\r\nSubject: Offer\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n\r\n"
    "<HTML><BODY>Great PRIZES<IMG SRC=http://pics.example/a.png></BODY></HTML>\r\n";

TEST_F(DeliveryToolAntispamTests, HTMLTestsReadTheirSettings) {
  // Points with "," and ".", a keyword list read lower-cased, the script test
  // off by "yes" (only 1 is on).
  PutSpamSettings(
      "SpamHTMLEqualScore=2,5\r\nSpamHTMLExternalURLScore=0.25\r\nSpamReceivedHeaderScore=1\r\n"
      "SpamHTMLScript=yes\r\nSpamBList=1abc\r\nBlockKeywords=Prize;zzz\r\nBlockKeywordScore=3\r\n");
  work.Put("m.eml", kHTMLOnly);
  const ToolResult r = Run({"--ctx", "file=" + work.Sys("m.eml"), "html-tests", "1", "0", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // HTML only 250, external image 25, one Received 100, keyword 300.
  EXPECT_EQ(r.out, "1\nscore=675\ndetails=" + std::to_string(0x1 | 0x2 | 0x20 | 0x100) + "\n");
}

TEST_F(DeliveryToolAntispamTests, SenderTestsAndProbe) {
  testsupport::Listener accepting;
  const std::string closed = std::to_string(testsupport::FreePort());
  PutSpamSettings("SpamRemoteSMTP=1\r\nSpamRemoteSMTPScore=2\r\nSpamRemoteSMTPConnectTimeout=200\r\n");
  ToolResult r = Run({"--ctx", "peer=127.0.0.1", "sender-tests", "--probe-port", closed});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "score=200\nreasons=4096\n");
  r = Run({"--ctx", "peer=127.0.0.1", "sender-tests", "--probe-port", std::to_string(accepting.port)});
  EXPECT_EQ(r.out, "score=0\nreasons=0\n");
  r = Run({"smtp-probe", "127.0.0.1", "--probe-port", closed});
  EXPECT_EQ(r.out, "0\n");
  r = Run({"smtp-probe", "", "--probe-port", "70000"});
  EXPECT_EQ(r.code, 2);  // a port out of range is bad use
}

TEST_F(DeliveryToolAntispamTests, DistanceAndNormalisation) {
  ToolResult r = Run({"levenshtein", "flaw", "lawn"});
  EXPECT_EQ(WithoutLineEnd(r.out), "2");
  r = Run({"normalize", "I am a  Test, 42 x ok", "--strict"});
  EXPECT_EQ(WithoutLineEnd(r.out), "am test ok");
}

}  // namespace delivery_tool_antispam_tests_test
