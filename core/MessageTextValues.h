// Text that comes from a message (header values, bodies, envelope
// addresses, list-server commands) on its way into a text that the system
// variable expansion reads. MarkMessageText puts it between value marks; the
// expansion then takes it for a value, as it takes the values of its own
// variables: it puts the text in as it stands and drops the marks, and never
// expands a variable, a directive, an include or a program inside it.
//
// A mark is two bytes: DEL followed by "[" (open) or "]" (close). DEL is
// never part of a marked value (MarkMessageText drops it), and Trim keeps
// it, so a marked value survives splitting into trimmed lines.
#pragma once
#include <string>
#include <string_view>

inline constexpr char kValueMarkLead = '\x7F';
inline constexpr char kValueMarkOpen = '[';
inline constexpr char kValueMarkClose = ']';

// text as a value: each line between its own marks (a value split into
// lines stays a value line by line), every DEL of it dropped.
inline std::string MarkMessageText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out += kValueMarkLead;
  out += kValueMarkOpen;
  for (char ch : text) {
    if (ch == kValueMarkLead) continue;
    if (ch == '\n') {
      out += kValueMarkLead;
      out += kValueMarkClose;
      out += ch;
      out += kValueMarkLead;
      out += kValueMarkOpen;
      continue;
    }
    out += ch;
  }
  out += kValueMarkLead;
  out += kValueMarkClose;
  return out;
}

// True when text holds a value mark.
inline bool HasValueMarks(std::string_view text) {
  for (size_t i = text.find(kValueMarkLead); i != std::string_view::npos; i = text.find(kValueMarkLead, i + 1))
    if (i + 1 < text.size() && (text[i + 1] == kValueMarkOpen || text[i + 1] == kValueMarkClose)) return true;
  return false;
}

// text with its value marks removed and the values as they stand (for a
// text that is written where nothing expands).
inline std::string StripValueMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kValueMarkLead && i + 1 < text.size() &&
        (text[i + 1] == kValueMarkOpen || text[i + 1] == kValueMarkClose)) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}
