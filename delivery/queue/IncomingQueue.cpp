// The incoming queue: spooling a message with its envelope into the queue
// folder, the process-wide registry of queue workers, the claim of a
// waiting message and its run through the pipeline; with it the two
// routines of the outgoing queue's names (the retry name of a queue file and
// the count of queue files waiting in a folder).
//
// A queued message is name.tmp with its envelope name.dat; a worker claims
// it by taking an exclusive flock on it and renaming it to name.tm$, and
// holds the lock until the file is gone. A ".tm$" whose lock is free was
// left by a worker that died: a claim takes it again. A spooler holds its
// envelope locked until the message is in; a claim that reads the folder
// removes what a dead spooler left (see the clean-up below).
#include "delivery/queue/IncomingQueue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/HeldMessageFiles.h"
#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListThread.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/HeldFolder.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/QueuePathText.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/OwnStateFolder.h"
#include "platform/OwnedThread.h"
#include "platform/PrivateDir.h"
#include "platform/Thread.h"
#include "platform/UnixSocket.h"

namespace {

// Where the folder part of a system path ends (after its last separator).
size_t FolderPartEnd(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? 0 : sep + 1;
}

}  // namespace

void SetQueueFileSchedule(std::string& name, int32_t attempt, bool keepFolder, platform::TDateTime when) {
  platform::TDosDateTime stamp = platform::NowDos();
  if (const platform::TDosDateTime due = platform::DateTimeToDos(when); due != 0) stamp = due;
  const size_t split = FolderPartEnd(name);
  const std::string folder = keepFolder ? name.substr(0, split) : TQueuePathText::Text(GetRetryQueueDir());
  std::string file = name.substr(split);
  // Without a ".", the end of the name stands for it.
  auto firstDot = [&file] {
    const size_t dot = file.find('.');
    return dot == std::string::npos ? file.size() : dot;
  };
  if (const size_t dash = file.find('-'); dash != std::string::npos) {
    const size_t dot = firstDot();
    if (dash < dot) file.erase(dash, dot - dash);
    // A "-" after the first "." removes nothing: there is no text between.
  }
  file.insert(firstDot(), "-" + std::to_string(stamp));
  file.insert(firstDot(), "_" + std::to_string(attempt));
  name = folder + file;
  if (!folder.empty()) ForceDirectoriesByName(folder, false);
}

int32_t CountQueueFiles(const TQueueFolder& folder, bool stopAtFirst) {
  return CountQueueFiles(TQueuePathText::Text(folder), stopAtFirst);
}

int32_t CountQueueFiles(const std::string& folder, bool stopAtFirst) {
  std::vector<platform::DirEntry> entries;
  if (platform::FindFiles(folder + "*.tmp", false, entries) != 0) return 0;
  int32_t count = 0;
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir) continue;
    ++count;
    if (stopAtFirst) break;
  }
  return count;
}


namespace {

using QL = TSMTPConnectionLayout;

}  // namespace

// ---- Spooling

namespace {

constexpr int32_t kSettingQueueWorkers = 458;
constexpr int32_t kSettingSMTPLogMode = 100;
constexpr uint8_t kQueueLock = 1;
constexpr uint16_t kQueueMaxDepth = 32;
// The subfolder where an earlier form of the spool staged a message before
// publishing it; what a crash left there is published or removed by the
// clean-up.
constexpr const char* kSpoolFolderName = "spool";
// The folder where an entry whose tries are used up and that could be
// neither delivered nor reported is held until an administrator releases it.
// Names a clash may take before the spool gives up.
constexpr int kSpoolNameAttempts = 100;

platform::Mutex g_queueMutex;
TQueueLocalDeliveryHandler g_queueHandler;
TIncomingPipelineRunner g_pipelineRunner;
std::function<void()> g_idleHook;

bool EndsWithNoCase(std::string_view name, std::string_view end) {
  return name.size() >= end.size() && platform::NamesEqualIgnoreCase(name.substr(name.size() - end.size()), end);
}

// ---- Names in the queue folder
//
// One rule names every entry the spool writes and every entry the claim and
// the clean-up take: an entry has a system name (8-bit text, as
// MakeUniqueFileStem makes it from the log name tag, the time and a counter)
// and lies in the folder under that name's Linux form, mapped as every
// system name is (Windows-1252 to UTF-8). A listed name is the queue's when
// it has a system form that maps back to it, and that form, after the
// folder's system path, is the path delivery is given. A spool whose name
// the claim would not take fails (the message stays at its source), so no
// tag (one with letters beyond ASCII included) leaves a message no drain
// takes.

// The Linux form of an entry's system name.
std::string QueueLinuxName(std::string_view systemName) { return platform::AnsiToUtf8(systemName); }

// The system name of a listed entry; false when it has none (a name the
// queue never writes).
bool QueueSystemName(std::string_view linuxName, std::string& systemName) {
  return platform::SystemNameOfListedName(linuxName, systemName);
}

bool IsQueueName(std::string_view linuxName) {
  std::string ignored;
  return QueueSystemName(linuxName, ignored);
}

// The Linux stem of a new entry's system stem, when the claim takes the
// names made of it; empty otherwise.
std::string QueueLinuxStem(const std::string& systemStem) {
  const std::string linuxStem = QueueLinuxName(systemStem);
  std::string back;
  if (!QueueSystemName(linuxStem + ".tmp", back) || back != systemStem + ".tmp") return std::string();
  return linuxStem;
}

// The Linux path of a folder (a system path ending in "\"), created 0700
// when missing (the queue holds envelopes with the trusted and
// authenticated flags). Empty when it cannot be made.
std::string MakePrivateFolder(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  std::string linux;
  if (platform::ResolveName(trimmed, false, linux) != 0) return std::string();
  platform::FileInfo info;
  if (platform::GetFileInfo(platform::LinuxPath(linux), info) == 0) return info.isDir ? linux : std::string();
  const size_t cut = trimmed.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) ForceDirectoriesByName(trimmed.substr(0, cut + 1), false);
  const int e = platform::CreatePrivateDir(platform::LinuxPath(linux));
  return e == 0 || e == EEXIST ? linux : std::string();
}

// Puts the message file (source, a system path) into the queue as target
// in one step that never replaces: 0, EEXIST when target is taken, else
// the error; on any failure the message is still at source and nothing of
// it is in the queue. A move within the file system is a rename of the
// flushed file. A copy, and a move across file systems, write a hidden
// ".partial" file in the queue folder, flush it and publish it as target
// by a hard link (the copy routine's way), so the name appears only with the
// whole message; a move then deletes the source. A crash can leave that
// ".partial" (removed by the clean-up) and, in a move across file systems,
// the message both published and at its source.
int PublishQueuedMessage(const std::string& source, const platform::LinuxPath& target, bool move) {
  std::string sourceLx;
  if (int e = platform::ResolveName(source, false, sourceLx)) return e;
  const platform::LinuxPath from(sourceLx);
  int64_t size = 0;
  if (move) {
    platform::File f;
    if (int e = f.Open(from, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) return e;
    if (int e = f.Sync()) return e;
    f.Size(size);
    f.Close();
    const int e = TMessageFileWriter::MoveNoReplace(from, target);
    if (e == 0) {
      // The message left its folder (a mailbox keeps its totals).
      AdjustFolderSizeForFile(source, -size, -1, false);
      return 0;
    }
    if (e != EXDEV) return e;
  }
  if (int e = TMessageFileWriter::CopyNoReplace(from, target)) return e;
  if (move) DeleteFileTracked(source);
  return 0;
}

}  // namespace

