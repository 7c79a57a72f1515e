// The challenge mail: the link to the confirmation page, the subject and
// body (built-in texts or challenge.txt in the spam folder) with the
// original message's system variables, handed to delivery as a new message.
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "filtering/challenge/SpamChallengeResponse.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace challenge_mail {

constexpr const char* kTemplateFile = "challenge.txt";
constexpr const char* kDefaultPath = "/challenge/";
constexpr int32_t kQueueFlags = 1;

std::string ReplaceEvery(std::string text, const std::string& what, const std::string& with) {
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += with.size()) text.replace(p, what.size(), with);
  return text;
}

// The texts of challenge.txt: its first line the subject, the rest trimmed
// plus CR LF the body. False when the file cannot be read.
bool LoadTemplate(const std::string& folder, std::string& subject, std::string& body) {
  std::string content;
  if (folder.empty() || !TryLoadFileToString(folder + kTemplateFile, content)) return false;
  const size_t end = content.find_first_of("\r\n");
  subject = content.substr(0, end);
  std::string rest;
  if (end != std::string::npos) {
    size_t next = end + 1;
    if (content[end] == '\r' && next < content.size() && content[next] == '\n') ++next;
    rest = content.substr(next);
  }
  body = Trim(rest) + "\r\n";
  return true;
}

std::string ChallengeTemplateFolder(const TAntispamSettings& s) {
  std::string folder = s.spamFolder.empty() ? GetSpamDir() : s.spamFolder;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

}  // namespace challenge_mail

THandOn SendChallengeMessage(uint8_t* context, const std::string& sender, const std::string& folderId) {
  using namespace challenge_mail;
  try {
    const auto settings = GetAntispamSettings();
    const TAntispamSettings& s = *settings;
    if (s.Flag(kSpamChallengeManual)) return false;
    const TNeighbourHooks& hooks = NeighbourHooks();

    std::string url = Trim(s.Text(kSpamChallengeURL));
    if (url.empty()) url = BuildControlServiceURL(kDefaultPath, false);
    if (url.empty() || url.back() != '/') url += '/';
    const std::string link = hooks.ExpandContextVariables(context, url + "?folder=" + folderId);

    // The envelope sender: the null sender "<>" as the queue file writes
    // it (also for a setting that names no address), else the bare address.
    const std::string storedFrom = Trim(s.Text(kSpamChallengeEmailFrom));
    std::string envelopeSender =
        storedFrom == "<>" ? std::string() : hooks.ExpandContextVariables(context, ExtractEmailAddress(storedFrom, true));
    if (Trim(envelopeSender).empty()) envelopeSender = "<>";
    const std::string from = hooks.ExpandContextVariables(context, s.Text(kSpamChallengeMailFrom));

    std::string subject(kChallengeResponseSubject);
    std::string body(kChallengeResponseBody);
    LoadTemplate(ChallengeTemplateFolder(s), subject, body);
    subject = ReplaceEvery(hooks.ExpandContextVariables(context, subject), "%s", link);
    body = ReplaceEvery(hooks.ExpandContextVariables(context, body), "%s", link);

    const bool html = body.find('<') != std::string::npos && body.find("</") != std::string::npos;
    // The body holds the sender's values: message data only as
    // SMTPDataText makes it.
    const SMTPData rest = SMTPDataText(std::string("Content-Type: ") + (html ? "text/html" : "text/plain") +
                                           "; charset=\"utf-8\"\r\n\r\n" + body + "\r\n",
                                       true);
    return hooks.SendGeneratedMessage(envelopeSender, from, sender, subject, rest, sender, kQueueFlags, context);
  } catch (...) {
    return false;
  }
}
