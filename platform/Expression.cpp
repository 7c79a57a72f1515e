// Evaluator for rewritten query expressions (grammar in Expression.h).
//
// The file has three parts: the token tables and the lexer, which reads one
// token at a time straight from the text; the parser, a recursive descent
// that evaluates while it reads; and EvaluateExpression, which runs it.
//
// Limits: binary operators are read in loops, so a long chain such as
// "1+1+...+1" costs no stack. Only parentheses, NOT and unary minus nest,
// and together they are held to kExpressionMaxDepth levels, which bounds the
// recursion. A string literal is the only value that allocates.
#include "platform/Expression.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace platform {

namespace {

// ---- Tokens and the lexer ------------------------------------------------

enum class Tok {
  End, Number, String, True, False, And, Or, Not,
  LParen, RParen, Plus, Minus, Star, Slash,
  Eq, Ne, Lt, Gt, Le, Ge,
};

struct Spelling {
  std::string_view text;
  Tok kind;
};

// Operators, the two-character ones first so that "<=" is not read as "<".
constexpr Spelling kOperators[] = {
    {"==", Tok::Eq}, {"<>", Tok::Ne}, {"!=", Tok::Ne}, {"<=", Tok::Le}, {">=", Tok::Ge},
    {"=", Tok::Eq},  {"<", Tok::Lt},  {">", Tok::Gt},  {"+", Tok::Plus}, {"-", Tok::Minus},
    {"*", Tok::Star}, {"/", Tok::Slash}, {"(", Tok::LParen}, {")", Tok::RParen},
};

// Keywords, matched without regard to ASCII case.
constexpr Spelling kKeywords[] = {
    {"and", Tok::And}, {"or", Tok::Or}, {"not", Tok::Not}, {"true", Tok::True}, {"false", Tok::False},
};

bool IsSpaceOrLineBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

bool IsComparison(Tok t) {
  return t == Tok::Eq || t == Tok::Ne || t == Tok::Lt || t == Tok::Gt || t == Tok::Le || t == Tok::Ge;
}

struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;      // offset of its first byte
  size_t len = 0;      // bytes in the source
  int64_t number = 0;  // Number
  std::string text;    // String: the value, '' already made one quote
};

// A whole decimal integer: optional sign, then digits only, within 64 bits.
bool ParseWholeInteger(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    // Accumulated negatively so that INT64_MIN itself is reachable.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, int64_t(c - '0'), &n)) return false;
  }
  if (!negative && __builtin_sub_overflow(int64_t(0), n, &n)) return false;
  out = n;
  return true;
}

// ---- The parser ----------------------------------------------------------

class ExpressionParser {
public:
  explicit ExpressionParser(std::string_view text) : text_(text) {}

  bool Run(int64_t& value, std::string& error) {
    Value v;
    bool ok = Next();
    if (ok && tok_.kind == Tok::End) ok = Fail("empty expression");
    ok = ok && ParseOr(v);
    if (ok && tok_.kind != Tok::End) ok = SyntaxError("unexpected " + Describe() + " after the expression");
    ok = ok && ToNumber(v);
    if (!ok) {
      error = std::move(error_);
      return false;
    }
    value = v.number;
    return true;
  }

private:
  // An operand's value: an integer, or a string literal not yet converted.
  struct Value {
    int64_t number = 0;
    std::string text;
    bool isText = false;
    size_t pos = 0;  // where the operand starts, for messages
  };

  static std::string At(size_t pos) { return " at position " + std::to_string(pos + 1); }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool SyntaxError(const std::string& what) { return Fail("syntax error" + At(tok_.pos) + ": " + what); }

  // The current token as a message shows it.
  std::string Describe() const {
    switch (tok_.kind) {
      case Tok::End: return "the end of the text";
      case Tok::String: return "a string";
      default: return "'" + std::string(text_.substr(tok_.pos, tok_.len)) + "'";
    }
  }

