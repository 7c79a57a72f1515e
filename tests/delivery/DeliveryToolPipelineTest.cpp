// tolvane-delivery's pipeline command on a real installation with its stage
// doubles: a refusal with its reply, an accepted message stored with a
// custom reply, a static filter that a bypass list switches off, bad use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_pipeline_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;

class DeliveryToolPipeline : public deliverytest::DeliveryToolTest {
protected:
  // The context options of a message from ann@far.test to joe@local.test.
  std::vector<std::string> Message(const std::string& name) {
    work.Put(name, "From: <ann@far.test>\r\nTo: <joe@local.test>\r\nSubject: s\r\n\r\nbody\r\n");
    return {"--set", "23=" + work.Sys("mail/"), "--ctx",  "file=" + work.Sys(name),
            "--ctx", "sender=<ann@far.test>",   "--ctx", "rcpts=<joe@local.test>"};
  }
  ToolResult RunPipeline(std::vector<std::string> args, const std::vector<std::string>& command) {
    args.push_back("pipeline");
    args.insert(args.end(), command.begin(), command.end());
    return Run(args);
  }
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    if (fs::exists(work.Lx("mail")))
      for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
        if (e.is_regular_file() && e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-pipeline"};
};

TEST_F(DeliveryToolPipeline, RefusalAndAcceptance) {
  AddJoe();
  ToolResult t = RunPipeline(Message("v.eml"), {"--report", "--stage", "virus=Eicar-Test", "--stage", "rules=pass:R"});
  EXPECT_EQ(t.out, "0\ncode=4\nreply=554 5.7.1 Message cannot be accepted, virus found 'Eicar-Test'\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("v.eml")));
  EXPECT_TRUE(Stored().empty());

  // The title of rules that let the message pass overwrites the custom
  // reply and reaches the result.
  t = RunPipeline(Message("a.eml"), {"--stage", "content=custom:250 2.0.0 kept", "--stage", "rules=pass:Rule A"});
  EXPECT_EQ(t.out, "1\ncode=0\nreply=Rule A\n") << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("a.eml")));
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(DeliveryToolPipeline, StaticFilterAndItsBypassList) {
  ToolResult t = RunPipeline(Message("s.eml"), {"--stage", "static=7:550 blocked %%sender%%"});
  EXPECT_EQ(t.out, "0\ncode=5\nreply=550 blocked <ann@far.test>\n") << t.err;

  install_.Put("config/staticbypass.dat", "ann@far.test\r\n");
  t = RunPipeline(Message("b.eml"), {"--reset", "--stage", "static=7:550 blocked"});
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;

  t = RunPipeline(Message("c.eml"), {"--stage", "rules=maybe"});
  EXPECT_EQ(t.code, 2);
  EXPECT_NE(t.err.find("unknown stage double rules=maybe"), std::string::npos) << t.err;
  EXPECT_TRUE(fs::exists(work.Lx("c.eml"))) << "bad use runs nothing";
}

}  // namespace delivery_tool_pipeline_test
