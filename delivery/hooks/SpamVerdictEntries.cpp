// The delivery routines the antispam finalization (in filtering) reaches
// through the core's hook table: the recipients' verdicts and their merge,
// the Subject edit of the message file, system variables and the copies of
// a refused message; for challenge-response the recipients' word flags and
// the challenge mail. Each entry works on the record that owns the image; a
// bare image (no record) has no recipients or attributes.
#include <string>

#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"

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
  TMessageFilePath path = SVL::kMessageFile.Get(rec);
  if (!EditMessageFileCopy(path, [&](std::string& file) { return SetMessageHeader(file, name, value, true, true); }))
    return false;
  SVL::kMessageFile.Set(rec, path);
  return true;
}

std::string SpamEntryExpand(uint8_t* image, const std::string& text) {
  return ExpandSystemVariables(TSMTPConnection::FromImage(image), text, true, false);
}

std::string SpamEntryExpandRecipients(uint8_t* image, const std::string& list, bool copyList) {
  return RecipientItemsText(
      ExpandRecipientItems(TSMTPConnection::FromImage(image), list, true, nullptr, copyList, "Filter recipients"),
      copyList);
}

void SpamEntryCopyOrForward(uint8_t* image, const TMessageFilePath& file, const std::string& list, uint8_t mailboxType,
                            bool spam) {
  CopyOrForwardMessage(TSMTPConnection::FromImage(image), file, list, mailboxType, spam);
}

void SpamEntryAddWordFlags(uint8_t* image, size_t index, uint16_t flags) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return;
  int64_t words = 0;
  GetRecipientAttribute(*c, index, afWordFlags, words);
  SetRecipientAttribute(*c, index, afWordFlags, int64_t(uint16_t(words) | flags));
}

// A new context and a file in the temporary folder (made with O_EXCL),
// headed as a system message, delivered and then deleted.
THandOn SpamEntrySendGenerated(const std::string& envelopeSender, const std::string& from, const std::string& to,
                            const std::string& subject, const SMTPData& rest, const std::string& recipients,
                            int32_t queueFlags, const uint8_t* origin) {
  TSMTPConnection c;
  c.Set(SVL::kSender, envelopeSender);
  c.Set(SVL::kQueueFlags, queueFlags);
  TMessageFileWriter out;
  if (!out.CreateUnique(ServerSettings().Get(kSettingsTempDir), ".tmp")) return false;
  const TMessageFilePath name = out.Name();
  const bool written = WriteSystemMessageHeaders(out, from, to, subject, nullptr, false, false, false) &&
                       WriteSMTPData(out, rest);
  if (!out.Close() || !written) {
    out.Discard();
    return false;
  }
  c.Set(SVL::kMessageFile, name);
  // The challenge goes to the sender the message named: an answer to it.
  c.addressedFromMessage = true;
  const platform::RecordView view(origin, origin ? kSMTPConnectionSize : 0);
  const TMadeMark mark = origin ? TMadeMark::AnswerTo(SVL::kMessageFile.Get(view), SVL::kSender.Get(view))
                                : TMadeMark::AnswerTo(TMessageFilePath(), "<>");
  return DeliverMadeMessage(c, mark, recipients, true, false, nullptr, "Spam challenge");
}

void InstallSpamVerdictEntries(TNeighbourHooks& hooks) {
  hooks.AddContextRecipientWordFlags = SpamEntryAddWordFlags;
  hooks.SendGeneratedMessage = SpamEntrySendGenerated;
  hooks.MergeContextRecipientVerdicts = SpamEntryMergeVerdicts;
  hooks.GetContextRecipientVerdict = SpamEntryGetVerdict;
  hooks.SetContextRecipientVerdict = SpamEntrySetVerdict;
  hooks.SetContextMessageHeader = SpamEntrySetHeader;
  hooks.ExpandContextVariables = SpamEntryExpand;
  hooks.ExpandContextRecipients = SpamEntryExpandRecipients;
  hooks.CopyOrForwardMessage = SpamEntryCopyOrForward;
}

const bool kSpamVerdictEntriesInstalled = AddNeighbourHooksInstaller(InstallSpamVerdictEntries);

}  // namespace
