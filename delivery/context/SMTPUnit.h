// The message context record that travels with every message through
// delivery and the filter stages, the per-recipient attributes, and the
// small operations on them: message ids, the "Received:" header, attribute
// access, the merge of per-recipient verdicts, header and peer lookups, the
// reset and the delivery-loop guard. Also the small shared operations of
// delivery: picking a recipient out of the list, the recipient envelope
// file, attachment removal, the queue log's status line, the sender-report
// rule and the text-message target test.
//
// A record is used by one thread at a time.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "foundation/MimeUnit.h"

class TCustomWinSocket;

// One recipient's decisions.
struct TSMTPAttribute {
  uint8_t verdict = 0;  // TRecipientVerdict
  // Bit 0 encrypt; bit 1 set X-Priority (value in bits 2-4); bit 5 set the
  // store's message flags (10-bit value in bits 6-15).
  int32_t flags = 0;
  std::string notify;       // DSN NOTIFY words
  std::string folder;       // target folder of mailbox storage
  std::string headerEdits;  // header edit lines applied before storage
  uint16_t wordFlags = 0;   // reason bits a stage wants added
};
using TSMTPAttributes = std::vector<TSMTPAttribute>;

// Field numbers of the attribute operations.
enum TAttributeField : int {
  afVerdict = 0,
  afFlags = 1,
  afNotify = 2,
  afFolder = 3,
  afHeaderEdits = 4,
  afWordFlags = 5,
};

// The addresses delivered in one run of recipient processing: a text of
// ";" + address + ";" items, one after the other, with an index of the
// texts between its semicolons so a lookup costs the same however long the
// run has grown.
class TDeliveryLoopGuard {
public:
  const std::string& Text() const { return text_; }
  // True when ";" + address + ";" occurs in the text; otherwise that is
  // appended and the answer is false.
  bool CheckAndAdd(const std::string& address);

private:
  std::string text_;
  std::unordered_set<std::string> segments_;
};

// The record: a zero-filled byte image laid out as TSMTPConnectionLayout,
// plus what the image only referred to, held here as typed members. The
// image's reference bytes (815-834) stay zero. A record is registered while
// it lives, so a routine handed its image (through the neighbour hooks)
// reaches the members too.
// Who settles the recipients of a message that a delivery did not reach.
enum class TUndeliveredOwner : uint8_t {
  None,    // nobody: they only make the delivery's answer false
  Queue,   // the incoming queue holds the message: queued again, or reported
  Source,  // still at its source (a collected message on its server): kept
           // there when no recipient took it, else as Queue
  Maker,   // a generated message its maker keeps using (a list batch, a
           // forward or copy): queued again with a copy of it, or reported
};

class TSMTPConnection {
public:
  using L = TSMTPConnectionLayout;

  TSMTPConnection();
  ~TSMTPConnection();
  TSMTPConnection(const TSMTPConnection&) = delete;
  TSMTPConnection& operator=(const TSMTPConnection&) = delete;

  // The record whose image this is, or nullptr for an image of no record
  // (a bare image some caller made itself).
  static TSMTPConnection* FromImage(const uint8_t* image);

  template <typename F>
  auto Get(const F& field) const {
    return field.Get(bytes);
  }
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    field.Set(bytes, value);
  }

  // Copies an account record into the sender-account field, without the
  // bytes of a user's password (those stay zero), so that no copy of the
  // record, such as an envelope file, ever carries one.
  void SetSenderAccount(platform::RecordView account);

  std::array<uint8_t, kSMTPConnectionSize> bytes{};
  TCustomWinSocket* socket = nullptr;  // the receiving session's; not owned
  TDeliveryLoopGuard* loopGuard = nullptr;  // owned by the ProcessRecipients call that set it
  std::string spareText;               // not used; cleared by every reset
  std::string recipients;              // "<a@b>;<c@d>;"
  TSMTPAttributes attributes;
  // A generated message addressed from a message's own headers or envelope
  // (a reply, report or answer): delivery never hands its recipients to the
  // text-message or instant-message gateways.
  bool addressedFromMessage = false;
  // Recipients the last recipient walk handed the message to (each local
  // account, and the outgoing queue for the remote ones): a failed walk that
  // handed it to nobody left the message undelivered as a whole.
  int32_t localDelivered = 0;
  // Who settles the recipients a recipient walk could not reach (set by
  // the incoming queue, the filter pipeline, list batches and forwards;
  // with None a failure only makes the delivery's answer false).
  TUndeliveredOwner undeliveredOwner = TUndeliveredOwner::None;
  // Set when the message could not be settled and stays whole where it is:
  // its file was not deleted.
  bool keptWhole = false;
};

