// Challenge-response on a real installation and the real database back end
// (the fake one where a failure is wanted): whether it applies, codes and
// folder ids, quarantine folders, the sender lists, holding a message with
// its files and registration, the challenge mail, and the database kept in
// step with account and domain changes.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/challenge/SpamChallengeResponse.h"
#include "filtering/settings/AntispamSettings.h"
#include "support/AccountTestSupport.h"
#include "support/ToolSupport.h"
#include "platform/Library.h"
#include "support/MessageFileNames.h"

namespace spam_challenge_response_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using S = TUserSettings;
using U = TUserSettings::User;
using D = TDomainSettings;

// The subject is a UTF-8 encoded word that reads "Grüße from far" once decoded. ChallengeMailTexts
// looks for the decoded text in the mail, so a change here must be made there too.
constexpr char kMessage[] =
    "From: Sam Sender <sam@far.example>\r\nTo: joe@example.test\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= from far\r\n\r\nHello there\r\n";

// One mail as the delivery stub saw it. The content is a copy taken before the message file is
// removed, so it can still be read after the send.
struct TMail {
  std::string recipients, sender, content;
};

// Fixture for the tests below. Each test starts with setting 253 on, a fixed random seed, delivery
// replaced by a stub that fills mails, the accounts joe (second alias jo) and ann, and a context c
// with one message from sam to joe. No back end is chosen here: a test calls RealBackEnd or
// UseFakeBackEnd itself, and sets its own fields on c after NewContext.
class SpamChallenge : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetSpamDir(dir.Sys("spam/"));
    fs::create_directories(dir.Lx("spam"));
    // With this setting off, the account and domain hooks return false and leave the stored
    // entries alone, as the last test shows.
    ASSERT_TRUE(SetConfigFromText(253, "1"));
    // Makes codes and folder ids repeatable. CodesAndFolderIdsFromTheRandomSource seeds with 7
    // again and expects the same sequence, so both seeds must stay equal.
    SetChallengeRandomSeedForTest(7);
    // Nothing is really sent. The stub must read the file before the removal, and it removes the
    // file itself when asked to because it stands in for the code that would otherwise do so.
    // Returning true reports a successful send.
    SetDeliverMessageForTest([this](TSMTPConnection& n, const std::string& recipients, bool deleteAfter, bool) {
      const std::string file = deliverytest::LinuxForm(testsupport::PathText(n.Get(L::kMessageFile)));
      mails.push_back({recipients, n.Get(L::kSender), testsupport::ReadWholeFile(file)});
      queueFlags.push_back(n.Get(L::kQueueFlags));
      if (deleteAfter) fs::remove(file);
      return true;
    });
    AddAccount("joe;jo");
    AddAccount("ann");
    NewContext(kMessage, "<joe@example.test>;");
  }
  // The random source, the settings, the spam folder and the environment variables belong to the
  // process and not to the fixture, so a value left behind would change the tests that run later
  // in the same process.
  void TearDown() override {
    SetChallengeRandomSourceForTest({});
    ResetAntispamSettings();
    SetSpamDir("");
    for (const char* v : {"TOLVANE_FAKEDB_RESULT_DBAddSenderChallenge", "TOLVANE_FAKEDB_RESULT_DBSenderChallenge"})
      unsetenv(v);
    InstallationTest::TearDown();
  }

  // Saves a new account whose aliases are separated by semicolons; the first one names the mailbox
  // folder. The change callback runs before the save, so flags it sets are part of the stored
  // record.
  void AddAccount(const std::string& aliases, const std::string& domain = "example.test",
                  const std::function<void(TUserSettings&)>& change = nullptr) {
    TUserSettings u = accounttest::User(aliases);
    if (change) change(u);
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, u.bytes, index)) << aliases;
  }
  // The antispam settings: the defaults with these lines.
  void Spam(const std::vector<std::string>& lines) {
    // The reset comes first so that lines from an earlier call in the same test do not linger.
    // Spam({}) therefore means the plain defaults.
    ResetAntispamSettings();
    ApplySpamSettingLines(lines.data(), lines.size());
  }
  // Starts a fresh message in c. Flags such as kSpam or another sender have to be set after this
  // call, because the reset comes first and the sender and peer address are written again here.
  void NewContext(const std::string& message, const std::string& recipients) {
    dir.Put("msg/in.tmp", message);
    ResetConnection(c, false);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("msg/in.tmp")));
    c.Set(L::kSender, std::string("<sam@far.example>"));
    c.Set(L::kPeerAddress, std::string("192.0.2.7"));
    c.recipients = recipients;
    uint16_t n = 0;
    for (char ch : recipients) n += ch == ';';
    c.Set(L::kRecipientCount, n);
  }
  // A file of its own (a new inode): a library loaded before may still be
  // mapped from the old one.
  void RealBackEnd() {
    fs::remove(dir.Lx("db.so"));
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(EnsureDatabaseLayer(true));
  }
  // Stores an entry as if an earlier message had made it. The tests use state "1" for an
  // authorised sender, "0", "3" and "4" for a refused one and "2" for a pending challenge. The
  // address, code and subject are fillers. On failure the text of the back end is added, since a
  // bare false would not tell why.
  void Seed(const std::string& sender, const std::string& key, const std::string& state,
            const std::string& folder = "F1") {
    char error[512] = {};
    const bool ok = AddSenderChallengeEntry(sender, key, state, folder, "10.0.0.1", "ABCD EFGH", "s");
    if (!ok) CallDBGetErrorString(error, int32_t(sizeof(error)));
    ASSERT_TRUE(ok) << key << ": " << error;
  }
  // Turns the lookup result into text for comparing: a positive result gives the stored state,
  // zero gives "none" and a negative one "error". That keeps a missing entry apart from a failed
  // lookup. The folder id is handed out in all three cases.
  std::string StateOf(const std::string& sender, const std::string& key, std::string* folder = nullptr) {
    std::string state, id;
    const int32_t r = LookupSenderChallenge(sender, key, state, id);
    if (folder) *folder = id;
    return r > 0 ? state : r == 0 ? "none" : "error";
  }
  // The value starts at 0, which the tests read as no decision for that recipient.
  uint8_t Verdict(size_t i) {
    int64_t v = 0;
    GetRecipientAttribute(c, i, afVerdict, v);
    return uint8_t(v);
  }
  uint16_t WordFlags(size_t i) {
    int64_t v = 0;
    GetRecipientAttribute(c, i, afWordFlags, v);
    return uint16_t(v);
  }
  // Runs the processing with both list switches on, for refused and for authorised senders. With
  // listsOnly true the stored states are applied but no new challenge is made. The result is false
  // when the whole message is held, and true when delivery goes on, even if some recipients are
  // held.
  bool Process(bool listsOnly, bool* challenged = nullptr) {
    return ProcessChallengeResponse(c.bytes.data(), listsOnly, true, true, challenged);
  }
  // The files of a quarantine folder (a system path), by name, without the
  // folder-size file.
  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    // With the error code overload a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(deliverytest::LinuxForm(folder), ec))
      if (e.path().filename() != "size.dat") names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests pick files by index: after sorting, the .dat
    // file of a message comes before its .tmp file.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Has no separator at the end; callers add the one they need. Mail for the alias jo lands here
  // as well, because the folder is named after the first alias.
  std::string JoeQuarantine(const std::string& id) { return dir.Sys("mail/example.test/joe/~spam/~quarantine/") + id; }

  TSMTPConnection c;
  std::vector<TMail> mails;
  // Entry i belongs to mails[i] as long as a test does not clear mails on its own.
  std::vector<int32_t> queueFlags;
};

