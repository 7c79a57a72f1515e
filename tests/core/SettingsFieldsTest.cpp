// The settings field table: it must describe every byte of the record once,
// reach each identifier once, and agree with the field kinds it names.
#include "core/SettingsFields.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/StructureUnit.h"

namespace {

// Rows have to stand in ascending offset order: each one must start where the row before it ended,
// and the first must start at 0. Together with the total, this lets code that walks the table
// reach each byte of the image once.
TEST(SettingsFieldsTest, RowsTileTheRecordExactly) {
  auto rows = SettingsFields();
  ASSERT_EQ(rows.size(), kSettingsFieldRows);
  int32_t end = 0;
  for (const TSettingsField& f : rows) {
    EXPECT_EQ(f.offset, end) << "gap or overlap before offset " << f.offset;
    // A row of size 0 would slip through the offset comparison, because end would not move, so the
    // size gets its own check.
    EXPECT_GT(f.size, 0) << "at " << f.offset;
    end = f.offset + f.size;
  }
  EXPECT_EQ(end, int32_t(kServerSettingsSize));
}

// The bytes at 3629 and 3900 share identifier 126. The map counts distinct identifiers, so those
// two rows add only one to the total compared with kSettingsFieldIds.
TEST(SettingsFieldsTest, EachIdentifierNamesOneRowExceptTheTwoBytesOf126) {
  std::map<int, int> uses;
  for (const TSettingsField& f : SettingsFields())
    if (f.HasId()) ++uses[f.id];
  EXPECT_EQ(uses.size(), kSettingsFieldIds);
  for (const auto& [id, n] : uses) EXPECT_EQ(n, id == 126 ? 2 : 1) << "identifier " << id;
}

TEST(SettingsFieldsTest, KindsHaveTheirWidths) {
  for (const TSettingsField& f : SettingsFields()) {
    SCOPED_TRACE(f.offset);
    switch (f.kind) {
      case TSettingsKind::String:
        EXPECT_GE(f.capacity, 1);
        EXPECT_LE(f.capacity, 255);
        // A string row holds one length byte plus its characters. The field at 1477 has capacity
        // 31 and so takes 32 bytes, which puts the next string at 1509. The single length byte is
        // also why the capacity stops at 255.
        EXPECT_EQ(f.size, f.capacity + 1);
        break;
      case TSettingsKind::Boolean:
      case TSettingsKind::InvertedBoolean:
      case TSettingsKind::Byte:
      case TSettingsKind::Char:
        EXPECT_EQ(f.size, 1);
        break;
      case TSettingsKind::Word: EXPECT_EQ(f.size, 2); break;
      case TSettingsKind::Int32: EXPECT_EQ(f.size, 4); break;
      // A schedule is 4 header bytes and seven items of 40 bytes: 4 + 7 * 40 = 284.
      case TSettingsKind::Schedule: EXPECT_EQ(f.size, 284); break;
      case TSettingsKind::Double: EXPECT_EQ(f.size, 8); break;
      case TSettingsKind::LegacyDomainTable:
      case TSettingsKind::Reserved:
        // These stretches have no fixed width, from 1 byte to 12800, so the only rule for them is
        // that no identifier reaches them.
        EXPECT_FALSE(f.HasId());
        break;
    }
    if (f.kind != TSettingsKind::String) {
      // Outside strings there is no length byte to leave out, so capacity repeats the size.
      EXPECT_EQ(f.capacity, f.size);
    }
    // Identifier and access go together: a row with an identifier but no access fails here, and so
    // does the reverse.
    EXPECT_EQ(f.HasId(), f.access != TSettingsAccess::None);
    if (f.initialText) {
      EXPECT_EQ(f.kind, TSettingsKind::String);
    }
  }
}

// The expected answers come from a plain walk that keeps the first row of each identifier, so 126
// must give its row at 3629. The range starts below zero to take in -1, the mark of rows without
// an identifier, which must find nothing.
TEST(SettingsFieldsTest, LookupByIdMatchesAWalkOfTheTable) {
  std::map<int, const TSettingsField*> first;
  for (const TSettingsField& f : SettingsFields())
    if (f.HasId() && !first.count(f.id)) first[f.id] = &f;
  for (int id = -5; id <= kMaxSettingsFieldId + 5; ++id) {
    auto it = first.find(id);
    EXPECT_EQ(FindSettingsFieldById(id), it == first.end() ? nullptr : it->second) << "identifier " << id;
  }
  // Computed identifiers without a field of their own.
  for (int id : {170, 210, 266, 328, 485, 4096, 4097, 4099, 4100}) EXPECT_EQ(FindSettingsFieldById(id), nullptr);
  EXPECT_EQ(FindSettingsFieldById(1 << 20), nullptr);
}

// Rows whose table line carries something beyond the plain columns, checked
// one by one.
struct TOddRow {
  int id;
  int32_t offset;
  TSettingsKind kind;
  // Characters without the length byte for a string, the width in bytes for other kinds.
  int32_t capacity;
  TSettingsAccess access;
};

TEST(SettingsFieldsTest, OddRows) {
  const TOddRow rows[] = {
      {4098, 22122, TSettingsKind::Byte, 1, TSettingsAccess::GetOnly},
      {126, 3629, TSettingsKind::Boolean, 1, TSettingsAccess::Special},
      {364, 24186, TSettingsKind::Char, 1, TSettingsAccess::Special},
      {497, 29787, TSettingsKind::Int32, 4, TSettingsAccess::Special},
      {490, 29585, TSettingsKind::Boolean, 1, TSettingsAccess::ReadWrite},
      {396, 25532, TSettingsKind::InvertedBoolean, 1, TSettingsAccess::ReadWrite},
      {410, 25811, TSettingsKind::InvertedBoolean, 1, TSettingsAccess::ReadWrite},
      {419, 26709, TSettingsKind::InvertedBoolean, 1, TSettingsAccess::ReadWrite},
      {154, 3385, TSettingsKind::String, 240, TSettingsAccess::ReadWrite},
      {107, 3255, TSettingsKind::String, 125, TSettingsAccess::ReadWrite},
      {236, 19989, TSettingsKind::String, 50, TSettingsAccess::ReadWrite},
      {11, 0, TSettingsKind::String, 127, TSettingsAccess::ReadWrite},
      {321, 22543, TSettingsKind::Schedule, 284, TSettingsAccess::ReadWrite},
      {435, 28047, TSettingsKind::Int32, 4, TSettingsAccess::ReadWrite},
      {592, 31049, TSettingsKind::String, 255, TSettingsAccess::ReadWrite},
      {624, 31631, TSettingsKind::Boolean, 1, TSettingsAccess::ReadWrite},
  };
  for (const TOddRow& r : rows) {
    SCOPED_TRACE(r.id);
    const TSettingsField* f = FindSettingsFieldById(r.id);
    // The lines below dereference f, so a missing row has to end the test here.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->offset, r.offset);
    EXPECT_EQ(f->kind, r.kind);
    EXPECT_EQ(f->capacity, r.capacity);
    EXPECT_EQ(f->access, r.access);
  }
  // The second byte of 126.
  const TSettingsField* second = FindSettingsFieldByOffset(3900);
  // Lookup by identifier stops at the first row of 126, so the second can be reached only by its
  // offset.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, 126);
  EXPECT_EQ(second->access, TSettingsAccess::Special);
  // Inverted() has to follow the kind of the row, which differs between these two identifiers.
  EXPECT_TRUE(FindSettingsFieldById(410)->Inverted());
  EXPECT_FALSE(FindSettingsFieldById(411)->Inverted());
}

// Rows without an identifier can be found only by offset. Neighbours also confirm each other:
// 31385 + 8 = 31393, 31393 + 8 = 31401, and the reserved byte at 31630 ends where identifier 624
// begins, at 31631.
TEST(SettingsFieldsTest, FieldsWithoutIdentifiersAndLargeStretches) {
  struct {
    int32_t offset;
    TSettingsKind kind;
    int32_t size;
  } rows[] = {
      {247, TSettingsKind::Byte, 1},          {1444, TSettingsKind::Boolean, 1},
      {1474, TSettingsKind::Byte, 1},         {7001, TSettingsKind::Byte, 1},
      {7020, TSettingsKind::Int32, 4},        {7024, TSettingsKind::LegacyDomainTable, 12800},
      {4834, TSettingsKind::Reserved, 2054},  {20040, TSettingsKind::Reserved, 376},
      {22121, TSettingsKind::Char, 1},        {23394, TSettingsKind::Byte, 1},
      {31385, TSettingsKind::Double, 8},      {31393, TSettingsKind::Double, 8},
      {31401, TSettingsKind::Reserved, 224},  {31630, TSettingsKind::Reserved, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offset);
    const TSettingsField* f = FindSettingsFieldByOffset(r.offset);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, r.kind);
    EXPECT_EQ(f->size, r.size);
    EXPECT_EQ(f->id, -1);
    EXPECT_EQ(f->access, TSettingsAccess::None);
  }
  // The lookup matches only the first byte of a row, not an offset somewhere within it.
  EXPECT_EQ(FindSettingsFieldByOffset(1), nullptr);  // inside the host name
  EXPECT_EQ(FindSettingsFieldByOffset(-1), nullptr);
  EXPECT_EQ(FindSettingsFieldByOffset(int32_t(kServerSettingsSize)), nullptr);
}

