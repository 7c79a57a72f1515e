// Client TLS against `openssl s_server` on loopback: the binding table, the
// library or an entry point made missing, contexts, CA file and folder
// verification, the server trust of https (system store, settings, off),
// host names and SNI, client certificates, reads and writes,
// a closed and a silent peer, the CA list merge and the temporary RSA keys.
#include "foundation/SSLUnit.h"
#include "foundation/SSLUseUnit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HTTPClientUnit.h"
#include "foundation/PeerReader.h"
#include "foundation/SocketsUnit.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::kOpenSSL;

using testsupport::FreePort;
using testsupport::Listener;

// Keys and certificates, made once for the whole program.
class TLSTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tolvane-tls");
    ASSERT_FALSE(dir_->path().empty());
    dir_->Put("san-localhost.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    dir_->Put("san-other.cnf", "subjectAltName=DNS:other.example\n");
    dir_->Put("san-client.cnf", "subjectAltName=DNS:client.example\n");
    MakeCA("ca", "Tolvane Test CA");
    MakeCA("otherca", "Another Test CA");
    MakeCert("localhost", "ca", "san-localhost.cnf");
    MakeCert("other", "ca", "san-other.cnf");
    MakeCert("foreign", "otherca", "san-localhost.cnf");
    MakeCert("client", "ca", "san-client.cnf");
    MakeKey("stray");
    // One PEM file holding the key and the chain; and one whose key belongs
    // to another certificate.
    dir_->Put("client-pair.pem", testsupport::ReadWholeFile(Lx("client.key")) +
                                     testsupport::ReadWholeFile(Lx("client.pem")));
    dir_->Put("client-mismatch.pem",
              testsupport::ReadWholeFile(Lx("stray.key")) + testsupport::ReadWholeFile(Lx("client.pem")));
    std::filesystem::create_directories(Lx("cadir"));
    std::filesystem::copy_file(Lx("ca.pem"), Lx("cadir/ca.pem"));
    Run({kOpenSSL, "rehash", Lx("cadir")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { SetDefaultSocketTimeout(5000); }
  void TearDown() override { SetDefaultSocketTimeout(60000); }

  static std::string Lx(const std::string& name) { return dir_->Lx(name); }

  static void Run(const std::vector<std::string>& argv) {
    std::string output;
    ASSERT_EQ(testsupport::RunProgram(argv, output), 0) << output;
  }
  // Elliptic-curve keys for the CAs and servers: made in milliseconds, where
  // RSA keys cost this fixture seconds in every test process. The client's
  // own keys stay RSA, the kind its key files are read as.
  static void MakeKey(const std::string& name) {
    if (name == "client" || name == "stray")
      Run({kOpenSSL, "genrsa", "-out", Lx(name + ".key"), "2048"});
    else
      Run({kOpenSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Lx(name + ".key")});
  }
  static void MakeCA(const std::string& name, const std::string& cn) {
    MakeKey(name);
    Run({kOpenSSL, "req", "-x509", "-new", "-key", Lx(name + ".key"), "-out", Lx(name + ".pem"), "-days", "3",
         "-subj", "/CN=" + cn});
  }
  static void MakeCert(const std::string& name, const std::string& ca, const std::string& extensions) {
    MakeKey(name);
    Run({kOpenSSL, "req", "-new", "-key", Lx(name + ".key"), "-out", Lx(name + ".csr"), "-subj",
         "/CN=" + name + ".test"});
    Run({kOpenSSL, "x509", "-req", "-in", Lx(name + ".csr"), "-CA", Lx(ca + ".pem"), "-CAkey", Lx(ca + ".key"),
         "-set_serial", std::to_string(1000 + name.size() * 7 + name[0]), "-days", "3", "-extfile",
         Lx(extensions), "-out", Lx(name + ".pem")});
  }

  // Starts s_server with a certificate and extra options on a free port and
  // waits until it accepts. -www answers a GET with a page and closes.
  void StartServer(const std::string& cert, std::vector<std::string> extra = {}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    port_ = FreePort();
    platform::ProcessOptions options;
    options.argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                    Lx(cert + ".pem"), "-key", Lx(cert + ".key"), "-www"};
    for (auto& e : extra) options.argv.push_back(e);
    options.stdOut = fds[1];
    options.stdErr = kDevNull;
    server_ = std::make_unique<platform::ChildProcess>();
    const bool started = server_->Start(options);
    close(fds[1]);
    ASSERT_TRUE(started) << server_->Error();
    // s_server writes "ACCEPT" once it listens.
    std::string seen;
    char c;
    while (seen.find("ACCEPT") == std::string::npos && read(fds[0], &c, 1) == 1) seen += c;
    close(fds[0]);
    ASSERT_NE(seen.find("ACCEPT"), std::string::npos) << seen;
  }

  // A context, a connection to the server and the handshake; the result of
  // StartTLS (through StartTLSWithHost when host is not empty: 1 for
  // kStarted, its outcome in started_, OpenSSL's verify result in code_).
  int32_t Handshake(TCustomWinSocket& socket, void*& context, int32_t method, const std::string& certKey,
                    bool verify, const std::string& caFile, const std::string& caFolder,
                    const std::string& host = "localhost") {
    if (!CreateSSLClientContext(method, context, certKey, verify, caFile, caFolder)) return -1;
    if (socket.Connect("", "127.0.0.1", port_) != 0) return -2;
    if (host.empty()) return socket.StartTLS(context);
    started_ = StartTLSWithHost(socket, context, host, port_, 0, &code_);
    return started_ == TTLSStart::kStarted ? 1 : 0;
  }

  // Sends a GET and reads everything up to the peer's close.
  static std::string Get(TCustomWinSocket& socket) {
    EXPECT_TRUE(socket.SendAll(std::string_view("GET / HTTP/1.0\r\n\r\n")));
    std::string page;
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      const int32_t n = TPeerReader(socket, size_t(1) << 30).Receive(buffer, sizeof buffer);
      if (n <= 0) break;
      page.append(buffer, size_t(n));
    }
    return page;
  }

  static constexpr int kDevNull = platform::kStdNull;
  static testsupport::TempDir* dir_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> server_;
  TTLSStart started_ = TTLSStart::kFailed;
  int32_t code_ = -1;
};

