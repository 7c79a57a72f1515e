// The settle step: the one place that removes a spooled or queued message
// file. Every path that hands a message to recipients (the queue's drain,
// recipient walks, list batches, forwards and copies, retries) reports
// each recipient's outcome here: taken, queued again with its try counted,
// or covered by a failure report. Only once every recipient is one of
// those may the message file go, and only this step removes it. A
// generated message (a forward, a list posting, a copy) counts as taken
// only once it is stored or queued.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/HandOn.h"
#include "core/MessageFilePath.h"
#include "core/HeldMessageFiles.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MadeMark.h"
#include "platform/FileSystem.h"

class TSMTPConnection;

// Settles the recipients outcome names as not reached (for a context whose
// undeliveredOwner is set: queued again, or reported once the tries are
// used up) and then, when file is not empty, removes file. True when the
// message was settled; false, with context.keptWhole set, when it stays
// whole (file kept), also when context.keptWhole was set before (a copy
// made from the message could not be settled). A context without an owner
// always settles.
bool SettleMessage(TSMTPConnection& context, const TDeliveryOutcome& outcome, const TMessageFilePath& file);

// The addresses ("<a@b>") a generated message (a forward, a routed copy)
// made from context's message did not reach: settled as a delivery of
// their own with context's sender, queued with a copy of the message (the
// failed try counted) or reported once the tries are used up. The message
// file stays. True when settled (or nothing to settle).
THandOn SettleNotTaken(const TSMTPConnection& context, const std::vector<std::string>& addresses);

// Hands a message the system made (a forward, a copy, a routed message, a
// reply, notice or report) to recipients through the recipient walk with
// made as its own owner: each recipient the walk does not reach is settled
// (queued again with a copy, or reported). One that could be neither is
// logged with what (e.g. "Autoresponse"), and maker, when given, is kept
// whole: its message stays for a later try that makes the message again.
// Answers whether every recipient was reached (those not reached are settled
// either way). The only way a made message reaches the walk; the failure
// report, which its own settle step answers for, is the one other. mark
// says what the message is to the one it was made from (MadeMark.h): an
// answer to a message that must not be answered automatically is not sent
// (logged; its recipients are covered by that decision), and every made
// message of a file of its own goes with its Auto-Submitted mark.
THandOn DeliverMadeMessage(TSMTPConnection& made, const TMadeMark& mark, const std::string& recipients,
                           bool deleteAfter, bool direct, TSMTPConnection* maker, const char* what);

// A message a filter stage decided to discard (deleted or quarantined as
// spam): its recipients are covered by that decision and its file goes.
void SettleDiscardedMessage(TSMTPConnection& context);

// Loop protection of the spool: a message at the nesting limit is dropped
// (with move its file goes), the loop's own decision.
void SettleLoopingMessage(const TMessageFilePath& file);

// The files of one incoming queue entry (name.tmp or name.tm$, and its
// envelope name.dat), each held open under an exclusive lock by whoever
// took the entry: a drain's claim, or the clean-up of what a dead spooler
// left. The envelope reserves the entry's name: a spool creates it first,
// without replacing, so while it exists no other entry of that name can
// appear, and while it is held nobody else removes it. The files are
// removed only through this type, by the settle step's calls below, and
// only as the very files held (checked under the lock): never by a name
// that may since belong to another entry.
class TQueueEntryFiles {
public:
  TQueueEntryFiles() = default;
  TQueueEntryFiles(TQueueEntryFiles&&) = default;
  TQueueEntryFiles& operator=(TQueueEntryFiles&&) = default;
  TQueueEntryFiles(const TQueueEntryFiles&) = delete;
  TQueueEntryFiles& operator=(const TQueueEntryFiles&) = delete;

  // Opens the message (or envelope) at path and takes its exclusive lock
  // without waiting: 0; EWOULDBLOCK when another holds it; ESTALE when the
  // name no longer names the file locked; else the open's error (ENOENT).
  int HoldMessage(const platform::LinuxPath& path);
  int HoldEnvelope(const platform::LinuxPath& path);
  // Takes over a file already open and locked at path (the spooler's
  // envelope).
  void AdoptEnvelope(platform::File&& file, const platform::LinuxPath& path);
  // Renames the held message to target, never replacing; the held path
  // follows. 0 or the error.
  int MoveMessage(const platform::LinuxPath& target);
  // Whether the message path still names the held message (not removed,
  // moved or replaced meanwhile). A file the message file writer puts in
  // its place (MoveOver) is held from then on: it is the entry's message.
  // So is a file an outside program renamed over it, when no other claim
  // holds it: this claim takes it here.
  bool MessageNamed();
  platform::File& Envelope() { return envelope_; }
  const platform::LinuxPath& MessagePath() const;
  const platform::LinuxPath& EnvelopePath() const { return envelopePath_; }
  // Lets go of both files: the locks end, the files stay.
  void Release();

private:
  friend void SettleQueueEntry(TQueueEntryFiles& entry);
  friend void SettleEnvelopeWithoutMessage(TQueueEntryFiles& entry);
  // Removes the held file at path when path still names it; the lock held
  // keeps any other remover away between the check and the removal.
  static void RemoveHeld(platform::File& file, const platform::LinuxPath& path, bool tracked);

  // The message held, known to the writer while it lives (made with the
  // first hold; its address stays when the entry moves).
  std::unique_ptr<THeldMessageFile> message_;
  platform::File envelope_;
  platform::LinuxPath envelopePath_{std::string()};
};

// A queue entry whose message was settled (or that a stage removed or moved
// into a new entry): the message, when still the held one, then the
// envelope go; the entry is released.
void SettleQueueEntry(TQueueEntryFiles& entry);

// An envelope whose message never came into the queue (its spooler gave up
// or died before publishing; the message is still at its source): it goes,
// when still the held one, and the entry is released.
void SettleEnvelopeWithoutMessage(TQueueEntryFiles& entry);
