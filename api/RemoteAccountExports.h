// The remote-account exports' setting identifiers: one row per identifier
// of GetRASetting and SetRASetting, for the units that name them (the
// constants file, the automation objects).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/RemoteAccountUnit.h"

// The record size as the exports' int32_t length.
inline constexpr int32_t kRemoteAccountRecordSize = int32_t(kRemoteAccountSize);

enum class TRASettingKind : uint8_t {
  Text,         // short string: text; written trimmed, cut to the capacity
  Bool,         // one byte: Boolean
  InvertedBool,  // one byte stored negated: reads and writes its negation
  Byte,         // one byte: integer; written as the low byte
  Word,         // 16 bits: integer; written as the low 16 bits
  Schedule,     // the raw 284-byte schedule block
  RecordText,   // the whole record in its text form
  RulesFile,    // the account's rules side file, as filter XML
};

struct TRASettingId {
  int32_t id;
  const char* name;  // CamelCase property name without the "ra_" prefix
  uint8_t valueKind;  // kind of the constants file: 0 integer, 1 date, 2 string
  TRASettingKind kind;
  size_t offset;    // of the field in TRASettings
  size_t capacity;  // Text: the field's capacity
};

// Every identifier, in ascending order.
std::span<const TRASettingId> RemoteAccountSettingIds();
// The row of an identifier; nullptr when it is not defined.
const TRASettingId* FindRemoteAccountSettingId(int32_t id);

// AddRA's internal form: the same checks and results (0, -3, -1, -5), and
// index := the position the record was appended at (-1 when not written).
int32_t AddRemoteAccountRecord(const void* rec, int32_t len, int32_t& index);
