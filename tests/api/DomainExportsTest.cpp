// The domain exports on a real installation: adding, renaming, deleting and
// listing domains, their records and settings by identifier, IP bindings,
// domain literals and subdomains.dat, the record cache, the database back
// end, and the settings record's text form (configuration id 4097).
#include <chrono>
#include <filesystem>
#include <fstream>

#include "ApiTestSupport.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "foundation/Base64.h"
#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;
using D = TDomainSettings;

using apitest::kDomainSize;

// Builds one domains.cfg entry as the tests expect it on disk: the name's length in byte 0, the
// name from byte 1, zeros up to the item size. Item("a.test", 1) holds 6, then the six letters,
// then 1 at byte 95. A 95-character name occupies bytes 1 to 95, so a zero flag is not written at
// all; writing it would wipe that name's last character.
std::string Item(const std::string& name, uint8_t flag = 0) {
  std::string item(kDomainListItemSize, '\0');
  item[0] = char(name.size());
  std::memcpy(&item[1], name.data(), name.size());
  if (flag) item[95] = char(flag);
  return item;
}

// Turns the whole record into a string, so that one EXPECT_EQ compares every byte and not just the
// fields a test happens to name.
std::string Bytes(const TDomainSettings& d) { return std::string(reinterpret_cast<const char*>(d.bytes.data()), kDomainSize); }

// Gives the form domain.cfg and settings.cfg have on disk. The argument is taken by value, so the
// scrambling works in place on a copy and the caller's plain bytes survive.
std::string Scrambled(std::string bytes) {
  ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 0);
  return bytes;
}

// The free text serves as the mark that tells one record from another; the other fields keep their
// defaults, so two records made here differ just in that text.
TDomainSettings Record(const std::string& text) {
  TDomainSettings d;
  D::kFreeText.Set(d.bytes, text);
  return d;
}

// Fixture of an initialised installation. Its helpers turn a negative result into text such as
// "<-3>", so a failed call shows its code in a comparison and cannot pass for a name, a list or a
// binding.
class DomainExports : public ApiTest {
protected:
  // The domain list image and the record cache are process-wide and would carry over from the test
  // before. They are emptied ahead of InitInstallation, so that the load starts from this
  // installation's files alone.
  void SetUp() override {
    ApiTest::SetUp();
    SetDomainListImageForTest("", false);
    ClearDomainCacheForTest();
    InitInstallation();
  }
  // Undoes what InstallFakeBackEnd and a mode 2 load leave behind. setenv changes the environment
  // of the whole process, so without unsetenv a later test would still see this test's back-end
  // domains.
  void TearDown() override {
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    for (const char* v : {"TOLVANE_FAKEDB_LOG", "TOLVANE_FAKEDB_DOMAINS", "TOLVANE_FAKEDB_RESULT_DBGetDomain"})
      unsetenv(v);
    SetDomainListImageForTest("", false);
    ApiTest::TearDown();
  }

  // Passes the full record length on each call; tests of a wrong length call AddDomain directly.
  int32_t Add(const std::string& name, const TDomainSettings& d = TDomainSettings{}) {
    return AddDomain(name.c_str(), d.bytes.data(), kDomainSize);
  }
  // The result counts the zeros that separate and end the names, and the string is built from that
  // count, so embedded zeros survive. A list longer than 4096 bytes comes back as "<-3>".
  std::string List() {
    char buf[4096];
    int32_t len = sizeof buf;
    int32_t r = GetDomainList(buf, &len);
    return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf, size_t(r));
  }
  std::string Name(int32_t index) {
    char buf[256];
    int32_t r = GetDomainName(index, buf, sizeof buf);
    return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf, size_t(r));
  }
  // 256 bytes are enough here, because a binding is cut to 255 characters when it is stored.
  std::string Ip(int32_t index) {
    char buf[256];
    int32_t r = GetDomainIP(index, buf, sizeof buf);
    return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf, size_t(r));
  }
  int32_t SetIp(int32_t index, const std::string& text) { return SetDomainIP(index, text.data(), int32_t(text.size())); }
  // A failed load is not reported unless the caller passes result; the record returned is then
  // whatever the call left in a default one. Tests that expect a failure look at the result, not
  // at the record.
  TDomainSettings Load(int32_t index, int32_t* result = nullptr) {
    TDomainSettings d;
    int32_t r = LoadDomain(index, d.bytes.data(), kDomainSize);
    if (result) *result = r;
    return d;
  }
  std::string Cfg(const std::string& rel) const { return install_.Lx("config/" + rel); }
  std::string Mail(const std::string& rel) const { return install_.Lx("mail/" + rel); }
  std::string DomainsCfg() const { return testsupport::ReadWholeFile(Cfg("domains.cfg")); }

  // Init again from the files (the settings are saved first).
  void Reinit() {
    // The save has to come first, since the reset drops the state in memory and Init then reads
    // the files. It also means that a domains.cfg or settings.cfg written by hand would be
    // overwritten here; tests that plant such a file reset and call Init themselves. A failed
    // ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_EQ(SaveConfig(), 0);
    ResetApiStateForTest();
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
  }

  // The fake back end in the installation folder, logging its calls.
  void InstallFakeBackEnd(const std::string& domains) {
    // The library and its two variables have to be in place before the Init that loads storage
    // mode 2, so a test calls this ahead of its Reinit.
    fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", install_.Lx("db.so"),
                  fs::copy_options::overwrite_existing);
    setenv("TOLVANE_FAKEDB_LOG", install_.Lx("db.log").c_str(), 1);
    setenv("TOLVANE_FAKEDB_DOMAINS", domains.c_str(), 1);
  }
  // Log lines hold the function name and its arguments, separated by tabs, and are matched by
  // their beginning. "DBSetDomain" would also catch the DBSetDomainIP lines; "DBSetDomain\t" with
  // the tab does not.
  std::vector<std::string> BackEndCalls(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadWholeFile(install_.Lx("db.log")));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }

  // The settings record as its text form (configuration id 4097) gives it,
  // decoded, and a record handed back in that form.
  static TServerSettingsImage RecordImage() {
    std::string text(65536, '\0');
    int32_t len = int32_t(text.size());
    // A function that returns a value cannot use the ASSERT macros, hence EXPECT and the test of r
    // below. On failure the caller gets an all-zero image.
    const int32_t r = GetConfigSetting(4097, text.data(), &len);
    EXPECT_GT(r, 0);
    TServerSettingsImage image{};
    if (r > 0) InflateFromBase64(std::string_view(text.data(), size_t(r)), image.data(), image.size());
    return image;
  }
  // The reverse of RecordImage: deflate, Base64, then the same identifier. It hands back the
  // export's result, so the caller decides whether a refusal is a failure.
  static int32_t SetRecordImage(const TServerSettingsImage& image) {
    std::string text;
    DeflateToBase64(image.data(), image.size(), text);
    return SetConfigSetting(4097, text.data(), int32_t(text.size()));
  }
};

using DomainExportsBeforeInit = ApiTest;

// This fixture skips InitInstallation, so no export has any state to work on. The -5 has to come
// before the other checks: index 0 of an empty list would otherwise be an index error.
TEST_F(DomainExportsBeforeInit, EveryExportAnswersMinusFive) {
  TDomainSettings d;
  char buf[64];
  int32_t len = sizeof buf;
  EXPECT_EQ(GetDomainCount(), -5);
  EXPECT_EQ(GetDomainList(buf, &len), -5);
  // The length is both input and output. The early refusal must leave it at 64 and not report a
  // needed size.
  EXPECT_EQ(len, 64);
  EXPECT_EQ(GetDomainName(0, buf, len), -5);
  EXPECT_EQ(GetDomainIndex("a.test"), -5);
  EXPECT_EQ(LoadDomain(0, d.bytes.data(), kDomainSize), -5);
  EXPECT_EQ(SaveDomain(0, d.bytes.data(), kDomainSize), -5);
  EXPECT_EQ(AddDomain("a.test", d.bytes.data(), kDomainSize), -5);
  EXPECT_EQ(RenameDomain("a.test", "b.test"), -5);
  EXPECT_EQ(DeleteDomain(0), -5);
  EXPECT_EQ(GetDomainSetting(d.bytes.data(), kDomainSize, 0, buf, &len, nullptr), -5);
  EXPECT_EQ(SetDomainSetting(d.bytes.data(), kDomainSize, 0, "x", 1, nullptr), -5);
  EXPECT_EQ(GetDomainIP(0, buf, len), -5);
  EXPECT_EQ(SetDomainIP(0, "1.2.3.4", 7), -5);
}

