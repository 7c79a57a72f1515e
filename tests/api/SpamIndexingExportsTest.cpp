// SpamIndexNow on a real installation: the inbox and the spam folder of an
// account that trains the index land in the index folders beside the
// configuration folder, and a status rewrite whose rename fails keeps the
// message as it was; the folder size accounting follows the rewrites.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antispam/SpamIndexing.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"

namespace spam_indexing_exports_test {

namespace fs = std::filesystem;
using U = TUserSettings::User;

// Every file below a folder, as "relative/path".
std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class SpamIndexingExports : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    TUserSettings trains = accounttest::User("trains");
    U::kTrainsSpamIndex.Set(trains.bytes, true);
    U::kMailboxType.Set(trains.bytes, 1);
    U::kMailboxPath.Set(trains.bytes, install_.Sys("mail/trains/"));
    ASSERT_GE(AddUser("a.test", trains.bytes.data(), int32_t(kUserSettingsSize)), 0);
    TUserSettings plain = accounttest::User("plain");
    U::kMailboxPath.Set(plain.bytes, install_.Sys("mail/plain/"));
    ASSERT_GE(AddUser("a.test", plain.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  void TearDown() override {
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }
  void PutMessage(const std::string& rel, const std::string& status) {
    install_.Put(rel, "From: a@b.test\r\nSubject: hi\r\n" +
                          (status.empty() ? "" : "X-Spam-IndexStatus: " + status + "\r\n") + "\r\nbody\r\n");
  }
};

TEST_F(SpamIndexingExports, SpamIndexNowFillsTheIndexFolders) {
  PutMessage("mail/trains/inbox/new.tmp", "");
  PutMessage("mail/trains/inbox/was-spam.imap", "1");
  PutMessage("mail/trains/inbox/done.tmp", "0");
  PutMessage("mail/trains/inbox/note.txt", "");
  PutMessage("mail/trains/~spam/junk.tmp", "");
  PutMessage("mail/trains/~spam/known.tmp", "1");
  PutMessage("mail/trains/~spam/was-genuine.tmp", "0");
  PutMessage("mail/plain/inbox/other.tmp", "");

  EXPECT_EQ(SpamIndexNow("plain@a.test"), -1) << "an account that does not train";
  EXPECT_TRUE(FilesBelow(install_.Lx("spam/index")).empty());
  const auto inboxBytes = [&] {
    int64_t total = 0;
    for (const char* f : {"new.tmp", "was-spam.imap", "done.tmp", "note.txt"})
      total += int64_t(fs::file_size(install_.Lx("mail/trains/inbox/") + f));
    return total;
  };
  const int64_t bytesBefore = inboxBytes();
  EXPECT_EQ(SpamIndexNow("trains@a.test"), 0);
  // The folder size accounting took the rewrites as changes in size only.
  int64_t size = 0, count = 0;
  ReadFolderSizeFile(install_.Sys("mail/trains/inbox/"), size, count);
  EXPECT_EQ(size, inboxBytes() - bytesBefore);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(FilesBelow(install_.Lx("spam/index")),
            (std::set<std::string>{"genuine/new.tmp", "spam-genuine/was-spam.imap", "spam/junk.tmp",
                                   "genuine-spam/was-genuine.tmp"}));
  const std::string statusOf[][2] = {{"inbox/new.tmp", "0"},        {"inbox/was-spam.imap", "0"},
                                      {"inbox/done.tmp", "0"},       {"~spam/junk.tmp", "1"},
                                      {"~spam/known.tmp", "1"},      {"~spam/was-genuine.tmp", "1"}};
  for (const auto& s : statusOf) {
    const std::string text = testsupport::ReadWholeFile(install_.Lx("mail/trains/" + s[0]));
    EXPECT_NE(text.find("X-Spam-IndexStatus: " + s[1] + "\r\n"), std::string::npos) << s[0] << "\n" << text;
    EXPECT_EQ(text.find("X-Spam-IndexStatus: ", text.find("X-Spam-IndexStatus: ") + 1), std::string::npos) << s[0];
  }
  // Nothing else appeared in the mailbox.
  std::set<std::string> messages;
  for (const std::string& f : FilesBelow(install_.Lx("mail/trains")))
    if (!f.ends_with("size.dat")) messages.insert(f);
  EXPECT_EQ(messages.size(), 7u) << testing::PrintToString(FilesBelow(install_.Lx("mail/trains")));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/note.txt")).find("X-Spam-IndexStatus: 0"),
            std::string::npos);
}

TEST_F(SpamIndexingExports, FailedRenameKeepsTheMessageAsItWas) {
  PutMessage("mail/trains/inbox/keep.tmp", "");
  const std::string before = testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp"));
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  apitest::g_failRename = true;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  apitest::g_failRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")), before);
  EXPECT_EQ(FilesBelow(install_.Lx("mail/trains/inbox")), (std::set<std::string>{"keep.tmp"}))
      << "no copy is left behind";
  // The next submission succeeds.
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  EXPECT_NE(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")).find("X-Spam-IndexStatus: 0"),
            std::string::npos);
}

// What the file layer flushed and renamed, in order: "sync NAME" for a
// flushed file, "rename NAME" for the target of a rename (names without
// their folder).
std::vector<std::string> gFileEvents;
std::string BaseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
int RecordingFsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (!fs::is_directory(target, ec)) gFileEvents.push_back("sync " + target.parent_path().filename().string());
  return ::fsync(fd);
}
int RecordingSyncfs(int fd) {
  gFileEvents.push_back("syncfs");
  return ::syncfs(fd);
}
int RecordingRename(const char* from, const char* to) {
  gFileEvents.push_back("rename " + BaseNameOf(to));
  return apitest::g_realRename(from, to);
}

