// The delivery routines the antispam finalization (in filtering) reaches
// through the core's hook table: the recipients' verdicts and their merge,
// the Subject edit of the message file, system variables and the copies of
// a refused message. Each entry works on the record that owns the image; a
// bare image (no record) has no recipients or attributes.
#include <string>

#include "core/NeighbourHooks.h"
#include "delivery/Forwarding.h"
#include "delivery/MessageHeaderEdits.h"
#include "delivery/SMTPUnit.h"
#include "delivery/SystemVariables.h"

namespace {

using SVL = TSMTPConnectionLayout;

void SpamEntryMergeVerdicts(uint8_t* image) {
  if (TSMTPConnection* c = TSMTPConnection::FromImage(image)) MergeRecipientVerdicts(*c);
}

uint8_t SpamEntryGetVerdict(const uint8_t* image, size_t index) {
  const TSMTPConnection* c = TSMTPConnection::FromImage(image);
  int64_t verdict = 0;
  if (!c || !GetRecipientAttribute(*c, index, afVerdict, verdict)) return 0;
  return uint8_t(verdict);
}

void SpamEntrySetVerdict(uint8_t* image, size_t index, uint8_t verdict) {
  if (TSMTPConnection* c = TSMTPConnection::FromImage(image)) SetRecipientAttribute(*c, index, afVerdict, verdict);
}

bool SpamEntrySetHeader(uint8_t* image, const std::string& name, const std::string& value) {
  if (!image) return false;
  const platform::RecordSpan rec(image, kSMTPConnectionSize);
  std::string path = SVL::kMessageFile.Get(rec);
  if (path.empty() || !SetMessageHeader(path, name, value, true, true)) return false;
  SVL::kMessageFile.Set(rec, path);
  return true;
}

std::string SpamEntryExpand(uint8_t* image, const std::string& text) {
  return ExpandSystemVariables(TSMTPConnection::FromImage(image), text, true, false);
}

void SpamEntryCopyOrForward(uint8_t* image, const std::string& file, const std::string& list, uint8_t mailboxType,
                            bool spam) {
  CopyOrForwardMessage(TSMTPConnection::FromImage(image), file, list, mailboxType, spam);
}

void InstallSpamVerdictEntries(TNeighbourHooks& hooks) {
  hooks.MergeContextRecipientVerdicts = SpamEntryMergeVerdicts;
  hooks.GetContextRecipientVerdict = SpamEntryGetVerdict;
  hooks.SetContextRecipientVerdict = SpamEntrySetVerdict;
  hooks.SetContextMessageHeader = SpamEntrySetHeader;
  hooks.ExpandContextVariables = SpamEntryExpand;
  hooks.CopyOrForwardMessage = SpamEntryCopyOrForward;
}

const bool kSpamVerdictEntriesInstalled = AddNeighbourHooksInstaller(InstallSpamVerdictEntries);

}  // namespace
