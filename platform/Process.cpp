// Child processes without a shell. Everything the child needs (argument and
// environment arrays, group list, descriptors) is prepared before it is
// made. A child that runs as our own account is made with posix_spawn: the
// C library starts it in our memory until the exec, so making it costs the
// same whatever our size (fork copies the page tables of all our memory),
// and an exec failure comes back as its result. A child that switches
// account, and the middle process of a detached start, are made with fork
// and do only system calls between fork and exec (the parent may have other
// threads); a pipe with close-on-exec carries an exec failure back. Either
// way a program that cannot run counts as not started. Detached children are
// made by a double fork so that they are reparented at once and never wait
// as our zombies.
#include "platform/Process.h"

#include "platform/CloseFd.h"
#include "platform/Mutex.h"
#include "platform/Path.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline (-1 = none), clamped for poll.
int RemainingMs(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : int(left);
}

int64_t DeadlineFor(int64_t timeoutMs) { return timeoutMs < 0 ? -1 : NowMs() + timeoutMs; }

std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Messages from the child side on the status pipe; each is one write of
// fewer than PIPE_BUF bytes, so they never interleave.
struct StatusMessage {
  int32_t kind;  // kPidMessage or kErrorMessage
  int32_t value;
};
constexpr int32_t kPidMessage = 1;
constexpr int32_t kErrorMessage = 2;

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> envStore;
  const char* workingDir = nullptr;
  int std[3] = {-1, -1, -1};  // sources for 0, 1, 2 (-1: leave closed)
  bool switchAccount = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool newSession = false;
  int maxFd = 1024;
};

void WriteStatus(int fd, int32_t kind, int32_t value) {
  StatusMessage m{kind, value};
  ssize_t r;
  do {
    r = write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

[[noreturn]] void ChildFail(int statusFd, int err) {
  WriteStatus(statusFd, kErrorMessage, err);
  _exit(127);
}

void CloseFrom(int first, int last, int maxFd) {
  if (first > last) return;
  if (syscall(SYS_close_range, unsigned(first), unsigned(last), 0u) == 0) return;
  int top = last < maxFd ? last : maxFd - 1;
  for (int fd = first; fd <= top; ++fd) close(fd);
}

// Runs in the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(const ChildPlan& plan, int statusFd) {
  // Signal state is inherited through exec; give the program a clean one.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  if (plan.newSession) setsid();

  // Lift every descriptor that must survive above 2 first, so the dup2
  // calls below cannot overwrite a source still needed.
  if (statusFd < 3) {
    int moved = fcntl(statusFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) _exit(127);
    statusFd = moved;
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.std[i];
    if (src[i] >= 0 && src[i] < 3) src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) {
      close(i);
    } else if (dup2(src[i], i) < 0) {
      ChildFail(statusFd, errno);
    }
  }
  CloseFrom(3, statusFd - 1, plan.maxFd);
  CloseFrom(statusFd + 1, ~0u >> 1, plan.maxFd);

  if (plan.switchAccount) {
    // Raw calls: the child has one thread, and these must not touch libc
    // state that another thread of the parent may have held at the fork.
    if (syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) ChildFail(statusFd, errno);
    if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) ChildFail(statusFd, errno);
    if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) ChildFail(statusFd, errno);
    if (syscall(SYS_getuid) != long(plan.uid) || syscall(SYS_geteuid) != long(plan.uid))
      ChildFail(statusFd, EPERM);
  }
  if (plan.workingDir && chdir(plan.workingDir) != 0) ChildFail(statusFd, errno);

  execve(plan.path, plan.argv.data(), plan.envp.data());
  ChildFail(statusFd, errno);
}

// Starts the plan's program as our own account with posix_spawn; 0, or the
// error that kept it from running. The same steps as ExecChild: default
// signal handling and an empty mask, a new session when asked, the three
// standard descriptors and no other, then the working folder.
int SpawnPlan(const ChildPlan& plan, pid_t& pid) {
  // A source below 3 could be overwritten by an earlier dup2 of the child:
  // each gets a copy above 2 (close-on-exec, closed again here).
  int lifted[3] = {-1, -1, -1};
  int src[3];
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    src[i] = plan.std[i];
    if (src[i] >= 0 && src[i] < 3) {
      lifted[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (lifted[i] < 0) err = errno;
      src[i] = lifted[i];
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  if (err == 0) err = posix_spawn_file_actions_init(&actions);
  if (err == 0) haveActions = true;
  if (err == 0) err = posix_spawnattr_init(&attr);
  if (err == 0) haveAttr = true;
  for (int i = 0; i < 3 && err == 0; ++i) {
    err = src[i] < 0 ? posix_spawn_file_actions_addclose(&actions, i)
                     : posix_spawn_file_actions_adddup2(&actions, src[i], i);
  }
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && plan.workingDir) err = posix_spawn_file_actions_addchdir_np(&actions, plan.workingDir);
  if (err == 0) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (plan.newSession) flags |= POSIX_SPAWN_SETSID;
    err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  }
  if (err == 0) err = posix_spawn(&pid, plan.path, &actions, &attr, plan.argv.data(), plan.envp.data());
  if (haveAttr) posix_spawnattr_destroy(&attr);
  if (haveActions) posix_spawn_file_actions_destroy(&actions);
  for (int fd : lifted) {
    if (fd >= 0) close(fd);
  }
  return err;
}

