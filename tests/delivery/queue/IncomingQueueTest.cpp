// The incoming queue: spooling with its envelope, the nesting-depth guard,
// the workers and their limit, the claim (case, folders, locks, a claim
// left by a dead worker), the worker's log lines, and load from threads and
// processes. The pipeline is replaced by a recording double that takes the
// message (as delivery does) and notes its content.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using QL = TSMTPConnectionLayout;

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The kill switch of a spooling child: the file system call numbered
// g_spoolKillAt (from 1) kills the process (SIGKILL) before it is made. A
// rename of a file named "k.eml" answers EXDEV when g_spoolOtherDevice is
// set, as for a source on another file system.
std::atomic<int> g_spoolKillAt{0};
bool g_spoolOtherDevice = false;
platform::FileSyscalls g_spoolRealCalls;

void SpoolKillPoint() {
  if (g_spoolKillAt.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

void InstallSpoolKillSwitch(int point, bool otherDevice) {
  g_spoolRealCalls = platform::FileSyscallTable();
  g_spoolOtherDevice = otherDevice;
  g_spoolKillAt.store(point);
  platform::FileSyscalls& t = platform::FileSyscallTable();
  t.open = [](const char* p, int f, unsigned m) { return SpoolKillPoint(), g_spoolRealCalls.open(p, f, m); };
  t.write = [](int fd, const void* d, size_t n) { return SpoolKillPoint(), g_spoolRealCalls.write(fd, d, n); };
  t.fsync = [](int fd) { return SpoolKillPoint(), g_spoolRealCalls.fsync(fd); };
  t.ftruncate = [](int fd, int64_t n) { return SpoolKillPoint(), g_spoolRealCalls.ftruncate(fd, n); };
  t.rename = [](const char* a, const char* b) { return SpoolKillPoint(), g_spoolRealCalls.rename(a, b); };
  t.unlink = [](const char* p) { return SpoolKillPoint(), g_spoolRealCalls.unlink(p); };
  t.mkdir = [](const char* p, unsigned m) { return SpoolKillPoint(), g_spoolRealCalls.mkdir(p, m); };
  t.rmdir = [](const char* p) { return SpoolKillPoint(), g_spoolRealCalls.rmdir(p); };
  t.link = [](const char* a, const char* b) { return SpoolKillPoint(), g_spoolRealCalls.link(a, b); };
  t.syncfs = [](int fd) { return SpoolKillPoint(), g_spoolRealCalls.syncfs(fd); };
  t.renameNoReplace = [](const char* a, const char* b) {
    SpoolKillPoint();
    if (g_spoolOtherDevice && std::string_view(a).ends_with("/k.eml")) {
      errno = EXDEV;
      return -1;
    }
    return g_spoolRealCalls.renameNoReplace(a, b);
  };
}

class IncomingQueue : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    ResetIncomingQueueListingForTest();
    queueDir = LinuxForm(GetIncomingQueueDir());
    SetIncomingPipelineForTest([this](TSMTPConnection& c, TPipelineResult& result) { return Take(c, result); });
  }
  void TearDown() override {
    StopIncomingQueueThreads();
    SetIncomingPipelineForTest(nullptr);
    SetQueueWorkerEndHookForTest(nullptr);
    InstallationTest::TearDown();
  }

  // The double: the message's content is noted and the file taken away.
  bool Take(TSMTPConnection& c, TPipelineResult& result) {
    // The system path's Linux form (8-bit text mapped as the file layer
    // maps it).
    std::string file;
    EXPECT_EQ(platform::MapName(c.Get(QL::kMessageFile), false, file), 0);
    {
      std::lock_guard<std::mutex> g(mu);
      delivered.push_back(ReadAll(file));
      items.push_back(fs::path(file).filename().string());
      rcpts.push_back(c.recipients);
    }
    ::unlink(file.c_str());
    result.code = replyCode;
    result.reply = reply;
    return true;
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // Everything the service logs hold, written out first (the tag cleared,
  // the SMTP log's own mode set by the caller).
  static std::string AllServiceLogs() {
    std::string logName;
    GetLogKindPath(lkSMTP, logName, 1, false, false);
    const std::string logDir = fs::path(LinuxForm(logName)).parent_path().string();
    FlushServiceLogs();
    std::string log;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logDir, ec)) log += ReadAll(e.path().string());
    return log;
  }

  // A message file in the temporary folder, in a context ready to spool.
  void Prepare(TSMTPConnection& c, const std::string& name, const std::string& body, uint16_t depth = 0) {
    dir.Put("temp/" + name, body);
    c.Set(QL::kMessageFile, dir.Sys("temp/" + name));
    c.Set(QL::kSender, "<ann@example.test>");
    c.Set(QL::kMessageId, "id-" + name);
    c.Set(QL::kDepth, depth);
    c.recipients = "<joe@example.test>;";
    c.Set(QL::kRecipientCount, uint16_t(1));
    c.Set(QL::kState, uint8_t(4));
  }

  // The files in the queue folder (folders left out: the spool folder).
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queueDir, ec))
      if (!e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::vector<std::string> WithEnding(const std::vector<std::string>& names, const std::string& end) {
    std::vector<std::string> out;
    for (const std::string& n : names)
      if (n.size() >= end.size() && n.compare(n.size() - end.size(), end.size(), end) == 0) out.push_back(n);
    return out;
  }

  // Spools one message with no worker allowed; the stem of its name.
  std::string SpoolWaiting(const std::string& body) {
    Set(458, "-1");
    TSMTPConnection c;
    Prepare(c, "w.eml", body);
    EXPECT_TRUE(SpoolToIncomingQueue(c, true, true));
    const std::vector<std::string> tmp = WithEnding(QueueFiles(), ".tmp");
    return tmp.empty() ? std::string() : tmp.back().substr(0, tmp.back().size() - 4);
  }

  void Drain() {
    StartIncomingQueueThread();
    WaitForIncomingQueueWorkers();
  }

  std::string queueDir;
  std::mutex mu;
  std::vector<std::string> delivered, items, rcpts;
  uint8_t replyCode = 0;
  std::string reply;
};

