// The account setting identifiers through GetUserSetting and
// SetUserSetting: the table walked id by id against the record's bytes,
// every special identifier with its quirks, the record text form against
// Python's zlib and base64, and bad input.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ApiTestSupport.h"
#include "api/apiusers.h"
#include "core/AccountRecord.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "foundation/Base64.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;
using S = TUserSettings;
using U = TUserSettings::User;
using L = TUserSettings::List;

using apitest::kUserSize;

// Built with an explicit length, so zero bytes inside the record survive and two records can be
// compared as plain strings.
std::string Bytes(const TUserSettings& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes.data()), kUserSettingsSize);
}

// Random contents instead of zeros make a stray write to a neighbouring field visible. The copy
// takes its length from the generated string, so that string must not be longer than the record.
TUserSettings RandomRecord(unsigned seed) {
  TUserSettings a;
  const std::string r = testsupport::RandomBytes(kUserSettingsSize, seed);
  std::memcpy(a.bytes.data(), r.data(), r.size());
  return a;
}

// The type is set explicitly because some special identifiers depend on it: 33, for instance,
// reads as empty on a list account. The default empty mailbox path stands for an account without a
// mailbox folder.
TUserSettings UserRecord(const std::string& aliases, const std::string& mailboxPath = "") {
  TUserSettings a;
  S::kType.Set(a.bytes, kAccountUser);
  S::kAliases.Set(a.bytes, aliases);
  U::kMailboxPath.Set(a.bytes, mailboxPath);
  return a;
}

// Reads an identifier as text: the bytes delivered, or "<result>".
std::string Read(const TUserSettings& a, int32_t id, const char* extra = nullptr) {
  // Large enough for the longest answer read here, the record text of identifier 6: 2848 random
  // bytes hardly compress and grow by a third in Base64, to roughly 3800 characters.
  std::string buf(4096, '\0');
  int32_t len = int32_t(buf.size());
  const int32_t r = GetUserSetting(a.bytes.data(), kUserSize, id, buf.data(), &len, extra);
  if (r < 0) return "<" + std::to_string(r) + ">";
  return buf.substr(0, size_t(r));
}
// Reads an identifier as an unsigned integer of up to 4 bytes; -100 + the
// result on failure.
int64_t ReadInt(const TUserSettings& a, int32_t id, const char* extra = nullptr) {
  uint8_t buf[4] = {};
  int32_t len = 4;
  const int32_t r = GetUserSetting(a.bytes.data(), kUserSize, id, buf, &len, extra);
  // A result of -1 becomes -101. Successful reads lie between 0 and 4294967295, so a failure
  // cannot be mistaken for a value.
  if (r < 0) return -100 + r;
  uint32_t v = 0;
  // The low byte comes first and r says how many bytes were delivered: 34 12 gives 0x1234. The
  // unsigned sum in a 64-bit result keeps values with the top bit set positive.
  for (int32_t i = 0; i < r; ++i) v |= uint32_t(buf[i]) << (8 * i);
  return v;
}
int32_t Write(TUserSettings& a, int32_t id, const std::string& text, const char* extra = nullptr) {
  return SetUserSetting(a.bytes.data(), kUserSize, id, text.data(), int32_t(text.size()), extra);
}
// Passes the value low byte first and hands over width bytes of it, so 0x1A5 with width 1 arrives
// as A5. The buffer has four bytes, so width must not exceed 4.
int32_t WriteInt(TUserSettings& a, int32_t id, uint32_t value, int32_t width = 4, const char* extra = nullptr) {
  uint8_t buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = uint8_t(value >> (8 * i));
  return SetUserSetting(a.bytes.data(), kUserSize, id, buf, width, extra);
}

// Adds an initialised installation and a mail root to ApiTest. A test that needs the state before
// initialisation has to use ApiTest directly.
class UserSettings : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
    // Points the mail root into the test's own installation, so identifiers that touch files (8,
    // 28, 224, 258, 260) work on folders the test can create and inspect.
    ServerSettings().Set(kSettingsMailDir, MailRoot());
  }
  // The trailing backslash matters: the tests append a relative mailbox folder directly to this
  // string.
  std::string MailRoot() const { return install_.Sys("mail") + "\\"; }
  // The same mail tree as MailRoot, but as a path with forward slashes that std::filesystem and
  // the file helpers can open.
  std::string MailLx(const std::string& rel) const { return install_.Lx("mail/" + rel); }
};

// Runs on the plain ApiTest fixture because the UserSettings fixture would already have
// initialised the server. The refused write must also leave the record untouched.
TEST_F(ApiTest, UserSettingsAnswerMinusFiveBeforeInit) {
  TUserSettings a = RandomRecord(1);
  const std::string before = Bytes(a);
  uint8_t buf[16];
  int32_t len = sizeof buf;
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 0, buf, &len, nullptr), -5);
  EXPECT_EQ(WriteInt(a, 0, 3), -5);
  EXPECT_EQ(Bytes(a), before);
}

// ---- The table

TEST(UserSettingIdTable, CountsNamesAndReadOnlyIds) {
  size_t readable = 0, writable = 0;
  std::set<int32_t> readOnly;
  for (const TUserSettingId& d : UserSettingIds()) {
    ++readable;
    if (d.Writable()) ++writable;
    else readOnly.insert(d.id);
    // Comparing addresses also proves that ids are unique: if two entries shared an id, the lookup
    // could return just one of them and the check would fail for the other.
    EXPECT_EQ(FindUserSettingId(d.id), &d);
    EXPECT_NE(d.types, 0) << d.id;
    // Special ids have their functions, plain ones a field and none.
    EXPECT_EQ(d.get != nullptr, d.kind == TUserIdKind::Special) << d.id;
    if (d.kind != TUserIdKind::Special) {
      EXPECT_EQ(d.set, nullptr) << d.id;
    }
  }
  // The totals and the set of ids below fit together: 170 entries less the 12 read-only ones
  // leaves 158 writable. Adding an identifier means updating these numbers.
  EXPECT_EQ(readable, 170u);
  EXPECT_EQ(writable, 158u);
  EXPECT_EQ(readOnly, (std::set<int32_t>{28, 225, 226, 227, 258, 259, 260, 261, 544, 545, 546, 547}));
  // Within one account type's prefix every name is used once.
  for (uint8_t type = 0; type < kAccountTypeCount; ++type) {
    // A fresh set for each account type, since two entries may share a name as long as no account
    // type has both.
    std::set<std::string> names;
    for (const TUserSettingId& d : UserSettingIds())
      if (d.types & AccountTypeBit(type)) {
        EXPECT_TRUE(names.insert(d.name).second) << d.name << " type " << int(type);
      }
    EXPECT_TRUE(names.count("Type")) << int(type);
  }
  // Covers a negative id, holes inside the numbering and numbers past the last id, 547.
  for (int32_t id : {-1, 7, 11, 29, 170, 180, 223, 548, 4097}) EXPECT_EQ(FindUserSettingId(id), nullptr) << id;
}

