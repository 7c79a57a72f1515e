// tolvane-delivery's forwarding commands, each run once or twice on a real
// installation: the redirect users of a domain, a folder and address list
// with the folder copy and the queue file, a forward list with the sender
// override, and the routing of an unknown recipient.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/DomainUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_forward_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

class DeliveryToolForward : public deliverytest::DeliveryToolTest {
protected:
  // The files below a folder of the work area (the mail root here) (folder size records left
  // out), with their paths.
  std::vector<std::string> Files(const std::string& rel) const {
    std::vector<std::string> out;
    if (!fs::exists(work.Lx(rel))) return out;
    for (const auto& e : fs::recursive_directory_iterator(work.Lx(rel)))
      if (e.is_regular_file() && e.path().filename() != "size.dat") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The outgoing queue files of the installation.
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().parent_path().filename() == "_outgoing") out.push_back(e.path().string());
    return out;
  }
  testsupport::TempDir work{"tolvane-dtool-forward"};
};

TEST_F(DeliveryToolForward, RedirectedUsersAndUnknownRecipients) {
  TDomainSettings d;
  TDomainSettings::kRedirectUsers.Set(d.bytes, "bob;ann");
  TDomainSettings::kRedirectAddress.Set(d.bytes, "boss@local.test");
  TDomainSettings::kUnknownAction.Set(d.bytes, 2);
  ASSERT_EQ(AddDomain("redir.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  EXPECT_EQ(Run({"redirected", "redir.test", "ANN"}).out, "1\n");
  const ToolResult t = Run({"redirected", "redir.test", "carl"});
  EXPECT_EQ(t.out, "0\n") << t.err;
  // A domain without a record, without a catch-all: dropped, handled.
  const ToolResult u = Run({"--ctx", "file=" + work.Sys("none.eml"), "unknown", "nobody", "nowhere.test"});
  EXPECT_EQ(u.out, "1\n") << u.err;
}

TEST_F(DeliveryToolForward, CopyAndForwardLists) {
  const std::string message = "From: a@far.test\r\nSubject: s\r\n\r\nbody\r\n";
  work.Put("m.eml", message);
  const std::vector<std::string> context = {"--set", "23=" + work.Sys("mail/"), "--ctx", "file=" + work.Sys("m.eml"),
                                            "--ctx", "sender=<a@far.test>"};
  std::vector<std::string> args = context;
  for (const char* a : {"copy", "box\\in; <x@remote.test>;sub\\..\\..\\out\\", "--type", "2"}) args.push_back(a);
  ToolResult t = Run(args);
  EXPECT_EQ(t.out, "1\n") << t.err;
  const std::vector<std::string> copies = Files("mail/box/in");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].substr(copies[0].size() - 5), ".imap");
  EXPECT_EQ(ReadWholeFile(copies[0]), message);
  EXPECT_TRUE(Files("out").empty());
  std::vector<std::string> queued = QueueFiles();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(ReadWholeFile(queued[0]).find("\r\nTo: <x@remote.test>\r\n"), std::string::npos);
  fs::remove(queued[0]);

  args = context;
  for (const char* a : {"forward", "y@remote.test;", "--override", "<owner@local.test>", "--direct"})
    args.push_back(a);
  t = Run(args);
  EXPECT_EQ(t.out, "1\n") << t.err;
  queued = QueueFiles();
  ASSERT_EQ(queued.size(), 1u);
  const std::string text = ReadWholeFile(queued[0]);
  EXPECT_EQ(text.rfind("From: <owner@local.test>\r\nTo: <y@remote.test>\r\n", 0), 0u) << text;
}

// A forward list is split into its items before anything is expanded: a
// message value fills one item with the one address parsed from it, or the
// item is left out; an item a value filled is mail only, never a text
// message. The administrator's own "sms:" item still goes to the gateway.
TEST_F(DeliveryToolForward, ValuesFillOneItemAndNeverReachTheGateway) {
  testsupport::TempDir run("tolvane-run");
  testsupport::ScopedEnv rundir("TOLVANE_RUNDIR", run.path().c_str());
  testsupport::FakeService fake(run.path(), {"HalvorenControl"}, {"--reply", "SMSHTTP=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const struct {
    const char* what;
    std::string header;  // the message's From and To
    std::string list;    // the administrator's forward list
    std::vector<std::string> queued;
  } cases[] = {
      {"a To that hides a text-message target", "From: a@far.test\r\nTo: <x;sms:19005550100@example.test>\r\n",
       "sms:+4912@sms.test;%%to_alias%%@backup.test", {}},
      {"a From that lists three addresses", "From: <a;evil@attacker.test;b@remote.test>\r\nTo: t@local.test\r\n",
       "%%from_email%%", {}},
      {"a From with a ; in a quoted name", "From: \"a;b\" <ann@remote.test>\r\nTo: t@local.test\r\n",
       "boss@remote.test;%%from%%", {"<ann@remote.test>", "<boss@remote.test>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    work.Put("m.eml", c.header + "Subject: s\r\n\r\nbody\r\n");
    const ToolResult t = Run({"--set", "510=1", "--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<a@far.test>",
                              "forward", c.list, "--direct"});
    EXPECT_EQ(t.out, "1\n") << t.err;
    std::vector<std::string> queued;
    for (const std::string& q : QueueFiles()) {
      // The envelope: the "To: " lines after the queue file's "From: " line.
      const std::string text = ReadWholeFile(q);
      size_t at = text.find("\r\n", text.find("From: "));
      while (at != std::string::npos && text.compare(at, 6, "\r\nTo: ") == 0) {
        const size_t end = text.find("\r\n", at + 2);
        queued.push_back(text.substr(at + 6, end - at - 6));
        at = end;
      }
      fs::remove(q);
    }
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, c.queued);
  }
  // One text message only: the administrator's own target.
  const std::vector<std::vector<std::string>> calls = fake.CallFields();
  ASSERT_EQ(calls.size(), 1u) << testsupport::Joined(fake.Lines());
  ASSERT_GE(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], "SMSHTTP");
  EXPECT_NE(calls[0][1].find("number=%2B4912"), std::string::npos) << calls[0][1];
}

}  // namespace delivery_tool_forward_test
