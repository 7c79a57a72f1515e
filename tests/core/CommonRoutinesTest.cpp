// Record text form, unique file names, mailbox paths, web interface URLs,
// POP before SMTP and the address routines of the server core.
#include "core/CommonRoutines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/DataUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Hex;
using testsupport::RandomBytes;


TStringList Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  TStringList lines;
  lines.SetText(out);
  return lines;
}

// Restores the whole settings record when the test ends.
class SettingsRestorer {
public:
  SettingsRestorer() : saved_(ServerSettings().Snapshot()) {}
  ~SettingsRestorer() { ServerSettings().Replace(saved_.data(), saved_.size()); }

private:
  TServerSettingsImage saved_;
};

// 2024-03-05 09:07:03 UTC (tests run with TZ=UTC).
constexpr int64_t kMarch5 = 1709629623;

}  // namespace

// ---- Record text form -----------------------------------------------------------

TEST(RecordTextForm, SameTextAsPythonAndBack) {
  std::string record(1177, '\0');
  std::memcpy(record.data(), "\x0bexample.com", 12);
  record[600] = '\x7f';
  const std::string random = RandomBytes(2848, 3);
  for (const std::string& r : {record, random, std::string()}) {
    std::string text;
    DeflateToBase64(r.data(), r.size(), text);
    const TStringList py = Python(
        "import sys, zlib, base64\n"
        "print(base64.b64encode(zlib.compress(bytes.fromhex(sys.argv[1]))).decode())\n",
        {Hex(r)});
    ASSERT_EQ(py.Count(), 1);
    EXPECT_EQ(text, py[0]);
    std::string back(r.size(), 'x');
    EXPECT_TRUE(InflateFromBase64(text, back.data(), back.size()));
    EXPECT_EQ(back, r);
  }
}

TEST(RecordTextForm, PlainBase64AndBufferSizes) {
  const std::string record = "plain record bytes";
  std::string buffer(record.size(), '-');
  EXPECT_TRUE(InflateFromBase64(Base64EncodeText(record), buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, record);

  std::string text;
  DeflateToBase64(record.data(), record.size(), text);
  // A shorter record leaves the rest of the buffer as it was.
  std::string longer(30, '#');
  EXPECT_TRUE(InflateFromBase64(text, longer.data(), longer.size()));
  EXPECT_EQ(longer, record + std::string(30 - record.size(), '#'));
  // A longer record is cut to the buffer.
  std::string shorter(5, '#');
  EXPECT_TRUE(InflateFromBase64(text, shorter.data(), shorter.size()));
  EXPECT_EQ(shorter, record.substr(0, 5));
  // Empty text leaves the buffer alone.
  EXPECT_TRUE(InflateFromBase64("", shorter.data(), shorter.size()));
  EXPECT_EQ(shorter, record.substr(0, 5));
}

TEST(RecordTextForm, OutsideTextNeverCrashesAndInflatesBoundedly) {
  // A huge stream of zeros is inflated only as far as the buffer reaches.
  std::string zeros(32 << 20, '\0');
  const std::string bomb = Base64EncodeText(CompressString(zeros, 3));
  zeros.clear();
  std::string buffer(1177, 'x');
  EXPECT_TRUE(InflateFromBase64(bomb, buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, std::string(1177, '\0'));

  std::mt19937 gen(17);
  for (int round = 0; round < 2000; ++round) {
    std::string text(gen() % 400, '\0');
    for (char& c : text) c = char(gen());
    std::string b(gen() % 64, 'z');
    EXPECT_TRUE(InflateFromBase64(text, b.data(), b.size()));
  }
  EXPECT_TRUE(InflateFromBase64("QUJD", nullptr, 0));
}

// ---- Unique file names -------------------------------------------------------------

TEST(MakeUniqueFileName, FormatCounterAndWrap) {
  platform::FakeClock clock(kMarch5 * 1000000);
  platform::ScopedClock use(clock);
  testsupport::TempDir dir;
  const std::string folder = dir.Sys("spool") + "\\";

  const std::string first = MakeUniqueFileName(folder, ".tmp", true);
  ASSERT_EQ(first.size(), folder.size() + 14 + 4 + 4) << first;
  EXPECT_EQ(first.substr(0, folder.size() + 14), folder + "20240305090703");
  EXPECT_EQ(first.substr(first.size() - 4), ".tmp");
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("spool")));  // noCreate

  const std::string second = MakeUniqueFileName(folder, ".tmp", false);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Lx("spool")));
  const int a = std::stoi(first.substr(folder.size() + 14, 4));
  const int b = std::stoi(second.substr(folder.size() + 14, 4));
  EXPECT_EQ(b, (a + 1) % 10000);
  EXPECT_FALSE(std::filesystem::exists(platform::ToLinuxPath(second)));  // nothing created

  // The counter wraps at 65536 and is shown modulo 10000: ten thousand
  // names later the same text comes back (no file was made under it).
  std::string again;
  for (int i = 0; i < 9999; ++i) again = MakeUniqueFileName(folder, ".tmp", true);
  EXPECT_EQ(again, first);

  // The log name tag follows the folder; a time step shows in the stamp.
  ASSERT_TRUE(SetLogNameTag("node7"));
  clock.Advance(61 * 1000000);
  const std::string tagged = MakeUniqueFileName(folder, "", true);
  SetLogNameTag("");
  EXPECT_EQ(tagged.substr(0, folder.size() + 5 + 14), folder + "node720240305090804");
}

