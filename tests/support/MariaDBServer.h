// A private MariaDB server for tests: one mariadbd per test program, on a
// fresh data folder in a temporary folder, listening on a free port of
// 127.0.0.1 and on a socket in that folder (mode 0700). At its start it
// makes the database "tolvane" and the account "tolvane" (a random password,
// allowed every database whose name starts with "tolvane") and gives root a
// random password. Clients get passwords through a 0600 option file, never
// through argv or the environment.
//
// The server runs under a keeper shell whose standard input is a pipe held
// only by this process: when the test program ends in any way (a crash or a
// kill included) the pipe closes and the keeper kills the server by its pid
// and removes the folder, so no server is ever left behind. The keeper also
// restarts the server on request (same folder, port and data), which tests
// of a lost server use after killing it by its pid.
//
// ok() is false, with error(), when mariadbd is missing or did not start: the
// caller fails the test.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace testsupport {

inline constexpr char kMariaDBServerProgram[] = "/usr/sbin/mariadbd";
inline constexpr char kMariaDBInstallProgram[] = "/usr/bin/mariadb-install-db";
inline constexpr char kMariaDBClientProgram[] = "/usr/bin/mariadb";

class MariaDBServer {
public:
  // extraOptions: further mariadbd options, after (and so over) the
  // harness's own, such as a larger buffer pool for a benchmark.
  explicit MariaDBServer(std::vector<std::string> extraOptions = {})
      : owner_(getpid()), extraOptions_(std::move(extraOptions)) {
    namespace fs = std::filesystem;
    for (const char* program : {kMariaDBServerProgram, kMariaDBInstallProgram, kMariaDBClientProgram})
      if (!fs::exists(program)) {
        error_ = std::string(program) + " is missing (Debian package mariadb-server)";
        return;
      }
    if (dir_.path().empty()) {
      error_ = "no temporary folder";
      return;
    }
    chmod(dir_.path().c_str(), 0700);
    password_ = RandomPassword();
    rootPassword_ = RandomPassword();
    std::string out;
    // Each server has a temporary folder of its own: a server removes the
    // temporary files it finds in its folder at start, also another's.
    std::filesystem::create_directories(dir_.Lx("tmp"));
    std::vector<std::string> install = {kMariaDBInstallProgram, "--no-defaults", "--datadir=" + dir_.Lx("data"),
                                        "--auth-root-authentication-method=normal", "--skip-test-db",
                                        "--tmpdir=" + dir_.Lx("tmp")};
    if (geteuid() == 0) install.push_back("--user=root");
    if (RunProgram(install, out, 60000) != 0) {
      error_ = "mariadb-install-db failed: " + out;
      return;
    }
    PutPrivate("init.sql", "ALTER USER root@localhost IDENTIFIED BY '" + rootPassword_ + "';\n" +
                               "CREATE DATABASE IF NOT EXISTS " + std::string(kDatabase) + ";\n" + UserStatements());
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
      port_ = FreePort();
      if (port_ == 0) continue;
      StartKeeper();
      if (!keeper_) break;
      if (!AwaitPid() || !AwaitReady()) StopKeeper();
    }
    if (!ok()) {
      if (error_.empty()) error_ = "mariadbd did not start: " + ReadWholeFile(dir_.Lx("error.log"));
      return;
    }
    PutPrivate("root.cnf", ClientOptions("root", rootPassword_));
    PutPrivate("user.cnf", ClientOptions(kUser, password_));
  }
  ~MariaDBServer() {
    // A forked copy of the test program must not stop the parent's server.
    if (getpid() == owner_) StopKeeper();
  }
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  static constexpr const char* kDatabase = "tolvane";
  static constexpr const char* kUser = "tolvane";

  bool ok() const { return keeper_ != nullptr && serverPid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int pid() const { return serverPid_; }
  std::string socketPath() const { return dir_.Lx("mariadb.sock"); }
  const std::string& password() const { return password_; }
  std::string ErrorLog() const { return ReadWholeFile(dir_.Lx("error.log")); }

  // The back end's connection text for a database of the server (by default
  // the one made at the start) as the harness's account, over TCP
  // ("db;user;password;127.0.0.1:port;3") or through the socket.
  std::string ConnectionText(const std::string& database = kDatabase) const {
    return database + ";" + kUser + ";" + password_ + ";127.0.0.1:" + std::to_string(port_) + ";3";
  }
  std::string SocketConnectionText(const std::string& database = kDatabase) const {
    return database + ";" + kUser + ";" + password_ + ";" + socketPath() + ";3";
  }

  // Runs SQL through the mariadb client (batch mode: tab-separated rows, no
  // column names) as root through the socket, or as the harness's account
  // over TCP. Returns the exit code; output holds standard output and error.
  int RootSql(const std::string& sql, std::string& output, const std::string& database = kDatabase) const {
    std::vector<std::string> argv = RootClient(database);
    argv.push_back("--execute=" + sql);
    return RunProgram(argv, output, 60000);
  }
  // The argument vector of the mariadb client as root on a database (batch
  // mode, unbuffered), for a session that reads its statements from
  // standard input.
  std::vector<std::string> RootClient(const std::string& database = kDatabase) const {
    return {kMariaDBClientProgram, "--defaults-file=" + dir_.Lx("root.cnf"), "--batch", "--unbuffered",
            "--skip-column-names", "--database=" + database};
  }
  int UserSql(const std::string& sql, std::string& output, const std::string& database = kDatabase) const {
    return RunProgram({kMariaDBClientProgram, "--defaults-file=" + dir_.Lx("user.cnf"), "--batch",
                       "--skip-column-names", "--database=" + database, "--execute=" + sql},
                      output, 60000);
  }
  // The output of SQL run as root; on a failure "mariadb failed: " and the
  // client's message, which no expected output matches.
  std::string Query(const std::string& sql, const std::string& database = kDatabase) const {
    std::string out;
    return RootSql(sql, out, database) == 0 ? out : "mariadb failed: " + out;
  }
  // Drops (when present) and creates an empty database of that name, which
  // must start with "tolvane" so that the harness's account may use it.
  // Empty when done, else the client's message.
  std::string FreshDatabase(const std::string& name) const {
    std::string out;
    if (RootSql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "`", out, "mysql") == 0)
      return "";
    return "could not make database " + name + ": " + out;
  }

  // Kills the server by its pid at once (SIGKILL): a server lost in the
  // middle of a call. Restart() brings it back.
  void Kill() {
    if (serverPid_ > 0) kill(serverPid_, SIGKILL);
  }
  // Starts the server again on the same folder, port and data (killing it
  // first when it still runs); false when it did not come back.
  bool Restart() {
    if (!keeper_) return false;
    serverPid_ = 0;
    if (::write(toKeeper_, "restart\n", 8) != 8) return false;
    return AwaitPid() && AwaitReady();
  }
  // True when the process is gone or has ended and waits to be reaped. Read
  // without exceptions: /proc answers an error while a process exits.
  static bool ProcessEnded(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return true;
    const std::string stat(buf, size_t(n));
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
  }
  // A client that can connect (the server answers); false while it is down.
  bool Answers() const {
    std::string out;
    return RootSql("SELECT 1", out, "mysql") == 0;
  }

