// The domain exports: the domain list, names and indexes, whole domain
// records, single settings of a record by identifier, the IP binding, and
// adding, renaming and deleting domains.
//
// The exports that change the list take global lock 0 around the list work
// and save the settings (settings.cfg and domains.cfg) after leaving it, so
// the save's own locks are taken in their order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MailboxFolders.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Record.h"

namespace {

constexpr size_t kMaxNameArgument = 255;
constexpr size_t kMaxDomainNameLength = 95;  // 96 characters and more are refused
constexpr size_t kMaxBindingLength = 255;


// A zero-terminated argument as a short string: cut to 255 characters.
std::string NameArgument(const char* text) {
  if (!text) return {};
  return std::string(text, strnlen(text, kMaxNameArgument));
}

bool IndexInList(int32_t index) { return index >= 0 && index < DomainCount(); }

std::string DomainFileOf(const std::string& domain, const char* file) {
  return GetConfigDir() + domain + "\\" + file;
}

// ---- Setting identifiers

enum class TKind : uint8_t {
  Text,        // short string: text; written trimmed, cut to capacity
  Byte,        // one byte: integer; written as the low byte
  Word,        // 16 bits: integer; written as the low 16 bits
  Int32,       // integer
  Bool,        // one byte: Boolean
  Bit,         // one bit of a byte: Boolean; written sets or clears the bit
  DateDays,    // day count: whole days (fraction dropped); written from an integer
  RecordText,  // the whole record in its text form
  IPBinding,   // the IP binding of the domain named by the last argument
  RulesFile,   // the rules file of the domain named by the last argument
};

struct TDomainIdentifier {
  int32_t id;
  TKind kind;
  size_t offset;
  size_t extra;  // capacity of a text, bit of a flag
};

using D = TDomainSettings;
constexpr TDomainIdentifier kDomainIdentifiers[] = {
    {0, TKind::Text, D::kFreeText.offset, D::kFreeText.capacity},
    {1, TKind::Byte, D::kDomainType.offset, 0},
    {3, TKind::Text, D::kDomainValue.offset, D::kDomainValue.capacity},
    {4, TKind::Text, D::kRedirectUsers.offset, D::kRedirectUsers.capacity},
    {5, TKind::Text, D::kRedirectAddress.offset, D::kRedirectAddress.capacity},
    {6, TKind::Byte, D::kUnknownAction.offset, 0},
    {7, TKind::Text, D::kForwardAddress.offset, D::kForwardAddress.capacity},
    {8, TKind::Bool, D::kSwitch897.offset, 0},
    {9, TKind::Word, D::kNumber62.offset, 0},
    {10, TKind::Bit, D::kFlagKind11.offset, D::kFlagKind11.bit},
    {11, TKind::Int32, D::kDiskQuota.offset, 0},
    {12, TKind::Int32, D::kUserQuota.offset, 0},
    {13, TKind::Int32, D::kNumber885.offset, 0},
    {14, TKind::Int32, D::kNumber889.offset, 0},
    {15, TKind::Int32, D::kMaxMessageSize.offset, 0},
    {16, TKind::Bool, D::kDisabled.offset, 0},
    {17, TKind::Bool, D::kAntispam.offset, 0},
    {18, TKind::Bool, D::kFlagKind5.offset, 0},
    {19, TKind::Bool, D::kFlagKind3.offset, 0},
    {20, TKind::Bool, D::kChallenge.offset, 0},
    {21, TKind::Bool, D::kExpires.offset, 0},
    {22, TKind::DateDays, D::kExpiryDate.offset, 0},
    {23, TKind::Bool, D::kSwitch907.offset, 0},
    {24, TKind::Int32, D::kNumber908.offset, 0},
    {25, TKind::Bool, D::kSwitch912.offset, 0},
    {32, TKind::RecordText, 0, kDomainSettingsSize},
    {33, TKind::Byte, D::kNumber875.offset, 0},
    {34, TKind::Bit, D::kFlagKind8.offset, D::kFlagKind8.bit},
    {35, TKind::Text, D::kText913.offset, D::kText913.capacity},
    {36, TKind::Text, D::kMailboxRoot.offset, D::kMailboxRoot.capacity},
    {37, TKind::IPBinding, 0, 0},
    {38, TKind::RulesFile, 0, 0},
    {39, TKind::Int32, D::kNumber1173.offset, 0},
    {40, TKind::Int32, D::kNumber1169.offset, 0},
    {41, TKind::Bit, D::kFlagKind10.offset, D::kFlagKind10.bit},
};

constexpr int32_t kMaxIdentifier = 41;

const TDomainIdentifier* FindIdentifier(int32_t id) {
  if (id < 0 || id > kMaxIdentifier) return nullptr;
  for (const TDomainIdentifier& d : kDomainIdentifiers)
    if (d.id == id) return &d;
  return nullptr;
}

// The domain named by the last argument of identifiers 37 and 38 must be a
// plain domain name: it becomes a folder name.
bool RulesDomainAcceptable(const std::string& domain) { return IsAcceptableNewDomainName(domain); }

int32_t GetIPBinding(const char* domainArg, void* buf, int32_t* len) {
  if (!domainArg) return kApiFailed;
  const int32_t index = IndexOfDomain(NameArgument(domainArg), true);
  if (index < 0) return kApiFailed;
  return WriteBufferString(GetDomainIPBinding(index), buf, len);
}

int32_t SetIPBinding(const char* domainArg, const void* data, int32_t len) {
  if (!domainArg) return 0;
  const int32_t index = IndexOfDomain(NameArgument(domainArg), true);
  if (index < 0) return 0;
  std::string text = ReadBufferString(data, len);
  if (text.size() > kMaxBindingLength) text.resize(kMaxBindingLength);
  // A 95-character name has no room for the binding flag.
  return SetDomainIPBinding(index, text, false) ? 0 : kApiFailed;
}

int32_t GetRules(const char* domainArg, void* buf, int32_t* len) {
  if (!domainArg) return kApiFailed;
  const std::string domain = NameArgument(domainArg);
  if (!RulesDomainAcceptable(domain)) return kApiFailed;
  bool ok = true;
  const std::string xml =
      NeighbourHooks().ConvertRulesToFilterXML(LoadFileToString(DomainFileOf(domain, "filter.dat")), 0, ok);
  if (!ok) return kApiFailed;
  return WriteBufferString(xml, buf, len);
}

int32_t SetRules(const char* domainArg, const void* data, int32_t len) {
  if (!domainArg) return 0;
  const std::string domain = NameArgument(domainArg);
  if (!RulesDomainAcceptable(domain)) return kApiFailed;
  bool ok = true;
  const std::string rules = NeighbourHooks().ConvertFilterXMLToRules(ReadBufferString(data, len), 0, ok);
  if (!ok) return kApiFailed;
  return SaveStringToFile(rules, DomainFileOf(domain, "filter.dat"), true) ? 0 : kApiFailed;
}

int32_t GetValue(const TDomainIdentifier& d, platform::RecordView rec, void* buf, int32_t* len,
                 const char* domainArg) {
  switch (d.kind) {
    case TKind::Text:
      return WriteBufferString(platform::ShortStringField{d.offset, d.extra}.Get(rec), buf, len);
    case TKind::Byte:
      return WriteBufferInteger(platform::ByteField{d.offset}.Get(rec), buf, len);
    case TKind::Word:
      return WriteBufferInteger(platform::UInt16Field{d.offset}.Get(rec), buf, len);
    case TKind::Int32:
      return WriteBufferInteger(platform::UInt32Field{d.offset}.Get(rec), buf, len);
    case TKind::Bool:
      return WriteBufferBoolean(platform::ByteField{d.offset}.Get(rec), buf, len);
    case TKind::Bit:
      return WriteBufferBoolean(platform::FlagField{d.offset, unsigned(d.extra)}.Get(rec) ? 1 : 0, buf, len);
    case TKind::DateDays: {
      const double days = std::trunc(platform::DoubleField{d.offset}.Get(rec));
      const int32_t whole = std::isfinite(days) && std::fabs(days) < 2147483648.0 ? int32_t(days) : 0;
      return WriteBufferInteger(uint32_t(whole), buf, len);
    }
    case TKind::RecordText: {
      std::string text;
      DeflateToBase64(rec.data(), kDomainSettingsSize, text);
      if (text.empty()) return kApiFailed;  // deflating failed (no memory)
      return WriteBufferString(text, buf, len);
    }
    case TKind::IPBinding:
      return GetIPBinding(domainArg, buf, len);
    case TKind::RulesFile:
      return GetRules(domainArg, buf, len);
  }
  return kApiFailed;
}

int32_t SetValue(const TDomainIdentifier& d, platform::RecordSpan rec, const void* data, int32_t len,
                 const char* domainArg) {
  switch (d.kind) {
    case TKind::Text:
      platform::ShortStringField{d.offset, d.extra}.Set(rec, ReadBufferString(data, len));
      return 0;
    case TKind::Byte:
      platform::ByteField{d.offset}.Set(rec, uint8_t(ReadBufferInteger(data, len)));
      return 0;
    case TKind::Word:
      platform::UInt16Field{d.offset}.Set(rec, uint16_t(ReadBufferInteger(data, len)));
      return 0;
    case TKind::Int32:
      platform::UInt32Field{d.offset}.Set(rec, ReadBufferInteger(data, len));
      return 0;
    case TKind::Bool:
      platform::ByteField{d.offset}.Set(rec, ReadBufferBoolean(data, len));
      return 0;
    case TKind::Bit:
      platform::FlagField{d.offset, unsigned(d.extra)}.Set(rec, ReadBufferBoolean(data, len) != 0);
      return 0;
    case TKind::DateDays:
      platform::DoubleField{d.offset}.Set(rec, double(int32_t(ReadBufferInteger(data, len))));
      return 0;
    case TKind::RecordText:
      InflateFromBase64(ReadBufferString(data, len), rec.data(), kDomainSettingsSize);
      return 0;
    case TKind::IPBinding:
      return SetIPBinding(domainArg, data, len);
    case TKind::RulesFile:
      return SetRules(domainArg, data, len);
  }
  return kApiFailed;
}

}  // namespace

