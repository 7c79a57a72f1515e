// tolvane-delivery's incoming-queue commands: spool, queue-local and drain
// on an installation, the workers delivering directly (--direct).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DeliveryToolSupport.h"
#include "core/CommandUnit.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_incoming_queue_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ToolResult;

class DeliveryToolIncomingQueue : public deliverytest::DeliveryToolTest {
protected:
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LinuxForm(folder), ec))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The "To: " lines of the outgoing queue files.
  static std::vector<std::string> QueuedTo() {
    std::vector<std::string> out;
    for (const std::string& n : Files(GetOutgoingQueueDir())) {
      const std::string text = testsupport::ReadWholeFile(LinuxForm(GetOutgoingQueueDir()) + "/" + n);
      const size_t at = text.find("To: ");
      if (at != std::string::npos) out.push_back(text.substr(at + 4, text.find("\r\n", at) - at - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-iqueue"};
};

// With no worker allowed (458 = -1) the messages wait: spool moves the
// file and resets the context, queue-local copies it with a new list and a
// depth raised for the spool only, depth 32 is dropped; a drain then
// delivers both and leaves the queue folder empty.
TEST_F(DeliveryToolIncomingQueue, SpoolQueueLocalAndDrain) {
  work.Put("a.eml", "Subject: a\r\n\r\na\r\n");
  work.Put("b.eml", "Subject: b\r\n\r\nb\r\n");
  const std::vector<std::string> ctx = {"--set", "458=-1", "--ctx", "sender=<ann@far.test>", "--ctx", "state=4"};
  auto with = [&](std::vector<std::string> args) {
    std::vector<std::string> all = ctx;
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  };
  const ToolResult s = with({"--ctx", "file=" + work.Sys("a.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx",
                             "depth=31", "--dump", "spool", "--move", "--reset"});
  EXPECT_EQ(s.out.substr(0, 2), "1\n") << s.err;
  EXPECT_NE(s.out.find("\nstate=0\n"), std::string::npos) << s.out;
  EXPECT_FALSE(fs::exists(work.Lx("a.eml")));

  const ToolResult q = with({"--ctx", "file=" + work.Sys("b.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx",
                             "depth=5", "--dump", "queue-local", "kim@far.test"});
  EXPECT_EQ(q.out.substr(0, 2), "1\n") << q.err;
  EXPECT_NE(q.out.find("\ndepth=5\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\nstate=4\n"), std::string::npos) << q.out;
  EXPECT_TRUE(fs::exists(work.Lx("b.eml")));

  const ToolResult dropped =
      with({"--ctx", "file=" + work.Sys("b.eml"), "--ctx", "rcpts=<bob@far.test>;", "--ctx", "depth=31",
            "queue-local", "--move"});
  EXPECT_EQ(dropped.out, "0\n") << dropped.err;
  EXPECT_FALSE(fs::exists(work.Lx("b.eml")));

  std::vector<std::string> waiting = Files(GetIncomingQueueDir());
  EXPECT_EQ(waiting.size(), 4u);  // two messages, two envelopes
  const ToolResult d = Run({"drain", "--direct"});
  EXPECT_EQ(d.out, "0\n") << d.err;
  EXPECT_TRUE(Files(GetIncomingQueueDir()).empty());
  EXPECT_EQ(QueuedTo(), (std::vector<std::string>{"<bob@far.test>", "<kim@far.test>"}));
}

}  // namespace delivery_tool_incoming_queue_test
