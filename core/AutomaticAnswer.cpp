// The judge of automatic answers and the mark of made messages. The head is
// read once, field by field (continuation lines joined); the structured
// fields go through the MIME reader's structured-field routine, so a
// comment, a parameter, odd case or folding reads as the grammar has it.
#include "core/AutomaticAnswer.h"

#include <algorithm>
#include <functional>

#include "foundation/AddressSyntax.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace automatic_answer {

constexpr size_t kShownValueMax = 80;

// A field value as a log may show it: cut, control bytes as "?".
std::string Shown(std::string_view value) {
  std::string out(value.substr(0, kShownValueMax));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

// Calls visit(name, value) for each field of a raw header block: the name
// as written (blanks before the colon dropped), the value with its
// continuation lines joined (line breaks removed). A line that is no field
// and no continuation ends nothing and is skipped.
void ForEachField(std::string_view head, const std::function<void(std::string_view, std::string_view)>& visit) {
  std::string name, value;
  bool open = false;
  const auto flush = [&] {
    if (open) visit(name, value);
    open = false;
  };
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (end < head.size() && head[end] == '\r' && start < head.size() && head[start] == '\n') ++start;
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (open) value.append(line);
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view n = line.substr(0, colon);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    if (!IsHeaderFieldName(n)) continue;
    name.assign(n);
    value.assign(line.substr(colon + 1));
    open = true;
  }
  flush();
}

// True when a Precedence value holds the word bulk, list or junk (any
// case), whatever stands around it.
bool NamesBulkPrecedence(std::string_view value) {
  std::string word;
  bool found = false;
  const auto end = [&] {
    found = found || word == "bulk" || word == "list" || word == "junk";
    word.clear();
  };
  for (const char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      word += char(c | 0x20);
    else
      end();
  }
  end();
  return found;
}

// The text outside comments, blanks and line breaks dropped: what a
// short value ("<> (bounce)", "no (a person) ; x=1") says, read whole.
std::string WithoutCommentsAndBlanks(std::string_view text) {
  std::string s;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0 && c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      s += c;
    }
  }
  return s;
}

// The null sender: empty, or "<>", with blanks and comments anywhere
// ("<> (bounce)", "< >").
bool NullSender(std::string_view sender) {
  const std::string s = WithoutCommentsAndBlanks(sender);
  return s.empty() || s == "<>";
}

}  // namespace automatic_answer

std::string AutoSubmittedKeyword(std::string_view fieldValue) {
  const TStructuredField field = ReadStructuredField(fieldValue, false);
  // A value that strays from the grammar (a second word, a stray
  // character, a quoted string, a control or 8-bit byte) holds no keyword:
  // readers take such a value each in their own way, and one that reads it
  // whole finds it is not "no".
  const std::string& keyword = field.Value();
  if (field.Malformed() || keyword.empty()) return {};
  for (const char c : keyword)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127 ||
        std::string_view(" \t\"()<>@,;:\\/[]?=").find(c) != std::string_view::npos)
      return {};
  // The text the reader passed over (a second word, a NUL that ends its
  // reading) must be blanks, comments and parameters only: the keyword is
  // all that stands before the first ";".
  if (fieldValue.find('\0') != std::string_view::npos) return {};
  const std::string whole = automatic_answer::WithoutCommentsAndBlanks(fieldValue);
  if (!SameText(std::string_view(whole).substr(0, whole.find(';')), keyword)) return {};
  return keyword;
}

std::string AutomaticAnswerRefusalOfHead(std::string_view headText, std::string_view envelopeSender) {
  using automatic_answer::Shown;
  std::string why;
  automatic_answer::ForEachField(headText, [&](std::string_view name, std::string_view value) {
    if (!why.empty()) return;
    if (SameText(name, "Auto-Submitted")) {
      // Any keyword but "no", none included: only "no" says a person sent it.
      if (AutoSubmittedKeyword(value) != "no") why = "Auto-Submitted: " + Shown(Trim(value));
    } else if (SameText(name, "Precedence")) {
      // Not a structured field: readers look for the word anywhere in the
      // value (quoted, encoded, after another word), so the judge does.
      if (automatic_answer::NamesBulkPrecedence(value)) why = "Precedence: " + Shown(Trim(value));
    } else if (name.size() > 5 && SameText(name.substr(0, 5), "List-")) {
      why = std::string(name) + ": " + Shown(Trim(value));
    }
  });
  if (!why.empty()) return "an automatic or list message (" + why + ")";
  if (automatic_answer::NullSender(envelopeSender)) return "a message from the null sender";
  return {};
}

std::string AutomaticAnswerRefusal(const platform::ReadOnlyPath& messageFile, std::string_view envelopeSender) {
  TMimeFileReader in;
  if (!in.Open(messageFile)) return "a message that cannot be read";
  TMimePartHeader head;
  ReadPartHeaderLines(in, head, "", false, nullptr);
  // A head the reader's limits cut is not known whole: a field after the
  // cut (Auto-Submitted, a List- field) is one other readers see.
  if (head.truncated) return "a message whose head is too long to read whole";
  return AutomaticAnswerRefusalOfHead(head.headerText, envelopeSender);
}

std::vector<std::string> MessageSenderAddresses(const platform::ReadOnlyPath& messageFile,
                                                std::string_view envelopeSender) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& address) {
    if (address.empty()) return;
    const std::string lower = LowerCase(address);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(lower);
  };
  if (!automatic_answer::NullSender(envelopeSender)) add(ParseSingleAddress(envelopeSender));
  automatic_answer::ForEachField(ReadHeaderTextOfFile(messageFile), [&](std::string_view name, std::string_view value) {
    for (const char* field : {"From", "Sender", "Reply-To", "Return-Receipt-To"})
      if (SameText(name, field)) {
        add(ParseSingleAddress(value));
        // A maker that takes the address from the decoded value (a filter's
        // RESPOND) finds one an encoded word holds: that is the sender's too.
        add(ParseSingleAddress(DecodeHeaderWords(value, hdmUtf8, true)));
      }
  });
  return out;
}

const char* AutoSubmittedValue(TAutoSubmitted kind) {
  return kind == TAutoSubmitted::Replied ? "auto-replied" : "auto-generated";
}

THeaderFieldLine AutoSubmittedField(TAutoSubmitted kind) {
  return HeaderFieldLine("Auto-Submitted", AutoSubmittedValue(kind));
}

bool MarkedOnlyAs(std::string_view headText, TAutoSubmitted kind) {
  int fields = 0;
  bool same = false;
  automatic_answer::ForEachField(headText, [&](std::string_view name, std::string_view value) {
    if (!SameText(name, "Auto-Submitted")) return;
    ++fields;
    same = AutoSubmittedKeyword(value) == AutoSubmittedValue(kind);
  });
  return fields == 1 && same;
}

std::string WithoutAutoSubmittedFields(std::string_view rawHead) {
  std::string out;
  bool dropping = false;
  size_t start = 0;
  while (start < rawHead.size()) {
    size_t end = rawHead.find('\n', start);
    end = end == std::string_view::npos ? rawHead.size() : end + 1;
    const std::string_view line = rawHead.substr(start, end - start);
    start = end;
    if (line[0] != ' ' && line[0] != '\t') {
      std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      dropping = line.find(':') != std::string_view::npos && SameText(name, "Auto-Submitted");
    }
    if (!dropping) out.append(line);
  }
  return out;
}
