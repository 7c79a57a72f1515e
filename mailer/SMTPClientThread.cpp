// One SMTP dialogue on a thread of its own.
#include "mailer/SMTPClientThread.h"

#include <algorithm>
#include <atomic>

#include "foundation/Base64.h"
#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/PeerReader.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"
#include "platform/SocketTuning.h"

namespace {

// Atomic because the test hook may write these while a dialogue thread reads them. Each wait loads
// the value afresh, so a change reaches a running dialogue at its next wait.
std::atomic<int32_t> gSMTPClientReplyWaitMs{kSMTPReplyWaitMs};
std::atomic<int32_t> gSMTPClientQuitWaitMs{kSMTPQuitWaitMs};

std::string SMTPCutTo(std::string_view s, size_t limit) { return std::string(s.substr(0, limit)); }

bool SMTPIsDigit(char c) { return c >= '0' && c <= '9'; }

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would stop at the NUL and look for CR and LF only.
bool SMTPHoldsLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// The envelope sender as it goes on the wire: "<>" for none, then the
// wrapped address, 127 characters.
std::string SMTPEnvelopeSender(std::string_view sender) {
  std::string s = sender.empty() ? std::string("<>") : std::string(sender);
  return SMTPCutTo(ExtractEmailAddress(s, false), kSMTPNameLimit);
}

std::string SMTPHeloName(std::string_view helo) {
  std::string name = SMTPCutTo(helo, kSMTPNameLimit);
  return name.empty() ? std::string("localhost") : name;
}

}  // namespace

void SetSMTPClientWaitsForTest(int32_t replyMilliseconds, int32_t quitMilliseconds) {
  gSMTPClientReplyWaitMs = replyMilliseconds > 0 ? replyMilliseconds : kSMTPReplyWaitMs;
  gSMTPClientQuitWaitMs = quitMilliseconds > 0 ? quitMilliseconds : kSMTPQuitWaitMs;
}

// Trims and splits the list just as the constructor does, so the items tested here are the ones
// RecipientItem later puts on the wire. A line break at the very end of the list is trimmed away
// in both places and is no error; one inside an item is.
std::string SMTPEnvelopeError(std::string_view sender, std::string_view recipients, std::string_view helo) {
  if (SMTPHoldsLineBreakOrNul(sender))
    return "The envelope sender holds a line break or NUL character";
  TStringArray items;
  SplitToArray(Trim(recipients), ';', items, true);
  for (const std::string& item : items)
    if (SMTPHoldsLineBreakOrNul(item)) return "A recipient holds a line break or NUL character";
  if (SMTPHoldsLineBreakOrNul(helo)) return "The HELO name holds a line break or NUL character";
  return {};
}

TSMTPClientThread::TSMTPClientThread(std::string_view host, std::string message, std::string_view sender,
                                     std::string_view recipients, std::string_view helo, std::string_view user,
                                     std::string_view password) {
  // The starting state selects the first command: HELO here, changed to EHLO below when a user
  // name is given. A password without a user name leaves authentication off.
  state_.dialogueState = kSMTPStateGreetingHelo;
  state_.sender = SMTPEnvelopeSender(sender);
  state_.recipients = Trim(recipients);
  TStringArray items;
  // Empty items are dropped, so "<a>;<b>;" counts 2. RecipientItem splits with the same arguments,
  // which keeps its indexes in step with this count.
  SplitToArray(state_.recipients, ';', items, true);
  state_.recipientCount = int32_t(items.size());
  int32_t port = kSMTPDefaultPort;
  ParseHostPort(host, kSMTPDefaultPort, ipText_, hostName_, port);
  port_ = uint16_t(port);
  userName_ = SMTPCutTo(user, kSMTPShortLimit);
  password_ = SMTPCutTo(password, kSMTPShortLimit);
  if (!userName_.empty()) {
    authWanted_ = true;
    state_.dialogueState = kSMTPStateGreetingEhlo;
  }
  state_.heloName = SMTPHeloName(helo);
  static constexpr std::string_view kEnd = "\r\n.\r\n";
  // The end-of-data line travels as part of the message text: "x" becomes "x", CR LF, ".", CR LF.
  // Nothing in this class doubles dots, so the caller must pass text that is already dot-stuffed,
  // or a lone dot on a line would end the message early.
  if (!BufferEndsWith(kEnd, message.data(), message.size())) message.append(kEnd);
  state_.messageText = std::move(message);
}