testsupport::TempDir* TLSTest::dir_ = nullptr;

// ---- The binding table ---------------------------------------------------

// The names OpenSSL 3 no longer exports that have no successor.
const char* const kWithoutSuccessor[] = {"SSL_CTX_set_tmp_rsa_callback", "CRYPTO_set_locking_callback",
                                         "CRYPTO_set_id_callback", "CRYPTO_num_locks"};

bool WithoutSuccessor(const std::string& name) {
  for (const char* n : kWithoutSuccessor)
    if (name == n) return true;
  return false;
}

TEST_F(TLSTest, TableKeepsTheNamesAndBindsEachToOpenSSL3) {
  int ssl = 0, crypto = 0, successors = 0;
  for (const TSSLEntryRow& row : kSSLEntryRows) {
    if (row.extra) continue;
    (row.library == TSSLLibrary::SSL ? ssl : crypto)++;
    if (row.entry) ++successors;
  }
  EXPECT_EQ(ssl, 44);
  EXPECT_EQ(crypto, 84);
  EXPECT_EQ(successors, 26);  // 24 names OpenSSL 3 dropped, and the two TLS 1.0-only methods

  ResetSSLForTest();
  ASSERT_TRUE(LoadSSLLibraries());
  void* libssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
  void* libcrypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(libssl && libcrypto);
  int dropped = 0;
  for (int i = 0; i < kSSLEntryCount; ++i) {
    const TSSLEntryRow& row = kSSLEntryRows[i];
    void* library = row.library == TSSLLibrary::SSL ? libssl : libcrypto;
    const bool exported = dlsym(library, row.name) != nullptr;
    if (!row.extra && !exported) ++dropped;
    if (i == eOpenSSL_add_all_algorithms) {
      // Looked up only when the newer algorithm-table name is missing.
      EXPECT_EQ(SSLEntryPoint(TSSLEntry(i)), nullptr);
    } else if (WithoutSuccessor(row.name)) {
      EXPECT_TRUE(row.optional) << row.name;
      EXPECT_EQ(SSLEntryPoint(TSSLEntry(i)), nullptr) << row.name;
    } else {
      EXPECT_NE(SSLEntryPoint(TSSLEntry(i)), nullptr) << row.name;
      // A name still exported is bound to itself unless a successor stands in.
      if (!row.entry) {
        EXPECT_TRUE(exported) << row.name;
      }
      if (row.entry) {
        EXPECT_EQ(SSLEntryPoint(TSSLEntry(i)), dlsym(library, row.entry)) << row.name;
      }
    }
  }
  EXPECT_EQ(dropped, 28);
  dlclose(libssl);
  dlclose(libcrypto);
  EXPECT_EQ(FindSSLEntry("SSL_peek"), eSSL_peek);
  EXPECT_EQ(FindSSLEntry("nothing"), kSSLEntryCount);
}

