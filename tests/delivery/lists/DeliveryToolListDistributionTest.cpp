// Mailing-list distribution through tolvane-delivery's dispatch and deliver
// commands on an installation made through the exports: what the
// distribution thread is handed (captured, parsed with Python), the size
// limit, the held-message cycle with its release, release tokens that name
// no held message, and no temporary file left after any run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_list_distribution_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;
using LS = TUserSettings::List;
using Strings = std::vector<std::string>;

// Subject (decoded), Reply-To and the header names of each file.
constexpr char kHeadersScript[] = R"PY(
import sys, email
from email.header import decode_header, make_header
for name in sys.argv[1:]:
    m = email.message_from_binary_file(open(name, 'rb'))
    s = m.get('Subject')
    print(str(make_header(decode_header(s))) if s is not None else '<none>', '|', m.get('Reply-To'), '|',
          ','.join(m.keys()))
)PY";

class DeliveryToolListDistribution : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe();
    TUserSettings boss = accounttest::User("boss", "Secret7");
    ASSERT_GE(AddUser("local.test", boss.bytes.data(), int32_t(kUserSettingsSize)), 0);
    AddList("news", [](TUserSettings& l) {
      LS::kSubjectAndHeaders.Set(l.bytes, "[News]|X-List: news %%sender%%");
      LS::kLimitSize.Set(l.bytes, true);
      LS::kMaxSize.Set(l.bytes, 1);
    });
    AddList("held", [](TUserSettings& l) {
      LS::kModerated.Set(l.bytes, true);
      LS::kHoldMessages.Set(l.bytes, true);
      LS::kModerator.Set(l.bytes, "boss@local.test");
    });
    mailRoot_ = LinuxForm(GetText(23));
    temp_ = LinuxForm(GetText(22));
  }
  void TearDown() override {
    unsetenv("TOLVANE_LIST_THREAD_CAPTURE");
    DeliveryToolTest::TearDown();
  }

  template <typename Change>
  void AddList(const std::string& alias, Change change) {
    TUserSettings l = accounttest::OfType(kAccountList, alias);
    LS::kMemberFile.Set(l.bytes, "lists\\" + alias + ".txt");
    change(l);
    ASSERT_GE(AddUser("local.test", l.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }

  // Runs the command on a posting from joe with these headers; the thread
  // starts are captured into a new folder, returned with its files.
  Strings Post(const std::vector<std::string>& command, const std::string& headers,
               const std::vector<std::string>& options = {}) {
    const std::string name = "post" + std::to_string(++runs_);
    work_.Put(name + ".eml", "From: Joe <joe@local.test>\r\n" + headers + "\r\nbody " + name + "\r\n");
    const std::string capture = work_.Lx("capture" + std::to_string(runs_));
    fs::create_directories(capture);
    setenv("TOLVANE_LIST_THREAD_CAPTURE", capture.c_str(), 1);
    std::vector<std::string> args = {"--ctx", "file=" + work_.Sys(name + ".eml"), "--ctx", "sender=<joe@local.test>",
                                     "--ctx", "msgid=MID" + std::to_string(runs_)};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    const ToolResult t = Run(args);
    unsetenv("TOLVANE_LIST_THREAD_CAPTURE");
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, "1\n") << t.err;
    // The posting is kept, and nothing is left in the temporary folder.
    EXPECT_TRUE(fs::exists(work_.Lx(name + ".eml")));
    EXPECT_TRUE(!fs::exists(temp_) || fs::is_empty(temp_)) << temp_;
    Strings files;
    for (const auto& e : fs::directory_iterator(capture)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }

  Strings MessagesOf(const std::string& rel) {
    Strings files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mailRoot_ + rel, ec); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".tmp" || ext == ".imap")) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  testsupport::TempDir work_{"tolvane-dtool-listdist"};
  std::string mailRoot_;
  std::string temp_;
  int runs_ = 0;
};

