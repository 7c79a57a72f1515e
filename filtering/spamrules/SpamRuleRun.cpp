// The rule run over one message: preparing the work record, header lookups,
// the three passes, the score and the marking of the message file.
#include "filtering/spamrules/SpamRuleRun.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "core/MatchBounds.h"
#include "core/MessageFileWriter.h"
#include "filtering/spamrules/RegEx.h"
#include "filtering/spamrules/SpamRuleTable.h"
#include "filtering/spamrules/SpamRuleTests.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/Expression.h"
#include "platform/FileSystem.h"

namespace {

constexpr const char* kCRLF = "\r\n";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The header lines of headerText unfolded: a continuation line joins the
// line before it with one blank in place of its first character. The empty
// line that ends the header is dropped; lines end in CR LF.
std::string UnfoldHeader(const std::string& headerText) {
  std::string out;
  size_t pos = 0;
  while (pos < headerText.size()) {
    size_t end = headerText.find('\n', pos);
    if (end == std::string::npos) end = headerText.size();
    std::string_view line(headerText.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && out.size() >= 2) {
      out.resize(out.size() - 2);
      out += ' ';
      out.append(line.substr(1));
    } else {
      out.append(line);
    }
    out += kCRLF;
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

// Rewrites the message file through a new file in its folder: make makes
// the new content through the message file writer (false when it could
// not), and the new file takes the message file's place through the writer
// (a queue entry's message through the claim that holds it). The new file
// is a hidden copy beside the message, which no queue or mailbox takes for
// a message while it is written.
template <typename Fn>
bool RewriteMessageFile(const std::string& messageFile, Fn make) {
  TMessageFileWriter made;
  if (!made.CreateBeside(messageFile)) return false;
  if (!make(made) || !made.Close() ||
      TMessageFileWriter::MoveOver(made.Name(), messageFile) != 0) {
    made.Discard();
    return false;
  }
  return true;
}

// header without the fields whose name matches mask (a case-sensitive
// wildcard mask, as RemoveHeaderFromMessageFile takes it): each such name
// (the text before its ":", trimmed, with a ":") removes one field of that
// name, the first found at the start of the header or after a line feed
// (the name's case aside), with its continuation lines.
std::string HeaderWithoutFields(std::string header, const std::string& mask) {
  std::vector<std::string> names;
  for (size_t pos = 0; pos < header.size();) {
    size_t lf = header.find('\n', pos);
    if (lf == std::string::npos) lf = header.size();
    const std::string_view line = std::string_view(header).substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const std::string name = Trim(line.substr(0, line.find(':'))) + ":";
    if (WildcardMatch(name, mask)) names.push_back(name);
  }
  for (const std::string& name : names) {
    size_t start = std::string::npos;
    if (header.starts_with(name)) {
      start = 0;
    } else {
      const size_t at = LowerCase(header).find("\n" + LowerCase(name));
      if (at != std::string::npos) start = at + 1;
    }
    if (start == std::string::npos) continue;
    size_t end = start;
    for (;;) {
      const size_t lf = header.find('\n', end);
      end = lf == std::string::npos ? header.size() : lf + 1;
      if (end >= header.size() || (header[end] != ' ' && header[end] != '\t')) break;
    }
    header.erase(start, end - start);
  }
  return header;
}

// Appends to out the message file with head in place of its header block
// (header, as ReadHeaderBlockOfFile read it): the empty line that ended the
// header is kept, and the rest of the file is copied as it stands.
bool AppendWithNewHead(TMessageFileWriter& out, const std::string& messageFile, std::string head,
                       const std::string& header, THeaderBlockEnd endKind, size_t emptyLineSize) {
  int64_t rest = int64_t(header.size());
  if (endKind == hbeEmptyLine) {
    head += kCRLF;
    rest += int64_t(emptyLineSize);
  }
  return out.AppendAsStored(head.data(), head.size()) &&
         out.AppendMessageFileBytes(platform::ReadOnlyPath(messageFile), rest);
}

// The field name (with its colon) as looked for: cut after its first ":",
// or ":" appended.
std::string FieldNameOf(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name + ":" : name.substr(0, colon + 1);
}

// The fields that name the message's sender. Their ":addr" form is the
// sender identity of the raw value (ParseSenderIdentity), so no rule or
// address list reads an address out of a comment or a decoded display name.
bool IsSenderField(std::string_view fieldName) {
  for (const char* sender : {"From:", "Sender:", "Reply-To:", "Resent-From:", "Resent-Sender:", "Return-Path:"})
    if (SameText(fieldName, sender)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

double ParseMessageDateUTC(const std::string& dateText) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < dateText.size()) {
    while (pos < dateText.size() && dateText[pos] == ' ') ++pos;
    if (pos >= dateText.size()) break;
    const size_t end = std::min(dateText.find(' ', pos), dateText.size());
    words.push_back(dateText.substr(pos, end - pos));
    pos = end;
  }
  const auto word = [&](size_t n) { return n <= words.size() ? words[n - 1] : std::string(); };
  const std::string time = word(5);
  platform::DateParts p;
  p.day = int(TextToInteger(word(2)));
  p.month = MonthNumberFromName(word(3));
  p.year = int(TextToInteger(word(4)));
  p.hour = int(TextToInteger(GetFieldByIndex(time, 0, ':')));
  p.minute = int(TextToInteger(GetFieldByIndex(time, 1, ':')));
  p.second = int(TextToInteger(GetFieldByIndex(time, 2, ':')));
  platform::TDateTime value = 0;
  if (!platform::TryEncodeDateTime(p, value)) return 0;
  const int64_t zoneHours = TextToInteger(word(6)) / 100;
  return value - double(zoneHours) / 24.0;
}

// ---------------------------------------------------------------------------
// Header lookups

namespace {

// The first occurrence of the field (name with its colon) in the header
// block, continuation lines joined by single blanks; decoded unless raw.
std::string ReadSpamAssassinHeaderField(const TSAMessageRecord& record, const std::string& fieldName, bool raw) {
  const std::string key = "\n" + LowerCase(fieldName);
  const size_t at = record.lowerHeaderBlock.find(key);
  if (at == std::string::npos) return {};
  const std::string& block = record.headerBlock;
  size_t pos = at + key.size();
  if (pos < block.size() && block[pos] == ' ') ++pos;
  std::string text;
  bool first = true;
  for (;;) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    size_t stop = end;
    if (stop > pos && block[stop - 1] == '\r') --stop;
    const std::string piece = Trim(std::string_view(block).substr(pos, stop - pos));
    if (!first) text += ' ';
    text += piece;
    first = false;
    pos = end + 1;
    if (pos >= block.size() || (block[pos] != ' ' && block[pos] != '\t')) break;
  }
  if (!raw && text.find("=?") != std::string::npos) text = DecodeHeaderWords(text, hdmUtf8, false);
  return text;
}

}  // namespace

void GetSpamAssassinHeaderText(TSAMessageRecord& record, const std::string& name, bool& found, std::string& text) {
  text.clear();
  if (name == "ALL") {
    text = record.headerBlock;
  } else if (name == "MESSAGEID") {
    text = record.messageIds;
  } else if (name == "ToCc") {
    text = SpamAssassinHeaderText(record, "To") + kCRLF + SpamAssassinHeaderText(record, "Cc");
  } else {
    bool cached = false;
    for (const TSAHeaderRecord& h : record.headerCache)
      if (h.name == name) {
        text = h.text;
        cached = true;
        break;
      }
    if (!cached) {
      const bool addr = name.find(":addr") != std::string::npos;
      const bool raw = name.find(":raw") != std::string::npos;
      const std::string field = FieldNameOf(name);
      if (addr && IsSenderField(field)) {
        text = ParseSenderIdentity(ReadSpamAssassinHeaderField(record, field, true));
      } else {
        text = ReadSpamAssassinHeaderField(record, field, raw);
        if (addr) text = ExtractEmailAddress(text, true);
      }
      record.headerCache.push_back({name, text});
    }
  }
  found = !text.empty();
}

std::string SpamAssassinHeaderText(TSAMessageRecord& record, const std::string& name) {
  bool found = false;
  std::string text;
  GetSpamAssassinHeaderText(record, name, found, text);
  return text;
}

// ---------------------------------------------------------------------------
// Preparing the message

namespace {

// The sender IP from the header block when the session gave none: the
// bracketed text of the first Received field, when it is an IP address.
std::string SenderIPFromHeader(const TSAMessageRecord& record) {
  const size_t at = record.lowerHeaderBlock.find("\nreceived:");
  if (at == std::string::npos) return {};
  size_t end = record.headerBlock.find('\n', at + 1);
  if (end == std::string::npos) end = record.headerBlock.size();
  const std::string_view line = std::string_view(record.headerBlock).substr(at, end - at);
  const size_t open = line.find('[');
  if (open == std::string::npos) return {};
  const size_t close = line.find(']', open);
  if (close == std::string::npos) return {};
  std::string ip(line.substr(open + 1, close - open - 1));
  if (StartsWith(LowerCase(ip), "ipv6:")) ip.erase(0, 5);
  unsigned char buffer[16];
  const bool isIP = inet_pton(AF_INET, ip.c_str(), buffer) == 1 || inet_pton(AF_INET6, ip.c_str(), buffer) == 1;
  return isIP ? ip : std::string();
}

}  // namespace

namespace {

std::atomic<uint64_t> gPreparations{0};
std::atomic<uint64_t> gSetScans{0};

// The header block of the open message (CRLF + unfolded header + CRLF) and
// its parsed header. Old result fields leave the file; the block keeps them.
std::string ReadHeaderClearingOldResults(const std::string& fileName, TMimeFileReader& reader,
                                         TMimePartHeader& header) {
  ReadMimePartHeader(reader, header, "");
  std::string block = kCRLF + UnfoldHeader(header.headerText) + kCRLF;
  if (block.find("\nX-Spam") != std::string::npos) {
    RewriteMessageFile(fileName, [&](TMessageFileWriter& out) {
      std::string fields;
      THeaderBlockEnd endKind{};
      size_t emptyLineSize = 0;
      if (!ReadHeaderBlockOfFile(fileName, fields, endKind, emptyLineSize)) return false;
      return AppendWithNewHead(out, fileName, HeaderWithoutFields(fields, "X-Spam*"), fields, endKind,
                               emptyLineSize);
    });
  }
  return block;
}

}  // namespace

uint64_t SpamAssassinPreparationsForTest() { return gPreparations.load(std::memory_order_relaxed); }

uint64_t SpamAssassinSetScansForTest() { return gSetScans.load(std::memory_order_relaxed); }

bool PrepareSpamAssassinMessage(const std::string& fileName, TSAMessageRecord& record, const TSAProcessParams& params) {
  gPreparations.fetch_add(1, std::memory_order_relaxed);
  auto table = record.table;
  record = TSAMessageRecord{};
  record.table = table;
  TMimeFileReader reader;
  if (!reader.Open(fileName)) return false;
  record.messageFile = fileName;
  record.params = params;
  record.sizeKB = int32_t(std::min<int64_t>(reader.FileSize() / 1024, INT32_MAX));
  for (const std::string& line : SplitTextLines(params.mimeBoundaries)) {
    const std::string b = Trim(line);
    if (!b.empty()) record.boundaries.push_back(b);
  }
  record.ruleResults.assign(table ? table->rules.size() : 0, 0);
  record.ruleUnknown.assign(table ? table->rules.size() : 0, 0);
  TMimePartHeader header;
  record.headerBlock = ReadHeaderClearingOldResults(fileName, reader, header);
  reader.SkipToEnd();
  record.lowerHeaderBlock = LowerCase(record.headerBlock);

  record.senderIP = params.senderIP.empty() ? SenderIPFromHeader(record) : params.senderIP;

  const std::string type = GetFieldByIndex(header.contentType, 0, '/');
  const std::string subtype = GetFieldByIndex(header.contentType, 1, '/');
  int64_t cursor = 0;
  if ((type != "multipart" && subtype == "html") || type == "multipart")
    ExtractMessageText(fileName, record.htmlBody, 0, cursor, "text/html", nullptr, 0, false);
  cursor = 0;
  if (subtype != "html") ExtractMessageText(fileName, record.textBody, 0, cursor, "", nullptr, 0, false);

  const std::string subject = SpamAssassinHeaderText(record, "Subject");
  record.bodyText = subject + kCRLF + record.textBody + kCRLF + HtmlToPlainText(record.htmlBody, "");
  record.rawBody = record.textBody + kCRLF + record.htmlBody;
  record.uriList = ExtractUrlsFromText(record.rawBody);
  record.messageIds = Trim(SpamAssassinHeaderText(record, "Message-Id") + kCRLF +
                           SpamAssassinHeaderText(record, "Resent-Message-Id"));

  const std::string date = SpamAssassinHeaderText(record, "Date");
  record.messageDate = date.empty() ? 0 : ParseMessageDateUTC(date);
  record.now = platform::NowLocal() + GetTimeZoneBiasDays(0);
  return true;
}

// ---------------------------------------------------------------------------
// Meta expressions

namespace {

// A name's rule when the run has a result for it, else -1.
int MetaRuleIndex(const TSAMessageRecord& record, int32_t index) {
  return record.table && index >= 0 && size_t(index) < record.ruleResults.size() ? index : -1;
}

// The expansion of form, the rules of unknown[] taken as matched where
// their bit of mask is set and as not matched where not.
std::string ExpandMeta(const TSAMetaForm& form, const TSAMessageRecord& record, const std::vector<int>& unknown,
                       uint32_t mask) {
  std::string out;
  out.reserve(form.texts.size() * 8);
  for (size_t k = 0; k < form.texts.size(); ++k) {
    out += form.texts[k];
    if (k >= form.names.size()) break;
    int64_t value = 0;
    const int index = MetaRuleIndex(record, form.names[k]);
    if (index >= 0) {
      bool hit = record.ruleResults[size_t(index)] != 0;
      for (size_t u = 0; u < unknown.size(); ++u)
        if (unknown[u] == index) hit = (mask >> u) & 1;
      if (hit) value = int64_t(std::trunc(record.table->rules[size_t(index)].scores[0]));
    }
    out += std::to_string(value);
  }
  return out;
}

bool MetaValue(const std::string& expanded) {
  int64_t value = 0;
  std::string error;
  if (!platform::EvaluateExpression(expanded, value, error)) return false;
  return value > 0;
}

}  // namespace

std::string ExpandSpamAssassinMetaExpression(const std::string& expression, const TSAMessageRecord& record) {
  return ExpandMeta(SplitSpamAssassinMetaExpression(expression, record.table.get()), record, {}, 0);
}

namespace {

// The meta rule's answer over form: 1, 0, or -1 when the rules it names
// whose answers are unknown could change it.
int EvaluateMetaForm(const TSAMetaForm& form, const TSAMessageRecord& record) {
  std::vector<int> unknown;
  if (!record.ruleUnknown.empty())
    for (const int32_t name : form.names) {
      const int index = MetaRuleIndex(record, name);
      if (index >= 0 && size_t(index) < record.ruleUnknown.size() && record.ruleUnknown[size_t(index)] &&
          std::find(unknown.begin(), unknown.end(), index) == unknown.end())
        unknown.push_back(index);
    }
  if (unknown.size() > kSAMetaUnknownTried) return -1;
  const bool first = MetaValue(ExpandMeta(form, record, unknown, 0));
  for (uint32_t mask = 1; mask < (1u << unknown.size()); ++mask)
    if (MetaValue(ExpandMeta(form, record, unknown, mask)) != first) return -1;
  return first ? 1 : 0;
}

}  // namespace

int EvaluateSpamAssassinMetaRuleKnown(const std::string& expression, const TSAMessageRecord& record) {
  if (expression.empty()) return 0;
  try {
    return EvaluateMetaForm(SplitSpamAssassinMetaExpression(expression, record.table.get()), record);
  } catch (...) {
    return 0;
  }
}

bool EvaluateSpamAssassinMetaRule(const std::string& expression, const TSAMessageRecord& record) {
  return EvaluateSpamAssassinMetaRuleKnown(expression, record) == 1;
}

// ---------------------------------------------------------------------------
// Report tags

namespace {

// A score as the summary shows it: one decimal (none from 1000 up), padded
// to 4 characters, longer texts cut to their first 4.
std::string SummaryScore(double score) {
  const std::string text = std::fabs(score) >= 1000 ? FloatToTextDecimals(score, 0) : FloatToTextDecimals(score, 1);
  return PadLeftToWidth(text, 4, ' ', true);
}

struct THit {
  std::string name;
  std::string score;  // two decimals as in the hit list
};

std::vector<THit> HitsOf(const std::string& hitList) {
  std::vector<THit> hits;
  for (const std::string& line : SplitTextLines(hitList)) {
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    hits.push_back({line.substr(0, eq), eq == std::string::npos ? std::string() : line.substr(eq + 1)});
  }
  return hits;
}

// The first tag text opening with open that counts, and its parameter.
// A tag runs from open to the next "_"; without "(" it counts only as
// open + "_", with "(" the parameter is between the first "(" and ")".
bool FindParameterTag(const std::string& text, const std::string& open, std::string& tag, std::string& param,
                      bool& hasParam) {
  size_t from = 0;
  while ((from = text.find(open, from)) != std::string::npos) {
    const size_t close = text.find('_', from + open.size());
    if (close == std::string::npos) return false;
    const std::string candidate = text.substr(from, close + 1 - from);
    const size_t paren = candidate.find('(');
    if (paren == std::string::npos) {
      if (candidate == open + "_") {
        tag = candidate;
        hasParam = false;
        return true;
      }
    } else if (paren == open.size()) {
      const size_t end = candidate.find(')', paren);
      tag = candidate;
      param = candidate.substr(paren + 1, end == std::string::npos ? std::string::npos : end - paren - 1);
      hasParam = true;
      return true;
    }
    from += open.size();
  }
  return false;
}

std::string PreviewOf(const std::string& textBody) {
  std::string s = textBody.substr(0, 512);
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    out += (c == '\n' || c == '\t') ? ' ' : c;
  }
  SubstituteInPlace(out, "  ", " ", true, true);
  FoldLongLine(out, ' ', 78);
  return out.substr(0, 256);
}

}  // namespace

std::string BuildSpamAssassinSummary(const TSAMarkContext& mark) {
  const TSAMessageRecord& record = *mark.record;
  std::string out;
  for (const THit& hit : HitsOf(record.hitList)) {
    std::string description;
    if (record.table) {
      const int index = record.table->Find(hit.name);
      if (index >= 0) description = record.table->rules[size_t(index)].description;
    }
    out += SummaryScore(TextToFloat(hit.score)) + " " + PadRightToWidth(hit.name, 22, ' ', true) + " " + description +
           kCRLF;
  }
  if (record.params.engineScore > 0)
    out += SummaryScore(record.params.engineScore) + " " + PadRightToWidth("OTHER", 22, ' ', true) + kCRLF;
  return out;
}

std::string ExpandSpamAssassinReportTemplate(const std::string& templateText, bool headerMode,
                                             const TSAMarkContext& mark) {
  const TSAMessageRecord& record = *mark.record;
  const TSASettings& settings = record.table->settings;
  const double total = mark.score + record.params.engineScore;
  std::string text = templateText;
  const auto tag = [&](const char* name, auto value) {
    if (text.find(name) != std::string::npos) SubstituteInPlace(text, name, value(), true, true);
  };
  tag("_HOSTNAME_", [&] { return GetSpamRuleEngineValues().hostName; });
  tag("_AUTOLEARN_", [&] { return std::string(settings.bayesAutoLearn ? "Yes" : "No"); });
  tag("_YESNOCAPS_", [&] { return std::string(mark.isSpam ? "YES" : "NO"); });
  tag("_YESNO_", [&] { return std::string(mark.isSpam ? "Yes" : "No"); });
  tag("_HITS_", [&] { return FloatToTextDecimals(total, 2); });
  tag("_REQD_", [&] { return FloatToTextDecimals(settings.requiredHits, 2); });
  tag("_VERSION_", [] { return std::string("3.2.1"); });
  tag("_SUBVERSION_", [] { return std::string("1.0"); });
  tag("_BAYES_", [&] { return FloatToTextDecimals(record.params.bayesProbability, 2); });
  tag("_CONTACTADDRESS_", [&] { return settings.reportContact; });
  tag("_PREVIEW_", [&] { return PreviewOf(record.textBody); });
  tag("_SUMMARY_", [&] { return BuildSpamAssassinSummary(mark); });
  tag("_DATE_", [] { return Rfc822DateNow(false, false); });

  std::string found, param;
  bool hasParam = false;
  if (FindParameterTag(text, "_STARS", found, param, hasParam)) {
    const char star = hasParam && !param.empty() ? param[0] : '*';
    const double t = std::trunc(total);
    const int count = t < 0 ? 0 : t > 50 ? 50 : int(t);
    SubstituteInPlace(text, found, std::string(size_t(count), star), true, true);
  }
  const std::vector<THit> hits = HitsOf(record.hitList);
  param.clear();
  if (FindParameterTag(text, "_TESTS", found, param, hasParam)) {
    const std::string sep = hasParam ? param : ",";
    std::string list;
    for (const THit& h : hits) list += h.name + sep;
    if (record.params.engineScore > 0) list += "OTHER" + sep;
    if (!list.empty()) list.pop_back();
    SubstituteInPlace(text, found, list, true, true);
  }
  param.clear();
  if (FindParameterTag(text, "_TESTSSCORES", found, param, hasParam)) {
    const std::string sep = hasParam ? param : ",";
    std::string list;
    for (const THit& h : hits) list += h.name + "=" + h.score + sep;
    if (record.params.engineScore > 0) list += "OTHER=" + FloatToTextDecimals(record.params.engineScore, 1) + sep;
    if (!list.empty()) list.pop_back();
    SubstituteInPlace(text, found, list, true, true);
  }
  if (headerMode && settings.foldHeaders) FoldLongLine(text, '\t', 78);
  return text;
}

// ---------------------------------------------------------------------------
// Report message and marking

void BuildSpamAssassinReportMessage(std::string& reportFile, const TSAMarkContext& mark) {
  const TSAMessageRecord& record = *mark.record;
  const TSASettings& settings = record.table->settings;
  reportFile.clear();
  std::string message;
  if (!TryLoadFileToString(record.messageFile, message)) return;
  bool finalDot = false;
  if (message.size() >= 3 && message.compare(message.size() - 3, 3, ".\r\n") == 0) {
    message.resize(message.size() - 3);
    finalDot = true;
  }
  const uint32_t dos = uint32_t(platform::NowDos());
  const std::string boundary = "--=_" + IntToHexEven(dos) + "." + IntToHexEven(dos ^ 0x12345678u);
  std::string out;
  const auto line = [&](const std::string& l) { out += l + kCRLF; };
  for (const char* field : {"From: ", "To: ", "Subject: ", "Date: ", "Message-Id: "})
    line(field + GetHeaderFromFile(record.messageFile, field));
  line("MIME-Version: 1.0");
  line("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  line("");
  line("--" + boundary);
  line("Content-Type: text/plain");
  line("Content-Disposition: inline");
  line("Content-Transfer-Encoding: 7bit");
  line("");
  line(ExpandSpamAssassinReportTemplate(settings.reportTemplate, false, mark));
  line("--" + boundary);
  const char* type = settings.reportSafe == 1 ? "message/rfc822" : settings.reportSafe == 2 ? "text/plain" : "";
  line(std::string("Content-Type: ") + type + "; x-spam-type=original");
  line("Content-Disposition: inline");
  line("Content-Transfer-Encoding: 7bit");
  line("");
  line(message);
  line("--" + boundary + "--");
  line("");
  // The report is made by the message file writer under the message's name
  // with ".tmp" added (a file left there by an earlier run gives way); the
  // message's own end-of-data line ends it too.
  const std::string name = record.messageFile + ".tmp";
  TMessageFileWriter made;
  int created = made.CreateNew(name);
  if (created == EEXIST && DeleteFileByName(name, false)) created = made.CreateNew(name);
  if (created != 0) return;
  bool ok = made.AppendAsStored(out.data(), out.size());
  if (ok && finalDot) ok = made.AppendEndOfData();
  if (!made.Close() || !ok) {
    made.Discard();
    return;
  }
  reportFile = name;
}

void MarkSpamAssassinMessage(TSAMessageRecord& record, double score) {
  const TSASettings& settings = record.table->settings;
  const double engine = record.params.engineScore;
  const double maxScore = GetSpamRuleEngineValues().maxScore;
  if (score + engine > maxScore) score = maxScore;
  TSAMarkContext mark{&record, score, score + engine >= settings.requiredHits};

  std::string lines;
  for (const TSAAddHeader& h : settings.headers) {
    if (h.removed) continue;
    if ((h.when == 0 && !mark.isSpam) || (h.when == 1 && mark.isSpam)) continue;
    lines += "X-Spam-" + h.name + ": " + ExpandSpamAssassinReportTemplate(h.text, true, mark) + kCRLF;
  }

  if (mark.isSpam && settings.reportSafe > 0) {
    std::string reportFile;
    BuildSpamAssassinReportMessage(reportFile, mark);
    // A report that could not be written leaves the message as it is.
    if (!reportFile.empty() && TMessageFileWriter::MoveOver(reportFile, record.messageFile) != 0)
      platform::DeleteFile(reportFile, false);
  }

  if (!lines.empty()) {
    RewriteMessageFile(record.messageFile, [&](TMessageFileWriter& out) {
      std::string header;
      THeaderBlockEnd endKind{};
      size_t emptyLineSize = 0;
      if (!ReadHeaderBlockOfFile(record.messageFile, header, endKind, emptyLineSize)) return false;
      std::string head = header;
      if (!head.empty() && head.back() != '\n') head += kCRLF;
      // The fields go after the header's last line, before its empty line.
      return out.AppendAsStored(head.data(), head.size()) && out.AppendAsStored(lines.data(), lines.size()) &&
             out.AppendMessageFileBytes(platform::ReadOnlyPath(record.messageFile), int64_t(header.size()));
    });
  }

  if (mark.isSpam && settings.rewriteSubject) {
    const std::string subject = Trim(settings.subjectTag) + " " + Trim(SpamAssassinHeaderText(record, "Subject"));
    RewriteMessageFile(record.messageFile, [&](TMessageFileWriter& out) {
      std::string header;
      THeaderBlockEnd endKind{};
      size_t emptyLineSize = 0;
      if (!ReadHeaderBlockOfFile(record.messageFile, header, endKind, emptyLineSize)) return false;
      return AppendWithNewHead(out, record.messageFile, SetHeaderInMessageText(header, "Subject: ", subject, true),
                               header, endKind, emptyLineSize);
    });
  }
}

// ---------------------------------------------------------------------------
// The run

namespace {

// The text a pattern rule reads; false when the rule has none. A header's
// text is held in holder; the others are the record's own.
bool RuleText(TSAMessageRecord& record, const TSAFilter& rule, std::string& holder, std::string_view& text) {
  switch (rule.kind) {
    case kSARuleHeader:
      holder = SpamAssassinHeaderText(record, rule.headerName);
      if (holder.empty()) holder = rule.defaultOrArguments;
      text = holder;
      return true;
    case kSARuleBody: text = record.bodyText; return true;
    case kSARuleUri: text = record.uriList; return true;
    case kSARuleRawBody: text = record.rawBody; return true;
    default: return false;
  }
}

// 1 a hit, 0 none, -1 unknown: the rule's match stopped at its own bound
// (a negated rule then does not fire either).
int RunPatternRule(TSAMessageRecord& record, const TSAFilter& rule) {
  std::string holder;
  std::string_view text;
  if (!RuleText(record, rule, holder, text) || text.empty()) return 0;
  int32_t rc = 0;
  try {
    if (rule.compiledPattern != 0) {
      rc = RegexExecuteBounded(rule.compiledPattern, text);
    } else if (!rule.patternText.empty()) {
      const int32_t handle = RegexCompile(rule.patternText.c_str(), rule.patternFlags);
      if (handle != 0) {
        rc = RegexExecuteBounded(handle, text);
        RegexFree(handle);
      }
    }
  } catch (...) {
    rc = 0;
  }
  if (rc == -1) return -1;
  const bool hit = rc == 1;
  return rule.negate ? !hit : hit;
}

// The answers of the table's pattern sets over one message: each set's
// text is scanned once, when the first rule of the set is reached (a rule
// scoring 0 is never reached, so a set whose rules all score 0 costs
// nothing).
class TPatternSetAnswers {
 public:
  explicit TPatternSetAnswers(const TSARuleTable& table)
      : table_(table), state_(table.PatternSets().size(), kNotScanned), results_(table.PatternSets().size()) {}

  // The rule's answer (1, 0, -1, negation applied) from its set; false when
  // the rule is matched on its own: it is in no set, its set could not be
  // made or scanned, or it is a header rule whose header is empty (each
  // such rule reads its own default text).
  bool Answer(TSAMessageRecord& record, int32_t rule, int& answer) {
    size_t set = 0, slot = 0;
    if (!table_.PatternSetOf(rule, set, slot)) return false;
    if (state_[set] == kNotScanned) Scan(record, set);
    if (state_[set] == kOneByOne) return false;
    if (state_[set] == kEmptyText) {
      answer = 0;  // as a rule matched on its own over an empty text
      return true;
    }
    const int8_t result = results_[set][slot];
    if (result == -1) {
      answer = -1;
      return true;
    }
    const bool hit = result == 1;
    answer = table_.rules[size_t(rule)].negate ? !hit : hit;
    return true;
  }

 private:
  enum : uint8_t { kNotScanned, kScanned, kEmptyText, kOneByOne };

  // A set still being compiled (or that could not be made) is matched one
  // by one for the whole message.
  void Scan(TSAMessageRecord& record, size_t set) {
    const TSAPatternSet& s = table_.PatternSets()[set];
    const int32_t handle = table_.PatternSetHandle(set);
    if (handle == 0) {
      state_[set] = kOneByOne;
      return;
    }
    std::string holder;
    std::string_view text;
    switch (s.kind) {
      case kSARuleHeader:
        holder = SpamAssassinHeaderText(record, s.headerName);
        if (holder.empty()) {
          state_[set] = kOneByOne;
          return;
        }
        text = holder;
        break;
      case kSARuleBody: text = record.bodyText; break;
      case kSARuleUri: text = record.uriList; break;
      case kSARuleRawBody: text = record.rawBody; break;
      default: state_[set] = kOneByOne; return;
    }
    if (text.empty()) {
      state_[set] = kEmptyText;
      return;
    }
    bool scanned = false;
    gSetScans.fetch_add(1, std::memory_order_relaxed);
    try {
      scanned = RegexSetScanBounded(handle, s.rules.size(), text, results_[set]);
    } catch (...) {
      scanned = false;
    }
    state_[set] = scanned && results_[set].size() == s.rules.size() ? kScanned : kOneByOne;
  }

  const TSARuleTable& table_;
  std::vector<uint8_t> state_;
  std::vector<std::vector<int8_t>> results_;
};

}  // namespace

double RunSpamAssassinRules(const std::string& fileName, const TSAProcessParams& params, bool mark,
                            TSAMessageRecord& record) {
  const std::shared_ptr<const TSARuleTable> table = GetSpamAssassinRuleTable();
  if (!table || table->rules.empty()) {
    // Nothing reads the work record: only the old result fields leave the
    // file, as a run with rules would remove them.
    record = TSAMessageRecord{};
    record.table = table;
    TMimeFileReader reader;
    TMimePartHeader header;
    if (reader.Open(fileName)) ReadHeaderClearingOldResults(fileName, reader, header);
    return 0;
  }
  record.table = table;
  if (!PrepareSpamAssassinMessage(fileName, record, params)) return 0;
  const int set = table->ScoreSet();
  const size_t count = table->rules.size();
  // Each rule's match is bounded on its own; one stopped there is unknown:
  // not matched, noted for the log (once for the message) and for the
  // message's list of tests. So is a rule whose DNS questions were refused,
  // at its own bound or at the message's (every rule's questions count in
  // the message's one bound): the rules past it are unknown, never false,
  // and the list of tests says so once.
  TMatchBoundScope bounds;
  bool unknownAny = false, dnsUnknownAny = false;
  TPatternSetAnswers sets(*table);

  for (size_t i = 0; i < count; ++i) {
    const TSAFilter& rule = table->rules[i];
    if (rule.kind == kSARuleMeta || rule.scores[set] == 0) continue;
    const int64_t refusedBefore = MatchRefusals();
    const int64_t dnsRefusedBefore = DnsBoundRefusals();
    const int64_t cutReadsBefore = record.dnsCutReads;
    int answer = 0;
    // A set's scan counts the refusals of every rule of the set at once:
    // a rule answered by its set takes its own answer, not the count.
    bool fromSet = false;
    switch (rule.testKind) {
      case kSATestRegex:
        fromSet = sets.Answer(record, int32_t(i), answer);
        if (!fromSet) answer = RunPatternRule(record, rule);
        break;
      case kSATestExists:
        answer = record.lowerHeaderBlock.find(LowerCase(rule.headerName)) != std::string::npos;
        break;
      case kSATestFunction: answer = EvaluateSpamAssassinEvalTest(record, rule); break;
      default: break;
    }
    const int64_t dnsRefused = DnsBoundRefusals() - dnsRefusedBefore;
    const bool matchStopped = answer == -1 || (!fromSet && MatchRefusals() - refusedBefore > dnsRefused);
    // A result kept from a check cut at a bound is unknown for every rule
    // that reads it, as for the one whose question was refused.
    const bool dnsCut = dnsRefused > 0 || record.dnsCutReads != cutReadsBefore;
    if (answer == 0 && (matchStopped || dnsCut)) answer = -1;
    // A bound reached marks the message even where the rule that reached
    // it hit: the rules after it were asked less.
    if (dnsCut) dnsUnknownAny = true;
    if (answer == -1) {
      record.ruleUnknown[i] = 1;
      if (matchStopped) {
        unknownAny = true;
        ReportMatchBoundUsedUp("the spam rule " + rule.name);
      }
    }
    record.ruleResults[i] = answer == 1;
    if (answer == 1) table->CountHit(int32_t(i));
  }
  for (size_t i = 0; i < count; ++i) {
    const TSAFilter& rule = table->rules[i];
    if (rule.kind != kSARuleMeta) continue;
    // The expression as the loader read it, when it did.
    int answer = 0;
    if (i < table->metaForms.size() && table->metaForms[i].texts.size() > 0) {
      try {
        answer = EvaluateMetaForm(table->metaForms[i], record);
      } catch (...) {
        answer = 0;
      }
    } else {
      answer = EvaluateSpamAssassinMetaRuleKnown(rule.definition, record);
    }
    record.ruleUnknown[i] = answer == -1;
    record.ruleResults[i] = answer == 1;
    if (answer == 1) table->CountHit(int32_t(i));
  }

  double total = 0;
  for (size_t i = 0; i < count; ++i) {
    const TSAFilter& rule = table->rules[i];
    if (!record.ruleResults[i] || StartsWith(rule.name, "_")) continue;
    const double score = rule.scores[set];
    total += score;
    if (score != 0) record.hitList += rule.name + "=" + FloatToTextDecimals(score, 2) + kCRLF;
  }
  if (unknownAny) record.hitList += std::string(kSAMatchBoundTest) + "=" + FloatToTextDecimals(0, 2) + kCRLF;
  if (dnsUnknownAny) record.hitList += std::string(kSADnsBoundTest) + "=" + FloatToTextDecimals(0, 2) + kCRLF;
  if (total > 1000) total = 1000;
  const TSASettings& settings = table->settings;
  if (!settings.trustedNetworks.empty() && total + params.engineScore >= settings.requiredHits &&
      !record.senderIP.empty()) {
    for (const std::string& mask : settings.trustedNetworks)
      if (MatchIPAddress(record.senderIP, mask)) {
        total = 0;
        break;
      }
  }
  if (mark) MarkSpamAssassinMessage(record, total);
  return total;
}