TEST_F(DomainExports, AddListLoadSaveAndDelete) {
  EXPECT_EQ(GetDomainCount(), 0);
  // An empty list is still one byte long: the zero that ends the list is there even without names.
  EXPECT_EQ(List(), std::string(1, '\0'));

  ASSERT_EQ(Add("a", Record("record a")), 0);
  ASSERT_EQ(Add("Bc.Test", Record("record bc")), 0);
  EXPECT_EQ(GetDomainCount(), 2);
  // Each name ends in a zero and one more zero ends the list: 2 bytes for "a", 8 for "bc.test" and
  // 1 make 11. The explicit length is needed because the literal contains zeros. The name was
  // added as "Bc.Test" and is kept in lower case, in the list as well as in the folder name.
  EXPECT_EQ(List(), std::string("a\0bc.test\0\0", 11));
  EXPECT_EQ(DomainsCfg(), Item("a") + Item("bc.test"));
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("bc.test/domain.cfg")), Scrambled(Bytes(Record("record bc"))));
  EXPECT_EQ(GetDomainIndex("BC.TEST"), 1);
  EXPECT_EQ(GetDomainIndex("nothing.test"), -1);
  EXPECT_EQ(GetDomainIndex(nullptr), -1);

  int32_t r = 0;
  EXPECT_EQ(Bytes(Load(1, &r)), Bytes(Record("record bc")));
  EXPECT_EQ(r, kDomainSize);
  // Drops the calls recorded for the two adds, so that the check after SaveDomain sees the
  // notification of that save and nothing older.
  ClearCalls();
  TDomainSettings changed = Record("changed");
  D::kDiskQuota.Set(changed.bytes, 5000);
  ASSERT_EQ(SaveDomain(1, changed.bytes.data(), kDomainSize), 0);
  EXPECT_FALSE(Calls().empty()) << "the services are told";
  EXPECT_EQ(Bytes(Load(1)), Bytes(changed));

  // Index and length checks.
  TDomainSettings d;
  // With two domains the valid indexes are 0 and 1, so 2 is the first one past the end. A bad
  // index and a short buffer share the result -3.
  EXPECT_EQ(LoadDomain(2, d.bytes.data(), kDomainSize), -3);
  EXPECT_EQ(LoadDomain(-1, d.bytes.data(), kDomainSize), -3);
  EXPECT_EQ(LoadDomain(0, d.bytes.data(), kDomainSize - 1), -3);
  EXPECT_EQ(SaveDomain(2, d.bytes.data(), kDomainSize), -3);
  EXPECT_EQ(SaveDomain(0, d.bytes.data(), kDomainSize - 1), -3);
  fs::remove(Cfg("a/domain.cfg"));
  // The index is valid but the record file is gone, which gives -1 and not the -3 of a bad
  // argument.
  EXPECT_EQ(LoadDomain(0, d.bytes.data(), kDomainSize), -1);

  // Delete takes the configuration and mail folders along.
  install_.Put("mail/a/msg.imap", "message");
  EXPECT_EQ(DeleteDomain(2), -3);
  EXPECT_EQ(DeleteDomain(-1), -3);
  ASSERT_EQ(DeleteDomain(0), 0);
  EXPECT_FALSE(fs::exists(Cfg("a")));
  EXPECT_FALSE(fs::exists(Mail("a")));
  // Deleting entry 0 closes the gap, so bc.test moves from index 1 to 0. An index held across a
  // delete may therefore name another domain.
  EXPECT_EQ(List(), std::string("bc.test\0\0", 9));
  EXPECT_EQ(DomainsCfg(), Item("bc.test"));

  // Everything is on disk.
  Reinit();
  EXPECT_EQ(GetDomainCount(), 1);
  EXPECT_EQ(GetDomainIndex("bc.test"), 0);
  EXPECT_EQ(Bytes(Load(0)), Bytes(changed));
}

// Pins the order of the checks: a wrong record length gives -3, then a taken or over-long name -7,
// then bad syntax -8. Names that break two rules show which rule is tested first; changing the
// order changes the codes that callers see.
TEST_F(DomainExports, AddDomainChecksInItsOrder) {
  ASSERT_EQ(Add("a.test"), 0);
  // 91 letters and ".com" make 95 characters, the longest name an entry can hold. It is the last
  // row of the table and the one that succeeds.
  const std::string name95 = std::string(91, 'n') + ".com";
  struct Case {
    std::string name;
    int32_t length;
    int32_t result;
  } cases[] = {
      {"under_score.test", kDomainSize - 1, -3},  // the length first
      {"a.test", kDomainSize, -7},
      {"A.TEST", kDomainSize, -7},
      {std::string(96, 'x'), kDomainSize, -7},
      {std::string(95, '_') + "_", kDomainSize, -7},  // 96 characters: -7 before the syntax
      {"under_score.test", kDomainSize, -8},
      {"blank name.test", kDomainSize, -8},
      {"", kDomainSize, -8},
      {".", kDomainSize, -8},
      {"..", kDomainSize, -8},
      {"x..y", kDomainSize, -8},
      {"a/b", kDomainSize, -8},
      {"a\\b", kDomainSize, -8},
      {"..\\..\\escape", kDomainSize, -8},
      {name95, kDomainSize, 0},
  };
  for (const Case& c : cases) {
    TDomainSettings d;
    EXPECT_EQ(AddDomain(c.name.c_str(), d.bytes.data(), c.length), c.result) << c.name;
  }
  TDomainSettings d;
  // A null name counts as bad syntax, like the empty one, whereas a null record counts as a bad
  // argument.
  EXPECT_EQ(AddDomain(nullptr, d.bytes.data(), kDomainSize), -8);
  EXPECT_EQ(AddDomain("b.test", nullptr, kDomainSize), -3);
  // Just a.test and the 95-character name are listed, so none of the refused adds left an entry
  // behind.
  EXPECT_EQ(GetDomainCount(), 2);
  EXPECT_EQ(Name(1), name95);
  // Nothing was made outside the installation's folders.
  EXPECT_FALSE(fs::exists(install_.Lx("escape")));
  // Read as a path below config/, the name with two parent steps would end up beside the
  // installation folder, which is why the parent is searched too.
  EXPECT_FALSE(fs::exists(fs::path(install_.path()).parent_path() / "escape"));
}

