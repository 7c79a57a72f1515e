// The distribution thread of a list posting and the list's digest files.
//
// The file is divided into: the registry of running threads (start, wait,
// unload), the posting split into text and fields for personal copies, the
// thread itself (construction with the removals and the member snapshot,
// the batch context, the member loop, batches, the rate window and
// personalisation), the member-limit report and the digest.
#include "delivery/lists/ListThread.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/OwnStateFolder.h"
#include "platform/OwnedThread.h"

namespace {

using TL = TSMTPConnectionLayout;
using TLS = TUserSettings::List;

// Global lock 0: unique names, message ids and thread start.
constexpr uint8_t kListThreadStartLock = 0;

constexpr size_t kMaxBatchRecipients = 100;
constexpr int64_t kRateWindowMicros = 60 * 1000000LL;
constexpr int64_t kRateWaitStepMs = 1000;
constexpr size_t kMaxVariableName = 255;

// Raw bytes of the list record read by the distribution: the Part's bytes
// at these offsets (some of them named for their list-server meaning in the
// record's table).
constexpr platform::ByteField kListLocalViaQueue{2454};
constexpr platform::ByteField kListExpandVariables{2457};
constexpr platform::ByteField kListToPerMember{2459};
constexpr platform::ByteField kListDeadTracking{2462};
constexpr platform::ByteField kListPersonalise{2468};

std::string CutText(std::string text, size_t capacity) {
  if (text.size() > capacity) text.resize(capacity);
  return text;
}

// text with its first "%s" replaced by s and its first "%d" by d.
std::string FillListText(std::string text, const std::string& s, int64_t d) {
  if (size_t p = text.find("%s"); p != std::string::npos) text.replace(p, 2, s);
  if (size_t p = text.find("%d"); p != std::string::npos) text.replace(p, 2, std::to_string(d));
  return text;
}

std::string ListAliasOf(TAccountRecordView list) {
  const platform::RecordView view(list.data(), list.size());
  return GetFieldByIndex(TUserSettings::kAliases.Get(view), 0, ';');
}

// ---------------------------------------------------------------------------
// The registry of running distributions

platform::Mutex& ListThreadObserverMutex() {
  static platform::Mutex m;
  return m;
}
TListThreadObserver& ListThreadObserver() {
  static TListThreadObserver o;
  return o;
}

// A start against the unload: no distribution starts once the unload has
// begun waiting.
platform::Mutex g_listThreadsMutex;
// Each distribution is joined soon after it ends; a child after fork
// forgets its parent's.
platform::ThreadGroup g_listThreads;
std::atomic<bool> g_listThreadsUnloaded{false};

std::atomic<uint64_t> g_personalisationWork{0};

platform::Mutex g_batchObserverMutex;
TListBatchObserver g_batchObserver;

// ---------------------------------------------------------------------------
// Personal copies

// A posting split once into its text and its "{{name}}" fields, so that each
// member's copy is one pass over it.
//
// Names are collected from every line that holds "{{" and "}}": the
// trimmed text between a "{{" and the next "}}" (at most 255 bytes), each
// kept once in the order it first appears. A field is "{{" + name + "}}"
// exactly as written, within one line. Where two fields overlap, the name
// collected first wins and the other stays text; a name's own fields are
// taken from the left. A value is put in as it is and never read for
// fields again.
class TPersonalTemplate {
public:
  TPersonalTemplate() = default;
  // The name index points into the names: not copied.
  TPersonalTemplate(const TPersonalTemplate&) = delete;
  TPersonalTemplate& operator=(const TPersonalTemplate&) = delete;

  // Collects the names of content.
  void Collect(std::string_view content) {
    names_.clear();
    ranks_.clear();
    g_personalisationWork += content.size();
    std::unordered_set<std::string> seen;
    for (size_t start = 0; start < content.size();) {
      const size_t end = LineEnd(content, start);
      const std::string_view line = content.substr(start, end - start);
      start = end + 1;
      if (line.find("{{") == std::string_view::npos || line.find("}}") == std::string_view::npos) continue;
      for (size_t at = 0;;) {
        const size_t open = line.find("{{", at);
        if (open == std::string_view::npos) break;
        const size_t close = line.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        std::string name = Trim(line.substr(open + 2, close - open - 2));
        if (name.size() > kMaxVariableName) name.resize(kMaxVariableName);
        at = close + 2;
        if (!name.empty() && seen.insert(name).second) names_.push_back(std::move(name));
      }
    }
    for (size_t i = 0; i < names_.size(); ++i) ranks_.emplace(names_[i], i);
  }

