// The IMAP folder unit: rights levels and flag names, modified UTF-7 (the
// standard's example and a reference encoder in Python), the INBOX and
// spam folder names (the spam name also from spam.dat), the small mailbox
// helpers, the shared-folder file and its lookups, the rights of acl.dat,
// the writer (group saves and deletes through the account store, refusals,
// writers in several processes, failed writes), the folder a shared name
// resolves to (traversal refused), the stamp caches, and garbage input.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "DomainTestSupport.h"
#include "FailingWrite.h"
#include "core/AccountUnit.h"
#include "core/GroupwareSync.h"
#include "core/IMAPFolderUnit.h"
#include "core/NeighbourHooks.h"
#include "foundation/MimeUnit.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "support/AccountTestSupport.h"

namespace {

using namespace domaintest;
using accounttest::OfType;
using accounttest::User;
using syscalltest::FailingWrite;
using L = TUserSettings::List;
using U = TUserSettings::User;

// The processor time of this thread, for the bounds of the tests of hostile
// input: other work on the machine slows a test down without making a
// routine quadratic, so the wall clock is no measure of it.
double ThreadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ===========================================================================
// Tables

TEST(IMAPFolderTables, RightsOfEachLevel) {
  const struct {
    int32_t level;
    const char* rights;
  } cases[] = {
      {0, "lrs"},           {1, "lrswipkxte"}, {2, "lrswipkcdexta"}, {3, "lrsipk"}, {4, "lrswipk"},
      {5, ""},              {7, ""},           {127, ""},
      {128 + 2, "lrswipkcdexta"},  // only the low 7 bits count
      {256 + 1, "lrswipkxte"},     {-1, ""},   // -1 is 127 in the low bits
      {INT32_MIN, "lrs"},
  };
  for (const auto& c : cases) EXPECT_EQ(RightsOfLevel(c.level), c.rights) << c.level;
}

TEST(IMAPFolderTables, FlagNames) {
  const struct {
    const char* text;
    uint32_t bits;
  } cases[] = {
      {"", 0},
      {"\\Recent", 1},
      {"\\Seen", 2},
      {"\\Answered", 4},
      {"\\Flagged", 8},
      {"\\Draft", 16},
      {"\\Deleted", 32},
      {"$MDNSent", 64},
      {"$Forwarded", 128},
      {"NonJunk", 512},
      {"Junk", 1024},
      {"$MDNRequired", 2048},
      {"$Redirected", 4096},
      {"$Label1", 8192},
      {"$Label2", 16384},
      {"$Label3", 32768},
      {"$Label4", 65536},
      {"$Label5", 131072},
      {"$Label6", 262144},
      {"\\SEEN \\Deleted Unknown", 34},        // the documented example
      {"  \\seen    \\seen  junk ", 2 | 1024},  // runs of blanks, repeats
      {"\\Seen\t\\Deleted", 0},                // only blanks separate
      {"\\Seen\r\n", 0},
      {"(\\Seen)", 0},  // the caller takes the parentheses off
      {"$Label0 $Label7 \\Recent1 Seen", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIMAPFlags(c.text), c.bits) << c.text;
  uint32_t all = 0;
  for (const auto& c : cases) all |= ParseIMAPFlags(c.text);
  EXPECT_EQ(all & 256u, 0u) << "bit 256 has no name";
  EXPECT_EQ(all, 0x7FFFFu & ~256u);
}

// ===========================================================================
// Modified UTF-7

std::u16string W(const std::string& utf8) { return platform::Utf8ToUtf16(utf8); }
std::string U8(const std::u16string& wide) { return platform::Utf16ToUtf8(wide); }

TEST(IMAPMailboxNames, EncodeAndDecodeTable) {
  const struct {
    const char* text;  // UTF-8
    const char* encoded;
  } cases[] = {
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501, 5.1.3
      {"&", "&-"},
      {"a&b&&", "a&-b&-&-"},
      {"\xC3\xA9", "&AOk-"},  // one character outside ASCII: "&", four characters, "-"
      {"Caf\xC3\xA9 & Bar", "Caf&AOk- &- Bar"},
      {"\xCF\xBF", "&A,8-"},  // U+03FF: Base64 "/" written as ","
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // a surrogate pair is one run
      {"", ""},
      {"plain ASCII ~!@#$%^*()", "plain ASCII ~!@#$%^*()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(EncodeIMAPMailboxName(W(c.text)), c.encoded);
    EXPECT_EQ(U8(DecodeIMAPMailboxName(c.encoded)), c.text);
  }
}

// The encoder against Python: each run of code units of 128 and above is
// the Base64 of its UTF-16-BE bytes without padding, "/" as ",".
TEST(IMAPMailboxNames, MatchesAReferenceEncoderInPython) {
  const std::vector<std::string> texts = {
      "\xE5\x8F\xB0\xE5\x8C\x97",
      "\xC3\x9C" "bersicht & Pl\xC3\xA4ne",
      "mixed \xCE\xA9mega & \xD0\x96 end",
      "emoji \xF0\x9F\x98\x80\xF0\x9F\x8E\x89 x",
      "\xE2\x82\xAC" "uro",
      "\xC3\xBF\xCF\xBF\xEF\xBF\xBD",
      std::string(300, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
      "&&-&",
  };
  const std::string script =
      "import sys, base64\n"
      "for s in sys.argv[1:]:\n"
      "    b = s.encode('utf-16-be')\n"
      "    out, run = '', b''\n"
      "    for i in range(0, len(b), 2):\n"
      "        v = b[i] * 256 + b[i + 1]\n"
      "        if v >= 128:\n"
      "            run += b[i:i + 2]\n"
      "            continue\n"
      "        if run:\n"
      "            out += '&' + base64.b64encode(run).decode().rstrip('=').replace('/', ',') + '-'\n"
      "            run = b''\n"
      "        out += '&-' if v == 0x26 else chr(v)\n"
      "    if run:\n"
      "        out += '&' + base64.b64encode(run).decode().rstrip('=').replace('/', ',') + '-'\n"
      "    print(out)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), texts.begin(), texts.end());
  std::string output;
  ASSERT_EQ(testsupport::RunProgram(argv, output), 0) << output;
  const TStringArray expected = SplitTextLines(output);
  ASSERT_EQ(expected.size(), texts.size()) << output;
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(EncodeIMAPMailboxName(W(texts[i])), expected[i]) << texts[i];
    EXPECT_EQ(DecodeIMAPMailboxName(expected[i]), W(texts[i])) << expected[i];
  }
}

TEST(IMAPMailboxNames, DecodingBadInputGivesTheDefinedResult) {
  const struct {
    std::string text;
    std::u16string decoded;
  } cases[] = {
      {"&", u"&"},                    // no "-": decoding ends, the rest stays
      {"abc&AOk", u"abc&AOk"},
      {"&AOk-&AOk", u"\u00E9&AOk"},
      {"&-&-", u"&&"},
      {"&A-x", u"x"},                 // no whole byte: nothing
      {"&AOkA-x", u"x"},              // three bytes (odd): nothing
      {"&!!!-x", u"x"},               // no Base64 at all
      {"&AO k-", u"\u00E9"},          // characters outside the alphabet are skipped
      {"&ACY--", u"&-"},              // a decoded "&" is not read again
      {"&AOk=-", u"\u00E9"},
      {"caf\xE9 \x80", u"caf\u00E9 \u20AC"},  // 8-bit text is Windows-1252
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeIMAPMailboxName(c.text), c.decoded) << c.text;
}

TEST(IMAPMailboxNames, HostileInputCostsLinearTime) {
  const size_t n = 1 << 20;
  std::string runOfAmpersands(n, '&');
  std::string pairs;
  for (size_t i = 0; i < n / 2; ++i) pairs += "&-";
  std::string longRun = "&" + std::string(n, 'A') + "-";
  std::string manyRuns;
  for (size_t i = 0; i < n / 6; ++i) manyRuns += "&AOk-x";
  std::u16string wide(n, u'\u00E9');
  for (size_t i = 0; i < n; i += 3) wide[i] = u'a';
  const double start = ThreadSeconds();
  EXPECT_EQ(DecodeIMAPMailboxName(runOfAmpersands).size(), n);
  EXPECT_EQ(DecodeIMAPMailboxName(pairs), std::u16string(n / 2, u'&'));
  EXPECT_EQ(DecodeIMAPMailboxName(longRun).size(), n / 4 * 3 / 2);
  EXPECT_EQ(DecodeIMAPMailboxName(manyRuns).size(), n / 6 * 2);
  EXPECT_EQ(DecodeIMAPMailboxName(EncodeIMAPMailboxName(wide)), wide);
  EXPECT_EQ(FindClosingParenthesis(std::string(n, '(')), 0u);
  EXPECT_EQ(ParseIMAPFlags(std::string(n, ' ') + "\\seen"), 2u);
  EXPECT_LT(ThreadSeconds() - start, 10.0);  // over ten times their time with sanitizers
}

// ===========================================================================
// Small helpers

TEST(IMAPFolderHelpers, ClosingParenthesis) {
  const struct {
    const char* text;
    size_t position;
  } cases[] = {
      {"", 0},          {"(", 0},          {"()", 2},  {"(a(b)c)d", 7}, {"(((", 0},
      {"(\")\")", 3},   // quotes are not special
      {"x)", 2},        // the first character is not looked at
      {"(()", 0},       {"(a)(b)", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(FindClosingParenthesis(c.text), c.position) << c.text;
}

TEST(IMAPFolderHelpers, SlashToBackslash) {
  EXPECT_EQ(SlashToBackslash("a/b\\c//"), "a\\b\\c\\\\");
  EXPECT_EQ(SlashToBackslash(""), "");
}

TEST(IMAPFolderHelpers, MessageFileNames) {
  const struct {
    const char* name;
    uint32_t number;
    bool pop3;
    const char* out;
  } cases[] = {
      {"msg", 0, false, "msg.imap"},
      {"msg", 0x1A2B, true, "msg-00001A2B.tmp"},
      {"c:x", 0xFFFFFFFFu, false, "c:x-FFFFFFFF.imap"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    BuildMessageFileName(c.name, true, c.number, out, c.pop3);
    EXPECT_EQ(out, c.out);
  }
  testsupport::TempDir folder("tolvane-imap-names");
  std::string first, second;
  BuildMessageFileName(folder.Sys("box/"), false, 0, first, false);
  BuildMessageFileName(folder.Sys("box/"), false, 7, second, true);
  EXPECT_EQ(first.rfind(folder.Sys("box/"), 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 5), ".imap");
  EXPECT_EQ(second.substr(second.size() - 13), "-00000007.tmp");
  EXPECT_NE(first.substr(0, first.size() - 5), second.substr(0, second.size() - 13)) << "two unique names";
  EXPECT_TRUE(std::filesystem::is_directory(folder.Lx("box"))) << "the folder is made for the name";
}

TEST(IMAPFolderHelpers, TouchFlagsExtSetsTheTimeOrCreatesTheFile) {
  testsupport::TempDir folder("tolvane-imap-touch");
  platform::FakeClock clock(int64_t(1700000000) * 1000000);
  platform::SetClock(&clock);
  TouchFlagsExt(folder.Sys("") + "\\");
  const std::string marker = folder.Lx("flagsext.dat");
  ASSERT_TRUE(std::filesystem::exists(marker)) << "created when missing";
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  folder.Put("flagsext.dat", "kept");
  clock.SetWall(int64_t(1800000000) * 1000000);
  TouchFlagsExt(folder.Sys("") + "\\");
  platform::SetClock(nullptr);
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(marker, true, info), 0);
  EXPECT_EQ(info.mtimeSec, 1800000000);
  EXPECT_EQ(testsupport::ReadWholeFile(marker), "kept");
  TouchFlagsExt(folder.Sys("missing/"));  // nothing to touch, nowhere to create: no error
  EXPECT_FALSE(std::filesystem::exists(folder.Lx("missing")));

  // A link planted in the marker's place: nothing is made where a dangling
  // one points, and the time of a file it points to stays.
  testsupport::TempDir outside("tolvane-imap-outside");
  std::filesystem::remove(marker);
  std::filesystem::create_symlink(outside.Lx("made"), marker);
  TouchFlagsExt(folder.Sys("") + "\\");
  EXPECT_FALSE(std::filesystem::exists(outside.Lx("made")));
  outside.Put("made", "theirs");
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.Lx("made").c_str(), times, 0), 0);
  TouchFlagsExt(folder.Sys("") + "\\");
  ASSERT_EQ(platform::GetFileInfo(outside.Lx("made"), true, info), 0);
  EXPECT_EQ(info.mtimeSec, 1600000000);
  EXPECT_TRUE(std::filesystem::is_symlink(marker));
}

// ===========================================================================
// INBOX and the spam folder

class IMAPInboxNames : public ::testing::Test {
protected:
  void SetUp() override { ResetNeighbourHooks(); }
  void TearDown() override { ResetNeighbourHooks(); }
  void LoadSpamSettings(const std::string& content) {
    spam.Put("spam.dat", content);
    NeighbourHooks().LoadSaveSpamSettings(spam.Sys("spam.dat"), false);
  }
  static std::string Normalized(std::string name, bool spamCheck, char separator, bool upper) {
    NormalizeInboxName(name, spamCheck, separator, upper);
    return name;
  }
  testsupport::TempDir spam{"tolvane-imap-spam"};
};

TEST_F(IMAPInboxNames, Table) {
  const struct {
    const char* name;
    char separator;
    bool upper;
    bool spamCheck;
    const char* out;
  } cases[] = {
      {"inbox", '.', true, false, "INBOX"},
      {"InBoX", '/', false, false, "inbox"},
      {"inbox.Sub.Deep", '.', true, false, "INBOX.Sub.Deep"},
      {"Inbox/Sub", '/', true, false, "INBOX/Sub"},
      {"inbox/Sub", '.', true, false, "inbox/Sub"},  // not the separator
      {"INBOX*", '.', false, false, "inbox*"},
      {"inbox%", '.', true, false, "inbox%"},
      {"inboxes", '.', true, false, "inboxes"},  // letters follow
      {"inbo", '.', true, false, "inbo"},
      {"", '.', true, true, ""},
      {"Spam", '.', true, true, "~spam"},
      {"sPAM", '.', false, true, "~spam"},
      {"Spam", '.', true, false, "Spam"},  // no spam check
      {"Spam.Sub", '.', true, true, "Spam.Sub"},
      {"inbox", '.', true, true, "INBOX"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Normalized(c.name, c.spamCheck, c.separator, c.upper), c.out) << c.name;
}

TEST_F(IMAPInboxNames, SpamFolderNameComesFromSpamDat) {
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Spam");
  LoadSpamSettings("SpamChallenge=1\r\nSpamIMAPFolder=  Junk Mail  \r\n");
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Junk Mail");
  EXPECT_EQ(Normalized("junk mail", true, '.', true), "~spam");
  EXPECT_EQ(Normalized("Spam", true, '.', true), "Spam");

  // The name is kept in modified UTF-7, as IMAP clients send it.
  LoadSpamSettings("SpamIMAPFolder=Unerw\xC3\xBCnscht & Co\r\n");
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Unerw&APw-nscht &- Co");
  EXPECT_EQ(Normalized("UNERW&APw-NSCHT &- CO", true, '.', true), "~spam");

  // A file without the key keeps the name; a missing file changes nothing.
  LoadSpamSettings("Other=1\r\n");
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Unerw&APw-nscht &- Co");
  NeighbourHooks().LoadSaveSpamSettings(spam.Sys("none.dat"), false);
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Unerw&APw-nscht &- Co");

  // The longest name is 255 characters.
  LoadSpamSettings("SpamIMAPFolder=" + std::string(300, 'x') + "\r\n");
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), std::string(255, 'x'));
  ResetNeighbourHooks();
  EXPECT_EQ(NeighbourHooks().GetSpamFolderName(), "Spam");
}

// ===========================================================================
// Shared folders in an installation

class SharedFolders : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    ClearSharedFolderCachesForTest();
    Install({"a.test", "b.test"});
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    ClearSharedFolderCachesForTest();
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }

