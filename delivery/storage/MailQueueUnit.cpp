// The counter files of message processing: one small text file holding a
// number, such as the quota-warning flag (flags.dat) of an account. The
// server core reaches UpdateCounterFile through the neighbour hooks; it is
// installed there when this folder is linked in (a static initialiser
// below).
#include <cerrno>
#include <cstdint>
#include <string>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "foundation/Numbers.h"
#include "platform/FileSystem.h"

namespace {

// Every counter file is read and written under this global lock.
constexpr uint8_t kCounterFileLock = 3;
// Only the first line is read, at most 255 characters of it.
constexpr size_t kFirstLineLimit = 255;

// With write: the file is replaced whole by the decimal value and CR LF,
// and the answer is false whether or not it was written (callers that write
// only set the flag). Without: true when the first line reads as the number
// 1 by TextToInteger, which stops at the first byte that is not a digit
// ("1x", " 1 ", "+1" and "01" all read as 1); a missing or unreadable file
// gives false. Counter files lie in mailbox folders: a link in place of one
// is never followed (it reads as unreadable and is replaced itself on a
// write).
bool UpdateCounterFile(const std::string& path, bool write, uint8_t value) {
  try {
    TGlobalLockGuard lock(kCounterFileLock);
    if (write) {
      platform::ReplaceFileNoFollow(path, false, std::to_string(value) + "\r\n");
      return false;
    }
    platform::File file;
    if (file.OpenNoFollow(path, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
      return false;
    std::string head(kFirstLineLimit, '\0');
    size_t got = 0;
    if (file.Read(head.data(), head.size(), got) != 0) return false;
    head.resize(got);
    const size_t end = head.find_first_of("\r\n");
    return TextToInteger(std::string_view(head).substr(0, end)) == 1;
  } catch (...) {
    return false;
  }
}

void InstallCounterFileHook(TNeighbourHooks& hooks) { hooks.UpdateCounterFile = UpdateCounterFile; }

const bool kCounterFileHookInstalled = AddNeighbourHooksInstaller(InstallCounterFileHook);

}  // namespace