TEST_F(DomainExports, ListAndNameBuffers) {
  ASSERT_EQ(Add("a"), 0);
  ASSERT_EQ(Add("bc"), 0);
  char buf[16];
  // The filler 0x7F makes writes visible: a byte that still holds it was not touched by the
  // export.
  std::memset(buf, 0x7F, sizeof buf);
  int32_t len = 5;
  EXPECT_EQ(GetDomainList(buf, &len), -3);
  // The names "a" and "bc" need 2 + 3 bytes and the closing zero, 6 in all. With room for 5 the
  // call fails and reports 6, so a caller can allocate and ask again.
  EXPECT_EQ(len, 6);
  EXPECT_EQ(buf[0], 0x7F) << "nothing written";
  len = 10;
  EXPECT_EQ(GetDomainList(buf, &len), 6);
  EXPECT_EQ(len, 10);
  // On success the result is the 6 bytes used while the length stays at the caller's 10. Bytes 6
  // to 9 are cleared as well, and byte 10, the first past the stated length, keeps its filler.
  EXPECT_EQ(std::string(buf, 11), std::string("a\0bc\0\0\0\0\0\0\x7F", 11)) << "zero-filled over the length";
  EXPECT_EQ(GetDomainList(buf, nullptr), -3);

  std::memset(buf, 0x7F, sizeof buf);
  EXPECT_EQ(GetDomainName(1, buf, 1), -3);
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(GetDomainName(2, buf, 16), -3);
  EXPECT_EQ(GetDomainName(-1, buf, 16), -3);
  // The result is the length of the name without a terminator. The remaining two of the four bytes
  // are zeroed and the fifth is left alone.
  EXPECT_EQ(GetDomainName(1, buf, 4), 2);
  EXPECT_EQ(std::string(buf, 5), std::string("bc\0\0\x7F", 5));
}

TEST_F(DomainExports, RenameMovesTheDomainWithItsBinding) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("old.test", Record("old")), 0);
  ASSERT_EQ(SetIp(1, "192.0.2.50"), 0);
  install_.Put("mail/old.test/inbox/a.imap", "message");

  // One pointer is handed in as both names and answers -3, whereas the same name in another case,
  // further down, is a taken name and answers -7.
  const char* same = "old.test";
  EXPECT_EQ(RenameDomain(same, same), -3);
  EXPECT_EQ(RenameDomain(nullptr, "x.test"), -3);
  EXPECT_EQ(RenameDomain("old.test", nullptr), -3);
  // Unlike AddDomain, a rename gives one code, -7, for a new name that is malformed, too long or
  // already taken.
  EXPECT_EQ(RenameDomain("old.test", "under_score.test"), -7);
  EXPECT_EQ(RenameDomain("old.test", ""), -7);
  EXPECT_EQ(RenameDomain("old.test", "primary.test"), -7);
  EXPECT_EQ(RenameDomain("old.test", "OLD.TEST"), -7);
  EXPECT_EQ(RenameDomain("old.test", ".."), -7);
  EXPECT_EQ(RenameDomain("old.test", std::string(96, 'x').c_str()), -7);
  EXPECT_EQ(RenameDomain("nothing.test", "new.test"), -1);
  EXPECT_EQ(RenameDomain("nothing.test", "_"), -7) << "the new name is tested first";
  EXPECT_EQ(Name(1), "old.test");

  // The old name is found whatever its case, and the domain keeps its index 1, so the primary
  // domain stays first.
  ASSERT_EQ(RenameDomain("OLD.test", "new.test"), 0);
  EXPECT_EQ(Name(1), "new.test");
  EXPECT_EQ(GetDomainIndex("old.test"), -1);
  EXPECT_EQ(GetDomainIndex("new.test"), 1);
  EXPECT_FALSE(fs::exists(Cfg("old.test")));
  EXPECT_FALSE(fs::exists(Mail("old.test")));
  EXPECT_EQ(testsupport::ReadWholeFile(Mail("new.test/inbox/a.imap")), "message");
  // The binding file ends in a line break that GetDomainIP does not return. It moves with the
  // configuration folder, and the flag in the list entry has to move with it, as the last check
  // confirms.
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("new.test/bind.dat")), "192.0.2.50\r\n");
  EXPECT_EQ(Ip(1), "192.0.2.50");
  EXPECT_EQ(D::kFreeText.Get(Load(1).bytes), "old");
  EXPECT_EQ(DomainsCfg(), Item("primary.test") + Item("new.test", 1));
}

// Names fold ASCII A-Z only, in the list and in the file layer alike: 8-bit
// E-acute and e-acute are two domains with two folders, and deleting one
// leaves the other whole.
TEST_F(DomainExports, EightBitNamesDifferingInCaseKeepTheirOwnFolders) {
  // Takes index 0, so that the two 8-bit names get indexes 1 and 2 and neither is the primary
  // domain.
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("\xC9x.test", Record("upper")), 0);
  ASSERT_EQ(Add("\xE9x.test", Record("lower")), 0);
  EXPECT_EQ(GetDomainCount(), 3);
  // The exports take one byte per character, while the folder name on disk is UTF-8: byte C9
  // becomes C3 89 and byte E9 becomes C3 A9. The hex escapes end before the "x" because it is not
  // a hex digit.
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("\xC3\x89x.test/domain.cfg")), Scrambled(Bytes(Record("upper"))));
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("\xC3\xA9x.test/domain.cfg")), Scrambled(Bytes(Record("lower"))));
  install_.Put("mail/\xC3\x89x.test/a.imap", "upper's message");
  install_.Put("mail/\xC3\xA9x.test/b.imap", "lower's message");
  ASSERT_EQ(DeleteDomain(2), 0);
  int32_t r = 0;
  EXPECT_EQ(D::kFreeText.Get(Load(1, &r).bytes), "upper");
  EXPECT_EQ(r, kDomainSize);
  EXPECT_EQ(testsupport::ReadWholeFile(Mail("\xC3\x89x.test/a.imap")), "upper's message");
  EXPECT_FALSE(fs::exists(Mail("\xC3\xA9x.test")));
}

// A name whose folder is already another domain's folder (here through a
// link) is refused, for an add and a rename alike, and nothing is merged.
TEST_F(DomainExports, AFolderOfAnotherDomainIsNeverShared) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("a.test", Record("a")), 0);
  ASSERT_EQ(Add("b.test", Record("b")), 0);
  // The name z.test is well formed and not in the list, so a check of names alone would accept it.
  // Its folder, however, leads to that of a.test, and a record saved there would overwrite the
  // other domain's.
  fs::create_directory_symlink(Cfg("a.test"), Cfg("z.test"));
  EXPECT_EQ(Add("z.test", Record("z")), -7);
  EXPECT_EQ(RenameDomain("b.test", "z.test"), -7);
  EXPECT_EQ(GetDomainCount(), 3);
  EXPECT_EQ(D::kFreeText.Get(Load(1).bytes), "a");
  EXPECT_EQ(D::kFreeText.Get(Load(2).bytes), "b");
  // A leftover folder that belongs to no domain is taken over as before.
  fs::remove(Cfg("z.test"));
  // An existing folder is no obstacle by itself; what counts is whether it belongs to a listed
  // domain.
  fs::create_directories(Cfg("y.test"));
  EXPECT_EQ(Add("y.test", Record("y")), 0);
  EXPECT_EQ(RenameDomain("b.test", "B.test"), -7) << "its own name, another case";
}

TEST_F(DomainExports, RenameByAMappedHostNameMovesTheDomainsOwnFolders) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("b.test", Record("b")), 0);
  install_.Put("config/subdomains.dat", "*.b.test=b.test\r\n");
  Reinit();
  // The host name matches *.b.test and so stands for b.test. The folders to move are those of the
  // domain found, not folders named after the text passed in; no folder called mail.b.test exists.
  ASSERT_EQ(RenameDomain("mail.b.test", "c.test"), 0);
  EXPECT_FALSE(fs::exists(Cfg("b.test")));
  EXPECT_EQ(D::kFreeText.Get(Load(1).bytes), "b");
  EXPECT_EQ(Name(1), "c.test");
}

