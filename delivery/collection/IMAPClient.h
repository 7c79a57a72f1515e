// The IMAP client session: one session against a remote IMAP server on a
// thread of its own (TThreadClientSocket). It connects (TLS from the start
// with security 1), reads the greeting, asks for the capabilities and
// starts STARTTLS when offered (security other than 1 and 2), logs in with
// LOGIN, and then either only reports whether the login worked (mode 1,
// check) or walks every folder of the remote mailbox (mode 0 collection,
// 2-4 migration): each message is fetched with its date and flags and
// handed to collection delivery (delivery/collection/CollectedDelivery.h), keeping
// the UIDL file and deleting on the server as the remote account says.
//
// The session takes the parameters, results, registry rules and waits of
// the POP3 session (delivery/collection/POP3Client.h): the creator of a session made
// with Create waits for it (WaitUntilDone) and frees it; one started with
// StartIMAPCollectionSession belongs to the registry, which frees it once
// it has ended. StopIMAPClientSessions (Done, library unload) ends every
// running session within a bound.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/collection/CollectorSession.h"
#include "delivery/collection/POP3Client.h"
#include "platform/FileSystem.h"

class TMessageFileWriter;

// Dialogue states (the session record's byte 0); the numbers are those of
// the POP3 session where the meaning is shared.
enum TIMAPClientState : uint8_t {
  kIMAPLogin = 0,
  kIMAPGreeting = 1,
  kIMAPLoggedIn = 3,
  kIMAPLogout = 6,
  kIMAPMailboxWalk = 7,
  kIMAPLogoutAfterError = 8,
};

// The byte budget of one reply: everything the session holds for it (the
// input read ahead, the reply and its copy out of the input, the lines
// kept for an attribute FETCH sent ahead, the folder list or
// subscriptions kept while later replies are read and the line of it
// being walked, a literal's bytes until they reach the fixed buffer on
// their way to the file). Other replies are read a line at a time and
// never held as a list. A reply past it ends the session as failed.
constexpr size_t kIMAPMaxKeptReply = size_t(64) << 20;

// One token of an IMAP response line.
struct TIMAPToken {
  enum Kind : uint8_t { kAtom, kQuoted, kList, kLiteral };
  Kind kind = kAtom;
  std::string text;  // quotes dropped; a list kept whole with its parentheses; a literal's number
  std::string data;  // a literal's bytes, when the text holds them after its CR LF
};

// Cuts a response line into tokens: a double-quoted string (quotes
// dropped, backslash escapes taken), a parenthesised list (kept whole to
// its matching ")"), a literal announcement ("{n}") or an atom up to the
// next blank (an atom holding "[" runs on to its "]"). CR and LF count as
// blanks. Never throws but for memory. At most maxTokens are cut: the
// rest of a long line is not looked at.
std::vector<TIMAPToken> TokenizeIMAPLine(const std::string& line, size_t maxTokens = SIZE_MAX);
// One token of line from at on (as TokenizeIMAPLine cuts them), at moved
// past it; false at the end of the line.
bool NextIMAPToken(const std::string& line, size_t& at, TIMAPToken& token);

// Token index (0-based) of text; its outer parentheses dropped, it is
// walked as name-value pairs and the value whose upper-cased name equals
// name (upper case) is the result; "" when there is none.
std::string GetIMAPItem(const std::string& name, const std::string& text, size_t index);

// The text as an IMAP quoted string: "\" and the double quote escaped.
std::string QuoteIMAPString(const std::string& text);

// INTERNALDATE ("15-Dec-2026 17:59:10 +0000") as a local date-time; the
// zone is ignored. False when the text does not parse.
bool ParseIMAPInternalDate(const std::string& text, double& dateTime);

// True when name (a local folder name as an older version keyed it) is
// itself a word today's keys hold for another name: a digest key word, or
// a word EncodeUIDLWord gives (holding a "%XX"). Such a folder's messages
// are looked up by today's key only, never by the older one.
bool MayBeAnotherFoldersKeyWord(const std::string& name);

// The UIDL key of a message: its local folder name (the server's
// delimiter as "\"), "/" and its UID, each as EncodeUIDLWord gives it (the
// UID with "/" too) and then BoundUIDLWord bounds it, so a key holds no
// blank, two messages never share one and a key is at most kUIDLKeyMax
// bytes whatever the server names. Empty (the message counts as new)
// without a UID.
std::string IMAPUIDLKey(const std::string& localFolder, const std::string& uid);
// The same from the folder's key word (BoundUIDLWord(EncodeUIDLWord(...))).
std::string IMAPUIDLKeyOfFolder(const std::string& folderWord, const std::string& uid);

