// tolvane-delivery commands on user statistics: a delta counted into an
// account's userstat.dat, and the statistics report written to a file.
#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/statistics/UserStatistics.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace deliverytool {

namespace {

// The changes left before the process dies (every thread counts).
std::atomic<int> g_changesLeft{-1};
// The replacement calls are lambdas without captures, so they can reach the real functions only
// through a table at namespace scope.
platform::FileSyscalls g_realSyscalls;

// A negative count switches the check off. fetch_sub returns the value before the decrement:
// starting from 2, the first two calls see 2 and 1 and pass, and the third sees 0 and kills the
// process. SIGKILL cannot be caught, so no destructor or buffer flush runs, as in a sudden crash.
void ChangeOrDie() {
  if (g_changesLeft.load() >= 0 && g_changesLeft.fetch_sub(1) == 0) std::raise(SIGKILL);
}

}  // namespace

// The real table must be saved before its entries are replaced. A second call needs
// platform::ResetFileSyscalls first, or the saved table would hold these lambdas and each would
// call itself without end.
void DieAfterChanges(int changes) {
  g_changesLeft.store(changes);
  g_realSyscalls = platform::FileSyscallTable();
  platform::FileSyscalls& t = platform::FileSyscallTable();
  t.open = [](const char* path, int flags, unsigned mode) {
    // Opening a file only to read is not a change and is not counted.
    if (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) ChangeOrDie();
    return g_realSyscalls.open(path, flags, mode);
  };
  t.write = [](int fd, const void* data, size_t size) {
    // The count is checked before the real call, here and in the other entries, so the fatal
    // change never begins: with N = 2, two changes are made and the third is not.
    ChangeOrDie();
    return g_realSyscalls.write(fd, data, size);
  };
  t.fsync = [](int fd) { return ChangeOrDie(), g_realSyscalls.fsync(fd); };
  t.ftruncate = [](int fd, int64_t size) { return ChangeOrDie(), g_realSyscalls.ftruncate(fd, size); };
  t.rename = [](const char* from, const char* to) { return ChangeOrDie(), g_realSyscalls.rename(from, to); };
  t.unlink = [](const char* path) { return ChangeOrDie(), g_realSyscalls.unlink(path); };
  t.mkdir = [](const char* path, unsigned mode) { return ChangeOrDie(), g_realSyscalls.mkdir(path, mode); };
  t.rmdir = [](const char* path) { return ChangeOrDie(), g_realSyscalls.rmdir(path); };
  t.link = [](const char* from, const char* to) { return ChangeOrDie(), g_realSyscalls.link(from, to); };
  t.renameNoReplace = [](const char* from, const char* to) {
    return ChangeOrDie(), g_realSyscalls.renameNoReplace(from, to);
  };
  t.syncfs = [](int fd) { return ChangeOrDie(), g_realSyscalls.syncfs(fd); };
}

}  // namespace deliverytool

namespace {

using deliverytool::PrintBool;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;


// stat-add ADDRESS R S O RB SB OB [--die-after N]: the delta (received,
// sent, sent out messages, then their bytes) for the account ADDRESS
// finds; 1 once counted, 0 when no account has the address.
int StatAddCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string dieAfter;
  bool ok = true;
  const bool dies = TakeOption(args, "--die-after", dieAfter, ok);
  const int64_t changes = dies ? TextToInteger(dieAfter, true) : -1;
  // Turning the number back into text and comparing rejects spellings such as "007" or "+7", which
  // would come back as "7".
  if (!ok || args.size() != 7 || (dies && (std::to_string(changes) != dieAfter || changes < 0 || changes > 100000)))
    return probe::BadUse("stat-add wants ADDRESS and six numbers [--die-after N]");
  TUserStatRecord delta;
  // The order must match the command line, since args[i + 1] goes to fields[i]. "1 2 0 500 900 0"
  // after the address gives receivedMessages 1 and sentBytes 900.
  int32_t* fields[] = {&delta.receivedMessages, &delta.sentMessages, &delta.sentOutMessages,
                       &delta.receivedBytes,    &delta.sentBytes,    &delta.sentOutBytes};
  for (size_t i = 0; i < 6; ++i) {
    const int64_t value = TextToInteger(args[i + 1], true);
    // The range is checked on the 64-bit value before it is narrowed, so 2147483648 is refused
    // instead of wrapping; negative deltas are accepted.
    if (std::to_string(value) != args[i + 1] || value < INT32_MIN || value > INT32_MAX)
      return probe::BadUse("stat-add wants six 32-bit numbers after ADDRESS");
    *fields[i] = int32_t(value);
  }
  TUserSettings account;
  if (!FindAccountByAddress(args[0], account.bytes, true)) return PrintBool(false);
  // Armed only after the account is found, so file changes during the lookup do not use up the
  // count and N refers to the statistics update alone.
  if (dies) deliverytool::DieAfterChanges(int(changes));
  AddUserStatistics(args[0], account, delta);
  // Reached only if the update made no more than N changes; the real calls are put back so that
  // nothing later is counted.
  if (dies) platform::ResetFileSyscalls();
  return PrintBool(true);
}

// stat-report FROM TO FILTER OUT [--days]: the report's result; OUT holds
// the report.
int StatReportCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool days = TakeFlag(args, "--days");
  if (args.size() != 4) return probe::BadUse("stat-report wants FROM TO FILTER OUT [--days]");
  return PrintBool(BuildUserStatisticsReport(args[0], args[1], args[2], args[3], days));
}

// The limits count option words too: an address and six numbers make 7, and --die-after with its
// value makes 9.
const ProbeCommand kUserStatisticsCommands[] = {
    {"stat-add", 7, 9,
     "stat-add ADDRESS R S O RB SB OB [--die-after N]   count a delta into the account's statistics (1); with "
     "--die-after the process kills itself at its change N + 1 of a file",
     StatAddCommand},
    {"stat-report", 4, 5, "stat-report FROM TO FILTER OUT [--days]   write the statistics report (1/0)",
     StatReportCommand},
};

}  // namespace
