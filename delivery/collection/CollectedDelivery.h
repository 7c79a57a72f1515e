// Delivery of collected messages: what becomes of each message a client
// session (POP3 or IMAP) downloaded from a remote mailbox. Its local
// recipients (a fixed target, or the addresses found in the message of a
// multi-drop mailbox), a local folder instead, the hand-over to the
// incoming pipeline, the UIDL files that remember downloaded messages, and
// the failure notice to the owner of a remote account.
//
// Everything here runs on the client session's thread; a session record
// is used by one thread at a time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/RemoteAccountUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"

class TCustomWinSocket;

constexpr size_t kPOP3ClientConnectionSize = 3072;

// The session record of a client session: a byte image zero-filled at
// each connect, plus typed members for what the image only referred to
// (its reference slots at 836 and 840 stay zero).
class TPOP3ClientConnection {
public:
  using SS = platform::ShortStringField;
  // Dialogue state of the session.
  static constexpr platform::ByteField kState{0};
  // APOP timestamp from the greeting, "<" to ">" inclusive.
  static constexpr SS kApopTimestamp{1, 255};
  // Peer IP taken from the first Received header of the message.
  static constexpr SS kPeerIP{257, 63};
  // Path of the message file being downloaded.
  static constexpr SS kMessageFile{321, 255};
  // Uid of the current message.
  static constexpr SS kUid{577, 255};
  static constexpr platform::BytesField kReserved833{833, 3};
  // Reference slots of the last reply text and the Message-Id list: zero.
  static constexpr platform::BytesField kLastReplyRef{836, 4};
  static constexpr platform::BytesField kMessageIdsRef{840, 4};
  // Copy of the remote-account record.
  static constexpr platform::BytesField kRemoteAccount{844, kRemoteAccountSize};
  // Local folder of the session. It lies in the unused tail of the
  // remote-account copy (that record's bytes 1568 on).
  static constexpr SS kLocalFolder{2412, 255};
  // Messages on the server (STAT), the current message, bytes in the
  // receive buffer.
  static constexpr platform::Int32Field kMessageCount{2672};
  static constexpr platform::Int32Field kCurrentMessage{2676};
  static constexpr platform::Int32Field kBufferBytes{2680};
  // Aliases (";"-terminated) and domain seen in domain migration.
  static constexpr SS kAliases{2684, 127};
  static constexpr SS kDomain{2812, 127};
  // Messages handled in the migration modes.
  static constexpr platform::Int32Field kHandledCount{2940};
  // Remote folder name of the current message (IMAP); the image's room
  // ends here, so it holds up to 127 characters.
  static constexpr SS kRemoteFolder{2944, 127};

  TPOP3ClientConnection() = default;

  template <typename F>
  auto Get(const F& field) const {
    return field.Get(bytes);
  }
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    field.Set(bytes, value);
  }

  // The remote-account copy, as a record and back.
  TRASettings RemoteAccount() const;
  void SetRemoteAccount(const TRASettings& ra);

  // Zero-fills the image and clears the typed members.
  void Clear();

  std::array<uint8_t, kPOP3ClientConnectionSize> bytes{};
  std::string lastReply;   // text of the last server reply
  std::string messageIds;  // ";" + id + ";" of each Message-Id seen in the session
  // The ids of messageIds, so a duplicate test costs the same however many
  // messages the session has seen.
  std::unordered_set<std::string> messageIdSet;
};

static_assert(platform::Contiguous<TPOP3ClientConnection::kState, TPOP3ClientConnection::kApopTimestamp,
                                   TPOP3ClientConnection::kPeerIP, TPOP3ClientConnection::kMessageFile,
                                   TPOP3ClientConnection::kUid, TPOP3ClientConnection::kReserved833,
                                   TPOP3ClientConnection::kLastReplyRef, TPOP3ClientConnection::kMessageIdsRef,
                                   TPOP3ClientConnection::kRemoteAccount>());
static_assert(platform::Contiguous<TPOP3ClientConnection::kMessageCount, TPOP3ClientConnection::kCurrentMessage,
                                   TPOP3ClientConnection::kBufferBytes, TPOP3ClientConnection::kAliases,
                                   TPOP3ClientConnection::kDomain, TPOP3ClientConnection::kHandledCount,
                                   TPOP3ClientConnection::kRemoteFolder>());
