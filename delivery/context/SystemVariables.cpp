// System variables and directives in message texts.
//
// The file is divided into: the per-run cache of the message's header block
// and texts; the values of the simple variables (one table, in the order
// they are replaced); the parameterised variables with include, Base64
// include and program output; the line expander ProcessSystemVariables and
// its callers; the directives, the recipient items a template fills, the
// header directives of a message in memory and the template writer.
#include "delivery/context/SystemVariables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/IMUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTextValues.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"

namespace {

using SVL = TSMTPConnectionLayout;

constexpr int32_t kVariablesTempFolder = 22;
// Message texts of "%%body%%" and "%%body_html%%" are cut here.
constexpr int64_t kBodyTextLimit = 65536;
// Included files may include others down to this depth; deeper the name is
// put in, as for a file that cannot be opened.
constexpr int kIncludeDepthLimit = 8;
// The value of a directive is cut here.
constexpr size_t kDirectiveValueLimit = 255;
// A Base64 include reads the file in blocks of this many bytes: 40 lines of
// 72 characters.
constexpr size_t kBase64Block = 2160;
constexpr size_t kBase64LineLength = 72;
// A text grows by values to at most this many bytes: further occurrences
// stay as written (a line repeating "%%body%%" cannot fill the memory).
constexpr size_t kExpandedTextLimit = size_t(32) << 20;

int64_t g_execTimeoutMs = kDefaultCaptureTimeoutMs;
uint64_t g_messageReads = 0;

// ---- The message's header block and texts, read once per run ----

struct TVariableCache {
  std::optional<std::string> header;  // the header block as read
  std::optional<std::string> plain;   // text/plain, at most kBodyTextLimit
  std::optional<std::string> html;
};

TMessageFilePath MessageFileOf(const TSMTPConnection* c) { return c ? c->Get(SVL::kMessageFile) : TMessageFilePath(); }

const std::string& HeaderBlock(const TSMTPConnection* c, TVariableCache& cache) {
  if (!cache.header) {
    cache.header.emplace();
    const TMessageFilePath file = MessageFileOf(c);
    if (!file.Empty()) {
      ++g_messageReads;
      ReadHeaderBlockOfFile(file, *cache.header);
    }
  }
  return *cache.header;
}

const std::string& BodyText(const TSMTPConnection* c, TVariableCache& cache, bool html) {
  std::optional<std::string>& slot = html ? cache.html : cache.plain;
  if (!slot) {
    slot.emplace();
    const TMessageFilePath file = MessageFileOf(c);
    if (!file.Empty()) {
      ++g_messageReads;
      int64_t cursor = 0;
      ExtractMessageText(file, *slot, kBodyTextLimit, cursor, html ? "text/html" : "text/plain", nullptr, 0, true);
      if (int64_t(slot->size()) > kBodyTextLimit) slot->resize(size_t(kBodyTextLimit));
    }
  }
  return *slot;
}

// The first field of that name ("Subject:"), decoded to UTF-8 or raw.
std::string HeaderValue(const TSMTPConnection* c, TVariableCache& cache, std::string_view name, bool raw) {
  const std::string& block = HeaderBlock(c, cache);
  if (block.empty()) return {};
  const std::string value = GetHeaderField("", name, hfmFirst, "", block);
  return DecodeHeaderWords(value, raw ? hdmRaw : hdmUtf8, false);
}

// The text after the last "@" of a domain that still holds one.
std::string AfterLastAt(std::string domain) {
  const size_t at = domain.rfind('@');
  if (at != std::string::npos) domain.erase(0, at + 1);
  return domain;
}

// The display name of an address field: up to its first "<", trimmed, one
// leading and one trailing double quote removed; empty without a "<" or
// when the field starts with it.
std::string DisplayNameOf(const std::string& field) {
  const size_t lt = field.find('<');
  if (lt == std::string::npos || lt == 0) return {};
  std::string name = Trim(field.substr(0, lt));
  if (!name.empty() && name.front() == '"') name.erase(0, 1);
  if (!name.empty() && name.back() == '"') name.pop_back();
  return name;
}

std::string TwoDecimals(double x) { return FloatToTextDecimals(x, 2); }

std::string FirstRecipient(const TSMTPConnection* c) {
  if (!c) return {};
  std::string item;
  GetRecipientAt(c->recipients, 0, item);
  return ExtractEmailAddress(item, true);
}

std::string CurrentRecipient(const TSMTPConnection* c) {
  if (!c) return {};
  std::string item;
  GetRecipientAt(c->recipients, c->Get(SVL::kCurrentRecipient), item);
  return ExtractEmailAddress(item, true);
}

// The sub-address of the current recipient's local part; with separator
// the separator in front. Empty when there is none.
std::string Extension(const TSMTPConnection* c, bool withSeparator) {
  std::string local = GetEmailLocalPart(CurrentRecipient(c));
  std::string tail;
  if (!StripSubAddress(local, &tail, true)) return {};
  return withSeparator ? std::string(1, SubAddressSeparator()) + tail : tail;
}

std::string UniqueId() {
  const platform::DateParts p = platform::DecodeDateTime(platform::NowLocal());
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  uint32_t random = 0;
  platform::RandomBytes(&random, sizeof random);
  return LowerCase(MD5OfString(std::string(stamp) + std::to_string(random), true));
}

// "%%header%%": every line of the header block, each with CR LF.
std::string HeaderLines(const std::string& block) {
  std::string out;
  out.reserve(block.size() + 64);
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\n', start);
    const size_t next = end == std::string::npos ? block.size() : end + 1;
    if (end == std::string::npos) end = block.size();
    size_t stop = end;
    if (stop > start && block[stop - 1] == '\r') --stop;
    out.append(block, start, stop - start);
    out += "\r\n";
    start = next;
  }
  return out;
}

// ---- Simple variables, in the order they are replaced ----

struct TValueSource {
  const TSMTPConnection* c;
  TVariableCache& cache;
  std::string from() { return HeaderValue(c, cache, "From:", false); }
  std::string to() { return HeaderValue(c, cache, "To:", false); }
  std::string sender() { return c ? c->Get(SVL::kSender) : std::string(); }
};

