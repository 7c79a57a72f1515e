// Directory mirroring: SaveUser of an existing user with mirroring on, its
// entry replaced in a private slapd on loopback (one session, bind, modify
// and unbind per save, under lock 1), against the same save with mirroring
// off. Also the mirrored save of a renamed user (modify, add, delete) and
// ApplyLDIFEntry alone on an open session.
//
// slapd (Debian packages slapd and ldap-utils) is started on first use with
// a configuration of its own in a temporary folder and stopped at exit; the
// benchmarks report an error and do nothing when it is missing.
#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchMain.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/LDAPUnit.h"
#include "platform/Process.h"
#include "tolvane/api.h"
#include "tests/support/NetTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Both programs are named by absolute path, and Setup checks these same paths with access before
// it starts anything.
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kSuffix = "dc=example,dc=com";
// This name and the password below go into slapd.conf as rootdn and rootpw and are used again for
// the bind in BM_ApplyLDIFEntry, so both uses must stay the same.
constexpr const char* kAdminDN = "cn=admin,dc=example,dc=com";
constexpr const char* kAdminPassword = "bench-admin";
constexpr const char* kDomain = "bench.test";
constexpr int32_t kSize = int32_t(kUserSettingsSize);

// Replaces any earlier content. The stream is a temporary that closes at the end of the statement,
// so the file is complete before a program started next reads it.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// slapd and an installation whose ldap\slapd.conf is slapd's own, made once.
class Setup {
public:
  // The constructor runs on the first call only, so a failed start is remembered and each
  // benchmark reports the same error instead of trying again. The object is never deleted, which
  // keeps it valid when the exit handler calls Get again.
  static Setup& Get() {
    static Setup* setup = new Setup();  // stopped by the atexit handler
    return *setup;
  }
  // Empty means that every step of the setup succeeded; benchmarks must check it before they use
  // the port or the domain.
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Hands over the first width bytes of value. With width 1 on a little-endian machine that is the
  // low byte, so 1 arrives as 1.
  static void SetInt(int32_t id, uint32_t value, int32_t width) { SetConfigSetting(id, &value, width); }
  static void SetText(int32_t id, const std::string& text) {
    SetConfigSetting(id, text.data(), int32_t(text.size()));
  }

private:
  Setup() {
    if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0) {
      error_ = "slapd is not installed (Debian packages slapd and ldap-utils): skipped";
      return;
    }
    root_ = MakeBenchTempFolder("tolvane-bench-ldap");
    if (root_.empty()) {
      error_ = "no temporary folder";
      return;
    }
    // Both variables must be set before the first Init or LDAP call. LDAPNOINIT keeps libldap from
    // taking defaults out of the machine's or the user's ldap.conf.
    setenv("TOLVANE_REGISTRY", (root_ + "/registry").c_str(), 1);
    setenv("LDAPNOINIT", "1", 1);
    fs::create_directories(root_ + "/db");
    // Order matters to slapd: inetorgperson builds on core and cosine, and back_mdb must be loaded
    // before the "database mdb" line. The lines after that one belong to the database; maxsize is
    // 64 MB.
    const std::string conf = "include /etc/ldap/schema/core.schema\n"
                             "include /etc/ldap/schema/cosine.schema\n"
                             "include /etc/ldap/schema/inetorgperson.schema\n"
                             "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                             "pidfile " + root_ + "/slapd.pid\n"
                             "database mdb\nmaxsize 67108864\n"
                             "suffix \"" + std::string(kSuffix) + "\"\n"
                             "rootdn \"" + std::string(kAdminDN) + "\"\n"
                             "rootpw " + std::string(kAdminPassword) + "\n"
                             "directory " + root_ + "/db\n";
    Put(root_ + "/slapd.conf", conf);
    // The suffix entry itself has to exist before entries can be added below it. slapadd writes it
    // straight into the database folder, so this is done before slapd is started.
    Put(root_ + "/data.ldif", "dn: " + std::string(kSuffix) +
                                  "\nobjectClass: dcObject\nobjectClass: organization\no: Bench\ndc: example\n");
    platform::ProcessOptions add;
    add.argv = {kSlapadd, "-f", root_ + "/slapd.conf", "-l", root_ + "/data.ldif"};
    std::string output;
    int exitCode = -1;
    if (platform::RunAndCapture(add, 30000, output, exitCode) != platform::RunOutcome::Finished || exitCode != 0) {
      error_ = "slapadd failed: " + output;
      return;
    }
    // FreePort only finds a number, and another process may take that port before slapd binds it,
    // so a failed start is tried again with a new port, three times at most.
    for (int attempt = 0; attempt < 3 && port_ <= 0; ++attempt) {
      const int port = testsupport::FreePort();
      if (port <= 0) continue;
      auto child = std::make_unique<platform::ChildProcess>();
      platform::ProcessOptions options;
      // With -d, even at level 0, slapd stays in the foreground. The child is then the server
      // itself, and Running, Wait and Kill act on the right process.
      options.argv = {kSlapd, "-f", root_ + "/slapd.conf", "-h", "ldap://127.0.0.1:" + std::to_string(port) + "/",
                      "-d", "0"};
      options.stdOut = platform::kStdNull;
      options.stdErr = platform::kStdNull;
      if (!child->Start(options)) break;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Polls until slapd accepts a connection, exits or uses up ten seconds. The short Wait below
      // is both the pause between probes and the check for an early exit.
      while (std::chrono::steady_clock::now() < deadline && child->Running()) {
        if (testsupport::AcceptsConnections(port)) {
          // Set only once the port answers, so a positive port_ means a listening server and also
          // ends the outer loop.
          port_ = port;
          slapd_ = std::move(child);
          break;
        }
        int code = 0;
        if (child->Wait(50, code)) break;
      }
    }
    if (port_ <= 0) {
      error_ = "slapd did not listen on a loopback port";
      return;
    }
    // Registered as soon as slapd runs and before the remaining steps, so the server is stopped
    // even if Init or AddDomain fails below.
    std::atexit([] { Get().Stop(); });