TEST(SettingsFieldsTest, InitialAndDefaultColumns) {
  // The initial columns feed the built-in image, while defaultRule is text that describes what a
  // load puts in.
  EXPECT_STREQ(FindSettingsFieldByOffset(0)->initialText, "mail.example.org");
  EXPECT_STREQ(FindSettingsFieldByOffset(256)->initialText, "temp\\");
  EXPECT_STREQ(FindSettingsFieldByOffset(4577)->initialText, "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*");
  EXPECT_EQ(FindSettingsFieldByOffset(30398)->initialNumber, 1080);
  EXPECT_EQ(FindSettingsFieldByOffset(28985)->initialNumber, 1024);
  EXPECT_EQ(FindSettingsFieldByOffset(1542)->initialNumber, 1);
  EXPECT_STREQ(FindSettingsFieldByOffset(22287)->defaultRule, "first run: backup\\\"yyyymmdd\".zip");
  EXPECT_STREQ(FindSettingsFieldByOffset(1028)->defaultRule, "0 -> 25");
  // The two are independent: this field starts as 30 in the built-in image and yet has no rule.
  EXPECT_EQ(FindSettingsFieldByOffset(1032)->defaultRule, nullptr);

  size_t withInitial = 0;
  // A row counts once however many initial columns it fills. An initial number of 0 cannot be told
  // from none and is not counted. The total has to be changed whenever a row gains or loses an
  // initial value.
  for (const TSettingsField& f : SettingsFields()) withInitial += f.initialNumber != 0 || f.initialText;
  EXPECT_EQ(withInitial, 48u);
}

}  // namespace