  // Reads the next token into tok_; false (with the message) on bad text.
  bool Next() {
    while (pos_ < text_.size() && IsSpaceOrLineBreak(text_[pos_])) ++pos_;
    tok_.pos = pos_;
    tok_.len = 0;
    if (pos_ == text_.size()) {
      tok_.kind = Tok::End;
      return true;
    }
    const char c = text_[pos_];
    if (IsDigit(c)) return LexNumber();
    if (c == '\'') return LexString();
    if (IsWordStart(c)) {
      size_t end = pos_;
      while (end < text_.size() && IsWordChar(text_[end])) ++end;
      std::string_view word = text_.substr(pos_, end - pos_);
      for (const Spelling& k : kKeywords) {
        if (EqualNoCase(word, k.text)) {
          tok_.kind = k.kind;
          tok_.len = word.size();
          pos_ = end;
          return true;
        }
      }
      if (word.size() > 24) word = word.substr(0, 24);
      return SyntaxError("unknown word '" + std::string(word) + "'");
    }
    for (const Spelling& op : kOperators) {
      if (text_.substr(pos_, op.text.size()) == op.text) {
        tok_.kind = op.kind;
        tok_.len = op.text.size();
        pos_ += op.text.size();
        return true;
      }
    }
    static const char kHex[] = "0123456789abcdef";
    unsigned char b = static_cast<unsigned char>(c);
    std::string shown = b > 0x20 && b < 0x7F ? "'" + std::string(1, c) + "'"
                                             : std::string("byte 0x") + kHex[b >> 4] + kHex[b & 15];
    return SyntaxError("unexpected character " + shown);
  }