// Sets who settles the recipients a delivery does not reach, for as long
// as it lives; the owner before is put back when it ends.
class TUndeliveredOwnerScope {
public:
  TUndeliveredOwnerScope(TSMTPConnection& c, TUndeliveredOwner owner) : c_(c), saved_(c.undeliveredOwner) {
    c_.undeliveredOwner = owner;
  }
  ~TUndeliveredOwnerScope() { c_.undeliveredOwner = saved_; }
  TUndeliveredOwnerScope(const TUndeliveredOwnerScope&) = delete;
  TUndeliveredOwnerScope& operator=(const TUndeliveredOwnerScope&) = delete;

private:
  TSMTPConnection& c_;
  TUndeliveredOwner saved_;
};

// ---- Message ids and the Received header ----

// A new server message id: three letters from the UTC date and time and
// five digits from the milliseconds and seconds (8 characters).
std::string GenerateMessageID();

// The "Received:" field for a message taken from socket (none: from this
// host) for recipient (a list of several gives no "for" clause); with a
// context the new message id is stored in it and the protocol is the
// session's.
THeaderFieldLine ReceivedFieldLine(TCustomWinSocket* socket, const std::string& heloName, const std::string& recipient,
                                   TSMTPConnection* context);
// Appends the "Received:" field (with "Return-Path:" before it when
// configured) to header; with a context the new message id is stored in it.
void BuildReceivedHeader(TCustomWinSocket* socket, const std::string& heloName, const std::string& recipient,
                         TSMTPConnection* context, std::string& header);

// ---- Recipient attributes ----

// Clears one field of the entry at index; nothing when there is none.
void ClearRecipientAttribute(TSMTPConnection& c, size_t index, int field);
// Sets one field. The array grows to index + 1 (new entries zero) only for
// a non-empty value (a non-zero number, a non-empty text; the word flags
// always). Numeric fields take a number; a text for a numeric field is read
// as a decimal number and a number for a text field is written in decimal.
void SetRecipientAttribute(TSMTPConnection& c, size_t index, int field, int64_t value);
void SetRecipientAttribute(TSMTPConnection& c, size_t index, int field, const std::string& value);
// False, with 0 or an empty text, when there is no entry at index.
bool GetRecipientAttribute(const TSMTPConnection& c, size_t index, int field, int64_t& value);
bool GetRecipientAttribute(const TSMTPConnection& c, size_t index, int field, std::string& value);

// Folds the per-recipient verdicts into the message-wide fields when every
// recipient has an entry and all agree.
void MergeRecipientVerdicts(TSMTPConnection& c);

// "From: " the envelope sender, "To: " the envelope recipient at the
// current index, any other name that field's first value in the message
// file (the name compared exactly).
void GetHeaderAddressValue(const TSMTPConnection& c, const std::string& name, std::string& value);

// The session socket's peer address, else the stored one.
std::string GetSessionPeerAddress(const TSMTPConnection& c);

// Clears the recipient list, spare text and attributes; unless listsOnly,
// also deletes (or, kept, saves the recipients of) a state-3 message file
// and clears the per-message fields. The session's fields stay.
void ResetConnection(TSMTPConnection& c, bool listsOnly);

// True when address is already on the list; otherwise it is added and the
// answer is false. Without a list, false.
bool CheckDeliveryLoop(const std::string& address, TDeliveryLoopGuard* list);

// ---- Delivery utilities ----

// The item at the 0-based index of a ";"-separated list, trimmed; empty
// when the list is shorter.
void GetRecipientAt(const std::string& list, int index, std::string& item);

// Writes message file + ".dat": the recipient count and the recipient list,
// one line each. Silent when the file cannot be written.
void SaveRecipientEnvelope(const TSMTPConnection& c);

// Removes the named attachment (every one when the name is empty) through
// the rewriter of infected parts; always true.
bool StripMessageAttachments(const TMessageFilePath& messageFile, const std::string& attachmentName,
                             const std::string& folder);

// The SMTP log's status line of one message, cut to 255 characters.
std::string FormatMDAStatus(const TSMTPConnection& c, uint8_t resultCode, int64_t durationSeconds);
// The status word of a pipeline result code (empty when it has none).
std::string MDAStatusWord(uint8_t resultCode);

// Whether a failure report may go to the envelope sender (setting 409).
bool ShouldReportToSender(const TSMTPConnection& c);

// True when "sms:" occurs in the text (case-sensitive).
bool IsSMSAddress(const std::string& text);
