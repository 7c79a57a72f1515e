/*
 * Checks how the server finds its folders and the small files that adjust them, down to file
 * details, work files and unique identifiers. The fixture points the process-wide installation
 * folder at a temporary one; a test then puts files there, calls a load function and reads the
 * result through the getters. Order matters: files under config are looked up through the
 * configuration folder, so those tests call InitServerPaths first. The loaded values stay in
 * memory between calls, and several tests rely on that to show what a later load replaces and what
 * it keeps.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "platform/FileSystem.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A temporary installation folder; every process-wide value the paths unit
// keeps is put back afterwards.
class PathsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The settings and the five values are saved before the first change below, so that TearDown
    // puts back what was there before this test.
    savedSettings_ = ServerSettings().Snapshot();
    saved_ = {GetInstallDir(), GetConfigDir(), GetWebDir(), GetSpamDir(), GetLogNameTag()};
    // Overrides read from an earlier test's path.dat would otherwise still be in force.
    ResetPathOverrides();
    // The installation folder is kept in system form with a closing backslash, because the
    // expected paths are made by appending names straight to it.
    install_ = platform::ToSystemPath(dir_.path()) + "\\";
    SetInstallDir(install_);
  }
  void TearDown() override {
    ServerSettings().Replace(savedSettings_.data(), savedSettings_.size());
    SetInstallDir(saved_[0]);
    SetConfigDir(saved_[1]);
    SetWebDir(saved_[2]);
    SetSpamDir(saved_[3]);
    SetLogNameTag(saved_[4]);
    ResetPathOverrides();
    SetBayesianAutoLearningOff(false);
    // The test of the installation folder hands over a pointer to a local vector, which is gone by
    // now, so the pointer must be dropped before anything reads the host arguments again.
    platform::SetHostArgumentsForTest(nullptr);
  }
  // Writes path.dat (lines joined with CR LF) and reads it.
  void LoadPathFile(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    dir_.Put("path.dat", text);
    LoadPathOverrides(install_);
  }

  testsupport::TempDir dir_;
  std::string install_;
  TServerSettingsImage savedSettings_;
  // Installation, configuration, web and spam folder, then the log name tag. TearDown reads them
  // by index, so a value added in SetUp needs its place there too.
  std::vector<std::string> saved_;
};

TEST_F(PathsTest, InitWithoutPathFileSetsTheDefaultFolders) {
  // Cleared first, so that the backslash found in this byte afterwards is known to come from
  // InitServerPaths.
  ServerSettings().Set(platform::ByteField{22121}, uint8_t(0));
  InitServerPaths();
  EXPECT_EQ(GetInstallDir(), install_);
  EXPECT_EQ(GetConfigDir(), install_ + "config\\");
  EXPECT_EQ(GetWebDir(), install_ + "html\\");
  EXPECT_EQ(GetSpamDir(), install_ + "spam\\");
  EXPECT_EQ(ServerSettings().Get(kSettingsTempDir), install_ + "temp\\");
  EXPECT_EQ(ServerSettings().Get(kSettingsMailDir), install_ + "mail\\");
  EXPECT_EQ(ServerSettings().Get(kSettingsLogsDir), install_ + "logs\\");
  EXPECT_EQ(ServerSettings().Get(platform::ByteField{22121}), '\\');
  EXPECT_EQ(GetTimeZoneOffsetText(), "-0000");  // the tests run in UTC
  SetCalendarFolder();
  EXPECT_EQ(GetCalendarDir(), install_ + "calendar\\");
}

TEST_F(PathsTest, FourteenLinesOfThePathFile) {
  LoadPathFile({
      "D:/cfg",                       // 1 configuration folder
      "  /srv/web  # web folder",     // 2 web folder
      "/not/used/3",                  // 3
      "mx1   // the tag",             // 4 log file name tag
      "\\\\nas\\share;user;secret",   // 5 network shares
      "/* spam */ /srv/spam/",        // 6 spam folder
      "/srv/cal",                     // 7 calendar folder
      "C:\\Mail\\out  // comment",    // 8 outgoing queue
      "",                             // 9 retry queue: default
      "192.0.2.1 | 192.0.2.9",        // 10 host address | outgoing bind
      "mail.example.net",             // 11 server name
      "/not/used/12",                 // 12
      "/srv/in",                      // 13 incoming queue
      "1 # Bayes off",                // 14
      "/beyond/fourteen",             // ignored
  });
  TPathOverrides ov = GetPathOverrides();
  EXPECT_EQ(ov.configDir, "D:/cfg\\");  // slashes kept, "\" appended
  EXPECT_EQ(ov.webDir, "/srv/web\\");
  EXPECT_EQ(ov.logNameTag, "mx1");
  EXPECT_EQ(ov.networkShares, "\\\\nas\\share;user;secret");
  EXPECT_EQ(ov.spamDir, "/srv/spam/");
  EXPECT_EQ(ov.calendarDir, "/srv/cal\\");
  EXPECT_EQ(ov.outgoingDir, "C:\\Mail\\out\\");
  EXPECT_EQ(ov.retryDir, "");
  EXPECT_EQ(ov.hostAddress, "192.0.2.1");
  EXPECT_EQ(ov.outgoingBind, "192.0.2.9");
  EXPECT_EQ(ov.serverName, "mail.example.net");
  EXPECT_EQ(ov.incomingDir, "/srv/in\\");
  EXPECT_TRUE(ov.bayesOff);
  EXPECT_TRUE(BayesianAutoLearningOff());
  // Loading the file puts the configuration folder, the web folder and the outgoing address in
  // force at once, without InitServerPaths. The calendar folder is checked after its own call
  // below.
  EXPECT_EQ(GetConfigDir(), "D:/cfg\\");
  EXPECT_EQ(GetWebDir(), "/srv/web\\");
  EXPECT_EQ(GetOutgoingBindAddress(), "192.0.2.9");
  SetCalendarFolder();
  EXPECT_EQ(GetCalendarDir(), "/srv/cal\\");
  // The file's tag becomes the log tag at the settings load, not here.
  EXPECT_EQ(GetLogNameTag(), saved_[4]);
}