// Goes through the modes of setting 181 with an account record at hand, then without one, and at
// last through the recipients of a context.
TEST_F(SpamChallenge, EnabledByModeAccountAndDomain) {
  D on, off;
  D::kChallenge.Set(platform::RecordSpan(on.bytes), true);
  PutRecord("example.test", on);
  PutRecord("other.test", off);
  // Both flags mean "off", so the wanted state is stored inverted. A user account keeps it in its
  // own field, other account types in the common one, and a test that set the wrong field would
  // leave the account on.
  auto account = [](bool challengeOn, uint8_t type = kAccountUser) {
    TUserSettings a = accounttest::OfType(type, "someone");
    if (type == kAccountUser) U::kChallengeOff.Set(a.bytes, !challengeOn);
    else S::kFlagChallengeOff.Set(a.bytes, !challengeOn);
    return a;
  };
  // Mode 4 follows the domain alone and mode 8 the account alone, which is why their rows pair a
  // domain and an account that disagree. In modes 6 and 16 the result is false although both are
  // on. Mode 0 worked through: domain on and account off gives 1 XOR 1, so it does not apply.
  const struct {
    const char* mode;
    bool accountOn;
    uint8_t type;
    const char* domain;
    bool expected;
  } cases[] = {
      // Mode 0: domain XOR NOT account, so both on or both off apply.
      {"0", true, kAccountUser, "example.test", true},
      {"0", false, kAccountUser, "example.test", false},
      {"0", true, kAccountUser, "other.test", false},
      {"0", false, kAccountUser, "other.test", true},
      {"1", false, kAccountUser, "other.test", true},  // bit 0 is not part of the mode
      {"4", false, kAccountUser, "example.test", true},
      {"4", true, kAccountUser, "other.test", false},
      {"8", true, kAccountUser, "other.test", true},
      {"8", false, kAccountUser, "example.test", false},
      {"8", true, kAccountExecutable, "other.test", true},  // other types: the common flag
      {"8", false, kAccountExecutable, "other.test", false},
      {"6", true, kAccountUser, "example.test", false},
      {"16", true, kAccountUser, "example.test", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.mode) + " " + t.domain + (t.accountOn ? " on" : " off") + char('0' + t.type));
    ASSERT_TRUE(SetConfigFromText(181, t.mode));
    const TUserSettings a = account(t.accountOn, t.type);
    EXPECT_EQ(IsChallengeEnabledForUser(std::string("someone@") + t.domain, a.bytes.data()), t.expected);
    // Other units reach the function through the hook table, so the entry there must give the same
    // answer as the direct call.
    EXPECT_EQ(NeighbourHooks().IsChallengeEnabledForUser(std::string("someone@") + t.domain, a.bytes.data()),
              t.expected);
  }
  // Without an account record: the lookup, else SpamBypassNonUsers; a
  // domain not held here by OutgoingRules.
  ASSERT_TRUE(SetConfigFromText(181, "8"));
  // Mode 8 needs the account, and with a null record it is looked up by address: joe has not
  // switched the feature off, so the answer is true. For nobody below there is no record to ask,
  // and the setting decides.
  EXPECT_TRUE(IsChallengeEnabledForUser("joe@example.test", nullptr));
  Spam({"SpamBypassNonUsers=1"});
  EXPECT_FALSE(IsChallengeEnabledForUser("nobody@example.test", nullptr));
  // Mode 4 asks the domain, and foreign.example has no record here, so OutgoingRules takes its
  // place: 0 applies the challenge and 1 does not.
  ASSERT_TRUE(SetConfigFromText(181, "4"));
  Spam({"OutgoingRules=0"});
  EXPECT_TRUE(IsChallengeEnabledForUser("x@foreign.example", nullptr));
  Spam({"OutgoingRules=1"});
  EXPECT_FALSE(IsChallengeEnabledForUser("x@foreign.example", nullptr));
  ASSERT_TRUE(SetConfigFromText(181, "2"));
  // In mode 2 the list in setting 414 decides. Its entries, separated by semicolons, are either a
  // full address or a bare domain that covers every address in it. The context checks further down
  // still run with this list.
  ASSERT_TRUE(SetConfigFromText(414, "boss@example.test;other.test"));
  EXPECT_TRUE(IsChallengeEnabledForUser("boss@example.test", nullptr));
  EXPECT_TRUE(IsChallengeEnabledForUser("anyone@other.test", nullptr));
  EXPECT_FALSE(IsChallengeEnabledForUser("joe@example.test", nullptr));

  // The recipients of a context: one, the current one, any.
  NewContext(kMessage, "<joe@example.test>;<x@other.test>;");
  EXPECT_FALSE(IsChallengeEnabledForRecipient(c.bytes.data(), nullptr, false, ""));
  c.Set(L::kCurrentRecipient, uint16_t(1));
  EXPECT_TRUE(IsChallengeEnabledForRecipient(c.bytes.data(), nullptr, false, ""));
  EXPECT_TRUE(IsChallengeEnabledForRecipient(c.bytes.data(), nullptr, false, "boss@example.test"));
  // With the third argument true one matching recipient is enough, whichever is current. The last
  // check has joe alone, so nothing matches.
  EXPECT_TRUE(IsChallengeEnabledForRecipient(c.bytes.data(), nullptr, true, ""));
  NewContext(kMessage, "<joe@example.test>;");
  EXPECT_FALSE(IsChallengeEnabledForRecipient(c.bytes.data(), nullptr, true, ""));
}

