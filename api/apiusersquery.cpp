// Account queries in file mode: the filter of the account enumerator. A
// query such as "U_Type = 0 and U_Name like 'jo%'" is turned into an
// expression of literals by putting each record's values in place of the
// property names, then evaluated (platform/Expression.h); the record is kept
// when the value is above 0.
//
// The text is lower-cased and split into tokens at blanks; "(", ")" and the
// comparison operators stand apart, a single-quoted literal is one token
// (its inside is neither split nor replaced). A token holding "_" is a
// property name, resolved through the property table.
#include "api/apiusersquery.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/apiusers.h"
#include "api/apivariables.h"
#include "core/AccountUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Expression.h"

namespace {

constexpr size_t kQueryMax = 255;
constexpr int32_t kValueBufferSize = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tokens of a lower-cased query.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      flush();
      // A quoted literal up to its closing quote ("''" is a quote inside).
      size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] == '\'' && end + 1 < text.size() && text[end + 1] == '\'') {
          end += 2;
        } else if (text[end] == '\'') {
          break;
        } else {
          ++end;
        }
      }
      out.push_back(text.substr(i, std::min(end + 1, text.size()) - i));
      i = end;
    } else if (IsBlank(c)) {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      out.emplace_back(1, c);
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
      // "=" stands apart, and so do the comparisons it ends ("<=", ">=",
      // "!=", "=="), which splitting would break in two.
      flush();
      std::string op(1, c);
      if (i + 1 < text.size() && (text[i + 1] == '=' || (c == '<' && text[i + 1] == '>'))) op += text[++i];
      out.push_back(op);
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

bool IsQuoted(const std::string& token) { return !token.empty() && token[0] == '\''; }

// The text of a quoted literal without its quotes, "''" back to "'".
std::string Unquote(const std::string& token) {
  std::string inner = token.substr(1, token.size() >= 2 && token.back() == '\'' ? token.size() - 2 : token.size() - 1);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

std::string DoubleQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// A property token resolved through the property table: its setting
// identifier (-1 when the table has none) and whether its value is an
// integer.
struct TQueryProperty {
  int32_t id = -1;
  bool isInteger = false;
};

// A query split into tokens with its properties resolved: made once per
// query text and kept while the same text comes again (every record of an
// enumeration), per thread.
struct TCompiledQuery {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<TQueryProperty> properties;  // one per token; used for property tokens
};

bool IsProperty(const std::string& token) { return !IsQuoted(token) && token.find('_') != std::string::npos; }

std::shared_ptr<const TCompiledQuery> Compile(const std::string& query) {
  thread_local std::shared_ptr<const TCompiledQuery> last;
  if (last && last->text == query) return last;
  auto compiled = std::make_shared<TCompiledQuery>();
  compiled->text = query;
  compiled->tokens = Tokens(LowerCase(query));
  compiled->properties.resize(compiled->tokens.size());
  for (size_t i = 0; i < compiled->tokens.size(); ++i) {
    if (!IsProperty(compiled->tokens[i])) continue;
    TAPICommand command;
    command.text = compiled->tokens[i];
    const TAPIResolution r = ResolveAPIVariable(command, TAPIValueType::None);
    if (r.Failed() || r.index < 0) continue;
    compiled->properties[i] = {r.identifier, r.kind == TAPIVariableKind::Integer};
  }
  last = compiled;
  return last;
}

// A property's value on the record as the query compares it: integers in
// decimal, everything else lower-cased text; empty when it has none.
std::string PropertyValue(TAccountRecordView record, const TQueryProperty& property) {
  char buffer[kValueBufferSize] = {};
  int32_t len = kValueBufferSize;
  const int32_t got = property.id < 0 ? -1 : GetUserSettingOnRecord(record, property.id, buffer, &len, nullptr);
  if (got < 0) return {};
  if (property.isInteger) {
    uint32_t v = 0;
    std::memcpy(&v, buffer, size_t(std::min<int32_t>(got, 4)));
    // One byte and one word read unsigned; four bytes as the signed value.
    return got >= 4 ? std::to_string(int32_t(v)) : std::to_string(v);
  }
  return LowerCase(std::string(buffer, size_t(got)));
}

bool MatchUserQuery(TAccountEnum& accountEnum) {
  const std::string query =
      platform::ShortStringField{DBENUM_QUERY, DBENUM_QUERY_CAPACITY}.Get(std::span<const uint8_t>(accountEnum.bytes));
  if (query.empty()) return true;
  try {
    TAccountRecordView record = AccountEnumRecord(accountEnum);
    const std::shared_ptr<const TCompiledQuery> compiled = Compile(query);
    const std::vector<std::string>& tokens = compiled->tokens;
    std::string text;
    auto put = [&](const std::string& t) {
      if (!text.empty()) text += ' ';
      text += t;
    };
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      if (!IsProperty(token)) {
        put(token);
        continue;
      }
      try {
        size_t next = i + 1;
        bool negate = false;
        if (next < tokens.size() && tokens[next] == "not") {
          negate = true;
          ++next;
        }
        const TQueryProperty& property = compiled->properties[i];
        const std::string value = PropertyValue(record, property);
        if (next < tokens.size() && tokens[next] == "like") {
          // The pattern is the first quoted literal after "like"; the run up
          // to it becomes true or false.
          size_t k = next + 1;
          while (k < tokens.size() && !IsQuoted(tokens[k])) ++k;
          std::string pattern = k < tokens.size() ? Unquote(tokens[k]) : std::string();
          for (char& c : pattern) c = c == '%' ? '*' : c == '_' ? '?' : c;
          const bool match = WildcardMatch(DoubleQuotes(value), pattern);
          put(match != negate ? "true" : "false");
          i = std::min(k, tokens.size() - 1);
          continue;
        }
        put(property.isInteger && !value.empty() ? value : "'" + DoubleQuotes(value) + "'");
      } catch (...) {
        put(token);  // this token stays as it is; the rest goes on
      }
    }
    if (text.empty()) return true;
    int64_t result = 0;
    std::string error;
    return platform::EvaluateExpression(text, result, error) && result > 0;
  } catch (...) {
    return false;
  }
}

std::atomic<bool> gInstalled{false};

}  // namespace

void InstallUserQueryFilter() {
  if (!gInstalled.exchange(true)) InstallAccountEnumFilter(MatchUserQuery);
}

bool MatchUserQueryForTest(TAccountEnum& accountEnum) { return MatchUserQuery(accountEnum); }