// Many messages: their rewrites are flushed by one flush of the file
// system per batch, each before its rename over the message; the index
// copies (temporary files renamed into place) are made again by a later
// submission and are not flushed. A flush that fails replaces nothing.
TEST_F(SpamIndexingExports, StatusRewritesAreFlushedBeforeTheyReplaceTheMessagesIndexCopiesAreNot) {
  constexpr int kMessages = 300;  // more than one batch
  for (int i = 0; i < kMessages; ++i) PutMessage("mail/trains/inbox/m" + std::to_string(i) + ".tmp", "");
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  gFileEvents.clear();
  platform::FileSyscallTable().fsync = RecordingFsync;
  platform::FileSyscallTable().syncfs = RecordingSyncfs;
  platform::FileSyscallTable().rename = RecordingRename;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  platform::FileSyscallTable().fsync = ::fsync;
  platform::FileSyscallTable().syncfs = ::syncfs;
  platform::FileSyscallTable().rename = apitest::FailingRename;
  const auto flushes = std::count(gFileEvents.begin(), gFileEvents.end(), "syncfs");
  EXPECT_GE(flushes, 1);
  EXPECT_LE(flushes, 2) << "one flush per batch, not one per message";
  EXPECT_EQ(std::count(gFileEvents.begin(), gFileEvents.end(), "sync genuine"), 0)
      << testing::PrintToString(gFileEvents);
  // Every rename over a message comes after a flush that followed its
  // rewrite: no rename over a message before the first flush.
  const auto firstFlush = std::find(gFileEvents.begin(), gFileEvents.end(), "syncfs");
  for (int i = 0; i < kMessages; ++i) {
    const auto replace = std::find(gFileEvents.begin(), gFileEvents.end(), "rename m" + std::to_string(i) + ".tmp");
    ASSERT_NE(replace, gFileEvents.end()) << i;
    EXPECT_LT(firstFlush - gFileEvents.begin(), replace - gFileEvents.begin()) << i;
  }
  EXPECT_EQ(FilesBelow(install_.Lx("spam/index")).size(), size_t(kMessages));
  for (int i = 0; i < kMessages; i += 97)
    EXPECT_NE(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/m" + std::to_string(i) + ".tmp"))
                  .find("X-Spam-IndexStatus: 0"),
              std::string::npos);
}

int FailingSyncfs(int) {
  errno = EIO;
  return -1;
}

TEST_F(SpamIndexingExports, FailedFlushReplacesNoMessageAndLeavesNoCopy) {
  PutMessage("mail/trains/inbox/keep.tmp", "");
  const std::string before = testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp"));
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  platform::FileSyscallTable().syncfs = FailingSyncfs;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  platform::FileSyscallTable().syncfs = ::syncfs;
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")), before);
  EXPECT_EQ(FilesBelow(install_.Lx("mail/trains/inbox")), (std::set<std::string>{"keep.tmp"}));
}

