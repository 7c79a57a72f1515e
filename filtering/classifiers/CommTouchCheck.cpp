// The classification daemon test: the request, the reply's classes, the
// header written into the message, and the points and bits of the classes.
#include "filtering/classifiers/CommTouchCheck.h"

#include <atomic>
#include <string_view>

#include "core/CommandUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/settings/AntispamTests.h"
#include "foundation/FileUnit.h"
#include "foundation/HTTPClientUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

namespace {

using L = TSMTPConnectionLayout;

std::atomic<bool (*)(uint8_t*)> gCommTouchDouble{nullptr};

constexpr size_t kRefIdLimit = 127;
// Test-detail bits of the two highest classes.
constexpr uint32_t kDetailHighest = 0x800;
constexpr uint32_t kDetailHigh = 0x1000;
// The log line of a daemon that gave no answer: kind 12, level 1.
constexpr uint8_t kSystemLogKind = 12;

constexpr std::string_view kSpamWords[] = {"Confirmed", "Bulk", "Suspected", "Unknown"};
constexpr std::string_view kVirusWords[] = {"Virus", "High", "Medium", "Unknown"};

template <size_t N>
uint8_t CommTouchClassOf(const std::string& word, const std::string_view (&words)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (word == words[i]) return uint8_t(i);
  return uint8_t(N);
}

// The message file's Linux path, as the daemon opens it; the name as given
// when it has none.
std::string CommTouchFilePath(const std::string& fileName) {
  std::string path;
  return platform::ResolveName(fileName, false, path) == 0 ? path : fileName;
}

void AddCommTouchDetail(platform::RecordSpan c, uint32_t bit) { L::kTestDetails.Set(c, L::kTestDetails.Get(c) | bit); }

}  // namespace

std::string CommTouchRequestBody(const std::string& senderIP, const std::string& mailFrom,
                                 const std::string& fileName) {
  return "X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: " + senderIP + "\r\nX-CTCH-MailFrom: " + mailFrom +
         "\r\nX-CTCH-FileName: " + fileName + "\r\n";
}

void ParseCommTouchReply(const std::string& reply, TCommTouchResult& result) {
  result.spamWord = FindHeaderLineValue(reply, "X-CTCH-Spam: ");
  result.virusWord = FindHeaderLineValue(reply, "X-CTCH-VOD: ");
  result.refId = FindHeaderLineValue(reply, "X-CTCH-RefID: ").substr(0, kRefIdLimit);
  result.spamClass = CommTouchClassOf(result.spamWord, kSpamWords);
  result.virusClass = CommTouchClassOf(result.virusWord, kVirusWords);
}

std::string CommTouchHeaderValue(const TCommTouchResult& result) {
  return "RefID=\"" + result.refId + "\"; Spam=\"" + result.spamWord + "\"; VOD=\"" + result.virusWord + "\"";
}

bool ClassifyMessageWithCommTouch(const std::string& server, const std::string& senderIP,
                                  const std::string& mailFrom, const std::string& fileName,
                                  TCommTouchResult& result, bool addHeader) {
  const std::string body = CommTouchRequestBody(senderIP, mailFrom, CommTouchFilePath(fileName));
  std::string reply;
  DownloadURL("http://" + server + "/ctasd/ClassifyMessage_File", false, "POST\n" + body,
              "Content-Length: " + std::to_string(body.size()) + "\r\n", 0, "", nullptr, true, reply);
  if (reply.empty()) return false;
  ParseCommTouchReply(reply, result);
  if (addHeader) {
    // Through the header editor: its copy is made by the message file
    // writer (beside a message a claim holds) and then replaces the message
    // under its own name (through the claim that holds it); a rewrite that
    // failed leaves the message file as it was.
    std::string copy = fileName;
    if (NeighbourHooks().SetMessageHeader(copy, "X-CTCH: ", CommTouchHeaderValue(result), false, true) &&
        copy != fileName && TMessageFileWriter::MoveOver(copy, fileName) != 0)
      DeleteFileByName(copy, false);
  }
  return true;
}

bool RunCommTouchCheck(uint8_t* context) {
  if (auto d = gCommTouchDouble.load()) return d(context);
  if (!context) return false;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  const std::shared_ptr<const TAntispamSettings> s = GetAntispamSettings();
  TCommTouchResult result;
  if (!ClassifyMessageWithCommTouch(s->Text(kCommTouchServer), L::kPeerAddress.Get(c),
                                    ExtractEmailAddress(L::kSender.Get(c), true),
                                    MessageFileForProgram(L::kMessageFile.Get(c)), result, true)) {
    WriteServiceLog(CurrentThreadId(), kSystemLogKind, "SYSTEM", "Anti-Spam Quillon error", 1);
    return false;
  }
  switch (result.spamClass) {
    case 0:
      AddSpamPoints(context, s->Points(kCommTouchHighestScore));
      AddCommTouchDetail(c, kDetailHighest);
      break;
    case 1:
      AddSpamPoints(context, s->Points(kCommTouchHighScore));
      AddCommTouchDetail(c, kDetailHigh);
      break;
    case 2: break;
    default: AddSpamPoints(context, s->Points(kCommTouchLowScore)); break;
  }
  // A virus class counts only when its bit is not yet set.
  if (result.virusClass == 0 && !(L::kTestDetails.Get(c) & kDetailHighest)) {
    AddSpamPoints(context, s->Points(kCommTouchHighestScore));
    AddCommTouchDetail(c, kDetailHighest);
  } else if (result.virusClass == 1 && !(L::kTestDetails.Get(c) & kDetailHigh)) {
    AddSpamPoints(context, s->Points(kCommTouchHighScore));
    AddCommTouchDetail(c, kDetailHigh);
  }
  L::kReasonBits.Set(c, uint16_t(L::kReasonBits.Get(c) | kReasonQuillon));
  return true;
}

void SetCommTouchDoubleForTest(bool (*check)(uint8_t*)) { gCommTouchDouble = check; }
