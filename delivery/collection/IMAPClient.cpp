// The IMAP client session (its shared steps are delivery/collection/CollectorSession).
// In order: the protocol's table and registry, the response tokenizer,
// sending and receiving, the connect, one turn of the dialogue (the state
// table), the mailbox walk and the receipt of one message, and the
// registry's entries.
#include "delivery/collection/IMAPClient.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <stdexcept>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/IMAPFolderUnit.h"
#include "core/MessageFileWriter.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/TextHelpers.h"
#include "delivery/collection/AccountMigration.h"
#include "delivery/collection/CollectorTLS.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/OutgoingBind.h"
#include "foundation/SSLUseUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"

namespace {

// The IMAP log's setting: the statistics line is written when it is on.
constexpr int32_t kIMAPStatsSetting = 271;
constexpr int32_t kIMAPBandwidthSetting = 289;
constexpr uint8_t kIMAPSessionService = 8;
// Reads under a bandwidth limit, whose pacing counts the bytes asked for:
// a reply line in pieces of 255 bytes, a literal in pieces of 2048.
constexpr size_t kIMAPReplyPiece = 255;
constexpr size_t kIMAPReadPiece = 2048;
// Without a limit, everything the socket holds up to this much at once.
constexpr size_t kIMAPInputPiece = 65536;
constexpr size_t kIMAPBuffer = kCollectorBufferSize;

TCollectorRegistry g_imapRegistry;

const TCollectorProtocol kIMAPProtocol = {
    "IMAP", lkIMAP, kIMAPSessionService, kIMAPBandwidthSetting, kIMAPStatsSetting,
    kIMAPLogout, kIMAPMailboxWalk, kIMAPLogout, kIMAPMaxKeptReply, &g_imapRegistry,
};

using IRC = TPOP3ClientConnection;

bool IsIMAPBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The number of a literal announcement "{n}" (or "{n+}") at text[pos];
// false when the text there is not one or n does not fit in 63 bits.
bool ParseLiteralAt(std::string_view text, size_t pos, size_t& end, uint64_t& n) {
  if (pos >= text.size() || text[pos] != '{') return false;
  size_t i = pos + 1;
  n = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (n > (uint64_t(INT64_MAX) - 9) / 10) return false;
    n = n * 10 + uint64_t(text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || text[i] != '}') return false;
  end = i + 1;
  return true;
}

// A literal announcement at the end of line (before its CR LF).
bool LineAnnouncesLiteral(std::string_view line, uint64_t& n) {
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return false;
  size_t end = 0;
  return ParseLiteralAt(line, open, end, n) && end == line.size();
}

// Drops one pair of outer parentheses.
std::string StripParentheses(const std::string& text) {
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') return text.substr(1, text.size() - 2);
  if (!text.empty() && text.front() == '(') return text.substr(1);
  return text;
}

// The value of a token as a name or folder: a literal's bytes, else its text.
const std::string& TokenValue(const TIMAPToken& token) {
  return token.kind == TIMAPToken::kLiteral ? token.data : token.text;
}

// The status of a tagged (or greeting) line: its second blank-separated token.
std::string StatusOfLine(std::string_view line) {
  size_t start = line.find(' ');
  if (start == std::string_view::npos) return {};
  while (start < line.size() && line[start] == ' ') ++start;
  size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  return std::string(line.substr(start, end - start));
}

}  // namespace

// ---- Tokens ----

bool NextIMAPToken(const std::string& line, size_t& at, TIMAPToken& token) {
  const size_t n = line.size();
  size_t i = at;
  token = TIMAPToken();
  {
    while (i < n && IsIMAPBlank(line[i])) ++i;
    if (i >= n) {
      at = n;
      return false;
    }
    const char c = line[i];
    if (c == '"') {
      token.kind = TIMAPToken::kQuoted;
      ++i;
      while (i < n && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < n) ++i;
        token.text += line[i++];
      }
      if (i < n) ++i;  // the closing quote
    } else if (c == '(') {
      token.kind = TIMAPToken::kList;
      const size_t start = i;
      size_t depth = 0;
      bool quoted = false;
      for (; i < n; ++i) {
        const char d = line[i];
        if (quoted) {
          if (d == '\\' && i + 1 < n)
            ++i;
          else if (d == '"')
            quoted = false;
          continue;
        }
        if (d == '"') {
          quoted = true;
        } else if (d == '{') {
          // A literal inside the list: its bytes are not looked at.
          size_t end = 0;
          uint64_t size = 0;
          if (ParseLiteralAt(line, i, end, size) && end + 1 < n && line[end] == '\r' && line[end + 1] == '\n') {
            const uint64_t left = n - (end + 2);
            i = end + 2 + size_t(std::min<uint64_t>(size, left)) - 1;
          }
        } else if (d == '(') {
          ++depth;
        } else if (d == ')') {
          if (--depth == 0) {
            ++i;
            break;
          }
        }
      }
      token.text = line.substr(start, i - start);
    } else if (c == '{') {
      size_t end = 0;
      uint64_t size = 0;
      if (ParseLiteralAt(line, i, end, size)) {
        token.kind = TIMAPToken::kLiteral;
        token.text = std::to_string(size);
        i = end;
        if (i + 1 < n && line[i] == '\r' && line[i + 1] == '\n') {
          const uint64_t left = n - (i + 2);
          const size_t take = size_t(std::min<uint64_t>(size, left));
          token.data = line.substr(i + 2, take);
          i += 2 + take;
        }
      } else {
        const size_t start = i;
        while (i < n && !IsIMAPBlank(line[i])) ++i;
        token.text = line.substr(start, i - start);
      }
    } else {
      const size_t start = i;
      bool bracket = false;
      while (i < n && (bracket || !IsIMAPBlank(line[i]))) {
        if (line[i] == '[') bracket = true;
        if (line[i] == ']') bracket = false;
        ++i;
      }
      token.text = line.substr(start, i - start);
    }
  }
  at = i;
  return true;
}