TEST_F(DomainExports, DeleteStaysInsideTheInstallation) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("keep.txt", "outside");
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("gone.test"), 0);
  install_.Put("mail/gone.test/a.imap", "message");
  // Links inside both of the domain's folders lead to a foreign one. The delete has to remove the
  // link itself; a recursion that followed it would take keep.txt along.
  fs::create_directory_symlink(outside.path(), Mail("gone.test/linked"));
  fs::create_directory_symlink(outside.path(), Cfg("gone.test/linked"));
  ASSERT_EQ(DeleteDomain(1), 0);
  EXPECT_FALSE(fs::exists(Mail("gone.test")));
  EXPECT_FALSE(fs::exists(Cfg("gone.test")));
  EXPECT_EQ(testsupport::ReadWholeFile(outside.Lx("keep.txt")), "outside");

  // A list entry that names the parent folder (a damaged domains.cfg): the
  // entry goes, no folder does.
  ServerSettings().Set(platform::Int32Field{7020}, int32_t(2));
  // The number of domains is kept in the settings record at offset 7020 and the names in
  // domains.cfg, so the count of 2 is saved before the list is replaced. SaveConfig writes
  // domains.cfg too, and a save after the next line would undo the planted entry; that rules out
  // Reinit here.
  ASSERT_EQ(SaveConfig(), 0);
  install_.Put("config/domains.cfg", Item("primary.test") + Item(".."));
  ResetApiStateForTest();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  // Makes sure the damaged entry really was loaded; otherwise the delete below would prove
  // nothing.
  ASSERT_EQ(Name(1), "..");
  ASSERT_EQ(DeleteDomain(1), 0);
  EXPECT_EQ(GetDomainCount(), 1);
  // Below config/ or mail/ the name ".." means the installation folder itself. Had the delete used
  // it as a path, the settings file and the whole mail folder would be gone.
  EXPECT_TRUE(fs::exists(Cfg("settings.cfg")));
  EXPECT_TRUE(fs::exists(install_.Lx("mail")));
  EXPECT_EQ(DomainsCfg(), Item("primary.test"));
}

// ---- Setting identifiers

enum class Kind { Text, Byte, Word, Int32, Bool, Bit, Days };
// Describes where a setting lies in the domain record. For Text, offset is that of the length byte
// and extra the number of characters after it; for Bit, extra is the bit number within the byte;
// the other kinds leave it at 0.
struct IdRow {
  int32_t id;
  Kind kind;
  size_t offset;
  size_t extra;  // capacity or bit
};
// The identifier table, written out independently of the code.
const IdRow kIdTable[] = {
    {0, Kind::Text, 0, 56},      {1, Kind::Byte, 64, 0},     {3, Kind::Text, 65, 62},     {4, Kind::Text, 128, 255},
    {5, Kind::Text, 384, 255},   {6, Kind::Byte, 640, 0},    {7, Kind::Text, 641, 233},   {8, Kind::Bool, 897, 0},
    {9, Kind::Word, 62, 0},      {10, Kind::Bit, 61, 0},     {11, Kind::Int32, 57, 0},    {12, Kind::Int32, 881, 0},
    {13, Kind::Int32, 885, 0},   {14, Kind::Int32, 889, 0},  {15, Kind::Int32, 893, 0},   {16, Kind::Bool, 880, 0},
    {17, Kind::Bool, 879, 0},    {18, Kind::Bool, 877, 0},   {19, Kind::Bool, 876, 0},    {20, Kind::Bool, 878, 0},
    {21, Kind::Bool, 898, 0},    {22, Kind::Days, 899, 0},   {23, Kind::Bool, 907, 0},    {24, Kind::Int32, 908, 0},
    {25, Kind::Bool, 912, 0},    {33, Kind::Byte, 875, 0},   {34, Kind::Bit, 61, 1},      {35, Kind::Text, 913, 127},
    {36, Kind::Text, 1041, 127}, {39, Kind::Int32, 1173, 0}, {40, Kind::Int32, 1169, 0},  {41, Kind::Bit, 61, 2},
};

// Lays the value out in little-endian order whatever the host, and passes just the first width
// bytes. With width 2 the value 0x89ABCDEF would arrive as EF CD, that is 0xCDEF.
int32_t FieldSetInt(TDomainSettings& d, int32_t id, uint32_t value, int32_t width = 4) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
  return SetDomainSetting(d.bytes.data(), kDomainSize, id, b, width, nullptr);
}
// Joins as many bytes as the export says it returned. The 64-bit result keeps a large unsigned
// value such as 0x89ABCDEF positive, so it cannot be confused with a negative error code.
int64_t FieldGetInt(const TDomainSettings& d, int32_t id, int32_t width = 4) {
  uint8_t b[8] = {};
  int32_t len = width;
  int32_t r = GetDomainSetting(d.bytes.data(), kDomainSize, id, b, &len, nullptr);
  if (r < 0) return r;
  uint32_t v = 0;
  for (int i = 0; i < r; ++i) v |= uint32_t(b[i]) << (8 * i);
  return v;
}
// The size parameter is the buffer the export is told about; a small one provokes the "<-3>" of a
// text that does not fit.
std::string FieldGetText(const TDomainSettings& d, int32_t id, const char* domain = nullptr, int32_t size = 4096) {
  std::string buf(size_t(size), '\0');
  int32_t len = size;
  int32_t r = GetDomainSetting(d.bytes.data(), kDomainSize, id, buf.data(), &len, domain);
  return r < 0 ? "<" + std::to_string(r) + ">" : buf.substr(0, size_t(r));
}
int32_t FieldSetText(TDomainSettings& d, int32_t id, const std::string& text, const char* domain = nullptr) {
  return SetDomainSetting(d.bytes.data(), kDomainSize, id, text.data(), int32_t(text.size()), domain);
}

