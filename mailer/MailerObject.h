// The Mailer object's state and members as a plain C++ class (TMailerCore):
// one MIME message held as text fields (text, attachments, embedded images,
// custom headers, address lists), composed in memory by SendMail and handed
// to the SMTP client (mailer/SMTPClientThread.h) in one call.
//
// The automation object IMailer maps each of its members onto one member of
// this class; all strings are 8-bit (Windows-1252), converted by the caller.
// An object is meant for one caller at a time (it has no lock); several
// objects may send at once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MimeUnit.h"

// Address kinds of TMailerCore::AddMailerAddress.
enum TMailerAddressKind : int32_t {
  makTo = 0,
  makCc = 1,
  makReplyTo = 2,
  makBcc = 3,
};

// Result codes of TMailerCore::ComposeAndSendMail (the Result property).
constexpr int32_t kMailerResultNone = 0;          // after Reset
constexpr int32_t kMailerResultSent = 1;          // the server took the message
constexpr int32_t kMailerResultFailed = -1;       // an exception, or a refused envelope
constexpr int32_t kMailerResultNoConnection = -2; // "Could not connect to host ..."
constexpr int32_t kMailerResultRefused = -3;      // the server ended the dialogue

// One entry of the attachment list: a file readable by the process and a
// content id (empty: an ordinary attachment; otherwise an embedded image).
struct TMailerAttachment {
  std::string FileName;
  std::string ContentId;
};

// The list trimmed (blanks and control characters at both ends), then one
// trailing ";" removed.
std::string TrimAddressList(std::string_view list);

// text in the form of SMTP data (SMTPDataText, foundation/MimeUnit.h): every
// bare CR and bare LF written as CR LF, then every line feed + "." turned
// into line feed + ".." (a dot at the very start is left alone: the
// composed message doubles that one).
std::string DotStuffText(std::string_view text);

class TMailerCore {
public:
  // Runs Reset; UserName and Password start empty.
  TMailerCore();

