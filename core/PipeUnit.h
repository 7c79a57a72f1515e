// Service pipes and service commands: how the library tells a running
// service that something changed, asks it to act now, reads its statistics
// and sessions, and makes named requests of it.
//
// Each service host process listens on one command socket, named after the
// host's service name (HalvorenSMTP, HalvorenPOP3, HalvorenControl,
// HalvorenIM, HalvorenCalendar), in the run folder: $TOLVANE_RUNDIR when
// set, else <installation folder>/run, else (no installation loaded in this
// process) "run" in the folder the registry's InstallDir value names, read
// per call. A request opens its own connection,
// writes, reads the reply and closes; nothing is shared between calls, so
// any thread may call.
//
// Services are addressed by number (0 SMTP, 1 POP3, 2 Control, 3 IM,
// 4 GroupWare, 7 LDAP, 8 IMAP, 10 FTP, 12 SIP, 14 WebMail, 19 Tunnels; the
// sub-services reach the socket of their host). Failures are swallowed: a
// service that cannot be reached, a failed write, a missing or malformed
// reply and a time-out give the neutral result (0, false or empty).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Object.h"
#include "platform/Record.h"
#include "platform/UnixSocket.h"

// ---------------------------------------------------------------------------
// Pipes

// Longest framed reply accepted; a longer announced length fails the read
// before anything is allocated.
constexpr int32_t kMaxFramedTextLength = 16 * 1024 * 1024;

// Time-out of every connect, read and write on a service pipe, on the
// monotonic clock. Each pipe operation (one ReadBuffer, WriteBuffer,
// ReadText, ReadFramedText or WriteText) must finish within it.
constexpr int64_t kServicePipeTimeoutMs = 30000;

// Tests: replaces the time-out (milliseconds; 0 or less restores
// kServicePipeTimeoutMs) for pipes created afterwards. Returns the old one.
int64_t SetServicePipeTimeoutForTest(int64_t milliseconds);

// The Linux path of a pipe's socket in the run folder; empty when there is
// no run folder (no TOLVANE_RUNDIR, no installation folder loaded and none
// in the registry) or the name
// is not a plain file name.
std::string ServicePipePath(std::string_view pipeName);

// One end of a service pipe. A read that finds the end of the stream fails,
// as a read on a broken pipe does. Owned by one thread.
class TPipe : public TObject {
public:
  TPipe();
  ~TPipe() override;
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // False at once when count is 0 or less. Otherwise hands out a byte read
  // ahead first (a server-side pipe only) and reads once, up to count
  // bytes, waiting for the peer at most the time-out. bytesRead is what was
  // placed in buffer; the result is whether the read succeeded.
  bool ReadBuffer(void* buffer, int32_t count, int32_t& bytesRead);

  // Writes until count bytes are written; false when a write fails, and a
  // write that moves nothing ends the loop keeping the result so far.
  // bytesWritten is the total.
  bool WriteBuffer(const void* data, int32_t count, int32_t& bytesWritten);

  // One ReadBuffer of up to count bytes; text becomes what was read.
  bool ReadText(std::string& text, int32_t count);

  // Reads a 4-byte little-endian signed length, then that many bytes into
  // text. A length of 0 or less gives an empty text and true; a length
  // above kMaxFramedTextLength, a failed read or the end of the stream
  // before the announced bytes gives false.
  bool ReadFramedText(std::string& text);

  // True at once (nothing written) for an empty text, else WriteBuffer of
  // the whole text.
  bool WriteText(const std::string& text);

  // Reads until count bytes have come, within one time-out. True when all
  // came; otherwise bytesRead says how many did, and peerClosed (when given)
  // whether the peer closed its end (rather than a failure or the time-out).
  bool ReadFully(void* buffer, int32_t count, int32_t& bytesRead, bool* peerClosed = nullptr);

  const std::string& Name() const { return name_; }

protected:
  enum class ReadOutcome { Data, End, Failed };  // bytes; end of stream; error or time-out

  // The deadline of an operation that starts now.
  int64_t NewDeadline() const;
  // One read of up to count bytes (the byte read ahead first).
  ReadOutcome ReadOnce(uint8_t* buffer, size_t count, size_t& got, int64_t deadlineMs);

  bool isNT_ = true;  // the system behaves as the newer Windows family
  std::string name_;
  bool serverSide_ = false;
  bool peeked_ = false;  // peekedByte_ is handed out first by the next read
  uint8_t peekedByte_ = 0;
  platform::UnixStream pipe_;
  int64_t timeoutMs_;
};

// The client end: connects at creation. A busy host (its backlog is full)
// is tried again for up to 2000 ms; a host that does not listen gives up at
// once. Nothing is raised on failure: Connected() tells.
class TPipeClient : public TPipe {
public:
  explicit TPipeClient(const std::string& pipeName);
  bool Connected() const { return connected_; }

private:
  bool connected_ = false;
};

// How long a busy host is waited for.
constexpr int64_t kBusyPipeWaitMs = 2000;

// ---------------------------------------------------------------------------
// Command records and codes