  // The names, each once, in the order they first appear.
  const std::vector<std::string>& Names() const { return names_; }

  // Splits content (the posting, or a member's copy of it) at the fields
  // of the collected names.
  void Split(std::string content) {
    content_ = std::move(content);
    headEnd_ = HeaderBlockEnd(content_);
    fields_.clear();
    lineNames_.clear();
    g_personalisationWork += content_.size();
    if (names_.empty()) return;
    const std::string_view text(content_);
    std::vector<TField> candidates;
    std::map<size_t, size_t> taken;  // begin -> end of the fields kept on the line
    for (size_t start = 0, line = 0; start < text.size(); ++line) {
      const size_t end = LineEnd(text, start);
      const std::string_view row = text.substr(start, end - start);
      candidates.clear();
      // Every "{{" may open a field: its name ends at the next "}}", or one
      // byte later when a third "}" follows (a name may end in "}").
      size_t close = std::string_view::npos;
      for (size_t open = row.find("{{"); open != std::string_view::npos; open = row.find("{{", open + 1)) {
        if (close == std::string_view::npos || close < open + 2) close = row.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        for (size_t stop : {close, close + 1}) {
          if (stop == close + 1 && (stop + 2 > row.size() || row[stop + 1] != '}')) break;
          if (stop - open - 2 > kMaxVariableName) break;
          const auto it = ranks_.find(row.substr(open + 2, stop - open - 2));
          if (it != ranks_.end()) candidates.push_back(TField{start + open, start + stop + 2, it->second, line});
        }
      }
      start = end + 1;
      if (candidates.empty()) continue;
      // The names in their order, each from the left, over what is still free.
      std::sort(candidates.begin(), candidates.end(), [](const TField& a, const TField& b) {
        return a.name != b.name ? a.name < b.name : a.begin < b.begin;
      });
      taken.clear();
      const size_t first = fields_.size();
      for (const TField& f : candidates) {
        auto next = taken.lower_bound(f.begin);
        if (next != taken.end() && next->first < f.end) continue;
        if (next != taken.begin() && std::prev(next)->second > f.begin) continue;
        taken.emplace(f.begin, f.end);
        fields_.push_back(f);
        if (lineNames_.empty() || lineNames_.back().second != f.name || lineNames_.back().first != line)
          lineNames_.emplace_back(line, f.name);
      }
      std::sort(fields_.begin() + std::ptrdiff_t(first), fields_.end(),
                [](const TField& a, const TField& b) { return a.begin < b.begin; });
    }
  }

  // The copy with each field replaced by value(name index), as message
  // data: the posting's own text is in that form already and is copied
  // line by line; a value (which may come from the message) goes in
  // through SMTPDataText, so it cannot make a lone "." line or a bare CR or
  // LF, and in the header block it is folded first (FoldHeaderValue), so it
  // stays within its field. value is asked once per name and line, in the
  // names' order.
  SMTPData Render(const std::function<std::string(size_t)>& value) {
    g_personalisationWork += content_.size();
    SMTPData out;
    values_.resize(names_.size());
    size_t at = 0;
    size_t names = 0;
    size_t line = std::string::npos;
    for (const TField& f : fields_) {
      if (f.line != line) {
        line = f.line;
        while (names < lineNames_.size() && lineNames_[names].first < line) ++names;
        for (; names < lineNames_.size() && lineNames_[names].first == line; ++names)
          values_[lineNames_[names].second] = value(lineNames_[names].second);
      }
      AppendText(out, at, f.begin);
      const std::string& v = values_[f.name];
      out += SMTPDataText(f.begin < headEnd_ ? FoldHeaderValue(v) : v, false);
      at = f.end;
    }
    AppendText(out, at, content_.size());
    return out;
  }

private:
  struct TField {
    size_t begin;  // of "{{"
    size_t end;    // after "}}"
    size_t name;   // index in names_
    size_t line;
  };
  // Appends content_[from, to), text of the posting already in the form of
  // message data: a piece that starts a line of the posting is taken as
  // stuffed already, one that follows a field as text within its line.
  // The offset of the empty line that ends the header block (the end of
  // text when there is none).
  static size_t HeaderBlockEnd(std::string_view text) {
    for (size_t start = 0; start < text.size();) {
      const size_t end = LineEnd(text, start);
      if (end == start || (end == start + 1 && text[start] == '\r')) return start;
      start = end + 1;
    }
    return text.size();
  }