extern "C" int32_t GetDomainCount(void) {
  return ExportGuard(kApiFailed, [] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    return DomainCount();
  });
}

extern "C" int32_t GetDomainList(void* buf, int32_t* len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!len) return kApiOutOfRange;
    std::string text;
    {
      TGlobalLockGuard configLock(0);
      const int32_t count = DomainCount();
      for (int32_t i = 0; i < count; ++i) {
        text += GetDomainNameByIndex(i);
        text += '\0';
      }
      text += '\0';
    }
    int32_t size = 0;
    if (!ApiLength(text.size(), size)) return kApiFailed;
    if (*len < size || !buf) {
      *len = size;
      return kApiOutOfRange;
    }
    return WriteBufferZeroFilled(text, buf, *len);
  });
}

extern "C" int32_t GetDomainName(int32_t index, void* buf, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (index < 0 || index >= DomainCount()) return kApiOutOfRange;
    return WriteBufferZeroFilled(GetDomainNameByIndex(index), buf, len);
  });
}

extern "C" int32_t GetDomainIndex(const char* domain) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    return FindDomainIndexByName(domain);
  });
}

extern "C" int32_t LoadDomain(int32_t index, void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!IndexInList(index) || len < kDomainRecordSize || !rec) return kApiOutOfRange;
    TDomainSettings domain;
    if (!LoadDomainByIndex(domain.bytes, index)) return kApiFailed;
    std::memcpy(rec, domain.bytes.data(), kDomainSettingsSize);
    return kDomainRecordSize;
  });
}