namespace {

// An entry put back after a failed delivery: its try byte and the time (Unix
// seconds) before which no drain takes it, kept as its envelope's
// last-write time.
struct TSpoolRetry {
  uint8_t tries = 0;
  int64_t dueSeconds = 0;
  std::string journal;  // the tokens the new entry's journal starts with
};

// Puts the context's try byte to value for the life of the object.
class TQueueTriesScope {
public:
  TQueueTriesScope(TSMTPConnection& c, uint8_t value) : c_(c), saved_(c.Get(QL::kQueueTries)) {
    c_.Set(QL::kQueueTries, value);
  }
  ~TQueueTriesScope() { c_.Set(QL::kQueueTries, saved_); }
  TQueueTriesScope(const TQueueTriesScope&) = delete;
  TQueueTriesScope& operator=(const TQueueTriesScope&) = delete;

private:
  TSMTPConnection& c_;
  uint8_t saved_;
};

// SpoolToIncomingQueue, or with retry an entry put back after a failed
// delivery: its try byte written, due at its time, no nesting-depth drop
// (the message was queued once already) and no worker started (the
// caller is one, or the entry is not due yet).
bool SpoolEntry(TSMTPConnection& context, bool resetAfter, bool move, const TSpoolRetry* retry) {
  if (!retry && context.Get(QL::kDepth) == kQueueMaxDepth) {
    // Loop protection: dropped without a trace.
    if (move) SettleLoopingMessage(context.Get(QL::kMessageFile));
    if (resetAfter) ResetConnection(context, false);
    return false;
  }
  try {
    const std::string folder = TQueuePathText::Text(GetIncomingQueueDir());
    const TMessageFilePath source = context.Get(QL::kMessageFile);
    if (folder.empty() || source.Empty()) return false;
    // Names in the queue folder are used as Linux paths joined to the
    // folder: a name that does not exist yet costs no search of a folder
    // that may hold many thousand files.
    const std::string folderLx = MakePrivateFolder(folder);
    if (folderLx.empty()) return false;
    auto inQueue = [&folderLx](const std::string& name) {
      return platform::LinuxPath(platform::JoinLinuxPath(folderLx, name));
    };
    // A new entry has no tries, whatever the context carries from an entry
    // it was delivered from.
    TQueueTriesScope tries(context, retry ? retry->tries : uint8_t(0));
    // The envelope is created new (O_EXCL) and held locked until the
    // message is published or the spool has given up: a clean-up takes only
    // envelopes whose lock is free. A clash with another spooler, in this
    // process or another, draws a new name instead of replacing.
    std::string stem;
    platform::File envelope;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kSpoolNameAttempts) return false;
      // A name the claim would not take is never written.
      stem = QueueLinuxStem(MakeUniqueFileStem(""));
      if (stem.empty()) return false;
      // not into a queue: the entry's envelope (its own writer), no message data
      const int written = WriteIncomingEnvelopeLocked(context, inQueue(stem + ".dat"), envelope);
      if (written != 0 && written != EEXIST && written != ESTALE) return false;
      if (written != 0) continue;
      // What is already done below its recipients (a token cut short by a
      // full disk counts for nothing: at worst a target gets it again).
      if (retry && !retry->journal.empty()) envelope.Write(retry->journal.data(), retry->journal.size());
      // Due at its time before any drain can see it (a time that cannot be
      // set makes it due at once: one try more).
      if (retry) envelope.SetModifyTime(retry->dueSeconds);
      // The message goes in by one step that never replaces; a name taken
      // by a message without this envelope draws a new name.
      const int published = PublishQueuedMessage(TQueuePathText::Text(source), inQueue(stem + ".tmp"), move);
      if (published == 0) break;
      TQueueEntryFiles unpublished;
      unpublished.AdoptEnvelope(std::move(envelope), inQueue(stem + ".dat"));
      SettleEnvelopeWithoutMessage(unpublished);
      if (published != EEXIST) return false;
    }
    envelope.Close();
  } catch (...) {
    return false;
  }
  if (!retry) StartIncomingQueueThread();
  if (resetAfter) ResetConnection(context, false);
  return true;
}

}  // namespace

THandOn SpoolToIncomingQueue(TSMTPConnection& context, bool resetAfter, bool move) {
  return SpoolEntry(context, resetAfter, move, nullptr);
}

void SetQueueLocalDeliveryForTest(TQueueLocalDeliveryHandler handler) {
  std::lock_guard<platform::Mutex> g(g_queueMutex);
  g_queueHandler = std::move(handler);
}

namespace {

// The most recipients one queue entry carries: the context's count is 16
// bits wide.
constexpr size_t kQueueEntryMaxRecipients = 65535;

// The list in parts of at most kQueueEntryMaxRecipients items each, cut only
// at a ";": an address is never split.
std::vector<std::string> SplitQueueRecipientList(const std::string& recipients) {
  std::vector<std::string> parts(1);
  size_t items = 0;
  for (size_t start = 0; start < recipients.size();) {
    size_t end = recipients.find(';', start);
    end = end == std::string::npos ? recipients.size() : end + 1;
    if (items == kQueueEntryMaxRecipients) {
      parts.emplace_back();
      items = 0;
    }
    parts.back().append(recipients, start, end - start);
    ++items;
    start = end;
  }
  return parts;
}

// Spools the context with its nesting depth raised by one for the spool.
THandOn SpoolOneDeeper(TSMTPConnection& spooled, bool resetAfter, bool move) {
  const uint16_t depth = spooled.Get(QL::kDepth);
  const uint16_t raised = uint16_t(depth + 1);
  spooled.Set(QL::kDepth, raised);
  const THandOn spooledOk = SpoolToIncomingQueue(spooled, resetAfter, move);
  // A reset cleared the depth with the other message fields: it stays so.
  if (spooled.Get(QL::kDepth) == raised) spooled.Set(QL::kDepth, depth);
  return spooledOk;
}

}  // namespace

