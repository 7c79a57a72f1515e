// Service host processes: program checks through /proc, signals through a
// pid descriptor, pid files written whole.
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

// A pid file holds at most this many bytes ("4194304\r\n" and some room).
constexpr size_t kMaxPidFileSize = 32;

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

// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when unreadable.
char ProcessState(int pid) {
  std::string path = ProcPath(pid, "stat");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = 0;
  // "pid (comm) S ...": comm may hold anything, so the last ")" ends it.
  const char* close = std::strrchr(buffer, ')');
  if (!close || close[1] != ' ' || !close[2]) return 0;
  return close[2];
}

int PidfdOpen(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Creates the folder and its missing parents (mode 0755).
bool MakeFolders(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(dir.substr(0, slash))) return false;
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

bool ProcessAlive(int pid) {
  if (!ValidPid(pid)) return false;
  char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool ProcessRunsProgram(int pid, std::string_view program) {
  if (!ValidPid(pid) || program.empty()) return false;
  if (ProcessProgram(pid) != program) return false;
  return ProcessState(pid) != 'Z';
}

bool SignalProgramProcess(int pid, std::string_view program, StopSignal signal) {
  if (!ValidPid(pid) || program.empty()) return false;
  const int sig = signal == StopSignal::Kill ? SIGKILL : SIGTERM;
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;
    // Kernels without pid descriptors: check, then signal at once.
    return ProcessRunsProgram(pid, program) && ::kill(pid, sig) == 0;
  }
  // The descriptor holds the process that had this pid when it was opened:
  // if that process ends and the pid is reused before the check, the check
  // may see the newcomer, but the signal still goes to the ended process
  // and is lost.
  bool sent = ProcessRunsProgram(pid, program) && PidfdSendSignal(pidfd, sig) == 0;
  ::close(pidfd);
  return sent;
}

int ReadPidFile(const std::string& path) {
  if (path.empty()) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  char buffer[kMaxPidFileSize + 1];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxPidFileSize)
    n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0 || size_t(n) > kMaxPidFileSize) return 0;
  size_t i = 0;
  long long value = 0;
  while (i < size_t(n) && buffer[i] >= '0' && buffer[i] <= '9') {
    value = value * 10 + (buffer[i] - '0');
    if (value > kMaxProcessId) return 0;
    ++i;
  }
  if (i == 0) return 0;
  // Only a line end may follow the number.
  for (; i < size_t(n); ++i)
    if (buffer[i] != '\r' && buffer[i] != '\n') return 0;
  return ValidPid(int(value)) ? int(value) : 0;
}

bool WritePidFile(const std::string& path, int pid) {
  if (!ValidPid(pid) || path.empty() || path.back() == '/') return false;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  if (!MakeFolders(dir)) return false;
  const std::string text = std::to_string(pid) + "\n";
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

bool RemovePidFile(const std::string& path, int pid) {
  if (!ValidPid(pid) || ReadPidFile(path) != pid) return false;
  return FileSyscallTable().unlink(path.c_str()) == 0;
}

}  // namespace platform