extern "C" int32_t SaveDomain(int32_t index, const void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!IndexInList(index) || len < kDomainRecordSize || !rec) return kApiOutOfRange;
    TDomainSettings domain;
    std::memcpy(domain.bytes.data(), rec, kDomainSettingsSize);
    if (!WriteDomainRecord(domain.bytes, index, false, "")) return kApiFailed;
    UpdateConfiguration();
    return 0;
  });
}

extern "C" int32_t AddDomain(const char* domain, const void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (len < kDomainRecordSize || !rec) return kApiOutOfRange;
    const std::string name = NameArgument(domain);
    if (name.size() > kMaxDomainNameLength || IsLocalDomain(name)) return kApiNameInUse;
    TDomainSettings record;
    std::memcpy(record.bytes.data(), rec, kDomainSettingsSize);
    // The name becomes a folder name below the configuration and mail
    // folders: ".", ".." and anything with a separator are refused.
    if (!IsAcceptableNewDomainName(name)) return kApiInvalidName;
    int32_t index = -1;
    {
      TGlobalLockGuard configLock(0);
      // A folder that already belongs to another domain (in any case) is
      // never shared.
      if (DomainOwningFolderOf(name, -1) >= 0) return kApiNameInUse;
      // A full list takes no more: the next load would cut the new entry
      // off again.
      if (DomainCount() >= kMaxDomainCount) return kApiFailed;
      AppendDomainToList(name, 1);
      index = DomainCount() - 1;
      AddDomainStorage(name);
    }
    SaveConfig();
    return WriteDomainRecord(record.bytes, index, true, "") ? 0 : kApiFailed;
  });
}

// Sets the binding of a domain under lock 0, then writes domains.cfg and
// touches settings.cfg. False when the binding was refused (nothing saved).
static bool ApplyBindingAndSave(int32_t index, const std::string& text, bool saveAnyway) {
  bool set = false;
  {
    TGlobalLockGuard configLock(0);
    set = SetDomainIPBinding(index, text, false);
  }
  if (set || saveAnyway) SaveConfigAndNotify(true, true);
  return set;
}