// Fills plan from options; false with error when the options are unusable.
bool PreparePlan(const ProcessOptions& options, int nullFd, ChildPlan& plan, std::string& error) {
  if (options.argv.empty() || options.argv[0].empty()) {
    error = "no program given";
    return false;
  }
  for (const auto& a : options.argv) {
    if (a.find('\0') != std::string::npos) {
      error = "argument holds a NUL character";
      return false;
    }
  }
  plan.path = options.argv[0].c_str();
  for (const auto& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

  int wanted[3] = {options.stdIn, options.stdOut, options.stdErr};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] == kStdNull)
      plan.std[i] = nullFd;
    else if (wanted[i] == kStdInherit)
      plan.std[i] = fcntl(i, F_GETFD) >= 0 ? i : nullFd;
    else
      plan.std[i] = wanted[i];
  }

  if (const RunAsAccount* acc = options.account) {
    plan.switchAccount = true;
    plan.uid = acc->uid;
    plan.gid = acc->gid;
    for (uint32_t g : acc->groups) plan.groups.push_back(gid_t(g));
    // The caller's environment with the account's own HOME, USER, LOGNAME.
    for (char** e = environ; e && *e; ++e) {
      if (strncmp(*e, "HOME=", 5) == 0 || strncmp(*e, "USER=", 5) == 0 || strncmp(*e, "LOGNAME=", 8) == 0)
        continue;
      plan.envStore.emplace_back(*e);
    }
    plan.envStore.push_back("HOME=" + acc->home);
    plan.envStore.push_back("USER=" + acc->name);
    plan.envStore.push_back("LOGNAME=" + acc->name);
  } else {
    for (char** e = environ; e && *e; ++e) plan.envStore.emplace_back(*e);
  }
  for (auto& s : plan.envStore) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);

  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    plan.maxFd = int(rl.rlim_cur);
  return true;
}

// Reads status messages until the pipe closes. Returns the exec error (0 when
// the program was executed) and, when present, the reported pid.
int ReadStatus(int fd, int* pid) {
  int err = 0;
  StatusMessage m{};
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += size_t(r);
    if (have < sizeof m) continue;
    have = 0;
    if (m.kind == kPidMessage && pid) *pid = m.value;
    if (m.kind == kErrorMessage) err = m.value ? m.value : EIO;
  }
  return err;
}

int WaitPidRetry(pid_t pid, int* status, int flags) {
  int r;
  do {
    r = waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// PAM conversation: answers hidden prompts with the password and visible
// ones with the user name, straight from memory.
struct ConvData {
  const char* user;
  const char* password;
};

void FreeResponses(pam_response* r, int n) {
  for (int i = 0; i < n; ++i) {
    if (r[i].resp) {
      explicit_bzero(r[i].resp, strlen(r[i].resp));
      free(r[i].resp);
    }
  }
  free(r);
}

int Converse(int n, const struct pam_message** msg, struct pam_response** resp, void* appdata) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* data = static_cast<ConvData*>(appdata);
  auto* r = static_cast<pam_response*>(calloc(size_t(n), sizeof(pam_response)));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const char* answer = nullptr;
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = data->password; break;
      case PAM_PROMPT_ECHO_ON: answer = data->user; break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;
      default: FreeResponses(r, n); return PAM_CONV_ERR;
    }
    if (answer) {
      r[i].resp = strdup(answer);
      if (!r[i].resp) {
        FreeResponses(r, n);
        return PAM_BUF_ERR;
      }
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// Runs the PAM check; on success the final user name PAM settled on.
bool PamCheck(const std::string& user, const std::string& password, std::string* finalUser) {
  if (user.empty() || password.empty()) return false;
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) return false;
  ConvData data{user.c_str(), password.c_str()};
  pam_conv conv{&Converse, &data};
  pam_handle_t* h = nullptr;
  int rc = pam_start("tolvane", user.c_str(), &conv, &h);
  if (rc != PAM_SUCCESS) {
    if (h) pam_end(h, rc);
    return false;
  }
  rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS && finalUser) {
    const void* item = nullptr;
    if (pam_get_item(h, PAM_USER, &item) == PAM_SUCCESS && item)
      *finalUser = static_cast<const char*>(item);
    else
      *finalUser = user;
  }
  pam_end(h, rc);
  return rc == PAM_SUCCESS;
}

