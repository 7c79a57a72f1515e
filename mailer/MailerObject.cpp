// The Mailer object's plain C++ core: its fields and members, the address
// lists, and the composition of the message (header block, text part,
// attachment parts) that SendMail hands to the SMTP client.
//
// Every header line is made by the library's one header writer from a field
// name and a value (HeaderFieldLine), the message is put together from
// header blocks of such lines (TMimeComposer), and the text goes through the
// one writer of SMTP data (SMTPDataText); so nothing set here can add a
// field, end the header block or end the data.
//
// Divided into: helpers for header values; the free routines
// (TrimAddressList, DotStuffText); the members in IMailer's order;
// composition and sending.
#include "mailer/MailerObject.h"

#include <cerrno>
#include <cstring>

#include "core/CommandUnit.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Object.h"
#include "foundation/StringUnit.h"
#include "mailer/SMTPClientThread.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace {

// The text-part header block is held in 255 characters.
constexpr size_t kTextPartHeaderMax = 255;

void CutToTextPartMax(std::string& s) {
  if (s.size() > kTextPartHeaderMax) s.resize(kTextPartHeaderMax);
}

// The file name without its folder ("\" and "/" both separate folders).
std::string MailerFileNameOnly(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The extension of the name without its folder, from its last "." (with the
// dot); empty without one.
std::string MailerFileExtension(std::string_view path) {
  const std::string name = MailerFileNameOnly(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// An attachment or body file that is no plain file (a link, a device, a
// FIFO, a socket): refused with this error, its text for Response.
class EMailerFileRefused : public Exception {
public:
  using Exception::Exception;
};

// Opens an attachment's or a body file's name (what says which) for
// reading: once, without following a link, and only as a plain file,
// checked on the open handle (File::OpenNoFollow), so what is read is what
// was checked and a device or FIFO is never read without end. False when
// the file cannot be opened (missing, unreadable, a folder); a link, a
// device, a FIFO or a socket throws EMailerFileRefused.
bool MailerOpenFile(const std::string& fileName, const char* what, platform::File& file) {
  if (fileName.find('\0') != std::string::npos) return false;
  const int e = file.OpenNoFollow(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (e == 0) return true;
  if (e == ELOOP || e == EINVAL || e == ENXIO)
    throw EMailerFileRefused(std::string(what) + " " + fileName +
                             " is not a regular file (a link, a device, a FIFO or a socket is never read)");
  return false;
}

// The start of SendMailSMTP's answer when no connection could be made.
constexpr std::string_view kMailerNoConnectionText = "Could not connect to host ";

}  // namespace

std::string TrimAddressList(std::string_view list) {
  std::string out = Trim(list);
  if (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

std::string DotStuffText(std::string_view text) { return SMTPDataText(text, false).Text(); }

TMailerCore::TMailerCore() { Reset(); }

void TMailerCore::SetBodyText(std::string_view value) { bodyText_ = DotStuffText(value); }

void TMailerCore::Reset() {
  remoteHost_ = "localhost";
  fromName_.clear();
  fromAddress_.clear();
  bodyText_.clear();
  subject_.clear();
  recipients_.clear();
  toList_.clear();
  ccList_.clear();
  replyToList_.clear();
  response_.clear();
  customHeaders_.Clear();
  mailFrom_.clear();
  charset_.clear();
  contentTransferEncoding_.clear();
  helo_.clear();
  isHTML_ = false;
  attachments_.clear();
  result_ = kMailerResultNone;
}

bool TMailerCore::SendMail() {
  response_.clear();
  result_ = ComposeAndSendMail();
  return result_ >= 0;
}

void TMailerCore::AddCustomHeader(std::string_view headerValue) {
  customHeaders_.Add(HeaderFieldLineFromText(Trim(headerValue)));
}

void TMailerCore::AddAttachment(std::string_view fileName) {
  attachments_.push_back({std::string(fileName), std::string()});
}

std::string TMailerCore::EncodeHeader(std::string_view header) const {
  const std::string charset = charset_.empty() ? std::string("us-ascii") : charset_;
  return "=?" + charset + "?Q?" + QuotedPrintableEncode(header, true) + "?=";
}

void TMailerCore::AddEmbeddedImage(std::string_view fileName, std::string_view contentId) {
  attachments_.push_back({std::string(fileName), std::string(contentId)});
}

void TMailerCore::AppendBodyFromFile(const std::string& fileName) {
  platform::File f;
  if (!MailerOpenFile(fileName, "Body file", f)) return;  // a file that cannot be opened adds nothing
  std::string content;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (const int error = f.Read(buffer, sizeof buffer, got))
      throw Exception("Read error on " + fileName + ": " + platform::FileErrorText(error));
    if (got == 0) break;
    content.append(buffer, got);
  }
  f.Close();
  // The file's first byte starts a line when the text so far ends one.
  bodyText_ += SMTPDataText(content, !bodyText_.empty() && bodyText_.back() == '\n').Text();
}

void TMailerCore::ResetRecipients() {
  recipients_.clear();
  toList_.clear();
  ccList_.clear();
  replyToList_.clear();
}

void TMailerCore::AddMailerAddress(std::string_view emailIn, std::string_view nameIn, int32_t kind) {
  std::string email(emailIn);
  std::string name(nameIn);
  if (email.empty()) std::swap(email, name);
  if (name.find('@') != std::string::npos && email.find('@') == std::string::npos) std::swap(email, name);
  const std::string wrapped = ExtractEmailAddress(email, false);
  if (kind != makReplyTo) recipients_ += wrapped + ";";
  const std::string entry = Trim(name + " " + wrapped) + "; ";
  switch (kind) {
    case makTo: toList_ += entry; break;
    case makCc: ccList_ += entry; break;
    case makReplyTo: replyToList_ += entry; break;
    default: break;  // Bcc: the envelope only
  }
}

std::string TMailerCore::NewBoundary() {
  int32_t values[2];
  platform::RandomBytes(values, sizeof values);
  std::string b = "--=" + std::to_string(values[0]) + std::to_string(values[1]);
  CutToTextPartMax(b);
  return b;
}

std::string TMailerCore::ComposeMessage(std::string_view boundary, std::string_view date) const {
  const bool multipart = !attachments_.empty();

  // Every attachment's file opened once, before anything is composed: one
  // that is no plain file ends the composition with EMailerFileRefused.
  std::vector<platform::File> files(attachments_.size());
  std::vector<bool> opened(attachments_.size(), false);
  for (size_t i = 0; i < attachments_.size(); ++i)
    opened[i] = MailerOpenFile(attachments_[i].FileName, "Attachment", files[i]);
  // Room for the text and every attachment in Base64 (4 characters per 3
  // bytes, CR LF per 72 characters), so the message grows without copies.
  size_t room = bodyText_.size() + 1024;
  for (size_t i = 0; i < attachments_.size(); ++i) {
    int64_t size = 0;
    if (opened[i] && files[i].Size(size) == 0 && size > 0)
      room += size_t(size) / 54 * 74 + 512 + attachments_[i].FileName.size() + attachments_[i].ContentId.size();
  }
  // The message's header block: every line from a field name and a value,
  // through the header writer.
  THeaderBlock head;
  head.Add(HeaderFieldLine("Date", date));
  head.Add(HeaderFieldLine("MIME-Version", "1.0"));
  head.Add(HeaderFieldLine("Subject", subject_));
  head.Add(HeaderFieldLine("From", Trim(fromName_ + " " + ExtractEmailAddress(fromAddress_, false))));
  static constexpr struct {
    const char* name;
    std::string TMailerCore::*list;
  } kLists[] = {{"To", &TMailerCore::toList_},
                {"Cc", &TMailerCore::ccList_},
                {"Reply-To", &TMailerCore::replyToList_}};
  for (const auto& l : kLists) {
    const std::string list = TrimAddressList(this->*l.list);
    if (!list.empty()) head.Add(HeaderFieldLine(l.name, list));
  }

  // The text part's header block, held in 255 characters.
  THeaderBlock textHead;
  std::string textType = isHTML_ ? "text/html" : "text/plain";
  if (!charset_.empty()) textType += "; charset=\"" + charset_ + "\"";
  textHead.AddWithin(HeaderFieldLine("Content-Type", textType), kTextPartHeaderMax);
  if (!contentTransferEncoding_.empty())
    textHead.AddWithin(HeaderFieldLine("Content-Transfer-Encoding", contentTransferEncoding_), kTextPartHeaderMax);

  if (multipart)
    head.Add(HeaderFieldLine("Content-Type", "multipart/mixed; boundary=\"" + std::string(boundary) + "\""));
  else
    head.Add(textHead);
  head.Add(customHeaders_);

  TMimeComposer m(head, room);
  if (multipart) m.Part(boundary, textHead);
  // The text starts a line: a dot in front of it is doubled as every other
  // line's is, so a text opening with ".\r\n" cannot end the data early.
  if (!bodyText_.empty() && bodyText_.front() == '.') m.Body(".");
  m.Body(bodyText_);
  m.Body("\r\n\r\n");

  for (const TMailerAttachment& a : attachments_) {
    std::string type = "application/octet-stream";
    if (!a.ContentId.empty()) type = "image/" + LowerCase(GetFieldByIndex(MailerFileExtension(a.FileName), 1, '.'));
    // The type comes from the file's name as well: the whole value goes
    // through the header writer.
    THeaderBlock partHead;
    partHead.Add(HeaderFieldLine("Content-Type", type + "; name=\"" + MailerFileNameOnly(a.FileName) + "\""));
    partHead.Add(HeaderFieldLine("Content-Transfer-Encoding", "base64"));
    if (!a.ContentId.empty()) partHead.Add(HeaderFieldLine("Content-ID", a.ContentId));
    m.Part(boundary, partHead);
    std::string encoded;
    const size_t index = size_t(&a - attachments_.data());
    try {
      // From the handle opened above (an unopened file: an empty part).
      if (opened[index]) encoded = Base64EncodeOpenFileToText(files[index], a.FileName);
    } catch (const EBase64FileError&) {
      encoded.clear();  // a file that cannot be read gives an empty part
    }
    files[index].Close();
    m.Body(encoded);
    m.Body("\r\n");
  }
  if (multipart) m.PartsEnd(boundary);
  return m.Take();
}

int32_t TMailerCore::ComposeAndSendMail() {
  try {
    // Text with a line break or NUL in the envelope would become SMTP
    // commands of its own: refused before any connection.
    std::string refusal = SMTPEnvelopeError(mailFrom_, recipients_, helo_);
    if (refusal.empty() && mailFrom_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      refusal = "The envelope sender holds a line break or NUL character";
    if (!refusal.empty()) {
      response_ = std::move(refusal);
      return kMailerResultFailed;
    }
    const std::string boundary = NewBoundary();
    UpdateTimeZoneOffsetText();
    std::string message = ComposeMessage(boundary, Rfc822DateNow(false, false));
    if (SendMailSMTP(response_, remoteHost_, std::move(message), mailFrom_, recipients_, helo_, userName_,
                     password_))
      return kMailerResultSent;
    return response_.starts_with(kMailerNoConnectionText) ? kMailerResultNoConnection : kMailerResultRefused;
  } catch (const EMailerFileRefused& e) {
    response_ = e.Message();
    return kMailerResultFailed;
  } catch (...) {
    return kMailerResultFailed;
  }
}
