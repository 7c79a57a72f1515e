// The content-filter stage: the server-wide list (an immutable snapshot)
// and the actions of a matching filter in their fixed order. The actions
// that change the message file or deliver reach delivery through the core's
// hook table.
#include "filtering/content/ContentFilterStage.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MatchBounds.h"
#include "core/MessageTextValues.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/ArchiveUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

using SL = TSMTPConnectionLayout;

constexpr size_t kReplyMax = 255;
constexpr size_t kProgramTextMax = 255;

platform::Mutex g_listMutex;
std::shared_ptr<const TContentFilters>& ListSlot() {
  static std::shared_ptr<const TContentFilters> list = std::make_shared<const TContentFilters>();
  return list;
}

platform::RecordSpan StageRec(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }

std::string StageExpand(uint8_t* context, const std::string& text) {
  return context ? NeighbourHooks().ExpandContextVariables(context, text) : text;
}

void DeliverStageCopy(uint8_t* context, const std::string& list, bool direct) {
  const std::string recipients = context ? NeighbourHooks().ExpandContextRecipients(context, list, false) : list;
  // The copy's recipients it does not reach are settled by the copy; one
  // that cannot be settled keeps this message whole.
  if (!Trim(recipients).empty())
    static_cast<void>(NeighbourHooks().DeliverContextCopy(context, recipients, direct));  // settled by: the made message
}

void LogSkipped(const std::string& what, const std::string& name) {
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", "Content filter: " + what + " outside its folder skipped: " +
                                                           name.substr(0, 200));
}

// "\" and "/" as one separator, "." and ".." resolved; the result starts
// with "/" for an absolute input. Empty when ".." climbs above the root.
std::string NormalisePath(const std::string& path, bool& ok) {
  ok = true;
  std::vector<std::string> parts;
  std::string part;
  const bool absolute = !path.empty() && (path[0] == '\\' || path[0] == '/');
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.empty()) ok = false;
      else parts.pop_back();
    } else {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path) {
    if (c == '\\' || c == '/') flush();
    else part += c;
  }
  flush();
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string WithConfigBase(const std::string& path) {
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return path;
  std::string base = GetConfigDir();
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  return base + path;
}

// The header name of an edit line: up to and including the first ":", one
// blank appended.
std::string EditHeaderName(const std::string& text, std::string& rest) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    rest.clear();
    return text + ": ";
  }
  rest = text.substr(colon + 1);
  return text.substr(0, colon + 1) + " ";
}

bool Has8Bit(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 128) return true;
  return false;
}

}  // namespace

// ---- The list ----

void SetServerContentFilters(TContentFilters filters) {
  auto next = std::make_shared<const TContentFilters>(std::move(filters));
  std::lock_guard<platform::Mutex> lock(g_listMutex);
  ListSlot() = std::move(next);
}

bool LoadServerContentFilters(const std::string& fileName) {
  TContentFilters filters;
  const bool any = LoadContentFilters(fileName, filters);
  SetServerContentFilters(any ? std::move(filters) : TContentFilters());
  return any;
}

std::shared_ptr<const TContentFilters> ServerContentFilters() {
  std::lock_guard<platform::Mutex> lock(g_listMutex);
  return ListSlot();
}

// ---- Paths made from message data ----

std::string ContainedFilterPath(const std::string& rawText, const std::string& expanded) {
  size_t cut = std::min(rawText.find("%%"), rawText.find('"'));
  if (cut == std::string::npos) cut = rawText.size();
  const std::string prefix = rawText.substr(0, cut);
  const size_t sep = prefix.find_last_of("\\/");
  const std::string baseText = sep == std::string::npos ? std::string() : prefix.substr(0, sep + 1);
  bool okBase = true, okPath = true;
  const std::string base = NormalisePath(WithConfigBase(baseText), okBase);
  const std::string path = NormalisePath(WithConfigBase(expanded), okPath);
  // A drive prefix has no meaning here.
  const bool drive = expanded.size() >= 2 && expanded[1] == ':';
  if (!okBase || !okPath || drive) return "";
  if (path == base) return path;
  const std::string baseDir = base == "/" ? base : base + "/";
  if (path.compare(0, baseDir.size(), baseDir) != 0) return "";
  return path;
}

