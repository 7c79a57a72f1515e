// The local delivery pipeline. A stand-in until it is built.
#include "delivery/IncomingPipeline.h"

bool RunIncomingPipeline(TSMTPConnection&, TPipelineResult&, bool, bool, bool) { return false; }
