// tolvane-reg: reads and writes the registry store from the command line.
//
//   tolvane-reg get KEY NAME          print the value (text as it is, dword in decimal)
//   tolvane-reg set KEY NAME TEXT     store a string value
//   tolvane-reg set-dword KEY NAME N  store a dword (decimal or 0x hex)
//   tolvane-reg delete KEY [NAME]     delete the value, or the key with its subkeys
//   tolvane-reg dump                  print every hive in the file format
//
// KEY starts with the hive (HKLM, HKCR, HKCU or the long names); NAME "" is
// the default value. Exit status: 0 done, 1 not found, or a hive's lock
// stayed held past the 10 s wait (the message says which;
// TOLVANE_REGISTRY_LOCK_TIMEOUT_MS, in milliseconds, shortens that wait for
// tests), 2 bad use, 3 the store could not be read or written.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Registry.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitBadUse = 2;
constexpr int kExitFailed = 3;
constexpr int kExitTimedOut = 1;  // as "not found": a script sees no value

const char kUsage[] =
    "usage: tolvane-reg get KEY NAME\n"
    "       tolvane-reg set KEY NAME TEXT\n"
    "       tolvane-reg set-dword KEY NAME N\n"
    "       tolvane-reg delete KEY [NAME]\n"
    "       tolvane-reg dump\n"
    "KEY starts with the hive (HKLM, HKCR, HKCU); NAME \"\" is the default value.\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-reg: %s\n%s", why.c_str(), kUsage);
  return kExitBadUse;
}

// Maps a store result to the exit status, with a message for failures.
int Report(platform::RegStatus s, const char* notFoundText) {
  switch (s) {
    case platform::RegStatus::Ok: return kExitOk;
    case platform::RegStatus::NotFound:
      std::fprintf(stderr, "tolvane-reg: %s\n", notFoundText);
      return kExitNotFound;
    case platform::RegStatus::InvalidName: return BadUse(platform::RegLastError());
    case platform::RegStatus::WrongType:
    case platform::RegStatus::Failed: break;
  }
  std::fprintf(stderr, "tolvane-reg: %s\n", platform::RegLastError().c_str());
  return platform::RegLastErrorTimedOut() ? kExitTimedOut : kExitFailed;
}

// Decimal, or hexadecimal after "0x"; nothing else, no sign, 32 bits.
bool ParseDword(std::string_view s, uint32_t& out) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    n = n * base + d;
    if (n > 0xFFFFFFFFu) return false;
  }
  out = uint32_t(n);
  return true;
}

bool WriteOut(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int Finish(int code) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tolvane-reg: cannot write the output\n");
    return kExitFailed;
  }
  return code;
}

int Get(const char* key, const char* name) {
  platform::RegValue v;
  platform::RegStatus s = platform::RegGetValue(key, name, v);
  if (s != platform::RegStatus::Ok) return Report(s, "value not found");
  std::string text = v.kind == platform::RegKind::Dword ? std::to_string(v.dword) : std::move(v.text);
  text += '\n';
  WriteOut(text);
  return Finish(kExitOk);
}

int Dump() {
  int code = kExitOk;
  for (auto hive : {platform::RegHive::LocalMachine, platform::RegHive::ClassesRoot,
                    platform::RegHive::CurrentUser}) {
    std::string text;
    platform::RegStatus s = platform::RegDumpHive(hive, text);
    if (s != platform::RegStatus::Ok) {
      std::fflush(stdout);
      std::fprintf(stderr, "tolvane-reg: %s\n", platform::RegLastError().c_str());
      code = kExitFailed;
      continue;
    }
    WriteOut(text);
  }
  return Finish(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return BadUse("no command given");
  std::string_view cmd = argv[1];
  int n = argc - 2;  // arguments after the command
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return Finish(kExitOk);
  }
  if (cmd == "get") {
    if (n != 2) return BadUse("get takes KEY NAME");
    return Get(argv[2], argv[3]);
  }
  if (cmd == "set") {
    if (n != 3) return BadUse("set takes KEY NAME TEXT");
    return Report(platform::RegSetString(argv[2], argv[3], argv[4]), "not found");
  }
  if (cmd == "set-dword") {
    if (n != 3) return BadUse("set-dword takes KEY NAME N");
    uint32_t value;
    if (!ParseDword(argv[4], value))
      return BadUse("\"" + std::string(argv[4]) + "\" is not a number from 0 to 4294967295");
    return Report(platform::RegSetDword(argv[2], argv[3], value), "not found");
  }
  if (cmd == "delete") {
    if (n == 1) return Report(platform::RegDeleteKey(argv[2]), "key not found");
    if (n == 2) return Report(platform::RegDeleteValue(argv[2], argv[3]), "value not found");
    return BadUse("delete takes KEY [NAME]");
  }
  if (cmd == "dump") {
    if (n != 0) return BadUse("dump takes no arguments");
    return Dump();
  }
  return BadUse("unknown command \"" + std::string(cmd) + "\"");
}
