// The settle step: the decision whether a message may go, from the
// outcome of each of its recipients, and the removal of its file.
#include "delivery/queue/SettleStep.h"

#include "core/FolderSizeUnit.h"
#include "delivery/context/SMTPUnit.h"

bool SettleMessage(TSMTPConnection& context, const TDeliveryOutcome& outcome, const std::string& file) {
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
  if (!file.empty()) DeleteFileTracked(file);
  return true;
}

void SettleDiscardedMessage(TSMTPConnection& context) {
  DeleteFileTracked(context.Get(TSMTPConnectionLayout::kMessageFile));
}

void SettleLoopingMessage(const std::string& file) { DeleteFileTracked(file); }

void SettleQueueEntry(const std::string& message, bool messageLeft, const platform::LinuxPath& envelope) {
  if (messageLeft) DeleteFileTracked(message);
  // The envelope is no message: no folder totals count it.
  platform::DeleteFile(envelope);
}