std::vector<TIMAPToken> TokenizeIMAPLine(const std::string& line, size_t maxTokens) {
  std::vector<TIMAPToken> tokens;
  size_t at = 0;
  TIMAPToken token;
  while (tokens.size() < maxTokens && NextIMAPToken(line, at, token)) tokens.push_back(std::move(token));
  return tokens;
}

namespace {

// Token index of text, its outer parentheses dropped, cut into tokens: the
// name-value pairs GetIMAPItem walks.
// The values of names among those pairs, each the first pair's ("" when
// none names it). The tokens are read one at a time: however many pairs
// a server sends, no more than two of them are held.
std::vector<std::string> IMAPItemValues(const std::string& text, size_t index,
                                        const std::vector<std::string>& names) {
  std::vector<std::string> values(names.size());
  const std::vector<TIMAPToken> tokens = TokenizeIMAPLine(text, index + 1);
  if (index >= tokens.size()) return values;
  const std::string list = StripParentheses(tokens[index].text);
  std::vector<bool> found(names.size(), false);
  size_t at = 0;
  TIMAPToken name, value;
  while (NextIMAPToken(list, at, name) && NextIMAPToken(list, at, value))
    for (size_t k = 0; k < names.size(); ++k)
      if (!found[k] && SameTextNoCase(name.text, names[k])) {
        values[k] = TokenValue(value);
        found[k] = true;
      }
  return values;
}

}  // namespace

std::string GetIMAPItem(const std::string& name, const std::string& text, size_t index) {
  return IMAPItemValues(text, index, {name})[0];
}

std::string QuoteIMAPString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ParseIMAPInternalDate(const std::string& text, double& dateTime) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ':', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < spaced.size() && parts.size() < 6) {
    while (i < spaced.size() && spaced[i] == ' ') ++i;
    const size_t start = i;
    while (i < spaced.size() && spaced[i] != ' ') ++i;
    if (i > start) parts.push_back(spaced.substr(start, i - start));
  }
  if (parts.size() < 6) return false;
  platform::DateParts p;
  int* numbers[] = {&p.day, nullptr, &p.year, &p.hour, &p.minute, &p.second};
  for (size_t k = 0; k < 6; ++k) {
    if (!numbers[k]) continue;
    const std::string& part = parts[k];
    if (part.empty() || part.size() > 4) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    *numbers[k] = value;
  }
  // A month name that is not one gives no date (MonthNumberFromName would
  // answer 1 for it).
  bool known = false;
  for (int m = 1; m <= 12; ++m) {
    static const char* const kNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (SameTextNoCase(parts[1], kNames[m - 1])) known = true;
  }
  if (!known) return false;
  p.month = MonthNumberFromName(parts[1]);
  platform::TDateTime value = 0;
  if (!platform::TryEncodeDateTime(p, value)) return false;
  dateTime = value;
  return true;
}

namespace {

bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool MayBeAnotherFoldersKeyWord(const std::string& name) {
  // A digest key word: "%%" and 64 hexadecimal digits.
  if (name.size() == 66 && name.compare(0, 2, "%%") == 0 &&
      std::all_of(name.begin() + 2, name.end(), IsUpperHexDigit))
    return true;
  // A word EncodeUIDLWord gives for another name: every "%" starts a
  // "%XX", no byte it would encode stands bare, and at least one "%".
  bool encoded = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      if (i + 2 >= name.size() || !IsUpperHexDigit(name[i + 1]) || !IsUpperHexDigit(name[i + 2])) return false;
      encoded = true;
      i += 2;
    } else if (c <= 0x20 || c == 0x7F) {
      return false;
    }
  }
  return encoded;
}

std::string IMAPUIDLKey(const std::string& localFolder, const std::string& uid) {
  return IMAPUIDLKeyOfFolder(BoundUIDLWord(EncodeUIDLWord(localFolder)), uid);
}

