// The handler of executable accounts and its callers of outside code.
// Divided into the subject gate of the handler, the run by mode with its log
// line (programs, filter libraries, URLs), and the hook entries through
// which filtering reaches the library and URL calls and the context's lists.
#include "delivery/accounts/ExecutableAccounts.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/CommandUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/TextHelpers.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/context/WorkingCopy.h"
#include "delivery/queue/EntryJournal.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Library.h"
#include "platform/Mutex.h"
#include "platform/Process.h"

namespace {

using CL = TSMTPConnectionLayout;
using E = TUserSettings::Executable;

constexpr size_t kLogLineMax = 255;
constexpr size_t kBlockFieldMax = 255;

std::atomic<int64_t> g_waitMs{kExecutableWaitMs};

platform::Mutex& ForwardMutex() {
  static platform::Mutex mu;
  return mu;
}

TExecutableForward& ForwardOverride() {
  static TExecutableForward forward;
  return forward;
}

void ForwardList(TSMTPConnection& c, const std::string& list, const std::string& senderOverride) {
  TExecutableForward forward;
  {
    std::lock_guard<platform::Mutex> g(ForwardMutex());
    forward = ForwardOverride();
  }
  if (forward)
    forward(c, list, senderOverride);
  else
    ForwardToAddressList(c, list, senderOverride, false);
}

// Blanks, tabs and line breaks off both ends (the copy's Subject).
std::string TrimSubject(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool HasEightBit(const std::string& s) {
  for (unsigned char ch : s)
    if (ch >= 128) return true;
  return false;
}

std::string ResolvedProgram(const std::string& program) {
  std::string path;
  ResolveConfigPath(program, "", path, false);
  return path;
}

// The program's stored text and parameters with the run-as suffix taken
// off; the suffix may end either text (the program's first).
struct TProgramCommand {
  std::string program;
  std::string parameters;
  bool runAs = false;
  TCredentialSuffix credentials;
  ~TProgramCommand() { platform::WipeString(credentials.password); }
};

void TakeRunAsSuffix(TAccountRecordView account, TProgramCommand& cmd) {
  const std::string program = E::kProgram.Get(account);
  const std::string parameters = E::kArguments.Get(account);
  if (program.find('|') != std::string::npos) {
    cmd.runAs = SplitCredentialSuffix(program, cmd.program, cmd.credentials);
    cmd.parameters = parameters;
    return;
  }
  cmd.program = program;
  if (parameters.find('|') != std::string::npos) {
    cmd.runAs = SplitCredentialSuffix(parameters, cmd.parameters, cmd.credentials);
  } else {
    cmd.parameters = parameters;
  }
}

// Mode 0. The stored parameters are split into words before expansion so a
// message value (a Subject with quotes or blanks) stays one argument; no
// shell ever sees the line.
bool RunProgram(TSMTPConnection& c, TAccountRecordView account, std::string& name, int& exitCode) {
  TProgramCommand cmd;
  TakeRunAsSuffix(account, cmd);
  const std::string program = ResolvedProgram(cmd.program);
  // The logged name: the program and its expanded parameters (includes left
  // as written, so nothing runs twice), the password never shown.
  name = program + " " + ExpandSystemVariables(&c, cmd.parameters, true, false);
  if (cmd.runAs) name += "|" + cmd.credentials.user + ";" + cmd.credentials.domain + ";***";
  if (program.empty()) return false;
  std::vector<std::string> argv{program};
  for (const std::string& word : platform::SplitArguments(cmd.parameters))
    argv.push_back(ExpandSystemVariables(&c, word, false, false));
  // A program is waited for a bounded time, then ended, so it never holds
  // the delivery thread for good.
  return RunProgramAndWait(argv, cmd.runAs ? &cmd.credentials : nullptr, exitCode, g_waitMs.load());
}

// The 768-byte block: envelope sender, recipient list, message path, each
// zero-terminated in 256 bytes.
void FillMessageBlock(const TSMTPConnection& c, uint8_t* block) {
  std::memset(block, 0, 768);
  const std::string fields[3] = {c.Get(CL::kSender), c.recipients, MessageFileForProgram(c.Get(CL::kMessageFile))};
  for (int i = 0; i < 3; ++i) {
    const size_t n = std::min(fields[i].size(), kBlockFieldMax);
    std::memcpy(block + 256 * i, fields[i].data(), n);
  }
}

using TFilterProc = int32_t (*)(void* block);

bool HookCallFilterLibrary(uint8_t* image, const std::string& path, bool callerCleans, bool& verdict) {
  verdict = false;
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return c ? CallFilterLibrary(*c, path, callerCleans, verdict) : false;
}

bool HookCallFilterURL(uint8_t* image, const std::string& url, bool noIncludes) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return c ? CallFilterURL(*c, url, noIncludes) : false;
}

std::string HookContextRecipients(const uint8_t* image) {
  const TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return c ? c->recipients : std::string();
}

std::string HookContextPeerAddress(const uint8_t* image) {
  const TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (c) return GetSessionPeerAddress(*c);
  return image ? CL::kPeerAddress.Get(platform::RecordView(image, kSMTPConnectionSize)) : std::string();
}

void InstallExecutableHooks(TNeighbourHooks& hooks) {
  hooks.CallFilterLibrary = HookCallFilterLibrary;
  hooks.CallFilterURL = HookCallFilterURL;
  hooks.GetContextRecipients = HookContextRecipients;
  hooks.GetContextPeerAddress = HookContextPeerAddress;
}

const bool kExecutableHooksInstalled = AddNeighbourHooksInstaller(InstallExecutableHooks);

}  // namespace

