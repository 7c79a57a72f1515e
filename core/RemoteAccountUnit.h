// The remote-account store: the mailboxes on other servers that the
// collection service fetches from, kept as 1828-byte records in
// <config>remote.cfg (record number = index, each record scrambled on its
// own from its first byte, no header), with their side files.
//
// Side files of an account are named from its base B (offset 1312, relative
// to the configuration folder unless absolute): B, B.hdr, B.dom, B.rt and
// B.rules.dat. A base that does not resolve inside the configuration folder
// is never used: no side file of it is read, written or deleted.
//
// Locks: writes and deletes hold global lock 0; reads take none. After a
// write or delete the POP3 host is told to reload (message 1280, 0, 0);
// the message is dropped when that host is not running.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Record.h"

constexpr size_t kRemoteAccountSize = 1828;
constexpr size_t kRemoteScheduleSize = 284;

// One remote account, 1828 bytes, little-endian, packed. The comment after
// each field gives its remote-account setting identifier.
struct TRASettings {
  std::array<uint8_t, kRemoteAccountSize> bytes{};

  static constexpr platform::ShortStringField kAccountText{0, 63};      // 224; first ";"-item names side files
  static constexpr platform::ShortStringField kText64{64, 191};         // 225
  static constexpr platform::BytesField kSchedule{256, kRemoteScheduleSize};  // 246, a TSchedule image
  static constexpr platform::ShortStringField kText540{540, 255};       // 226
  static constexpr platform::ShortStringField kText796{796, 127};       // 227
  static constexpr platform::BoolField kSwitch924{924};                 // 228
  static constexpr platform::ShortStringField kText925{925, 63};        // 229
  static constexpr platform::ShortStringField kText989{989, 60};        // 230
  static constexpr platform::BoolField kSwitch1050{1050};               // 245
  static constexpr platform::BoolField kSwitch1051{1051};               // 231
  static constexpr platform::BoolField kSwitch1052{1052};               // 232
  static constexpr platform::BoolField kSwitch1053{1053};               // 233
  static constexpr platform::ShortStringField kText1054{1054, 127};     // 234
  static constexpr platform::ShortStringField kDomain{1182, 63};        // 235, the local domain
  static constexpr platform::BytesField kUnused1246{1246, 21};          // kept as it is
  static constexpr platform::BoolField kInvertedSwitch1267{1267};       // 549, read and written negated
  static constexpr platform::BoolField kSwitch1268{1268};               // 249
  static constexpr platform::ByteField kNumber1269{1269};               // 247
  static constexpr platform::BoolField kSwitch1270{1270};               // 236
  static constexpr platform::BoolField kSwitch1271{1271};               // 237
  static constexpr platform::BoolField kSwitch1272{1272};               // 238
  static constexpr platform::BoolField kSwitch1273{1273};               // 239
  static constexpr platform::UInt16Field kNumber1274{1274};             // 240
  static constexpr platform::UInt16Field kNumber1276{1276};             // 241
  static constexpr platform::BytesField kUnused1278{1278, 32};          // kept as it is
  static constexpr platform::BoolField kSwitch1310{1310};               // 242
  static constexpr platform::BoolField kSwitch1311{1311};               // 243
  static constexpr platform::ShortStringField kSideFileBase{1312, 255};  // 244
  static constexpr platform::BytesField kUnused1568{1568, 260};         // kept as it is
};
static_assert(sizeof(TRASettings) == kRemoteAccountSize);
static_assert(platform::Contiguous<
              TRASettings::kAccountText, TRASettings::kText64, TRASettings::kSchedule, TRASettings::kText540,
              TRASettings::kText796, TRASettings::kSwitch924, TRASettings::kText925, TRASettings::kText989,
              TRASettings::kSwitch1050, TRASettings::kSwitch1051, TRASettings::kSwitch1052,
              TRASettings::kSwitch1053, TRASettings::kText1054, TRASettings::kDomain, TRASettings::kUnused1246,
              TRASettings::kInvertedSwitch1267, TRASettings::kSwitch1268, TRASettings::kNumber1269,
              TRASettings::kSwitch1270, TRASettings::kSwitch1271, TRASettings::kSwitch1272,
              TRASettings::kSwitch1273, TRASettings::kNumber1274, TRASettings::kNumber1276,
              TRASettings::kUnused1278, TRASettings::kSwitch1310, TRASettings::kSwitch1311,
              TRASettings::kSideFileBase, TRASettings::kUnused1568>());
