// Instant messages and header lines: the recipient and "?online", the last
// presence of accounts on a real installation, the stanza (exact bytes and
// as Python's xml.etree reads it), the hand-off to a fake IM host, the
// header routines on SIP texts (tables, bad input, long input) and the
// probe commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include "DomainTestSupport.h"
#include "core/AccountUnit.h"
#include "core/IMUnit.h"
#include "core/PipeUnit.h"
#include "platform/Clock.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"
#include "support/ToolSupport.h"

namespace {

using domaintest::DomainStoreTest;
using testsupport::FakeService;
using testsupport::RunBuiltTool;
using testsupport::ToolResult;
using U = TUserSettings::User;
using Strings = std::vector<std::string>;

// 2026-12-14 19:05:07 UTC.
constexpr int64_t kStampSeconds = 1797275107;
// The instant of kStampSeconds as a delay child writes it: no dashes in the date, colons in the
// time, no zone suffix. 1797275107 leaves 68707 seconds after whole days, which is 19 h 5 min 7 s
// in UTC.
constexpr const char* kStampText = "20261214T19:05:07";

// ---- Tables and the recipient

TEST(IMTexts, TablesHoldTheirEntriesAtTheIndexesCallersUse) {
  EXPECT_EQ(kCallDialerDisplayName, "\"Call Dialer\"");
  // The table is checked from its end, so a text appended after the empty status would fail here.
  EXPECT_EQ(kSIPCallStatuses.back(), "") << "index 6 is an empty status";
  EXPECT_EQ(kVCardAddressTypes.front(), "");
  EXPECT_EQ(kVCardTelephoneTypes[14], "SECR");
  EXPECT_EQ(kVCardEmailTypes[2], "AppleLink");
  EXPECT_EQ(kVCalendarParticipationStates[10], "OUT-OF-OFFICE");
  EXPECT_EQ(kVCalendarAlarmActions[3], "PROCEDURE");
  char text[80];
  // The entry is a printf format taking the old nickname, then the new one. The copy into a
  // std::string gives snprintf a terminated format, and the temporary lives until the call is
  // over.
  std::snprintf(text, sizeof text, std::string(kIMRoomTexts[2]).c_str(), "ann", "anna");
  EXPECT_STREQ(text, "ann has changed nickname to anna");
}

TEST(IMRecipient, SchemeQueryAndBareAddress) {
  EXPECT_TRUE(ContainsXmppScheme("xmpp:john@a.test"));
  // The scheme counts wherever it stands in the text, even in the middle of a word, so a display
  // name in front of it doesn't hide it.
  EXPECT_TRUE(ContainsXmppScheme("Name <prefix-xmpp:john@a.test>"));
  EXPECT_FALSE(ContainsXmppScheme("XMPP:john@a.test")) << "case-sensitive";
  // The colon belongs to the scheme; the bare word is not enough.
  EXPECT_FALSE(ContainsXmppScheme("xmpp"));
  EXPECT_FALSE(ContainsXmppScheme(""));

  // The address is taken out of angle brackets, loses the scheme and is cut at "?". Only the first
  // item of the query, up to ";", is compared with "online": "?online;x=1" sets the flag,
  // "?message;online" does not.
  struct Case {
    const char* to;
    const char* target;
    bool online;
  } cases[] = {
      {"John <john@a.test>", "john@a.test", false},
      {"xmpp:john@a.test", "john@a.test", false},
      {"xmpp:john@a.test?online", "john@a.test", true},
      {"John <xmpp:john@a.test?online;x=1>", "john@a.test", true},
      {"xmpp:john@a.test?Online", "john@a.test", false},  // exactly "online"
      {"xmpp:john@a.test?message;online", "john@a.test", false},
      {"xmpp:john@a.test?onlinex", "john@a.test", false},
      {"xmpp:john@a.test?", "john@a.test", false},
      {"xmpp:", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails in
    // both the true and the false cases.
    bool online = !c.online;
    EXPECT_EQ(IMMessageTarget(c.to, online), c.target);
    EXPECT_EQ(online, c.online);
  }
}

// ---- The stanza

struct StanzaCase {
  // Label for the failure trace; it has no influence on the stanza.
  const char* what;
  // In the order of the builder's arguments, except that the fixed recipient comes after from. An
  // empty element means "message", and an empty type or subject is left out.
  std::string from, subject, body, type, extra, element;
  // Name and value pairs, written in the order given after from, to and type.
  TIMMessageAttributes attributes;
  // Asks for the delay child, which is written only when the body is not empty.
  bool offline;
  // The expected bytes; an empty string means that the builder refuses to build anything.
  std::string stanza;
};

// Children come in a fixed order: nick, subject, body, delay, extra XML. A repeated attribute
// keeps its first position and takes the new value: type starts as "chat", the pair {"type",
// "normal"} changes it, and it still stands before id. Extra XML is not escaped, so its "&" stays
// as it is, while the same character in a subject becomes "&amp;".
const StanzaCase kStanzaCases[] = {
    {"plain, online", "mary@a.test", "", "Hi", "chat", "", "", {}, false,
     R"(<message from="mary@a.test" to="john@a.test" type="chat"><body>Hi</body></message>)"},
    {"nick without quotes (its blank kept), subject, escaped texts, offline delay child",
     "\"Mary Smith\" <mary@a.test>", "a<b & \"c\"", "x > 'y'", "", "", "", {}, true,
     R"(<message from="mary@a.test" to="john@a.test"><nick xmlns="http://jabber.org/protocol/nick">Mary Smith </nick>)"
     R"(<subject>a&lt;b &amp; &quot;c&quot;</subject><body>x &gt; &apos;y&apos;</body>)"
     R"(<x from="mary@a.test" stamp="20261214T19:05:07" xmlns="jabber:x:delay"/></message>)"},
    {"no delay child without a body; empty body written empty", "mary@a.test", "", "", "", "", "", {}, true,
     R"(<message from="mary@a.test" to="john@a.test"><body/></message>)"},
    {"a leading < gives no nick", "<mary@a.test>", "", "b", "", "", "", {}, false,
     R"(<message from="mary@a.test" to="john@a.test"><body>b</body></message>)"},
    {"element, extra attributes (bad names and empty values left out, a repeat replaces), extra XML raw last",
     "mary@a.test", "", "b", "chat", "<thread>t&1</thread>", "iq",
     {{"id", "7"}, {"xml:lang", "en"}, {"bad name", "x"}, {"", "y"}, {"empty", ""}, {"type", "normal"},
      {"q", "\"<&>"}},
     true,
     R"(<iq from="mary@a.test" to="john@a.test" type="normal" id="7" xml:lang="en" q="&quot;&lt;&amp;&gt;">)"
     R"(<body>b</body><x from="mary@a.test" stamp="20261214T19:05:07" xmlns="jabber:x:delay"/>)"
     R"(<thread>t&1</thread></iq>)"},
    {"8-bit text becomes UTF-8", "mary@a.test", "", "caf\xE9", "", "", "", {}, false,
     "<message from=\"mary@a.test\" to=\"john@a.test\"><body>caf\xC3\xA9</body></message>"},
    {"an element name that is no XML name: nothing", "mary@a.test", "", "b", "", "", "a b", {}, false, ""},
    {"", "mary@a.test", "", "b", "", "", "<x>", {}, false, ""},
};

TEST(IMStanza, ExactBytes) {
  for (const StanzaCase& c : kStanzaCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildInstantMessageStanza(c.from, "john@a.test", c.subject, c.body, c.type, c.extra, c.element,
                                        c.attributes, c.offline, kStampSeconds),
              c.stanza);
  }
}

// Prints each element of the file's XML as "tag<TAB>k=v,...<TAB>text"
// (namespaces in braces, as xml.etree names them).
constexpr const char kReadStanzaScript[] = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(open(sys.argv[1], 'rb').read())
out = []
for e in root.iter():
    attrs = ','.join(k + '=' + v for k, v in sorted(e.attrib.items()))
    out.append(e.tag + '\t' + attrs + '\t' + (e.text or ''))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Complements the byte comparison: a real XML parser must accept the stanza and give back the
// texts that went in, so the escaping has to be right and not merely as expected.
TEST(IMStanza, PythonReadsTheTextsBack) {
  testsupport::TempDir tmp("tolvane-stanza");
  tmp.Put("read.py", kReadStanzaScript);
  // Each text carries characters that would break the XML if left raw. The "</body>" in the body
  // would close its element early, and the quote in id would end the attribute. The bytes E4 and
  // E9 are 8-bit letters that must arrive as UTF-8.
  const std::string stanza = BuildInstantMessageStanza(
      "\"M\xE4ry\" <mary@a.test>", "john@a.test", "S & <T>", "caf\xE9 \"1\" 'q' </body>", "chat",
      "<thread>t1</thread>", "", {{"id", "a\"b<c>&d"}}, true, kStampSeconds);
  tmp.Put("stanza.xml", stanza);
  std::string output;
  // A stanza that isn't well-formed makes the script end with an error, so the test stops here and
  // shows the stanza instead of comparing useless output.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", tmp.Lx("read.py"), tmp.Lx("stanza.xml")}, output), 0)
      << output << "\n" << stanza;
  // The script sorts attributes, so id stands before to here although the stanza has it last. A
  // namespace shows up in the tag and not among the attributes, and an element without text ends
  // in a bare tab.
  EXPECT_EQ(output, "message\tfrom=mary@a.test,id=a\"b<c>&d,to=john@a.test,type=chat\t\n"
                    "{http://jabber.org/protocol/nick}nick\t\tM\xC3\xA4ry \n"
                    "subject\t\tS & <T>\n"
                    "body\t\tcaf\xC3\xA9 \"1\" 'q' </body>\n"
                    "{jabber:x:delay}x\tfrom=mary@a.test,stamp=" +
                        std::string(kStampText) + "\t\n"
                        "thread\t\tt1\n");
}

// ---- Presence and the hand-off, on an installation with a fake IM host

class IMTest : public DomainStoreTest {
protected:
  // The base class goes first because it provides dir. Account state is cleared before the
  // installation is set up, so nothing from an earlier test answers for the new accounts.
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    Install({"a.test"});
    // FakeService gets the same directory, which is how client and fake host meet. The last
    // argument overwrites the value of the previous test, whose directory was another one.
    setenv("TOLVANE_RUNDIR", run_.path().c_str(), 1);
    for (const char* name : {"john", "mary"}) {
      TUserSettings user = accounttest::User(name);
      // The path ends in a backslash because file names are appended to it directly. It leads to
      // the folder mail/a.test/<name> that SetPresence writes to.
      U::kMailboxPath.Set(user.bytes, std::string("a.test\\") + name + "\\");
      int32_t index = -1;
      // A fatal failure here makes gtest skip the test body, so no test runs with an account
      // missing.
      ASSERT_TRUE(SaveAccount("a.test", user.bytes, index));
    }
  }
  void TearDown() override {
    // One test sets a timeout of 200; going back to 0 here keeps it from reaching the next test,
    // even when that one failed halfway.
    SetServicePipeTimeoutForTest(0);
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }
  void SetPresence(const std::string& user, const std::string& content) {
    // Written with forward slashes on the disk, while the code under test reports the same file
    // with backslashes.
    dir.Put("mail/a.test/" + user + "/~im/last.dat", content);
  }
  // The fields of each named request the fake logged, unescaped.
  static std::vector<Strings> Requests(const FakeService& fake) { return fake.CallFields("HalvorenIM", 4111); }