// Every plain identifier: a write reaches exactly its field (and for a
// string, the length byte and the value's bytes), every other byte of the
// record is kept, and the value reads back.
TEST_F(UserSettings, EveryPlainIdMovesItsOwnFieldOnly) {
  // Counts the entries really checked, so that a table whose kinds changed cannot make the loop
  // pass by skipping them.
  size_t walked = 0;
  for (const TUserSettingId& d : UserSettingIds()) {
    if (d.kind == TUserIdKind::Special) continue;
    SCOPED_TRACE("id " + std::to_string(d.id));
    TUserSettings a = RandomRecord(unsigned(d.id) + 100);
    const std::string before = Bytes(a);
    // The range is half open: first may change, last may not. Text entries move last further down,
    // because the part that changes depends on the value's length.
    size_t first = d.offset, last = d.offset + d.width;  // bytes that may change
    switch (d.kind) {
      case TUserIdKind::Text: {
        const std::string value = "v" + std::to_string(d.id) + "-text";
        // The blanks and the line end around the value must be trimmed before it is stored; the
        // length byte checked next counts just the trimmed text.
        ASSERT_EQ(Write(a, d.id, "  " + value + " \r\n"), 0);
        EXPECT_EQ(a.bytes[d.offset], value.size());
        EXPECT_EQ(Bytes(a).substr(d.offset + 1, value.size()), value);
        last = d.offset + 1 + value.size();  // the bytes past the length are kept
        EXPECT_EQ(Read(a, d.id), value);
        break;
      }
      case TUserIdKind::Byte:
        // Four bytes are offered to a one-byte field, and the low byte wins: 0x1A5 is stored as
        // 0xA5.
        ASSERT_EQ(WriteInt(a, d.id, 0x1A5), 0);
        EXPECT_EQ(a.bytes[d.offset], 0xA5);
        EXPECT_EQ(ReadInt(a, d.id), 0xA5);
        break;
      case TUserIdKind::Word:
        // The part that does not fit is dropped, leaving 0xFFEE. Its top bit is set, so a
        // sign-extended read would show up as a different number.
        ASSERT_EQ(WriteInt(a, d.id, 0x1FFEE), 0);
        EXPECT_EQ(platform::UInt16Field{d.offset}.Get(a.bytes), 0xFFEE);
        EXPECT_EQ(ReadInt(a, d.id), 0xFFEE) << "unsigned";
        break;
      case TUserIdKind::Int32:
        ASSERT_EQ(WriteInt(a, d.id, 0x89ABCDEF), 0);
        EXPECT_EQ(platform::UInt32Field{d.offset}.Get(a.bytes), 0x89ABCDEFu);
        EXPECT_EQ(ReadInt(a, d.id), 0x89ABCDEF);
        break;
      case TUserIdKind::Bool:
        ASSERT_EQ(WriteInt(a, d.id, 2, 1), 0);
        EXPECT_EQ(a.bytes[d.offset], 2) << "a one-byte Boolean is stored as given";
        EXPECT_EQ(ReadInt(a, d.id), 2);
        // The low byte of 0x100 is zero, so this would store false if the value were simply cut. A
        // wider Boolean is judged as a whole number and stored as 1.
        ASSERT_EQ(WriteInt(a, d.id, 0x100, 4), 0);
        EXPECT_EQ(a.bytes[d.offset], 1);
        ASSERT_EQ(WriteInt(a, d.id, 0, 2), 0);
        EXPECT_EQ(a.bytes[d.offset], 0);
        break;
      case TUserIdKind::Bit: {
        // The starting bit is random. Going true, false, true forces at least one change in both
        // directions whatever it was.
        for (bool value : {true, false, true}) {
          const uint8_t old = a.bytes[d.offset];
          ASSERT_EQ(WriteInt(a, d.id, value ? 1 : 0, 1), 0);
          const bool bitSet = (a.bytes[d.offset] & d.mask) != 0;
          // For an inverted entry the stored bit means "off", so writing 1 clears it and writing 0
          // sets it.
          EXPECT_EQ(bitSet, value != d.inverted);
          // Checked here because the comparison at the end of the loop body leaves out the field's
          // own byte, and other identifiers may live in the same byte.
          EXPECT_EQ(a.bytes[d.offset] & ~d.mask, old & ~d.mask) << "the other bits are kept";
          EXPECT_EQ(ReadInt(a, d.id), value ? 1 : 0);
        }
        break;
      }
      case TUserIdKind::Bits: {
        const uint8_t old = a.bytes[d.offset];
        ASSERT_EQ(WriteInt(a, d.id, 0xFFFF, 4), 0);
        // An oversized value fills the group with ones and must not spill into the bits outside
        // the mask.
        EXPECT_EQ(a.bytes[d.offset], old | d.mask);
        ASSERT_EQ(WriteInt(a, d.id, 1, 1), 0);
        EXPECT_EQ(a.bytes[d.offset] & ~d.mask, old & ~d.mask);
        // The value is moved to and from the group's position in the byte: a 1 written to the
        // count of identifier 66 is stored as 4, yet reads as 1.
        EXPECT_EQ(ReadInt(a, d.id), 1);
        break;
      }
      case TUserIdKind::Special:
        break;
    }
    const std::string after = Bytes(a);
    // The bytes outside the half-open range must equal the random starting contents, which catches
    // writes that are too wide or misplaced.
    for (size_t i = 0; i < kUserSettingsSize; ++i)
      if (i < first || i >= last) {
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
      }
    ++walked;
  }
  EXPECT_EQ(walked, 135u);  // 131 plain ids and the word and bit-group ids 23, 65, 42, 66
}

