// Header edits of message files (a changed copy, never an edit in place),
// template lines and the message size limit. Header removal is also
// installed in the neighbour hooks (a static initialiser).
#include "delivery/context/MessageHeaderEdits.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "foundation/CharsetUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using L = TSMTPConnectionLayout;
using U = TUserSettings::User;

// Configuration settings read here.
constexpr int32_t kHeaderEditTempFolder = 22;
constexpr int32_t kHeaderEditDomainSizeLimit = 160;  // accounts without a limit take their domain's

// A log line is at most this long.
constexpr size_t kHeaderEditLogLimit = 255;

// An edit that could not be made goes on with the unedited message, but
// never unnoticed: the error log says which field and which message.
void LogFailedHeaderEdit(const std::string& name, const std::string& path, const std::string& why) {
  std::string text = "Header " + Trim(name) + " not changed in " + path + ": " + why;
  if (text.size() > kHeaderEditLogLimit) text.resize(kHeaderEditLogLimit);
  WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", text, 1);
}

// The edit pattern: the message's header block is read and edit gives its
// new lines; the message file writer makes the copy (beside a message a
// claim holds, else under a new unique name in the temporary folder, made
// when missing): the new header, the empty line that ended the old one,
// then the rest of the message byte for byte. With deleteOld the copy
// takes the message's place (a queue entry's, held by its claim, under the
// message's own name), else path names it. A failure is logged and leaves
// the message as it was.
bool EditMessageFile(std::string& path, const std::string& name, bool deleteOld,
                     const std::function<std::string(const std::string& header, THeaderBlockEnd endKind)>& edit) {
  std::string header;
  THeaderBlockEnd endKind = hbeEndOfFile;
  size_t emptyLineSize = 0;
  if (!ReadHeaderBlockOfFile(path, header, endKind, emptyLineSize)) {
    LogFailedHeaderEdit(name, path, "the message could not be read");
    return false;
  }
  std::string head = edit(header, endKind);
  int64_t rest = int64_t(header.size());
  if (endKind == hbeEmptyLine) {
    head += "\r\n";
    rest += int64_t(emptyLineSize);
  }
  const std::string folder = ConfigText(kHeaderEditTempFolder);
  TMessageFileWriter out;
  if (!out.CreateForEdit(path, folder, ".tmp")) {
    LogFailedHeaderEdit(name, path, "no copy in the temporary folder " + folder);
    return false;
  }
  const bool written = out.AppendAsStored(head.data(), head.size()) &&
                       out.AppendMessageFileBytes(platform::ReadOnlyPath(path), rest);
  if (!out.Close() || !written) {
    out.Discard();
    LogFailedHeaderEdit(name, path, "the copy could not be written");
    return false;
  }
  const std::string copy = out.EditCopyName();
  if (!deleteOld) {
    path = copy;
    return true;
  }
  if (TMessageFileWriter::PutEditInPlace(copy, path)) return true;
  LogFailedHeaderEdit(name, path, "the copy could not take its place");
  return false;
}

// The field line name value makes (the value trimmed and folded as a header
// rewrite writes it), with its CR LF.
std::string FieldLine(const std::string& name, const std::string& value) {
  const std::string line = SetHeaderInMessageText({}, "X:", value, true);
  return name + line.substr(2);
}