// Sets each field through the export and looks at the raw record as well as at the value read
// back, so an error made alike in both directions still shows. Identifiers 32, 37 and 38 are
// absent from the table because they are not plain fields; each has a test of its own.
TEST_F(DomainExports, IdentifierTable) {
  for (const IdRow& row : kIdTable) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    TDomainSettings d;
    const uint8_t* at = d.bytes.data() + row.offset;
    switch (row.kind) {
      case Kind::Text: {
        // Leading blanks and the trailing line break are trimmed before storing, which leaves the
        // 10 characters of "some value" behind a length byte of 10.
        ASSERT_EQ(FieldSetText(d, row.id, "  some value\r\n"), 0);
        EXPECT_EQ(at[0], 10);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(at + 1), 10), "some value");
        EXPECT_EQ(FieldGetText(d, row.id), "some value");
        // 300 characters exceed the largest capacity in the table, 255, so each text field has to
        // cut. Storing the uncut length would not even fit in the length byte.
        ASSERT_EQ(FieldSetText(d, row.id, std::string(300, 'x')), 0);
        EXPECT_EQ(at[0], row.extra) << "cut to the capacity";
        EXPECT_EQ(FieldGetText(d, row.id), std::string(row.extra, 'x'));
        EXPECT_EQ(FieldGetText(d, row.id, nullptr, 3), "<-3>");
        break;
      }
      case Kind::Byte:
        ASSERT_EQ(FieldSetInt(d, row.id, 0x1234), 0);
        EXPECT_EQ(at[0], 0x34);
        EXPECT_EQ(FieldGetInt(d, row.id), 0x34);
        break;
      case Kind::Word:
        ASSERT_EQ(FieldSetInt(d, row.id, 0x12345), 0);
        EXPECT_EQ(platform::UInt16Field{row.offset}.Get(d.bytes), 0x2345);
        EXPECT_EQ(FieldGetInt(d, row.id), 0x2345);
        // Byte 2 of a word field already belongs to the next setting. The value 0x12345 has a bit
        // above the low 16, which would show up here if more than two bytes were written.
        EXPECT_EQ(at[2], 0) << "the next field is untouched";
        break;
      case Kind::Int32:
        ASSERT_EQ(FieldSetInt(d, row.id, 0x89ABCDEF), 0);
        EXPECT_EQ(platform::UInt32Field{row.offset}.Get(d.bytes), 0x89ABCDEFu);
        EXPECT_EQ(FieldGetInt(d, row.id), 0x89ABCDEF);
        EXPECT_EQ(FieldGetInt(d, row.id, 2), 0xCDEF);
        // The field still holds 0x89ABCDEF. A two-byte write has to clear the upper half and give
        // 0x0000FFFF; keeping the old half would leave 0x89ABFFFF.
        ASSERT_EQ(FieldSetInt(d, row.id, 0xFFFF, 2), 0);
        EXPECT_EQ(platform::Int32Field{row.offset}.Get(d.bytes), 65535) << "zero-extended";
        break;
      case Kind::Bool:
        // The low byte of 0x100 is zero, so a plain cut to one byte would store false. A four-byte
        // value is tested as a whole and any nonzero one becomes 1.
        ASSERT_EQ(FieldSetInt(d, row.id, 0x100), 0);
        EXPECT_EQ(at[0], 1);
        EXPECT_EQ(FieldGetInt(d, row.id, 1), 1);
        ASSERT_EQ(FieldSetInt(d, row.id, 2, 1), 0);
        EXPECT_EQ(at[0], 2) << "one byte is stored as it is";
        ASSERT_EQ(FieldSetInt(d, row.id, 0), 0);
        EXPECT_EQ(at[0], 0);
        break;
      case Kind::Bit: {
        // Byte 61 is shared by the flags of identifiers 10, 34 and 41, in bits 0, 1 and 2. The
        // preset high bits reveal a write that replaces the byte: setting bit 1 must turn F0 into
        // F2, not into 02.
        d.bytes[61] = 0xF0;
        ASSERT_EQ(FieldSetInt(d, row.id, 0x10000), 0);
        EXPECT_EQ(d.bytes[61], 0xF0 | (1 << row.extra));
        EXPECT_EQ(FieldGetInt(d, row.id, 1), 1);
        ASSERT_EQ(FieldSetInt(d, row.id, 0), 0);
        EXPECT_EQ(d.bytes[61], 0xF0);
        EXPECT_EQ(FieldGetInt(d, row.id, 1), 0);
        break;
      }
      case Kind::Days:
        D::kExpiryDate.Set(d.bytes, 39000.75);
        EXPECT_EQ(FieldGetInt(d, row.id), 39000) << "whole days";
        ASSERT_EQ(FieldSetInt(d, row.id, 39001), 0);
        EXPECT_EQ(D::kExpiryDate.Get(d.bytes), 39001.0);
        // The day count is signed on its way in, so FFFFFFFB is stored as -5.0. On the way out it
        // is the same 32-bit pattern, which the helper reads as an unsigned number.
        ASSERT_EQ(FieldSetInt(d, row.id, uint32_t(-5)), 0);
        EXPECT_EQ(D::kExpiryDate.Get(d.bytes), -5.0);
        EXPECT_EQ(FieldGetInt(d, row.id), uint32_t(-5));
        break;
    }
    // Only the field itself changed.
    const size_t width = row.kind == Kind::Text    ? row.extra + 1
                         : row.kind == Kind::Int32 ? 4
                         : row.kind == Kind::Word  ? 2
                         : row.kind == Kind::Days  ? 8
                                                   : 1;
    // Clearing the field's own bytes must give back an untouched record. A difference means that
    // the setter wrote outside its field; for a text the length byte counts as part of it.
    TDomainSettings rest = d;
    TDomainSettings zero;
    std::fill(rest.bytes.begin() + long(row.offset), rest.bytes.begin() + long(row.offset + width), 0);
    if (row.kind == Kind::Bit) rest.bytes[61] = zero.bytes[61] = 0xF0;
    EXPECT_EQ(Bytes(rest), Bytes(zero));
  }
}

TEST_F(DomainExports, UndefinedIdentifiersAndShortRecords) {
  TDomainSettings d;
  for (int32_t id : {2, 26, 27, 28, 29, 30, 31, 42, 43, 100, 4097, -1, -100}) {
    EXPECT_EQ(FieldGetText(d, id), "<-1>") << id;
    EXPECT_EQ(FieldSetText(d, id, "1"), -1) << id;
  }
  EXPECT_EQ(Bytes(d), Bytes(TDomainSettings{}));
  char buf[64];
  // With a record one byte short, each identifier answers -3, even those that are undefined and
  // would otherwise give -1: the length is checked before the identifier.
  for (int32_t id = -2; id <= 45; ++id) {
    int32_t len = sizeof buf;
    EXPECT_EQ(GetDomainSetting(d.bytes.data(), kDomainSize - 1, id, buf, &len, "a.test"), -3) << id;
    EXPECT_EQ(SetDomainSetting(d.bytes.data(), kDomainSize - 1, id, "1", 1, "a.test"), -3) << id;
  }
  int32_t len = 0;
  EXPECT_EQ(GetDomainSetting(d.bytes.data(), kDomainSize, 16, buf, &len, nullptr), -3);
  // A zero-length buffer works as a query: the call fails but reports that the setting takes one
  // byte.
  EXPECT_EQ(len, 1);
  EXPECT_EQ(GetDomainSetting(d.bytes.data(), kDomainSize, 16, buf, nullptr, nullptr), -3);
  EXPECT_EQ(SetDomainSetting(d.bytes.data(), kDomainSize, 0, nullptr, 5, nullptr), 0) << "no data: an empty value";
}

TEST_F(DomainExports, RecordTextForm) {
  TDomainSettings d = Record("text form");
  D::kExpiryDate.Set(d.bytes, 40000.5);
  D::kDiskQuota.Set(d.bytes, 77);
  // Identifier 32 stands for the record as a whole: its bytes deflated and then written in Base64.
  // The test undoes both steps itself, so the format is pinned and not just the round trip.
  const std::string text = FieldGetText(d, 32);
  ASSERT_GT(text.size(), 0u);
  std::string inflated(kDomainSettingsSize, '\0');
  InflateFromBase64(text, inflated.data(), inflated.size());
  EXPECT_EQ(inflated, Bytes(d));

  TDomainSettings back;
  ASSERT_EQ(FieldSetText(back, 32, text), 0);
  EXPECT_EQ(Bytes(back), Bytes(d));
  // Plain Base64 of a record is taken as well.
  TDomainSettings plain;
  ASSERT_EQ(FieldSetText(plain, 32, Base64EncodeText(Bytes(d))), 0);
  EXPECT_EQ(Bytes(plain), Bytes(d));
  // A shorter record leaves the rest as it was.
  TDomainSettings partial = Record("zzz");
  D::kDiskQuota.Set(partial.bytes, 99);
  // The five decoded bytes are a length of 4 and "abcd", and they replace the start of the record,
  // where the free text lies; the quota beyond them has to survive. The literal is split because
  // "abcd" are hex digits and would otherwise become part of the escape.
  ASSERT_EQ(FieldSetText(partial, 32, Base64EncodeText("\x04" "abcd")), 0);
  EXPECT_EQ(D::kFreeText.Get(partial.bytes), "abcd");
  EXPECT_EQ(D::kDiskQuota.Get(partial.bytes), 99);
}

