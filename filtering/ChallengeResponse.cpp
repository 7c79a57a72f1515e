// Challenge-response: the entries the antispam stages call. Until the
// challenge database is built they answer as an empty database would.
#include "filtering/ChallengeResponse.h"

#include <atomic>

namespace {

std::atomic<bool (*)(uint8_t*, bool, bool, bool, bool*)> gProcessDouble{nullptr};
std::atomic<bool (*)(const uint8_t*, const uint8_t*, bool, const std::string&)> gEnabledDouble{nullptr};
std::atomic<bool (*)(const std::string&, const std::string&, bool)> gAddressBookDouble{nullptr};

}  // namespace

bool ProcessChallengeResponse(uint8_t* context, bool listsOnly, bool applyRefused, bool applyAuthorised,
                              bool* challenged) {
  // Cleared before the double is consulted, so the caller reads false even if the double leaves it
  // alone. The pointer itself may be null and is passed on as it is.
  if (challenged) *challenged = false;
  if (auto d = gProcessDouble.load()) return d(context, listsOnly, applyRefused, applyAuthorised, challenged);
  // True lets the message go on; false would mean it is held for a challenge.
  return true;
}

bool IsChallengeEnabledForRecipient(const uint8_t* context, const uint8_t* account, bool allRecipients,
                                    const std::string& address) {
  if (auto d = gEnabledDouble.load()) return d(context, account, allRecipients, address);
  return false;
}

bool IsAddressBookSender(const std::string& recipient, const std::string& sender, bool perRecipient) {
  // An empty sender, as bounce messages carry, matches no address book; the double is not asked
  // either.
  if (sender.empty()) return false;
  if (auto d = gAddressBookDouble.load()) return d(recipient, sender, perRecipient);
  return false;
}

// Replaces the three pointers together; a field left null returns its entry to the neutral answer.
void SetChallengeResponseDoublesForTest(const TChallengeResponseDoubles& doubles) {
  gProcessDouble = doubles.processChallengeResponse;
  gEnabledDouble = doubles.isChallengeEnabledForRecipient;
  gAddressBookDouble = doubles.isAddressBookSender;
}