    // The installation: mirroring on, the server's own directory (its
    // address list names slapd), one domain.
    const std::string install = root_ + "/inst";
    fs::create_directories(install);
    Put(install + "/ldap/slapd.conf", conf);
    // The first Init must answer -4 on this new folder; SaveConfig then writes the configuration
    // and the second Init must return 0. The || chain keeps this order and stops at the first
    // unexpected result.
    if (Init(install.c_str()) != -4 || SaveConfig() != 0 || Init(install.c_str()) != 0) {
      error_ = "Init failed";
      return;
    }
    TDomainSettings d;
    if (AddDomain(kDomain, d.bytes.data(), int32_t(kDomainSettingsSize)) != 0) {
      error_ = "AddDomain failed";
      return;
    }
    SetText(39, "127.0.0.1:" + std::to_string(port_));
  }

  // Resetting the pointer makes a second call do nothing.
  void Stop() {
    if (slapd_) slapd_->Kill();
    slapd_.reset();
  }

  std::string root_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> slapd_;
};

TUserSettings Named(const std::string& name, const std::string& aliases) {
  TUserSettings u;
  TUserSettings::kType.Set(u.bytes, kAccountUser);
  TUserSettings::kAliases.Set(u.bytes, aliases);
  TUserSettings::kNameText.Set(u.bytes, name);
  TUserSettings::User::kPassword.Set(u.bytes, "user-pw");
  return u;
}

void SmokeIterations(benchmark::internal::Benchmark* b) {
  if (BenchSmoke()) b->Iterations(3);
}