  // Writes a file with a modification time of its own (see PutRecord).
  void PutFile(const std::string& rel, const std::string& content) {
    dir.Put(rel, content);
    fs::last_write_time(dir.Lx(rel), fs::file_time_type::clock::now() + std::chrono::milliseconds(++writes_));
  }
  void PutShared(const std::string& content) { PutFile("config/sharedimap.dat", content); }
  std::string Shared() const { return testsupport::ReadWholeFile(dir.Lx("config/sharedimap.dat")); }
  std::string Acl(const std::string& owner) const {
    return testsupport::ReadWholeFile(dir.Lx("mail/" + owner + "/acl.dat"));
  }
  bool AclExists(const std::string& owner) const { return fs::exists(dir.Lx("mail/" + owner + "/acl.dat")); }

  // A user with its mailbox at mail\a.test\<alias>\ and offset 666.
  void SaveUser(const std::string& alias, const std::string& sharedMailbox = "") {
    TUserSettings u = User(alias, "pw", alias);
    U::kMailboxPath.Set(u.bytes, "a.test\\" + alias + "\\");
    U::kSharedMailbox.Set(u.bytes, sharedMailbox);
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("a.test", u.bytes, index));
  }

  std::string Resolve(const std::string& name) {
    std::string path;
    return GetSharedMailboxPath(name, path);
  }
  std::pair<bool, std::string> Rights(const std::string& name, const std::string& user) {
    std::string rights = "old";
    const bool found = GetSharedMailboxRights(name, user, rights);
    return {found, rights};
  }

  int writes_ = 0;
};