// A spool writes the envelope (0600) and the message as name.tmp in a queue
// folder made 0700, leaves nothing under another name, and resets the
// context; move takes the file, copy leaves it. A failed spool (no message
// file) removes its envelope and leaves the context as it was.
TEST_F(IncomingQueue, SpoolPublishesMessageAndEnvelope) {
  Set(458, "-1");
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move);
    Set(458, "-1");
    TSMTPConnection c;
    Prepare(c, "m.eml", "Subject: s\r\n\r\nbody\r\n");
    ASSERT_TRUE(SpoolToIncomingQueue(c, true, move));
    EXPECT_EQ(fs::exists(dir.Lx("temp/m.eml")), !move);
    EXPECT_EQ(c.Get(QL::kState), 0);
    EXPECT_TRUE(c.recipients.empty());
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::vector<std::string> tmp = WithEnding(files, ".tmp"), dat = WithEnding(files, ".dat");
    ASSERT_EQ(tmp.size(), 1u);
    ASSERT_EQ(dat.size(), 1u);
    EXPECT_EQ(tmp[0].substr(0, tmp[0].size() - 4), dat[0].substr(0, dat[0].size() - 4));
    EXPECT_EQ(ReadAll(queueDir + "/" + tmp[0]), "Subject: s\r\n\r\nbody\r\n");
    struct stat st;
    ASSERT_EQ(::stat((queueDir + "/" + dat[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(queueDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Drain();  // nothing: 458 is -1
    EXPECT_EQ(QueueFiles().size(), 2u);
    Set(458, "0");
    Drain();
    EXPECT_TRUE(QueueFiles().empty());
  }
  EXPECT_EQ(delivered, std::vector<std::string>(2, "Subject: s\r\n\r\nbody\r\n"));

  TSMTPConnection missing;
  Prepare(missing, "gone.eml", "x");
  fs::remove(dir.Lx("temp/gone.eml"));
  EXPECT_FALSE(SpoolToIncomingQueue(missing, true, true));
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(missing.Get(QL::kState), 4);
  EXPECT_EQ(missing.recipients, "<joe@example.test>;");
}

// Log name tags with bytes beyond ASCII (UTF-8 text read as 8-bit text, a
// Windows-1252 letter, a byte the code page leaves unassigned, a blank):
// every spool answers true under a name the drain takes, each message is
// delivered once, and the queue is left empty. The name on the disk is the
// Linux form of the 8-bit name, as every other system name.
TEST_F(IncomingQueue, EveryTagNamesEntriesTheDrainTakes) {
  const std::string tags[] = {"n\xC5\x93ud7-", "\xE9t\xE9-", "\x81\x8D-", "a b-", ""};
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(SetLogNameTag(tag));
    delivered.clear();
    const std::string stem = SpoolWaiting("tagged");
    ASSERT_FALSE(stem.empty());
    EXPECT_EQ(stem.substr(0, platform::AnsiToUtf8(tag).size()), platform::AnsiToUtf8(tag));
    Set(458, "0");
    Drain();
    EXPECT_EQ(delivered, std::vector<std::string>{"tagged"});
    EXPECT_TRUE(QueueFiles().empty()) << (QueueFiles().empty() ? "" : QueueFiles()[0]);
  }
  SetLogNameTag("");
}

// The nesting-depth guard: exactly 32 drops the message (with move its file
// goes, the context is reset, nothing is queued); QueueLocalDelivery raises
// the depth for the spool, so 31 is refused there and 32 (raised to 33) is
// not; the caller's depth comes back.
TEST_F(IncomingQueue, DepthGuard) {
  Set(458, "-1");
  struct Case {
    uint16_t depth;
    bool local;
    bool queued;
  } cases[] = {
      {30, false, true}, {31, false, true}, {32, false, false},
      {30, true, true},  {31, true, false}, {32, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.depth) + (k.local ? " local" : " spool"));
    TSMTPConnection c;
    Prepare(c, "d.eml", "x", k.depth);
    const bool answer = (k.local ? QueueLocalDelivery(c, false, "", true) : SpoolToIncomingQueue(c, true, true)).Taken();
    EXPECT_EQ(answer, k.queued);
    EXPECT_EQ(WithEnding(QueueFiles(), ".tmp").size(), k.queued ? 1u : 0u);
    EXPECT_TRUE(WithEnding(QueueFiles(), ".dat").size() == (k.queued ? 1u : 0u));
    EXPECT_FALSE(fs::exists(dir.Lx("temp/d.eml")));  // moved or dropped
    if (k.local) {
      EXPECT_EQ(c.Get(QL::kDepth), k.depth);
    }
    if (!k.local && !k.queued) {
      EXPECT_EQ(c.Get(QL::kState), 0);
    }
    for (const std::string& n : QueueFiles()) fs::remove(queueDir + "/" + n);
  }
}

// With a list, QueueLocalDelivery spools a whole copy with that list; the
// caller's context and (without move) its file stay; the queued envelope
// carries the list and the raised depth. Without a list the context itself
// goes, its attributes with it.
TEST_F(IncomingQueue, QueueLocalDeliverySpoolsACopy) {
  Set(458, "-1");
  TSMTPConnection c;
  Prepare(c, "f.eml", "forwarded", 3);
  SetRecipientAttribute(c, 0, afNotify, std::string("never"));
  ASSERT_TRUE(QueueLocalDelivery(c, true, "kim@example.test;bob@far.test", false));
  EXPECT_EQ(c.recipients, "<joe@example.test>;");
  EXPECT_EQ(c.Get(QL::kDepth), 3);
  EXPECT_EQ(c.Get(QL::kState), 4);
  EXPECT_TRUE(fs::exists(dir.Lx("temp/f.eml")));

  uint16_t depth = 0;
  std::string notify;
  SetIncomingPipelineForTest([&](TSMTPConnection& q, TPipelineResult& r) {
    depth = q.Get(QL::kDepth);
    GetRecipientAttribute(q, 0, afNotify, notify);
    return Take(q, r);
  });
  Set(458, "0");
  Drain();
  EXPECT_EQ(delivered, std::vector<std::string>{"forwarded"});
  EXPECT_EQ(rcpts, std::vector<std::string>{"<kim@example.test>;<bob@far.test>;"});
  EXPECT_EQ(depth, 4);
  EXPECT_EQ(notify, "");  // the new list comes without the old attributes
  EXPECT_TRUE(QueueFiles().empty());

  ASSERT_TRUE(QueueLocalDelivery(c, true, "", true));
  EXPECT_EQ(c.Get(QL::kState), 0);
  EXPECT_FALSE(fs::exists(dir.Lx("temp/f.eml")));
  WaitForIncomingQueueWorkers();
  EXPECT_EQ(rcpts.back(), "<joe@example.test>;");
  EXPECT_EQ(notify, "never");
  EXPECT_EQ(depth, 4);
  EXPECT_TRUE(QueueFiles().empty());
}

// A forward list handed to the queue arrives whole: an address across the
// 255th character and those after it are kept; a list of more addresses
// than one entry holds (65,535) goes as two entries that together carry
// every address once, the message moved only with the last.
TEST_F(IncomingQueue, QueueLocalDeliveryKeepsTheWholeList) {
  std::vector<std::string> first;
  first.push_back("ann@" + std::string(34, 'a') + ".test");
  for (int i = 0; i < 10; ++i) first.push_back("user" + std::to_string(10 + i) + "@filler.test");
  first.push_back("carol@partner.example.com");
  first.push_back("dave@partner.example.com");
  std::vector<std::string> many;
  for (int i = 0; i < 65536; ++i) many.push_back("m" + std::to_string(i) + "@b.test");
  struct Case {
    const char* name;
    const std::vector<std::string>& addresses;
    bool move;
    size_t entries;
  } cases[] = {{"across 255", first, false, 1}, {"over one entry", many, true, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    delivered.clear();
    rcpts.clear();
    std::string list, expected;
    for (const std::string& a : k.addresses) {
      list += a + ";";
      expected += "<" + a + ">;";
    }
    if (k.entries == 1) {
      ASSERT_EQ(list.find("carol@partner.example.com") + std::string("carol@partner.example").size(), 255u);
    }
    Set(458, "-1");
    TSMTPConnection c;
    Prepare(c, "list.eml", "listed");
    ASSERT_TRUE(QueueLocalDelivery(c, false, list, k.move));
    EXPECT_EQ(fs::exists(dir.Lx("temp/list.eml")), !k.move);
    Set(458, "0");
    Drain();
    EXPECT_EQ(delivered, std::vector<std::string>(k.entries, "listed"));
    ASSERT_EQ(rcpts.size(), k.entries);
    std::sort(rcpts.begin(), rcpts.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();  // the full entry first
    });
    std::string joined;
    for (const std::string& r : rcpts) joined += r;
    EXPECT_TRUE(joined == expected) << joined.substr(0, 400);
    EXPECT_TRUE(QueueFiles().empty());
  }
}

// What a crash left in the queue folder is cleaned up by the next drain: a
// message staged in "spool\" with its envelope is published and delivered,
// one without an envelope held (see below), hidden ".partial" copies and
// envelopes without a message; the second name of a published message is
// removed and the message delivered once, and the hidden copy a worker that
// died left of its claimed message goes, with the copy routine's own hidden
// file of such a copy. What a running spooler owns (its envelope locked), a
// claim a running worker holds and that worker's own hidden copies (a
// rewrite of its message, and one being copied beside it) stay.
TEST_F(IncomingQueue, DrainCleansUpAfterACrash) {
  Set(458, "-1");
  const std::string rel = queueDir.substr(dir.path().size() + 1);
  fs::create_directories(queueDir);
  auto envelope = [&](const std::string& stem) {
    TSMTPConnection c;
    c.recipients = "<" + stem + "@example.test>;";
    ASSERT_EQ(WriteIncomingEnvelopeExclusive(c, platform::LinuxPath(queueDir + "/" + stem + ".dat")), 0);
  };
  envelope("a");
  dir.Put(rel + "/spool/a", "staged");
  envelope("b");
  dir.Put(rel + "/spool/.b.Xy12Ab34.partial", "half");
  dir.Put(rel + "/spool/c", "no envelope");
  envelope("d");
  envelope("e");
  dir.Put(rel + "/.e.tmp.Qw12Er34.partial", "half");
  envelope("f");
  dir.Put(rel + "/f.tmp", "published");
  ASSERT_EQ(::link((queueDir + "/f.tmp").c_str(), (queueDir + "/.f.tmp.Zx12Cv34.partial").c_str()), 0);
  envelope("g");
  dir.Put(rel + "/.g.tmp.As12Df34.partial", "being copied");
  envelope("h");
  dir.Put(rel + "/h.tm$", "being delivered");
  dir.Put(rel + "/.h.tm$.Kl12Mn34.partial", "being rewritten");
  dir.Put(rel + "/.j.tm$.Op12Qr34.partial", "left by a worker that died rewriting");
  dir.Put(rel + "/..j.tm$.20300101100000000500.partial.St12Uv34.partial", "half a copy beside it");
  dir.Put(rel + "/..h.tm$.20300101100000000600.partial.Gh12Ij34.partial", "being copied beside it");
  platform::File spooler, worker;
  ASSERT_EQ(spooler.Open(platform::LinuxPath(queueDir + "/g.dat"), platform::FileAccess::Read,
                         platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::TryLockFile(spooler, true), 0);
  ASSERT_EQ(worker.Open(platform::LinuxPath(queueDir + "/h.tm$"), platform::FileAccess::Read,
                        platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::TryLockFile(worker, true), 0);

  Set(458, "0");
  Drain();
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"published", "staged"}));
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ(rcpts, (std::vector<std::string>{"<a@example.test>;", "<f@example.test>;"}));
  EXPECT_EQ(QueueFiles(),
            (std::vector<std::string>{"..h.tm$.20300101100000000600.partial.Gh12Ij34.partial",
                                      ".g.tmp.As12Df34.partial", ".h.tm$.Kl12Mn34.partial", "g.dat", "h.dat", "h.tm$"}));
  EXPECT_FALSE(fs::exists(queueDir + "/spool"));
}

