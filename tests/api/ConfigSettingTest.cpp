// GetConfigSetting and SetConfigSetting: the regular identifiers walked over
// the settings field table, the computed identifiers, the answers of the
// neighbour services that do not exist yet, and the service exports.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "core/CalendarUnit.h"
#include "core/SettingsFields.h"
#include "foundation/DNSUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Record.h"
#include "platform/Udp.h"
#include "support/Dnsmasq.h"
#include "support/NetTestSupport.h"
#include "support/TestDnsBudget.h"

namespace {

using apitest::ApiTest;
using apitest::ServiceCall;
namespace fs = std::filesystem;

// Every test starts from an initialised installation whose configuration is not marked as changed,
// so a mark seen later comes from a call in the test itself.
class ConfigSetting : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
    ASSERT_FALSE(ConfigurationChanged());
  }

  // Takes a new snapshot on each call, so a byte read after a set shows that set. The offset
  // counts from 0 at the start of the image.
  static uint8_t ByteAt(size_t offset) { return ServerSettings().Snapshot()[offset]; }
};

// Bytes of the record outside [offset, offset + size) are equal.
::testing::AssertionResult SameOutside(const TServerSettingsImage& a, const TServerSettingsImage& b, size_t offset,
                                       size_t size) {
  // The excluded range is half open: offset 10 with size 4 skips bytes 10 to 13 and still compares
  // byte 14. Only the first difference is reported.
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= offset && i < offset + size) continue;
    if (a[i] != b[i]) return ::testing::AssertionFailure() << "byte " << i << " changed";
  }
  return ::testing::AssertionSuccess();
}

// ---- Regular identifiers over the whole table -------------------------------------

TEST_F(ConfigSetting, EveryRegularFieldMovesExactlyItsBytes) {
  // Counts the fields really exercised. A table that turned up empty or all read-only would
  // otherwise let the loop pass without a single check.
  int checked = 0;
  for (const TSettingsField& f : SettingsFields()) {
    if (f.access != TSettingsAccess::ReadWrite) continue;
    SCOPED_TRACE("id " + std::to_string(f.id) + " at " + std::to_string(f.offset));
    // Taken anew for each field, because the fields before it have already changed the record; the
    // comparison below must see only this field's bytes move.
    const TServerSettingsImage before = ServerSettings().Snapshot();
    const size_t off = size_t(f.offset);
    switch (f.kind) {
      case TSettingsKind::String: {
        // Longer than the capacity: cut; surrounding blanks trimmed.
        std::string text = "  " + std::string(size_t(f.capacity) + 5, 'q') + " ";
        ASSERT_EQ(SetText(f.id, text), 0);
        // With a capacity of 10 the text is two blanks, 15 times 'q' and one blank. The answer has
        // to be ten 'q', not eight, so the blanks are trimmed before the text is cut.
        EXPECT_EQ(GetText(f.id), std::string(size_t(f.capacity), 'q'));
        // A string field starts with its length byte; the characters follow it.
        EXPECT_EQ(ByteAt(off), f.capacity);
        // Four bytes must be less than the capacity of every string field here. The get then fails
        // with -3 and puts the needed length into len.
        int32_t len = 4;
        char small[4];
        EXPECT_EQ(GetConfigSetting(f.id, small, &len), -3);
        EXPECT_EQ(len, f.capacity);
        break;
      }
      case TSettingsKind::Boolean:
        // The single byte 2 is neither refused nor turned into 1, and the get hands back the same
        // 2.
        ASSERT_EQ(SetConfigSetting(f.id, "\x02", 1), 0);
        EXPECT_EQ(ByteAt(off), 2) << "the byte as given";
        EXPECT_EQ(GetInt(f.id, 1), 2);
        // The low byte of 0x100 is 0, so cutting the value to one byte would store false. Storing
        // 1 shows that the whole four-byte number is tested for being nonzero.
        ASSERT_EQ(SetInt(f.id, 0x100, 4), 0);
        EXPECT_EQ(ByteAt(off), 1);
        break;
      case TSettingsKind::InvertedBoolean:
        ASSERT_EQ(SetInt(f.id, 1, 4), 0);
        EXPECT_EQ(ByteAt(off), 0) << "true is stored as 0";
        EXPECT_EQ(GetInt(f.id, 1), 1);
        // The other direction, set from a one-byte value: false has to be stored as 1 and still
        // read back as 0.
        ASSERT_EQ(SetInt(f.id, 0, 1), 0);
        EXPECT_EQ(ByteAt(off), 1);
        EXPECT_EQ(GetInt(f.id, 1), 0);
        break;
      case TSettingsKind::Byte:
        // A number too large for the field wraps instead of being refused: 300 - 256 = 44.
        ASSERT_EQ(SetInt(f.id, 300, 4), 0);
        EXPECT_EQ(ByteAt(off), 44);
        EXPECT_EQ(GetInt(f.id, 4), 44);
        break;
      case TSettingsKind::Word:
        // 70000 - 65536 = 4464, which is 0x1170. A one-byte get therefore answers 0x70, or 112.
        ASSERT_EQ(SetInt(f.id, 70000, 4), 0);
        EXPECT_EQ(GetInt(f.id, 4), 4464);
        EXPECT_EQ(GetInt(f.id, 1), 4464 & 0xFF) << "the low byte for a 1-byte buffer";
        break;
      case TSettingsKind::Int32: {
        ASSERT_EQ(SetInt(f.id, uint32_t(-123456), 4), 0);
        // Both sides are cut to 32 unsigned bits, so the comparison does not depend on how the
        // helper widens a negative value. The next check reads the signed number from the record
        // itself.
        EXPECT_EQ(uint32_t(GetInt(f.id, 4)), uint32_t(-123456));
        EXPECT_EQ(platform::Int32Field{off}.Get(ServerSettings().Snapshot()), -123456);
        break;
      }
      case TSettingsKind::Schedule: {
        std::vector<uint8_t> sched(284);
        // The pattern runs 1, 8, 15 and so on, modulo 256. Neighbouring bytes differ, so a copy
        // shifted by one byte cannot compare equal.
        for (size_t i = 0; i < sched.size(); ++i) sched[i] = uint8_t(i * 7 + 1);
        ASSERT_EQ(SetConfigSetting(f.id, sched.data(), 284), 0);
        // The buffer is 16 bytes longer than a schedule and filled with 0xEE, so both a write on
        // failure and a write past byte 283 would show.
        std::vector<uint8_t> out(300, 0xEE);
        int32_t len = 100;
        EXPECT_EQ(GetConfigSetting(f.id, out.data(), &len), -3);
        EXPECT_EQ(len, 100) << "a schedule leaves the length as it was";
        EXPECT_EQ(out[0], 0xEE);
        len = 300;
        EXPECT_EQ(GetConfigSetting(f.id, out.data(), &len), 284);
        EXPECT_TRUE(std::equal(sched.begin(), sched.end(), out.begin()));
        EXPECT_EQ(out[284], 0xEE);
        // A shorter value replaces only its own bytes.
        ASSERT_EQ(SetConfigSetting(f.id, "\x09\x08", 2), 0);
        TServerSettingsImage now = ServerSettings().Snapshot();
        EXPECT_EQ(now[off], 9);
        // Only the first two bytes were sent, so the third must still be the 15 from the long
        // value.
        EXPECT_EQ(now[off + 2], sched[2]);
        break;
      }
      default:
        // A writable field of a kind without a case above fails the test, so a new kind cannot go
        // untested unnoticed.
        ADD_FAILURE() << "a regular identifier of an unexpected kind";
    }
    // The range is the field's whole size, which for a string has to cover the length byte at its
    // start as well as the characters.
    EXPECT_TRUE(SameOutside(before, ServerSettings().Snapshot(), off, size_t(f.size)));
    EXPECT_TRUE(ConfigurationChanged());
    ++checked;
  }
  EXPECT_GT(checked, 400);
}