// Checks the form of codes and ids, that a seed replays them, and that the unseeded source does
// not repeat.
TEST_F(SpamChallenge, CodesAndFolderIdsFromTheRandomSource) {
  const std::regex form("[A-Z2-9]{4} [A-Z2-9]{4}");
  std::vector<std::string> first;
  for (int i = 0; i < 300; ++i) {
    const std::string code = GenerateChallengeCode();
    ASSERT_TRUE(std::regex_match(code, form)) << code;
    int digits = 0;
    for (char ch : code) {
      if (ch == ' ') continue;
      if (ch >= '0' && ch <= '9') {
        ++digits;
        EXPECT_NE(std::string("23456789").find(ch), std::string::npos) << code;
      } else {
        EXPECT_NE(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ").find(ch), std::string::npos) << code;
      }
    }
    // If the two digit positions were drawn independently they could coincide and leave a code
    // with one digit. Over 300 codes that would show up here.
    EXPECT_EQ(digits, 2) << code << ": two distinct positions";
    first.push_back(code);
  }
  // The replayed sequence gives the same codes again.
  SetChallengeRandomSeedForTest(7);
  for (const std::string& code : first) ASSERT_EQ(GenerateChallengeCode(), code);

  const std::string id = NewChallengeFolderId();
  // Must stop the test when it fails: on an id shorter than four characters the subtraction in the
  // next line would wrap around.
  ASSERT_GT(id.size(), 4u);
  EXPECT_TRUE(std::regex_match(id.substr(id.size() - 4), std::regex("[0-9]{4}"))) << id;

  // From the kernel's generator: calls in quick succession never repeat,
  // as codes and ids drawn from a generator reseeded from the clock would.
  SetChallengeRandomSourceForTest({});
  std::set<std::string> codes, suffixes;
  for (int i = 0; i < 200; ++i) {
    codes.insert(GenerateChallengeCode());
    const std::string fresh = NewChallengeFolderId();
    suffixes.insert(fresh.substr(fresh.size() - 4));
  }
  // The limits leave room for chance. Four digits allow 10000 suffixes, and 200 draws make 19900
  // pairs, so about two collisions are expected and some 198 distinct values. A generator that
  // restarts with the same seed would fall far below 150.
  EXPECT_GT(codes.size(), 195u);
  EXPECT_GT(suffixes.size(), 150u);
}

// How an id and a recipient become a folder: an id of 32 characters goes to the common challenge
// folder, a shorter one to the quarantine of the account, or to that of the domain when there is
// no such account.
TEST_F(SpamChallenge, QuarantineFolderForms) {
  const std::string id32(32, 'a');
  // Cleaning drops backslashes and turns ".." into "." once, so "a..b" becomes "a.b". An id is
  // judged after that: "...." becomes ".." and is refused, although the raw text is not a plain
  // parent reference. The recipient is checked too, since its domain becomes part of the path.
  const struct {
    std::string id, recipient, expected;  // expected "" = refused
  } cases[] = {
      {id32, "joe@example.test", dir.Sys("spam/") + "challenge\\" + id32 + "\\"},
      {"F1", "joe@example.test", JoeQuarantine("F1") + "\\"},
      {"F1", "jo@example.test", JoeQuarantine("F1") + "\\"},
      {"F1", "nobody@other.test", dir.Sys("mail/") + "other.test\\~spam\\~quarantine\\F1\\"},
      {"a..b", "joe@example.test", JoeQuarantine("a.b") + "\\"},
      {"a\\b", "joe@example.test", JoeQuarantine("ab") + "\\"},
      // Ids that could leave the folder after the cleaning.
      {"", "joe@example.test", ""},
      {"..", "joe@example.test", ""},
      {"....", "joe@example.test", ""},
      {"\\..\\..", "joe@example.test", ""},
      {"a/../../../etc", "joe@example.test", ""},
      {"../x", "joe@example.test", ""},
      {std::string("a\0b", 3), "joe@example.test", ""},
      {std::string(30, 'a') + "/.", "joe@example.test", ""},
      {"F1", "x@../../etc", ""},
      {"F1", "", ""},  // no recipient, no database
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.id + " " + t.recipient);
    // The old content shows that a refused call empties the output, so a caller that ignores the
    // result is not left with an earlier path.
    std::string path = "stale";
    EXPECT_EQ(GetQuarantineFolderPath(t.id, t.recipient, path), !t.expected.empty());
    EXPECT_EQ(path, t.expected);
  }
  // A refused id writes nothing.
  EXPECT_FALSE(QuarantineChallengedMessage(c.bytes.data(), "../../x", true, "ABCD EFGH", "joe@example.test",
                                           "sam@far.example"));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/x")));
  EXPECT_FALSE(fs::exists(dir.Lx("x")));

  // Without a recipient the database tells whose folder it is.
  RealBackEnd();
  // The entry ties F9 to ann, while the context is still addressed to joe. A path under ann
  // therefore proves that the owner came from the database.
  Seed("sam@far.example", "ann@example.test", "2", "F9");
  std::string path;
  ASSERT_TRUE(GetQuarantineFolderPath("F9", "", path));
  EXPECT_EQ(path, dir.Sys("mail/example.test/ann/~spam/~quarantine/F9\\"));
  std::string recipient, other;
  ASSERT_TRUE(GetChallengeFolderFromDatabase("F9", recipient, other));
  EXPECT_EQ(recipient + " " + other, "ann@example.test sam@far.example");
}

