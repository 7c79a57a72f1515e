// Client TLS over the OpenSSL binding. In order: OpenSSL's constants we use,
// the first-call set-up, thread locks, the socket transport, contexts, the
// server trust (settings, hooks, the builder, the log lines), CA lists,
// temporary RSA keys, and the per-connection calls with the one start of
// TLS on a connection.
//
// OpenSSL reaches the socket through a transport of our own (a BIO method
// over platform::SendSocket and ReceiveSocket) instead of its descriptor
// BIO, whose plain write() would raise SIGPIPE on a peer that went away.
// Its reads keep the reply time of the peer reader receiving on the socket
// (WaitForPeerInTransport), when that reader has one.
#include "foundation/SSLUseUnit.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FileUnit.h"
#include "foundation/PeerReader.h"
#include "foundation/SSLUnit.h"
#include "foundation/SocketsUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Random.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace {

// ---- OpenSSL's numbers --------------------------------------------------

constexpr int kSslFiletypePem = 1;
constexpr int kSslVerifyPeer = 0x01;
constexpr int kSslVerifyFailIfNoPeerCert = 0x02;
constexpr int kSslCtrlSetSessCacheMode = 44;
constexpr long kSslSessCacheOff = 0;
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr long kTlsextNametypeHostName = 0;
constexpr int kX509VOk = 0;
constexpr int kVerifyCodeNoConnection = 6;  // the code reported without a connection
constexpr int kBioTypeDescriptor = 0x0100;
constexpr int kBioTypeSourceSink = 0x0400;
constexpr int kBioFlagsRead = 0x01;
constexpr int kBioFlagsWrite = 0x02;
constexpr int kBioFlagsIoSpecial = 0x04;
constexpr int kBioFlagsShouldRetry = 0x08;
constexpr int kBioCtrlPending = 10;
constexpr int kBioCtrlFlush = 11;
constexpr int kBioCtrlWPending = 13;
constexpr int kBioCGetFd = 105;

// The call forms of the entries used here (opaque pointers for OpenSSL's
// objects).
using FnInitSsl = int (*)(uint64_t, const void*);
using FnMethod = const void* (*)();
using FnCtxNew = void* (*)(const void*);
using FnCtxCtrl = long (*)(void*, int, long, void*);
using FnCtxUseFile = int (*)(void*, const char*, int);
using FnCtxUseChain = int (*)(void*, const char*);
using FnCtxCheck = int (*)(const void*);
using FnCtxFree = void (*)(void*);
using FnCtxLoadVerify = int (*)(void*, const char*, const char*);
using FnCtxSetVerify = void (*)(void*, int, void*);
using FnCtxDefaultPaths = int (*)(void*);
using FnCtxGetVerifyMode = int (*)(const void*);
using FnDefaultPath = const char* (*)();
using FnVerifyErrorText = const char* (*)(long);
using FnCtxSetTmpRsa = void (*)(void*, void* (*)(void*, int, int));
using FnCtxSetClientCAList = void (*)(void*, void*);
using FnLoadClientCAFile = void* (*)(const char*);
using FnSslNew = void* (*)(void*);
using FnSslInt = int (*)(void*);
using FnSslIntConst = int (*)(const void*);
using FnSslFree = void (*)(void*);
using FnSslIo = int (*)(void*, void*, int);
using FnSslGetError = int (*)(const void*, int);
using FnSslVerifyResult = long (*)(const void*);
using FnSslPeerCert = void* (*)(const void*);
using FnX509Free = void (*)(void*);
using FnErrGetError = unsigned long (*)();
using FnNumLocks = int (*)();
using FnSetLocking = void (*)(void (*)(int, int, const char*, int));
using FnSetId = void (*)(unsigned long (*)());
using FnRsaGenerate = void* (*)(int, unsigned long, void*, void*);
using FnSslCtrl = long (*)(void*, int, long, void*);
using FnSet1Host = int (*)(void*, const char*);
using FnGet0Param = void* (*)(void*);
using FnSet1IpAsc = int (*)(void*, const char*);
using FnSetBio = void (*)(void*, void*, void*);
using FnBioNewIndex = int (*)();
using FnBioMethNew = void* (*)(int, const char*);
using FnBioWrite = int (*)(void*, const char*, int);
using FnBioRead = int (*)(void*, char*, int);
using FnBioCtrl = long (*)(void*, int, long, void*);
using FnBioMethSetWrite = int (*)(void*, FnBioWrite);
using FnBioMethSetRead = int (*)(void*, FnBioRead);
using FnBioMethSetCtrl = int (*)(void*, FnBioCtrl);
using FnBioNew = void* (*)(const void*);
using FnBioSetData = void (*)(void*, void*);
using FnBioGetData = void* (*)(void*);
using FnBioSetInit = void (*)(void*, int);
using FnBioFlags = void (*)(void*, int);

