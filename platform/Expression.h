// Evaluator for the literal expressions that account queries are rewritten
// into, such as "( 5  >  3 ) and not false" or "'john'  =  'john'". The
// caller keeps a record when the value is greater than 0.
//
// Grammar, lowest precedence first (keywords in any case):
//
//   or          := and { OR and }
//   and         := not { AND not }
//   not         := { NOT } comparison
//   comparison  := additive [ ( = | == | <> | != | < | > | <= | >= ) additive ]
//   additive    := term { ( + | - ) term }
//   term        := unary { ( * | / ) unary }
//   unary       := { - } primary
//   primary     := integer | 'string' | TRUE | FALSE | ( or )
//
// One comparison per level: "a < b < c" is a syntax error. Integers are
// 64-bit; "/" truncates toward zero. A string ('' inside is one quote)
// compares byte-wise (unsigned) with another string; used anywhere else it
// must be a whole decimal integer (optional sign, digits only) and counts as
// that number.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Deepest nesting accepted: parentheses, NOT and unary minus each add one
// level while their operand is read.
constexpr int kExpressionMaxDepth = 256;

// Evaluates text. True with value set; false with error set to a short
// message ("syntax error at position 7: ...", "division by zero at
// position 3", ...) and value untouched. Positions count bytes from 1.
// Both operands of AND and OR are always evaluated, so an error anywhere in
// the text fails the whole. Never throws; thread-safe (no shared state).
// The deepest nesting takes under 100 KB of stack.
bool EvaluateExpression(std::string_view text, int64_t& value, std::string& error);

}  // namespace platform
