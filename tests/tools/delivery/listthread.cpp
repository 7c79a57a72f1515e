// tolvane-delivery's commands of the list distribution thread: a
// distribution of the context's message to a list's members, and the
// list's digest files.
//
// With TOLVANE_DIGEST_KILL_AT=N in the environment, a digest entry kills
// the tool (SIGKILL) just before its file step N, as a crash there would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/lists/ListThread.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using TL = TSMTPConnectionLayout;

struct TDigestKill {
  TDigestKill() {
    const char* at = std::getenv("TOLVANE_DIGEST_KILL_AT");
    if (!at || !*at) return;
    const int step = std::atoi(at);
    SetListDigestStepHookForTest([step](int n) {
      if (n == step) std::raise(SIGKILL);
      return true;
    });
  }
};
const TDigestKill kDigestKill;

bool FindListAccount(const std::string& address, TUserSettings& account) {
  if (FindAccountByAddress(address, account.bytes, true)) return true;
  std::fprintf(stderr, "tolvane-delivery: no account %s\n", address.c_str());
  return false;
}

// list-thread LIST [--batches]: the context's message (a copy of it) is
// distributed to LIST's members by a distribution thread, as a posting
// would be; the tool waits for it. With --batches each batch handed to
// recipient processing is printed as "batch N +MS R" (its recipient count,
// the milliseconds since the start on the tool's monotonic clock, its
// recipient list).
int ListThreadCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  const bool batches = deliverytool::TakeFlag(rest, "--batches");
  if (rest.size() != 1) return probe::BadUse("list-thread wants LIST [--batches]");
  TUserSettings account;
  if (!FindListAccount(rest[0], account)) return probe::kFailed;
  TSMTPConnection& c = Context();
  const std::string message = testsupport::PathText(c.Get(TL::kMessageFile));
  platform::File reserved;
  std::string copy;
  if (message.empty() || !FileExistsByName(message, false) ||
      !CreateFileWithUniqueName(ServerSettings().Get(kSettingsTempDir), ".tmp", reserved, copy)) {
    std::fprintf(stderr, "tolvane-delivery: give the message with --ctx file=\n");
    return probe::kFailed;
  }
  reserved.Close();
  if (!CopyFileByName(message, copy, false, false)) {
    DeleteFileByName(copy, false);
    std::fprintf(stderr, "tolvane-delivery: cannot copy %s\n", message.c_str());
    return probe::kFailed;
  }

  std::mutex mu;
  std::string out;
  const int64_t start = platform::MonotonicMicros();
  if (batches)
    SetListBatchObserverForTest([&](const TSMTPConnection& batch) {
      std::lock_guard<std::mutex> g(mu);
      out += "batch " + std::to_string(batch.Get(TL::kRecipientCount)) + " +" +
             std::to_string((platform::MonotonicMicros() - start) / 1000) + " " + batch.recipients + "\n";
    });

  const platform::RecordView view(account.bytes.data(), account.bytes.size());
  TListThreadStart s;
  s.messageFile = testsupport::MessageFile(copy);
  s.poster = c.Get(TL::kSender);
  s.domain = GetEmailDomain(rest[0]);
  s.memberArgument = TUserSettings::List::kMemberSource.Get(view) == 5 ? ListDatabaseSourceOf(account.bytes)
                                                                        : ListMemberFileOf(account.bytes);
  s.nestingDepth = c.Get(TL::kDepth);
  s.list = account;
  s.spam = c.Get(TL::kSpam);
  s.messageId = c.Get(TL::kMessageId);
  {
    // As a posting's distribution starts it: under lock 0.
    TGlobalLockGuard lock(0);
    StartListThread(s);
  }
  WaitForListThreads();
  SetListBatchObserverForTest(nullptr);
  return probe::Written(out);
}

// digest LIST: the context's message added to LIST's digest files of today.
int DigestCommand(const std::vector<std::string>& args) {
  TUserSettings account;
  if (!FindListAccount(args[0], account)) return probe::kFailed;
  return AddMessageToListDigest(Context(), account.bytes, GetEmailDomain(args[0])) ? probe::kOk : probe::kFailed;
}

const ProbeCommand kListThreadCommands[] = {
    {"list-thread", 1, 2,
     "list-thread LIST [--batches]   distribute the context's message to LIST's members and wait for it "
     "(--batches: \"batch N +MS RECIPIENTS\" per batch)",
     ListThreadCommand},
    {"digest", 1, 1, "digest LIST   add the context's message to LIST's digest files of today", DigestCommand},
};

}  // namespace