// 400 characters is more than a length byte can express, so the cut has to happen before the
// length is stored; otherwise it would wrap to 144.
TEST_F(UserSettings, LongTextsAreCutToTheirField) {
  for (const TUserSettingId& d : UserSettingIds()) {
    if (d.kind != TUserIdKind::Text) continue;
    TUserSettings a = RandomRecord(7);
    const std::string before = Bytes(a);
    ASSERT_EQ(Write(a, d.id, std::string(400, 'z')), 0);
    EXPECT_EQ(Read(a, d.id), std::string(d.width, 'z')) << d.id;
    // For texts the width does not count the length byte, so the field takes width + 1 bytes and
    // the next one starts at offset + 1 + width.
    EXPECT_EQ(Bytes(a).substr(d.offset + 1 + d.width), before.substr(d.offset + 1 + d.width)) << d.id;
  }
}

// Follows byte 259 from zero: 78 written as 0 sets 0x02, 10 as 0 adds 0x04, 4 as 1 adds 0x01, and
// 9 as 1 clears 0x02 again, leaving 0x05. Identifier 4 is not inverted; the others are.
TEST_F(UserSettings, SharedAndInvertedBits) {
  TUserSettings a;
  EXPECT_EQ(ReadInt(a, 9), 1) << "clear bit reads true";
  EXPECT_EQ(ReadInt(a, 78), 1);
  ASSERT_EQ(WriteInt(a, 78, 0, 1), 0);
  EXPECT_EQ(a.bytes[259], 0x02);
  EXPECT_EQ(ReadInt(a, 9), 0) << "9 and 78 are one bit";
  ASSERT_EQ(WriteInt(a, 10, 0, 1), 0);
  EXPECT_EQ(ReadInt(a, 86), 0);
  EXPECT_EQ(a.bytes[259], 0x06);
  ASSERT_EQ(WriteInt(a, 4, 1, 1), 0);
  EXPECT_EQ(a.bytes[259], 0x07);
  ASSERT_EQ(WriteInt(a, 9, 1, 1), 0);
  EXPECT_EQ(a.bytes[259], 0x05);
  // The off bits of byte 1294.
  const std::map<int32_t, uint8_t> offBits = {{69, 2}, {70, 4}, {74, 8}, {71, 16}, {72, 32}, {75, 64}, {73, 128}};
  for (const auto& [id, mask] : offBits) {
    // Reset before each write so the whole byte can be compared: writing 0 must set that
    // identifier's off bit and nothing else.
    a.bytes[1294] = 0;
    ASSERT_EQ(WriteInt(a, id, 0, 1), 0);
    EXPECT_EQ(a.bytes[1294], mask) << id;
  }
}

// Byte 1293 holds the mode (42) in bits 0-1 and the count (66) in bits 2-7, so a write to one has
// to merge with the other.
TEST_F(UserSettings, ResponderModeAndCountShareAByte) {
  TUserSettings a;
  a.bytes[1293] = 0xFF;
  ASSERT_EQ(WriteInt(a, 42, 1), 0);
  EXPECT_EQ(a.bytes[1293], 0xFD) << "bits 2-7 untouched";
  a.bytes[1293] = 0x03;
  ASSERT_EQ(WriteInt(a, 66, 5), 0);
  // The count 5 shifted left by two is 20; the mode 3 already in the low bits stays, giving 23.
  EXPECT_EQ(a.bytes[1293], 20 | 3);
  EXPECT_EQ(ReadInt(a, 66), 5);
  EXPECT_EQ(ReadInt(a, 42), 3);
  // 6 is binary 110, and its low two bits are 10, so the mode becomes 2 and the upper bit must not
  // leak into the count.
  ASSERT_EQ(WriteInt(a, 42, 6), 0);  // only the low two bits
  EXPECT_EQ(ReadInt(a, 42), 2);
  EXPECT_EQ(ReadInt(a, 66), 5) << "the count is kept";
}

// ---- Special identifiers

TEST_F(UserSettings, NameAndComment) {
  TUserSettings a;
  // One text field holds the name and the comment, divided at the first semicolon. Without a
  // semicolon the whole text is the name.
  S::kNameText.Set(a.bytes, "John Smith");
  EXPECT_EQ(Read(a, 2), "John Smith");
  EXPECT_EQ(Read(a, 5), "");
  S::kNameText.Set(a.bytes, "John;  a note ");
  EXPECT_EQ(Read(a, 2), "John");
  EXPECT_EQ(Read(a, 5), "a note") << "the comment is trimmed";
  // The new name is cut at its own semicolon, as the rest would otherwise turn into the comment.
  // The stored comment keeps its blanks: trimming happens on read, not when the name is rewritten.
  ASSERT_EQ(Write(a, 2, "Jane;ignored"), 0);
  EXPECT_EQ(S::kNameText.Get(a.bytes), "Jane;  a note ");
  // Further semicolons may stay in the comment because the split is made at the first one.
  ASSERT_EQ(Write(a, 5, "new;with;semicolons"), 0);
  EXPECT_EQ(S::kNameText.Get(a.bytes), "Jane;new;with;semicolons");
  ASSERT_EQ(Write(a, 5, std::string(300, 'c')), 0);
  // The four letters of the name and the separator leave 249 of the 254 characters for the
  // comment.
  EXPECT_EQ(S::kNameText.Get(a.bytes), "Jane;" + std::string(249, 'c')) << "cut to 254";
}

// Checks both directions in one run: it decodes the text made here, then prints the reversed
// record compressed by Python itself. Strict Base64 validation makes line breaks or other foreign
// characters in the text an error.
const char* kRecordTextScript = R"PY(
import base64, sys, zlib
text = open(sys.argv[1]).read()
record = bytes.fromhex(open(sys.argv[2]).read())
print("same" if zlib.decompress(base64.b64decode(text, validate=True)) == record else "differs")
print(base64.b64encode(zlib.compress(record[::-1], 9)).decode())
)PY";

TEST_F(UserSettings, RecordTextAgainstPythonZlib) {
  TUserSettings a = RandomRecord(6);
  const std::string text = Read(a, 6);
  ASSERT_GT(text.size(), 0u);
  testsupport::TempDir dir("tolvane-usertext");
  dir.Put("text", text);
  dir.Put("record", testsupport::Hex(Bytes(a)));
  dir.Put("check.py", kRecordTextScript);
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir.Lx("check.py"), dir.Lx("text"), dir.Lx("record")}, out),
            0)
      << out;
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl), "same");
  // Python's print ends the line with a newline, which is not part of the Base64 text.
  const std::string pythonText = Trim(out.substr(nl + 1));
  TUserSettings back;
  ASSERT_EQ(Write(back, 6, pythonText), 0);
  // The reversed bytes differ from the exported record, so the import is shown to use Python's
  // stream rather than a repeat of the first text.
  std::string reversed = Bytes(a);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(Bytes(back), reversed);
}