static_assert(TPOP3ClientConnection::kApopTimestamp.offset == 1 && TPOP3ClientConnection::kPeerIP.offset == 257 &&
              TPOP3ClientConnection::kMessageFile.offset == 321 && TPOP3ClientConnection::kUid.offset == 577 &&
              TPOP3ClientConnection::kLastReplyRef.offset == 836 &&
              TPOP3ClientConnection::kMessageIdsRef.offset == 840 &&
              TPOP3ClientConnection::kRemoteAccount.offset == 844 &&
              TPOP3ClientConnection::kLocalFolder.offset == 2412 &&
              TPOP3ClientConnection::kMessageCount.offset == 2672 &&
              TPOP3ClientConnection::kCurrentMessage.offset == 2676 &&
              TPOP3ClientConnection::kBufferBytes.offset == 2680 && TPOP3ClientConnection::kAliases.offset == 2684 &&
              TPOP3ClientConnection::kDomain.offset == 2812 && TPOP3ClientConnection::kHandledCount.offset == 2940 &&
              TPOP3ClientConnection::kRemoteFolder.offset == 2944);
static_assert(platform::EndOf(TPOP3ClientConnection::kRemoteAccount) == TPOP3ClientConnection::kMessageCount.offset);
static_assert(TPOP3ClientConnection::kLocalFolder.offset ==
                  TPOP3ClientConnection::kRemoteAccount.offset + TRASettings::kUnused1568.offset &&
              platform::EndOf(TPOP3ClientConnection::kLocalFolder) <=
                  platform::EndOf(TPOP3ClientConnection::kRemoteAccount));
static_assert(platform::EndOf(TPOP3ClientConnection::kRemoteFolder) == kPOP3ClientConnectionSize);

// ---- UIDL lists ----

// One downloaded message: its uid as the server reports it (up to 127
// characters), the DOS date-time it was stored and the size of its file.
struct TUIDLEntry {
  std::string uid;
  uint32_t date = 0;
  uint32_t size = 0;
  int32_t number = 0;  // server list: the message number (file list: 0)
};

// A list of UIDL entries with a hash index from uid to the first entry of
// that uid, so a lookup costs the same however long the list is. The index
// is made at the first lookup and kept up to date by Add; a uid replaced
// by SetUid has it made again at the next lookup, so reading a list costs
// the same whatever it repeats. Its hash is keyed by a secret of the
// process: uids or message numbers a server picks cannot be made to fall
// together. A list is used by one thread at a time (a lookup makes the
// index and updates its position hint).
//
// A list read from a file holds its lines in order. A list built from a
// server's UIDL reply stands for "count" messages but holds only the
// entries the reply named (no allocation follows the server's count):
// UidOf(n) is the uid of message n, empty for a message it did not name.
class TUIDLList {
public:
  void Clear();
  // Entries held (file lines, or the messages a reply named).
  size_t Size() const { return entries_.size(); }
  const std::vector<TUIDLEntry>& Entries() const { return entries_; }
  // The message count a server list stands for (0 for a file list).
  int32_t Count() const { return count_; }

  // Appends an entry (file list).
  void Add(const TUIDLEntry& entry);
  // The first entry with exactly this uid, or nullptr.
  const TUIDLEntry* Find(const std::string& uid) const;
  // Server list: the uid of message n (1-based), empty when not named.
  std::string UidOf(int32_t n) const;
  // Server list: sets message n's uid (1 <= n <= count; others ignored);
  // a later uid for the same message replaces the earlier one.
  void SetUid(int32_t n, const std::string& uid);
  // Starts a server list of count messages, none named.
  void StartServerList(int32_t count);

  // The steps the list's indexes took since it was made or cleared: a slot
  // cleared, filled or probed, a message number placed or looked up (with
  // the numbers sharing its bucket). Tests compare it between lists of
  // different shapes.
  uint64_t Work() const { return work_; }

