// The mark and the judge of made messages, the first step of their one door
// (DeliverMadeMessage): an answer to a message that must not be answered
// automatically is refused here, whoever made it, and every made message
// of a file of its own leaves with Auto-Submitted as its first field.
#include "delivery/queue/MadeMark.h"

#include <algorithm>
#include <vector>

#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace made_mark {

using ML = TSMTPConnectionLayout;

// The items of a recipient list ("<a@b>;c@d,..."): each as written and
// its bare address, lower-cased.
struct TRecipientItemText {
  std::string text, address;
};
std::vector<TRecipientItemText> RecipientItems(const std::string& recipients) {
  std::vector<TRecipientItemText> out;
  size_t start = 0;
  while (start <= recipients.size()) {
    size_t end = recipients.find_first_of(";,", start);
    if (end == std::string::npos) end = recipients.size();
    const std::string text = recipients.substr(start, end - start);
    const std::string address = LowerCase(ExtractEmailAddress(text, true));
    if (!address.empty()) out.push_back({text, address});
    start = end + 1;
  }
  return out;
}

// The file with the mark in front of its head: a new file beside it (the
// mark, then the file's head without Auto-Submitted fields of its own, then
// the rest of its bytes); none when any step failed.
TMessageFilePath WriteMarkedCopy(const TMessageFilePath& file, TAutoSubmitted kind) {
  std::string rawHead;
  if (!ReadHeaderBlockOfFile(file, rawHead)) return {};
  const std::string kept = WithoutAutoSubmittedFields(rawHead);
  TMessageFileWriter out;
  if (!out.CreateUniqueBeside(file, ".tmp")) return {};
  THeaderBlock head;
  head.Add(AutoSubmittedField(kind));
  const bool written = WriteHeaderBlock(out, head) && out.AppendAsStored(kept.data(), kept.size()) &&
                       out.AppendMessageFileBytes(file, int64_t(rawHead.size()));
  if (!out.Close() || !written) {
    out.Discard();
    return {};
  }
  return out.Name();
}

void Log(const char* what, const std::string& recipients, const std::string& why) {
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM",
                  std::string(what) + " for " + CutTo(recipients, 255) + " not sent: " + why);
}

}  // namespace made_mark

TMadeMark TMadeMark::Notice() { return TMadeMark(); }

TMadeMark TMadeMark::DeliveryReport() {
  TMadeMark m;
  m.report_ = true;
  return m;
}

TMadeMark TMadeMark::About(const TMessageFilePath& originFile, const std::string& originSender) {
  TMadeMark m;
  m.hasOrigin_ = true;
  m.originFile_ = originFile;
  m.originSender_ = originSender;
  return m;
}

TMadeMark TMadeMark::About(const TSMTPConnection& origin) {
  return About(origin.Get(made_mark::ML::kMessageFile), origin.Get(made_mark::ML::kSender));
}

TMadeMark TMadeMark::AnswerTo(const TMessageFilePath& originFile, const std::string& originSender) {
  TMadeMark m = About(originFile, originSender);
  m.answer_ = true;
  return m;
}

TMadeMark TMadeMark::AnswerTo(const TSMTPConnection& origin) {
  return AnswerTo(origin.Get(made_mark::ML::kMessageFile), origin.Get(made_mark::ML::kSender));
}

TMadeMarkStep ApplyMadeMark(TSMTPConnection& made, const std::string& recipients, const TMadeMark& mark,
                            const char* what, TMessageFilePath& markedCopy, std::string& goesTo) {
  markedCopy = TMessageFilePath();
  goesTo = recipients;
  using namespace made_mark;
  bool answer = mark.answer_;
  // The recipients of a message about origin that origin does not name as
  // its sender: those a notice goes to.
  std::string others;
  if (mark.hasOrigin_ && !answer) {
    // Whatever its maker calls it, a message to an address its origin
    // names as its sender answers it.
    const std::vector<std::string> senders = MessageSenderAddresses(mark.originFile_, mark.originSender_);
    for (const TRecipientItemText& r : RecipientItems(recipients)) {
      if (std::find(senders.begin(), senders.end(), r.address) != senders.end())
        answer = true;
      else
        others += (others.empty() ? "" : ";") + r.text;
    }
  }
  if (answer) {
    const std::string refusal = AutomaticAnswerRefusal(mark.originFile_, mark.originSender_);
    if (!refusal.empty()) {
      Log(what, recipients, "the message it answers is " + refusal);
      if (mark.answer_ || others.empty()) return TMadeMarkStep::Refused;
      // Its other recipients get the notice all the same.
      goesTo = others;
      answer = false;
    }
  }
  const TMessageFilePath file = made.Get(ML::kMessageFile);
  // A message sent on as it stands keeps its own fields.
  if (mark.hasOrigin_ && !file.Empty() && file.SameFile(mark.originFile_)) return TMadeMarkStep::Go;
  const TAutoSubmitted kind = answer || mark.report_ ? TAutoSubmitted::Replied : TAutoSubmitted::Generated;
  if (MarkedOnlyAs(ReadHeaderTextOfFile(file), kind)) return TMadeMarkStep::Go;
  markedCopy = WriteMarkedCopy(file, kind);
  if (markedCopy.Empty()) {
    Log(what, recipients, "the Auto-Submitted mark could not be written");
    return TMadeMarkStep::Failed;
  }
  made.Set(ML::kMessageFile, markedCopy);
  return TMadeMarkStep::Go;
}