// A message staged in "spool\\" whose envelope is missing has recipients
// nobody knows: the clean-up holds it in the held folder, logged, and
// neither delivers nor removes it; a release (which takes pairs) leaves it
// there. One whose held name is taken stays staged, logged.
TEST_F(IncomingQueue, AStagedMessageWithoutItsEnvelopeIsHeld) {
  ASSERT_TRUE(SetLogNameTag(""));
  Set(100, "1");
  const std::string rel = queueDir.substr(dir.path().size() + 1);
  fs::create_directories(queueDir);
  dir.Put(rel + "/spool/c", "no envelope");
  dir.Put(rel + "/spool/d", "second d");
  dir.Put(rel + "/held/d.tmp", "first d");
  Set(458, "0");
  Drain();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(ReadAll(queueDir + "/held/c.tmp"), "no envelope");
  EXPECT_EQ(ReadAll(queueDir + "/held/d.tmp"), "first d");
  EXPECT_EQ(ReadAll(queueDir + "/spool/d"), "second d");
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(ReleaseHeldQueueEntries(), 0);
  EXPECT_TRUE(fs::exists(queueDir + "/held/c.tmp"));
  const std::string log = AllServiceLogs();
  EXPECT_NE(log.find("MDA Message c staged in spool is held: its envelope is missing"), std::string::npos) << log;
  EXPECT_NE(log.find("MDA Message d staged in spool has no envelope and could not be held"), std::string::npos)
      << log;
}