// ---- Actions ----

void EditMessageHeaders(uint8_t* context, const std::string& editText, bool firstEdit) {
  if (!context) return;
  TNeighbourHooks& h = NeighbourHooks();
  // Later edits delete the copy the edit before made; while no copy was
  // made the file is still the caller's, kept unless firstEdit said so.
  bool deleteOld = firstEdit;
  const std::string text = editText + "\n";
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start)) {
    const std::string line = Trim(std::string_view(text).substr(start, lf - start));
    if (line.empty()) continue;
    const char op = line[0];
    std::string rest;
    const std::string name = EditHeaderName(line.substr(1), rest);
    if (op == '0') {
      std::string value = StageExpand(context, Trim(rest));
      if (Has8Bit(value)) value = EncodeHeaderWord(value, "utf-8", mteQuotedPrintable);
      bool found = false;
      ReadHeaderField(SL::kMessageFile.Get(StageRec(context)), name, found, hfmFirst, "", "");
      if (h.EditContextHeaderField(context, found ? 0 : 1, name, value, deleteOld)) deleteOld = true;
    } else if (op == '1') {
      if (h.EditContextHeaderField(context, name.find('*') != std::string::npos ? 3 : 2, name, "", deleteOld))
        deleteOld = true;
    }
  }
}

bool AppendFilterTextToFile(uint8_t* context, const std::string& fileName, const std::string& text, bool rewrite) {
  const std::string expanded = ExpandDateTokens(StageExpand(context, fileName), '"', 0);
  if (Trim(fileName).empty()) return false;
  const std::string path = ContainedFilterPath(fileName, expanded);
  if (path.empty()) {
    LogSkipped("APPENDFILE", expanded);
    return false;
  }
  int64_t oldSize = 0, newCount = 0;
  GetFileSizeOrMissing(path, oldSize, newCount);
  const bool create = newCount != 0 || rewrite;
  platform::File f;
  const platform::FileCreate mode = create ? platform::FileCreate::CreateOrTruncate : platform::FileCreate::OpenOrCreate;
  int rc = f.Open(path, false, platform::FileAccess::Write, mode);  // not a list file: APPENDFILE, contained above
  if (rc != 0 && create) {
    const size_t sep = path.find_last_of('/');
    if (sep != std::string::npos && sep > 0) ForceDirectoriesByName(path.substr(0, sep), false);
    // not a list file: APPENDFILE, contained above.
    rc = f.Open(path, false, platform::FileAccess::Write, mode);
  }
  if (rc != 0) return false;
  int64_t end = 0;
  f.Size(end);
  f.Seek(end);
  const std::string line = StageExpand(context, text) + "\r\n";
  const bool written = f.Write(line.data(), line.size()) == 0;
  f.Close();
  int64_t newSize = 0, missing = 0;
  GetFileSizeOrMissing(path, newSize, missing);
  AdjustFolderSizeForFile(path, newSize - oldSize, newCount);
  return written;
}

bool ExtractAttachmentsToPackage(uint8_t* context, const std::string& folder, bool unpackArchives, bool overwrite) {
  const std::string expanded = StageExpand(context, folder);
  std::string path = ContainedFilterPath(folder, expanded);
  if (Trim(folder).empty() || path.empty()) {
    LogSkipped("EXTRACTTO", expanded);
    return false;
  }
  if (path.back() != '/') path += '/';
  const std::vector<std::string> files = NeighbourHooks().ExtractContextAttachments(context, path, overwrite);
  if (!unpackArchives) return true;
  for (const std::string& file : files) {
    const size_t dot = file.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : LowerCase(file.substr(dot));
    if (ext != ".zip" && ext != ".zek") continue;
    int error = 0;
    // The filter's overwrite bit decides whether an entry replaces a file
    // of the same name; without it the entry takes a new name beside it.
    // Entries land in the folder only.
    if (ExtractArchive(file, path, error, overwrite, "", "", "", true, path, true)) DeleteFileByName(file, false);
  }
  return true;
}