THandOn QueueLocalDelivery(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move) {
  TQueueLocalDeliveryHandler handler;
  {
    std::lock_guard<platform::Mutex> g(g_queueMutex);
    handler = g_queueHandler;
  }
  if (handler) {
    handler(context, resetAfter, recipients, move);
    return true;
  }
  try {
    if (recipients.empty()) return SpoolOneDeeper(context, resetAfter, move);
    // A whole copy of the context, its texts and attributes included, with
    // the new list, whole: a list cut at a length would end inside an
    // address. A list longer than one entry holds goes as several copies;
    // only the last one takes the message file.
    const std::vector<std::string> parts = SplitQueueRecipientList(recipients);
    for (size_t i = 0; i < parts.size(); ++i) {
      TSMTPConnection copy;
      copy.bytes = context.bytes;
      copy.socket = context.socket;
      copy.spareText = context.spareText;
      copy.recipients = context.recipients;
      copy.attributes = context.attributes;
      SetMessageRecipients(copy, parts[i], false);
      const bool last = i + 1 == parts.size();
      if (!SpoolOneDeeper(copy, resetAfter, move && last)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Workers

namespace {

// The running count (g_running) is read and changed under global lock 1
// only; it counts this process's workers (g_runningGeneration: the process
// it was counted in; a child after fork starts again from 0). A start
// against a stop is ordered by g_workersMutex, which is never held while
// lock 1 is entered. The workers are joined soon after they end.
int32_t g_running = 0;
uint64_t g_runningGeneration = 0;
platform::Mutex g_workersMutex;
platform::ThreadGroup g_workers;
// Non-zero while workers are being stopped; no worker starts meanwhile and
// the running ones end after their current message.
std::atomic<int> g_stopping{0};
std::atomic<bool> g_unloaded{false};

// The claim's listing of the queue folder, kept between claims (under lock
// 1): a claim reads the folder only when the listing is used up.
struct TClaimListing {
  std::string folder;  // Linux path
  std::vector<std::string> names;
  size_t next = 0;
};
TClaimListing g_listing;

// Entries put back into the queue that no claim of this process takes
// before their time (Unix seconds), by Linux path of the stem (under lock
// 1). An entry with a try count also carries its time in its envelope, for
// other processes; one kept whole without a count is held back here only,
// so a drain does not take it again and again.
std::map<std::string, int64_t> g_heldBack;

int64_t NowSeconds() { return platform::WallMicros() / 1000000; }

// A claimed entry: its ".tm$" and ".dat", both held locked until the entry
// is settled or put back (the envelope's lock keeps the clean-up of other
// processes off it, and its name reserved).
struct TQueueClaim {
  std::string message;   // the ".tm$" (system path)
  std::string envelope;  // its ".dat"
  std::string linuxStem;  // folder and stem (Linux path)
  std::string linuxEnvelope;
  TQueueEntryFiles files;
  const std::string& LinuxMessage() const { return files.MessagePath().path; }
  const std::string& LinuxEnvelope() const { return linuxEnvelope; }
};

// ---- Clean-up of what a crash left
//
// A spooler holds its envelope (name.dat) locked from its creation until
// the message is published as name.tmp or the spool gave up, so an
// envelope whose lock is free has no living spooler. What a crash can
// leave, and what becomes of it when a claim next reads the folder:
// - an envelope without its message (the spooler died before publishing;
//   the message is still at its source): removed;
// - a hidden ".partial" copy (died while copying, or after publishing and
//   before removing the copy's second name, or a worker died while it
//   rewrote its claimed message): removed;
// - a message in the folder "spool\" of an earlier form of the spool: with
//   its envelope published as name.tmp, without one held (moved into the
//   held folder as name.tmp, logged: its recipients are not known); its
//   ".partial" copies removed; the empty folder removed.
// Entries whose envelope is locked belong to a running spooler and stay.

enum class TQueueEnvelopeOwner { None, Running, Dead };

// Whether a spooler (or a claim) still owns stem's envelope. Dead: the
// envelope exists and its lock is free (now held in entry); None: there is
// no envelope.
TQueueEnvelopeOwner ProbeQueueEnvelope(const std::string& folderLx, const std::string& stem, TQueueEntryFiles& entry) {
  switch (entry.HoldEnvelope(platform::LinuxPath(platform::JoinLinuxPath(folderLx, stem + ".dat")))) {
    case 0:
      return TQueueEnvelopeOwner::Dead;
    case ENOENT:
    case ESTALE:
      return TQueueEnvelopeOwner::None;
    default:
      return TQueueEnvelopeOwner::Running;
  }
}

// The name a hidden copy "." + name + "." + 8 characters + ".partial" is
// made for (the copy routine's temporary name); empty for another form.
std::string TargetOfQueuePartial(const std::string& name) {
  if (name.size() < 10 || name[0] != '.' || !EndsWithNoCase(name, ".partial")) return std::string();
  std::string base = name.substr(1, name.size() - 1 - 8);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return std::string();
  base.resize(dot);
  return base;
}

// Removes the hidden copy name in dirLx, made for stem's message, unless a
// running spooler owns stem.
void RemoveDeadQueuePartial(const std::string& folderLx, const std::string& dirLx, const std::string& name,
                            const std::string& stem) {
  TQueueEntryFiles entry;
  if (!stem.empty() && IsQueueName(stem) &&
      ProbeQueueEnvelope(folderLx, stem, entry) == TQueueEnvelopeOwner::Running)
    return;
  platform::DeleteFile(platform::LinuxPath(platform::JoinLinuxPath(dirLx, name)));
}

// Removes the hidden copy partial (no message of the queue: a worker's new
// content of the claimed message target, not yet in place) unless a living
// claim holds that message.
void RemoveUnclaimedRewrite(const platform::LinuxPath& partial, const platform::LinuxPath& target) {
  TQueueEntryFiles entry;
  const int held = entry.HoldMessage(target);
  if (held == 0 || held == ENOENT || held == ESTALE) platform::DeleteFile(partial);
  entry.Release();
}

bool QueueEntryExists(const std::string& folderLx, const std::string& name) {
  platform::FileInfo info;
  return platform::GetEntryInfo(platform::LinuxPath(platform::JoinLinuxPath(folderLx, name)), info) == 0;
}

void LogSMTP(const std::string& text, uint8_t level);

// A message staged in the spool folder without its envelope: its
// recipients are not known, so it is neither delivered nor removed. It
// moves into the held folder as name.tmp (never replacing a file there),
// logged, where an administrator finds it; when it cannot, it stays where
// it is, logged again at the next clean-up.
void HoldStagedWithoutEnvelope(const std::string& folderLx, const platform::LinuxPath& staged,
                               const std::string& name) {
  const THeldFolder held(folderLx);
  const int e = held.MoveIn(
      name + ".tmp",
      "MDA Message " + name + " staged in " + kSpoolFolderName + " is held: its envelope is missing; held in " +
          held.ForLog() + " without one",
      [&](const platform::LinuxPath& to) { return TMessageFileWriter::MoveNoReplace(staged, to); });
  if (e != 0)
    LogSMTP("MDA Message " + name + " staged in " + kSpoolFolderName +
                " has no envelope and could not be held: " + platform::FileErrorText(e) + "; it stays there",
            1);
}

// The staged messages of the spool folder: published, or held when their
// envelope is missing. The names published are added to published.
void RecoverQueueSpoolFolder(const std::string& folderLx, std::vector<std::string>& published) {
  const std::string spoolLx = platform::JoinLinuxPath(folderLx, kSpoolFolderName);
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(spoolLx), entries, false) != 0) return;
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir) continue;
    // Only the earlier spool wrote here: its copies were made for the stem.
    if (std::string target = TargetOfQueuePartial(e.name); !target.empty()) {
      if (EndsWithNoCase(target, ".tmp")) target.resize(target.size() - 4);
      RemoveDeadQueuePartial(folderLx, spoolLx, e.name, target);
      continue;
    }
    const platform::LinuxPath staged(platform::JoinLinuxPath(spoolLx, e.name));
    TQueueEntryFiles entry;
    switch (IsQueueName(e.name) ? ProbeQueueEnvelope(folderLx, e.name, entry) : TQueueEnvelopeOwner::None) {
      case TQueueEnvelopeOwner::Running:
        break;
      case TQueueEnvelopeOwner::None:
        HoldStagedWithoutEnvelope(folderLx, staged, e.name);
        break;
      case TQueueEnvelopeOwner::Dead: {
        const int moved = TMessageFileWriter::MoveNoReplace(
            staged, platform::LinuxPath(platform::JoinLinuxPath(folderLx, e.name + ".tmp")));
        if (moved == 0) published.push_back(e.name + ".tmp");
        // A message already published under the name: the staged one is a
        // second copy.
        else if (moved == EEXIST) platform::DeleteFile(staged);
        break;
      }
    }
  }
  platform::RemoveDir(platform::LinuxPath(spoolLx));
}

// Cleans the queue folder (Linux path) up after a crash, given its listing;
// the messages it published are added to published.
void CleanUpQueueFolder(const std::string& folderLx, const std::vector<platform::DirEntry>& entries,
                        std::vector<std::string>& published) {
  std::set<std::string> messages;
  std::vector<std::string> envelopes;
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir) {
      if (e.name == kSpoolFolderName) RecoverQueueSpoolFolder(folderLx, published);
      continue;
    }
    if (e.info.isLink) continue;
    // A spool's copies, made for name.tmp, stay while the spooler holds the
    // envelope; a worker's new content of its claimed name.tm$ stays while
    // the claim holds the message.
    std::string target = TargetOfQueuePartial(e.name);
    // The copy routine's own hidden file of a worker's hidden copy (a
    // rewrite copied beside its message) goes with that copy.
    if (const std::string inner = TargetOfQueuePartial(target); EndsWithNoCase(inner, ".tm$")) target = inner;
    if (target.size() > 4 && EndsWithNoCase(target, ".tmp"))
      RemoveDeadQueuePartial(folderLx, folderLx, e.name, target.substr(0, target.size() - 4));
    else if (target.size() > 4 && EndsWithNoCase(target, ".tm$") && IsQueueName(target.substr(0, target.size() - 4)))
      RemoveUnclaimedRewrite(platform::LinuxPath(platform::JoinLinuxPath(folderLx, e.name)),
                             platform::LinuxPath(platform::JoinLinuxPath(folderLx, target)));
    else if (EndsWithNoCase(e.name, ".tmp") || EndsWithNoCase(e.name, ".tm$"))
      messages.insert(UpperCase(e.name.substr(0, e.name.size() - 4)));
    else if (EndsWithNoCase(e.name, ".dat"))
      envelopes.push_back(e.name.substr(0, e.name.size() - 4));
  }
  for (const std::string& name : published) messages.insert(UpperCase(name.substr(0, name.size() - 4)));
  for (const std::string& stem : envelopes) {
    if (messages.count(UpperCase(stem)) || !IsQueueName(stem)) continue;
    // Only an envelope whose lock this clean-up holds: a spooler holds its
    // own until the message is in, a claim until the entry is settled.
    TQueueEntryFiles entry;
    if (ProbeQueueEnvelope(folderLx, stem, entry) != TQueueEnvelopeOwner::Dead) continue;
    // Looked at again under the lock: the listing may be older than a
    // publication, and a claim renames ".tmp" to ".tm$" (so ".tmp" first).
    if (QueueEntryExists(folderLx, stem + ".tmp") || QueueEntryExists(folderLx, stem + ".tm$")) continue;
    SettleEnvelopeWithoutMessage(entry);
  }
}

