// The delivery routines the rules engine (in filtering) reaches through the
// core's hook table: a recipient's rule attributes, a rule's forwarded copy
// (F, with the M text) and a rule's folder copy (P). Each entry works on the
// record that owns the image; a bare image has no recipients.
#include <string>

#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

namespace rule_delivery_entries {

using RDL = TSMTPConnectionLayout;

void SetRuleAttributes(uint8_t* image, size_t index, const std::string& folder, const std::string& headerEdits,
                       int64_t flags) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return;
  if (!folder.empty()) SetRecipientAttribute(*c, index, afFolder, folder);
  if (!headerEdits.empty()) SetRecipientAttribute(*c, index, afHeaderEdits, headerEdits);
  if (flags != 0) {
    int64_t present = 0;
    GetRecipientAttribute(*c, index, afFlags, present);
    SetRecipientAttribute(*c, index, afFlags, present | flags);
  }
}

// A new context with the sender, message path, depth and message id of
// this one; with a message text that text in a new temporary file, else
// the spam, genuine, spam-action and bypass values. Nothing is delivered
// when the text cannot be written.
THandOn ForwardCopy(uint8_t* image, const std::string& recipients, const SMTPData* messageText) {
  if (!image || recipients.empty()) return false;
  const platform::RecordView from(image, kSMTPConnectionSize);
  TSMTPConnection copy;
  copy.Set(RDL::kSender, RDL::kSender.Get(from));
  copy.Set(RDL::kMessageFile, RDL::kMessageFile.Get(from));
  copy.Set(RDL::kDepth, RDL::kDepth.Get(from));
  copy.Set(RDL::kMessageId, RDL::kMessageId.Get(from));
  TMessageFilePath temporary;
  if (messageText) {
    TMessageFileWriter out;
    if (!out.CreateUnique(ServerSettings().Get(kSettingsTempDir), ".tmp")) return false;
    temporary = out.Name();
    const bool written = WriteSMTPData(out, *messageText);
    if (!out.Close() || !written) {
      out.Discard();
      return false;
    }
    copy.Set(RDL::kMessageFile, temporary);
  } else {
    copy.Set(RDL::kSpam, RDL::kSpam.Get(from));
    copy.Set(RDL::kGenuine, RDL::kGenuine.Get(from));
    copy.Set(RDL::kSpamAction, RDL::kSpamAction.Get(from));
    copy.Set(RDL::kBypassBits, RDL::kBypassBits.Get(from));
  }
  const THandOn delivered = DeliverMadeMessage(copy, TMadeMark::About(RDL::kMessageFile.Get(from), RDL::kSender.Get(from)),
                                                 recipients, false, false, TSMTPConnection::FromImage(image), "Rule copy");
  TMessageFileWriter::DeleteWorkingCopy(temporary);
  return delivered;
}

THandOn StoreFolderCopy(uint8_t* image, size_t index, const std::string& folder) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return false;
  std::string list = c->recipients;
  // The index-th item of "<a@b>;<c@d>;".
  size_t pos = 0;
  for (size_t i = 0; i < index && pos != std::string::npos; ++i) {
    pos = list.find(';', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos || pos >= list.size()) return false;
  const size_t end = list.find(';', pos);
  const std::string address = ExtractEmailAddress(list.substr(pos, end == std::string::npos ? end : end - pos), true);
  return !address.empty() && DeliverToAccountFolder(*c, address, folder);
}

void HeaderDirectives(uint8_t* image, std::string& text) {
  ApplyHeaderDirectives(text, image ? TSMTPConnection::FromImage(image) : nullptr);
}

void InstallRuleDeliveryEntries(TNeighbourHooks& hooks) {
  hooks.ApplyMessageHeaderDirectives = HeaderDirectives;
  hooks.SetContextRecipientRuleAttributes = SetRuleAttributes;
  hooks.ForwardRuleCopy = ForwardCopy;
  hooks.StoreRuleFolderCopy = StoreFolderCopy;
}

const bool kRuleDeliveryEntriesInstalled = AddNeighbourHooksInstaller(InstallRuleDeliveryEntries);

}  // namespace rule_delivery_entries