extern "C" int32_t RenameDomain(const char* oldName, const char* newName) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!oldName || !newName || oldName == newName) return kApiOutOfRange;
    const std::string from = NameArgument(oldName);
    const std::string to = NameArgument(newName);
    if (!IsValidDomainName(to)) return kApiNameInUse;
    // The new name becomes the folder name: it must be a usable, unused name.
    if (!IsAcceptableNewDomainName(to) || to.size() > kMaxDomainNameLength || IsLocalDomain(to))
      return kApiNameInUse;
    const int32_t index = IndexOfDomain(from, true);
    if (index < 0) return kApiFailed;
    if (DomainOwningFolderOf(to, index) >= 0) return kApiNameInUse;
    // A literal or a mapped host name stands for its domain: the folders to
    // move are the domain's own.
    std::string old = from;
    const std::string entry = GetDomainNameByIndex(index);
    if (LowerCase(old) != entry) old = entry;
    const std::string binding = GetDomainIPBinding(index);
    // A 95-character name has no room for the binding flag.
    if (!binding.empty() && to.size() >= kMaxDomainNameLength) return kApiNameInUse;
    bool renamed = false;
    {
      TGlobalLockGuard configLock(0);
      // The domain's folders move to the new name's mail folder: it may hold
      // no other account's folder, nor lie in one. The mailbox folder claim
      // is held from that check until the accounts' folders are rewritten,
      // so no add or move of another process gets in between.
      TMailboxFolderClaim claim;
      if (!claim.ok()) return kApiFailed;
      if (!IsClaimedDomainMailFolderFree(claim, to)) return kApiNameInUse;
      try {
        renamed = RenameDomainData(old, to);
      } catch (...) {
        renamed = false;
      }
    }
    // The list entry and the folders have moved in any case: the binding is
    // written into the renamed folder and the list saved.
    ApplyBindingAndSave(index, binding, true);
    return renamed ? 0 : kApiFailed;
  });
}

extern "C" int32_t DeleteDomain(int32_t index) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!IndexInList(index)) return kApiOutOfRange;
    const std::string name = GetDomainNameByIndex(index);
    const std::string mail = ServerSettings().Get(kSettingsMailDir);
    // Only a name that stays one folder below the mail folder is deleted there.
    if (!name.empty() && !mail.empty() && IsSafeDomainFolderName(name)) DeleteDirTree(mail + name, "", true, false);
    bool ok = true;
    {
      TGlobalLockGuard configLock(0);
      try {
        DeleteDomainData(index, "");
        ok = RemoveDomainFromList(index);
      } catch (...) {
        ok = false;
      }
    }
    if (ok) ok = SaveConfig() == 0;
    return ok ? 0 : kApiFailed;
  });
}

extern "C" int32_t GetDomainSetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len,
                                    const char* domain) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (reclen < kDomainRecordSize || !rec) return kApiOutOfRange;
    const TDomainIdentifier* d = FindIdentifier(id);
    if (!d) return kApiFailed;
    if (!len) return kApiOutOfRange;
    return GetValue(*d, platform::RecordView(static_cast<const uint8_t*>(rec), kDomainSettingsSize), buf, len,
                    domain);
  });
}

extern "C" int32_t SetDomainSetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len,
                                    const char* domain) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (reclen < kDomainRecordSize || !rec) return kApiOutOfRange;
    const TDomainIdentifier* d = FindIdentifier(id);
    if (!d) return kApiFailed;
    if (!data) len = 0;  // no buffer: an empty value
    return SetValue(*d, platform::RecordSpan(static_cast<uint8_t*>(rec), kDomainSettingsSize), data, len, domain);
  });
}

extern "C" int32_t GetDomainIP(int32_t index, void* buf, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!IndexInList(index)) return kApiOutOfRange;
    return WriteBufferZeroFilled(GetDomainIPBinding(index), buf, len);
  });
}

extern "C" int32_t SetDomainIP(int32_t index, const void* data, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!IndexInList(index)) return kApiOutOfRange;
    std::string text;
    if (data && len > 0) text.assign(static_cast<const char*>(data), size_t(len));
    if (text.size() > kMaxBindingLength) text.resize(kMaxBindingLength);
    // A 95-character name has no room for the binding flag.
    return ApplyBindingAndSave(index, text, false) ? 0 : kApiFailed;
  });
}

// The identifiers with the kind of the value their getter hands out: texts,
// the record text, the binding and the rules as text; the expiry date as
// whole days, an integer like the rest.
std::vector<TAPIIdentifier> DomainIdentifiers() {
  std::vector<TAPIIdentifier> ids;
  ids.reserve(std::size(kDomainIdentifiers));
  for (const TDomainIdentifier& d : kDomainIdentifiers) {
    const bool text = d.kind == TKind::Text || d.kind == TKind::RecordText || d.kind == TKind::IPBinding ||
                      d.kind == TKind::RulesFile;
    ids.push_back({d.id, text ? TAPIVariableKind::String : TAPIVariableKind::Integer});
  }
  return ids;
}
