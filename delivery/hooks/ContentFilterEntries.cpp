// The delivery routines the content-filter stage (in filtering) reaches
// through the core's hook table: line-end repair, copies of the message,
// system messages, header edits, header and footer texts, the removal of
// every part, and the recipients' delivery attributes. Each entry works on
// the record that owns the image; a bare image has no recipients.
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/CommandUnit.h"
#include "core/HeldMessageFiles.h"
#include "core/NeighbourHooks.h"
#include "core/TextHelpers.h"
#include "delivery/context/MessageFormatChecks.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/MessageTextEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/MD5.h"
#include "delivery/storage/MailboxStorage.h"

namespace {

using CFL = TSMTPConnectionLayout;

platform::RecordSpan CFRec(uint8_t* image) { return platform::RecordSpan(image, kSMTPConnectionSize); }

// A file-changing step: the context's message file moves to what it made.
// An edit that replaces the message (step given) of a queue entry, whose
// claim holds it, edits it in place, and it stays the entry's message on a
// later try: the edit is a step of the entry's journal, made once over all
// its tries. An edit that keeps the message (no step) makes a copy.
// An edit takes the typed path, or is a text editor (a header or text edit
// that names the copy it made), which runs through the editor route.
template <typename Edit>
bool CFRunEdit(TMessageFilePath& path, Edit& edit) {
  if constexpr (std::is_invocable_r_v<bool, Edit&, TMessageFilePath&>)
    return edit(path);
  else
    return EditMessageFileCopy(path, edit);
}

template <typename Edit>
bool CFEditFile(uint8_t* image, const std::string& step, Edit edit) {
  if (!image) return false;
  TMessageFilePath path = CFL::kMessageFile.Get(CFRec(image));
  if (path.Empty()) return false;
  if (step.empty() || !IsHeldMessageFile(path)) {
    if (!CFRunEdit(path, edit)) return false;
    CFL::kMessageFile.Set(CFRec(image), path);
    return true;
  }
  const TEntryTarget target(RepeatableEntryTarget(step));
  if (target.Done()) return true;
  if (!CFRunEdit(path, edit)) return false;
  target.Record(TTargetOutcome::Taken);
  CFL::kMessageFile.Set(CFRec(image), path);
  return true;
}

// The step name of an edit: its kind and a digest of what it does.
std::string CFEditStep(const char* kind, const std::string& what) {
  return std::string("#") + kind + ":" + StepDigest(what);
}

bool CFFixLineEnds(uint8_t* image) {
  return CFEditFile(image, "#fix-line-ends", [](TMessageFilePath& path) { return FixMessageLineEnds(path); });
}

THandOn CFDeliverCopy(uint8_t* image, const std::string& recipients, bool direct) {
  if (!image) return false;
  const platform::RecordSpan from = CFRec(image);
  TSMTPConnection copy;
  copy.Set(CFL::kDepth, CFL::kDepth.Get(from));
  copy.Set(CFL::kMessageFile, CFL::kMessageFile.Get(from));
  copy.Set(CFL::kSender, CFL::kSender.Get(from));
  copy.Set(CFL::kMessageId, CFL::kMessageId.Get(from));
  copy.Set(CFL::kSpam, CFL::kSpam.Get(from));
  copy.Set(CFL::kGenuine, CFL::kGenuine.Get(from));
  copy.Set(CFL::kSpamAction, CFL::kSpamAction.Get(from));
  copy.Set(CFL::kBypassBits, CFL::kBypassBits.Get(from));
  const THandOn done = DeliverMadeMessage(copy, TMadeMark::About(CFL::kMessageFile.Get(from), CFL::kSender.Get(from)),
                                        recipients, false, direct, TSMTPConnection::FromImage(image), "Filter copy");
  ResetConnection(copy, true);
  return done;
}

void CFSendSystemMessage(uint8_t* image, const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& body, bool bodyIsFile, uint8_t imMode, bool nullSender) {
  SendSystemMessage(TSMTPConnection::FromImage(image), from, to, subject, body, bodyIsFile, imMode, nullSender);
}

bool CFEditHeader(uint8_t* image, int op, const std::string& name, const std::string& value, bool deleteOld) {
  const std::string step =
      deleteOld ? CFEditStep("header", std::to_string(op) + '\n' + name + '\n' + value) : std::string();
  return CFEditFile(image, step, [&](std::string& path) {
    switch (op) {
      case 0: return SetMessageHeader(path, name, value, deleteOld, true);
      case 1: return InsertMessageHeader(path, name, value, deleteOld);
      case 2: return RemoveMessageHeader(path, name, deleteOld, false);
      case 3: return RemoveMessageHeader(path, name, deleteOld, true);
      default: return false;
    }
  });
}

bool CFHeaderFooter(uint8_t* image, const std::string& headerFiles, const std::string& footerFiles) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return CFEditFile(image, CFEditStep("texts", headerFiles + '\n' + footerFiles), [&](std::string& path) {
    std::string result;
    const bool done = AddHeaderFooterText(path, headerFiles, footerFiles, c, true, result);
    path = result;
    return done;
  });
}

