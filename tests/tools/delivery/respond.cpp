// tolvane-delivery command of the autoresponder: one automatic answer (the
// responder, a return receipt or the size notice) for a message delivered
// to an account.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/FileBelow.h"
#include "delivery/DeliveryTool.h"
#include "delivery/accounts/AutoResponder.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace {

// --watch: the one path whose opens are counted and refused.
std::string g_watchedPath;
int g_watchedOpens = 0;

int WatchingOpen(const char* path, int flags, unsigned mode) {
  if (g_watchedPath == path) {
    ++g_watchedOpens;
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode_t(mode));
}

// respond ADDRESS KIND [--watch PATH]: 1 when an answer was handed to
// delivery, else 0. The account is the one FindAccountByAddress finds; an
// unknown one answers 0. With --watch every open of PATH through the file
// layer is refused and counted, and "opens=N" and "bytes-below=N" (the
// bytes read by the judged read of files below a folder) follow.
int RespondCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  const bool watch = deliverytool::TakeOption(args, "--watch", g_watchedPath, ok);
  if (!ok || args.size() != 2) return probe::BadUse("respond wants ADDRESS KIND [--watch PATH]");
  const int64_t kind = TextToInteger(args[1], true);
  if (args[1].empty() || args[1].size() > 3 || args[1].find_first_not_of("0123456789") != std::string::npos ||
      kind > 255) return probe::BadUse("respond wants ADDRESS KIND (0 to 255)");
  if (watch) platform::FileSyscallTable().open = WatchingOpen;
  TUserSettings account;
  bool answered = false;
  if (FindAccountByAddress(args[0], account.bytes, true))
    answered = SendAutoResponseTracked(deliverytool::Context(), account.bytes, uint8_t(kind), args[0]);
  platform::ResetFileSyscalls();
  if (!watch) return deliverytool::PrintBool(answered);
  return deliverytool::PrintLine(std::string(answered ? "1" : "0") + "\nopens=" + std::to_string(g_watchedOpens) +
                                 "\nbytes-below=" + std::to_string(FileBelowBytesRead()));
}

const ProbeCommand kRespondCommand{"respond", 2, 4,
                                   "respond ADDRESS KIND [--watch PATH]   one automatic answer: kind 1 responder or "
                                   "receipt, kind 0 size notice (1/0); --watch refuses and counts opens of PATH",
                                   RespondCommand};

}  // namespace
