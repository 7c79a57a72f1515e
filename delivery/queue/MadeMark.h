// What a message the system made is to the message it was made from: the
// argument every caller of DeliverMadeMessage (delivery/queue/SettleStep.h),
// the one door of made messages, must give. From it the door decides
// whether the message is an answer, refuses an answer to a message that
// must not be answered automatically (core/AutomaticAnswer.h), and writes
// the Auto-Submitted mark.
#pragma once
#include <string>

#include "core/AutomaticAnswer.h"
#include "core/MessageFilePath.h"

class TSMTPConnection;

// What the door's own step decided: the message goes, carrying its mark;
// it must not go (an answer to a message that must not be answered), which
// covers its recipients; or its mark could not be written (it is not
// delivered, as a hand-on that failed).
enum class TMadeMarkStep { Go, Refused, Failed };

class TMadeMark {
public:
  // Made of the system's own accord, or for a target an account holder
  // chose (a quota warning, a collection notice, a notification account's
  // notice): marked "auto-generated", never judged.
  static TMadeMark Notice();
  // Made because of origin's message (a notice about it, a copy, a rule's
  // message): an answer when it goes to an address origin names as its
  // sender (MessageSenderAddresses), whatever its maker calls it; else a
  // notice. An answer goes only when origin may be answered
  // (AutomaticAnswerRefusal) and is marked "auto-replied", a notice
  // "auto-generated". A made message whose file is origin's own (sent on as
  // it stands) keeps its fields as they are.
  static TMadeMark About(const TSMTPConnection& origin);
  static TMadeMark About(const TMessageFilePath& originFile, const std::string& originSender);
  // An answer to origin's message whatever its recipients (a responder, a
  // challenge, a filter's RESPOND, a catalog or list-server reply).
  static TMadeMark AnswerTo(const TSMTPConnection& origin);
  static TMadeMark AnswerTo(const TMessageFilePath& originFile, const std::string& originSender);

private:
  TMadeMark() = default;
  // A delivery status notification the envelope sender asked for: marked
  // "auto-replied", and sent whatever the message carries, as the
  // notification's own rules have it (never to the null sender: its maker
  // sends none there). Only that maker takes it.
  static TMadeMark DeliveryReport();
  friend void SendSuccessNotification(TSMTPConnection& c, bool delivered, const std::string& recipients,
                                      const std::string& remoteHost);
  friend TMadeMarkStep ApplyMadeMark(TSMTPConnection& made, const std::string& recipients,
                                      const TMadeMark& mark, const char* what, TMessageFilePath& markedCopy,
                                      std::string& goesTo);
  bool hasOrigin_ = false;
  bool answer_ = false;
  bool report_ = false;
  TMessageFilePath originFile_;
  std::string originSender_;
};

// The door's own step (DeliverMadeMessage calls it first; a refusal and a
// failure are logged with what): on Go made's message file carries the
// mark, and goesTo holds the recipients it goes to. A file that carries it
// already, or is origin's own, stays; otherwise markedCopy is a new file
// beside it (the mark as its first field, then the file's bytes), which
// made's message file names from then on: the caller deletes it once
// delivered, and the file made stays the maker's. A message about origin
// (About) that must not answer it still goes, as a notice, to those of its
// recipients origin does not name as its sender: only the answer is
// refused, and the recipients left out are covered by that decision.
TMadeMarkStep ApplyMadeMark(TSMTPConnection& made, const std::string& recipients, const TMadeMark& mark,
                            const char* what, TMessageFilePath& markedCopy, std::string& goesTo);
