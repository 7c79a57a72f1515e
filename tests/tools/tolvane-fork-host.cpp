// tolvane-fork-host INSTALL LIST POSTING [FORKS]: a host program that forks.
//
// Without FORKS it hands POSTING (a file it gives away) to LIST's
// distribution on the installation INSTALL, lets the distribution end
// without waiting for it, then forks; the child starts and joins one thread
// of its own and calls exit(0). Prints "child exit N" or "child signal N"
// and ends with 0 only when the child exited with 0.
//
// With FORKS, a thread of the host hands copies of POSTING's text to the
// list one after another, by turns to a distribution directly and spooled
// into the incoming queue for the list (a queue worker takes it), while the
// host forks FORKS children, one at a time, and another thread of the host
// matches a regular expression over and over (compiling, matching and
// freeing through the pattern library) and dates mail between its rounds
// (local time through the zone rules): every other child calls exit(0) at
// once, the others first call in (the queue's worker count and log, the
// queue folder, a setting, the lists' count, a pattern compiled and
// matched, a mail date). A child arms an alarm first,
// so one that waits for ever on a lock ends by SIGALRM and is counted as
// hung. Prints "forks N ended N hung H other O" and ends with 0 only when
// every child exited with 0; each other end is told on stderr.
//
// 2: bad use or setup.
//
// Built with the address sanitizer, every child exits at once: that
// runtime's allocator takes no hold of its own locks around a fork, so a
// child that allocates can wait for ever on a lock a host thread held in
// the allocator at the fork (seen in a debugger: the child inside the
// sanitizer's allocator, none of ours held). The host's threads still run
// and fork under the sanitizer; the call-ins are checked by the plain build.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/lists/ListThread.h"
#include "delivery/queue/IncomingQueue.h"
#include "filtering/spamrules/RegEx.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "support/MessageFileNames.h"
#include "tolvane/api.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChildrenCallIn = false;
#else
constexpr bool kChildrenCallIn = true;
#endif