// Two processes drawing stems in the same second never draw the same one,
// though both start from the same counter (forked from this process): the
// queue's names are unique across the processes sharing its folder.
TEST(MakeUniqueFileStem, TwoProcessesNeverDrawTheSameStem) {
  platform::FakeClock clock(kMarch5 * 1000000);
  platform::ScopedClock use(clock);
  testsupport::TempDir dir;
  constexpr int kNames = 2000;
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      std::string all;
      for (int i = 0; i < kNames; ++i) all += MakeUniqueFileStem(".tmp") + "\n";
      const int fd = ::open(dir.Lx(std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const bool written = fd >= 0 && ::write(fd, all.data(), all.size()) == ssize_t(all.size());
      ::_exit(written ? 0 : 1);
    }
  }
  std::set<std::string> names;
  for (int k = 0; k < 2; ++k) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::istringstream lines(testsupport::ReadWholeFile(dir.Lx(std::to_string(k))));
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.substr(0, 14), "20240305090703") << line;
      EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), line.size() - 4) << line;  // no "-", "_" or "."
      names.insert(line);
    }
  }
  EXPECT_EQ(names.size(), size_t(2 * kNames));
}

// The name of an existing file is never handed out: on the plain counter
// scheme the next two calls would return the two names created here.
TEST(MakeUniqueFileName, SkipsNamesThatExist) {
  platform::FakeClock clock(kMarch5 * 1000000);
  platform::ScopedClock use(clock);
  testsupport::TempDir dir;
  const std::string folder = dir.Sys("");
  const std::string probe = MakeUniqueFileName(folder, ".msg", true);
  const int n = std::stoi(probe.substr(probe.size() - 8, 4));
  auto nameFor = [&](int k) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", k % 10000);
    return std::string("20240305090703") + digits;
  };
  dir.Put(nameFor(n + 1) + ".msg", "taken");
  std::filesystem::create_directory(dir.Lx(nameFor(n + 2) + ".msg"));  // a folder counts too
  dir.Put(nameFor(n + 3) + ".MSG", "taken");                            // so does another case
  const std::string next = MakeUniqueFileName(folder, ".msg", true);
  EXPECT_EQ(next, folder + nameFor(n + 4) + ".msg");
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx(nameFor(n + 1) + ".msg")), "taken");
}