// A value, or nothing when the variable stays in the text.
using TValueFunction = std::optional<std::string> (*)(TValueSource& s);

struct TSimpleVariable {
  const char* name;  // lower case, with both "%%"
  TValueFunction value;
};

int32_t IntField(const TSMTPConnection* c, const platform::Int32Field& f) { return c ? c->Get(f) : 0; }

std::optional<std::string> VirusDatabaseDate(TValueSource&) {
  uint8_t info[kAntivirusEngineInfoSize] = {};
  if (!NeighbourHooks().GetAntivirusEngineInfo(info)) return std::nullopt;
  return kAntivirusDate.Get(platform::RecordView(info, kAntivirusEngineInfoSize));
}

const TSimpleVariable kSimpleVariables[] = {
    {"%%from%%", [](TValueSource& s) -> std::optional<std::string> { return s.from(); }},
    {"%%to%%", [](TValueSource& s) -> std::optional<std::string> { return s.to(); }},
    {"%%sender%%", [](TValueSource& s) -> std::optional<std::string> { return s.sender(); }},
    {"%%recipient%%", [](TValueSource& s) -> std::optional<std::string> { return s.c ? s.c->recipients : ""; }},
    {"%%current_recipient%%", [](TValueSource& s) -> std::optional<std::string> { return CurrentRecipient(s.c); }},
    {"%%from_email%%",
     [](TValueSource& s) -> std::optional<std::string> { return ExtractEmailAddress(s.from(), true); }},
    {"%%to_email%%", [](TValueSource& s) -> std::optional<std::string> { return ExtractEmailAddress(s.to(), true); }},
    {"%%sender_email%%",
     [](TValueSource& s) -> std::optional<std::string> { return ExtractEmailAddress(s.sender(), true); }},
    {"%%recipient_email%%", [](TValueSource& s) -> std::optional<std::string> { return FirstRecipient(s.c); }},
    {"%%message-id%%",
     [](TValueSource& s) -> std::optional<std::string> { return HeaderValue(s.c, s.cache, "Message-Id:", true); }},
    // not into a queue: the path as a variable's text, for a program or a script that reads the message
    {"%%messagefile%%",
     [](TValueSource& s) -> std::optional<std::string> { return MessageFileForProgram(MessageFileOf(s.c)); }},
    {"%%virusname%%",
     [](TValueSource& s) -> std::optional<std::string> { return s.c ? s.c->Get(SVL::kVirusName) : ""; }},
    {"%%subject%%",
     [](TValueSource& s) -> std::optional<std::string> { return HeaderValue(s.c, s.cache, "Subject:", false); }},
    {"%%virusdbdate%%", VirusDatabaseDate},
    {"%%spamprobability%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return TwoDecimals(double(uint32_t(IntField(s.c, SVL::kBayesResult))) / 10000.0);
     }},
    {"%%spampercentage%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return TwoDecimals(double(uint32_t(IntField(s.c, SVL::kBayesResult))) / 100.0);
     }},
    {"%%spamhits%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return TwoDecimals(double(IntField(s.c, SVL::kSpamScore)) / 100.0);
     }},
    {"%%spamscore%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return TwoDecimals(double(IntField(s.c, SVL::kSpamScore)) / 100.0);
     }},
    {"%%spamreason%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return NeighbourHooks().GetSpamReasonText(s.c ? s.c->Get(SVL::kReasonBits) : 0,
                                                 s.c ? s.c->bytes.data() : nullptr);
     }},
    {"%%from_alias%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return GetEmailLocalPart(ExtractEmailAddress(s.from(), true));
     }},
    {"%%extension%%", [](TValueSource& s) -> std::optional<std::string> { return Extension(s.c, true); }},
    {"%%extensionnosep%%", [](TValueSource& s) -> std::optional<std::string> { return Extension(s.c, false); }},
    {"%%sender_alias%%",
     [](TValueSource& s) -> std::optional<std::string> {
       return GetEmailLocalPart(ExtractEmailAddress(s.sender(), true));
     }},
    {"%%from_domain%%",
     [](TValueSource& s)
         -> std::optional<std::string> { return AfterLastAt(GetEmailDomain(ExtractEmailAddress(s.from(), true))); }},
    {"%%sender_domain%%",
     [](TValueSource& s)
         -> std::optional<std::string> { return AfterLastAt(GetEmailDomain(ExtractEmailAddress(s.sender(), true))); }},
    {"%%to_alias%%",
     [](TValueSource& s)
         -> std::optional<std::string> { return GetEmailLocalPart(ExtractEmailAddress(s.to(), true)); }},
    {"%%recipient_alias%%",
     [](TValueSource& s) -> std::optional<std::string> { return GetEmailLocalPart(FirstRecipient(s.c)); }},
    {"%%to_domain%%",
     [](TValueSource& s) -> std::optional<std::string> { return GetEmailDomain(ExtractEmailAddress(s.to(), true)); }},
    {"%%recipient_domain%%",
     [](TValueSource& s) -> std::
                             optional<std::string> {
                               std::string domain = GetEmailDomain(FirstRecipient(s.c));
                               if (domain.empty()) domain = GetDomainNameByIndex(0);
                               return AfterLastAt(domain);
                             }},
    {"%%from_name%%", [](TValueSource& s) -> std::optional<std::string> { return DisplayNameOf(s.from()); }},
    {"%%to_name%%", [](TValueSource& s) -> std::optional<std::string> { return DisplayNameOf(s.to()); }},
    {"%%date%%",
     [](TValueSource&) -> std::optional<std::string> { return platform::ShortDateText(platform::NowLocal()); }},
    {"%%rfc822_date%%", [](TValueSource&) -> std::optional<std::string> { return Rfc822DateNow(false, false); }},
    {"%%time%%", [](TValueSource&) -> std::optional<std::string> { return platform::TimeText(platform::NowLocal()); }},
    {"%%size%%",
     [](TValueSource& s)
         -> std::optional<std::string> { return TwoDecimals(double(IntField(s.c, SVL::kMessageSize)) / 1024.0); }},
    {"%%ip%%", [](TValueSource& s) -> std::optional<std::string> { return s.c ? GetSessionPeerAddress(*s.c) : ""; }},
    {"%%uniqueid%%", [](TValueSource&) -> std::optional<std::string> { return UniqueId(); }},
    {"%%header%%",
     [](TValueSource& s) -> std::optional<std::string> { return HeaderLines(HeaderBlock(s.c, s.cache)); }},
    {"%%body%%", [](TValueSource& s) -> std::optional<std::string> { return BodyText(s.c, s.cache, false); }},
    {"%%body_html%%", [](TValueSource& s) -> std::optional<std::string> { return BodyText(s.c, s.cache, true); }},
    {"%%attachmentnames%%",
     [](TValueSource& s)
         -> std::optional<std::string> { return NeighbourHooks().GetAttachmentNames(MessageFileOf(s.c)); }},
};

