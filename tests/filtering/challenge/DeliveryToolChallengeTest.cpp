// tolvane-delivery's challenge-response commands on a real installation:
// the real database back end (read back by sqlite3), the fake one for a
// failing registration, the back end taken away, the address book on the
// fake service host, the account setting 225 and the account and domain
// changes through the exports, and a spam message held by the pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"
#include "tolvane/api.h"

namespace delivery_tool_challenge_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;
using U = TUserSettings::User;

// Database contents are checked with the separate sqlite3 program, so a wrong answer from the back
// end's own lookups cannot hide a wrong row.
constexpr char kSqlite[] = "/usr/bin/sqlite3";
// The tests compare a quarantined file with these bytes and look for the sender and subject in the
// database row and the mail, so a change here must be carried into those expected strings.
constexpr char kMessage[] = "From: Sam <sam@far.test>\r\nTo: joe@local.test\r\nSubject: Hello Joe\r\n\r\nbody\r\n";

// Each test prepares install_ from the base class, picks a database back end, runs the tool with
// Ok or Run and then reads back what the run left behind. The helpers share two places: install_
// for the program's own data and work for the input message and captured mail.
class DeliveryToolChallenge : public deliverytest::DeliveryToolTest {
protected:
  // Must run before the first command that uses the real database. The library replaces whichever
  // db.so the installation has, and the spam folder is where Sql opens antispam.db.
  void RealBackEnd() {
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"), fs::copy_options::overwrite_existing);
    fs::create_directories(install_.Lx("spam"));
  }
  // Uses the same file name as the real library, so the two back ends exclude each other and the
  // last one copied wins. The TOLVANE_FAKEDB_ variables steer this one.
  void FakeBackEnd() {
    fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", install_.Lx("db.so"),
                  fs::copy_options::overwrite_existing);
  }
  // The context options of kMessage from sam@far.test to the recipients.
  std::vector<std::string> Message(const std::string& recipients, std::vector<std::string> more = {}) {
    // Each call writes m.eml afresh, so a test that wants a different message must write its own
    // after calling Message.
    work.Put("m.eml", kMessage);
    std::vector<std::string> args = {"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<sam@far.test>",
                                     "--ctx", "peer=198.51.100.4",         "--ctx", "rcpts=" + recipients};
    // The extra words go after the context options, so they may hold further options followed by
    // the command and its own switches, in that order.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // A failed run is recorded but does not stop the test, and the result is still returned. Tests
  // that expect another exit code call Run directly.
  ToolResult Ok(const std::vector<std::string>& args) {
    ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << testsupport::Joined(args) << ": " << t.err;
    return t;
  }
  // Each row comes back as its columns joined by | and ended by a line feed, without a header,
  // which is the form the expected strings use.
  std::string Sql(const std::string& query) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({kSqlite, "-batch", "-noheader", "-separator", "|",
                                       install_.Lx("spam/antispam.db"), query},
                                      out),
              0)
        << out;
    return out;
  }
  // The answer has three fields with one blank between them: found, state and folder. An entry
  // added with state 0 and folder F1 reads "1 0 F1"; a missing one reads "0  ", with both blanks
  // kept because state and folder are empty.
  std::string Get(const std::string& sender, const std::string& key) {
    return deliverytest::WithoutLineEnd(Ok({"challenge-db", "get", sender, key}).out);
  }
  // The Linux path of a quarantine folder, from the tool.
  std::string FolderOf(const std::string& id, const std::string& recipient) {
    return deliverytest::LinuxForm(deliverytest::WithoutLineEnd(Ok({"challenge-path", id, recipient}).out));
  }
  // A folder that does not exist gives an empty list, because the error code overload yields an
  // end iterator instead of throwing. size.dat is left out, so the counts in the tests cover the
  // other files only.
  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename() != "size.dat") names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests pick files by position.
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::TempDir work{"tolvane-dtool-challenge"};
};

