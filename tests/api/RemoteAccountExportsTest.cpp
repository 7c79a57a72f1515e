// The remote-account exports: every identifier of GetRASetting and
// SetRASetting (width, cut, -3 with the needed length, undefined ones), the
// record exports and their result codes, the reload message the POP3 host
// sees, the rules side file of identifier 250, the domain rename reaching
// remote.cfg, and an administrator's script in Python driving libapi.so
// (struct for remote.cfg, zlib and base64 for the record text).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "api/RemoteAccountExports.h"
#include "core/RemoteAccountUnit.h"
#include "support/FakeService.h"

namespace {

namespace fs = std::filesystem;
using R = TRASettings;
using apitest::kRASize;

// Drives the remote-account exports through raw record bytes and checks result codes together with
// the bytes, files and service messages they leave behind. After the first test, which shows the
// refusal before Init, each fixture test calls InitInstallation, builds records with Record, and
// changes them through SetRASetting or stores them with AddRA and SaveRA. The state the steps
// share is remote.cfg in the installation's config folder, so the order of calls within a test
// matters. Calls() lists the messages sent to services. The last test does without this fixture
// and runs a script in a separate Python process, comparing its printed lines.
class RemoteAccountExports : public apitest::ApiTest {
protected:
  void SetUp() override {
    apitest::ApiTest::SetUp();
    // An inherited run directory would send the library looking for the POP3 host elsewhere than
    // the installation's own run folder, where the tests below start their FakeService.
    unsetenv("TOLVANE_RUNDIR");
  }
  std::string Config(const std::string& rel = "") const { return install_.Lx("config/" + rel); }
  // Gives the bytes as they lie on disk, still scrambled, so they can't be compared with a record
  // directly; the fixture tests use just their number.
  std::string StoredFile() const { return testsupport::ReadWholeFile(Config("remote.cfg")); }

