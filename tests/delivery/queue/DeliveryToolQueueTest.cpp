// tolvane-delivery's commands on outgoing queue files, each run once on a
// real installation: a placement with its files, the recipients per file,
// the deferred date, a source route, a retry name, a queue count and a
// forced dial-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_queue_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;

using deliverytest::LinuxForm;

// GoogleTest builds a new fixture object for each test, so each gets its own work folder and the
// queue files put there by one test cannot change the counts of another.
class DeliveryToolQueue : public deliverytest::DeliveryToolTest {
protected:
  testsupport::TempDir work{"tolvane-dtool-queue"};
};

TEST_F(DeliveryToolQueue, PlacementWritesOneFileADomain) {
  work.Put("m.eml", "Deferred-Delivery: Mon, 3 Feb 25 10:30:00 +0100\r\nSubject: s\r\n\r\nbody\r\n");
  const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<ann@example.test>", "--set",
                            "41=1", "queue", "<a@x.test>;<b@y.test>;<c@x.test>;", "--override", "o@example.test"});
  ASSERT_EQ(t.code, 0) << t.err;
  std::vector<std::string> lines;
  // Splits the output after each newline; the position moves to end + 1, so the loop relies on the
  // last line ending in a newline too.
  for (size_t at = 0; at < t.out.size();) {
    const size_t end = t.out.find('\n', at);
    lines.push_back(t.out.substr(at, end - at));
    at = end + 1;
  }
  // One result line, then a file name for each domain: three recipients in two domains give 1 + 2
  // lines.
  ASSERT_EQ(lines.size(), 3u) << t.out;
  EXPECT_EQ(lines[0], "1");
  // a and c share x.test and so one file, although b stands between them in the list. The envelope
  // lines go on top and the message follows unchanged.
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(lines[1])),
            "From: <ann@example.test>\r\nTo: <a@x.test>\r\nTo: <c@x.test>\r\nDeferred-Delivery: Mon, 3 Feb 25 "
            "10:30:00 +0100\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 4), ".tmp");

  // Reads m.eml a second time, so the queue run above must leave it in place. The two-digit year
  // 25 comes out as 2025.
  const ToolResult deferred = Run({"--ctx", "file=" + work.Sys("m.eml"), "deferred"});
  EXPECT_EQ(deferred.out, "2025-02-03 10:30:00\n") << deferred.err;
}

TEST_F(DeliveryToolQueue, SmallCommands) {
  EXPECT_EQ(Run({"--set", "421=3", "per-file", "x.test"}).out, "3\n");
  EXPECT_EQ(Run({"source-route", "<@relay:user@domain>"}).out, "1 relay <user@domain>\n");

  // The expected name holds the date as a packed DOS number, computed here from the same date the
  // command gets as text.
  platform::DateParts p;
  p.year = 2025, p.month = 2, p.day = 3, p.hour = 10, p.minute = 30;
  platform::TDateTime when = 0;
  ASSERT_TRUE(platform::TryEncodeDateTime(p, when));
  const ToolResult schedule = Run({"schedule", "\\q\\x1-123_1.tmp", "2", "2025-02-03 10:30:00", "--keep-folder"});
  EXPECT_EQ(schedule.out, "\\q\\x1-" + std::to_string(platform::DateTimeToDos(when)) + "_2.tmp\n") << schedule.err;

  work.Put("queue/a.tmp", "");
  work.Put("queue/b.tmp", "");
  // Two files lie in the folder, yet --first answers 1: it tells that something is queued, not how
  // much.
  EXPECT_EQ(Run({"count-queue", work.Sys("queue/"), "--first"}).out, "1\n");
  // No Control service runs: the request is made and dropped.
  EXPECT_EQ(Run({"dialup", "--force"}).out, "1\n");
}

}  // namespace delivery_tool_queue_test
