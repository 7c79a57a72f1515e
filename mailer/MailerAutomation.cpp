// The Mailer automation object: IMailer's member table (slot, DISPID, kind,
// parameters, result) and the dispatch of each slot onto TMailerCore.
#include "mailer/MailerAutomation.h"

#include <iterator>
#include <string>

#include "mailer/MailerObject.h"
#include "mailer/TolvaneCOM.h"
#include "platform/CodePage.h"

using platform::Variant;

namespace {

using platform::MemberInfo;
using platform::MemberKind;

constexpr platform::VarType kMlrStr = platform::VarType::String;
constexpr platform::VarType kMlrBool = platform::VarType::Bool;
constexpr platform::VarType kMlrInt = platform::VarType::Int32;
// As a result type this marks the rows that give nothing back: every property writer and the
// methods without an answer.
constexpr platform::VarType kMlrNone = platform::VarType::Empty;
constexpr MemberKind kMlrMethod = MemberKind::Method;
constexpr MemberKind kMlrGet = MemberKind::Get;
constexpr MemberKind kMlrPut = MemberKind::Put;

// IMailer in slot order: a property takes two slots, the reader first.
constexpr MemberInfo kMailerMembers[] = {
    {7, 201, kMlrGet, "RemoteHost", {}, kMlrStr},
    {8, 201, kMlrPut, "RemoteHost", {{"Value", kMlrStr}}, kMlrNone},
    {9, 202, kMlrGet, "FromAddress", {}, kMlrStr},
    {10, 202, kMlrPut, "FromAddress", {{"Value", kMlrStr}}, kMlrNone},
    {11, 203, kMlrGet, "FromName", {}, kMlrStr},
    {12, 203, kMlrPut, "FromName", {{"Value", kMlrStr}}, kMlrNone},
    {13, 204, kMlrGet, "BodyText", {}, kMlrStr},
    {14, 204, kMlrPut, "BodyText", {{"Value", kMlrStr}}, kMlrNone},
    {15, 205, kMlrGet, "Subject", {}, kMlrStr},
    {16, 205, kMlrPut, "Subject", {{"Value", kMlrStr}}, kMlrNone},
    {17, 206, kMlrGet, "Recipients", {}, kMlrStr},
    {18, 206, kMlrPut, "Recipients", {{"Value", kMlrStr}}, kMlrNone},
    {19, 207, kMlrGet, "MailFrom", {}, kMlrStr},
    {20, 207, kMlrPut, "MailFrom", {{"Value", kMlrStr}}, kMlrNone},
    {21, 208, kMlrGet, "ContentTransferEncoding", {}, kMlrStr},
    {22, 208, kMlrPut, "ContentTransferEncoding", {{"Value", kMlrStr}}, kMlrNone},
    {23, 209, kMlrGet, "Charset", {}, kMlrStr},
    {24, 209, kMlrPut, "Charset", {{"Value", kMlrStr}}, kMlrNone},
    {25, 210, kMlrGet, "IsHTML", {}, kMlrBool},
    {26, 210, kMlrPut, "IsHTML", {{"Value", kMlrBool}}, kMlrNone},
    {27, 211, kMlrGet, "Result", {}, kMlrInt},
    {28, 212, kMlrGet, "Response", {}, kMlrStr},
    {29, 213, kMlrMethod, "Reset", {}, kMlrNone},
    {30, 214, kMlrGet, "Helo", {}, kMlrStr},
    {31, 214, kMlrPut, "Helo", {{"Value", kMlrStr}}, kMlrNone},
    {32, 215, kMlrMethod, "AddRecipient", {{"Email", kMlrStr}, {"Name", kMlrStr}}, kMlrNone},
    {33, 216, kMlrMethod, "AddCc", {{"Email", kMlrStr}, {"Name", kMlrStr}}, kMlrNone},
    {34, 217, kMlrMethod, "AddBcc", {{"Email", kMlrStr}, {"Name", kMlrStr}}, kMlrNone},
    {35, 218, kMlrMethod, "SendMail", {}, kMlrBool},
    {36, 219, kMlrMethod, "AddCustomHeader", {{"HeaderValue", kMlrStr}}, kMlrNone},
    {37, 220, kMlrMethod, "AddAddress", {{"Email", kMlrStr}, {"Name", kMlrStr}}, kMlrNone},
    {38, 221, kMlrMethod, "AddReplyTo", {{"Email", kMlrStr}, {"Name", kMlrStr}}, kMlrNone},
    {39, 222, kMlrMethod, "AddAttachment", {{"Attachment", kMlrStr}}, kMlrNone},
    {40, 223, kMlrMethod, "EncodeHeader", {{"Header", kMlrStr}}, kMlrStr},
    {41, 224, kMlrMethod, "AddEmbeddedImage", {{"FileName", kMlrStr}, {"CID", kMlrStr}}, kMlrNone},
    {42, 225, kMlrMethod, "AppendBodyFromFile", {{"FileName", kMlrStr}}, kMlrNone},
    {43, 226, kMlrMethod, "ResetRecipients", {}, kMlrNone},
    {44, 227, kMlrGet, "UserName", {}, kMlrStr},
    {45, 227, kMlrPut, "UserName", {{"Value", kMlrStr}}, kMlrNone},
    {46, 228, kMlrGet, "Password", {}, kMlrStr},
    {47, 228, kMlrPut, "Password", {{"Value", kMlrStr}}, kMlrNone},
};
// Slots 7 to 47 make 47 - 7 + 1 = 41 rows, so a row added or dropped without changing the count
// stops the build. The switch in InvokeMember is not checked here: a new row without its own case
// ends in the default branch.
static_assert(platform::CheckMembers(kMailerMembers) && std::size(kMailerMembers) == 41);

// An argument (already a string) as 8-bit text; a string result from 8-bit.
std::string MlrAnsi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }
// The view may point into a temporary string returned by a getter, which lives until the whole
// call expression ends; the conversion is finished by then.
Variant MlrText(std::string_view ansi) { return Variant::String(platform::AnsiToWide(ansi)); }