  void AppendText(SMTPData& out, size_t from, size_t to) const {
    const std::string_view text(content_);
    while (from < to) {
      const size_t lf = text.find('\n', from);
      const bool lineEnds = lf < to;
      size_t end = lineEnds ? lf : to;
      if (lineEnds && end > from && text[end - 1] == '\r') --end;
      const std::string_view piece = text.substr(from, end - from);
      if (from == 0 || text[from - 1] == '\n')
        out.AddStuffedText(piece);
      else
        out += SMTPDataText(piece, false);
      if (!lineEnds) break;
      out.EndLine();
      from = lf + 1;
    }
  }

  // The end of the line at start: its LF, or the end of the text.
  static size_t LineEnd(std::string_view text, size_t start) {
    const size_t lf = text.find('\n', start);
    return lf == std::string_view::npos ? text.size() : lf;
  }

  std::vector<std::string> names_;
  std::unordered_map<std::string_view, size_t> ranks_;  // into names_
  std::string content_;
  size_t headEnd_ = 0;  // where the header block of content_ ends
  std::vector<TField> fields_;                         // by position
  std::vector<std::pair<size_t, size_t>> lineNames_;   // (line, name) of the kept fields, names in order
  std::vector<std::string> values_;
};

// ---------------------------------------------------------------------------
// The thread

class TListThread {
public:
  explicit TListThread(const TListThreadStart& start);
  ~TListThread();
  void Execute();
  // Deletes what the constructor made when the thread cannot start.
  void Abandon();
  // A member's copy could be neither queued again nor reported.
  bool KeptWhole() const { return keptWhole_; }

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
  std::string GetMemberVariable(const std::string& name, const std::string& loweredText);

  TUserSettings list_;
  std::string domain_;
  std::string memberArgument_;
  std::string poster_;
  std::string posterBare_;  // the poster's bare address, lower case
  TMessageFilePath messageFile_;
  std::string messageId_;
  int32_t nestingDepth_ = 0;
  bool spam_ = false;
  bool personalise_ = false;
  uint8_t source_ = 0;
  std::string removalTarget_;
  uint8_t defaultFlags_ = 0;

  std::unique_ptr<TSMTPConnection> batch_;
  std::string variableText_;
  std::vector<std::string> variableNames_;
  TPersonalTemplate template_;
  TMessageFilePath templateFile_;  // the message file template_ was split from
  bool flush_ = false;
  bool keptWhole_ = false;
  int32_t remoteCount_ = 0;
  int64_t windowEnd_ = 0;
};

TListThread::TListThread(const TListThreadStart& start)
    : list_(start.list),
      domain_(CutText(start.domain, 255)),
      memberArgument_(CutText(start.memberArgument, 255)),
      poster_(CutText(start.poster, 255)),
      posterBare_(LowerCase(ExtractEmailAddress(poster_, true))),
      messageFile_(start.messageFile),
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
  if (ListByte(kListDeadTracking) != 0)
    removalTarget_ = source_ == 5 ? GetListDeadAddressesPath(domain_, aliases) : memberFile;
}

TListThread::~TListThread() = default;

void TListThread::Abandon() {
  if (source_ != 5 && !memberArgument_.empty()) DeleteFileByName(memberArgument_, false);
  TMessageFileWriter::DeleteWorkingCopy(messageFile_);
}

void TListThread::ResetRateWindow() {
  remoteCount_ = 0;
  windowEnd_ = platform::MonotonicMicros() + kRateWindowMicros;
}

void TListThread::PrepareListBatchContext() {
  TSMTPConnection& c = *batch_;
  const platform::RecordView view = View();
  std::string sender;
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
  // A member its batch did not reach is settled by the walk: queued again
  // with a copy of the posting (its try counted), or reported.
  c.undeliveredOwner = TUndeliveredOwner::Maker;
  c.Set(TL::kQueueTries, uint8_t(0));
  c.Set(TL::kMessageId, CutText(GenerateMessageID(), 31));
  c.Set(TL::kOriginalMessageId, CutText(messageId_, 31));
  c.Set(TL::kSenderAccountLoaded, true);
  c.Set(TL::kSenderDomainLocal, true);
  c.SetSenderAccount(view);
  const int64_t size = ReadableFileSize(messageFile_);
  c.Set(TL::kMessageSize, int32_t(size < 0 ? 0 : size > INT32_MAX ? INT32_MAX : size));
}