TEST_F(ConfigSetting, ReadOnlyAndUnknownIdentifiers) {
  const TServerSettingsImage before = ServerSettings().Snapshot();
  // The list mixes numbers that no identifier has with identifiers that can be read but not set,
  // such as 170, 266, 328 and 4096. Both kinds get the same -1.
  for (int32_t id : {-1, 0, 1, 2, 600, 999, 4098, 4101, 99999, 170, 266, 328, 4096, 4100, 4099, 512, 513, 514, 515})
    EXPECT_EQ(SetText(id, "1"), -1) << id;
  EXPECT_FALSE(ConfigurationChanged()) << "a refused set does not mark the configuration";
  EXPECT_EQ(ServerSettings().Snapshot(), before);
  // A shorter list than above: 4098, 170 and the other readable identifiers are left out because a
  // get answers them. "<-1>" is how GetText shows a failed get, which keeps it apart from an empty
  // string.
  for (int32_t id : {-1, 0, 1, 2, 600, 999, 4101, 99999}) EXPECT_EQ(GetText(id), "<-1>") << id;
}

TEST_F(ConfigSetting, StringBufferTooSmallGivesTheNeededLength) {
  ASSERT_EQ(SetText(11, "0123456789"), 0);
  char buf[64];
  // The filler shows which bytes the get wrote: none when it fails, exactly ten when it succeeds.
  std::memset(buf, '#', sizeof buf);
  int32_t len = 4;
  EXPECT_EQ(GetConfigSetting(11, buf, &len), -3);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(buf[0], '#');
  len = 64;
  EXPECT_EQ(GetConfigSetting(11, buf, &len), 10);
  // After a successful get, len still holds the buffer size; the value's length is the return
  // value. Only the failing call above changed len.
  EXPECT_EQ(len, 64);
  EXPECT_EQ(buf[10], '#') << "no terminator";
}