// The sender lists by mode and switches: list-only processing decides with
// the stored states and holds nothing.
TEST_F(SpamChallenge, SenderListsByModeAndSwitches) {
  RealBackEnd();
  // Each case starts as spam with action 1 and score 100. In per-recipient mode the decision goes
  // into the verdict and word flags and the message fields stay as they were. In whole-message
  // mode it is the reverse: authorised clears the spam mark and action, refused adds reason 0x2000
  // and the keyword score. A score of 10.00 counts as 1000, so 100 becomes 1100.
  const struct {
    const char* name;
    const char* state;   // stored for joe; "" none
    int separate;        // SpamChallengeSeparateUsers
    bool refused, authorised, bDelete;
    // Expected.
    uint8_t verdict;
    uint16_t words;
    bool spam, discard;
    uint16_t action, reasons, bypass;
    int32_t score;
  } cases[] = {
      {"authorised per recipient", "1", 1, true, true, false, rvGenuine, 0, true, false, 1, 0, 0, 100},
      {"authorised whole", "1", 0, true, true, false, 0, 0, false, false, 0, 0x200, 0x2, 100},
      {"authorised, switch off", "1", 0, true, false, false, 0, 0, true, false, 1, 0, 0, 100},
      {"refused 0 per recipient", "0", 1, true, true, false, rvSpam, 0x2000, true, false, 1, 0, 0, 100},
      {"refused 3 deleted", "3", 1, true, true, true, rvDrop, 0x2000, true, false, 1, 0, 0, 100},
      {"refused 4 whole", "4", 0, true, true, false, 0, 0, true, false, 1, 0x2000, 0, 1100},
      {"refused whole deleted", "0", 0, true, true, true, 0, 0, true, true, 3, 0x2000, 0, 1100},
      {"refused, switch off", "0", 0, false, true, false, 0, 0, true, false, 1, 0, 0, 100},
      {"pending", "2", 1, true, true, false, 0, 0, true, false, 1, 0, 0, 100},
      {"undecided", "9", 0, true, true, false, 0, 0, true, false, 1, 0, 0, 100},
      {"unknown", "", 1, true, true, false, 0, 0, true, false, 1, 0, 0, 100},
  };
  int n = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // The database keeps its entries through the loop, so each case needs a sender that no earlier
    // case has stored.
    const std::string sender = "s" + std::to_string(++n) + "@far.example";
    if (*t.state) Seed(sender, "joe@example.test", t.state);
    Spam({"SpamChallengeSeparateUsers=" + std::to_string(t.separate), std::string("SpamBDelete=") + (t.bDelete ? "1" : "0"),
          "BlockKeywordScore=10.00"});
    NewContext("From: " + sender + "\r\nSubject: x\r\n\r\nbody\r\n", "<joe@example.test>;");
    c.Set(L::kSpam, true);
    c.Set(L::kSpamAction, kSpamActionSpam);
    c.Set(L::kSpamScore, 100);
    // Starts as true so that the check below proves the call wrote false.
    bool challenged = true;
    EXPECT_TRUE(ProcessChallengeResponse(c.bytes.data(), true, t.refused, t.authorised, &challenged));
    EXPECT_FALSE(challenged);
    EXPECT_EQ(Verdict(0), t.verdict);
    EXPECT_EQ(WordFlags(0), t.words);
    EXPECT_EQ(c.Get(L::kSpam), t.spam);
    EXPECT_EQ(c.Get(L::kDiscard), t.discard);
    EXPECT_EQ(c.Get(L::kSpamAction), t.action);
    EXPECT_EQ(c.Get(L::kReasonBits), t.reasons);
    EXPECT_EQ(c.Get(L::kBypassBits), t.bypass);
    EXPECT_EQ(c.Get(L::kSpamScore), t.score);
  }
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/joe/~spam")));
  EXPECT_TRUE(mails.empty());
}