static_assert(platform::EndOf(TRASettings::kUnused1568) == kRemoteAccountSize);
static_assert(TRASettings::kAccountText.offset == 0 && TRASettings::kText64.offset == 64 &&
              TRASettings::kSchedule.offset == 256 && TRASettings::kText540.offset == 540 &&
              TRASettings::kText796.offset == 796 && TRASettings::kSwitch924.offset == 924 &&
              TRASettings::kText925.offset == 925 && TRASettings::kText989.offset == 989 &&
              TRASettings::kSwitch1050.offset == 1050 && TRASettings::kSwitch1051.offset == 1051 &&
              TRASettings::kSwitch1052.offset == 1052 && TRASettings::kSwitch1053.offset == 1053 &&
              TRASettings::kText1054.offset == 1054 && TRASettings::kDomain.offset == 1182 &&
              TRASettings::kUnused1246.offset == 1246 && TRASettings::kInvertedSwitch1267.offset == 1267 &&
              TRASettings::kSwitch1268.offset == 1268 && TRASettings::kNumber1269.offset == 1269 &&
              TRASettings::kSwitch1270.offset == 1270 && TRASettings::kSwitch1271.offset == 1271 &&
              TRASettings::kSwitch1272.offset == 1272 && TRASettings::kSwitch1273.offset == 1273 &&
              TRASettings::kNumber1274.offset == 1274 && TRASettings::kNumber1276.offset == 1276 &&
              TRASettings::kUnused1278.offset == 1278 && TRASettings::kSwitch1310.offset == 1310 &&
              TRASettings::kSwitch1311.offset == 1311 && TRASettings::kSideFileBase.offset == 1312 &&
              TRASettings::kUnused1568.offset == 1568);

using TRARecordSpan = std::span<uint8_t, kRemoteAccountSize>;
using TRARecordView = std::span<const uint8_t, kRemoteAccountSize>;

constexpr const char* kRemoteAccountFileName = "remote.cfg";
// The suffixes of the side files, in the order a delete removes them.
constexpr const char* kRemoteSideFileSuffixes[] = {"", ".hdr", ".dom", ".rt", ".rules.dat"};
constexpr const char* kRemoteRulesSuffix = ".rules.dat";

// <configuration folder>remote.cfg.
std::string RemoteAccountFileName();

// Whole records in remote.cfg; 0 when it is missing or cannot be opened.
int32_t RemoteAccountCount();

// The record count when index is below it (the record is read and
// unscrambled into rec); 0, rec untouched, for any other index (negative
// ones included) or when remote.cfg cannot be opened. Takes no lock.
int32_t ReadRemoteAccount(TRARecordSpan rec, int32_t index);

// Stores rec at index (-1: appended) under lock 0, then tells the POP3 host
// to reload (whatever the result). False, remote.cfg unchanged, for an index
// below -1 or above the record count, and on a write error.
bool WriteRemoteAccount(TRARecordView rec, int32_t index);
// WriteRemoteAccount's append (-1) that also gives the index the record was
// written at (-1 when nothing was written): the caller never has to guess
// it from a later count another writer may have changed.
bool AppendRemoteAccount(TRARecordView rec, int32_t& index);

// Rewrites remote.cfg without record index (lock 0): the other records go
// to a new unique file in the configuration folder, which then replaces
// remote.cfg (or, when no record is left, remote.cfg is removed). Only then
// are the side files of the removed record deleted. An index that is no
// record keeps every record and still answers true. False, remote.cfg as it
// was, when it is missing or cannot be read or replaced. Tells the POP3
// host to reload.
bool DeleteRemoteAccount(int32_t index);

// The side-file base as a full path: false (out empty) when base is empty
// or does not lie inside the configuration folder.
bool ResolveRemoteAccountBase(const std::string& base, std::string& out);

// Ensures rec has a side-file base: an empty field gets a new one,
// <domain>\remote.<item>.<hex>.dat (an empty file created with O_EXCL, never
// one another record of remote.cfg names), stored relative to the
// configuration folder. out := the resolved base. False (rec unchanged for
// a new base) when the stored base lies outside the configuration folder,
// the domain is not a plain folder name, or no file could be created.
bool EnsureRemoteAccountBase(TRARecordSpan rec, std::string& out);

// Tests: replaces the maker of new base files (MakeRemoteAccountTempName's
// contract); nullptr puts it back.
using TRemoteBaseMaker = bool (*)(const std::string& folder, const std::string& name, std::string& out);
void SetRemoteAccountBaseMakerForTest(TRemoteBaseMaker maker);

// Deletes the side files of a resolved base (missing ones are ignored).
void DeleteRemoteAccountSideFiles(const std::string& resolvedBase);
