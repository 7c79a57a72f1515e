// tolvane-delivery's commands of executable accounts on a real
// installation: the filter libraries of this build through filter-lib, a
// URL of a Python HTTP server through filter-url, and an executable account
// reached through the dispatch of a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "delivery/DeliveryToolSupport.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_executable_test {

using testsupport::ReadWholeFile;
using testsupport::ToolResult;

class DeliveryToolExecutable : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("msg.eml", "From: bob@remote.test\r\nSubject: tilde~ & more\r\n\r\nbody\r\n");
    setenv("TOLVANE_FILTER_DUMP", work.Lx("dump.txt").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TOLVANE_FILTER_DUMP");
    unsetenv("TOLVANE_FILTER_ROW");
    DeliveryToolTest::TearDown();
  }
  std::vector<std::string> Ctx() const {
    return {"--ctx", "file=" + work.Sys("msg.eml"), "--ctx", "sender=<bob@remote.test>", "--ctx",
            "rcpts=<x@local.test>;"};
  }
  testsupport::TempDir work{"tolvane-dtool-exec"};
};

TEST_F(DeliveryToolExecutable, FilterLibrariesAnswerThroughTheirEntryPoints) {
  const std::string fakes = testsupport::BuildDir() + "/fakes/";
  setenv("TOLVANE_FILTER_ROW", "1", 1);
  std::vector<std::string> args = Ctx();
  args.insert(args.end(), {"filter-lib", fakes + "filterboth.dll", "--cdecl"});
  ToolResult both = Run(args);
  EXPECT_EQ(both.out, "called=1\nverdict=1\n") << both.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("dump.txt")).substr(0, 14), "extended 1024\n");
  // A library without the entry points is not called.
  args = Ctx();
  args.insert(args.end(), {"filter-lib", fakes + "notdb.dll"});
  ToolResult none = Run(args);
  EXPECT_EQ(none.out, "called=0\nverdict=0\n") << none.err;
}

TEST_F(DeliveryToolExecutable, FilterUrlFetchesWithEncodedValues) {
  testsupport::PythonPeer peer(testsupport::kRecordingHttpScript);
  ASSERT_TRUE(peer.Start({work.Lx("paths.txt")}));
  std::vector<std::string> args = Ctx();
  args.insert(args.end(),
              {"filter-url", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/f?s=%%subject%%", "--no-includes"});
  ToolResult t = Run(args);
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(ReadWholeFile(work.Lx("paths.txt")), "/f?s=tilde%7E%20%26%20more\n");
}

}  // namespace delivery_tool_executable_test
