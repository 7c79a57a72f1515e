// The registry of held queue messages and the replacement of one through
// its claim.
#include "core/HeldMessageFiles.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "platform/Mutex.h"

namespace {

platform::Mutex& RegistryLock() {
  static platform::Mutex lock(0, "held message files");
  return lock;
}

std::vector<THeldMessageFile*>& Registry() {
  static std::vector<THeldMessageFile*> held;
  return held;
}

thread_local bool t_refusedQueueEdit = false;

// Under the registry lock: see THeldMessageFile::TakeRenamedOver; with
// putBack, see TakeBackAfterProgram.
bool TakeRenamedOverLocked(THeldMessageFile& held, bool putBack = false) {
  if (!held.file.IsOpen() || held.path.path.empty()) return false;
  if (platform::IsSameFile(held.file, held.path)) return true;
  // Only a plain file with this one name: never through a link (a device,
  // a file outside the queue), and never one that is also another entry's
  // or another place's file (a hard link), nor a FIFO or other special file.
  platform::File next;
  int opened = next.OpenNoFollow(held.path, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  // A program that removed the message and left nothing under its name
  // (asked for as it returns only: a stage that removed the message or
  // moved it into a new entry is done with it): the file held, which no
  // name reaches now, is written back under it
  // (never over a file that took the name meanwhile), as it was before the
  // program ran, so the message is never lost with it.
  platform::FileInfo heldInfo;
  if (putBack && opened == ENOENT && held.file.Info(heldInfo) == 0 && heldInfo.links == 0 &&
      platform::CopyFile(held.file, held.path, true) == 0) {
    WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                    "MDA Message file " + held.path.path +
                        " was removed by a program it was handed to: put back as it was before the program ran",
                    1);
    opened = next.OpenNoFollow(held.path, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  }
  if (opened != 0) return false;
  platform::FileInfo info;
  if (next.Info(info) != 0 || info.links != 1) return false;
  if (platform::TryLockFile(next, true) != 0 || !platform::IsSameFile(next, held.path)) return false;
  held.file = std::move(next);
  return true;
}

// Under the registry lock: the held file that target (a Linux path) names,
// judged by the file itself, whatever spelling of its path target is. A
// claim whose file a rename replaced takes the file under its name first
// when target is that name (as its own worker, which edits the message,
// resolves it): no other thread's lookup changes what a claim holds.
THeldMessageFile* FindHeld(const std::string& targetLx) {
  const platform::LinuxPath named(targetLx);
  for (THeldMessageFile* h : Registry())
    if (h->file.IsOpen() && platform::IsSameFile(h->file, named)) return h;
  for (THeldMessageFile* h : Registry())
    if (h->path.path == targetLx && TakeRenamedOverLocked(*h)) return h;
  return nullptr;
}

std::string FolderOf(const std::string& pathLx) {
  const size_t slash = pathLx.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : pathLx.substr(0, slash == 0 ? 1 : slash);
}

// A copy of fromLx in the folder of targetLx, under a hidden name made for
// target (the queue's clean-up leaves such a copy of a claimed message to
// its worker while the claim holds the entry). 0 and its path, or the
// error.
int CopyBeside(const std::string& fromLx, const std::string& targetLx, std::string& copyLx) {
  const std::string base = targetLx.substr(targetLx.find_last_of('/') + 1);
  int e = EEXIST;
  for (int attempt = 0; attempt < 10 && e == EEXIST; ++attempt) {
    copyLx = platform::JoinLinuxPath(FolderOf(targetLx), "." + base + "." + MakeUniqueFileStem("") + ".partial");
    e = platform::CopyFile(platform::LinuxPath(fromLx), platform::LinuxPath(copyLx), true);
  }
  return e;
}

int ReplaceHeld(THeldMessageFile& held, const std::string& fromLx, const std::string& targetLx);

}  // namespace

THeldMessageFile::THeldMessageFile() {
  std::lock_guard<platform::Mutex> g(RegistryLock());
  Registry().push_back(this);
}

THeldMessageFile::~THeldMessageFile() {
  std::lock_guard<platform::Mutex> g(RegistryLock());
  std::erase(Registry(), this);
}

void THeldMessageFile::Take(platform::File&& next) {
  std::lock_guard<platform::Mutex> g(RegistryLock());
  file = std::move(next);
}

bool THeldMessageFile::TakeRenamedOver() {
  std::lock_guard<platform::Mutex> g(RegistryLock());
  return TakeRenamedOverLocked(*this);
}

bool TakeBackAfterProgram(const std::string& name) {
  std::string lx;
  if (name.empty() || platform::ResolveName(name, false, lx) != 0) return false;
  std::lock_guard<platform::Mutex> g(RegistryLock());
  for (THeldMessageFile* h : Registry())
    if (h->path.path == lx) return TakeRenamedOverLocked(*h, true);
  return FindHeld(lx) != nullptr;
}

void NoteRefusedQueueEdit() { t_refusedQueueEdit = true; }

bool TakeRefusedQueueEdit() { return std::exchange(t_refusedQueueEdit, false); }

bool IsHeldMessageFile(const std::string& name) {
  std::string lx;
  if (name.empty() || platform::ResolveName(name, false, lx) != 0) return false;
  std::lock_guard<platform::Mutex> g(RegistryLock());
  return FindHeld(lx) != nullptr;
}

bool IsHeldMessageFile(const TMessageFilePath& path) { return IsHeldMessageFile(TMessageFileDoor::Text(path)); }

bool ReplaceHeldMessageFile(const std::string& fromLx, const std::string& target, int& error) {
  std::string targetLx;
  if (target.empty() || platform::ResolveName(target, false, targetLx) != 0) return false;
  std::lock_guard<platform::Mutex> g(RegistryLock());
  THeldMessageFile* held = FindHeld(targetLx);
  if (!held) return false;
  error = ReplaceHeld(*held, fromLx, targetLx);
  return true;
}

namespace {

int ReplaceHeld(THeldMessageFile& held, const std::string& fromLx, const std::string& targetLx) {
  // A rename within the folder only: across folders (or file systems) a
  // move would copy under the name itself, unlocked for a while.
  std::string source = fromLx;
  if (FolderOf(fromLx) != FolderOf(targetLx)) {
    if (int e = CopyBeside(fromLx, targetLx, source)) return e;
  }
  const auto dropCopy = [&] {
    if (source != fromLx) platform::DeleteFile(platform::LinuxPath(source));
  };
  // Locked before it takes the name: no other claim can take it between.
  platform::File next;
  int e = next.Open(platform::LinuxPath(source), platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (e == 0) e = platform::TryLockFile(next, true);
  if (e == 0) e = next.Sync();
  if (e == 0) e = platform::MoveFile(platform::LinuxPath(source), platform::LinuxPath(targetLx));
  if (e == 0 && !platform::IsSameFile(next, platform::LinuxPath(targetLx))) e = ESTALE;
  if (e != 0) {
    dropCopy();
    return e == EAGAIN ? EWOULDBLOCK : e;
  }
  if (source != fromLx) platform::DeleteFile(platform::LinuxPath(fromLx));
  // The replaced file, no longer named, goes with its lock.
  held.file = std::move(next);
  return 0;
}

}  // namespace
