// tolvane-expr: evaluates one rewritten query expression from the command
// line, as the account queries do (grammar in platform/Expression.h).
//
//   tolvane-expr EXPR     print the value as a decimal integer
//
// EXPR is one argument (quote it in the shell); it may start with "-".
// Exit status: 0 the value was printed, 1 the expression is bad (the error
// goes to standard error), 2 bad use.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Expression.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBadExpression = 1;
constexpr int kExitBadUse = 2;

const char kUsage[] =
    "usage: tolvane-expr EXPR\n"
    "EXPR: integers, 'strings', TRUE, FALSE and ( ) joined by, tightest first:\n"
    "  unary -;  * /;  + -;  one of = == <> != < > <= >=;  NOT;  AND;  OR\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitBadExpression;
  }
  if (argc != 2) {
    std::fprintf(stderr, "tolvane-expr: %s\n%s", argc < 2 ? "no expression given" : "give the expression as one argument",
                 kUsage);
    return kExitBadUse;
  }
  int64_t value = 0;
  std::string error;
  if (!platform::EvaluateExpression(argv[1], value, error)) {
    std::fprintf(stderr, "tolvane-expr: %s\n", error.c_str());
    return kExitBadExpression;
  }
  std::printf("%lld\n", static_cast<long long>(value));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tolvane-expr: cannot write the output\n");
    return kExitBadExpression;
  }
  return kExitOk;
}
