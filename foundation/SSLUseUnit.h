// Client TLS over the OpenSSL binding (foundation/SSLUnit.h): the first-call
// set-up, OpenSSL's thread locks, client contexts with a certificate and key
// file and CA verification, the per-connection calls the socket uses for TLS
// (installed into it with SetSocketTLSCalls once the libraries are bound),
// and the peer-verification result the mail clients ask for.
//
// Every TLS client of the system (https, the BEEP TLS profile, POP3 and
// IMAP collection and migration, tolvane-net) takes its context from one
// builder, CreateClientTLSContext, which verifies by the server trust, and
// starts TLS on its connection through one routine, StartTLSWithHost, which
// refuses a connection on which bytes arrived before the handshake. ldaps,
// whose TLS is libldap's, takes the same server trust (core/LDAPUnit).
//
// Contexts and connections are opaque pointers of OpenSSL (SSL_CTX, SSL).
// Where a context verifies (verify flag with a CA file or folder, or a
// server trust context), verification is whole: a chain that does not
// verify fails the handshake, and so does a certificate that does not name
// the host connected to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TCustomWinSocket;

// Makes OpenSSL thread-safe on libraries that need callbacks for it; with
// CRYPTO_num_locks missing or below 1 (OpenSSL 3 locks itself) nothing
// happens. DoneSSLThreadLocks removes the callbacks and frees the locks.
void InitSSLThreadLocks();
void DoneSSLThreadLocks();
// The number of locks InitSSLThreadLocks made (0 on OpenSSL 3).
int32_t SSLThreadLockCount();

// A client context. method 0-3 (all the version-flexible client method of
// OpenSSL 3; other values give False). certKeyFile is one PEM file holding
// the private key and the certificate chain; empty: none. With verify and a
// CA file or folder the peer is verified (mode 3: peer certificate required);
// without either nothing is verified. On True the caller owns context and
// frees it with FreeSSLClientContext (SSL_CTX_free). The first call loads
// and sets up OpenSSL; False when TLS is off.
bool CreateSSLClientContext(int32_t method, void*& context, const std::string& certKeyFile, bool verify,
                            const std::string& caFile, const std::string& caFolder);
void FreeSSLClientContext(void* context);

// The trust the program names for the system's TLS clients: the CA file and
// CA folder (system form). Both empty (the start): none is named, and the
// clients follow the settings (GetServerTrust). Read and set under a lock; a
// change reaches the contexts made after it.
struct TClientTrust {
  std::string caFile;
  std::string caFolder;
  bool Configured() const { return !caFile.empty() || !caFolder.empty(); }
};
void SetClientTrust(const TClientTrust& trust);
TClientTrust GetClientTrust();

// ---- The server trust of every TLS client ----------------------------------
//
// The clients verify their server by default: the chain against the
// system's trust store (OpenSSL's default paths: /etc/ssl/certs and
// /usr/lib/ssl/cert.pem, Debian's ca-certificates) and the host name (an
// address literal as an IP address). Settings change that, each read at
// every new context: a value under the installation's registry key (given
// by the hooks below), else its environment variable.
inline constexpr const char* kServerTrustCAFileValue = "CAFile";      // string: a PEM file of trusted CAs
inline constexpr const char* kServerTrustCAFolderValue = "CAFolder";  // string: a hashed CA folder
inline constexpr const char* kServerTrustVerifyValue = "VerifyServer";  // DWORD: 0 turns verification off
inline constexpr const char* kServerTrustCAFileEnv = "TOLVANE_CA_FILE";
inline constexpr const char* kServerTrustCAFolderEnv = "TOLVANE_CA_FOLDER";
inline constexpr const char* kServerTrustVerifyEnv = "TOLVANE_TLS_VERIFY";  // "0" turns verification off

struct TServerTrust {
  bool verify = true;
  // The CAs trusted instead of the system's store (system form); both
  // empty: the system's store.
  std::string caFile;
  std::string caFolder;
};

// What the levels above give: the registry key the values live under (null:
// no registry, the environment alone) and the writer of one service log
// line (null: nothing is logged). Neutral until the server core installs
// its own (the installation key, the service log).
struct TServerTrustHooks {
  const char* registryKey = nullptr;
  void (*logLine)(const std::string& line) = nullptr;
};
// Installs hooks (null: the neutral ones) and returns those installed
// before; the table must stay alive while installed.
const TServerTrustHooks* SetServerTrustHooks(const TServerTrustHooks* hooks);
// The hooks installed now (never null).
const TServerTrustHooks& ServerTrustHooks();

// The trust in force now. A client trust the program set (SetClientTrust,
// a CA named on its command line) wins and always verifies. Otherwise each
// setting comes from the registry, or where the registry has no such value
// (an empty string counts as none) from its environment variable.
// Verification is off only for VerifyServer = 0 or TOLVANE_TLS_VERIFY "0".
TServerTrust GetServerTrust();

// A client context (method 0-3; certKeyFile as CreateSSLClientContext takes
// it, empty: none) that verifies by trust: verify mode 3 against its CA
// file and folder, or against the system's store when it names neither;
// with verify off, one that verifies nothing. Connections started on it
// through StartTLSWithHost check the host name. The caller frees it with
// FreeSSLClientContext. False when TLS is off or the key file is bad.
bool CreateServerTrustContext(int32_t method, void*& context, const TServerTrust& trust,
                              const std::string& certKeyFile = "");