bool LookupAccount(const std::string& name, RunAsAccount& account) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return false;
  account.name = pw.pw_name;
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  account.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (;;) {
    int asked = count;
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) break;
    // count now holds the number needed.
    if (count <= asked) count = asked * 2;
    if (count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  account.groups.assign(groups.begin(), groups.begin() + count);
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool EndsWithExe(std::string_view s) {
  if (s.size() < 4) return false;
  std::string_view tail = s.substr(s.size() - 4);
  static const char kExe[] = ".exe";
  for (size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != kExe[i]) return false;
  }
  return true;
}

std::string CurrentFolder() {
  std::string buf(4096, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() > (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(strlen(buf.c_str()));
  return buf;
}

std::string FindExact(std::string_view name) {
  if (name.empty() || HasDrivePrefix(name)) return {};
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    std::string path = ToLinuxPath(name);
    if (path[0] != '/') {
      std::string cwd = CurrentFolder();
      if (cwd.empty()) return {};
      path = cwd + "/" + path;
    }
    return IsExecutableFile(path) ? path : std::string();
  }
  const char* env = getenv("PATH");
  std::string list = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    // Empty and relative entries would mean the current folder: skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = dir + "/" + std::string(name);
    if (IsExecutableFile(path)) return path;
  }
  return {};
}

platform::Mutex g_argsMu;
bool g_argsOverridden = false;
std::vector<std::string> g_argsOverride;

int PidfdOpenCloexec(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

bool CheckLocalLogon(const std::string& user, const std::string& password) {
  return PamCheck(user, password, nullptr);
}

bool LogonLocalAccount(const std::string& user, const std::string& password, RunAsAccount& account) {
  std::string finalUser;
  if (!PamCheck(user, password, &finalUser)) return false;
  return LookupAccount(finalUser, account);
}

void WipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

ChildProcess::~ChildProcess() {
  if (Running()) Kill();
  CloseFd(pidfd_);
}

bool ChildProcess::Start(const ProcessOptions& options) {
  if (Running()) {
    error_ = "a child is already running";
    return false;
  }
  CloseFd(pidfd_);
  pid_ = -1;
  reaped_ = false;
  signalled_ = false;
  error_.clear();

  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    error_ = ErrnoText("/dev/null", errno);
    return false;
  }
  ChildPlan plan;
  if (!PreparePlan(options, nullFd, plan, error_)) {
    close(nullFd);
    return false;
  }
  if (!plan.switchAccount) {
    pid_t pid = -1;
    int err = SpawnPlan(plan, pid);
    close(nullFd);
    if (err != 0) {
      error_ = ErrnoText(plan.path, err);
      return false;
    }
    pid_ = pid;
    pidfd_ = PidfdOpenCloexec(pid);
    return true;
  }
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    error_ = ErrnoText("pipe", errno);
    close(nullFd);
    return false;
  }
  // _Fork: the child only execs, so the library's fork handler (which waits
  // until no other thread holds one of its locks) does not run for it.
  pid_t pid = _Fork();
  if (pid == 0) {
    close(status[0]);
    ExecChild(plan, status[1]);
  }
  int forkErr = errno;
  close(status[1]);
  close(nullFd);
  if (pid < 0) {
    close(status[0]);
    error_ = ErrnoText("fork", forkErr);
    return false;
  }
  int err = ReadStatus(status[0], nullptr);
  close(status[0]);
  if (err != 0) {
    int st;
    WaitPidRetry(pid, &st, 0);
    error_ = ErrnoText(plan.path, err);
    return false;
  }
  pid_ = pid;
  pidfd_ = PidfdOpenCloexec(pid);
  return true;
}

bool ChildProcess::Wait(int64_t timeoutMs, int& exitCode) {
  if (pid_ <= 0) return false;
  if (reaped_) return false;
  int64_t deadline = DeadlineFor(timeoutMs);
  int pause = 1;
  for (;;) {
    int st = 0;
    int r = WaitPidRetry(pid_, &st, deadline < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      signalled_ = WIFSIGNALED(st);
      exitCode = ExitCodeOf(st);
      return true;
    }
    if (r < 0) {
      // Not our child any more (SIGCHLD ignored by the host): it has ended,
      // its status is lost.
      reaped_ = true;
      exitCode = -1;
      return true;
    }
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, left);
    } else {
      int ms = pause < left ? pause : left;
      timespec ts{ms / 1000, long(ms % 1000) * 1000000};
      nanosleep(&ts, nullptr);
      if (pause < 50) pause *= 2;
    }
  }
}