// ---- The working text ----

// The text being expanded, with a mark per byte telling whether it was
// written in the input (1) or is a value (0): brought in by a variable, or
// given between value marks (text from a message, MessageTextValues.h).
// Variables, directives, includes and programs are taken from the input
// bytes only: a value is never expanded.
struct TWorkText {
  std::string text;
  std::string fromInput;
};

// The input text with its value marks taken out: the marked spans become
// value bytes. A span whose closing mark is missing runs to the end.
TWorkText ReadMarkedText(const std::string& text) {
  TWorkText w;
  if (!HasValueMarks(text)) {
    w.text = text;
    w.fromInput.assign(text.size(), '\1');
    return w;
  }
  w.text.reserve(text.size());
  w.fromInput.reserve(text.size());
  char kind = '\1';
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kValueMarkLead && i + 1 < text.size() &&
        (text[i + 1] == kValueMarkOpen || text[i + 1] == kValueMarkClose)) {
      kind = text[i + 1] == kValueMarkOpen ? '\0' : '\1';
      ++i;
      continue;
    }
    w.text += text[i];
    w.fromInput += kind;
  }
  return w;
}

// True when the bytes [from, to) were all written in the input.
bool AllInput(const TWorkText& w, size_t from, size_t to) {
  to = std::min(to, w.fromInput.size());
  for (size_t i = from; i < to; ++i)
    if (!w.fromInput[i]) return false;
  return true;
}

// A lower-case copy of the input bytes for finding variables and
// directives; value bytes are zero there, so nothing is found inside them.
std::string InputLowerCase(const TWorkText& w) {
  std::string lower = LowerCase(w.text);
  for (size_t i = 0; i < lower.size(); ++i)
    if (!w.fromInput[i]) lower[i] = '\0';
  return lower;
}

// The text [from, to) of w with its value bytes between value marks again,
// for a part that is expanded later on its own (a directive's value).
std::string RemarkedText(const TWorkText& w, size_t from, size_t to) {
  std::string out;
  bool inValue = false;
  for (size_t i = from; i < to && i < w.text.size(); ++i) {
    const bool value = !w.fromInput[i];
    if (value != inValue) {
      out += kValueMarkLead;
      out += value ? kValueMarkOpen : kValueMarkClose;
      inValue = value;
    }
    out += w.text[i];
  }
  if (inValue) {
    out += kValueMarkLead;
    out += kValueMarkClose;
  }
  return out;
}

// Finds needle (lower case) in the text from position from, ASCII case
// folded; npos when absent.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || text.size() < needle.size()) return std::string::npos;
  const char first = needle[0];
  const char firstUpper = AsciiUpperChar(first);
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    const char ch = text[i];
    if (ch != first && ch != firstUpper) continue;
    size_t k = 1;
    while (k < needle.size() && AsciiLowerChar(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string::npos;
}

// Every occurrence of needle (lower case) replaced by value, in one pass.
void ReplaceAllNoCase(TWorkText& w, std::string_view needle, const std::string& value) {
  size_t pos = FindNoCase(w.text, needle, 0);
  if (pos == std::string::npos) return;
  TWorkText out;
  size_t last = 0;
  while (pos != std::string::npos && out.text.size() + value.size() <= kExpandedTextLimit) {
    // An occurrence inside a value (or running into one) stays as it is.
    if (!AllInput(w, pos, pos + needle.size())) {
      pos = FindNoCase(w.text, needle, pos + 1);
      continue;
    }
    out.text.append(w.text, last, pos - last);
    out.fromInput.append(w.fromInput, last, pos - last);
    out.text += value;
    out.fromInput.append(value.size(), '\0');
    last = pos + needle.size();
    pos = FindNoCase(w.text, needle, last);
  }
  out.text.append(w.text, last, std::string::npos);
  out.fromInput.append(w.fromInput, last, std::string::npos);
  w = std::move(out);
}

size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// ---- Parameterised variables ----

struct TRun {
  TSMTPConnection* context;
  TVariableCache& cache;
  TMessageFileWriter* output;
  bool noIncludes;
  bool urlEncode;
  int depth;
  bool& keepLine;
  bool writeFailed = false;
};

std::string ProcessText(TSMTPConnection* context, const std::string& text, bool& keepLine, TMessageFileWriter* output,
                        bool noIncludes, bool urlEncode, TVariableCache& cache, int depth, bool& writeFailed);

// The blank-separated words of a parameter; runs of blanks count as one.
std::vector<std::string> ParameterWords(const std::string& parameter) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < parameter.size()) {
    while (i < parameter.size() && parameter[i] == ' ') ++i;
    if (i >= parameter.size()) break;
    const size_t start = i;
    while (i < parameter.size() && parameter[i] != ' ') ++i;
    words.push_back(parameter.substr(start, i - start));
  }
  return words;
}

std::string FieldName(std::string name) {
  if (name.empty() || name.back() != ':') name += ':';
  return name;
}

// A count read from the parameter, held to 0..limit (a huge or negative
// number cannot make a value grow).
int64_t Clamp(int64_t n, int64_t limit) { return std::max<int64_t>(0, std::min<int64_t>(n, limit)); }

