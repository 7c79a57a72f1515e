// Header edits of message files (a changed copy, never an edit in place),
// template lines and the message size limit. Header removal is also
// installed in the neighbour hooks (a static initialiser).
#include "delivery/context/MessageHeaderEdits.h"

#include <functional>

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

// The edit pattern: the rewriter writes the changed copy as a working file
// under a new unique name in the temporary folder (made when missing) and
// reports the name it wrote (empty when it wrote nothing); the message file
// writer makes the new message file from it (beside a message a claim
// holds, else in the temporary folder) and, with deleteOld, puts it in the
// message's place (a queue entry's, held by its claim, under the message's
// own name). A failure is logged and leaves the message as it was.
bool EditMessageFile(std::string& path, const std::string& name, bool deleteOld,
                     const std::function<void(const std::string& target, std::string& result)>& rewrite) {
  const std::string folder = ConfigText(kHeaderEditTempFolder);
  const std::string target = MakeUniqueFileName(folder, ".tmp", true);
  if (target.empty()) {
    LogFailedHeaderEdit(name, path, "no file name in the temporary folder " + folder);
    return false;
  }
  std::string result;
  rewrite(target, result);
  if (result.empty()) {
    LogFailedHeaderEdit(name, path, "the copy " + target + " could not be written");
    return false;
  }
  if (TMessageFileWriter::TakeEditedCopy(result, path, folder, deleteOld)) return true;
  LogFailedHeaderEdit(name, path, deleteOld ? "the copy could not take its place" : "the copy could not be written");
  return false;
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

void InstallHeaderEditHooks(TNeighbourHooks& hooks) {
  hooks.RemoveMessageHeader = HookRemoveMessageHeader;
}

const bool kHeaderEditHooksInstalled = AddNeighbourHooksInstaller(InstallHeaderEditHooks);

}  // namespace

bool SetMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld,
                      bool addIfMissing) {
  const std::string source = path;
  return EditMessageFile(path, name, deleteOld, [&](const std::string& target, std::string& result) {
    // not into a queue: the working copy in the temporary folder
    SetHeaderInMessageFile(source, name, value, addIfMissing, target, false, false, result);
  });
}

bool RemoveMessageHeader(std::string& path, const std::string& name, bool deleteOld, bool nameIsMask) {
  const std::string source = path;
  return EditMessageFile(path, name, deleteOld, [&](const std::string& target, std::string& result) {
    // not into a queue: the working copy in the temporary folder
    RemoveHeaderFromMessageFile(source, name, target, result, nameIsMask);
  });
}

bool InsertMessageHeader(std::string& path, const std::string& name, const std::string& value, bool deleteOld) {
  const std::string source = path;
  return EditMessageFile(path, name, deleteOld, [&](const std::string& target, std::string& result) {
    // not into a queue: the working copy in the temporary folder
    AddHeaderToMessageFile(source, name, value, target, false, result);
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
