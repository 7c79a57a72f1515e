// The distribution thread of a list posting and the list's digest files.
//
// The file is divided into: the registry of running threads (start, wait,
// unload), the thread itself (construction with the removals and the
// member snapshot, the batch context, the member loop, batches, the rate
// window and personalisation), the member-limit report and the digest.
#include "delivery/ListThread.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/ListMembers.h"
#include "delivery/MessageDelivery.h"
#include "delivery/MessageHeaderEdits.h"
#include "delivery/SMTPUnit.h"
#include "delivery/SystemMessageSender.h"
#include "delivery/SystemVariables.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"

namespace {

using TL = TSMTPConnectionLayout;
using TLS = TUserSettings::List;

// Global lock 0: unique names, message ids and thread start.
constexpr uint8_t kListThreadStartLock = 0;

// SendListBatch compares with this for equality, which holds because it runs after each single
// member: 250 members without a rate limit or per-member text go out as batches of 100, 100 and
// 50.
constexpr size_t kMaxBatchRecipients = 100;
constexpr int64_t kRateWindowMicros = 60 * 1000000LL;
// The rate wait sleeps in steps of this length, so a new window can open up to about a second
// late.
constexpr int64_t kRateWaitStepMs = 1000;
constexpr size_t kMaxVariableName = 255;

// Raw bytes of the list record read by the distribution: the Part's bytes
// at these offsets (some of them named for their list-server meaning in the
// record's table).
constexpr platform::ByteField kListLocalViaQueue{2454};
constexpr platform::ByteField kListExpandVariables{2457};
// Non-zero: the posting's To header is rewritten for each member, which forces batches of one
// recipient.
constexpr platform::ByteField kListToPerMember{2459};
// Non-zero: the batch context names a removal file, so that unreachable members can be dropped
// when a later distribution is constructed.
constexpr platform::ByteField kListDeadTracking{2462};
constexpr platform::ByteField kListPersonalise{2468};

// Counts bytes, not characters. It keeps values within the lengths that the context fields and the
// thread's strings are given here.
std::string CutText(std::string text, size_t capacity) {
  if (text.size() > capacity) text.resize(capacity);
  return text;
}

// text with its first "%s" replaced by s and its first "%d" by d.
std::string FillListText(std::string text, const std::string& s, int64_t d) {
  // A text without a placeholder passes unchanged, so callers may fill only one: "Message %d" with
  // an empty s and d = 3 gives "Message 3".
  if (size_t p = text.find("%s"); p != std::string::npos) text.replace(p, 2, s);
  if (size_t p = text.find("%d"); p != std::string::npos) text.replace(p, 2, std::to_string(d));
  return text;
}

// The aliases are one ';'-separated field; the first one is the name used in the list's address
// and in its digest folder.
std::string ListAliasOf(TAccountRecordView list) {
  const platform::RecordView view(list.data(), list.size());
  return GetFieldByIndex(TUserSettings::kAliases.Get(view), 0, ';');
}

// ---------------------------------------------------------------------------
// The registry of running distributions

struct TListThreadEntry {
  // The running thread keeps a raw pointer to its entry, so entries live behind unique_ptr: growth
  // of the registry vector moves the pointers, not the entries.
  std::thread thread;
  std::atomic<bool> ended{false};
};

// Function-local statics are built on first use, so the observer can be set or read even while
// other static objects are still being initialised.
std::mutex& ListThreadObserverMutex() {
  static std::mutex m;
  return m;
}
TListThreadObserver& ListThreadObserver() {
  static TListThreadObserver o;
  return o;
}

std::mutex g_listThreadsMutex;
std::vector<std::unique_ptr<TListThreadEntry>> g_listThreads;
std::atomic<bool> g_listThreadsUnloaded{false};

std::mutex g_batchObserverMutex;
TListBatchObserver g_batchObserver;

// Joins the threads that have ended (registry lock held).
void ReapEndedListThreads() {
  // Joining under the registry lock cannot deadlock: ended is the last thing a thread sets, after
  // its work and its TListThread are gone, so it needs no lock any more. Running entries are
  // stepped over, not waited for.
  for (auto it = g_listThreads.begin(); it != g_listThreads.end();) {
    if ((*it)->ended.load() && (*it)->thread.joinable()) {
      (*it)->thread.join();
      it = g_listThreads.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// The thread

class TListThread {
public:
  explicit TListThread(const TListThreadStart& start);
  ~TListThread();
  void Execute();
  // Deletes what the constructor made when the thread cannot start.
  void Abandon();

private:
  uint8_t ListByte(const platform::ByteField& f) const { return f.Get(View()); }
  platform::RecordView View() const { return platform::RecordView(list_.bytes.data(), list_.bytes.size()); }
  std::string ListAddress() const { return ListAliasOf(list_.bytes) + "@" + domain_; }

  void ResetRateWindow();
  void PrepareListBatchContext();
  void AddMemberToBatch(const std::string& line);
  void SendListBatch(bool last);
  void CollectTemplateVariables();
  bool PersonalizeMessageFile();
  std::string GetMemberVariable(const std::string& name);

  TUserSettings list_;
  std::string domain_;
  // For source 5 the source text of the database list. Otherwise the path of a private snapshot
  // that this object must delete, or empty when there is none; it never keeps the path of the
  // list's real member file.
  std::string memberArgument_;
  std::string poster_;
  // The posting file, owned by this object and deleted at the end of Execute or in Abandon. A
  // message file in the batch context with any other name is a personal copy for one member.
  std::string messageFile_;
  std::string messageId_;
  int32_t nestingDepth_ = 0;
  bool spam_ = false;
  bool personalise_ = false;
  uint8_t source_ = 0;
  // Empty when dead-address tracking is off; that also leaves the context's list-message mark off.
  std::string removalTarget_;
  uint8_t defaultFlags_ = 0;

  std::unique_ptr<TSMTPConnection> batch_;
  // The current member's variables in the form "&name=value&name=value&". The outer "&" signs let
  // a search for "&name=" match whole names only, the first one included.
  std::string variableText_;
  std::vector<std::string> variableNames_;
  // Asks SendListBatch to send before the batch is full. AddMemberToBatch clears it at the start
  // of each call, so it speaks for the latest member only.
  bool flush_ = false;
  // Remote recipients since the window was last reset. It is kept only when the list has a
  // per-minute limit.
  int32_t remoteCount_ = 0;
  int64_t windowEnd_ = 0;
};

// Runs on the caller's thread while StartListThread holds global lock 0. Removals are applied
// before the member file is copied, so addresses found dead by earlier distributions are already
// out of the snapshot that Execute reads.
TListThread::TListThread(const TListThreadStart& start)
    : list_(start.list),
      domain_(CutText(start.domain, 255)),
      memberArgument_(CutText(start.memberArgument, 255)),
      poster_(CutText(start.poster, 255)),
      messageFile_(CutText(start.messageFile, 255)),
      messageId_(CutText(start.messageId, 255)),
      nestingDepth_(start.nestingDepth),
      spam_(start.spam) {
  const platform::RecordView view = View();
  source_ = TLS::kMemberSource.Get(view);
  const std::string aliases = TUserSettings::kAliases.Get(view);
  std::string memberFile;
  if (source_ == 5) {
    // The database list keeps its source text; its dead addresses go out
    // of the database first.
    ApplyListRemovals(GetListDeadAddressesPath(domain_, aliases), true, memberArgument_);
  } else {
    memberFile = memberArgument_;
    ApplyListRemovals(memberFile, false, "");
    // The distribution reads a snapshot: list-server edits meanwhile do not
    // disturb it.
    memberArgument_.clear();
    // memberArgument_ was emptied first and is set again only after a successful copy. With a
    // missing file or a failed copy it stays empty, so the later clean-up cannot delete the list's
    // own member file.
    if (!memberFile.empty() && FileExistsByName(memberFile, false)) {
      platform::File reserved;
      std::string snapshot;
      if (CreateFileWithUniqueName(ServerSettings().Get(kSettingsTempDir), ".tmp", reserved, snapshot)) {
        reserved.Close();
        if (CopyFileByName(memberFile, snapshot, false, false))
          memberArgument_ = snapshot;
        else
          DeleteFileByName(snapshot, false);
      }
    }
  }
  personalise_ = ListByte(kListPersonalise) != 0;
  defaultFlags_ = TLS::kDefaultMemberFlags.Get(view);
  // The target is the same path that the constructor hands to ApplyListRemovals, which closes the
  // circle: addresses recorded during this distribution are taken out at the start of the next.
  if (ListByte(kListDeadTracking) != 0)
    removalTarget_ = source_ == 5 ? GetListDeadAddressesPath(domain_, aliases) : memberFile;
}

TListThread::~TListThread() = default;

void TListThread::Abandon() {
  // With source 5 the argument is a source text, not a file of this object, so it must not be
  // deleted. For other sources it is the snapshot.
  if (source_ != 5 && !memberArgument_.empty()) DeleteFileByName(memberArgument_, false);
  if (!messageFile_.empty()) DeleteFileByName(messageFile_, false);
}

// The clock is monotonic, so a change of the system time neither shortens nor stretches the
// minute.
void TListThread::ResetRateWindow() {
  remoteCount_ = 0;
  windowEnd_ = platform::MonotonicMicros() + kRateWindowMicros;
}

// Puts the context back to an empty batch on the shared posting file. It runs once before the
// first member and again after every batch, so whatever delivery or personalisation changed in
// these fields does not reach the next batch.
void TListThread::PrepareListBatchContext() {
  TSMTPConnection& c = *batch_;
  const platform::RecordView view = View();
  std::string sender;
  // Chooses the envelope sender, where failure notices go: 0 gives the null return path "<>", 1
  // the poster, any other value the first address of the moderator field.
  switch (TLS::kEnvelopeSender.Get(view)) {
    case 0:
      sender = "<>";
      break;
    case 1:
      sender = "<" + ExtractEmailAddress(poster_, true) + ">";
      break;
    default:
      sender = "<" + ExtractEmailAddress(GetFieldByIndex(TLS::kModerator.Get(view), 0, ';'), true) + ">";
      break;
  }
  c.Set(TL::kSender, CutText(sender, 255));
  c.Set(TL::kDepth, uint16_t(nestingDepth_));
  c.Set(TL::kMessageFile, messageFile_);
  c.Set(TL::kState, uint8_t(4));
  c.Set(TL::kRecipientCount, uint16_t(0));
  c.recipients.clear();
  c.attributes.clear();
  c.Set(TL::kListFile, CutText(removalTarget_, 127));
  c.Set(TL::kListMessage, !removalTarget_.empty());
  c.Set(TL::kSpam, spam_);
  // Each batch gets an id of its own, while the original id stays that of the posting and so ties
  // the batches together.
  c.Set(TL::kMessageId, CutText(GenerateMessageID(), 31));
  c.Set(TL::kOriginalMessageId, CutText(messageId_, 31));
  c.Set(TL::kSenderAccountLoaded, true);
  c.Set(TL::kSenderDomainLocal, true);
  // The list's own record serves as the sender's account, and the two flags above mark that
  // account as loaded and local.
  c.SetSenderAccount(view);
  const int64_t size = GetFileSizeByName(messageFile_, false);
  // The field is 32 bits wide: a size that could not be read (negative) becomes 0, and one above
  // INT32_MAX is held at INT32_MAX.
  c.Set(TL::kMessageSize, int32_t(size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : size));
}

// Adds at most one recipient and decides whether the batch must go now. An empty line stands for a
// member who gets nothing; the caller still passes it, so that SendListBatch also runs when the
// last member is skipped.
void TListThread::AddMemberToBatch(const std::string& line) {
  flush_ = false;
  if (line.empty()) return;
  TSMTPConnection& c = *batch_;
  const platform::RecordView view = View();
  std::string address = LowerCase(ExtractEmailAddress(line, true));
  // The poster is left out unless the list sends members their own postings. Both addresses are
  // extracted and lowered the same way, so display names and case do not matter.
  if (!TLS::kSenderReceivesOwn.Get(view) && address == LowerCase(ExtractEmailAddress(poster_, true))) return;
  if (ListByte(kListLocalViaQueue) != 0 && IsLocalDomain(address))
    address = "@" + GetLocalServerHost() + ":" + address;
  c.recipients += "<" + address + ">;";
  c.Set(TL::kRecipientCount, uint16_t(c.Get(TL::kRecipientCount) + 1));
  // This must come before personalisation: the header goes into messageFile_, and
  // PersonalizeMessageFile copies that file, so the personal copy carries the member's To line as
  // well.
  if (ListByte(kListToPerMember) != 0) {
    flush_ = true;
    const std::string value = HasSpecialChars(line, 0) ? EncodeHeaderWord(line, "utf-8", mteQuotedPrintable) : line;
    std::string path = messageFile_;
    // The call may change path. messageFile_ has to follow it, or SendListBatch would take the
    // shared posting for a personal copy and delete it after the first member.
    if (SetMessageHeader(path, "To: ", value, true, false)) messageFile_ = path;
    c.Set(TL::kMessageFile, messageFile_);
  }
  if (personalise_) {
    flush_ = true;
    // When this fails, the context still names messageFile_, and the member gets the posting with
    // its {{name}} marks unreplaced.
    PersonalizeMessageFile();
  }
  const int32_t limit = TLS::kMembersPerMinute.Get(view);
  // A source route goes out through the queue: it counts as remote.
  if (limit != 0 && (address[0] == '@' || !IsLocalDomain(address))) {
    ++remoteCount_;
    // With a limit of 30, the 30th remote recipient closes the batch, and SendListBatch then waits
    // for the end of the window. Local members do not count.
    if (remoteCount_ >= limit) flush_ = true;
  }
}

// Sends the gathered recipients when the batch is full, flush_ is set or the last member has been
// handled; otherwise it returns and the batch keeps growing. After sending it cleans up the files,
// keeps the rate limit and prepares an empty batch.
void TListThread::SendListBatch(bool last) {
  TSMTPConnection& c = *batch_;
  const size_t count = c.Get(TL::kRecipientCount);
  if (count != kMaxBatchRecipients && !flush_ && !last) return;
  const platform::RecordView view = View();
  const std::string path = c.Get(TL::kMessageFile);
  const bool personal = path != messageFile_;
  // A batch without recipients goes nowhere.
  if (count != 0) {
    // The posting's text is expanded for the batch, never run or included:
    // it comes from outside.
    const bool expanded =
        ListByte(kListExpandVariables) != 0 && ExpandMessageFileVariables(c, path + ".tmp", false);
    {
      TListBatchObserver observer;
      {
        // The observer is copied under the lock and called outside it, so it may itself call the
        // setter. It sees the batch after expansion and before delivery.
        std::lock_guard<std::mutex> g(g_batchObserverMutex);
        observer = g_batchObserver;
      }
      if (observer) observer(c);
    }
    ProcessRecipients(c, false, true, ListAddress(), false);
    if (personal) {
      // The personal copy and its unexpanded form both go.
      DeleteFileByName(path, false);
      if (expanded) DeleteFileByName(path + ".tmp", false);
    } else if (expanded) {
      // Expansion leaves the unexpanded posting under the ".tmp" name. Moving it back makes the
      // next batch expand from the original text, not from values already filled in for this one.
      MoveFileByName(path + ".tmp", path, false);
    }
  } else if (personal) {
    DeleteFileByName(path, false);
  }
  const int32_t limit = TLS::kMembersPerMinute.Get(view);
  // When the limit was reached only after the minute had passed, the loop does not sleep at all
  // and a new window simply begins.
  if (limit != 0 && remoteCount_ >= limit) {
    while (platform::MonotonicMicros() < windowEnd_) platform::SleepMs(kRateWaitStepMs);
    ResetRateWindow();
  }
  PrepareListBatchContext();
}

// Gathers the names between "{{" and "}}" before the members are loaded, because the member load
// is given them. Both marks must stand on one line; an unreadable file leaves the list empty.
void TListThread::CollectTemplateVariables() {
  variableNames_.clear();
  std::string content;
  if (!TryLoadFileToString(messageFile_, content)) return;
  for (const std::string& whole : SplitTextLines(content)) {
    if (whole.find("{{") == std::string::npos || whole.find("}}") == std::string::npos) continue;
    std::string line = whole;
    for (;;) {
      const size_t open = line.find("{{");
      if (open == std::string::npos) break;
      // Each pass cuts off what it has read: "Hi {{name}}, {{city}}" becomes "name}}, {{city}}",
      // gives "name", and goes on with ", {{city}}". A name that occurs twice is stored twice.
      line.erase(0, open + 2);
      const size_t close = line.find("}}");
      if (close == std::string::npos) break;
      const std::string name = CutText(Trim(line.substr(0, close)), kMaxVariableName);
      line.erase(0, close + 2);
      if (!name.empty()) variableNames_.push_back(name);
    }
  }
}

std::string TListThread::GetMemberVariable(const std::string& name) {
  // A name from the posting is expanded as text only: no file is included
  // and no program run.
  if (name.find("%%") != std::string::npos) return ExpandSystemVariables(batch_.get(), name, true, false);
  // For the text "&City=Rome&Age=30&" and the name "city" the key is "&city=", found at 0; the
  // value runs from 6 up to the "&" at 10 and gives "Rome". The search is done in lower case, but
  // the value is cut from the original text and keeps its case. An unknown name gives an empty
  // value.
  const std::string key = "&" + LowerCase(name) + "=";
  const size_t at = LowerCase(variableText_).find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  const size_t end = variableText_.find('&', start);
  return UrlDecodeText(variableText_.substr(start, end == std::string::npos ? std::string::npos : end - start),
                       false);
}

// Writes a copy of the posting with this member's values into a new temporary file and points the
// context at it. messageFile_ stays as it is, because the following members need its {{name}}
// marks.
bool TListThread::PersonalizeMessageFile() {
  std::string content;
  if (!TryLoadFileToString(messageFile_, content)) return false;
  std::string out;
  out.reserve(content.size() + 64);
  size_t start = 0;
  while (start < content.size()) {
    size_t lf = content.find('\n', start);
    const size_t next = lf == std::string::npos ? content.size() : lf + 1;
    size_t textEnd = lf == std::string::npos ? content.size() : lf;
    if (textEnd > start && content[textEnd - 1] == '\r') --textEnd;
    std::string line = content.substr(start, textEnd - start);
    if (line.find("{{") != std::string::npos && line.find("}}") != std::string::npos) {
      for (const std::string& name : variableNames_) {
        const std::string token = "{{" + name + "}}";
        if (line.find(token) == std::string::npos) continue;
        const std::string value = GetMemberVariable(name);
        // The search goes on behind the inserted value, so a value that contains its own token
        // cannot make the loop run forever.
        for (size_t p = line.find(token); p != std::string::npos; p = line.find(token, p + value.size()))
          line.replace(p, token.size(), value);
      }
    }
    out += line;
    // Copies the line's own ending from the source: CR LF, a lone LF, or nothing on a last line
    // without one.
    out.append(content, textEnd, next - textEnd);
    start = next;
  }
  platform::File file;
  std::string name;
  if (!CreateFileWithUniqueName(ServerSettings().Get(kSettingsTempDir), ".tmp", file, name)) return false;
  // Close is checked too, since a write error may show only there. On failure the partial file is
  // removed and the context is left untouched.
  if (file.Write(out.data(), out.size()) != 0 || file.Close() != 0) {
    file.Close();
    DeleteFileByName(name, false);
    return false;
  }
  batch_->Set(TL::kMessageFile, name);
  return true;
}

// The thread's whole work: load the members once, pass them one by one through AddMemberToBatch
// and SendListBatch, then delete the posting. Exceptions end the distribution early but stay
// inside, so the clean-up below still runs.
void TListThread::Execute() {
  // Work begins once the creator has left lock 0.
  { TGlobalLockGuard start(kListThreadStartLock); }
  try {
    ResetRateWindow();
    batch_ = std::make_unique<TSMTPConnection>();
    PrepareListBatchContext();
    const platform::RecordView view = View();
    if (personalise_) CollectTemplateVariables();
    TListMemberLoad load;
    load.source = source_;
    load.groupAccount = TUserSettings::kType.Get(view) == 7;
    load.memberArgument = memberArgument_;
    load.domain = domain_;
    load.personalise = personalise_;
    load.variableNames = variableNames_;
    TListMemberResult members = LoadListMembers(load);
    // A snapshot that the source did not read is deleted here.
    if (source_ != 5 && !memberArgument_.empty()) DeleteFileByName(memberArgument_, false);
    // The load has the last word on personalisation: when it answers false, members are batched
    // together again instead of each getting a copy.
    personalise_ = members.personalise;

    size_t count = members.members.size();
    const int32_t maximum = TLS::kMaxMembers.Get(view);
    // A maximum of 0 or less means no limit. With a maximum of 500 and 620 members, the first 500
    // in load order are handled and the moderator gets a report; members skipped by their flags
    // count towards the 500.
    if (maximum > 0 && size_t(maximum) < count) {
      count = size_t(maximum);
      SendListMembersLimitReport(list_.bytes, domain_, nullptr);
    }
    for (size_t i = 0; i < count; ++i) {
      std::string line = members.members[i];
      // Taken from the member line as loaded, before ParseListMemberLine works on it.
      if (personalise_) variableText_ = "&" + GetFieldByIndex(line, 2, ';') + "&";
      std::string flags;
      ParseListMemberLine(line, flags, false);
      // Members on vacation and digest members get nothing.
      if (!TestListMemberFlag(flags, kMemberReceives, defaultFlags_) ||
          TestListMemberFlag(flags, kMemberDigest, defaultFlags_))
        line.clear();
      AddMemberToBatch(line);
      SendListBatch(i + 1 == count);
    }
  } catch (...) {
  }
  try {
    if (batch_) {
      // The file name is cleared before the reset so that the reset has no message file to act on;
      // the posting is deleted once, below.
      batch_->Set(TL::kMessageFile, std::string());
      ResetConnection(*batch_, false);
    }
  } catch (...) {
  }
  batch_.reset();
  if (!messageFile_.empty()) DeleteFileByName(messageFile_, false);
}

// Owns body from here on. The thread object is destroyed before ended is set, so whoever sees the
// mark knows that the distribution holds nothing any more.
void RunListThread(TListThread* body, TListThreadEntry* entry) {
  std::unique_ptr<TListThread> thread(body);
  try {
    thread->Execute();
  } catch (...) {
  }
  thread.reset();
  entry->ended.store(true);
}

// Library unload (or process exit): the running distributions end first.
struct TListThreadLifetime {
  // The flag is set before the wait. StartListThread checks it under the registry mutex, so a new
  // thread is either registered in time to be waited for here or not started.
  ~TListThreadLifetime() {
    g_listThreadsUnloaded.store(true);
    try {
      WaitForListThreads();
    } catch (...) {
    }
  }
};
// Defined after the registry, its mutex and the flag, and so destroyed before them: the wait still
// finds them alive.
TListThreadLifetime g_listThreadLifetime;

void HookWaitForListThreads() { WaitForListThreads(); }

void InstallListThreadHooks(TNeighbourHooks& hooks) { hooks.WaitForListThreads = HookWaitForListThreads; }

// The value itself does not matter; its initialiser registers the hook while static objects are
// being set up.
const bool kListThreadHooksInstalled = AddNeighbourHooksInstaller(InstallListThreadHooks);

}  // namespace

// Starts a distribution and returns without waiting for it. The observer is told first and does
// not replace the thread. Lock 0 is held to the end, so the new thread, which takes the same lock
// before it works, cannot begin until its entry is in the registry.
void StartListThread(const TListThreadStart& start) {
  TListThreadObserver observer;
  {
    std::lock_guard<std::mutex> g(ListThreadObserverMutex());
    observer = ListThreadObserver();
  }
  if (observer) observer(start);
  try {
    TGlobalLockGuard lock(kListThreadStartLock);
    auto thread = std::make_unique<TListThread>(start);
    std::lock_guard<std::mutex> g(g_listThreadsMutex);
    if (g_listThreadsUnloaded.load()) {
      thread->Abandon();
      return;
    }
    ReapEndedListThreads();
    auto entry = std::make_unique<TListThreadEntry>();
    TListThreadEntry* raw = entry.get();
    TListThread* body = thread.release();
    try {
      entry->thread = std::thread(RunListThread, body, raw);
    } catch (...) {
      // No thread took over body, so its files and the object itself are released here.
      body->Abandon();
      delete body;
      return;
    }
    g_listThreads.push_back(std::move(entry));
  } catch (...) {
  }
}

void WaitForListThreads() {
  for (;;) {
    std::vector<std::unique_ptr<TListThreadEntry>> running;
    {
      std::lock_guard<std::mutex> g(g_listThreadsMutex);
      // The entries are taken out and joined without the mutex, so a distribution that needs the
      // registry while it ends is not blocked. The outer loop repeats until a pass finds nothing,
      // which catches threads registered during the joins.
      running.swap(g_listThreads);
    }
    if (running.empty()) return;
    for (auto& entry : running) {
      if (!entry->thread.joinable()) continue;
      if (entry->thread.get_id() == std::this_thread::get_id())
        entry->thread.detach();
      else
        entry->thread.join();
    }
  }
}

size_t RunningListThreads() {
  std::lock_guard<std::mutex> g(g_listThreadsMutex);
  size_t n = 0;
  for (const auto& entry : g_listThreads)
    if (!entry->ended.load()) ++n;
  return n;
}

void SendListMembersLimitReport(TAccountRecordView list, const std::string& domain, TSMTPConnection* context) {
  try {
    const platform::RecordView view(list.data(), list.size());
    const std::string text = FillListText(GetMessageText(TMessageText::lsMaxMembers),
                                          ListAliasOf(list) + "@" + domain, TLS::kMaxMembers.Get(view));
    const std::string from = ConfigText(74) + " <" + ConfigText(73) + "@" + domain + ">";
    // The same text serves as subject, cut to 255 bytes, and in full as the body.
    SendSystemMessage(context, from, TLS::kModerator.Get(view), CutText(text, 255), text, false, 0, false);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// The digest

namespace {

// A header of the message file, decoded, on one line.
std::string DigestHeader(const std::string& file, const char* name) {
  std::string value = DecodeHeaderWords(GetHeaderField(file, name, hfmFirst, "", ""), hdmUtf8, true);
  // Line breaks become spaces because the digest index holds one line per message; a break in a
  // subject would shift the numbers of later entries.
  for (char& ch : value)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return value;
}

// Lines ended by LF (a last line without one counts too).
size_t CountDigestLines(const std::string& text) {
  size_t n = 0;
  for (char ch : text)
    if (ch == '\n') ++n;
  // "a\r\nb" holds one LF and an unfinished line, so it counts 2.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

bool ReadDigestIndex(platform::File& file, std::string& text) {
  text.clear();
  if (file.Seek(0) != 0) return false;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer, sizeof buffer, got) != 0) return false;
    text.append(buffer, got);
    // A short read marks the end of the file. A file of exactly 65536 bytes takes a second read,
    // which gives 0 bytes and ends the loop.
    if (got < sizeof buffer) return true;
  }
}

}  // namespace

// Adds the posting to the day's two digest files in the list's mail folder: a line with subject
// and sender in the ".lst" index, and the numbered text in the ".tmp" body. Errors end it
// silently, as the caller gets no answer.
void AddMessageToListDigest(TSMTPConnection& context, TAccountRecordView list, const std::string& domain) {
  try {
    const platform::DateParts today = platform::DecodeDateTime(platform::NowLocal());
    char date[16];
    // The remainders bound each number, so the name is eight digits of year, month and day for
    // ordinary dates and fits the buffer.
    std::snprintf(date, sizeof date, "%04d%02d%02d", today.year % 10000, today.month % 100, today.day % 100);
    const std::string folder = ServerSettings().Get(kSettingsMailDir) + domain + "\\" + ListAliasOf(list) + "\\";
    ForceDirectoriesByName(folder, false);

    const std::string file = context.Get(TL::kMessageFile);
    const std::string to = DigestHeader(file, "To: ");
    const std::string from = DigestHeader(file, "From: ");
    const std::string replyTo = DigestHeader(file, "Reply-To: ");
    const std::string subject = DigestHeader(file, "Subject: ");
    std::string body;
    int64_t cursor = 0;
    ExtractMessageText(file, body, 0, cursor, "", nullptr, 0, true);

    // One exclusive lock on the index file covers the index line and the
    // body entry: the entry's number is its line, and entries of several
    // distributions (threads or processes) never interleave.
    platform::File index;
    if (index.Open(folder + date + ".lst", false, platform::FileAccess::ReadWrite,
                   platform::FileCreate::OpenOrCreate) != 0)
      return;
    if (platform::LockFile(index, true) != 0) return;
    std::string lines;
    if (!ReadDigestIndex(index, lines)) return;
    // A last line without its end gets one first, so the new line is a line
    // of its own.
    std::string line = (!lines.empty() && lines.back() != '\n') ? "\r\n" : "";
    line += subject + " [" + from + "]\r\n";
    if (index.Seek(int64_t(lines.size())) != 0 || index.Write(line.data(), line.size()) != 0) return;
    // lines is the index as it was before this entry: empty gives number 1, two lines give 3.
    const size_t number = CountDigestLines(lines) + 1;

    const std::string delimiter = GetMessageText(TMessageText::clsMessageDelimiter);
    std::string entry = delimiter + "\r\n" +
                        FillListText(GetMessageText(TMessageText::clsMessageItem), "", int64_t(number)) + "\r\n" +
                        delimiter + "\r\n\r\n" + "From: " + from + "\r\n" + "To: " + to + "\r\n";
    if (!replyTo.empty()) entry += "Reply-To: " + replyTo + "\r\n";
    entry += "Subject: " + subject + "\r\n\r\n" + body + "\r\n";
    platform::File bodyFile;
    if (bodyFile.Open(folder + date + ".tmp", false, platform::FileAccess::ReadWrite,
                      platform::FileCreate::OpenOrCreate) != 0)
      return;
    int64_t size = 0;
    // Seeking to the current size appends, so earlier entries of the day are kept.
    if (bodyFile.Size(size) != 0 || bodyFile.Seek(size) != 0) return;
    bodyFile.Write(entry.data(), entry.size());
    bodyFile.Close();
  } catch (...) {
  }
}

void SetListThreadObserverForTest(TListThreadObserver observer) {
  std::lock_guard<std::mutex> g(ListThreadObserverMutex());
  ListThreadObserver() = std::move(observer);
}

void SetListBatchObserverForTest(TListBatchObserver observer) {
  std::lock_guard<std::mutex> g(g_batchObserverMutex);
  g_batchObserver = std::move(observer);
}
