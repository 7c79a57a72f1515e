// Account templates: reading template.dat files into an immutable list,
// searching it, and applying a template's record to a domain, account or
// remote-account record.
//
// The file is divided into: the shared list and its lock, reading one file,
// the search, and the apply operations.
#include "core/TemplateUnit.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/RemoteAccountUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/Mutex.h"
#include "platform/Record.h"

static_assert(kTemplateRemoteRecordSize == kRemoteAccountSize, "a remote-account template is a whole record");

namespace {

// ---- The shared list ----------------------------------------------------------

using TTemplateListPtr = std::shared_ptr<const TTemplateList>;

platform::Mutex& ListLock() {
  static platform::Mutex lock;
  return lock;
}

TTemplateListPtr& SharedList() {
  static TTemplateListPtr list = std::make_shared<const TTemplateList>();
  return list;
}

void PublishList(TTemplateListPtr list) {
  std::lock_guard<platform::Mutex> guard(ListLock());
  SharedList() = std::move(list);
}

// ---- Reading one file -----------------------------------------------------------

std::string ServerTemplateFile() { return GetConfigDir() + kTemplateFileName; }

// Appends the templates of one file to list; false when the file cannot be
// read or holds no top-level element. The parser's own limits apply (depth
// kXMLMaxParseDepth); the file is read whole.
bool ReadTemplateFile(const std::string& fileName, TTemplateList& list) {
  const std::string name = fileName.empty() ? ServerTemplateFile() : fileName;
  TXMLObject document;
  if (!document.LoadFromXMLFile(name, false)) return false;
  const TXMLObject* top = nullptr;
  for (const auto& child : document.Children) {
    if (child->Kind == xekElement) {
      top = child.get();
      break;
    }
  }
  if (!top) return false;
  for (const auto& element : top->Children) {
    if (element->Kind != xekElement) continue;
    TTemplateItem item;
    item.Name = TXMLObject::GetChildText(element.get(), "NAME", xtmEscapedAnsi, "");
    item.Type = int32_t(TextToInteger(TXMLObject::GetChildText(element.get(), "TYPE", xtmEscapedAnsi, "")));
    item.Data = TXMLObject::GetChildText(element.get(), "DATA", xtmEscapedAnsi, "");
    item.Default = XMLTextToBool(TXMLObject::GetChildText(element.get(), "DEFAULT", xtmEscapedAnsi, ""));
    list.push_back(std::move(item));
  }
  return true;
}

// The list of "first;second": the second file's templates, then the first's.
TTemplateListPtr BuildList(const std::string& files) {
  const size_t semicolon = files.find(';');
  const std::string first = files.substr(0, semicolon);
  const std::string second = semicolon == std::string::npos ? std::string() : files.substr(semicolon + 1);
  auto list = std::make_shared<TTemplateList>();
  if (!second.empty()) ReadTemplateFile(second, *list);
  ReadTemplateFile(first, *list);
  return list;
}

// ---- Applying -------------------------------------------------------------------------

// The data to write: the text itself, or the data of the template found
// for type; empty when there is none.
std::string TemplateData(const std::string& text, int32_t type, const std::string& files, bool textIsData) {
  if (textIsData) return text;
  TTemplateItem item;
  if (!FindTemplate(text, item, files, type, true, false)) return std::string();
  return item.Data;
}

}  // namespace

// ---- Types ---------------------------------------------------------------------------

int32_t TemplateTypeOfAccount(uint8_t accountType) {
  switch (accountType & 0x7F) {
    case kAccountList: return kTemplateMailingList;
    case kAccountExecutable: return kTemplateExecutable;
    case kAccountNotification: return kTemplateNotification;
    case kAccountRoute: return kTemplateStaticRoute;
    case kAccountCatalog: return kTemplateCatalog;
    case kAccountListServer: return kTemplateListServer;
    case kAccountGroup: return kTemplateGroup;
    default: return kTemplateUser;
  }
}

// ---- The loaded list -------------------------------------------------------------------