// A hold cut short leaves the envelope held and the message queued: when
// the message cannot follow it (its held name is taken), the claim never
// runs it without its recipients; it stays queued, logged, untouched.
TEST_F(IncomingQueue, AMessageWhoseEnvelopeIsHeldIsNeverRunWithoutIt) {
  ASSERT_TRUE(SetLogNameTag(""));
  Set(100, "1");
  const std::string rel = queueDir.substr(dir.path().size() + 1);
  fs::create_directories(queueDir + "/held");
  TSMTPConnection e;
  e.recipients = "<joe@example.test>;";
  ASSERT_EQ(WriteIncomingEnvelopeExclusive(e, platform::LinuxPath(queueDir + "/held/s.dat")), 0);
  dir.Put(rel + "/held/s.tmp", "another held message");
  dir.Put(rel + "/s.tmp", "kept");
  Set(458, "0");
  Drain();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(QueueFiles(), std::vector<std::string>{"s.tmp"});
  EXPECT_EQ(ReadAll(queueDir + "/s.tmp"), "kept");
  EXPECT_EQ(ReadAll(queueDir + "/held/s.tmp"), "another held message");
  EXPECT_TRUE(fs::exists(queueDir + "/held/s.dat"));
  const std::string log = AllServiceLogs();
  EXPECT_NE(log.find("MDA Message item s.tm$ is held: its envelope is in "), std::string::npos) << log;
}