  // gtest builds a new fixture object for each test, so each one has its own run directory. As a
  // member it outlives the FakeService objects local to the test bodies.
  testsupport::TempDir run_{"tolvane-run"};
};

TEST_F(IMTest, LastPresenceIsTheTrimmedFileContent) {
  struct Case {
    const char* content;  // nullptr: no file
    int32_t presence;
  } cases[] = {{"1\r\n", 1}, {"  3 ", 3}, {"0", 0}, {"", 0}, {nullptr, 0}, {"online", 0}, {"-2", -2}};
  // Built from the mailbox path instead of written out, since the installation lies in a temporary
  // folder whose name changes.
  const std::string expectedPath = GetMailboxPath("a.test\\john\\", false, "") + "~im\\last.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // Clears what the previous case wrote, or the case without a file would find one. Removing a
    // file that isn't there is no error, so the first pass works too.
    std::filesystem::remove(dir.Lx("mail/a.test/john/~im/last.dat"));
    if (c.content) SetPresence("john", c.content);
    TUserSettings account;
    // Values that no case expects, so the checks below prove that the call wrote both.
    std::string path = "stale";
    int32_t presence = 99;
    // The capitals in the address must not matter. The answer tells whether the account exists, so
    // it is true even when the file is missing, empty or not a number; the presence is then 0.
    EXPECT_TRUE(GetIMLastPresence("John@A.test", account.bytes, path, presence));
    EXPECT_EQ(path, expectedPath);
    EXPECT_EQ(presence, c.presence);
    EXPECT_EQ(TUserSettings::kAliases.Get(account.bytes), "john");
  }
  TUserSettings account;
  std::string path = "stale";
  int32_t presence = 99;
  // The last entry shows that this routine doesn't strip the scheme: a caller must pass the plain
  // address.
  for (const char* nobody : {"nobody@a.test", "john@other.test", "", "xmpp:john@a.test"}) {
    EXPECT_FALSE(GetIMLastPresence(nobody, account.bytes, path, presence)) << nobody;
    EXPECT_EQ(path, "");
    EXPECT_EQ(presence, 0);
  }
}

