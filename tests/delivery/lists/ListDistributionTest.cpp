// Mailing-list distribution on an installation: the size limit, the
// members-only rule, the moderation cycle (password, X-Approved, held
// messages, release and discard, release tokens that name no held
// message), the sender and subject rewrites and added headers as the
// distribution thread receives them, the thread's start arguments, the
// group that stores into its own mailbox, and owner copies.
//
// The thread is seen through its observer, which takes the message file it
// is handed (as the thread would) so no temporary file is left; distributed
// copies are parsed with Python's email package.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListDistribution.h"
#include "delivery/lists/ListThread.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace listdistribution_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using deliverytest::StoredMessages;
using testsupport::ReadWholeFile;
using L = TSMTPConnectionLayout;
using LS = TUserSettings::List;
using US = TUserSettings::User;
using Strings = std::vector<std::string>;

// What one thread start was handed: its message (read, then the file
// deleted as the thread would) and its arguments.
struct Started {
  std::string message;
  std::string poster;
  std::string memberArgument;
  std::string domain;
  int32_t depth = 0;
  bool spam = false;
  std::string messageId;
  std::string listAlias;
  bool fileInTemp = false;
};

// Prints, per message file: From, Reply-To and Subject decoded, the header
// names in order, and the first body line.
constexpr char kParseScript[] = R"PY(
import sys, email
from email.header import decode_header, make_header
for name in sys.argv[1:]:
    with open(name, 'rb') as f:
        m = email.message_from_binary_file(f)
    def d(key):
        v = m.get(key)
        return '<none>' if v is None else str(make_header(decode_header(v)))
    print('From=' + d('From'))
    print('Reply-To=' + d('Reply-To'))
    print('Subject=' + d('Subject'))
    print('Names=' + ','.join(m.keys()))
    body = m.get_payload(decode=True) or b''
    print('Body=' + body.decode('utf-8', 'replace').split('\r\n')[0].split('\n')[0])
)PY";

class ListDistribution : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    User("ann");
    User("boss");
    SetListThreadObserverForTest([this](const TListThreadStart& s) {
      Started st;
      const std::string& file = testsupport::PathText(s.messageFile);
      st.fileInTemp = file.rfind(tempSys_, 0) == 0;
      TryLoadFileToString(file, st.message, false);
      DeleteFileByName(file, false);
      st.poster = s.poster;
      st.memberArgument = s.memberArgument;
      st.domain = s.domain;
      st.depth = s.nestingDepth;
      st.spam = s.spam;
      st.messageId = s.messageId;
      st.listAlias = TUserSettings::kAliases.Get(s.list.bytes);
      started_.push_back(st);
    });
    tempSys_ = ConfigText(22);
    list_ = TUserSettings{};
    TUserSettings::kType.Set(list_.bytes, kAccountList);
    TUserSettings::kAliases.Set(list_.bytes, "news");
    LS::kModerator.Set(list_.bytes, "boss@example.test");
    LS::kMemberFile.Set(list_.bytes, "lists\\news.txt;;dbpart");
  }
  void TearDown() override {
    WaitForListThreads();
    SetListThreadObserverForTest(nullptr);
    InstallationTest::TearDown();
  }

  void User(const std::string& alias) {
    TUserSettings u = accounttest::User(alias);
    US::kMailboxPath.Set(u.bytes, "example.test\\" + alias + "\\");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.test", u.bytes, index));
  }

  // The posting: from ann, with these header lines before the body.
  void Post(const std::string& headers, const std::string& body = "Hello members\r\n") {
    const std::string text = "From: Ann <ann@example.test>\r\nTo: news@example.test\r\n" + headers + "\r\n" + body;
    dir.Put("in/post.eml", text);
    c_.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("in/post.eml")));
    c_.Set(L::kSender, "<ann@example.test>");
    c_.Set(L::kMessageId, "MID00001");
    c_.Set(L::kMessageSize, int32_t(text.size()));
  }

  // Runs the handler and checks what must hold after every run: the
  // context names the posting again, the posting is untouched and no
  // temporary file is left.
  void Deliver() {
    const std::string before = ReadWholeFile(dir.Lx("in/post.eml"));
    EXPECT_TRUE(DeliverToMailingList(c_, list_.bytes, "news@example.test"));
    EXPECT_EQ(testsupport::PathText(c_.Get(L::kMessageFile)), dir.Sys("in/post.eml"));
    EXPECT_EQ(ReadWholeFile(dir.Lx("in/post.eml")), before);
    WaitForListThreads();
    EXPECT_EQ(TempFiles(), Strings{});
  }

  Strings Mailbox(const std::string& alias) { return StoredMessages(dir.Lx("mail/example.test/" + alias)); }
  Strings HeldFiles() { return StoredMessages(dir.Lx("mail/example.test/news")); }

  // The parse of each text (written to files for Python), one block of
  // lines per text.
  Strings Parse(const Strings& texts) {
    Strings files;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string name = "parse/" + std::to_string(i) + ".eml";
      dir.Put(name, texts[i]);
      files.push_back(dir.Lx(name));
    }
    const std::string out = RunPython(kParseScript, files);
    Strings blocks;
    std::string block;
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      const std::string line = out.substr(start, end - start);
      block += line + "\n";
      if (line.rfind("Body=", 0) == 0) {
        blocks.push_back(block);
        block.clear();
      }
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return blocks;
  }
  static std::string Line(const std::string& block, const std::string& key) {
    const size_t at = block.find(key + "=");
    if (at == std::string::npos) return "<missing>";
    const size_t end = block.find('\n', at);
    return block.substr(at + key.size() + 1, end - at - key.size() - 1);
  }

  TSMTPConnection c_;
  TUserSettings list_;
  std::vector<Started> started_;
  std::string tempSys_;
};