TEST_F(PathsTest, FolderLinesAndTheBayesianSwitch) {
  struct Case {
    std::string line1;
    std::string configDir;
  } cases[] = {
      {"D:/cfg", "D:/cfg\\"},
      {"D:\\cfg\\", "D:\\cfg\\"},
      {"C:\\Mail\\out  // comment", "C:\\Mail\\out\\"},
      {"/srv/x/", "/srv/x/"},
      {std::string(300, 'a'), std::string(255, 'a')},
  };
  // A closing slash or backslash is enough to keep the separator from being added. The name of 300
  // characters is cut to 255, which leaves no room for one.
  for (const Case& c : cases) {
    LoadPathFile({c.line1});
    EXPECT_EQ(GetPathOverrides().configDir, c.configDir) << c.line1;
  }
  struct Bayes {
    const char* line;
    bool off;
  } bayes[] = {{"1", true}, {"01", true}, {"2", false}, {"yes", false}, {"1 // off", true}};
  // The line is judged by its number, so "01" counts as 1 while "2" and "yes" do not. The cases
  // run in one process, so "2" after "01" also shows that a later load switches the flag back.
  for (const Bayes& b : bayes) {
    LoadPathFile({"", "", "", "", "", "", "", "", "", "", "", "", "", b.line});
    EXPECT_EQ(GetPathOverrides().bayesOff, b.off) << b.line;
    EXPECT_EQ(BayesianAutoLearningOff(), b.off) << b.line;
  }
}

