// Collected messages on a real installation: the routing rules, the UIDL
// lists and files, the multi-drop recipients by source and remote-account
// setting, the hand-over (pipeline into a mailbox, local folder, deletion,
// duplicates, domain migration, the failures that keep a message on its
// server), the UIDL keys read back whole, the collector folder of remote
// folder names, the failure notice and the small texts. Messages are
// written by Python's email package.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "api/RemoteAccountExports.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/collection/CollectedDelivery.h"
#include "delivery/collection/DownloadRouting.h"
#include "delivery/collection/IMAPClient.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace collected_delivery_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;
using UL = TUserSettings::User;
using CR = TPOP3ClientConnection;
using CX = TSMTPConnectionLayout;

// Writes messages: argv[1] the folder, then per message a file name and a
// JSON list of [name, value] headers, where a value may be [display name,
// address] (encoded as Python's formataddr does with UTF-8). The body is
// one line. Lines end in CR LF (policy SMTP).
constexpr char kBuildScript[] = R"PY(import sys, json, os, email.message, email.policy, email.utils
folder = sys.argv[1]
args = sys.argv[2:]
for i in range(0, len(args), 2):
    m = email.message.Message()
    for name, value in json.loads(args[i + 1]):
        if isinstance(value, list):
            value = email.utils.formataddr((value[0], value[1]), 'utf-8')
        m[name] = value
    m.set_payload('body line\r\n')
    with open(os.path.join(folder, args[i]), 'wb') as f:
        f.write(m.as_bytes(policy=email.policy.SMTP))
)PY";

// Prints, per file, the Subject and To as Python's parser reads them and
// the first line of the body.
constexpr char kReadScript[] = R"PY(import sys, email, email.header
for path in sys.argv[1:]:
    m = email.message_from_binary_file(open(path, 'rb'))
    subject = str(email.header.make_header(email.header.decode_header(m['Subject'])))
    print(subject)
    print(m['To'])
    print(m['Content-Type'])
    print(m.get_payload().split('\r\n')[0] if '\r\n' in m.get_payload() else m.get_payload().split('\n')[0])
)PY";

// Sets remote-account setting id to value (text, Boolean or number).
void SetRA(TRASettings& ra, int32_t id, const std::string& value) {
  const TRASettingId* row = FindRemoteAccountSettingId(id);
  ASSERT_NE(row, nullptr) << id;
  switch (row->kind) {
    case TRASettingKind::Text:
      platform::ShortStringField{row->offset, row->capacity}.Set(ra.bytes, value);
      break;
    case TRASettingKind::Word:
      platform::UInt16Field{row->offset}.Set(ra.bytes, uint16_t(std::stoi(value)));
      break;
    default:
      ra.bytes[row->offset] = uint8_t(std::stoi(value));
  }
}

struct TSetting {
  int32_t id;
  const char* value;
};

class CollectedDelivery : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    Install({"example.test", "other.test", "relay.test"});
    TDomainSettings relay;
    TDomainSettings::kDomainType.Set(relay.bytes, 3);
    TDomainSettings::kDomainValue.Set(relay.bytes, "smart.far.test; second.far.test");
    PutRecord("relay.test", relay);
    TDomainSettings other;
    TDomainSettings::kRedirectAddress.Set(other.bytes, "admin@example.test");
    PutRecord("other.test", other);
    ClearDomainCacheForTest();
    oldTimeout_ = SetServicePipeTimeoutForTest(200);
    ASSERT_TRUE(SetConfigFromText(105, "1"));  // the POP3 log
    AddUser("joe", "Joe Bloggs;");
    AddUser("ann;anna", "Ann Smith;sales");
    fs::create_directories(dir.Lx("in"));
    fs::create_directories(dir.Lx("config/example.test"));
  }
  void TearDown() override {
    SetServicePipeTimeoutForTest(oldTimeout_);
    InstallationTest::TearDown();
  }

  void AddUser(const std::string& aliases, const std::string& nameText) {
    const std::string first = aliases.substr(0, aliases.find(';'));
    TUserSettings u = accounttest::User(aliases, "pw", first);
    TUserSettings::kNameText.Set(u.bytes, nameText);
    UL::kMailboxPath.Set(u.bytes, "example.test\\" + first + "\\");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.test", u.bytes, index));
  }

  // Writes the messages (name, JSON header list) into the folder "in" with
  // Python; their system paths.
  std::vector<std::string> Build(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::vector<std::string> args = {dir.Lx("in")};
    std::vector<std::string> paths;
    for (const auto& [name, headers] : messages) {
      args.push_back(name);
      args.push_back(headers);
      paths.push_back(dir.Sys("in/" + name));
    }
    RunPython(kBuildScript, args);
    return paths;
  }

  // A record for the file with the settings.
  CR Record(const std::string& file, const std::vector<TSetting>& settings) {
    TRASettings ra;
    SetRA(ra, 244, "example.test\\remote.base");
    for (const TSetting& s : settings) SetRA(ra, s.id, s.value);
    CR rec;
    rec.SetRemoteAccount(ra);
    rec.Set(CR::kMessageFile, file);
    return rec;
  }

  std::vector<std::string> Stored(const std::string& rel) const {
    return deliverytest::StoredMessages(dir.Lx("mail/" + rel));
  }
  void ExpectTemporaryFolderEmpty() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.Lx("temp"), ec))
      ADD_FAILURE() << "left behind: " << e.path();
  }

  int32_t oldTimeout_ = 0;
};

// ---- Routing rules ----

struct TRouteCase {
  const char* rules;
  const char* address;
  bool allow4;
  bool routed;
  const char* result;  // the address afterwards
};

const TRouteCase kRouteCases[] = {
    // A domain pattern and an alias target in a local domain: lower case, angle brackets.
    {"far.test = %%Alias%%@example.test\r\n", "Joe.Doe@FAR.test", false, true, "<joe.doe@example.test>"},
    // "*" and a target without "@": the local part kept, the domain replaced.
    {"* = example.test\r\n", "<Ann@far.test>", false, true, "<ann@example.test>"},
    // One leading "@" of the pattern is dropped; "@domain" target without "%%".
    {"@far.test=@other.test\r\n", "x@far.test", false, true, "<x@other.test>"},
    // %%domain%% in any case.
    {"*@far.test = info-%%DOMAIN%%@example.test\r\n", "a@far.test", false, true, "<info-far.test@example.test>"},
    // Comments and lines without "=" are skipped.
    {"# far.test=no@example.test\r\nno rule here\r\nfar.test=yes@example.test // note\r\n", "a@far.test", false,
     true, "<yes@example.test>"},
    // Flag 1: passed over for an address that is no account; the next rule applies.
    {"far.test=first@example.test;1\r\nfar.test=second@example.test\r\n", "a@far.test", false, true,
     "<second@example.test>"},
    // Flag 1 applies to an existing account.
    {"example.test=first@other.test;1\r\nexample.test=second@other.test\r\n", "joe@example.test", false, true,
     "<first@other.test>"},
    // Flag 4: only when allowed.
    {"far.test=four@example.test;4\r\nfar.test=plain@example.test\r\n", "a@far.test", false, true,
     "<plain@example.test>"},
    {"far.test=four@example.test;4\r\nfar.test=plain@example.test\r\n", "a@far.test", true, true,
     "<four@example.test>"},
    // A flags text that is no number counts its leading digits ("5x": 1 and 4).
    {"far.test=four@example.test;5x\r\nfar.test=plain@example.test\r\n", "a@far.test", true, true,
     "<plain@example.test>"},
    {"example.test=five@example.test;5x\r\nexample.test=plain@example.test\r\n", "joe@example.test", true, true,
     "<five@example.test>"},
    // A relay host with a port: "#" for ":", a source route.
    {"far.test=%%alias%%@example.test;0;smart.far.test:2525\r\n", "bob@far.test", false, true,
     "<@smart.far.test#2525:bob@example.test>"},
    // Only the first applying rule counts.
    {"*.test=one@example.test\r\nfar.test=two@example.test\r\n", "a@far.test", false, true, "<one@example.test>"},
    // A pattern with "@" is matched against the whole address.
    {"b*@far.test=x@example.test\r\n", "ann@far.test", false, false, "ann@far.test"},
    // The target stops at a further "=".
    {"far.test = t@example.test = ignored\r\n", "a@far.test", false, true, "<t@example.test>"},
    // No rule matches: false, address unchanged.
    {"near.test=x@example.test\r\n", "A@Far.test", false, false, "A@Far.test"},
};

