// The layout of the server settings record as one table of data: every byte
// range of the 31632-byte TServerSettings image, in offset order, with the
// configuration identifier that reaches it, its value in the built-in image
// and the defaulting rule applied at each load.
//
// The rows tile the record: each starts where the one before ends, the
// first at 0 and the last ending at kServerSettingsSize. Stretches that the
// system neither reads nor writes are rows of kind Reserved, so that a walk
// over the table accounts for every byte.
//
// GetConfigSetting / SetConfigSetting find a field with
// FindSettingsFieldById (a direct index, no search).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

enum class TSettingsKind : uint8_t {
  String,             // length byte + capacity characters
  Boolean,            // one byte, 0 false, non-zero true
  InvertedBoolean,    // stored as Boolean; the interface shows it XOR 1
  Byte,               // unsigned 8-bit
  Char,               // one character
  Word,               // unsigned 16-bit, little-endian
  Int32,              // signed 32-bit, little-endian
  Schedule,           // a 284-byte TSchedule value
  Double,             // 8-byte day count
  LegacyDomainTable,  // the domain-name table of an older record form
  Reserved,           // bytes kept as they are, never interpreted
};

enum class TSettingsAccess : uint8_t {
  None,       // no configuration identifier reaches the field
  ReadWrite,  // a regular identifier: get and set move the field as its kind says
  GetOnly,    // get reads the field as its kind says; set has no case
  Special,    // the identifier computes its value (126, 364, 497); the row
              // names the field it touches, the dispatcher gives the meaning
};

struct TSettingsField {
  int32_t offset;  // byte offset in the record and in settings.cfg
  TSettingsKind kind;
  int32_t size;      // bytes the field takes in the record
  int32_t capacity;  // strings: the maximum length; every other kind: size
  int32_t id;        // configuration identifier, or -1 when none
  TSettingsAccess access;
  int64_t initialNumber;     // value in the built-in image (numeric kinds)
  const char* initialText;   // strings: text in the built-in image (nullptr = empty)
  const char* defaultRule;   // the load-time defaulting rule as text (nullptr = none)

  constexpr bool Inverted() const { return kind == TSettingsKind::InvertedBoolean; }
  constexpr bool HasId() const { return id >= 0; }
  constexpr int32_t End() const { return offset + size; }
};

// The largest configuration identifier that names a field (4098).
constexpr int kMaxSettingsFieldId = 4098;
// Rows of the table and distinct identifiers in it.
constexpr size_t kSettingsFieldRows = 502;
constexpr size_t kSettingsFieldIds = 444;

// Every row, in offset order. The storage is static and lives for the
// whole process.
std::span<const TSettingsField> SettingsFields();

// The row reached by configuration identifier id, or nullptr when no row
// names it (computed identifiers such as 170 or 4097 have no row). Identifier
// 126 touches two bytes (3629 and 3900): both rows carry it with access
// Special; this returns the first (3629).
const TSettingsField* FindSettingsFieldById(int id);

// The row that starts at byte offset, or nullptr when none starts there.
const TSettingsField* FindSettingsFieldByOffset(int32_t offset);