  // Noise goes in first because it covers the whole record; the three text fields are then set on
  // top. Non-zero bytes everywhere else make a stray write to a neighbouring field visible. The
  // side file base has to be emptied: setting 250 keeps a stored base, and noise would be taken
  // for one.
  static TRASettings Record(const std::string& account, const std::string& domain = "") {
    TRASettings rec;
    const std::string noise = testsupport::RandomBytes(kRemoteAccountSize, 7);
    std::memcpy(rec.bytes.data(), noise.data(), noise.size());
    R::kAccountText.Set(rec.bytes, account);
    R::kDomain.Set(rec.bytes, domain);
    R::kSideFileBase.Set(rec.bytes, "");
    return rec;
  }
  // Folds both outcomes into one string: the value on success, or the length written back, in
  // decimal, on a negative result. A text of 63 characters read with size 1 gives "63" and a
  // result of -3, so callers check result as well.
  static std::string Get(const TRASettings& rec, int32_t id, int32_t size, int32_t& result) {
    // A size of 0 still gets one byte of real buffer, while the export is told 0.
    std::string buf(size_t(std::max(size, 1)), '\0');
    int32_t len = size;
    result = GetRASetting(rec.bytes.data(), kRASize, id, buf.data(), &len);
    return result >= 0 ? buf.substr(0, size_t(result)) : std::to_string(len);
  }
};

// The arguments are valid in size and pointer, so -5 can only come from the missing Init. No
// message goes out either, although after Init even a refused SaveRA sends one.
TEST_F(RemoteAccountExports, EveryExportAnswersMinusFiveBeforeInit) {
  TRASettings rec;
  int32_t len = 4;
  char buf[4];
  EXPECT_EQ(GetRACount(), -5);
  EXPECT_EQ(LoadRA(0, rec.bytes.data(), kRASize), -5);
  EXPECT_EQ(SaveRA(0, rec.bytes.data(), kRASize), -5);
  EXPECT_EQ(AddRA(rec.bytes.data(), kRASize), -5);
  EXPECT_EQ(DeleteRA(0), -5);
  EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, 224, buf, &len), -5);
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 224, "x", 1), -5);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RemoteAccountExports, RecordExportsAndTheirResults) {
  InitInstallation();
  TRASettings a = Record("a"), b = Record("b"), got;
  EXPECT_EQ(GetRACount(), 0);
  EXPECT_EQ(LoadRA(0, got.bytes.data(), kRASize), -1);
  EXPECT_EQ(DeleteRA(0), -1) << "no remote.cfg";
  // A wrong record size or a null record answers -3, a bad index -1. None of these refusals may
  // create remote.cfg, which is checked before the first successful add.
  EXPECT_EQ(AddRA(a.bytes.data(), kRASize - 1), -3);
  EXPECT_EQ(AddRA(nullptr, kRASize), -3);
  EXPECT_EQ(SaveRA(0, a.bytes.data(), kRASize - 1), -3);
  EXPECT_EQ(SaveRA(1, a.bytes.data(), kRASize), -1) << "beyond the end";
  EXPECT_FALSE(fs::exists(Config("remote.cfg")));
  EXPECT_EQ(AddRA(a.bytes.data(), kRASize), 0);
  // Index -1 appends, as AddRA does, so the file now holds a and then b. With two records, -2 and
  // 3 are both refused.
  EXPECT_EQ(SaveRA(-1, b.bytes.data(), kRASize), 0);
  EXPECT_EQ(SaveRA(-2, b.bytes.data(), kRASize), -1);
  EXPECT_EQ(SaveRA(3, b.bytes.data(), kRASize), -1);
  EXPECT_EQ(GetRACount(), 2);
  EXPECT_EQ(StoredFile().size(), 2 * kRemoteAccountSize);
  // For loading, -1 has no special meaning and is refused like an index past the end.
  EXPECT_EQ(LoadRA(-1, got.bytes.data(), kRASize), -1);
  EXPECT_EQ(LoadRA(2, got.bytes.data(), kRASize), -1);
  EXPECT_EQ(LoadRA(0, got.bytes.data(), kRASize - 1), -3);
  // A successful load answers the record size, not 0 as the writing exports do.
  EXPECT_EQ(LoadRA(1, got.bytes.data(), kRASize), kRASize);
  EXPECT_EQ(got.bytes, b.bytes);
  // An index past the end of an existing file counts as success and removes nothing, whereas the
  // same call without remote.cfg answered -1 above.
  EXPECT_EQ(DeleteRA(7), 0);
  EXPECT_EQ(GetRACount(), 2);
  // Later records move down: b was at index 1 and is loaded from index 0 next.
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_EQ(LoadRA(0, got.bytes.data(), kRASize), kRASize);
  EXPECT_EQ(got.bytes, b.bytes);
  // Removing the last record removes remote.cfg itself instead of leaving an empty file, and the
  // count is 0 again.
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_FALSE(fs::exists(Config("remote.cfg")));
  EXPECT_EQ(GetRACount(), 0);
}