// The size limit counts whole kilobytes of the context's size: 2047 bytes
// pass a 1 KB limit, 2048 are refused with a notice to the sender.
TEST_F(ListDistribution, SizeLimitInWholeKilobytes) {
  LS::kLimitSize.Set(list_.bytes, true);
  LS::kMaxSize.Set(list_.bytes, 1);
  struct Case {
    int32_t size;
    size_t threads;
    size_t notices;
  };
  const Case cases[] = {{2047, 1, 0}, {2048, 0, 1}, {1023, 1, 0}, {5000, 0, 1}};
  for (const Case& k : cases) {
    started_.clear();
    fs::remove_all(dir.Lx("mail/example.test/ann"));
    Post("Subject: big\r\n");
    c_.Set(L::kMessageSize, k.size);
    Deliver();
    EXPECT_EQ(started_.size(), k.threads) << k.size;
    EXPECT_EQ(Mailbox("ann").size(), k.notices) << k.size;
  }
}

// Members only applies to collected messages alone, and refuses silently.
TEST_F(ListDistribution, MembersOnlyTestsCollectedMessagesOnly) {
  LS::kMembersOnly.Set(list_.bytes, true);
  dir.Put("config/lists/news.txt", "someone@else.test;3\r\n");
  struct Case {
    bool collected;
    const char* members;
    size_t threads;
  };
  const Case cases[] = {
      {false, "someone@else.test;3\r\n", 1},  // not collected: not tested
      {true, "someone@else.test;3\r\n", 0},   // collected, no member: dropped
      {true, "ann@example.test;3\r\n", 1},    // collected, a member that may post
      {true, "ann@example.test;1\r\n", 0},    // receives only
  };
  for (const Case& k : cases) {
    started_.clear();
    dir.Put("config/lists/news.txt", k.members);
    Post("Subject: hi\r\n");
    c_.Set(L::kCollected, k.collected);
    Deliver();
    EXPECT_EQ(started_.size(), k.threads) << k.collected << " " << k.members;
    EXPECT_EQ(Mailbox("ann").size(), 0u) << "no answer to a refused sender";
    EXPECT_EQ(Mailbox("boss").size(), 0u);
  }
}