// Identifier 37 is not kept in the record passed in but with the domain named in the last
// argument.
TEST_F(DomainExports, IPBindingIdentifier) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("a.test"), 0);
  const std::string before = DomainsCfg();
  TDomainSettings d;
  EXPECT_EQ(FieldGetText(d, 37), "<-1>") << "no domain named";
  EXPECT_EQ(FieldGetText(d, 37, "nothing.test"), "<-1>");
  // Without a listed domain a write is accepted and dropped, while a read fails with -1. The
  // folder check below confirms that nothing is created for the unknown name.
  EXPECT_EQ(FieldSetText(d, 37, "192.0.2.80", nullptr), 0);
  EXPECT_EQ(FieldSetText(d, 37, "192.0.2.80", "nothing.test"), 0);
  EXPECT_FALSE(fs::exists(Cfg("nothing.test")));
  EXPECT_EQ(FieldGetText(d, 37, "a.test"), "");

  ASSERT_EQ(FieldSetText(d, 37, " 192.0.2.80;192.0.2.81 ", "A.test"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("a.test/bind.dat")), "192.0.2.80;192.0.2.81\r\n");
  EXPECT_EQ(FieldGetText(d, 37, "a.test"), "192.0.2.80;192.0.2.81");
  EXPECT_EQ(Bytes(d), Bytes(TDomainSettings{})) << "the record is not touched";
  EXPECT_EQ(DomainsCfg(), before) << "the flag reaches domains.cfg with the next save";
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(DomainsCfg(), Item("primary.test") + Item("a.test", 1));

  const std::string name95 = std::string(91, 'n') + ".com";
  ASSERT_EQ(Add(name95), 0);
  // The 95-character name fills the byte where the entry keeps its binding flag, so a binding is
  // refused rather than cutting the name.
  EXPECT_EQ(FieldSetText(d, 37, "192.0.2.82", name95.c_str()), -1);
  EXPECT_EQ(Name(2), name95);
}

TEST_F(DomainExports, RulesIdentifier) {
  ASSERT_EQ(Add("a.test"), 0);
  install_.Put("config/a.test/filter.dat", "rule one\r\n");
  TDomainSettings d;
  // A converter that fails (as without the filtering subsystem): both
  // directions fail and the file stays.
  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string&, int, bool& ok) {
    ok = false;
    return std::string();
  };
  // Both hooks have the same signature, so the failing converter can serve for either direction.
  NeighbourHooks().ConvertFilterXMLToRules = NeighbourHooks().ConvertRulesToFilterXML;
  EXPECT_EQ(FieldGetText(d, 38, "a.test"), "<-1>");
  EXPECT_EQ(FieldSetText(d, 38, "<filters/>", "a.test"), -1);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("a.test/filter.dat")), "rule one\r\n");

  NeighbourHooks().ConvertRulesToFilterXML = [](const std::string& rules, int mode, bool& ok) {
    // Succeeding in mode 0 alone makes the hook check its caller: with another mode the read and
    // the write below would fail.
    ok = mode == 0;
    return "<xml>" + rules + "</xml>";
  };
  NeighbourHooks().ConvertFilterXMLToRules = [](const std::string& xml, int mode, bool& ok) {
    ok = mode == 0;
    return xml == "<none/>" ? std::string() : "rules of " + xml + "\r\n";
  };
  EXPECT_EQ(FieldGetText(d, 38, "a.test"), "<xml>rule one\r\n</xml>");
  // Without a domain a read fails, but the write on the next line answers 0 and does nothing, as
  // with the binding identifier.
  EXPECT_EQ(FieldGetText(d, 38), "<-1>");
  EXPECT_EQ(FieldSetText(d, 38, "<x/>", nullptr), 0);
  ASSERT_EQ(FieldSetText(d, 38, "<x/>", "a.test"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("a.test/filter.dat")), "rules of <x/>\r\n");
  // The name is used as given, without a lookup, and must be a domain name.
  ASSERT_EQ(FieldSetText(d, 38, "<x/>", "other.test"), 0);
  EXPECT_TRUE(fs::exists(Cfg("other.test/filter.dat")));
  // Because the name goes into a path without a lookup, names with path parts have to be refused
  // first. The empty name is refused as well, unlike a null pointer, since it would address
  // config/filter.dat itself.
  for (const char* bad : {"..", "../escape", "a/b", "x..y", ""}) {
    EXPECT_EQ(FieldSetText(d, 38, "<x/>", bad), -1) << bad;
    EXPECT_EQ(FieldGetText(d, 38, bad), "<-1>") << bad;
  }
  EXPECT_FALSE(fs::exists(install_.Lx("escape")));
  EXPECT_FALSE(fs::exists(install_.Lx("config/filter.dat")));
  ASSERT_EQ(FieldSetText(d, 38, "<none/>", "a.test"), 0);
  EXPECT_FALSE(fs::exists(Cfg("a.test/filter.dat"))) << "an empty result deletes the file";
}

// ---- IP binding, literals and mappings

TEST_F(DomainExports, IPBindingTravelsInBindDatAndDomainsCfg) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("a.test"), 0);
  // The file is compared by its content; its time may change, because a binding is no part of the
  // settings record.
  const std::string settingsBefore = testsupport::ReadWholeFile(SettingsFile());
  ClearCalls();
  ASSERT_EQ(SetIp(1, "192.0.2.70;192.0.2.71"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("a.test/bind.dat")), "192.0.2.70;192.0.2.71\r\n");
  // SetDomainIP writes the flag to domains.cfg at once, whereas identifier 37 leaves it for the
  // next save.
  EXPECT_EQ(DomainsCfg(), Item("primary.test") + Item("a.test", 1));
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), settingsBefore) << "settings.cfg only touched";
  EXPECT_FALSE(Calls().empty()) << "the services are told";
  EXPECT_EQ(Ip(1), "192.0.2.70;192.0.2.71");
  EXPECT_EQ(Ip(0), "");

  char buf[8];
  std::memset(buf, 0x7F, sizeof buf);
  // The two addresses take 21 characters, so 8 bytes are too few, and the filler shows that no
  // shortened text is handed out.
  EXPECT_EQ(GetDomainIP(1, buf, 8), -3);
  EXPECT_EQ(buf[0], 0x7F);
  EXPECT_EQ(GetDomainIP(2, buf, 8), -3);
  EXPECT_EQ(SetIp(2, "192.0.2.1"), -3);
  EXPECT_EQ(SetIp(-1, "192.0.2.1"), -3);

  // Exactly the given bytes, cut to 255.
  ASSERT_EQ(SetDomainIP(1, "192.0.2.9;garbage", 9), 0);
  EXPECT_EQ(Ip(1), "192.0.2.9");
  ASSERT_EQ(SetIp(1, std::string(300, '1')), 0);
  EXPECT_EQ(Ip(1), std::string(255, '1'));

  ASSERT_EQ(SetIp(1, ""), 0);
  EXPECT_FALSE(fs::exists(Cfg("a.test/bind.dat")));
  // An empty binding removes both traces, the file and the flag in the entry.
  EXPECT_EQ(DomainsCfg(), Item("primary.test") + Item("a.test"));

  // A 95-character name has no room for the flag: refused, name intact.
  const std::string name95 = std::string(91, 'n') + ".com";
  ASSERT_EQ(Add(name95), 0);
  EXPECT_EQ(SetIp(2, "192.0.2.1"), -1);
  EXPECT_EQ(Name(2), name95);
  // Skips the first two entries, so that the comparison covers the long name's entry up to the end
  // of the file.
  EXPECT_EQ(DomainsCfg().substr(2 * kDomainListItemSize), Item(name95));
}