TEST_F(RemoteAccountExports, ThePOP3HostSeesOneReloadPerWriteAndDelete) {
  InitInstallation();
  // The folder has to exist before the fake host starts in it.
  fs::create_directories(install_.Lx("run"));
  testsupport::FakeService fake(install_.Lx("run"), {"HalvorenPOP3"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  TRASettings rec = Record("a");
  ASSERT_EQ(AddRA(rec.bytes.data(), kRASize), 0);
  ASSERT_EQ(SaveRA(0, rec.bytes.data(), kRASize), 0);
  ASSERT_EQ(SaveRA(5, rec.bytes.data(), kRASize), -1);  // refused, still told
  ASSERT_EQ(DeleteRA(0), 0);
  // One identical message is expected for each of the four calls: add, save, refused save and
  // delete. It is checked at both ends, as recorded on the library's side and as the lines the
  // fake host received.
  const apitest::ServiceCall reload{'M', 1, 1280, 0, 0};
  EXPECT_EQ(Calls(), std::vector<apitest::ServiceCall>(4, reload));
  EXPECT_EQ(fake.WaitForLines(4), std::vector<std::string>(4, "HalvorenPOP3 post 1280 0 0"));
  // Reads and settings tell nobody.
  ClearCalls();
  TRASettings got;
  int32_t result = 0;
  // The only record was deleted above, so this load finds nothing; a failing read sends no message
  // either.
  LoadRA(0, got.bytes.data(), kRASize);
  GetRACount();
  Get(rec, 224, 64, result);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RemoteAccountExports, ASilentPOP3HostDoesNotHoldUpWritesOrChangeResults) {
  InitInstallation();
  fs::create_directories(install_.Lx("run"));
  testsupport::FakeService fake(install_.Lx("run"), {"HalvorenPOP3"}, {"--silent"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // The shortened timeout bounds the wait for a host that doesn't answer, and the 3 seconds below
  // cover all three posts together. The setting outlives this test, so the old value is put back.
  // Only EXPECT checks stand in between: a failing ASSERT would return early and leave 200 in
  // force.
  const int64_t old = SetServicePipeTimeoutForTest(200);
  const auto start = std::chrono::steady_clock::now();
  TRASettings rec = Record("a");
  EXPECT_EQ(AddRA(rec.bytes.data(), kRASize), 0);
  EXPECT_EQ(SaveRA(0, rec.bytes.data(), kRASize), 0);
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  SetServicePipeTimeoutForTest(old);
  EXPECT_FALSE(fs::exists(Config("remote.cfg")));
  // All three messages were attempted, and the results and the file came out as they do with a
  // host that answers.
  EXPECT_EQ(Calls().size(), 3u);
}

// No run folder is made here, so there is nothing to connect to. Calls() still counts two, because
// it records what the library tries to send, not what arrives.
TEST_F(RemoteAccountExports, NoPOP3HostMeansTheMessageIsDropped) {
  InitInstallation();
  TRASettings rec = Record("a");
  EXPECT_EQ(AddRA(rec.bytes.data(), kRASize), 0);
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_EQ(Calls().size(), 2u);
}

// Every identifier but the special ones: the field, its width and a value
// that must be cut.
struct FieldCase {
  int32_t id;
  char kind;  // T text, B Boolean, N byte, W word, I inverted Boolean
  // Position of the field's first byte in the record. For text that is the length byte, and the
  // characters follow it.
  size_t offset;
  // Most characters a text can hold, without its length byte; 0 for the other kinds. Identifier
  // 224 at offset 0 with 63 characters fills bytes 0 to 63, so 225 begins at 64.
  size_t capacity;
};
// Left out are 246, 248 and 250, which have tests of their own below. The offsets are written as
// plain numbers instead of being taken from TRASettings, so a shifted field definition fails here.
const FieldCase kFieldCases[] = {
    {224, 'T', 0, 63},     {225, 'T', 64, 191},   {226, 'T', 540, 255},  {227, 'T', 796, 127},
    {228, 'B', 924, 0},    {229, 'T', 925, 63},   {230, 'T', 989, 60},   {231, 'B', 1051, 0},
    {232, 'B', 1052, 0},   {233, 'B', 1053, 0},   {234, 'T', 1054, 127}, {235, 'T', 1182, 63},
    {236, 'B', 1270, 0},   {237, 'B', 1271, 0},   {238, 'B', 1272, 0},   {239, 'B', 1273, 0},
    {240, 'W', 1274, 0},   {241, 'W', 1276, 0},   {242, 'B', 1310, 0},   {243, 'B', 1311, 0},
    {244, 'T', 1312, 255}, {245, 'B', 1050, 0},   {247, 'N', 1269, 0},   {249, 'B', 1268, 0},
    {549, 'I', 1267, 0},  // stored negated
};

// Each case starts from a fresh noisy record and keeps a copy, so that the loop at the end can
// show which bytes the writes touched.
TEST_F(RemoteAccountExports, EveryFieldIdentifierReadsWritesAndCuts) {
  InitInstallation();
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.id);
    TRASettings rec = Record("acct");
    const TRASettings before = rec;
    int32_t result = 0;
    switch (c.kind) {
      case 'T': {
        // The 300 letters exceed the widest field, 255, so each text is cut. Leading blanks must
        // go before the cut: otherwise a field of 63 would hold two blanks and 61 letters instead
        // of 63 letters.
        const std::string longText = "  " + std::string(300, 'v') + "\t ";
        ASSERT_EQ(SetRASetting(rec.bytes.data(), kRASize, c.id, longText.data(), int32_t(longText.size())), 0);
        EXPECT_EQ(rec.bytes[c.offset], c.capacity);
        EXPECT_EQ(Get(rec, c.id, 1, result), std::to_string(c.capacity)) << "-3 gives the needed length";
        EXPECT_EQ(result, -3);
        EXPECT_EQ(Get(rec, c.id, 300, result), std::string(c.capacity, 'v'));
        EXPECT_EQ(result, int32_t(c.capacity));
        break;
      }
      case 'B':
      case 'I': {
        // For the inverted kind, writing 1 leaves 0 in the record and still reads back as 1; for a
        // plain Boolean both are 1.
        const uint8_t stored = c.kind == 'B' ? 1 : 0;
        ASSERT_EQ(SetRASetting(rec.bytes.data(), kRASize, c.id, "\x01", 1), 0);
        EXPECT_EQ(rec.bytes[c.offset], stored);
        EXPECT_EQ(Get(rec, c.id, 1, result), std::string(1, '\x01'));
        EXPECT_EQ(result, 1);
        // A value longer than the one-byte field is accepted. Zero stores 0 for a plain Boolean
        // and 1 for the inverted one.
        ASSERT_EQ(SetRASetting(rec.bytes.data(), kRASize, c.id, "\0\0\0\0", 4), 0);
        EXPECT_EQ(rec.bytes[c.offset], 1 - stored);
        // With no room at all the answer is -3 and the needed length 1, which Get returns as text.
        EXPECT_EQ(Get(rec, c.id, 0, result), "1");
        EXPECT_EQ(result, -3);
        break;
      }
      case 'N':
      case 'W': {
        // Too wide for either kind: a byte keeps 0x45, a word keeps 0x2345, stored low byte first
        // as 0x45, 0x23.
        const uint32_t value = 0x12345;
        ASSERT_EQ(SetRASetting(rec.bytes.data(), kRASize, c.id, &value, 4), 0);
        const uint32_t cut = c.kind == 'N' ? 0x45 : 0x2345;
        EXPECT_EQ(rec.bytes[c.offset], 0x45);
        if (c.kind == 'W') {
          EXPECT_EQ(rec.bytes[c.offset + 1], 0x23);
        }
        // Starting from all ones shows that the export fills all four bytes: the cut value comes
        // back extended with zeros, even for a one-byte field.
        uint32_t back = 0xFFFFFFFF;
        int32_t len = 4;
        EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, c.id, &back, &len), 4);
        EXPECT_EQ(back, cut);
        len = 0;
        EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, c.id, &back, &len), -3);
        // The needed length is the minimum of 1 even for a word, not the 4 bytes delivered when
        // there is room for them.
        EXPECT_EQ(len, 1);
        break;
      }
    }
    // Only the field's bytes changed.
    const size_t width = c.kind == 'T' ? c.capacity + 1 : c.kind == 'W' ? 2 : 1;
    for (size_t i = 0; i < kRemoteAccountSize; ++i)
      if (i < c.offset || i >= c.offset + width) {
        // ASSERT stops at the first stray byte instead of reporting up to 1828 of them; it also
        // ends the remaining cases.
        ASSERT_EQ(rec.bytes[i], before.bytes[i]) << "byte " << i;
      }
    // A short record is refused before anything else.
    EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize - 1, c.id, "1", 1), -3);
    int32_t len = 64;
    char buf[64];
    EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize - 1, c.id, buf, &len), -3);
    // A missing length pointer gives the same -3 even though the record size is right.
    EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, c.id, buf, nullptr), -3);
  }
}