// Reads the queue folder into the claim's listing (its messages, ".tmp"
// and ".tm$" in any case), cleaning up what a crash left on the way.
void ListQueueFolder(const std::string& folder) {
  // What is due by now is no longer held back (also an entry that went
  // meanwhile).
  const int64_t now = NowSeconds();
  std::erase_if(g_heldBack, [now](const auto& held) { return held.second <= now; });
  g_listing.folder = folder;
  g_listing.names.clear();
  g_listing.next = 0;
  std::vector<platform::DirEntry> entries;
  if (platform::ListDir(platform::LinuxPath(folder), entries) != 0) return;
  std::vector<std::string> published;
  CleanUpQueueFolder(folder, entries, published);
  for (platform::DirEntry& e : entries) {
    if (e.info.isDir || e.info.isLink) continue;
    if (EndsWithNoCase(e.name, ".tmp") || EndsWithNoCase(e.name, ".tm$")) g_listing.names.push_back(std::move(e.name));
  }
  g_listing.names.insert(g_listing.names.end(), published.begin(), published.end());
}

// Under lock 1 (recursive): keeps a message whose envelope is missing or
// cannot be read where it is, logged, and held back in this process for a
// retry interval. It is never delivered as an entry without recipients.
void HoldWithoutEnvelope(const std::string& folderLx, const std::string& name, int error);

// Claims one listed entry: the message's exclusive lock without waiting,
// then its envelope's, then (for a ".tmp") the rename to ".tm$" that never
// replaces. A ".tm$" whose lock is free belonged to a worker that died:
// taken as it is, so a crash can repeat a delivery but never lose one. An
// envelope locked by another (a spooler still publishing, a clean-up
// looking) leaves the entry for a later claim; one missing or unreadable
// holds the message (see HoldWithoutEnvelope).
bool TryClaim(const std::string& folderSys, const std::string& folderLx, const std::string& name,
              TQueueClaim& claim) {
  std::string systemName;
  if (!QueueSystemName(name, systemName)) return false;
  const platform::LinuxPath path(platform::JoinLinuxPath(folderLx, name));
  TQueueEntryFiles files;
  // Processed and removed by another worker between the listing and the
  // lock: ESTALE.
  if (files.HoldMessage(path) != 0) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const int envelope = files.HoldEnvelope(platform::LinuxPath(platform::JoinLinuxPath(folderLx, stem + ".dat")));
  // Locked by another, or replaced meanwhile: not this claim's to judge.
  int unreadable = envelope == EWOULDBLOCK || envelope == ESTALE ? 0 : envelope;
  if (envelope == 0) {
    platform::FileInfo info;
    unreadable = files.Envelope().Info(info);
    if (unreadable == 0 && (info.isDir || info.size <= 0)) unreadable = EIO;
    char byte;
    size_t got = 0;
    if (unreadable == 0 && (unreadable = files.Envelope().Read(&byte, 1, got)) == 0 && got != 1) unreadable = EIO;
  }
  // An envelope a hold moved into the held folder already: the claim
  // takes the message on to it.
  bool heldAlready = false;
  if (unreadable == ENOENT) {
    platform::FileInfo info;
    heldAlready = platform::GetEntryInfo(THeldFolder(folderLx).Named(stem + ".dat"), info) == 0;
  }
  if (unreadable != 0 && !heldAlready) {
    HoldWithoutEnvelope(folderLx, name, unreadable);
    return false;
  }
  if (envelope != 0 && !heldAlready) return false;
  const platform::LinuxPath claimed(platform::JoinLinuxPath(folderLx, stem + ".tm$"));
  if (EndsWithNoCase(name, ".tmp") && files.MoveMessage(claimed) != 0) return false;
  const std::string systemStem = systemName.substr(0, systemName.size() - 4);
  claim.message = folderSys + systemStem + ".tm$";
  claim.envelope = folderSys + systemStem + ".dat";
  claim.linuxStem = platform::JoinLinuxPath(folderLx, stem);
  claim.linuxEnvelope = platform::JoinLinuxPath(folderLx, stem + ".dat");
  claim.files = std::move(files);
  return true;
}

void HoldWithoutEnvelope(const std::string& folderLx, const std::string& name, int error) {
  TGlobalLockGuard lock(kQueueLock);
  const std::string stem = platform::JoinLinuxPath(folderLx, name.substr(0, name.size() - 4));
  const bool known = g_heldBack.count(stem) != 0;
  g_heldBack[stem] = NowSeconds() + std::max<int64_t>(1, QueueRetrySettings().intervalMs / 1000);
  if (!known)
    LogSMTP("MDA Message item " + name + " is held: its envelope " +
                (error == ENOENT ? std::string("is missing") : "cannot be read: " + platform::FileErrorText(error)) +
                ", the message stays in the queue",
            1);
}

