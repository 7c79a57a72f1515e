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
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

// Every counter file is read and written under this global lock.
constexpr uint8_t kCounterFileLock = 3;
// Only the first line is read; a number needs far less.
constexpr size_t kFirstLineLimit = 256;

// True when text is a decimal number (an optional "+", then digits) whose
// value is 1.
bool IsNumberOne(const std::string& text) {
  size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  while (i + 1 < text.size() && text[i] == '0') ++i;  // leading zeros
  return text.compare(i, std::string::npos, "1") == 0;
}

// With write: the file is replaced whole by the decimal value and CR LF;
// true when written. Without: true when the first line holds the number 1
// (a missing or unreadable file gives false). Counter files lie in mailbox
// folders: a link in place of one is never followed (it reads as
// unreadable and is replaced itself on a write).
bool UpdateCounterFile(const std::string& path, bool write, uint8_t value) {
  TGlobalLockGuard lock(kCounterFileLock);
  if (write) return platform::ReplaceFileNoFollow(path, false, std::to_string(value) + "\r\n") == 0;
  platform::File file;
  if (file.OpenNoFollow(path, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  std::string head(kFirstLineLimit, '\0');
  size_t got = 0;
  if (file.Read(head.data(), head.size(), got) != 0) return false;
  head.resize(got);
  const size_t end = head.find_first_of("\r\n");
  return IsNumberOne(Trim(head.substr(0, end == std::string::npos ? head.size() : end)));
}

void InstallCounterFileHook(TNeighbourHooks& hooks) { hooks.UpdateCounterFile = UpdateCounterFile; }

const bool kCounterFileHookInstalled = AddNeighbourHooksInstaller(InstallCounterFileHook);

}  // namespace
