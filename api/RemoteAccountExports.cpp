// The remote-account exports: the number of records of remote.cfg, whole
// records by index, appending, replacing and deleting them, and single
// settings of a record held by the caller, by identifier.
//
// The store itself (core/RemoteAccountUnit) takes global lock 0 for writes
// and deletes and tells the collection service to reload.
#include "api/RemoteAccountExports.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "api/apishared.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/RemoteAccountUnit.h"
#include "foundation/FileUnit.h"
#include "platform/Record.h"

namespace {

// Mode of the rules conversions for a remote account's rules.
constexpr int kRemoteRulesMode = 1;

constexpr uint8_t kInteger = 0;
constexpr uint8_t kString = 2;

using RA = TRASettings;
using RAKind = TRASettingKind;
constexpr TRASettingId kRemoteAccountIdentifiers[] = {
    {224, "Account", kString, RAKind::Text, RA::kAccountText.offset, RA::kAccountText.capacity},
    {225, "Text225", kString, RAKind::Text, RA::kText64.offset, RA::kText64.capacity},
    {226, "Text226", kString, RAKind::Text, RA::kText540.offset, RA::kText540.capacity},
    {227, "Text227", kString, RAKind::Text, RA::kText796.offset, RA::kText796.capacity},
    {228, "Switch228", kInteger, RAKind::Bool, RA::kSwitch924.offset, 0},
    {229, "Text229", kString, RAKind::Text, RA::kText925.offset, RA::kText925.capacity},
    {230, "Text230", kString, RAKind::Text, RA::kText989.offset, RA::kText989.capacity},
    {231, "Switch231", kInteger, RAKind::Bool, RA::kSwitch1051.offset, 0},
    {232, "Switch232", kInteger, RAKind::Bool, RA::kSwitch1052.offset, 0},
    {233, "Switch233", kInteger, RAKind::Bool, RA::kSwitch1053.offset, 0},
    {234, "Text234", kString, RAKind::Text, RA::kText1054.offset, RA::kText1054.capacity},
    {235, "Domain", kString, RAKind::Text, RA::kDomain.offset, RA::kDomain.capacity},
    {236, "Switch236", kInteger, RAKind::Bool, RA::kSwitch1270.offset, 0},
    {237, "Switch237", kInteger, RAKind::Bool, RA::kSwitch1271.offset, 0},
    {238, "Switch238", kInteger, RAKind::Bool, RA::kSwitch1272.offset, 0},
    {239, "Switch239", kInteger, RAKind::Bool, RA::kSwitch1273.offset, 0},
    {240, "Number240", kInteger, RAKind::Word, RA::kNumber1274.offset, 0},
    {241, "Number241", kInteger, RAKind::Word, RA::kNumber1276.offset, 0},
    {242, "Switch242", kInteger, RAKind::Bool, RA::kSwitch1310.offset, 0},
    {243, "Switch243", kInteger, RAKind::Bool, RA::kSwitch1311.offset, 0},
    {244, "SideFileBase", kString, RAKind::Text, RA::kSideFileBase.offset, RA::kSideFileBase.capacity},
    {245, "Switch245", kInteger, RAKind::Bool, RA::kSwitch1050.offset, 0},
    {246, "Schedule", kInteger, RAKind::Schedule, RA::kSchedule.offset, 0},
    {247, "Number247", kInteger, RAKind::Byte, RA::kNumber1269.offset, 0},
    {248, "Backup", kString, RAKind::RecordText, 0, 0},
    {249, "Switch249", kInteger, RAKind::Bool, RA::kSwitch1268.offset, 0},
    {250, "Rules", kString, RAKind::RulesFile, 0, 0},
    {549, "Switch549", kInteger, RAKind::InvertedBool, RA::kInvertedSwitch1267.offset, 0},
};

// Standard Base64: a multiple of four characters of the alphabet, with at
// most two "=" at the end.
bool IsBase64Text(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pads = 0;
  for (char c : text) {
    if (c == '=') {
      if (++pads > 2) return false;
      continue;
    }
    if (pads) return false;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/';
    if (!alphabet) return false;
  }
  return true;
}

int32_t GetRules(platform::RecordView rec, void* buf, int32_t* len) {
  const std::string stored = RA::kSideFileBase.Get(rec);
  std::string text;
  if (!stored.empty()) {
    std::string base;
    if (!ResolveRemoteAccountBase(stored, base)) return kApiFailed;
    text = LoadFileToString(base + kRemoteRulesSuffix);
  }
  bool ok = true;
  const std::string xml = NeighbourHooks().ConvertRulesToFilterXML(text, kRemoteRulesMode, ok);
  if (!ok) return kApiFailed;
  return WriteBufferString(xml, buf, len);
}

int32_t SetRules(TRARecordSpan rec, const void* data, int32_t len) {
  // The base comes first: a base just made stays in the caller's record
  // even when the rules cannot be converted.
  std::string base;
  if (!EnsureRemoteAccountBase(rec, base)) return kApiFailed;
  bool ok = true;
  const std::string rules =
      NeighbourHooks().ConvertFilterXMLToRules(ReadBufferString(data, len), kRemoteRulesMode, ok);
  if (!ok) return kApiFailed;
  return SaveStringToFile(rules, base + kRemoteRulesSuffix, true) ? 0 : kApiFailed;
}

int32_t GetValue(const TRASettingId& d, platform::RecordView rec, void* buf, int32_t* len) {
  switch (d.kind) {
    case RAKind::Text:
      return WriteBufferString(platform::ShortStringField{d.offset, d.capacity}.Get(rec), buf, len);
    case RAKind::Bool:
      return WriteBufferBoolean(platform::ByteField{d.offset}.Get(rec), buf, len);
    case RAKind::InvertedBool:
      return WriteBufferBoolean(platform::ByteField{d.offset}.Get(rec) ? 0 : 1, buf, len);
    case RAKind::Byte:
      return WriteBufferInteger(platform::ByteField{d.offset}.Get(rec), buf, len);
    case RAKind::Word:
      return WriteBufferInteger(platform::UInt16Field{d.offset}.Get(rec), buf, len);
    case RAKind::Schedule: {
      const platform::RecordView block = RA::kSchedule.View(rec);
      return WriteBufferString(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), buf,
                               len);
    }
    case RAKind::RecordText: {
      std::string text;
      DeflateToBase64(rec.data(), kRemoteAccountSize, text);
      if (text.empty()) return kApiFailed;  // deflating failed (no memory)
      return WriteBufferString(text, buf, len);
    }
    case RAKind::RulesFile:
      return GetRules(rec, buf, len);
  }
  return kApiFailed;
}