// A spooling process killed (SIGKILL) at each of its file system calls in
// turn, until one run completes: the message is at its source or published
// whole with its envelope in the queue (a move within the file system never
// both, a copy always at its source), and the next drain delivers a
// published message once and leaves the queue folder empty. By move, by
// copy, and by a move across file systems (a copy and a delete).
TEST_F(IncomingQueue, SpoolKilledAtEveryStep) {
  std::string body(200 << 10, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 31) % 26);
  struct Mode {
    const char* name;
    bool move, otherDevice;
  } modes[] = {{"move", true, false}, {"copy", false, false}, {"move across file systems", true, true}};
  const std::string source = dir.Lx("temp/k.eml");
  for (const Mode& mode : modes) {
    bool completed = false;
    for (int point = 1; point <= 100 && !completed; ++point) {
      SCOPED_TRACE(std::string(mode.name) + " killed at call " + std::to_string(point));
      delivered.clear();
      dir.Put("temp/k.eml", body);
      Set(458, "-1");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        TSMTPConnection c;
        c.Set(QL::kMessageFile, dir.Sys("temp/k.eml"));
        c.Set(QL::kState, uint8_t(4));
        c.recipients = "<joe@example.test>;";
        InstallSpoolKillSwitch(point, mode.otherDevice);
        const bool spooled = SpoolToIncomingQueue(c, true, mode.move).Taken();
        ::_exit(spooled ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        completed = true;
      }
      const bool atSource = fs::exists(source);
      if (atSource) {
        EXPECT_TRUE(ReadAll(source) == body);
      }
      const std::vector<std::string> published = WithEnding(QueueFiles(), ".tmp");
      ASSERT_LE(published.size(), 1u);
      for (const std::string& p : published) {
        EXPECT_TRUE(ReadAll(queueDir + "/" + p) == body) << p;
        EXPECT_TRUE(fs::exists(queueDir + "/" + p.substr(0, p.size() - 4) + ".dat")) << p;
      }
      EXPECT_TRUE(atSource || !published.empty());
      if (!mode.move || !killed) {
        EXPECT_EQ(atSource, !mode.move);
      }
      if (mode.move && !mode.otherDevice) {
        EXPECT_FALSE(atSource && !published.empty());
      }
      if (!killed) {
        EXPECT_EQ(published.size(), 1u);
      }
      Set(458, "0");
      Drain();
      EXPECT_EQ(delivered.size(), published.size());
      for (const std::string& d : delivered) EXPECT_TRUE(d == body);
      EXPECT_TRUE(QueueFiles().empty()) << (QueueFiles().empty() ? "" : QueueFiles()[0]);
      EXPECT_FALSE(fs::exists(queueDir + "/spool"));
      fs::remove(source);
    }
    EXPECT_TRUE(completed) << mode.name;
  }
}

// Setting 458: -1 starts no worker, 0 one at a time (a second start while
// one runs adds none), 2 two at once. The double holds the first message
// until a second one runs beside it (bounded far above any real wait).
TEST_F(IncomingQueue, WorkerLimit) {
  struct Case {
    const char* setting;
    int most;
  } cases[] = {{"-1", 0}, {"0", 1}, {"2", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    Set(458, "-1");
    for (int i = 0; i < 6; ++i) {
      TSMTPConnection c;
      Prepare(c, "l.eml", "m" + std::to_string(i));
      ASSERT_TRUE(SpoolToIncomingQueue(c, true, true));
    }
    std::mutex m;
    std::condition_variable cv;
    int inside = 0, most = 0, calls = 0;
    SetIncomingPipelineForTest([&](TSMTPConnection& q, TPipelineResult& r) {
      {
        std::unique_lock<std::mutex> g(m);
        most = std::max(most, ++inside);
        cv.notify_all();
        if (++calls == 1 && k.most == 2) cv.wait_for(g, std::chrono::seconds(30), [&] { return most == 2; });
      }
      const bool taken = Take(q, r);
      std::lock_guard<std::mutex> g(m);
      --inside;
      return taken;
    });
    Set(458, k.setting);
    StartIncomingQueueThread();
    StartIncomingQueueThread();
    WaitForIncomingQueueWorkers();
    EXPECT_EQ(most, k.most);
    EXPECT_EQ(RunningIncomingQueueWorkers(), 0);
    EXPECT_EQ(QueueFiles().size(), k.most == 0 ? 12u : 0u);
    for (const std::string& n : QueueFiles()) fs::remove(queueDir + "/" + n);
  }
}

// The claim: ".tmp" in any case, in name order; folders and other names
// are left; a ".tm$" whose lock is held stays; one whose lock is free (its
// worker died) is taken. Each message has its envelope.
TEST_F(IncomingQueue, ClaimTakesWhatIsFree) {
  fs::create_directories(queueDir + "/folder.tmp");
  const std::string rel = queueDir.substr(dir.path().size() + 1);
  dir.Put(rel + "/b.TMP", "upper");
  dir.Put(rel + "/a.tmp", "first");
  dir.Put(rel + "/c.tmp.spool", "half");
  dir.Put(rel + "/d.tm$", "left by a dead worker");
  dir.Put(rel + "/e.tm$", "claimed by a live worker");
  for (const char* stem : {"a", "b", "d", "e"}) dir.Put(rel + "/" + stem + ".dat", "\r\n\r\n\r\n\r\n");
  platform::File held;
  ASSERT_EQ(held.Open(platform::LinuxPath(queueDir + "/e.tm$"), platform::FileAccess::Read,
                      platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::TryLockFile(held, true), 0);
  Set(458, "0");
  Drain();
  EXPECT_EQ(items, (std::vector<std::string>{"a.tm$", "b.tm$", "d.tm$"}));
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "upper", "left by a dead worker"}));
  EXPECT_EQ(QueueFiles(), (std::vector<std::string>{"c.tmp.spool", "e.dat", "e.tm$"}));
  EXPECT_TRUE(fs::is_directory(queueDir + "/folder.tmp"));
}

// The open of a message named g_heldOpenName waits (at most 10 s) until the
// test lets it go: a claimant held up by a slow disk.
struct THeldOpen {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool quickDone = false;
};
THeldOpen g_heldOpen;
platform::FileSyscalls g_heldOpenReal;
constexpr std::string_view g_heldOpenName = "/a1.tmp";

void InstallHeldOpen() {
  g_heldOpenReal = platform::FileSyscallTable();
  platform::FileSyscallTable().open = [](const char* p, int f, unsigned m) {
    if (std::string_view(p).ends_with(g_heldOpenName)) {
      std::unique_lock<std::mutex> g(g_heldOpen.mu);
      g_heldOpen.entered = true;
      g_heldOpen.cv.notify_all();
      g_heldOpen.cv.wait_for(g, std::chrono::seconds(10), [] { return g_heldOpen.released; });
    }
    return g_heldOpenReal.open(p, f, m);
  };
}