// Cuts text to at most n bytes, not inside a UTF-8 sequence.
std::string CutUtf8(const std::string& text, int64_t n) {
  if (n >= int64_t(text.size())) return text;
  size_t end = size_t(std::max<int64_t>(0, n));
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string DeleteOrCopy(TRun& run, const std::string& parameter, bool copy) {
  const std::vector<std::string> words = ParameterWords(parameter);
  if (words.empty()) return {};
  const std::string value = HeaderValue(run.context, run.cache, FieldName(words[0]), false);
  const int64_t from = words.size() > 1 ? TextToInteger(words[1], true) : 0;
  const int64_t count = words.size() > 2 ? TextToInteger(words[2], true) : 0;
  const int64_t size = int64_t(value.size());
  if (copy) {
    if (from < 0) return value;
    if (from >= size || count <= 0) return {};
    return value.substr(size_t(from), size_t(Clamp(count, size - from)));
  }
  if (from < 0 || from >= size || count <= 0) return value;
  std::string out = value;
  out.erase(size_t(from), size_t(Clamp(count, size - from)));
  return out;
}

// The name of an include, taken below the configuration folder when
// relative (never the current folder).
std::string IncludeFileName(const std::string& parameter) {
  std::string name;
  ResolveConfigPath(Trim(parameter), "", name, false);
  return name;
}

std::string IncludeFile(TRun& run, const std::string& parameter) {
  const std::string name = Trim(parameter);
  // An include chain ends at the depth limit: the name is put in, as for a
  // file that cannot be read, so a file including itself cannot recurse.
  if (run.depth >= kIncludeDepthLimit) return name;
  TMimeFileReader reader;
  if (name.empty() || !reader.Open(IncludeFileName(name))) return name;
  std::string out;
  std::string line;
  while (reader.ReadLine(line)) {
    bool keep = true;
    bool failed = false;
    // Left as they are: the writer of the text they land in writes them as
    // message data (SMTPDataText), dots and all.
    out += ProcessText(run.context, line, keep, nullptr, false, false, run.cache, run.depth + 1, failed);
    out += "\r\n";
  }
  return out;
}

// Writes the line, then the file in Base64 lines of 72 characters, to the
// output at once. False when the output could not be written.
bool WriteBase64Include(TRun& run, const std::string& lineText, const std::string& parameter) {
  if (!WriteSMTPData(*run.output, SMTPDataText(lineText, true).EndLine())) return false;
  platform::File in;
  if (in.Open(IncludeFileName(parameter), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) !=
      0)
    return true;
  std::string block(kBase64Block, '\0');
  for (;;) {
    size_t got = 0;
    if (in.Read(block.data(), block.size(), got) != 0) return true;
    if (got == 0) break;
    const std::string encoded = Base64EncodeText(std::string_view(block.data(), got));
    std::string lines;
    lines.reserve(encoded.size() + encoded.size() / kBase64LineLength * 2 + 2);
    for (size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
      lines.append(encoded, i, kBase64LineLength);
      lines += "\r\n";
    }
    if (!WriteSMTPData(*run.output, SMTPDataText(lines, true))) return false;
    if (got < block.size()) break;
  }
  return true;
}

std::string ProgramOutput(const std::string& parameter) {
  const std::string command = Trim(parameter);
  if (command.empty()) return {};
  int exitCode = 0;
  std::string output;
  RunProcessCaptureOutput(command, exitCode, 0, output, g_execTimeoutMs);
  return output;
}

enum TParameterKind { pkBody, pkBodyHtml, pkHeader, pkDelete, pkCopy, pkFormat, pkInclude, pkBase64, pkExec };

struct TParameterVariable {
  const char* opening;  // lower case
  TParameterKind kind;
};

const TParameterVariable kParameterVariables[] = {
    {"%%body ", pkBody},       {"%%body_html ", pkBodyHtml},     {"%%header ", pkHeader},
    {"%%delete ", pkDelete},   {"%%copy ", pkCopy},              {"%%formatdatetime ", pkFormat},
    {"%%include ", pkInclude}, {"%%include_base64 ", pkBase64}, {"%%exec", pkExec},
};

std::string ParameterValue(TRun& run, TParameterKind kind, const std::string& parameter) {
  switch (kind) {
    case pkBody:
    case pkBodyHtml:
      return CutUtf8(BodyText(run.context, run.cache, kind == pkBodyHtml),
                     Clamp(TextToInteger(Trim(parameter), true), kBodyTextLimit));
    case pkHeader:
      return HeaderValue(run.context, run.cache, FieldName(Trim(parameter)), true);
    case pkDelete:
      return DeleteOrCopy(run, parameter, false);
    case pkCopy:
      return DeleteOrCopy(run, parameter, true);
    case pkFormat:
      // Formatted by the date formatter of the file layer, its letters and
      // quoting; \x01 cannot occur in a text of a template line.
      return ExpandDateTokens("\x01" + parameter + "\x01", '\x01', 0);
    case pkInclude:
      return IncludeFile(run, parameter);
    case pkExec:
      return ProgramOutput(parameter);
    case pkBase64:
      break;
  }
  return {};
}

// Handles every occurrence of one parameterised variable, at most as many
// as the input held, left to right in one pass; a value put in is never
// searched again.
void ReplaceParameterised(TRun& run, TWorkText& w, const TParameterVariable& v, size_t occurrences) {
  const std::string_view opening = v.opening;
  TWorkText out;
  size_t last = 0, searchFrom = 0;
  while (occurrences > 0) {
    const size_t pos = FindNoCase(w.text, opening, searchFrom);
    if (pos == std::string::npos) break;
    // Only occurrences written in the input count: a value is never
    // expanded, so text a substitution or a message brought in is never
    // included, run or read as a variable.
    if (!AllInput(w, pos, pos + opening.size())) {
      searchFrom = pos + 1;
      continue;
    }
    --occurrences;
    const size_t paramStart = pos + opening.size();
    const size_t percent = w.text.find('%', paramStart);
    // Without its closing "%%" the variable is left as it stands.
    if (percent == std::string::npos || percent + 1 >= w.text.size() || w.text[percent + 1] != '%') {
      searchFrom = pos + 1;
      continue;
    }
    // A parameter taken from a value (a file name, a command line, a field
    // name) is not the template's own: the occurrence stays as it is.
    if (!AllInput(w, paramStart, percent + 2)) {
      searchFrom = pos + 1;
      continue;
    }
    if (out.text.size() + (pos - last) > kExpandedTextLimit) break;
    const std::string parameter = w.text.substr(paramStart, percent - paramStart);
    const size_t end = percent + 2;
    std::string value;
    if (v.kind == pkBase64) {
      if (!run.output) {
        searchFrom = pos + 1;
        continue;
      }
      // The line without the variable goes out at once, then the file.
      const std::string lineText = out.text + w.text.substr(last, pos - last) + w.text.substr(end);
      if (!WriteBase64Include(run, lineText, parameter)) run.writeFailed = true;
      run.keepLine = false;
    } else {
      value = ParameterValue(run, v.kind, parameter);
      if (run.urlEncode) value = UrlEncodeText(value);
    }
    out.text.append(w.text, last, pos - last);
    out.fromInput.append(w.fromInput, last, pos - last);
    out.text += value;
    out.fromInput.append(value.size(), '\0');
    last = searchFrom = end;
  }
  if (last == 0) return;
  out.text.append(w.text, last, std::string::npos);
  out.fromInput.append(w.fromInput, last, std::string::npos);
  w = std::move(out);
}

// Removes the first "$$set" directive written in the input, with its
// closing "$" (the next one written in the input) and the character after
// it; false when there is none (one without its closing "$" is none). A
// "$$set" or a "$" that a value holds is text.
bool RemoveSetDirective(TWorkText& w) {
  for (size_t from = 0;;) {
    const size_t pos = FindNoCase(w.text, "$$set", from);
    if (pos == std::string::npos) return false;
    if (!AllInput(w, pos, pos + 5)) {
      from = pos + 1;
      continue;
    }
    size_t close = w.text.find('$', pos + 2);
    while (close != std::string::npos && !w.fromInput[close]) close = w.text.find('$', close + 1);
    if (close == std::string::npos) return false;
    // The character after the "$" goes with it, unless a value begins there.
    const size_t end = std::min(w.text.size(), AllInput(w, close + 1, close + 2) ? close + 2 : close + 1);
    w.text.erase(pos, end - pos);
    w.fromInput.erase(pos, end - pos);
    return true;
  }
}

// Every "%%\" written in the input becomes "%%"; one inside a value stays.
void UnescapePercents(TWorkText& w) {
  size_t pos = w.text.find("%%\\");
  if (pos == std::string::npos) return;
  TWorkText out;
  size_t last = 0;
  for (; pos != std::string::npos; pos = w.text.find("%%\\", pos + 1)) {
    if (pos < last || !AllInput(w, pos, pos + 3)) continue;
    out.text.append(w.text, last, pos + 2 - last);
    out.fromInput.append(w.fromInput, last, pos + 2 - last);
    last = pos + 3;
  }
  out.text.append(w.text, last, std::string::npos);
  out.fromInput.append(w.fromInput, last, std::string::npos);
  w = std::move(out);
}

// The expansion of one text into w (value bytes marked in w.fromInput).
void ProcessWork(TSMTPConnection* context, TWorkText& w, bool& keepLine, TMessageFileWriter* output, bool noIncludes,
                 bool urlEncode, TVariableCache& cache, int depth, bool& writeFailed) {
  keepLine = true;
  const std::string lower = InputLowerCase(w);
  const bool hasVariables = lower.find("%%") != std::string::npos;
  const bool hasDirectives = lower.find("$$") != std::string::npos;
  if (!hasVariables && !hasDirectives) return;
  if (hasVariables) {
    TValueSource source{context, cache};
    for (const TSimpleVariable& v : kSimpleVariables) {
      if (lower.find(v.name) == std::string::npos) continue;
      std::optional<std::string> value = v.value(source);
      if (!value) continue;
      if (urlEncode) *value = UrlEncodeText(*value);
      ReplaceAllNoCase(w, v.name, *value);
    }
    TRun run{context, cache, output, noIncludes, urlEncode, depth, keepLine};
    for (const TParameterVariable& v : kParameterVariables) {
      if (noIncludes && (v.kind == pkInclude || v.kind == pkBase64 || v.kind == pkExec)) continue;
      const size_t n = CountOccurrences(lower, v.opening);
      if (n > 0) ReplaceParameterised(run, w, v, n);
    }
    writeFailed = writeFailed || run.writeFailed;
    UnescapePercents(w);
  }
  if (hasDirectives && RemoveSetDirective(w)) keepLine = false;
}

std::string ProcessText(TSMTPConnection* context, const std::string& text, bool& keepLine, TMessageFileWriter* output,
                        bool noIncludes, bool urlEncode, TVariableCache& cache, int depth, bool& writeFailed) {
  keepLine = true;
  // Fast path: a text without variables, directives or marks.
  if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos && !HasValueMarks(text))
    return text;
  TWorkText w = ReadMarkedText(text);
  ProcessWork(context, w, keepLine, output, noIncludes, urlEncode, cache, depth, writeFailed);
  return std::move(w.text);
}