TEST_F(SharedFolders, LookupByName) {
  PutShared(
      "# shared folders\r\n"
      "\r\n"
      "   team@a.test;Team;kept;fields   \r\n"
      "other@a.test;team\r\n"  // a later line of the same name is never the entry
      "deep@a.test;A\\B\n"
      "x@a.test;Proj /* a comment */\n"
      "y@a.test;Proj2 # another\n");
  const struct {
    const char* name;
    const char* line;  // empty: not shared
  } cases[] = {
      {"Team", "team@a.test;Team;kept;fields"},
      {"TEAM", "team@a.test;Team;kept;fields"},
      {"team/Sub/Deeper", "team@a.test;Team;kept;fields"},
      {"team\\Sub", "team@a.test;Team;kept;fields"},
      {"Teams", ""},  // letters follow the shared name
      {"Tea", ""},
      {"a/b/c", "deep@a.test;A\\B"},
      {"a", ""},
      {"proj", "x@a.test;Proj"},
      {"proj2/x", "y@a.test;Proj2"},
      {"", ""},
      {"\\team", ""},
  };
  for (const auto& c : cases) {
    std::string line = "old";
    EXPECT_EQ(FindSharedFolderEntry(c.name, line), *c.line != 0) << c.name;
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(IsSharedMailbox(c.name), *c.line != 0) << c.name;
  }
  fs::remove(dir.Lx("config/sharedimap.dat"));
  EXPECT_FALSE(IsSharedMailbox("team")) << "no file, no shared folders";
}