TEST_F(RemoteAccountExports, UndefinedIdentifiersAnswerMinusOneAndChangeNothing) {
  InitInstallation();
  TRASettings rec = Record("acct");
  const TRASettings before = rec;
  // Besides the extremes, the list takes the direct neighbours of the defined ranges: 223 and 251
  // around 224 to 250, and 548 and 550 around 549.
  for (int32_t id : {INT32_MIN, -1, 0, 1, 223, 251, 300, 548, 550, 4097, INT32_MAX}) {
    char buf[64];
    int32_t len = 64;
    EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, id, buf, &len), -1) << id;
    EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, id, "1", 1), -1) << id;
    EXPECT_EQ(FindRemoteAccountSettingId(id), nullptr) << id;
  }
  EXPECT_EQ(rec.bytes, before.bytes);
  // The table holds every defined identifier once, 248 under its given name.
  std::vector<int32_t> ids;
  for (const TRASettingId& d : RemoteAccountSettingIds()) ids.push_back(d.id);
  std::vector<int32_t> expected;
  for (int32_t id = 224; id <= 250; ++id) expected.push_back(id);
  expected.push_back(549);
  // Comparing the lists in sequence also fixes the order: ascending, with 549 last. An entry
  // missing, doubled or moved fails here.
  EXPECT_EQ(ids, expected);
  EXPECT_STREQ(FindRemoteAccountSettingId(248)->name, "Backup");
  EXPECT_EQ(FindRemoteAccountSettingId(248)->valueKind, 2);
}

