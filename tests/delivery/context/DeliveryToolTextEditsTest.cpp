// tolvane-delivery's commands on header and footer texts, each run on a
// real installation: the rewrite with the input deleted, and the tags.dat
// of the sender's domain with a mask that takes one direction only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_text_edits_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::WithoutLineEnd;
using testsupport::ToolResult;

// Runs the commands that put header and footer texts into a message file and reads back the file
// they name. SetUp places the two texts in the installation's config folder, where the commands
// look them up by bare file name. A command prints the path of the resulting message, and that
// path has to be used from then on, because the input may be gone.
class DeliveryToolTextEdits : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    config = InstallArg() + "/config/";
    std::ofstream(config + "head.txt", std::ios::binary) << "Top text\n";
    // The texts use bare line feeds and the footer has a lone "." line, so the CR LF ends and the
    // doubled dot in the result must come from the tool.
    std::ofstream(config + "foot.txt", std::ios::binary) << "Bottom text\n.\n";
  }
  std::string config;
  testsupport::TempDir work{"tolvane-dtool-textedits"};
};

constexpr char kMessage[] = "From: joe@local.test\r\nSubject: s\r\n\r\nbody\r\n";

TEST_F(DeliveryToolTextEdits, HeaderFooterWritesTheTextsAndDeletesTheInput) {
  work.Put("m.eml", kMessage);
  const ToolResult r = Run({"header-footer", work.Sys("m.eml"), "head.txt", "foot.txt", "--delete"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string result = WithoutLineEnd(r.out);
  // The result lies in the folder that setting 22 names, not beside the input.
  EXPECT_EQ(result.rfind(ConfigText(22), 0), 0u) << result;
  EXPECT_FALSE(fs::exists(work.Lx("m.eml")));
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(result)),
            "From: joe@local.test\r\nSubject: s\r\n\r\nTop text\r\nbody\r\nBottom text\r\n..\r\n");
}

TEST_F(DeliveryToolTextEdits, DomainTagsFollowTheDirectionMask) {
  fs::create_directories(config + "local.test");
  // The first line names the header text and the fifth holds the mask; the three lines between are
  // empty, so no footer is added.
  std::ofstream(config + "local.test/tags.dat", std::ios::binary) << "head.txt\r\n\r\n\r\n\r\n2\r\n";
  // Mask 2: a local sender and a remote recipient.
  work.Put("out.eml", kMessage);
  // One remote recipient is enough for the mask, even when a local one stands before it.
  const ToolResult out = Run({"--ctx", "sender=<joe@local.test>", "--ctx", "rcpts=<a@local.test>;<b@remote.test>;",
                              "domain-tags", work.Sys("out.eml")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_FALSE(fs::exists(work.Lx("out.eml")));
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(WithoutLineEnd(out.out))),
            "From: joe@local.test\r\nSubject: s\r\n\r\nTop text\r\nbody\r\n");

  work.Put("in.eml", kMessage);
  const ToolResult in =
      Run({"--ctx", "sender=<joe@local.test>", "--ctx", "rcpts=<a@local.test>;", "domain-tags", work.Sys("in.eml")});
  ASSERT_EQ(in.code, 0) << in.err;
  // With local recipients only, the printed path is the input's own and the file stays untouched.
  EXPECT_EQ(WithoutLineEnd(in.out), work.Sys("in.eml"));
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("in.eml")), kMessage);
}

}  // namespace delivery_tool_text_edits_test
