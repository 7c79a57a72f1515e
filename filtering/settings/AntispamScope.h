// Antispam scope: whether antispam applies to a recipient (the server's
// scope mode, the domain's and the account's antispam switches, the scope
// address list), to the recipients of a message, and whether a sender is
// in an account's instant-messaging roster.
#pragma once
#include <cstdint>
#include <string>

// Scope modes: the scope setting (configuration id 188) with bit 0 cleared.
// Bit 0 itself (decide per recipient) is tested by the callers.
constexpr int32_t kAntispamScopeAccountAndDomain = 0;
constexpr int32_t kAntispamScopeAddressList = 2;
constexpr int32_t kAntispamScopeDomain = 4;
constexpr int32_t kAntispamScopeAccount = 8;

// IsAntispamEnabledForUser: account is an account record image
// (kUserSettingsSize bytes) or null, in which case the address's account
// is looked up (domain rules on). A domain this server does not hold is on
// when OutgoingRules is 0; an address without an account is on unless
// SpamBypassNonUsers. Mode 0 answers true when account and domain agree
// (both on, or both off); an unknown mode or any failure answers false.
bool IsAntispamEnabledForUser(const std::string& address, const uint8_t* account);

// IsAntispamEnabledForRecipients: context is a message context image
// (kSMTPConnectionSize bytes). With any, true when some recipient of the
// context's list wants antispam (none: false); without, the answer for the
// current RCPT address (currentRcpt) or the recipient at the current index.
bool IsAntispamEnabledForRecipients(const uint8_t* context, const uint8_t* account, bool any, bool currentRcpt);

// IsSenderInIMRoster: true when the first ";" field of a line of the
// account's roster (mailbox folder + "~im\roster.dat", lines cut to 255
// bytes), trimmed, equals the bare sender lower-cased (compared with case).
// A roster that cannot be read holds no one.
bool IsSenderInIMRoster(const uint8_t* account, const std::string& sender);