void TListThread::AddMemberToBatch(const std::string& line) {
  flush_ = false;
  if (line.empty()) return;
  TSMTPConnection& c = *batch_;
  const platform::RecordView view = View();
  std::string address = LowerCase(ExtractEmailAddress(line, true));
  if (!TLS::kSenderReceivesOwn.Get(view) && address == posterBare_) return;
  if (ListByte(kListLocalViaQueue) != 0 && IsLocalDomain(address))
    address = "@" + GetLocalServerHost() + ":" + address;
  c.recipients += "<" + address + ">;";
  c.Set(TL::kRecipientCount, uint16_t(c.Get(TL::kRecipientCount) + 1));
  if (ListByte(kListToPerMember) != 0) {
    flush_ = true;
    const std::string value = HasSpecialChars(line, 0) ? EncodeHeaderWord(line, "utf-8", mteQuotedPrintable) : line;
    EditMessageFileCopy(messageFile_,
                        [&](std::string& path) { return SetMessageHeader(path, "To: ", value, true, false); });
    c.Set(TL::kMessageFile, messageFile_);
  }
  if (personalise_) {
    flush_ = true;
    PersonalizeMessageFile();
  }
  const int32_t limit = TLS::kMembersPerMinute.Get(view);
  // A source route goes out through the queue: it counts as remote.
  if (limit != 0 && (address[0] == '@' || !IsLocalDomain(address))) {
    ++remoteCount_;
    if (remoteCount_ >= limit) flush_ = true;
  }
}

void TListThread::SendListBatch(bool last) {
  TSMTPConnection& c = *batch_;
  const size_t count = c.Get(TL::kRecipientCount);
  if (count != kMaxBatchRecipients && !flush_ && !last) return;
  const platform::RecordView view = View();
  const TMessageFilePath path = c.Get(TL::kMessageFile);
  const bool personal = path != messageFile_;
  // A batch without recipients goes nowhere.
  if (count != 0) {
    // The posting's text is expanded for the batch, never run or included:
    // it comes from outside.
    const bool expanded =
        ListByte(kListExpandVariables) != 0 && ExpandMessageFileVariables(c, path.Beside(".tmp"), false);
    {
      TListBatchObserver observer;
      {
        std::lock_guard<platform::Mutex> g(g_batchObserverMutex);
        observer = g_batchObserver;
      }
      if (observer) observer(c);
    }
    // The batch context has an owner, so the walk settles each member it
    // does not reach (queued again or reported). A member it could do
    // neither for keeps the posting whole where its owner holds it, so a
    // later try sends it again.
    static_cast<void>(ProcessRecipients(c, false, true, ListAddress(), false));  // settled by: the walk
    if (c.keptWhole) keptWhole_ = true;
    c.keptWhole = false;
    if (personal) {
      // The personal copy and its unexpanded form both go.
      TMessageFileWriter::DeleteWorkingCopy(path);
      if (expanded) TMessageFileWriter::DeleteWorkingCopy(path.Beside(".tmp"));
    } else if (expanded) {
      TMessageFileWriter::MoveOver(path.Beside(".tmp"), path);
    }
  } else if (personal) {
    TMessageFileWriter::DeleteWorkingCopy(path);
  }
  const int32_t limit = TLS::kMembersPerMinute.Get(view);
  if (limit != 0 && remoteCount_ >= limit) {
    while (platform::MonotonicMicros() < windowEnd_) platform::SleepMs(kRateWaitStepMs);
    ResetRateWindow();
  }
  PrepareListBatchContext();
}

void TListThread::CollectTemplateVariables() {
  variableNames_.clear();
  std::string content;
  if (!TryLoadReadableFile(messageFile_, content)) return;
  template_.Collect(content);
  variableNames_ = template_.Names();
}

std::string TListThread::GetMemberVariable(const std::string& name, const std::string& loweredText) {
  // A name from the posting is expanded as text only: no file is included
  // and no program run.
  if (name.find("%%") != std::string::npos) return ExpandSystemVariables(batch_.get(), name, true, false);
  const std::string key = "&" + LowerCase(name) + "=";
  const size_t at = loweredText.find(key);
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size();
  const size_t end = variableText_.find('&', start);
  return UrlDecodeText(variableText_.substr(start, end == std::string::npos ? std::string::npos : end - start),
                       false);
}