TEST_F(CollectedDelivery, RoutingRulesTable) {
  for (const TRouteCase& c : kRouteCases) {
    dir.Put("config/route.rt", c.rules);
    std::string address = c.address;
    EXPECT_EQ(RouteDomainDownload(address, dir.Sys("config/route.rt"), c.allow4), c.routed) << c.rules;
    EXPECT_EQ(address, c.result) << c.rules;
  }
  // No file name, or a file that cannot be read: false, nothing changed.
  std::string address = "a@far.test";
  EXPECT_FALSE(RouteDomainDownload(address, "", true));
  EXPECT_FALSE(RouteDomainDownload(address, dir.Sys("config/missing.rt"), true));
  EXPECT_EQ(address, "a@far.test");
}

// Flag 1 asks whether the address is an account once per call, however
// many rules ask: counted as the database back end's lookups.
TEST_F(CollectedDelivery, RoutingLooksTheAccountUpOncePerCall) {
  UseFakeBackEnd("example.test;other.test");
  TServerSettingsImage image = ServerSettings().Snapshot();
  domaintest::kStorageMode.Set(platform::RecordSpan(image), 2);
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  dir.Put("config/route.rt",
          "example.test=a@other.test;1\r\nexample.test=b@other.test;1\r\n"
          "*.test=c@other.test;5\r\nexample.test=d@other.test\r\n");
  for (size_t call = 1; call <= 2; ++call) {
    std::string address = "nobody@example.test";
    EXPECT_TRUE(RouteDomainDownload(address, dir.Sys("config/route.rt"), true));
    EXPECT_EQ(address, "<d@other.test>");
    EXPECT_EQ(BackEndCalls({"DBGetLocalUser"}).size(), call);
  }
}

// ---- UIDL lists and files ----

struct TUidlFileCase {
  const char* text;
  std::vector<std::string> entries;  // "uid date size"
};

TEST_F(CollectedDelivery, UidlFileTable) {
  const std::string uid128(128, 'u');
  const TUidlFileCase cases[] = {
      // The last line without CR LF still counts.
      {"a1 100 10\r\nb2 200 20", {"a1 100 10", "b2 200 20"}},
      // LF alone, surrounding blanks, runs of blanks between the tokens.
      {"  c3   300  30  \nd4 4294967295 7\n", {"c3 300 30", "d4 4294967295 7"}},
      // A line with a uid only; numbers that are no numbers read as 0.
      {"e5\r\nf6 x y\r\n", {"e5 0 0", "f6 0 0"}},
      // A uid is read whole, however long: a key written is a key read back.
      {nullptr, {uid128 + " 1 2"}},
      // A line an older version wrote for a key holding blanks: the key is
      // all before the date and the size, in today's form.
      {"Sent Items/5 77 88\r\nOld  Box/3 1 2\r\n% x/1 3 4\r\n",
       {"Sent%20Items/5 77 88", "Old%20%20Box/3 1 2", "%25%20x/1 3 4"}},
      // Tabs stay inside a token and go at its ends; an empty line is an
      // entry without uid.
      {"g7\t 500\t 50\r\n\r\nh8 a\tb 9\r\n", {"g7 500 50", " 0 0", "h8 0 9"}},
      // An empty file: no entries.
      {"", {}},
  };
  for (const TUidlFileCase& c : cases) {
    const std::string text = c.text ? c.text : uid128 + " 1 2\r\n";
    dir.Put("config/example.test/list.uidl", text);
    TUIDLList list;
    LoadUIDLList("example.test\\list.uidl", 0, true, list);
    std::vector<std::string> got;
    for (const TUIDLEntry& e : list.Entries())
      got.push_back(e.uid + " " + std::to_string(e.date) + " " + std::to_string(e.size));
    EXPECT_EQ(got, c.entries) << text;
  }
  // A missing file is an empty list; so is a name outside the configuration folder.
  TUIDLList list;
  LoadUIDLList("example.test\\missing.uidl", 0, true, list);
  EXPECT_EQ(list.Size(), 0u);
  dir.Put("outside.uidl", "z 1 1\r\n");
  LoadUIDLList(dir.Sys("outside.uidl"), 0, true, list);
  EXPECT_EQ(list.Size(), 0u);
}

struct TUidlReplyCase {
  const char* reply;
  int32_t count;
  std::vector<std::string> uids;  // message 1 to count ("" not named)
};

TEST_F(CollectedDelivery, UidlReplyTable) {
  const TUidlReplyCase cases[] = {
      {"+OK\r\n1 aaa\r\n2 bbb\r\n.", 2, {"aaa", "bbb"}},
      // Number 0 and numbers above the count are ignored; the "+OK" line and "." skipped.
      {"+OK 3 messages\r\n0 zero\r\n1 one\r\n4 four\r\n3 three\r\n.\r\n", 3, {"one", "", "three"}},
      // A first token that is no plain positive number is skipped.
      {"+OK\r\n-1 neg\r\n2x bad\r\n 2 two\r\n", 2, {"", "two"}},
      // A later line for the same number replaces the uid.
      {"+OK\r\n1 old\r\n1 new\r\n", 1, {"new"}},
  };
  for (const TUidlReplyCase& c : cases) {
    TUIDLList list;
    LoadUIDLList(c.reply, c.count, false, list);
    std::vector<std::string> got;
    for (int32_t n = 1; n <= c.count; ++n) got.push_back(list.UidOf(n));
    EXPECT_EQ(got, c.uids) << c.reply;
    EXPECT_EQ(list.Count(), c.count);
  }
  // A server claiming two billion messages: the list holds only what the reply names.
  TUIDLList huge;
  LoadUIDLList("+OK\r\n7 seven\r\n2000000000 last\r\n", 2000000000, false, huge);
  EXPECT_EQ(huge.Size(), 2u);
  EXPECT_EQ(huge.UidOf(2000000000), "last");
  EXPECT_EQ(huge.UidOf(8), "");
}