// A custom header that is no field is the caller's bad argument, with the
// writer's reason as the error text.
void MlrAddCustomHeader(TMailerCore& m, std::string_view header) {
  try {
    // The header line is made before it is added to the block, so text refused at that step leaves
    // the earlier custom headers as they were.
    m.AddCustomHeader(header);
  } catch (const EHeaderField& e) {
    // Only EHeaderField is turned into an invalid-argument error; other exceptions pass through
    // unchanged.
    throw platform::AutomationError(platform::E_INVALIDARG, "Custom header refused, " + e.Message());
  }
}

class TMailerObject final : public platform::AutoObject {
public:
  TMailerObject() : platform::AutoObject(kIMailerInfo) {}

protected:
  // Protected, so outside code can neither delete the object directly nor create one on the stack.
  ~TMailerObject() override = default;

  // The indexes into a rely on the member's row in kMailerMembers: its parameter list tells how
  // many arguments there are and in which order. Cases whose row has no result type leave result
  // untouched.
  void InvokeMember(const MemberInfo& member, std::span<Variant> a, Variant& result) override {
    TMailerCore& m = mailer_;
    switch (member.slot) {
      case 7: result = MlrText(m.RemoteHost()); break;
      case 8: m.SetRemoteHost(MlrAnsi(a[0])); break;
      case 9: result = MlrText(m.FromAddress()); break;
      case 10: m.SetFromAddress(MlrAnsi(a[0])); break;
      case 11: result = MlrText(m.FromName()); break;
      case 12: m.SetFromName(MlrAnsi(a[0])); break;
      case 13: result = MlrText(m.BodyText()); break;
      case 14: m.SetBodyText(MlrAnsi(a[0])); break;
      // The body is stored with line-opening dots already doubled for SMTP: "a\r\n.b" is held as
      // "a\r\n..b". A dot that opens the whole text is doubled only when the message is composed.
      case 15: result = MlrText(m.Subject()); break;
      case 16: m.SetSubject(MlrAnsi(a[0])); break;
      case 17: result = MlrText(m.Recipients()); break;
      case 18: m.SetRecipients(MlrAnsi(a[0])); break;
      case 19: result = MlrText(m.MailFrom()); break;
      case 20: m.SetMailFrom(MlrAnsi(a[0])); break;
      case 21: result = MlrText(m.ContentTransferEncoding()); break;
      case 22: m.SetContentTransferEncoding(MlrAnsi(a[0])); break;
      case 23: result = MlrText(m.Charset()); break;
      case 24: m.SetCharset(MlrAnsi(a[0])); break;
      case 25: result = Variant::Bool(m.IsHTML()); break;
      case 26: m.SetIsHTML(a[0].boolValue()); break;
      // Holds the outcome of the last SendMail; Reset sets it back to kMailerResultNone.
      case 27: result = Variant::Int(m.Result()); break;
      case 28: result = MlrText(m.Response()); break;
      // Sets the host back to "localhost" and drops recipients, attachments and custom headers,
      // but leaves UserName and Password as they were.
      case 29: m.Reset(); break;
      case 30: result = MlrText(m.Helo()); break;
      case 31: m.SetHelo(MlrAnsi(a[0])); break;
      case 32: m.AddRecipient(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      case 33: m.AddCc(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      case 34: m.AddBcc(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      // A failed send is answered with false rather than an exception, since composing and sending
      // catch everything. Result then tells the kind of failure; Response can stay empty when an
      // unexpected exception ended the attempt.
      case 35: result = Variant::Bool(m.SendMail()); break;
      case 36: MlrAddCustomHeader(m, MlrAnsi(a[0])); break;
      case 37: m.AddAddress(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      case 38: m.AddReplyTo(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      // Only the name is kept here; the file is opened during SendMail. One that cannot be opened
      // then gives an empty part, while a link or device makes the whole send fail.
      case 39: m.AddAttachment(MlrAnsi(a[0])); break;
      // Uses the Charset set at this moment, or us-ascii when it is empty, and changes nothing in
      // the object.
      case 40: result = MlrText(m.EncodeHeader(MlrAnsi(a[0]))); break;
      // Goes into the same list as attachments. With a content id the part's type comes from the
      // file extension, so "logo.PNG" becomes image/png; with an empty id it is sent as an
      // ordinary attachment.
      case 41: m.AddEmbeddedImage(MlrAnsi(a[0]), MlrAnsi(a[1])); break;
      // Unlike attachments, the file is read at once, so later changes to it do not matter. A file
      // that cannot be opened adds nothing, but a link or device throws out of this call.
      case 42: m.AppendBodyFromFile(MlrAnsi(a[0])); break;
      // Empties the envelope list and the To, Cc and Reply-To lists while body, subject and
      // attachments stay, so the same message can go to other people.
      case 43: m.ResetRecipients(); break;
      case 44: result = MlrText(m.UserName()); break;
      case 45: m.SetUserName(MlrAnsi(a[0])); break;
      case 46: result = MlrText(m.Password()); break;
      case 47: m.SetPassword(MlrAnsi(a[0])); break;
      default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    }
  }

private:
  // Lives as long as the object, so fields set by one call are still there for the next, also
  // after a send.
  TMailerCore mailer_;
};

}  // namespace

const platform::InterfaceInfo kIMailerInfo{"IMailer", kIMailerIid, "Dispatch interface for Mailer Object",
                                           kMailerMembers};

// A const at namespace scope is private to its source file unless declared extern earlier; the
// declaration in MailerAutomation.h is what makes this one visible to others.
const platform::ClassInfo kMailerClassInfo{kMailerClsid, "Mailer", "Mailer Object", "TolvaneCOM.Mailer", "1.0",
                                           kTolvaneCOMLibId, "Free"};

platform::AutoObject* CreateMailerObject() { return new TMailerObject(); }