private:
  static std::string RandomPassword() {
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789-_";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 20; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
  }
  std::string UserStatements() const {
    std::string sql;
    for (const char* host : {"localhost", "127.0.0.1"}) {
      const std::string account = std::string("'") + kUser + "'@'" + host + "'";
      sql += "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY '" + password_ + "';\n";
      sql += "GRANT ALL PRIVILEGES ON `tolvane%`.* TO " + account + ";\n";
    }
    return sql;
  }
  std::string ClientOptions(const std::string& user, const std::string& password) const {
    std::string text = "[client]\nuser=" + user + "\npassword=" + password + "\n";
    if (user == "root")
      text += "socket=" + socketPath() + "\nprotocol=socket\n";
    else
      text += "host=127.0.0.1\nport=" + std::to_string(port_) + "\nprotocol=tcp\n";
    return text + "connect-timeout=10\n";
  }
  void PutPrivate(const std::string& name, const std::string& content) const {
    const int fd = ::open(dir_.Lx(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
    }
    ::close(fd);
  }

  // The keeper: starts the server, prints its pid; on each input line kills
  // and reaps it and starts it again; at the end of its input kills it,
  // reaps it and removes the folder.
  void StartKeeper() {
    static const char kScript[] =
        "dir=$1; shift\n"
        "run() { \"$@\" </dev/null >/dev/null 2>&1 & p=$!; echo \"$p\"; }\n"
        "run \"$@\"\n"
        "while read -r line; do kill -9 \"$p\" 2>/dev/null; wait \"$p\"; run \"$@\"; done\n"
        "kill -9 \"$p\" 2>/dev/null; wait \"$p\"; rm -rf \"$dir\"\n";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    platform::ProcessOptions options;
    options.argv = {"/bin/sh", "-c", kScript, "tolvane-mariadb-keeper", dir_.path(), kMariaDBServerProgram,
                    "--no-defaults", "--datadir=" + dir_.Lx("data"), "--socket=" + socketPath(),
                    "--bind-address=127.0.0.1", "--port=" + std::to_string(port_), "--tmpdir=" + dir_.Lx("tmp"),
                    "--pid-file=" + dir_.Lx("mariadbd.pid"), "--log-error=" + dir_.Lx("error.log"),
                    "--init-file=" + dir_.Lx("init.sql"), "--innodb-buffer-pool-size=16M",
                    "--skip-name-resolve", "--performance-schema=OFF", "--innodb-log-file-size=16M"};
    if (geteuid() == 0) options.argv.push_back("--user=root");
    options.argv.insert(options.argv.end(), extraOptions_.begin(), extraOptions_.end());
    options.stdIn = in[0];
    options.stdOut = out[1];
    options.stdErr = platform::kStdNull;
    auto keeper = std::make_unique<platform::ChildProcess>();
    const bool started = keeper->Start(options);
    ::close(in[0]);
    ::close(out[1]);
    if (!started) {
      ::close(in[1]);
      ::close(out[0]);
      error_ = "could not start the keeper: " + keeper->Error();
      return;
    }
    toKeeper_ = in[1];
    fromKeeper_ = out[0];
    keeper_ = std::move(keeper);
  }
  void StopKeeper() {
    if (toKeeper_ >= 0) ::close(toKeeper_);
    toKeeper_ = -1;
    if (keeper_) {
      int code = 0;
      if (!keeper_->Wait(20000, code)) {
        if (serverPid_ > 0) kill(serverPid_, SIGKILL);
        keeper_->Kill();
      }
    }
    if (fromKeeper_ >= 0) ::close(fromKeeper_);
    fromKeeper_ = -1;
    keeper_.reset();
    serverPid_ = 0;
  }
  // Reads the pid line the keeper prints after each start.
  bool AwaitPid() {
    std::string line;
    char c;
    while (::read(fromKeeper_, &c, 1) == 1) {
      if (c == '\n') {
        serverPid_ = std::atoi(line.c_str());
        return serverPid_ > 0;
      }
      line += c;
    }
    return false;
  }
  // Waits (polling, at most about 30 s) until the server accepts connections
  // on its port; false when it ended first.
  bool AwaitReady() {
    for (int i = 0; i < 3000; ++i) {
      if (AcceptsConnections(port_) && std::filesystem::exists(socketPath())) return true;
      if (ProcessEnded(serverPid_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    serverPid_ = 0;
    return false;
  }

  pid_t owner_;
  std::vector<std::string> extraOptions_;
  TempDir dir_{"tolvane-mariadb"};
  std::string password_, rootPassword_;
  std::string error_;
  int port_ = 0;
  int serverPid_ = 0;
  int toKeeper_ = -1;
  int fromKeeper_ = -1;
  std::unique_ptr<platform::ChildProcess> keeper_;
};

// The test program's one server, started at its first use and stopped when
// the program ends.
inline MariaDBServer& ProgramMariaDB() {
  static MariaDBServer server;
  return server;
}

}  // namespace testsupport