// Reading a UIDL list and asking it for every message is linear in the
// list whatever it repeats or names. Each row is read as a session reads
// it (a server reply, then the uid of every message; a file, then a lookup
// of every line's uid) and its work is held against a reply or a file of
// as many distinct lines: a reply naming n messages then n lines for
// message 1 (each replacing its uid), or repeating every message; a file
// repeating one key; uids or message numbers that all fall into one slot
// or bucket of an index with an unkeyed hash.
TEST_F(CollectedDelivery, UidlWorkIsLinearWhateverTheListRepeats) {
  constexpr int32_t n = 1000;
  auto reply = [](const std::vector<std::pair<int32_t, std::string>>& lines) {
    std::string text = "+OK\r\n";
    for (const auto& [number, uid] : lines) text += std::to_string(number) + " " + uid + "\r\n";
    return text + ".\r\n";
  };
  // The work of reading a reply and asking the uid of each message named.
  auto replyWork = [&](const std::vector<std::pair<int32_t, std::string>>& lines, int32_t count) {
    TUIDLList list;
    LoadUIDLList(reply(lines), count, false, list);
    for (const auto& line : lines) list.UidOf(line.first);
    return list.Work();
  };
  // The work of reading a file and looking up the uid of each line.
  auto fileWork = [&](const std::vector<std::string>& uids) {
    std::string text;
    for (const std::string& uid : uids) text += uid + " 1 2\r\n";
    dir.Put("config/example.test/work.uidl", text);
    TUIDLList list;
    LoadUIDLList("example.test\\work.uidl", 0, true, list);
    EXPECT_EQ(list.Size(), uids.size());
    for (const std::string& uid : uids) EXPECT_NE(list.Find(uid), nullptr) << uid;
    return list.Work();
  };

  std::vector<std::pair<int32_t, std::string>> distinct, replaced, repeated;
  for (int32_t i = 1; i <= 2 * n; ++i) distinct.emplace_back(i, "uid-" + std::to_string(i));
  for (int32_t i = 1; i <= n; ++i) replaced.emplace_back(i, "uid-" + std::to_string(i));
  repeated = replaced;
  for (int32_t i = 1; i <= n; ++i) replaced.emplace_back(1, "again-" + std::to_string(i));
  for (int32_t i = 1; i <= n; ++i) repeated.emplace_back(i, "new-" + std::to_string(i));
  // Message numbers far beyond the lines named, all in one bucket of a map
  // from numbers with the unkeyed hash (its bucket count for 2n numbers).
  std::unordered_map<int32_t, size_t> plain;
  for (int32_t i = 0; i < 2 * n; ++i) plain.emplace(i, 0);
  const int32_t bucket = int32_t(plain.bucket_count());
  std::vector<std::pair<int32_t, std::string>> sparse, sameBucket;
  for (int32_t i = 0; i < 2 * n; ++i) {
    sparse.emplace_back(1000 * (i + 1000) + 7, "uid-" + std::to_string(i));
    sameBucket.emplace_back(bucket * (i + 1000), "uid-" + std::to_string(i));
  }
  // Keys that fall into one slot of an open-addressing index of any size
  // up to 512 slots (room for them all) under the unkeyed hash.
  std::vector<std::string> distinctKeys, oneKey, sameSlot;
  for (int32_t i = 0; i < 2 * n; ++i) distinctKeys.push_back("key-" + std::to_string(i));
  for (int32_t i = 0; i < n; ++i) oneKey.push_back("key-" + std::to_string(i));
  for (int32_t i = 0; i < n; ++i) oneKey.push_back("key-0");
  char key[16] = "k";
  for (uint32_t i = 0; sameSlot.size() < 128; ++i) {
    const int length = std::snprintf(key + 1, sizeof key - 1, "%x", i) + 1;
    if ((std::hash<std::string_view>{}(std::string_view(key, size_t(length))) & 511) == 0)
      sameSlot.emplace_back(key, size_t(length));
  }
  std::vector<std::string> fewDistinct(distinctKeys.begin(), distinctKeys.begin() + long(sameSlot.size()));

  const uint64_t baseline = replyWork(distinct, 2 * n);
  const uint64_t fileBaseline = fileWork(distinctKeys);
  const uint64_t fewBaseline = fileWork(fewDistinct);
  struct Row {
    const char* name;
    uint64_t work, against;
  } rows[] = {
      {"n distinct, n for message 1", replyWork(replaced, 2 * n), baseline},
      {"n distinct, each again", replyWork(repeated, 2 * n), baseline},
      {"numbers far apart", replyWork(sparse, INT32_MAX), baseline},
      {"numbers in one bucket of an unkeyed map", replyWork(sameBucket, INT32_MAX), baseline},
      {"a file repeating one key", fileWork(oneKey), fileBaseline},
      {"keys in one slot of an unkeyed index", fileWork(sameSlot), fewBaseline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LE(row.work, 4 * row.against + 64);
  }
  // The distinct lists themselves: a few steps a line.
  EXPECT_LE(baseline, uint64_t(8 * 2 * n));
  EXPECT_LE(fileBaseline, uint64_t(12 * 2 * n));
  // And the last uid given for a message stands.
  TUIDLList list;
  LoadUIDLList(reply(replaced), 2 * n, false, list);
  EXPECT_EQ(list.UidOf(1), "again-" + std::to_string(n));
  EXPECT_EQ(list.UidOf(2), "uid-2");
  EXPECT_EQ(list.Size(), size_t(n));
  LoadUIDLList(reply(sameBucket), INT32_MAX, false, list);
  EXPECT_EQ(list.UidOf(bucket * 1007), "uid-7");
  EXPECT_EQ(list.UidOf(bucket * 1007 + 1), "");
}

TEST_F(CollectedDelivery, UidlLookupAndAppend) {
  // Appending creates the folder; an empty uid writes nothing.
  AppendUIDLEntry("example.test\\sub\\acct.uidl", "k1", 111, 11);
  AppendUIDLEntry("example.test\\sub\\acct.uidl", "", 5, 5);
  AppendUIDLEntry("example.test\\sub\\acct.uidl", "K1", 222, 22);
  AppendUIDLEntry("example.test\\sub\\acct.uidl", "k1", 333, 33);
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/example.test/sub/acct.uidl")), "k1 111 11\r\nK1 222 22\r\nk1 333 33\r\n");
  // Nothing is written outside the configuration folder.
  AppendUIDLEntry(dir.Sys("elsewhere.uidl"), "x", 1, 1);
  EXPECT_FALSE(fs::exists(dir.Lx("elsewhere.uidl")));
  // An appender keeping the file open writes the same lines, each at once
  // and at the end even after another writer; a second file closes the
  // first, and a name outside the folder is refused as above.
  {
    TUIDLAppender appender;
    appender.Append("example.test\\kept.uidl", "a", 1, 2);
    EXPECT_EQ(ReadWholeFile(dir.Lx("config/example.test/kept.uidl")), "a 1 2\r\n");
    appender.Append("example.test\\kept.uidl", "", 9, 9);
    AppendUIDLEntry("example.test\\kept.uidl", "b", 3, 4);
    appender.Append("example.test\\kept.uidl", "c", 5, 6);
    appender.Append("example.test\\new\\other.uidl", "d", 7, 8);
    appender.Append(dir.Sys("elsewhere.uidl"), "x", 1, 1);
    appender.Append("example.test\\kept.uidl", "e", 9, 10);
  }
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/example.test/kept.uidl")), "a 1 2\r\nb 3 4\r\nc 5 6\r\ne 9 10\r\n");
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/example.test/new/other.uidl")), "d 7 8\r\n");
  EXPECT_FALSE(fs::exists(dir.Lx("elsewhere.uidl")));

  TUIDLList list;
  LoadUIDLList("example.test\\sub\\acct.uidl", 0, true, list);
  uint32_t date = 0, size = 0;
  // Exact and case-sensitive; the first entry of a uid answers.
  EXPECT_FALSE(IsNewUIDL("k1", list, date, size));
  EXPECT_EQ(date, 111u);
  EXPECT_EQ(size, 11u);
  EXPECT_FALSE(IsNewUIDL("K1", list, date, size));
  EXPECT_EQ(date, 222u);
  // Asked in file order, the third line's uid still answers with its first entry.
  EXPECT_FALSE(IsNewUIDL("k1", list, date, size));
  EXPECT_EQ(date, 111u);
  EXPECT_TRUE(IsNewUIDL("k", list, date, size));
  EXPECT_TRUE(IsNewUIDL("k1 ", list, date, size));
  EXPECT_TRUE(IsNewUIDL("", list, date, size));

  // Through the index's growth every uid keeps its first entry, asked in
  // any order.
  TUIDLList big;
  for (uint32_t i = 0; i < 3000; ++i) big.Add(TUIDLEntry{"u" + std::to_string(i % 1500), i, 0});
  for (uint32_t i : {1499u, 0u, 750u, 1u, 1498u, 2u})
    EXPECT_FALSE(IsNewUIDL("u" + std::to_string(i), big, date, size) || date != i) << i;
  for (uint32_t i = 0; i < 1500; ++i) ASSERT_EQ(big.Find("u" + std::to_string(i))->date, i);
  EXPECT_EQ(big.Find("u1500"), nullptr);
}

// ---- Multi-drop recipients ----

struct TMultiDropCase {
  const char* name;
  const char* headers;  // JSON list
  std::vector<TSetting> settings;
  uint8_t mode;
  const char* recipients;
  bool handled;
};

// The disk fills while a line of the UIDL file is written: the part of it
// the disk took is cut off again, so the lines after it, written once there
// is room, read back whole (a line run on from a cut one would lose both
// keys, and the next message would be fetched again).
int g_uidlWritesLeft = -1;  // writes before the disk is full; -1: never
long UidlWriteOnAFillingDisk(int fd, const void* data, size_t size) {
  if (g_uidlWritesLeft < 0) return ::write(fd, data, size);
  if (g_uidlWritesLeft == 0) {
    errno = ENOSPC;
    return -1;
  }
  --g_uidlWritesLeft;
  // The disk takes half of what was asked.
  return ::write(fd, data, std::max<size_t>(1, size / 2));
}

TEST_F(CollectedDelivery, UidlLineCutByAFullDiskIsRemoved) {
  struct Restore {
    ~Restore() {
      platform::ResetFileSyscalls();
      g_uidlWritesLeft = -1;
    }
  } restore;
  platform::FileSyscallTable().write = UidlWriteOnAFillingDisk;
  {
    TUIDLAppender appender;
    appender.Append("example.test\\full.uidl", "first", 1, 10);
    g_uidlWritesLeft = 1;
    appender.Append("example.test\\full.uidl", "second-key", 2, 20);
    g_uidlWritesLeft = -1;
    appender.Append("example.test\\full.uidl", "third", 3, 30);
  }
  EXPECT_EQ(ReadWholeFile(dir.Lx("config/example.test/full.uidl")), "first 1 10\r\nthird 3 30\r\n");
  TUIDLList list;
  LoadUIDLList("example.test\\full.uidl", 0, true, list);
  uint32_t date = 0, size = 0;
  EXPECT_FALSE(IsNewUIDL("third", list, date, size));
  EXPECT_EQ(size, 30u);
  EXPECT_TRUE(IsNewUIDL("second-key", list, date, size));
}

// A second session on the account (another process: another open of the
// file) appends while the first is between its look at the file's end and
// its write: both lines are kept, neither written over the other. The
// second appender runs in a thread started from the first one's write;
// the first goes on once the second is done, or has waited 300 ms (then it
// waits for the first's lock).
std::function<void()> g_uidlDuringWrite;
long UidlWriteWithAnotherAppender(int fd, const void* data, size_t size) {
  if (auto during = std::exchange(g_uidlDuringWrite, nullptr)) during();
  return ::write(fd, data, size);
}

TEST_F(CollectedDelivery, UidlAppendsOfTwoSessionsAtOnceKeepBothLines) {
  struct Restore {
    ~Restore() {
      platform::ResetFileSyscalls();
      g_uidlDuringWrite = nullptr;
    }
  } restore;
  TUIDLAppender first, second;
  first.Append("example.test\\both.uidl", "a", 1, 1);
  std::thread other;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  g_uidlDuringWrite = [&] {
    other = std::thread([&] {
      second.Append("example.test\\both.uidl", "second", 2, 2);
      std::lock_guard<std::mutex> hold(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> hold(mu);
    cv.wait_for(hold, std::chrono::milliseconds(300), [&] { return done; });
  };
  platform::FileSyscallTable().write = UidlWriteWithAnotherAppender;
  first.Append("example.test\\both.uidl", "first", 3, 3);
  other.join();
  platform::ResetFileSyscalls();
  const std::string text = ReadWholeFile(dir.Lx("config/example.test/both.uidl"));
  EXPECT_TRUE(text == "a 1 1\r\nfirst 3 3\r\nsecond 2 2\r\n" || text == "a 1 1\r\nsecond 2 2\r\nfirst 3 3\r\n") << text;
}

TEST_F(CollectedDelivery, MultiDropSourcesBySetting) {
  dir.Put("config/example.test/remote.base.hdr", "// the envelope copy\r\n# X-Envelope-To\r\nX-Original-To\r\n");
  dir.Put("config/example.test/remote.base.rt", "far.test=example.test\r\n");
  dir.Put("config/example.test/remote.base.dom", "x@map.test = example.test\r\nempty.test=\r\n");
  const char* kTwoReceived = R"([["Received", "from a (a [10.0.0.1]) by b for <joe@example.test>; Mon, 1 Jan 2024 00:00:00 +0000"],
                                 ["Received", "from c by d for <stranger@far.test>; Mon, 1 Jan 2024 00:00:00 +0000"],
                                 ["To", "anna@example.test"]])";
  const TMultiDropCase cases[] = {
      {"to", R"([["To", "joe@example.test, stranger@far.test"]])", {}, 0, "joe@example.test;", true},
      {"cc", R"([["To", "x@far.test"], ["Cc", "anna@example.test"]])", {}, 0, "anna@example.test;", true},
      // Envelope headers first with 232; the header list file wins over them.
      {"env", R"([["To", "joe@example.test"], ["X-Envelope-To", "anna@example.test"]])", {{232, "1"}}, 0,
       "anna@example.test;", true},
      {"env-list", R"([["X-Envelope-To", "joe@example.test"], ["X-Original-To", "ann@example.test"], ["X-Original-To", "anna@example.test"]])",
       {{232, "1"}}, 0, "ann@example.test;anna@example.test;", true},
      {"env-order", R"([["Delivered-To", "joe@example.test"], ["X-RCPT-To", "anna@example.test"]])", {{232, "1"}}, 0,
       "anna@example.test;", true},
      // Without 232 the envelope headers are not read: the Received fallback.
      {"env-off", R"([["X-Envelope-To", "anna@example.test"], ["To", "joe@example.test"]])", {}, 0,
       "joe@example.test;", true},
      // Received "for": the last one; with 236 the first of a local domain; 231 skips it.
      {"recv", kTwoReceived, {}, 0, "", false},
      {"recv-236", kTwoReceived, {{236, "1"}}, 0, "joe@example.test;", true},
      {"recv-231", kTwoReceived, {{231, "1"}}, 0, "anna@example.test;", true},
      // Display names: matched as account names unless 233; an empty display part matches none.
      {"display", R"([["To", "\"Ann Smith\" <nobody@far.test>"]])", {}, 0, "ann@example.test;", true},
      {"display-233", R"([["To", "\"Ann Smith\" <nobody@far.test>"]])", {{233, "1"}}, 0, "", false},
      {"display-empty", R"([["To", "\"\" <anna@example.test>"]])", {}, 0, "anna@example.test;", true},
      {"display-encoded", R"([["To", "=?utf-8?q?Ann_Smith?= <nobody@far.test>"]])", {}, 0, "ann@example.test;", true},
      {"display-plain", R"([["To", ["Bloggs", "nobody@far.test"]]])", {}, 0, "joe@example.test;", true},
      // A comma inside double quotes does not separate addresses.
      {"quotes", R"([["To", "\"Smith, Ann\" <x@far.test>, joe@example.test"]])", {}, 0, "joe@example.test;", true},
      // A default domain for addresses without "@".
      {"default", R"([["To", "joe, anna"]])", {{235, "example.test"}}, 0, "joe@example.test;anna@example.test;", true},
      // The routing file (238) and the domain mapping file (237).
      {"route", R"([["To", "joe@far.test"]])", {{238, "1"}}, 0, "joe@example.test;", true},
      {"route-off", R"([["To", "joe@far.test"]])", {}, 0, "", false},
      {"map", R"([["To", "anna@map.test"]])", {{237, "1"}}, 0, "anna@example.test;", true},
      {"map-empty", R"([["To", "joe@empty.test"]])", {{237, "1"}, {235, "example.test"}}, 0, "joe@example.test;", true},
      // A local domain that is no account: dropped in collection, kept in the other modes.
      {"local", R"([["To", "nobody@other.test"]])", {}, 0, "", false},
      {"local-mode3", R"([["To", "nobody@other.test"]])", {}, 3, "nobody@other.test;", false},
      // A relayed domain: the relay host (first item) as a source route.
      {"relay", R"([["To", "someone@relay.test"]])", {}, 0, "@smart.far.test:someone@relay.test;", true},
      // Comments in To are removed.
      {"comment", R"J([["To", "joe@example.test (Joe at work)"]])J", {}, 0, "joe@example.test;", true},
  };
  std::vector<std::pair<std::string, std::string>> messages;
  for (const TMultiDropCase& c : cases) messages.emplace_back(std::string(c.name) + ".eml", c.headers);
  const std::vector<std::string> files = Build(messages);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TMultiDropCase& c = cases[i];
    const CR rec = Record(files[i], c.settings);
    std::string recipients;
    bool handled = false;
    DetectMultiDropRecipients(rec, c.mode, recipients, handled);
    EXPECT_EQ(recipients, c.recipients) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
  }
}