TEST_F(PathsTest, ShortPathFileKeepsTheOtherDefaults) {
  // Lines missing at the end count as empty ones, and the third line has no effect.
  // InitServerPaths reads the same file again and fills in the default folders.
  LoadPathFile({"", "", "/only/line/three"});
  InitServerPaths();
  TPathOverrides ov = GetPathOverrides();
  EXPECT_EQ(GetConfigDir(), install_ + "config\\");
  EXPECT_EQ(GetWebDir(), install_ + "html\\");
  EXPECT_EQ(GetSpamDir(), install_ + "spam\\");
  EXPECT_EQ(ov.logNameTag, "");
  EXPECT_EQ(ov.outgoingDir, "");
  EXPECT_EQ(ov.incomingDir, "");
  EXPECT_FALSE(ov.bayesOff);
}

TEST_F(PathsTest, OldPathFileIsRenamedFirst) {
  dir_.Put("path.dat", "/from/dat\r\n");
  dir_.Put("path.cfg", "/from/cfg\r\n\r\n\r\nold-tag\r\n");
  // With both files present the old name wins: path.cfg takes the place of path.dat, whose former
  // contents are lost, and is then read like any other path.dat.
  InitServerPaths();
  EXPECT_FALSE(fs::exists(dir_.Lx("path.cfg")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir_.Lx("path.dat")), "/from/cfg\r\n\r\n\r\nold-tag\r\n");
  EXPECT_EQ(GetConfigDir(), "/from/cfg\\");
  EXPECT_EQ(GetPathOverrides().logNameTag, "old-tag");
}

TEST_F(PathsTest, UnsafeLogNameTagsAreRefused) {
  // The three ways to set a tag, by file, directly and as an override, apply the same rule: no
  // separator and no two dots in a row, even in the middle as in "x..y". A single dot passes, as
  // "node-7." shows.
  for (const char* bad : {"..", "../../etc/x", "a/b", "a\\b", "x..y"}) {
    LoadPathFile({"", "", "", bad});
    EXPECT_EQ(GetPathOverrides().logNameTag, "") << bad;
    EXPECT_FALSE(SetLogNameTag(bad)) << bad;
    EXPECT_FALSE(SetPathOverrideLogNameTag(bad)) << bad;
    EXPECT_FALSE(IsSafeLogNameTag(bad)) << bad;
  }
  EXPECT_TRUE(SetLogNameTag("node-7."));
  EXPECT_EQ(GetLogNameTag(), "node-7.");
  // A refused tag leaves the one set before in place.
  EXPECT_FALSE(SetLogNameTag("../x"));
  EXPECT_EQ(GetLogNameTag(), "node-7.");
  EXPECT_TRUE(SetPathOverrideLogNameTag("t2"));
  EXPECT_EQ(GetPathOverrides().logNameTag, "t2");
  // An Init that reads an empty line 4 keeps the tag set in memory.
  LoadPathFile({"", "", "", ""});
  EXPECT_EQ(GetPathOverrides().logNameTag, "t2");
}

TEST_F(PathsTest, InstallationFolderFromTheSwitchOrTheHostProgram) {
  dir_.Put("path.dat", "\r\n/web/from/switch\r\n");
  // The folder follows the switch as an argument of its own. The vector must live on while the
  // paths are read, since only its address is handed over.
  std::vector<std::string> args = {"host", "--installdir", dir_.path()};
  platform::SetHostArgumentsForTest(&args);
  // InitServerPaths keeps an installation folder that is already set, so it is emptied here, and
  // again below, to make it look for one.
  SetInstallDir("");
  InitServerPaths();
  EXPECT_EQ(GetInstallDir(), dir_.path() + "\\");
  EXPECT_EQ(GetWebDir(), "/web/from/switch\\");

  args = {"host"};
  platform::SetHostArgumentsForTest(&args);
  SetInstallDir("");
  InitServerPaths();
  const std::string hostFolder = platform::HostProgramFolder();
  ASSERT_FALSE(hostFolder.empty());
  // Without the switch the folder of the host program is used, turned into system form: no forward
  // slash is left and the last character is a backslash. The folder from the switch above kept its
  // slashes.
  EXPECT_EQ(GetInstallDir(), platform::ToSystemPath(hostFolder));
  EXPECT_EQ(GetInstallDir().find('/'), std::string::npos);
  EXPECT_EQ(GetInstallDir().back(), '\\');
}