bool TListThread::PersonalizeMessageFile() {
  // With "To:" per member each member's file differs in that header (which
  // may hold fields too): it is split again; otherwise once per posting.
  if (templateFile_.Empty() || templateFile_ != messageFile_ || ListByte(kListToPerMember) != 0) {
    std::string content;
    if (!TryLoadReadableFile(messageFile_, content)) return false;
    template_.Split(std::move(content));
    templateFile_ = messageFile_;
  }
  // A member's plain variables are the same on every line; a system
  // variable is expanded again on each line, as a line's names always were.
  const std::string lowered = LowerCase(variableText_);
  const std::vector<std::string>& names = template_.Names();
  std::vector<std::string> plain(names.size());
  std::vector<bool> known(names.size(), false);
  const SMTPData out = template_.Render([&](size_t id) -> std::string {
    const std::string& name = names[id];
    if (name.find("%%") != std::string::npos) return GetMemberVariable(name, lowered);
    if (!known[id]) {
      plain[id] = GetMemberVariable(name, lowered);
      known[id] = true;
    }
    return plain[id];
  });
  TMessageFileWriter file;
  if (!file.CreateUnique(ServerSettings().Get(kSettingsTempDir), ".tmp")) return false;
  if (!file.Append(out) || !file.Close()) {
    file.Discard();
    return false;
  }
  batch_->Set(TL::kMessageFile, file.Name());
  return true;
}

void TListThread::Execute() {
  // Work begins once the creator has left lock 0.
  { TGlobalLockGuard start(kListThreadStartLock); }
  // One record of the matches stopped at their own bound for the posting's
  // distribution, every batch and member.
  TMatchBoundScope matchBounds(true);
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
    personalise_ = members.personalise;

    size_t count = members.members.size();
    const int32_t maximum = TLS::kMaxMembers.Get(view);
    if (maximum > 0 && size_t(maximum) < count) {
      count = size_t(maximum);
      SendListMembersLimitReport(list_.bytes, domain_, nullptr);
    }
    for (size_t i = 0; i < count; ++i) {
      std::string line = std::move(members.members[i]);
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
      batch_->Set(TL::kMessageFile, TMessageFilePath());
      ResetConnection(*batch_, false);
    }
  } catch (...) {
  }
  batch_.reset();
  TMessageFileWriter::DeleteWorkingCopy(messageFile_);
}

void RunListThread(TListThread* body) {
  std::unique_ptr<TListThread> thread(body);
  try {
    thread->Execute();
  } catch (...) {
  }
}

// Library unload (or process exit): the running distributions end first.
struct TListThreadLifetime {
  ~TListThreadLifetime() {
    g_listThreadsUnloaded.store(true);
    try {
      WaitForListThreads();
    } catch (...) {
    }
  }
};
TListThreadLifetime g_listThreadLifetime;

void HookWaitForListThreads() { WaitForListThreads(); }

void InstallListThreadHooks(TNeighbourHooks& hooks) { hooks.WaitForListThreads = HookWaitForListThreads; }

const bool kListThreadHooksInstalled = AddNeighbourHooksInstaller(InstallListThreadHooks);

// Tells the test's observer, if one is set, of a distribution starting.
void TellListThreadObserver(const TListThreadStart& start) {
  TListThreadObserver observer;
  {
    std::lock_guard<platform::Mutex> g(ListThreadObserverMutex());
    observer = ListThreadObserver();
  }
  if (observer) observer(start);
}

}  // namespace

void StartListThread(const TListThreadStart& start) {
  TellListThreadObserver(start);
  try {
    TGlobalLockGuard lock(kListThreadStartLock);
    auto thread = std::make_unique<TListThread>(start);
    std::lock_guard<platform::Mutex> g(g_listThreadsMutex);
    if (g_listThreadsUnloaded.load()) {
      thread->Abandon();
      return;
    }
    TListThread* body = thread.release();
    bool started = false;
    try {
      started = g_listThreads.Start([body] { RunListThread(body); });
    } catch (...) {
    }
    if (!started) {
      body->Abandon();
      delete body;
    }
  } catch (...) {
  }
}