// ---- Hand-over ----

// A multi-drop message into a mailbox through the pipeline: the sender
// from Reply-To, the peer IP from the first Received, the log line, no
// temporary file left.
TEST_F(CollectedDelivery, MultiDropMessageIsDeliveredToTheMailbox) {
  const auto files = Build({{"m.eml", R"([["Received", "from x (x [192.0.2.7]) by y; Mon, 1 Jan 2024 00:00:00 +0000"],
                                          ["Received", "from z (z [198.51.100.1]) by x"],
                                          ["From", "Ann <ann@far.test>"], ["Reply-To", "Replies (desk) <desk@far.test>"],
                                          ["To", "joe@example.test"], ["Subject", "hi"]])"}});
  const std::string content = ReadWholeFile(LinuxForm(files[0]));
  CR rec = Record(files[0], {});
  const TCollectedResult r = HandleCollectedMessage(rec, true, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Delivered);
  EXPECT_EQ(r.sender, "<desk@far.test>");
  EXPECT_EQ(r.recipients, "joe@example.test;");
  EXPECT_EQ(rec.Get(CR::kPeerIP), "192.0.2.7");
  const auto stored = Stored("example.test/joe");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(ReadWholeFile(stored[0]).find("Subject: hi"), std::string::npos);
  EXPECT_FALSE(fs::exists(LinuxForm(files[0])));
  EXPECT_NE(AllLogs().find("Client session Message for '<desk@far.test>' delivered to 'joe@example.test'"),
            std::string::npos);
  ExpectTemporaryFolderEmpty();
  (void)content;
}

// The sender: Reply-To, else (also for an empty one) From (decoded,
// comments stripped), else "<>";
// the log cuts sender and recipients at 64 characters.
TEST_F(CollectedDelivery, SenderAndLogCuts) {
  const std::string longLocal(70, 'l');
  const auto files = Build({
      {"from.eml", R"([["From", ["Ann \u00e9", "ann@far.test"]], ["To", "joe@example.test"]])"},
      {"none.eml", R"([["To", "joe@example.test"]])"},
      {"long.eml", R"([["From", ")" + longLocal + R"(@far.test"], ["To", "joe@example.test"]])"},
      {"empty.eml", R"J([["Reply-To", ""], ["From", "b@far.test (Bee)"], ["To", "joe@example.test"]])J"},
  });
  const char* expected[] = {"<ann@far.test>", "<>", nullptr, "<b@far.test>"};
  for (size_t i = 0; i < files.size(); ++i) {
    CR rec = Record(files[i], {{225, "joe@example.test"}});
    const TCollectedResult r = HandleCollectedMessage(rec, false, nullptr, 0);
    if (expected[i]) {
      EXPECT_EQ(r.sender, expected[i]);
    }
    EXPECT_EQ(r.recipients, "joe@example.test");
  }
  EXPECT_EQ(Stored("example.test/joe").size(), 4u);
  const std::string cut = "<" + longLocal.substr(0, 63) + "...";
  EXPECT_NE(AllLogs().find("Message for '" + cut + "' delivered to 'joe@example.test'"), std::string::npos);
}

// The delivery target and extra recipients, and the folder or deletion of
// what no one receives.
TEST_F(CollectedDelivery, TargetFolderAndDeletion) {
  const char* kHeaders = R"([["From", "a@far.test"], ["To", "x@far.test"], ["Subject", "s"]])";
  const auto files = Build({{"1p.tmp", kHeaders}, {"2p.tmp", kHeaders}, {"3p.tmp", kHeaders}, {"4.eml", kHeaders}});

  // A folder target (with a backslash) takes the file under its own name.
  CR rec = Record(files[0], {{225, "archive\\collected"}});
  TCollectedResult r = HandleCollectedMessage(rec, true, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Folder);
  EXPECT_EQ(LinuxForm(r.folder), dir.Lx("mail/archive/collected/1p.tmp"));
  EXPECT_TRUE(fs::exists(dir.Lx("mail/archive/collected/1p.tmp")));

  // Extra recipients beside a folder: the recipients get a copy, the folder the file.
  rec = Record(files[1], {{225, "archive\\collected"}, {229, "anna@example.test"}});
  r = HandleCollectedMessage(rec, true, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Folder);
  EXPECT_EQ(r.recipients, "anna@example.test");
  EXPECT_EQ(Stored("example.test/ann").size(), 1u);
  EXPECT_TRUE(fs::exists(dir.Lx("mail/archive/collected/2p.tmp")));

  // No recipient and no folder: deleted.
  rec = Record(files[2], {});
  r = HandleCollectedMessage(rec, true, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Deleted);
  EXPECT_FALSE(fs::exists(LinuxForm(files[2])));

  // A name without the POP3 ending gets a unique one in the folder.
  rec = Record(files[3], {{225, "archive\\collected"}});
  r = HandleCollectedMessage(rec, false, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Folder);
  EXPECT_EQ(LinuxForm(r.folder).rfind(dir.Lx("mail/archive/collected/"), 0), 0u);
  EXPECT_EQ(r.folder.substr(r.folder.size() - 5), "p.tmp");
  EXPECT_FALSE(fs::exists(LinuxForm(files[3])));
  ExpectTemporaryFolderEmpty();
}

// A hand-over that cannot finish reports Failed, so that the session keeps
// the message on its server: a file where the local folder should be (as
// a full disk or an I/O error would leave it), also beside extra
// recipients (who then get no copy), and a pipeline that cannot spool the
// message. The downloaded file and every copy are gone; a delivery or a
// folder that worked is no failure.
TEST_F(CollectedDelivery, FailedHandOverIsReported) {
  dir.Put("mail/blocked", "a file where the folder should be");
  ASSERT_TRUE(SetConfigFromText(457, "1"));  // queue first: the pipeline spools the message
  bool spoolWorks = true;
  int spooled = 0;
  SetPipelineSpoolForTest([&](TSMTPConnection& c, bool, bool) {
    if (!spoolWorks) return false;
    ++spooled;
    fs::remove(LinuxForm(testsupport::PathText(c.Get(CX::kMessageFile))));
    return true;
  });
  using O = TCollectedOutcome;
  struct Case {
    const char* name;
    std::vector<TSetting> settings;
    bool multiDrop, spoolWorks;
    O outcome;
    int spooled;
    size_t inFolder;  // files in mail/archive/x afterwards
  } cases[] = {
      {"folder blocked", {{225, "blocked\\box"}}, false, true, O::Failed, 0, 0},
      {"folder blocked beside recipients", {{225, "blocked\\box"}, {229, "anna@example.test"}}, false, true,
       O::Failed, 0, 0},
      {"recipient, not spooled", {{225, "joe@example.test"}}, false, false, O::Failed, 0, 0},
      {"multi-drop, not spooled", {}, true, false, O::Failed, 0, 0},
      // The folder took the file before the copy failed: it keeps it.
      {"folder beside recipients, not spooled", {{225, "archive\\x"}, {229, "anna@example.test"}}, false, false,
       O::Failed, 0, 1},
      {"recipient", {{225, "joe@example.test"}}, false, true, O::Delivered, 1, 1},
      {"folder beside recipients", {{225, "archive\\x"}, {229, "anna@example.test"}}, false, true, O::Folder, 1, 2},
  };
  std::vector<std::pair<std::string, std::string>> messages;
  for (size_t i = 0; i < std::size(cases); ++i)
    messages.emplace_back("h" + std::to_string(i) + "p.tmp", R"([["From", "a@far.test"], ["To", "joe@example.test"]])");
  const auto files = Build(messages);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    CR rec = Record(files[i], k.settings);
    spoolWorks = k.spoolWorks;
    spooled = 0;
    EXPECT_EQ(HandleCollectedMessage(rec, k.multiDrop, nullptr, 0).outcome, k.outcome);
    EXPECT_EQ(spooled, k.spooled);
    EXPECT_FALSE(fs::exists(LinuxForm(files[i])));
    EXPECT_EQ(Stored("archive/x").size(), k.inFolder);
    EXPECT_TRUE(fs::is_regular_file(dir.Lx("mail/blocked")));
    ExpectTemporaryFolderEmpty();
  }
  SetPipelineSpoolForTest(nullptr);
  ASSERT_TRUE(SetConfigFromText(457, "0"));
}