// SaveUser of one existing account, mirroring on (arg 1) or off (arg 0).
void BM_SaveUser(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  const bool mirrored = state.range(0) != 0;
  const std::string alias = mirrored ? "mirrored" : "plain";
  // The account is added with mirroring on in both variants; the measured setting is chosen only
  // afterwards, outside the timed loop.
  Setup::SetInt(214, 1, 1);
  int32_t index = AddUser(kDomain, Named("Bench User", alias).bytes.data(), kSize);
  Setup::SetInt(214, mirrored ? 1 : 0, 1);
  if (index < 0) {
    state.SkipWithError("AddUser failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    const std::string name = "Bench User";
    // The second alias alternates between alt0 and alt1, so each save differs from the one before,
    // while the first alias stays and the account is not renamed.
    TUserSettings u = Named(name, alias + ";alt" + std::to_string(n++ % 2));
    if (SaveUser(kDomain, index, u.bytes.data(), kSize) != 0) {
      state.SkipWithError("SaveUser failed");
      break;
    }
  }
  // The library may call this function several times while it looks for an iteration count, so the
  // account must go before the next call adds it again. Mirroring is switched off only after the
  // delete.
  DeleteUser(kDomain, index);
  Setup::SetInt(214, 0, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveUser)->Arg(0)->Arg(1)->Apply(SmokeIterations)->Unit(benchmark::kMicrosecond);

// A mirrored SaveUser that renames the account each time: modify (no such
// object), add, then delete of the old entry.
void BM_SaveUserRenamed(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  // Mirroring is on before the add, so that the first rename has an old entry to delete.
  Setup::SetInt(214, 1, 1);
  const int32_t index = AddUser(kDomain, Named("Moving User", "move0").bytes.data(), kSize);
  if (index < 0) {
    state.SkipWithError("AddUser failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    // The increment comes first: the account starts as move0, the first save makes it move1, the
    // second move0 again. Counting from 0 would make the first save no rename.
    TUserSettings u = Named("Moving User", "move" + std::to_string(++n % 2));
    if (SaveUser(kDomain, index, u.bytes.data(), kSize) != 0) {
      state.SkipWithError("SaveUser failed");
      break;
    }
  }
  // Deletes by index, since the name is move0 or move1 depending on the number of saves.
  DeleteUser(kDomain, index);
  Setup::SetInt(214, 0, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveUserRenamed)->Apply(SmokeIterations)->Unit(benchmark::kMicrosecond);

// ApplyLDIFEntry (replace) alone on one bound session.
void BM_ApplyLDIFEntry(benchmark::State& state) {
  Setup& setup = Setup::Get();
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return;
  }
  // Connects straight to slapd's port; from Setup this benchmark needs only the running server,
  // not the installation's mirroring setting.
  LDAPSession session = OpenLDAPConnection("127.0.0.1", setup.port(), false);
  if (!session || LDAPSimpleBind(session, kAdminDN, kAdminPassword) != kLDAPSuccess) {
    CloseLDAPConnection(session);
    state.SkipWithError("no session");
    return;
  }
  const std::string dn = std::string("uid=apply,") + kSuffix;
  // The last argument is true to add the entry, untimed; the loop passes false to modify it.
  ApplyLDIFEntry(session, dn, "objectClass: inetOrgPerson\nuid: apply\ncn: A\nsn: A\n", true);
  int64_t n = 0;
  for (auto _ : state) {
    // sn alternates between A0 and A1, so each modify changes a stored value. The two mail lines
    // make one attribute with two values.
    const std::string text = "cn: A\nsn: A" + std::to_string(n++ % 2) + "\nmail: a@x.test\nmail: b@x.test\n";
    if (ApplyLDIFEntry(session, dn, text, false) != kLDAPSuccess) {
      state.SkipWithError("modify failed");
      break;
    }
  }
  // Also reached after a failed modify, because the loop is left with break; a later call can then
  // add the same name again.
  LDAPDeleteEntry(session, dn);
  CloseLDAPConnection(session);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyLDIFEntry)->Apply(SmokeIterations)->Unit(benchmark::kMicrosecond);

}  // namespace