std::string IMAPUIDLKeyOfFolder(const std::string& folderWord, const std::string& uid) {
  if (uid.empty()) return {};
  return folderWord + "/" + BoundUIDLWord(EncodeUIDLWord(uid, true));
}

bool NextIMAPLine(const std::string& text, size_t& pos, std::string& line) {
  line.clear();
  const size_t n = text.size();
  if (pos >= n) return false;
  {
    for (;;) {
      size_t lf = text.find('\n', pos);
      const size_t end = lf == std::string::npos ? n : lf;
      size_t cut = end;
      if (cut > pos && text[cut - 1] == '\r') --cut;
      line.append(text, pos, cut - pos);
      pos = lf == std::string::npos ? n : lf + 1;
      uint64_t size = 0;
      if (pos < n && LineAnnouncesLiteral(line, size)) {
        const size_t take = size_t(std::min<uint64_t>(size, n - pos));
        line += "\r\n";
        line.append(text, pos, take);
        pos += take;
        continue;
      }
      break;
    }
  }
  return true;
}

// ---- The session object ----

TIMAPClientThread::TIMAPClientThread(const TPOP3SessionParams& params)
    : TCollectorSession(params, kIMAPProtocol) {}

TIMAPClientThread::~TIMAPClientThread() = default;

std::string TIMAPClientThread::CurrentTag() const { return "a00" + std::to_string(tagCounter_); }

// ---- Sending and receiving ----

bool TIMAPClientThread::SendTagged(const std::string& command, bool logIt) {
  ++tagCounter_;
  const std::string line = CurrentTag() + " " + command;
  if (!Socket().SendAll(line + "\r\n") || !Socket().Connected()) {
    EndSession();
    return false;
  }
  if (logIt) LogLine(peer_, "Client session >>> " + line);
  return true;
}

void TIMAPClientThread::DropInput() {
  inPos_ = 0;
  inEnd_ = 0;
}