namespace {

// Far beyond what a child that only calls in and exits needs on a loaded
// machine; a child still running then waits on something it cannot have.
constexpr unsigned kChildAlarmSeconds = 20;

TListThreadStart ListStart(const TUserSettings& list, const std::string& listAddress, const std::string& file,
                           const std::string& id) {
  TListThreadStart start;
  start.messageFile = testsupport::MessageFile(file);
  start.poster = "<poster@remote.test>";
  start.domain = GetEmailDomain(listAddress);
  start.memberArgument = ListMemberFileOf(list.bytes);
  start.list = list;
  start.messageId = id;
  return start;
}

int ForkOnce() {
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    std::thread own([] {});
    own.join();
    std::exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 2;
  if (WIFSIGNALED(status)) std::printf("child signal %d\n", WTERMSIG(status));
  else std::printf("child exit %d\n", WEXITSTATUS(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

bool g_forkedChild = false;

// A child: the alarm, then (callsIn) a call of each kind, then exit(0).
[[noreturn]] void RunChild(bool callsIn) {
  g_forkedChild = true;
  std::signal(SIGALRM, SIG_DFL);
  ::alarm(kChildAlarmSeconds);
  if (callsIn) {
    const int32_t workers = RunningIncomingQueueWorkers();
    LogQueueEvent("forked child " + std::to_string(::getpid()) + " sees " + std::to_string(workers) + " workers");
    const std::string folder = TMessageFileTestNames::Text(GetIncomingQueueDir());
    const std::string temp = ServerSettings().Get(kSettingsTempDir);
    if (folder.empty() || temp.empty()) std::_Exit(3);
    (void)RunningListThreads();
    if (!RegexMatch("^fork(ed)? child$", "forked child", kRegexStandard)) std::_Exit(4);
    if (Rfc822DateNow(false, false).empty()) std::_Exit(5);
  }
  std::exit(0);
}

int ForkWhileBusy(const TUserSettings& list, const std::string& listAddress, const std::string& posting,
                  long forks) {
  std::string text;
  if (!TryLoadFileToString(posting, text) || !RegexLibraryLoaded()) return 2;
  std::atomic<bool> stop{false};
  std::atomic<long> handed{0};
  std::thread spooler([&] {
    for (long n = 0; !stop.load(); ++n) {
      const std::string file = posting + "." + std::to_string(n);
      if (!SaveStringToFile(text, file)) break;
      if (n % 2 == 0) {
        StartListThread(ListStart(list, listAddress, file, "FORKBUSY" + std::to_string(n)));
      } else {
        // Spooled for the list: a queue worker takes it and distributes.
        TSMTPConnection c;
        c.Set(TSMTPConnectionLayout::kSender, std::string("<poster@remote.test>"));
        c.Set(TSMTPConnectionLayout::kMessageFile, TMessageFileTestNames::Path(file));
        c.Set(TSMTPConnectionLayout::kMessageSize, int32_t(text.size()));
        c.recipients = "<" + listAddress + ">;";
        c.Set(TSMTPConnectionLayout::kRecipientCount, uint16_t(1));
        if (!SpoolToIncomingQueue(c, false, true)) break;
      }
      handed.fetch_add(1);
      // No more than a few distributions at once.
      while (!stop.load() && RunningListThreads() > 4) std::this_thread::yield();
    }
  });
  // The pattern library's table is entered all the time: a handle is
  // looked up for every match, and one is made and freed every round.
  // Between rounds the zone rules are asked, as a log line or a mail date
  // asks them.
  std::atomic<long> matched{0};
  std::atomic<bool> matcherFailed{false};
  std::thread matcher([&] {
    const int32_t kept = RegexCompile("(\\w+\\s?)+!", kRegexStandard);
    if (kept == 0) matcherFailed.store(true);
    while (!stop.load() && kept != 0) {
      const int32_t handle = RegexCompile("b[aeiou]+t", kRegexStandard | kRegexCaseless);
      for (int n = 0; n < 50; ++n)
        if (RegexExecute(kept, std::string_view("a few plain words!")) == 1 &&
            RegexExecute(handle, std::string_view("a BOAT")) == 1)
          matched.fetch_add(1);
      RegexFree(handle);
      for (int n = 0; n < 200; ++n)
        if (Rfc822DateNow(false, n % 2 == 1).empty()) matcherFailed.store(true);
    }
    RegexFree(kept);
  });
  while (handed.load() == 0 || (matched.load() == 0 && !matcherFailed.load())) std::this_thread::yield();
  long ended = 0, hung = 0, other = 0;
  for (long i = 0; i < forks; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ++other;
      break;
    }
    if (pid == 0) RunChild(kChildrenCallIn && i % 2 == 1);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      ++other;
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ended;
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    else {
      ++other;
      std::fprintf(stderr, "child %ld (%s) ended with %s %d\n", i, i % 2 == 1 ? "calling in" : "exiting at once",
                   WIFSIGNALED(status) ? "signal" : "code", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    }
  }
  stop.store(true);
  spooler.join();
  matcher.join();
  WaitForListThreads();
  WaitForIncomingQueueWorkers();
  if (matcherFailed.load() || matched.load() == 0) {
    std::fprintf(stderr, "the host's pattern matching failed\n");
    ++other;
  }
  std::printf("forks %ld ended %ld hung %ld other %ld\n", forks, ended, hung, other);
  return ended == forks && other == 0 ? 0 : 1;
}

}  // namespace

// Sanitizer builds: a child holds what its parent's threads had allocated,
// threads it does not have, so the leak check at its exit is not its own.
extern "C" int __lsan_is_turned_off() { return g_forkedChild ? 1 : 0; }
// The sanitizer's own allocator keeps the stacks of allocations under a
// spin lock of its own that no fork handler takes: no stacks are kept, so a
// child never waits on it for a thread it does not have.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0"; }

int main(int argc, char** argv) {
  TUserSettings list;
  if (argc < 4 || argc > 5 || Init(argv[1]) != 0 || !FindAccountByAddress(argv[2], list.bytes, true)) return 2;
  if (argc == 5) {
    const long forks = long(TextToInteger(argv[4]));
    if (forks < 1) return 2;
    return ForkWhileBusy(list, argv[2], argv[3], forks);
  }
  StartListThread(ListStart(list, argv[2], argv[3], "FORKHOST1"));
  for (int i = 0; i < 60000 && RunningListThreads() != 0; ++i) ::usleep(1000);
  if (RunningListThreads() != 0) return 2;
  return ForkOnce();
}