TSMTPClientThread::~TSMTPClientThread() {
  // The password lives no longer than the dialogue.
  std::fill(password_.begin(), password_.end(), '\0');
}

void TSMTPClientThread::WaitForEnd() {
  std::unique_lock<platform::Mutex> hold(endMu_);
  // The predicate covers a dialogue that ended before the owner got here: ended_ is already true
  // and the wait returns at once instead of missing the notification.
  endCv_.wait(hold, [this] { return ended_; });
}

void TSMTPClientThread::DoTerminate() {
  std::lock_guard<platform::Mutex> hold(endMu_);
  ended_ = true;
  endCv_.notify_all();
}

// Drives the dialogue as strict turns: read one complete reply, then let HandleSMTPReply judge it
// by the current state and send the next command. The loop has no exit of its own for success; the
// reply to QUIT matches no expected row, so handling it aborts the session and ends the loop with
// success_ already set.
void TSMTPClientThread::Execute() {
  try {
    if (ConnectSMTPServer()) {
      while (!Terminated() && Socket().Connected()) {
        ReadSMTPReply();
        // A failed read terminates the session and leaves an empty or partial reply, which must
        // not be judged or stored as the response.
        if (Terminated() || !Socket().Connected()) break;
        HandleSMTPReply();
      }
    }
  } catch (...) {
    // No exception may leave the thread's routine; an error ends the dialogue like any other
    // failure, and the owner sees it through success_ and connected_.
    AbortSMTPSession();
  }
  CloseSMTPConnection();
}

bool TSMTPClientThread::ConnectSMTPServer() {
  // connected_ records that the connection was made and stays true after the socket closes.
  // SendMailSMTP uses it to tell a failed connect from a refused dialogue.
  connected_ = Socket().Connect(hostName_, ipText_, port_) == 0;
  if (!connected_) AbortSMTPSession();
  // Each command is one small write followed by a wait for the reply: sent
  // at once, not held back for the peer's delayed acknowledgement (about
  // 40 ms per exchange otherwise).
  if (connected_) platform::SetSocketNoDelay(Socket().Handle());
  return connected_;
}

// Collects pieces until the text left after dropping continuation lines ends in CR LF. For
// "250-a", CR LF, "250 b", CR LF the result is replyText "250 b" and codeWord_ "250", while
// rawReply_ keeps both lines for AuthenticateSMTP to search. On a timeout, a closed connection or
// too many bytes it aborts the session, so callers must check Terminated.
void TSMTPClientThread::ReadSMTPReply() {
  codeWord_.clear();
  state_.replyText.clear();
  rawReply_.clear();
  char buffer[kSMTPReadPiece];
  // Continuation lines are dropped from the reply text, but every byte of
  // the reply counts, so a peer that sends them without end is stopped.
  TPeerReader reader(Socket(), kSMTPRawReplyLimit);
  while (!Terminated() && Socket().Connected()) {
    // By the time QUIT is sent the message has been accepted, so a short wait is enough: running
    // out of time here no longer changes the outcome.
    const int32_t wait = state_.dialogueState == kSMTPStateQuitSent ? gSMTPClientQuitWaitMs.load() : gSMTPClientReplyWaitMs.load();
    if (!Socket().WaitForData(wait)) {
      AbortSMTPSession();
      return;
    }
    const int32_t got = reader.Receive(buffer, int32_t(sizeof buffer));
    if (reader.OverBudget()) {
      AbortSMTPSession();
      return;
    }
    if (got > 0) {
      rawReply_.append(buffer, size_t(got));
      state_.replyText.append(buffer, size_t(got));
    }
    SkipSMTPContinuationLines();
    const std::string& reply = state_.replyText;
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) {
      state_.replyText.resize(reply.size() - 2);
      codeWord_ = GetTokenByIndex(UpperCase(state_.replyText), 0, ' ');
      return;
    }
    if (got <= 0) {
      AbortSMTPSession();
      return;
    }
    // A line this long without an end is passed on as it stands. codeWord_ stays empty, but
    // HandleSMTPReply still finds the code because it reads the first three characters itself.
    if (state_.replyText.size() >= kSMTPReplyLimit) return;
  }
}