TEST_F(ConfigSetting, NullPointers) {
  char buf[16];
  // Without a length there is no known buffer size, so nothing can be copied. The rule holds both
  // for a field of the table (11) and for a computed text (4096).
  EXPECT_EQ(GetConfigSetting(11, buf, nullptr), -3);
  EXPECT_EQ(GetConfigSetting(4096, buf, nullptr), -3);
  int32_t len = 16;
  EXPECT_EQ(GetConfigSetting(11, nullptr, &len), -3);
  EXPECT_EQ(len, int32_t(std::strlen("mail.example.org")));
  // A NULL value is an empty one.
  EXPECT_EQ(SetConfigSetting(11, nullptr, 50), 0);
  EXPECT_EQ(GetText(11), "");
  // The stated size of 4 is not used to read through the null pointer; the number simply becomes
  // 0.
  EXPECT_EQ(SetConfigSetting(27, nullptr, 4), 0);
  EXPECT_EQ(GetInt(27), 0);
  EXPECT_EQ(SetConfigSetting(149, nullptr, 300), 0) << "a schedule keeps its bytes";
}

// ---- Computed identifiers -------------------------------------------------------

TEST_F(ConfigSetting, LogKindChoice126) {
  // Choice 1 is kept in byte 3900 and choice 2 in byte 3629. The order of the steps matters: 5,
  // which is no known choice, follows 1 and so has to clear a byte that is set, and the final 0
  // has to clear the byte that 2 left.
  struct Step {
    uint32_t set;
    int64_t get;
    uint8_t byte3900, byte3629;
  } steps[] = {{2, 2, 0, 1}, {1, 1, 1, 0}, {5, 0, 0, 0}, {2, 2, 0, 1}, {0, 0, 0, 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(SetInt(126, s.set), 0);
    EXPECT_EQ(GetInt(126), s.get) << s.set;
    EXPECT_EQ(ByteAt(3900), s.byte3900) << s.set;
    EXPECT_EQ(ByteAt(3629), s.byte3629) << s.set;
  }
  // Both bytes set by hand: 1 wins.
  ServerSettings().Set(platform::ByteField{3900}, uint8_t(1));
  ServerSettings().Set(platform::ByteField{3629}, uint8_t(1));
  EXPECT_EQ(GetInt(126), 1);
}

TEST_F(ConfigSetting, SeparatorChar364) {
  EXPECT_EQ(GetText(364), ":") << "the loaded default";
  // Leading blanks are trimmed first and then only the first character is kept, so "  ;xyz" stores
  // ';' and not a blank.
  ASSERT_EQ(SetText(364, "  ;xyz"), 0);
  EXPECT_EQ(ByteAt(24186), ';');
  ASSERT_EQ(SetText(364, ""), 0);
  EXPECT_EQ(ByteAt(24186), 0);
  // The expected string is built with an explicit length, because a plain "" would be zero
  // characters long and not one.
  EXPECT_EQ(GetText(364), std::string(1, '\0')) << "a one-byte string holding character 0";
}

TEST_F(ConfigSetting, Switch497) {
  ASSERT_EQ(SetConfigSetting(497, "\x01", 1), 0);
  // True is stored as -1, all 32 bits set, while a get answers 1. The 5 written next shows that
  // any nonzero number in the record reads as 1, not just -1.
  EXPECT_EQ(platform::Int32Field{29787}.Get(ServerSettings().Snapshot()), -1);
  EXPECT_EQ(GetInt(497, 1), 1);
  ServerSettings().Set(platform::Int32Field{29787}, int32_t(5));
  EXPECT_EQ(GetInt(497, 1), 1);
  ASSERT_EQ(SetInt(497, 0), 0);
  EXPECT_EQ(platform::Int32Field{29787}.Get(ServerSettings().Snapshot()), 0);
  EXPECT_EQ(GetInt(497, 1), 0);
}

TEST_F(ConfigSetting, FoldersAndConstantTexts) {
  const std::string install = InstallSys();
  struct Case {
    int32_t id;
    std::string expected;
  } cases[] = {
      {170, install + "config\\"},
      {266, install},
      {512, install + "html\\"},
      {514, install + "spam\\"},
      {515, install + "calendar\\"},
      {328, "3.2.1 (1.0)"},
      {4096, "9.3.2"},
      {4100, "2008-11-20"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetText(c.id), c.expected) << c.id;
  EXPECT_EQ(GetCalendarDir(), install + "calendar\\") << "515 sets the calendar folder first";
  EXPECT_EQ(GetInt(4098, 1), 0) << "0 after every load";
}

TEST_F(ConfigSetting, PathsFileOverridesFolders) {
  // The position of a line decides its meaning: the fourth gives the log tag and the sixth the
  // spam folder. The empty lines between them have to stay, or the values would move to other
  // settings.
  install_.Put("path.dat", "\r\n\r\n\r\nnode7\r\n\r\n\\srv\\spam-elsewhere\r\n");
  // SetUp initialised before path.dat existed, so a second Init is needed to have the file read.
  ASSERT_EQ(Init((InstallArg() + "/").c_str()), 0);
  EXPECT_EQ(GetText(210), "node7");
  EXPECT_EQ(GetText(513), "node7");
  // The file names the folder without a closing backslash; the answer has one, as the other
  // folders do.
  EXPECT_EQ(GetText(514), "\\srv\\spam-elsewhere\\");
}

TEST_F(ConfigSetting, LogTag210RefusesNamesLeavingTheLogFolder) {
  // The list covers the parent folder itself, both kinds of path separator, and ".." inside a
  // longer name, which is refused as well.
  for (const char* bad : {"..", "a/b", "a\\b", "x..y"}) {
    EXPECT_EQ(SetText(210, bad), -1) << bad;
    EXPECT_EQ(GetText(210), "") << bad;
  }
  EXPECT_FALSE(ConfigurationChanged());
  ASSERT_EQ(SetText(210, " east "), 0);
  EXPECT_EQ(GetText(210), "east");
  EXPECT_EQ(GetText(513), "east");
  EXPECT_TRUE(ConfigurationChanged());
  EXPECT_FALSE(fs::exists(install_.Lx("path.dat"))) << "path.dat is not written";
}

TEST_F(ConfigSetting, TimeZoneOffset4099) {
  EXPECT_EQ(GetInt(4099), 0) << "the tests run in UTC";
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // In a POSIX TZ text the sign counts westward, so "XYZ-1" lies one hour east (+3600) and "XYZ+5"
  // five hours west (-18000).
  setenv("TZ", "XYZ-1", 1);  // one hour east, no daylight saving
  tzset();
  int64_t east = GetInt(4099);
  setenv("TZ", "XYZ+5", 1);
  // The C library takes over a changed TZ at tzset, so each setenv is followed by one before the
  // offset is read.
  tzset();
  int64_t west = GetInt(4099);
  // A zone of the time-zone database with a quarter-hour offset.
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  int64_t kathmandu = GetInt(4099);
  setenv("TZ", "UTC", 1);
  tzset();
  int64_t utc = GetInt(4099);
  setenv("TZ", saved.c_str(), 1);
  tzset();
  EXPECT_EQ(east, 3600);
  // The offset arrives as an unsigned 32-bit number, here 4294949296; the casts turn it back into
  // -18000.
  EXPECT_EQ(int32_t(uint32_t(west)), -18000);
  // Five hours and 45 minutes: 5 * 3600 + 45 * 60 = 20700.
  EXPECT_EQ(kathmandu, 20700);
  EXPECT_EQ(utc, 0);
}

// ---- The antispam challenge-response connection (560) ------------------------------

TEST_F(ConfigSetting, ChallengeConnectionStartsWithTheInitialValue) {
  EXPECT_EQ(GetText(560), "spam\\antispam.db;;;;7;3");
  // Asking for the initial value must not create the settings file.
  EXPECT_FALSE(fs::exists(install_.Lx("spam/spam.dat")));
}

// The antispam settings file as written: its "key=value" lines in order,
// each checked to end in CR LF.
std::vector<std::string> SpamDatLines(const std::string& path) {
  const std::string text = testsupport::ReadWholeFile(path);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // The failed EXPECT above does not leave the function. Without this break, npos + 2 would wrap
    // to 1 and the loop would start over near the beginning of the text without end.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  // Whole lines are compared, so "SpamChallenge=1" is not found by way of
  // "SpamChallengeConnection=1", nor "Score=5.0" inside a longer key.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The set rewrites spam.dat with the antispam settings' 134 lines only: the
// values read before are kept, lines no setting knows are not written back.
TEST_F(ConfigSetting, ChallengeConnectionRewritesSpamDatWithTheSettingsLines) {
  // The last line ends in a bare LF on purpose: the file read may be untidy, while SpamDatLines
  // requires CR LF on every line written back.
  install_.Put("spam/spam.dat", "SpamChallenge=1\r\n; a comment\r\nSpamChallengeConnection=old;;;\r\nScore=5.0\n");
  EXPECT_EQ(GetText(560), "old;;;");
  ASSERT_EQ(SetText(560, " db\\challenge.db;;;;9;1 "), 0);
  EXPECT_TRUE(ConfigurationChanged());
  const std::vector<std::string> lines = SpamDatLines(install_.Lx("spam/spam.dat"));
  EXPECT_EQ(lines.size(), 134u);
  EXPECT_EQ(lines.front(), "SpamBayesian=1");
  EXPECT_TRUE(HasLine(lines, "SpamChallenge=1"));
  EXPECT_TRUE(HasLine(lines, "SpamChallengeConnection=db\\challenge.db;;;;9;1"));
  EXPECT_FALSE(HasLine(lines, "Score=5.0"));
  EXPECT_FALSE(HasLine(lines, "; a comment"));
  EXPECT_EQ(GetText(560), "db\\challenge.db;;;;9;1");
  // SpamChallenge=1 stood in the file before the set, so the hook must still answer that the
  // challenge is on after the rewrite.
  EXPECT_TRUE(NeighbourHooks().IsSpamChallengeOn());

  // A file changed behind the library's back is read again by the get.
  install_.Put("spam/spam.dat", "SpamChallengeConnection=edited\r\n");
  EXPECT_EQ(GetText(560), "edited");
}

TEST_F(ConfigSetting, ChallengeConnectionWritesEverySettingWhenTheFileLacksThem) {
  install_.Put("spam/spam.dat", "Score=5.0\r\n");
  ASSERT_EQ(SetText(560, "new.db"), 0);
  const std::vector<std::string> lines = SpamDatLines(install_.Lx("spam/spam.dat"));
  EXPECT_EQ(lines.size(), 134u);
  EXPECT_TRUE(HasLine(lines, "SpamChallengeConnection=new.db"));
  EXPECT_TRUE(HasLine(lines, "SpamChallenge=0"));
  EXPECT_TRUE(HasLine(lines, "SAScoreValue=3.00"));
  EXPECT_FALSE(HasLine(lines, "Score=5.0"));
  struct stat st {};
  ASSERT_EQ(stat(install_.Lx("spam/spam.dat").c_str(), &st), 0);
  // The mask drops the file type from st_mode and leaves the permission bits; 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the connection text may hold a password";
}

TEST_F(ConfigSetting, ChallengeConnectionRefusesLineBreaks) {
  install_.Put("spam/spam.dat", "SpamChallengeConnection=kept\r\n");
  EXPECT_EQ(SetText(560, "a\r\nSpamChallenge=1"), -1);
  // The whole file is compared, so a rewrite that kept the value but added the other settings'
  // lines would fail too.
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("spam/spam.dat")), "SpamChallengeConnection=kept\r\n");
  EXPECT_FALSE(ConfigurationChanged());
}

// ---- One-line connection texts (560, 565) -------------------------------------------

// Both connection texts are values of one "key=value" line, in files that
// hold other settings (calendar.dat the LDAP password): a CR, LF or NUL in
// a value is refused with -1, the file left as it was, so no line of the
// caller's own gets into it.
TEST_F(ConfigSetting, ConnectionTextsRefuseLineBreaksAndNul) {
  // The calendar values outlive a test: they start and end as at process start.
  struct CalendarValues {
    CalendarValues() { ResetCalendarSettings(); }
    // The destructor also runs when an ASSERT leaves the test early, so later tests do not inherit
    // calendar values.
    ~CalendarValues() { ResetCalendarSettings(); }
  } calendarValues;
  struct Target {
    int32_t id;
    const char* file;
    const char* content;
    const char* value;  // what a get answers from content
  };
  const Target targets[] = {
      {560, "spam/spam.dat", "SpamChallenge=1\r\nSpamChallengeConnection=kept;;;\r\n", "kept;;;"},
      {565, "calendar/calendar.dat",
       "ConnectionString=kept;;;;7\r\nCalendarLDAPActive=0\r\nCalendarLDAPHost=ldap.example.org\r\n"
       "CalendarLDAPPass=ldap-secret\r\n",
       "kept;;;;7"},
  };
  // The text holding a NUL is built with an explicit length, since construction from the bare
  // literal would stop at the NUL. In the last one the line break stands behind 260 characters:
  // checking only after the cut to 255 would miss it and accept the value.
  const std::string injections[] = {
      "db;;;;7\r\nCalendarLDAPHost=evil.example\r\nCalendarLDAPActive=1",
      "db;;;;7\nCalendarLDAPActive=1",
      "db;;;;7\rCalendarLDAPActive=1",
      std::string("db;;;;7\0CalendarLDAPActive=1", 29),
      std::string(260, 'c') + "\r\nCalendarLDAPActive=1",  // past the 255 a value is cut to
  };
  for (const Target& t : targets) {
    // The previous target ended with an accepted set, which marks the configuration. Without
    // clearing the mark, the checks for the next target would fail.
    ClearConfigurationChanged();
    for (const std::string& value : injections) {
      SCOPED_TRACE(std::to_string(t.id) + " " + testsupport::Hex(value.substr(0, 12)));
      // The file is written again for each value, so damage done by one value cannot be taken for
      // the work of the next.
      install_.Put(t.file, t.content);
      EXPECT_EQ(SetText(t.id, value), -1);
      EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx(t.file)), t.content);
      // The get shows that the refused text was not kept in memory either, where a later write
      // could bring it into the file.
      EXPECT_EQ(GetText(t.id), t.value);
      EXPECT_FALSE(ConfigurationChanged());
    }
    // A value of one line is still taken (its surrounding blanks and line
    // ends trimmed) and reads back whole.
    ASSERT_EQ(SetText(t.id, " db;;;;9\r\n"), 0) << t.id;
    // Line ends at the edge of a value are trimmed and do no harm; only those left inside it are a
    // reason to refuse.
    EXPECT_EQ(GetText(t.id), "db;;;;9") << t.id;
  }
  const std::string calendar = testsupport::ReadWholeFile(install_.Lx("calendar/calendar.dat"));
  // The accepted set has rewritten calendar.dat by now. Searching with CR LF on both sides finds
  // the setting only as a complete line of its own.
  EXPECT_NE(calendar.find("\r\nCalendarLDAPHost=ldap.example.org\r\n"), std::string::npos) << calendar;
  EXPECT_NE(calendar.find("\r\nCalendarLDAPActive=0\r\n"), std::string::npos) << calendar;
}

