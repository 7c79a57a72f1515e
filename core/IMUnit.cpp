// Instant messages and header lines of message texts. In two parts: the
// hand-off to the IM service (presence, stanza, named request), then the
// header routines, which all walk the header block through one line finder
// so each call stays linear in the text.
#include "core/IMUnit.h"

#include "core/AccountUnit.h"
#include "core/PipeUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

constexpr std::string_view kXmppScheme = "xmpp:";
constexpr std::string_view kOnlineQuery = "online";
constexpr const char* kDefaultElementName = "message";
// Stanza texts are escaped, 8-bit text converted to UTF-8.
constexpr TXMLTextMode kStanzaMode = xtmEscapedAnsi;

bool IsXMLNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsXMLNameChar(unsigned char c) {
  return IsXMLNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An element or attribute name the stanza can carry as it is.
bool IsXMLName(std::string_view name) {
  if (name.empty() || name.size() > kXMLMaxNameLength || !IsXMLNameStart(static_cast<unsigned char>(name[0])))
    return false;
  for (char c : name)
    if (!IsXMLNameChar(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string TwoDigitText(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? "0" + s : s;
}

// "yyyymmddThh:nn:ss" of a UTC moment.
std::string DelayStamp(int64_t unixSeconds) {
  const platform::DateParts p = platform::DecodeDateTime(platform::UnixToUtcDateTime(unixSeconds));
  std::string year = std::to_string(p.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + TwoDigitText(p.month) + TwoDigitText(p.day) + "T" + TwoDigitText(p.hour) + ":" +
         TwoDigitText(p.minute) + ":" + TwoDigitText(p.second);
}

}  // namespace

// ===========================================================================
// Instant messages

bool ContainsXmppScheme(std::string_view text) { return text.find(kXmppScheme) != std::string_view::npos; }

bool GetIMLastPresence(const std::string& address, TAccountRecordSpan account, std::string& presencePath,
                       int32_t& presence) {
  presencePath.clear();
  presence = 0;
  try {
    if (!FindAccountByAddress(address, account, true)) return false;
    const std::string folder = GetMailboxPath(TUserSettings::User::kMailboxPath.Get(account), false, "");
    // Without a folder the name would be read relative to the working folder.
    if (folder.empty()) return true;
    presencePath = folder + kIMPresenceFile;
    presence = int32_t(TextToInteger(Trim(LoadFileToString(presencePath))));
    return true;
  } catch (...) {
    presencePath.clear();
    presence = 0;
    return false;
  }
}

std::string IMMessageTarget(const std::string& to, bool& onlineOnly) {
  onlineOnly = false;
  std::string target = ExtractEmailAddress(to, true);
  const size_t scheme = target.find(kXmppScheme);
  if (scheme == std::string::npos) return target;
  target.erase(0, scheme + kXmppScheme.size());
  const size_t question = target.find('?');
  if (question != std::string::npos) {
    const std::string_view rest = std::string_view(target).substr(question + 1);
    onlineOnly = rest.substr(0, rest.find(';')) == kOnlineQuery;
    target.erase(question);
  }
  return target;
}

std::string BuildInstantMessageStanza(const std::string& from, const std::string& target,
                                      const std::string& subject, const std::string& body,
                                      const std::string& messageType, const std::string& extraXML,
                                      const std::string& elementName, const TIMMessageAttributes& attributes,
                                      bool offline, int64_t stampUtcSeconds) {
  const std::string name = elementName.empty() ? std::string(kDefaultElementName) : elementName;
  if (!IsXMLName(name)) return {};
  const std::string bareFrom = ExtractEmailAddress(from, true);

  TXMLObject top;
  top.Name = name;
  top.SetAttribute("from", bareFrom, true, kStanzaMode);
  top.SetAttribute("to", target, true, kStanzaMode);
  top.SetAttribute("type", messageType, true, kStanzaMode);
  for (const TIMMessageAttribute& a : attributes)
    if (IsXMLName(a.name)) top.SetAttribute(a.name, a.value, true, kStanzaMode);

  const size_t lt = from.find('<');
  if (lt != std::string::npos && lt > 0) {
    std::string nick = from.substr(0, lt);
    std::erase(nick, '"');
    top.AddChild("nick", nick, kStanzaMode)->SetAttribute("xmlns", kXMPPNickNamespace, false, kStanzaMode);
  }
  top.AddChildIfNotEmpty("subject", subject, kStanzaMode);
  top.AddChild("body", body, kStanzaMode);
  if (!body.empty() && offline) {
    TXMLObject* delay = top.AddChild("x", "", kStanzaMode);
    delay->SetAttribute("from", bareFrom, false, kStanzaMode);
    delay->SetAttribute("stamp", DelayStamp(stampUtcSeconds), false, kStanzaMode);
    delay->SetAttribute("xmlns", kXMPPDelayNamespace, false, kStanzaMode);
  }
  // An unnamed child is written as its raw text.
  if (!extraXML.empty()) top.AddChild("", "", kStanzaMode)->SetText(extraXML, xtmRaw);
  return top.WriteXML(false, false);
}

bool SendInstantMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body, const std::string& messageType, const std::string& extraXML,
                        const std::string& elementName, const TIMMessageAttributes& attributes) {
  try {
    bool onlineOnly = false;
    const std::string target = IMMessageTarget(to, onlineOnly);
    TUserSettings account;
    std::string presencePath;
    int32_t presence = 0;
    if (!GetIMLastPresence(target, account.bytes, presencePath, presence)) return false;
    if (onlineOnly && presence == 0) return false;
    const int64_t now = platform::WallMicros() / 1000000;
    const std::string stanza = BuildInstantMessageStanza(from, target, subject, body, messageType, extraXML,
                                                         elementName, attributes, presence == 0, now);
    if (stanza.empty()) return false;
    std::string reply;
    return CallIMServiceFunction(reply, service_function::kIMSendMessage, target, ExtractEmailAddress(from, true),
                                 stanza);
  } catch (...) {
    return false;
  }
}

// ===========================================================================
// Header lines

namespace {

// One header line: where it starts, where its value starts and ends (before
// the line feed) and where the next line starts.
struct THeaderLine {
  size_t start;
  size_t valueStart;
  size_t valueEnd;
  size_t next;
};

bool IsHeaderName(std::string_view name) {
  return !name.empty() && name.find_first_of("\r\n") == std::string_view::npos;
}

// The position just after the first CR LF of the first CR LF CR LF, where
// the empty line ending the header block starts; npos when there is none.
size_t HeaderBlockEnd(std::string_view text) {
  const size_t p = text.find("\r\n\r\n");
  return p == std::string_view::npos ? p : p + 2;
}

bool StartsWithName(std::string_view text, size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (AsciiLowerChar(text[at + i]) != AsciiLowerChar(name[i])) return false;
  return true;
}

// Calls fn for each line of the header block (after its first line) that
// starts with name, in order, until fn answers false. The name holds no
// line feed, so each comparison stops within its line: linear in the text.
template <typename Fn>
void ForEachHeaderLine(std::string_view text, std::string_view name, Fn&& fn) {
  if (!IsHeaderName(name)) return;
  const size_t blockEnd = HeaderBlockEnd(text);
  const size_t limit = blockEnd == std::string_view::npos ? text.size() : blockEnd;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    const size_t start = lf + 1;
    if (start >= limit) break;
    if (!StartsWithName(text, start, name)) continue;
    const size_t end = text.find('\n', start);
    const THeaderLine line{start, start + name.size(), end == std::string_view::npos ? text.size() : end,
                           end == std::string_view::npos ? text.size() : end + 1};
    if (!fn(line)) break;
    if (end == std::string_view::npos) break;
    lf = end - 1;  // the loop's next find lands on this line's own line feed
  }
}

std::string LineValue(std::string_view text, const THeaderLine& line) {
  return Trim(text.substr(line.valueStart, line.valueEnd - line.valueStart));
}

// A value as it goes into a header line: trimmed, then through the one
// header writer (foundation's FoldHeaderValue).
std::string HeaderLineValue(std::string_view value) { return FoldHeaderValue(Trim(value)); }

// Puts lines (each ending in CR LF) before the empty line that ends the
// header block, or at the end of the text, on a line of their own.
void InsertAtHeaderEnd(std::string& text, const std::string& lines) {
  const size_t end = HeaderBlockEnd(text);
  if (end != std::string::npos) {
    text.insert(end, lines);
    return;
  }
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  text += lines;
}

// Removes the lines of that name (the first only, or all), each through its
// line feed, in one pass. True when one was removed.
bool RemoveHeaderLines(std::string& text, std::string_view name, bool firstOnly) {
  std::string out;
  size_t copied = 0;
  bool removed = false;
  ForEachHeaderLine(text, name, [&](const THeaderLine& line) {
    if (!removed) out.reserve(text.size());
    out.append(text, copied, line.start - copied);
    copied = line.next;
    removed = true;
    return !firstOnly;
  });
  if (!removed) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

}  // namespace

std::string GetSIPHeaderValue(std::string_view text, std::string_view name, bool firstOnly, bool firstListValue) {
  if (firstOnly && firstListValue) {
    std::vector<std::string> list;
    return GetHeaderListFromText(text, name, list) ? list.front() : std::string();
  }
  std::string out;
  ForEachHeaderLine(text, name, [&](const THeaderLine& line) {
    out += LineValue(text, line);
    if (firstOnly) return false;
    out += "\r\n";
    return true;
  });
  return out;
}

bool GetHeaderListFromText(std::string_view text, std::string_view name, std::vector<std::string>& list) {
  list.clear();
  ForEachHeaderLine(text, name, [&](const THeaderLine& line) {
    const std::string_view value = text.substr(line.valueStart, line.valueEnd - line.valueStart);
    bool quoted = false;
    size_t itemStart = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
      const bool atEnd = i == value.size();
      const char c = atEnd ? '\0' : value[i];
      if (c == '"') quoted = !quoted;
      // A CR inside the value breaks the line as well, and ends any quote.
      if (atEnd || c == '\r' || (c == ',' && !quoted)) {
        std::string item = Trim(value.substr(itemStart, i - itemStart));
        if (!item.empty()) list.push_back(std::move(item));
        itemStart = i + 1;
        if (c == '\r') quoted = false;
      }
    }
    return true;
  });
  return !list.empty();
}

bool SplitHeaderInText(std::string& text, std::string_view name) {
  std::vector<std::string> values;
  GetHeaderListFromText(text, name, values);
  if (!RemoveHeaderLines(text, name, false)) return false;
  if (values.size() > 1) {
    std::string lines;
    for (size_t i = 1; i < values.size(); ++i) {
      lines += name;
      lines += HeaderLineValue(values[i]);
      lines += "\r\n";
    }
    InsertAtHeaderEnd(text, lines);
  }
  return true;
}

bool RemoveHeaderFromText(std::string& text, std::string_view name, bool firstOnly, bool firstListValue) {
  if (firstOnly && firstListValue) return SplitHeaderInText(text, name);
  return RemoveHeaderLines(text, name, firstOnly);
}

bool InsertHeaderIntoText(std::string& text, std::string_view name, std::string_view value, bool beforeExisting) {
  if (!IsHeaderName(name)) return false;
  std::string line(name);
  line += HeaderLineValue(value);
  line += "\r\n";
  if (!beforeExisting) {
    InsertAtHeaderEnd(text, line);
    return true;
  }
  size_t at = std::string::npos;
  ForEachHeaderLine(text, name, [&](const THeaderLine& found) {
    at = found.start;
    return false;
  });
  if (at == std::string::npos) {
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) at = lf + 1;
  }
  if (at == std::string::npos) {
    if (!text.empty()) text += "\r\n";
    text += line;
  } else {
    text.insert(at, line);
  }
  return true;
}

bool ReplaceHeaderInText(std::string& text, std::string_view name, std::string_view value, bool firstOnly,
                         bool firstListValue) {
  const bool removed = RemoveHeaderFromText(text, name, firstOnly, firstListValue);
  if (value.empty()) return removed;
  return InsertHeaderIntoText(text, name, value, firstOnly);
}
