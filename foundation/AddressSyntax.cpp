// Address syntax: one RFC 5322 mailbox read from a header field's decoded
// value, and the check of a bare address before it is written into a file.
// The reader is a cursor over the text: blanks and comments, then the parts
// of an address (dot-atom or quoted local part, dot-atom or literal
// domain). It keeps no state beyond the cursor and takes no lock.
#include "foundation/AddressSyntax.h"

namespace {

constexpr auto kAddressNpos = std::string_view::npos;

bool IsAddressControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// atext of RFC 5322, plus the bytes of 0x80 and above (UTF-8 addresses).
bool IsAddressAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != kAddressNpos;
}

// Characters other parts of the system take as the edges of an address; a
// quoted local part or a domain literal may not hold them.
bool IsAddressSeparator(char c) { return c == ';' || c == ',' || c == '<' || c == '>' || c == '@'; }

class AddressReader {
 public:
  AddressReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Blanks, tabs and "(...)" comments (nested, with "\" quoting one
  // character). False on a comment that is never closed.
  bool SkipBlanksAndComments() {
    while (!AtEnd()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        size_t depth = 0;
        for (;;) {
          if (AtEnd()) return false;
          const char d = text_[pos_++];
          if (d == '\\') {
            if (AtEnd()) return false;
            ++pos_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
      } else {
        break;
      }
    }
    return true;
  }

  // local-part "@" domain, each part with blanks and comments around it;
  // appended to out without them.
  bool ReadAddrSpec(std::string& out) {
    if (!SkipBlanksAndComments()) return false;
    const bool quoted = !AtEnd() && text_[pos_] == '"';
    if (!(quoted ? ReadQuotedLocalPart(out) : ReadDotAtom(out))) return false;
    if (!SkipBlanksAndComments() || !Take('@')) return false;
    out += '@';
    if (!SkipBlanksAndComments()) return false;
    const bool literal = !AtEnd() && text_[pos_] == '[';
    if (!(literal ? ReadDomainLiteral(out) : ReadDotAtom(out))) return false;
    return SkipBlanksAndComments();
  }

 private:
  // One or more atext runs joined by single dots.
  bool ReadDotAtom(std::string& out) {
    for (;;) {
      const size_t start = pos_;
      while (!AtEnd() && IsAddressAtext(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ == start) return false;
      out.append(text_.substr(start, pos_ - start));
      if (!Take('.')) return true;
      out += '.';
    }
  }

  // A quoted string with at least one character, kept as written.
  bool ReadQuotedLocalPart(std::string& out) {
    const size_t start = pos_++;
    for (;;) {
      if (AtEnd()) return false;
      const char c = text_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (AtEnd()) return false;
        const char q = text_[pos_++];
        if (IsAddressControl(static_cast<unsigned char>(q)) || IsAddressSeparator(q)) return false;
      } else if (IsAddressControl(static_cast<unsigned char>(c)) || IsAddressSeparator(c)) {
        return false;
      }
    }
    if (pos_ - start < 3) return false;
    out.append(text_.substr(start, pos_ - start));
    return true;
  }

  // "[" dtext "]" with at least one character, kept as written: printable
  // ASCII without blanks, "[", "]", "\" or a separator.
  bool ReadDomainLiteral(std::string& out) {
    const size_t start = pos_++;
    for (;;) {
      if (AtEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == ']') break;
      if (c <= ' ' || c >= 0x7F || c == '[' || c == '\\' || IsAddressSeparator(static_cast<char>(c)))
        return false;
    }
    if (pos_ - start < 3) return false;
    out.append(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  size_t pos_;
};

// Position of the "<" that opens the address after a display name: the first
// one outside quoted strings and comments. npos when there is none, or when
// the display name before it holds an unquoted "@" or ">" (a list or a
// malformed field).
size_t FindAngleAddress(std::string_view text) {
  bool quoted = false;
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted || depth > 0) {
      if (c == '\\')
        ++i;
      else if (quoted && c == '"')
        quoted = false;
      else if (!quoted && c == '(')
        ++depth;
      else if (!quoted && c == ')')
        --depth;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      depth = 1;
    } else if (c == '<') {
      return i;
    } else if (c == '@' || c == '>') {
      return kAddressNpos;
    }
  }
  return kAddressNpos;
}

// The length of the encoded word ("=?" charset "?" letter "?" text "?=",
// no blank or control character inside) that starts at pos, or 0.
size_t EncodedWordLength(std::string_view text, size_t pos) {
  if (text.substr(pos, 2) != "=?") return 0;
  const auto plain = [](char c) { return c > ' ' && c != 0x7F && c != '?'; };
  size_t i = pos + 2;
  const size_t charset = i;
  while (i < text.size() && plain(text[i])) ++i;
  if (i == charset || i + 3 > text.size() || text[i] != '?' || text[i + 2] != '?') return 0;
  const char letter = text[i + 1];
  if (letter != 'Q' && letter != 'q' && letter != 'B' && letter != 'b') return 0;
  i += 3;
  while (i < text.size() && plain(text[i])) ++i;
  if (text.substr(i, 2) != "?=") return 0;
  return i + 2 - pos;
}

// True when text holds a "," or ";" outside quoted strings, comments and
// encoded words: in a raw field value, a list separator. An encoded word
// is one unit, as readers decode it ("=?utf-8?Q?M=C3=BCller,_Hans?=" is one
// display name).
bool HoldsListSeparator(std::string_view text) {
  bool quoted = false;
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && (quoted || depth > 0)) {
      ++i;
    } else if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '(') {
      ++depth;
    } else if (depth > 0) {
      if (c == ')') --depth;
    } else if (c == '"') {
      quoted = true;
    } else if (const size_t word = EncodedWordLength(text, i); word > 0) {
      i += word - 1;
    } else if (c == ',' || c == ';') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ParseSingleAddress(std::string_view fieldValue) {
  for (const char c : fieldValue)
    if (c != '\t' && IsAddressControl(static_cast<unsigned char>(c))) return {};
  std::string address;
  const size_t angle = FindAngleAddress(fieldValue);
  if (angle == kAddressNpos) {
    AddressReader reader(fieldValue, 0);
    if (!reader.ReadAddrSpec(address) || !reader.AtEnd()) return {};
    return address;
  }
  AddressReader reader(fieldValue, angle + 1);
  if (!reader.ReadAddrSpec(address) || !reader.Take('>') || !reader.SkipBlanksAndComments() ||
      !reader.AtEnd())
    return {};
  return address;
}

bool IsSingleAddress(std::string_view text) {
  if (text.empty()) return false;
  size_t at = kAddressNpos;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAddressControl(static_cast<unsigned char>(c)) || c == ' ' || c == ';' || c == ',') return false;
    if (c == '@') {
      if (at != kAddressNpos) return false;
      at = i;
    }
  }
  return at != kAddressNpos && at > 0 && at + 1 < text.size();
}

std::string ParseSenderIdentity(std::string_view rawFieldValue) {
  if (HoldsListSeparator(rawFieldValue)) return {};
  return ParseSingleAddress(rawFieldValue);
}