template <typename F>
F Fn(TSSLEntry which) {
  return SSLFunction<F>(which);
}

// Empties this thread's OpenSSL error queue after a failed call.
void ClearSSLErrors() {
  if (FnErrGetError next = Fn<FnErrGetError>(eERR_get_error))
    for (int i = 0; i < 256 && next() != 0; ++i) {
    }
}

// ---- Thread locks -------------------------------------------------------

platform::Mutex gLocksMu;
std::unique_ptr<std::vector<platform::RecursiveMutex>> gLocks;  // under gLocksMu while changed
std::atomic<int32_t> gLockCount{0};

void LockingCallback(int mode, int n, const char*, int) {
  std::vector<platform::RecursiveMutex>* locks = gLocks.get();
  if (!locks || n < 0 || static_cast<size_t>(n) >= locks->size()) return;
  if (mode & 1)
    (*locks)[static_cast<size_t>(n)].lock();
  else
    (*locks)[static_cast<size_t>(n)].unlock();
}

unsigned long ThreadIdCallback() { return platform::CurrentThreadId(); }

// ---- The first-call set-up ----------------------------------------------

// One set-up per load of the libraries: it runs once (call_once) and again
// only after the libraries were unloaded and loaded anew.
struct SetupState {
  std::once_flag once;
  uint32_t generation = 0;
};
platform::Mutex gSetupMu;
std::shared_ptr<SetupState> gSetup;  // under gSetupMu
std::atomic<bool> gInitialised{false};
std::atomic<void*> gBioMethod{nullptr};
// Every method made, under gSetupMu: OpenSSL keeps no list of them, and
// they must outlive every connection, so they are kept (never destroyed).
std::vector<void*>* const gBioMethodsMade = new std::vector<void*>;

// ---- The socket transport -----------------------------------------------

intptr_t BioHandle(void* bio) {
  FnBioGetData get = Fn<FnBioGetData>(eBIO_get_data);
  return get ? reinterpret_cast<intptr_t>(get(bio)) : -1;
}

// A send or receive that found nothing to do yet (a time-out of the socket)
// is marked for retrying, as the descriptor BIO does.
int BioTransferResult(void* bio, int32_t n, int retryFlag) {
  if (n >= 0) return n;
  const int32_t error = platform::LastSocketError();
  if (error == platform::kWsaWouldBlock || error == platform::kWsaInterrupted) {
    if (FnBioFlags set = Fn<FnBioFlags>(eBIO_set_flags)) set(bio, retryFlag | kBioFlagsShouldRetry);
  }
  return -1;
}

int BioWriteCallback(void* bio, const char* data, int length) {
  if (FnBioFlags clear = Fn<FnBioFlags>(eBIO_clear_flags))
    clear(bio, kBioFlagsRead | kBioFlagsWrite | kBioFlagsIoSpecial | kBioFlagsShouldRetry);
  const auto handle = static_cast<int>(BioHandle(bio));
  if (handle < 0 || !data || length < 0) return -1;
  return BioTransferResult(bio, platform::SendSocket(handle, data, length), kBioFlagsWrite);
}

int BioReadCallback(void* bio, char* data, int length) {
  if (FnBioFlags clear = Fn<FnBioFlags>(eBIO_clear_flags))
    clear(bio, kBioFlagsRead | kBioFlagsWrite | kBioFlagsIoSpecial | kBioFlagsShouldRetry);
  const auto handle = static_cast<int>(BioHandle(bio));
  if (handle < 0 || !data || length < 0) return -1;
  // One record takes many reads when the peer sends it slowly: under a
  // reply that has a time, each read waits only for what is left of it,
  // and past it the read (the record, the handshake) fails.
  switch (WaitForPeerInTransport(handle)) {
    case TTransportWait::kLate:
      return -1;
    case TTransportWait::kSilent:
      // As a receive that ran out of the socket's time-out.
      if (FnBioFlags set = Fn<FnBioFlags>(eBIO_set_flags)) set(bio, kBioFlagsRead | kBioFlagsShouldRetry);
      return -1;
    case TTransportWait::kUnbounded:
    case TTransportWait::kReady:
      break;
  }
  return BioTransferResult(bio, platform::ReceiveSocket(handle, data, length), kBioFlagsRead);
}