// Which account key a recipient is looked up under (the fake back end
// records each lookup).
TEST_F(SpamChallenge, RecipientResolution) {
  // An unknown user or an account in state 2 is replaced by the first address in the forward list.
  // Ann is put before joe so that the expected key differs from the account most other cases
  // resolve to.
  D forwarding;
  D::kUnknownAction.Set(platform::RecordSpan(forwarding.bytes), 1);
  D::kForwardAddress.Set(platform::RecordSpan(forwarding.bytes), "ann@example.test;joe@example.test");
  PutRecord("example.test", forwarding);
  D typed;
  D::kDomainType.Set(platform::RecordSpan(typed.bytes), 3);
  PutRecord("other.test", typed);
  AddAccount("away", "example.test", [](TUserSettings& u) { U::kState.Set(u.bytes, 2); });
  UseFakeBackEnd("");
  // Without this line a foreign recipient would keep the message out for being foreign. With it,
  // the last case really tests that an address without record or account is skipped.
  Spam({"SpamChallengeLocalDomains=1"});
  const struct {
    const char* recipient;
    const char* key;  // "" skipped
  } cases[] = {
      {"<JOE@example.test>", "joe@example.test"},
      {"<jo@example.test>", "joe@example.test"},      // the first alias
      {"<away@example.test>", "ann@example.test"},    // state 2 in a forwarding domain
      {"<nobody@example.test>", "ann@example.test"},  // unknown: the forward list
      {"<Who@other.test>", "who@other.test"},         // a type 3 domain takes it as it is
      {"<x@foreign.example>", ""},                    // no record, no account
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.recipient);
    // The log grows with each call, so it is removed first and what is read afterwards belongs to
    // this case alone.
    fs::remove(dir.Lx("db.log"));
    NewContext(kMessage, std::string(t.recipient) + ";");
    EXPECT_TRUE(Process(true));
    const std::vector<std::string> calls = BackEndCalls({"DBSenderChallenge"});
    if (!*t.key) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    // Pins the whole call: the connection text, the bare address taken from From, and the key in
    // lower case in both places where it is passed.
    EXPECT_EQ(calls[0], std::string("DBSenderChallenge\tspam\\antispam.db;;;;7;3\tsam@far.example\t") + t.key +
                            "\t256\t256\t" + t.key);
  }
  // Unknown user without a forward: the redirect list.
  D redirecting;
  // Replaces the forwarding record of the domain. This one leaves kUnknownAction unset, so the
  // replacement for the unknown user has to come from the redirect list.
  D::kRedirectAddress.Set(platform::RecordSpan(redirecting.bytes), "joe@example.test");
  PutRecord("example.test", redirecting);
  fs::remove(dir.Lx("db.log"));
  NewContext(kMessage, "<nobody@example.test>;");
  Process(true);
  const std::vector<std::string> calls = BackEndCalls({"DBSenderChallenge"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\tjoe@example.test\t256"), std::string::npos) << calls[0];
}

// Counts database lookups to see which recipients are considered at all; the fake back end stores
// no entries, so no stored state gets in the way.
TEST_F(SpamChallenge, LocalityModeAndOncePerKeySettings) {
  UseFakeBackEnd("");
  // Returns the number of lookups one message causes, starting from an empty log and a new
  // context.
  auto lookups = [&](const std::string& recipients, bool listsOnly) {
    fs::remove(dir.Lx("db.log"));
    NewContext(kMessage, recipients);
    ProcessChallengeResponse(c.bytes.data(), listsOnly, true, true);
    return BackEndCalls({"DBSenderChallenge"}).size();
  };
  // A recipient outside the local domains keeps the message out, unless
  // SpamChallengeLocalDomains is set; whole-message mode takes the first.
  EXPECT_EQ(lookups("<joe@example.test>;<x@foreign.example>;", true), 0u);
  Spam({"SpamChallengeLocalDomains=1"});
  EXPECT_EQ(lookups("<joe@example.test>;<ann@example.test>;", true), 2u);
  Spam({"SpamChallengeLocalDomains=1", "SpamChallengeSeparateUsers=0"});
  EXPECT_EQ(lookups("<joe@example.test>;<ann@example.test>;", true), 1u);
  // Above 1: recipients in the sender's own domain are skipped when the
  // sender's account is loaded.
  Spam({"SpamChallengeLocalDomains=2"});
  NewContext(kMessage, "<joe@example.test>;<x@other.test>;");
  // Has to come after NewContext, which sets the sender back to sam. The From line still says
  // far.example, so it is the domain of the envelope sender that is compared with joe's.
  c.Set(L::kSender, std::string("<boss@example.test>"));
  c.Set(L::kSenderAccountLoaded, true);
  fs::remove(dir.Lx("db.log"));
  Process(true);
  const auto calls = BackEndCalls({"DBSenderChallenge"});
  EXPECT_EQ(calls.size(), 0u) << "other.test has no account to resolve, joe is in the sender's domain";

  // Setting 181 bit 0: only recipients challenge-response is enabled for,
  // and only when challenging (list-only lookups are not narrowed).
  Spam({});
  // 9 is 1 + 8. Mode 8 goes by the account alone, so quiet is not enabled and joe is: one lookup
  // when challenging, two when just the lists are applied.
  ASSERT_TRUE(SetConfigFromText(181, "9"));  // bit 0, mode 8
  AddAccount("quiet", "example.test", [](TUserSettings& u) { U::kChallengeOff.Set(u.bytes, true); });
  EXPECT_EQ(lookups("<quiet@example.test>;<joe@example.test>;", false), 1u);
  EXPECT_EQ(lookups("<quiet@example.test>;<joe@example.test>;", true), 2u);
}

// A sender authorised for one recipient and unknown to another, in
// per-recipient mode: verdict 3 and a challenge with its files, its entry
// and (with SpamChallengeManual off) the mail; then the same sender again
// while pending.
TEST_F(SpamChallenge, HoldsAndRegistersPerRecipient) {
  RealBackEnd();
  Spam({"SpamChallengeManual=0"});
  // Joe's entry authorises sam and ann has none, so one message must lead to two different
  // outcomes.
  Seed("sam@far.example", "joe@example.test", "1");
  NewContext(kMessage, "<joe@example.test>;<ann@example.test>;");
  c.Set(L::kSpam, true);
  c.Set(L::kSpamAction, kSpamActionSpam);
  bool challenged = false;
  EXPECT_TRUE(Process(false, &challenged));
  EXPECT_TRUE(challenged);
  EXPECT_EQ(Verdict(0), rvGenuine);
  EXPECT_EQ(Verdict(1), rvHeld);
  // The action describes the message as a whole and changes as soon as one recipient is held. The
  // discard flag must stay off, or joe would lose his copy too.
  EXPECT_EQ(c.Get(L::kSpamAction), kSpamActionHeld);
  EXPECT_FALSE(c.Get(L::kDiscard));

  std::string folder;
  // The folder id is taken from the database, so the checks that follow also prove that the
  // registered id is the one the files were stored under.
  ASSERT_EQ(StateOf("sam@far.example", "ann@example.test", &folder), "2");
  const std::string base = dir.Sys("mail/example.test/ann/~spam/~quarantine/") + folder;
  const std::vector<std::string> files = FilesIn(base);
  // The message itself as .tmp, its envelope as .dat under the same name, and challenge.dat for
  // the challenge.
  ASSERT_EQ(files.size(), 3u) << testsupport::Joined(files);
  EXPECT_EQ(files[2], "challenge.dat");
  const std::string stem = files[0].substr(0, files[0].size() - 4);
  EXPECT_EQ(files[1], stem + ".tmp");
  EXPECT_EQ(testsupport::ReadWholeFile(deliverytest::LinuxForm(base + "/" + stem + ".tmp")), kMessage);
  // The envelope lists ann alone. Joe's copy is delivered normally, and naming him here would give
  // him the message a second time on release.
  EXPECT_EQ(testsupport::ReadWholeFile(deliverytest::LinuxForm(base + "/" + stem + ".dat")),
            "sam@far.example\r\n<ann@example.test>;\r\n1\r\n");
  // challenge.dat read by Python's struct: four length-prefixed fields.
  const std::string fields = deliverytest::RunPython(
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "assert len(b)==1024\n"
      "for i in range(4):\n"
      "  n,=struct.unpack_from('B',b,i*256)\n"
      "  assert b[i*256+1+n:(i+1)*256]==bytes(255-n)\n"
      "  print(b[i*256+1:i*256+1+n].decode())\n",
      {deliverytest::LinuxForm(base + "/challenge.dat")});
  std::string code;
  {
    // The script prints one field per line, so the three line breaks mark the ends of sender,
    // recipient and code. The code is random and is checked by its form, the others by value.
    const size_t a = fields.find('\n'), b = fields.find('\n', a + 1), cc = fields.find('\n', b + 1);
    code = fields.substr(b + 1, cc - b - 1);
    EXPECT_EQ(fields.substr(0, b + 1), "sam@far.example\nann@example.test\n");
    EXPECT_EQ(fields.substr(cc + 1), "192.0.2.7\n");
  }
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z2-9]{4} [A-Z2-9]{4}"))) << code;
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, "sam@far.example");
  EXPECT_EQ(queueFlags[0], 1);
  EXPECT_NE(mails[0].content.find("?folder=" + folder), std::string::npos) << mails[0].content;

  // Again while pending: the same folder, no new challenge.dat, no mail.
  const std::string before = testsupport::ReadWholeFile(deliverytest::LinuxForm(base + "/challenge.dat"));
  NewContext(kMessage, "<ann@example.test>;");
  challenged = false;
  EXPECT_TRUE(Process(false, &challenged));
  EXPECT_TRUE(challenged);
  // The second message adds its own .dat and .tmp to the three files already there.
  EXPECT_EQ(FilesIn(base).size(), 5u);
  EXPECT_EQ(testsupport::ReadWholeFile(deliverytest::LinuxForm(base + "/challenge.dat")), before);
  EXPECT_EQ(mails.size(), 1u) << "SpamChallengeSendOnce";
  // SendOnce is on by default, which is why the pending sender got no second mail above. With it
  // off, every held message sends one again.
  Spam({"SpamChallengeManual=0", "SpamChallengeSendOnce=0"});
  NewContext(kMessage, "<ann@example.test>;");
  Process(false);
  EXPECT_EQ(mails.size(), 2u);
}