// ---- Services that later work provides: their answers until then -----------------

TEST_F(ConfigSetting, NeighbourValuesAnswerNeutrally) {
  int32_t r = 0;
  EXPECT_EQ(GetText(326), "");
  EXPECT_EQ(GetText(327), "");
  for (int32_t id : {479, 480, 481, 482}) {
    // The second result, r, is the return value of the get: 4 bytes were delivered, so the 0 is a
    // real answer and not an error.
    EXPECT_EQ(GetInt(id, 4, &r), 0) << id;
    EXPECT_EQ(r, 4) << id;
  }
  for (int32_t id : {329, 330, 331}) EXPECT_EQ(GetText(id), "<-1>") << id << ": no antivirus engine";
  for (int32_t id = 375; id <= 379; ++id) {
    EXPECT_EQ(GetInt(id, 4, &r), 0) << id;
    EXPECT_EQ(r, 4) << id;
  }
  // A zero date is 1899-12-30, -2209161600 seconds from 1970, of which the
  // low 32 bits are written.
  for (int32_t id : {380, 381}) EXPECT_EQ(GetInt(id), int64_t(uint32_t(int64_t(-2209161600)))) << id;
  // 565 reads the calendar's connection text (its initial value without
  // calendar.dat); a get writes no file.
  EXPECT_EQ(GetText(565), "calendar\\groupware.db;;;;7;3");
  EXPECT_FALSE(fs::exists(install_.Lx("calendar/calendar.dat")));
  EXPECT_FALSE(ConfigurationChanged());
}