TEST_F(DeliveryToolChallenge, ListsOnTheRealBackEnd) {
  AddJoe();
  RealBackEnd();
  EXPECT_EQ(Ok({"challenge-db", "add", "sam@far.test", "joe@local.test", "0", "F1"}).out, "1\n");
  // The entry was added in lower case, so this also proves that the sender lookup ignores case.
  EXPECT_EQ(Get("SAM@far.test", "joe@local.test"), "1 0 F1");
  EXPECT_EQ(Get("other@far.test", "joe@local.test"), "0  ");
  // The reverse lookup, from folder to addresses, prints the recipient before the sender, unlike
  // the argument order of add.
  EXPECT_EQ(Ok({"challenge-db", "folder", "F1"}).out, "1 joe@local.test sam@far.test\n");
  EXPECT_EQ(Ok({"challenge-db", "folder", "F2"}).out, "0  \n");

  // The stored entry has state 0, so these rows show when a refused sender takes effect. With
  // --refused the verdict lands in the recipient's attributes, and SpamBDelete=1 turns its first
  // value from 2 into 1. With SpamChallengeSeparateUsers=0 there are no recipient attributes and
  // the verdict shows in the message-wide reason instead.
  struct Row {
    std::vector<std::string> args;
    const char* out;
    const char* attr;  // the first recipient's attributes line, "" none
    const char* field;  // a --dump line that must be there
  } rows[] = {
      {{"challenge", "--lists-only", "--refused"}, "1\nchallenged=0\n", "attr.0=2,0,,,,8192", "action=0"},
      {{"--spam", "SpamBDelete=1", "challenge", "--lists-only", "--refused"}, "1\nchallenged=0\n",
       "attr.0=1,0,,,,8192", "action=0"},
      {{"challenge", "--lists-only"}, "1\nchallenged=0\n", "", "reason=0"},  // not applied
      {{"--spam", "SpamChallengeSeparateUsers=0", "challenge", "--lists-only", "--refused"}, "1\nchallenged=0\n", "",
       "reason=8192"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = Message("<joe@local.test>", {"--dump"});
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ToolResult t = Ok(args);
    SCOPED_TRACE(testsupport::Joined(row.args));
    // Only the command's own answer is compared here; the dump starts at "file=". Without that
    // text find gives npos and the whole output is compared.
    EXPECT_EQ(t.out.substr(0, t.out.find("file=")), row.out);
    const std::string fields = t.out.substr(0, t.out.find("image="));
    // The attribute lines follow the image line. If that line is missing, find returns npos, and
    // the minimum with the size makes this an empty string where substr would otherwise throw.
    const std::string attributes = t.out.substr(std::min(t.out.size(), t.out.find("\n", t.out.find("image="))));
    // The line feeds on both sides force a match of a whole line, so "action=0" cannot be found
    // inside a longer name or value.
    EXPECT_NE(fields.find(std::string("\n") + row.field + "\n"), std::string::npos) << fields;
    if (*row.attr) EXPECT_NE(attributes.find(std::string(row.attr) + "\n"), std::string::npos) << attributes;
    else EXPECT_EQ(attributes.find("attr.0="), std::string::npos) << attributes;
  }
  // The runs above used --lists-only, and the entry must come out of them with its state and
  // folder unchanged.
  EXPECT_EQ(Sql("SELECT sender, recipient, state, folder FROM challenge;"), "sam@far.test|joe@local.test|0|F1\n");
}

// The sender the lists judge is the From mailbox a reader reads: a display
// name whose encoded words decode to an authorised address and a comment
// around the real one is not that address.
TEST_F(DeliveryToolChallenge, ListsJudgeTheMailboxReadersRead) {
  AddJoe();
  RealBackEnd();
  EXPECT_EQ(Ok({"challenge-db", "add", "ceo@bank.test", "joe@local.test", "1", "F1"}).out, "1\n");
  struct Row {
    const char* from;
    const char* attr;  // the first recipient's attributes line, "" none
  } rows[] = {
      {"The CEO <ceo@bank.test>", "attr.0=3,"},
      {"=?utf-8?q?The_CEO?= <ceo@bank.test>", "attr.0=3,"},
      {"=?utf-8?q?=3Cceo=40bank.test=3E_=28?= <mallory@evil.test> (=?utf-8?q?=29?=)", ""},
      {"Mallory <mallory@evil.test> (<ceo@bank.test>)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.from);
    std::vector<std::string> args = Message("<joe@local.test>", {"--dump", "challenge", "--lists-only", "--authorised"});
    work.Put("m.eml", std::string("From: ") + row.from + "\r\nTo: joe@local.test\r\nSubject: pay\r\n\r\nnow\r\n");
    const ToolResult t = Ok(args);
    const size_t image = t.out.find("image=");
    // Stops the test when there is no image line, since the search for the attributes on the next
    // line starts from its position.
    ASSERT_NE(image, std::string::npos) << t.out;
    const std::string attributes = t.out.substr(t.out.find('\n', image));
    if (*row.attr) EXPECT_NE(attributes.find(std::string("\n") + row.attr), std::string::npos) << attributes;
    else EXPECT_EQ(attributes.find("attr.0="), std::string::npos) << attributes;
  }
}

// A new sender is challenged: the entry (read by sqlite3), the quarantine
// files and, with SpamChallengeManual off, the mail (read by Python's email
// package). The replayed random sequence gives the same code each run.
TEST_F(DeliveryToolChallenge, ChallengeRegistersQuarantinesAndMails) {
  AddJoe();
  RealBackEnd();
  fs::create_directories(work.Lx("captured"));
  ToolResult t = Ok(Message("<joe@local.test>", {"--random-seed", "11", "--spam", "SpamChallengeManual=0",
                                                 "--capture", work.Lx("captured"), "--dump", "challenge"}));
  // The first 14 characters are "1", a line feed and the 12 characters of "challenged=1"; the dump
  // after them is searched separately.
  EXPECT_EQ(t.out.substr(0, 14), "1\nchallenged=1") << t.out;
  EXPECT_NE(t.out.find("\nattr.0=4,"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\naction=4\n"), std::string::npos) << t.out;

  const std::string row = Sql("SELECT sender, recipient, domain, state, sender_ip, code, subject, folder FROM challenge;");
  std::smatch m;
  // State 2 is the pending state. The two groups capture the code, two blocks of four characters,
  // and the folder, which the later checks use. The match results point into row, so row has to
  // outlive m.
  ASSERT_TRUE(std::regex_match(row, m,
                               std::regex("sam@far\\.test\\|joe@local\\.test\\|local\\.test\\|2\\|198\\.51\\.100\\.4\\|"
                                          "([A-Z2-9]{4} [A-Z2-9]{4})\\|Hello Joe\\|([^|\\n]+)\\n")))
      << row;
  const std::string code = m[1], folder = m[2];
  const std::string codes = Ok({"--random-seed", "11", "challenge-code", "1"}).out;
  // With one seed, asking for three codes must begin with the very code that asking for one gives,
  // so the count does not disturb the sequence.
  EXPECT_EQ(Ok({"--random-seed", "11", "challenge-code", "3"}).out.substr(0, codes.size()), codes);

  const std::string base = FolderOf(folder, "joe@local.test");
  ASSERT_NE(base, "-");
  const std::vector<std::string> files = FilesIn(base);
  ASSERT_EQ(files.size(), 3u) << testsupport::Joined(files);
  // In sorted order the second of the three files is the copy of the message, which must be byte
  // for byte what was received.
  EXPECT_EQ(testsupport::ReadWholeFile(base + "/" + files[1]), kMessage);
  const std::string fields = deliverytest::RunPython(
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "print(len(b))\n"
      "for i in range(4):\n"
      "  n,=struct.unpack_from('B',b,i*256)\n"
      "  print(b[i*256+1:i*256+1+n].decode(), b[i*256+1+n:(i+1)*256].count(0)==255-n)\n",
      {base + "/challenge.dat"});
  EXPECT_EQ(fields, "1024\nsam@far.test True\njoe@local.test True\n" + code + " True\n198.51.100.4 True\n");

  const std::string mail = deliverytest::RunPython(
      "import email,sys\n"
      "from email import policy\n"
      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=policy.default)\n"
      "print(m['From']);print(m['To']);print(m['Subject']);print(m.get_content_type(),m.get_param('charset'))\n"
      "b=m.get_payload(decode=True).decode()\n"
      "print('Subject: Hello Joe' in b, b.count('/challenge/?folder='+sys.argv[2]))\n",
      {work.Lx("captured/1.eml"), folder});
  // The match begins at the To line, so it covers the recipient and the start of the subject in
  // one go.
  EXPECT_NE(mail.find("sam@far.test\n[Challenge Response] Confirm your email by visiting http"), std::string::npos)
      << mail;
  EXPECT_NE(mail.find("/challenge/?folder=" + folder + "\ntext/plain utf-8\nTrue 1\n"), std::string::npos) << mail;
  // The 34 characters are the 24 of the recipients line and the 10 of the sender line, line feeds
  // included.
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")).substr(0, 34), "recipients=sam@far.test\nsender=<>\n")
      << "from the null sender";

  // The same sender again while pending: the same folder, no second mail.
  t = Ok(Message("<joe@local.test>", {"--spam", "SpamChallengeManual=0", "--capture", work.Lx("captured"),
                                      "challenge"}));
  EXPECT_EQ(t.out, "1\nchallenged=1\n");
  // The second message adds two files to the three already there, in the same folder.
  EXPECT_EQ(FilesIn(base).size(), 5u);
  EXPECT_FALSE(fs::exists(work.Lx("captured/2.eml")));
}

TEST_F(DeliveryToolChallenge, NothingHeldWithoutTheBackEndOrARegistration) {
  AddJoe();
  // The two runs fail in different places: here no database library can be loaded, below the
  // library is there but refuses the registration. Both must leave the message neither discarded
  // nor held, since nobody could release it without an entry. SpamChallengeSeparateUsers=0 puts
  // the outcome into the message-wide fields checked here.
  ToolResult t = Ok(Message("<joe@local.test>", {"--spam", "SpamChallengeSeparateUsers=0", "--missing", "db.dll",
                                                 "--dump", "challenge"}));
  EXPECT_EQ(t.out.substr(0, 14), "1\nchallenged=0");
  EXPECT_NE(t.out.find("\ndiscard=0\n"), std::string::npos);
  EXPECT_NE(t.out.find("\naction=0\n"), std::string::npos);

  FakeBackEnd();
  testsupport::ScopedEnv log("TOLVANE_FAKEDB_LOG", install_.Lx("db.log"));
  testsupport::ScopedEnv fail("TOLVANE_FAKEDB_RESULT_DBAddSenderChallenge", "0");
  t = Ok(Message("<joe@local.test>", {"--spam", "SpamChallengeSeparateUsers=0", "--dump", "challenge"}));
  EXPECT_EQ(t.out.substr(0, 14), "1\nchallenged=0");
  EXPECT_NE(t.out.find("\ndiscard=0\n"), std::string::npos);
  EXPECT_NE(t.out.find("\naction=0\n"), std::string::npos);
  const std::string calls = testsupport::ReadWholeFile(install_.Lx("db.log"));
  // Proves that registration was really attempted, with the pending state 2, so the unheld message
  // is due to the refusal and not to an earlier exit.
  EXPECT_NE(calls.find("DBAddSenderChallenge\tspam\\antispam.db;;;;7;3\tsam@far.test\tjoe@local.test\t2\t"),
            std::string::npos)
      << calls;
  const std::string quarantine = FolderOf("x", "joe@local.test");
  // The existence test must come first, because is_empty throws for a missing path. Either a
  // folder never made or an empty one shows that no copy was left behind.
  EXPECT_TRUE(!fs::exists(fs::path(quarantine).parent_path()) || fs::is_empty(fs::path(quarantine).parent_path()));
}

TEST_F(DeliveryToolChallenge, PathsAndCodes) {
  AddJoe();
  const std::string id32(32, 'c');
  // An id of 32 characters resolves without a recipient, to the common challenge folder under
  // spam. The ids further down that come with a recipient resolve inside that mailbox.
  EXPECT_EQ(Ok({"challenge-path", id32}).out, install_.Sys("spam/") + "challenge\\" + id32 + "\\\n");
  // Ids made of dots and separators must not lead out of the quarantine folder, so the tool
  // answers "-" for them.
  for (const char* bad : {"..", "../../etc", "a/b", "\\..\\..", "...."})
    EXPECT_EQ(Ok({"challenge-path", bad, "joe@local.test"}).out, "-\n") << bad;
  EXPECT_EQ(Ok({"challenge-path", "a..b\\c", "joe@local.test"}).out.substr(0, 1), "\\");
  // An id with usable characters is cleaned instead of refused: "a..b\c" becomes the folder
  // "a.bc", with the double dot reduced to one and the backslash dropped.
  EXPECT_NE(Ok({"challenge-path", "a..b\\c", "joe@local.test"}).out.find("\\~spam\\~quarantine\\a.bc\\\n"),
            std::string::npos);
  EXPECT_EQ(Ok({"--missing", "db.dll", "challenge-path", "F1"}).out, "-\n") << "no recipient, no database";

  const std::string a = Ok({"--random-seed", "3", "challenge-code", "20"}).out;
  EXPECT_EQ(Ok({"--random-seed", "3", "challenge-code", "20"}).out, a);
  EXPECT_NE(Ok({"--random-seed", "4", "challenge-code", "20"}).out, a);
  EXPECT_NE(Ok({"challenge-code", "20"}).out, Ok({"challenge-code", "20"}).out) << "the kernel's generator";
  // Exit code 2 marks wrong usage: a count of zero, a seed that is no number, an unknown database
  // verb.
  EXPECT_EQ(Run({"challenge-code", "0"}).code, 2);
  EXPECT_EQ(Run({"--random-seed", "x", "challenge-code"}).code, 2);
  EXPECT_EQ(Run({"challenge-db", "put", "a"}).code, 2);
}

TEST_F(DeliveryToolChallenge, AddressBookOnTheServiceHost) {
  testsupport::TempDir run("tolvane-run");
  // The fake host is started on this same directory, so the variable has to be set before the tool
  // is run. Each block below ends its host before the next one starts there.
  testsupport::ScopedEnv rundir("TOLVANE_RUNDIR", run.path().c_str());
  {
    testsupport::FakeService fake(run.path(), {"HalvorenCalendar"}, {"--reply", "IsAddressBookEmail=1"});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    EXPECT_EQ(Ok({"addressbook", "joe@local.test", "sam@far.test", "--per-recipient"}).out, "1\n");
    EXPECT_EQ(Ok({"addressbook", "joe@local.test", "", "--per-recipient"}).out, "0\n") << "empty sender";
    // The host's record of calls is waited for before it is read. Two commands ran but one call
    // must be recorded, which shows that the empty sender is answered without asking the host.
    fake.WaitForLines(1);
    const auto calls = fake.CallFields();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"IsAddressBookEmail", "joe@local.test", "1", "sam@far.test", "", "",
                                                  "", ""}));
  }
  {
    testsupport::FakeService fake(run.path(), {"HalvorenCalendar"}, {"--reply", "IsAddressBookEmail=0"});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    EXPECT_EQ(Ok({"addressbook", "joe@local.test", "sam@far.test"}).out, "0\n");
  }
  {
    // This host accepts the work but never replies, so the shortened wait decides when the tool
    // gives up, and the answer must be 0.
    testsupport::FakeService fake(run.path(), {"HalvorenCalendar"}, {"--silent"});
    ASSERT_TRUE(fake.Started()) << fake.Error();
    EXPECT_EQ(Ok({"--wait", "service-pipe=200", "addressbook", "joe@local.test", "sam@far.test"}).out, "0\n");
  }
  EXPECT_EQ(Ok({"addressbook", "joe@local.test", "sam@far.test"}).out, "0\n") << "no host";
}

