// tolvane-fork-host INSTALL LIST POSTING: a host program that forks. It
// hands POSTING (a file it gives away) to LIST's distribution on the
// installation INSTALL, lets the distribution end without waiting for it,
// then forks; the child starts and joins one thread of its own and calls
// exit(0). Prints "child exit N" or "child signal N" and ends with 0 only
// when the child exited with 0 (2: bad use or setup).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/AccountUnit.h"
#include "core/StructureUnit.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/lists/ListThread.h"
#include "foundation/MimeUnit.h"
#include "tolvane/api.h"

int main(int argc, char** argv) {
  TUserSettings list;
  if (argc != 4 || Init(argv[1]) != 0 || !FindAccountByAddress(argv[2], list.bytes, true)) return 2;
  TListThreadStart start;
  start.messageFile = argv[3];
  start.poster = "<poster@remote.test>";
  start.domain = GetEmailDomain(argv[2]);
  start.memberArgument = ListMemberFileOf(list.bytes);
  start.list = list;
  start.messageId = "FORKHOST1";
  StartListThread(start);
  for (int i = 0; i < 60000 && RunningListThreads() != 0; ++i) ::usleep(1000);
  if (RunningListThreads() != 0) return 2;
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
