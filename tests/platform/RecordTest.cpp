/*
 * Checks typed record fields, small constants holding an offset and sometimes a size or bit, that
 * read and write values in a caller's byte buffer. A sample 64-byte layout is verified at compile
 * time, and the tests reuse its constants at run time. Most checks write through a field's Set,
 * then compare the raw bytes or read them back with Get. Others plant raw bytes first, or aim a
 * field outside its buffer and expect a refusal that leaves the buffer unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/Record.h"

using namespace platform;

namespace {

// A small layout checked at compile time, as a record declares it.
constexpr ShortStringField kName{0, 31};
// Starts at 32 because the string before it takes a length byte plus 31 characters, bytes 0 to 31.
constexpr Int32Field kCount{32};
constexpr DoubleField kWhen{36};
constexpr FlagField kHidden{44, 3};
// Shares byte 44 with kHidden, so the two differ by bit number alone.
constexpr FlagField kLocked{44, 7};
constexpr UInt16Field kPort{45};
constexpr Int64Field kTotal{47};
constexpr BytesField kReserved{55, 9};
constexpr size_t kRecordSize = 64;

static_assert(AllFitIn<kRecordSize, kName, kCount, kWhen, kHidden, kLocked, kPort, kTotal, kReserved>);
static_assert(Follows<kName, kCount> && Follows<kCount, kWhen>);
// kLocked is left out here: it lies in the same byte as kHidden, so it adds no bytes to the chain.
static_assert(Contiguous<kName, kCount, kWhen, kHidden, kPort, kTotal, kReserved>());
static_assert(EndOf(kReserved) == kRecordSize);
// The string needs 1 + 95 bytes from offset 4, so it ends at 100, well within 1177.
static_assert(FitsIn<ShortStringField{4, 95}, 1177>);
// Layout mistakes the checks refuse.
static_assert(!FitsIn<ShortStringField{1170, 10}, 1177>);                 // runs past the end
static_assert(!FitsIn<ShortStringField{0, 256}, 1000>);                   // no length byte for it
static_assert(!FitsIn<ShortStringField{0, 0}, 1000>);                     // no capacity
static_assert(!FitsIn<FlagField{0, 8}, 1000>);                            // no such bit
// 1172 + 8 = 1180, three bytes past the end.
static_assert(!FitsIn<Int64Field{1172}, 1177>);
// Adding the 4-byte width to this offset in size_t would wrap to 2, which a plain end <= size test
// would accept.
static_assert(!FitsIn<Int32Field{std::numeric_limits<size_t>::max() - 1}, 1177>);  // no wrap-around
// kName ends at 32 and kWhen starts at 36, so the gap left by kCount must be noticed.
static_assert(!Contiguous<kName, kWhen>());

using Record = std::array<uint8_t, kRecordSize>;

// Copies n raw bytes for comparison. There is no bounds check, so offset + n must not exceed
// kRecordSize.
std::vector<uint8_t> Bytes(const Record& r, size_t offset, size_t n) {
  return std::vector<uint8_t>(r.begin() + offset, r.begin() + offset + n);
}

}  // namespace

TEST(Record, IntegersAreLittleEndianAtAnyOffset) {
  Record r{};
  struct Case { const char* what; std::function<bool(Record&)> set; size_t offset; std::vector<uint8_t> bytes; };
  // The cases write to one shared record at offsets that do not overlap, so the reads after the
  // loop also prove that later writes left earlier values alone. For the doubles, 1.5 is
  // 0x3FF8000000000000, hence F8 3F in the last two bytes.
  std::vector<Case> cases = {
      {"int8 -2", [](Record& x) { return Int8Field{1}.Set(x, -2); }, 1, {0xFE}},
      {"uint16 0x1234 odd offset", [](Record& x) { return UInt16Field{3}.Set(x, 0x1234); }, 3, {0x34, 0x12}},
      {"int16 -1", [](Record& x) { return Int16Field{5}.Set(x, -1); }, 5, {0xFF, 0xFF}},
      {"int32 -2 unaligned", [](Record& x) { return Int32Field{7}.Set(x, -2); }, 7, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint32 0xA1B2C3D4", [](Record& x) { return UInt32Field{13}.Set(x, 0xA1B2C3D4u); }, 13,
       {0xD4, 0xC3, 0xB2, 0xA1}},
      {"int64 min", [](Record& x) { return Int64Field{17}.Set(x, std::numeric_limits<int64_t>::min()); }, 17,
       {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"uint64", [](Record& x) { return UInt64Field{25}.Set(x, 0x0102030405060708ull); }, 25,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"double 1.5", [](Record& x) { return DoubleField{33}.Set(x, 1.5); }, 33,
       {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"double -0.25", [](Record& x) { return DoubleField{41}.Set(x, -0.25); }, 41,
       {0, 0, 0, 0, 0, 0, 0xD0, 0xBF}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(r)) << c.what;
    EXPECT_EQ(Bytes(r, c.offset, c.bytes.size()), c.bytes) << c.what;
  }
  EXPECT_EQ(Int8Field{1}.Get(r), -2);
  // The same byte read without a sign: 0xFE is 254 here and -2 above.
  EXPECT_EQ(UInt8Field{1}.Get(r), 0xFE);
  EXPECT_EQ(UInt16Field{3}.Get(r), 0x1234);
  EXPECT_EQ(Int16Field{5}.Get(r), -1);
  EXPECT_EQ(UInt16Field{5}.Get(r), 0xFFFF);
  EXPECT_EQ(Int32Field{7}.Get(r), -2);
  EXPECT_EQ(UInt32Field{13}.Get(r), 0xA1B2C3D4u);
  EXPECT_EQ(Int32Field{13}.Get(r), int32_t(0xA1B2C3D4u));
  EXPECT_EQ(Int64Field{17}.Get(r), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(UInt64Field{25}.Get(r), 0x0102030405060708ull);
  EXPECT_EQ(DoubleField{33}.Get(r), 1.5);
  EXPECT_EQ(DoubleField{41}.Get(r), -0.25);
  EXPECT_EQ(r[0], 0) << "neighbouring bytes untouched";
}

TEST(Record, ShortStringsCutAndReadWithinTheirCapacity) {
  Record r{};
  // A non-zero fill makes zeroed padding distinguishable from bytes that were never written.
  r.fill(0xAA);
  ASSERT_TRUE(kName.Set(r, "example.com"));
  EXPECT_EQ(r[0], 11);
  EXPECT_EQ(kName.Get(r), "example.com");
  EXPECT_EQ(r[12], 0) << "the unused rest is zeroed";
  EXPECT_EQ(r[31], 0);
  EXPECT_EQ(r[32], 0xAA) << "the next field is untouched";

  // Text over the capacity is cut to 31 bytes and Set still reports success.
  std::string longer(40, 'x');
  ASSERT_TRUE(kName.Set(r, longer));
  EXPECT_EQ(r[0], 31);
  EXPECT_EQ(kName.Get(r), std::string(31, 'x'));
  EXPECT_EQ(r[32], 0xAA);

  ASSERT_TRUE(kName.Set(r, ""));
  EXPECT_EQ(kName.Get(r), "");

  // Bytes are bytes: 8-bit and zero bytes survive.
  std::string binary("a\0\xff\xe9", 4);
  // The length byte, not a terminator, marks the end, so the embedded zero does not shorten the
  // text.
  kName.Set(r, binary);
  EXPECT_EQ(kName.Get(r), binary);

  // A damaged length byte never reads past the field.
  r[0] = 200;
  EXPECT_EQ(kName.Get(r).size(), 31u);

  // 255 is the largest count one length byte can hold; with that byte the field fills all 256
  // bytes of the vector.
  ShortStringField full{0, 255};
  std::vector<uint8_t> big(256, 'z');
  big[0] = 255;
  EXPECT_EQ(full.Get(big), std::string(255, 'z'));
}

TEST(Record, FlagsAndBooleansKeepTheOtherBits) {
  Record r{};
  // Bits 0 and 6 are set beforehand. Setting bit 3 adds 0x08 to give 0x49, setting bit 7 adds 0x80
  // to give 0xC9, and clearing bit 3 leaves 0xC1.
  r[44] = 0x41;
  EXPECT_FALSE(kHidden.Get(r));
  kHidden.Set(r, true);
  EXPECT_EQ(r[44], 0x49);
  EXPECT_TRUE(kHidden.Get(r));
  kLocked.Set(r, true);
  EXPECT_EQ(r[44], 0xC9);
  kHidden.Set(r, false);
  EXPECT_EQ(r[44], 0xC1);
  EXPECT_TRUE(kLocked.Get(r));

  // Unlike a flag, this field owns its whole byte: Set replaces the 7 with exactly 1 or 0.
  BoolField on{10};
  r[10] = 7;
  EXPECT_TRUE(on.Get(r)) << "any non-zero byte is true";
  on.Set(r, true);
  EXPECT_EQ(r[10], 1);
  on.Set(r, false);
  EXPECT_EQ(r[10], 0);
}

TEST(Record, OutOfRangeAccessIsRefusedAndHarmless) {
  std::array<uint8_t, 10> small{};
  small.fill(0x55);
  const auto before = small;
  // Both callbacks return true on the unwanted outcome. For tryGet that means a read that
  // succeeded, a non-empty view or, in the first case, an output variable that changed from 9.
  struct Case { const char* what; std::function<bool()> set; std::function<bool()> tryGet; };
  std::vector<Case> cases = {
      {"int32 at 7", [&] { return Int32Field{7}.Set(small, 1); },
       [&] { int32_t v = 9; bool ok = Int32Field{7}.TryGet(small, v); return ok || v != 9; }},
      {"int64 at 3", [&] { return Int64Field{3}.Set(small, 1); },
       [&] { int64_t v; return Int64Field{3}.TryGet(small, v); }},
      {"double at 10", [&] { return DoubleField{10}.Set(small, 1.0); },
       [&] { double v; return DoubleField{10}.TryGet(small, v); }},
      {"byte at 10", [&] { return ByteField{10}.Set(small, 1); },
       [&] { uint8_t v; return ByteField{10}.TryGet(small, v); }},
      {"flag at 99", [&] { return FlagField{99, 0}.Set(small, true); },
       [&] { bool v; return FlagField{99, 0}.TryGet(small, v); }},
      {"flag bit 9", [&] { return FlagField{0, 9}.Set(small, true); },
       [&] { bool v; return FlagField{0, 9}.TryGet(small, v); }},
      {"string too long for record", [&] { return ShortStringField{2, 8}.Set(small, "a"); },
       [&] { std::string v; return ShortStringField{2, 8}.TryGet(small, v); }},
      {"string capacity 300", [&] { return ShortStringField{0, 300}.Set(small, "a"); },
       [&] { std::string v; return ShortStringField{0, 300}.TryGet(small, v); }},
      {"offset near the top", [&] { return UInt16Field{std::numeric_limits<size_t>::max()}.Set(small, 1); },
       [&] { uint16_t v; return UInt16Field{std::numeric_limits<size_t>::max()}.TryGet(small, v); }},
      {"bytes", [&] { return BytesField{5, 6}.Set(small, RecordView()); },
       [&] { return !BytesField{5, 6}.View(small).empty(); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.set()) << c.what;
    EXPECT_FALSE(c.tryGet()) << c.what;
    EXPECT_EQ(small, before) << c.what << " wrote outside the record";
  }
  // Get has no way to report failure, so a field that does not fit yields zero, an empty string or
  // false.
  EXPECT_EQ(Int32Field{7}.Get(small), 0);
  EXPECT_EQ(DoubleField{9}.Get(small), 0.0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ShortStringField{5, 20}.Get(small)), "");
  EXPECT_FALSE((FlagField{50, 1}.Get(small)));
  EXPECT_EQ(Int32Field{0}.Get(RecordView()), 0);
  // The last byte that fits is fine.
  EXPECT_TRUE(Int16Field{8}.Set(small, 0x0102));
  // The high byte of 0x0102 lands last, in the final byte of the record.
  EXPECT_EQ(small[9], 0x01);
}

TEST(Record, BytesFieldCopiesWithinItsSize) {
  Record r{};
  r.fill(0xEE);
  const uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE(kReserved.Set(r, data));
  EXPECT_EQ(Bytes(r, 55, 9), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
  // Twenty bytes are cut to the field's nine, and shorter data is padded with zeros as above;
  // neither counts as a failure.
  std::vector<uint8_t> longer(20, 9);
  ASSERT_TRUE(kReserved.Set(r, longer));
  EXPECT_EQ(Bytes(r, 55, 9), std::vector<uint8_t>(9, 9));
  EXPECT_EQ(kReserved.View(r).size(), 9u);
  // Span gives writable access to the record's own bytes, so the change shows up in r[55].
  kReserved.Span(r)[0] = 4;
  EXPECT_EQ(r[55], 4);
  EXPECT_EQ(r[54], 0xEE);
}

TEST(Record, WorksOnVectorsAndSpans) {
  std::vector<uint8_t> rec(kRecordSize);
  kCount.Set(rec, 123456);
  kWhen.Set(rec, 45360.75);
  kPort.Set(rec, 25);
  EXPECT_EQ(kCount.Get(rec), 123456);
  EXPECT_EQ(kWhen.Get(rec), 45360.75);
  // A view of a part of a buffer is a record of its own size.
  RecordView part(rec.data(), 40);
  // kCount ends at byte 36 and fits in the 40-byte view. kWhen would end at 44, so it reads as 0.0
  // although the underlying buffer holds its value.
  EXPECT_EQ(kCount.Get(part), 123456);
  EXPECT_EQ(kWhen.Get(part), 0.0) << "does not fit in the first 40 bytes";
}