// Delivered in place (no queue first): a mailbox that cannot be written is a
// failed hand-over, so the message stays on its server; it is never taken
// as delivered and lost.
TEST_F(CollectedDelivery, MailboxThatCannotBeWrittenIsAFailedHandOver) {
  ASSERT_TRUE(SetConfigFromText(457, "0"));
  fs::create_directories(dir.Lx("mail/example.test"));
  dir.Put("mail/example.test/joe", "a file where the mailbox should be");
  const auto files = Build({{"h0p.tmp", R"([["From", "a@far.test"], ["To", "joe@example.test"]])"}});
  CR rec = Record(files[0], {{225, "joe@example.test"}});
  EXPECT_EQ(HandleCollectedMessage(rec, false, nullptr, 0).outcome, TCollectedOutcome::Failed);
  EXPECT_TRUE(fs::is_regular_file(dir.Lx("mail/example.test/joe")));
  EXPECT_FALSE(fs::exists(deliverytest::LinuxForm(testsupport::IncomingQueueText()))) << "nothing queued";
  // A recipient that took it makes the message delivered (fetched again, it
  // would reach that recipient once more on every session), and the one it
  // did not reach waits in the incoming queue for a later try.
  ASSERT_TRUE(SetConfigFromText(458, "-1"));
  const auto more = Build({{"h1p.tmp", R"([["From", "a@far.test"], ["To", "joe@example.test"]])"}});
  CR both = Record(more[0], {{225, "joe@example.test"}, {229, "anna@example.test"}});
  EXPECT_NE(HandleCollectedMessage(both, false, nullptr, 0).outcome, TCollectedOutcome::Failed);
  std::vector<std::string> waiting;
  for (const auto& e : fs::directory_iterator(deliverytest::LinuxForm(testsupport::IncomingQueueText())))
    if (e.path().extension() == ".dat") {
      TSMTPConnection c;
      ReadWriteIncomingEnvelope(c, e.path().string(), true);
      waiting.push_back(c.recipients);
    }
  EXPECT_EQ(waiting, std::vector<std::string>{"<joe@example.test>;"});
}