// Under lock 1: whether a listed name is held back (see g_heldBack); an
// entry whose time has come is forgotten.
bool IsHeldBack(const std::string& folderLx, const std::string& name) {
  if (g_heldBack.empty() || name.size() < 4) return false;
  const auto it = g_heldBack.find(platform::JoinLinuxPath(folderLx, name.substr(0, name.size() - 4)));
  if (it == g_heldBack.end()) return false;
  if (it->second > NowSeconds()) return true;
  g_heldBack.erase(it);
  return false;
}

enum class TClaimStep { Nothing, Claimed, TryName };

// Under lock 1: while the kept listing of the folder has names left, hands
// the next one out (name) for the caller to try outside the lock. Once it
// is used up (or is of another folder), the folder is read again and its
// names are tried here, under the lock, until one is claimed; Nothing when
// none was.
TClaimStep NextClaimStep(const std::string& folderSys, const std::string& folderLx, TQueueClaim& claim,
                         std::string& name) {
  if (g_listing.folder == folderLx)
    while (g_listing.next < g_listing.names.size()) {
      name = g_listing.names[g_listing.next++];
      if (!IsHeldBack(folderLx, name)) return TClaimStep::TryName;
    }
  ListQueueFolder(folderLx);
  while (g_listing.next < g_listing.names.size()) {
    const std::string& listed = g_listing.names[g_listing.next++];
    if (!IsHeldBack(folderLx, listed) && TryClaim(folderSys, folderLx, listed, claim)) return TClaimStep::Claimed;
  }
  return TClaimStep::Nothing;
}

// The next waiting message, or false. Lock 1 guards the kept listing only:
// a name handed out is tried (open, lock, rename) outside it, where the
// file's own lock decides between claimants, so workers do not queue up
// behind one another's file system calls. The answer false comes only from
// a listing read and tried within one hold of lock 1; a worker (running
// given) leaves the running count in that same hold, so a spool right after
// sees the worker gone and starts a new one (lowered later, the spool could
// leave its message waiting). A worker also finds nothing once the workers
// are being stopped.
bool ClaimIncomingQueueFile(TQueueClaim& claim, int32_t* running) {
  std::string folderSys, folderLx;
  bool resolved = false;
  try {
    folderSys = TQueuePathText::Text(GetIncomingQueueDir());
    resolved = !folderSys.empty() && platform::ResolveName(folderSys, false, folderLx) == 0;
  } catch (...) {
  }
  for (;;) {
    std::string name;
    TClaimStep step = TClaimStep::Nothing;
    {
      TGlobalLockGuard lock(kQueueLock);
      try {
        if (resolved && (!running || g_stopping.load() == 0)) step = NextClaimStep(folderSys, folderLx, claim, name);
      } catch (...) {
        step = TClaimStep::Nothing;
      }
      if (step == TClaimStep::Nothing && running) --*running;
    }
    if (step != TClaimStep::TryName) return step == TClaimStep::Claimed;
    try {
      if (TryClaim(folderSys, folderLx, name, claim)) return true;
    } catch (...) {
    }
  }
}

void LogSMTP(const std::string& text, uint8_t level) {
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", text, level);
}

bool RunPipelineOfWorker(TSMTPConnection& c, TPipelineResult& result) {
  TIncomingPipelineRunner runner;
  {
    std::lock_guard<platform::Mutex> g(g_queueMutex);
    runner = g_pipelineRunner;
  }
  if (runner) return runner(c, result);
  return RunIncomingPipeline(c, result, true, false, false);
}

// The claimed entry back to ".tmp" for a later drain: no claim of this
// process takes it before dueSeconds, and with stamp its envelope carries
// that time for every process. A kill on the way leaves a ".tm$" whose lock
// is free, taken again as one a dead worker left.
void ReleaseClaim(TQueueClaim& claim, int64_t dueSeconds, bool stamp) {
  if (stamp) {
    platform::File envelope;
    if (envelope.Open(platform::LinuxPath(claim.LinuxEnvelope()), platform::FileAccess::Write,
                      platform::FileCreate::OpenExisting) == 0)
      envelope.SetModifyTime(dueSeconds);
  }
  {
    TGlobalLockGuard lock(kQueueLock);
    g_heldBack[claim.linuxStem] = dueSeconds;
  }
  claim.files.MoveMessage(platform::LinuxPath(claim.linuxStem + ".tmp"));
  claim.files.Release();
}

// The copy a run left (a system path) becomes the claimed entry's message
// again; a failure is logged with where the message is.
void PutBackAsClaimed(const std::string& copy, const TQueueClaim& claim) {
  std::string copyLx;
  int e = platform::ResolveName(copy, false, copyLx);
  if (e == 0) {
    e = TMessageFileWriter::MoveNoReplace(platform::LinuxPath(copyLx), platform::LinuxPath(claim.LinuxMessage()));
    if (e == EXDEV) {
      e = TMessageFileWriter::CopyNoReplace(platform::LinuxPath(copyLx), platform::LinuxPath(claim.LinuxMessage()));
      if (e == 0) platform::DeleteFile(platform::LinuxPath(copyLx));
    }
  }
  if (e != 0)
    LogSMTP("MDA Message " + copy + " could not be put back into the queue: " + platform::FileErrorText(e), 1);
}

// An entry put back after a failed try is not taken before its time (its
// envelope's last-write time).
bool IsEntryDue(TQueueClaim& claim, int64_t& dueSeconds) {
  platform::FileInfo info;
  if (claim.files.Envelope().Info(info) != 0) return true;
  dueSeconds = info.mtimeSec;
  return dueSeconds <= NowSeconds();
}

bool IsLocalErrorCode(uint8_t code) {
  return code != kPipelineAccepted && (code < kPipelineSizeLimit || code > kPipelineSpam);
}

// An entry whose filter stages ran on an earlier try: its recipients get
// the message as it is.
void DeliverQueuedRecipients(TSMTPConnection& c, TPipelineResult& result) {
  c.Set(QL::kState, uint8_t(4));
  if (ProcessRecipients(c, true, false, "", true) || !c.keptWhole) return;
  result.code = 1;
  result.reply = IncomingRejectReply(1, "", false, "");
}

// Loads the claimed entry's envelope. Its retry state (the try count, the
// mark that the filter stages already ran, and its journal: what earlier
// tries already handed on, and the tries that kept it whole, which count
// with the others) is honoured only when the envelope is read as the
// library's own file (this account's, no group or other write bit, one
// name): an entry planted by anyone else, or a link to another file, is
// taken as a new message, its stages run, its tries start at 0 and nothing
// counts as done. With journal given, the entry's journal is made there
// (appending to the envelope when it is the queue's own). The answer is
// the error of opening the envelope as the queue's own (ENOENT: it has
// none).
int LoadQueueEnvelope(TSMTPConnection& c, const TQueueClaim& claim, bool log,
                      std::unique_ptr<TEntryJournal>* journal = nullptr) {
  platform::OwnStateFile own = platform::OwnStateFile::None();
  platform::FileInfo info;
  std::string text;
  const int opened = platform::OwnStateFile::Open(platform::LinuxPath(claim.LinuxEnvelope()), true, own);
  if (opened == 0 && own.Handle().Info(info) == 0 && own.ReadAll(text, size_t(std::max<int64_t>(info.size, 0))) == 0) {
    ParseIncomingEnvelope(c, text);
    TEntryJournalState state = ParseEntryJournal(text);
    const uint8_t byte = c.Get(QL::kQueueTries);
    const int count = std::min<int>(QL::kQueueTriesCount, (byte & QL::kQueueTriesCount) + state.keptWholeTries);
    c.Set(QL::kQueueTries, uint8_t((byte & ~QL::kQueueTriesCount) | count));
    if (journal) *journal = std::make_unique<TEntryJournal>(std::move(own), std::move(state));
    return 0;
  }
  if (journal) *journal = std::make_unique<TEntryJournal>(platform::OwnStateFile::None(), TEntryJournalState());
  ReadWriteIncomingEnvelope(c, claim.envelope, true);
  if (c.Get(QL::kQueueTries) == 0) return opened;
  c.Set(QL::kQueueTries, uint8_t(0));
  if (log)
    LogSMTP("MDA Message item " + claim.message.substr(claim.message.find_last_of('\\') + 1) +
                ": its envelope is not the queue's own file, its retry state is ignored",
            1);
  return opened;
}