// Joining an empty mailbox path with "~im\last.dat" would give a name that depends on the working
// folder, and so possibly the presence of somebody else. The account is still found, but path
// stays empty.
TEST_F(IMTest, AnAccountWithoutAMailboxFolderReadsAsOfflineAndNothingRelative) {
  // A record written by another program, its mailbox path empty.
  TUserSettings ghost = accounttest::User("ghost");
  std::string bytes(reinterpret_cast<const char*>(ghost.bytes.data()), ghost.bytes.size());
  // Appending keeps the records of john and mary. The stream is a temporary that closes at the end
  // of the statement, so the record is on the disk before the lookup below.
  std::ofstream(dir.Lx("config/a.test/users.cfg"), std::ios::binary | std::ios::app)
      << domaintest::Scrambled(bytes);
  // Drops what the process holds on accounts, so the lookup has to take in the record just
  // appended to the file.
  ClearAccountStateForTest();
  TUserSettings account;
  std::string path = "stale";
  int32_t presence = 99;
  ASSERT_TRUE(GetIMLastPresence("ghost@a.test", account.bytes, path, presence));
  EXPECT_EQ(path, "") << "never a name relative to the working folder";
  EXPECT_EQ(presence, 0);
}

TEST_F(IMTest, OnlineOnlyRecipientGetsNothingWhileOfflineAndThePlainAddressOnceOnline) {
  // The host runs from the start, so a refused send below can't be blamed on a missing service.
  FakeService fake(run_.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // 0 is offline. Of the three refusals that follow, this one causes only the first; the others
  // come from an unknown account and from an element name that gives no stanza.
  SetPresence("john", "0\r\n");
  EXPECT_FALSE(SendInstantMessage("Mary <mary@a.test>", "xmpp:john@a.test?online", "", "Hi", "chat", "", "", {}));
  EXPECT_FALSE(SendInstantMessage("mary@a.test", "xmpp:nobody@a.test", "", "Hi", "chat", "", "", {}))
      << "no account: nothing sent";
  EXPECT_FALSE(SendInstantMessage("mary@a.test", "john@a.test", "", "Hi", "", "", "bad name", {}));
  // No state is cleared here: the new presence must be picked up from the file at the next send.
  SetPresence("john", "1\r\n");
  EXPECT_TRUE(SendInstantMessage("Mary <mary@a.test>", "xmpp:john@a.test?online", "", "Hi", "chat", "", "", {}));

  const std::vector<Strings> requests = Requests(fake);
  // Four sends and one request: the three that returned false never reached the host. Stopping
  // here also protects the index below.
  ASSERT_EQ(requests.size(), 1u) << testsupport::Joined(fake.Lines());
  const Strings& r = requests[0];
  // The first four fields are read by index, so a shorter request must end the test.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0], "IMSendMessage");
  // The account address, without the scheme and the query of the recipient that was passed in.
  EXPECT_EQ(r[1], "john@a.test");
  EXPECT_EQ(r[2], "mary@a.test");
  EXPECT_EQ(r[3], "<message from=\"mary@a.test\" to=\"john@a.test\" type=\"chat\">"
                  "<nick xmlns=\"http://jabber.org/protocol/nick\">Mary </nick><body>Hi</body></message>");
  // Further fields may follow the stanza, but they have to be empty.
  for (size_t i = 4; i < r.size(); ++i) EXPECT_EQ(r[i], "") << "field " << i;
}

// No presence file is written for mary, so she counts as offline. Without "?online" the message is
// still handed over, with a delay child.
TEST_F(IMTest, OfflineRecipientGetsADelayStampedInUTCWhateverTheLocalZone) {
  FakeService fake(run_.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=0"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // The clock counts microseconds. The extra 999999 puts it just short of the next second: cutting
  // off gives :07, rounding would give :08.
  platform::FakeClock clock(kStampSeconds * 1000000 + 999999);
  // Declared after the clock and so destroyed before it: the fake stays valid for as long as it is
  // installed.
  platform::ScopedClock scoped(clock);
  const char* oldTZ = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be good once setenv changes the
  // variable.
  const std::string savedTZ = oldTZ ? oldTZ : "";
  // In this notation the sign is reversed, so JST-9 is nine hours ahead of UTC. A stamp in local
  // time would read 20261215T04:05:07 and fail the comparison.
  setenv("TZ", "JST-9", 1);
  tzset();
  // The result is kept and checked later, so the zone is put back before any assertion.
  const bool sent = SendInstantMessage("mary@a.test", "mary@a.test", "", "later", "", "", "", {});
  setenv("TZ", savedTZ.c_str(), 1);
  tzset();
  EXPECT_TRUE(sent) << "the service took the request; its reply is not examined";
  const std::vector<Strings> requests = Requests(fake);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][3], "<message from=\"mary@a.test\" to=\"mary@a.test\"><body>later</body>"
                            "<x from=\"mary@a.test\" stamp=\"" +
                                std::string(kStampText) + "\" xmlns=\"jabber:x:delay\"/></message>");
}