// The block covers bytes 256 to 539, between the texts of 225 and 226, and moves without a length
// byte or trimming.
TEST_F(RemoteAccountExports, TheScheduleBlockMovesRaw) {
  InitInstallation();
  TRASettings rec = Record("acct");
  const TRASettings before = rec;
  std::string block(300, '\0');
  // One byte less than the block needs: nothing partial is accepted, and the full 284 is reported.
  int32_t len = 283;
  EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, 246, block.data(), &len), -3);
  EXPECT_EQ(len, 284);
  len = 300;
  EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, 246, block.data(), &len), 284);
  EXPECT_EQ(std::memcmp(block.data(), rec.bytes.data() + 256, 284), 0);
  // Ten bytes change only the first ten; more than 284 change 284.
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 246, "0123456789", 10), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes.data()) + 256, 10), "0123456789");
  // Ten bytes end at 265, so from 266 on the record must equal the copy.
  EXPECT_TRUE(std::equal(rec.bytes.begin() + 266, rec.bytes.end(), before.bytes.begin() + 266));
  const std::string big(400, 'S');
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 246, big.data(), 400), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes.data()) + 256, 284), std::string(284, 'S'));
  // Byte 540 is the length byte of identifier 226, the first one past the block. It would turn
  // into 'S' if the 400 bytes weren't cut to 284.
  EXPECT_EQ(rec.bytes[540], before.bytes[540]);
}

TEST_F(RemoteAccountExports, TheRecordTextRoundTripsAndRefusesGarbage) {
  InitInstallation();
  TRASettings rec = Record("acct"), other = Record("other");
  std::string text(8192, '\0');
  int32_t len = 8192;
  const int32_t n = GetRASetting(rec.bytes.data(), kRASize, 248, text.data(), &len);
  ASSERT_GT(n, 0);
  text.resize(size_t(n));
  // The good text itself serves as the buffer that is too small. It is written back into another
  // record just below, so the refused read must leave it untouched.
  len = 4;
  EXPECT_EQ(GetRASetting(rec.bytes.data(), kRASize, 248, text.data(), &len), -3);
  EXPECT_EQ(len, n);
  EXPECT_EQ(SetRASetting(other.bytes.data(), kRASize, 248, text.data(), n), 0);
  EXPECT_EQ(other.bytes, rec.bytes);
  const TRASettings kept = other;
  // Empty text, foreign characters, padding in the middle and padding alone are refused. The
  // record must stay whole each time, so decoding has to succeed before anything is copied into
  // it.
  for (const char* bad : {"", "not base64!", "QUJD=A==", "===="}) {
    EXPECT_EQ(SetRASetting(other.bytes.data(), kRASize, 248, bad, int32_t(std::strlen(bad))), -1) << bad;
    EXPECT_EQ(other.bytes, kept.bytes) << bad;
  }
}

// A converter pair standing in for the filtering subsystem.
std::string FakeToRules(const std::string& xml, int mode, bool& ok) {
  // Success is reported for mode 1 alone, so an export passing another mode fails the tests that
  // use this pair.
  ok = mode == 1;
  // The one input that converts to nothing, used to reach the case where the rules file is
  // deleted.
  return xml == "<none/>" ? std::string() : "rules:" + xml;
}
std::string FakeToXML(const std::string& rules, int mode, bool& ok) {
  ok = mode == 1;
  // The prefix shows in the result that the stored rules went through this converter, and not the
  // original XML.
  return "xml:" + rules;
}