// ---- Held entries
//
// An entry whose tries are used up while it could be neither delivered nor
// reported is held: its envelope and message move into the folder "held"
// (0700) of the queue folder, as name.dat and name.tmp, where no drain looks.
// The log line naming it is written before anything moves, so no entry is
// held without one. The envelope goes first; a kill before the message
// follows leaves a claimed message without its envelope, whose hold the next
// claim finishes (FinishHeldMove). A release locks the held envelope while it
// moves the pair back (message first), so a claim in between leaves both
// alone.


THeldFolder HeldFolderOf(const TQueueClaim& claim) {
  return THeldFolder(claim.linuxStem.substr(0, claim.linuxStem.find_last_of('/')));
}

std::string StemOf(const TQueueClaim& claim) { return claim.linuxStem.substr(claim.linuxStem.find_last_of('/') + 1); }

// Moves the claimed entry into the held folder; false when it stays (the
// claim is then released as usual).
bool HoldQueueEntry(TQueueClaim& claim) {
  const THeldFolder held = HeldFolderOf(claim);
  const std::string stem = StemOf(claim);
  const std::string item = claim.message.substr(claim.message.find_last_of('\\') + 1);
  // The line goes before the move (the folder's own rule): one cut short
  // before the move waits in the queue and is held again by its next claim.
  const platform::LinuxPath heldEnvelope = held.Named(stem + ".dat");
  if (int e = held.MoveIn(stem + ".dat",
                          "MDA Message item " + item +
                              ": its tries are used up and it could be neither delivered nor reported: held in " +
                              held.ForLog() + " until it is released",
                          [&](const platform::LinuxPath& to) {
                            return TMessageFileWriter::MoveNoReplace(platform::LinuxPath(claim.LinuxEnvelope()), to);
                          });
      e != 0) {
    LogSMTP("MDA Message item " + item + " could not be held: " + platform::FileErrorText(e) + "; it stays in the queue",
            1);
    return false;
  }
  // The message as the very file the claim holds (never a name that
  // another file took meanwhile).
  const int e = held.MoveBeside(stem + ".tmp", stem + ".dat",
                                [&](const platform::LinuxPath& to) { return claim.files.MoveMessage(to); });
  if (e != 0) {
    TMessageFileWriter::MoveNoReplace(heldEnvelope, platform::LinuxPath(claim.LinuxEnvelope()));
    LogSMTP("MDA Message item " + item + " could not be held: " + platform::FileErrorText(e) + "; it stays in the queue",
            1);
    return false;
  }
  claim.files.Release();
  return true;
}

