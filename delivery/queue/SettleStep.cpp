// The settle step: the decision whether a message may go, from the
// outcome of each of its recipients, and the removal of its file.
#include "delivery/queue/SettleStep.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "core/CommandUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/TextHelpers.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/MessageDelivery.h"

bool SettleMessage(TSMTPConnection& context, const TDeliveryOutcome& outcome, const TMessageFilePath& file) {
  bool go = true;
  if (context.undeliveredOwner != TUndeliveredOwner::None) {
    try {
      if (outcome.rejection)
        go = *outcome.rejection != TFailureReportResult::NotSent;
      else if (!outcome.undelivered.empty())
        go = RequeueOrReportUndelivered(context, outcome);
    } catch (...) {
      go = false;
    }
  }
  if (!go) {
    context.keptWhole = true;
    return false;
  }
  if (!file.Empty()) {
    // A message a generated copy of it (a forward) was made from, where
    // that copy could be neither stored, queued nor reported: the message
    // stays whole for a later try.
    if (context.keptWhole) return false;
    TMessageFileWriter::Delete(file);
  }
  return true;
}

namespace {

// The addresses settled as one delivery of their own with context's
// sender, tries the try count they have used.
bool SettleAddresses(const TSMTPConnection& context, const std::vector<std::string>& addresses, uint8_t tries) {
  using L = TSMTPConnectionLayout;
  if (addresses.empty()) return true;
  TSMTPConnection rest;
  rest.bytes = context.bytes;
  rest.addressedFromMessage = true;
  const size_t count = std::min<size_t>(addresses.size(), 65535);
  for (size_t i = 0; i < count; ++i) rest.recipients += addresses[i] + ";";
  rest.Set(L::kRecipientCount, uint16_t(count));
  rest.Set(L::kQueueTries, tries);
  rest.Set(L::kState, uint8_t(4));
  rest.undeliveredOwner = TUndeliveredOwner::Maker;
  TDeliveryOutcome outcome;
  for (uint16_t i = 0; i < count; ++i) outcome.undelivered.push_back(i);
  outcome.reached = true;
  const bool settled = SettleMessage(rest, outcome, TMessageFilePath());
  // The message file is the maker's: the reset must not take it along.
  rest.Set(L::kMessageFile, TMessageFilePath());
  ResetConnection(rest, true);
  return settled;
}

}  // namespace

THandOn SettleNotTaken(const TSMTPConnection& context, const std::vector<std::string>& addresses) {
  using L = TSMTPConnectionLayout;
  // The recipient the context is delivering right now (a list's or a
  // route's own address, tried again) keeps the tries it has used, so its
  // retries end; any other address starts its own count.
  std::string current;
  GetRecipientAt(context.recipients, int(context.Get(L::kCurrentRecipient)), current);
  current = LowerCase(ExtractEmailAddress(current, false));
  std::vector<std::string> same, others;
  for (const std::string& a : addresses)
    (!current.empty() && LowerCase(ExtractEmailAddress(a, false)) == current ? same : others).push_back(a);
  const uint8_t used = uint8_t(context.Get(L::kQueueTries) & L::kQueueTriesCount);
  const bool settledSame = SettleAddresses(context, same, used);
  return SettleAddresses(context, others, 0) && settledSame;
}

namespace {

// How much of a made message names it: enough to tell two notices or
// replies apart, without reading a large copy whole.
constexpr size_t kMadeMessageNamedBytes = 64 * 1024;

// The step name of a made message: its kind, its recipients and what it
// says (its Subject and the start of its body; not its Date or Message-ID,
// which a later try makes anew). Two different made messages of one kind
// to one address stay apart, and a later try that makes the same message
// again finds it done. The same message made twice in one try is counted
// apart by RepeatableEntryTarget.
std::string MadeMessageStep(const TSMTPConnection& made, const std::string& recipients, const char* what) {
  std::string text;
  platform::File file;
  const TMessageFilePath path = made.Get(TSMTPConnectionLayout::kMessageFile);
  if (!path.Empty() && file.OpenRead(path) == 0) {
    text.resize(kMadeMessageNamedBytes);
    size_t got = 0;
    if (file.Read(text.data(), text.size(), got) != 0) got = 0;
    text.resize(got);
  }
  size_t bodyAt = text.find("\r\n\r\n");
  bodyAt = bodyAt == std::string::npos ? text.size() : bodyAt + 4;
  std::string subject;
  for (size_t at = 0; at < bodyAt;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos || end > bodyAt) end = bodyAt;
    if (end - at >= 8 && SameText(text.substr(at, 8), "subject:")) subject = text.substr(at + 8, end - at - 8);
    at = end + 2;
  }
  const std::string named = LowerCase(recipients) + '\n' + subject + '\n' + text.substr(bodyAt);
  return RepeatableEntryTarget(std::string("#") + what + ":" + StepDigest(named));
}

// DeliverMadeMessage once made carries its mark.
THandOn DeliverMarkedMessage(TSMTPConnection& made, const std::string& recipients, bool deleteAfter, bool direct,
                             TSMTPConnection* maker, const char* what) {
  made.undeliveredOwner = TUndeliveredOwner::Maker;
  made.keptWhole = false;
  // Its recipients are named below what made it, so a later try of the
  // queue entry it was made in does not hand it on to them again.
  const TEntryTarget step(MadeMessageStep(made, recipients, what));
  // What the walk did not reach it settled; keptWhole tells what it could not.
  const THandOn reached = DeliverMessage(made, recipients, deleteAfter, direct);
  if (!made.keptWhole) return reached;
  made.keptWhole = false;
  if (maker) maker->keptWhole = true;
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                  std::string(what) + " for " + CutTo(recipients, 255) +
                      " could be neither delivered, queued again nor reported" +
                      (maker ? ": the message it was made from is kept whole" : ""),
                  1);
  return false;
}

}  // namespace