// The 20-byte command written to a host: int32 Code, Msg, WParam, LParam,
// Result (not significant in a request), little-endian.
struct TServiceCommand {
  std::array<uint8_t, 20> bytes{};

  static constexpr platform::Int32Field kCode{0};
  static constexpr platform::Int32Field kMsg{4};
  static constexpr platform::Int32Field kWParam{8};
  static constexpr platform::Int32Field kLParam{12};
  static constexpr platform::Int32Field kResult{16};
};
static_assert(sizeof(TServiceCommand) == 20);
static_assert(platform::AllFitIn<20, TServiceCommand::kCode, TServiceCommand::kMsg, TServiceCommand::kWParam,
                                 TServiceCommand::kLParam, TServiceCommand::kResult>);
static_assert(platform::Contiguous<TServiceCommand::kCode, TServiceCommand::kMsg, TServiceCommand::kWParam,
                                   TServiceCommand::kLParam, TServiceCommand::kResult>());

TServiceCommand MakeServiceCommand(int32_t code, int32_t msg, int32_t wparam, int32_t lparam);

// Request codes (the first int32 of every request).
constexpr int32_t kServiceCommandPost = 4096;              // TServiceCommand, no reply
constexpr int32_t kServiceCommandGetStatistics = 4098;     // + one byte service; 152-byte reply
constexpr int32_t kServiceCommandWithResult = 4099;        // TServiceCommand; int32 reply
constexpr int32_t kServiceCommandMigrationCounters = 4100;  // POP3 host; 40-byte reply
constexpr int32_t kServiceCommandSetStatistics = 4102;     // + service byte + 152 bytes; reply ignored
constexpr int32_t kServiceCallGroupWare = 4105;            // named request
constexpr int32_t kServiceCallSMTP = 4107;                 // named request
constexpr int32_t kServiceCommandSessions = 4110;          // + "service;history"; framed reply
constexpr int32_t kServiceCallIM = 4111;                   // named request
constexpr int32_t kServiceCallControl = 4112;              // named request

// The statistics record a service hands back (its fields are read by the
// statistics identifiers of the schedule exports).
constexpr size_t kServiceStatisticsRecordSize = 152;
using TServiceStatisticsSpan = std::span<uint8_t, kServiceStatisticsRecordSize>;
using TServiceStatisticsView = std::span<const uint8_t, kServiceStatisticsRecordSize>;

// ---------------------------------------------------------------------------
// The messages the system sends (Msg, then its WParam values)

constexpr int32_t kMsgClose = 16;             // the host ends (a window's close message)
constexpr int32_t kMsgServiceAction = 1280;   // WParam says what to do
constexpr int32_t kMsgConnectNow = 1290;      // Control: connect now
constexpr int32_t kMsgReloadServices = 1299;  // Control: reload the services
constexpr int32_t kMsgAntispam = 1440;        // SMTP: antispam database work
constexpr int32_t kMsgMigration = 1536;       // POP3 / SMTP: migration and new work

// WParam of kMsgServiceAction (LParam 0 unless said otherwise).
constexpr int32_t kActionReloadConfiguration = 0;  // any host; GroupWare also with result
constexpr int32_t kActionRunAccountNow = 1;        // SMTP: dequeue ETRN account LParam;
                                                   // POP3: collect remote account LParam
constexpr int32_t kActionUpgradeStepA = 2;         // SMTP, LParam = upgrade step number
constexpr int32_t kActionUpgradeStepB = 3;         // SMTP, LParam = upgrade step number
constexpr int32_t kActionUpgradeStepC = 4;         // SMTP, LParam = upgrade step number
constexpr int32_t kActionUpdateAntivirus = 3;      // Control
constexpr int32_t kActionRunWatchdog = 4;          // Control: remote server watchdog
constexpr int32_t kActionRunTask = 5;              // Control, LParam = task index
constexpr int32_t kActionUpdateAntispam = 6;       // Control
constexpr int32_t kActionFtpSync = 7;              // Control, LParam = item
constexpr int32_t kActionUpgradeStarting = 257;    // SMTP, POP3, IM, GroupWare, Control
constexpr int32_t kActionCreateGroupWareTables = 3841;  // GroupWare (with result from the server object)
constexpr int32_t kActionDropGroupWareTables = 3842;    // GroupWare, with result
constexpr int32_t kActionGroupWareUpgradeTask = 3845;   // GroupWare, LParam = task number

// WParam of kMsgAntispam.
constexpr int32_t kAntispamIndexNow = 0;  // sent with SendServiceCommand, no running check
constexpr int32_t kAntispamCompact = 3;

// WParam of kMsgMigration.
constexpr int32_t kMigrationNewWork = 0;   // posted after a collection session or a queued message
constexpr int32_t kMigrationStep = 1;      // from each migration step
constexpr int32_t kMigrationFinished = 2;  // a migration is finished
constexpr int32_t kMigrationRequested = 3;  // a message migration is requested

