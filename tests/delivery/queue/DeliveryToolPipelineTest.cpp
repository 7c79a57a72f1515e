// tolvane-delivery's pipeline command on a real installation with its stage
// doubles: a refusal with its reply, an accepted message stored with a
// custom reply, a static filter that a bypass list switches off, bad use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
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

// The antispam stage and its finalization, switched on by setting 253, with
// the rule run answering a fixed number of points: a spam score tags the
// stored message's Subject, a refusing score drops it, a bypass list keeps
// it untouched.
TEST_F(DeliveryToolPipeline, AntispamStageTagsRefusesAndBypasses) {
  AddJoe();
  install_.Put("spam/spam.dat", "SpamAssassinMarked=1\r\nSpamBayesian=0\r\n");
  // The Subject is rewritten in the temporary folder.
  fs::create_directories(deliverytest::LinuxForm(ConfigText(22)));
  const auto subjectOf = [](const std::string& file) {
    const std::string text = testsupport::ReadWholeFile(file);
    const size_t at = text.find("Subject: ");
    return at == std::string::npos ? std::string() : text.substr(at + 9, text.find("\r\n", at) - at - 9);
  };
  const auto antispamOn = [this](const std::string& name) {
    std::vector<std::string> args = Message(name);
    args.insert(args.end(), {"--set", "253=1"});
    return args;
  };

  ToolResult t = RunPipeline(antispamOn("spam.eml"), {"--stage", "sa=4"});
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(subjectOf(Stored()[0]), "[Spam] s");
  fs::remove(Stored()[0]);

  // With setting 253 off the same score is never computed.
  std::vector<std::string> off = Message("off.eml");
  off.insert(off.end(), {"--set", "253=0"});
  t = RunPipeline(off, {"--stage", "sa=4"});
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(subjectOf(Stored()[0]), "s");
  fs::remove(Stored()[0]);

  // A refusing score with one recipient drops the message for good.
  t = RunPipeline(antispamOn("refuse.eml"), {"--stage", "sa=12"});
  EXPECT_TRUE(Stored().empty()) << t.out << t.err;
  EXPECT_FALSE(fs::exists(work.Lx("refuse.eml")));

  // With SpamRefuse the sender hears of it.
  install_.Put("spam/spam.dat", "SpamAssassinMarked=1\r\nSpamBayesian=0\r\nSpamRefuse=1\r\n");
  t = RunPipeline(antispamOn("refuse2.eml"), {"--stage", "sa=12"});
  EXPECT_EQ(t.out.substr(0, 2), "0\n") << t.out << t.err;
  EXPECT_TRUE(Stored().empty());

  // The sender on the bypass list: no score, no tag.
  install_.Put("spam/spambypass.dat", "ann@far.test\r\n");
  t = RunPipeline(antispamOn("bypass.eml"), {"--stage", "sa=12"});
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(subjectOf(Stored()[0]), "s");
}


// The real rules stage in the pipeline: a server rule refusing, a deletion
// that stores nothing, an account rule that lets it pass, and a passing
// rule with a title.
TEST_F(DeliveryToolPipeline, RealRulesRefuseDiscardAndPass) {
  AddJoe([](TUserSettings& u) { TUserSettings::kRulesNumber.Set(u.bytes, 4); });
  struct Row {
    std::string server, account, out;
    size_t stored;
  };
  const std::vector<Row> rows = {
      {"0(T=No%20mail%20from%20far):far.test\n", "",
       "0\ncode=6\nreply=554 5.7.1 Message cannot be accepted, rules rejection\n", 0},
      {"2:S~ann@\n", "", "1\ncode=0\nreply=\n", 0},
      {"1:nobody.test\n", "4(O=Filed):*~\n", "1\ncode=0\nreply=\n", 1},
      {"1(T=Welcome):far.test\n", "", "1\ncode=0\nreply=\n", 1},
  };
  for (const Row& row : rows) {
    install_.Put("config/filter.dat", row.server);
    install_.Put("config/antispam/00004.dat", row.account);
    std::vector<std::string> args = Message("r.eml");
    args.insert(args.end(), {"--set", "142=1"});
    const ToolResult t = RunPipeline(args, {});
    EXPECT_EQ(t.out, row.out) << row.server << t.err;
    EXPECT_EQ(Stored().size(), row.stored) << row.server;
    for (const std::string& f : Stored()) fs::remove(f);
  }
}
}  // namespace delivery_tool_pipeline_test