TEST_F(ConfigSetting, NeighbourValuesComeFromTheHooks) {
  // Filled the way the filtering and delivery subsystems will fill them.
  NeighbourHooks().GetSpamDatabaseInfo = [](uint8_t* info) {
    std::memset(info, 0, kSpamDatabaseInfoSize);
    platform::RecordSpan rec(info, kSpamDatabaseInfoSize);
    platform::ShortStringField{0, 255}.Set(rec, "words");
    platform::ShortStringField{256, 255}.Set(rec, "12/31/2024");
    for (int i = 0; i < 4; ++i) platform::Int32Field{size_t(512 + 4 * i)}.Set(rec, 100 + i);
    return true;
  };
  NeighbourHooks().QueryMigrationCounters = [](uint8_t* counters) {
    platform::RecordSpan rec(counters, kMigrationCountersSize);
    // Five 32-bit counters fill bytes 0 to 19, and the two dates follow as doubles at 24 and 32.
    for (int i = 0; i < 5; ++i) platform::Int32Field{size_t(4 * i)}.Set(rec, 10 + i);
    // Dates count days from 1899-12-30, and 25569 is 1970-01-01. One and a half days later gives
    // 1.5 * 86400 = 129600 seconds.
    platform::DoubleField{24}.Set(rec, 25569.0 + 1.5);  // 1970-01-02 12:00
    platform::DoubleField{32}.Set(rec, 25568.0);         // a day before 1970
    return true;
  };
  static int loads = 0, unloads = 0;
  // The counters are static so that the hooks can use them without a capture. A static is
  // initialised only once, so they are set to 0 here in case the test runs more than once in a
  // process.
  loads = unloads = 0;
  NeighbourHooks().InitAntivirusEngines = [] { return ++loads, true; };
  NeighbourHooks().DoneAntivirusEngines = [] { ++unloads; };
  NeighbourHooks().GetAntivirusEngineInfo = [](uint8_t* info) {
    platform::RecordSpan rec(info, kAntivirusEngineInfoSize);
    platform::ShortStringField{0, 31}.Set(rec, "2024-06-01");
    platform::ShortStringField{32, 63}.Set(rec, "engine 2.0");
    platform::Int32Field{96}.Set(rec, 77);
    return true;
  };
  EXPECT_EQ(GetText(327), "words");
  EXPECT_EQ(GetText(326), "12/31/2024");
  EXPECT_EQ(GetInt(480), 100);
  EXPECT_EQ(GetInt(481), 101);
  EXPECT_EQ(GetInt(482), 102);
  // The identifiers do not follow the order of the record: 479 reads the fourth number, while 480
  // to 482 read the first three.
  EXPECT_EQ(GetInt(479), 103);
  for (int32_t id = 375; id <= 379; ++id) EXPECT_EQ(GetInt(id), 10 + id - 375);
  EXPECT_EQ(GetInt(380), 129600);
  // Day 25568 lies before 1970, so the answer is negative and has to be turned back into a signed
  // 32-bit number.
  EXPECT_EQ(int32_t(uint32_t(GetInt(381))), -86400);
  EXPECT_EQ(GetText(329), "2024-06-01");
  EXPECT_EQ(GetText(331), "engine 2.0");
  EXPECT_EQ(GetInt(330), 77);
  // One load for each of the gets of 329, 331 and 330: the engines are not kept loaded between
  // calls.
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(unloads, 3) << "engines loaded for the call are unloaded again";
}