// Moderation without hold: passwords in the subject and X-Approved, and
// what goes back to the sender.
TEST_F(ListDistribution, ModerationByPassword) {
  LS::kModerated.Set(list_.bytes, true);
  struct Case {
    const char* what;
    const char* password;
    bool hold;
    std::string headers;
    bool distributed;
    const char* subject;  // of the distributed copy
  };
  const Case cases[] = {
      {"no password, no hold", "", false, "Thread-Topic: t\r\nSubject:   plain words  \r\n", true, "plain words"},
      {"password after the topic", "Secret", false, "Subject: Topic Secret  \r\n", true, "Topic"},
      {"password only removed once", "pw", false, "Subject: pw a pw b\r\n", true, "a pw b"},
      {"password is case-sensitive", "Secret", false, "Subject: Topic secret\r\n", false, ""},
      {"no subject at all", "Secret", false, "", false, ""},
      {"X-Approved exact", "Secret", false, "X-Approved: Secret\r\nSubject: plain\r\n", true, "plain"},
      {"X-Approved in another case", "Secret", false, "X-Approved: secret\r\nSubject: plain\r\n", false, ""},
      {"X-Approved also in hold mode", "Secret", true, "X-Approved: Secret\r\nSubject: plain\r\n", true, "plain"},
      {"8-bit subject written as a UTF-8 word", "pw", false, "Subject: =?utf-8?Q?pw_Gr=C3=BC=C3=9Fe?=\r\n", true,
       "Grüße"},
  };
  Strings distributed;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    started_.clear();
    fs::remove_all(dir.Lx("mail/example.test/ann"));
    LS::kModerationPassword.Set(list_.bytes, k.password);
    LS::kHoldMessages.Set(list_.bytes, k.hold);
    Post(k.headers);
    Deliver();
    ASSERT_EQ(started_.size(), k.distributed ? 1u : 0u);
    EXPECT_EQ(Mailbox("boss").size(), 0u);
    if (k.distributed) {
      EXPECT_EQ(Mailbox("ann").size(), 0u);
      EXPECT_EQ(started_[0].message.find("X-Approved"), std::string::npos);
      EXPECT_EQ(started_[0].message.find("Thread-Topic"), std::string::npos);
      distributed.push_back(started_[0].message);
    } else {
      // The note goes back to the sender on top of the message.
      const Strings back = Mailbox("ann");
      ASSERT_EQ(back.size(), 1u);
      const std::string text = ReadWholeFile(back[0]);
      EXPECT_NE(text.find("Approval request for list: news@example.test from user: <ann@example.test>\r\n"),
                std::string::npos);
      EXPECT_NE(text.find("Hello members"), std::string::npos);
    }
  }
  // The subjects as a mail reader decodes them.
  const Strings parsed = Parse(distributed);
  size_t i = 0;
  for (const Case& k : cases) {
    if (!k.distributed) continue;
    ASSERT_LT(i, parsed.size());
    EXPECT_EQ(Line(parsed[i++], "Subject"), k.subject) << k.what;
  }
  EXPECT_NE(distributed.back().find("Subject: =?utf-8?Q?"), std::string::npos);
}

// Hold mode without password: a new post is held and the owner gets the
// note with the token; the token releases the held message unchanged;
// "-DELETE" discards the next one and nothing is sent anywhere.
TEST_F(ListDistribution, HeldMessageCycle) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kHoldMessages.Set(list_.bytes, true);
  Post("Thread-Topic: x\r\nSubject: News item\r\n");
  Deliver();
  EXPECT_TRUE(started_.empty());
  Strings held = HeldFiles();
  ASSERT_EQ(held.size(), 1u);
  const std::string token = fs::path(held[0]).filename().string();
  const std::string heldText = ReadWholeFile(held[0]);
  Strings owner = Mailbox("boss");
  ASSERT_EQ(owner.size(), 1u);
  const Strings note = Parse({ReadWholeFile(owner[0])});
  EXPECT_EQ(Line(note[0], "Subject"), "$$msg-id:" + token + "$$ News item");
  EXPECT_EQ(Line(note[0], "Reply-To"), "news@example.test");
  EXPECT_EQ(Line(note[0], "Body"), "Approval request for list: news@example.test from user: <ann@example.test>");
  EXPECT_EQ(Mailbox("ann").size(), 0u);

  // The owner's answer releases it.
  Post("Subject: Re: $$MSG-ID:" + token + "$$ News item\r\n", "ok\r\n");
  Deliver();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].message, heldText);
  EXPECT_TRUE(HeldFiles().empty());
  EXPECT_EQ(Mailbox("boss").size(), 1u);
  EXPECT_EQ(Mailbox("ann").size(), 0u);

  // The next post is discarded.
  started_.clear();
  Post("Subject: Second\r\n");
  Deliver();
  held = HeldFiles();
  ASSERT_EQ(held.size(), 1u);
  owner = Mailbox("boss");
  ASSERT_EQ(owner.size(), 2u);
  Post("Subject: -delete $$msg-id:" + fs::path(held[0]).filename().string() + "$$ Second\r\n");
  Deliver();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(HeldFiles().empty());
  EXPECT_EQ(Mailbox("boss").size(), 2u);
  EXPECT_EQ(Mailbox("ann").size(), 0u);
}