void ApplyFilterDeliveryFlags(uint8_t* context, const TContentFilterActions& a) {
  TNeighbourHooks& h = NeighbourHooks();
  int32_t flags = 0;
  if (a.encrypt) flags |= 1;
  if (a.priority > 0) flags |= 2 | (a.priority << 2);
  if (a.messageFlags > 0) flags |= 0x20 | (a.messageFlags << 6);
  if (flags != 0) h.SetContextRecipientsFlags(context, flags);
  if (a.move) h.SetContextRecipientsFolder(context, a.moveToFolder);
  if (a.copy) h.CopyToContextRecipientsFolder(context, a.copyToFolder);
}

std::string RespondRecipient(uint8_t* context) {
  const platform::RecordSpan rec = StageRec(context);
  const std::string sender = SL::kSender.Get(rec);
  const char* field = "envelope sender";
  std::string text = sender;
  if (sender == "<>") {
    const TMessageFilePath file = SL::kMessageFile.Get(rec);
    field = "Reply-To";
    text = DecodeHeaderWords(GetHeaderFromFile(file, "Reply-To: "), hdmUtf8, true);
    if (Trim(text).empty()) {
      field = "From";
      text = DecodeHeaderWords(GetHeaderFromFile(file, "From: "), hdmUtf8, true);
    }
  }
  // One address parsed from the field, never a list taken from it.
  return MessageValueAddress(text, std::string("Content filter: RESPOND skipped, the ") + field);
}

std::string RespondSubject(uint8_t* context, const std::string& subject) {
  if (!subject.empty()) return subject;
  const std::string s =
      DecodeHeaderWords(GetHeaderFromFile(SL::kMessageFile.Get(StageRec(context)), "Subject: "), hdmUtf8, true);
  if (s.size() >= 3 && SameText(s.substr(0, 3), "re:")) return s;
  return "Re: " + s;
}

bool RunContentFilterActions(uint8_t* context, const TContentFilterItem& filter, bool& rejected,
                             std::string& reply, bool& customReply) {
  TNeighbourHooks& h = NeighbourHooks();
  const TContentFilterActions& a = filter.actions;
  const platform::RecordSpan rec = StageRec(context);
  if (a.deleteMessage) SL::kDiscard.Set(rec, true);
  if (a.spamVerdict > 0) {
    SL::kSpam.Set(rec, true);
    SL::kReasonBits.Set(rec, uint16_t(SL::kReasonBits.Get(rec) | kReasonContentFilter));
    SL::kSpamAction.Set(rec, uint16_t(a.spamVerdict == 2 ? 2 : 1));
  }
  if (a.execute) RunExternalFilterAction(context, a.externalFilterType, a.executeTarget.substr(0, kProgramTextMax));
  if (a.reject) rejected = true;
  if (a.smtpResponse) {
    customReply = true;
    reply = Trim(a.smtpMessage).substr(0, kReplyMax);
  } else {
    customReply = false;
    reply = Trim(filter.title).substr(0, kReplyMax);
  }
  if (a.accept) {
    rejected = false;
    SL::kSpam.Set(rec, false);
    SL::kSpamAction.Set(rec, uint16_t(0));
    SL::kGenuine.Set(rec, true);
  }
  if (a.fixRFC822) h.FixContextLineEnds(context);
  // FORWARD and COPY go to the filter's own list, filled from the message by
  // delivery's one recipient routine (nothing when no item is left).
  if (!a.forwardTo.empty()) DeliverStageCopy(context, a.forwardTo, true);
  if (a.append) AppendFilterTextToFile(context, a.appendFile, a.appendText, a.appendRewrite);
  if (a.sendMessage)
    h.SendContextSystemMessage(context, a.sendFrom, a.sendTo, a.sendSubject, a.sendText, a.sendType, a.sendKind,
                               false);
  // What the answer takes from the message (its sender, its subject) goes
  // in as a value: only the filter's own texts are expanded. A sender field
  // without one single address gets no answer.
  if (a.respond) {
    const std::string to = RespondRecipient(context);
    if (!to.empty())
      h.SendContextSystemMessage(context, a.respondFrom, MarkMessageText(to),
                                 a.respondSubject.empty() ? MarkMessageText(RespondSubject(context, ""))
                                                          : a.respondSubject,
                                 a.respondText, a.respondType, 0, false);
  }
  if (a.header) EditMessageHeaders(context, a.headerEditText, true);
  if (a.headerFooter && (!a.headerFile.empty() || !a.footerFile.empty()))
    h.AddContextHeaderFooter(context, a.headerFile, a.footerFile);
  if (a.extract) ExtractAttachmentsToPackage(context, a.extractTo, a.extractPackage & 1, a.extractPackage & 2);
  if (a.stripAll) h.StripContextAttachments(context);
  if (a.tarpitSender) h.AddTarpitEntry(h.GetContextPeerAddress(context), 'C', 0);
  ApplyFilterDeliveryFlags(context, a);
  if (a.score != 0) {
    const int64_t score = int64_t(SL::kSpamScore.Get(rec)) + a.score;
    SL::kSpamScore.Set(rec, int32_t(std::clamp<int64_t>(score, INT32_MIN, INT32_MAX)));
    SL::kReasonBits.Set(rec, uint16_t(SL::kReasonBits.Get(rec) | kReasonContentFilter));
    SL::kSpamAction.Set(rec, uint16_t(DecideSpamAction(context) & 0x7F));
  }
  if (a.copyMessage) DeliverStageCopy(context, a.copyTo, false);
  if (a.database && !a.sqlText.empty()) RunFilterDatabaseQuery(context, a.sqlText, a.connection, 0);
  return a.continueFilters;
}