// A claimed message whose envelope a hold already moved: the message
// follows it. True when the claim is dealt with (held, or put back while a
// release works on it).
bool FinishHeldMove(TQueueClaim& claim) {
  platform::FileInfo info;
  if (platform::GetEntryInfo(platform::LinuxPath(claim.LinuxEnvelope()), info) == 0) return false;
  const THeldFolder held = HeldFolderOf(claim);
  const std::string stem = StemOf(claim);
  const platform::LinuxPath heldEnvelope = held.Named(stem + ".dat");
  platform::File lock;
  if (lock.Open(heldEnvelope, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  if (platform::TryLockFile(lock, true) != 0) {
    // A release is moving the pair back.
    ReleaseClaim(claim, NowSeconds(), false);
    return true;
  }
  if (!platform::IsSameFile(lock, heldEnvelope)) return false;
  // Its envelope, held, was named in the log as it moved in.
  if (held.MoveBeside(stem + ".tmp", stem + ".dat",
                      [&](const platform::LinuxPath& to) { return claim.files.MoveMessage(to); }) != 0)
    return false;
  claim.files.Release();
  LogSMTP("MDA Message item " + stem + ".tm$: held in " + held.ForLog() + " until it is released", 1);
  return true;
}

// Every recipient of the entry, as not reached.
TDeliveryOutcome WholeEntryUndelivered(const TSMTPConnection& c) {
  TDeliveryOutcome outcome;
  for (uint16_t i = 0; i < c.Get(QL::kRecipientCount); ++i) outcome.undelivered.push_back(i);
  outcome.stagesRan = (c.Get(QL::kQueueTries) & QL::kQueueTriesStagesRan) != 0;
  return outcome;
}

void ProcessIncomingQueueFile(TQueueClaim& claim) {
  // What becomes of the entry: it goes (the message delivered, queued again
  // or reported), or it stays whole for a later drain.
  bool keepWhole = false;
  bool settleWhole = false;
  std::string current;  // the message file a run that kept it whole left
  // What the entry's tries handed on, for every step of this one.
  std::unique_ptr<TEntryJournal> journal;
  uint8_t triesUsed = 0;
  std::optional<TEntryJournalScope> journalScope;
  static_cast<void>(TakeRefusedQueueEdit());
  try {
    TSMTPConnection c;
    // A hold that a kill cut short (the envelope already held) is finished.
    // When the message cannot follow its envelope it is never run without
    // its recipients: it waits, logged, for a later claim to move it.
    if (LoadQueueEnvelope(c, claim, true, &journal) == ENOENT) {
      ResetConnection(c, true);
      if (FinishHeldMove(claim)) return;
      LogSMTP("MDA Message item " + StemOf(claim) + ".tm$ is held: its envelope is in " + HeldFolderOf(claim).ForLog() +
                  " and the message could not follow it; it stays in the queue",
              1);
      ReleaseClaim(claim, NowSeconds() + std::max<int64_t>(1, QueueRetrySettings().intervalMs / 1000), false);
      return;
    }
    journalScope.emplace(journal.get());
    c.Set(QL::kMessageFile, TQueuePathText::Path(claim.message));
    c.undeliveredOwner = TUndeliveredOwner::Queue;
    const uint8_t tries = c.Get(QL::kQueueTries);
    triesUsed = uint8_t(tries & QL::kQueueTriesCount);
    int64_t due = 0;
    if ((tries & QL::kQueueTriesCount) != 0 && !IsEntryDue(claim, due)) {
      ResetConnection(c, true);
      ReleaseClaim(claim, due, false);
      return;
    }
    const std::string item = claim.message.substr(claim.message.find_last_of('\\') + 1);
    std::string line = "MDA Message id " + c.Get(QL::kMessageId) + " item " + item;
    if ((tries & QL::kQueueTriesCount) != 0) line += " try " + std::to_string((tries & QL::kQueueTriesCount) + 1);
    LogSMTP(line, 1);
    const int64_t started = platform::MonotonicMicros();
    TPipelineResult result;
    // One record of the matches stopped at their own bound for this try of
    // the message, whether its stages run or only its recipients are walked
    // again.
    TMatchBoundScope matchBounds(true);
    if (tries & QL::kQueueTriesStagesRan)
      DeliverQueuedRecipients(c, result);
    else
      RunPipelineOfWorker(c, result);
    const int64_t mode = ConfigNumber(kSettingSMTPLogMode);
    if (mode == 2 || mode == 3)
      LogSMTP("MDA " + FormatMDAStatus(c, result.code, (platform::MonotonicMicros() - started) / 1000000), 2);
    if (!result.reply.empty()) LogSMTP("MDA " + result.reply, 1);
    keepWhole = c.keptWhole;
    if (keepWhole) current = TQueuePathText::Text(c.Get(QL::kMessageFile));
    // A stage that stopped on a local error before any delivery.
    settleWhole = !keepWhole && IsLocalErrorCode(result.code);
    ResetConnection(c, false);
  } catch (...) {
  }
  // One the pipeline removed (or moved into a new entry) is no longer named
  // by the claimed path, which the held file tells.
  const bool messageLeft = claim.files.MessageNamed();
  // An edit refused because it would have deleted a queue file this claim
  // did not hold: the entry stays whole, its message the claim's file.
  if (TakeRefusedQueueEdit() && messageLeft && !keepWhole) {
    keepWhole = true;
    settleWhole = false;
    current.clear();
  }
  // A message kept whole stays as the entry's: a copy the run left goes,
  // or, when a stage removed the entry's own file, takes its place.
  if (keepWhole && !current.empty() && current != claim.message) {
    if (messageLeft)
      DeleteFileTracked(current);
    else
      PutBackAsClaimed(current, claim);
  }
  if (settleWhole && messageLeft) {
    // The whole entry is tried again later (its try counted), or reported.
    TSMTPConnection whole;
    LoadQueueEnvelope(whole, claim, false);
    whole.Set(QL::kMessageFile, TQueuePathText::Path(claim.message));
    whole.undeliveredOwner = TUndeliveredOwner::Queue;
    keepWhole = !SettleMessage(whole, WholeEntryUndelivered(whole), TMessageFilePath());
    ResetConnection(whole, true);
  }
  if (keepWhole) {
    // A try that kept the entry whole counts like any other; once they are
    // used up the entry is held, never delivered again by itself.
    if (journal) journal->RecordKeptWholeTry();
    if (triesUsed + 1 >= QueueRetrySettings().tries && HoldQueueEntry(claim)) return;
    ReleaseClaim(claim, NowSeconds() + QueueRetrySettings().intervalMs / 1000, true);
    return;
  }
  // A message the pipeline left behind would be claimed again and again
  // once its lock is free: it goes with its envelope, each only as the
  // file the claim holds.
  SettleQueueEntry(claim.files);
}

void RunQueueWorker() {
  for (;;) {
    TQueueClaim claim;
    if (!ClaimIncomingQueueFile(claim, &g_running)) break;
    ProcessIncomingQueueFile(claim);
  }
  std::function<void()> idle;
  {
    std::lock_guard<platform::Mutex> g(g_queueMutex);
    idle = g_idleHook;
  }
  if (idle) idle();
}

// The running count of this process (lock 1 held).
int32_t& RunningCount() {
  const uint64_t generation = platform::ProcessGeneration();
  if (g_runningGeneration != generation) {
    g_running = 0;
    g_runningGeneration = generation;
  }
  return g_running;
}

void HookStopIncomingQueueThreads() { StopIncomingQueueThreads(); }

void InstallIncomingQueueHooks(TNeighbourHooks& hooks) { hooks.StopIncomingQueueThreads = HookStopIncomingQueueThreads; }

const bool kIncomingQueueHooksInstalled = AddNeighbourHooksInstaller(InstallIncomingQueueHooks);

// No worker starts any more; the running ones end after their current
// message and are joined. At exit the list distributions they started are
// waited for next (those can no longer start a worker); at unload the list
// threads' own owner does that, and may already be gone.
void StopWorkersForGood(bool listThreadsToo) {
  g_unloaded.store(true);
  try {
    StopIncomingQueueThreads();
    if (listThreadsToo) WaitForListThreads();
  } catch (...) {
  }
}

// The owner of the workers at process exit. Workers use objects of every
// folder (the clock, settings, logs, the DNS cache, the context registry),
// and static objects are destroyed in the reverse order of their making, so
// a static owner would join the workers only after many of those were gone.
// The order at exit is therefore:
//   1. the main thread's thread_local objects are destroyed before any
//      static object (a rule of the language, also for exit() called on the
//      main thread): this guard stops and joins the workers there, then
//      waits for the list distributions;
//   2. then the static objects, the workers already ended.
// The guard is made on the main thread while the library is initialised; a
// library loaded by another thread has none and relies on the unload owner
// below. While the guard is pending the C library keeps the library mapped
// on dlclose, so no worker's code is unloaded under it.
struct TQueueExitGuard {
  ~TQueueExitGuard() { StopWorkersForGood(true); }
};

bool MakeQueueExitGuard() {
  if (int64_t(platform::CurrentThreadId()) != int64_t(platform::CurrentProcessId())) return false;
  thread_local TQueueExitGuard guard;
  (void)guard;
  return true;
}

const bool kQueueExitGuardMade = MakeQueueExitGuard();

// Library unload without the guard, and the last resort: the workers'
// stop.
struct TIncomingQueueLifetime {
  ~TIncomingQueueLifetime() { StopWorkersForGood(false); }
};
TIncomingQueueLifetime g_incomingQueueLifetime;

}  // namespace

// ---- Messages a delivery did not take to every recipient

namespace {

platform::Mutex g_retryMutex;
TQueueRetrySettings g_retry;

// The recipients of indices (ascending) with their attributes, in a copy
// of the context ready to spool.
void CopyForRecipients(const TSMTPConnection& c, const std::vector<uint16_t>& indices, TSMTPConnection& out) {
  out.bytes = c.bytes;
  out.socket = c.socket;
  out.recipients.clear();
  out.attributes.clear();
  size_t pos = 0, next = 0;
  uint16_t count = 0;
  for (uint16_t i = 0; i < c.Get(QL::kRecipientCount) && next < indices.size(); ++i) {
    const size_t end = std::min(c.recipients.find(';', pos), c.recipients.size());
    const std::string item = Trim(std::string_view(c.recipients).substr(std::min(pos, end), end - std::min(pos, end)));
    pos = end + 1;
    if (indices[next] != i) continue;
    ++next;
    out.recipients += item + ";";
    out.attributes.push_back(i < c.attributes.size() ? c.attributes[i] : TSMTPAttribute());
    ++count;
  }
  out.Set(QL::kRecipientCount, count);
  out.Set(QL::kState, uint8_t(4));
}

// The items of the context's recipient list.
std::vector<std::string> RecipientItems(const TSMTPConnection& c) {
  TStringArray items;
  SplitToArray(c.recipients, ';', items, true);
  return items;
}

// The recipients not reached: queued again while tries are left, else
// reported. True when they are settled.
bool SettleUndelivered(TSMTPConnection& c, const TDeliveryOutcome& outcome) {
  // Still at its source and taken by nobody: it stays there.
  if (c.undeliveredOwner == TUndeliveredOwner::Source && !outcome.reached) return false;
  std::vector<uint16_t> indices = outcome.undelivered;
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  TSMTPConnection rest;
  CopyForRecipients(c, indices, rest);
  if (rest.Get(QL::kRecipientCount) == 0) return true;
  const TQueueRetrySettings retry = QueueRetrySettings();
  const int32_t tries = (c.Get(QL::kQueueTries) & QL::kQueueTriesCount) + 1;
  const std::string head = "MDA Message id " + c.Get(QL::kMessageId) + " not delivered to " +
                           CutTo(rest.recipients, 255) + ": try " + std::to_string(tries);
  bool settled = false;
  if (tries < retry.tries) {
    TSpoolRetry due;
    due.tries = uint8_t(tries | (outcome.stagesRan ? QL::kQueueTriesStagesRan : 0));
    due.dueSeconds = NowSeconds() + retry.intervalMs / 1000;
    rest.Set(QL::kMessageFile, c.Get(QL::kMessageFile));
    // The new entry knows what was done below its recipients, so its try
    // hands the message on only to what is left.
    if (const TEntryJournal* journal = CurrentEntryJournal())
      due.journal = journal->InheritedBy(RecipientItems(rest), CurrentEntryChain());
    // A maker that keeps its file (a list batch going on to its next
    // members) hands the queue a copy.
    settled = SpoolEntry(rest, false, c.undeliveredOwner != TUndeliveredOwner::Maker, &due);
    LogSMTP(head + " of " + std::to_string(retry.tries) +
                (settled ? " failed, queued again" : " failed and it could not be queued again: kept whole"),
            1);
  } else {
    TPipelineResult result;
    result.code = 1;
    result.reply = IncomingRejectReply(1, "", false, "");
    rest.Set(QL::kMessageFile, c.Get(QL::kMessageFile));
    const TFailureReportResult report = DeliverFailureReport(rest, result);
    settled = report != TFailureReportResult::NotSent;
    const char* what = report == TFailureReportResult::Sent     ? "failure report to the sender"
                       : report == TFailureReportResult::NotDue ? "no failure report due"
                                                                : "the failure report could not be sent: kept whole";
    LogSMTP(head + " failed, the last: " + what, 1);
  }
  // Queued again or reported: a later try of the entry leaves them alone.
  if (settled)
    for (const std::string& address : RecipientItems(rest)) RecordEntryTarget(address, TTargetOutcome::Settled);
  ResetConnection(rest, true);
  return settled;
}

}  // namespace

TQueueRetrySettings QueueRetrySettings() {
  std::lock_guard<platform::Mutex> g(g_retryMutex);
  return g_retry;
}

void SetQueueRetryIntervalForTest(int64_t intervalMs) {
  std::lock_guard<platform::Mutex> g(g_retryMutex);
  g_retry.intervalMs = intervalMs > 0 ? intervalMs : TQueueRetrySettings().intervalMs;
}

void SetQueueRetryTriesForTest(int32_t tries) {
  std::lock_guard<platform::Mutex> g(g_retryMutex);
  g_retry.tries = tries > 0 ? std::min<int32_t>(tries, QL::kQueueTriesCount) : TQueueRetrySettings().tries;
}

bool RequeueOrReportUndelivered(TSMTPConnection& context, const TDeliveryOutcome& outcome) {
  return SettleUndelivered(context, outcome);
}

void StartIncomingQueueThread() {
  const int64_t maximum = ConfigNumber(kSettingQueueWorkers);
  if (maximum < 0) return;
  try {
    TGlobalLockGuard lock(kQueueLock);
    // A maximum of 0 allows one worker.
    int32_t& running = RunningCount();
    if (running != 0 && maximum <= running) return;
    std::lock_guard<platform::Mutex> g(g_workersMutex);
    if (g_stopping.load() != 0 || g_unloaded.load()) return;
    ++running;
    bool started = false;
    try {
      started = g_workers.Start(RunQueueWorker);
    } catch (...) {
    }
    if (!started) --running;
  } catch (...) {
  }
}

int32_t ReleaseHeldQueueEntries() {
  std::string folderLx;
  const std::string folderSys = TQueuePathText::Text(GetIncomingQueueDir());
  if (folderSys.empty() || platform::ResolveName(folderSys, false, folderLx) != 0) return 0;
  const THeldFolder held(folderLx);
  std::vector<platform::DirEntry> entries;
  if (held.List(entries) != 0) return 0;
  int32_t released = 0;
  for (const platform::DirEntry& e : entries) {
    if (e.info.isDir || e.info.isLink || !EndsWithNoCase(e.name, ".dat")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 4);
    const platform::LinuxPath heldEnvelope = held.Named(e.name);
    const platform::LinuxPath heldMessage = held.Named(stem + ".tmp");
    const platform::LinuxPath queuedMessage(platform::JoinLinuxPath(folderLx, stem + ".tmp"));
    // Locked while the pair moves: a claim of the message meanwhile puts
    // it back, and a clean-up leaves a locked envelope alone.
    platform::File lock;
    if (lock.Open(heldEnvelope, platform::FileAccess::Write, platform::FileCreate::OpenExisting) != 0 ||
        platform::LockFile(lock, true) != 0 || !platform::IsSameFile(lock, heldEnvelope))
      continue;
    if (TMessageFileWriter::MoveNoReplace(heldMessage, queuedMessage) != 0) continue;
    // Due at once: the try it is released for.
    lock.SetModifyTime(NowSeconds());
    const platform::LinuxPath queuedEnvelope(platform::JoinLinuxPath(folderLx, e.name));
    if (TMessageFileWriter::MoveNoReplace(heldEnvelope, queuedEnvelope) != 0) {
      held.MoveBeside(stem + ".tmp", e.name,
                      [&](const platform::LinuxPath& to) { return TMessageFileWriter::MoveNoReplace(queuedMessage, to); });
      continue;
    }
    ++released;
    LogSMTP("MDA Message item " + stem + ".tmp released from " + held.ForLog() + " for one more try", 1);
  }
  {
    TGlobalLockGuard lock(kQueueLock);
    g_heldBack.clear();
  }
  return released;
}

void StopIncomingQueueThreads() {
  {
    std::lock_guard<platform::Mutex> g(g_workersMutex);
    g_stopping.fetch_add(1);
  }
  g_workers.JoinAll();
  g_stopping.fetch_sub(1);
}

void WaitForIncomingQueueWorkers() { g_workers.JoinAll(); }

int32_t RunningIncomingQueueWorkers() {
  TGlobalLockGuard lock(kQueueLock);
  return RunningCount();
}

void LogQueueEvent(const std::string& text) {
  WriteServiceLog(CurrentThreadId(), lkQueue, "SYSTEM", CutTo(text, 255), 1);
}

void SetIncomingPipelineForTest(TIncomingPipelineRunner runner) {
  std::lock_guard<platform::Mutex> g(g_queueMutex);
  g_pipelineRunner = std::move(runner);
}

void SetQueueWorkerEndHookForTest(std::function<void()> hook) {
  std::lock_guard<platform::Mutex> g(g_queueMutex);
  g_idleHook = std::move(hook);
}

std::string ClaimIncomingQueueFileForTest() {
  TQueueClaim claim;
  return ClaimIncomingQueueFile(claim, nullptr) ? claim.message : std::string();
}

void ResetIncomingQueueListingForTest() {
  TGlobalLockGuard lock(kQueueLock);
  g_listing = TClaimListing();
}
