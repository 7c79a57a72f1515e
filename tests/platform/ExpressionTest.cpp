// The expression evaluator: a table of values (precedence, associativity,
// keywords, strings), a table of errors, the nesting limit, very long texts,
// random garbage, and a few thousand random integer expressions checked
// against SQLite (through Debian's Python) as the reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/Expression.h"
#include "support/TestSupport.h"

namespace {

using platform::EvaluateExpression;

std::string Repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// ---- Values ---------------------------------------------------------------

struct ValueCase {
  const char* text;
  int64_t value;
};

const ValueCase kValueCases[] = {
    {"0  =  0 ", 1},
    {"( 5  >  3 ) and not false", 1},
    {"'john'  =  'john' ", 1},
    {"42", 42},
    {"007", 7},
    {"9223372036854775807", INT64_MAX},
    {"-9223372036854775807 - 1", INT64_MIN},
    // Precedence and associativity.
    {"2 + 3 * 4", 14},
    {"(2 + 3) * 4", 20},
    {"2 * 3 + 4", 10},
    {"10 - 3 - 2", 5},
    {"100 / 10 / 5", 2},
    {"2 * 7 / 2", 7},
    {"7 / 2 * 2", 6},
    {"7 / 2", 3},
    {"-7 / 2", -3},  // truncation toward zero
    {"7 / -2", -3},
    {"-7 / -2", 3},
    {"-2 * -3", 6},
    {"- 5 - - 5", 0},
    {"--5", 5},  // two unary minuses, not a comment
    {"-(3 - 5)", 2},
    {"1 + 2 < 4", 1},
    {"2 * 3 = 6", 1},
    {"3 - 2 - 1 = 0", 1},
    {"1 or 0 and 0", 1},  // AND binds tighter than OR
    {"(1 or 0) and 0", 0},
    {"0 and 0 or 1", 1},
    {"not 0 and 0", 0},  // NOT binds tighter than AND
    {"not (0 and 0)", 1},
    {"not 1 = 2", 1},  // and looser than a comparison
    {"not 1 + 1", 0},
    {"not not 5", 1},
    {"not -3", 0},
    {"5 and 3", 1},
    {"0 or 7", 1},
    {"-1 and -1", 1},
    {"0 or 0", 0},
    {"(1 = 1) = (2 = 2)", 1},
    {"(1 < 2) + (2 < 1) + (3 >= 3)", 2},
    // Comparisons.
    {"3 = 3", 1},
    {"3 == 4", 0},
    {"3 <> 4", 1},
    {"3 != 3", 0},
    {"3 < 4", 1},
    {"4 < 3", 0},
    {"3 > 3", 0},
    {"4 > 3", 1},
    {"3 <= 3", 1},
    {"4 <= 3", 0},
    {"3 >= 4", 0},
    {"4 >= 4", 1},
    {"-1 < 0", 1},
    {"-9223372036854775807 - 1 < 9223372036854775807", 1},
    // Keywords in any case.
    {"TRUE", 1},
    {"False", 0},
    {"tRuE + TRUE", 2},
    {"NoT FaLsE", 1},
    {"1 AnD 0", 0},
    {"0 oR 1", 1},
    {"true and false or true", 1},
    // Strings against strings: bytes, unsigned, case counts.
    {"'a' < 'b'", 1},
    {"'b' < 'a'", 0},
    {"'' < 'a'", 1},
    {"'' = ''", 1},
    {"'ab' > 'a'", 1},
    {"'John' = 'john'", 0},
    {"'it''s' = 'it''s'", 1},
    {"'it''s' = 'it s'", 0},
    {"'''' < 'a'", 1},  // one quote, 0x27
    {"'\xc3\xa9' > 'z'", 1},
    {"'\x80' > '\x7f'", 1},
    {"'a  b' = 'a b'", 0},
    {"'x\ny' = 'x\ny'", 1},
    {"'10' < '9'", 1},  // two strings compare as bytes
    {"'007' = '7'", 0},
    {"'1 or 1' = '1 or 1'", 1},
    // Strings against numbers and as numbers: whole decimal integers.
    {"'10' < 9", 0},
    {"9 < '10'", 1},
    {"'007' = 7", 1},
    {"'-5' = -5", 1},
    {"'+5' = 5", 1},
    {"'-0' = 0", 1},
    {"'-9223372036854775808' = -9223372036854775807 - 1", 1},
    {"'42'", 42},
    {"'-9223372036854775808'", INT64_MIN},
    {"'3' + 4", 7},
    {"'6' / '4'", 1},
    {"-'5'", -5},
    {"'1' and '0'", 0},
    {"not '0'", 1},
    {"('a') = 'a'", 1},
    {"(('12')) * 2", 24},
    // Blanks of every kind, and none where a token ends anyway.
    {"\t1\r\n+\n2 ", 3},
    {"(1)+(2)", 3},
    {"(1)and(0)", 0},
    {"'a'='a'and'b'='b'", 1},
};

TEST(ExpressionValues, TableOfCases) {
  for (const auto& c : kValueCases) {
    int64_t value = -12345;
    std::string error;
    EXPECT_TRUE(EvaluateExpression(c.text, value, error)) << testing::PrintToString(c.text) << ": " << error;
    EXPECT_EQ(value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(error, "") << testing::PrintToString(c.text);
  }
}

// ---- Errors -----------------------------------------------------------------

struct ErrorCase {
  std::string text;
  const char* message;  // the whole error, or a piece of it
};

const ErrorCase kErrorCases[] = {
    // Empty input, syntax, trailing text.
    {"", "empty expression"},
    {" \t\r\n", "empty expression"},
    {"1 +", "syntax error at position 4: expected an operand, found the end of the text"},
    {"1 +  )", "syntax error at position 6: expected an operand, found ')'"},
    {"(1", "syntax error at position 3: expected ')', found the end of the text"},
    {"(1 'a'", "syntax error at position 4: expected ')', found a string"},
    {"()", "syntax error at position 2: expected an operand"},
    {"1)", "syntax error at position 2: unexpected ')' after the expression"},
    {"(1))", "syntax error at position 4"},
    {"1 2", "syntax error at position 3: unexpected '2' after the expression"},
    {"'a' 'b'", "syntax error at position 5: unexpected a string"},
    {"1 < 2 < 3", "syntax error at position 7: comparisons do not chain"},
    {"1 = 1 = 1", "syntax error at position 7"},
    {"'a' = 'a' <> 0", "syntax error at position 11"},
    {"1 = = 1", "syntax error at position 5"},
    {"1 === 1", "syntax error at position 5"},
    {"1 =< 2", "syntax error at position 4"},
    {"1 = not 0", "syntax error at position 5"},  // NOT is not an operand of a comparison
    {"* 1", "syntax error at position 1"},
    {"+1", "syntax error at position 1"},  // no unary plus
    {"and 1", "syntax error at position 1"},
    {"1 and", "syntax error at position 6"},
    {"not", "syntax error at position 4"},
    {"-", "syntax error at position 2"},
    {"foo", "syntax error at position 1: unknown word 'foo'"},
    {"1 = null", "syntax error at position 5: unknown word 'null'"},
    {"not1", "unknown word 'not1'"},
    {"andx", "unknown word 'andx'"},
    {"1 or x" + Repeat("y", 100), "unknown word 'xyyyyyyyyyyyyyyyyyyyyyyy'"},  // cut to 24 bytes
    {"1.5", "syntax error at position 1: malformed number"},
    {"5abc", "syntax error at position 1: malformed number"},
    {"0x10", "syntax error at position 1: malformed number"},
    {"1and 1", "malformed number"},
    {"1 # 2", "syntax error at position 3: unexpected character '#'"},
    {"1 ! 2", "unexpected character '!'"},
    {"!1", "unexpected character '!'"},
    {"1 ;", "unexpected character ';'"},
    {"\"a\" = \"a\"", "unexpected character '\"'"},
    {"1\v", "syntax error at position 2: unexpected character byte 0x0b"},
    {std::string("1 +\0 1", 6), "syntax error at position 4: unexpected character byte 0x00"},
    {"\xc3\xa9", "unexpected character byte 0xc3"},
    // Unterminated strings.
    {"'abc", "unterminated string starting at position 1"},
    {"1 = 'it''", "unterminated string starting at position 5"},
    {"'", "unterminated string starting at position 1"},
    // Overflow: literals, + - * unary minus and INT64_MIN / -1.
    {"9223372036854775808", "integer overflow at position 1"},
    {"-9223372036854775808", "integer overflow at position 2"},
    {"99999999999999999999999", "integer overflow at position 1"},
    {"9223372036854775807 + 1", "integer overflow at position 21"},
    {"-9223372036854775807 - 2", "integer overflow at position 22"},
    {"3037000500 * 3037000500", "integer overflow at position 12"},
    {"(-9223372036854775807 - 1) * -1", "integer overflow at position 28"},
    {"-(-9223372036854775807 - 1)", "integer overflow at position 1"},
    {"- - - (-9223372036854775807 - 1)", "integer overflow at position 5"},  // the innermost minus
    {"- -(-9223372036854775807 - 1)", "integer overflow at position 3"},
    {"(-9223372036854775807 - 1) / -1", "integer overflow at position 28"},
    {"'-9223372036854775808' / -1", "integer overflow at position 24"},
    // Division by zero, also where AND or OR would not need the operand.
    {"1 / 0", "division by zero at position 3"},
    {"0 / 0", "division by zero"},
    {"1 / (2 - 2)", "division by zero at position 3"},
    {"0 and 1 / 0", "division by zero at position 9"},
    {"1 or 1 / false", "division by zero"},
    // Strings used as numbers.
    {"'abc' + 1", "the string at position 1 is not a whole integer"},
    {"1 = 'x'", "the string at position 5 is not a whole integer"},
    {"'x' = 1", "the string at position 1 is not a whole integer"},
    {"not 'x'", "the string at position 5 is not a whole integer"},
    {"'x' and 1", "the string at position 1"},
    {"1 or 'x'", "the string at position 6"},
    {"-'x'", "the string at position 2"},
    {"1 * ('x')", "the string at position 6"},
    {"'x'", "the string at position 1 is not a whole integer"},
    {"''", "is not a whole integer"},
    {"' 5' = 5", "is not a whole integer"},
    {"'5 ' = 5", "is not a whole integer"},
    {"'1e3' = 1000", "is not a whole integer"},
    {"'0x10' = 16", "is not a whole integer"},
    {"'1.0' = 1", "is not a whole integer"},
    {"'--5' = 5", "is not a whole integer"},
    {"'-' = 0", "is not a whole integer"},
    {"'+' = 0", "is not a whole integer"},
    {"'9223372036854775808' = 0", "is not a whole integer"},
    {"'-9223372036854775809' = 0", "is not a whole integer"},
};

TEST(ExpressionErrors, TableOfCases) {
  for (const auto& c : kErrorCases) {
    int64_t value = -12345;
    std::string error;
    EXPECT_FALSE(EvaluateExpression(c.text, value, error)) << testing::PrintToString(c.text) << " gave " << value;
    EXPECT_NE(error.find(c.message), std::string::npos)
        << testing::PrintToString(c.text) << " gave \"" << error << "\", expected \"" << c.message << "\"";
    EXPECT_EQ(value, -12345) << "value changed on failure: " << testing::PrintToString(c.text);
  }
}

// ---- Nesting ----------------------------------------------------------------

TEST(ExpressionNesting, LimitCountsParenthesesNotAndMinus) {
  const int limit = platform::kExpressionMaxDepth;
  ASSERT_EQ(limit, 256);
  struct Form {
    const char* name;
    std::string atLimit, overLimit;
    int64_t value;
  } forms[] = {
      {"parentheses", Repeat("(", 256) + "7" + Repeat(")", 256), Repeat("(", 257) + "7" + Repeat(")", 257), 7},
      {"not", Repeat("not ", 256) + "5", Repeat("not ", 257) + "5", 1},
      {"minus", Repeat("- ", 256) + "5", Repeat("- ", 257) + "5", 5},
      {"minus without blanks", Repeat("-", 255) + "(5)", Repeat("-", 256) + "(5)", -5},
      // Mixed: the levels of all three add up.
      {"mixed", Repeat("(", 100) + Repeat("NOT ", 100) + Repeat("-", 56) + "1" + Repeat(")", 100),
       Repeat("(", 100) + Repeat("NOT ", 100) + Repeat("-", 57) + "1" + Repeat(")", 100), 1},
      {"minus inside parentheses", Repeat("-(", 128) + "3" + Repeat(")", 128),
       Repeat("-(", 128) + "-3" + Repeat(")", 128), 3},
  };
  for (const auto& f : forms) {
    int64_t value = 0;
    std::string error;
    EXPECT_TRUE(EvaluateExpression(f.atLimit, value, error)) << f.name << ": " << error;
    EXPECT_EQ(value, f.value) << f.name;
    EXPECT_FALSE(EvaluateExpression(f.overLimit, value, error)) << f.name;
    EXPECT_NE(error.find("nesting deeper than 256 at position"), std::string::npos) << f.name << ": " << error;
  }
  // The position names the first construct past the limit.
  int64_t value = 0;
  std::string error;
  EXPECT_FALSE(EvaluateExpression(Repeat("(", 300) + "1", value, error));
  EXPECT_EQ(error, "nesting deeper than 256 at position 257");
}

TEST(ExpressionNesting, LevelsEndWithTheirConstruct) {
  // Many groups side by side, each near the limit: only nesting counts.
  std::string parens = Repeat(Repeat("(", 250) + "1" + Repeat(")", 250) + " + ", 1000) + "0";
  std::string nots = Repeat(Repeat("not ", 250) + "1 and ", 1000) + "1";
  std::string minuses = Repeat(Repeat("-", 250) + "1 + ", 1000) + "0";
  int64_t value = 0;
  std::string error;
  EXPECT_TRUE(EvaluateExpression(parens, value, error)) << error;
  EXPECT_EQ(value, 1000);
  EXPECT_TRUE(EvaluateExpression(nots, value, error)) << error;
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(EvaluateExpression(minuses, value, error)) << error;
  EXPECT_EQ(value, 1000);
}

// ---- Long texts ---------------------------------------------------------------

TEST(ExpressionLongText, MegabyteTextsStayFlat) {
  const size_t kTerms = 512 * 1024;  // two bytes a term: a megabyte
  struct Case {
    const char* name;
    std::string text;
    int64_t value;
  } cases[] = {
      {"sum", Repeat("1+", kTerms) + "1", int64_t(kTerms) + 1},
      {"difference", "0" + Repeat("-1", kTerms), -int64_t(kTerms)},
      {"product", Repeat("1*", kTerms) + "1", 1},
      {"quotient", "7" + Repeat("/1", kTerms), 7},
      {"and", Repeat("1 and ", kTerms / 3) + "1", 1},
      {"or", Repeat("0 or ", kTerms / 3) + "1", 1},
      {"long string", "'" + std::string(1 << 20, 'a') + "' = '" + std::string(1 << 20, 'a') + "'", 1},
      {"string of quotes", "'" + Repeat("''", 1 << 19) + "' > ''''", 1},
      {"blanks", std::string(1 << 20, ' ') + "1" + std::string(1 << 20, '\n'), 1},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    std::string error;
    EXPECT_TRUE(EvaluateExpression(c.text, value, error)) << c.name << ": " << error;
    EXPECT_EQ(value, c.value) << c.name;
  }
  struct Bad {
    const char* name;
    std::string text;
    const char* message;
  } bad[] = {
      {"open parentheses", std::string(1 << 20, '('), "nesting deeper than 256"},
      {"nots", Repeat("not ", 1 << 18), "nesting deeper than 256"},
      {"minuses", std::string(1 << 20, '-'), "nesting deeper than 256"},
      {"digits", std::string(1 << 20, '9'), "integer overflow at position 1"},
      {"digit string", "'" + std::string(1 << 20, '9') + "'", "is not a whole integer"},
      {"unterminated", "'" + std::string(1 << 20, 'x'), "unterminated string"},
      {"dangling operator", Repeat("1+", kTerms), "expected an operand, found the end of the text"},
      {"overflowing sum", Repeat("1+", kTerms) + "9223372036854775807", "integer overflow at position 1048576"},
  };
  for (const auto& c : bad) {
    int64_t value = 0;
    std::string error;
    EXPECT_FALSE(EvaluateExpression(c.text, value, error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

// ---- Garbage ------------------------------------------------------------------

TEST(ExpressionGarbage, RandomTokenSoupNeverCrashes) {
  // Pieces of the grammar and beyond, joined at random; each text must give
  // a value or a message, and blanks of every kind must behave the same.
  const char* pieces[] = {"(", ")", "0", "1", "7", "-", "+", "*", "/", "=", "<", ">", "!", "'", "''",
                          "'ab'", "'12'", "not", "AND", "or", "TRUE", "9223372036854775807", "x", "\x01"};
  const char blanks[] = {' ', '\t', '\r', '\n'};
  std::mt19937 gen(20240611);
  int values = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string spaced, mixed;
    bool loneQuote = false;  // blanks may then fall inside a string
    int n = int(gen() % 12) + 1;
    for (int k = 0; k < n; ++k) {
      const char* p = pieces[gen() % std::size(pieces)];
      loneQuote = loneQuote || std::string_view(p) == "'";
      spaced += p;
      mixed += p;
      if (gen() % 3) {
        spaced += ' ';
        mixed += blanks[gen() % 4];
      }
    }
    int64_t a = -1, b = -1;
    std::string errorA, errorB;
    bool okA = EvaluateExpression(spaced, a, errorA);
    bool okB = EvaluateExpression(mixed, b, errorB);
    ASSERT_EQ(okA, errorA.empty()) << testing::PrintToString(spaced) << ": " << errorA;
    ASSERT_EQ(okB, errorB.empty()) << testing::PrintToString(mixed) << ": " << errorB;
    values += okA;
    if (loneQuote) continue;
    ASSERT_EQ(okA, okB) << testing::PrintToString(spaced) << " / " << testing::PrintToString(mixed);
    ASSERT_EQ(a, b) << testing::PrintToString(spaced);
    ASSERT_EQ(errorA, errorB) << testing::PrintToString(spaced);
  }
  EXPECT_GT(values, 500) << "the soup should hold some valid expressions";
}

// ---- SQLite as the reference --------------------------------------------------

// Random integer expressions in the forms where this grammar and SQLite's
// agree: + - * / chains (same precedence and associativity in both), unary
// minus (never written "--", a comment in SQL), comparisons with arithmetic
// operands (SQLite ranks < > above = <>, so a comparison stands alone or in
// parentheses), NOT over a comparison or a parenthesised operand, AND/OR
// chains of parenthesised operands, TRUE and FALSE, and string comparisons
// (SQLite converts no string against a number here, so strings meet only
// strings). Every value stays within 10^9, so nothing overflows, and no
// divisor is 0. Each node carries its value, worked out here, so the
// generator can steer clear of both.
class ReferenceGenerator {
public:
  explicit ReferenceGenerator(uint32_t seed) : gen_(seed) {}

  struct Expr {
    std::string text;
    int64_t value;
  };

  Expr Top() {
    switch (Below(3)) {
      case 0: return Additive(2);
      case 1: return Comparison(2);
      default: return Logic(2);
    }
  }

private:
  static constexpr int64_t kBound = 1000000000;

  uint32_t Below(uint32_t n) { return gen_() % n; }

  // A blank run between tokens.
  std::string Gap() {
    static const char* gaps[] = {" ", " ", " ", "  ", "\t"};
    return gaps[Below(5)];
  }

  // A keyword in a random mix of cases.
  std::string Keyword(std::string_view word) {
    std::string s(word);
    for (char& c : s)
      if (Below(2)) c = char(c - 'a' + 'A');
    return s;
  }

  std::string Parens(const std::string& inner) { return "(" + Gap() + inner + Gap() + ")"; }

  Expr Literal() {
    int64_t v = Below(8) == 0 ? Below(100000) : Below(100);
    return {std::to_string(v), v};
  }

  Expr Factor(int depth) {
    switch (depth <= 0 ? 0 : Below(12)) {
      case 0:
      case 1:
      case 2:
      case 10:
      case 11: return Literal();
      case 3: {
        Expr e = Factor(depth - 1);
        if (e.text[0] == '-') e.text = Parens(e.text);
        return {"-" + e.text, -e.value};
      }
      case 4:
      case 5: {
        Expr e = Additive(depth - 1);
        return {Parens(e.text), e.value};
      }
      case 6: {
        Expr e = Comparison(depth - 1);
        return {Parens(e.text), e.value};
      }
      case 7: {
        Expr e = Logic(depth - 1);
        return {Parens(e.text), e.value};
      }
      case 8: return Below(2) ? Expr{Keyword("true"), 1} : Expr{Keyword("false"), 0};
      default: {
        Expr e = StringComparison();
        return {Parens(e.text), e.value};
      }
    }
  }

  // A chain of factors joined by * and /, evaluated left to right.
  Expr Term(int depth) {
    Expr acc = Factor(depth);
    for (uint32_t n = Below(4) / 2; n > 0; --n) {
      bool divide = Below(2);
      Expr f = Factor(depth);
      if (divide && f.value == 0) continue;
      __int128 r = divide ? acc.value / f.value : __int128(acc.value) * f.value;
      if (r > kBound || r < -kBound) continue;
      acc = {acc.text + Gap() + (divide ? "/" : "*") + Gap() + f.text, int64_t(r)};
    }
    return acc;
  }

  // A chain of terms joined by + and -, evaluated left to right.
  Expr Additive(int depth) {
    Expr acc = Term(depth);
    for (uint32_t n = Below(4) / 2; n > 0; --n) {
      bool minus = Below(2);
      Expr t = Term(depth);
      int64_t r = minus ? acc.value - t.value : acc.value + t.value;
      if (r > kBound || r < -kBound) continue;
      acc = {acc.text + Gap() + (minus ? "-" : "+") + Gap() + t.text, r};
    }
    return acc;
  }

  Expr Comparison(int depth) {
    static const char* ops[] = {"=", "==", "<>", "!=", "<", ">", "<=", ">="};
    Expr a = Additive(depth), b = Additive(depth);
    if (Below(3) == 0) b = a;  // equal operands now and then
    int op = int(Below(8));
    bool r = op < 2 ? a.value == b.value : op < 4 ? a.value != b.value : op == 4 ? a.value < b.value
           : op == 5 ? a.value > b.value : op == 6 ? a.value <= b.value : a.value >= b.value;
    return {a.text + Gap() + ops[op] + Gap() + b.text, r};
  }

  // Two quoted strings over a few bytes: '' (a quote), letters of both
  // cases and "é" (two bytes above 0x7F).
  Expr StringComparison() {
    static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    static const char* chars[] = {"a", "b", "A", "''", "\xc3\xa9"};
    static const char* values[] = {"a", "b", "A", "'", "\xc3\xa9"};
    std::string quoted[2], raw[2];
    for (int s = 0; s < 2; ++s) {
      quoted[s] = "'";
      for (uint32_t n = Below(4); n > 0; --n) {
        uint32_t k = Below(5);
        quoted[s] += chars[k];
        raw[s] += values[k];
      }
      quoted[s] += "'";
    }
    int op = int(Below(6));
    int order = raw[0].compare(raw[1]);
    bool r = op == 0 ? order == 0 : op == 1 ? order != 0 : op == 2 ? order < 0 : op == 3 ? order > 0
           : op == 4 ? order <= 0 : order >= 0;
    return {quoted[0] + Gap() + ops[op] + Gap() + quoted[1], r};
  }

  // An operand of AND and OR: parenthesised, or NOT over a parenthesised
  // operand or over a bare comparison.
  Expr LogicItem(int depth) {
    Expr e;
    switch (depth <= 0 ? Below(2) : Below(5)) {
      case 0: e = Additive(depth - 1); break;
      case 1: e = Comparison(depth - 1); break;
      case 2: {
        Expr c = Comparison(depth - 1);
        return {Keyword("not") + " " + c.text, c.value == 0};
      }
      default: e = Logic(depth - 1); break;
    }
    if (Below(3) == 0) return {Keyword("not") + Gap() + Parens(e.text), e.value == 0};
    return {Parens(e.text), e.value};
  }

  Expr Logic(int depth) {
    Expr acc = LogicAnd(depth);
    for (uint32_t n = Below(3); n > 0; --n) {
      Expr t = LogicAnd(depth);
      acc = {acc.text + " " + Keyword("or") + " " + t.text, acc.value != 0 || t.value != 0};
    }
    return acc;
  }

  Expr LogicAnd(int depth) {
    Expr acc = LogicItem(depth);
    for (uint32_t n = Below(3); n > 0; --n) {
      Expr t = LogicItem(depth);
      acc = {acc.text + " " + Keyword("and") + " " + t.text, acc.value != 0 && t.value != 0};
    }
    return acc;
  }

  std::mt19937 gen_;
};

TEST(ExpressionReference, RandomIntegerExpressionsMatchSqlite) {
  const int kCount = 4000;
  ReferenceGenerator generator(7321);
  std::vector<ReferenceGenerator::Expr> exprs;
  std::string lines;
  for (int i = 0; i < kCount; ++i) {
    exprs.push_back(generator.Top());
    lines += exprs.back().text + "\n";
  }
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Put("exprs.txt", lines);

  // One SELECT per line, one result per line.
  const char* script =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(':memory:')\n"
      "out = []\n"
      "with open(sys.argv[1], encoding='utf-8', newline='\\n') as f:\n"
      "    for line in f:\n"
      "        try:\n"
      "            v = db.execute('SELECT ' + line.rstrip('\\n')).fetchone()[0]\n"
      "            out.append(str(v) if type(v) is int else 'not an integer: %r' % (v,))\n"
      "        except Exception as e:\n"
      "            out.append('error: %s' % e)\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  std::string output;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c", script, dir.Lx("exprs.txt")}, output), 0) << output;
  std::vector<std::string> results;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    results.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(results.size(), size_t(kCount)) << output.substr(0, 2000);

  int mismatches = 0, others = 0, negatives = 0;
  for (int i = 0; i < kCount && mismatches < 10; ++i) {
    int64_t value = 0;
    std::string error;
    bool ok = EvaluateExpression(exprs[i].text, value, error);
    std::string ours = ok ? std::to_string(value) : "error: " + error;
    if (ours != results[i] || results[i] != std::to_string(exprs[i].value)) {
      ++mismatches;
      ADD_FAILURE() << exprs[i].text << "\n  ours: " << ours << "\n  SQLite: " << results[i]
                    << "\n  worked out: " << exprs[i].value;
    }
    others += value > 1;
    negatives += value < 0;
  }
  // The set reaches beyond 0 and 1.
  EXPECT_GT(others, kCount / 10);
  EXPECT_GT(negatives, kCount / 20);
}

}  // namespace