std::string ItemOf(const std::string& systemPath) { return systemPath.substr(systemPath.find_last_of('\\') + 1); }

// A claim's file calls (open, lock, rename) run outside the lock that
// guards the kept listing: while one claimant waits on the disk for its
// message, another claims the next message at once instead of queueing
// behind it.
TEST_F(IncomingQueue, ClaimHeldUpOnTheDiskHoldsUpNoOtherClaim) {
  const std::string rel = queueDir.substr(dir.path().size() + 1);
  for (const char* name : {"a0", "a1", "a2"}) {
    dir.Put(rel + "/" + name + ".tmp", name);
    dir.Put(rel + "/" + name + ".dat", "\r\n\r\n\r\n\r\n");
  }
  // The first claim reads the folder and takes a0; a1 and a2 stay listed.
  ASSERT_EQ(ItemOf(ClaimIncomingQueueFileForTest()), "a0.tm$");
  g_heldOpen.entered = g_heldOpen.released = g_heldOpen.quickDone = false;
  InstallHeldOpen();
  std::string slow, quick;
  std::thread held([&] { slow = ClaimIncomingQueueFileForTest(); });
  bool quickFirst = false;
  {
    std::unique_lock<std::mutex> g(g_heldOpen.mu);
    const bool entered = g_heldOpen.cv.wait_for(g, std::chrono::seconds(10), [] { return g_heldOpen.entered; });
    EXPECT_TRUE(entered);
  }
  std::thread other([&] {
    quick = ClaimIncomingQueueFileForTest();
    std::lock_guard<std::mutex> g(g_heldOpen.mu);
    g_heldOpen.quickDone = true;
    g_heldOpen.cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(g_heldOpen.mu);
    quickFirst = g_heldOpen.cv.wait_for(g, std::chrono::seconds(10), [] { return g_heldOpen.quickDone; });
    g_heldOpen.released = true;
    g_heldOpen.cv.notify_all();
  }
  held.join();
  other.join();
  platform::ResetFileSyscalls();
  EXPECT_TRUE(quickFirst) << "the second claim waited for the first one's disk";
  EXPECT_EQ(ItemOf(slow), "a1.tm$");
  EXPECT_EQ(ItemOf(quick), "a2.tm$");
  EXPECT_EQ(QueueFiles(), (std::vector<std::string>{"a0.dat", "a0.tm$", "a1.dat", "a1.tm$", "a2.dat", "a2.tm$"}));
}

// A spool that lands right after a worker found nothing (the worker is on
// its way out) still gets a worker: the count went down with the empty
// claim.
TEST_F(IncomingQueue, SpoolRightAfterTheLastClaimIsDelivered) {
  Set(458, "0");
  std::atomic<bool> once{false};
  SetQueueWorkerEndHookForTest([&] {
    if (once.exchange(true)) return;
    TSMTPConnection c;
    Prepare(c, "late.eml", "late");
    EXPECT_TRUE(SpoolToIncomingQueue(c, true, true));
  });
  TSMTPConnection c;
  Prepare(c, "early.eml", "early");
  ASSERT_TRUE(SpoolToIncomingQueue(c, true, true));
  WaitForIncomingQueueWorkers();
  EXPECT_TRUE(once.load());
  EXPECT_EQ(delivered, (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(QueueFiles().empty());
}

// The worker's lines in the SMTP log by setting 100 (the log mode): the
// item line and the reply at level 1, the status line at level 2 (modes 2
// and 3 only). The queue log gets LogQueueEvent's text cut to 255.
TEST_F(IncomingQueue, WorkerLogLines) {
  ASSERT_TRUE(SetLogNameTag(""));
  std::string logName;
  GetLogKindPath(lkSMTP, logName, 1, false, false);
  const std::string logDir = fs::path(LinuxForm(logName)).parent_path().string();
  const std::string prefix = fs::path(LinuxForm(logName)).filename().string();
  auto smtpLog = [&] {
    FlushServiceLogs();
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logDir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += ReadAll(e.path().string());
    for (const auto& e : fs::directory_iterator(logDir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path());
    return all;
  };
  struct Case {
    const char* mode;
    bool item, status;
  } cases[] = {{"0", false, false}, {"1", true, false}, {"2", false, true}, {"3", true, true}};
  replyCode = 7;
  reply = "554 5.7.1 Message cannot be accepted, spam rejection";
  Set(458, "-1");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    smtpLog();
    const std::string stem = SpoolWaiting("x");
    Set(100, k.mode);
    Set(458, "0");
    Drain();
    const std::string log = smtpLog();
    EXPECT_EQ(log.find("MDA Message id id-w.eml item " + stem + ".tm$") != std::string::npos, k.item) << log;
    EXPECT_EQ(log.find("MDA " + reply) != std::string::npos, k.item) << log;
    EXPECT_EQ(log.find("MDA *** ") != std::string::npos, k.status) << log;
    if (k.status) {
      EXPECT_NE(log.find(" id-w.eml"), std::string::npos) << log;
    }
  }
  Set(484, "1");
  std::string queueLog;
  GetLogKindPath(lkQueue, queueLog, 1, false, false);
  LogQueueEvent(std::string(300, 'q'));
  FlushServiceLogs();
  std::string all;
  std::error_code ec;
  const fs::path qdir = fs::path(LinuxForm(queueLog)).parent_path();
  for (const auto& e : fs::recursive_directory_iterator(qdir, ec))
    if (e.is_regular_file()) all += ReadAll(e.path().string());
  EXPECT_NE(all.find(std::string(200, 'q')), std::string::npos) << all;
  EXPECT_EQ(all.find(std::string(256, 'q')), std::string::npos);
}

// Stop joins every worker: no thread of the queue is left, the running
// count is 0, and what was not taken stays queued for a later drain.
TEST_F(IncomingQueue, StopLeavesNoThread) {
  const size_t before = ThreadCount();
  Set(458, "-1");
  for (int i = 0; i < 20; ++i) {
    TSMTPConnection c;
    Prepare(c, "s.eml", "s" + std::to_string(i));
    ASSERT_TRUE(SpoolToIncomingQueue(c, true, true));
  }
  Set(458, "3");
  for (int i = 0; i < 3; ++i) StartIncomingQueueThread();
  StopIncomingQueueThreads();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(RunningIncomingQueueWorkers(), 0);
  Drain();
  std::set<std::string> got(delivered.begin(), delivered.end());
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(delivered.size(), 20u);
  EXPECT_TRUE(QueueFiles().empty());
}

// Set by the worker double of ExitWithAWorkerRunning when its message is
// done; read by an exit handler of the child.
std::atomic<bool> g_exitWorkerDone{false};

// A process that exits (exit() on the main thread, as a return from main
// does) while a worker is in the middle of a message: the worker finishes
// that message and is joined before any exit handler runs and before any
// static object is destroyed, so nothing it uses (the context registry, the
// clock, the settings, the logs) goes away under it. The child's own exit
// handler, registered last, runs first of all handlers: it fails the child
// when the worker has not ended. Three forked children in turn.
TEST_F(IncomingQueue, ExitWithAWorkerRunning) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(SpoolWaiting("exit " + std::to_string(round)).empty());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::mutex m;
      std::condition_variable cv;
      bool inside = false;
      SetIncomingPipelineForTest([&](TSMTPConnection& q, TPipelineResult&) {
        {
          std::lock_guard<std::mutex> g(m);
          inside = true;
        }
        cv.notify_all();
        // Work that reaches process-wide objects for a while (well under a
        // second), the main thread exiting meanwhile.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        while (std::chrono::steady_clock::now() < until) {
          TSMTPConnection other;
          other.Set(QL::kMessageId, std::to_string(platform::WallMicros()));
          (void)ConfigNumber(458);
          LogQueueEvent("exit " + other.Get(QL::kMessageId));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::unlink(LinuxForm(q.Get(QL::kMessageFile)).c_str());
        g_exitWorkerDone.store(true);
        return true;
      });
      std::atexit([] {
        if (!g_exitWorkerDone.load()) ::_exit(3);
      });
      SetConfigFromText(458, "0");
      StartIncomingQueueThread();
      {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return inside; })) ::_exit(4);
      }
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(QueueFiles().empty());
    for (const std::string& n : QueueFiles()) fs::remove(queueDir + "/" + n);
  }
}