long BioCtrlCallback(void* bio, int command, long, void* pointer) {
  switch (command) {
    case kBioCtrlFlush:
      return 1;
    case kBioCtrlPending:
    case kBioCtrlWPending:
      return 0;
    case kBioCGetFd: {
      const auto handle = static_cast<int>(BioHandle(bio));
      if (pointer) *static_cast<int*>(pointer) = handle;
      return handle;
    }
    default:
      return 0;
  }
}

// The transport's method, made once per set-up; null when it can't be made.
void* MakeBioMethod() {
  FnBioNewIndex index = Fn<FnBioNewIndex>(eBIO_get_new_index);
  FnBioMethNew create = Fn<FnBioMethNew>(eBIO_meth_new);
  FnBioMethSetWrite setWrite = Fn<FnBioMethSetWrite>(eBIO_meth_set_write);
  FnBioMethSetRead setRead = Fn<FnBioMethSetRead>(eBIO_meth_set_read);
  FnBioMethSetCtrl setCtrl = Fn<FnBioMethSetCtrl>(eBIO_meth_set_ctrl);
  if (!index || !create || !setWrite || !setRead || !setCtrl) return nullptr;
  const int type = index();
  if (type < 0) return nullptr;
  void* method = create(type | kBioTypeSourceSink | kBioTypeDescriptor, "tolvane socket");
  if (!method) return nullptr;
  if (setWrite(method, BioWriteCallback) <= 0 || setRead(method, BioReadCallback) <= 0 ||
      setCtrl(method, BioCtrlCallback) <= 0)
    return nullptr;  // kept: a method once handed out is never freed
  return method;
}

const TSocketTLSCalls kSocketTLSCalls = {CreateSSLSocketHandle, SSLConnectHandshake, SSLReadWrite, SSLWaitReadable,
                                         FreeSSLHandle};

// Loads the libraries and runs the set-up of this load once: the library
// initialisation, the thread locks, the transport, and the socket's TLS
// calls. False when TLS is off.
bool EnsureSSLSetup() {
  if (!LoadSSLLibraries()) return false;
  std::shared_ptr<SetupState> state;
  {
    std::lock_guard<platform::Mutex> hold(gSetupMu);
    const uint32_t generation = SSLLoadGeneration();
    if (!gSetup || gSetup->generation != generation) {
      gSetup = std::make_shared<SetupState>();
      gSetup->generation = generation;
    }
    state = gSetup;
  }
  std::call_once(state->once, [] {
    if (FnInitSsl init = Fn<FnInitSsl>(eSSL_library_init)) init(0, nullptr);
    InitSSLThreadLocks();
    gBioMethod = MakeBioMethod();
    {
      std::lock_guard<platform::Mutex> hold(gSetupMu);
      gBioMethodsMade->push_back(gBioMethod.load());
    }
    SetSocketTLSCalls(&kSocketTLSCalls);
    gInitialised = true;
  });
  return gBioMethod.load() != nullptr;
}

// ---- Host names ---------------------------------------------------------

thread_local const std::string* tConnectHost = nullptr;

bool IsIPv4Text(const std::string& text) {
  if (text.empty()) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// Binds the peer's name to the connection: an IP text is checked as an IP
// address; a host name is sent as SNI and must be named by the
// certificate. A verified chain alone would accept any certificate the CA
// ever issued, so a verifying context also checks the name. False when the
// name can't be set: the connection is then not made, rather than made
// without the check.
bool ApplyPeerName(void* tls, std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  if (IsIPv4Text(host) || IsIPv6Address(host)) {
    FnGet0Param param = Fn<FnGet0Param>(eSSL_get0_param);
    FnSet1IpAsc setIp = Fn<FnSet1IpAsc>(eX509_VERIFY_PARAM_set1_ip_asc);
    void* p = param ? param(tls) : nullptr;
    return p && setIp && setIp(p, host.c_str()) == 1;
  }
  FnSet1Host setHost = Fn<FnSet1Host>(eSSL_set1_host);
  FnSslCtrl ctrl = Fn<FnSslCtrl>(eSSL_ctrl);
  if (!setHost || !ctrl || setHost(tls, host.c_str()) != 1) return false;
  return ctrl(tls, kSslCtrlSetTlsextHostname, kTlsextNametypeHostName, const_cast<char*>(host.c_str())) == 1;
}

// ---- Temporary RSA keys -------------------------------------------------

platform::Mutex gTempKeysMu;
std::array<void*, 4> gTempKeys{};  // 512, 1024, 2048, any other length

}  // namespace

