// The local delivery pipeline: the filter stages a message passes, in a
// fixed order, before recipient processing takes it, and the rejection of a
// message that a stage stopped.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/HandOn.h"

class TSMTPConnection;

// The outcome of one pipeline run: 0 accepted; 2 size limit; 3 content
// filter; 4 virus; 5 static filter; 6 rules; 7 spam; other values: local
// error. reply is the reply for the sending server or the log (at most 255
// characters).
struct TPipelineResult {
  uint8_t code = 0;
  std::string reply;
};

// The result codes a stage stops a message with.
enum : uint8_t {
  kPipelineAccepted = 0,
  kPipelineSizeLimit = 2,
  kPipelineContentFilter = 3,
  kPipelineVirus = 4,
  kPipelineStaticFilter = 5,
  kPipelineRules = 6,
  kPipelineSpam = 7,
};

// Runs the stages over the context's message: true when it went on to
// delivery or into the queue, false when it was rejected. fromQueue: the
// queue worker's call (no queue-first shortcut, a failure report);
// sendReport: a failure report on rejection; resetAfter: the context is
// reset once the message was rejected, spooled or delivered. A rejected
// message file is deleted; an accepted one is handed to recipient
// processing (which deletes it) or, discarded, deleted. Queue-log lines go
// through LogQueueEvent when setting 484 is on.
bool RunIncomingPipeline(TSMTPConnection& context, TPipelineResult& result, bool fromQueue, bool sendReport,
                         bool resetAfter);

// The reply of a message refused with code: reply is the stages' reply
// text, customReply whether a stage asked for it to be used as it is,
// virusName the context's virus name. Trimmed; at most 255 characters.
std::string IncomingRejectReply(uint8_t code, const std::string& reply, bool customReply,
                                const std::string& virusName);

// Header conversion (headerconvert.dat) at the end of an accepted run. Off
// until switched on; process-wide.
void SetIncomingHeaderConvert(bool on);
bool IncomingHeaderConvertOn();

// ---- Test seams ----
// Each takes an empty function to put the built-in behaviour back.

// Sees every queue-log line the pipeline writes (after LogQueueEvent).
void SetPipelineQueueLogObserverForTest(std::function<void(const std::string& line)> observer);
// Stands in for SpoolToIncomingQueue in queue-first mode.
void SetPipelineSpoolForTest(std::function<THandOn(TSMTPConnection& context, bool resetAfter, bool move)> spool);
// Stands in for SendFailureReport of a rejection.
void SetPipelineFailureReportForTest(
    std::function<bool(TSMTPConnection& context, const TPipelineResult& result)> report);
// Runs at the start of every pipeline run, before its first line.
void SetPipelineEntryForTest(std::function<void(TSMTPConnection& context)> entry);