void ChildProcess::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  int st;
  WaitPidRetry(pid_, &st, 0);
  reaped_ = true;
}

int StartDetached(const ProcessOptions& options, std::string* error, int* errorNumber) {
  std::string err;
  int errNo = 0;
  auto fail = [&](std::string text, int number) {
    if (error) *error = std::move(text);
    if (errorNumber) *errorNumber = number;
    return -1;
  };
  if (errorNumber) *errorNumber = 0;
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    errNo = errno;
    return fail(ErrnoText("/dev/null", errNo), errNo);
  }
  ChildPlan plan;
  int status[2] = {-1, -1};
  if (!PreparePlan(options, nullFd, plan, err)) {
    close(nullFd);
    return fail(err, EINVAL);
  }
  plan.newSession = true;
  if (pipe2(status, O_CLOEXEC) != 0) {
    errNo = errno;
    close(nullFd);
    return fail(ErrnoText("pipe", errNo), errNo);
  }
  pid_t mid = _Fork();  // as above: the child only forks again and exits
  if (mid == 0) {
    close(status[0]);
    // _Fork: no fork handlers run in this single-threaded copy.
    pid_t child = _Fork();
    if (child == 0) ExecChild(plan, status[1]);
    if (child < 0) ChildFail(status[1], errno);
    WriteStatus(status[1], kPidMessage, int32_t(child));
    _exit(0);
  }
  int forkErr = errno;
  close(status[1]);
  close(nullFd);
  if (mid < 0) {
    close(status[0]);
    return fail(ErrnoText("fork", forkErr), forkErr);
  }
  int pid = -1;
  int st;
  WaitPidRetry(mid, &st, 0);
  // The child's status pipe carries the errno of its failed step, or the
  // grandchild's pid once exec has closed it.
  int execErr = ReadStatus(status[0], &pid);
  close(status[0]);
  if (execErr != 0 || pid <= 0) {
    errNo = execErr ? execErr : EIO;
    return fail(ErrnoText(plan.path, errNo), errNo);
  }
  return pid;
}

RunOutcome RunAndCapture(ProcessOptions options, int64_t timeoutMs, std::string& output, int& exitCode,
                         std::string* error) {
  output.clear();
  exitCode = -1;
  int64_t deadline = DeadlineFor(timeoutMs);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (error) *error = ErrnoText("pipe", errno);
    return RunOutcome::NotStarted;
  }
  options.stdOut = pipeFds[1];
  options.stdErr = pipeFds[1];
  ChildProcess child;
  bool started = child.Start(options);
  // Our copy of the write end goes at once, so the pipe ends when the
  // child and whatever inherited it have closed theirs.
  close(pipeFds[1]);
  if (!started) {
    close(pipeFds[0]);
    if (error) *error = child.Error();
    return RunOutcome::NotStarted;
  }
  bool timedOut = false;
  char buf[65536];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    int left = RemainingMs(deadline);
    if (left == 0) {
      timedOut = true;
      break;
    }
    int pr = poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;  // the deadline is checked above
    if (pr < 0) break;
    ssize_t r = read(pipeFds[0], buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    output.append(buf, size_t(r));
  }
  close(pipeFds[0]);
  if (!timedOut) {
    int64_t left = deadline < 0 ? -1 : RemainingMs(deadline);
    if (child.Wait(left, exitCode)) return RunOutcome::Finished;
  }
  child.Kill();
  exitCode = -1;
  return RunOutcome::TimedOut;
}