TEST_F(DomainExports, LiteralsAndSubdomainMappingsFindDomains) {
  ASSERT_EQ(Add("primary.test"), 0);
  ASSERT_EQ(Add("b.test"), 0);
  ASSERT_EQ(SetIp(1, "198.51.100.20"), 0);
  uint8_t on = 1;
  ASSERT_EQ(SetConfigSetting(179, &on, 1), 0);  // domain literals
  install_.Put("config/subdomains.dat", "*.b.test = b.test\r\nalias.test=b.test\r\n");
  Reinit();
  const std::string local = GetLocalIPAddresses();
  // Addresses are separated by semicolons; with a single one find gives npos and substr takes the
  // whole text. The list depends on the machine and may be empty, hence the conditions around the
  // checks that use it.
  const std::string firstLocal = local.substr(0, local.find(';'));

  EXPECT_EQ(GetDomainIndex("mail.b.test"), 1);
  EXPECT_EQ(GetDomainIndex("alias.test"), 1);
  EXPECT_EQ(GetDomainIndex("mail.c.test"), -1);
  if (!firstLocal.empty()) {
    // While the primary domain has no binding, a literal with one of the machine's own addresses
    // means the primary domain, and other domains' bindings are not consulted.
    EXPECT_EQ(GetDomainIndex(("[" + firstLocal + "]").c_str()), 0) << local;
  }
  EXPECT_EQ(GetDomainIndex("[198.51.100.20]"), -1) << "the primary domain has no binding";
  EXPECT_EQ(Add("www.b.test"), -7) << "a mapped host name counts as a domain";
  EXPECT_EQ(GetDomainIndex("ALIAS.test"), 1) << "the index lookup lower-cases the name";

  // A bound primary domain: bindings decide.
  ASSERT_EQ(SetIp(0, "198.51.100.10"), 0);
  Reinit();
  EXPECT_EQ(GetDomainIndex("[198.51.100.20]"), 1);
  EXPECT_EQ(GetDomainIndex("[198.51.100.10]"), 0);
  if (!firstLocal.empty()) {
    // Once the primary domain is bound, the machine's own address no longer leads to it unless it
    // is bound to some domain.
    EXPECT_EQ(GetDomainIndex(("[" + firstLocal + "]").c_str()), -1);
  }
  // The literal now finds a domain, so the name counts as taken and gives -7.
  EXPECT_EQ(Add("[198.51.100.20]"), -7);

  // Loading by a literal loads that domain's record.
  TDomainSettings d = Record("b record");
  ASSERT_EQ(SaveDomain(1, d.bytes.data(), kDomainSize), 0);
  TDomainSettings loaded;
  ASSERT_TRUE(LoadDomainByName("[198.51.100.20]", loaded.bytes));
  EXPECT_EQ(D::kFreeText.Get(loaded.bytes), "b record");
}

// ---- The record cache through the exports

TEST_F(DomainExports, CachedRecordsFollowTheFileTimeAndSize) {
  ASSERT_EQ(Add("a.test", Record("first")), 0);
  const std::string file = Cfg("a.test/domain.cfg");
  EXPECT_EQ(D::kFreeText.Get(Load(0).bytes), "first");
  // Same time and size: the cached copy answers.
  auto stamp = fs::last_write_time(file);
  // Both records have the same length, and putting the old time back leaves no outward sign of the
  // change. That the old text still comes back proves the answer is from the cache and not from
  // the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Scrambled(Bytes(Record("other")));
  fs::last_write_time(file, stamp);
  EXPECT_EQ(D::kFreeText.Get(Load(0).bytes), "first");
  // A new time within the same two seconds: read again.
  fs::last_write_time(file, stamp + std::chrono::milliseconds(300));
  EXPECT_EQ(D::kFreeText.Get(Load(0).bytes), "other");
  // Another size with the same time: read again.
  stamp = fs::last_write_time(file);
  // The first 64 bytes include the whole free text, a length byte and up to 56 characters, so the
  // cut file still identifies itself. Its size is the sole difference the cache can notice.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Scrambled(Bytes(Record("short"))).substr(0, 64);
  fs::last_write_time(file, stamp);
  EXPECT_EQ(D::kFreeText.Get(Load(0).bytes), "short");
  // SaveDomain then LoadDomain at once.
  TDomainSettings saved = Record("saved");
  ASSERT_EQ(SaveDomain(0, saved.bytes.data(), kDomainSize), 0);
  EXPECT_EQ(Bytes(Load(0)), Bytes(saved));
}

// ---- Storage mode 2

TEST_F(DomainExports, StorageModeTwoOnTheFakeBackEnd) {
  // The clock counts microseconds. A controlled one lets the test pass the 30-second limit without
  // waiting.
  platform::FakeClock clock(int64_t(1715335200) * 1000000);  // 2024-05-10 10:00 UTC
  platform::ScopedClock scoped(clock);
  InstallFakeBackEnd("db1.test;db2.test");
  uint8_t two = 2;
  ASSERT_EQ(SetConfigSetting(117, &two, 1), 0);
  Reinit();
  // In this mode the names come from the back end: 9 bytes for each with its zero, and the closing
  // zero, 19 in all.
  EXPECT_EQ(List(), std::string("db1.test\0db2.test\0\0", 19));
  EXPECT_EQ(D::kFreeText.Get(Load(1).bytes), "db:db2.test");

  ASSERT_EQ(Add("new.test", Record("new")), 0);
  EXPECT_EQ(BackEndCalls("DBAddDomain"), std::vector<std::string>{"DBAddDomain\tnew.test"});
  // The comparison with a one-element list also proves that the add stored the record once and not
  // repeatedly.
  EXPECT_EQ(BackEndCalls("DBSetDomain\t"), std::vector<std::string>{"DBSetDomain\tnew.test\trecord"});
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("new.test/domain.cfg")), Scrambled(Bytes(Record("new"))))
      << "the file is written in every mode";
  ASSERT_EQ(SetIp(2, "192.0.2.5"), 0);
  EXPECT_EQ(BackEndCalls("DBSetDomainIP"), std::vector<std::string>{"DBSetDomainIP\tnew.test\t192.0.2.5"});

  // new.test is not in the back end: its file answers and is cached for 30 s
  // from its last use.
  EXPECT_EQ(D::kFreeText.Get(Load(2).bytes), "new");
  // Counted after the load above, so it includes that load's question to the back end; the later
  // checks measure against it.
  const size_t asked = BackEndCalls("DBGetDomain\tnew.test").size();
  std::ofstream(Cfg("new.test/domain.cfg"), std::ios::binary | std::ios::trunc) << Scrambled(Bytes(Record("newer")));
  // Two steps of 25 seconds make 50 in total, yet the old text still answers, because the load in
  // between started the 30 seconds anew. The rewritten file goes unnoticed until 31 seconds pass
  // without a load.
  clock.Advance(25 * 1000000);
  EXPECT_EQ(D::kFreeText.Get(Load(2).bytes), "new");
  clock.Advance(25 * 1000000);
  EXPECT_EQ(D::kFreeText.Get(Load(2).bytes), "new");
  EXPECT_EQ(BackEndCalls("DBGetDomain\tnew.test").size(), asked);
  clock.Advance(31 * 1000000);
  EXPECT_EQ(D::kFreeText.Get(Load(2).bytes), "newer");
  // An expired entry costs exactly one more question to the back end, and then the file answers
  // again.
  EXPECT_EQ(BackEndCalls("DBGetDomain\tnew.test").size(), asked + 1);

  ASSERT_EQ(RenameDomain("new.test", "renamed.test"), 0);
  EXPECT_EQ(BackEndCalls("DBRenameDomain"), std::vector<std::string>{"DBRenameDomain\tnew.test\trenamed.test"});
  EXPECT_EQ(BackEndCalls("DBChallengeRenameDomain").size(), 1u);
  ASSERT_EQ(DeleteDomain(2), 0);
  EXPECT_EQ(BackEndCalls("DBDeleteDomain"), std::vector<std::string>{"DBDeleteDomain\trenamed.test"});
  EXPECT_EQ(GetDomainCount(), 2);
}

// ---- The settings record's text form

TEST_F(DomainExports, SettingsRecordTextForm) {
  std::string text(65536, '\0');
  int32_t len = int32_t(text.size());
  int32_t r = GetConfigSetting(4097, text.data(), &len);
  ASSERT_GT(r, 0);
  text.resize(size_t(r));
  const TServerSettingsImage before = ServerSettings().Snapshot();
  // The flag has to be clear beforehand, or the check below could not show that the set raised it.
  // It is raised even when the text describes the record already in place.
  ASSERT_FALSE(ConfigurationChanged());
  ASSERT_EQ(SetConfigSetting(4097, text.data(), int32_t(text.size())), 0);
  EXPECT_TRUE(ServerSettings().Snapshot() == before) << "the same text leaves the record as it was";
  EXPECT_TRUE(ConfigurationChanged());

  // Another record's text replaces the record.
  TServerSettingsImage other = before;
  platform::ShortStringField{0, 127}.Set(platform::RecordSpan(other), "other.host.test");
  std::string otherText;
  DeflateToBase64(other.data(), other.size(), otherText);
  ASSERT_EQ(SetConfigSetting(4097, otherText.data(), int32_t(otherText.size())), 0);
  EXPECT_TRUE(ServerSettings().Snapshot() == other);
  len = 4;
  EXPECT_EQ(GetConfigSetting(4097, text.data(), &len), -3);
  // A buffer that is too small leads to the needed size in the length, as with the other exports.
  EXPECT_GT(len, 4);
}