// ReadACLRights: one row per rule.
TEST_F(SharedFolders, RightsRules) {
  dir.Put("config/team.txt", "john@a.test\r\n");
  TUserSettings team = OfType(kAccountGroup, "team");
  L::kMemberFile.Set(team.bytes, "team.txt");
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("a.test", team.bytes, index));

  const struct {
    const char* content;
    const char* folder;
    const char* user;
    bool found;
    const char* rights;
  } cases[] = {
      {"john@a.test,team=lrs\r\n", "team", "john@a.test", true, "lrs"},
      // "anyone" gives the folder, the user's own line has nothing for it.
      {"anyone,team=lrs\r\njohn@a.test,other=lrswi\r\n", "Team", "john@a.test", true, "lrs"},
      // "anyone" through "*=" only: the rights come back, not found.
      {"anyone,*=lr\r\n", "team", "john@a.test", false, "lr"},
      {"john@a.test,*=lrswipk\r\n", "team", "john@a.test", true, "lrswipk"},
      {"john@a.test,*=l,team=lrsw\r\n", "team", "john@a.test", true, "lrsw"},  // the folder rule first
      // Rules on a parent folder cover subfolders two levels below.
      {"john@a.test,team=lrs\r\n", "team\\a\\b", "john@a.test", true, "lrs"},
      {"john@a.test,team/a=lr\r\n", "team\\a\\b", "john@a.test", true, "lr"},  // "/" in the file is "\"
      {"john@a.test,team=lr\r\n", "team/a", "john@a.test", false, ""},  // the folder's "/" is not
      {"john@a.test,team\\a=lr\r\n", "team", "john@a.test", false, ""},      // not downwards
      // The user's first line decides.
      {"john@a.test,x=l\r\njohn@a.test,team=lrs\r\n", "team", "john@a.test", false, ""},
      {"john@a.test,x=l\r\nanyone,team=lrs\r\n", "team", "john@a.test", false, ""},
      // Several parts on one line; case of the file does not matter.
      {"JOHN@A.TEST,other=l,TEAM=LRSW;x=y\r\n", "team", "john@a.test", true, "lrsw"},
      {"john@a.test,team=lrs\r\n", "team", "John@a.test", false, ""},  // the user byte for byte
      // A group line holding the user decides; one that does not is passed.
      {"[team@a.test],team=lrswi\r\njohn@a.test,team=l\r\n", "team", "john@a.test", true, "lrswi"},
      {"[team@a.test],team=lrswi\r\nmary@a.test,team=l\r\n", "team", "mary@a.test", true, "l"},
      {"[nobody@a.test],team=lrswi\r\n", "team", "john@a.test", false, ""},
      // A later "anyone" line's "*=" does not replace a folder rule of anyone.
      {"anyone,team=lr\r\nanyone,*=lrswi\r\n", "team", "x@b.test", true, "lr"},
      {"anyone,team=\r\n", "team", "x@b.test", true, ""},
      {"", "team", "john@a.test", false, ""},
      {"\r\njustwords\r\n=\r\n;;;=\r\n,team\r\n,,,\r\n", "team", "john@a.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    PutFile("mail/acl.dat", c.content);
    std::string rights = "old";
    EXPECT_EQ(ReadACLRights(dir.Sys("mail/acl.dat"), c.folder, c.user, rights), c.found);
    EXPECT_EQ(rights, c.rights);
  }
  std::string rights = "old";
  EXPECT_FALSE(ReadACLRights(dir.Sys("mail/none.dat"), "team", "john@a.test", rights));
  EXPECT_EQ(rights, "");
}