// The same hold in whole-message mode, then two addresses that lead to one account.
TEST_F(SpamChallenge, WholeMessageHoldAndOncePerKey) {
  RealBackEnd();
  Spam({"SpamChallengeSeparateUsers=0"});
  bool challenged = false;
  // In this mode nobody receives the message now, so the call returns false and sets the discard
  // flag; the quarantine copy is what remains.
  EXPECT_FALSE(Process(false, &challenged)) << "held in whole-message mode";
  EXPECT_TRUE(challenged);
  EXPECT_TRUE(c.Get(L::kDiscard));
  EXPECT_EQ(c.Get(L::kSpamAction), kSpamActionHeld);
  std::string folder;
  ASSERT_EQ(StateOf("sam@far.example", "joe@example.test", &folder), "2");
  std::vector<std::string> files = FilesIn(JoeQuarantine(folder));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(testsupport::ReadWholeFile(deliverytest::LinuxForm(JoeQuarantine(folder) + "/" + files[0])),
            "sam@far.example\r\n<joe@example.test>;\r\n1\r\n");
  EXPECT_TRUE(mails.empty()) << "SpamChallengeManual is on by default";

  // Two recipients with one key (joe and his second alias): setting 194
  // stores the message once.
  for (const char* once : {"1", "0"}) {
    SCOPED_TRACE(once);
    // The entry for joe is still pending from the first part, so both passes store into the same
    // folder.
    ASSERT_TRUE(SetConfigFromText(194, once));
    Spam({"SpamChallengeSeparateUsers=1"});
    NewContext(kMessage, "<joe@example.test>;<jo@example.test>;");
    EXPECT_TRUE(Process(false));
    // Both recipients are held in either pass. Setting 194 changes how many copies are written and
    // not the verdicts.
    EXPECT_EQ(Verdict(0), rvHeld);
    EXPECT_EQ(Verdict(1), rvHeld);
    const size_t before = files.size();
    const size_t now = FilesIn(JoeQuarantine(folder)).size();
    // Each stored copy is two files. The folder goes from 3 to 5 files in the first pass and from
    // 5 to 9 in the second.
    EXPECT_EQ(now - before, std::string(once) == "1" ? 2u : 4u);
    // Becomes the starting count of the next pass; without it the second difference would include
    // the files of the first.
    files = FilesIn(JoeQuarantine(folder));
  }
}

// The challenge mail read by Python's email package: the built-in texts
// with the variables, or challenge.txt (HTML when it holds tags).
TEST_F(SpamChallenge, ChallengeMailTexts) {
  // The two sender settings serve different places: SpamChallengeEmailFrom is the envelope sender,
  // while SpamChallengeMailFrom, with its display name, becomes the From header.
  Spam({"SpamChallengeManual=0", "SpamChallengeURL=https://web.example.test/cr",
        "SpamChallengeEmailFrom=robot@example.test", "SpamChallengeMailFrom=Gatekeeper <robot@example.test>"});
  ASSERT_TRUE(SendChallengeMessage(c.bytes.data(), "sam@far.example", "F1234"));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sender, "robot@example.test");
  const char* reader =
      "import email,sys\n"
      "from email import policy\n"
      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=policy.default)\n"
      "print(m['From']);print(m['To']);print(m['Subject']);print(m.get_content_type());"
      "print(m.get_param('charset'))\n"
      "sys.stdout.write(m.get_payload(decode=True).decode())\n";
  dir.Put("mail1.eml", mails[0].content);
  // The configured URL has no slash at the end, so the expected link also shows that one is put in
  // before the query.
  const std::string link = "https://web.example.test/cr/?folder=F1234";
  const std::string out = deliverytest::RunPython(reader, {dir.Lx("mail1.eml")});
  const std::string head = "Gatekeeper <robot@example.test>\nsam@far.example\n"
                           "[Challenge Response] Confirm your email by visiting " + link + "\ntext/plain\nutf-8\n";
  // Stops the test on a mismatch, because the next line would throw if the output were shorter
  // than the expected head.
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  const std::string body = out.substr(head.size());
  EXPECT_NE(body.find("\r\n\r\n" + link + "\r\n\r\n"), std::string::npos) << body;
  // The subject of the held message appears decoded, not as the encoded word it arrived as, and
  // the server name is the domain of the recipient.
  EXPECT_NE(body.find("Subject: Grüße from far"), std::string::npos) << body;
  EXPECT_NE(body.find("has been just received by example.test mailserver."), std::string::npos) << body;
  // A placeholder left in the body would mean that the text and the values filled into it no
  // longer match in number.
  EXPECT_EQ(body.find("%s"), std::string::npos);

  // The first line of the template becomes the subject and the rest the body, and the link
  // replaces %s in both. The spaces around the HTML are there to show that they are trimmed, and
  // the tags switch the content type to text/html.
  dir.Put("spam/challenge.txt", "Please confirm %s\r\n\r\n  <html><p>Visit <a href=\"%s\">here</a></p></html>  \r\n\r\n");
  ASSERT_TRUE(SendChallengeMessage(c.bytes.data(), "sam@far.example", "F1234"));
  ASSERT_EQ(mails.size(), 2u);
  dir.Put("mail2.eml", mails[1].content);
  const std::string html = deliverytest::RunPython(reader, {dir.Lx("mail2.eml")});
  EXPECT_EQ(html, "Gatekeeper <robot@example.test>\nsam@far.example\nPlease confirm " + link +
                      "\ntext/html\nutf-8\n<html><p>Visit <a href=\"" + link + "\">here</a></p></html>\r\n\r\n");

  Spam({});
  EXPECT_FALSE(SendChallengeMessage(c.bytes.data(), "sam@far.example", "F1234"));
  EXPECT_EQ(mails.size(), 2u) << "SpamChallengeManual on";
}