TEST_F(RemoteAccountExports, RulesMakeTheSideFileBaseFirst) {
  InitInstallation();
  fs::create_directories(Config("d.test"));
  // Only the part of the account text before the first semicolon goes into the base name, here
  // "box"; the domain becomes its folder.
  TRASettings rec = Record("box;pop.example;110", "d.test");
  // A converter that fails (as without the filtering subsystem): nothing
  // converts, but the base is made.
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  NeighbourHooks().ConvertFilterXMLToRules = NeighbourHooks().ConvertRulesToFilterXML;
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<rules/>", 8), -1);
  const std::string base = R::kSideFileBase.Get(rec.bytes);
  // The base is stored in the record with a backslash, followed by pairs of hexadecimal digits
  // that differ by run, hence a pattern instead of a fixed name.
  EXPECT_TRUE(testing::internal::RE::FullMatch(base, "d\\.test\\\\remote\\.box\\.([0-9A-F]{2})+\\.dat")) << base;
  // Skips the seven characters of "d.test" and its backslash, so the path can be built with a
  // forward slash.
  const std::string file = Config("d.test/" + base.substr(7));
  // Even though setting 250 answered -1, the base file exists and its name is in the record; only
  // the rules file is absent.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".rules.dat"));
  int32_t result = 0;
  Get(rec, 250, 64, result);
  EXPECT_EQ(result, -1);

  NeighbourHooks().ConvertFilterXMLToRules = FakeToRules;
  NeighbourHooks().ConvertRulesToFilterXML = FakeToXML;
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<rules/>", 8), 0);
  EXPECT_EQ(R::kSideFileBase.Get(rec.bytes), base) << "a stored base is kept";
  EXPECT_EQ(testsupport::ReadWholeFile(file + ".rules.dat"), "rules:<rules/>");
  EXPECT_EQ(Get(rec, 250, 64, result), "xml:rules:<rules/>");
  // The text is 18 characters long: "xml:" gives 4, "rules:" 6 and "<rules/>" 8. A buffer of 4
  // gets that length back.
  EXPECT_EQ(Get(rec, 250, 4, result), "18");
  EXPECT_EQ(result, -3);
  // An empty conversion deletes the file; a missing file reads as empty.
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<none/>", 7), 0);
  EXPECT_FALSE(fs::exists(file + ".rules.dat"));
  EXPECT_EQ(Get(rec, 250, 64, result), "xml:");
  // A base outside the configuration folder is never read or written.
  for (const char* outside : {"..\\escape", "d.test\\..\\..\\escape", "/tmp/escape"}) {
    R::kSideFileBase.Set(rec.bytes, outside);
    EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<rules/>", 8), -1) << outside;
    Get(rec, 250, 64, result);
    EXPECT_EQ(result, -1) << outside;
  }
  EXPECT_FALSE(fs::exists(install_.Lx("escape.rules.dat")));
  // The base set through 244 is used as given.
  const char* own = "own.base";
  // The given base has no domain folder, so its rules file lies directly in the config folder.
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 244, own, 8), 0);
  EXPECT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<r/>", 4), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(Config("own.base.rules.dat")), "rules:<r/>");
}

TEST_F(RemoteAccountExports, DeleteRemovesTheSideFilesOnlyAfterTheRecord) {
  InitInstallation();
  NeighbourHooks().ConvertFilterXMLToRules = FakeToRules;
  TRASettings rec = Record("box");
  // Has to come before AddRA: it writes the base into the record, and the stored copy must carry
  // it for the delete to find the side files.
  ASSERT_EQ(SetRASetting(rec.bytes.data(), kRASize, 250, "<rules/>", 8), 0);
  ASSERT_EQ(AddRA(rec.bytes.data(), kRASize), 0);
  // With a second record left over, the delete has to rewrite remote.cfg, the step that
  // g_failRename breaks. Deleting a sole record would remove the file instead.
  ASSERT_EQ(AddRA(Record("other").bytes.data(), kRASize), 0);
  const std::string base = Config(R::kSideFileBase.Get(rec.bytes));
  ASSERT_TRUE(fs::exists(base + ".rules.dat"));
  apitest::g_failRename = true;
  EXPECT_EQ(DeleteRA(0), -1);
  // The flag is global, so it is cleared before any further write; the check above is an EXPECT so
  // that this line is reached even if it fails.
  apitest::g_failRename = false;
  EXPECT_EQ(GetRACount(), 2);
  EXPECT_TRUE(fs::exists(base + ".rules.dat")) << "a failed delete keeps the side files";
  EXPECT_EQ(DeleteRA(0), 0);
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(base + ".rules.dat"));
  EXPECT_EQ(GetRACount(), 1);
}

