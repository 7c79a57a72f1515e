// A throw-away local account for tests that need a user other than the
// caller (a program run under it, a server that refuses to keep mail for
// root): created with a home folder and a random password, removed again
// with its home whatever happens. Creating an account needs root; ok() is
// false (with why()) when it could not be made.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

namespace testsupport {

// Runs a tool of the machine (as the caller) with optional standard input:
// its exit code, or -1 when it could not run or did not end in 60 s.
inline int RunSystemTool(std::vector<std::string> argv, const std::string& input = "") {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.stdOut = platform::kStdNull;
  o.stdErr = platform::kStdNull;
  int p[2] = {-1, -1};
  if (!input.empty()) {
    if (pipe(p) != 0) return -1;
    if (write(p[1], input.data(), input.size()) != ssize_t(input.size())) return -1;
    close(p[1]);
    o.stdIn = p[0];
  }
  platform::ChildProcess c;
  bool started = c.Start(o);
  if (p[0] >= 0) close(p[0]);
  int code = -1;
  if (!started || !c.Wait(60000, code)) return -1;
  return code;
}

class LocalAccount {
public:
  LocalAccount() {
    if (geteuid() != 0) {
      why_ = "creating a local account needs root";
      return;
    }
    name_ = "tolvt" + std::to_string(getpid());
    std::mt19937 rng(std::random_device{}());
    password_ = "Pw-" + std::to_string(rng()) + "-q7";
    int rc = -1;
    // useradd may find the account files locked by a parallel test: retry.
    for (int i = 0; i < 50 && rc != 0; ++i) {
      rc = RunSystemTool({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", name_});
      if (rc == 9) RunSystemTool({"/usr/sbin/userdel", "-r", name_});  // left behind by an earlier run
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    created_ = rc == 0;
    if (!created_) {
      why_ = "useradd failed: " + std::to_string(rc);
      return;
    }
    rc = -1;
    for (int i = 0; i < 50 && rc != 0; ++i) {
      rc = RunSystemTool({"/usr/sbin/chpasswd"}, name_ + ":" + password_ + "\n");
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    passwd* pw = getpwnam(name_.c_str());
    if (rc != 0 || !pw) {
      why_ = "chpasswd failed";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = pw->pw_dir;
  }
  ~LocalAccount() { Remove(); }
  // Removes the account and its home: true when done (or nothing to do).
  bool Remove() {
    if (!created_) return true;
    created_ = false;
    int rc = -1;
    for (int i = 0; i < 50 && rc != 0; ++i) {
      rc = RunSystemTool({"/usr/sbin/userdel", "-r", name_});
      if (rc != 0 && rc != 12) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (rc == 12) rc = 0;  // home folder already gone
    }
    return rc == 0;
  }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  bool ok() const { return created_ && uid_ != 0; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string name_, password_, home_, why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

}  // namespace testsupport