// A key written is a key read back whole: the IMAP keys of folder names
// with blanks, percent signs or control bytes, or longer than 127
// characters, each found again after a round trip through the UIDL file,
// and no two alike; a key without such bytes keeps its old form, and a
// line an older version wrote for a folder with a blank answers to
// today's key.
TEST_F(CollectedDelivery, UidlKeysReadBackWhole) {
  const std::string longName(125, 'L');
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"Sent Items", "5"}, {"a b", "1"}, {"a%20b", "1"}, {"a\tb", "1"}, {" lead", "1"}, {"trail ", "1"},
      // A "/" in a UID cannot pass for the one after the folder.
      {"x", "a/b"}, {"x/a", "b"},
      {longName, "12345"}, {longName + "M", "12345"},
      {"INBOX\\Sent", "9"}, {"caf\xC3\xA9", "2"},
  };
  std::set<std::string> keys;
  uint32_t stamp = 0;
  for (const auto& [folder, uid] : messages) {
    const std::string key = IMAPUIDLKey(folder, uid);
    EXPECT_TRUE(keys.insert(key).second) << key;
    for (const char c : key) EXPECT_GT(static_cast<unsigned char>(c), 0x20) << key;
    ++stamp;
    AppendUIDLEntry("example.test\\keys.uidl", key, stamp, stamp * 10);
  }
  EXPECT_EQ(IMAPUIDLKey("INBOX\\Sent", "9"), "INBOX\\Sent/9");
  EXPECT_EQ(IMAPUIDLKey("INBOX", ""), "");
  // An entry of the older form, beside today's.
  AppendUIDLEntry("example.test\\keys.uidl", "Old", 0, 0);
  std::string file = ReadWholeFile(dir.Lx("config/example.test/keys.uidl"));
  file.replace(file.rfind("Old"), 3, "Old Box/3");
  dir.Put("config/example.test/keys.uidl", file);

  TUIDLList list;
  LoadUIDLList("example.test\\keys.uidl", 0, true, list);
  ASSERT_EQ(list.Size(), messages.size() + 1);
  stamp = 0;
  for (const auto& [folder, uid] : messages) {
    uint32_t date = 0, size = 0;
    ++stamp;
    EXPECT_FALSE(IsNewUIDL(IMAPUIDLKey(folder, uid), list, date, size)) << folder;
    EXPECT_EQ(date, stamp) << folder;
    EXPECT_EQ(size, stamp * 10) << folder;
  }
  uint32_t date = 0, size = 0;
  EXPECT_FALSE(IsNewUIDL(IMAPUIDLKey("Old Box", "3"), list, date, size));
  EXPECT_TRUE(IsNewUIDL(IMAPUIDLKey("Old Box", "4"), list, date, size));
  EXPECT_TRUE(IsNewUIDL(IMAPUIDLKey("Sent", "5"), list, date, size));
}