// The modify time of a file, in whole seconds.
int64_t ModifySeconds(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
}

// A message small enough to be handled in memory and one far larger, which
// is streamed: both get the same rewrite, keep their date and have an index
// copy equal to what they hold now.
TEST_F(SpamIndexingExports, SmallAndLargeMessagesAreRewrittenAlike) {
  const std::string head = "From: a@b.test\r\nX-Spam-IndexStatus: 1\r\n\tfolded\r\nSubject: hi\r\n\r\n";
  std::string large;
  while (large.size() < 4300 * 1024) large += "a body line of a large message\r\n";
  const std::pair<std::string, std::string> messages[] = {{"small.tmp", "body\r\n"}, {"large.imap", large}};
  const int64_t written = 1600000000;  // an even second: a date kept in any form stays the same
  for (const auto& [name, body] : messages) {
    install_.Put("mail/trains/inbox/" + name, head + body);
    const struct timespec times[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, install_.Lx("mail/trains/inbox/" + name).c_str(), times, 0), 0);
  }
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  for (const auto& [name, body] : messages) {
    const std::string path = install_.Lx("mail/trains/inbox/" + name);
    const std::string text = testsupport::ReadWholeFile(path);
    EXPECT_TRUE(text == "From: a@b.test\r\nX-Spam-IndexStatus: 0\r\nSubject: hi\r\n\r\n" + body) << name;
    EXPECT_EQ(ModifySeconds(path), written) << name;
    const std::string copy = install_.Lx("spam/index/spam-genuine/" + name);
    EXPECT_TRUE(testsupport::ReadWholeFile(copy) == text) << name;
    EXPECT_EQ(ModifySeconds(copy), written) << name;
  }
  EXPECT_EQ(FilesBelow(install_.Lx("mail/trains/inbox")), (std::set<std::string>{"small.tmp", "large.imap"}));
}

// Fails every write into a status rewrite's file (".hdr").
long FailingRewriteWrite(int fd, const void* data, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  if (fs::read_symlink(link, ec).extension() == ".hdr") {
    errno = ENOSPC;
    return -1;
  }
  return long(::write(fd, data, size));
}

// A rewrite that cannot be written leaves the message as it was and
// nothing beside it; the message is still copied, as it is.
TEST_F(SpamIndexingExports, FailedRewriteKeepsTheMessageAndCopiesItAsItIs) {
  PutMessage("mail/trains/inbox/keep.tmp", "");
  const std::string before = testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp"));
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  const auto realWrite = platform::FileSyscallTable().write;
  platform::FileSyscallTable().write = FailingRewriteWrite;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  platform::FileSyscallTable().write = realWrite;
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")), before);
  EXPECT_EQ(FilesBelow(install_.Lx("mail/trains/inbox")), (std::set<std::string>{"keep.tmp"}));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("spam/index/genuine/keep.tmp")), before);
}

// Every name drawn for a rewrite is taken by another file just before the
// open: the submission gives up on the message and removes none of them.
std::vector<std::string> gTakenNames;
int OpenFindingEveryRewriteNameTaken(const char* path, int flags, unsigned mode) {
  if ((flags & O_EXCL) && std::string(path).ends_with(".hdr")) {
    const int other = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (other >= 0) {
      ::close(other);
      gTakenNames.push_back(path);
    }
    errno = EEXIST;
    return -1;
  }
  return ::open(path, flags, mode_t(mode));
}

TEST_F(SpamIndexingExports, NamesTakenByOthersAreNeverRemoved) {
  PutMessage("mail/trains/inbox/keep.tmp", "");
  const std::string before = testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp"));
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  gTakenNames.clear();
  const auto realOpen = platform::FileSyscallTable().open;
  platform::FileSyscallTable().open = OpenFindingEveryRewriteNameTaken;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  platform::FileSyscallTable().open = realOpen;
  ASSERT_FALSE(gTakenNames.empty());
  for (const std::string& name : gTakenNames) EXPECT_TRUE(fs::exists(name)) << name;
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")), before);
}

// Swaps the first count messages of the folder box, again and again, for
// links to secret and back, all of them in each step, so that each is a
// link a third of the time (aside is a folder of its own on the same file
// system); writes ready after the first pass.
constexpr const char* kMessageSwapper = R"PY(
import os, sys
box, secret, aside, count, ready = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
os.mkdir(aside)
first = True
names = [(os.path.join(box, "m%02d.tmp" % i), os.path.join(aside, "l%d" % i), os.path.join(aside, "k%d" % i))
         for i in range(count)]