// A racing writer that takes the name of the first move into a list folder
// just before the move (the file system's calls replaced).
struct Racer {
  static inline platform::FileSyscalls real{};
  static inline bool done = false;
  static void Take(const char* to) {
    if (done || std::string(to).find("/news/") == std::string::npos) return;
    done = true;
    std::FILE* f = std::fopen(to, "wb");
    if (f) {
      std::fputs("racer\r\n\r\nmine\r\n", f);
      std::fclose(f);
    }
  }
  static int Rename(const char* from, const char* to) {
    Take(to);
    return real.rename(from, to);
  }
  static int RenameNoReplace(const char* from, const char* to) {
    Take(to);
    return real.renameNoReplace(from, to);
  }
  static int Link(const char* from, const char* to) {
    Take(to);
    return real.link(from, to);
  }
};

// Held posts never replace a file: three posts are three files, and a
// name another writer takes just before the move gives the next name.
TEST_F(ListDistribution, HeldMessagesNeverReplaceAFile) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kHoldMessages.Set(list_.bytes, true);
  for (const char* subject : {"one", "two", "three"}) {
    Post(std::string("Subject: ") + subject + "\r\n");
    Deliver();
  }
  EXPECT_EQ(HeldFiles().size(), 3u);
  EXPECT_EQ(Mailbox("boss").size(), 3u);

  fs::remove_all(dir.Lx("mail/example.test/news"));
  fs::remove_all(dir.Lx("mail/example.test/boss"));
  platform::FileSyscalls& table = platform::FileSyscallTable();
  Racer::real = table;
  Racer::done = false;
  table.rename = Racer::Rename;
  table.renameNoReplace = Racer::RenameNoReplace;
  table.link = Racer::Link;
  Post("Subject: raced\r\n");
  Deliver();
  platform::ResetFileSyscalls();
  ASSERT_TRUE(Racer::done);
  const Strings held = HeldFiles();
  ASSERT_EQ(held.size(), 2u);
  std::string racer, ours;
  for (const std::string& f : held) (ReadWholeFile(f).rfind("racer", 0) == 0 ? racer : ours) = f;
  ASSERT_FALSE(racer.empty());
  ASSERT_FALSE(ours.empty());
  EXPECT_NE(ReadWholeFile(ours).find("Subject: raced"), std::string::npos);
  const Strings owner = Mailbox("boss");
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_NE(ReadWholeFile(owner[0]).find("$$msg-id:" + fs::path(ours).filename().string() + "$$ raced"),
            std::string::npos);
}

// A release token counts only as a plain ".tmp" name of a file directly in
// the list folder. Anything else names no held message: nothing is
// distributed or deleted, and the release goes back to its sender.
TEST_F(ListDistribution, ReleaseTokensThatNameNoHeldMessage) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kHoldMessages.Set(list_.bytes, true);
  Post("Subject: held\r\n");
  Deliver();
  const Strings held = HeldFiles();
  ASSERT_EQ(held.size(), 1u);
  // Files a crafted token could reach.
  const std::string r = "-0123456789abcdef.tmp";
  dir.Put("mail/example.test/x" + r, "outside\r\n\r\nx\r\n");
  dir.Put("mail/example.test/news/sub/b" + r, "below\r\n\r\nb\r\n");
  dir.Put("mail/example.test/news/notes.txt", "notes\r\n\r\nn\r\n");
  fs::create_directories(dir.Lx("mail/example.test/news/dir" + r));
  fs::create_symlink(dir.Lx("mail/example.test/x" + r), dir.Lx("mail/example.test/news/link" + r));
  const std::string tokens[] = {"../x" + r, "sub/b" + r, "sub\\b" + r, "..", ".", "notes.txt", "dir" + r,
                                "link" + r, "missing" + r, "c:x" + r, ""};
  size_t back = 0;
  for (const std::string& token : tokens) {
    for (const char* prefix : {"", "-DELETE "}) {
      SCOPED_TRACE(prefix + token);
      started_.clear();
      Post("Subject: " + std::string(prefix) + "$$msg-id:" + token + "$$ held\r\n", "release\r\n");
      Deliver();
      EXPECT_TRUE(started_.empty());
      EXPECT_EQ(HeldFiles().size(), 2u);  // the held post and the link
      EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/x" + r)));
      EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/news/sub/b" + r)));
      EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/news/notes.txt")));
      EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/news/dir" + r)));
      EXPECT_TRUE(fs::is_symlink(dir.Lx("mail/example.test/news/link" + r)));
      const Strings answers = Mailbox("ann");
      ASSERT_EQ(answers.size(), ++back);
      EXPECT_NE(ReadWholeFile(answers.back()).find("release"), std::string::npos);
    }
  }
  EXPECT_EQ(Mailbox("boss").size(), 1u);
  EXPECT_TRUE(fs::exists(held[0]));
}