bool ApplyContentFilters(uint8_t* context, std::string& reply, bool& customReply, TContentFilterRecord* record) {
  reply.clear();
  customReply = false;
  bool rejected = false;
  const std::shared_ptr<const TContentFilters> list = ServerContentFilters();
  if (list->empty() || !context) return false;
  std::unique_ptr<TContentFilterRecord> own;
  if (!record) {
    own = std::make_unique<TContentFilterRecord>();
    own->useServerFilterList = true;
    record = own.get();
  }
  // The filters whose match stopped at its own bound are logged once for
  // the message (for the stage outside a message's run).
  TMatchBoundScope bounds;
  for (const TContentFilterItem& filter : *list) {
    if (!filter.active) continue;
    // The evaluation may write into its conditions: it works on a copy, the
    // snapshot stays as it is for other stages.
    TContentFilterConditions conditions = filter.conditions;
    const int64_t refusedBefore = MatchRefusals();
    const bool matched = EvaluateFilterConditions(context, conditions, *record);
    // A filter that matched is known, whatever stopped on the way.
    if (!matched && MatchRefusals() != refusedBefore) ReportMatchBoundUsedUp("content filter \"" + filter.title + "\"");
    if (!matched) continue;
    if (!RunContentFilterActions(context, filter, rejected, reply, customReply)) break;
  }
  record->markers.clear();
  record->refusedMarkers.clear();
  if (own) FreeContentFilterRecord(*own);
  return rejected;
}

namespace {

bool HookApplyContentFilters(uint8_t* context, std::string& reply, bool& customReply, TContentFilterRecord* record) {
  return ApplyContentFilters(context, reply, customReply, record);
}

void HookEditMessageHeaders(uint8_t* context, const std::string& edits, bool deleteOld) {
  EditMessageHeaders(context, edits, deleteOld);
}

void InstallContentFilterStage(TNeighbourHooks& hooks) {
  hooks.ApplyContentFilters = HookApplyContentFilters;
  hooks.EditMessageHeaders = HookEditMessageHeaders;
  ContentFilterMarkerSources().serverFilterList = [] { return ServerContentFilters(); };
}

const bool kContentFilterStageInstalled = AddNeighbourHooksInstaller(InstallContentFilterStage);

}  // namespace