TEST_F(IMTest, FalseWhenTheServiceDoesNotTakeTheRequest) {
  // John is online and the address is plain, so only the service can be the reason for the two
  // refusals.
  SetPresence("john", "1");
  EXPECT_FALSE(SendInstantMessage("mary@a.test", "john@a.test", "", "Hi", "", "", "", {})) << "no IM host";
  FakeService silent(run_.path(), {"HalvorenIM"}, {"--silent"});
  ASSERT_TRUE(silent.Started()) << silent.Error();
  // Shortens the wait for a reply that never comes; TearDown resets it.
  SetServicePipeTimeoutForTest(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendInstantMessage("mary@a.test", "john@a.test", "", "Hi", "", "", "", {})) << "no reply";
  // A generous limit for slow machines. It only has to show that the wait ends by the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The tool runs as a process of its own. Its arguments name the installation but not the run
// directory, which it has to get from TOLVANE_RUNDIR.
TEST_F(IMTest, ProbeSendsThroughTheInstallation) {
  FakeService fake(run_.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  SetPresence("john", "1");
  const ToolResult sent = RunBuiltTool(
      "tolvane-probe", {dir.path(), "im-send", "mary@a.test", "xmpp:john@a.test?online", "Sub", "Body", "--type",
                        "chat", "--extra", "<thread>9</thread>", "--attr", "id=m1", "--attr", "xml:lang=en"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 1\n");
  const ToolResult nobody =
      RunBuiltTool("tolvane-probe", {dir.path(), "im-send", "mary@a.test", "nobody@a.test", "", "Body"});
  // An unknown recipient is an ordinary answer printed as 0, unlike the malformed option below.
  EXPECT_EQ(nobody.out, "sent 0\n");
  // "x" has no "=", so it is no name and value pair; the tool ends with code 2.
  const ToolResult bad = RunBuiltTool("tolvane-probe", {dir.path(), "im-send", "a", "b", "c", "d", "--attr", "x"});
  EXPECT_EQ(bad.code, 2);
  const std::vector<Strings> requests = Requests(fake);
  // Three runs of the tool, one request: neither the unknown recipient nor the bad option got as
  // far as the host.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0][3], "<message from=\"mary@a.test\" to=\"john@a.test\" type=\"chat\" id=\"m1\" "
                            "xml:lang=\"en\"><subject>Sub</subject><body>Body</body><thread>9</thread></message>");
}

// ---- Header lines

const std::string kSip =
    "INVITE sip:bob@b.test SIP/2.0\r\n"
    "Via: SIP/2.0/UDP p1.a.test;branch=z9hG4bK1\r\n"
    "Route: <sip:r1.a.test;lr>, <sip:r2.a.test;lr>\r\n"
    "via: SIP/2.0/UDP p2.a.test;branch=z9hG4bK2 , SIP/2.0/UDP p3.a.test\r\n"
    "From: \"Smith, Alice\" <sip:alice@a.test>;tag=1\r\n"
    "To: Bob <sip:bob@b.test>\r\n"
    "\r\n"
    "Via: a body line\r\n";

TEST(SIPHeaders, GetAndList) {
  struct Case {
    // The name includes the colon and the blank and is matched at the start of a line, in any
    // case: "Via: " also finds the line "via: ".
    const char* name;
    // Without first, the values of all matching lines are joined, each ending in CRLF. With first,
    // one line's value comes back without CRLF, and firstValue then cuts it at the first comma
    // outside quotes.
    bool first, firstValue;
    std::string value;
  } gets[] = {
      {"Via: ", false, false,
       "SIP/2.0/UDP p1.a.test;branch=z9hG4bK1\r\nSIP/2.0/UDP p2.a.test;branch=z9hG4bK2 , SIP/2.0/UDP p3.a.test\r\n"},
      {"VIA: ", true, false, "SIP/2.0/UDP p1.a.test;branch=z9hG4bK1"},
      {"Route: ", true, true, "<sip:r1.a.test;lr>"},
      {"Route: ", false, true, "<sip:r1.a.test;lr>, <sip:r2.a.test;lr>\r\n"},  // firstValue alone does nothing
      {"From: ", true, true, "\"Smith, Alice\" <sip:alice@a.test>;tag=1"},   // the comma is quoted
      {"INVITE ", false, false, ""},                                          // never the first line
      {"Contact: ", false, false, ""},
      {"", false, false, ""},
      {"Via: \r\n", false, false, ""},
  };
  for (const Case& c : gets) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetSIPHeaderValue(kSip, c.name, c.first, c.firstValue), c.value);
  }

  // Lists run over all lines of that name and split at commas outside quotes, with blanks trimmed.
  // The two Via lines of kSip give three items, and the Via line after the empty line is body text
  // and gives none.
  struct ListCase {
    std::string text;
    const char* name;
    Strings list;
  } lists[] = {
      {kSip, "Via: ",
       {"SIP/2.0/UDP p1.a.test;branch=z9hG4bK1", "SIP/2.0/UDP p2.a.test;branch=z9hG4bK2", "SIP/2.0/UDP p3.a.test"}},
      {kSip, "from: ", {"\"Smith, Alice\" <sip:alice@a.test>;tag=1"}},
      {kSip, "Contact: ", {}},
      // A quote left open ends with its line; empty items are dropped.
      {"R\r\nA: \"open, x\r\nA: y,, ,z\r\n\r\n", "A: ", {"\"open, x", "y", "z"}},
      {"R\nA: 1\nA: 2", "A: ", {"1", "2"}},  // bare LF lines, no empty line
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.text + c.name);
    // The old item must be gone even when nothing is found: the call replaces the list and doesn't
    // append to it.
    Strings list = {"stale"};
    EXPECT_EQ(GetHeaderListFromText(c.text, c.name, list), !c.list.empty());
    EXPECT_EQ(list, c.list);
  }
}