// ---- Directives ----

// The directives of a text, in one list: finds name (lower case) from
// position from; value up to the closing "$". npos when none is found (one
// without its closing "$" ends the search).
// lower is InputLowerCase of w: a directive inside a value is not found,
// and its closing "$" is one written in the input. The value keeps its
// value bytes between marks for the expansion that follows.
size_t FindDirective(const std::string& lower, const TWorkText& w, const std::string& name, size_t from,
                     std::string& value) {
  const size_t pos = lower.find(name, from);
  if (pos == std::string::npos) return std::string::npos;
  const size_t close = lower.find('$', pos + 2);
  if (close == std::string::npos) return std::string::npos;
  // The separator after the name is skipped, whatever it is.
  const size_t start = pos + name.size() + 1;
  value = start < close ? RemarkedText(w, start, close) : std::string();
  return pos;
}

std::string TemplateContent(const std::string& templateText) {
  if (templateText.empty() || templateText.find_first_of("\r\n") != std::string::npos) return templateText;
  std::string name, content;
  ResolveConfigPath(templateText, "", name, false);
  if (TryLoadFileToString(name, content)) return content;
  return templateText;
}

}  // namespace

void SetExecCaptureTimeoutForTest(int64_t milliseconds) {
  g_execTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultCaptureTimeoutMs;
}

