// The settle step: the decision whether a message may go, from the
// outcome of each of its recipients, and the removal of its file.
#include "delivery/queue/SettleStep.h"

#include <algorithm>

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
  if (!file.empty()) {
    // A message a generated copy of it (a forward) was made from, where
    // that copy could be neither stored, queued nor reported: the message
    // stays whole for a later try.
    if (context.keptWhole) return false;
    DeleteFileTracked(file);
  }
  return true;
}

bool SettleNotTaken(const TSMTPConnection& context, const std::vector<std::string>& addresses) {
  using L = TSMTPConnectionLayout;
  if (addresses.empty()) return true;
  TSMTPConnection rest;
  rest.bytes = context.bytes;
  rest.addressedFromMessage = true;
  const size_t count = std::min<size_t>(addresses.size(), 65535);
  for (size_t i = 0; i < count; ++i) rest.recipients += addresses[i] + ";";
  rest.Set(L::kRecipientCount, uint16_t(count));
  rest.Set(L::kQueueTries, uint8_t(0));
  rest.Set(L::kState, uint8_t(4));
  rest.undeliveredOwner = TUndeliveredOwner::Maker;
  TDeliveryOutcome outcome;
  for (uint16_t i = 0; i < count; ++i) outcome.undelivered.push_back(i);
  outcome.reached = true;
  const bool settled = SettleMessage(rest, outcome, std::string());
  // The message file is the maker's: the reset must not take it along.
  rest.Set(L::kMessageFile, std::string());
  ResetConnection(rest, true);
  return settled;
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
