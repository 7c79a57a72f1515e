// The delivery-status report that tells the sender of a rejected message
// why it was refused.
#pragma once

class TSMTPConnection;
struct TPipelineResult;

// Composes the report of the context's rejected message (result's reply as
// the transcript) and delivers it to the envelope sender; false when no
// report is due. Not built yet: false.
bool SendFailureReport(TSMTPConnection& context, const TPipelineResult& result);