// dispatch and deliver both reach the list: the thread gets the rewritten
// message and its arguments; a posting over the size limit starts nothing
// and the sender gets the notice.
TEST_F(DeliveryToolListDistribution, DispatchAndDeliverStartTheThread) {
  const Strings dispatched = Post({"dispatch", "news@local.test"}, "Subject: hello\r\n");
  ASSERT_EQ(dispatched.size(), 2u);  // 1.eml, 1.env
  const Strings delivered = Post({"deliver", "news@local.test"}, "Subject: [NEWS] again\r\n");
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(RunPython(kHeadersScript, {dispatched[0], delivered[0]}),
            "[News] hello | None | From,Subject,X-List\n"
            "[NEWS] again | None | From,Subject,X-List\n");
  EXPECT_NE(ReadWholeFile(dispatched[0]).find("X-List: news <joe@local.test>\r\n"), std::string::npos);
  const std::string env = ReadWholeFile(dispatched[1]);
  EXPECT_NE(env.find("poster=<joe@local.test>\n"), std::string::npos) << env;
  EXPECT_NE(env.find("members=" + GetConfigDir() + "lists\\news.txt\n"), std::string::npos) << env;
  EXPECT_NE(env.find("domain=local.test\n"), std::string::npos) << env;
  EXPECT_NE(env.find("msgid=MID1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("list=news\n"), std::string::npos) << env;

  // 2048 bytes are two kilobytes, over the limit of one.
  EXPECT_TRUE(Post({"dispatch", "news@local.test"}, "Subject: big\r\n", {"--ctx", "size=2048"}).empty());
  EXPECT_EQ(MessagesOf("local.test/joe").size(), 1u);
  EXPECT_EQ(Post({"dispatch", "news@local.test"}, "Subject: fits\r\n", {"--ctx", "size=2047"}).size(), 2u);
}

// A held post, the owner's note, the release by its token; then crafted
// tokens that name no held message: nothing distributed or deleted, the
// release back to its sender.
TEST_F(DeliveryToolListDistribution, HeldMessageReleaseAndForeignTokens) {
  EXPECT_TRUE(Post({"dispatch", "held@local.test"}, "Subject: First\r\n").empty());
  const Strings held = MessagesOf("local.test/held");
  ASSERT_EQ(held.size(), 1u);
  const std::string token = fs::path(held[0]).filename().string();
  const std::string heldText = ReadWholeFile(held[0]);
  const Strings note = MessagesOf("local.test/boss");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(RunPython(kHeadersScript, {note[0]}).rfind("$$msg-id:" + token + "$$ First | held@local.test | ", 0), 0u)
      << ReadWholeFile(note[0]);

  // Files a crafted token could reach.
  work_.Put("outside.tmp", "outside\r\n\r\nx\r\n");
  const std::string outside = work_.Lx("outside.tmp");
  const std::string up = fs::relative(outside, mailRoot_ + "local.test/held").string();
  const struct {
    std::string token;
    const char* prefix;
  } bad[] = {{up, ""}, {up, "-DELETE "}, {"../held/" + token, "-DELETE "}, {"..", ""}, {"x.txt", ""}};
  for (const auto& [badToken, prefix] : bad) {
    {
      SCOPED_TRACE(prefix + badToken);
      const size_t before = MessagesOf("local.test/joe").size();
      EXPECT_TRUE(Post({"dispatch", "held@local.test"},
                       "Subject: " + std::string(prefix) + "$$msg-id:" + badToken + "$$ First\r\n")
                      .empty());
      EXPECT_EQ(MessagesOf("local.test/joe").size(), before + 1);
      EXPECT_TRUE(fs::exists(outside));
      EXPECT_TRUE(fs::exists(held[0]));
    }
  }

  const Strings released = Post({"deliver", "held@local.test"}, "Subject: Re: $$msg-id:" + token + "$$ First\r\n");
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(ReadWholeFile(released[0]), heldText);
  EXPECT_TRUE(MessagesOf("local.test/held").empty());
  EXPECT_EQ(MessagesOf("local.test/boss").size(), 1u);
}

TEST_F(DeliveryToolListDistribution, HeldNameCommand) {
  const struct {
    const char* token;
    const char* out;
  } cases[] = {{"2026-0123456789abcdef.tmp", "1\n"}, {"2026.tmp", "0\n"}, {"../x-0123456789abcdef.tmp", "0\n"}};
  for (const auto& c : cases) {
    const ToolResult t = Run({"held-name", c.token});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, c.out) << c.token;
  }
}

// End to end: without the capture the distribution thread sends the
// rewritten posting to the members through the outgoing queue, and the
// tool ends with nothing left in the temporary folder.
TEST_F(DeliveryToolListDistribution, PostingReachesTheMembersQueue) {
  fs::create_directories(LinuxForm(GetConfigDir()) + "lists");
  work_.Put("members.txt", "a@far.test\r\nB <b@far.test>;1\r\n");
  fs::copy_file(work_.Lx("members.txt"), LinuxForm(GetConfigDir()) + "lists/news.txt");
  work_.Put("post.eml", "From: Joe <joe@local.test>\r\nSubject: hello\r\n\r\nbody\r\n");
  const ToolResult t = Run({"--ctx", "file=" + work_.Sys("post.eml"), "--ctx", "sender=<joe@local.test>", "--set",
                            "41=1", "--set", "421=1000", "dispatch", "news@local.test"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "1\n");
  std::string to;
  std::string text;
  for (const std::string& file : deliverytest::QueuedMessages()) {
    text = ReadWholeFile(file);
    for (size_t at = text.find("\r\nTo: "); at != std::string::npos; at = text.find("\r\nTo: ", at + 1))
      to += text.substr(at + 6, text.find("\r\n", at + 2) - at - 6) + ";";
  }
  EXPECT_NE(to.find("a@far.test"), std::string::npos) << to;
  EXPECT_NE(to.find("b@far.test"), std::string::npos) << to;
  EXPECT_NE(text.find("Subject: [News] hello\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-List: news <joe@local.test>\r\n"), std::string::npos) << text;
  EXPECT_TRUE(!fs::exists(temp_) || fs::is_empty(temp_));
}

}  // namespace delivery_tool_list_distribution_test
