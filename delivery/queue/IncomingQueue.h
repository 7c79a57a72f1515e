// The incoming queue (later: its folder, envelope files, workers and the
// filter pipeline) and the two routines of the outgoing queue's names that
// belong with it: the retry name of a queue file and the count of waiting
// queue files.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/HandOn.h"
#include "core/MessageFilePath.h"
#include "delivery/queue/FailureReport.h"
#include "platform/DateTime.h"

class TSMTPConnection;
struct TPipelineResult;

// Gives name (a system path) its retry form for the attempt, due at when
// (now when when is no valid DOS date-time): in the file name, the text
// from the first "-" up to the first "." is removed, then "-" + the DOS
// date-time in decimal and "_" + attempt are put before the first ".";
// x1-123_1.tmp for attempt 2 becomes x1-D_2.tmp. The folder is the retry
// folder unless keepFolder (then name's own); it is created.
void SetQueueFileSchedule(std::string& name, int32_t attempt, bool keepFolder, platform::TDateTime when);

// The number of files (folders not counted) in folder (a system path with
// its trailing separator) whose names match "*.tmp"; with stopAtFirst at
// most 1. A missing or unreadable folder counts 0.
int32_t CountQueueFiles(const std::string& folder, bool stopAtFirst);
// The same for a queue folder.
int32_t CountQueueFiles(const TQueueFolder& folder, bool stopAtFirst);

// Hands a delivery to the incoming queue instead of making it now: the
// context itself with an empty recipients text, else a whole copy of it
// with recipients, never cut, as its list (a list of more than 65,535
// addresses goes as several copies of at most that many, the last one
// spooled with move). The spooled context's nesting depth is raised by one
// for the spool (so depth 31 is refused); move hands the message file over
// (else it is copied); resetAfter resets the spooled context. The answer is
// whether the message was spooled (every copy).
THandOn QueueLocalDelivery(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move);

// Writes the context's envelope (new, mode 0600, held locked until the
// message is in) and puts its message file into the incoming queue folder
// (created 0700 when missing) as name.tmp in one step that never replaces:
// a move within the file system is a rename of the flushed file; a copy, or
// a move across file systems, is written under a hidden name, flushed and
// linked in (the move then deletes the source). Then starts a worker;
// resetAfter resets the context. At nesting depth 32 the message is
// dropped (with move its file deleted) and the answer is false. On a
// failure the message file stays and the context is not reset. A process
// killed at any point leaves the message at its source or in the queue;
// what else it left is cleaned up by the next claim that reads the folder.
THandOn SpoolToIncomingQueue(TSMTPConnection& context, bool resetAfter, bool move);

// ---- Messages a delivery did not take to every recipient

// The retry of queued mail (no setting holds it): a recipient a delivery
// from the queue could not reach is tried again no sooner than intervalMs
// after the failed try, at the next drain after that; after tries failed
// tries (at most 127) the sender gets a failure report.
struct TQueueRetrySettings {
  int64_t intervalMs = 3600000;  // an hour
  int32_t tries = 72;            // three days at the least
};
TQueueRetrySettings QueueRetrySettings();
// Tests: a value of 0 or less puts the default back.
void SetQueueRetryIntervalForTest(int64_t intervalMs);
void SetQueueRetryTriesForTest(int32_t tries);

// What a delivery attempt left to settle before its message may go.
struct TDeliveryOutcome {
  std::vector<uint16_t> undelivered;  // indices of the recipients not reached
  bool reached = false;               // a recipient (or the outgoing queue) took the message
  bool stagesRan = true;              // the filter stages and the message's own steps ran
  // A message the stages refused: what became of its failure report
  // (NotDue when none was asked for).
  std::optional<TFailureReportResult> rejection;
};

// The recipients a delivery attempt did not reach, for the settle step
// (SettleStep.h): spooled into the queue again (an entry of their own, the
// failed try counted in its envelope and logged, due after the retry
// interval) or, once the tries are used up, reported to the sender. The
// message file is moved into the new entry, or copied there when its maker
// keeps it (TUndeliveredOwner::Maker). True when they are settled; false
// when neither could be done, or when a message still at its source
// reached nobody.
bool RequeueOrReportUndelivered(TSMTPConnection& context, const TDeliveryOutcome& outcome);

// The entries held because their tries were used up while they could be
// neither delivered nor reported (the folder "held" of the queue folder):
// each is put back into the queue, due at once, for one more try (held
// again when that try fails the same way). The answer is how many were.
int32_t ReleaseHeldQueueEntries();

// Starts one more queue worker unless setting 458 forbids it (negative:
// none; 0: one at a time; n: at most n). Takes global lock 1.
void StartIncomingQueueThread();

// Library unload and Done: no new worker starts meanwhile; the running ones
// end after their current message and are joined.
void StopIncomingQueueThreads();

// Waits until every worker has ended (they end when nothing is left to
// claim), joining them.
void WaitForIncomingQueueWorkers();
// The running worker count (takes global lock 1).
int32_t RunningIncomingQueueWorkers();

// One line to the queue log (kind 20, source "SYSTEM", level 1).
void LogQueueEvent(const std::string& text);

// Replaces the worker's pipeline run (tests); an empty runner puts it back.
using TIncomingPipelineRunner = std::function<bool(TSMTPConnection& context, TPipelineResult& result)>;
void SetIncomingPipelineForTest(TIncomingPipelineRunner runner);
// Called by each worker as it ends, after it left the running count
// (tests); an empty function removes it.
void SetQueueWorkerEndHookForTest(std::function<void()> hook);
// Claims the next waiting message as a worker does and lets it go at once
// (tests, benchmarks): its ".tm$" path, or empty when nothing was claimed.
std::string ClaimIncomingQueueFileForTest();
// Forgets the claim's kept listing of the queue folder (tests).
void ResetIncomingQueueListingForTest();

// Replaces QueueLocalDelivery (tests); an empty handler puts it back.
using TQueueLocalDeliveryHandler =
    std::function<void(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move)>;
void SetQueueLocalDeliveryForTest(TQueueLocalDeliveryHandler handler);