// A held post's token carries 64 random bits: two posts held one after the
// other differ in them, and only the whole token reaches a held post. A
// name without the random part (what the date and a counter would let an
// outsider guess, a post held under such a name before, the day's digest
// file) or with other random digits neither releases nor deletes anything.
TEST_F(ListDistribution, HeldTokensCannotBeGuessed) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kHoldMessages.Set(list_.bytes, true);
  for (const char* subject : {"one", "two"}) {
    Post(std::string("Subject: ") + subject + "\r\n");
    Deliver();
  }
  dir.Put("mail/example.test/news/2026010112000000001.tmp", "Subject: held before\r\n\r\nold\r\n");
  dir.Put("mail/example.test/news/20260101.tmp", "digest\r\n");
  const Strings held = HeldFiles();
  ASSERT_EQ(held.size(), 4u);
  // Tries each guess, to release and to delete: nothing happens.
  auto guess = [&](const std::string& token) {
    for (const char* prefix : {"", "-DELETE "}) {
      SCOPED_TRACE(prefix + token);
      started_.clear();
      Post("Subject: " + std::string(prefix) + "$$msg-id:" + token + "$$ one\r\n", "release\r\n");
      Deliver();
      EXPECT_TRUE(started_.empty());
      EXPECT_EQ(HeldFiles(), held);
    }
  };
  guess("2026010112000000001.tmp");
  guess("20260101.tmp");

  const std::regex form("(.+)-([0-9a-f]{16})\\.tmp");
  Strings names;
  for (const std::string& f : held) {
    const std::string name = fs::path(f).filename().string();
    if (name != "2026010112000000001.tmp" && name != "20260101.tmp") names.push_back(name);
  }
  ASSERT_EQ(names.size(), 2u);
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(names[0], first, form)) << names[0];
  ASSERT_TRUE(std::regex_match(names[1], second, form)) << names[1];
  EXPECT_NE(first[2].str(), second[2].str());
  guess(first[1].str() + ".tmp");
  guess(first[1].str() + "-0000000000000000.tmp");
  const std::string firstName = names[0];
  const std::string heldFirst = dir.Lx("mail/example.test/news/" + names[0]);
  const std::string heldSecond = dir.Lx("mail/example.test/news/" + names[1]);

  // The whole token releases its post, and only that one.
  started_.clear();
  Post("Subject: $$msg-id:" + firstName + "$$ one\r\n", "ok\r\n");
  Deliver();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_FALSE(fs::exists(heldFirst));
  EXPECT_TRUE(fs::exists(heldSecond));
}