// header without the field name (its trimmed form; the first found at the
// start of the header or after a line feed, the name's case aside, with its
// continuation lines). With nameIsMask, each field whose name (the text
// before its ":", trimmed, with a ":") matches the trimmed name as a
// case-sensitive wildcard mask removes one field of its name so.
std::string HeaderWithout(std::string header, const std::string& name, bool nameIsMask) {
  const std::string trimmed = Trim(name);
  std::vector<std::string> names;
  if (!nameIsMask) {
    names.push_back(trimmed);
  } else {
    for (size_t pos = 0; pos < header.size();) {
      size_t lf = header.find('\n', pos);
      if (lf == std::string::npos) lf = header.size();
      const std::string_view line = std::string_view(header).substr(pos, lf - pos);
      pos = lf + 1;
      if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
      const std::string field = Trim(line.substr(0, line.find(':'))) + ":";
      if (WildcardMatch(field, trimmed)) names.push_back(field);
    }
  }
  for (const std::string& field : names) {
    if (field.empty()) continue;
    size_t start = std::string::npos;
    // The first field of the name, case aside wherever it stands: the one
    // a field reader finds first.
    if (SameText(std::string_view(header).substr(0, field.size()), field)) {
      start = 0;
    } else {
      const size_t at = LowerCase(header).find("\n" + LowerCase(field));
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

// One template line as it is written, without its line end.
SMTPData TemplateLine(std::string line, TSMTPConnection* context, uint8_t encoding, const std::string& charset) {
  if (context) line = ExpandSystemVariables(context, line, false, false);
  if (!charset.empty() && HasSpecialChars(line, 0)) line = ConvertCharset("utf-8", charset, line);
  if (encoding == mteBase64) {
    // Each line is encoded with its own CR LF, so the decoded text keeps its
    // line breaks; blanks before the CR LF fill it to a multiple of 3 bytes,
    // so no pad or trailing blank ends up after the line break.
    line.append((3 - (line.size() + 2) % 3) % 3, ' ');
    line += "\r\n";
    line = EncodeTransferEncoding(mteBase64, line);
  } else if (encoding != mteNone) {
    line = EncodeTransferEncoding(TMimeTransferEncoding(encoding), line);
  }
  // As message data: no value ends a line early or the message.
  return SMTPDataText(line, true);
}

bool HookRemoveMessageHeader(std::string& path, const std::string& name, bool deleteOld, bool nameIsMask) {
  return RemoveMessageHeader(path, name, deleteOld, nameIsMask);
}

bool HookSetMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld,
                          bool addIfMissing) {
  return SetMessageHeader(path, name, value, deleteOld, addIfMissing);
}

void InstallHeaderEditHooks(TNeighbourHooks& hooks) {
  hooks.RemoveMessageHeader = HookRemoveMessageHeader;
  hooks.SetMessageHeader = HookSetMessageHeader;
}

const bool kHeaderEditHooksInstalled = AddNeighbourHooksInstaller(InstallHeaderEditHooks);

}  // namespace

bool SetMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld,
                      bool addIfMissing) {
  return EditMessageFile(path, name, deleteOld, [&](const std::string& header, THeaderBlockEnd) {
    return SetHeaderInMessageText(header, name, value, addIfMissing);
  });
}

bool RemoveMessageHeader(std::string& path, const std::string& name, bool deleteOld, bool nameIsMask) {
  return EditMessageFile(path, name, deleteOld, [&](const std::string& header, THeaderBlockEnd) {
    return HeaderWithout(header, name, nameIsMask);
  });
}

bool InsertMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld) {
  return EditMessageFile(path, name, deleteOld, [&](const std::string& header, THeaderBlockEnd endKind) {
    std::string head = header;
    // A last line the file ended without a line break gets one first.
    if (!head.empty() && head.back() != '\n' && endKind == hbeEndOfFile) head += "\r\n";
    return head + FieldLine(name, value);
  });
}

std::string TemplateLinesText(const std::string& templateFile, TSMTPConnection* context, uint8_t encoding,
                              const std::string& charset) {
  return TemplateLinesData(templateFile, context, encoding, charset).Text();
}

SMTPData TemplateLinesData(const std::string& templateFile, TSMTPConnection* context, uint8_t encoding,
                           const std::string& charset) {
  std::vector<std::string> lines;
  SMTPData out;
  if (!TryLoadFileLines(templateFile, lines)) return out;
  for (const std::string& line : lines) out += TemplateLine(line, context, encoding, charset).EndLine();
  return out;
}

bool AppendTemplateLines(const std::string& templateFile, TMessageFileWriter& out, TSMTPConnection* context,
                         uint8_t encoding, const std::string& charset) {
  return out.Append(TemplateLinesData(templateFile, context, encoding, charset));
}

bool CheckMessageSizeLimit(TAccountRecordView account, uint32_t size, const std::string& address,
                           const TDomainSettings* domain, bool presenceOnly) {
  int32_t limit = U::kMaxMessageSize.Get(account);
  if (limit == 0) {
    if (!ConfigOn(kHeaderEditDomainSizeLimit)) return true;
    if (domain) {
      limit = TDomainSettings::kMaxMessageSize.Get(domain->bytes);
    } else {
      const size_t at = address.find('@');
      const std::string name = at == std::string::npos ? address : address.substr(at + 1);
      // An unknown domain gives the primary domain's record.
      TDomainSettings record;
      if (LoadDomainByIndex(record.bytes, IndexOfDomain(name, false)))
        limit = TDomainSettings::kMaxMessageSize.Get(record.bytes);
    }
  }
  if (presenceOnly) return limit <= 0;
  // In 64 bits: a limit of 4 GiB or more (4194304 KB) would wrap in 32 and
  // refuse every message.
  return !(limit > 0 && int64_t(limit) * 1024 < int64_t(size));
}
