// Challenge-response and the sender lists of the challenge database.
// So far the entries the antispam check and finalization call, with neutral
// bodies: no list holds the sender, no recipient wants challenges and no
// address book holds anyone.
#pragma once
#include <cstdint>
#include <string>

// Looks the message's sender up in the challenge database for the
// recipients of context (a message context image): listsOnly consults the
// black (applyRefused) and white (applyAuthorised) lists only; otherwise
// unknown senders are challenged. False when the message was held for a
// challenge in whole-message mode; challenged tells that a challenge was
// registered.
bool ProcessChallengeResponse(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised,
                              bool* challenged = nullptr);

// Whether challenge-response applies to one address (empty: the context's
// current recipient) or, with allRecipients, to any recipient of context.
// account is an account record image or null.
bool IsChallengeEnabledForRecipient(const uint8_t* context, const uint8_t* account, bool allRecipients,
                                    const std::string& address);

// Whether sender is in recipient's groupware address book.
bool IsAddressBookSender(const std::string& recipient, const std::string& sender, bool perRecipient);

// Test support: replaces the three entries above (null restores them).
struct TChallengeResponseDoubles {
  bool (*processChallengeResponse)(uint8_t*, bool, bool, bool, bool*) = nullptr;
  bool (*isChallengeEnabledForRecipient)(const uint8_t*, const uint8_t*, bool, const std::string&) = nullptr;
  bool (*isAddressBookSender)(const std::string&, const std::string&, bool) = nullptr;
};
void SetChallengeResponseDoublesForTest(const TChallengeResponseDoubles& doubles);
