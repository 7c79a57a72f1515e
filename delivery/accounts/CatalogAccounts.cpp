// The handler of catalog accounts: a small file server reached by mail.
//
// The file is divided into:
//  - the catalog file: one CATALOG element read into a TCatalogItem;
//  - the command line: word splitting, the password and rights checks, the
//    catalog walk and the GET and DIR lookups (one status per command);
//  - the reply: its text grows with every command; at the end one message
//    with a UTF-8 text part and the requested files (or a folder packed as
//    one ZIP) as Base64 parts goes to the reply address.
//
// Names that come from a command (a GET name relative to PATH, a DIR
// sub-folder) are resolved inside PATH and refused when a symbolic link
// stands on the way, and a file found so is opened for the reply through
// PATH's folder without following a link; the paths of ITEMS are the
// administrator's and are used as given. Every file name is UTF-8: the
// commands come decoded to UTF-8 and the catalog file is read without
// charset conversion.
#include "delivery/accounts/CatalogAccounts.h"

#include <cerrno>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AddressUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/ArchiveUnit.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/FolderHandle.h"

namespace catalog_detail {

using L = TSMTPConnectionLayout;
using C = TUserSettings::Catalog;

// Configuration settings read here.
constexpr int32_t kCatalogTempFolder = 22;

// Limits of the request: a command line and a tag value are short strings;
// the message text read for commands is capped.
constexpr size_t kShortText = 255;
constexpr int64_t kCommandTextLimit = 65536;

// The compression level index of package archives and the name of a
// package without a PACKAGENAME.
constexpr int kPackageLevelIndex = 2;
constexpr const char* kDefaultPackageName = "package.zip";

// Status of one command.
enum TCatalogStatus : uint8_t {
  csReplyAddress = 0,
  csFile = 1,
  csDir = 2,
  csAccountPassword = 3,
  csItemPassword = 4,
  csNoCatalog = 5,
  csNoItem = 6,
  csNoRights = 7,
  csNoFile = 8,
};

// A file to attach, as named (path); one found below the catalog's PATH
// also as that folder (root, Linux form) and the Linux components below it
// (relative), through which it is opened when the reply is written, so
// that no link placed on the way since the lookup is followed.
struct TCatalogAttachment {
  std::string path;
  std::string root, relative;
};

// The state of one handled message.
struct TCatalogRequest {
  TSMTPConnection& context;
  TAccountRecordView account;
  std::string address;  // the recipient that led to the account
  std::string text;     // the reply text
  // Files to attach in order; an entry whose path ends in
  // kCatalogWordSeparator is a folder to pack.
  std::vector<TCatalogAttachment> attachments;
  TCatalogAttachment found;  // what the last GET lookup found
  std::string replyAddress;
  std::string packageName;  // kept from command to command
  bool replied = false;
  TXMLType scanner;
  TCatalogItem item;  // the element read last (the match once one matched)
};

std::string Cut(std::string s, size_t n = kShortText) {
  if (s.size() > n) s.resize(n);
  return s;
}

// A message text with its "%s" places filled in order.
std::string Fill(const std::string& text, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string Text(TMessageText id) { return GetMessageText(id); }

void ReplaceAll(std::string& s, char from, char to) {
  for (char& ch : s)
    if (ch == from) ch = to;
}

// The file-name part of a path ("\" or "/" separated).
std::string FileNamePart(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// True when relative, taken below root (a folder with its trailing "\"),
// stays inside root with no symbolic link on the way: a command must not
// reach a file outside the catalog's folder through a link placed in it.
// Components that do not exist end the walk (nothing left to follow).
bool StaysInsideFolder(const std::string& root, const std::string& relative) {
  std::string rootLinux, fullLinux;
  if (platform::ResolveName(root, true, rootLinux) != 0 ||
      platform::ResolveName(root + relative, true, fullLinux) != 0)
    return false;
  while (rootLinux.size() > 1 && rootLinux.back() == '/') rootLinux.pop_back();
  if (fullLinux.compare(0, rootLinux.size() + 1, rootLinux + "/") != 0) return false;
  std::string cur = rootLinux;
  size_t pos = rootLinux.size() + 1;
  while (pos <= fullLinux.size()) {
    size_t next = fullLinux.find('/', pos);
    if (next == std::string::npos) next = fullLinux.size();
    const std::string comp = fullLinux.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return false;
    cur = platform::JoinLinuxPath(cur, comp);
    platform::FileInfo info;
    if (platform::GetEntryInfo(platform::LinuxPath(cur), info) != 0) break;
    if (info.isLink) return false;
  }
  return true;
}

// ---- The reply text ------------------------------------------------------

// One line of a directory listing: a folder as "name\", a file with its
// size and the local time and date of its last write.
void AppendCatalogListingLine(bool isDirectory, TCatalogRequest& r, const std::string& name,
                              const std::string& path) {
  if (isDirectory) {
    r.text += Fill(Text(TMessageText::stCatalogDirDirItem), {name + "\\"}) + "\r\n";
    return;
  }
  platform::FileInfo info;
  int64_t size = -1;
  std::string when;
  if (platform::GetFileInfo(path, true, info) == 0) {
    size = info.size;
    const platform::TDateTime t = platform::UnixToLocalDateTime(info.mtimeSec);
    when = platform::TimeText(t) + " " + platform::ShortDateText(t);
  }
  r.text += Fill(Text(TMessageText::stCatalogDirItem), {name, std::to_string(size), when}) + "\r\n";
}

// The listing of a DIR command: the ITEMS entries whose files exist (up to
// the first empty line) when no sub-folder was asked for, then the folder.
void AppendCatalogListing(TCatalogRequest& r, const std::string& subFolder) {
  const TCatalogItem& it = r.item;
  if (subFolder.empty()) {
    size_t start = 0;
    while (start <= it.Items.size()) {
      size_t end = it.Items.find('\n', start);
      if (end == std::string::npos) end = it.Items.size();
      const std::string line = Trim(std::string_view(it.Items).substr(start, end - start));
      start = end + 1;
      if (line.empty()) break;
      const size_t bar = line.find('|');
      const std::string name = Trim(line.substr(0, bar == std::string::npos ? 0 : bar));
      const std::string path = Trim(bar == std::string::npos ? line : line.substr(bar + 1));
      if (!path.empty() && FileExistsByName(path, true)) AppendCatalogListingLine(false, r, name, path);
    }
  }
  if (it.PathEnabled && !it.Path.empty()) {
    const std::string root = NormalizeDirPath(it.Path, true, false);
    // A sub-folder reached through a link, or leaving PATH, is not listed.
    if (subFolder.empty() || StaysInsideFolder(root, subFolder)) {
      const std::string folder = root + (subFolder.empty() ? "" : NormalizeDirPath(subFolder, true, false));
      TSearchRecUTF8 rec;
      for (int e = FindFirstWide(folder + "*.*", faAnyFile, rec); e == 0; e = FindNextWide(rec))
        if (!rec.Name.empty() && rec.Name[0] != '.')
          AppendCatalogListingLine((rec.Attr & faDirectory) != 0, r, rec.Name, folder + rec.Name);
      FindCloseWide(rec);
    }
  }
  r.text += "\r\n";
}

// The reply text of one command. itemArg is the item argument as given,
// path the status's path (the file, the folder to pack, or the name that
// was not found).
void AddCommandReply(uint8_t status, const std::string& itemArg, const std::string& path, TCatalogRequest& r) {
  switch (status) {
    case csFile: {
      r.attachments.push_back(r.found.path == path ? r.found : TCatalogAttachment{path, {}, {}});
      const bool package = !path.empty() && path.back() == kCatalogWordSeparator;
      const std::string packageName = r.packageName.empty() ? kDefaultPackageName : r.packageName;
      const std::string shown = package ? packageName : itemArg;
      const std::string fileName = package ? packageName : Trim(FileNamePart(path));
      r.text += Fill(Text(TMessageText::stCatalogFile), {shown, fileName, r.item.Name}) + "\r\n\r\n";
      break;
    }
    case csDir:
      r.text += Fill(Text(TMessageText::stCatalogDir), {r.item.Name}) + "\r\n\r\n";
      AppendCatalogListing(r, itemArg);
      break;
    case csAccountPassword:
    case csItemPassword:
      r.text += Text(TMessageText::stCatalogNoPass) + "\r\n\r\n";
      break;
    case csNoCatalog:
    case csNoItem:
      r.text += Fill(Text(TMessageText::stCatalogNoItem), {Trim(path)}) + "\r\n\r\n";
      break;
    case csNoRights:
      r.text += Text(TMessageText::stCatalogNoRights) + "\r\n\r\n";
      break;
    case csNoFile:
      r.text += Fill(Text(TMessageText::stCatalogNoFile), {Trim(path)}) + "\r\n\r\n";
      break;
    default:
      break;
  }
  r.replied = true;
}

// ---- One command ---------------------------------------------------------

// GET of an item: by its ITEMS line, else by its name relative to PATH.
// path gets the file (or the folder to pack, marked), or the name shown
// when it is not found.
uint8_t FindCatalogFile(TCatalogRequest& r, const std::string& name, const std::string& password,
                        std::string& path) {
  const TCatalogItem& it = r.item;
  if (!it.Pass.empty() && it.Pass != password) return csItemPassword;

  const std::string items = "\n" + LowerCase(it.Items);
  const size_t at = items.find("\n" + LowerCase(name) + "|");
  if (at != std::string::npos) {
    // Same offsets in the lower-cased copy: the path keeps its case.
    const size_t start = at + name.size() + 1;  // in Items, past the "|"
    const size_t end = it.Items.find('\n', start);
    path = Cut(Trim(it.Items.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    return FileExistsByName(path, true) ? csFile : csNoFile;
  }

  path = name;
  if (!it.PathEnabled) return csNoItem;
  if (path.find("..") != std::string::npos) return csNoFile;
  const std::string root = NormalizeDirPath(it.Path, true, false);
  ReplaceAll(path, '/', '\\');
  if (path.find('\\') != std::string::npos && !it.Recursive) return csNoFile;
  const std::string relative = path;
  if (it.Package) {
    const std::string packageName = FileNamePart(Trim(it.PackageName));
    r.packageName = !packageName.empty() && packageName.find('.') == std::string::npos
                        ? packageName + ".zip"
                        : packageName;
  }
  // A name reached through a link, or leaving PATH, is not available.
  if (!StaysInsideFolder(root, relative)) return csNoFile;
  path = root + relative;
  if (it.Package) {
    path += kCatalogWordSeparator;
    return csFile;
  }
  if (FileExistsByName(path, true)) {
    r.found = {path, {}, {}};
    std::string rootLinux, fullLinux;
    if (platform::ResolveName(root, true, rootLinux) == 0 && platform::ResolveName(path, true, fullLinux) == 0) {
      while (rootLinux.size() > 1 && rootLinux.back() == '/') rootLinux.pop_back();
      if (fullLinux.size() > rootLinux.size() + 1 && fullLinux.compare(0, rootLinux.size() + 1, rootLinux + "/") == 0) {
        r.found.root = rootLinux;
        r.found.relative = fullLinux.substr(rootLinux.size() + 1);
      }
    }
    return csFile;
  }
  path = relative;
  return csNoFile;
}

void ProcessCatalogRequest(TCatalogRequest& r, const std::string& line) {
  const std::string s = SeparateCatalogWords(line);
  auto field = [&](int i) { return GetFieldByIndex(s, i, kCatalogWordSeparator); };
  const std::string cmd = UpperCase(field(0));
  const bool get = cmd == "GET", dir = cmd == "DIR", sendTo = cmd == "SENDTO" || cmd == "MAILTO";
  if (!get && !dir && !sendTo) return;

  uint8_t status = csReplyAddress;
  int k = 0;
  const std::string accountPassword = C::kPassword.Get(r.account);
  if (!accountPassword.empty()) {
    k = 1;
    if (field(1) != accountPassword) status = csAccountPassword;
  }
  const std::string n = field(k + 1), q = field(k + 3);
  std::string p = field(k + 2);
  if ((get && !C::kAllowGet.Get(r.account)) || (dir && !C::kAllowDir.Get(r.account)) ||
      (sendTo && !C::kAllowSendTo.Get(r.account)))
    status = csNoRights;

  std::string d;
  r.found = {};
  if (status == csReplyAddress) {
    if (sendTo) {
      r.replyAddress = ExtractEmailAddress(n, false);
    } else {
      status = csNoCatalog;
      const std::string wanted = LowerCase(n);
      std::string element;
      XMLScannerSelectTag(r.scanner, "CATALOG");
      while (XMLScannerNextTagValue(r.scanner, false, xtmRaw, element)) {
        LoadCatalogItem(element, r.item);
        if (LowerCase(r.item.Name) != wanted) continue;
        if (dir) {
          if (!p.empty() && r.item.PathEnabled && p.find("..") == std::string::npos) {
            ReplaceAll(p, '/', '\\');
            if (!r.item.Recursive) p.clear();
          } else {
            p.clear();
          }
          d = n;
          status = csDir;
        } else {
          status = FindCatalogFile(r, p, q, d);
        }
        break;
      }
    }
  }
  AddCommandReply(status, p, d, r);
}

// ---- The reply -----------------------------------------------------------

// One attachment part; a package is first built into a unique archive in
// the temporary directory, which is deleted once written.
bool WriteAttachmentPart(TCatalogRequest& r, TMessageFileWriter& out, const std::string& boundary,
                         const TCatalogAttachment& attachment) {
  std::string entry = attachment.path;
  std::string file, name;
  std::string archive;
  if (!entry.empty() && entry.back() == kCatalogWordSeparator) {
    entry.pop_back();
    name = r.packageName.empty() ? kDefaultPackageName : r.packageName;
    platform::File created;
    if (CreateFileWithUniqueName(GetTempDirectory(false, false), ".tmp", created, archive)) {
      created.Close();
      // Hidden files are left out; links are never followed.
      BuildArchive(archive, NormalizeDirPath(entry, true, false), false, "", "", true, 0, 0, false, "", 0,
                   kPackageLevelIndex, false, nullptr, nullptr, true);
    }
    file = archive;
  } else {
    file = entry;
    name = FileNamePart(entry);
  }
  THeaderBlock partHead;
  partHead.Add(HeaderFieldLine("Content-Type", "application/octet-stream; name=\"" +
                                                   EncodeHeaderWord(name, "utf-8", mteQuotedPrintable) + "\""));
  partHead.Add(HeaderFieldLine("Content-Transfer-Encoding", "base64"));
  bool ok = WriteSMTPData(out, SMTPDataText("--" + boundary + "\r\n" + partHead.Text() + "\r\n", true));
  // Base64 lines hold no "." and end in CR LF: message data as they are.
  const TBase64Sink sink = [&out](const std::string& lines) { return out.Append(SMTPDataText(lines, true)); };
  try {
    if (ok && !attachment.root.empty() && archive.empty()) {
      // Opened through the catalog's folder, never through a link; a file
      // that cannot be opened so is sent empty, as a missing one is.
      platform::FolderHandle folder;
      platform::File in;
      if (folder.OpenRoot(platform::LinuxPath(attachment.root)) == 0 &&
          folder.OpenFileBelow(attachment.relative, in) == 0)
        Base64EncodeOpenFileToSink(in, file, sink);
    } else if (ok && !file.empty()) {
      Base64EncodeFileToSink(file, true, sink);
    }
  } catch (const EBase64FileError&) {
    ok = false;
  }
  ok = ok && WriteSMTPData(out, SMTPData().EndLine());
  if (!archive.empty()) platform::DeleteFile(archive, false);
  return ok;
}

// Writes the reply and hands it to delivery; nothing without a command that
// replied.
void SendCatalogReply(TCatalogRequest& r) {
  if (!r.replied) return;
  TSMTPConnection& c = r.context;
  const TMessageFilePath messageFile = c.Get(L::kMessageFile);
  std::string to = r.replyAddress;
  if (to.empty()) to = Cut(DecodeHeaderWords(GetHeaderFromFile(messageFile, "Reply-To: "), hdmUtf8, false));
  if (to.empty()) to = Cut(DecodeHeaderWords(GetHeaderFromFile(messageFile, "From: "), hdmUtf8, false));
  if (to.empty()) to = Cut(c.Get(L::kSender));
  // The reply goes to the one address of that text, or nowhere.
  const std::string address = MessageValueAddress(to, "Catalog reply: the requester's address");
  if (address.empty()) return;

  TSMTPConnection n;
  n.socket = c.socket;
  n.addressedFromMessage = true;  // answers the request's sender
  n.Set(L::kDepth, c.Get(L::kDepth));
  const uint8_t senderMode = C::kSenderMode.Get(r.account);
  n.Set(L::kSender, senderMode == 1 ? c.Get(L::kSender) : senderMode == 2 ? r.address : std::string("<>"));

  TMessageFileWriter out;
  // CreateUnique makes the folder when it is missing.
  if (!out.CreateUnique(ConfigText(kCatalogTempFolder), ".tmp")) {
    ResetConnection(n, true);
    return;
  }
  const TMessageFilePath fileName = out.Name();
  n.Set(L::kMessageFile, fileName);
  n.Set(L::kMessageId, Cut(GenerateMessageID(), 31));


  const std::string boundary = "----=_" + MakeUniqueFileStem("");
  THeaderBlock head =
      SystemMessageHeaders(r.address, to, Text(TMessageText::stCatalogMessage), c.socket, false, false, false);
  head.Add(HeaderFieldLine("MIME-Version", "1.0"));
  head.Add(HeaderFieldLine("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\""));
  THeaderBlock textHead;
  textHead.Add(HeaderFieldLine("Content-Type", "text/plain; charset=\"utf-8\""));
  textHead.Add(HeaderFieldLine("Content-Transfer-Encoding", "8bit"));
  // The reply text carries names from the request: it is message data only
  // in the form SMTPDataText gives it, so no name can end the data early.
  bool ok = WriteSMTPData(out, SMTPDataText(head.Text() + "\r\n--" + boundary + "\r\n" + textHead.Text() + "\r\n",
                                            true) +
                                   SMTPDataText(r.text, true).EndLine());
  if (ok && !r.attachments.empty()) {
    ok = WriteSMTPData(out, SMTPData().EndLine());
    for (const TCatalogAttachment& entry : r.attachments) {
      if (Trim(entry.path).empty()) break;
      if (!(ok = WriteAttachmentPart(r, out, boundary, entry))) break;
    }
  }
  ok = ok && WriteSMTPData(out, SMTPDataText("\r\n--" + boundary + "--\r\n", true));
  ok = out.Close() && ok;
  if (ok)
    static_cast<void>(DeliverMadeMessage(n, TMadeMark::AnswerTo(c), "<" + address + ">", true, false, nullptr, "Catalog reply"));  // settled by: the made message
  else
    TMessageFileWriter::Delete(fileName);  // a reply written in part is not sent
  ResetConnection(n, true);
}

// The command lines of the message: the Subject, or the plain text up to
// its first empty line or "." line.
std::vector<std::string> CommandLines(const TSMTPConnection& c, TAccountRecordView account) {
  const TMessageFilePath messageFile = c.Get(L::kMessageFile);
  if (C::kCommandInSubject.Get(account))
    return {Cut(TrimWhiteSpace(DecodeHeaderWords(GetHeaderFromFile(messageFile, "Subject: "), hdmUtf8, false)))};
  std::string text;
  int64_t cursor = 0;
  ExtractMessageText(messageFile, text, kCommandTextLimit, cursor, "", nullptr, 0, true);
  text = Trim(text);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Cut(Trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line == ".") break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace catalog_detail

using namespace catalog_detail;

void LoadCatalogItem(std::string_view elementText, TCatalogItem& item) {
  item = TCatalogItem();
  TXMLType element;
  XMLScannerInit(element, elementText, "");
  auto value = [&](std::string_view tag) {
    std::string v;
    XMLScannerGetTagValue(element, tag, false, xtmEscaped, v);
    return v;
  };
  item.Name = Cut(value("NAME"));
  item.Pass = Cut(value("PASS"));
  item.PathEnabled = XMLTextToBool(value("PATHENABLED"));
  item.Recursive = XMLTextToBool(value("RECURSIVE"));
  item.Package = XMLTextToBool(value("PACKAGE"));
  item.Path = Cut(value("PATH"));
  item.PackageName = Cut(value("PACKAGENAME"));
  item.Items = value("ITEMS");
}

std::string SeparateCatalogWords(std::string s) {
  bool quoted = false;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    // A run of blanks counts as one, inside quotes as well.
    if (ch == ' ' && i > 0 && s[i - 1] == ' ') continue;
    if (ch == '"') {
      quoted = !quoted;
      continue;
    }
    out += ch == ' ' && !quoted ? kCatalogWordSeparator : ch;
  }
  return out;
}

THandOn DeliverToCatalogAccount(TSMTPConnection& context, TAccountRecordView account, const std::string& address) {
  ReportAccountHandlerCall("catalog", account, address);
  TCatalogRequest r{context, account, address, {}, {}, {}, "", "", false, {}, {}};
  std::string file;
  ResolveConfigPath(C::kDefinitionFile.Get(account), "", file, false);
  XMLScannerLoadFile(r.scanner, file);
  for (const std::string& line : CommandLines(context, account)) ProcessCatalogRequest(r, line);
  SendCatalogReply(r);
  XMLScannerClear(r.scanner);
  return true;
}