// ---- Thread locks -------------------------------------------------------

void InitSSLThreadLocks() {
  FnNumLocks count = Fn<FnNumLocks>(eCRYPTO_num_locks);
  const int n = count ? count() : 0;
  if (n < 1) return;
  FnSetLocking setLocking = Fn<FnSetLocking>(eCRYPTO_set_locking_callback);
  FnSetId setId = Fn<FnSetId>(eCRYPTO_set_id_callback);
  std::lock_guard<platform::Mutex> hold(gLocksMu);
  gLocks = std::make_unique<std::vector<platform::RecursiveMutex>>(static_cast<size_t>(n));
  gLockCount = n;
  if (setLocking) setLocking(LockingCallback);
  if (setId) setId(ThreadIdCallback);
}

void DoneSSLThreadLocks() {
  FnSetLocking setLocking = Fn<FnSetLocking>(eCRYPTO_set_locking_callback);
  if (gLockCount.load() <= 0 || !setLocking) return;
  setLocking(nullptr);
  if (FnSetId setId = Fn<FnSetId>(eCRYPTO_set_id_callback)) setId(nullptr);
  std::lock_guard<platform::Mutex> hold(gLocksMu);
  gLocks.reset();
  gLockCount = 0;
}

int32_t SSLThreadLockCount() { return gLockCount.load(); }

// ---- Contexts -----------------------------------------------------------