TEST_F(ConfigSetting, ServerFilterIsUntouchedWithoutTheConverter) {
  // A converter that fails (as the neutral one does) leaves the file alone.
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  NeighbourHooks().ConvertFilterXMLToRules = NeighbourHooks().ConvertRulesToFilterXML;
  install_.Put("config/filter.dat", "rule one\r\n");
  EXPECT_EQ(GetText(485), "<-1>");
  EXPECT_EQ(SetText(485, "<filters/>"), -1);
  // An empty text is refused as well while the converter fails; it is not taken as a request to
  // delete the filter file.
  EXPECT_EQ(SetText(485, ""), -1);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/filter.dat")), "rule one\r\n");
  EXPECT_FALSE(ConfigurationChanged());
}

TEST_F(ConfigSetting, ServerFilterGoesThroughTheConverter) {
  install_.Put("config/filter.dat", "rule one\r\n");
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string& rules, int, bool& ok) {
    ok = true;
    return "<xml>" + rules + "</xml>";
  };
  NeighbourHooks().ConvertFilterXMLToRules = [](const std::string& xml, int, bool& ok) {
    ok = true;
    return xml == "<none/>" ? std::string() : "rules of " + xml + "\r\n";
  };
  EXPECT_EQ(GetText(485), "<xml>rule one\r\n</xml>");
  ASSERT_EQ(SetText(485, "<f/>"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/filter.dat")), "rules of <f/>\r\n");
  ASSERT_EQ(SetText(485, "<none/>"), 0);
  EXPECT_FALSE(fs::exists(install_.Lx("config/filter.dat"))) << "an empty result deletes the file";
}

// ---- The service exports ---------------------------------------------------------------

TEST_F(ConfigSetting, ServiceMessages) {
  EXPECT_EQ(UpdateConfiguration(), 0);
  EXPECT_EQ(ReloadServices(), 0);
  // Both exports write to the same call log, and the comparison covers the order of the messages
  // as well as their content.
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'M', 0, 1280, 0, 0},
                                               {'M', 1, 1280, 0, 0},
                                               {'M', 4, 1280, 0, 0},
                                               {'M', 3, 1280, 0, 0},
                                               {'M', 2, 1280, 0, 0},
                                               {'M', 2, 1299, 0, 0}}));
}

