// tolvane-delivery commands on challenge-response: processing the context,
// whether it applies, the address-book test, quarantine paths, codes, the
// challenge mail, and the challenge database on the installation's
// challenge connection (to seed and read it). --random-seed N makes codes
// and folder ids a replayed sequence.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/challenge/SpamChallengeResponse.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// challenge [--lists-only] [--refused] [--authorised]: the Boolean, then
// challenged=.
int ChallengeCommand(const std::vector<std::string>& given) {
  // The flags are taken out of a copy because given is const. Whatever is still in args after the
  // three calls is a word the command does not know, so the emptiness test below refuses it.
  std::vector<std::string> args = given;
  const bool listsOnly = TakeFlag(args, "--lists-only");
  const bool refused = TakeFlag(args, "--refused");
  const bool authorised = TakeFlag(args, "--authorised");
  if (!args.empty()) return probe::BadUse("challenge wants [--lists-only] [--refused] [--authorised]");
  // Starts false so that the second output line has a defined value even when the call leaves the
  // flag alone. A true result with no challenge prints 1, then challenged=0.
  bool challenged = false;
  const bool result =
      ProcessChallengeResponse(Context().bytes.data(), listsOnly, refused, authorised, &challenged);
  return probe::Written(std::string(result ? "1\n" : "0\n") + "challenged=" + (challenged ? "1\n" : "0\n"));
}

// challenge-rcpt [ADDRESS] [--all]
int ChallengeRecipientCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // The flag has to go before the count is checked: ADDRESS --all is two words as given, but only
  // one may remain here.
  const bool all = TakeFlag(args, "--all");
  if (args.size() > 1) return probe::BadUse("challenge-rcpt wants [ADDRESS] [--all]");
  return PrintBool(
      IsChallengeEnabledForRecipient(Context().bytes.data(), nullptr, all, args.empty() ? "" : args[0]));
}

// challenge-enabled ADDRESS [--account ADDRESS]
int ChallengeEnabledCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string accountAddress;
  // The buffer sits at function scope because account points into it until the last call. Without
  // --account the pointer stays null.
  std::array<uint8_t, kUserSettingsSize> image{};
  const uint8_t* account = nullptr;
  if (TakeOption(args, "--account", accountAddress, ok)) {
    // A miss returns kFailed and not BadUse, since the command line was well formed and only the
    // account is absent.
    if (!FindAccountByAddress(accountAddress, TAccountRecordSpan(image), true)) {
      std::fprintf(stderr, "tolvane-delivery: no account for %s\n", accountAddress.c_str());
      return probe::kFailed;
    }
    account = image.data();
  }
  if (!ok) return probe::BadUse("--account wants ADDRESS");
  // The table counts raw words and lets three plain ones through; this check, made once the option
  // is gone, is what refuses them.
  if (args.size() != 1) return probe::BadUse("challenge-enabled wants ADDRESS [--account ADDRESS]");
  return PrintBool(IsChallengeEnabledForUser(args[0], account));
}

// addressbook RECIPIENT SENDER [--per-recipient]
int AddressBookCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool perRecipient = TakeFlag(args, "--per-recipient");
  // Two words plus the flag fit the table's limit of three, but so do three plain words, or one
  // word and the flag. Requiring exactly two here guarantees that args[0] and args[1] exist below.
  if (args.size() != 2) return probe::BadUse("addressbook wants RECIPIENT SENDER [--per-recipient]");
  return PrintBool(IsAddressBookSender(args[0], args[1], perRecipient));
}

// challenge-path ID [RECIPIENT]: the folder, or "-" when refused.
int ChallengePathCommand(const std::vector<std::string>& args) {
  std::string path;
  // The table's minimum of one word is what makes args[0] exist. On refusal path is overwritten,
  // so nothing the call may have left in it is printed.
  if (!GetQuarantineFolderPath(args[0], args.size() > 1 ? args[1] : "", path)) path = "-";
  return PrintLine(path);
}

// challenge-code [N]
int ChallengeCodeCommand(const std::vector<std::string>& args) {
  int64_t n = 1;
  if (!args.empty()) n = TextToInteger(args[0], true);
  // One test covers both the default of 1 and a typed N. The upper limit also bounds the output,
  // which is gathered whole in memory before it is written.
  if (n < 1 || n > 100000) return probe::BadUse("challenge-code wants N from 1 to 100000");
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += GenerateChallengeCode() + "\n";
  return probe::Written(out);
}