// Two of three records belong to the renamed domain and the one between them doesn't, which shows
// that records are chosen by domain and keep their positions.
TEST_F(RemoteAccountExports, RenamingADomainRewritesItsRemoteAccounts) {
  InitInstallation();
  TDomainSettings domain;
  ASSERT_EQ(AddDomain("old.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  const TRASettings a = Record("a", "old.test"), b = Record("b", "other.test"), c = Record("c", "old.test");
  for (const TRASettings* r : {&a, &b, &c}) ASSERT_EQ(AddRA(r->bytes.data(), kRASize), 0);
  ASSERT_EQ(RenameDomain("old.test", "new.test"), 0);
  const char* expected[] = {"new.test", "other.test", "new.test"};
  const TRASettings* originals[] = {&a, &b, &c};
  for (int32_t i = 0; i < 3; ++i) {
    TRASettings got;
    ASSERT_EQ(LoadRA(i, got.bytes.data(), kRASize), kRASize);
    EXPECT_EQ(R::kDomain.Get(got.bytes), expected[i]);
    for (size_t at = 0; at < kRemoteAccountSize; ++at)
      if (at < R::kDomain.offset || at >= platform::EndOf(R::kDomain)) {
        // The whole domain field is left out of the comparison, including bytes behind the shorter
        // text; the noise from Record makes a change anywhere else show.
        ASSERT_EQ(got.bytes[at], originals[i]->bytes[at]) << "only the domain changes, byte " << at;
      }
  }
}

// ---- From Python

const char* kRemoteAccountScript = R"PY(
import base64, ctypes, os, resource, struct, sys, zlib

lib = ctypes.CDLL(sys.argv[1])
inst = sys.argv[2]
table = bytes.fromhex(sys.argv[3])
i32 = ctypes.c_int32
for name in ("Init", "SaveConfig", "GetRACount", "LoadRA", "SaveRA", "AddRA", "DeleteRA", "GetRASetting",
             "SetRASetting"):
    getattr(lib, name).restype = i32
cfg = os.path.join(inst, "config", "remote.cfg")

out = []
def say(*items):
    out.append(" ".join(str(x) for x in items))

def scramble(data):
    return bytes(b ^ table[i % 16] for i, b in enumerate(data))

def record(account, seed, number):
    rec = bytearray((i * seed + 11) & 0xFF for i in range(1828))
    struct.pack_into("B63s", rec, 0, len(account), account)
    struct.pack_into("B63s", rec, 1182, 0, b"")
    struct.pack_into("<H", rec, 1274, number)
    struct.pack_into("B", rec, 1267, 0)
    struct.pack_into("B255s", rec, 1312, 0, b"")
    return bytes(rec)

path = inst.encode()
say("init", lib.Init(path))
say("save", lib.SaveConfig())
say("init", lib.Init(path))

a = record(b"alpha;pop.example;110", 3, 110)
say("add", lib.AddRA(a, 1828), lib.AddRA(a, 1827))
say("count", lib.GetRACount())
raw = open(cfg, "rb").read()
say("on disk", len(raw), scramble(raw) == a)

b = record(b"beta", 5, 995)
with open(cfg, "ab") as f:
    f.write(scramble(b))
rec = ctypes.create_string_buffer(1828)
say("load", lib.LoadRA(1, rec, 1828), rec.raw == b, lib.LoadRA(2, rec, 1828), lib.LoadRA(-1, rec, 1828))

value = ctypes.create_string_buffer(4)
n = i32(2)
r = lib.GetRASetting(rec, 1828, 240, value, ctypes.byref(n))
say("240", r, struct.unpack("<H", value.raw[:2])[0])
n = i32(1)
r = lib.GetRASetting(rec, 1828, 549, value, ctypes.byref(n))
say("549", r, value.raw[0])

text = ctypes.create_string_buffer(8192)
n = i32(8192)
r = lib.GetRASetting(rec, 1828, 248, text, ctypes.byref(n))
say("248", r > 0, zlib.decompress(base64.b64decode(text.raw[:r])) == b)

c = record(b"gamma", 7, 1)
packed = base64.b64encode(zlib.compress(c, 9))
say("set 248", lib.SetRASetting(rec, 1828, 248, packed, len(packed)), rec.raw == c)
plain = base64.b64encode(a)
say("set 248 plain", lib.SetRASetting(rec, 1828, 248, plain, len(plain)), rec.raw == a)

# 256 MiB of zeros in well under a megabyte: inflating stops at the record.
squeeze = zlib.compressobj(9)
parts = [squeeze.compress(bytes(1 << 20)) for _ in range(256)]
parts.append(squeeze.flush())
bomb = base64.b64encode(b"".join(parts))
del parts
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = lib.SetRASetting(rec, 1828, 248, bomb, len(bomb))
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
say("bomb", len(bomb) < 1 << 20, r, rec.raw == bytes(1828), grown < 32 * 1024)

say("save", lib.SaveRA(0, rec, 1828), lib.SaveRA(3, rec, 1828))
raw = open(cfg, "rb").read()
say("on disk", len(raw), scramble(raw[:1828]) == bytes(1828), scramble(raw[1828:]) == b)
say("delete", lib.DeleteRA(0), lib.GetRACount(), scramble(open(cfg, "rb").read()) == b)
say("delete", lib.DeleteRA(0), lib.GetRACount(), os.path.exists(cfg), lib.DeleteRA(0))
print("\n".join(out))
)PY";

TEST(RemoteAccountExportsFromPython, AnAdministratorsScript) {
  testsupport::TempDir dir("tolvane-pyremote");
  testsupport::TempDir registry("tolvane-pyreg");
  ASSERT_FALSE(dir.path().empty());
  dir.Put("script.py", kRemoteAccountScript);
  fs::create_directories(dir.Lx("inst"));
  // The script gets the scramble table as hexadecimal text and does its own XOR, so the file
  // format is checked independently of the library's code. XOR undoes itself, so one function both
  // reads and writes records.
  std::string table;
  for (uint8_t b : kRecordScrambleTable) {
    char hex[3];
    // Two digits with a leading zero keep the pairs aligned for bytes.fromhex: 10 has to become
    // "0a", not "a". The third place in hex is for the terminator.
    std::snprintf(hex, sizeof hex, "%02x", b);
    table += hex;
  }
  // The child process inherits the environment, so these objects must be in place before
  // RunProgram and live until it returns.
  testsupport::ScopedEnv reg("TOLVANE_REGISTRY", registry.path());
  testsupport::ScopedEnv run("TOLVANE_RUNDIR", dir.Lx("run"));  // no host listens there
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized library needs the sanitizer runtimes loaded first in the
  // interpreter, which itself is not checked for leaks.
  const std::string preload = testsupport::SanitizerPreload();
  ASSERT_FALSE(preload.empty());
  testsupport::ScopedEnv pre("LD_PRELOAD", preload);
  testsupport::ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0");
#endif
  std::string output;
  const int code = testsupport::RunProgram(
      {"/usr/bin/python3", dir.Lx("script.py"), testsupport::BuildDir() + "/lib/libapi.so", dir.Lx("inst"), table},
      output);
  // The script prints its lines only at its very end, so one that dies halfway is caught here by
  // its exit code, not as a shortened list below.
  ASSERT_EQ(code, 0) << output;
  // Init answers -4 on the empty folder until SaveConfig has run. The script appends its second
  // record to the file itself, and LoadRA finds it. The oversized text is accepted as 1828 zero
  // bytes, which SaveRA then puts at index 0: hence the zeros in front of beta in the 3656 bytes,
  // two records of 1828. The pattern starts afresh with each record, since the second half
  // unscrambles on its own. The final -1 is a delete without a file.
  EXPECT_EQ(output,
            "init -4\n"
            "save 0\n"
            "init 0\n"
            "add 0 -3\n"
            "count 1\n"
            "on disk 1828 True\n"
            "load 1828 True -1 -1\n"
            "240 2 995\n"
            "549 1 1\n"
            "248 True True\n"
            "set 248 0 True\n"
            "set 248 plain 0 True\n"
            "bomb True 0 True True\n"
            "save 0 -1\n"
            "on disk 3656 True True\n"
            "delete 0 1 True\n"
            "delete 0 0 False -1\n");
}

}  // namespace