TEST_F(ConfigSetting, SpamIndexNow) {
  EXPECT_EQ(SpamIndexNow(nullptr), 0);
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'C', 0, 1440, 0, 0}}));
  // The log still holds the message of the first call; without clearing it, the check for no
  // message below would fail.
  ClearCalls();
  EXPECT_EQ(SpamIndexNow("nobody@example.org"), -1);
  EXPECT_TRUE(Calls().empty()) << "an address that names no account sends nothing";
}

TEST_F(ConfigSetting, ArchiveWithoutAPathAndMailboxConversionAnswerFailure) {
  // No path or no archive: -1 and nothing written (the archive itself is
  // covered by BackupExportsTest).
  std::string archive = install_.Lx("backup/config.zip");
  EXPECT_EQ(BackupConfig(nullptr), -1);
  EXPECT_EQ(BackupConfig(""), -1);
  EXPECT_EQ(RestoreConfig(archive.c_str(), "secret"), -1);
  EXPECT_EQ(RestoreConfig(nullptr, nullptr), -1);
  // The refused calls must not leave even the folder of the archive behind.
  EXPECT_FALSE(fs::exists(install_.Lx("backup")));
  EXPECT_EQ(MailboxConvertMessages(install_.Lx("mail").c_str(), 1, 0), 0);
  EXPECT_EQ(MailboxConvertMessages(nullptr, 0, 0), 0);

  // Static, so that the hook can write to it without capturing a local variable.
  static std::string seen;
  NeighbourHooks().ConvertMailboxMessages = [](const std::string& path, bool toPOP3, bool checkOnly,
                                                    bool allFolders) {
    seen = path + "|" + std::to_string(toPOP3) + "|" + std::to_string(checkOnly) + "|" + std::to_string(allFolders);
    return true;
  };
  std::string longPath(300, 'm');
  EXPECT_EQ(MailboxConvertMessages(longPath.c_str(), 2, 99), 1);
  // The path is cut from 300 to 255 characters, and the 2 arrives as true. The 99 in the third
  // argument, like the 1 below, turns on neither of the last two flags.
  EXPECT_EQ(seen, std::string(255, 'm') + "|1|0|0");
  EXPECT_EQ(MailboxConvertMessages(longPath.c_str(), 0, 1), 1);
  EXPECT_EQ(seen, std::string(255, 'm') + "|0|0|0");
}

