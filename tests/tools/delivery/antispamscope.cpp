// tolvane-delivery commands on the antispam scope: one address, the
// context's recipients, and the instant-messaging roster of an account.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/settings/AntispamScope.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

using TAccountImage = std::array<uint8_t, kUserSettingsSize>;

// The account of --account ADDRESS into image: null without the option,
// false (with the reason on standard error) when it names no account.
bool TakeAccount(std::vector<std::string>& args, TAccountImage& image, const uint8_t*& account, bool& ok) {
  std::string address;
  account = nullptr;
  // TakeOption returns false both for an absent option and for one without its value; ok tells
  // them apart. Absent leaves ok true, so the caller goes on with a null account; a missing value
  // returns false with ok false.
  if (!TakeOption(args, "--account", address, ok)) return ok;
  // A failed lookup returns false but leaves ok true, which the callers turn into exit status 1
  // instead of bad use (2).
  if (!FindAccountByAddress(address, TAccountRecordSpan(image), true)) {
    std::fprintf(stderr, "tolvane-delivery: no account for %s\n", address.c_str());
    return false;
  }
  // The pointer leads into the caller's image, which must therefore outlive every use of account.
  account = image.data();
  return true;
}

// antispam-user ADDRESS [--account ADDRESS]
int AntispamUserCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  TAccountImage image{};
  const uint8_t* account = nullptr;
  if (!TakeAccount(args, image, account, ok)) return ok ? 1 : probe::BadUse("--account wants ADDRESS");
  // The registered range of 1 to 3 words counts the option and its value. "--account A" alone is
  // two words and within it, yet leaves no ADDRESS once taken out, so the count is checked again
  // here.
  if (args.size() != 1) return probe::BadUse("antispam-user wants ADDRESS [--account ADDRESS]");
  return PrintBool(IsAntispamEnabledForUser(args[0], account));
}

// antispam-rcpts [--any] [--current] [--account ADDRESS]
int AntispamRecipientsCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool any = TakeFlag(args, "--any");
  const bool current = TakeFlag(args, "--current");
  bool ok = true;
  TAccountImage image{};
  const uint8_t* account = nullptr;
  if (!TakeAccount(args, image, account, ok)) return ok ? 1 : probe::BadUse("--account wants ADDRESS");
  // The flags and the option are gone by now, so a word still left is an unknown or repeated one.
  if (!args.empty()) return probe::BadUse("antispam-rcpts wants [--any] [--current] [--account ADDRESS]");
  return PrintBool(IsAntispamEnabledForRecipients(Context().bytes.data(), account, any, current));
}

// roster ACCOUNT SENDER
int RosterCommand(const std::vector<std::string>& args) {
  TAccountImage image{};
  // Both words are read without a size check; the handler relies on the registered minimum and
  // maximum of 2.
  if (!FindAccountByAddress(args[0], TAccountRecordSpan(image), true)) {
    std::fprintf(stderr, "tolvane-delivery: no account for %s\n", args[0].c_str());
    return 1;
  }
  return PrintBool(IsSenderInIMRoster(image.data(), args[1]));
}

// Constructing these static elements is what registers the commands; nothing else refers to the
// array. The maximum counts option values as words: antispam-rcpts allows 4, one for each flag and
// two for --account ADDRESS.
const ProbeCommand kAntispamScopeCommands[] = {
    {"antispam-user", 1, 3, "antispam-user ADDRESS [--account ADDRESS]   1 when antispam applies to ADDRESS",
     AntispamUserCommand},
    {"antispam-rcpts", 0, 4,
     "antispam-rcpts [--any] [--current] [--account ADDRESS]   1 when antispam applies to the context's recipients",
     AntispamRecipientsCommand},
    {"roster", 2, 2, "roster ACCOUNT SENDER   1 when SENDER is in the instant-messaging roster of ACCOUNT",
     RosterCommand},
};

}  // namespace