  bool LexNumber() {
    int64_t n = 0;
    bool overflow = false;
    size_t end = pos_;
    for (; end < text_.size() && IsDigit(text_[end]); ++end)
      overflow = overflow || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, int64_t(text_[end] - '0'), &n);
    // "12abc", "1.5" and "0x1F" are not numbers of this grammar.
    if (end < text_.size() && (IsWordChar(text_[end]) || text_[end] == '.')) return SyntaxError("malformed number");
    if (overflow) return Fail("integer overflow" + At(pos_) + ": the number does not fit in 64 bits");
    tok_.kind = Tok::Number;
    tok_.number = n;
    tok_.len = end - pos_;
    pos_ = end;
    return true;
  }

  bool LexString() {
    const size_t start = pos_;
    tok_.text.clear();
    size_t from = start + 1;
    for (;;) {
      size_t quote = text_.find('\'', from);
      if (quote == std::string_view::npos) return Fail("unterminated string starting" + At(start));
      tok_.text.append(text_.substr(from, quote - from));
      if (quote + 1 < text_.size() && text_[quote + 1] == '\'') {  // '' is one quote
        tok_.text += '\'';
        from = quote + 2;
        continue;
      }
      pos_ = quote + 1;
      break;
    }
    tok_.kind = Tok::String;
    tok_.len = pos_ - start;
    return true;
  }

  // One more level of nesting for the construct at the current token.
  bool Enter() {
    if (depth_ >= kExpressionMaxDepth)
      return Fail("nesting deeper than " + std::to_string(kExpressionMaxDepth) + At(tok_.pos));
    ++depth_;
    return true;
  }

  // A string operand used as a number must be a whole decimal integer.
  bool ToNumber(Value& v) {
    if (!v.isText) return true;
    if (!ParseWholeInteger(v.text, v.number)) return Fail("the string" + At(v.pos) + " is not a whole integer");
    v.isText = false;
    v.text.clear();
    return true;
  }

  bool ParseOr(Value& out) {
    if (!ParseAnd(out)) return false;
    while (tok_.kind == Tok::Or) {
      Value rhs;
      if (!ToNumber(out) || !Next() || !ParseAnd(rhs) || !ToNumber(rhs)) return false;
      out.number = out.number != 0 || rhs.number != 0;
    }
    return true;
  }

  bool ParseAnd(Value& out) {
    if (!ParseNot(out)) return false;
    while (tok_.kind == Tok::And) {
      Value rhs;
      if (!ToNumber(out) || !Next() || !ParseNot(rhs) || !ToNumber(rhs)) return false;
      out.number = out.number != 0 && rhs.number != 0;
    }
    return true;
  }

  // A run of NOTs is read in a loop; each counts as a level of nesting.
  bool ParseNot(Value& out) {
    const size_t start = tok_.pos;
    int nots = 0;
    while (tok_.kind == Tok::Not) {
      if (!Enter() || !Next()) return false;
      ++nots;
    }
    if (!ParseComparison(out)) return false;
    depth_ -= nots;
    if (nots == 0) return true;
    if (!ToNumber(out)) return false;
    out.number = nots % 2 ? out.number == 0 : out.number != 0;
    out.pos = start;
    return true;
  }

  bool ParseComparison(Value& out) {
    if (!ParseAdditive(out)) return false;
    if (!IsComparison(tok_.kind)) return true;
    const Tok op = tok_.kind;
    Value rhs;
    if (!Next() || !ParseAdditive(rhs)) return false;
    int order;  // <0, 0, >0 as out is below, equal to or above rhs
    if (out.isText && rhs.isText) {
      size_t n = std::min(out.text.size(), rhs.text.size());
      order = std::memcmp(out.text.data(), rhs.text.data(), n);  // unsigned bytes
      if (order == 0) order = out.text.size() < rhs.text.size() ? -1 : out.text.size() > rhs.text.size();
    } else {
      if (!ToNumber(out) || !ToNumber(rhs)) return false;
      order = out.number < rhs.number ? -1 : out.number > rhs.number;
    }
    switch (op) {
      case Tok::Eq: out.number = order == 0; break;
      case Tok::Ne: out.number = order != 0; break;
      case Tok::Lt: out.number = order < 0; break;
      case Tok::Gt: out.number = order > 0; break;
      case Tok::Le: out.number = order <= 0; break;
      default: out.number = order >= 0; break;
    }
    out.isText = false;
    out.text.clear();
    if (IsComparison(tok_.kind)) return SyntaxError("comparisons do not chain; add parentheses");
    return true;
  }

  bool ParseAdditive(Value& out) {
    if (!ParseTerm(out)) return false;
    while (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus) {
      const Tok op = tok_.kind;
      const size_t opPos = tok_.pos;
      Value rhs;
      if (!ToNumber(out) || !Next() || !ParseTerm(rhs) || !ToNumber(rhs)) return false;
      bool overflow = op == Tok::Plus ? __builtin_add_overflow(out.number, rhs.number, &out.number)
                                      : __builtin_sub_overflow(out.number, rhs.number, &out.number);
      if (overflow) return Fail("integer overflow" + At(opPos));
    }
    return true;
  }

  bool ParseTerm(Value& out) {
    if (!ParseUnary(out)) return false;
    while (tok_.kind == Tok::Star || tok_.kind == Tok::Slash) {
      const Tok op = tok_.kind;
      const size_t opPos = tok_.pos;
      Value rhs;
      if (!ToNumber(out) || !Next() || !ParseUnary(rhs) || !ToNumber(rhs)) return false;
      if (op == Tok::Star) {
        if (__builtin_mul_overflow(out.number, rhs.number, &out.number)) return Fail("integer overflow" + At(opPos));
        continue;
      }
      if (rhs.number == 0) return Fail("division by zero" + At(opPos));
      if (rhs.number == -1 && out.number == INT64_MIN) return Fail("integer overflow" + At(opPos));
      out.number /= rhs.number;  // C++ truncates toward zero
    }
    return true;
  }

  // A run of unary minuses is read in a loop; each counts as a level of
  // nesting. Only the innermost one can overflow (on INT64_MIN): the
  // results after it alternate between x and -x.
  bool ParseUnary(Value& out) {
    const size_t start = tok_.pos;
    size_t innermost = 0;
    int minuses = 0;
    while (tok_.kind == Tok::Minus) {
      innermost = tok_.pos;
      if (!Enter() || !Next()) return false;
      ++minuses;
    }
    if (!ParsePrimary(out)) return false;
    depth_ -= minuses;
    if (minuses == 0) return true;
    if (!ToNumber(out)) return false;
    int64_t negated;
    if (__builtin_sub_overflow(int64_t(0), out.number, &negated)) return Fail("integer overflow" + At(innermost));
    if (minuses % 2) out.number = negated;
    out.pos = start;
    return true;
  }

  bool ParsePrimary(Value& out) {
    out.pos = tok_.pos;
    out.isText = false;
    switch (tok_.kind) {
      case Tok::Number: out.number = tok_.number; return Next();
      case Tok::True: out.number = 1; return Next();
      case Tok::False: out.number = 0; return Next();
      case Tok::String:
        out.isText = true;
        out.text = std::move(tok_.text);
        return Next();
      case Tok::LParen:
        if (!Enter() || !Next() || !ParseOr(out)) return false;
        if (tok_.kind != Tok::RParen) return SyntaxError("expected ')', found " + Describe());
        --depth_;
        return Next();
      default: return SyntaxError("expected an operand, found " + Describe());
    }
  }

  std::string_view text_;
  size_t pos_ = 0;  // where the lexer goes on
  Token tok_;       // the current token
  int depth_ = 0;
  std::string error_;
};

}  // namespace

// ---- Entry point ---------------------------------------------------------

bool EvaluateExpression(std::string_view text, int64_t& value, std::string& error) {
  try {
    return ExpressionParser(text).Run(value, error);
  } catch (const std::bad_alloc&) {  // a huge string literal
    error = "out of memory";
    return false;
  }
}

}  // namespace platform