TEST_F(ListDistribution, HeldMessageNames) {
  struct Case {
    const char* token;
    bool ok;
  };
  const Case cases[] = {
      {"2026010112000000001-0123456789abcdef.tmp", true},
      {"A-0123456789ABCDEF.TMP", true},
      {"-0123456789abcdef.tmp", false},  // no stem
      {"a-0123456789abcdeg.tmp", false},
      {"a-0123456789abcde.tmp", false},
      {"a0123456789abcdef0.tmp", false},
      {"a-0123456789abcdef.tmpx", false},
      {"../a-0123456789abcdef.tmp", false},
      {"b/a-0123456789abcdef.tmp", false},
      {"b\\a-0123456789abcdef.tmp", false},
      {"c:a-0123456789abcdef.tmp", false},
      // Names without the random part: a guess, a post held before, the
      // day's digest file.
      {"20260101.tmp", false},
      {"2026010112000000001.tmp", false},
      {"A.TMP", false},
      {".tmp", false},
      {"..", false},
      {".", false},
      {"", false},
      {"x.txt", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsHeldMessageName(k.token), k.ok) << k.token;
  EXPECT_FALSE(IsHeldMessageName(std::string("a\0-0123456789abcdef.tmp", 24)));
}

// The sender headers: the poster's From copied into Reply-To (or From),
// the fixed sender text into From (or Reply-To), mode 2 both, swap, and
// the fixed text winning over the copy.
TEST_F(ListDistribution, SenderHeaderRewrites) {
  struct Case {
    const char* what;
    uint8_t posterMode, fixedMode, swap;
    const char* fixed;
    bool replyTo;  // the posting has a Reply-To
    const char* from;
    const char* replyToWant;
  };
  const Case cases[] = {
      {"nothing set", 0, 0, 0, "", false, "Ann <ann@example.test>", "<none>"},
      {"poster copy to Reply-To", 1, 0, 0, "", false, "Ann <ann@example.test>", "Ann <ann@example.test>"},
      {"poster copy replaces Reply-To", 1, 0, 0, "", true, "Ann <ann@example.test>", "Ann <ann@example.test>"},
      {"poster copy swapped", 1, 0, 1, "", false, "Ann <ann@example.test>", "<none>"},
      {"poster copy mode 2", 2, 0, 1, "", false, "Ann <ann@example.test>", "Ann <ann@example.test>"},
      {"fixed From", 0, 1, 0, " News <news@example.test> ", false, "News <news@example.test>", "<none>"},
      {"fixed swapped to Reply-To", 0, 1, 1, "News <news@example.test>", true, "Ann <ann@example.test>",
       "News <news@example.test>"},
      {"fixed mode 2", 0, 2, 0, "News <news@example.test>|Talk <talk@example.test>", false,
       "News <news@example.test>", "Talk <talk@example.test>"},
      {"fixed 8-bit", 0, 1, 0, "Nyhe\xc3\xa5ter <news@example.test>", false, "Nyheåter <news@example.test>",
       "<none>"},
      {"fixed wins over the copy", 2, 1, 0, "News <news@example.test>", false, "News <news@example.test>",
       "Ann <ann@example.test>"},
  };
  Strings messages;
  for (const Case& k : cases) {
    started_.clear();
    LS::kOriginalSenderHeader.Set(list_.bytes, k.posterMode);
    LS::kFixedSenderMode.Set(list_.bytes, k.fixedMode);
    LS::kSwapSenderHeaders.Set(list_.bytes, k.swap);
    LS::kFixedSender.Set(list_.bytes, k.fixed);
    Post(std::string(k.replyTo ? "Reply-To: old@example.test\r\n" : "") + "Subject: s\r\n");
    Deliver();
    ASSERT_EQ(started_.size(), 1u) << k.what;
    messages.push_back(started_[0].message);
  }
  const Strings parsed = Parse(messages);
  ASSERT_EQ(parsed.size(), std::size(cases));
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(Line(parsed[i], "From"), cases[i].from) << cases[i].what;
    const std::string want = cases[i].replyTo && std::string(cases[i].replyToWant) == "<none>"
                                 ? "old@example.test"
                                 : cases[i].replyToWant;
    EXPECT_EQ(Line(parsed[i], "Reply-To"), want) << cases[i].what;
  }
}