// With neither From nor an envelope sender the entry is stored under "blank:" and the peer
// address. Manual mode is off, so the missing mail is due to the lack of an address and not to the
// setting.
TEST_F(SpamChallenge, BlankSenderIsHeldWithoutMail) {
  RealBackEnd();
  Spam({"SpamChallengeManual=0"});
  NewContext("Subject: none\r\n\r\nbody\r\n", "<joe@example.test>;");
  c.Set(L::kSender, std::string("<>"));
  bool challenged = false;
  EXPECT_TRUE(Process(false, &challenged));
  EXPECT_TRUE(challenged);
  EXPECT_EQ(StateOf("blank:192.0.2.7", "joe@example.test"), "2");
  EXPECT_TRUE(mails.empty());
}

// The challenge goes to the one address parsed from From (the envelope
// sender when there is no From). A sender text that holds a list, a group,
// a line break or a zero byte gets no challenge mail at all: the message
// is held under the "blank:" placeholder, as one without any sender is.
TEST_F(SpamChallenge, ChallengeGoesToOneAddressOrNone) {
  RealBackEnd();
  // The refused cases all share one "blank:" entry. With SendOnce on, that pending entry alone
  // would stop the mail after the first of them, and the cases would prove nothing.
  Spam({"SpamChallengeManual=0", "SpamChallengeSendOnce=0"});
  struct TCase {
    std::string from;  // the From line, or "" for none
    const char* envelope;
    const char* to;  // "" when no challenge may go out
  };
  // Several texts hide the harmful character in an encoded word: =3B decodes to a semicolon,
  // =0D=0A to a line break and =00 to a zero byte, so the check has to look at the decoded text.
  // The later rows are the counterpart: a comma in a quoted or encoded display name, or a comment
  // after the address, still leaves one address.
  const TCase cases[] = {
      {"From: a@x.test;b@y.test", "<sam@far.example>", ""},
      {"From: =?utf-8?Q?a@x.test=3Bb@y.test?=", "<sam@far.example>", ""},
      {"From: Sam <a@x.test;b@y.test>", "<sam@far.example>", ""},
      {"From: a@x.test, Sam <b@y.test>", "<sam@far.example>", ""},
      {"From: group: a@x.test, b@y.test;", "<sam@far.example>", ""},
      {"From: =?utf-8?Q?a@x.test=0D=0A[Everyone]=0D=0Av@x.test?=", "<sam@far.example>", ""},
      {"From: =?utf-8?Q?a@x.test=00b@y.test?=", "<sam@far.example>", ""},
      {"", "<a;b@x.test>", ""},
      {"From: \"Sam, Jr.\" <sam.jr@far.example>", "<sam@far.example>", "sam.jr@far.example"},
      {"From: =?utf-8?Q?M=C3=BCller,_Hans?= <hans@far.example>", "<sam@far.example>", "hans@far.example"},
      {"From: pat@far.example (Pat)", "<sam@far.example>", "pat@far.example"},
      {"", "<sam@far.example>", "sam@far.example"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.from + " " + t.envelope);
    NewContext((t.from.empty() ? "" : t.from + "\r\n") + "Subject: Hi\r\n\r\nbody\r\n", "<joe@example.test>;");
    c.Set(L::kSender, std::string(t.envelope));
    mails.clear();
    bool challenged = false;
    EXPECT_TRUE(Process(false, &challenged));
    EXPECT_TRUE(challenged) << "held either way";
    EXPECT_EQ(Verdict(0), rvHeld);
    if (*t.to) {
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(mails[0].recipients, t.to);
      // Matches the complete header line, so an extra address or display name in To would fail.
      EXPECT_NE(mails[0].content.find("\r\nTo: " + std::string(t.to) + "\r\n"), std::string::npos)
          << mails[0].content;
      // The entry is stored under the address the mail went to, so a later lookup for that sender
      // finds it.
      EXPECT_EQ(StateOf(t.to, "joe@example.test"), "2");
    } else {
      EXPECT_TRUE(mails.empty()) << mails[0].recipients;
      EXPECT_EQ(StateOf("blank:192.0.2.7", "joe@example.test"), "2");
    }
  }
}

// Without the back end, or when the registration fails, nothing is held:
// no folder, no mail, the action as it was; the address book still
// decides. A failing lookup ends the processing.
TEST_F(SpamChallenge, NothingHeldWithoutARegistration) {
  // Static because the lambda below captures nothing and reads it directly; the test changes the
  // answer of the address book through it.
  static bool inBook = false;
  SetChallengeResponseDoublesForTest(
      {nullptr, nullptr, [](const std::string&, const std::string&, bool) { return inBook; }});
  Spam({"SpamChallengeManual=0", "SpamChallengeSeparateUsers=0", "SpamBypassGroupware=1"});
  // Runs one message and expects it to come out unchanged. The quarantine folder may exist as long
  // as it is empty, since a file in it would be a copy that no database entry points to.
  auto check = [&](const char* name) {
    SCOPED_TRACE(name);
    NewContext(kMessage, "<joe@example.test>;");
    c.Set(L::kSpam, true);
    c.Set(L::kSpamAction, kSpamActionSpam);
    bool challenged = false;
    EXPECT_TRUE(Process(false, &challenged));
    EXPECT_FALSE(challenged);
    EXPECT_EQ(c.Get(L::kSpamAction), kSpamActionSpam);
    EXPECT_FALSE(c.Get(L::kDiscard));
    EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/joe/~spam/~quarantine")) &&
                 !fs::is_empty(dir.Lx("mail/example.test/joe/~spam/~quarantine")));
    EXPECT_TRUE(mails.empty());
  };
  platform::SetLibraryMissingForTest("db.dll", true);
  check("no back end");
  // The address book is asked even though the database library is missing: the spam mark is
  // removed and the bypass reason 0x100 recorded.
  inBook = true;
  NewContext(kMessage, "<joe@example.test>;");
  c.Set(L::kSpam, true);
  EXPECT_TRUE(Process(false));
  EXPECT_FALSE(c.Get(L::kSpam));
  EXPECT_EQ(c.Get(L::kBypassBits), 0x100);
  inBook = false;
  platform::SetLibraryMissingForTest("db.dll", false);

  UseFakeBackEnd("");
  setenv("TOLVANE_FAKEDB_RESULT_DBAddSenderChallenge", "0", 1);
  check("registration fails");
  // Shows that a registration was tried and refused. Otherwise the check above would also pass if
  // the code had never got that far.
  EXPECT_EQ(BackEndCalls({"DBAddSenderChallenge"}).size(), 1u);

  setenv("TOLVANE_FAKEDB_RESULT_DBSenderChallenge", "-1", 1);
  // Per-recipient mode with two recipients makes the stop visible: ann would need a second lookup,
  // and neither recipient gets a verdict.
  Spam({"SpamChallengeSeparateUsers=1"});
  NewContext(kMessage, "<joe@example.test>;<ann@example.test>;");
  fs::remove(dir.Lx("db.log"));
  EXPECT_TRUE(Process(false));
  EXPECT_EQ(BackEndCalls({"DBSenderChallenge"}).size(), 1u) << "a failed lookup stops everything";
  EXPECT_EQ(Verdict(0), 0);
  EXPECT_EQ(Verdict(1), 0);
  SetChallengeResponseDoublesForTest({});
}