  // The memory the list holds: its vectors' capacities, the uids' own
  // heap and the map's nodes and buckets. Kept as the list grows, so asking
  // costs the same however long it is.
  size_t HeldBytes() const;

private:
  struct TNumberHash {
    size_t operator()(int32_t n) const;
  };
  void BuildIndex() const;
  void IndexEntry(size_t index) const;
  // The entry of message number n, or SIZE_MAX.
  size_t EntryOfNumber(int32_t n) const;
  std::vector<TUIDLEntry> entries_;
  // Open addressing from uid to its first entry: (hash tag << 32) | (entry
  // index + 1) a slot, 0 for a free slot; at most half the slots in use.
  // Made at the first lookup (indexed_), then kept by Add.
  mutable std::vector<uint64_t> slots_;
  // Whether an entry is the first of its uid (the one the slot names).
  mutable std::vector<uint8_t> first_;
  mutable bool indexed_ = false;
  // The entry after the last one found: a session asks for the messages
  // in the order the UIDL file recorded them, so this usually answers
  // without touching the slots. A list is used by one thread at a time.
  mutable size_t next_ = 0;
  // Server list: message number -> entry index + 1, dense while the
  // numbers stay within a few times the entries named (so the memory
  // follows the reply, never the server's count), else in the map.
  std::vector<uint32_t> numbers_;
  std::unordered_map<int32_t, size_t, TNumberHash> sparseNumbers_;
  int32_t count_ = 0;
  mutable uint64_t work_ = 0;
  size_t uidHeap_ = 0;  // the heap the entries' uids own
};

// fromFile: text names a file (resolved against the configuration folder,
// never outside it), read a piece at a time in memory bounded by the
// entries kept (an unreadable file gives an empty list); one entry per
// line (a last line without LF counts): uid (first token, whole), stored
// date and size. A line of more than three tokens is one an older version
// wrote for a key holding blanks: its key is the text before the last two
// tokens, taken in the form EncodeUIDLWord gives it. A key longer than
// kUIDLKeyMax (an older version's, with a long folder name) is read as the
// bounded key of the same message: its part before the last "/" as its
// TUIDLWordDigest key; one whose part after it is longer than
// kUIDLWordMax, or without "/", is dropped.
// Otherwise text is the server's UIDL reply and count the message count:
// lines "N UID" with 1 <= N <= count set message N's uid (cut to 127
// characters), a later line for the same N replacing it; other lines are
// skipped. Either way the work is linear in the text. The reply is read a
// line at a time; the list it gives may hold at most memoryCap bytes
// (HeldBytes): past that the list is cleared and the answer is false.
bool LoadUIDLList(const std::string& text, int32_t count, bool fromFile, TUIDLList& list,
                  size_t memoryCap = SIZE_MAX);

// A text as one token of a UIDL file line, read back whole: "%", blanks,
// control bytes and DEL (with slash also "/") as "%" and two upper-case
// hexadecimal digits; every other byte as it is. Different texts never
// give the same token.
std::string EncodeUIDLWord(const std::string& text, bool slash = false);

// A key word of a UIDL file line keeps at most this many bytes (an encoded
// folder name, an encoded uid); a key at most two such words and a "/".
constexpr size_t kUIDLWordMax = 255;
constexpr size_t kUIDLKeyMax = 2 * kUIDLWordMax + 1;

// The digest that stands for a key word longer than kUIDLWordMax, taken
// as the word's bytes come, in pieces cut anywhere: SHA-256 chained over
// 64 KiB blocks (each block's digest taken with the one before). Key() is
// "%%" and its 64 upper-case hexadecimal digits: no word EncodeUIDLWord
// gives holds "%%", so it never names another key.
class TUIDLWordDigest {
public:
  void Add(std::string_view bytes);
  std::string Key() const;

private:
  static constexpr size_t kBlock = 64 * 1024;
  std::string chain_;
  std::string block_;
};

// word (as EncodeUIDLWord gives it) as a key holds it: itself up to
// kUIDLWordMax bytes, else its TUIDLWordDigest key.
std::string BoundUIDLWord(std::string word);

// True when uid is empty or not in the list (exact comparison); false when
// found, with the stored date and size.
bool IsNewUIDL(const std::string& uid, const TUIDLList& list, uint32_t& date, uint32_t& size);

// Appends "uid date size" CRLF to the UIDL file (resolved against the
// configuration folder; nothing for a name outside it), creating its
// folder when needed. uid is one token (a server's uid, or a key made by
// EncodeUIDLWord). Nothing for an empty uid; write errors are ignored.
void AppendUIDLEntry(const std::string& fileName, const std::string& uid, uint32_t date, uint32_t size);