// A group saved and deleted through the account store publishes and removes
// its shared folder: both files, with the members' rights.
TEST_F(SharedFolders, GroupSaveAndDeleteWriteAndRemoveBothFiles) {
  ServerSettings().Set(kGroupwareSwitch, uint8_t(1));  // no groupware service to reach
  PutShared("keep@b.test;Other\r\n");
  dir.Put("config/team.txt", "alice@a.test;1\r\nbob@a.test;2\r\ncarol@a.test;7\r\n");
  TUserSettings team = OfType(kAccountGroup, "Team");
  TUserSettings::kNameText.Set(team.bytes, "\xC3\x89quipe;comment");
  L::kMemberFile.Set(team.bytes, "team.txt");
  L::kGroupwareMirror.Set(team.bytes, true);
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("a.test", team.bytes, index));

  EXPECT_EQ(Shared(), "keep@b.test;Other\r\nteam@a.test;&AMk-quipe\r\n");
  EXPECT_EQ(Acl("a.test/team"),
            "carol@a.test,&AMk-quipe=\r\n"
            "bob@a.test,&AMk-quipe=lrswipkcdexta\r\n"
            "alice@a.test,&AMk-quipe=lrswipkxte\r\n"
            "anyone,&AMk-quipe=\r\n");
  EXPECT_EQ(Rights("&AMk-quipe/Sub", "bob@a.test"), std::make_pair(true, std::string("lrswipkcdexta")));
  EXPECT_EQ(Rights("&amk-QUIPE", "alice@a.test"), std::make_pair(true, std::string("lrswipkxte")));
  EXPECT_EQ(Rights("&AMk-quipe", "stranger@b.test"), std::make_pair(true, std::string("")))
      << "the anyone line names the folder";
  EXPECT_EQ(Resolve("&AMk-quipe"), dir.Sys("mail/a.test/team/inbox/"));

  // Saved again: one line, not two.
  ASSERT_TRUE(SaveAccount("a.test", team.bytes, index));
  EXPECT_EQ(Shared(), "keep@b.test;Other\r\nteam@a.test;&AMk-quipe\r\n");

  ASSERT_TRUE(DeleteAccountRecord("a.test", index));
  EXPECT_EQ(Shared(), "keep@b.test;Other\r\n");
  EXPECT_FALSE(AclExists("a.test/team"));
  EXPECT_FALSE(IsSharedMailbox("&AMk-quipe"));
}

TEST_F(SharedFolders, RemovingTheOnlySharedFolderDeletesBothFiles) {
  ASSERT_TRUE(UpdateSharedFolder("team@a.test", "Team", nullptr, false));
  EXPECT_EQ(Shared(), "team@a.test;Team\r\n");
  EXPECT_EQ(Acl("a.test/team"), "anyone,Team=\r\n");
  ASSERT_TRUE(UpdateSharedFolder("TEAM@A.test", "ignored", nullptr, true));
  EXPECT_FALSE(fs::exists(dir.Lx("config/sharedimap.dat")));
  EXPECT_FALSE(AclExists("a.test/team"));
  EXPECT_TRUE(UpdateSharedFolder("team@a.test", "Team", nullptr, true)) << "nothing left to remove";
}

