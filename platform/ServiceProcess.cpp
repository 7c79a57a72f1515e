// Service host processes: program, start time and owner checks through
// /proc, signals through a pid descriptor, pid files written whole.
#include "platform/ServiceProcess.h"

#include "platform/FileSystem.h"
#include "platform/Random.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// A pid file holds at most this many bytes: a pid of 7 digits, a start time
// of 20 and an owner of 10, their line ends and some room.
constexpr size_t kMaxPidFileSize = 64;

// The most digits each number of a pid file may have (leading zeros count).
constexpr size_t kPidDigits = 7;
constexpr size_t kStartTimeDigits = 20;
constexpr size_t kOwnerDigits = 10;

// uid_t(-1) is no account's uid: chown and setresuid read it as "unchanged".
constexpr uint64_t kMaxOwner = 4294967294u;

bool ValidPid(int pid) { return pid >= 2 && pid <= kMaxProcessId; }

std::string ProcPath(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The program /proc names for pid; empty when unreadable (no such process,
// a zombie, another user's process).
std::string ProcessProgram(int pid) {
  std::string link = ProcPath(pid, "exe");
  char buffer[4096];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer) return std::string();
  return std::string(buffer, size_t(n));
}

// The start of a /proc file of pid, NUL-terminated in buffer; false when
// unreadable.
bool ReadProcFile(int pid, const char* entry, char* buffer, size_t size) {
  std::string path = ProcPath(pid, entry);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buffer, size - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = 0;
  return true;
}

// Reads a decimal number of at most maxDigits digits and at most maxValue
// from text at i; false when there is none or it is too long or too large.
bool ParseDecimal(const char* text, size_t size, size_t& i, size_t maxDigits, uint64_t maxValue, uint64_t& value) {
  const size_t start = i;
  value = 0;
  while (i < size && text[i] >= '0' && text[i] <= '9') {
    if (i - start == maxDigits) return false;
    const uint64_t digit = uint64_t(text[i] - '0');
    if (value > (maxValue - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  return i > start;
}

// What /proc/<pid>/stat says of pid: its state letter ('Z' for a zombie) and
// start time (field 22). False when unreadable.
bool ReadProcessStat(int pid, char& state, uint64_t& startTime) {
  char buffer[2048];
  if (!ReadProcFile(pid, "stat", buffer, sizeof buffer)) return false;
  // "pid (comm) S ...": comm may hold anything, so the last ")" ends it;
  // the state is field 3 and the start time field 22.
  const char* close = std::strrchr(buffer, ')');
  if (!close || close[1] != ' ' || !close[2]) return false;
  state = close[2];
  const char* p = close + 2;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  size_t i = 0;
  return ParseDecimal(p, std::strlen(p), i, kStartTimeDigits, UINT64_MAX, startTime) && (p[i] == ' ' || p[i] == '\n');
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when unreadable.
char ProcessState(int pid) {
  char state = 0;
  uint64_t startTime = 0;
  return ReadProcessStat(pid, state, startTime) ? state : 0;
}

// The real uid of pid: the first number of the "Uid:" line of
// /proc/<pid>/status. False when unreadable.
bool ReadProcessOwner(int pid, uint32_t& owner) {
  char buffer[4096];
  if (!ReadProcFile(pid, "status", buffer, sizeof buffer)) return false;
  const char* line = std::strstr(buffer, "\nUid:\t");
  if (!line) return false;
  const char* p = line + 6;
  size_t i = 0;
  uint64_t value = 0;
  if (!ParseDecimal(p, std::strlen(p), i, kOwnerDigits, kMaxOwner, value) || p[i] != '\t') return false;
  owner = uint32_t(value);
  return true;
}

// Reads "\n" or "\r\n" from text at i.
bool ParseLineEnd(const char* text, size_t size, size_t& i) {
  if (i < size && text[i] == '\r') ++i;
  if (i >= size || text[i] != '\n') return false;
  ++i;
  return true;
}

int PidfdOpen(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Creates the folder and its missing parents (mode 0755).
bool MakeFolderAndParents(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolderAndParents(dir.substr(0, slash))) return false;
  if (FileSyscallTable().mkdir(dir.c_str(), 0755) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string CanonicalFilePath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return std::string();
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return std::string();
  std::string result(real);
  std::free(real);
  struct stat st;
  if (::stat(result.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::string();
  return result;
}

bool ProcessTableAvailable() { return ::access("/proc/self/exe", F_OK) == 0; }

uint32_t CallerAccount() { return uint32_t(::getuid()); }

bool ReadProcessIdentity(int pid, ProcessIdentity& process) {
  process = ProcessIdentity();
  if (!ValidPid(pid)) return false;
  char state = 0;
  uint64_t startTime = 0;
  uint32_t owner = 0;
  if (!ReadProcessStat(pid, state, startTime) || state == 'Z' || state == 'X') return false;
  if (!ReadProcessOwner(pid, owner)) return false;
  process.pid = pid;
  process.startTime = startTime;
  process.owner = owner;
  return true;
}

bool ProcessAlive(int pid) {
  if (!ValidPid(pid)) return false;
  char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool ProcessRunsProgram(const ProcessIdentity& process, std::string_view program) {
  if (!ValidPid(process.pid) || program.empty()) return false;
  if (ProcessProgram(process.pid) != program) return false;
  // Read after the program: a process that took the pid over in between
  // has a start time of its own.
  ProcessIdentity now;
  if (!ReadProcessIdentity(process.pid, now)) return false;
  if (process.startTime && process.startTime != now.startTime) return false;
  return !process.owner || process.owner == now.owner;
}

bool ProcessRunsProgram(int pid, std::string_view program) {
  ProcessIdentity process;
  process.pid = pid;
  return ProcessRunsProgram(process, program);
}

bool SignalProgramProcess(const ProcessIdentity& process, std::string_view program, StopSignal signal) {
  const int pid = process.pid;
  if (!ValidPid(pid) || program.empty()) return false;
  const int sig = signal == StopSignal::Kill ? SIGKILL : SIGTERM;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;
    // Kernels without pid descriptors: check, then signal at once.
    return ProcessRunsProgram(process, program) && ::kill(pid, sig) == 0;
  }
  // The descriptor holds the process that had this pid when it was opened:
  // if that process ends and the pid is reused before the check, the check
  // may see the newcomer, but the signal still goes to the ended process
  // and is lost.
  bool sent = ProcessRunsProgram(process, program) && PidfdSendSignal(pidfd, sig) == 0;
  ::close(pidfd);
  return sent;
}

bool ReadPidFile(const std::string& path, ProcessIdentity& process) {
  process = ProcessIdentity();
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char buffer[kMaxPidFileSize + 1];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxPidFileSize)
    n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0 || size_t(n) > kMaxPidFileSize) return false;
  const size_t size = size_t(n);
  size_t i = 0;
  uint64_t pid = 0;
  if (!ParseDecimal(buffer, size, i, kPidDigits, kMaxProcessId, pid) || !ValidPid(int(pid))) return false;
  auto onlyLineEnds = [&] {
    for (size_t k = i; k < size; ++k)
      if (buffer[k] != '\r' && buffer[k] != '\n') return false;
    return true;
  };
  if (onlyLineEnds()) {
    // The older form: a host of the caller's account, any start time.
    process.pid = int(pid);
    process.owner = CallerAccount();
    return true;
  }
  uint64_t startTime = 0;
  uint64_t owner = 0;
  if (!ParseLineEnd(buffer, size, i) || !ParseDecimal(buffer, size, i, kStartTimeDigits, UINT64_MAX, startTime) ||
      !ParseLineEnd(buffer, size, i) || !ParseDecimal(buffer, size, i, kOwnerDigits, kMaxOwner, owner) ||
      !onlyLineEnds())
    return false;
  process.pid = int(pid);
  process.startTime = startTime;
  process.owner = uint32_t(owner);
  return true;
}

int ReadPidFile(const std::string& path) {
  ProcessIdentity process;
  return ReadPidFile(path, process) ? process.pid : 0;
}

bool WritePidFile(const std::string& path, const ProcessIdentity& process) {
  if (!ValidPid(process.pid) || !process.startTime || !process.owner || *process.owner > kMaxOwner ||
      path.empty() || path.back() == '/')
    return false;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  if (!MakeFolderAndParents(dir)) return false;
  const std::string text = std::to_string(process.pid) + "\n" + std::to_string(*process.startTime) + "\n" +
                           std::to_string(*process.owner) + "\n";
  FileSyscalls& sys = FileSyscallTable();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t r = 0;
    RandomBytes(&r, sizeof r);
    tmp = path + "." + std::to_string(r % 1000000000u) + ".tmp";
    fd = sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && sys.write(fd, text.data(), text.size()) == long(text.size()) &&
            sys.fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // rename replaces a link at path itself, never what it points to.
  if (ok && sys.rename(tmp.c_str(), path.c_str()) == 0) return true;
  sys.unlink(tmp.c_str());
  return false;
}

bool RemovePidFile(const std::string& path, const ProcessIdentity& process) {
  ProcessIdentity recorded;
  if (!ValidPid(process.pid) || !ReadPidFile(path, recorded)) return false;
  if (recorded.pid != process.pid || recorded.startTime != process.startTime || recorded.owner != process.owner)
    return false;
  return FileSyscallTable().unlink(path.c_str()) == 0;
}

}  // namespace platform