// ---- Concurrency ----------------------------------------------------------------------------

TEST_F(ConfigSetting, ConcurrentGetsNeverSeeAHalfWrittenValue) {
  // The two values differ in length as well as in every character, so a length from one combined
  // with bytes from the other matches neither.
  const std::string a(127, 'a');
  const std::string b = "bb";
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string v = GetText(11);
        // The third value is allowed because the reloader's Init brings back the loaded text
        // between two sets.
        if (v != a && v != b && v != "mail.example.org") ++torn;
      }
    });
  }
  std::thread reloader([&] {
    for (int i = 0; i < 20 && !stop; ++i) Init((InstallArg() + (i % 2 ? "/" : "")).c_str());
  });
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(SetText(11, i % 2 ? a : b), 0);
  // The reloader is joined before stop is set, so the readers keep reading until the last reload
  // is done.
  reloader.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

// A record without DNS servers takes the system's, from resolv.conf.
TEST_F(ConfigSetting, EmptyDnsServersComeFromTheSystem) {
  testsupport::TempDir etc("tolvane-resolv");
  etc.Put("resolv.conf", "# comment\nnameserver 192.0.2.53\nsearch example.test\nnameserver 2001:db8::53\n"
                         "nameserver 198.51.100.7\n");
  testsupport::ScopedEnv resolvConf("TOLVANE_RESOLV_CONF", etc.Lx("resolv.conf"));
  // SetUp has already loaded an installation with the servers known then. The state is dropped
  // after the variable is set, so that the next Init reads the test's resolv.conf.
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  // The servers keep the order of the file and are joined by semicolons, the IPv6 address in
  // square brackets. The comment and search lines add nothing.
  EXPECT_EQ(GetText(40), "192.0.2.53;[2001:db8::53];198.51.100.7");
  // A record that names its own servers keeps them.
  ASSERT_EQ(SetText(40, "10.0.0.1"), 0);
  // The state is dropped next, so the server survives only if it is saved first; the last get then
  // shows the saved record winning over resolv.conf.
  ASSERT_EQ(SaveConfig(), 0);
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(40), "10.0.0.1");
}

// The resolver file names a real server on its own port, which answers
// every name with 127.0.0.2. An installation without DNS servers takes it
// and asks it for names; an address literal is used as it stands and never
// asked (the server would send it to 127.0.0.2, where nothing listens).
TEST_F(ConfigSetting, TheSystemServerIsAskedForNamesNeverForAddresses) {
  testsupport::TempDir etc("tolvane-resolv");
  dnstest::Dnsmasq dns(etc.path(), {"--address=/#/127.0.0.2"});
  ASSERT_TRUE(dns.ok()) << dns.error();
  etc.Put("resolv.conf", "nameserver " + dns.address() + "\n");
  testsupport::ScopedEnv resolvConf("TOLVANE_RESOLV_CONF", etc.Lx("resolv.conf"));
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  // The rest of the test relies on this server being asked, so it ends here if the address was not
  // taken over.
  ASSERT_EQ(GetText(40), dns.address());
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "relay.example"), "127.0.0.2");

  uint32_t loopback = 0;
  ASSERT_TRUE(platform::ParseIPv4Text("127.0.0.1", loopback));
  EXPECT_EQ(LookupHostAddress(TestDnsBudget(), "127.0.0.1"), "127.0.0.1");
  // The brackets mark an IPv6 literal and are removed from the answer.
  EXPECT_EQ(ResolveHostIPv6(TestDnsBudget(), "[::1]"), "::1");
  testsupport::Listener listener;
  ASSERT_NE(listener.port, 0);
  for (const char* host : {"127.0.0.1", "[127.0.0.1]"}) {
    // Compared with a value made by ParseIPv4Text, so both sides have the same byte order.
    EXPECT_EQ(ResolveHostIPv4(host, false), loopback) << host;
    TCustomWinSocket socket;
    EXPECT_EQ(socket.Connect(host, "", listener.port), 0) << host;
    EXPECT_EQ(socket.GetPeerAddress(), "127.0.0.1") << host;
  }

  // A last question of our own marks that every one before it is logged.
  TDnsQuery mark;
  mark.server = dns.address();
  mark.QueryA(TestDnsBudget(), "mark.dns.test");
  std::string ipText;
  bool ipv6 = false;
  bool askedForTheName = false;
  // Returns the logged questions up to the mark, from the first one on; each line begins with the
  // type and the name asked for.
  for (const std::string& line : dns.QueriesAfter(0, "mark.dns.test")) {
    std::istringstream words(line);
    std::string type, name;
    words >> type >> name;
    askedForTheName = askedForTheName || name == "relay.example";
    EXPECT_FALSE(HostAddressLiteral(name, ipText, ipv6)) << line;
  }
  // Without this check, an empty log would pass the loop above and prove nothing about the
  // addresses.
  EXPECT_TRUE(askedForTheName);
}

}  // namespace