  // ---- Properties (IMailer's order) --------------------------------------
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(std::string value) { remoteHost_ = std::move(value); }
  const std::string& FromAddress() const { return fromAddress_; }
  void SetFromAddress(std::string value) { fromAddress_ = std::move(value); }
  const std::string& FromName() const { return fromName_; }
  void SetFromName(std::string value) { fromName_ = std::move(value); }
  // Read: the stored (dot-stuffed) text. Write: stores DotStuffText(value).
  const std::string& BodyText() const { return bodyText_; }
  void SetBodyText(std::string_view value);
  const std::string& Subject() const { return subject_; }
  void SetSubject(std::string value) { subject_ = std::move(value); }
  // The envelope recipient list ("<a>;<b>;"), read and replaced whole.
  const std::string& Recipients() const { return recipients_; }
  void SetRecipients(std::string value) { recipients_ = std::move(value); }
  // The envelope sender; empty means the null sender "<>".
  const std::string& MailFrom() const { return mailFrom_; }
  void SetMailFrom(std::string value) { mailFrom_ = std::move(value); }
  const std::string& ContentTransferEncoding() const { return contentTransferEncoding_; }
  void SetContentTransferEncoding(std::string value) { contentTransferEncoding_ = std::move(value); }
  const std::string& Charset() const { return charset_; }
  void SetCharset(std::string value) { charset_ = std::move(value); }
  bool IsHTML() const { return isHTML_; }
  void SetIsHTML(bool value) { isHTML_ = value; }
  // Read only: the result code and reply text of the last SendMail.
  int32_t Result() const { return result_; }
  const std::string& Response() const { return response_; }
  // The HELO/EHLO name; empty means "localhost".
  const std::string& Helo() const { return helo_; }
  void SetHelo(std::string value) { helo_ = std::move(value); }
  // SMTP AUTH user (empty: no authentication) and password; Reset keeps
  // both. The password is never written to a log or an error text.
  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string value) { userName_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }

  // ---- Methods (IMailer's order) -----------------------------------------
  // RemoteHost "localhost", Result 0, everything else empty or false except
  // UserName and Password.
  void Reset();
  void AddRecipient(std::string_view email, std::string_view name) { AddMailerAddress(email, name, makTo); }
  void AddCc(std::string_view email, std::string_view name) { AddMailerAddress(email, name, makCc); }
  void AddBcc(std::string_view email, std::string_view name) { AddMailerAddress(email, name, makBcc); }
  // Clears Response, sets Result to ComposeAndSendMail; true only for 1.
  // Blocks until the dialogue has ended. Resets nothing.
  bool SendMail();
  // Appends the trimmed value to the custom headers as one field, split at
  // its first colon into name and value and written by the header writer
  // (HeaderFieldLineFromText). A text with no colon, or whose name is empty
  // or holds a blank or a control byte, throws EHeaderField and changes
  // nothing.
  void AddCustomHeader(std::string_view headerValue);
  void AddAddress(std::string_view email, std::string_view name) { AddMailerAddress(email, name, makTo); }
  void AddReplyTo(std::string_view email, std::string_view name) { AddMailerAddress(email, name, makReplyTo); }
  void AddAttachment(std::string_view fileName);
  // "=?" + charset ("us-ascii" when Charset is empty) + "?Q?" + the header
  // form of quoted-printable + "?=". No folding.
  std::string EncodeHeader(std::string_view header) const;
  void AddEmbeddedImage(std::string_view fileName, std::string_view contentId);
  // Appends the whole file to BodyText in the form DotStuffText gives (its
  // first dot doubled too when BodyText ends a line); a file that cannot
  // be opened changes nothing; a read error after opening throws Exception.
  // The file is opened once without following a link and must be a plain
  // file: a link, a device, a FIFO or a socket throws Exception (nothing is
  // read, BodyText stays as it was).
  void AppendBodyFromFile(const std::string& fileName);
  // Empties Recipients and the To, Cc and Reply-To lists.
  void ResetRecipients();

  // ---- State not reachable as a property ---------------------------------
  const std::string& ToList() const { return toList_; }
  const std::string& CcList() const { return ccList_; }
  const std::string& ReplyToList() const { return replyToList_; }
  // The custom header lines, each ending in CR LF.
  const std::string& CustomHeaders() const { return customHeaders_.Text(); }
  const std::vector<TMailerAttachment>& Attachments() const { return attachments_; }

  // ---- Routines of the unit ----------------------------------------------
  // Appends email to the envelope (unless kind is makReplyTo) and the entry
  // "name <address>; " to the kind's header list (none for makBcc). An
  // empty email takes the name; a name with "@" and an email without one
  // are swapped.
  void AddMailerAddress(std::string_view email, std::string_view name, int32_t kind);

  // The whole message text as sent, without the end-of-data line, with the
  // given boundary B (the parameter's value; delimiters are "--" + B) and
  // Date value. Every header line is written by the header writer from a
  // field name and a value, so no value can add a field or end the header
  // block.
  // Each attachment's file is opened once without following a link and
  // must be a plain file: a link, a device, a FIFO or a socket throws
  // Exception (its text names the file); a file that cannot be opened or
  // read gives an empty part.
  std::string ComposeMessage(std::string_view boundary, std::string_view date) const;
  // A fresh boundary: "--=" and two signed decimals of random 32-bit
  // values.
  static std::string NewBoundary();

  // Composes and sends; returns 1, -1, -2 or -3 (see above) and fills
  // Response. An envelope sender, recipient item or Helo holding CR, LF or
  // NUL, or an attachment that is no plain file, gives -1 and a clear
  // Response before any connection.
  int32_t ComposeAndSendMail();

private:
  std::string remoteHost_;
  std::string fromName_;
  std::string fromAddress_;
  std::string bodyText_;
  std::string subject_;
  std::string recipients_;
  std::string toList_;
  std::string ccList_;
  std::string response_;
  THeaderBlock customHeaders_;
  std::string mailFrom_;
  std::string replyToList_;
  std::string charset_;
  std::string contentTransferEncoding_;
  bool isHTML_ = false;
  std::string helo_;
  std::vector<TMailerAttachment> attachments_;
  int32_t result_ = kMailerResultNone;
  std::string userName_;
  std::string password_;
};