class TIMAPClientThread : public TCollectorSession {
public:
  // Through TThreadClientSocket::Create (waited for by the creator) or
  // StartIMAPCollectionSession. Raises the running-session count.
  explicit TIMAPClientThread(const TPOP3SessionParams& params);

protected:
  ~TIMAPClientThread() override;
  void Execute() override;

private:
  bool ConnectIMAPClient();
  bool ReceiveIMAPMessage(int32_t number, const std::string& tag);
  // A line of the reply to the attribute FETCH sent ahead.
  bool IsAheadFetchLine(std::string_view line);

  void Turn() override;
  void MailboxWalk();
  void WalkFolder(const std::vector<TIMAPToken>& listLine);
  // Sends the body FETCH of message number and receives it; with
  // sendNext, the FETCH of the next message's UID, INTERNALDATE and FLAGS
  // goes out right behind it, so the server answers it while the body is
  // read (its reply is read at the next message).
  bool FetchMessage(int32_t number, bool& failed, bool sendNext);
  void CopySubscriptions();
  void LogoutAtOnce();

  bool SendTagged(const std::string& command, bool logIt = true);
  // Reads up to the line of tag (the last sent one when empty).
  bool ReadReply(bool untagged, const std::string& tag = std::string());
  // Waits for the server and receives more behind the bytes not yet
  // taken (for a literal's bytes with literal). False (the session ended)
  // when none came.
  bool ReceiveMore(bool literal);
  // Forgets the bytes received and not taken.
  void DropInput();
  // Creates the message file with the message file writer (CreateNew); 0
  // or the error.
  int OpenMessageFile(const std::string& fileName, TMessageFileWriter& file);
  std::string CurrentTag() const;

  // The bytes received and not yet taken: in_[inPos_, inEnd_). A reply
  // or the lines before a literal are cut from here; reads go behind.
  std::vector<char> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  bool limited_ = false;          // a bandwidth limit paces the reads
  std::string tempFolder_;        // the temp folder setting, for this folder's messages
  std::string tempLinuxFolder_;   // its Linux path, when it ends in a separator and resolves
  std::optional<int64_t> messageTime_;  // the time the message file gets (Unix seconds)
  platform::FileInfo messageInfo_;      // the message file's, when messageInfoRead_
  bool messageInfoRead_ = false;
  bool nextUntagged_ = false;
  uint64_t tagCounter_ = 0;
  int32_t sentAhead_ = 0;   // the message whose attribute FETCH went out early
  std::string sentAheadTag_;
  std::string aheadLines_;  // its lines that came with the body's reply
  bool aheadComplete_ = false;  // its tagged line among them
  // A reply walked while later ones are read (the folder list, the
  // subscriptions), the line of it being walked and that line's tokens:
  // each later reply counts them (KeptForWalk).
  std::string walkText_;
  std::string walkLine_;
  std::vector<TIMAPToken> walkTokens_;
  size_t KeptForWalk() const;
  // After a reply was taken, a grown input buffer goes back to its usual
  // size.
  void TrimInput();
  std::string folderName_;  // as listed by the server
  std::string folderKey_;     // its key word in the UIDL file (bounded)
  std::string legacyFolder_;  // its local form cut as an older version keyed it
  bool expungeNeeded_ = false;
  bool walkError_ = false;
};

// Starts a session that the registry owns and frees once it has ended
// (collection and migration modes). False when sessions are being stopped.
bool StartIMAPCollectionSession(const TPOP3SessionParams& params);

// The running sessions (all modes).
int32_t RunningIMAPClientSessions();

// Done and library unload: refuses new registry sessions meanwhile, lets
// the running sessions end by themselves for a grace (kCollectorStopGraceMs),
// then ends those still running (each told to stop and its connection shut
// down) and waits for them; frees the registry's.
void StopIMAPClientSessions();

// Tests: replaces HandleCollectedMessage for each downloaded message (the
// handler owns the file in rec's kMessageFile); an empty one puts it back.
void SetIMAPMessageHandlerForTest(TPOP3MessageHandler handler);
// Tests: setting 12's wait and the connect time-out are counted in
// milliseconds instead of seconds (0 still means 300).
void SetIMAPWaitsInMillisecondsForTest(bool on);
// Tests: the byte budget of a reply (0: kIMAPMaxKeptReply).
void SetIMAPKeptReplyCapForTest(size_t bytes);
// Tests: the time one reply may take as a whole, in milliseconds (0: ten
// times the wait, at least kCollectorReplyTimeFloorMs).
void SetIMAPReplyTimeForTest(int64_t ms);
// Tests: how long StopIMAPClientSessions lets running sessions end by
// themselves before it ends them, in milliseconds (negative:
// kCollectorStopGraceMs).
void SetIMAPStopGraceForTest(int64_t ms);

// The next line of a reply text from pos on, pos moved past it (CR LF
// removed); a line announcing a literal ("{n}" at its end) runs on over
// the n bytes that follow (as far as the text holds them) to the end of
// the next line. False at the end of the text. A reply is walked a line
// at a time, never held as a list of its lines.
bool NextIMAPLine(const std::string& text, size_t& pos, std::string& line);