// Account setting 225 through the exports, with the challenge mode 0 per
// recipient: the domain's and the account's switches both on or both off.
TEST_F(DeliveryToolChallenge, AccountSetting225ByDomainAndAccount) {
  TDomainSettings on, off;
  TDomainSettings::kChallenge.Set(on.bytes, true);
  ASSERT_EQ(AddDomain("on.test", on.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  ASSERT_EQ(AddDomain("off.test", off.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  install_.Put("spam/spam.dat", "SpamChallenge=1\r\n");
  // The settings file was written directly, so it has to be loaded before the exports can see
  // SpamChallenge=1.
  NeighbourHooks().LoadSaveSpamSettings("", false);
  // The value is one byte of value 1, not the character "1".
  ASSERT_EQ(SetText(253, std::string(1, '\1')), 0);
  ASSERT_EQ(SetText(181, std::string(1, '\1')), 0);
  const struct {
    const char* domain;
    bool accountOn;
    int expected;
  } cases[] = {{"on.test", true, 1}, {"on.test", false, 0}, {"off.test", true, 0}, {"off.test", false, 1}};
  // The result is 1 exactly when the two switches agree: on.test with the account on gives 1, and
  // so does off.test with the account off.
  for (const auto& c : cases) {
    TUserSettings a = accounttest::User("ann");
    // The stored account flag means off, hence the negation.
    U::kChallengeOff.Set(a.bytes, !c.accountOn);
    // Both are set up again for each case: the zeroed buffer keeps an earlier result from passing
    // as this one, and the length is handed over by pointer.
    uint8_t buf[4] = {};
    int32_t len = 4;
    ASSERT_GE(GetUserSetting(a.bytes.data(), int32_t(kUserSettingsSize), 225, buf, &len, c.domain), 0);
    EXPECT_EQ(int(buf[0] != 0), c.expected) << c.domain << " " << c.accountOn;
  }
  // The tool's view of the same switches.
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(Ok({"challenge-enabled", "x@on.test"}).out, "0\n") << "no account: SpamBypassNonUsers (on)";
  EXPECT_EQ(Ok({"challenge-enabled", "x@off.test"}).out, "1\n");
  // The first recipient alone gives 0 and the second 1. With --all the one enabled recipient is
  // enough for 1; without it the answer is 0.
  EXPECT_EQ(Ok({"--ctx", "rcpts=<x@on.test>;<x@off.test>", "challenge-rcpt", "--all"}).out, "1\n");
  EXPECT_EQ(Ok({"--ctx", "rcpts=<x@on.test>;<x@off.test>", "challenge-rcpt"}).out, "0\n");
}

// Renaming an account's first alias, deleting an account and deleting a
// domain change the challenge database (read back by the tool and sqlite3).
TEST_F(DeliveryToolChallenge, AccountAndDomainChangesThroughTheExports) {
  RealBackEnd();
  ASSERT_EQ(SetText(253, std::string(1, '\1')), 0);
  TDomainSettings d;
  ASSERT_EQ(AddDomain("gone.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
  TUserSettings joe = accounttest::User("joe", "Secret7");
  const int32_t joeIndex = AddUser("local.test", joe.bytes.data(), int32_t(kUserSettingsSize));
  ASSERT_GE(joeIndex, 0);
  TUserSettings ann = accounttest::User("ann", "Secret7");
  const int32_t annIndex = AddUser("local.test", ann.bytes.data(), int32_t(kUserSettingsSize));
  ASSERT_GE(annIndex, 0);
  // One entry for each change that follows: joe is renamed, ann is deleted and the domain of x is
  // removed.
  for (const char* key : {"joe@local.test", "ann@local.test", "x@gone.test"})
    ASSERT_EQ(Ok({"challenge-db", "add", "sam@far.test", key, "1", "F1"}).out, "1\n");

  // joe stays as the second alias, yet the entry must move to the new first alias, joseph, keeping
  // its state and folder, and no longer be found under joe.
  TUserSettings::kAliases.Set(joe.bytes, "joseph;joe");
  ASSERT_EQ(SaveUser("local.test", joeIndex, joe.bytes.data(), int32_t(kUserSettingsSize)), 0);
  EXPECT_EQ(Get("sam@far.test", "joe@local.test"), "0  ");
  EXPECT_EQ(Get("sam@far.test", "joseph@local.test"), "1 1 F1");

  ASSERT_EQ(DeleteUser("local.test", annIndex), 0);
  EXPECT_EQ(Get("sam@far.test", "ann@local.test"), "0  ");

  // DeleteDomain takes an index, so the domain is looked up by name. The -1 remains when it is not
  // found, and the check after the loop then stops the test before a wrong domain is deleted.
  int32_t gone = -1;
  for (int32_t i = 0; i < DomainCount(); ++i)
    if (GetDomainNameByIndex(i) == "gone.test") gone = i;
  ASSERT_GE(gone, 0);
  ASSERT_EQ(DeleteDomain(gone), 0);
  EXPECT_EQ(Get("sam@far.test", "x@gone.test"), "0  ");
  // Of the three entries added, only the renamed one may be left, so the deletions removed rows
  // and did not merely hide them from the lookup.
  EXPECT_EQ(Sql("SELECT sender, recipient, domain, state FROM challenge;"), "sam@far.test|joseph@local.test|local.test|1\n");
}

// The pipeline holds a spam message from an unknown sender: quarantine
// files, the database entry and the challenge mail; the message itself is
// not stored in the mailbox.
TEST_F(DeliveryToolChallenge, PipelineHoldsASpamMessage) {
  AddJoe();
  RealBackEnd();
  install_.Put("spam/spam.dat",
               "SpamAssassinMarked=1\r\nSpamBayesian=0\r\nSpamChallenge=1\r\nSpamChallengeOldCompatibility=1\r\n"
               "SpamChallengeMarked=1\r\nSpamChallengeManual=0\r\n");
  // Setting 22 holds a folder in the Windows form, so it is translated before it is created, ahead
  // of the pipeline run.
  fs::create_directories(deliverytest::LinuxForm(ConfigText(22)));
  fs::create_directories(work.Lx("captured"));
  ToolResult t = Run(Message("<joe@local.test>", {"--set", "253=1", "--capture", work.Lx("captured"), "pipeline",
                                                  "--stage", "sa=4"}));
  EXPECT_EQ(t.code, 0) << t.err;
  const std::string row = Sql("SELECT sender, recipient, state, folder FROM challenge;");
  // The 30 characters are 13 for the sender, 15 for the recipient and 2 for the state, separators
  // included. What follows is the folder and a line feed.
  ASSERT_EQ(row.substr(0, 30), "sam@far.test|joe@local.test|2|") << row << t.out << t.err;
  const std::string folder = deliverytest::WithoutLineEnd(row.substr(30));
  const std::vector<std::string> files = FilesIn(FolderOf(folder, "joe@local.test"));
  ASSERT_EQ(files.size(), 3u) << testsupport::Joined(files);
  EXPECT_EQ(files[2], "challenge.dat");
  ASSERT_TRUE(fs::exists(work.Lx("captured/1.eml")));
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")).substr(0, 24), "recipients=sam@far.test\n");
  EXPECT_NE(testsupport::ReadWholeFile(work.Lx("captured/1.eml")).find("?folder=" + folder), std::string::npos);
  // The challenge to sam is the first captured mail, so a second would mean that the held message
  // had also gone out.
  EXPECT_FALSE(fs::exists(work.Lx("captured/2.eml"))) << "nothing delivered to joe";
  const std::string quarantine = FolderOf(folder, "joe@local.test");
  // Cutting the quarantine path before "/~spam/" gives the mailbox folder that contains it.
  const std::string mailbox = quarantine.substr(0, quarantine.find("/~spam/"));
  size_t stored = 0;
  // Counts .tmp files anywhere below the mailbox, leaving out those under ~spam, where the held
  // copy belongs. Each match adds one.
  for (const auto& e : fs::recursive_directory_iterator(mailbox))
    stored += e.path().extension() == ".tmp" && e.path().string().find("/~spam/") == std::string::npos;
  EXPECT_EQ(stored, 0u) << mailbox;
}

}  // namespace delivery_tool_challenge_test