TEST(CreateFileWithUniqueName, CreatesExclusivelyAndRetriesOnAClash) {
  testsupport::TempDir dir;
  const std::string folder = dir.Sys("queue") + "\\";
  platform::File f;
  std::string name;
  ASSERT_TRUE(CreateFileWithUniqueName(folder, ".tmp", f, name));
  EXPECT_EQ(name.substr(0, folder.size()), folder);
  EXPECT_EQ(f.Write("abc", 3), 0);
  f.Close();
  EXPECT_EQ(testsupport::ReadWholeFile(platform::ToLinuxPath(name)), "abc");

  // Another process creates the chosen name between the test and the
  // create: the exclusive open fails with EEXIST once and a new name is
  // taken.
  static int clashes;
  static int (*realOpen)(const char*, int, unsigned);
  clashes = 1;
  realOpen = platform::FileSyscallTable().open;
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) -> int {
    if (clashes > 0 && std::strstr(path, ".clash")) {
      --clashes;
      errno = EEXIST;
      return -1;
    }
    return realOpen(path, flags, mode);
  };
  std::string second;
  platform::File g;
  const bool ok = CreateFileWithUniqueName(folder, ".clash", g, second, false, true);
  platform::ResetFileSyscalls();
  ASSERT_TRUE(ok);
  EXPECT_EQ(clashes, 0);
  g.Close();
  EXPECT_EQ(std::filesystem::status(platform::ToLinuxPath(second)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A folder that cannot be created gives false.
  dir.Put("file", "x");
  EXPECT_FALSE(CreateFileWithUniqueName(dir.Sys("file") + "\\sub\\", ".tmp", f, name));
  EXPECT_EQ(name, "");
}

// The system's work folders are made when missing, whatever noCreate says,
// each 0700; any other folder is left to the caller; a work folder whose
// place holds a link is refused, so nothing is written through it.
TEST(MakeUniqueFileName, MakesTheWorkFoldersWhenMissing) {
  SettingsRestorer restore;
  const std::string savedSpam = GetSpamDir();
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  ServerSettings().Set(kSettingsTempDir, dir.Sys("inst/temp/"));
  ServerSettings().Set(kSettingsMailDir, dir.Sys("inst/mail/"));
  ServerSettings().Set(kSettingsLogsDir, dir.Sys("inst/logs/"));
  SetSpamDir(dir.Sys("inst/spam/"));
  const struct {
    std::string folder;  // as the caller names it
    std::string made;    // the Linux folder that must exist afterwards
  } kCases[] = {
      {dir.Sys("inst/temp/"), dir.Lx("inst/temp")},
      {dir.Lx("inst/MAIL"), dir.Lx("inst/mail")},  // "/" form, other case
      {dir.Sys("inst/logs/"), dir.Lx("inst/logs")},
      {dir.Sys("inst/spam/"), dir.Lx("inst/spam")},
  };
  for (const auto& c : kCases) {
    const std::string name = MakeUniqueFileName(c.folder, ".tmp", true);
    EXPECT_FALSE(name.empty()) << c.folder;
    EXPECT_TRUE(std::filesystem::is_directory(c.made)) << c.folder;
    EXPECT_EQ(std::filesystem::status(c.made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << c.folder;
  }
  // Any other folder is made only when the caller asks.
  EXPECT_FALSE(MakeUniqueFileName(dir.Sys("other/"), ".tmp", true).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("other")));

  // A link planted where the temporary folder belongs: no name, no file.
  std::filesystem::remove(dir.Lx("inst/temp"));
  std::filesystem::create_directory_symlink(elsewhere.path(), dir.Lx("inst/temp"));
  EXPECT_EQ(MakeUniqueFileName(dir.Sys("inst/temp/"), ".tmp", true), "");
  platform::File f;
  std::string name;
  EXPECT_FALSE(CreateFileWithUniqueName(dir.Sys("inst/temp/"), ".tmp", f, name));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  SetSpamDir(savedSpam);
}

// ---- Mailbox folders and file names ---------------------------------------------

TEST(SanitizeFileName, ByPathStyle) {
  SettingsRestorer restore;
  const std::string name = "a\"b*c/d<e>f?g|h:i\\j";
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
  EXPECT_EQ(SanitizeFileName(name), "abcdefgh:i\\j");
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(1));
  EXPECT_EQ(SanitizeFileName(name), "abc/defgh:i\\j");
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(2));
  EXPECT_EQ(SanitizeFileName(name), name);
  EXPECT_EQ(SanitizeFileName(std::string(300, 'x')).size(), 255u);
}