TEST_F(PathsTest, ServerTitles) {
  const std::string longTitle(200, 'T');
  dir_.Put("config/servertitle.dat",
           "  Default Title # kept as written\r\n"
           "mail.example.com = Example Mail # comment\r\n"
           "MAIL.EXAMPLE.COM=Upper\r\n"
           "a line without an equals sign\r\n"
           "long = " + longTitle + "\r\n");
  // The first line is the default title, taken whole with its blanks and its "#". The later lines
  // are split at the equals sign, trimmed and freed of comments, and one without that sign is
  // passed over. The title of 200 letters is cut to 127.
  InitServerPaths();
  EXPECT_EQ(GetServerTitle("mail.example.com"), "Example Mail");
  EXPECT_EQ(GetServerTitle("MAIL.EXAMPLE.COM"), "Upper");
  // Host names are matched by exact case. This spelling equals neither entry, so the default title
  // is returned, as it is for an empty name.
  EXPECT_EQ(GetServerTitle("Mail.Example.Com"), "  Default Title # kept as written");
  EXPECT_EQ(GetServerTitle(""), "  Default Title # kept as written");
  EXPECT_EQ(GetServerTitle("long"), longTitle.substr(0, 127));

  // Without the file the previous titles stay.
  fs::remove(dir_.Lx("config/servertitle.dat"));
  LoadServerTitles();
  EXPECT_EQ(GetServerTitle("mail.example.com"), "Example Mail");
  // An empty first line keeps the title; the host list is read anew.
  dir_.Put("config/servertitle.dat", "\r\nother=Other\r\n");
  LoadServerTitles();
  EXPECT_EQ(GetServerTitle("other"), "Other");
  EXPECT_EQ(GetServerTitle("mail.example.com"), "  Default Title # kept as written");
}

TEST_F(PathsTest, BindFile) {
  InitServerPaths();
  dir_.Put("config/bind.dat",
           "# outgoing addresses\r\n"
           "Outgoing_Bind = 10.0.0.5; 10.0.0.6\r\n"
           "IPV6_BIND = 2001:db8::5   // v6\r\n"
           "nonsense\r\n"
           "other=1\r\n");
  LoadBindSettings();
  EXPECT_EQ(GetOutgoingBindAddress(), "10.0.0.5");
  EXPECT_EQ(GetIPv6BindAddress(), "2001:db8::5");
  fs::remove(dir_.Lx("config/bind.dat"));
  LoadBindSettings();
  EXPECT_EQ(GetOutgoingBindAddress(), "10.0.0.5");
  EXPECT_EQ(GetIPv6BindAddress(), "2001:db8::5");
  // A name with an empty value clears its address, while a name that is absent leaves its address
  // alone. So the IPv6 address goes and the outgoing one stays.
  dir_.Put("config/bind.dat", "ipv6_bind=\n");
  LoadBindSettings();
  EXPECT_EQ(GetOutgoingBindAddress(), "10.0.0.5");
  EXPECT_EQ(GetIPv6BindAddress(), "");
  // path.dat line 10 sets the outgoing address; bind.dat replaces it.
  LoadPathFile({"", "", "", "", "", "", "", "", "", "192.0.2.1|192.0.2.2"});
  EXPECT_EQ(GetOutgoingBindAddress(), "192.0.2.2");
  dir_.Put("config/bind.dat", "outgoing_bind=192.0.2.3\n");
  LoadBindSettings();
  EXPECT_EQ(GetOutgoingBindAddress(), "192.0.2.3");
}

