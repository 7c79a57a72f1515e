// The IMAP folder commands of tolvane-probe, run as a separate program on
// an installation: modified UTF-7 both ways, flag names, INBOX and the
// spam folder name from the installation's spam.dat, shared folder paths
// and rights (also repeated, answered from the kept files), and bad use.
#include <filesystem>
#include <string>
#include <vector>

#include "DomainTestSupport.h"
#include "core/AccountUnit.h"
#include "core/IMAPFolderUnit.h"
#include "support/AccountTestSupport.h"
#include "support/ToolSupport.h"

namespace {

using namespace domaintest;
using testsupport::RunBuiltTool;
using testsupport::ToolResult;

// Each test lays out an installation in a temporary folder, writes the settings files it needs
// there, runs the probe on it and compares exit code and output with fixed text. Probe starts the
// program and Out adds the check that it succeeded. The child shares no memory with the test, so
// accounts, spam.dat, sharedimap.dat and acl.dat must be on disk before the call that depends on
// them.
class IMAPProbe : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    Install({"a.test"});
    // A fatal failure in SetUp makes gtest skip the test body, so an unbuilt probe gives this one
    // message, not a failure for each command.
    ASSERT_TRUE(fs::exists(testsupport::BuildDir() + "/bin/tolvane-probe")) << "build tolvane-probe first";
  }
  void TearDown() override {
    ClearAccountStateForTest();
    ClearSharedFolderCachesForTest();
    DomainStoreTest::TearDown();
  }
  ToolResult Probe(const std::vector<std::string>& args) {
    // The installation's path must come first, ahead of the command and its arguments.
    std::vector<std::string> all = {dir.path()};
    all.insert(all.end(), args.begin(), args.end());
    return RunBuiltTool("tolvane-probe", all);
  }
  std::string Out(const std::vector<std::string>& args) {
    const ToolResult r = Probe(args);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
    // output is still compared.
    EXPECT_EQ(r.code, 0) << testsupport::Joined(args) << r.err;
    return r.out;
  }
};

TEST_F(IMAPProbe, ModifiedUtf7AndFlags) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"&", "&-"},
      {"\xC3\xA9t\xC3\xA9", "&AOk-t&AOk-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Out({"mutf7", "encode", c.text}), std::string(c.encoded) + "\n");
    EXPECT_EQ(Out({"mutf7", "decode", c.encoded}), std::string(c.text) + "\n");
  }
  // Without the closing "-" the run is not decoded and stays as typed.
  EXPECT_EQ(Out({"mutf7", "decode", "&AOk"}), "&AOk\n");
  EXPECT_EQ(Out({"mutf7", "decode", "caf\xC3\xA9"}), "caf\xC3\xA9\n") << "8-bit text is Windows-1252";
  // \Seen is 2 and \Deleted is 32, which makes 34; case is ignored and the unknown word adds
  // nothing.
  EXPECT_EQ(Out({"imap-flags", "\\SEEN \\Deleted unknown"}), "34\n");
  EXPECT_EQ(Out({"imap-flags", ""}), "0\n");
}

TEST_F(IMAPProbe, InboxAndSpamNames) {
  EXPECT_EQ(Out({"inbox-name", "inbox.Sub", ".", "--upper"}), "INBOX.Sub\n");
  EXPECT_EQ(Out({"inbox-name", "INBOX", "/"}), "inbox\n");
  // Letters follow "inbox" here, not the separator, so this is an ordinary folder name.
  EXPECT_EQ(Out({"inbox-name", "inboxes", ".", "--upper"}), "inboxes\n");
  EXPECT_EQ(Out({"inbox-name", "SPAM", ".", "--spam"}), "~spam\n") << "the initial name";
  dir.Put("spam/spam.dat", "SpamIMAPFolder=Pourriel \xC3\xA0 trier\r\n");
  // "&AOA-" is U+00E0, so this matches the name in spam.dat, case aside.
  EXPECT_EQ(Out({"inbox-name", "pourriel &AOA- trier", ".", "--spam"}), "~spam\n");
  // The configured name replaces the initial one, so "Spam" is now an ordinary folder.
  EXPECT_EQ(Out({"inbox-name", "Spam", ".", "--spam", "--upper"}), "Spam\n");
  EXPECT_EQ(Out({"inbox-name", "Pourriel &AOA- trier", "."}), "Pourriel &AOA- trier\n");
}

TEST_F(IMAPProbe, SharedPathsAndRights) {
  TUserSettings john = accounttest::User("john", "pw", "john");
  TUserSettings::User::kMailboxPath.Set(john.bytes, "a.test\\john\\");
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("a.test", john.bytes, index));
  // The shared name Proj stands for the folder Projects in john's mailbox, so proj/Sub leads to
  // Projects/Sub.
  dir.Put("config/sharedimap.dat", "john@a.test\\Projects;Proj\r\n");
  dir.Put("mail/a.test/john/acl.dat", "mary@a.test,proj=lrswi\r\nanyone,*=l\r\n");

  EXPECT_EQ(Out({"shared-path", "proj/Sub"}), dir.Sys("mail/a.test/john/Projects/Sub/") + "\n");
  EXPECT_EQ(Out({"shared-rights", "Proj/Sub", "mary@a.test"}), "1 lrswi\n");
  // Only "anyone,*=l" applies to this user: the rights come back, but the leading 0 says no rule
  // named the folder.
  EXPECT_EQ(Out({"shared-rights", "Proj", "x@b.test"}), "0 l\n");
  EXPECT_EQ(Out({"shared-rights", "Proj", "mary@a.test", "--repeat", "500"}), "1 lrswi\n");
  // A name that climbs with ".." is refused with code 1, apart from the 2 of bad use.
  const ToolResult none = Probe({"shared-path", "Proj/../../x"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("not a shared folder"), std::string::npos);
  // For rights, an unshared name is an answer (0 and no rights), not an error: Out still expects
  // code 0.
  EXPECT_EQ(Out({"shared-rights", "Other", "mary@a.test"}), "0 \n");
}

TEST_F(IMAPProbe, BadUse) {
  // Missing arguments, an unknown direction or option, a separator of two characters, and a repeat
  // count that is absent or zero.
  const std::vector<std::vector<std::string>> badUse = {
      {"mutf7", "encode"},
      {"mutf7", "sideways", "x"},
      {"imap-flags"},
      {"inbox-name", "inbox", ".."},
      {"inbox-name", "inbox", ".", "--lower"},
      {"shared-rights", "x", "y", "--repeat"},
      {"shared-rights", "x", "y", "--repeat", "0"},
      {"shared-rights", "x", "y", "--again", "3"},
  };
  for (const auto& args : badUse) {
    const ToolResult r = Probe(args);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(args);
    EXPECT_EQ(r.out, "") << testsupport::Joined(args);
  }
}

}  // namespace
