// tolvane-delivery's remote-account options, taken from anywhere after the
// installation folder: --ra INDEX loads a record of remote.cfg, --ra-set
// ID=VALUE sets a remote-account setting (applied in order, after --ra),
// --password-stdin sets the password (234) from the first line of
// standard input, so no password is ever on the command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "api/RemoteAccountExports.h"
#include "delivery/DeliveryTool.h"
#include "foundation/Numbers.h"

namespace {

constexpr int32_t kRemotePasswordId = 234;

// Starts as a default record. ApplyRemoteAccountOptions fills it and RemoteAccount() hands out a
// reference to this same object, so a command has to run after the options are applied to see
// them.
TRASettings g_remoteAccount;
std::string g_raIndex;                 // empty: no --ra
std::vector<std::string> g_raSettings;  // "ID=VALUE", in order
bool g_passwordFromStdin = false;

// The table entry found for the id gives the offset and the kind, and the kind decides how the
// text is stored. False means an unknown id or a kind without a case here, and the record is then
// unchanged.
bool SetRemoteSetting(int32_t id, const std::string& value) {
  const TRASettingId* d = FindRemoteAccountSettingId(id);
  if (!d) return false;
  auto& bytes = g_remoteAccount.bytes;
  const int64_t number = TextToInteger(value, true);
  switch (d->kind) {
    case TRASettingKind::Text:
      platform::ShortStringField{d->offset, d->capacity}.Set(bytes, value);
      return true;
    case TRASettingKind::Bool:
      platform::ByteField{d->offset}.Set(bytes, uint8_t(number != 0));
      return true;
    // The record holds the opposite of what the user gives: "1" stores 0 and "0" stores 1.
    case TRASettingKind::InvertedBool:
      platform::ByteField{d->offset}.Set(bytes, uint8_t(number == 0));
      return true;
    case TRASettingKind::Byte:
      platform::ByteField{d->offset}.Set(bytes, uint8_t(number));
      return true;
    case TRASettingKind::Word:
      platform::UInt16Field{d->offset}.Set(bytes, uint16_t(number));
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace deliverytool {

// Only collects the options and removes them from words; no file or standard input is read here.
// That happens in ApplyRemoteAccountOptions.
bool TakeRemoteAccountOptions(std::vector<std::string>& words, std::string& error) {
  // No increment in the header: after an erase the next word already stands at i, and stepping on
  // would skip it.
  for (size_t i = 0; i < words.size();) {
    // A reference into words, so w must not be used once an erase below has moved the elements.
    const std::string& w = words[i];
    if (w == "--password-stdin") {
      g_passwordFromStdin = true;
      words.erase(words.begin() + long(i));
    } else if (w == "--ra" || w == "--ra-set") {
      if (i + 1 >= words.size()) {
        error = w + " needs a value";
        return false;
      }
      // A repeated --ra replaces the earlier one, while each --ra-set is kept.
      if (w == "--ra") g_raIndex = words[i + 1];
      else g_raSettings.push_back(words[i + 1]);
      words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
    } else {
      ++i;
    }
  }
  return true;
}

bool ApplyRemoteAccountOptions(std::string& error) {
  if (!g_raIndex.empty()) {
    const int64_t index = TextToInteger(g_raIndex, true);
    // The range is checked before the narrowing to int32_t, so a huge index cannot wrap round to
    // an existing record.
    if (index < 0 || index > 0x7FFFFFFF || ReadRemoteAccount(g_remoteAccount.bytes, int32_t(index)) == 0) {
      error = "--ra " + g_raIndex + ": no such record in remote.cfg";
      return false;
    }
  }
  // Runs after the record is loaded, as loading later would overwrite these settings. The first
  // bad entry stops the loop, and the ones before it stay applied.
  for (const std::string& s : g_raSettings) {
    const size_t eq = s.find('=');
    // Only the first '=' separates, so "12=a=b" sets 12 to "a=b".
    if (eq == std::string::npos || !SetRemoteSetting(int32_t(TextToInteger(s.substr(0, eq))), s.substr(eq + 1))) {
      error = "--ra-set wants ID=VALUE of a remote-account setting, not " + s;
      return false;
    }
  }
  // Comes last, so this password wins over one from the record or from --ra-set. One line is
  // consumed; what follows it on standard input is left for the command.
  if (g_passwordFromStdin) {
    std::string line;
    std::getline(std::cin, line);
    // getline strips only the LF, so input with CR LF ends would otherwise leave a CR in the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SetRemoteSetting(kRemotePasswordId, line);
  }
  return true;
}

TRASettings& RemoteAccount() { return g_remoteAccount; }

}  // namespace deliverytool