TEST(TrimTrailingDot, Table) {
  EXPECT_EQ(TrimTrailingDot("  john.  "), "john_");
  EXPECT_EQ(TrimTrailingDot("j.d"), "j.d");
  EXPECT_EQ(TrimTrailingDot(".."), "._");
  EXPECT_EQ(TrimTrailingDot(""), "");
}

TEST(MakeDefaultMailboxPath, PrefixBaseAndName) {
  SettingsRestorer restore;
  ServerSettings().Set(platform::ByteField{22121}, uint8_t('\\'));
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
  ServerSettings().Set(platform::BoolField{22140}, false);
  ServerSettings().Set(platform::ByteField{22141}, uint8_t(2));
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "john;jd", ""), "dom\\john\\");
  ServerSettings().Set(platform::BoolField{22140}, true);
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "john;jd", ""), "dom\\jo\\john\\");
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "john;jd", "\\mail\\x"), "\\mail\\x\\jo\\john\\");
  // A one-letter alias: the prefix is the letter and the separator.
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "j", ""), "dom\\j\\j\\");
  // The name loses a final dot, and unsafe characters go.
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "jo*hn.;x", ""), "dom\\jo\\john_\\");
  ServerSettings().Set(platform::ByteField{22141}, uint8_t(0));
  EXPECT_EQ(MakeDefaultMailboxPath("dom", "john", ""), "dom\\john\\");
}

// ---- URLs of the web interface ------------------------------------------------------

TEST(BuildControlServiceURL, DefaultPortsAreLeftOut) {
  SettingsRestorer restore;
  ServerSettings().Set(platform::ShortStringField{0, 127}, "mail.test");
  ServerSettings().Set(platform::UInt16Field{1036}, uint16_t(80));
  ServerSettings().Set(platform::UInt16Field{1040}, uint16_t(443));
  EXPECT_EQ(BuildControlServiceURL("/x/", false), "http://mail.test/x/");
  EXPECT_EQ(BuildControlServiceURL("/x/", true), "https://mail.test/x/");
  ServerSettings().Set(platform::UInt16Field{1036}, uint16_t(32000));
  ServerSettings().Set(platform::UInt16Field{1040}, uint16_t(32001));
  EXPECT_EQ(BuildControlServiceURL("", false), "http://mail.test:32000");
  EXPECT_EQ(BuildControlServiceURL("/", true), "https://mail.test:32001/");
}

TEST(NormalizeSyncMLURLText, Table) {
  struct Case {
    std::string in;
    uint16_t http, https;
    std::string out;
  } cases[] = {
      {"", 80, 443, "http://h.test/syncml/"},
      {"", 8080, 443, "http://h.test:8080/syncml/"},
      {"http://host:8080/sync/index.html", 80, 443, "http://host/sync/index.html"},
      {"host/sync", 80, 443, "http://host/sync/"},
      {"HTTPS://host/sync", 80, 443, "https://host/sync/"},
      {"https://host:1/a/b/", 80, 4443, "https://host:4443/a/b/"},
      {"ftp://host/a", 81, 443, "http://host:81/a/"},
      {"http://host", 80, 443, "http://host"},
      {"http://host/", 80, 443, "http://host"},
      {"host:99", 80, 443, "http://host"},
      {"http://[::1]:8080/s", 80, 443, "http://[::1]/s/"},
      {"http://host/Index.HTML", 80, 443, "http://host/Index.HTML"},
      {"index.html", 80, 443, "http://index.html"},  // a lone piece is the host
  };
  for (const Case& c : cases) {
    const std::string once = NormalizeSyncMLURLText(c.in, "h.test", c.http, c.https);
    EXPECT_EQ(once, c.out) << c.in;
    // A normalised URL stays as it is at the next load.
    EXPECT_EQ(NormalizeSyncMLURLText(once, "h.test", c.http, c.https), once) << c.in;
  }
  EXPECT_EQ(NormalizeSyncMLURLText("http://h/" + std::string(300, 'p'), "h", 80, 443).size(), 255u);
}

// ---- POP before SMTP ------------------------------------------------------------------

namespace {

class PopSmtpTest : public ::testing::Test {
protected:
  void SetUp() override {
    savedConfig_ = GetConfigDir();
    SetConfigDir(dir_.Sys("config") + "\\");
    std::filesystem::create_directories(dir_.Lx("config"));
    ServerSettings().Set(platform::UInt16Field{7010}, uint16_t(10));
  }
  void TearDown() override { SetConfigDir(savedConfig_); }
  std::string FilePath() const { return dir_.Lx("config/popsmtp.dat"); }