bool TIMAPClientThread::ReceiveMore(bool literal) {
  const size_t piece = limited_ ? (literal ? kIMAPReadPiece : kIMAPReplyPiece) : kIMAPInputPiece;
  if (inPos_ == inEnd_) DropInput();
  if (in_.size() - inEnd_ < piece && inPos_ > 0) {
    // Too little room behind: what is unread moves to the front.
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  if (in_.size() - inEnd_ < piece) {
    // Doubled, but never past what the reply may still receive: the buffer
    // stays within the reply's budget.
    reader_.SetBudget(KeptReplyCap());
    const size_t room = std::max<size_t>(reader_.Budget() > reader_.Held() ? reader_.Budget() - reader_.Held() : 0, 1);
    in_.resize(std::max(inEnd_ + std::min(piece, room), std::min(in_.size() * 2, inEnd_ + room)));
  }
  if (!WaitForServer()) {
    EndSession();
    return false;
  }
  const int32_t got = ReceiveFromServer(in_.data() + inEnd_, int32_t(std::min(piece, in_.size() - inEnd_)));
  if (got <= 0) return false;
  inEnd_ += size_t(got);
  return true;
}

size_t TIMAPClientThread::KeptForWalk() const {
  size_t cost = HeldCost(walkText_) + HeldCost(walkLine_) + walkTokens_.capacity() * sizeof(TIMAPToken) +
                HeldCost(folderName_) + HeldCost(folderKey_) + HeldCost(legacyFolder_);
  for (const TIMAPToken& token : walkTokens_) cost += HeldCost(token.text) + HeldCost(token.data) - 2 * sizeof(std::string);
  return cost;
}

void TIMAPClientThread::TrimInput() {
  const size_t unread = inEnd_ - inPos_;
  if (in_.size() <= 2 * kIMAPInputPiece || unread > kIMAPInputPiece) return;
  std::vector<char> smaller(kIMAPInputPiece);
  std::memcpy(smaller.data(), in_.data() + inPos_, unread);
  in_.swap(smaller);
  inPos_ = 0;
  inEnd_ = unread;
}

bool TIMAPClientThread::ReadReply(bool untagged, const std::string& expected) {
  const std::string tag = (expected.empty() ? CurrentTag() : expected) + " ";
  // The last reply goes. This one counts what came ahead of it, the lines
  // kept for the attribute FETCH sent ahead and a reply being walked.
  std::string().swap(reply_);
  reader_.BeginReply(inEnd_ - inPos_ + HeldCost(aheadLines_) + KeptForWalk());
  // Offsets from inPos_, where the reply starts; nothing is taken from the
  // input until the reply is whole, so a move to the front keeps them.
  size_t lineStart = 0;  // the start of the first line not yet complete
  size_t scanned = 0;    // searched for LF up to here
  size_t endLine = std::string::npos;
  size_t endLineStart = 0;
  for (;;) {
    const char* const base = in_.data() + inPos_;
    const size_t have = inEnd_ - inPos_;
    while (endLine == std::string::npos && scanned < have) {
      const void* lf = std::memchr(base + scanned, '\n', have - scanned);
      if (!lf) {
        scanned = have;
        break;
      }
      const size_t at = size_t(static_cast<const char*>(lf) - base);
      scanned = at + 1;
      if (untagged || (at >= lineStart + tag.size() && std::memcmp(base + lineStart, tag.data(), tag.size()) == 0)) {
        endLine = at;
        endLineStart = lineStart;
      } else {
        lineStart = at + 1;
      }
    }
    if (endLine != std::string::npos) break;
    if (!ReceiveMore(false)) return false;
  }
  // The reply is copied out of the input: the copy counts too. Bytes past
  // the reply belong to the next one.
  if (!KeepForReply(endLine + 1 + sizeof(std::string))) return false;
  std::string text(in_.data() + inPos_, endLine + 1);
  inPos_ += endLine + 1;
  TrimInput();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  LogReply(text);
  ok_ = SameTextNoCase(StatusOfLine(std::string_view(text).substr(endLineStart)), "OK");
  reply_ = std::move(text);
  return true;
}

// ---- The connect ----

bool TIMAPClientThread::ConnectIMAPClient() {
  DropInput();
  if (!ConnectToServer()) return false;
  nextUntagged_ = true;  // the greeting
  return true;
}

// ---- The dialogue ----

void TIMAPClientThread::Execute() {
  PrepareSocket();
  limited_ = ConfigNumber(kIMAPBandwidthSetting) > 0;
  if (ConnectIMAPClient()) RunTurns();
  CloseSession();
}

void TIMAPClientThread::LogoutAtOnce() {
  record_.Set(IRC::kState, uint8_t(kIMAPLogoutAfterError));
  SendTagged("LOGOUT");
  noSend_ = true;
}

void TIMAPClientThread::Turn() {
  if (!replyRead_) {
    const bool untagged = nextUntagged_;
    nextUntagged_ = false;
    if (!ReadReply(untagged)) return;
  }
  replyRead_ = false;
  noSend_ = false;
  command_.clear();
  const TRASettings& ra = params_.remoteAccount;
  const uint8_t state = record_.Get(IRC::kState);
  switch (state) {
    case kIMAPGreeting: {
      if (!ok_) {
        EndSession();
        return;
      }
      const size_t open = reply_.find('<');
      const size_t close = reply_.find('>', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && close != std::string::npos)
        record_.Set(IRC::kApopTimestamp, CutTo(reply_.substr(open, close - open + 1), 255));
      if (!SendTagged("CAPABILITY") || !ReadReply(false)) return;
      const std::string capabilities = reply_;
      record_.Set(IRC::kState, uint8_t(kIMAPLogin));
      ok_ = true;
      replyRead_ = true;
      if (tlsAllowed_ && !tlsStarted_ && params_.security != 2 &&
          capabilities.find("STARTTLS") != std::string::npos && CollectorTLSAvailable()) {
        if (!SendTagged("STARTTLS") || !ReadReply(false)) return;
        if (ok_) {
          // Nothing the server sent before the handshake counts after it:
          // bytes past the go-ahead refuse the connection.
          const size_t held = inEnd_ - inPos_;
          DropInput();
          const TTLSAgreed started = StartTLSAfterAgreement(held);
          if (started == kTLSHandshakeFailed) {
            if (!ConnectIMAPClient()) return;
            record_.Set(IRC::kState, uint8_t(kIMAPGreeting));
            replyRead_ = false;
            return;
          }
          if (started == kTLSRefused) return;
        }
        // The STARTTLS reply is the one the login turn sees: a refusal
        // logs out rather than sending the password in clear.
        replyRead_ = true;
      }
      return;
    }
    case kIMAPLogin: {
      if (!ok_) {
        LogoutAtOnce();
        return;
      }
      const std::string user = ra.kText796.Get(ra.bytes);
      const std::string password = ra.kText1054.Get(ra.bytes);
      // A user or password that would end the command line early is never
      // sent: the login counts as refused.
      if (HoldsLineBreak(user) || HoldsLineBreak(password)) {
        loginResult_ = kPOP3LoginRefused;
        LogoutAtOnce();
        return;
      }
      record_.Set(IRC::kState, uint8_t(kIMAPLoggedIn));
      const std::string quotedUser = QuoteIMAPString(user);
      if (!SendTagged("LOGIN " + quotedUser + " " + QuoteIMAPString(password), false)) return;
      LogLine(peer_,
          "Client session >>> " + CurrentTag() + " LOGIN " + quotedUser + " " + std::string(password.size(), '*'));
      noSend_ = true;
      break;
    }
    case kIMAPLoggedIn:
      if (!ok_) {
        loginResult_ = kPOP3LoginRefused;
        LogoutAtOnce();
        return;
      }
      loginResult_ = kPOP3LoginOk;
      if (params_.mode == 1) {
        returnValue_ = 1;
        record_.Set(IRC::kState, uint8_t(kIMAPLogout));
        command_ = "LOGOUT";
      } else {
        record_.Set(IRC::kState, uint8_t(kIMAPMailboxWalk));
        command_ = "LIST \"\" *";
      }
      break;
    case kIMAPMailboxWalk:
      MailboxWalk();
      if (ended_) return;
      record_.Set(IRC::kState, uint8_t(kIMAPLogout));
      command_ = "LOGOUT";
      break;
    default:  // 6 and 8: the reply to LOGOUT
      EndSession();
      return;
  }
  if (!noSend_ && !command_.empty()) SendTagged(command_);
}

// ---- The mailbox walk ----

void TIMAPClientThread::MailboxWalk() {
  const TRASettings& ra = params_.remoteAccount;
  const std::string uidlFile = UIDLFileName();
  if (ra.kSwitch1311.Get(ra.bytes) || (!uidlFile.empty() && FileExistsByName(uidlFile, false)))
    LoadUIDLList(uidlFile, 0, true, storedList_);
  walkError_ = false;
  // Without the folder list every folder stays on the server.
  if (!ok_) messagesLeft_ = true;
  // The LIST reply is replaced by each later reply: it is kept, and walked
  // a line at a time, while they are read (and counted by each of them).
  walkText_ = std::move(reply_);
  reply_.clear();
  size_t pos = 0;
  while (NextIMAPLine(walkText_, pos, walkLine_)) {
    if (!SameTextNoCase(std::string_view(walkLine_).substr(0, 7), "* LIST ")) continue;
    walkTokens_ = TokenizeIMAPLine(walkLine_, 5);
    if (walkTokens_.size() < 5 || TokenValue(walkTokens_[4]).empty()) {
      // The walk ends here: the folders listed after it are not walked.
      messagesLeft_ = true;
      break;
    }
    WalkFolder(walkTokens_);
    if (walkError_ || ended_ || handOverFailed_) break;
  }
  const bool walked = !(walkError_ || ended_ || handOverFailed_);
  std::string().swap(walkText_);
  std::string().swap(walkLine_);
  std::vector<TIMAPToken>().swap(walkTokens_);
  if (walked && params_.mode != 0) CopySubscriptions();
}

void TIMAPClientThread::WalkFolder(const std::vector<TIMAPToken>& listLine) {
  const TRASettings& ra = params_.remoteAccount;
  folderName_ = TokenValue(listLine[4]);
  const std::string delimiterText =
      listLine[3].kind == TIMAPToken::kAtom && SameTextNoCase(listLine[3].text, "NIL") ? "" : TokenValue(listLine[3]);
  const char delimiter = delimiterText.size() == 1 ? delimiterText[0] : '\0';
  std::string local = folderName_;
  NormalizeInboxName(local, true, delimiter ? delimiter : '/', true);
  if (delimiter) std::replace(local.begin(), local.end(), delimiter, '\\');
  record_.Set(IRC::kRemoteFolder, CutTo(local, 127));
  // The folder's part of its messages' UIDL keys, bounded whatever the
  // server names (a long name logged, once a folder), and the form an older
  // version keyed them by. They count with every reply of the folder
  // (KeptForWalk), as the name does.
  {
    const std::string encoded = EncodeUIDLWord(local);
    if (encoded.size() > kUIDLWordMax)
      LogLine(peer_, "Client session: a folder name of " + std::to_string(local.size()) +
                         " bytes is keyed by its digest in the UIDL file");
    folderKey_ = BoundUIDLWord(encoded);
  }
  legacyFolder_ = CutTo(local, 127);
  // A name that is itself a key word today's version writes for another
  // name (an encoded one, a digest) would make its older key name that
  // folder's messages: such a name is looked up by today's key only.
  if (MayBeAnotherFoldersKeyWord(legacyFolder_)) legacyFolder_.clear();
  std::string().swap(local);
  if (!SendTagged("SELECT " + QuoteIMAPString(folderName_)) || !ReadReply(false)) {
    walkError_ = true;
    return;
  }
  if (!ok_) {
    messagesLeft_ = true;  // a folder the server would not open
    return;
  }
  int64_t count = 0;
  const size_t exists = reply_.find(" EXISTS");
  if (exists != std::string::npos) {
    size_t start = exists;
    while (start > 0 && reply_[start - 1] >= '0' && reply_[start - 1] <= '9') --start;
    for (size_t k = start; k < exists && count <= 0x7FFFFFFF; ++k) count = count * 10 + (reply_[k] - '0');
  }
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  record_.Set(IRC::kMessageCount, int32_t(count));
  expungeNeeded_ = false;
  if (count == 0 && !record_.Get(IRC::kLocalFolder).empty()) {
    const std::string folder = GetCollectorFolder(record_, true);
    if (!folder.empty()) ForceDirectoriesByName(folder, false);
  }
  const bool leaveOnServer = ra.kSwitch1311.Get(ra.bytes);
  const int32_t keepDays = ra.kNumber1274.Get(ra.bytes);
  const std::string uidlFile = UIDLFileName();
  tempFolder_ = DownloadFolder();
  tempLinuxFolder_.clear();
  if (!tempFolder_.empty() && (tempFolder_.back() == '\\' || tempFolder_.back() == '/') &&
      platform::ResolveName(tempFolder_, false, tempLinuxFolder_) != 0)
    tempLinuxFolder_.clear();
  // Only this session appends to the file, and only with leave-on-server:
  // whether it exists does not change during the folder.
  const bool keyed = leaveOnServer || (!uidlFile.empty() && FileExistsByName(uidlFile, false));
  sentAhead_ = 0;
  aheadLines_.clear();
  aheadComplete_ = false;
  for (int32_t i = 1; i <= int32_t(count); ++i) {
    if (Terminated() || !Socket().Connected()) {
      walkError_ = true;
      return;
    }
    record_.Set(IRC::kCurrentMessage, i);
    bool download = true;
    bool remove = true;
    const std::string number = std::to_string(i);
    bool attributesRead = false;
    if (sentAhead_ == i && aheadComplete_) {
      // The whole reply came while the body was read.
      reply_ = aheadLines_;
      while (!reply_.empty() && (reply_.back() == '\n' || reply_.back() == '\r')) reply_.pop_back();
      const size_t last = reply_.rfind('\n');
      ok_ = SameTextNoCase(StatusOfLine(std::string_view(reply_).substr(last == std::string::npos ? 0 : last + 1)),
                           "OK");
      LogReply(reply_);
      attributesRead = true;
    } else if (sentAhead_ == i) {
      attributesRead = ReadReply(false, sentAheadTag_);
      // Its FETCH line may have come while the body was read.
      if (attributesRead) attributesRead = KeepForReply(aheadLines_.size());
      if (attributesRead) reply_ = aheadLines_ + reply_;
    } else {
      attributesRead = SendTagged("FETCH " + number + " (UID INTERNALDATE FLAGS)") && ReadReply(false);
    }
    sentAhead_ = 0;
    std::string().swap(aheadLines_);
    aheadComplete_ = false;
    if (!attributesRead) {
      walkError_ = true;
      return;
    }
    // The FETCH line of this message; the whole reply when there is none.
    std::string fetchLine;
    bool fetchFound = false;
    const std::string head = "* " + number + " FETCH";
    for (size_t pos = 0; !fetchFound && NextIMAPLine(reply_, pos, fetchLine);)
      fetchFound = SameTextNoCase(std::string_view(fetchLine).substr(0, head.size()), head);
    // Its items, read once for the three asked for (as GetIMAPItem would).
    const std::vector<std::string> items =
        IMAPItemValues(fetchFound ? fetchLine : reply_, 3, {"UID", "INTERNALDATE", "FLAGS"});
    std::string().swap(fetchLine);
    std::string key;
    if (keyed) {
      const std::string& uid = items[0];
      if (leaveOnServer) remove = false;
      key = IMAPUIDLKeyOfFolder(folderKey_, uid);
      download = IsNewKey(key, keepDays, remove);
      // The key an older version wrote (the folder name cut at 127
      // characters, not encoded) still names the message.
      const std::string legacy = legacyFolder_ + "/" + uid;
      if (download && !key.empty() && !legacyFolder_.empty() && legacy != key &&
          legacy.find_first_of(" \t") == std::string::npos) {
        bool legacyRemove = remove;
        if (!IsNewKey(legacy, keepDays, legacyRemove)) {
          download = false;
          remove = legacyRemove;
        }
      }
    }
    record_.Set(IRC::kUid, CutTo(key, 255));
    if (download) {
      bool failed = false;
      const std::string& internalDate = items[1];
      double date = 0;
      const bool haveDate = !internalDate.empty() && ParseIMAPInternalDate(internalDate, date);
      const std::string flagText = StripParentheses(items[2]);
      const uint32_t flags = flagText.empty() ? 0 : ParseIMAPFlags(flagText);
      char ending[32];
      if (flags)
        std::snprintf(ending, sizeof ending, "-%08X.imap", flags);
      else
        std::snprintf(ending, sizeof ending, ".imap");
      // The file's time: INTERNALDATE through its DOS stamp, as every file
      // time of the system; set before the file is closed.
      messageTime_.reset();
      if (haveDate) {
        const std::optional<platform::TDateTime> when = platform::DosToDateTime(platform::DateTimeToDos(date));
        if (when) messageTime_ = platform::LocalDateTimeToUnix(*when);
      }
      // The exact test of the name: no case-folded search of the temp folder.
      const std::string file = MakeUniqueFileName(tempFolder_, ending, true, false, true);
      record_.Set(IRC::kMessageFile, file);
      // Without a STORE for this message the next command is the next
      // message's attribute FETCH: it goes out with the body FETCH.
      const bool received = !file.empty() && FetchMessage(i, failed, !remove && i < int32_t(count));
      if (!received) {
        if (failed || Terminated() || !Socket().Connected()) {
          walkError_ = true;
          return;
        }
        // Passed over: it stays on the server for a later session.
        messagesLeft_ = true;
        continue;
      }
      // A message that was not handed over stays on the server, and the
      // walk marks nothing more: only those handed over before it are
      // expunged.
      if (!HandOver(file, messageInfoRead_ ? &messageInfo_ : nullptr, leaveOnServer, uidlFile, key)) break;
    }
    if (remove) {
      if (!SendTagged("STORE " + number + " +FLAGS \\Deleted") || !ReadReply(false)) {
        walkError_ = true;
        return;
      }
      expungeNeeded_ = true;
    }
  }
  if (expungeNeeded_) {
    if (!SendTagged("EXPUNGE") || !ReadReply(false)) walkError_ = true;
  }
}

bool TIMAPClientThread::FetchMessage(int32_t number, bool& failed, bool sendNext) {
  failed = false;
  // Both commands go out in one write: a second small segment would wait
  // for the acknowledgement of the first.
  ++tagCounter_;
  const std::string tag = CurrentTag();
  const std::string body = tag + " FETCH " + std::to_string(number) + " BODY.PEEK[]";
  std::string wire = body + "\r\n";
  std::string next;
  if (sendNext) {
    ++tagCounter_;
    next = CurrentTag() + " FETCH " + std::to_string(number + 1) + " (UID INTERNALDATE FLAGS)";
    wire += next + "\r\n";
  }
  if (!Socket().SendAll(wire) || !Socket().Connected()) {
    EndSession();
    failed = true;
    return false;
  }
  LogLine(peer_, "Client session >>> " + body);
  if (sendNext) {
    LogLine(peer_, "Client session >>> " + next);
    sentAhead_ = number + 1;
    sentAheadTag_ = CurrentTag();
  }
  return ReceiveIMAPMessage(number, tag);
}

bool TIMAPClientThread::IsAheadFetchLine(std::string_view line) {
  if (sentAhead_ == 0 || aheadComplete_) return false;
  const std::string head = "* " + std::to_string(sentAhead_) + " FETCH";
  if (line.size() >= head.size() && SameTextNoCase(line.substr(0, head.size()), head)) return true;
  // Its completion: the reply is whole.
  if (line.size() > sentAheadTag_.size() && line.compare(0, sentAheadTag_.size() + 1, sentAheadTag_ + " ") == 0) {
    aheadComplete_ = true;
    return true;
  }
  return false;
}

bool TIMAPClientThread::ReceiveIMAPMessage(int32_t number, const std::string& tag) {
  const std::string fetchHead = "* " + std::to_string(number) + " FETCH";
  const std::string tagged = tag + " ";
  // The lines up to the one announcing the literal, each taken from the
  // input once looked at; those kept for the attribute FETCH sent ahead
  // still count, as does the input not yet taken.
  reader_.BeginReply(inEnd_ - inPos_ + HeldCost(aheadLines_) + KeptForWalk());
  uint64_t literal = 0;
  size_t scanned = 0;  // from inPos_: searched for LF up to here
  for (;;) {
    const char* const base = in_.data() + inPos_;
    const size_t have = inEnd_ - inPos_;
    const void* lf = scanned < have ? std::memchr(base + scanned, '\n', have - scanned) : nullptr;
    if (!lf) {
      scanned = have;
      if (!ReceiveMore(false)) return false;
      continue;
    }
    const size_t at = size_t(static_cast<const char*>(lf) - base);
    std::string_view line(base, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    inPos_ += at + 1;
    scanned = 0;
    reader_.Release(at + 1);
    if (line.size() > tag.size() && line.compare(0, tagged.size(), tagged) == 0) {
      // The tagged line before any data: NO, BAD or a completion without it.
      LogReply(line);
      ok_ = SameTextNoCase(StatusOfLine(line), "OK");
      return false;
    }
    if (IsAheadFetchLine(line)) {
      aheadLines_.append(line).append("\r\n");
      reader_.Hold(line.size() + 2);
    }
    if (line.size() >= fetchHead.size() && SameTextNoCase(line.substr(0, fetchHead.size()), fetchHead) &&
        LineAnnouncesLiteral(line, literal)) {
      LogReply(line);
      break;
    }
  }

  // The bytes after that line are the literal: the message as it is, not
  // stuffed. The file is bound for the spool, so it takes them as message
  // data (CR LF lines, a "." that starts a line doubled).
  uint8_t* const buffer = Buffer();
  const std::string fileName = record_.Get(IRC::kMessageFile);
  TMessageFileWriter file;
  if (OpenMessageFile(fileName, file) != 0) {
    Log(lkError, peer_, "IMAP Client File I/O error");
    // The literal still arrives: read past it so the dialogue stays in step.
  }
  const bool fileOpen = file.IsOpen();
  bool complete = false;
  bool writeFailed = !fileOpen;
  uint64_t rest = literal;
  size_t held = 0;
  auto write = [&](const uint8_t* data, size_t size) {
    if (size == 0 || writeFailed) return;
    if (!file.AppendUnstuffed(data, size)) writeFailed = true;
  };
  while (!Terminated() && Socket().Connected()) {
    if (rest == 0) {
      write(buffer, held);
      held = 0;
      // The completion; a literal that ends where the data received ends
      // waits for it here.
      complete = ReadReply(false, tag);
      // The server may answer the attribute FETCH sent behind this one
      // before it completes this one: that line is kept for it.
      std::string line;
      for (size_t pos = 0; complete && NextIMAPLine(reply_, pos, line);)
        if (IsAheadFetchLine(line)) {
          complete = KeepForReply(line.size() + 2);
          if (complete) aheadLines_.append(line).append("\r\n");
        }
      break;
    }
    if (inPos_ == inEnd_ && !ReceiveMore(true)) break;
    const size_t take = size_t(std::min<uint64_t>(rest, std::min(inEnd_ - inPos_, kIMAPBuffer - held)));
    std::memcpy(buffer + held, in_.data() + inPos_, take);
    inPos_ += take;
    // Moved into the fixed buffer on its way to the file.
    reader_.Release(take);
    held += take;
    rest -= take;
    if (held == kIMAPBuffer) {
      write(buffer, held);
      held = 0;
    }
    record_.Set(IRC::kBufferBytes, int32_t(held));
  }
  // The time and then what the UIDL file records of the file, read while
  // it is open (the data ended first, so the close changes neither).
  messageInfoRead_ = false;
  if (fileOpen && complete && !writeFailed) {
    if (messageTime_) file.SetModifyTime(*messageTime_);
    messageInfoRead_ = file.Info(messageInfo_) == 0;
  }
  if (fileOpen && !file.Close()) writeFailed = true;
  if (!fileOpen) return false;
  // What the file holds (a little more than the literal where a line was
  // stuffed or a line end made CR LF): the folder size records count the
  // file as the later move or delete of it will.
  return FinishMessageFile(fileName, complete, writeFailed, file.Written());
}

int TIMAPClientThread::OpenMessageFile(const std::string& fileName, TMessageFileWriter& file) {
  // The name is the temp folder's and new: created there without looking
  // for another spelling of it in the folder.
  if (!tempLinuxFolder_.empty() && fileName.size() > tempFolder_.size() &&
      fileName.compare(0, tempFolder_.size(), tempFolder_) == 0)
    return file.CreateNew(
        platform::LinuxPath(platform::JoinLinuxPath(tempLinuxFolder_, fileName.substr(tempFolder_.size()))));
  return file.CreateNew(fileName);
}

void TIMAPClientThread::CopySubscriptions() {
  if (!SendTagged("LSUB \"\" *") || !ReadReply(false)) return;
  // Kept and walked a line at a time while the SUBSCRIBE replies are read,
  // as the folder list is.
  walkText_ = std::move(reply_);
  reply_.clear();
  size_t pos = 0;
  while (NextIMAPLine(walkText_, pos, walkLine_)) {
    if (!SameTextNoCase(std::string_view(walkLine_).substr(0, 7), "* LSUB ")) continue;
    walkTokens_ = TokenizeIMAPLine(walkLine_, 5);
    if (walkTokens_.size() < 5) continue;
    std::string name = TokenValue(walkTokens_[4]);
    const std::string delimiter = walkTokens_[3].kind == TIMAPToken::kAtom && SameTextNoCase(walkTokens_[3].text, "NIL")
                                      ? ""
                                      : TokenValue(walkTokens_[3]);
    if (delimiter.size() == 1) std::replace(name.begin(), name.end(), delimiter[0], '/');
    if (!SendTagged("SUBSCRIBE " + QuoteIMAPString(name)) || !ReadReply(false)) break;
  }
  std::string().swap(walkText_);
  std::string().swap(walkLine_);
  std::vector<TIMAPToken>().swap(walkTokens_);
}

// ---- The registry's entries ----

bool StartIMAPCollectionSession(const TPOP3SessionParams& params) {
  return g_imapRegistry.Start([&] { return TThreadClientSocket::Create<TIMAPClientThread>(params); });
}

int32_t RunningIMAPClientSessions() { return g_imapRegistry.Running(); }

void StopIMAPClientSessions() { g_imapRegistry.Stop(); }

void SetIMAPWaitsInMillisecondsForTest(bool on) { g_imapRegistry.SetWaitsInMilliseconds(on); }

void SetIMAPKeptReplyCapForTest(size_t bytes) { g_imapRegistry.SetKeptReplyCap(bytes); }

void SetIMAPReplyTimeForTest(int64_t ms) { g_imapRegistry.SetReplyTime(ms); }

void SetIMAPStopGraceForTest(int64_t ms) { g_imapRegistry.SetStopGrace(ms); }

void SetIMAPMessageHandlerForTest(TPOP3MessageHandler handler) { g_imapRegistry.SetHandler(std::move(handler)); }
