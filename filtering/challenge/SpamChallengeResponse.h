// Challenge-response and the sender lists of the challenge database.
//
// Per recipient, the challenge database of the database back end keeps the
// senders with their state: "1" authorised, "0", "3" or "4" refused, "2"
// pending (a challenge was sent). The same lookup serves the antispam
// check as a per-recipient white and black list. Unknown senders get their
// message held in a quarantine folder, registered in the database with a
// code, and (unless SpamChallengeManual) a challenge mail with a link.
//
// Every database call is made only when the back end is there, inside the
// database pool, on the connection text SpamChallengeConnection, with
// exceptions caught. Without the back end no sender is looked up and
// nothing is held.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/HandOn.h"

// ---- The entries of the antispam stages ----

// Looks the message's sender up in the challenge database for the
// recipients of context (a message context image): listsOnly consults the
// black (applyRefused) and white (applyAuthorised) lists only; otherwise
// unknown senders are challenged. False when the message was held for a
// challenge in whole-message mode and no list decision was taken;
// challenged tells that a challenge was registered (or was pending).
// The sender is the one address parsed from From (without a From, from
// the envelope sender); a text that is not one single address leaves the
// "blank:" placeholder, held without a challenge mail.
bool ProcessChallengeResponse(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised,
                              bool* challenged = nullptr);

// Whether challenge-response applies to one address (empty: the context's
// current recipient) or, with allRecipients, to any recipient of context.
// account is an account record image (kUserSettingsSize bytes) or null.
bool IsChallengeEnabledForRecipient(const uint8_t* context, const uint8_t* account, bool allRecipients,
                                    const std::string& address);

// Whether sender is in recipient's groupware address book: the groupware
// service's "IsAddressBookEmail" answers the integer 1. False for an empty
// sender and when the service cannot be reached.
bool IsAddressBookSender(const std::string& recipient, const std::string& sender, bool perRecipient);

// Whether challenge-response applies to address by the challenge mode
// (configuration setting 181, bit 0 cleared): 0 domain XOR NOT account, 2
// the address list of setting 414, 4 the domain's switch, 8 the account's,
// any other value false. account is an account record image or null (then
// looked up). A domain this server does not hold counts as on when
// OutgoingRules is 0; an address without an account as on unless
// SpamBypassNonUsers.
bool IsChallengeEnabledForUser(const std::string& address, const uint8_t* account);

// ---- Quarantine ----

// The quarantine folder (ending in "\") of folderId: every ".." of the id
// becomes ".", every "\" goes. An id of 32 characters names a folder under
// the spam folder's "challenge\"; any other id lies under the recipient's
// mailbox (or the mail folder of the recipient's domain) in
// "~spam\~quarantine\". Without a recipient, the database is asked for it.
// False (path empty) when the cleaned id is empty or still holds "/", a
// zero byte or "..", when no recipient is known, or when the path would
// leave its base folder.
bool GetQuarantineFolderPath(const std::string& folderId, const std::string& recipient, std::string& path);

// Stores a held message in its quarantine folder (made with every level):
// U.tmp, a copy of the message file, then U.dat (envelope sender, the
// recipients, their number, CR LF lines) and, for a new challenge only,
// challenge.dat (sender, recipient, code, sender IP in four 256-byte
// fields). True when the copy of the message was stored.
bool QuarantineChallengedMessage(uint8_t* context, const std::string& folderId, bool newChallenge,
                                 const std::string& code, const std::string& recipient, const std::string& sender);

// Writes and delivers the challenge mail for folderId to sender; nothing
// while SpamChallengeManual is on. True when a mail was handed to delivery.
THandOn SendChallengeMessage(uint8_t* context, const std::string& sender, const std::string& folderId);

// The challenge.dat image: 1024 bytes, four fields of 256 bytes at 0, 256,
// 512 and 768, each a length byte, at most 255 characters and zeros.
constexpr size_t kChallengeDataSize = 1024;
std::string BuildChallengeData(const std::string& sender, const std::string& recipient, const std::string& code,
                               const std::string& senderIp);

// ---- Codes and ids ----

// Eight characters of "ABCDEFGHJKLMNPQRSTUVWXYZ", two distinct positions
// replaced by digits of "23456789", a blank before the fifth ("ABCD EF3H").
std::string GenerateChallengeCode();
// A unique file name stem followed by four random digits.
std::string NewChallengeFolderId();

// ---- The challenge database ----

// The recipient and the other party (the challenged sender) of a
// quarantine folder. False when not found or without the back end.
bool GetChallengeFolderFromDatabase(const std::string& folderId, std::string& recipient, std::string& other);
// Deletes every entry of the domain; only with antispam on (setting 253)
// and the back end there.
bool DeleteDomainChallengeData(const std::string& domain);
// For the account oldAddress: mode 0 moves its entries to newAddress
// (after its first alias changed), mode 1 deletes them (newAddress "").
// Only with antispam on (setting 253) and the back end there.
bool UpdateUserChallengeData(const std::string& oldAddress, const std::string& newAddress, int32_t mode);

// The lookup of sender for the recipient key ("alias@domain"): 1 found
// (state and folderId set), 0 not found, negative on an error or without
// the back end.
int32_t LookupSenderChallenge(const std::string& sender, const std::string& key, std::string& state,
                              std::string& folderId);
// Registers a challenge with state "2"; true when stored.
bool RegisterSenderChallenge(const std::string& sender, const std::string& key, const std::string& folderId,
                             const std::string& senderIp, const std::string& code, const std::string& subject);
// Stores an entry with any state, for seeding (tools and tests).
bool AddSenderChallengeEntry(const std::string& sender, const std::string& key, const std::string& state,
                             const std::string& folderId, const std::string& senderIp, const std::string& code,
                             const std::string& subject);

// ---- Test support ----

// Codes and folder ids draw from bound -> [0, bound). Empty: the kernel's
// generator.
void SetChallengeRandomSourceForTest(std::function<uint32_t(uint32_t)> source);
// A replayable sequence from seed as the source.
void SetChallengeRandomSeedForTest(uint64_t seed);

// Replaces the three entries of the antispam stages (null restores them).
struct TChallengeResponseDoubles {
  bool (*processChallengeResponse)(uint8_t*, bool, bool, bool, bool*) = nullptr;
  bool (*isChallengeEnabledForRecipient)(const uint8_t*, const uint8_t*, bool, const std::string&) = nullptr;
  bool (*isAddressBookSender)(const std::string&, const std::string&, bool) = nullptr;
};
void SetChallengeResponseDoublesForTest(const TChallengeResponseDoubles& doubles);