// 1,000 messages spooled by 8 threads with 4 workers: each delivered once,
// the folder empty, the running count back to 0.
TEST_F(IncomingQueue, LoadFromEightThreads) {
  Set(458, "4");
  std::vector<std::thread> spoolers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    spoolers.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        TSMTPConnection c;
        dir.Put("temp/" + name, name);
        c.Set(QL::kMessageFile, dir.Sys("temp/" + name));
        c.Set(QL::kState, uint8_t(4));
        if (!SpoolToIncomingQueue(c, true, i % 2 == 0)) ++failed;
      }
    });
  for (std::thread& t : spoolers) t.join();
  WaitForIncomingQueueWorkers();
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> got(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered.size(), 1000u);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(RunningIncomingQueueWorkers(), 0);
}

// Two processes spool 500 messages each into the same folder with 4
// workers each: every message delivered once, nothing left.
TEST_F(IncomingQueue, LoadFromTwoProcesses) {
  Set(458, "4");
  const std::string out = dir.Lx("out");
  fs::create_directories(out);
  // Each delivery is noted as a file of its own named by the content: a
  // second delivery of one message finds the name taken.
  SetIncomingPipelineForTest([&](TSMTPConnection& q, TPipelineResult&) {
    const std::string file = LinuxForm(q.Get(QL::kMessageFile));
    const std::string content = ReadAll(file);
    const int fd = ::open((out + "/" + content).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
    else ::close(::open((out + "/" + content + ".again").c_str(), O_CREAT | O_WRONLY, 0600));
    ::unlink(file.c_str());
    return true;
  });
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < 500; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        TSMTPConnection c;
        dir.Put("temp/" + name, name);
        c.Set(QL::kMessageFile, dir.Sys("temp/" + name));
        c.Set(QL::kState, uint8_t(4));
        if (!SpoolToIncomingQueue(c, true, true)) ++bad;
      }
      WaitForIncomingQueueWorkers();
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A message published after the other process's last claim is left to
  // the next spool; this drain stands for it.
  Drain();
  std::vector<std::string> noted;
  for (const auto& e : fs::directory_iterator(out)) noted.push_back(e.path().filename().string());
  EXPECT_EQ(noted.size(), 1000u);
  EXPECT_TRUE(WithEnding(noted, ".again").empty());
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(RunningIncomingQueueWorkers(), 0);
}

// A worker process killed while it holds a claimed ".tm$": the next drain
// delivers that message and leaves nothing behind.
TEST_F(IncomingQueue, ClaimOfAKilledWorkerIsDeliveredLater) {
  const std::string stem = SpoolWaiting("survives");
  ASSERT_FALSE(stem.empty());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetIncomingPipelineForTest([&](TSMTPConnection&, TPipelineResult&) {
      (void)!::write(pipeFds[1], "x", 1);
      for (;;) ::pause();
      return true;
    });
    SetConfigFromText(458, "0");
    StartIncomingQueueThread();
    WaitForIncomingQueueWorkers();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char ch = 0;
  ASSERT_EQ(::read(pipeFds[0], &ch, 1), 1);
  ::close(pipeFds[0]);
  EXPECT_TRUE(fs::exists(queueDir + "/" + stem + ".tm$"));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  Set(458, "0");
  Drain();
  EXPECT_EQ(delivered, std::vector<std::string>{"survives"});
  EXPECT_TRUE(QueueFiles().empty());
}

