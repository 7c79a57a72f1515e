// Failure reports of rejected messages. A stand-in until it is built.
#include "delivery/FailureReport.h"

bool SendFailureReport(TSMTPConnection&, const TPipelineResult&) { return false; }
