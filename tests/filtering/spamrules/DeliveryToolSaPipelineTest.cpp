// The rule stage inside the filter pipeline: rule files in the spam
// folder's rules/ score the message, mark it (SpamAssassinReporting) and the
// antispam check tags it as spam.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

namespace fs = std::filesystem;

// Sends a message through the whole pipeline command and inspects the file it stores. Pipeline
// writes the message into the work folder and runs the tool with that folder's mail/ as the
// target, and Stored then lists the .tmp files found below it. The two share only the work folder,
// so whatever one run stores is still there for the next unless the test removes it.
class DeliveryToolSaPipeline : public deliverytest::DeliveryToolTest {
protected:
  testsupport::ToolResult Pipeline(const std::string& name, const std::string& body) {
    work.Put(name, "From: <ann@far.test>\r\nTo: <joe@local.test>\r\nSubject: s\r\n\r\n" + body + "\r\n");
    return Run({"--set", "23=" + work.Sys("mail/"), "--ctx", "file=" + work.Sys(name), "--ctx",
                "sender=<ann@far.test>", "--ctx", "rcpts=<joe@local.test>", "--set", "253=1", "pipeline"});
  }
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    // The folder may not exist before something is stored, and the iterator would throw on a
    // missing one.
    if (fs::exists(work.Lx("mail")))
      for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
        if (e.is_regular_file() && e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-sa-pipeline"};
};

TEST_F(DeliveryToolSaPipeline, RuleFilesScoreMarkAndTag) {
  AddJoe();
  install_.Put("spam/spam.dat", "SpamAssassinReporting=1\r\nSpamBayesian=0\r\n");
  // The pattern ignores case, so "PRIZE" in the body matches. Its 4 points exceed the required 3
  // set in local.cf.
  install_.Put("spam/rules/20_words.cf", "body WORD_PRIZE /\\bprize\\b/i\nscore WORD_PRIZE 4\n");
  install_.Put("spam/rules/local.cf", "use_bayes 0\nrequired_hits 3\nadd_header all Rules _YESNO_ _TESTS_\n");
  fs::create_directories(deliverytest::LinuxForm(ConfigText(22)));

  testsupport::ToolResult t = Pipeline("spam.eml", "You won a PRIZE");
  // The spam message gets the same result as the ham below: it is tagged and stored, not refused.
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;
  // ASSERT, because indexing an empty list below would be undefined.
  ASSERT_EQ(Stored().size(), 1u);
  std::string text = testsupport::ReadWholeFile(Stored()[0]);
  EXPECT_NE(text.find("Subject: [Spam] s\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Spam-Rules: Yes WORD_PRIZE"), std::string::npos) << text;
  // Without this the second run would leave two files, and the check for exactly one would fail.
  fs::remove(Stored()[0]);

  t = Pipeline("ham.eml", "Lunch at noon");
  EXPECT_EQ(t.out, "1\ncode=0\nreply=\n") << t.err;
  ASSERT_EQ(Stored().size(), 1u);
  text = testsupport::ReadWholeFile(Stored()[0]);
  // A tagged subject has "[Spam]" right after the colon and blank, so this text cannot match it.
  EXPECT_NE(text.find("Subject: s\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Spam-Rules: No "), std::string::npos) << text;  // the engine's own points show as OTHER
  EXPECT_EQ(text.find("WORD_PRIZE"), std::string::npos);
}

}  // namespace