// A record taken in whole is held to the limits a load of settings.cfg
// applies: the same values come out of both ways in.
TEST_F(DomainExports, RecordTextIsHeldToTheLimitsOfALoad) {
  ASSERT_EQ(Add("primary.test"), 0);  // a listed domain keeps the count through the list's load
  const platform::UInt32Field logBuffer{2878};
  const platform::UInt32Field domainCount{7020};
  struct Case {
    platform::UInt32Field field;
    uint32_t value;
    uint32_t expected;
  } cases[] = {
      {logBuffer, 5242880, 5242880}, {logBuffer, 5242881, 0},       {logBuffer, 0xFFFFFFFF, 0},
      {domainCount, 256000, 256000}, {domainCount, 256001, 256000}, {domainCount, 0x7FFFFFFF, 256000},
  };
  // The two fields treat excess differently. 5242880, which is 5 x 1024 x 1024, is the largest log
  // buffer accepted and one more resets it to 0; a domain count above 256000 is cut to 256000.
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.field.offset) + " value " + std::to_string(c.value));
    TServerSettingsImage image = RecordImage();
    c.field.Set(platform::RecordSpan(image), c.value);

    ASSERT_EQ(SetRecordImage(image), 0);
    EXPECT_EQ(c.field.Get(platform::RecordView(RecordImage())), c.expected) << "taken in through 4097";

    // The image still holds the raw value, since the limit was applied to the server's copy. It
    // goes straight into settings.cfg, followed by a reset and Init; Reinit would save the already
    // limited record over it.
    std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
    ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 0);
    install_.Put("config/settings.cfg", bytes);
    ResetApiStateForTest();
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    EXPECT_EQ(c.field.Get(platform::RecordView(RecordImage())), c.expected) << "loaded from settings.cfg";
  }
}

// A domain count of 0x7FFFFFFF handed in through 4097: every domain export
// answers a clean value (the count is cut to 256000, entries past the list
// are empty names), none crashes or asks for gigabytes, and nothing on disk
// is lost.
TEST_F(DomainExports, HugeDomainCountFromTheRecordText) {
  ASSERT_EQ(Add("first.test", Record("first")), 0);
  ASSERT_EQ(Add("second.test", Record("second")), 0);
  // These three copies are compared at the end, so a stray write by any call in between is found.
  const std::string domainsBefore = DomainsCfg();
  const std::string firstBefore = testsupport::ReadWholeFile(Cfg("first.test/domain.cfg"));
  const std::string secondBefore = testsupport::ReadWholeFile(Cfg("second.test/domain.cfg"));
  ASSERT_FALSE(firstBefore.empty());

  TServerSettingsImage image = RecordImage();
  platform::Int32Field{7020}.Set(platform::RecordSpan(image), 0x7FFFFFFF);
  ASSERT_EQ(SetRecordImage(image), 0);
  // Everything below relies on the cut: with the count as given the list
  // would be a text of 2 GiB.
  ASSERT_EQ(GetDomainCount(), 256000);

  // The list: both names, then an empty name for each entry up to the count.
  const std::string expectedList =
      std::string("first.test\0second.test\0", 23) + std::string(256000 - 2, '\0') + std::string(1, '\0');
  int32_t len = 64;
  char small[64];
  // The needed size is 23 bytes for the two names, 255998 for the empty ones and 1 for the end,
  // 256022 in all. It is reported without filling the small buffer.
  EXPECT_EQ(GetDomainList(small, &len), -3);
  EXPECT_EQ(len, int32_t(expectedList.size()));
  std::string list(expectedList.size() + 16, '\x7F');
  len = int32_t(list.size());
  EXPECT_EQ(GetDomainList(list.data(), &len), int32_t(expectedList.size()));
  EXPECT_EQ(list.substr(0, expectedList.size()), expectedList);

  struct NameCase {
    int32_t index;
    std::string name;
  } names[] = {{0, "first.test"}, {1, "second.test"}, {2, ""}, {255999, ""}, {256000, "<-3>"}, {-1, "<-3>"}};
  for (const NameCase& c : names) EXPECT_EQ(Name(c.index), c.name) << c.index;
  EXPECT_EQ(GetDomainIndex("second.test"), 1);
  EXPECT_EQ(GetDomainIndex("none.test"), -1);

  // Records: the listed domains as before; an entry past the list has none.
  int32_t r = 0;
  EXPECT_EQ(D::kFreeText.Get(Load(1, &r).bytes), "second");
  EXPECT_EQ(r, kDomainSize);
  // Entry 1000 lies within the count but has no name, so it passes the index check and fails with
  // -1 for want of a record. Index 256000 equals the count and is out of range, -3. Saving and
  // deleting draw the same line.
  Load(1000, &r);
  EXPECT_EQ(r, -1);
  Load(256000, &r);
  EXPECT_EQ(r, -3);
  TDomainSettings other = Record("other");
  EXPECT_EQ(SaveDomain(1000, other.bytes.data(), kDomainSize), -1);
  EXPECT_EQ(SaveDomain(256000, other.bytes.data(), kDomainSize), -3);

  // The list is full: no domain is added (the next load would cut it off).
  EXPECT_EQ(Add("third.test", other), -1);
  EXPECT_EQ(GetDomainCount(), 256000);
  EXPECT_FALSE(fs::exists(Cfg("third.test")));
  EXPECT_EQ(RenameDomain("none.test", "renamed.test"), -1);
  EXPECT_FALSE(fs::exists(Cfg("renamed.test")));
  EXPECT_EQ(DeleteDomain(1000), -1);
  EXPECT_EQ(DeleteDomain(256000), -3);
  EXPECT_EQ(GetDomainCount(), 256000);

  // Settings of a record, and bindings of entries past the list.
  TDomainSettings first = Load(0);
  EXPECT_EQ(FieldGetText(first, 0), "first");
  EXPECT_EQ(FieldGetText(first, 37, "second.test"), "");
  EXPECT_EQ(FieldSetText(first, 0, "changed"), 0);
  EXPECT_EQ(D::kFreeText.Get(first.bytes), "changed");
  // Reading the binding of a nameless entry succeeds with an empty text, but setting one fails, as
  // there is no domain to keep it with.
  EXPECT_EQ(Ip(1000), "");
  EXPECT_EQ(SetIp(1000, "192.0.2.1"), -1);

  // Nothing on disk changed, and a load finds both domains with their
  // records.
  EXPECT_EQ(DomainsCfg(), domainsBefore);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("first.test/domain.cfg")), firstBefore);
  EXPECT_EQ(testsupport::ReadWholeFile(Cfg("second.test/domain.cfg")), secondBefore);
  Reinit();
  // The limited count was saved with the record and comes back from the load; the two listed
  // domains keep their indexes and records in spite of it.
  EXPECT_EQ(GetDomainCount(), 256000);
  EXPECT_EQ(GetDomainIndex("first.test"), 0);
  EXPECT_EQ(GetDomainIndex("second.test"), 1);
  EXPECT_EQ(D::kFreeText.Get(Load(0).bytes), "first");
  EXPECT_EQ(D::kFreeText.Get(Load(1).bytes), "second");
}

}  // namespace