// The builder of every TLS client's context: CreateServerTrustContext with
// the trust in force now (GetServerTrust).
bool CreateClientTLSContext(int32_t method, void*& context, const std::string& certKeyFile = "");

// True when client contexts can be made (the libraries are there and set
// up), without making one.
bool ClientTLSAvailable();

// The system's trust store as OpenSSL's default paths name it (after its
// SSL_CERT_FILE and SSL_CERT_DIR variables), Linux paths; empty when TLS is
// off. For a TLS layer of another library that must trust what ours does.
void SystemTrustLocations(std::string& caFile, std::string& caFolder);

// True when connections on context verify their peer (a verify mode set).
bool SSLContextVerifiesPeer(void* context);

// One service log line for a connection to host:port made without
// verifying the server; call it once per connection. Host only: never a
// URL's user, password or path. StartTLSWithHost writes it for its
// connections.
void LogUnverifiedServer(const std::string& host, int32_t port);
// One service log line for a connection to host:port refused before
// anything was sent on it; reason says why ("its certificate did not
// verify ..."). Host as LogUnverifiedServer shows it.
void LogRefusedServer(const std::string& host, int32_t port, const std::string& reason);

// Session cache off; the temporary RSA key callback where the library still
// has a setter for it (OpenSSL 3 has none, so it is not installed there).
void SetupSSLContextOptions(void* context);

// The temporary RSA key of a length: one kept key each for 512, 1024 and
// 2048 bits, and one "other" key made at the length of the first other
// request and answered for every later other length. Null on failure. The
// keys live until the process ends.
void* SSLTempRSACallback(void* tls, int32_t exportFlag, int32_t keyLength);

// The client CA list from the CA file and every file of the CA folder,
// then the trust locations, then verify mode 3.
void SetSSLVerifyLocations(void* context, const std::string& caFile, const std::string& caFolder);
// The CA names (an OpenSSL stack of X509_NAME, owned by the caller) of the
// CA file, merged with every file of the CA folder when that folder exists
// (through a temporary file, made O_EXCL with mode 0600 and always
// deleted). Null when nothing could be read.
void* MergeCADirectory(const std::string& caFile, const std::string& caFolder);

// SSL_new on the context; null on failure.
void* CreateSSLHandle(void* context);
// SSL_connect: 1 on success, else 0. The wait is bounded by the socket's
// own send and receive time-outs and, under a TPeerReader::TTransportBound
// of a reader with a reply time (foundation/PeerReader.h), by that time.
int32_t SSLConnectHandshake(void* tls);
// SSL_read (read set) or SSL_write of length bytes: the bytes moved, else 0
// at once (no retry). A read is bounded as the handshake is.
int32_t SSLReadWrite(void* tls, void* buffer, int32_t length, bool read);
// True when decrypted bytes wait, or the socket becomes readable in time.
bool SSLWaitReadable(void* tls, int32_t milliseconds);
// SSL_shutdown, then SSL_free. Null is ignored.
void FreeSSLHandle(void* tls);

// The connection the socket makes for StartTLS: SSL_new, the handle, SNI
// and the host the certificate must name. The host is the one given to
// StartTLSWithHost on this thread, else the peer's IP address.
void* CreateSSLSocketHandle(void* context, int32_t handle);

// What starting TLS on a connection came to.
enum class TTLSStart : uint8_t {
  kStarted,      // the handshake went through
  kEarlyBytes,   // bytes arrived after the request to start TLS and before
                 // the handshake: refused, no handshake was tried
  kNotVerified,  // the server's chain or name did not verify: refused
  kFailed,       // no TLS: no context or calls, or the handshake failed
};

// The one routine that starts TLS on a connection, for a host name (sent as
// SNI and checked against the certificate) or an IP text (checked as an IP
// address); port is the server's, for the log lines. heldBytes is what the
// caller has received and not taken yet (its read-ahead buffer): with any,
// or with bytes waiting on the socket, the server (or anyone on the path)
// sent something the TLS handshake did not ask for, and the connection is
// refused. On anything but kStarted the socket is closed, so nothing
// received before the handshake can be read after it, nor anything sent
// to an unverified server. A refusal, and a connection made on a context
// that verifies nothing, each write one service log line (host and port).
// verifyCode (when given) receives OpenSSL's verify result of the
// handshake, -1 when there was none.
TTLSStart StartTLSWithHost(TCustomWinSocket& socket, void* context, const std::string& host, int32_t port,
                           size_t heldBytes, int32_t* verifyCode = nullptr);

// The peer's verification: verifyCode is SSL_get_verify_result (6 without a
// connection), ruleMatched (when given) false. True when verifyMode > 0,
// the code is 0 and the peer presented a certificate. accepted: verified,
// or verifyMode 0 (the trust turned verification off); a peer that had to
// verify and did not is never accepted.
bool VerifyPeerCertificate(const std::string& hostName, void* tls, int32_t verifyMode, int32_t& verifyCode,
                           bool& accepted, bool* ruleMatched = nullptr);

// True once the first-call set-up ran on the loaded libraries.
bool SSLInitialised();
// Tests: forgets the set-up, removes the socket's TLS calls and unloads the
// libraries, so the next context loads them again.
void ResetSSLForTest();