// A key is bounded whatever the folder or UID: a word past 255 bytes is
// its digest. The key an older version wrote whole (a line read as it is,
// up to 4 KiB, or one read as it streams by) names the same message; one
// whose UID part passes the bound in a long line is dropped, and one
// without "/" in a long line too. One row a message.
TEST_F(CollectedDelivery, LongUidlKeysBoundedAndOlderOnesReadBack) {
  struct Case {
    const char* what;
    std::string folder, uid;
    bool found;  // today's key names the older line's message
  } cases[] = {
      {"a name at the bound", std::string(255, 'a'), "1", true},
      {"a name past it, in a short line", std::string(256, 'b'), "2", true},
      {"a name of control bytes, encoded past it", std::string(100, '\x01'), "3", true},
      {"a name with slashes, in a long line", std::string(5000, 'c') + "/x/" + std::string(300, 'd'), "4", true},
      {"a name of 1 MiB", std::string(size_t(1) << 20, 'e'), "5", true},
      {"a long UID, in a short line", "f", std::string(300, '7'), true},
      {"a long UID, in a long line", std::string(5000, 'g'), std::string(300, '8'), false},
  };
  std::string file;
  uint32_t stamp = 0;
  for (const Case& k : cases) {
    const std::string key = IMAPUIDLKey(k.folder, k.uid);
    EXPECT_LE(key.size(), kUIDLKeyMax) << k.what;
    if (k.folder.size() <= kUIDLWordMax && k.folder.find('\x01') == std::string::npos && k.uid.size() < 10) {
      EXPECT_EQ(key, k.folder + "/" + k.uid) << k.what;
    }
    // The older form: the whole encoded name and UID.
    file += EncodeUIDLWord(k.folder) + "/" + EncodeUIDLWord(k.uid, true) + " " + std::to_string(++stamp) + " 10\r\n";
  }
  file += std::string(6000, 'h') + " 99 10\r\n";  // a long key without "/"
  dir.Put("config/example.test/long.uidl", file);
  TUIDLList list;
  LoadUIDLList("example.test\\long.uidl", 0, true, list);
  stamp = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++stamp;
    uint32_t date = 0, size = 0;
    EXPECT_EQ(IsNewUIDL(IMAPUIDLKey(k.folder, k.uid), list, date, size), !k.found);
    if (k.found) {
      EXPECT_EQ(date, stamp);
    }
  }
  for (const TUIDLEntry& e : list.Entries()) EXPECT_LE(e.uid.size(), kUIDLKeyMax);
  EXPECT_EQ(list.Size(), 6u);
  // The digest taken in pieces is the one taken whole.
  const std::string word(200000, 'w');
  TUIDLWordDigest pieces;
  for (size_t at = 0; at < word.size(); at += 7777) pieces.Add(std::string_view(word).substr(at, 7777));
  EXPECT_EQ(pieces.Key(), BoundUIDLWord(word));
  EXPECT_NE(BoundUIDLWord(word), BoundUIDLWord(word + "w"));
}

// With 239 a Message-Id seen before in the session is a duplicate: its
// file is deleted and nothing delivered. Without 239 both are delivered.
TEST_F(CollectedDelivery, DuplicatesByMessageId) {
  const char* kFirst = R"([["Message-Id", "<one@far.test>"], ["To", "joe@example.test"]])";
  const char* kOther = R"([["Message-Id", "<two@far.test>"], ["To", "joe@example.test"]])";
  for (const bool skip : {true, false}) {
    const auto files = Build({{"a.eml", kFirst}, {"b.eml", kOther}, {"c.eml", kFirst}});
    CR rec = Record(files[0], {{239, skip ? "1" : "0"}});
    std::vector<TCollectedOutcome> outcomes;
    for (const std::string& f : files) {
      rec.Set(CR::kMessageFile, f);
      outcomes.push_back(HandleCollectedMessage(rec, true, nullptr, 0).outcome);
      EXPECT_FALSE(fs::exists(LinuxForm(f)));
    }
    using O = TCollectedOutcome;
    EXPECT_EQ(outcomes, (skip ? std::vector<O>{O::Delivered, O::Delivered, O::Duplicate}
                              : std::vector<O>{O::Delivered, O::Delivered, O::Delivered}));
    EXPECT_EQ(rec.messageIds, skip ? ";<one@far.test>;;<two@far.test>;" : "");
    EXPECT_EQ(Stored("example.test/joe").size(), skip ? 2u : 5u);
  }
}

// Domain migration: a single recipient gives the alias and the domain, a
// message to two gives none; nothing is delivered, the messages go to the
// session's folder.
TEST_F(CollectedDelivery, DomainMigrationRecordsAliasesAndDomain) {
  const auto files = Build({
      {"1p.tmp", R"([["To", "Nobody@Other.test"]])"},
      {"2p.tmp", R"([["To", "second@other.test, third@other.test"]])"},
      {"3p.tmp", R"([["To", "nobody@other.test"]])"},
      {"4p.tmp", R"([["To", "fourth@example.test"]])"},
  });
  CR rec = Record(files[0], {});
  rec.Set(CR::kLocalFolder, "download\\migr");
  for (const std::string& f : files) {
    rec.Set(CR::kMessageFile, f);
    const TCollectedResult r = HandleCollectedMessage(rec, false, nullptr, 2);
    EXPECT_EQ(r.outcome, TCollectedOutcome::Folder) << f;
  }
  EXPECT_EQ(rec.Get(CR::kAliases), "nobody;fourth;");
  EXPECT_EQ(rec.Get(CR::kDomain), "other.test");
  EXPECT_EQ(Stored("download/migr").size(), 4u);
  EXPECT_TRUE(Stored("example.test/joe").empty());
}