bool CreateSSLClientContext(int32_t method, void*& context, const std::string& certKeyFile, bool verify,
                            const std::string& caFile, const std::string& caFolder) {
  context = nullptr;
  try {
    if (!EnsureSSLSetup()) return false;
    // Every old method name stands for the version-flexible client method:
    // SSLv2 and SSLv3 are gone and TLS 1.0 alone is refused by default.
    static constexpr TSSLEntry kMethods[] = {eSSLv2_client_method, eSSLv23_client_method, eSSLv3_client_method,
                                             eTLSv1_client_method};
    if (method < 0 || method > 3) return false;
    FnMethod methodFn = Fn<FnMethod>(kMethods[method]);
    FnCtxNew ctxNew = Fn<FnCtxNew>(eSSL_CTX_new);
    FnCtxFree ctxFree = Fn<FnCtxFree>(eSSL_CTX_free);
    if (!methodFn || !ctxNew || !ctxFree) return false;
    void* ctx = ctxNew(methodFn());
    if (!ctx) {
      ClearSSLErrors();
      return false;
    }
    SetupSSLContextOptions(ctx);
    if (!certKeyFile.empty()) {
      const std::string file = platform::ToLinuxPath(certKeyFile);
      FnCtxUseFile useKey = Fn<FnCtxUseFile>(eSSL_CTX_use_RSAPrivateKey_file);
      FnCtxUseChain useChain = Fn<FnCtxUseChain>(eSSL_CTX_use_certificate_chain_file);
      FnCtxCheck check = Fn<FnCtxCheck>(eSSL_CTX_check_private_key);
      if (!useKey || !useChain || !check || useKey(ctx, file.c_str(), kSslFiletypePem) <= 0 ||
          useChain(ctx, file.c_str()) <= 0 || check(ctx) <= 0) {
        ClearSSLErrors();
        ctxFree(ctx);
        return false;
      }
    }
    if (verify && (!caFile.empty() || !caFolder.empty())) SetSSLVerifyLocations(ctx, caFile, caFolder);
    context = ctx;
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
platform::Mutex gTrustMu;
TClientTrust gTrust;
}  // namespace

void SetClientTrust(const TClientTrust& trust) {
  std::lock_guard<platform::Mutex> hold(gTrustMu);
  gTrust = trust;
}

TClientTrust GetClientTrust() {
  std::lock_guard<platform::Mutex> hold(gTrustMu);
  return gTrust;
}

// ---- The server trust of every TLS client -------------------------------

namespace {

const TServerTrustHooks kNeutralServerTrustHooks{};
std::atomic<const TServerTrustHooks*> gServerTrustHooks{nullptr};

// A string setting: the registry value when it is there and not empty,
// else the environment variable's.
std::string ServerTrustText(const char* key, const char* valueName, const char* envName) {
  std::string value;
  if (key && platform::RegGetString(key, valueName, value) == platform::RegStatus::Ok && !value.empty())
    return value;
  const char* env = std::getenv(envName);
  return env ? std::string(env) : std::string();
}

// The verify switch: off only for an explicit 0. A registry value of the
// wrong kind is a value all the same (on); an unreadable registry counts
// as none.
bool ServerTrustVerify(const char* key) {
  if (key) {
    uint32_t value = 1;
    const platform::RegStatus status = platform::RegGetDword(key, kServerTrustVerifyValue, value);
    if (status == platform::RegStatus::Ok) return value != 0;
    if (status == platform::RegStatus::WrongType) return true;
  }
  const char* env = std::getenv(kServerTrustVerifyEnv);
  return !(env && std::string_view(env) == "0");
}

}  // namespace

const TServerTrustHooks* SetServerTrustHooks(const TServerTrustHooks* hooks) {
  const TServerTrustHooks* before = gServerTrustHooks.exchange(hooks);
  return before ? before : &kNeutralServerTrustHooks;
}

const TServerTrustHooks& ServerTrustHooks() {
  const TServerTrustHooks* hooks = gServerTrustHooks.load();
  return hooks ? *hooks : kNeutralServerTrustHooks;
}

TServerTrust GetServerTrust() {
  TServerTrust trust;
  const TClientTrust named = GetClientTrust();
  if (named.Configured()) {
    trust.caFile = named.caFile;
    trust.caFolder = named.caFolder;
    return trust;
  }
  const char* key = ServerTrustHooks().registryKey;
  trust.verify = ServerTrustVerify(key);
  trust.caFile = ServerTrustText(key, kServerTrustCAFileValue, kServerTrustCAFileEnv);
  trust.caFolder = ServerTrustText(key, kServerTrustCAFolderValue, kServerTrustCAFolderEnv);
  return trust;
}

bool CreateServerTrustContext(int32_t method, void*& context, const TServerTrust& trust,
                              const std::string& certKeyFile) {
  const bool named = !trust.caFile.empty() || !trust.caFolder.empty();
  if (!CreateSSLClientContext(method, context, certKeyFile, trust.verify && named, trust.caFile, trust.caFolder))
    return false;
  if (!trust.verify || named) return true;
  // The system's store. Should it fail to load, the verify mode stays set:
  // nothing is trusted and every handshake fails rather than going
  // unverified.
  FnCtxDefaultPaths defaults = Fn<FnCtxDefaultPaths>(eSSL_CTX_set_default_verify_paths);
  FnCtxSetVerify setVerify = Fn<FnCtxSetVerify>(eSSL_CTX_set_verify);
  if (!setVerify) {
    FreeSSLClientContext(context);
    context = nullptr;
    return false;
  }
  if (!defaults || defaults(context) != 1) ClearSSLErrors();
  setVerify(context, kSslVerifyPeer | kSslVerifyFailIfNoPeerCert, nullptr);
  return true;
}

bool CreateClientTLSContext(int32_t method, void*& context, const std::string& certKeyFile) {
  return CreateServerTrustContext(method, context, GetServerTrust(), certKeyFile);
}

bool ClientTLSAvailable() {
  try {
    return EnsureSSLSetup();
  } catch (...) {
    return false;
  }
}

void SystemTrustLocations(std::string& caFile, std::string& caFolder) {
  caFile.clear();
  caFolder.clear();
  if (!ClientTLSAvailable()) return;
  // As OpenSSL's default paths take them: its variable when set, else the
  // location it was built with.
  auto location = [](TSSLEntry envName, TSSLEntry builtIn) {
    FnDefaultPath env = Fn<FnDefaultPath>(envName);
    FnDefaultPath path = Fn<FnDefaultPath>(builtIn);
    const char* name = env ? env() : nullptr;
    const char* value = name ? std::getenv(name) : nullptr;
    if (value && *value) return std::string(value);
    const char* built = path ? path() : nullptr;
    return built ? std::string(built) : std::string();
  };
  caFile = location(eX509_get_default_cert_file_env, eX509_get_default_cert_file);
  caFolder = location(eX509_get_default_cert_dir_env, eX509_get_default_cert_dir);
}

bool SSLContextVerifiesPeer(void* context) {
  FnCtxGetVerifyMode mode = Fn<FnCtxGetVerifyMode>(eSSL_CTX_get_verify_mode);
  return context && mode && (mode(context) & kSslVerifyPeer) != 0;
}

namespace {

// "host:port" as one line of printable text: a control character in the
// host could forge a line of its own.
std::string ShownServer(const std::string& host, int32_t port) {
  std::string shown = host.substr(0, 255);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return shown + ":" + std::to_string(port);
}

}  // namespace

void LogUnverifiedServer(const std::string& host, int32_t port) {
  try {
    void (*logLine)(const std::string&) = ServerTrustHooks().logLine;
    if (!logLine) return;
    logLine("TLS connection to " + ShownServer(host, port) +
            " made without verifying the server: server verification is turned off (" + kServerTrustVerifyValue +
            " or " + kServerTrustVerifyEnv + " is 0)");
  } catch (...) {
  }
}

void LogRefusedServer(const std::string& host, int32_t port, const std::string& reason) {
  try {
    void (*logLine)(const std::string&) = ServerTrustHooks().logLine;
    if (!logLine) return;
    logLine("TLS connection to " + ShownServer(host, port) + " refused, nothing was sent: " + reason);
  } catch (...) {
  }
}

void FreeSSLClientContext(void* context) {
  if (!context) return;
  if (FnCtxFree ctxFree = Fn<FnCtxFree>(eSSL_CTX_free)) ctxFree(context);
}

void SetupSSLContextOptions(void* context) {
  if (FnCtxCtrl ctrl = Fn<FnCtxCtrl>(eSSL_CTX_ctrl)) ctrl(context, kSslCtrlSetSessCacheMode, kSslSessCacheOff, nullptr);
  // OpenSSL 3 has no setter for a temporary RSA key callback; older
  // libraries that export one get it.
  if (FnCtxSetTmpRsa setTmpRsa = Fn<FnCtxSetTmpRsa>(eSSL_CTX_set_tmp_rsa_callback))
    setTmpRsa(context, SSLTempRSACallback);
}

void* SSLTempRSACallback(void*, int32_t, int32_t keyLength) {
  try {
    size_t slot = 3;
    if (keyLength == 512)
      slot = 0;
    else if (keyLength == 1024)
      slot = 1;
    else if (keyLength == 2048)
      slot = 2;
    std::lock_guard<platform::Mutex> hold(gTempKeysMu);
    if (!gTempKeys[slot]) {
      FnRsaGenerate generate = Fn<FnRsaGenerate>(eRSA_generate_key);
      if (!generate) return nullptr;
      gTempKeys[slot] = generate(keyLength, 65537, nullptr, nullptr);
      if (!gTempKeys[slot]) ClearSSLErrors();
    }
    return gTempKeys[slot];
  } catch (...) {
    return nullptr;
  }
}

void SetSSLVerifyLocations(void* context, const std::string& caFile, const std::string& caFolder) {
  FnCtxSetClientCAList setList = Fn<FnCtxSetClientCAList>(eSSL_CTX_set_client_CA_list);
  FnCtxLoadVerify load = Fn<FnCtxLoadVerify>(eSSL_CTX_load_verify_locations);
  FnCtxSetVerify setVerify = Fn<FnCtxSetVerify>(eSSL_CTX_set_verify);
  if (setList) setList(context, MergeCADirectory(caFile, caFolder));
  const std::string file = !caFile.empty() && FileExistsByName(caFile, false) ? platform::ToLinuxPath(caFile) : "";
  const std::string folder = caFolder.empty() ? "" : platform::ToLinuxPath(caFolder);
  if (load && (!file.empty() || !folder.empty()) &&
      load(context, file.empty() ? nullptr : file.c_str(), folder.empty() ? nullptr : folder.c_str()) <= 0)
    ClearSSLErrors();
  // Set whatever the locations gave: with nothing trusted every handshake
  // fails rather than running unverified.
  if (setVerify) setVerify(context, kSslVerifyPeer | kSslVerifyFailIfNoPeerCert, nullptr);
}

void* MergeCADirectory(const std::string& caFile, const std::string& caFolder) {
  FnLoadClientCAFile loadList = Fn<FnLoadClientCAFile>(eSSL_load_client_CA_file);
  if (!loadList) return nullptr;
  std::string listFile = caFile;
  std::string temporary;
  if (!caFolder.empty() && DirExistsByName(caFolder, false)) {
    const std::string folder = NormalizeDirPath(caFolder, true, false);
    std::vector<platform::DirEntry> entries;
    platform::FindFiles(folder + "*.*", false, entries);
    std::string text;
    const std::string linuxFolder = platform::ToLinuxPath(folder);
    for (const auto& entry : entries) {
      if (entry.info.isDir) continue;
      text += LoadFileToString(platform::JoinLinuxPath(linuxFolder, entry.name));
      text += "\r\n";
    }
    text += "\r\n";
    if (!caFile.empty()) text += LoadFileToString(caFile);
    // A name of our own, never one an attacker placed first: created new
    // (O_EXCL), readable by us alone, deleted below whatever happens.
    const std::string tempDir = GetTempDirectory(false, false);
    platform::File out;
    for (int attempt = 0; attempt < 100 && temporary.empty(); ++attempt) {
      std::string name = tempDir + std::to_string(platform::RandomBelow(16777215)) +
                         std::to_string(platform::RandomBelow(16777215)) + "$temp.cer";
      if (out.Open(name, false, platform::FileAccess::Write, platform::FileCreate::CreateNew, true) == 0)
        temporary = name;
    }
    if (temporary.empty()) return nullptr;
    const bool written = out.Write(text.data(), text.size()) == 0 && out.Close() == 0;
    if (!written) {
      DeleteFileByName(temporary, false);
      return nullptr;
    }
    listFile = temporary;
  }
  void* list = nullptr;
  if (!listFile.empty()) {
    list = loadList(platform::ToLinuxPath(listFile).c_str());
    if (!list) ClearSSLErrors();
  }
  if (!temporary.empty()) DeleteFileByName(temporary, false);
  return list;
}

// ---- Connections --------------------------------------------------------

void* CreateSSLHandle(void* context) {
  try {
    FnSslNew sslNew = Fn<FnSslNew>(eSSL_new);
    if (!sslNew || !context) return nullptr;
    void* tls = sslNew(context);
    if (!tls) ClearSSLErrors();
    return tls;
  } catch (...) {
    return nullptr;
  }
}

void* CreateSSLSocketHandle(void* context, int32_t handle) {
  if (handle < 0 || !EnsureSSLSetup()) return nullptr;
  void* tls = CreateSSLHandle(context);
  if (!tls) return nullptr;
  FnSslFree sslFree = Fn<FnSslFree>(eSSL_free);
  FnBioNew bioNew = Fn<FnBioNew>(eBIO_new);
  FnBioSetData setData = Fn<FnBioSetData>(eBIO_set_data);
  FnBioSetInit setInit = Fn<FnBioSetInit>(eBIO_set_init);
  FnSetBio setBio = Fn<FnSetBio>(eSSL_set_bio);
  void* bio = bioNew && setData && setInit && setBio ? bioNew(gBioMethod.load()) : nullptr;
  if (!bio) {
    ClearSSLErrors();
    sslFree(tls);
    return nullptr;
  }
  setData(bio, reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
  setInit(bio, 1);
  setBio(tls, bio, bio);  // the connection owns the transport now
  std::string host;
  if (tConnectHost) {
    host = *tConnectHost;
  } else {
    platform::SocketAddress peer;
    if (platform::SocketPeerAddress(handle, peer)) host = platform::AddressHostText(peer);
  }
  if (!ApplyPeerName(tls, host)) {
    ClearSSLErrors();
    sslFree(tls);
    return nullptr;
  }
  return tls;
}

TTLSStart StartTLSWithHost(TCustomWinSocket& socket, void* context, const std::string& host, int32_t port,
                           size_t heldBytes, int32_t* verifyCode) {
  if (verifyCode) *verifyCode = -1;
  // Nothing may stand between the server's go-ahead and the handshake: a
  // byte there is plain text nobody authenticated (an injected reply or
  // frame), and a client that read it after the handshake would take it
  // for the server's. Neither it nor the rest of the connection is used.
  if (heldBytes > 0 || socket.UnreadBytes() > 0) {
    LogRefusedServer(host, port, "data arrived before the TLS handshake");
    socket.Close();
    return TTLSStart::kEarlyBytes;
  }
  const std::string* before = tConnectHost;
  tConnectHost = &host;
  int32_t started = 0;
  try {
    started = socket.StartTLS(context);
  } catch (...) {
    started = 0;
  }
  tConnectHost = before;
  // The handshake's own findings, read only from a connection of ours (a
  // layer put in place of ours has handles OpenSSL does not know).
  const bool ours = GetSocketTLSCalls() == &kSocketTLSCalls;
  int32_t code = -1;
  if (ours && socket.TLSHandle()) {
    try {
      if (FnSslVerifyResult result = Fn<FnSslVerifyResult>(eSSL_get_verify_result))
        code = static_cast<int32_t>(result(socket.TLSHandle()));
    } catch (...) {
      code = -1;
    }
  }
  if (verifyCode) *verifyCode = code;
  if (started != 1) {
    // A handshake that failed on the certificate (OpenSSL left its verify
    // result) is a refusal; one that failed before it is no TLS at all.
    const bool refused = code > 0 && SSLContextVerifiesPeer(context);
    if (refused) {
      std::string why;
      if (FnVerifyErrorText text = Fn<FnVerifyErrorText>(eX509_verify_cert_error_string))
        if (const char* t = text(code)) why = std::string(": ") + t;
      LogRefusedServer(host, port, "its certificate did not verify" + why + " (" + std::to_string(code) + ")");
    }
    socket.Close();
    return refused ? TTLSStart::kNotVerified : TTLSStart::kFailed;
  }
  if (ours && !SSLContextVerifiesPeer(context)) LogUnverifiedServer(host, port);
  return TTLSStart::kStarted;
}

int32_t SSLConnectHandshake(void* tls) {
  try {
    FnSslInt connect = Fn<FnSslInt>(eSSL_connect);
    if (!connect || !tls) return 0;
    if (connect(tls) > 0) return 1;
    ClearSSLErrors();
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t SSLReadWrite(void* tls, void* buffer, int32_t length, bool read) {
  // A result of 0 or less is final: the socket's own time-outs (and a
  // reader's reply time) bound each call, so nothing is tried again.
  try {
    FnSslIo io = Fn<FnSslIo>(read ? eSSL_read : eSSL_write);
    if (!io || !tls || !buffer || length <= 0) return 0;
    const int n = io(tls, buffer, length);
    if (n > 0) return n;
    ClearSSLErrors();
    return 0;
  } catch (...) {
    return 0;
  }
}

bool SSLWaitReadable(void* tls, int32_t milliseconds) {
  try {
    FnSslIntConst pending = Fn<FnSslIntConst>(eSSL_pending);
    FnSslIntConst getFd = Fn<FnSslIntConst>(eSSL_get_fd);
    if (!pending || !getFd || !tls) return false;
    if (pending(tls) > 0) return true;
    const int handle = getFd(tls);
    return handle >= 0 && WaitSocketReadable(handle, milliseconds) > 0;
  } catch (...) {
    return false;
  }
}

void FreeSSLHandle(void* tls) {
  if (!tls) return;
  try {
    if (FnSslInt shutdown = Fn<FnSslInt>(eSSL_shutdown)) shutdown(tls);
    ClearSSLErrors();
    if (FnSslFree sslFree = Fn<FnSslFree>(eSSL_free)) sslFree(tls);
  } catch (...) {
  }
}

bool VerifyPeerCertificate(const std::string&, void* tls, int32_t verifyMode, int32_t& verifyCode, bool& accepted,
                           bool* ruleMatched) {
  // Only a peer nobody asked to verify is accepted unverified.
  accepted = verifyMode <= 0;
  if (ruleMatched) *ruleMatched = false;
  verifyCode = kVerifyCodeNoConnection;
  bool presented = false;
  try {
    if (tls) {
      FnSslVerifyResult result = Fn<FnSslVerifyResult>(eSSL_get_verify_result);
      if (result) verifyCode = static_cast<int32_t>(result(tls));
      // A peer that presented nothing leaves the result at "ok": it counts
      // as verified only with a certificate in hand.
      if (FnSslPeerCert peer = Fn<FnSslPeerCert>(eSSL_get_peer_certificate)) {
        if (void* cert = peer(tls)) {
          presented = true;
          if (FnX509Free x509Free = Fn<FnX509Free>(eX509_free)) x509Free(cert);
        }
      }
    }
  } catch (...) {
    presented = false;
  }
  const bool verified = verifyMode > 0 && verifyCode == kX509VOk && presented;
  if (verified) accepted = true;
  return verified;
}

bool SSLInitialised() { return gInitialised.load(); }

void ResetSSLForTest() {
  SetSocketTLSCalls(nullptr);
  DoneSSLThreadLocks();
  {
    std::lock_guard<platform::Mutex> hold(gSetupMu);
    gSetup.reset();
  }
  gBioMethod = nullptr;
  gInitialised = false;
  UnloadSSLLibraries();
}