TEST(SIPHeaders, RemoveInsertReplace) {
  // Has a header on two lines, a header with two values, and a body line that looks like a header
  // and must survive each edit.
  const std::string m = "INVITE sip:b SIP/2.0\r\nVia: v1\r\nRoute: <sip:r1>, <sip:r2>\r\nVia: v2, v3\r\nTo: b\r\n"
                        "\r\nVia: body\r\n";
  enum Op { Remove, Insert, Replace };
  // A replacement behaves like a removal followed by an insertion. For Route with both flags, r1
  // goes and "Route: <sip:r2>" moves to the end of the headers; r0 is then inserted before that
  // line. With an empty value nothing is inserted, so the answer is that of the removal.
  struct Case {
    Op op;
    std::string text;
    const char* name;
    const char* value;
    // With firstValue, the values left over are written one per line: removing v1 also turns "Via:
    // v2, v3" into two lines. Inserting before a header that doesn't exist puts the line right
    // after the first line of the text.
    bool first, firstValue;  // Insert: first is beforeExisting
    std::string result;
    // False means that nothing was done, and the text must then be unchanged.
    bool answer;
  } cases[] = {
      {Remove, m, "via: ", "", true, false,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nVia: v2, v3\r\nTo: b\r\n\r\nVia: body\r\n", true},
      {Remove, m, "Via: ", "", false, false,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nTo: b\r\n\r\nVia: body\r\n", true},
      // The remaining values of a split header go to the end of the header block.
      {Remove, m, "Route: ", "", true, true,
       "INVITE sip:b SIP/2.0\r\nVia: v1\r\nVia: v2, v3\r\nTo: b\r\nRoute: <sip:r2>\r\n\r\nVia: body\r\n", true},
      {Remove, m, "Via: ", "", true, true,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nTo: b\r\nVia: v2\r\nVia: v3\r\n\r\nVia: body\r\n",
       true},
      {Remove, "R\r\nA: one\r\n", "A: ", "", true, true, "R\r\n", true},  // the only value: the line goes
      {Remove, m, "Contact: ", "", false, false, m, false},
      {Remove, m, "INVITE ", "", false, false, m, false},
      {Remove, "R\r\nA: 1\r\nA: 2", "A: ", "", false, false, "R\r\n", true},  // the last line without LF
      {Insert, m, "Via: ", " v0 ", true, false,
       "INVITE sip:b SIP/2.0\r\nVia: v0\r\nVia: v1\r\nRoute: <sip:r1>, <sip:r2>\r\nVia: v2, v3\r\nTo: b\r\n"
       "\r\nVia: body\r\n",
       true},
      {Insert, "R\r\nTo: b\r\n\r\n", "Contact: ", "<sip:c>", true, false, "R\r\nContact: <sip:c>\r\nTo: b\r\n\r\n",
       true},
      {Insert, "R\r\nTo: b\r\n\r\nbody", "Contact: ", "<sip:c>", false, false,
       "R\r\nTo: b\r\nContact: <sip:c>\r\n\r\nbody", true},
      {Insert, "R\r\nTo: b", "C: ", "c", false, false, "R\r\nTo: b\r\nC: c\r\n", true},  // no empty line
      {Insert, "R", "C: ", "c", true, false, "R\r\nC: c\r\n", true},                      // no second line
      {Insert, "", "C: ", "c", false, false, "C: c\r\n", true},
      // Every line break of a value becomes a fold (lone CR and LF too), so no header and no body can be
      // injected.
      {Insert, "R\r\n\r\n", "S: ", "a\r\nX-Injected: 1\nb\rc\r\n\td\r\n\r\n", false, false,
       "R\r\nS: a\r\n\tX-Injected: 1\r\n\tb\r\n\tc\r\n\td\r\n\r\n", true},
      {Insert, "R\r\n\r\n", "", "v", false, false, "R\r\n\r\n", false},
      {Insert, "R\r\n\r\n", "A:\r\nB: ", "v", false, false, "R\r\n\r\n", false},
      {Replace, m, "Via: ", "v9", true, false,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nVia: v9\r\nVia: v2, v3\r\nTo: b\r\n\r\nVia: body\r\n",
       true},
      {Replace, m, "Via: ", "v9", false, false,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nTo: b\r\nVia: v9\r\n\r\nVia: body\r\n", true},
      {Replace, m, "Route: ", "<sip:r0>", true, true,
       "INVITE sip:b SIP/2.0\r\nVia: v1\r\nVia: v2, v3\r\nTo: b\r\nRoute: <sip:r0>\r\nRoute: <sip:r2>\r\n"
       "\r\nVia: body\r\n",
       true},
      {Replace, m, "Via: ", "", false, false,
       "INVITE sip:b SIP/2.0\r\nRoute: <sip:r1>, <sip:r2>\r\nTo: b\r\n\r\nVia: body\r\n", true},
      {Replace, m, "Contact: ", "", false, false, m, false},
      {Replace, m, "Contact: ", "c", false, false,
       "INVITE sip:b SIP/2.0\r\nVia: v1\r\nRoute: <sip:r1>, <sip:r2>\r\nVia: v2, v3\r\nTo: b\r\nContact: c\r\n"
       "\r\nVia: body\r\n",
       true},
  };
  for (const Case& c : cases) {
    // The text goes into the trace because the operation and the name alone don't tell many of the
    // cases apart.
    SCOPED_TRACE(std::to_string(int(c.op)) + " " + c.name + " " + c.value + " in " + c.text);
    // The routines edit in place, so each case works on a copy and keeps its input for the trace.
    std::string text = c.text;
    bool answer = false;
    if (c.op == Remove) answer = RemoveHeaderFromText(text, c.name, c.first, c.firstValue);
    if (c.op == Insert) answer = InsertHeaderIntoText(text, c.name, c.value, c.first);
    if (c.op == Replace) answer = ReplaceHeaderInText(text, c.name, c.value, c.first, c.firstValue);
    EXPECT_EQ(text, c.result);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(SIPHeaders, OddTextsGiveNeutralAnswers) {
  struct Case {
    // A std::string with an explicit length, since one case holds a zero byte: "R\nA: \0x\n" is 8
    // bytes, and a plain literal would end after 5. The zero byte is trimmed from the value like a
    // blank.
    std::string text;
    Strings list;              // the values of "A: "
    std::string replacedFirst;  // after replacing the first "A: " line by "A: v"
  } cases[] = {
      {"", {}, "A: v\r\n"},  // a text of one line: the new line can't be read back as a header
      {"\n", {}, "\nA: v\r\n"},
      {"\r\n\r\n", {}, "\r\nA: v\r\n\r\n"},
      {"A: x", {}, "A: x\r\nA: v\r\n"},  // never the first line
      {"\nA: ", {}, "\nA: v\r\n"},       // an empty value is no item, but the line is there
      {"\nA:", {}, "\nA: v\r\nA:"},      // "A:" is not "A: "
      {"R\r\nA: \"", {"\""}, "R\r\nA: v\r\n"},
      {std::string("R\nA: \0x\n", 8), {"x"}, "R\nA: v\r\n"},
      {"R\r\n\r\nA: body only\r\n", {}, "R\r\nA: v\r\n\r\nA: body only\r\n"},  // a body line is no header
  };
  for (const Case& c : cases) {
    // Shown in hex, since line breaks and the zero byte would be unreadable in a failure message.
    SCOPED_TRACE(testsupport::Hex(c.text));
    Strings list;
    EXPECT_EQ(GetHeaderListFromText(c.text, "A: ", list), !c.list.empty());
    EXPECT_EQ(list, c.list);
    // The first value read directly must agree with the front of the list, whatever the text looks
    // like.
    EXPECT_EQ(GetSIPHeaderValue(c.text, "A: ", true, true), c.list.empty() ? "" : c.list.front());
    std::string text = c.text;
    // True in each case: where there is no such line to replace, the new one is simply inserted.
    EXPECT_TRUE(ReplaceHeaderInText(text, "A: ", "v", true, false));
    EXPECT_EQ(text, c.replacedFirst);
  }
}

// Aims at scans that start over for each line or character. Going back to the top for each of
// 100000 lines would take about five billion line visits, far beyond the time limit.
TEST(SIPHeaders, LongTextsTakeLinearTime) {
  constexpr size_t kLines = 100000;
  std::string many = "INVITE sip:b SIP/2.0\r\n";
  for (size_t i = 0; i < kLines; ++i) many += "Route: <sip:r" + std::to_string(i) + ">\r\n";
  many += "\r\n";
  // An even number of quotes, so the last one is closed and the commas after it separate items.
  // These are all empty and dropped, which leaves the run of quotes as the one item.
  const std::string quotes = "R\r\nA: " + std::string(2000000, '"') + std::string(2000000, ',') + "\r\n\r\n";
  const std::string commas = "R\r\nA: " + std::string(2000000, ',') + "x\r\n\r\n";
  // Taken after the large inputs are built, so their construction doesn't count.
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::string> list;
  EXPECT_TRUE(GetHeaderListFromText(many, "Route: ", list));
  EXPECT_EQ(list.size(), kLines);
  std::string text = many;
  EXPECT_TRUE(RemoveHeaderFromText(text, "Route: ", true, true));
  // Only the first line may disappear, 17 bytes with its CRLF. Each other line holds a single
  // value and is rewritten at its old length.
  EXPECT_EQ(text.size(), many.size() - std::string("Route: <sip:r0>\r\n").size());
  // The lines that were rewritten must also keep their order.
  EXPECT_EQ(GetSIPHeaderValue(text, "Route: ", true, false), "<sip:r1>");
  // The text has lost a line by now, so the next removal starts from a full copy.
  text = many;
  EXPECT_TRUE(RemoveHeaderFromText(text, "route: ", false, false));
  EXPECT_EQ(text, "INVITE sip:b SIP/2.0\r\n\r\n");
  EXPECT_TRUE(GetHeaderListFromText(quotes, "A: ", list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(GetHeaderListFromText(commas, "A: ", list));
  EXPECT_EQ(list, Strings{"x"});
  // The name is longer than the whole text of about 2.1 million bytes, so the comparison has to
  // stop at the end of the text.
  EXPECT_EQ(GetSIPHeaderValue(many, std::string(5000000, 'R'), false, false), "");

  // Over ten times their time with sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(IMTest, ProbeEditsHeadersOnStandardInput) {
  struct Case {
    Strings args;
    // 0 when the command did its work, 1 when the header isn't there, 2 when the arguments are
    // wrong.
    int code;
    // Empty for the edits that succeed: their output is worked out in the loop with the library
    // routines, so this test covers the passing on of arguments and the one above covers the
    // results.
    std::string out;
  } cases[] = {
      {{"get", "Via: "},
       0,
       "SIP/2.0/UDP p1.a.test;branch=z9hG4bK1\r\nSIP/2.0/UDP p2.a.test;branch=z9hG4bK2 , SIP/2.0/UDP p3.a.test\r\n"},
      {{"get", "Route: ", "--first", "--first-value"}, 0, "<sip:r1.a.test;lr>"},
      {{"list", "Route: "}, 0, "<sip:r1.a.test;lr>\n<sip:r2.a.test;lr>\n"},
      {{"list", "Contact: "}, 1, ""},
      {{"remove", "Contact: "}, 1, kSip},
      {{"insert", "Contact: ", "<sip:c>", "--before"}, 0, ""},
      {{"replace", "Route: ", "<sip:r0>", "--first", "--first-value"}, 0, ""},
      {{"remove", "Route: ", "--first", "--first-value"}, 0, ""},
      {{"insert", "Contact: "}, 2, ""},  // no value
      {{"get", "Via: ", "v"}, 2, ""},
      {{"move", "Via: "}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testsupport::Joined(c.args));
    Strings args = {dir.path(), "sip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunBuiltTool("tolvane-probe", args, kSip);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Holds as it stands for get, list and the failed removal, which prints its input unchanged.
    std::string expected = c.out;
    std::string text = kSip;
    // The check of the code comes before the use of args[2]: the insert case without a value has
    // only two arguments.
    if (c.args[0] == "insert" && c.code == 0) {
      InsertHeaderIntoText(text, c.args[1], c.args[2], true);
      expected = text;
    } else if (c.args[0] == "replace") {
      // The two flags stand for --first and --first-value, which the one replace case passes.
      ReplaceHeaderInText(text, c.args[1], c.args[2], true, true);
      expected = text;
    } else if (c.args[0] == "remove" && c.code == 0) {
      RemoveHeaderFromText(text, c.args[1], true, true);
      expected = text;
    }
    // After wrong arguments only the exit code matters; what the tool prints then is left open.
    if (c.code != 2) {
      EXPECT_EQ(r.out, expected);
    }
  }
}

}  // namespace