TEST_F(PathsTest, ArchiveDomainsOnlyWithTheSwitchOn) {
  InitServerPaths();
  constexpr platform::BoolField kArchiving{28051};
  dir_.Put("config/archivedomains.dat",
           "example.com\r\nuser@example.org\r\n\r\n# comment\r\n  other.net  // x\r\n");
  // An entry without "@" stands for a whole domain and becomes "*@example.com"; a full address is
  // kept. Empty lines and comments add no entry, and the order of the file is kept.
  ServerSettings().Set(kArchiving, true);
  LoadBindSettings();
  const std::vector<std::string> expected = {"*@example.com", "user@example.org", "*@other.net"};
  EXPECT_EQ(GetArchiveAddressPatterns(), expected);
  // With the switch off the file is not read, so the changed contents have no effect and the
  // earlier patterns stay.
  ServerSettings().Set(kArchiving, false);
  dir_.Put("config/archivedomains.dat", "changed.example\r\n");
  LoadBindSettings();
  EXPECT_EQ(GetArchiveAddressPatterns(), expected);
  ServerSettings().Set(kArchiving, true);
  // With the switch on, a missing file empties the list. This differs from bind.dat, whose absence
  // keeps the earlier addresses.
  fs::remove(dir_.Lx("config/archivedomains.dat"));
  LoadBindSettings();
  EXPECT_TRUE(GetArchiveAddressPatterns().empty());
}

TEST_F(PathsTest, ResolveConfigPath) {
  InitServerPaths();
  const std::string config = GetConfigDir();
  // An empty path gives an empty result unless force is set; then it gives the base, or the
  // configuration folder when the base is empty too. A path with a drive letter or a leading
  // separator ignores the base. The whole result, folder included, is cut to 255 characters.
  struct Case {
    std::string path, base;
    bool force;
    std::string out;
  } cases[] = {
      {"lists\\a.txt", "", false, config + "lists\\a.txt"},
      {"lists/a.txt", "", false, config + "lists\\a.txt"},
      {"", "", false, ""},
      {"", "", true, config},
      {"", "\\base\\", true, "\\base\\"},
      {"c:/x/y.txt", "", false, "c:\\x\\y.txt"},
      {"/abs/p.txt", "\\base\\", false, "\\abs\\p.txt"},
      {"x/y.txt", "\\base\\", false, "\\base\\x\\y.txt"},
      {std::string(300, 'a'), "", false, (config + std::string(300, 'a')).substr(0, 255)},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so that a case expecting an empty result shows that the output is
    // overwritten and not just left alone.
    std::string out = "junk";
    ResolveConfigPath(c.path, c.base, out, c.force);
    EXPECT_EQ(out, c.out) << c.path << " | " << c.base;
  }
  std::string out;
  // A relative base is itself placed under the configuration folder, whereas an absolute one is
  // used directly, as the next call shows.
  ResolvePathWithBase("sub\\", "f.txt", out);
  EXPECT_EQ(out, config + "sub\\f.txt");
  ResolvePathWithBase("\\abs\\", "f/g.txt", out);
  EXPECT_EQ(out, "\\abs\\f\\g.txt");
  ResolvePathWithBase("sub\\", "/abs/f.txt", out);
  EXPECT_EQ(out, "/abs/f.txt");  // an absolute path is returned as it is

  // In any path mode but 0 the separators stay as they are.
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(1));
  EXPECT_EQ(NormalizePathSeparators("a/b\\c"), "a/b\\c");
  ResolveConfigPath("a/b", "", out, false);
  EXPECT_EQ(out, config + "a/b");
  ServerSettings().Set(platform::ByteField{22122}, uint8_t(0));
  EXPECT_EQ(NormalizePathSeparators("a/b\\c"), "a\\b\\c");
}

TEST_F(PathsTest, FileTimeAndSize) {
  dir_.Put("data/one.txt", std::string(1234, 'x'));
  // Starting at -1, a value no check below accepts, shows that both outputs are really written.
  // The later calls reuse the variables, so the zeros for the missing file also replace what the
  // folder call left.
  platform::TDosDateTime time = -1;
  int64_t size = -1;
  GetFileTimeAndSize(install_ + "data\\one.txt", time, size);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(time, GetFileDateByName(install_ + "data\\one.txt", false));
  EXPECT_NE(time, 0);
  // A pattern is accepted as well and gives the details of the file it matches, here the only one
  // in the folder.
  GetFileTimeAndSize(install_ + "data\\*.txt", time, size);
  EXPECT_EQ(size, 1234);
  GetFileTimeAndSize(install_ + "data", time, size);  // a folder
  EXPECT_EQ(size, 0);
  EXPECT_NE(time, 0);
  GetFileTimeAndSize(install_ + "data\\missing.txt", time, size);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(size, 0);
  GetFileTimeAndSize("", time, size);
  EXPECT_EQ(time, 0);
}