THandOn DeliverToExecutableAccount(TSMTPConnection& c, TAccountRecordView account) {
  ReportAccountHandlerCall("executable", account, "");  // the dispatch stays visible to tests
  TWorkingCopy copy(c);
  const std::string prefix = E::kSubjectTrigger.Get(account);
  if (!Trim(prefix).empty()) {
    const std::string subject =
        DecodeHeaderWords(GetHeaderFromFile(c.Get(CL::kMessageFile), "Subject: "), hdmUtf8, false);
    if (subject.compare(0, prefix.size(), prefix) != 0) return true;
    std::string rest = subject.substr(prefix.size());
    if (HasEightBit(rest)) rest = EncodeHeaderWord(rest, "utf-8", mteQuotedPrintable);
    rest = TrimSubject(rest);
    copy.Start();
    copy.Apply([&](std::string& path) { return SetMessageHeader(path, "Subject: ", rest, false, false); });
  }
  RunAccountExecutable(c, account);
  const std::string list = CutTo(Trim(E::kForwardTo.Get(account)), 255);
  if (c.Get(CL::kSender) != "<>" && !list.empty()) ForwardList(c, list, "<>");
  return true;
}

void RunAccountExecutable(TSMTPConnection& c, TAccountRecordView account) {
  // A run an earlier try of the queue entry made is not made again; one
  // that failed is made again on the entry's next try.
  const TEntryTarget step(RepeatableEntryTarget("#run:" + LowerCase(TUserSettings::kAliases.Get(account))));
  if (step.Done()) return;
  std::string name;
  int exitCode = 0;
  bool ok = false;
  try {
    switch (E::kRunKind.Get(account)) {
      case kExecProgram: ok = RunProgram(c, account, name, exitCode); break;
      case kExecLibraryStd:
      case kExecLibraryCdecl: {
        name = ResolvedProgram(E::kProgram.Get(account));
        bool verdict = false;  // not used: the message goes on either way
        ok = CallFilterLibrary(c, name, E::kRunKind.Get(account) == kExecLibraryCdecl, verdict);
        break;
      }
      case kExecURL: ok = CallFilterURL(c, E::kProgram.Get(account) + E::kArguments.Get(account), true); break;
      default: break;
    }
  } catch (...) {
    ok = false;
  }
  if (ok) step.Record(TTargetOutcome::Taken);
  const std::string text = ok ? "Executable " + Trim(name) + " Success [" + std::to_string(exitCode) + "]"
                              : "Executable " + Trim(name) + " Failure";
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", CutTo(text, kLogLineMax), 1);
}

bool CallFilterLibrary(TSMTPConnection& c, const std::string& path, bool callerCleans, bool& verdict) {
  (void)callerCleans;  // x86-64 has one calling convention for both forms
  verdict = false;
  if (path.empty()) return false;
  platform::LibraryHandle library = nullptr;
  try {
    library = platform::OpenLibrary(path);
    if (!library) {
      const int code = errno != 0 ? errno : ENOENT;
      LogSystemErrorText("LoadLibrary", path, false, code, platform::LastLibraryError());
      return false;
    }
    auto* proc = reinterpret_cast<TFilterProc>(platform::FindLibrarySymbol(library, "QuelmFilterProc"));
    void* proc2 = platform::FindLibrarySymbol(library, "QuelmFilterProc2");
    if (!proc && !proc2) {
      platform::CloseLibrary(library);
      return false;
    }
    uint8_t block[768];
    FillMessageBlock(c, block);
    if (proc2) {
      std::string reply;
      verdict = NeighbourHooks().CallExtendedFilterPlugin(proc2, block, c.bytes.data(), reply) != 0;
    } else {
      verdict = proc(block) != 0;
    }
  } catch (...) {
    platform::CloseLibrary(library);
    return false;
  }
  platform::CloseLibrary(library);
  return true;
}

bool CallFilterURL(TSMTPConnection& c, const std::string& url, bool noIncludes) {
  const std::string expanded = ExpandSystemVariables(&c, url, noIncludes, true);
  std::string file;
  DownloadURL(expanded, false, "", "", 0, "", nullptr, false, file);
  if (file.empty()) return false;
  DeleteFileTracked(file);
  return true;
}

void SetExecutableWaitForTest(int64_t milliseconds) {
  g_waitMs = milliseconds > 0 ? milliseconds : kExecutableWaitMs;
}

void SetExecutableForwardForTest(TExecutableForward forward) {
  std::lock_guard<platform::Mutex> g(ForwardMutex());
  ForwardOverride() = std::move(forward);
}