// Appends entries as AppendUIDLEntry does, keeping the file open from one
// entry to the next (a session's entries, each written when appended).
// A file that could not be opened is tried again at the next entry.
class TUIDLAppender {
public:
  void Append(const std::string& fileName, const std::string& uid, uint32_t date, uint32_t size);
  void Close();

private:
  std::string name_;  // the fileName given for file_
  platform::File file_;
};

// ---- The account state of a session's caller ----

// What a caller of a collection session keeps about its remote account: a
// 16-byte header, the remote-account record and the state bytes.
struct TCollectorAccountState {
  std::array<uint8_t, 16> header{};
  TRASettings remoteAccount;
  bool running = false;
  bool notified = false;  // a failure notice went out since the last good session
};

// ---- Collected messages ----

// What became of one collected message.
enum class TCollectedOutcome : uint8_t {
  Delivered = 0,  // handed to the incoming pipeline (or, domain migration, recorded)
  Folder = 1,     // moved into a local folder
  Deleted = 2,    // nobody to deliver to: the downloaded file was deleted
  Duplicate = 3,  // its Message-Id was seen before in the session: deleted
  // The hand-over did not finish (a folder that cannot take the file, a
  // local error of the pipeline): the downloaded file is deleted and the
  // message must stay on its server. A part already done (the folder's
  // copy beside recipients) may come a second time.
  Failed = 4,
};

struct TCollectedResult {
  TCollectedOutcome outcome = TCollectedOutcome::Deleted;
  std::string sender;      // "<>" or the Reply-To / From address
  std::string recipients;  // the recipient list the message got
  std::string folder;      // Folder: the file's new path
};

// Handles one downloaded message (the file in rec's kMessageFile) of a
// session in mode (0 collection, 1 check, 2-4 migration): recipients,
// delivery or a local folder, and the removal of the downloaded file.
// Every outcome but Failed means the message was taken care of, so its
// server may forget it.
TCollectedResult HandleCollectedMessage(TPOP3ClientConnection& rec, bool multiDrop, TCustomWinSocket* socket,
                                        uint8_t mode);

// Hands the downloaded file to the incoming pipeline for the recipient
// list (";"-separated), with the account's rules file, and logs it. True
// when the message was taken care of: accepted, refused by a stage (its
// report went out) or discarded by the rules. False on a local error
// (spooling failed, a stage broke): nothing was delivered and the file is
// deleted.
bool DeliverCollectedMessage(TPOP3ClientConnection& rec, const std::string& sender, const std::string& recipients,
                             TCustomWinSocket* socket);

// At the end of a session with a caller's account state: a notice to the
// domain's address after a failed connect (2) or login (3) when the
// account asks for it, once until a session goes well again.
void NotifyCollectionFailure(uint8_t loginResult, TCollectorAccountState* state);

// The recipients a multi-drop message names, from the first source that
// gives any (the account's header list or the envelope headers, the
// Received "for" addresses, To and Cc), each mapped and kept only when it
// is local: recipients gets "address;" items. handled is set when an
// address went to a local account or a relayed domain (the delivery then
// owns the file).
void DetectMultiDropRecipients(const TPOP3ClientConnection& rec, uint8_t mode, std::string& recipients,
                               bool& handled);

// The folder a collected message is moved to: the session's local folder
// under the mail folder (setting 23), "/" as "\", a trailing "\"; for
// IMAP followed by the message's remote folder. A remote folder with an
// empty, "." or ".." part is not used. Empty when the session has no local
// folder.
std::string GetCollectorFolder(const TPOP3ClientConnection& rec, bool imap);

// values: Received header values separated by byte 255. The address after
// "for " of each (up to ";"), lower-cased and bare; those without "@" are
// ignored. all: every address followed by ";", else the last one.
void ParseReceivedForAddress(const std::string& values, bool all, std::string& out);

// "*** " title count bytes hh:nn:ss status.
std::string FormatCollectorSessionStats(const std::string& title, int64_t count, int64_t bytes,
                                        const std::string& status, int64_t elapsedSeconds);