TEST_F(TLSTest, MissingEntryPointsAndLibraries) {
  struct Case {
    const char* library;
    const char* entry;
    bool bound;
  } cases[] = {
      {"libssl32.dll", "SSL_peek", false},               // required
      {"libeay32.dll", "X509_getm_notBefore", true},     // optional
      {"libeay32.dll", "X509_getm_notAfter", true},      // optional
      {"libeay32.dll", "OPENSSL_init_crypto", false},    // neither algorithm-table name
      {"libssl32.dll", "SSL_set1_host", false},          // whole verification needs it
      {"LIBSSL32.DLL", "TLS_client_method", false},      // every client method
      {"libssl32.dll", "SSL_CTX_set_default_verify_paths", false},  // the system's trust store
  };
  for (const Case& c : cases) {
    ResetSSLForTest();
    platform::SetLibrarySymbolMissingForTest(c.library, c.entry, true);
    EXPECT_EQ(LoadSSLLibraries(), c.bound) << c.entry;
    // The answer repeats while the library stays loaded.
    platform::SetLibrarySymbolMissingForTest(c.library, c.entry, false);
    EXPECT_EQ(LoadSSLLibraries(), c.bound) << c.entry;
    void* context = nullptr;
    EXPECT_EQ(CreateSSLClientContext(1, context, "", false, "", ""), c.bound) << c.entry;
    EXPECT_EQ(context != nullptr, c.bound) << c.entry;
    FreeSSLClientContext(context);
  }
  ResetSSLForTest();
  EXPECT_TRUE(LoadSSLLibraries());
}

TEST_F(TLSTest, LibraryMissingTurnsTLSOffAndStartTLSFailsCleanly) {
  StartServer("localhost");
  for (const char* library : {"libssl32.dll", "libeay32.dll"}) {
    ResetSSLForTest();
    platform::SetLibraryMissingForTest(library, true);
    void* context = nullptr;
    EXPECT_FALSE(CreateSSLClientContext(1, context, "", false, "", "")) << library;
    EXPECT_EQ(context, nullptr);
    EXPECT_FALSE(SSLInitialised());
    TCustomWinSocket socket;
    ASSERT_EQ(socket.Connect("", "127.0.0.1", port_), 0);
    EXPECT_EQ(socket.StartTLS(context), 0);
    EXPECT_EQ(socket.TLSHandle(), nullptr);
    platform::SetLibraryMissingForTest(library, false);
  }
  // Once the library is back, the next context loads it.
  ResetSSLForTest();
  void* context = nullptr;
  ASSERT_TRUE(CreateSSLClientContext(1, context, "", false, "", ""));
  EXPECT_TRUE(SSLInitialised());
  EXPECT_EQ(SSLThreadLockCount(), 0);  // OpenSSL 3 locks itself
  TCustomWinSocket socket;
  ASSERT_EQ(socket.Connect("", "127.0.0.1", port_), 0);
  EXPECT_EQ(StartTLSWithHost(socket, context, "localhost", port_, 0), TTLSStart::kStarted);
  socket.Close();
  FreeSSLClientContext(context);
}

// ---- Methods -------------------------------------------------------------

TEST_F(TLSTest, MethodsZeroToThreeShakeHandsOthersAreRefused) {
  StartServer("localhost");
  for (int32_t method : {0, 1, 2, 3}) {
    TCustomWinSocket socket;
    void* context = nullptr;
    EXPECT_EQ(Handshake(socket, context, method, "", true, Lx("ca.pem"), ""), 1) << method;
    EXPECT_NE(Get(socket).find("200 ok"), std::string::npos) << method;
    socket.Close();
    FreeSSLClientContext(context);
  }
  for (int32_t method : {-1, 4, 7}) {
    void* context = reinterpret_cast<void*>(1);
    EXPECT_FALSE(CreateSSLClientContext(method, context, "", false, "", "")) << method;
    EXPECT_EQ(context, nullptr);
  }
}

TEST_F(TLSTest, FirstCallSetUpRunsOnceAcrossThreads) {
  StartServer("localhost");
  ResetSSLForTest();
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      TCustomWinSocket socket;
      void* context = nullptr;
      if (Handshake(socket, context, 2, "", true, Lx("ca.pem"), "") == 1 &&
          Get(socket).find("200 ok") != std::string::npos)
        ++good;
      socket.Close();
      FreeSSLClientContext(context);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  EXPECT_TRUE(SSLInitialised());
}

// ---- Verification --------------------------------------------------------

// ---- The server trust of https ------------------------------------------

// Where a case puts a setting.
enum class TrustAt { Env, Registry };
struct TrustSetting {
  TrustAt at;
  const char* name;  // registry value or environment variable
  const char* text;  // a file under the fixture's folder for the CA settings
  bool dword = false;
  uint32_t value = 0;
};

