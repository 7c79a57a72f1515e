// tolvane-delivery regex and regex-compile: the binding of lib/regex.so as
// the tool finds it (beside the library, ../lib), and without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"

namespace {

using DeliveryToolRegex = deliverytest::DeliveryToolTest;

TEST_F(DeliveryToolRegex, MatchesTextFromArgumentOrStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"regex", "256", "^Subj"}, "Subject: x\n", "1\n"},
      {{"regex", "256", "^x$"}, "Subject: y\nx\n", "0\n"},
      {{"regex", "260", "^x$"}, "Subject: y\nx\n", "1\n"},
      {{"regex", "257", "FREE", "free offer"}, "", "1\n"},
      {{"regex", "256", "FREE", "free offer"}, "", "0\n"},
      {{"regex", "264", "a.b", "a\nb"}, "", "1\n"},
      {{"regex", "256", "(", "("}, "", "0\n"},
      {{"regex-compile", "256", "a(b|c)*"}, "", "ok\n"},
      {{"regex-compile", "0", "a(b|c"}, "", "refused\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> all = {InstallArg()};
    all.insert(all.end(), c.args.begin(), c.args.end());
    const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-delivery", all, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testsupport::Joined(c.args);
  }
}

TEST_F(DeliveryToolRegex, WithoutTheLibraryNothingCompilesOrMatches) {
  testsupport::ToolResult r = Run({"--missing", "regex.dll", "regex", "256", "a", "a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "0\n");
  r = Run({"--missing", "regex.dll", "regex-compile", "256", "a"});
  EXPECT_EQ(r.out, "refused\n");
  // Another library missing leaves the binding alone.
  r = Run({"--missing", "db.dll", "regex", "256", "a", "a"});
  EXPECT_EQ(r.out, "1\n");
}

// The installation folder is searched before the folder beside the
// library; a file there without recomp, regexec, regexec_ex, regexec_bounded
// and regfree is passed over.
TEST_F(DeliveryToolRegex, InstallationFolderFirstIncompleteLibrariesPassedOver) {
  const std::string fakes = testsupport::BuildDir() + "/fakes/";
  const std::string target = InstallArg() + "/regex.so";
  std::filesystem::copy_file(fakes + "regexalways.so", target);
  testsupport::ToolResult r = Run({"regex", "256", "^never$", "text"});
  EXPECT_EQ(r.out, "1\n") << r.err;  // the stand-in answers
  std::filesystem::copy_file(fakes + "regexpartial.so", target, std::filesystem::copy_options::overwrite_existing);
  r = Run({"regex", "256", "^never$", "text"});
  EXPECT_EQ(r.out, "0\n") << r.err;  // passed over: lib/regex.so answers
  r = Run({"regex", "256", "^text$", "text"});
  EXPECT_EQ(r.out, "1\n") << r.err;
}

TEST_F(DeliveryToolRegex, BadUse) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"regex", "x1", "a", "a"}, {"regex", "256"},
                                             {"regex-compile", "", "a"}, {"regex-compile", "1", "a", "b"}}) {
    const testsupport::ToolResult r = Run(args);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(args);
    EXPECT_EQ(r.out, "") << testsupport::Joined(args);
  }
}

}  // namespace