// An acl.dat that is a link (planted in the mailbox folder) is read as no
// file: the rules of the file it points to grant nothing.
TEST_F(SharedFolders, AnAclLinkPlantedInTheMailboxIsNeverRead) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("rules.txt", "john@a.test,team=lrswi\r\n");
  fs::create_directories(dir.Lx("mail/a.test/team"));
  fs::create_symlink(outside.Lx("rules.txt"), dir.Lx("mail/a.test/team/acl.dat"));
  std::string rights = "old";
  EXPECT_FALSE(ReadACLRights(dir.Sys("mail/a.test/team/acl.dat"), "team", "john@a.test", rights));
  EXPECT_EQ(rights, "");
  // The same rules in the file itself are read.
  fs::remove(dir.Lx("mail/a.test/team/acl.dat"));
  PutFile("mail/a.test/team/acl.dat", "john@a.test,team=lrswi\r\n");
  EXPECT_TRUE(ReadACLRights(dir.Sys("mail/a.test/team/acl.dat"), "team", "john@a.test", rights));
  EXPECT_EQ(rights, "lrswi");
}

TEST_F(SharedFolders, AnAclLinkPlantedInTheMailboxIsReplacedNotFollowed) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("target.txt", "keep");
  fs::create_directories(dir.Lx("mail/a.test/team"));
  fs::create_symlink(outside.Lx("target.txt"), dir.Lx("mail/a.test/team/acl.dat"));
  ASSERT_TRUE(UpdateSharedFolder("team@a.test", "Team", nullptr, false));
  EXPECT_EQ(testsupport::ReadWholeFile(outside.Lx("target.txt")), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.Lx("mail/a.test/team/acl.dat")));
  EXPECT_EQ(Acl("a.test/team"), "anyone,Team=\r\n");
}

TEST_F(SharedFolders, UpdateReplacesTheOwnersLinesOnly) {
  PutShared(
      "first@b.test;First\r\n"
      "team@a.test;Old\r\n"
      "TEAM@a.test\\Sub;Older\r\n"
      "# team@a.test;Commented\r\n"
      "team@a.test.x;Near\r\n");
  const TStringArray levels = {"alice@a.test;4", "bob@a.test;3;extra", "carol@a.test"};
  ASSERT_TRUE(UpdateSharedFolder("team@a.test", "New", &levels, false));
  EXPECT_EQ(Shared(),
            "first@b.test;First\r\n"
            "# team@a.test;Commented\r\n"
            "team@a.test.x;Near\r\n"
            "team@a.test;New\r\n");
  EXPECT_EQ(Acl("a.test/team"),
            "carol@a.test,New=lrs\r\n"  // no level reads as 0
            "bob@a.test,New=lrsipk\r\n"
            "alice@a.test,New=lrswipk\r\n"
            "anyone,New=\r\n");
  // An owner without a domain is in the primary domain.
  ASSERT_TRUE(UpdateSharedFolder("solo", "Solo", nullptr, false));
  EXPECT_EQ(Acl("a.test/solo"), "anyone,Solo=\r\n");
}

// Refused owners and texts: false, and neither file changes.
TEST_F(SharedFolders, RefusedUpdatesWriteNothing) {
  const std::string before = "keep@b.test;Other\r\n";
  PutShared(before);
  const TStringArray levelsWithBreak = {"alice@a.test;1", "evil@a.test\r\nanyone,*=lrswipkcdexta;1"};
  const struct {
    const char* owner;
    const char* name;
    const TStringArray* levels;
  } cases[] = {
      {"", "Team", nullptr},
      {"team@a.test", "", nullptr},
      {"@a.test", "Team", nullptr},
      {"team@", "Team", nullptr},
      {".@a.test", "Team", nullptr},
      {"..@a.test", "Team", nullptr},
      {"team@..", "Team", nullptr},
      {"team@.", "Team", nullptr},
      {"..\\..\\etc@a.test", "Team", nullptr},
      {"a/b@a.test", "Team", nullptr},
      {"team@a.test/../../x", "Team", nullptr},
      {"team@a.test\r\nkeep@b.test", "Team", nullptr},
      {"team@a.test", "Team\r\nx@y;Stolen", nullptr},
      {"team@a.test", "Team", &levelsWithBreak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_FALSE(UpdateSharedFolder(c.owner, c.name, c.levels, false));
    EXPECT_FALSE(UpdateSharedFolder(c.owner, c.name, c.levels, true));
    EXPECT_EQ(Shared(), before);
  }
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) made.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(made.begin(), made.end(), "acl.dat"), 0);
  EXPECT_EQ(std::count(made.begin(), made.end(), "etc"), 0);

  // Without a mail root the owner's folder would be relative: refused too.
  ServerSettings().Set(kMailDir, std::string());
  EXPECT_FALSE(UpdateSharedFolder("team@a.test", "Team", nullptr, false));
  EXPECT_EQ(Shared(), before);
}