bool LoadTemplateFile(const std::string& fileName) {
  TTemplateList added;
  if (!ReadTemplateFile(fileName, added)) return false;
  // The new list is made and published under the lock, so two appends
  // running at once both land.
  std::lock_guard<platform::Mutex> guard(ListLock());
  auto list = std::make_shared<TTemplateList>(*SharedList());
  list->insert(list->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  SharedList() = std::move(list);
  return true;
}

void LoadTemplateFiles(const std::string& files) { PublishList(BuildList(files)); }

std::shared_ptr<const TTemplateList> LoadedTemplates() {
  std::lock_guard<platform::Mutex> guard(ListLock());
  return SharedList();
}

void ClearTemplates() { PublishList(std::make_shared<const TTemplateList>()); }

bool FindTemplate(const std::string& name, TTemplateItem& out, const std::string& files, int32_t type,
                  bool matchType, bool skipLoad) {
  out.Name.clear();
  out.Data.clear();
  std::string wanted = name;
  TTemplateListPtr list;
  if (skipLoad) {
    list = LoadedTemplates();
  } else {
    std::string fileList = files;
    if (fileList.empty()) {
      std::string domain;
      const size_t bar = wanted.rfind('|');
      if (bar != std::string::npos) {
        domain = wanted.substr(bar + 1);
        wanted.resize(bar);
      }
      fileList = ServerTemplateFile() + ";";
      // The domain names a folder inside the configuration folder: a name
      // that is not a valid domain name or not one plain folder name (such
      // as "..\x") is not used, and only the server's file is read.
      if (!domain.empty() && IsValidDomainName(domain) && IsSafeDomainFolderName(domain))
        fileList += GetConfigDir() + domain + "\\" + kTemplateFileName;
    }
    list = BuildList(fileList);
    PublishList(list);
  }
  if (list->empty()) return false;
  const std::string lowered = LowerCase(wanted);
  for (const TTemplateItem& item : *list) {
    if (matchType && item.Type != type) continue;
    const bool match = wanted.empty() ? item.Default : LowerCase(item.Name) == lowered;
    if (match) {
      out = item;
      return true;
    }
  }
  return false;
}

// ---- Applying -------------------------------------------------------------------------

bool ApplyDomainTemplate(const std::string& text, std::span<uint8_t, kDomainSettingsSize> record,
                         const std::string& files, bool textIsData) {
  const std::string data = TemplateData(text, kTemplateDomain, files, textIsData);
  // InflateFromBase64 stops at the record's size, so template data from a
  // file never makes it inflate (or allocate) more than one record.
  if (!data.empty()) InflateFromBase64(data, record.data(), record.size());
  return true;
}

bool ApplyAccountTemplate(const std::string& text, std::span<uint8_t, kUserSettingsSize> record,
                          const std::string& files, bool textIsData) {
  const platform::RecordSpan rec(record);
  const std::string data =
      TemplateData(text, TemplateTypeOfAccount(TUserSettings::kType.Get(rec)), files, textIsData);
  if (data.empty()) return true;
  const platform::BytesField aliases{TUserSettings::kAliases.offset, TUserSettings::kAliases.Size()};
  const platform::RecordView saved = aliases.View(rec);
  const std::vector<uint8_t> keep(saved.begin(), saved.end());
  InflateFromBase64(data, record.data(), record.size());
  aliases.Set(rec, keep);
  if (TUserSettings::kType.Get(rec) == kAccountUser) {
    TUserSettings::User::kMailbox.Set(rec, "");
    TUserSettings::User::kMailboxPath.Set(rec, "");
    TUserSettings::User::kPassword.Set(rec, GenerateRandomPassword());  // cut to the field's 127
  }
  return true;
}

bool ApplyRemoteAccountTemplate(const std::string& text, std::span<uint8_t, kTemplateRemoteRecordSize> record,
                                const std::string& files, bool textIsData) {
  const std::string data = TemplateData(text, kTemplateRemoteAccount, files, textIsData);
  if (!data.empty()) InflateFromBase64(data, record.data(), record.size());
  return true;
}

bool ParseTemplateKind(std::string_view text, TTemplateKind& kind) {
  if (SameText(text, "domain")) {
    kind = TTemplateKind::Domain;
  } else if (SameText(text, "account")) {
    kind = TTemplateKind::Account;
  } else if (SameText(text, "remote")) {
    kind = TTemplateKind::Remote;
  } else {
    return false;
  }
  return true;
}

size_t TemplateRecordSize(TTemplateKind kind) {
  switch (kind) {
    case TTemplateKind::Domain: return kDomainSettingsSize;
    case TTemplateKind::Account: return kUserSettingsSize;
    case TTemplateKind::Remote: return kTemplateRemoteRecordSize;
  }
  return 0;
}

bool ApplyTemplateByKind(TTemplateKind kind, const std::string& name, std::span<uint8_t> record,
                         const std::string& files, bool textIsData) {
  if (record.size() != TemplateRecordSize(kind)) return false;
  switch (kind) {
    case TTemplateKind::Domain:
      return ApplyDomainTemplate(name, record.first<kDomainSettingsSize>(), files, textIsData);
    case TTemplateKind::Account:
      return ApplyAccountTemplate(name, record.first<kUserSettingsSize>(), files, textIsData);
    case TTemplateKind::Remote:
      return ApplyRemoteAccountTemplate(name, record.first<kTemplateRemoteRecordSize>(), files, textIsData);
  }
  return false;
}