TEST_F(UserSettings, RecordTextRefusesGarbage) {
  TUserSettings a = RandomRecord(61);
  const std::string before = Bytes(a);
  // The cases cover characters outside the alphabet, a length that is not a multiple of four,
  // padding in the middle, no text, and padding alone.
  for (const std::string& garbage : {std::string("not base64 at all!"), std::string("abc"), std::string("ab=c"),
                                     std::string(""), std::string("====")})
    EXPECT_EQ(Write(a, 6, garbage), -1) << garbage;
  // A null pointer counts as an empty value despite the length of 99, so it is refused just like
  // the empty text above.
  EXPECT_EQ(SetUserSetting(a.bytes.data(), kUserSize, 6, nullptr, 99, nullptr), -1);
  EXPECT_EQ(Bytes(a), before);
  // Plain Base64 of a few bytes replaces the record's first bytes only.
  ASSERT_EQ(Write(a, 6, Base64EncodeText(std::string("\x07\x00\x05", 3))), 0);
  // The three bytes include a zero, hence the explicit string length. They are not a zlib stream,
  // so they are taken as the record's bytes directly.
  EXPECT_EQ(Bytes(a).substr(0, 3), std::string("\x07\x00\x05", 3));
  EXPECT_EQ(Bytes(a).substr(3), before.substr(3));
  // A stream longer than the record gives its first 2848 bytes.
  std::string text;
  const std::string big(5000, 'B');
  DeflateToBase64(big.data(), big.size(), text);
  ASSERT_EQ(Write(a, 6, text), 0);
  EXPECT_EQ(Bytes(a), big.substr(0, kUserSettingsSize));
}

TEST_F(UserSettings, DatesCountersAndWords) {
  TUserSettings a;
  // The date is a floating-point count of days whose fraction is the time of day; .75 is 18:00 and
  // is dropped by the read.
  U::kExpiryDate.Set(a.bytes, 45000.75);
  EXPECT_EQ(ReadInt(a, 19), 45000) << "whole days";
  ASSERT_EQ(WriteInt(a, 19, 45123), 0);
  EXPECT_EQ(U::kExpiryDate.Get(a.bytes), 45123.0);
  // A NaN has no integer value, and converting it would be undefined in C++, so the read must
  // answer 0 instead.
  U::kExpiryDate.Set(a.bytes, std::nan(""));
  EXPECT_EQ(ReadInt(a, 19), 0);

  // One 32-bit identifier is spread over two separate word fields: 0x12345678 goes to 0x1234 and
  // 0x5678 and is put together again on read.
  ASSERT_EQ(WriteInt(a, 58, 0x12345678), 0);
  EXPECT_EQ(U::kSendLimitHigh.Get(a.bytes), 0x1234);
  EXPECT_EQ(U::kSendLimitLow.Get(a.bytes), 0x5678);
  EXPECT_EQ(ReadInt(a, 58), 0x12345678);
  EXPECT_EQ(ReadInt(a, 57), 0) << "the second limit is its own word";

  ASSERT_EQ(WriteInt(a, 23, 0xAAAA), 0);
  ASSERT_EQ(WriteInt(a, 65, 0x0BBB), 0);
  // Identifiers 23 and 65 are the low and the high half of the same four bytes at 660, so 0x0BBB
  // and 0xAAAA combine to 0x0BBBAAAA.
  EXPECT_EQ(platform::UInt32Field{660}.Get(a.bytes), 0x0BBBAAAAu);
  ASSERT_EQ(WriteInt(a, 23, 1, 1), 0);
  EXPECT_EQ(ReadInt(a, 65), 0x0BBB) << "the high word is kept";
}

TEST_F(UserSettings, MailboxPathAndPassword) {
  TUserSettings a = UserRecord("john");
  EXPECT_EQ(Read(a, 28), "-1") << "no mailbox path: the two characters -1";
  // A relative path is appended to the mail root, its slashes become backslashes and a closing
  // backslash is added. A path that starts with a backslash, as in the next case, is not prefixed.
  U::kMailboxPath.Set(a.bytes, "example.org/john");
  EXPECT_EQ(Read(a, 28), MailRoot() + "example.org\\john\\");
  U::kMailboxPath.Set(a.bytes, "\\srv\\john");
  EXPECT_EQ(Read(a, 28), "\\srv\\john\\");
  EXPECT_EQ(Write(a, 28, "x"), -1) << "read only";

  ASSERT_EQ(Write(a, 33, " secret "), 0);
  EXPECT_EQ(U::kPassword.Get(a.bytes), "secret");
  EXPECT_EQ(Read(a, 33), "secret");
  // An administrator's password is masked with an asterisk until the server setting at 20849 is
  // switched on; the stored password itself does not change.
  U::kServerAdmin.Set(a.bytes, true);
  EXPECT_EQ(Read(a, 33), "*");
  ServerSettings().Set(platform::BoolField{20849}, true);
  EXPECT_EQ(Read(a, 33), "secret");
  ASSERT_EQ(Write(a, 33, std::string(200, 'p')), 0);
  EXPECT_EQ(U::kPassword.Get(a.bytes), std::string(127, 'p'));
  // The password bytes are still in the record; the changed account type alone makes the read come
  // back empty.
  S::kType.Set(a.bytes, kAccountList);
  EXPECT_EQ(Read(a, 33), "") << "only users have a password";
}