// The subject prefix is added once in any letter case; added headers go
// last, in order, with variables filled in.
TEST_F(ListDistribution, SubjectPrefixAndAddedHeaders) {
  struct Case {
    const char* what;
    std::string extras;
    std::string headers;
    const char* subject;
    const char* names;
  };
  const Case cases[] = {
      {"prefix added", "[News]", "Subject: hello\r\n", "[News] hello", "From,To,Subject"},
      {"prefix present in another case", "[News]", "Subject: Re: [NEWS] hello\r\n", "Re: [NEWS] hello",
       "From,To,Subject"},
      {"no subject: the prefix alone", "[News]", "", "[News]", "From,To,Subject"},
      {"8-bit subject", "[News]", "Subject: =?iso-8859-1?Q?gr=FC=DFe?=\r\n", "[News] grüße", "From,To,Subject"},
      {"two headers in order", " [News] |X-One: first\r\nX-Two: second %%sender%%", "Subject: hi\r\n",
       "[News] hi", "From,To,Subject,X-One,X-Two"},
      {"byte 255 separates", "[A|B]\xffX-List: yes", "Subject: hi\r\nX-Tail: t\r\n", "[A|B] hi",
       "From,To,Subject,X-Tail,X-List"},
      {"a header the message has is added again", "|X-Tail: new", "X-Tail: old\r\nSubject: hi\r\n", "hi",
       "From,To,X-Tail,Subject,X-Tail"},
      {"an empty line ends the headers", "|X-One: 1\r\n\r\nX-Two: 2", "Subject: hi\r\n", "hi",
       "From,To,Subject,X-One"},
  };
  Strings messages;
  for (const Case& k : cases) {
    started_.clear();
    LS::kSubjectAndHeaders.Set(list_.bytes, k.extras);
    Post(k.headers);
    Deliver();
    ASSERT_EQ(started_.size(), 1u) << k.what;
    messages.push_back(started_[0].message);
  }
  const Strings parsed = Parse(messages);
  ASSERT_EQ(parsed.size(), std::size(cases));
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(Line(parsed[i], "Subject"), cases[i].subject) << cases[i].what;
    EXPECT_EQ(Line(parsed[i], "Names"), cases[i].names) << cases[i].what;
  }
  EXPECT_NE(messages[4].find("X-Two: second <ann@example.test>\r\n"), std::string::npos) << messages[4];
}

// What the thread starts with: its own copy in the temporary folder, the
// poster, the member argument by source, the domain and the context's
// depth, spam flag and message id; and header and footer texts around the
// body.
TEST_F(ListDistribution, ThreadStartArguments) {
  dir.Put("config/lists/head.txt", "HEAD LINE\r\n");
  dir.Put("config/lists/foot.txt", "FOOT LINE\r\n");
  LS::kHeaderFile.Set(list_.bytes, "lists\\head.txt");
  LS::kFooterFile.Set(list_.bytes, "lists\\foot.txt");
  struct Case {
    uint8_t source;
    std::string memberArgument;
  };
  const Case cases[] = {
      {0, dir.Sys("config/lists/news.txt")},
      {2, dir.Sys("config/lists/news.txt")},
      {5, "lists\\news.txt;dbpart"},
  };
  for (const Case& k : cases) {
    started_.clear();
    LS::kMemberSource.Set(list_.bytes, k.source);
    Post("Subject: s\r\n");
    c_.Set(L::kDepth, uint16_t(3));
    c_.Set(L::kSpam, true);
    Deliver();
    ASSERT_EQ(started_.size(), 1u);
    const Started& s = started_[0];
    EXPECT_EQ(s.memberArgument, k.memberArgument) << int(k.source);
    EXPECT_TRUE(s.fileInTemp);
    EXPECT_EQ(s.poster, "<ann@example.test>");
    EXPECT_EQ(s.domain, "example.test");
    EXPECT_EQ(s.depth, 3);
    EXPECT_TRUE(s.spam);
    EXPECT_EQ(s.messageId, "MID00001");
    EXPECT_EQ(s.listAlias, "news");
    const size_t head = s.message.find("HEAD LINE"), body = s.message.find("Hello members"),
                 foot = s.message.find("FOOT LINE");
    EXPECT_TRUE(head < body && body < foot && foot != std::string::npos) << s.message;
  }
  // A list address without a domain takes the primary domain.
  started_.clear();
  Post("Subject: s\r\n");
  EXPECT_TRUE(DeliverToMailingList(c_, list_.bytes, "news"));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].domain, "example.test");
}