uint64_t SystemVariablesMessageReads() { return g_messageReads; }

std::string ProcessSystemVariables(TSMTPConnection* context, const std::string& text, bool& keepLine,
                                   TMessageFileWriter* outputFile, bool noIncludes, bool urlEncode) {
  TVariableCache cache;
  bool writeFailed = false;
  return ProcessText(context, text, keepLine, outputFile, noIncludes, urlEncode, cache, 0, writeFailed);
}

std::string ExpandSystemVariables(TSMTPConnection* context, const std::string& text, bool noIncludes,
                                  bool urlEncode) {
  bool keep = true;
  return ProcessSystemVariables(context, text, keep, nullptr, noIncludes, urlEncode);
}

namespace {

// Puts the account variables named in lower (the work text's input, lower
// case) into w as values, in this order.
void ReplaceAccountVariables(TWorkText& w, const std::string& lower, TAccountRecordView account) {
  const struct {
    const char* name;
    std::string value;
  } accountVariables[] = {
      {"%%mailboxpath%%", TUserSettings::User::kMailboxPath.Get(account)},
      {"%%mailbox%%", TUserSettings::User::kMailbox.Get(account)},
      {"%%alias%%", GetFieldByIndex(TUserSettings::kAliases.Get(account), 0, ';')},
  };
  for (const auto& v : accountVariables)
    if (lower.find(v.name) != std::string::npos) ReplaceAllNoCase(w, v.name, v.value);
}

// The account variables of text put in as values, in the order and way
// ExpandAccountVariables puts them in.
std::string WithAccountVariables(TAccountRecordView account, const std::string& text) {
  TWorkText w = ReadMarkedText(text);
  const std::string lower = InputLowerCase(w);
  if (lower.find("%%") == std::string::npos) return text;
  ReplaceAccountVariables(w, lower, account);
  return RemarkedText(w, 0, w.text.size());
}

}  // namespace

std::string ExpandAccountVariables(TSMTPConnection* context, TAccountRecordView account, const std::string& text) {
  // Users and domain administrators edit account lists: no file is
  // included and no program run from them.
  TWorkText w = ReadMarkedText(text);
  const std::string lower = InputLowerCase(w);
  TVariableCache cache;
  bool keep = true, writeFailed = false;
  ProcessWork(context, w, keep, nullptr, true, false, cache, 0, writeFailed);
  if (lower.find("%%") == std::string::npos) return std::move(w.text);
  ReplaceAccountVariables(w, lower, account);
  return std::move(w.text);
}

bool ExpandMessageFileVariables(TSMTPConnection& context, const TMessageFilePath& backupName, bool allowIncludes) {
  const TMessageFilePath messageFile = context.Get(SVL::kMessageFile);
  TMessageFileWriter out;
  if (!out.CreateUnique(ConfigText(kVariablesTempFolder), ".tmp")) return false;
  const TMessageFilePath tempName = out.Name();
  TMimeFileReader reader;
  if (messageFile.Empty() || !reader.Open(messageFile)) {
    out.Discard();
    return false;
  }
  bool ok = true;
  try {
    TVariableCache cache;
    SMTPData buffer;
    std::string line;
    constexpr size_t kFlushAt = 1 << 16;
    bool writeFailed = false;
    // A "." line ends the file's message data: nothing after it is part of
    // the message, and the copy ends with that end line too.
    bool ended = false;
    while (ok && reader.ReadLine(line)) {
      if (line == ".") {
        ended = true;
        break;
      }
      bool keep = true;
      // A Base64 include writes to the file at once: the lines before it go
      // out first.
      if (allowIncludes && FindNoCase(line, "%%include_base64 ", 0) != std::string::npos) {
        ok = WriteSMTPData(out, buffer);
        buffer = SMTPData();
      }
      // Postings from outside expand without includes; the welcome message
      // (written by the administrators) with them.
      std::string result = ProcessText(&context, line, keep, &out, !allowIncludes, false, cache, 0, writeFailed);
      if (writeFailed) ok = false;
      if (!keep) continue;
      // The file's own line is in the form of message data already; what
      // the expansion brought in is written in that form too (a dot at the
      // start doubled only when the line did not start with one).
      if (line.empty() || line[0] != '.')
        buffer += SMTPDataText(result, true).EndLine();
      else
        buffer.AddStuffedLine(result);
      if (buffer.Text().size() >= kFlushAt) {
        ok = ok && WriteSMTPData(out, buffer);
        buffer = SMTPData();
      }
    }
    ok = ok && WriteSMTPData(out, buffer) && (!ended || out.AppendEndOfData()) && out.Sync();
  } catch (...) {
    ok = false;
  }
  if (!out.Close()) ok = false;
  if (!ok) {
    WriteServiceLog(CurrentThreadId(), 12, "smtp.exe", "Internal error in processing system variables");
    // The message stays as it was: a half-expanded file is never put in.
    out.Discard();
    return false;
  }
  // The backup is a copy: the message keeps its name (and a claim its file)
  // until the expanded text replaces it in one rename.
  if (!backupName.Empty() && TMessageFileWriter::CopyAside(messageFile, backupName) != 0) {
    out.Discard();
    return false;
  }
  if (TMessageFileWriter::MoveOver(tempName, messageFile) != 0) {
    out.Discard();
    return false;
  }
  return true;
}