TEST_F(UserSettings, ResponderTextAndPeriod) {
  TUserSettings a;
  // One field carries three identifiers in the form text;start-end: 46 is the text, 68 the start
  // and 76 the end. Writing one has to rebuild the field around the other two.
  U::kResponderText.Set(a.bytes, "Away;01.02.2024-09.02.2024");
  EXPECT_EQ(Read(a, 46), "Away");
  EXPECT_EQ(Read(a, 68), "01.02.2024");
  EXPECT_EQ(Read(a, 76), "09.02.2024");
  ASSERT_EQ(Write(a, 46, "Back soon"), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;01.02.2024-09.02.2024");
  ASSERT_EQ(Write(a, 76, "10.02.2024"), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;01.02.2024-10.02.2024");
  ASSERT_EQ(Write(a, 68, "02.02.2024"), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;02.02.2024-10.02.2024");
  ASSERT_EQ(Write(a, 68, ""), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;") << "an empty start clears the whole period";
  EXPECT_EQ(Read(a, 76), "");
  // With no start the dash stays in front, so a lone end date can still be told from a lone start
  // date.
  ASSERT_EQ(Write(a, 76, "12.12.2024"), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;-12.12.2024");
  ASSERT_EQ(Write(a, 76, ""), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes), "Back soon;");
  ASSERT_EQ(Write(a, 46, std::string(200, 't')), 0);
  EXPECT_EQ(U::kResponderText.Get(a.bytes).size(), 127u);
}

TEST_F(UserSettings, AliasNamesAndNumbers) {
  // Names and numbers share one list. "+49-30" counts as a number although it contains signs.
  TUserSettings a = UserRecord("john;123;jd;+49-30");
  EXPECT_EQ(Read(a, 79), "john;jd");
  EXPECT_EQ(Read(a, 85), "123;+49-30");
  ASSERT_EQ(Write(a, 79, "jane;j"), 0);
  // A write regroups the list: the names come first and the numbers follow in their old order,
  // even though they were mixed before.
  EXPECT_EQ(S::kAliases.Get(a.bytes), "jane;j;123;+49-30");
  ASSERT_EQ(Write(a, 85, ""), 0);
  EXPECT_EQ(S::kAliases.Get(a.bytes), "jane;j") << "no trailing ;";
  ASSERT_EQ(Write(a, 85, "555"), 0);
  EXPECT_EQ(S::kAliases.Get(a.bytes), "jane;j;555");
}

TEST_F(UserSettings, MemberFileAndPathItems) {
  TUserSettings a;
  S::kType.Set(a.bytes, kAccountList);
  // The field is a list divided by semicolons: 115 is the first item and 150 the second. Commas do
  // not divide items here, so "a,b,c" is one item.
  L::kMemberFile.Set(a.bytes, "members.txt;second;a,b,c");
  EXPECT_EQ(Read(a, 115), "members.txt");
  EXPECT_EQ(Read(a, 150), "second");
  ASSERT_EQ(Write(a, 115, "lists\\m.txt"), 0);
  EXPECT_EQ(L::kMemberFile.Get(a.bytes), "lists\\m.txt;second;a,b,c");
  ASSERT_EQ(Write(a, 150, "2nd"), 0);
  EXPECT_EQ(L::kMemberFile.Get(a.bytes), "lists\\m.txt;2nd;a,b,c") << "the third item stays";
  L::kPaths.Set(a.bytes, "one");
  EXPECT_EQ(Read(a, 151), "");
  // The field holds a single item so far, so writing the second one has to add the separator.
  ASSERT_EQ(Write(a, 151, "two"), 0);
  EXPECT_EQ(L::kPaths.Get(a.bytes), "one;two");
  ASSERT_EQ(Write(a, 118, "uno"), 0);
  EXPECT_EQ(Read(a, 118), "uno");
  EXPECT_EQ(Read(a, 151), "two");
}

TEST_F(UserSettings, DatabaseMemberFields) {
  TUserSettings a;
  // Identifier 149 joins the first three comma values of the first and the third item. 156 is what
  // follows the third comma of the first item, with "|" shown as a semicolon, so "opt|x,more"
  // reads as "opt;x,more".
  L::kMemberFile.Set(a.bytes, "conn,table,col,opt|x,more;middle;d,e,f,extra");
  EXPECT_EQ(Read(a, 149), "conn;table;col;d;e;f");
  EXPECT_EQ(Read(a, 156), "opt;x,more");
  const std::string six = Read(a, 149);
  ASSERT_EQ(Write(a, 156, "o1;o2"), 0);
  EXPECT_EQ(Read(a, 149), six) << "writing 156 keeps the six values";
  EXPECT_EQ(Read(a, 156), "o1;o2");
  // The rewrite turns the semicolon back into "|" and keeps the middle item. The fourth value of
  // the third item, "extra", belongs to neither identifier and is gone afterwards.
  EXPECT_EQ(L::kMemberFile.Get(a.bytes), "conn,table,col,o1|o2;middle;d,e,f");
  ASSERT_EQ(Write(a, 149, "A;B;C;D;E;F"), 0);
  EXPECT_EQ(L::kMemberFile.Get(a.bytes), "A,B,C,o1|o2;middle;D,E,F");
  ASSERT_EQ(Write(a, 149, "only"), 0);
  // Missing values become empty, so the answer still has six places and five semicolons.
  EXPECT_EQ(Read(a, 149), "only;;;;;");
  EXPECT_EQ(Read(a, 156), "o1;o2");
}

TEST_F(UserSettings, ModerationHeadersAndCharacter) {
  TUserSettings a;
  EXPECT_EQ(ReadInt(a, 122), 0);
  // One number stands for two flags: 0 is neither, 1 is moderated, 2 is moderated and held.
  // Writing 0 and 7 after 2 checks that the hold flag is cleared again; 7 reads back as 1.
  for (uint32_t v : {1u, 2u, 0u, 7u}) {
    ASSERT_EQ(WriteInt(a, 122, v), 0);
    EXPECT_EQ(ReadInt(a, 122), v == 2 ? 2 : v == 0 ? 0 : 1) << v;
    EXPECT_EQ(L::kModerated.Get(a.bytes), v != 0);
    EXPECT_EQ(L::kHoldMessages.Get(a.bytes), v == 2);
  }

  L::kSubjectAndHeaders.Set(a.bytes, "[list]|X-List: yes");
  EXPECT_EQ(Read(a, 133), "[list]");
  EXPECT_EQ(Read(a, 152), "X-List: yes");
  ASSERT_EQ(Write(a, 133, "[new]"), 0);
  EXPECT_EQ(L::kSubjectAndHeaders.Get(a.bytes), "[new]|X-List: yes");
  // With the byte 255 as separator, "|" belongs to the texts and the
  // separator is kept on write.
  L::kSubjectAndHeaders.Set(a.bytes, "[a|b]\xFFX-H: 1|2");
  EXPECT_EQ(Read(a, 133), "[a|b]");
  EXPECT_EQ(Read(a, 152), "X-H: 1|2");
  ASSERT_EQ(Write(a, 152, "X-H: 3|4"), 0);
  EXPECT_EQ(L::kSubjectAndHeaders.Get(a.bytes), "[a|b]\xFFX-H: 3|4");
  EXPECT_EQ(Read(a, 133), "[a|b]");

  // The field is a single character: the text is trimmed first and then cut to its first letter.
  // An empty text is stored as byte 0 and reads back as empty.
  ASSERT_EQ(Write(a, 158, "  xyz"), 0);
  EXPECT_EQ(a.bytes[2470], 'x');
  EXPECT_EQ(Read(a, 158), "x");
  ASSERT_EQ(Write(a, 158, ""), 0);
  EXPECT_EQ(a.bytes[2470], 0);
  EXPECT_EQ(Read(a, 158), "");
}

TEST_F(UserSettings, RulesFileThroughTheFilterHooks) {
  TUserSettings a = UserRecord("john", "example.org\\john");
  const std::string before = Bytes(a);
  // Without a domain: reading fails, writing does nothing.
  EXPECT_EQ(Read(a, 8), "<-1>");
  EXPECT_EQ(Write(a, 8, "<xml/>"), 0);
  EXPECT_FALSE(fs::exists(MailLx("example.org/john/filter.dat")));
  // A conversion that fails fails the identifier (the neutral answer).
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  // Both hooks have the same signature, so the failing conversion serves for reading and for
  // writing.
  NeighbourHooks().ConvertFilterXMLToRules = NeighbourHooks().ConvertRulesToFilterXML;
  EXPECT_EQ(Read(a, 8, "example.org"), "<-1>");
  EXPECT_EQ(Write(a, 8, "<xml/>", "example.org"), -1);

  // Account rules keep folder names in IMAP form: both ways pass mode 1.
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string& rules, int mode, bool& ok) {
    ok = mode == 1;
    return "<rules>" + rules + "</rules>";
  };
  NeighbourHooks().ConvertFilterXMLToRules = [](const std::string& xml, int mode, bool& ok) {
    ok = xml != "bad" && mode == 1;
    return "R:" + xml;
  };
  // The blanks are trimmed before the conversion hook sees the text, which is why the file holds
  // "R:<x/>" without them.
  ASSERT_EQ(Write(a, 8, " <x/> ", "example.org"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(MailLx("example.org/john/filter.dat")), "R:<x/>");
  EXPECT_EQ(Read(a, 8, "example.org"), "<rules>R:<x/></rules>");
  EXPECT_EQ(Write(a, 8, "bad", "example.org"), -1);
  // The file still has its earlier contents: the conversion must succeed before the file is
  // replaced.
  EXPECT_EQ(testsupport::ReadWholeFile(MailLx("example.org/john/filter.dat")), "R:<x/>");
  // The rules live in the account's folder, not in the record, so reading and writing them leaves
  // the record's bytes alone.
  EXPECT_EQ(Bytes(a), before);

  // Another type's folder is made from the domain and the first alias.
  TUserSettings group;
  S::kType.Set(group.bytes, kAccountGroup);
  S::kAliases.Set(group.bytes, "Team;t");
  ASSERT_EQ(Write(group, 8, "g", "Example.ORG"), 0);
  // The domain part of the folder is in lower case although "Example.ORG" was passed, while the
  // alias keeps its capital letter.
  EXPECT_EQ(testsupport::ReadWholeFile(MailLx("example.org/Team/filter.dat")), "R:g");

  // Folders outside the mail root are refused both ways; an absolute
  // mailbox path is the administrator's and stays allowed.
  EXPECT_EQ(Write(group, 8, "g", "..\\.."), -1);
  EXPECT_EQ(Read(group, 8, "..\\.."), "<-1>");
  // For a user the folder comes from the mailbox path, so the refusal has to cover that field as
  // well as the domain argument.
  TUserSettings escape = UserRecord("john", "..\\outside");
  EXPECT_EQ(Write(escape, 8, "x", "example.org"), -1);
  EXPECT_EQ(Read(escape, 8, "example.org"), "<-1>");
  EXPECT_FALSE(fs::exists(install_.Lx("outside")));
  TUserSettings absolute = UserRecord("john", install_.Sys("elsewhere"));
  EXPECT_EQ(Write(absolute, 8, "y", "example.org"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("elsewhere/filter.dat")), "R:y");
}

TEST_F(UserSettings, ResponderFile) {
  TUserSettings a = UserRecord("john", "example.org\\john");
  U::kResponderText.Set(a.bytes, "inline text;01.01.2024-02.01.2024");
  EXPECT_EQ(Read(a, 224), "") << "no file yet";
  ASSERT_EQ(Write(a, 224, "I am away."), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(MailLx("example.org/john/responder.dat")), "I am away.");
  EXPECT_EQ(Read(a, 224), "I am away.");
  EXPECT_EQ(U::kResponderText.Get(a.bytes), ";01.01.2024-02.01.2024") << "the inline text goes, the period stays";

  TUserSettings none = UserRecord("john");
  const std::string before = Bytes(none);
  EXPECT_EQ(Write(none, 224, "x"), -1) << "no mailbox folder";
  EXPECT_EQ(Read(none, 224), "<-1>");
  EXPECT_EQ(Bytes(none), before);
  // After "x" and one step back the path is at the mail root; the two further steps climb out of
  // it.
  TUserSettings escape = UserRecord("john", "x\\..\\..\\..\\etc");
  U::kResponderText.Set(escape.bytes, "keep;me");
  EXPECT_EQ(Write(escape, 224, "x"), -1);
  // A refused write must not clear the inline text, otherwise the account would lose its answer
  // without a file to replace it.
  EXPECT_EQ(U::kResponderText.Get(escape.bytes), "keep;me");
}

TEST_F(UserSettings, ChallengeAndAntispamActive) {
  TUserSettings a = UserRecord("john");
  EXPECT_EQ(ReadInt(a, 226), 1) << "antispam on in the built-in settings";
  // With the switch at 196 off, both 225 and 226 answer 0.
  ServerSettings().Set(platform::BoolField{196}, false);
  EXPECT_EQ(ReadInt(a, 225), 0);
  EXPECT_EQ(ReadInt(a, 226), 0);
  ServerSettings().Set(platform::BoolField{196}, true);
  NeighbourHooks().IsSpamChallengeOn = [] { return false; };
  EXPECT_EQ(ReadInt(a, 225), 0) << "challenge-response off in the antispam settings";
  NeighbourHooks().IsSpamChallengeOn = [] { return true; };
  EXPECT_EQ(ReadInt(a, 225), 1);
  std::string asked;
  // The lambda has no captures, so it reaches the local string through a static pointer. That
  // pointer is meaningful just while this test runs.
  static std::string* s_asked = nullptr;
  s_asked = &asked;
  NeighbourHooks().IsChallengeEnabledForUser = [](const std::string& address, const uint8_t*) {
    *s_asked = address;
    return false;
  };
  EXPECT_EQ(ReadInt(a, 225, "example.org"), 1) << "per-user answers only with bit 0 of 157";
  ServerSettings().Set(platform::ByteField{157}, 1);
  EXPECT_EQ(ReadInt(a, 225, "example.org"), 0);
  EXPECT_EQ(asked, "john@example.org");
  EXPECT_EQ(ReadInt(a, 225), 1) << "without a domain the user is not asked";
  // Byte 166 plays the part for antispam that 157 plays for challenge-response: bit 0 lets the
  // account have its own answer.
  ServerSettings().Set(platform::ByteField{166}, 1);
  NeighbourHooks().IsAntispamEnabledForUser = [](const std::string& address, const uint8_t*) {
    return address == "jd@example.org";
  };
  EXPECT_EQ(ReadInt(a, 226, "example.org"), 0) << "the user's own answer";
  // The address is built from the first alias and the domain. Moving "jd" to the front changes the
  // address that is asked about, and with it the answer.
  S::kAliases.Set(a.bytes, "jd;john");
  EXPECT_EQ(ReadInt(a, 226, "example.org"), 1);
  EXPECT_EQ(Write(a, 225, std::string(1, '\1')), -1);
  EXPECT_EQ(Write(a, 226, std::string(1, '\1')), -1);

  for (uint8_t purge : {0, 1, 2, 3}) {
    U::kSpamPurge.Set(a.bytes, purge);
    EXPECT_EQ(ReadInt(a, 227), purge == 0 || purge == 2 ? 1 : 0) << int(purge);
  }
}

// 225 and 226 answered by the antispam settings and scope themselves: the
// challenge switch read from spam.dat, the account's own switch in scope
// mode 8, nothing in a mode that does not exist.
TEST_F(UserSettings, ChallengeAndAntispamActiveFromTheAntispamSettings) {
  TUserSettings a = UserRecord("john");
  EXPECT_EQ(ReadInt(a, 225), 0) << "challenge-response off by default";
  install_.Put("spam/spam.dat", "SpamChallenge=1\r\n");
  // The new contents of spam.dat are brought in through the settings hook before 225 is read
  // again.
  NeighbourHooks().LoadSaveSpamSettings("", false);
  EXPECT_EQ(ReadInt(a, 225), 1);

  // Bit 0 of the scope asks per recipient and the rest is the mode. 9 is mode 8, where the
  // account's own switch decides; 7 is mode 6, which answers 0 even with the account on; 8 lacks
  // bit 0, so the account's switch is ignored.
  struct Case {
    uint8_t scope;  // configuration id 188
    bool accountOff;
    int32_t expected;
  } cases[] = {{1 | 8, true, 0}, {1 | 8, false, 1}, {1 | 6, false, 0}, {8, true, 1} /* not per recipient */};
  for (const Case& c : cases) {
    ServerSettings().Set(platform::ByteField{166}, c.scope);
    U::kAntispamOff.Set(a.bytes, c.accountOff);
    EXPECT_EQ(ReadInt(a, 226, "example.org"), c.expected) << int(c.scope) << " " << c.accountOff;
  }
}

TEST_F(UserSettings, PasswordExpiredFromTheStampFile) {
  // The clock counts microseconds, hence the factor. A fixed time keeps the file ages below exact.
  platform::FakeClock clock(int64_t(1710504000) * 1000000);  // 2024-03-15 12:00 UTC
  platform::ScopedClock use(clock);
  TUserSettings a = UserRecord("john", "example.org\\john");
  EXPECT_EQ(ReadInt(a, 258), 0) << "expiry off";
  ServerSettings().Set(platform::BoolField{20850}, true);
  ServerSettings().Set(platform::Int32Field{20852}, 10);
  EXPECT_EQ(ReadInt(a, 258), 0) << "no file in the folder";
  // This call puts the stamp file in the mailbox folder; setting its time below would throw if the
  // file did not exist.
  ASSERT_TRUE(CheckPasswordExpiry(a.bytes, false));
  const std::string stamp = MailLx("example.org/john/passchg.dat");
  // The file's modification time is what counts. Against the limit of 10 days, an age of 5 is
  // still valid and an age of 11 has expired.
  fs::last_write_time(stamp, fs::file_time_type::clock::from_sys(
                                 std::chrono::system_clock::from_time_t(1710504000 - 5 * 86400)));
  EXPECT_EQ(ReadInt(a, 258), 0);
  fs::last_write_time(stamp, fs::file_time_type::clock::from_sys(
                                 std::chrono::system_clock::from_time_t(1710504000 - 11 * 86400)));
  EXPECT_EQ(ReadInt(a, 258), 1);
}

TEST_F(UserSettings, QuotaThatApplies) {
  TDomainSettings primary, other;
  TDomainSettings::kUserQuota.Set(primary.bytes, 111);
  TDomainSettings::kUserQuota.Set(other.bytes, 5000);
  // The order matters: first.org is added first and so becomes the primary domain, whose quota of
  // 111 is expected for an unknown name.
  ASSERT_EQ(AddDomain("first.org", primary.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddDomain("example.org", other.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  TUserSettings a = UserRecord("john");
  U::kQuota.Set(a.bytes, 2048);
  EXPECT_EQ(ReadInt(a, 259), 2048) << "no domain: the account's value, flag clear or not";
  EXPECT_EQ(ReadInt(a, 259, "example.org"), 0) << "domain quota switch off";
  ServerSettings().Set(platform::BoolField{6994}, true);
  EXPECT_EQ(ReadInt(a, 259, "example.org"), 5000);
  EXPECT_EQ(ReadInt(a, 259, "nothing.org"), 111) << "an unknown name stands for the primary domain";
  // With its own quota flag set, the account's 2048 takes precedence over the domain's 5000.
  U::kQuotaOn.Set(a.bytes, true);
  EXPECT_EQ(ReadInt(a, 259, "example.org"), 2048);
  EXPECT_EQ(WriteInt(a, 259, 1), -1);
}

TEST_F(UserSettings, MailboxSizeInKilobytes) {
  ServerSettings().Set(platform::ByteField{28056}, 0);  // time-limited cache: scan a missing size.dat
  TUserSettings a = UserRecord("john", "example.org\\john");
  EXPECT_EQ(ReadInt(a, 260), 0) << "no folder yet";
  fs::create_directories(MailLx("example.org/john/sub"));
  // The two .imap files, one of them in a subfolder, add up to 5000 bytes, and 5000 / 1024 rounded
  // down is 4. The 9000 bytes of notes.txt would make it 13 if they were counted.
  std::ofstream(MailLx("example.org/john/a.imap")) << std::string(3000, 'a');
  std::ofstream(MailLx("example.org/john/sub/b.imap")) << std::string(2000, 'b');
  std::ofstream(MailLx("example.org/john/notes.txt")) << std::string(9000, 'n');
  EXPECT_EQ(ReadInt(a, 260), 4) << "5000 bytes of messages";
  TUserSettings none = UserRecord("john");
  EXPECT_EQ(ReadInt(none, 260), 0);
  TUserSettings escape = UserRecord("john", "..\\..");
  EXPECT_EQ(ReadInt(escape, 260), 0) << "a folder outside the mail root is not scanned";
}

TEST_F(UserSettings, ServiceAccessIds) {
  TUserSettings a = UserRecord("john");
  struct Case {
    // The on and off values are listed per service because the switches differ: 0 means off at
    // 24757 and 1464 but on at 206, and at 162 the values used are 1 for off and 2 for on.
    int32_t id;
    size_t switchOffset;
    uint8_t off;  // the switch value that turns the service off
    uint8_t on;
    size_t modeOffset;
  };
  const Case cases[] = {
      {261, 24757, 0, 1, 25661}, {544, 1464, 0, 1, 239}, {545, 206, 1, 0, 20416}, {546, 162, 1, 2, 20417},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ServerSettings().Set(platform::ByteField{c.switchOffset}, c.off);
    // The policy mode is set before the first read, so the 0 that follows comes from the switch
    // and not from a missing policy.
    ServerSettings().Set(platform::ByteField{c.modeOffset}, 1);
    EXPECT_EQ(ReadInt(a, c.id, "example.org"), 0) << "service off: false without asking";
    ServerSettings().Set(platform::ByteField{c.switchOffset}, c.on);
    EXPECT_EQ(ReadInt(a, c.id), 1);
    EXPECT_EQ(ReadInt(a, c.id, "example.org"), 1) << "the policy answers";
    EXPECT_EQ(WriteInt(a, c.id, 0), -1);
  }
  EXPECT_EQ(ReadInt(a, 547), 1) << "always switched on";
}

// ---- Bad input

TEST_F(UserSettings, BadInputIsRefusedAndLosesNothing) {
  TUserSettings a = RandomRecord(99);
  const std::string before = Bytes(a);
  char buf[8];
  int32_t len = sizeof buf;
  // One byte short of the required size is refused before the record is used, with -3 rather than
  // the -1 of an unknown identifier.
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize - 1, 0, buf, &len, nullptr), -3);
  EXPECT_EQ(SetUserSetting(a.bytes.data(), kUserSize - 1, 0, "\x01", 1, nullptr), -3);
  EXPECT_EQ(SetUserSetting(a.bytes.data(), -5, 3, "x", 1, nullptr), -3);
  EXPECT_EQ(GetUserSetting(nullptr, kUserSize, 0, buf, &len, nullptr), -3);
  EXPECT_EQ(SetUserSetting(nullptr, kUserSize, 0, "\x01", 1, nullptr), -3);
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 0, buf, nullptr, nullptr), -3);
  for (int32_t id : {-1, 7, 11, 170, 548, 99999}) {
    EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, id, buf, &len, nullptr), -1) << id;
    EXPECT_EQ(WriteInt(a, id, 1), -1) << id;
  }
  for (int32_t id : {28, 225, 226, 227, 258, 259, 260, 261, 544, 545, 546, 547}) EXPECT_EQ(WriteInt(a, id, 1), -1);
  EXPECT_EQ(Bytes(a), before);

  // Too small a buffer: -3 with the needed length, nothing written.
  S::kAliases.Set(a.bytes, "a-long-alias");
  // The filler shows whether a refused read has left part of the value in the buffer.
  std::memset(buf, '#', sizeof buf);
  len = 4;
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 3, buf, &len, nullptr), -3);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(std::string(buf, 4), "####");
  // A zero length works as a question for the size: the type needs one byte, and the length comes
  // back as 1.
  len = 0;
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 0, buf, &len, nullptr), -3);
  EXPECT_EQ(len, 1);
  len = 8;
  // A null buffer is treated like one that is too small, even though a length of 8 is claimed, so
  // a caller can learn the needed 12 bytes this way.
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 3, nullptr, &len, nullptr), -3);
  EXPECT_EQ(len, 12);
  len = 8;
  EXPECT_EQ(GetUserSetting(a.bytes.data(), kUserSize, 40, buf, &len, nullptr), 4) << "integers at most 4 bytes";
  // The length is set to what was delivered, down from the 8 bytes offered.
  EXPECT_EQ(len, 4);

  // No data pointer: an empty value.
  EXPECT_EQ(SetUserSetting(a.bytes.data(), kUserSize, 3, nullptr, 50, nullptr), 0);
  EXPECT_EQ(S::kAliases.Get(a.bytes), "");
  // An empty value for an integer identifier stores 0 and counts as success.
  EXPECT_EQ(SetUserSetting(a.bytes.data(), kUserSize, 40, nullptr, 4, nullptr), 0);
  EXPECT_EQ(U::kQuota.Get(a.bytes), 0);
  // A longer record is fine; only its first 2848 bytes are used.
  std::string big(kUserSettingsSize + 100, '\x11');
  EXPECT_EQ(SetUserSetting(big.data(), int32_t(big.size()), 0, "\x05", 1, nullptr), 0);
  EXPECT_EQ(big[0], 5);
  // Nothing after the type byte may change, including the 100 bytes beyond the record's own size.
  EXPECT_EQ(big.substr(1), std::string(kUserSettingsSize + 99, '\x11'));
}

}  // namespace