bool RunListDistribution(const TListThreadStart& start) {
  TellListThreadObserver(start);
  try {
    TListThread body(start);
    body.Execute();
    return !body.KeptWhole();
  } catch (...) {
  }
  return true;
}

void WaitForListThreads() { g_listThreads.JoinAll(); }

size_t RunningListThreads() { return g_listThreads.Running(); }

uint64_t ListPersonalisationWorkForTest() { return g_personalisationWork.load(); }

void SendListMembersLimitReport(TAccountRecordView list, const std::string& domain, TSMTPConnection* context) {
  try {
    const platform::RecordView view(list.data(), list.size());
    const std::string text = FillListText(GetMessageText(TMessageText::lsMaxMembers),
                                          ListAliasOf(list) + "@" + domain, TLS::kMaxMembers.Get(view));
    const std::string from = ConfigText(74) + " <" + ConfigText(73) + "@" + domain + ">";
    SendSystemMessage(context, from, TLS::kModerator.Get(view), CutText(text, 255), text, false, 0, false);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// The digest

namespace {

// A header of the message file, decoded, on one line.
std::string DigestHeader(const platform::ReadOnlyPath& file, const char* name) {
  std::string value = DecodeHeaderWords(GetHeaderField(file, name, hfmFirst, "", ""), hdmUtf8, true);
  for (char& ch : value)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return value;
}

// Lines ended by LF (a last line without one counts too).
size_t CountDigestLines(const std::string& text) {
  size_t n = 0;
  for (char ch : text)
    if (ch == '\n') ++n;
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
    if (got < sizeof buffer) return true;
  }
}

platform::Mutex& DigestStepMutex() {
  static platform::Mutex m;
  return m;
}
TListDigestStepHook& DigestStepHook() {
  static TListDigestStepHook hook;
  return hook;
}

// Whether the entry goes on to file step n (tests may stop it there).
bool DigestStep(int n) {
  TListDigestStepHook hook;
  {
    std::lock_guard<platform::Mutex> g(DigestStepMutex());
    hook = DigestStepHook();
  }
  return !hook || hook(n);
}

// The day's journal while an entry is written: the sizes of the index and
// the body file before the entry and after it, "I0 B0 I1 B1" CR LF.
struct TDigestJournal {
  int64_t indexBefore = 0, bodyBefore = 0, indexAfter = 0, bodyAfter = 0;
};

std::string DigestJournalText(const TDigestJournal& j) {
  return std::to_string(j.indexBefore) + " " + std::to_string(j.bodyBefore) + " " + std::to_string(j.indexAfter) +
         " " + std::to_string(j.bodyAfter) + "\r\n";
}

bool ParseDigestJournal(const std::string& text, TDigestJournal& j) {
  long long v[4];
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  j = TDigestJournal{v[0], v[1], v[2], v[3]};
  return j.indexBefore >= 0 && j.bodyBefore >= 0 && j.indexAfter > j.indexBefore && j.bodyAfter > j.bodyBefore;
}

// Puts the index and the body back in step after an entry that did not
// end (a process killed, a write that failed), under the index lock: an
// entry whose body text and index line are both whole stays; otherwise
// both files are cut back to where the entry began. The journal goes once
// the files are in step. False when they could not be put in step.
bool RepairDigest(platform::File& index, platform::File& body, const std::string& journal) {
  platform::FileInfo info;
  if (platform::GetEntryInfo(journal, false, info) != 0) return true;
  // Only a journal this process's account wrote, that no one else may
  // write, is acted on; any other is left as it is, as if it were none.
  platform::OwnStateFile own = platform::OwnStateFile::None();
  if (const int e = platform::OwnStateFile::Open(journal, false, own)) {
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM",
                    journal + " is left alone: " + (e == EPERM ? "it is not this account's own file" : "it cannot be read") + ".");
    return true;
  }
  std::string text;
  TDigestJournal j;
  if (own.ReadAll(text, 256) == 0 && ParseDigestJournal(text, j)) {
    int64_t indexSize = 0, bodySize = 0;
    if (index.Size(indexSize) != 0 || body.Size(bodySize) != 0) return false;
    if (indexSize != j.indexAfter || bodySize != j.bodyAfter) {
      if (indexSize > j.indexBefore && (index.Truncate(j.indexBefore) != 0 || index.Sync() != 0)) return false;
      if (bodySize > j.bodyBefore && (body.Truncate(j.bodyBefore) != 0 || body.Sync() != 0)) return false;
    }
  }
  return platform::DeleteFile(journal, false) == 0;
}

}  // namespace