namespace {

// The values of a directive in text, unexpanded, their value bytes between
// marks: the first only, or with all every one. Empty when there is none.
std::vector<std::string> RawDirectiveValues(const std::string& text, const std::string& name, bool all) {
  std::vector<std::string> values;
  const std::string lowerName = LowerCase(name);
  if (lowerName.empty()) return values;
  const TWorkText w = ReadMarkedText(text);
  const std::string lower = InputLowerCase(w);
  for (size_t from = 0;;) {
    std::string one;
    const size_t pos = FindDirective(lower, w, lowerName, from, one);
    if (pos == std::string::npos) break;
    values.push_back(std::move(one));
    if (!all) break;
    from = pos + 2;
  }
  return values;
}

// One directive value as it is used: expanded with the context, else its
// marks taken out.
std::string ExpandedDirectiveValue(const std::string& raw, TSMTPConnection* context, bool noIncludes) {
  return context ? ExpandSystemVariables(context, raw, noIncludes, false) : StripValueMarks(raw);
}

// The expanded values of every occurrence, each expanded on its own (a
// value never runs into the next directive), held together to the limit of
// one directive value: the values joined, each followed by CR LF, are cut
// at kDirectiveValueLimit characters; a value the cut reaches ends there.
std::vector<std::string> ExpandedDirectiveValues(const std::string& text, TSMTPConnection* context,
                                                 const std::string& name, bool noIncludes) {
  std::vector<std::string> values;
  size_t used = 0;
  for (const std::string& raw : RawDirectiveValues(text, name, true)) {
    if (used >= kDirectiveValueLimit) break;
    std::string value = ExpandedDirectiveValue(raw, context, noIncludes);
    const size_t room = kDirectiveValueLimit - used;
    used += value.size() + 2;
    if (value.size() > room) value.resize(room);
    values.push_back(std::move(value));
  }
  return values;
}

// GetMessageDirective with the expansion's includes switch.
bool FindDirectiveValue(const std::string& text, TSMTPConnection* context, const std::string& name, bool all,
                        bool noIncludes, std::string& value) {
  value.clear();
  if (all) {
    const std::vector<std::string> values = ExpandedDirectiveValues(text, context, name, noIncludes);
    for (const std::string& one : values) value += one + "\r\n";
    if (value.size() > kDirectiveValueLimit) value.resize(kDirectiveValueLimit);
    return !values.empty();
  }
  const std::vector<std::string> raw = RawDirectiveValues(text, name, false);
  if (raw.empty()) return false;
  value = ExpandedDirectiveValue(raw[0], context, noIncludes);
  if (value.size() > kDirectiveValueLimit) value.resize(kDirectiveValueLimit);
  return true;
}

// The name of the field a header line sets: the text before its first
// ":", trimmed.
std::string HeaderLineFieldName(const std::string& line) { return Trim(line.substr(0, line.find(':'))); }

// A folder item of a list: its text names a folder ("\" in it).
bool NamesFolder(const std::string& text) { return text.find('\\') != std::string::npos; }

bool IsAbsoluteFolderText(const std::string& text) {
  const std::string t = Trim(text);
  return !t.empty() && (t[0] == '\\' || t[0] == '/');
}

}  // namespace

bool GetMessageDirective(const std::string& text, TSMTPConnection* context, const std::string& name, bool all,
                         std::string& value) {
  return FindDirectiveValue(text, context, name, all, false, value);
}

std::vector<TRecipientItem> ExpandRecipientItems(TSMTPConnection* context, const std::string& list, bool noIncludes,
                                                 const TAccountRecordView* account, bool folders,
                                                 const std::string& what) {
  std::vector<TRecipientItem> items;
  // The list's own separators only: a ";" inside a value never splits it.
  const TWorkText w = ReadMarkedText(list);
  for (size_t start = 0; start <= w.text.size();) {
    size_t end = start;
    while (end < w.text.size() && !(w.text[end] == ';' && w.fromInput[end])) ++end;
    std::string raw = RemarkedText(w, start, end);
    start = end + 1;
    const bool marked = HasValueMarks(raw);
    // An account's own variables are no message values: they are put in
    // first (as values, so nothing in them is expanded) and count as
    // written.
    if (context && account) raw = WithAccountVariables(*account, raw);
    const std::string written = Trim(StripValueMarks(raw));
    if (written.empty()) continue;
    std::string expanded = written;
    if (context) expanded = Trim(ExpandSystemVariables(context, raw, noIncludes || account != nullptr, false));
    const bool fromMessage = marked || expanded != written;
    if (!fromMessage) {
      items.push_back({written, false});
      continue;
    }
    const std::string label = what + ": the item " + written;
    if (folders && NamesFolder(written)) {
      // A value fills in the folder's name; it never makes the folder
      // absolute where the written item is not.
      if (IsAbsoluteFolderText(expanded) && !IsAbsoluteFolderText(written)) {
        WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", label + " names a folder outside the mail root");
        continue;
      }
      items.push_back({expanded, true});
      continue;
    }
    const std::string address = MessageValueAddress(expanded, label);
    if (!address.empty()) items.push_back({address, true});
  }
  return items;
}

std::string RecipientItemsText(const std::vector<TRecipientItem>& items, bool markValues) {
  std::string joined;
  for (const TRecipientItem& item : items) {
    if (!joined.empty()) joined += ";";
    joined += markValues && item.fromMessage ? MarkMessageText(item.text) : item.text;
  }
  return joined;
}

std::string ExpandRecipientList(TSMTPConnection* context, const std::string& list, bool noIncludes,
                                const std::string& what, bool* anyFromMessage) {
  const std::vector<TRecipientItem> items = ExpandRecipientItems(context, list, noIncludes, nullptr, false, what);
  if (anyFromMessage) {
    *anyFromMessage = false;
    for (const TRecipientItem& item : items) *anyFromMessage = *anyFromMessage || item.fromMessage;
  }
  return RecipientItemsText(items, false);
}