while True:
    for f, link, keep in names:
        os.symlink(secret, link)
        os.rename(f, keep)
    for f, link, keep in names:
        os.rename(link, f)
    for f, link, keep in names:
        os.rename(keep, f)
    if first:
        open(ready, "w").close()
        first = False
)PY";

// Messages above the size read whole are streamed from their open file: a
// message swapped for a link to a file of another account between the
// listing and the reads never brings that file's content into the rewritten
// message (renamed over the one in the mailbox) nor into the index copy.
// Another process swaps while the folder is submitted, a class each other
// round so that every round rewrites every message; whatever the timing,
// the secret must never appear.
TEST_F(SpamIndexingExports, AMessageSwappedForALinkNeverBringsItsTargetIn) {
  constexpr int kSwapped = 4;
  constexpr int kRounds = 40;
  const std::string secret = "SECRET-" + std::to_string(::getpid()) + "-NEVER-INDEXED";
  install_.Put("secret.txt", "From: root@b.test\r\nSubject: secret\r\n\r\n" + secret + "\r\n");
  ASSERT_EQ(::chmod(install_.Lx("secret.txt").c_str(), 0600), 0);
  std::string body;
  while (body.size() < 4096) body += "a body line of a streamed message\r\n";
  for (int i = 0; i < kSwapped; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mail/trains/inbox/m%02d.tmp", i);
    install_.Put(name, "From: a@b.test\r\nSubject: hi\r\n\r\n" + body);
  }
  install_.Put("mail/trains/inbox/stable.tmp", "From: a@b.test\r\nSubject: hi\r\n\r\n" + body);
  install_.Put("swapper.py", std::string(kMessageSwapper).substr(1));
  SetWholeMessageLimitForTest(1024);
  struct TLimitBack {
    ~TLimitBack() { SetWholeMessageLimitForTest(0); }
  } limitBack;

  platform::ProcessOptions options;
  options.argv = {testsupport::kPython,          install_.Lx("swapper.py"), install_.Lx("mail/trains/inbox"),
                  install_.Lx("secret.txt"),     install_.Lx("aside"),      std::to_string(kSwapped),
                  install_.Lx("ready")};
  options.stdOut = options.stdErr = platform::kStdNull;
  platform::ChildProcess swapper;
  ASSERT_TRUE(swapper.Start(options)) << swapper.Error();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(install_.Lx("ready")); }))
      << "the swapping process did not start";

  // Nothing here is about the disk: flushes are left out, so the rounds
  // cost what the submissions cost.
  platform::FileSyscallTable().fsync = [](int) { return 0; };
  platform::FileSyscallTable().syncfs = [](int) { return 0; };
  // Every plain file below folder, each opened without following a link
  // (the swapping goes on while the test looks), read.
  const auto holdsSecret = [&](const std::string& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      std::string text;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char block[65536];
        for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, size_t(n));
      }
      ::close(fd);
      if (text.find(secret) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  int leaks = 0, rounds = 0, stable = 0;
  for (int round = 0; round < kRounds && leaks == 0; ++round, ++rounds) {
    const bool asSpam = round % 2 == 0;
    NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), asSpam);
    if (holdsSecret(install_.Lx("mail/trains/inbox")) || holdsSecret(install_.Lx("spam/index"))) ++leaks;
    const std::string status = std::string("X-Spam-IndexStatus: ") + (asSpam ? "1" : "0") + "\r\n";
    if (testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/stable.tmp")).find(status) != std::string::npos)
      ++stable;
  }
  swapper.Kill();
  EXPECT_EQ(leaks, 0) << "the secret was rewritten or indexed through a link in round " << rounds;
  EXPECT_EQ(stable, rounds) << "a message nobody swapped was not rewritten every round";
  int swappedIndexed = 0;
  for (const std::string& f : FilesBelow(install_.Lx("spam/index")))
    if (f.find("/m0") != std::string::npos) ++swappedIndexed;
  EXPECT_GT(swappedIndexed, 0) << "no swapped message was ever indexed";
}

}  // namespace spam_indexing_exports_test