// challenge-mail SENDER ID: the Boolean (1 when a mail was handed on).
int ChallengeMailCommand(const std::vector<std::string>& args) {
  // The table demands exactly two words, so both are indexed without a check. Of the result object
  // only Taken() reaches the output.
  return PrintBool(SendChallengeMessage(Context().bytes.data(), args[0], args[1]).Taken());
}

// challenge-db add SENDER KEY STATE FOLDER [IP CODE SUBJECT] | get SENDER KEY | folder ID
int ChallengeDatabaseCommand(const std::vector<std::string>& args) {
  // The table only promises two to eight words, so each branch checks its own count before
  // indexing. A known word with a wrong count, such as get with SENDER alone, falls through to the
  // usage error.
  const std::string& what = args[0];
  // The count includes the word add itself: 5 is the short form and 8 the full one. IP, CODE and
  // SUBJECT come together or not at all, so 6 or 7 words are refused.
  if (what == "add" && (args.size() == 5 || args.size() == 8)) {
    const bool full = args.size() == 8;
    return PrintBool(AddSenderChallengeEntry(args[1], args[2], args[3], args[4], full ? args[5] : "",
                                             full ? args[6] : "", full ? args[7] : ""));
  }
  if (what == "get" && args.size() == 3) {
    std::string state, folder;
    const int32_t result = LookupSenderChallenge(args[1], args[2], state, folder);
    // Both texts are printed whatever the result is. An empty one leaves its separating space in
    // place, so a reader should split on single spaces.
    return PrintLine(std::to_string(result) + " " + state + " " + folder);
  }
  if (what == "folder" && args.size() == 2) {
    std::string recipient, other;
    const bool found = GetChallengeFolderFromDatabase(args[1], recipient, other);
    return PrintLine(std::string(found ? "1" : "0") + " " + recipient + " " + other);
  }
  return probe::BadUse("challenge-db wants add SENDER KEY STATE FOLDER [IP CODE SUBJECT] | get SENDER KEY | folder ID");
}

// The two numbers are the fewest and most words after the command name, flags and option values
// included. Several handlers index args on the strength of the minimum, so lowering it needs a
// check added there.
const ProbeCommand kChallengeCommands[] = {
    {"challenge", 0, 3,
     "challenge [--lists-only] [--refused] [--authorised]   challenge-response on the context; the Boolean, "
     "challenged=0|1",
     ChallengeCommand},
    {"challenge-rcpt", 0, 2, "challenge-rcpt [ADDRESS] [--all]   1 when challenge-response applies to the recipient(s)",
     ChallengeRecipientCommand},
    {"challenge-mail", 2, 2, "challenge-mail SENDER ID   sends the challenge mail for folder ID (see --capture)",
     ChallengeMailCommand},
    {"challenge-enabled", 1, 3,
     "challenge-enabled ADDRESS [--account ADDRESS]   1 when challenge-response applies to ADDRESS",
     ChallengeEnabledCommand},
    {"addressbook", 2, 3, "addressbook RECIPIENT SENDER [--per-recipient]   1 when SENDER is in the address book",
     AddressBookCommand},
    {"challenge-path", 1, 2, "challenge-path ID [RECIPIENT]   the quarantine folder of ID, - when refused",
     ChallengePathCommand},
    {"challenge-code", 0, 1, "challenge-code [N]   N challenge codes, one a line", ChallengeCodeCommand},
    {"challenge-db", 2, 8,
     "challenge-db add SENDER KEY STATE FOLDER [IP CODE SUBJECT] | get SENDER KEY | folder ID   the challenge "
     "database (get: RESULT STATE FOLDER, folder: RESULT RECIPIENT OTHER)",
     ChallengeDatabaseCommand},
};

}  // namespace

namespace deliverytool {

// Applies and removes each --random-seed pair wherever it stands among the words, leaving the
// others in order. The index moves only past words that are kept, because an erase brings the next
// word to the same place. On a bad value it returns false with error set; pairs before it have by
// then been applied and removed.
bool TakeChallengeOptions(std::vector<std::string>& words, std::string& error) {
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--random-seed") {
      ++i;
      continue;
    }
    const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
    // Eighteen digits always fit in an int64_t, whose largest value has nineteen, so the
    // conversion cannot overflow. A missing value is empty and fails here too, as does -5 for its
    // sign; both become the -1 refused below.
    const bool digits = !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos;
    const int64_t seed = digits ? TextToInteger(value, true) : -1;
    if (seed < 0) {
      error = "--random-seed wants a number N >= 0";
      return false;
    }
    SetChallengeRandomSeedForTest(uint64_t(seed));
    // A seed that passed the test came from words[i + 1], so two words are there to erase.
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  return true;
}

}  // namespace deliverytool