int32_t SetValue(const TRASettingId& d, TRARecordSpan rec, const void* data, int32_t len) {
  switch (d.kind) {
    case RAKind::Text:
      platform::ShortStringField{d.offset, d.capacity}.Set(rec, ReadBufferString(data, len));
      return 0;
    case RAKind::Bool:
      platform::ByteField{d.offset}.Set(rec, ReadBufferBoolean(data, len));
      return 0;
    case RAKind::InvertedBool:
      platform::ByteField{d.offset}.Set(rec, ReadBufferBoolean(data, len) ? 0 : 1);
      return 0;
    case RAKind::Byte:
      platform::ByteField{d.offset}.Set(rec, uint8_t(ReadBufferInteger(data, len)));
      return 0;
    case RAKind::Word:
      platform::UInt16Field{d.offset}.Set(rec, uint16_t(ReadBufferInteger(data, len)));
      return 0;
    case RAKind::Schedule: {
      // Only the bytes given change; the rest of the block stays.
      const platform::RecordSpan block = RA::kSchedule.Span(rec);
      const size_t n = std::min(size_t(std::max(len, 0)), block.size());
      if (n) std::memcpy(block.data(), data, n);
      return 0;
    }
    case RAKind::RecordText: {
      const std::string text = ReadBufferString(data, len);
      if (!IsBase64Text(text)) return kApiFailed;
      // Inflating stops at the record's size, whatever the text expands to.
      InflateFromBase64(text, rec.data(), kRemoteAccountSize);
      return 0;
    }
    case RAKind::RulesFile:
      return SetRules(rec, data, len);
  }
  return kApiFailed;
}

bool ValidRecordArgument(const void* rec, int32_t len) { return rec && len >= kRemoteAccountRecordSize; }

}  // namespace

std::span<const TRASettingId> RemoteAccountSettingIds() { return kRemoteAccountIdentifiers; }

const TRASettingId* FindRemoteAccountSettingId(int32_t id) {
  for (const TRASettingId& d : kRemoteAccountIdentifiers)
    if (d.id == id) return &d;
  return nullptr;
}

extern "C" int32_t GetRACount(void) {
  return ExportGuard(kApiFailed, [] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    return RemoteAccountCount();
  });
}

extern "C" int32_t LoadRA(int32_t index, void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!ValidRecordArgument(rec, len)) return kApiOutOfRange;
    TRASettings account;
    if (ReadRemoteAccount(account.bytes, index) == 0) return kApiFailed;
    std::memcpy(rec, account.bytes.data(), kRemoteAccountSize);
    return kRemoteAccountRecordSize;
  });
}

extern "C" int32_t SaveRA(int32_t index, const void* rec, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!ValidRecordArgument(rec, len)) return kApiOutOfRange;
    TRASettings account;
    std::memcpy(account.bytes.data(), rec, kRemoteAccountSize);
    return WriteRemoteAccount(account.bytes, index) ? 0 : kApiFailed;
  });
}

int32_t AddRemoteAccountRecord(const void* rec, int32_t len, int32_t& index) {
  index = -1;
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!ValidRecordArgument(rec, len)) return kApiOutOfRange;
    TRASettings account;
    std::memcpy(account.bytes.data(), rec, kRemoteAccountSize);
    return AppendRemoteAccount(account.bytes, index) ? 0 : kApiFailed;
  });
}

extern "C" int32_t AddRA(const void* rec, int32_t len) {
  int32_t index = -1;
  return AddRemoteAccountRecord(rec, len, index);
}

extern "C" int32_t DeleteRA(int32_t index) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    return DeleteRemoteAccount(index) ? 0 : kApiFailed;
  });
}

extern "C" int32_t GetRASetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!ValidRecordArgument(rec, reclen)) return kApiOutOfRange;
    const TRASettingId* d = FindRemoteAccountSettingId(id);
    if (!d) return kApiFailed;
    if (!len) return kApiOutOfRange;
    return GetValue(*d, platform::RecordView(static_cast<const uint8_t*>(rec), kRemoteAccountSize), buf, len);
  });
}

extern "C" int32_t SetRASetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    if (!ValidRecordArgument(rec, reclen)) return kApiOutOfRange;
    const TRASettingId* d = FindRemoteAccountSettingId(id);
    if (!d) return kApiFailed;
    if (!data) len = 0;  // no buffer: an empty value
    return SetValue(*d, TRARecordSpan(static_cast<uint8_t*>(rec), kRemoteAccountSize), data, len);
  });
}
