// The account exports' shared part: the account setting identifiers that
// GetUserSetting and SetUserSetting read and write on a record held by the
// caller (api/apiusersettings.cpp).
//
// The identifiers are one table of data. Plain identifiers move one field
// (a string, a byte, a word, a 32-bit integer, a Boolean byte, one bit or a
// group of bits of a byte); the others each have a small read and write
// function. The same table gives the names of the constants file
// (<build>/lib/api/c/apiconst.h, written by api/gen/apiconstgen.cpp), so
// names and identifiers cannot drift apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/AccountRecord.h"

// How an identifier reaches the record.
enum class TUserIdKind : uint8_t {
  Text,     // short string: delivered as text; written trimmed, cut to the capacity
  Byte,     // unsigned 8-bit integer; written as the low byte
  Word,     // unsigned 16-bit integer; written as the low 16 bits
  Int32,    // 32-bit integer
  Bool,     // one byte delivered as it is; written as ReadBufferBoolean gives it
  Bit,      // one bit (mask) of a byte, as a Boolean byte; inverted: true = clear
  Bits,     // a group of bits (mask) of a byte, shifted down to bit 0
  Special,  // its own functions
};

// The value's kind in the constants file, as the property table reads it.
enum class TUserValueKind : uint8_t { Integer = 0, Date = 1, String = 2 };

// Account types an identifier applies to: bit n = account type n.
constexpr uint8_t AccountTypeBit(uint8_t type) { return uint8_t(1u << type); }

// The functions of a special identifier. extra is the zero-terminated
// domain name argument or nullptr. A missing setter means read only.
using TUserSettingGetter = int32_t (*)(TAccountRecordView rec, const char* extra, void* buf, int32_t* len);
using TUserSettingSetter = int32_t (*)(TAccountRecordSpan rec, const char* extra, const void* data, int32_t len);

struct TUserSettingId {
  int32_t id;
  const char* name;      // CamelCase property name without the type prefix
  TUserValueKind value;  // kind of the constants file
  uint8_t types;         // AccountTypeBit of every type it applies to
  TUserIdKind kind;
  uint16_t offset;       // plain kinds: the field's byte
  uint16_t width;        // Text: the capacity; Byte 1, Word 2, Int32 4; Bool, Bit, Bits 1
  uint8_t mask;          // Bit and Bits: the bits of the byte
  bool inverted;         // Bit: reads true when the bit is clear
  TUserSettingGetter get;  // Special only
  TUserSettingSetter set;  // Special only; nullptr = no write case

  constexpr bool Writable() const { return kind != TUserIdKind::Special || set != nullptr; }
};

// Every identifier, in ascending order: 170 can be read, 158 written.
std::span<const TUserSettingId> UserSettingIds();
// The row of an identifier, nullptr when it has none.
const TUserSettingId* FindUserSettingId(int32_t id);

// The prefixes of the property names by account type 0 to 7 (the constants
// file spells them in upper case, "U_"...; the property table lower-cases).
constexpr const char* kAccountPropertyPrefixes[kAccountTypeCount] = {"U_", "M_", "E_", "N_",
                                                                     "R_", "T_", "L_", "G_"};

// The bodies of GetUserSetting and SetUserSetting on a whole record, for the
// library's own units (automation objects, account queries). Results as
// the exports answer them (the length written, 0, -1 or -3); they do not
// check the initialised state. A refused write leaves the record as it was.
int32_t GetUserSettingOnRecord(TAccountRecordView rec, int32_t id, void* buf, int32_t* len, const char* extra);
int32_t SetUserSettingOnRecord(TAccountRecordSpan rec, int32_t id, const void* data, int32_t len,
                               const char* extra);

// The enumeration of an APIInitUsersQuery handle as its current account
// stands: the record number last read (-1 before the first) and the
// enumerator's domain name. False for a handle that names no open
// enumeration.
bool GetUserEnumPosition(int32_t handle, int32_t& index, std::string& domain);
