// The delivery-status report that tells the sender of a rejected message
// why it was refused.
#pragma once

class TSMTPConnection;
struct TPipelineResult;

// What became of a failure report.
enum class TFailureReportResult {
  NotDue,   // none is due (setting 409, a sender without an address)
  Sent,     // composed and taken by delivery
  NotSent,  // due, but it could not be written or delivery refused it
};

// Composes the report of the context's rejected message (result's reply as
// the transcript; the context's recipients as the addresses that failed)
// and delivers it to the envelope sender (not direct).
TFailureReportResult DeliverFailureReport(TSMTPConnection& context, const TPipelineResult& result);
// The same; true when a report was composed and delivery took it.
bool SendFailureReport(TSMTPConnection& context, const TPipelineResult& result);
