// tolvane-delivery's regular-expression commands: regex and regex-compile,
// through the binding of lib/regex.so (--missing regex.dll: without it).
#include <charconv>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/spamrules/RegEx.h"

namespace {

bool ParseRegexFlags(const std::string& text, int32_t& flags) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, flags);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// regex FLAGS PATTERN [TEXT]: 1 when PATTERN matches TEXT (standard input
// when absent), else 0.
int RegexCommand(const std::vector<std::string>& args) {
  int32_t flags = 0;
  if (!ParseRegexFlags(args[0], flags)) return probe::BadUse("FLAGS must be a number: " + args[0]);
  std::string text;
  if (args.size() > 2)
    text = args[2];
  else
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  return deliverytool::PrintBool(RegexMatch(args[1], text, flags));
}

// regex-compile FLAGS PATTERN: ok when the library takes the pattern,
// refused when it does not (or is missing).
int RegexCompileCommand(const std::vector<std::string>& args) {
  int32_t flags = 0;
  if (!ParseRegexFlags(args[0], flags)) return probe::BadUse("FLAGS must be a number: " + args[0]);
  const int32_t handle = RegexCompile(args[1].c_str(), flags);
  if (handle != 0) RegexFree(handle);
  return deliverytool::PrintLine(handle != 0 ? "ok" : "refused");
}

const ProbeCommand kRegexCommands[] = {
    {"regex", 2, 3,
     "regex FLAGS PATTERN [TEXT]   1 when PATTERN matches TEXT (stdin when absent); flags 1 i, 4 m, 8 s",
     RegexCommand},
    {"regex-compile", 2, 2, "regex-compile FLAGS PATTERN   ok or refused", RegexCompileCommand},
};

}  // namespace