// Writers in several processes at once: each update is read, changed and
// written under one flock, so none is lost.
TEST_F(SharedFolders, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok = UpdateSharedFolder("o" + std::to_string(p) + "x" + std::to_string(i) + "@a.test", "S", nullptr, false) &&
             ok;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const TStringArray lines = SplitTextLines(Shared());
  EXPECT_EQ(lines.size(), size_t(kProcesses * kEach));
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEach; ++i) {
      const std::string line = "o" + std::to_string(p) + "x" + std::to_string(i) + "@a.test;S";
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

// A write that fails half-way leaves the stored files whole.
int FailRenameOntoAcl(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/acl.dat")) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(SharedFolders, FailedWritesLeaveBothFilesWhole) {
  ASSERT_TRUE(UpdateSharedFolder("team@a.test", "Team", nullptr, false));
  const std::string shared = Shared();
  const std::string acl = Acl("a.test/team");
  const TStringArray levels = {"alice@a.test;2"};

  platform::FileSyscallTable().write = FailingWrite;
  EXPECT_FALSE(UpdateSharedFolder("team@a.test", "Renamed", &levels, false));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Shared(), shared);
  EXPECT_EQ(Acl("a.test/team"), acl);

  platform::FileSyscallTable().rename = FailRenameOntoAcl;
  EXPECT_FALSE(UpdateSharedFolder("team@a.test", "Renamed", &levels, false));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Shared(), "team@a.test;Renamed\r\n");
  EXPECT_EQ(Acl("a.test/team"), acl) << "the old acl.dat, whole";
  for (const auto& e : fs::directory_iterator(dir.Lx("mail/a.test/team")))
    EXPECT_EQ(e.path().filename(), "acl.dat") << "no temporary file left";
}

TEST_F(SharedFolders, ResolveNamesToFolders) {
  SaveUser("john");
  SaveUser("mary", "Shared Box");
  SaveUser("pete", "..\\..\\outside");
  TUserSettings team = OfType(kAccountGroup, "team");
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("a.test", team.bytes, index));
  PutShared(
      "team@a.test;Team\r\n"
      "john@a.test\\Projects;Proj\r\n"
      "john@a.test/Deep/Er;Deep\r\n"
      "mary@a.test;Mary\r\n"
      "ghost@a.test;Ghost\r\n"
      // Folders that would climb out of the owner's mailbox.
      "john@a.test\\..\\..\\b.test;Esc1\r\n"
      "john@a.test\\x\\..\\..\\..;Esc2\r\n"
      "pete@a.test;Pete\r\n"
      "..@a.test;Dots\r\n"
      "john@..;Dots2\r\n"
      ";NoOwner\r\n");
  const struct {
    const char* name;
    const char* path;  // below the installation; empty: none
    bool created;
  } cases[] = {
      {"team", "mail/a.test/team/inbox/", true},  // a group: its default folder's inbox
      {"Team/Sub/Deeper", "mail/a.test/team/inbox/Sub/Deeper/", false},
      {"proj", "mail/a.test/john/Projects/", true},
      {"deep", "mail/a.test/john/Deep/Er/", true},
      {"Mary/x", "mail/a.test/mary/Shared Box/x/", false},  // offset 666
      {"ghost", "mail/a.test/ghost/inbox/", true},        // no account
      {"nope", "", false},
      {"Team/../../../b.test", "", false},
      {"Team\\.\\x", "", false},
      {"Team/..", "", false},
      {"Esc1", "", false},
      {"Esc2", "", false},
      {"Pete", "", false},
      {"Dots", "", false},
      {"Dots2", "", false},
      {"NoOwner", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = *c.path ? dir.Sys(c.path) : "";
    EXPECT_EQ(Resolve(c.name), expected);
    if (*c.path) {
      EXPECT_EQ(fs::is_directory(dir.Lx(c.path)), c.created);
    }
  }
  TUserSettings owner;
  std::string line, path;
  ResolveSharedMailbox("Proj/x", owner, line, path);
  EXPECT_EQ(line, "john@a.test\\Projects;Proj");
  EXPECT_EQ(TUserSettings::kAliases.Get(owner.bytes), "john");
  ResolveSharedMailbox("team", owner, line, path);
  EXPECT_EQ(TUserSettings::kType.Get(owner.bytes), kAccountUser) << "a zero record";
  EXPECT_EQ(U::kMailboxPath.Get(owner.bytes), "a.test\\team\\");
  EXPECT_EQ(TUserSettings::kAliases.Get(owner.bytes), "");
  // Nothing was made outside the owners' folders.
  EXPECT_FALSE(fs::exists(dir.Lx("mail/b.test")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/outside")));
  EXPECT_FALSE(fs::exists(dir.Lx("outside")));
}

TEST_F(SharedFolders, FoldersAreMadeInsideTheMailRootOnly) {
  testsupport::TempDir outside("tolvane-imap-outside");
  TUserSettings u = User("abs", "pw", "abs");
  U::kMailboxPath.Set(u.bytes, outside.Sys("box/"));
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("a.test", u.bytes, index));
  PutShared("abs@a.test;Abs\r\n");
  EXPECT_EQ(Resolve("abs"), outside.Sys("box/inbox/")) << "an administrator's absolute path";
  EXPECT_FALSE(fs::exists(outside.Lx("box"))) << "but nothing is created there";
}

// The rights a member gets through the shared name: only the name's first
// component counts.
TEST_F(SharedFolders, RightsThroughTheSharedName) {
  SaveUser("john");
  PutShared("john@a.test;Proj\r\n");
  PutFile("mail/a.test/john/acl.dat",
          "mary@a.test,proj=lrswi\r\n"
          "anyone,*=l\r\n");
  EXPECT_EQ(Rights("Proj/Sub/Deep", "mary@a.test"), std::make_pair(true, std::string("lrswi")));
  EXPECT_EQ(Rights(" proj /x", "mary@a.test"), std::make_pair(true, std::string("lrswi")))
      << "the first component, trimmed";
  EXPECT_EQ(Rights("Proj", "x@b.test"), std::make_pair(false, std::string("l")));
  EXPECT_EQ(Rights("Other", "mary@a.test"), std::make_pair(false, std::string("")));
}

// The parsed files are used again only while their stamp is the same:
// nanoseconds of the modification time, size and inode all count.
TEST_F(SharedFolders, CachesSeeEveryChangeOfStamp) {
  SaveUser("john");
  const std::string shared = dir.Lx("config/sharedimap.dat");
  const std::string acl = dir.Lx("mail/a.test/john/acl.dat");
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto put = [&](const std::string& path, const std::string& content, fs::file_time_type when) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;  // same inode
    fs::last_write_time(path, when);
  };
  fs::create_directories(dir.Lx("mail/a.test/john"));
  put(shared, "john@a.test;Alpha\r\n", base);
  put(acl, "mary@a.test,alpha=lr\r\n", base);
  EXPECT_TRUE(IsSharedMailbox("alpha"));
  EXPECT_EQ(Rights("alpha", "mary@a.test"), std::make_pair(true, std::string("lr")));

  // Same size, same second, same inode: only the nanoseconds differ.
  put(shared, "john@a.test;Bravo\r\n", base + std::chrono::nanoseconds(1));
  put(acl, "mary@a.test,bravo=ls\r\n", base + std::chrono::nanoseconds(1));
  EXPECT_FALSE(IsSharedMailbox("alpha"));
  EXPECT_TRUE(IsSharedMailbox("bravo"));
  EXPECT_EQ(Rights("bravo", "mary@a.test"), std::make_pair(true, std::string("ls")));

  // Same size and time to the nanosecond: a new file (another inode).
  for (const std::string& path : {shared, acl}) {
    const fs::file_time_type when = fs::last_write_time(path);
    const std::string text = testsupport::ReadWholeFile(path);
    std::string changed = text;
    changed.replace(changed.find("ravo"), 4, "rav0");
    const std::string temp = path + ".new";
    put(temp, changed, when);
    fs::rename(temp, path);
    ASSERT_EQ(fs::last_write_time(path), when);
  }
  EXPECT_FALSE(IsSharedMailbox("bravo"));
  EXPECT_TRUE(IsSharedMailbox("brav0"));
  EXPECT_EQ(Rights("brav0", "mary@a.test"), std::make_pair(true, std::string("ls")));

  // Gone: nothing is shared any more.
  fs::remove(shared);
  EXPECT_FALSE(IsSharedMailbox("brav0"));
}