void ApplyHeaderDirectives(std::string& messageText, TSMTPConnection* context) {
  size_t split = messageText.find("\r\n\r\n");
  size_t bodyStart = split == std::string::npos ? std::string::npos : split + 2;
  const size_t lfSplit = messageText.find("\n\n");
  if (lfSplit != std::string::npos && (split == std::string::npos || lfSplit < split)) {
    split = lfSplit;
    bodyStart = lfSplit + 1;
  }
  if (split == std::string::npos) return;
  const std::string body = messageText.substr(bodyStart);
  if (body.find("$$") == std::string::npos) return;
  // The text edits of instant messages take the first line for a start
  // line; a placeholder in front lets them reach every field.
  const std::string placeholder = "start-line\r\n";
  std::string header = placeholder + messageText.substr(0, bodyStart);
  const struct {
    const char* directive;
    const char* field;
  } kHeaderDirectives[] = {
      {"$$setactualto", "To:"},          {"$$setactualfrom", "From:"},        {"$$setsubject", "Subject:"},
      {"$$setreplyto", "Reply-To:"},     {"$$setmessageid", "Message-Id:"},   {"$$setcontenttype", "Content-Type:"},
  };
  // ReplaceHeaderInText writes each value through the one header writer.
  std::string value;
  for (const auto& d : kHeaderDirectives)
    if (GetMessageDirective(body, context, d.directive, false, value))
      ReplaceHeaderInText(header, std::string(d.field) + " ", value, true, false);
  if (GetMessageDirective(body, context, "$$setpartboundary", false, value)) {
    // Read by the field's grammar: a ";" in a comment ends nothing.
    // not a part's structure: the type the directive gives a new boundary.
    std::string type = ReadStructuredField(GetHeaderFromText(header, "Content-Type:"), true).Value();
    if (type.empty()) type = "multipart/mixed";
    ReplaceHeaderInText(header, "Content-Type: ", type + "; boundary=\"" + value + "\"", true, false);
  }
  messageText = header.substr(placeholder.size()) + body;
}

bool WriteTemplateMessage(TSMTPConnection& context, const std::string& templateText,
                          TSMTPConnection* expansionContext, TMessageFileWriter& output, std::string& from,
                          std::string& to, std::string& subject, TCustomWinSocket* socket, bool noSubject,
                          bool noPrograms) {
  // A user's template (an account holder's autoreply text) names no file:
  // a one-line text stays text, so no caller can hand the holder's name on
  // to be read here past the judged read of core/FileBelow.h.
  const std::string content = noPrograms ? templateText : TemplateContent(templateText);
  const bool directives = content.find("$$") != std::string::npos;
  // The extra fields, each written by the header writer: a value expanded
  // from the message stays in its own field.
  THeaderBlock extra;
  std::string contentType, value;
  bool messageIdSet = false, mimeSet = false, mimeVersionSet = false;
  std::string sender, recipient;
  bool senderSet = false, recipientSet = false, recipientFromMessage = false;
  if (directives) {
    // A template whose programs are forbidden is a user's text (a
    // responder): its values include no file either.
    auto get = [&](const char* name) {
      return FindDirectiveValue(content, expansionContext, name, false, noPrograms, value);
    };
    // A directive that names the recipient: its items through the one
    // recipient routine.
    auto recipients = [&](const char* name, std::string& target) {
      const std::vector<std::string> raw = RawDirectiveValues(content, name, false);
      if (raw.empty()) return false;
      bool fromMessage = false;
      target = ExpandRecipientList(expansionContext, raw[0].substr(0, kDirectiveValueLimit), noPrograms,
                                   std::string("Template ") + name, &fromMessage);
      recipientFromMessage = recipientFromMessage || fromMessage;
      return true;
    };
    if (!noPrograms && get("$$exec")) {
      int exitCode = 0;
      // Waits for its end: the headers may use what it wrote.
      RunProcessAndWait(Trim(value), exitCode, 0, -1, false);
    }
    recipients("$$setactualto", to);
    if (get("$$setactualfrom")) from = value;
    if (get("$$setsubject")) subject = value;
    if (get("$$setreplyto")) extra.Add(HeaderFieldLine("Reply-To", value));
    // Each "$$setheader" is one field ("Name: value"), expanded on its own;
    // one that names no field is left out.
    for (const std::string& line : ExpandedDirectiveValues(content, expansionContext, "$$setheader", noPrograms)) {
      if (Trim(line).empty()) continue;
      try {
        const THeaderFieldLine field = HeaderFieldLineFromText(Trim(line));
        extra.Add(field);
        const std::string name = LowerCase(HeaderLineFieldName(field.Text()));
        // not a part's structure: whether the directives set the MIME fields.
        if (name == "content-type" || name == "content-transfer-encoding") mimeSet = true;
        if (name == "mime-version") mimeVersionSet = true;
      } catch (const EHeaderField& e) {
        WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", std::string("Template $$setheader left out: ") + e.what());
      }
    }
    if (get("$$setmessageid")) {
      extra.Add(HeaderFieldLine("Message-Id", value));
      messageIdSet = true;
    }
    if (get("$$setcontenttype")) {
      contentType = value;
      mimeSet = true;
    }
    if (get("$$setpartboundary")) {
      // The type read by the field's grammar: a ";" in a comment ends nothing.
      std::string type = ReadStructuredField(contentType, true).Value();
      if (type.empty()) type = "multipart/mixed";
      contentType = type + "; boundary=\"" + value + "\"";
      mimeSet = true;
    }
    if (!contentType.empty()) extra.Add(HeaderFieldLine("Content-Type", contentType));
    senderSet = get("$$setsender");
    if (senderSet) sender = value;
    recipientSet = recipients("$$setrecipient", recipient);
  }
  THeaderBlock head = SystemMessageHeaders(from, to, subject, socket, noSubject, messageIdSet, !mimeSet);
  if (mimeSet && !mimeVersionSet) head.Add(HeaderFieldLine("MIME-Version", "1.0"));
  head.Add(extra);
  if (!WriteHeaderBlock(output, head)) return false;
  if (senderSet) context.Set(SVL::kSender, sender);
  // The header's To stays as written; the message goes to the recipient.
  if (recipientSet) to = recipient;
  if (recipientFromMessage) context.addressedFromMessage = true;
  return true;
}