THandOn AddMessageToListDigest(TSMTPConnection& context, TAccountRecordView list, const std::string& domain) {
  try {
    const platform::DateParts today = platform::DecodeDateTime(platform::NowLocal());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", today.year % 10000, today.month % 100, today.day % 100);
    const std::string folder = ServerSettings().Get(kSettingsMailDir) + domain + "\\" + ListAliasOf(list) + "\\";
    ForceDirectoriesByName(folder, false);

    const TMessageFilePath file = context.Get(TL::kMessageFile);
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
      return false;
    if (platform::LockFile(index, true) != 0) return false;
    platform::File bodyFile;
    if (bodyFile.Open(folder + date + ".tmp", false, platform::FileAccess::ReadWrite,
                      platform::FileCreate::OpenOrCreate) != 0)
      return false;
    // An entry that an earlier writer left unfinished is undone (or kept
    // when it was whole) before this one is numbered.
    const std::string journal = folder + date + ".jnl";
    if (!RepairDigest(index, bodyFile, journal)) return false;

    std::string lines;
    if (!ReadDigestIndex(index, lines)) return false;
    // A last line without its end gets one first, so the new line is a line
    // of its own.
    std::string line = (!lines.empty() && lines.back() != '\n') ? "\r\n" : "";
    line += subject + " [" + from + "]\r\n";
    const size_t number = CountDigestLines(lines) + 1;

    const std::string delimiter = GetMessageText(TMessageText::clsMessageDelimiter);
    std::string entry = delimiter + "\r\n" +
                        FillListText(GetMessageText(TMessageText::clsMessageItem), "", int64_t(number)) + "\r\n" +
                        delimiter + "\r\n\r\n" + "From: " + from + "\r\n" + "To: " + to + "\r\n";
    if (!replyTo.empty()) entry += "Reply-To: " + replyTo + "\r\n";
    entry += "Subject: " + subject + "\r\n\r\n" + body + "\r\n";

    // The body entry is whole on the disk before its index line is
    // written, and the journal says where both files stood, so a process
    // killed at any step leaves nothing the next entry cannot put right.
    int64_t bodySize = 0;
    if (bodyFile.Size(bodySize) != 0) return false;
    const TDigestJournal j{int64_t(lines.size()), bodySize, int64_t(lines.size() + line.size()),
                           bodySize + int64_t(entry.size())};
    if (!DigestStep(1) || platform::ReplaceFile(journal, false, DigestJournalText(j)) != 0) return false;
    if (!DigestStep(2)) return false;
    bool ok = bodyFile.Seek(bodySize) == 0 && bodyFile.Write(entry.data(), entry.size()) == 0;
    if (ok && !DigestStep(3)) return false;
    ok = ok && bodyFile.Sync() == 0;
    if (ok && !DigestStep(4)) return false;
    ok = ok && index.Seek(int64_t(lines.size())) == 0 && index.Write(line.data(), line.size()) == 0;
    if (ok && !DigestStep(5)) return false;
    ok = ok && index.Sync() == 0;
    if (!ok) {
      // The entry counts as not added, so it goes whole, even when all of
      // it reached the files: added again later, it is there once.
      if (index.Truncate(j.indexBefore) == 0 && index.Sync() == 0 && bodyFile.Truncate(j.bodyBefore) == 0 &&
          bodyFile.Sync() == 0)
        platform::DeleteFile(journal, false);
      return false;
    }
    // From here the entry is whole: a journal left behind keeps it.
    if (DigestStep(6)) platform::DeleteFile(journal, false);
    return true;
  } catch (...) {
    return false;
  }
}

void SetListDigestStepHookForTest(TListDigestStepHook hook) {
  std::lock_guard<platform::Mutex> g(DigestStepMutex());
  DigestStepHook() = std::move(hook);
}

void SetListThreadObserverForTest(TListThreadObserver observer) {
  std::lock_guard<platform::Mutex> g(ListThreadObserverMutex());
  ListThreadObserver() = std::move(observer);
}

void SetListBatchObserverForTest(TListBatchObserver observer) {
  std::lock_guard<platform::Mutex> g(g_batchObserverMutex);
  g_batchObserver = std::move(observer);
}