void CFStripAll(uint8_t* image) {
  if (image) StripMessageAttachments(CFL::kMessageFile.Get(CFRec(image)), "", "");
}

void CFSetFlags(uint8_t* image, int32_t flags) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return;
  for (size_t i = 0, n = c->Get(CFL::kRecipientCount); i < n; ++i) SetRecipientAttribute(*c, i, afFlags, flags);
}

void CFSetFolder(uint8_t* image, const std::string& folder) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return;
  for (size_t i = 0, n = c->Get(CFL::kRecipientCount); i < n; ++i) SetRecipientAttribute(*c, i, afFolder, folder);
}

void CFCopyToFolder(uint8_t* image, const std::string& folder) {
  TSMTPConnection* c = TSMTPConnection::FromImage(image);
  if (!c) return;
  for (size_t i = 0, n = c->Get(CFL::kRecipientCount); i < n; ++i) {
    std::string address;
    GetRecipientAt(c->recipients, int(i), address);
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
      address = address.substr(1, address.size() - 2);
    // A folder copy has no recipient of its own to queue again for: its
    // failure is named in the log.
    if (!address.empty() && !DeliverToAccountFolder(*c, address, folder))
      WriteServiceLog(CurrentThreadId(), lkError, "smtp.exe",
                      "Copy to folder " + CutTo(folder, 255) + " of " + CutTo(address, 255) + " could not be stored");
  }
}

// A filter action's outside call, asked of and recorded in the queue
// entry's journal as an executable account's run is.
bool CFRunOnceForEntry(const std::string& name, const std::function<bool()>& run) {
  const TEntryTarget step(RepeatableEntryTarget(name));
  if (step.Done()) return true;
  const bool made = run();
  if (made) step.Record(TTargetOutcome::Taken);
  return made;
}

void InstallContentFilterEntries(TNeighbourHooks& hooks) {
  hooks.RunOnceForEntry = CFRunOnceForEntry;
  hooks.FixContextLineEnds = CFFixLineEnds;
  hooks.DeliverContextCopy = CFDeliverCopy;
  hooks.SendContextSystemMessage = CFSendSystemMessage;
  hooks.EditContextHeaderField = CFEditHeader;
  hooks.AddContextHeaderFooter = CFHeaderFooter;
  hooks.StripContextAttachments = CFStripAll;
  hooks.SetContextRecipientsFlags = CFSetFlags;
  hooks.SetContextRecipientsFolder = CFSetFolder;
  hooks.CopyToContextRecipientsFolder = CFCopyToFolder;
}

const bool kContentFilterEntriesInstalled = AddNeighbourHooksInstaller(InstallContentFilterEntries);

}  // namespace
