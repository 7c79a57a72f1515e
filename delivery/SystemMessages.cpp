// The header composer of system messages and their sender.
#include "delivery/SystemMessages.h"

#include <cstdint>

#include "core/TextHelpers.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "delivery/SMTPUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace {

// Configuration settings read here.
constexpr int32_t kSystemMessageHostName = 11;
constexpr int32_t kSystemMessageReportMailbox = 73;
constexpr int32_t kSystemMessageReportName = 74;

// The report sender's limits: display name and blank, through "<", through
// the mailbox name, through "@", the whole.
constexpr size_t kSenderNameLimit = 32;
// One more than the name limit, so the "<" still fits after a display name that fills all 32
// characters.
constexpr size_t kSenderOpenLimit = 33;
constexpr size_t kSenderMailboxLimit = 64;
constexpr size_t kSenderAtLimit = 65;
constexpr size_t kSenderLimit = 255;

}  // namespace

// Cuts after each append instead of once at the end, so a long part can't push out the delimiter
// that follows it. A 40-character display name is cut to 32 and loses its blank; "<" is then
// character 33, the mailbox name keeps at most 31 characters, "@" is character 65, and 190 remain
// for the domain and ">". A shorter display name leaves its unused room to the mailbox name.
std::string BuildReportSender(const std::string& displayName, const std::string& mailbox,
                              const std::string& domain) {
  std::string from = displayName + " ";
  from = CutTo(from, kSenderNameLimit);
  from += "<";
  from = CutTo(from, kSenderOpenLimit);
  from += mailbox;
  from = CutTo(from, kSenderMailboxLimit);
  from += "@";
  from = CutTo(from, kSenderAtLimit);
  from += domain + ">";
  from = CutTo(from, kSenderLimit);
  return from;
}

std::string GetReportSender() {
  return BuildReportSender(ConfigText(kSystemMessageReportName), ConfigText(kSystemMessageReportMailbox),
                           GetDomainNameByIndex(0));
}

std::string NewSystemMessageId() {
  // The DOS date-time alone changes every two seconds, so two system
  // messages written close together shared one id; the random part keeps
  // them apart.
  uint8_t random[8];
  platform::RandomBytes(random, sizeof random);
  // The explicit length matters: the random bytes have no terminator and may contain zeros.
  return "<" + std::to_string(platform::NowDos()) + "." +
         BytesToHexText(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) + "@" +
         ConfigText(kSystemMessageHostName) + ">";
}

std::string SystemMessageHeaders(const std::string& from, const std::string& to, const std::string& subject,
                                 TCustomWinSocket* socket, bool noSubject, bool noMessageId, bool plainTextType) {
  std::string h;
  // Runs while h is still empty, which puts the Received line above the fields appended below.
  BuildReceivedHeader(socket, "", to, nullptr, h);
  h += "Date: " + Rfc822DateNow(false, false) + "\r\n";
  h += "From: " + EncodeAddressListHeader(from) + "\r\n";
  h += "To: " + EncodeAddressListHeader(to) + "\r\n";
  if (!noSubject) h += "Subject: " + EncodeHeaderIfNeeded(subject) + "\r\n";
  // Each call makes a new id, so two calls with equal arguments still give different blocks.
  if (!noMessageId) h += "Message-Id: " + NewSystemMessageId() + "\r\n";
  // The caller must then write the body as plain UTF-8 bytes, with no quoted-printable or base64
  // encoding.
  if (plainTextType) h += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
  return h;
}

bool WriteSystemMessageHeaders(platform::File& out, const std::string& from, const std::string& to,
                               const std::string& subject, TCustomWinSocket* socket, bool noSubject,
                               bool noMessageId, bool plainTextType) {
  const std::string h = SystemMessageHeaders(from, to, subject, socket, noSubject, noMessageId, plainTextType);
  // Write reports success as 0, which becomes true here.
  return out.Write(h.data(), h.size()) == 0;
}
