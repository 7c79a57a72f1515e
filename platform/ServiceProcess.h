// Service host processes as the service manager sees them: a pid file names
// the process with its start time and owner, and a pid counts only while its
// /proc/<pid>/exe is the registered program and its start time and owner are
// those recorded. Signals go to that one checked process and never to a
// process found by name, a process group or pid 1.
//
// Paths here are Linux paths.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The canonical absolute path of an existing file (symbolic links and "."
// and ".." resolved), as /proc/<pid>/exe names a running program. Empty when
// the file does not exist.
std::string CanonicalFilePath(std::string_view path);

// True when /proc is there to tell which program a process runs.
bool ProcessTableAvailable();

// Which process a pid names: the pid, and, when known, the process's start
// time (/proc/<pid>/stat field 22, clock ticks since boot) and owner (its
// real uid). A pid that is reused belongs to a process with another start
// time, so pid, start time and owner together tell the process apart.
struct ProcessIdentity {
  int pid = 0;
  std::optional<uint64_t> startTime;
  std::optional<uint32_t> owner;
};

// The account the processes started here run as: the caller's real uid,
// which a started child keeps.
uint32_t CallerAccount();

// The identity of pid as it runs now, start time and owner filled. False
// when pid (2 or more) is no live process, is a zombie, or /proc cannot be
// read for it.
bool ReadProcessIdentity(int pid, ProcessIdentity& process);

// True when process.pid (2 or more) is a live process, not a zombie, whose
// program is `program` (a canonical path, see CanonicalFilePath), and whose
// start time and owner are those of `process` where it gives them. A process
// whose program cannot be read (another user's, or its file deleted) does
// not count.
bool ProcessRunsProgram(const ProcessIdentity& process, std::string_view program);

// ProcessRunsProgram for a pid alone: any start time and owner.
bool ProcessRunsProgram(int pid, std::string_view program);

// True when pid (2 or more) is a live process that is not a zombie,
// whatever program it runs.
bool ProcessAlive(int pid);

enum class StopSignal { Terminate, Kill };  // SIGTERM, SIGKILL

// Sends the signal to process.pid only when ProcessRunsProgram(process,
// program) holds at the moment of sending: the process is held by a pid
// descriptor while its program, start time and owner are checked, so a pid
// that is reused in between is never hit. True when the signal was
// delivered.
bool SignalProgramProcess(const ProcessIdentity& process, std::string_view program, StopSignal signal);

// Largest pid the kernel hands out (pid_max can be set up to 2^22).
constexpr int kMaxProcessId = 4194304;

// A pid file holds three decimal numbers, each on a line of its own: the
// pid, the start time and the owner ("<pid>\n<start time>\n<uid>\n"). The
// older form holds the pid alone, optionally followed by a line end; it was
// written for a host the caller's account started, so it is read as naming
// a process of CallerAccount() with any start time. Lines may end in
// "\r\n".
// False (process cleared) when the file is missing, unreadable, not a plain
// file, longer than 64 bytes, not in either form, a number has more digits
// than its largest value, the pid is outside 2 to kMaxProcessId or the uid
// is 4294967295.
bool ReadPidFile(const std::string& path, ProcessIdentity& process);

// The pid a pid file holds (either form); 0 when ReadPidFile fails.
int ReadPidFile(const std::string& path);

// Replaces the pid file whole (temporary file in the same folder, flushed,
// renamed over it) with the process's pid, start time and owner; mode 0644.
// The folder is created (mode 0755) when missing. False when it could not be
// written or the identity lacks its start time or owner.
bool WritePidFile(const std::string& path, const ProcessIdentity& process);

// Deletes the pid file when it still names the same pid, start time and
// owner as `process`. True when it was deleted.
bool RemovePidFile(const std::string& path, const ProcessIdentity& process);

}  // namespace platform
