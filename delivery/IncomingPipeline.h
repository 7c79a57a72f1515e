// The local delivery pipeline: the filter stages a message passes, in a
// fixed order, before recipient processing takes it, and the rejection of a
// message that a stage stopped.
#pragma once
#include <cstdint>
#include <string>

class TSMTPConnection;

// The outcome of one pipeline run: 0 accepted; 2 size limit; 3 content
// filter; 4 virus; 5 static filter; 6 rules; 7 spam; other values: local
// error. reply is the reply for the sending server or the log (at most 255
// characters).
struct TPipelineResult {
  uint8_t code = 0;
  std::string reply;
};

// Runs the stages over the context's message: true when it went on to
// delivery or into the queue, false when it was rejected. fromQueue: the
// queue worker's call (no queue-first shortcut, a failure report);
// sendReport: a failure report on rejection; resetAfter: the context is
// reset once the message was rejected, spooled or delivered.
// Not built yet: false.
bool RunIncomingPipeline(TSMTPConnection& context, TPipelineResult& result, bool fromQueue, bool sendReport,
                         bool resetAfter);