// Names of the named requests.
namespace service_function {
// SMTP
constexpr const char* kAuthorizeFolder = "AuthorizeFolder";
constexpr const char* kDelete = "Delete";
constexpr const char* kList = "List";
constexpr const char* kAddItem = "AddItem";
constexpr const char* kSetItem = "SetItem";
constexpr const char* kGLAdd = "GLAdd";
constexpr const char* kGLDelete = "GLDelete";
constexpr const char* kGLSet = "GLSet";
constexpr const char* kGLList = "GLList";
// GroupWare
constexpr const char* kLoginUser = "LoginUser";
constexpr const char* kLogoutUser = "LogoutUser";
constexpr const char* kRenameDomain = "RenameDomain";
constexpr const char* kCreateUser = "CreateUser";
constexpr const char* kDeleteOwner = "DeleteOwner";
constexpr const char* kGetGroupList = "GetGroupList";
constexpr const char* kOpenGroup = "OpenGroup";
constexpr const char* kAddGroup = "AddGroup";
constexpr const char* kDeleteGroupUsers = "DeleteGroupUsers";
constexpr const char* kSyncGroupUsersContacts = "SyncGroupUsersContacts";
constexpr const char* kAddGroupUser = "AddGroupUser";
constexpr const char* kIsAddressBookEmail = "IsAddressBookEmail";
// IM
constexpr const char* kIMSendMessage = "IMSendMessage";
constexpr const char* kSIPReferCall = "SIPReferCall";
// Control
constexpr const char* kSMSHTTP = "SMSHTTP";
constexpr const char* kSyncMLPush = "SyncMLPush";
}  // namespace service_function

// ---------------------------------------------------------------------------
// Commands

// Writes one command to the service's host (Code 4096, or 4099 with
// wantResult). Without wantResult: 1 when the write succeeded, else 0. With
// it: the reply's first 4 bytes as an int32, read until 4 bytes have come;
// 0 when fewer came before the host closed or the time-out.
int32_t SendServiceCommand(int32_t service, int32_t msg, int32_t wparam, int32_t lparam,
                           bool wantResult);

// Delivers a service message when the service runs (the result of
// SendServiceCommand without result), else drops it and answers 0.
int32_t SendServiceMessage(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);

// As SendServiceMessage, answering the service's 32-bit reply (0 when the
// service does not run or no reply came).
int32_t SendServiceMessageWithResult(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);

// Zero-fills statistics; when enabled, asks the host for the service's
// 152-byte record and copies what came (at most 152 bytes; the rest is
// ignored). True when the request went out and at least one byte came
// back; on a time-out the record stays zero and the result is false.
bool GetServiceStatistics(int32_t service, TServiceStatisticsSpan statistics, bool enabled);

// When enabled, hands the service a record (a reset of its counters) and
// reads the reply once, ignoring it. True when both succeeded.
bool SetServiceStatistics(int32_t service, TServiceStatisticsView statistics, bool enabled);

// The service's session list (a run of 122-byte session records): the
// current sessions, or the history. Empty on any failure.
std::string GetServiceSessions(int32_t service, bool history);

// A named request: Name and P1..P7 travel Base64-encoded, joined by ";".
// reply receives the service's framed reply text (empty on failure). True
// when the write and the framed read succeeded.
bool CallServiceFunction(int32_t service, int32_t code, std::string& reply, const std::string& name,
                         const std::string& p1 = {}, const std::string& p2 = {}, const std::string& p3 = {},
                         const std::string& p4 = {}, const std::string& p5 = {}, const std::string& p6 = {},
                         const std::string& p7 = {});

// The bytes of a named request as CallServiceFunction writes them: int32
// code, int32 length (the total less 4), the Base64 fields joined by ";".
// Empty when the request would be longer than an int32 can say.
std::string BuildServiceFunctionRequest(int32_t code, const std::string& name, const std::string& p1,
                                        const std::string& p2, const std::string& p3, const std::string& p4,
                                        const std::string& p5, const std::string& p6, const std::string& p7);

// Named requests of one service each (SMTP 4107, GroupWare 4105, IM 4111
// take Name and P1..P4; Control 4112 takes Name and P1..P7).
bool CallSMTPServiceFunction(std::string& reply, const std::string& name, const std::string& p1 = {},
                             const std::string& p2 = {}, const std::string& p3 = {}, const std::string& p4 = {});
bool CallGroupWareServiceFunction(std::string& reply, const std::string& name, const std::string& p1 = {},
                                  const std::string& p2 = {}, const std::string& p3 = {},
                                  const std::string& p4 = {});
bool CallIMServiceFunction(std::string& reply, const std::string& name, const std::string& p1 = {},
                           const std::string& p2 = {}, const std::string& p3 = {}, const std::string& p4 = {});
bool CallControlServiceFunction(std::string& reply, const std::string& name, const std::string& p1 = {},
                                const std::string& p2 = {}, const std::string& p3 = {},
                                const std::string& p4 = {}, const std::string& p5 = {},
                                const std::string& p6 = {}, const std::string& p7 = {});

// ---------------------------------------------------------------------------
// Tests

// Called with every command and message the routines above are asked to
// send, before they try to deliver it. kind is 'C' (command), 'M' (message)
// or 'R' (message with result). An empty function removes the observer.
using TServiceCallObserver =
    std::function<void(char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam)>;
void SetServiceCallObserverForTest(TServiceCallObserver observer);
