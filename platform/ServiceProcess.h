// Service host processes as the service manager sees them: a pid file names
// the process, and a pid counts only while its /proc/<pid>/exe is the
// registered program. Signals go to that one checked process and never to a
// process found by name, a process group or pid 1.
//
// Paths here are Linux paths.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The canonical absolute path of an existing file (symbolic links and "."
// and ".." resolved), as /proc/<pid>/exe names a running program. Empty when
// the file does not exist.
std::string CanonicalFilePath(std::string_view path);

// True when /proc is there to tell which program a process runs.
bool ProcessTableAvailable();

// True when pid (2 or more) is a live process, not a zombie, whose program
// is `program` (a canonical path, see CanonicalFilePath). A process whose
// program cannot be read (another user's, or its file deleted) does not
// count.
bool ProcessRunsProgram(int pid, std::string_view program);

// True when pid (2 or more) is a live process that is not a zombie,
// whatever program it runs.
bool ProcessAlive(int pid);

enum class StopSignal { Terminate, Kill };  // SIGTERM, SIGKILL

// Sends the signal to pid only when ProcessRunsProgram(pid, program) holds
// at the moment of sending: the process is held by a pid descriptor while
// its program is checked, so a pid that is reused in between is never hit.
// True when the signal was delivered.
bool SignalProgramProcess(int pid, std::string_view program, StopSignal signal);

// Largest pid the kernel hands out (pid_max can be set up to 2^22).
constexpr int kMaxProcessId = 4194304;

// The pid a pid file holds: decimal digits, optionally followed by a line
// end; 0 when the file is missing, unreadable, longer than a few bytes, or
// its number is outside 2 to kMaxProcessId.
int ReadPidFile(const std::string& path);

// Replaces the pid file whole (temporary file in the same folder, flushed,
// renamed over it) with the pid and a line end; mode 0644. The folder is
// created (mode 0755) when missing. False when it could not be written.
bool WritePidFile(const std::string& path, int pid);

// Deletes the pid file when it still names pid. True when it was deleted.
bool RemovePidFile(const std::string& path, int pid);

}  // namespace platform