// Shared with the replacement for open below, which is installed as a plain function and so has no
// object to keep its state in.
std::vector<std::string> gOpenedNames;
int gClashes = 0;
// Stands in for open. While gClashes is above 0, a path containing "remote." fails with EEXIST as
// if the file were there; other calls go through to the system. The name is recorded before that
// choice, so refused attempts are counted too.
int ClashingOpen(const char* path, int flags, unsigned mode) {
  gOpenedNames.push_back(path);
  if (gClashes > 0 && std::string(path).find("remote.") != std::string::npos) {
    --gClashes;
    errno = EEXIST;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST_F(PathsTest, RemoteAccountWorkFiles) {
  const std::string folder = platform::ToSystemPath(dir_.path());
  const std::string head = folder + "\\remote.acct.";
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string out;
    // Only the part before the first semicolon goes into the name, so "acct;pop.example.com;110"
    // gives remote.acct., a number in hexadecimal and .dat.
    ASSERT_TRUE(MakeRemoteAccountTempName(folder, "acct;pop.example.com;110", out));
    // Checked with ASSERT because the substr calls below need at least one character between the
    // head and the ending.
    ASSERT_GT(out.size(), head.size() + 4) << out;
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    ASSERT_EQ(out.substr(out.size() - 4), ".dat") << out;
    const std::string hex = out.substr(head.size(), out.size() - head.size() - 4);
    EXPECT_TRUE(hex.size() == 2 || hex.size() == 4) << out;
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << out;
    EXPECT_LT(std::stoul(hex, nullptr, 16), 65535u) << out;
    // The call also creates the file, empty, which is what reserves the name.
    EXPECT_EQ(fs::file_size(platform::ToLinuxPath(out)), 0u) << out;
    names.insert(out);
  }
  EXPECT_EQ(names.size(), 20u);

  // A name that exists already is never reused: the next number is tried.
  gOpenedNames.clear();
  gClashes = 2;
  platform::FileSyscallTable().open = ClashingOpen;
  std::string out;
  bool ok = MakeRemoteAccountTempName(folder, "acct", out);
  // Put back before the checks, since a failing ASSERT would leave the test with the replacement
  // still installed.
  platform::ResetFileSyscalls();
  ASSERT_TRUE(ok);
  // Two refused names and the one that succeeded; the name returned must be the last one tried.
  ASSERT_EQ(gOpenedNames.size(), 3u);
  EXPECT_EQ(platform::ToSystemPath(gOpenedNames.back()), out);

  // In "..;x" the part before the semicolon is "..", so it is refused like the others. The output
  // is emptied on failure.
  for (const char* bad : {"..;x", "../up", "a/b", "a\\b", "x..y"}) {
    out = "junk";
    EXPECT_FALSE(MakeRemoteAccountTempName(folder, bad, out)) << bad;
    EXPECT_EQ(out, "") << bad;
  }
  EXPECT_FALSE(MakeRemoteAccountTempName(folder + "\\missing", "acct", out));
  EXPECT_EQ(out, "");
  // 20 files from the loop and one from the clash test: the refused names and the missing folder
  // left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 21);
}

TEST(UniqueIdTest, ThirtyTwoLowerCaseHexCharacters) {
  std::set<std::string> ids;
  // A set drops duplicates, so its size equals the number of calls only if no identifier came
  // twice.
  for (int i = 0; i < 1000; ++i) {
    std::string id = MakeUniqueHexID();
    ASSERT_EQ(id.size(), 32u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