// A drain killed (SIGKILL) at each of its file system calls in turn, while
// bob's store fails and carol's works: right after the kill each recipient
// has the message or a queued entry names it, never neither. The next
// drain, bob's store working and his retry due, leaves each with the
// message (once, when the drain was not killed: a kill may repeat a
// delivery, never lose one) and the queue empty.
TEST_F(IncomingQueue, DrainKilledAtEveryStepLosesNoRecipient) {
  const std::string marks = dir.Lx("marks");
  fs::create_directories(marks);
  const std::string bobWorks = marks + "/bob-works";
  // A delivery leaves a mark file per recipient (written past the kill
  // switch); bob's fails while bobWorks is missing.
  static std::atomic<int> counter{0};
  auto deliver = [marks, bobWorks](const std::string& alias) {
    if (alias == "bob" && !fs::exists(bobWorks)) return false;
    const std::string name = marks + "/" + alias + "." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
    return true;
  };
  TLocalRecipientRouting routing;
  routing.unknown = [deliver](TSMTPConnection&, const std::string& alias, const std::string&) {
    return deliver(alias);
  };
  SetLocalRecipientRoutingForTest(routing);
  SetIncomingPipelineForTest([](TSMTPConnection& c, TPipelineResult&) {
    c.Set(QL::kState, uint8_t(4));
    return ProcessRecipients(c, true, false, "", true).Taken();
  });
  platform::FakeClock clock(platform::WallMicros());
  platform::ScopedClock useClock(clock);
  auto deliveries = [&](const std::string& alias) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(marks))
      if (e.path().filename().string().rfind(alias + ".", 0) == 0) ++n;
    return n;
  };
  // An entry of the queue (its message there beside its envelope) names
  // the recipient.
  auto queued = [&](const std::string& alias) {
    for (const std::string& n : WithEnding(QueueFiles(), ".dat")) {
      const std::string stem = queueDir + "/" + n.substr(0, n.size() - 4);
      if (!fs::exists(stem + ".tmp") && !fs::exists(stem + ".tm$")) continue;
      TSMTPConnection c;
      ReadWriteIncomingEnvelope(c, stem + ".dat", true);
      if (c.recipients.find("<" + alias + "@example.test>") != std::string::npos) return true;
    }
    return false;
  };

  bool completed = false;
  for (int point = 1; point <= 400 && !completed; ++point) {
    SCOPED_TRACE("killed at call " + std::to_string(point));
    Set(458, "-1");
    TSMTPConnection m;
    Prepare(m, "k.eml", "for bob and carol");
    m.recipients = "<bob@example.test>;<carol@example.test>;";
    m.Set(QL::kRecipientCount, uint16_t(2));
    ASSERT_TRUE(SpoolToIncomingQueue(m, true, true));
    Set(458, "0");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallSpoolKillSwitch(point, false);
      StartIncomingQueueThread();
      WaitForIncomingQueueWorkers();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      completed = true;
    }
    EXPECT_EQ(deliveries("bob"), 0u);
    EXPECT_TRUE(queued("bob"));
    EXPECT_TRUE(deliveries("carol") > 0 || queued("carol"));

    // A later drain, bob's store working and his retry due.
    { std::ofstream(bobWorks) << "1"; }
    clock.Advance(int64_t(2) * 3600 * 1000000);
    Drain();
    EXPECT_GE(deliveries("bob"), 1u);
    EXPECT_GE(deliveries("carol"), 1u);
    if (!killed) {
      EXPECT_EQ(deliveries("bob"), 1u);
      EXPECT_EQ(deliveries("carol"), 1u);
    }
    EXPECT_TRUE(QueueFiles().empty()) << (QueueFiles().empty() ? "" : QueueFiles()[0]);
    for (const std::string& n : QueueFiles()) fs::remove(queueDir + "/" + n);
    fs::remove_all(marks);
    fs::create_directories(marks);
  }
  EXPECT_TRUE(completed);
  SetLocalRecipientRoutingForTest({});
}

// A 50 MB message spooled by copy while a worker drains other messages is
// delivered whole: no worker takes a half copy.
TEST_F(IncomingQueue, LargeCopyIsNeverClaimedHalfWritten) {
  std::string big(50 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  dir.Put("temp/big.eml", big);
  Set(458, "1");
  std::atomic<bool> done{false};
  std::thread small([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      TSMTPConnection c;
      Prepare(c, "small" + std::to_string(i), "small");
      static_cast<void>(SpoolToIncomingQueue(c, true, true));
    }
  });
  TSMTPConnection c;
  c.Set(QL::kMessageFile, dir.Sys("temp/big.eml"));
  c.Set(QL::kState, uint8_t(4));
  ASSERT_TRUE(SpoolToIncomingQueue(c, true, false));
  done.store(true);
  small.join();
  Drain();
  size_t bigOnes = 0;
  for (const std::string& d : delivered) {
    if (d == "small") continue;
    ++bigOnes;
    EXPECT_TRUE(d == big) << "delivered " << d.size() << " bytes";
  }
  EXPECT_EQ(bigOnes, 1u);
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_TRUE(fs::exists(dir.Lx("temp/big.eml")));
}

}  // namespace