  SettingsRestorer restore_;
  testsupport::TempDir dir_;
  std::string savedConfig_;
  platform::FakeClock clock_{kMarch5 * 1000000};
  platform::ScopedClock useClock_{clock_};
};

}  // namespace

TEST_F(PopSmtpTest, RegisterTestExpireAndReuse) {
  EXPECT_FALSE(CheckPopBeforeSmtp("a@x.test", false));  // no file
  EXPECT_TRUE(CheckPopBeforeSmtp("a@x.test", true));
  EXPECT_TRUE(CheckPopBeforeSmtp("a@x.test", false));
  EXPECT_FALSE(CheckPopBeforeSmtp("A@x.test", false));  // case-sensitive
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 64u);

  clock_.Advance(5 * 60 * 1000000LL);
  EXPECT_TRUE(CheckPopBeforeSmtp("b@x.test", true));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 128u);
  clock_.Advance(5 * 60 * 1000000LL + 1000000);  // a: 10 min 1 s, b: 5 min 1 s
  EXPECT_FALSE(CheckPopBeforeSmtp("a@x.test", false));
  EXPECT_TRUE(CheckPopBeforeSmtp("b@x.test", false));

  // The expired record of a is reused; the file does not grow.
  EXPECT_TRUE(CheckPopBeforeSmtp("c@x.test", true));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 128u);
  EXPECT_TRUE(CheckPopBeforeSmtp("c@x.test", false));
  EXPECT_FALSE(CheckPopBeforeSmtp("a@x.test", false));

  // A new login of b refreshes its own record.
  EXPECT_TRUE(CheckPopBeforeSmtp("b@x.test", true));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 128u);

  // The records as Python's struct and datetime read them.
  const TStringList py = Python(
      "import sys, struct, datetime\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "for i in range(0, len(data), 64):\n"
      "    n, a, t = struct.unpack('<B55sd', data[i:i + 64])\n"
      "    when = datetime.datetime(1899, 12, 30) + datetime.timedelta(seconds=round(t * 86400))\n"
      "    print(a[:n].decode(), when.isoformat())\n",
      {FilePath()});
  ASSERT_EQ(py.Count(), 2);
  EXPECT_EQ(py[0], "c@x.test 2024-03-05T09:17:04");
  EXPECT_EQ(py[1], "b@x.test 2024-03-05T09:17:04");
}

TEST_F(PopSmtpTest, ReadsRecordsWrittenByPythonAndDefaultValidity) {
  ServerSettings().Set(platform::UInt16Field{7010}, uint16_t(0));  // 45 minutes
  Python(
      "import sys, struct, datetime\n"
      "def serial(dt): return (dt - datetime.datetime(1899, 12, 30)).total_seconds() / 86400\n"
      "now = datetime.datetime(2024, 3, 5, 9, 7, 3)\n"
      "recs = [('old@x', now - datetime.timedelta(minutes=46)),\n"
      "        ('fresh@x', now - datetime.timedelta(minutes=44)),\n"
      "        ('old@x', now)]\n"  // a later duplicate is never looked at
      "with open(sys.argv[1], 'wb') as f:\n"
      "    for a, t in recs:\n"
      "        f.write(struct.pack('<B55sd', len(a), a.encode(), serial(t)))\n"
      "    f.write(b'partial')\n",
      {FilePath()});
  EXPECT_FALSE(CheckPopBeforeSmtp("old@x", false));
  EXPECT_TRUE(CheckPopBeforeSmtp("fresh@x", false));
  // Registering reuses the first record (expired), not the partial tail.
  EXPECT_TRUE(CheckPopBeforeSmtp("new@x", true));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 3 * 64u + 7);
  EXPECT_TRUE(CheckPopBeforeSmtp("new@x", false));

  // An address longer than 55 characters is stored cut and never matches.
  const std::string longAddress(60, 'l');
  EXPECT_TRUE(CheckPopBeforeSmtp(longAddress, true));
  EXPECT_FALSE(CheckPopBeforeSmtp(longAddress, false));
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 4 * 64u);  // appended over the partial tail
}