namespace {

// Reads one word from line at pos (blanks already skipped) into word. With
// escapes, n backslashes before a quote give n/2 backslashes and the quote
// toggles grouping when n is even, is literal when n is odd; inside quotes
// "" is a literal quote and grouping goes on. Without escapes (a program
// name) backslashes are plain and every quote toggles.
size_t ReadCommandWord(std::string_view line, size_t pos, bool escapes, std::string& word) {
  bool quoted = false;
  while (pos < line.size()) {
    const char c = line[pos];
    if ((c == ' ' || c == '\t') && !quoted) break;
    if (escapes && c == '\\') {
      size_t n = 0;
      while (pos + n < line.size() && line[pos + n] == '\\') ++n;
      if (pos + n < line.size() && line[pos + n] == '"') {
        word.append(n / 2, '\\');
        pos += n;
        if (n % 2 == 1) {
          word.push_back('"');
          ++pos;
        }
        continue;  // an even run leaves the quote to the next round
      }
      word.append(n, '\\');
      pos += n;
      continue;
    }
    if (c == '"') {
      if (escapes && quoted && pos + 1 < line.size() && line[pos + 1] == '"') {
        word.push_back('"');
        pos += 2;
        continue;
      }
      quoted = !quoted;
      ++pos;
      continue;
    }
    word.push_back(c);
    ++pos;
  }
  return pos;
}

std::vector<std::string> SplitWords(std::string_view line, bool firstIsProgram) {
  std::vector<std::string> args;
  size_t pos = 0;
  while (true) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    std::string word;
    pos = ReadCommandWord(line, pos, !(firstIsProgram && args.empty()), word);
    args.push_back(std::move(word));
  }
  return args;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) { return SplitWords(commandLine, true); }

std::vector<std::string> SplitArguments(std::string_view arguments) { return SplitWords(arguments, false); }

std::string FindProgram(std::string_view name) {
  std::string found = FindExact(name);
  if (found.empty() && EndsWithExe(name)) found = FindExact(name.substr(0, name.size() - 4));
  return found;
}

std::string FindDocument(std::string_view name, std::string_view folder) {
  if (name.empty() || HasDrivePrefix(name)) return {};
  std::string path = ToLinuxPath(name);
  if (path[0] != '/') {
    std::string base = folder.empty() ? CurrentFolder() : std::string(folder);
    if (base.empty() || base[0] != '/') return {};
    path = base + "/" + path;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? path : std::string();
}

std::string HostProgramPath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return {};
  buf.resize(size_t(n));
  return buf;
}

std::string HostProgramFolder() {
  std::string path = HostProgramPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

std::vector<std::string> HostArguments() {
  {
    std::lock_guard<platform::Mutex> g(g_argsMu);
    if (g_argsOverridden) return g_argsOverride;
  }
  std::vector<std::string> args;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(buf, size_t(r));
  }
  close(fd);
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void SetHostArgumentsForTest(const std::vector<std::string>* args) {
  std::lock_guard<platform::Mutex> g(g_argsMu);
  g_argsOverridden = args != nullptr;
  g_argsOverride = args ? *args : std::vector<std::string>();
}

namespace {

bool ReadCapabilities(__user_cap_header_struct& hdr, __user_cap_data_struct (&data)[2]) {
  hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  memset(data, 0, sizeof data);
  return syscall(SYS_capget, &hdr, data) == 0;
}

}  // namespace

bool SetCapabilitiesEffective(const std::vector<Capability>& caps, bool enable) {
  if (caps.empty()) return false;
  __user_cap_header_struct hdr;
  __user_cap_data_struct data[2];
  if (!ReadCapabilities(hdr, data)) return false;
  for (Capability c : caps) {
    int n = int(c);
    uint32_t bit = 1u << (n % 32);
    if (!(data[n / 32].permitted & bit)) return false;
    if (enable)
      data[n / 32].effective |= bit;
    else
      data[n / 32].effective &= ~bit;
  }
  hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &hdr, data) == 0;
}

bool IsCapabilityEffective(Capability cap) {
  __user_cap_header_struct hdr;
  __user_cap_data_struct data[2];
  if (!ReadCapabilities(hdr, data)) return false;
  int n = int(cap);
  return (data[n / 32].effective & (1u << (n % 32))) != 0;
}

namespace {

// The processors the process was allowed when the library was loaded (by
// taskset, a cgroup or its parent): "all processors" never means more.
struct LoadAffinity {
  cpu_set_t set;
  bool known = false;
  LoadAffinity() {
    CPU_ZERO(&set);
    known = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0;
  }
};
const LoadAffinity gLoadAffinity;

}  // namespace

bool SetProcessAffinity(bool allCpus) {
  if (!gLoadAffinity.known) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (allCpus) {
    set = gLoadAffinity.set;
  } else {
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
      if (CPU_ISSET(i, &gLoadAffinity.set)) first = i;
    CPU_SET(first, &set);
  }
  // Linux keeps the affinity per thread: set it for each one.
  bool ok = true;
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(pid_t(atol(e->d_name)));
    closedir(dir);
  }
  if (tids.empty()) return sched_setaffinity(0, sizeof set, &set) == 0;
  for (pid_t tid : tids) {
    // A thread may have ended since the listing: that is not a failure.
    if (sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) ok = false;
  }
  return ok;
}

int ThreadAffinityCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace platform