// A group with group flags bits 0 and 2 stores the message once into its
// own mailbox and starts no thread; either bit alone distributes.
TEST_F(ListDistribution, GroupStoringIntoItsOwnMailbox) {
  TUserSettings::kType.Set(list_.bytes, kAccountGroup);
  struct Case {
    bool bit0, bit2;
    size_t threads, stored;
  };
  const Case cases[] = {{true, true, 0, 1}, {true, false, 1, 0}, {false, true, 1, 0}};
  for (const Case& k : cases) {
    started_.clear();
    fs::remove_all(dir.Lx("mail/example.test/news"));
    LS::kGroupwareMirror.Set(list_.bytes, k.bit0);
    LS::kStoreInMailbox.Set(list_.bytes, k.bit2);
    Post("Subject: s\r\n");
    c_.recipients = "<news@example.test>;";
    c_.Set(L::kCurrentRecipient, uint16_t(0));
    Deliver();
    EXPECT_EQ(started_.size(), k.threads) << k.bit0 << k.bit2;
    size_t stored = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.Lx("mail/example.test/news"), ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().extension() == ".imap") ++stored;
    EXPECT_EQ(stored, k.stored) << k.bit0 << k.bit2;
  }
}

// Owner copies of lists that are not moderated.
TEST_F(ListDistribution, CopyToOwner) {
  for (bool copy : {false, true}) {
    fs::remove_all(dir.Lx("mail/example.test/boss"));
    LS::kCopyToModerator.Set(list_.bytes, copy);
    Post("Subject: s\r\n");
    Deliver();
    EXPECT_EQ(Mailbox("boss").size(), copy ? 1u : 0u);
  }
}

// The archive copy of a distributed message: archiving on (153), mode 1
// or 2 (323), and not a spam message while 548 is set; below the archive
// root (154) at the list folder's place.
TEST_F(ListDistribution, ArchiveCopy) {
  ASSERT_TRUE(SetConfigFromText(154, dir.Sys("archive/")));
  struct Case {
    const char* on;
    const char* mode;
    bool spam;
    const char* noSpam;
    size_t copies;
  };
  const Case cases[] = {
      {"1", "1", false, "0", 1}, {"1", "2", false, "0", 1}, {"1", "0", false, "0", 0}, {"1", "3", false, "0", 0},
      {"0", "1", false, "0", 0}, {"1", "1", true, "1", 0},  {"1", "1", true, "0", 1},  {"1", "2", false, "1", 1},
  };
  for (const Case& k : cases) {
    fs::remove_all(dir.Lx("archive"));
    ASSERT_TRUE(SetConfigFromText(153, k.on));
    ASSERT_TRUE(SetConfigFromText(323, k.mode));
    ASSERT_TRUE(SetConfigFromText(548, k.noSpam));
    Post("Subject: s\r\n");
    c_.Set(L::kSpam, k.spam);
    Deliver();
    const Strings copies = StoredMessages(dir.Lx("archive/example.test/news"));
    EXPECT_EQ(copies.size(), k.copies) << k.on << k.mode << k.spam << k.noSpam;
  }
}

// The approval note puts the sender's text in as it is: variables in an
// envelope sender are not expanded into the note.
TEST_F(ListDistribution, ApprovalNoteKeepsTheSenderText) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kHoldMessages.Set(list_.bytes, true);
  Post("Subject: TOPSECRET\r\n");
  c_.Set(L::kSender, "<ann.%%subject%%@example.test>");
  Deliver();
  const Strings owner = Mailbox("boss");
  ASSERT_EQ(owner.size(), 1u);
  const std::string note = ReadWholeFile(owner[0]);
  EXPECT_NE(note.find("from user: <ann.%%subject%%@example.test>\r\n"), std::string::npos) << note;
}

// A posting that goes back to its sender goes to the one address of the
// envelope sender; a sender that is a list gets nothing back, and no piece
// of it gets a copy, neither stored nor queued.
TEST_F(ListDistribution, ReturnToASenderThatIsAListGoesNowhere) {
  LS::kModerated.Set(list_.bytes, true);
  LS::kModerationPassword.Set(list_.bytes, "Secret");
  Post("Subject: no password\r\n");
  c_.Set(L::kSender, "<ann@example.test;boss@example.test>");
  Deliver();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(Mailbox("ann").size(), 0u);
  EXPECT_EQ(Mailbox("boss").size(), 0u);
  EXPECT_EQ(StoredMessages(dir.Lx("mail/_outgoing")).size(), 0u);
}

}  // namespace listdistribution_test