// A pending entry whose stored folder id would leave the quarantine folder
// holds nothing: the message would have no copy.
TEST_F(SpamChallenge, StoredFolderIdOutsideTheQuarantineHoldsNothing) {
  RealBackEnd();
  Spam({"SpamChallengeSeparateUsers=0"});
  // One pass of ".." to "." makes this "../../../../../x".
  Seed("sam@far.example", "joe@example.test", "2", "..../..../..../..../..../x");
  bool challenged = false;
  EXPECT_TRUE(Process(false, &challenged));
  // Since no copy could be stored, the message must go on as normal: it is neither reported as
  // challenged nor discarded, and its action is untouched.
  EXPECT_FALSE(challenged);
  EXPECT_FALSE(c.Get(L::kDiscard));
  EXPECT_EQ(c.Get(L::kSpamAction), 0);
  EXPECT_FALSE(fs::exists(dir.Lx("x")));
}

TEST_F(SpamChallenge, AddressBookTrustRule) {
  static int asked = 0;
  // Counts the questions and says yes only for the resolved account, the bare sender address and
  // the per-recipient flag together, so a wrong argument shows up as a held message.
  SetChallengeResponseDoublesForTest({nullptr, nullptr, [](const std::string& r, const std::string& s, bool per) {
                                        ++asked;
                                        return r == "joe@example.test" && s == "sam@far.example" && per;
                                      }});
  RealBackEnd();
  // With SpamSkipBypassLocalUntrusted on, a local sender that has not authenticated is not looked
  // up at all, since a local address in From proves nothing by itself. A foreign sender or an
  // authenticated one is. The count tells "not asked" apart from "asked and not found", which end
  // in the same verdict.
  const struct {
    const char* name;
    std::vector<std::string> spam;
    bool senderLocal, authenticated;
    int asked;
    uint8_t verdict;
  } cases[] = {
      {"test off", {"SpamBypassGroupware=0"}, false, false, 0, rvHeld},
      {"trusted: foreign sender", {"SpamBypassGroupware=1", "SpamSkipBypassLocalUntrusted=1"}, false, false, 1,
       rvGenuine},
      {"untrusted local sender", {"SpamBypassGroupware=1", "SpamSkipBypassLocalUntrusted=1"}, true, false, 0,
       rvHeld},
      {"authenticated local sender", {"SpamBypassGroupware=1", "SpamSkipBypassLocalUntrusted=1"}, true, true, 1,
       rvGenuine},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    asked = 0;
    Spam(t.spam);
    NewContext("From: sam@far.example\r\n\r\nx\r\n", "<joe@example.test>;");
    c.Set(L::kSenderDomainLocal, t.senderLocal);
    c.Set(L::kAuthenticated, t.authenticated);
    Process(false);
    EXPECT_EQ(asked, t.asked);
    EXPECT_EQ(Verdict(0), t.verdict);
    // Start each case without the pending entry.
    ASSERT_TRUE(CallDBChallengeDeleteEmail("spam\\antispam.db;;;;7;3", "sam@far.example", "joe@example.test"));
  }
  SetChallengeResponseDoublesForTest({});
}

// Renames and deletions keep the database in step (old address first).
TEST_F(SpamChallenge, AccountAndDomainChangesReachTheDatabase) {
  RealBackEnd();
  // Three entries with different recipients, so that each change below can be seen to touch its
  // own entry and leave the others.
  Seed("a@far.example", "joe@example.test", "1");
  Seed("b@far.example", "ann@example.test", "0");
  Seed("c@far.example", "x@other.test", "1");
  const TNeighbourHooks& hooks = NeighbourHooks();
  // With the setting off the hooks report false, and joe's entry has to survive unchanged for the
  // rename that follows.
  ASSERT_TRUE(SetConfigFromText(253, "0"));
  EXPECT_FALSE(hooks.UpdateUserChallengeData("joe@example.test", "joseph@example.test", 0));
  EXPECT_FALSE(hooks.DeleteDomainChallengeData("other.test"));
  EXPECT_EQ(StateOf("a@far.example", "joe@example.test"), "1");
  ASSERT_TRUE(SetConfigFromText(253, "1"));
  // A rename moves the entry with its state: the old address has none afterwards and the new one
  // is still authorised. The deletion further down passes an empty new address and 1 as the last
  // argument.
  EXPECT_TRUE(hooks.UpdateUserChallengeData("joe@example.test", "joseph@example.test", 0));
  EXPECT_EQ(StateOf("a@far.example", "joe@example.test"), "none");
  EXPECT_EQ(StateOf("a@far.example", "joseph@example.test"), "1");
  EXPECT_TRUE(hooks.UpdateUserChallengeData("ann@example.test", "", 1));
  EXPECT_EQ(StateOf("b@far.example", "ann@example.test"), "none");
  EXPECT_TRUE(hooks.DeleteDomainChallengeData("other.test"));
  EXPECT_EQ(StateOf("c@far.example", "x@other.test"), "none");
  // Deleting other.test must not reach into example.test, so the entry renamed earlier is still
  // there.
  EXPECT_EQ(StateOf("a@far.example", "joseph@example.test"), "1");
}

}  // namespace spam_challenge_response_test