// Garbage in both files: answers as for any other text, no crash, quickly.
TEST_F(SharedFolders, GarbageFilesAndNames) {
  SaveUser("john");
  std::string garbage = testsupport::RandomBytes(200000, 7);
  PutShared(garbage + "\r\njohn@a.test;Real\r\n/* unclosed\r\n;;;;\r\n;\r\n\\\r\n");
  PutFile("mail/a.test/john/acl.dat", garbage + "\r\nmary@a.test,real=lr\r\n" + std::string(100000, ','));
  const double start = ThreadSeconds();
  EXPECT_TRUE(IsSharedMailbox("real"));
  EXPECT_EQ(Rights("real", "mary@a.test"), std::make_pair(true, std::string("lr")));
  for (const std::string& name : {std::string(1 << 20, '\\'), std::string(1 << 20, '/'), std::string(1 << 20, 'a'),
                                  std::string("\0\r\n", 3), std::string("real") + std::string(100000, '\\')}) {
    IsSharedMailbox(name);
    std::string rights;
    GetSharedMailboxRights(name, "mary@a.test", rights);
    ReadACLRights(dir.Sys("mail/a.test/john/acl.dat"), name, "mary@a.test", rights);
  }
  // A long line against a deep folder: the parent walk does not search the
  // line once per component.
  std::string line = "mary@a.test";
  std::string deep = "a";
  for (int i = 0; i < 50000; ++i) {
    line += ",a";
    deep += "\\a";
  }
  PutFile("mail/a.test/john/acl.dat", line + ",a\\a=lrs\r\n");
  std::string rights;
  EXPECT_TRUE(ReadACLRights(dir.Sys("mail/a.test/john/acl.dat"), deep, "mary@a.test", rights));
  EXPECT_EQ(rights, "lrs");
  EXPECT_LT(ThreadSeconds() - start, 5.0);  // over ten times their time with sanitizers
}

// The routines the account store calls are the real ones now.
TEST_F(SharedFolders, GroupwareCallsReachTheRealRoutines) {
  EXPECT_EQ(EncodeIMAPMailboxName(u"Caf\u00E9"), "Caf&AOk-");
  std::vector<std::string> seen;
  SetSharedFolderRecorderForTest([&](const std::string& owner, const std::string& name, const TStringArray*, bool) {
    seen.push_back(owner + " " + name);
  });
  EXPECT_TRUE(UpdateSharedFolder("team@a.test", "Team", nullptr, false));
  SetSharedFolderRecorderForTest(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"team@a.test Team"});
  EXPECT_EQ(Shared(), "team@a.test;Team\r\n");
}

}  // namespace