// The collector folder: the local folder under the mail root, and for
// IMAP the remote folder below it; a remote folder name with an empty,
// "." or ".." part is not used.
TEST_F(CollectedDelivery, CollectorFolderOfRemoteFolderNames) {
  const std::string root = dir.Sys("mail/");
  struct {
    const char* remote;
    const char* below;  // below the local folder
  } cases[] = {
      {"INBOX\\Sent", "INBOX\\Sent\\"},
      {"Sent/2024", "Sent\\2024\\"},
      {"", ""},
      {"..", ""},
      {"a\\..\\..\\b", ""},
      {"../../etc", ""},
      {".", ""},
      {"a\\\\b", ""},
      {"\\lead", ""},
      {"trail\\", ""},
      {"a\\.\\b", ""},
      {"..x\\y..", "..x\\y..\\"},
  };
  for (const auto& c : cases) {
    CR rec = Record("", {{245, "1"}});
    rec.Set(CR::kLocalFolder, "coll/box");
    rec.Set(CR::kRemoteFolder, c.remote);
    EXPECT_EQ(GetCollectorFolder(rec, true), root + "coll\\box\\" + c.below) << c.remote;
    EXPECT_EQ(GetCollectorFolder(rec, false), root + "coll\\box\\") << c.remote;
  }
  CR none = Record("", {});
  EXPECT_EQ(GetCollectorFolder(none, true), "");

  // An IMAP file with a climbing remote folder lands in the local folder
  // itself, under its own name, with the folder's flags file touched.
  const auto files = Build({{"m.imap", R"([["To", "x@far.test"]])"}});
  CR rec = Record(files[0], {{245, "1"}, {225, "coll\\box"}});
  rec.Set(CR::kRemoteFolder, "..\\..\\escape");
  const TCollectedResult r = HandleCollectedMessage(rec, false, nullptr, 0);
  EXPECT_EQ(r.outcome, TCollectedOutcome::Folder);
  EXPECT_TRUE(fs::exists(dir.Lx("mail/coll/box/m.imap")));
  EXPECT_TRUE(fs::exists(dir.Lx("mail/coll/box/flagsext.dat")));
  EXPECT_FALSE(fs::exists(dir.Lx("escape")));
}

// The rules file runs through the hook with the account's rules path; a
// discard leaves no file and delivers nothing.
TEST_F(CollectedDelivery, RulesFileHookAndDiscard) {
  static std::string seenPath;
  static bool discard = false;
  NeighbourHooks().ApplyRulesFile = [](uint8_t* context, const std::string& path, std::string* title,
                                       const std::string& bypass, bool content) {
    seenPath = path + "|" + (title ? "title" : "-") + "|" + bypass + "|" + (content ? "1" : "0");
    if (discard) context[CX::kDiscard.offset] = 1;
    return true;
  };
  const char* kHeaders = R"([["To", "joe@example.test"]])";
  const auto files = Build({{"a.eml", kHeaders}, {"b.eml", kHeaders}});
  CR rec = Record(files[0], {});
  EXPECT_EQ(HandleCollectedMessage(rec, true, nullptr, 0).outcome, TCollectedOutcome::Delivered);
  EXPECT_EQ(seenPath, dir.Sys("config/") + "example.test\\remote.base.rules.dat|-||1");
  EXPECT_EQ(Stored("example.test/joe").size(), 1u);

  discard = true;
  rec.Set(CR::kMessageFile, files[1]);
  HandleCollectedMessage(rec, true, nullptr, 0);
  EXPECT_EQ(Stored("example.test/joe").size(), 1u);
  EXPECT_FALSE(fs::exists(LinuxForm(files[1])));
  discard = false;
}

// ---- Failure notice ----

TEST_F(CollectedDelivery, FailureNoticeOncePerTrouble) {
  std::vector<std::pair<std::string, std::string>> sent;  // recipients, file
  SetDeliverMessageForTest([&](TSMTPConnection& c, const std::string& recipients, bool deleteAfter, bool) {
    const std::string file = testsupport::PathText(c.Get(CX::kMessageFile));
    const std::string copy = dir.Lx("in/notice" + std::to_string(sent.size()) + ".eml");
    fs::copy_file(LinuxForm(file), copy);
    sent.emplace_back(recipients, copy);
    EXPECT_TRUE(deleteAfter);
    if (deleteAfter) fs::remove(LinuxForm(file));
    return true;
  });
  TCollectorAccountState state;
  SetRA(state.remoteAccount, 224, "Shop box");
  SetRA(state.remoteAccount, 226, "pop.far.test");
  SetRA(state.remoteAccount, 227, "shop");
  SetRA(state.remoteAccount, 235, "other.test");
  SetRA(state.remoteAccount, 249, "1");

  struct {
    uint8_t login;
    bool notifiedAfter;
    size_t sentAfter;
  } steps[] = {
      {2, true, 1},   // connection failed: a notice
      {3, true, 1},   // still failing: none again
      {1, false, 1},  // a good session clears the flag
      {3, true, 2},   // authentication failed: a notice
      {0, false, 2},  // any other result clears it too
  };
  for (const auto& s : steps) {
    NotifyCollectionFailure(s.login, &state);
    EXPECT_EQ(state.notified, s.notifiedAfter) << int(s.login);
    EXPECT_EQ(sent.size(), s.sentAfter) << int(s.login);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "admin@example.test");
  const std::string read = RunPython(kReadScript, {sent[0].second});
  EXPECT_EQ(read,
            "Remote account problem: Shop box shop@pop.far.test\n"
            "admin@example.test\n"
            "text/plain; charset=\"utf-8\"\n"
            "Remote account problem: Shop box shop@pop.far.test\n");
  EXPECT_NE(ReadWholeFile(sent[0].second).find("\r\n\r\nThere was a problem with your remote account connection"),
            std::string::npos);

  // No notice without 249, without a domain, or when the domain names no address.
  struct {
    int32_t id;
    const char* value;
  } off[] = {{249, "0"}, {235, ""}, {235, "example.test"}};
  for (const auto& o : off) {
    TCollectorAccountState quiet = state;
    quiet.notified = false;
    SetRA(quiet.remoteAccount, o.id, o.value);
    NotifyCollectionFailure(2, &quiet);
    EXPECT_FALSE(quiet.notified) << o.id;
  }
  EXPECT_EQ(sent.size(), 2u);
  NotifyCollectionFailure(2, nullptr);  // no state: nothing
  ExpectTemporaryFolderEmpty();
}

// ---- Texts ----

TEST_F(CollectedDelivery, ReceivedForAddresses) {
  struct {
    std::string values;
    const char* last;
    const char* all;
  } cases[] = {
      {"from a by b for <Joe@Example.test>; Mon", "joe@example.test", "joe@example.test;"},
      // Several values; folded lines and tabs; one without "@" ignored.
      {"by b\r\n\tfor <a@x.test>; d\xFF" "by c for postmaster; d\xFF" "by d\r\n for\tb@y.test ; d", "b@y.test",
       "a@x.test;b@y.test;"},
      // "for" needs its blank; no "for" at all.
      {"by b formal <c@z.test>; d\xFF" "from nowhere", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ParseReceivedForAddress(c.values, false, out);
    EXPECT_EQ(out, c.last) << c.values;
    ParseReceivedForAddress(c.values, true, out);
    EXPECT_EQ(out, c.all) << c.values;
  }
}

TEST_F(CollectedDelivery, SessionStatsText) {
  struct {
    const char* title;
    int64_t count, bytes;
    const char* status;
    int64_t seconds;
    const char* text;
  } cases[] = {
      {"\"Shop\"", 3, 1234, "OK", 3725, "*** \"Shop\" 3 1234 01:02:05 OK"},
      {"\"\"", 0, 0, "ERROR", 0, "*** \"\" 0 0 00:00:00 ERROR"},
      {"t", 1, 5, "OK", 59 + 59 * 60 + 99 * 3600, "*** t 1 5 99:59:59 OK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatCollectorSessionStats(c.title, c.count, c.bytes, c.status, c.seconds), c.text);
}

}  // namespace collected_delivery_test