TEST_F(PopSmtpTest, FileErrorsGiveFalse) {
  std::filesystem::create_directory(FilePath());  // a folder in the file's place
  EXPECT_FALSE(CheckPopBeforeSmtp("a@x", true));
  EXPECT_FALSE(CheckPopBeforeSmtp("a@x", false));
}

// ---- Addresses ----------------------------------------------------------------------------

TEST(FormatSenderForLog, Table) {
  EXPECT_EQ(FormatSenderForLog(""), "<>");
  EXPECT_EQ(FormatSenderForLog("a@b;"), "a@b");
  EXPECT_EQ(FormatSenderForLog("a@b;;"), "a@b;");
  EXPECT_EQ(FormatSenderForLog(";"), "<>");
  EXPECT_EQ(FormatSenderForLog(std::string(300, 'a')).size(), 255u);
}

namespace {

// A domain list of the given names, index 0 the primary domain, removed
// again with the settings when the test ends.
class DomainListTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string image;
    for (const char* name : {"primary.test", "second.test"}) {
      std::string item(96, '\0');
      item[0] = char(std::strlen(name));
      std::memcpy(item.data() + 1, name, std::strlen(name));
      image += item;
    }
    SetDomainListImageForTest(image, true);
  }
  void TearDown() override { SetDomainListImageForTest("", false); }

  SettingsRestorer restore_;
};

}  // namespace

TEST_F(DomainListTest, TestAddressListLocal) {
  struct Case {
    std::string list;
    int count;
    bool any, result;
  } cases[] = {
      {"a@primary.test;b@second.test", 2, false, true},
      {"a@primary.test;b@other.test", 2, false, false},
      {"a@primary.test;b@other.test", 1, false, true},   // only the first is examined
      {"a@other.test;b@second.test", 2, true, true},
      {"a@other.test;b@else.test", 2, true, false},
      {"a@other.test;b@second.test", 0, true, false},    // count 0 means 1
      {"a@SECOND.test", 0, false, true},
      {"John <jo@Second.Test>;x", 1, false, true},
      {"nodomain", 1, false, true},                      // the primary domain stands in
      {"", 0, false, false},                             // nothing examined
      {"", 0, true, false},
      {"a@primary.test", 3, false, true},                // missing fields: the primary domain
  };
  for (const Case& c : cases)
    EXPECT_EQ(TestAddressListLocal(c.list, c.count, c.any), c.result) << c.list << " " << c.count << c.any;
}

TEST_F(DomainListTest, SplitAddressAliasDomain) {
  std::string alias, domain;
  SplitAddressAliasDomain("John <Jo.Hn@Mail.X.Test>", alias, domain, false);
  EXPECT_EQ(alias, "Jo.Hn");
  EXPECT_EQ(domain, "mail.x.test");
  SplitAddressAliasDomain("a@b@C", alias, domain, true);
  EXPECT_EQ(alias, "a");
  EXPECT_EQ(domain, "b@c");
  SplitAddressAliasDomain("postmaster", alias, domain, false);
  EXPECT_EQ(alias, "postmaster");
  EXPECT_EQ(domain, "primary.test");
  SplitAddressAliasDomain("postmaster", alias, domain, true);
  EXPECT_EQ(domain, "");
}

TEST(NormalizeSyncMLURL, RewritesTheSetting) {
  SettingsRestorer restore;
  const platform::ShortStringField url{30793, 255};
  ServerSettings().Set(platform::ShortStringField{0, 127}, "mx.test");
  ServerSettings().Set(platform::UInt16Field{1036}, uint16_t(80));
  ServerSettings().Set(platform::UInt16Field{1040}, uint16_t(8443));
  ServerSettings().Set(url, "");
  NormalizeSyncMLURL();
  EXPECT_EQ(ServerSettings().Get(url), "http://mx.test/syncml/");
  ServerSettings().Set(url, "https://other:1/sync/index.html");
  NormalizeSyncMLURL();
  EXPECT_EQ(ServerSettings().Get(url), "https://other:8443/sync/index.html");
}
