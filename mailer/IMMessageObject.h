// The IMMessage automation object (coclass IMMessage, interface IIMMessage,
// ProgID TolvaneCOM.IMMessage): builds an instant message from its fields and
// hands it to the server's IM service through the service pipe, and tells
// whether a user is online from the account's presence file.
//
// Creation loads the server configuration of the installation the registry
// value "InstallDir" names (errors swallowed); an object that found none is
// not ready for its whole life, and then SendMessage and IsOnline answer
// false. Strings cross as UTF-16 and are held as 8-bit text (Windows-1252).
//
// The database back end: an object holds the process's binding once the
// binding was there during its life (its creation or one of its calls bound
// it in storage mode 2). When the last holder goes, the binding is released;
// an object that never held it leaves the binding alone (it never binds only
// to unbind). The back end counts bindings, so the server library's own
// binding in the same process keeps its connections.
#pragma once
#include <string>

#include "core/IMUnit.h"
#include "platform/Automation.h"

// The object's state and members as a plain class (one caller at a time).
class TIMMessage {
public:
  // Runs Reset, then loads the configuration (ready when it was found).
  TIMMessage();
  ~TIMMessage();
  TIMMessage(const TIMMessage&) = delete;
  TIMMessage& operator=(const TIMMessage&) = delete;

  bool Ready() const { return ready_; }

  std::string MessageBody() const { return body_; }
  void SetMessageBody(std::string v) { body_ = std::move(v); }
  std::string MessageFrom() const { return from_; }
  void SetMessageFrom(std::string v) { from_ = std::move(v); }
  std::string MessageSubject() const { return subject_; }
  void SetMessageSubject(std::string v) { subject_ = std::move(v); }
  std::string MessageTo() const { return to_; }
  void SetMessageTo(std::string v) { to_ = std::move(v); }
  std::string MessageType() const { return type_; }
  void SetMessageType(std::string v) { type_ = std::move(v); }
  std::string MessageTag() const { return tag_; }
  void SetMessageTag(std::string v) { tag_ = std::move(v); }

  // Empties every field and the attributes; ready keeps its value.
  void Reset();
  // False when not ready; else true exactly when the IM service took the
  // message.
  bool SendMessage();
  // Appends {attribute, value} to the stanza's extra attributes.
  void AddAttribute(const std::string& attribute, const std::string& value);
  // Appends tag to the extra XML as it is.
  void AddTag(const std::string& tag);
  // False when not ready, for an address of no account, and for an account
  // whose presence file is missing or holds 0.
  bool IsOnline(const std::string& email);

private:
  // Counts this object among the holders of the back end's binding once the
  // binding is there.
  void NoteBackEndUse();

  bool ready_ = false;
  bool holdsBackEnd_ = false;
  std::string tag_;
  std::string extraXml_;
  std::string body_;
  std::string from_;
  std::string to_;
  std::string subject_;
  std::string type_;
  TIMMessageAttributes attributes_;
};

// The objects holding the back end's binding now (tests).
int IMMessageBackEndHolders();

// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateIMMessageObject();