// The settings of one case, made and undone around it: a registry of its
// own (the test's key through the hooks) and the environment.
class TrustSettings {
public:
  TrustSettings(const std::vector<TrustSetting>& settings, const std::function<std::string(const char*)>& path)
      : registry_("tolvane-trust-reg"), root_("TOLVANE_REGISTRY", registry_.path()) {
    for (const char* name : {kServerTrustCAFileEnv, kServerTrustCAFolderEnv, kServerTrustVerifyEnv})
      env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
    for (const TrustSetting& s : settings) {
      const bool isPath = std::string_view(s.name).find("CA") != std::string_view::npos && *s.text;
      const std::string text = isPath ? path(s.text) : s.text;
      if (s.at == TrustAt::Env) {
        env_.push_back(std::make_unique<testsupport::ScopedEnv>(s.name, text));
      } else if (s.dword) {
        EXPECT_EQ(platform::RegSetDword(kKey, s.name, s.value), platform::RegStatus::Ok);
      } else {
        EXPECT_EQ(platform::RegSetString(kKey, s.name, text), platform::RegStatus::Ok);
      }
    }
  }
  static constexpr const char* kKey = "HKLM\\Software\\Tolvane Test\\Trust";

private:
  testsupport::TempDir registry_;
  testsupport::ScopedEnv root_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

std::vector<std::string>* gTrustLog = nullptr;
const TServerTrustHooks kTestTrustHooks{TrustSettings::kKey,
                                        [](const std::string& line) { gTrustLog->push_back(line); }};

// "https://" verifies by default: the chain against the system's store (the
// test CA is not in it), the name against the URL's host (here an IP
// address). A CA named in the registry or, where the registry has none, in
// the environment replaces the store; only an explicit 0 turns verification
// off, and every connection made so is logged, host and port only.
TEST_F(TLSTest, HTTPClientVerifiesByTheServerTrust) {
  // localhost.pem names localhost and 127.0.0.1 (CA "ca"); other.pem names
  // other.example only (CA "ca"); foreign.pem names both (CA "otherca").
  std::map<std::string, std::pair<int, std::unique_ptr<platform::ChildProcess>>> servers;
  for (const char* cert : {"localhost", "other", "foreign"}) {
    StartServer(cert);
    servers[cert] = {port_, std::move(server_)};
  }
  std::vector<std::string> log;
  gTrustLog = &log;
  const TServerTrustHooks* before = SetServerTrustHooks(&kTestTrustHooks);
  using E = TrustAt;
  struct Case {
    const char* what;
    const char* serverCert;
    std::vector<TrustSetting> settings;
    bool fetched;
    bool logged;
  } cases[] = {
      {"system store only", "localhost", {}, false, false},
      {"system store only", "foreign", {}, false, false},
      {"CA file from the environment", "localhost", {{E::Env, kServerTrustCAFileEnv, "ca.pem"}}, true, false},
      {"CA folder from the environment", "localhost", {{E::Env, kServerTrustCAFolderEnv, "cadir"}}, true, false},
      {"CA file from the registry", "localhost", {{E::Registry, kServerTrustCAFileValue, "ca.pem"}}, true, false},
      {"CA folder from the registry", "localhost", {{E::Registry, kServerTrustCAFolderValue, "cadir"}}, true,
       false},
      {"the registry before the environment", "localhost",
       {{E::Registry, kServerTrustCAFileValue, "otherca.pem"}, {E::Env, kServerTrustCAFileEnv, "ca.pem"}}, false,
       false},
      {"an empty registry value names nothing", "localhost",
       {{E::Registry, kServerTrustCAFileValue, ""}, {E::Env, kServerTrustCAFileEnv, "ca.pem"}}, true, false},
      {"another CA's chain", "foreign", {{E::Env, kServerTrustCAFileEnv, "ca.pem"}}, false, false},
      {"the CA's, for another name", "other", {{E::Registry, kServerTrustCAFileValue, "ca.pem"}}, false, false},
      {"a CA file that is not there", "localhost", {{E::Env, kServerTrustCAFileEnv, "missing.pem"}}, false, false},
      {"off in the registry", "foreign", {{E::Registry, kServerTrustVerifyValue, "", true, 0}}, true, true},
      {"off in the environment", "other", {{E::Env, kServerTrustVerifyEnv, "0"}}, true, true},
      {"on in the registry, off in the environment", "foreign",
       {{E::Registry, kServerTrustVerifyValue, "", true, 1}, {E::Env, kServerTrustVerifyEnv, "0"}}, false, false},
      {"a registry string is no 0", "foreign",
       {{E::Registry, kServerTrustVerifyValue, "0"}, {E::Env, kServerTrustVerifyEnv, "0"}}, false, false},
      {"only \"0\" turns it off", "foreign", {{E::Env, kServerTrustVerifyEnv, "no"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", server " + c.serverCert);
    TrustSettings settings(c.settings, [](const char* name) { return Lx(name); });
    log.clear();
    const std::string port = std::to_string(servers[c.serverCert].first);
    std::string page = "unset";
    DownloadURL("https://user:s3cret@127.0.0.1:" + port + "/", false, "", "", 0, "", nullptr, true, page);
    EXPECT_EQ(page.empty(), !c.fetched) << page;
    if (c.fetched) {
      EXPECT_NE(page.find("<HTML>"), std::string::npos) << page;  // s_server's status page
    }
    // One line for a connection made unverified, and one for a server
    // refused; none for a verified one.
    const char* line = c.logged ? "without verifying the server" : c.fetched ? nullptr : "refused, nothing was sent";
    ASSERT_EQ(log.size(), line ? 1u : 0u);
    if (line) {
      EXPECT_NE(log[0].find("127.0.0.1:" + port), std::string::npos) << log[0];
      EXPECT_NE(log[0].find(line), std::string::npos) << log[0];
      EXPECT_EQ(log[0].find("s3cret"), std::string::npos) << log[0];
      EXPECT_EQ(log[0].find("user"), std::string::npos) << log[0];
    }
  }
  {
    // One line per connection: s_server closes after each page, so a session
    // of two requests connects twice.
    TrustSettings off({{E::Env, kServerTrustVerifyEnv, "0"}}, [](const char* name) { return Lx(name); });
    log.clear();
    TDownloadURLInfo info;
    const std::string url = "https://127.0.0.1:" + std::to_string(servers["foreign"].first) + "/";
    for (int i = 0; i < 2; ++i) {
      std::string page;
      DownloadURL(url, false, "", "", 0, "", &info, true, page);
      EXPECT_FALSE(page.empty());
    }
    EXPECT_EQ(log.size(), 2u);
  }
  {
    // A CA the program names (tolvane-net --ca) wins, and always verifies.
    TrustSettings off({{E::Env, kServerTrustVerifyEnv, "0"}, {E::Registry, kServerTrustCAFileValue, "otherca.pem"}},
                      [](const char* name) { return Lx(name); });
    log.clear();
    SetClientTrust({Lx("ca.pem"), ""});
    std::string trusted, foreign;
    DownloadURL("https://127.0.0.1:" + std::to_string(servers["localhost"].first) + "/", false, "", "", 0, "",
                nullptr, true, trusted);
    DownloadURL("https://127.0.0.1:" + std::to_string(servers["foreign"].first) + "/", false, "", "", 0, "",
                nullptr, true, foreign);
    SetClientTrust({});
    EXPECT_FALSE(trusted.empty());
    EXPECT_TRUE(foreign.empty());
    ASSERT_EQ(log.size(), 1u);  // the foreign server's refusal
    EXPECT_NE(log[0].find("refused"), std::string::npos) << log[0];
  }
  // A host holding a line break stays one line.
  log.clear();
  LogUnverifiedServer("a\r\nforged line\x7f", 5);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find_first_of("\r\n\x7f"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("a??forged line?:5"), std::string::npos) << log[0];
  SetServerTrustHooks(before);
  gTrustLog = nullptr;
}

// Without the hooks of the levels above there is no registry: the
// environment alone, and nothing to log to.
TEST_F(TLSTest, ServerTrustWithoutRegistryHooks) {
  const TServerTrustHooks* before = SetServerTrustHooks(nullptr);
  EXPECT_EQ(ServerTrustHooks().registryKey, nullptr);
  {
    TrustSettings settings({{TrustAt::Registry, kServerTrustCAFileValue, "ca.pem"},
                            {TrustAt::Registry, kServerTrustVerifyValue, "", true, 0}},
                           [](const char* name) { return Lx(name); });
    const TServerTrust trust = GetServerTrust();
    EXPECT_TRUE(trust.verify);
    EXPECT_EQ(trust.caFile, "");
    EXPECT_EQ(trust.caFolder, "");
  }
  {
    TrustSettings settings({{TrustAt::Env, kServerTrustCAFileEnv, "ca.pem"},
                            {TrustAt::Env, kServerTrustCAFolderEnv, "cadir"},
                            {TrustAt::Env, kServerTrustVerifyEnv, "0"}},
                           [](const char* name) { return Lx(name); });
    const TServerTrust trust = GetServerTrust();
    EXPECT_FALSE(trust.verify);
    EXPECT_EQ(trust.caFile, Lx("ca.pem"));
    EXPECT_EQ(trust.caFolder, Lx("cadir"));
    LogUnverifiedServer("host", 1);  // no writer: nothing happens
  }
  SetServerTrustHooks(before);
}

TEST_F(TLSTest, VerificationCases) {
  struct Case {
    const char* serverCert;
    bool verify;
    const char* caFile;
    const char* caFolder;
    const char* host;  // "" : the peer's IP address
    int32_t handshake;
    bool verified;  // VerifyPeerCertificate with mode 1
  } cases[] = {
      // No CA: nothing is checked, the handshake goes through unverified.
      {"foreign", false, "ca.pem", "", "localhost", 1, false},
      {"foreign", true, "", "", "localhost", 1, false},
      // The right CA, as a file or as a hashed folder.
      {"localhost", true, "ca.pem", "", "localhost", 1, true},
      {"localhost", true, "", "cadir", "localhost", 1, true},
      {"localhost", true, "ca.pem", "cadir", "localhost", 1, true},
      // The peer's IP address, checked as an IP.
      {"localhost", true, "ca.pem", "", "", 1, true},
      {"other", true, "ca.pem", "", "", 0, false},
      // Another CA, another name: the handshake fails.
      {"foreign", true, "ca.pem", "", "localhost", 0, false},
      {"foreign", true, "", "cadir", "localhost", 0, false},
      {"other", true, "ca.pem", "", "localhost", 0, false},
      {"localhost", true, "ca.pem", "", "other.example", 0, false},
      {"other", true, "ca.pem", "", "other.example", 1, true},
      // A CA file that does not exist trusts nothing.
      {"localhost", true, "missing.pem", "", "localhost", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverCert) + " " + c.caFile + " " + c.caFolder + " host " + c.host);
    StartServer(c.serverCert);
    TCustomWinSocket socket;
    void* context = nullptr;
    const std::string caFile = *c.caFile ? Lx(c.caFile) : "";
    const std::string caFolder = *c.caFolder ? Lx(c.caFolder) : "";
    code_ = -1;
    EXPECT_EQ(Handshake(socket, context, 1, "", c.verify, caFile, caFolder, c.host), c.handshake);
    const bool routine = *c.host != 0;
    if (routine && c.handshake == 0) {
      // The routine refused a server that did not verify, said why, and
      // closed the connection.
      EXPECT_EQ(started_, TTLSStart::kNotVerified);
      EXPECT_GT(code_, 0);
      EXPECT_FALSE(socket.Connected());
      EXPECT_EQ(socket.TLSHandle(), nullptr);
    }
    int32_t code = -1;
    bool accepted = true, ruleMatched = true;
    EXPECT_EQ(VerifyPeerCertificate(c.host, socket.TLSHandle(), 1, code, accepted, &ruleMatched), c.verified);
    // A peer that had to verify and did not is never accepted.
    EXPECT_EQ(accepted, c.verified);
    EXPECT_FALSE(ruleMatched);
    if (c.verified) {
      EXPECT_EQ(code, 0);
    }
    if (c.handshake == 1 && !c.verified) {
      EXPECT_NE(code, 0);
    }
    if (routine && c.handshake == 1) {
      EXPECT_EQ(code_, code);
    }
    // Mode 0 never reports verified, yet accepts and passes the code on.
    int32_t code0 = -1;
    accepted = false;
    EXPECT_FALSE(VerifyPeerCertificate(c.host, socket.TLSHandle(), 0, code0, accepted));
    EXPECT_TRUE(accepted);
    EXPECT_EQ(code0, code);
    socket.Close();
    FreeSSLClientContext(context);
  }
}

TEST_F(TLSTest, VerifyWithoutConnectionReportsCodeSix) {
  int32_t code = 0;
  bool accepted = false;
  EXPECT_FALSE(VerifyPeerCertificate("localhost", nullptr, 1, code, accepted));
  EXPECT_EQ(code, 6);
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(VerifyPeerCertificate("localhost", nullptr, 0, code, accepted));
  EXPECT_EQ(code, 6);
  EXPECT_TRUE(accepted);
}

TEST_F(TLSTest, HostNameIsSentAsSNI) {
  // The default certificate names another host; the one for "localhost" is
  // chosen only when the client names it.
  StartServer("other", {"-servername", "localhost", "-cert2", Lx("localhost.pem"), "-key2", Lx("localhost.key")});
  TCustomWinSocket socket;
  void* context = nullptr;
  EXPECT_EQ(Handshake(socket, context, 2, "", true, Lx("ca.pem"), ""), 1);
  int32_t code = -1;
  bool accepted = false;
  EXPECT_TRUE(VerifyPeerCertificate("localhost", socket.TLSHandle(), 1, code, accepted));
  socket.Close();
  FreeSSLClientContext(context);
}

// ---- Client certificates -------------------------------------------------

TEST_F(TLSTest, ClientCertificateFromOnePemFile) {
  StartServer("localhost", {"-Verify", "1", "-CAfile", Lx("ca.pem")});
  {
    TCustomWinSocket socket;
    void* context = nullptr;
    ASSERT_EQ(Handshake(socket, context, 1, Lx("client-pair.pem"), true, Lx("ca.pem"), ""), 1);
    EXPECT_NE(Get(socket).find("200 ok"), std::string::npos);
    socket.Close();
    FreeSSLClientContext(context);
  }
  {
    // Without a certificate the server refuses to serve.
    TCustomWinSocket socket;
    void* context = nullptr;
    const int32_t shake = Handshake(socket, context, 1, "", true, Lx("ca.pem"), "");
    if (shake == 1) {
      EXPECT_EQ(Get(socket).find("200 ok"), std::string::npos);
    }
    socket.Close();
    FreeSSLClientContext(context);
  }
}

TEST_F(TLSTest, ContextFailsOnBadKeyFiles) {
  struct Case {
    const char* file;
    bool ok;
  } cases[] = {
      {"client-pair.pem", true},
      {"client-mismatch.pem", false},  // the key belongs to another certificate
      {"client.pem", false},           // no key
      {"client.key", false},           // no certificate
      {"nothing.pem", false},
  };
  for (const Case& c : cases) {
    void* context = nullptr;
    EXPECT_EQ(CreateSSLClientContext(1, context, Lx(c.file), false, "", ""), c.ok) << c.file;
    EXPECT_EQ(context != nullptr, c.ok) << c.file;
    FreeSSLClientContext(context);
  }
}

// ---- Reads, writes and waits --------------------------------------------

TEST_F(TLSTest, ClosedPeerGivesZeroAtOnce) {
  StartServer("localhost");
  TCustomWinSocket socket;
  void* context = nullptr;
  ASSERT_EQ(Handshake(socket, context, 1, "", false, "", ""), 1);
  server_->Kill();
  const auto start = std::chrono::steady_clock::now();
  // Writing to a peer that went away fails without SIGPIPE: the first write
  // may still leave, the peer's reset ends the next ones.
  char buffer[64] = {};
  int writes = 0;
  while (writes < 100 && SSLReadWrite(socket.TLSHandle(), buffer, sizeof buffer, false) > 0) ++writes;
  EXPECT_LT(writes, 100);
  EXPECT_EQ(SSLReadWrite(socket.TLSHandle(), buffer, sizeof buffer, false), 0);
  EXPECT_EQ(SSLReadWrite(socket.TLSHandle(), buffer, sizeof buffer, true), 0);
  EXPECT_EQ(SSLReadWrite(socket.TLSHandle(), buffer, sizeof buffer, true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(SSLReadWrite(nullptr, buffer, sizeof buffer, true), 0);
  EXPECT_EQ(SSLReadWrite(socket.TLSHandle(), buffer, 0, true), 0);
  EXPECT_TRUE(SSLWaitReadable(socket.TLSHandle(), 100));  // the close counts as readable
  socket.Close();
  FreeSSLClientContext(context);
}

TEST_F(TLSTest, WaitReadableSeesBufferedAndArrivingData) {
  StartServer("localhost");
  TCustomWinSocket socket;
  void* context = nullptr;
  ASSERT_EQ(Handshake(socket, context, 1, "", false, "", ""), 1);
  ASSERT_TRUE(socket.SendAll(std::string_view("GET / HTTP/1.0\r\n\r\n")));
  EXPECT_TRUE(socket.WaitForData(3000));
  char one;
  ASSERT_EQ(TPeerReader(socket, size_t(1) << 30).Receive(&one, 1), 1);
  EXPECT_EQ(one, 'H');
  EXPECT_TRUE(SSLWaitReadable(socket.TLSHandle(), 0));  // the rest of the record is buffered
  socket.Close();
  FreeSSLClientContext(context);
}

TEST_F(TLSTest, SilentPeerEndsTheHandshakeOnTheShortTimeout) {
  Listener silent;  // accepts in the kernel's backlog, never answers
  ASSERT_GT(silent.port, 0);
  SetDefaultSocketTimeout(200);
  void* context = nullptr;
  ASSERT_TRUE(CreateSSLClientContext(1, context, "", false, "", ""));
  TCustomWinSocket socket;
  ASSERT_EQ(socket.Connect("", "127.0.0.1", silent.port), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StartTLSWithHost(socket, context, "localhost", silent.port, 0), TTLSStart::kFailed);
  EXPECT_FALSE(socket.Connected());  // a failed start closes the connection
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(3));  // over ten times the 200 ms, under the fixture's 5 s
  socket.Close();
  FreeSSLClientContext(context);
}

// ---- The start of TLS on a connection ------------------------------------

// A connection on which anything arrived before the handshake is refused:
// bytes the caller read ahead (a STARTTLS client's buffer) or bytes waiting
// on the socket. No handshake message goes out, the connection is closed,
// so nothing received before the handshake can be read after it. The
// socket's own StartTLS refuses waiting bytes too, whoever calls it.
TEST_F(TLSTest, StartRefusesBytesReceivedBeforeTheHandshake) {
  void* context = nullptr;
  ASSERT_TRUE(CreateSSLClientContext(1, context, "", false, "", ""));
  struct Case {
    const char* what;
    size_t held;
    std::string waiting;
  } cases[] = {
      {"held by the caller", 14, ""},
      {"waiting on the socket", 0, "+OK INJECTED\r\n"},
      {"both", 1, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(write(fds[1], c.waiting.data(), c.waiting.size()), ssize_t(c.waiting.size()));
    TCustomWinSocket socket(fds[0]);
    int32_t code = 7;
    EXPECT_EQ(StartTLSWithHost(socket, context, "localhost", 993, c.held, &code), TTLSStart::kEarlyBytes);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(socket.Connected());
    EXPECT_EQ(socket.TLSHandle(), nullptr);
    // The peer's end reads the close (or a reset, for the unread bytes),
    // never a byte.
    char byte = 0;
    EXPECT_LE(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0) << "a handshake message went out";
    close(fds[1]);
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  TCustomWinSocket socket(fds[0]);
  EXPECT_EQ(socket.StartTLS(context), 0);
  EXPECT_EQ(socket.TLSHandle(), nullptr);
  char byte = 0;
  EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), -1) << "a handshake message went out";
  socket.Close();
  close(fds[1]);
  FreeSSLClientContext(context);
}

// ---- CA lists and temporary keys ----------------------------------------

TEST_F(TLSTest, MergeCADirectoryUsesAPrivateTemporaryFileAndDeletesIt) {
  void* context = nullptr;
  ASSERT_TRUE(CreateSSLClientContext(1, context, "", false, "", ""));
  FreeSSLClientContext(context);
  testsupport::TempDir temp("tolvane-tls-tmp");
  testsupport::TempDir folder("tolvane-tls-ca");
  folder.Put("a.pem", testsupport::ReadWholeFile(Lx("ca.pem")));
  folder.Put("b.pem", testsupport::ReadWholeFile(Lx("otherca.pem")));
  folder.Put("sub/ignored.pem", testsupport::ReadWholeFile(Lx("ca.pem")));
  const char* oldTmp = getenv("TMPDIR");
  const std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", temp.path().c_str(), 1);
  using Num = int (*)(const void*);
  using SetList = void (*)(void*, void*);
  Num num = SSLFunction<Num>(esk_num);
  SetList setList = SSLFunction<SetList>(eSSL_CTX_set_client_CA_list);
  ASSERT_TRUE(num && setList);
  struct Case {
    std::string caFile;
    std::string caFolder;
    int names;  // -1: no list
  } cases[] = {
      {Lx("localhost.pem"), folder.path(), 3},  // folder files, then the CA file
      {"", folder.path(), 2},
      {Lx("ca.pem"), folder.path() + "/none", 1},  // no folder: the CA file alone
      {Lx("ca.pem"), "", 1},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    void* list = MergeCADirectory(c.caFile, c.caFolder);
    EXPECT_EQ(list ? num(list) : -1, c.names) << c.caFile << " " << c.caFolder;
    if (list) {
      // A context takes the list over and frees it with itself.
      void* owner = nullptr;
      ASSERT_TRUE(CreateSSLClientContext(1, owner, "", false, "", ""));
      setList(owner, list);
      FreeSSLClientContext(owner);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "temporary file left behind";
  }
  if (oldTmp)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(TLSTest, TemporaryRSAKeysBySlot) {
  void* context = nullptr;
  ASSERT_TRUE(CreateSSLClientContext(1, context, "", false, "", ""));
  FreeSSLClientContext(context);
  using New = void* (*)();
  using Set = int (*)(void*, void*);
  using Bits = int (*)(const void*);
  using Free = void (*)(void*);
  auto bits = [](void* rsa) {
    void* key = SSLFunction<New>(eEVP_PKEY_new)();
    EXPECT_EQ(SSLFunction<Set>(eEVP_PKEY_set1_RSA)(key, rsa), 1);
    const int n = SSLFunction<Bits>(eEVP_PKEY_bits)(key);
    SSLFunction<Free>(eEVP_PKEY_free)(key);
    return n;
  };
  void* other = SSLTempRSACallback(nullptr, 0, 768);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(bits(other), 768);
  EXPECT_EQ(SSLTempRSACallback(nullptr, 1, 4096), other);  // every other length: the first one's key
  void* k1024 = SSLTempRSACallback(nullptr, 0, 1024);
  ASSERT_NE(k1024, nullptr);
  EXPECT_NE(k1024, other);
  EXPECT_EQ(bits(k1024), 1024);
  EXPECT_EQ(SSLTempRSACallback(nullptr, 0, 1024), k1024);
}

TEST_F(TLSTest, ResetBIO) {
  ASSERT_TRUE(LoadSSLLibraries());
  using MemMethod = const void* (*)();
  using NewBio = void* (*)(const void*);
  using Puts = int (*)(void*, const char*);
  using Read = int (*)(void*, void*, int);
  using FreeBio = int (*)(void*);
  void* bio = SSLFunction<NewBio>(eBIO_new)(SSLFunction<MemMethod>(eBIO_s_mem)());
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(SSLFunction<Puts>(eBIO_puts)(bio, "hello"), 5);
  EXPECT_EQ(ResetSSLBIO(bio), 1);
  char buffer[8];
  EXPECT_LE(SSLFunction<Read>(eBIO_read)(bio, buffer, sizeof buffer), 0);  // emptied
  SSLFunction<FreeBio>(eBIO_free)(bio);
  EXPECT_EQ(ResetSSLBIO(nullptr), 0);
}

}  // namespace