void TSMTPClientThread::SkipSMTPContinuationLines() {
  std::string& reply = state_.replyText;
  size_t lineEnd;
  // Only complete lines are removed; a continuation line still lacking its CR LF waits for the
  // next read. The size test guards the look at the fourth character, where "-" marks a line with
  // more to follow.
  while ((lineEnd = reply.find("\r\n")) != reply.npos && reply.size() > 3 && reply[3] == '-')
    reply.erase(0, lineEnd + 2);
}

namespace {

// The reply codes each dialogue state accepts; any other code (and any
// state not listed) aborts the dialogue.
struct TSMTPExpectedReply {
  uint8_t state;
  int32_t code;
  int32_t altCode;  // 0: none
};
// Since an RCPT is answered in the MailSent or LastRcptSent state, and both accept 250 alone, one
// refused recipient ends the dialogue before DATA and nobody receives the message.
constexpr TSMTPExpectedReply kSMTPExpectedReplies[] = {
    {kSMTPStateGreetingHelo, 220, 250}, {kSMTPStateGreetingEhlo, 220, 250}, {kSMTPStateHeloSent, 220, 250},
    {kSMTPStateMailSent, 250, 0},       {kSMTPStateLastRcptSent, 250, 0},   {kSMTPStateDataSent, 354, 0},
    {kSMTPStateMessageSent, 250, 0},
};

}  // namespace