THandOn DeliverMadeMessage(TSMTPConnection& made, const TMadeMark& mark, const std::string& recipients,
                           bool deleteAfter, bool direct, TSMTPConnection* maker, const char* what) {
  const TMessageFilePath file = made.Get(TSMTPConnectionLayout::kMessageFile);
  TMessageFilePath markedCopy;
  std::string goesTo;
  switch (ApplyMadeMark(made, recipients, mark, what, markedCopy, goesTo)) {
    case TMadeMarkStep::Go: break;
    case TMadeMarkStep::Refused:
      // Not sent: a message made to be delivered and then deleted goes now.
      if (deleteAfter) TMessageFileWriter::Delete(file);
      return true;
    case TMadeMarkStep::Failed:
      if (deleteAfter) TMessageFileWriter::Delete(file);
      if (maker) maker->keptWhole = true;
      return false;
  }
  // The marked copy is what goes; the file made is the maker's, deleted
  // here when it was made to be deleted.
  if (!markedCopy.Empty() && deleteAfter) TMessageFileWriter::Delete(file);
  const THandOn reached = DeliverMarkedMessage(made, goesTo, deleteAfter, direct, maker, what);
  if (!markedCopy.Empty()) {
    if (!deleteAfter) TMessageFileWriter::Delete(markedCopy);
    made.Set(TSMTPConnectionLayout::kMessageFile, file);
  }
  return reached;
}

void SettleDiscardedMessage(TSMTPConnection& context) {
  TMessageFileWriter::Delete(context.Get(TSMTPConnectionLayout::kMessageFile));
}

void SettleLoopingMessage(const TMessageFilePath& file) { TMessageFileWriter::Delete(file); }

namespace {

int HoldQueueFile(platform::File& file, platform::LinuxPath& held, const platform::LinuxPath& path) {
  file.Close();
  if (int e = file.Open(path, platform::FileAccess::Read, platform::FileCreate::OpenExisting)) return e;
  int e = platform::TryLockFile(file, true);
  if (e == 0 && !platform::IsSameFile(file, path)) e = ESTALE;
  if (e != 0) {
    file.Close();
    return e == EAGAIN ? EWOULDBLOCK : e;
  }
  held = path;
  return 0;
}

}  // namespace

int TQueueEntryFiles::HoldMessage(const platform::LinuxPath& path) {
  if (!message_) message_ = std::make_unique<THeldMessageFile>();
  message_->Take(platform::File());
  platform::File file;
  platform::LinuxPath held = message_->path;
  const int e = HoldQueueFile(file, held, path);
  message_->Take(std::move(file));
  message_->path = held;
  return e;
}

int TQueueEntryFiles::HoldEnvelope(const platform::LinuxPath& path) {
  return HoldQueueFile(envelope_, envelopePath_, path);
}

void TQueueEntryFiles::AdoptEnvelope(platform::File&& file, const platform::LinuxPath& path) {
  envelope_ = std::move(file);
  envelopePath_ = path;
}

const platform::LinuxPath& TQueueEntryFiles::MessagePath() const {
  static const platform::LinuxPath none{std::string()};
  return message_ ? message_->path : none;
}

int TQueueEntryFiles::MoveMessage(const platform::LinuxPath& target) {
  if (!MessageNamed()) return ESTALE;
  if (int e = TMessageFileWriter::MoveNoReplace(message_->path, target)) return e;
  message_->path = target;
  return 0;
}

bool TQueueEntryFiles::MessageNamed() {
  if (!message_ || !message_->file.IsOpen() || message_->path.path.empty()) return false;
  // A program the message was handed to (a content filter's command, an
  // executable account, a plugin) may have put its edit in place by a
  // rename: a file under the entry's name that no claim holds is the
  // entry's message from then on, and this claim holds it. None there, or
  // one another claim holds: the message left.
  return message_->TakeRenamedOver();
}

void TQueueEntryFiles::Release() {
  if (message_) message_->Take(platform::File());
  envelope_.Close();
}

void TQueueEntryFiles::RemoveHeld(platform::File& file, const platform::LinuxPath& path, bool tracked) {
  if (!file.IsOpen() || path.path.empty() || !platform::IsSameFile(file, path)) return;
  if (tracked)
    DeleteFileTracked(path);
  else
    platform::DeleteFile(path);
}

void SettleQueueEntry(TQueueEntryFiles& entry) {
  if (entry.message_) TQueueEntryFiles::RemoveHeld(entry.message_->file, entry.message_->path, true);
  // The envelope last: until it goes, no other entry can take the name. It
  // is no message: no folder totals count it.
  TQueueEntryFiles::RemoveHeld(entry.envelope_, entry.envelopePath_, false);
  entry.Release();
}

void SettleEnvelopeWithoutMessage(TQueueEntryFiles& entry) {
  TQueueEntryFiles::RemoveHeld(entry.envelope_, entry.envelopePath_, false);
  entry.Release();
}
