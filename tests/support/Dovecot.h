// Dovecot for tests: POP3 and IMAP on free ports of 127.0.0.1 with a
// configuration, base folder and logs of its own in a temporary folder,
// stopped by its pid. Mail is kept in maildirs ("." separator) in the home
// of a throw-away local account (Dovecot keeps no mail for root); users
// and their plain passwords (so APOP works) come from a passwd-file; TLS
// (STLS, STARTTLS) uses a self-signed certificate openssl makes for
// "localhost" and 127.0.0.1, which a client trusts as its CA (CertFile).
// ok() is false, with error(), when something is missing or it did not
// start: the caller fails the test.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "support/NetTestSupport.h"
#include "support/OtherAccount.h"
#include "support/TestSupport.h"

namespace testsupport {

class Dovecot {
public:
  // users: name and plain password of each mailbox.
  explicit Dovecot(const std::vector<std::pair<std::string, std::string>>& users) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/dovecot")) {
      error_ = "dovecot is not installed (Debian packages dovecot-pop3d dovecot-imapd)";
      return;
    }
    if (!account_.ok()) {
      error_ = account_.why();
      return;
    }
    // The auth and login processes run as Dovecot's own users: they must
    // reach the configuration and the passwd-file.
    chmod(dir_.path().c_str(), 0755);
    mailRoot_ = account_.home() + "/Maildirs";
    fs::create_directories(mailRoot_);
    std::string passwd;
    for (const auto& [name, password] : users) {
      passwd += name + ":{PLAIN}" + password + "\n";
      for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(mailRoot_ + "/" + name + "/" + sub);
    }
    dir_.Put("passwd", passwd);
    chmod(dir_.Lx("passwd").c_str(), 0644);
    ChownMail();
    std::string out;
    if (RunProgram({kOpenSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                    dir_.Lx("key.pem"), "-out", dir_.Lx("cert.pem")},
                   out) != 0) {
      error_ = "openssl could not make a certificate: " + out;
      return;
    }
    chmod(dir_.Lx("key.pem").c_str(), 0644);
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) {
      pop3Port_ = FreePort();
      imapPort_ = FreePort();
      if (pop3Port_ == imapPort_) continue;
      dir_.Put("dovecot.conf", Config());
      fs::create_directories(dir_.Lx("run"));
      platform::ProcessOptions options;
      options.argv = {"/usr/sbin/dovecot", "-F", "-c", dir_.Lx("dovecot.conf")};
      options.stdOut = platform::kStdNull;
      options.stdErr = platform::kStdNull;
      auto child = std::make_unique<platform::ChildProcess>();
      if (!child->Start(options)) continue;
      bool up = false;
      for (int i = 0; i < 1000 && !up; ++i) {
        up = AcceptsConnections(pop3Port_) && AcceptsConnections(imapPort_);
        int code = 0;
        if (!up && child->Wait(10, code)) break;
      }
      if (up) child_ = std::move(child);
      else pop3Port_ = imapPort_ = 0;
    }
    if (!ok() && error_.empty()) error_ = "dovecot did not start: " + ReadWholeFile(dir_.Lx("dovecot.log"));
  }
  ~Dovecot() {
    if (child_) {
      // The master ends its own processes on SIGTERM.
      kill(child_->Pid(), SIGTERM);
      int code = 0;
      if (!child_->Wait(10000, code)) child_->Kill();
    }
  }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  bool ok() const { return child_ != nullptr && pop3Port_ != 0; }
  const std::string& error() const { return error_; }
  int pop3Port() const { return pop3Port_; }
  int imapPort() const { return imapPort_; }
  // The maildir of a user (a Linux path).
  std::string Maildir(const std::string& user) const { return mailRoot_ + "/" + user; }
  std::string Log() const { return ReadWholeFile(dir_.Lx("dovecot.log")); }
  // The server's certificate, the CA a TLS client must trust for it.
  std::string CertFile() const { return dir_.Lx("cert.pem"); }

  // Puts a message into the user's maildir as a new message (name unique
  // by the counter), owned by the mail account.
  void AddMessage(const std::string& user, const std::string& content) {
    const int n = ++counter_;
    const std::string name = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.test";
    const std::string path = Maildir(user) + "/new/" + name;
    std::ofstream(path, std::ios::binary) << content;
    if (chown(path.c_str(), account_.uid(), account_.gid()) != 0) error_ = "chown failed";
  }
  // Empties the user's maildir (and Dovecot's index of it).
  void ClearMailbox(const std::string& user) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Maildir(user), ec)) {
      const std::string leaf = e.path().filename().string();
      if (leaf == "new" || leaf == "cur" || leaf == "tmp") {
        for (const auto& f : fs::directory_iterator(e.path(), ec)) fs::remove_all(f.path(), ec);
      } else {
        fs::remove_all(e.path(), ec);
      }
    }
  }

private:
  void ChownMail() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (chown(mailRoot_.c_str(), account_.uid(), account_.gid()) != 0) error_ = "chown failed";
    for (const auto& e : fs::recursive_directory_iterator(mailRoot_, ec))
      if (chown(e.path().c_str(), account_.uid(), account_.gid()) != 0) error_ = "chown failed";
  }

  std::string Config() const {
    const std::string d = dir_.path();
    const std::string uid = std::to_string(account_.uid());
    const std::string gid = std::to_string(account_.gid());
    return "protocols = pop3 imap\n"
           "listen = 127.0.0.1\n"
           "base_dir = " + d + "/run\n"
           "state_dir = " + d + "/run\n"
           "instance_name = tolvane-test-" + std::to_string(getpid()) + "\n"
           "log_path = " + d + "/dovecot.log\n"
           "info_log_path = " + d + "/dovecot.log\n"
           "ssl = yes\n"
           "ssl_cert = <" + d + "/cert.pem\n"
           "ssl_key = <" + d + "/key.pem\n"
           "ssl_dh = \n"
           "disable_plaintext_auth = no\n"
           "auth_failure_delay = 0\n"
           "auth_mechanisms = plain login apop\n"
           "mail_location = maildir:" + mailRoot_ + "/%u\n"
           "namespace inbox {\n  inbox = yes\n  separator = .\n}\n"
           "first_valid_uid = 1\n"
           "mail_uid = " + uid + "\n"
           "mail_gid = " + gid + "\n"
           "pop3_uidl_format = %08Xu%08Xv\n"
           "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + d + "/passwd\n}\n"
           "userdb {\n  driver = static\n  args = uid=" + uid + " gid=" + gid + " home=" + mailRoot_ + "/%u\n}\n"
           "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(pop3Port_) +
           "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
           "service imap-login {\n  inet_listener imap {\n    port = " + std::to_string(imapPort_) +
           "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
           "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
           "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
           "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
  }

  TempDir dir_{"tolvane-dovecot"};
  LocalAccount account_;
  std::string mailRoot_;
  std::string error_;
  int pop3Port_ = 0;
  int imapPort_ = 0;
  int counter_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

// The test program's one Dovecot, started at its first use with the
// mailboxes joe (password "Pop-pw-7") and ann ("Ann-pw-9"), and stopped
// when the program ends. Suites that change a mailbox empty it first.
inline Dovecot& ProgramDovecot() {
  static Dovecot dovecot({{"joe", "Pop-pw-7"}, {"ann", "Ann-pw-9"}});
  return dovecot;
}

}  // namespace testsupport