void TSMTPClientThread::HandleSMTPReply() {
  const std::string& reply = state_.replyText;
  int32_t code = 0;
  // Text that doesn't start with three digits leaves code at 0, which no row accepts, so it
  // aborts. "250 OK" gives 2 * 100 + 5 * 10 + 0 = 250.
  if (reply.size() >= 3 && SMTPIsDigit(reply[0]) && SMTPIsDigit(reply[1]) && SMTPIsDigit(reply[2]))
    code = (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
  // Stored before the code is judged, so that a refusal reaches the caller as the response text.
  response_ = reply;
  bool expected = false;
  // The altCode test for non-zero matters: without it, a reply with no code (0) would match the
  // rows whose altCode is 0.
  for (const TSMTPExpectedReply& row : kSMTPExpectedReplies)
    if (row.state == state_.dialogueState && (code == row.code || (row.altCode && code == row.altCode)))
      expected = true;
  if (!expected) {
    AbortSMTPSession();
    return;
  }
  switch (state_.dialogueState) {
    case kSMTPStateGreetingHelo:
    case kSMTPStateGreetingEhlo:
      SendSMTPLine((state_.dialogueState == kSMTPStateGreetingEhlo ? "EHLO " : "HELO ") + state_.heloName);
      state_.dialogueState = kSMTPStateHeloSent;
      break;
    case kSMTPStateHeloSent:
      // AuthenticateSMTP runs its whole exchange inside this one state, reading its own replies;
      // MAIL follows only if it returns true.
      if (authWanted_ && !AuthenticateSMTP()) {
        AbortSMTPSession();
        return;
      }
      SendSMTPLine("MAIL From:" + state_.sender);
      rcptCounter_ = 0;
      state_.dialogueState = kSMTPStateMailSent;
      break;
    case kSMTPStateMailSent:
      // Counts the RCPT about to be sent. With two recipients, the reply to MAIL sends item 0 and
      // keeps the state; the reply to that sends item 1 and moves to LastRcptSent, whose reply
      // brings DATA.
      ++rcptCounter_;
      // No recipient at all still sends one (empty) RCPT, then goes on.
      if (rcptCounter_ >= std::max<int32_t>(state_.recipientCount, 1)) state_.dialogueState = kSMTPStateLastRcptSent;
      SendSMTPLine("RCPT To:" + RecipientItem(rcptCounter_ - 1));
      break;
    case kSMTPStateLastRcptSent:
      SendSMTPLine("DATA");
      state_.dialogueState = kSMTPStateDataSent;
      break;
    case kSMTPStateDataSent:
      SendSMTPMessageBody();
      state_.dialogueState = kSMTPStateMessageSent;
      break;
    case kSMTPStateMessageSent:
      // Set as soon as the server accepts the message, before QUIT, so nothing that goes wrong
      // while closing down turns a sent message into a failure.
      success_ = true;
      SendSMTPLine("QUIT");
      state_.dialogueState = kSMTPStateQuitSent;
      break;
    default:
      break;
  }
}

std::string TSMTPClientThread::RecipientItem(int32_t index) const {
  TStringArray items;
  SplitToArray(state_.recipients, ';', items, true);
  if (index < 0 || size_t(index) >= items.size()) return {};
  return items[size_t(index)];
}

// Tries CRAM-MD5 before LOGIN, because it sends a digest instead of the password. Returns true
// without sending anything when the server offers no AUTH, and the mail then goes out
// unauthenticated. Each ReadSMTPReply call replaces replyText, codeWord_ and rawReply_.
bool TSMTPClientThread::AuthenticateSMTP() {
  // A step's answer: the reply code word / 100 (3 continue, 2 success).
  auto answerClass = [this] { return int32_t(TextToInteger(codeWord_) / 100); };
  // Searches rawReply_ because the AUTH offer usually stands in a continuation line of the EHLO
  // reply, which replyText no longer holds.
  if (rawReply_.find("AUTH") == rawReply_.npos) return true;
  bool result = false;
  if (rawReply_.find("CRAM-MD5") != rawReply_.npos) {
    SendSMTPLine("AUTH CRAM-MD5");
    ReadSMTPReply();
    if (answerClass() == 3) {
      // The challenge is the second word of the reply. It is taken from replyText, not from an
      // upper-cased copy, since Base64 is case-sensitive.
      const std::string challenge = Base64DecodeText(GetTokenByIndex(state_.replyText, 1, ' '));
      const std::string digest = HMACMD5Hex(password_, challenge);
      SendSMTPLine(Base64EncodeText(userName_ + " " + digest));
      ReadSMTPReply();
      result = answerClass() == 2;
    }
  } else if (rawReply_.find("LOGIN") != rawReply_.npos) {
    SendSMTPLine("AUTH LOGIN");
    ReadSMTPReply();
    if (answerClass() != 3) return false;
    SendSMTPLine(Base64EncodeText(userName_));
    ReadSMTPReply();
    if (answerClass() != 3) return false;
    SendSMTPLine(Base64EncodeText(password_));
    ReadSMTPReply();
    result = answerClass() == 2;
  }
  if (rawReply_.find("PLAIN") != rawReply_.npos) {
    std::string plain;
    // The leading NUL leaves the authorization identity empty; the second separates user from
    // password. User "u" and password "p" give four bytes before encoding.
    plain.push_back('\0');
    plain += userName_;
    plain.push_back('\0');
    plain += password_;
    SendSMTPLine("AUTH PLAIN " + Base64EncodeText(plain));
    ReadSMTPReply();
    result = answerClass() == 2;
  }
  return result;
}

void TSMTPClientThread::SendSMTPLine(std::string_view text) {
  // Cutting before CR LF is added keeps the line end intact, so at most 257 bytes go out.
  std::string line = SMTPCutTo(text, kSMTPShortLimit);
  line += "\r\n";
  SendSMTPData(line.data(), line.size());
}

void TSMTPClientThread::SendSMTPData(const char* data, size_t length) {
  size_t offset = 0;
  while (offset < length) {
    if (Terminated() || !Socket().Connected()) return;
    // A send may take only part of the data; the offset moves on by what was taken and the loop
    // offers the rest.
    const int32_t sent = Socket().SendData(data + offset, int32_t(length - offset));
    if (sent <= 0) {
      AbortSMTPSession();
      return;
    }
    offset += size_t(sent);
  }
}

void TSMTPClientThread::SendSMTPMessageBody() {
  // Walks the message through an offset: erasing the front of a large text
  // piece by piece would copy it over and over.
  const std::string& text = state_.messageText;
  // The pieces are gathered into full segments while they are written and
  // the rest goes out when the body is done: on the no-delay socket each
  // small write would otherwise be a segment of its own and wake the peer.
  const bool corked = platform::SetSocketCork(Socket().Handle(), true);
  size_t offset = 0;
  while (offset < text.size() && !Terminated() && Socket().Connected()) {
    const size_t chunkEnd = std::min(text.size(), offset + kSMTPBodyChunk);
    while (offset < chunkEnd && !Terminated() && Socket().Connected()) {
      const size_t piece = std::min(kSMTPWritePiece, chunkEnd - offset);
      SendSMTPData(text.data() + offset, piece);
      offset += piece;
    }
  }
  // Releasing the cork pushes out the last partial segment, which holds the end-of-data line the
  // server must see before it replies. A closed socket is left alone.
  if (corked && Socket().Connected()) platform::SetSocketCork(Socket().Handle(), false);
  // The text is freed now, not when the object goes; this must stay after the loop, which reads it
  // through a reference.
  state_.messageText.clear();
  state_.messageText.shrink_to_fit();
}

void TSMTPClientThread::AbortSMTPSession() {
  // Makes repeated calls harmless. Once the thread is terminated, closing the socket is left to
  // CloseSMTPConnection at the end of Execute.
  if (Terminated()) return;
  // The lock keeps the test and the close together, so the socket can't change state between them.
  Socket().Lock();
  if (Socket().Connected()) Socket().Close();
  Socket().Unlock();
  Terminate();
}

void TSMTPClientThread::CloseSMTPConnection() {
  state_.replyText.clear();
  Socket().Lock();
  if (Socket().Connected()) Socket().Close();
  Socket().Unlock();
}

bool SendMailSMTP(std::string& response, std::string_view host, std::string message, std::string_view sender,
                  std::string_view recipients, std::string_view helo, std::string_view user,
                  std::string_view password) {
  response.clear();
  std::string refusal = SMTPEnvelopeError(sender, recipients, helo);
  if (!refusal.empty()) {
    response = std::move(refusal);
    return false;
  }
  bool success = false;
  bool connected = false;
  std::string threadResponse;
  try {
    // Only the host used for connecting is cut to 255 characters; the error text below shows it
    // whole.
    auto thread = TThreadClientSocket::Create<TSMTPClientThread>(SMTPCutTo(host, kSMTPShortLimit), std::move(message),
                                                                 sender, recipients, helo, user, password);
    thread->WaitForEnd();
    // Results are copied out because the thread object is gone at the end of this block.
    threadResponse = thread->Response();
    success = thread->Success();
    connected = thread->ConnectedToServer();
  } catch (...) {
  }
  // Also reached when creating the thread threw, since connected is then still false. It must be
  // tested before success, because without a connection there is no server reply to return.
  if (!connected) {
    response = "Could not connect to host " + std::string(host);
    return false;
  }
  if (!success) {
    response = std::move(threadResponse);
    return false;
  }
  return true;
}
