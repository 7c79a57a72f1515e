// Address-list files: every item form against the values of a message
// context (sender, recipients, current RCPT address, single address,
// client's address, trust), includes, the local marker file, files that
// cannot be read and lines that make no sense. Host and block-list items
// ask a dnsmasq started once for the suite.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "delivery/context/AddressListFiles.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using LL = TSMTPConnectionLayout;

// What a context is made of.
struct ListContext {
  // Written with angle brackets in the contexts below, where "<>" is the null sender. MakeContext
  // passes the text on as it stands, so the matcher has to strip brackets and fold case itself.
  std::string sender;
  std::string recipients;  // the recipient list text
  std::string rcpt;        // the current RCPT address
  // Empty means there is no client, and then IP, host and block-list items have nothing to match.
  std::string peer;        // the stored client's address
  bool trusted = false;
  bool authenticated = false;
};

// Builds a fresh connection for one check, so nothing a match leaves in it reaches the next case.
// The recipient list is a plain member, while the other values go through the layout's fields.
std::unique_ptr<TSMTPConnection> MakeContext(const ListContext& x) {
  auto c = std::make_unique<TSMTPConnection>();
  c->Set(LL::kSender, x.sender);
  c->recipients = x.recipients;
  c->Set(LL::kCurrentRcptAddress, x.rcpt);
  c->Set(LL::kPeerAddress, x.peer);
  c->Set(LL::kTrusted, x.trusted);
  c->Set(LL::kAuthenticated, x.authenticated);
  return c;
}

// Contexts of the tables. Domains local.test (primary) and other.test are
// the server's.
const ListContext kFromLocal{"<Ann@Local.test>", "<bob@remote.test>;<Carl@Far.test>;", "", "192.0.2.11"};
// The RCPT address is in a different local domain from the listed recipient, so a case can tell
// which of the two matched. The client's address differs from kFromLocal's, which lets one
// block-list item match here and miss there.
const ListContext kFromRemote{"<zed@remote.test>", "<dave@local.test>;", "eve@other.test", "127.0.0.2"};
const ListContext kQueued{"<zed@remote.test>", "<bob@remote.test>;", "", ""};  // no RCPT, no client
const ListContext kNullSender{"<>", "", "", ""};
const ListContext kTrusted{"<zed@remote.test>", "<bob@remote.test>;", "", "", true, false};
const ListContext kAuthenticated{"<zed@remote.test>", "<bob@remote.test>;", "", "", false, true};
const ListContext kRemoteFromHost{"<zed@remote.test>", "<bob@remote.test>;", "", "192.0.2.11"};
const ListContext kLoopbackV6{"<zed@remote.test>", "<bob@remote.test>;", "", "::1"};
const ListContext kIPv6Client{"<zed@remote.test>", "<bob@remote.test>;", "", "2001:db8::5"};

// Counts the opens of files whose Linux path ends with a given name, and
// can make them fail.
std::map<std::string, int> g_opens;
// Compared with the end of the path. While it is empty, no open is made to fail.
std::string g_failOpen;
// Stands in for the open call in the file syscall table. The count goes up before the failure
// check, so refused opens are counted too.
int CountingOpen(const char* path, int flags, unsigned mode) {
  const std::string p = path;
  // The key is the last path component with its case kept: ".../config/self.dat" counts under
  // "self.dat". Files of the same name in different folders would share one count. A path without
  // a slash is used whole, because npos + 1 is 0.
  ++g_opens[p.substr(p.rfind('/') + 1)];
  // The length check must come first, since the sizes are unsigned and the subtraction below would
  // wrap for a path shorter than the suffix.
  if (!g_failOpen.empty() && p.size() >= g_failOpen.size() &&
      p.compare(p.size() - g_failOpen.size(), std::string::npos, g_failOpen) == 0) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

// Gives each test its own config folder, two local domains and the counting open, while the DNS
// server and its folder are shared by the suite. The replaced settings are process-wide, so
// whatever SetUp or SetUpTestSuite installs needs its counterpart in the matching teardown.
class AddressListTest : public ::testing::Test {
protected:
  // A server that did not start is not reported here. The resolver is left alone, and SetUp then
  // fails each test with the server's own error text.
  static void SetUpTestSuite() {
    dnsFolder_ = new testsupport::TempDir("tolvane-listdns");
    dns_ = new dnstest::Dnsmasq(dnsFolder_->path());
    if (dns_->ok()) SetDNSResolverConfig(dns_->address(), 2, false, 1);
  }
  static void TearDownTestSuite() {
    // The resolver is pointed away from the server before the server is deleted. The server goes
    // before its folder, in reverse order of creation, because it was started with that folder's
    // path.
    SetDNSResolverConfig("", 3, false, 1);
    delete dns_;
    delete dnsFolder_;
    dns_ = nullptr;
    dnsFolder_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.Lx("config"));
    // The old folder has to be read before the new one is set, or TearDown would put the temporary
    // folder back.
    savedConfig_ = GetConfigDir();
    SetConfigDir(dir_.Sys("config/"));
    // A zero-filled image with room for two domain records of fixed size, laid end to end.
    std::string image(kDomainListItemSize * 2, '\0');
    // Writes a name as a short string into the record at the given index, so index 1 starts
    // kDomainListItemSize bytes in. The image must already be large enough, as nothing here makes
    // it grow.
    auto put = [&](size_t index, const std::string& name) {
      platform::ShortStringField{0, 95}.Set(
          platform::RecordSpan(reinterpret_cast<uint8_t*>(image.data()) + index * kDomainListItemSize,
                               kDomainListItemSize),
          name);
    };
    put(0, "local.test");
    put(1, "other.test");
    SetDomainListImageForTest(image, true);
    // Both globals outlive a test, so counts or a failing name from an earlier one would otherwise
    // carry over.
    g_opens.clear();
    g_failOpen.clear();
    platform::FileSyscallTable().open = CountingOpen;
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    SetDomainListImageForTest("", false);
    SetConfigDir(savedConfig_);
  }

  // Writes config/<name> and gives its system name.
  std::string PutList(const std::string& name, const std::string& text) {
    // Tests call this repeatedly with one name and rely on the new text replacing the old.
    dir_.Put("config/" + name, text);
    return dir_.Sys("config/" + name);
  }
  // Passes on the matcher's answer unchanged, and its sense is inverted: false means an item
  // matched, true means nothing did. An empty single address means none is given, and an empty
  // visited path means no file counts as read yet.
  bool Match(const ListContext& x, const std::string& file, const std::string& single = "",
             const std::string& visited = "") {
    return MatchAddressListFile(*MakeContext(x), file, single, visited);
  }

  static testsupport::TempDir* dnsFolder_;
  static dnstest::Dnsmasq* dns_;
  // Googletest builds a new fixture object for each test, so list files written by one test are
  // not there for the next.
  testsupport::TempDir dir_{"tolvane-lists"};
  std::string savedConfig_;
};

testsupport::TempDir* AddressListTest::dnsFolder_ = nullptr;
dnstest::Dnsmasq* AddressListTest::dns_ = nullptr;

// ---- Items against contexts

struct ItemCase {
  const char* what;
  // Owns its text because one case is built at run time.
  std::string list;
  // Points at the constants above, which outlive the table.
  const ListContext* context;
  std::string single;
  bool answer;  // false: an item matched
};

TEST_F(AddressListTest, EveryItemFormAgainstTheContext) {
  // The address has 14 characters and 241 blanks bring it to exactly 255, so "tail" starts just
  // past the cut. What is left is the address with trailing blanks, which matches. Without the
  // cut, "tail" would be part of the item and nothing would match.
  const std::string longLine = "ann@local.test" + std::string(241, ' ') + "tail";  // "tail" lies beyond 255
  // Many rows come in pairs that differ in one thing, so a match is tied to the rule named and not
  // to a neighbouring one. The rows without an RCPT address guard against an empty address being
  // completed with the primary domain: "r:<Fay>" style completion is right for a bare name, but an
  // empty text would turn into an address at local.test and match "local.test" for queued mail.
  const ItemCase cases[] = {
      // Plain address and domain items: sender and recipients.
      {"address of the sender", "ann@local.test", &kFromLocal, "", false},
      {"address of a later recipient", "carl@far.test", &kFromLocal, "", false},
      {"address of nobody", "ann@far.test", &kFromLocal, "", true},
      {"domain of the sender", "local.test", &kFromLocal, "", false},
      {"domain of a recipient", "far.test", &kFromLocal, "", false},
      {"leading @ makes the same domain item", "@far.test", &kFromLocal, "", false},
      {"only one @ is dropped", "@@far.test", &kFromLocal, "", true},
      {"case folded on both sides", "CARL@FAR.Test", &kFromLocal, "", false},
      {"wildcard domain", "*.test", &kFromLocal, "", false},
      {"wildcard address", "c?rl@*", &kFromLocal, "", false},
      {"wildcard that fits nobody", "x*@*.test", &kFromLocal, "", true},
      {"a domain item is not a part of a domain", "test", &kFromLocal, "", true},
      // Sender and recipient prefixes.
      {"s: any sender of a domain", "s:*@local.test", &kFromLocal, "", false},
      {"s: not tested against the recipients", "s:*@far.test", &kFromLocal, "", true},
      {"s: domain", "s:@local.test", &kFromLocal, "", false},
      {"r: recipient domain", "r:far.test", &kFromLocal, "", false},
      {"r: not tested against the sender", "r:local.test", &kFromLocal, "", true},
      {"r: the current RCPT address is a recipient", "r:eve@other.test", &kFromRemote, "", false},
      {"r: a blank after the prefix stays part of the item", "r: far.test", &kFromLocal, "", true},
      // A single address replaces the recipient list and the RCPT address.
      {"single address", "r:fay@far.test", &kFromRemote, "fay@far.test", false},
      {"single address hides the list", "r:dave@local.test", &kFromRemote, "fay@far.test", true},
      {"single address hides the RCPT address", "r:eve@other.test", &kFromRemote, "fay@far.test", true},
      {"single address without @ takes the primary domain", "r:fay@local.test", &kFromRemote, "<Fay>", false},
      // IP items against the client's address.
      {"IP address", "192.0.2.11", &kFromLocal, "", false},
      {"IP address of another client", "192.0.2.12", &kFromLocal, "", true},
      {"IP with *", "192.0.*.*", &kFromLocal, "", false},
      {"IP range", "192.0.2.10-20", &kFromLocal, "", false},
      {"IP range missing the client", "192.0.2.12-20", &kFromLocal, "", true},
      {"CIDR", "192.0.2.0/24", &kFromLocal, "", false},
      {"IPv6 CIDR", "2001:db8::/32", &kIPv6Client, "", false},
      {"IPv6 address", "2001:db8::5", &kIPv6Client, "", false},
      {"IPv6 loopback: only a letter makes a prefix", "::1", &kLoopbackV6, "", false},
      {"IP item without a client", "*.*.*.*", &kQueued, "", true},
      {"IP item is not tested against addresses", "1.2.3.4", &kFromLocal, "", true},
      {"other letter: IP item", "x:192.0.2.11", &kFromLocal, "", false},
      {"other letter: not an address item", "x:ann@local.test", &kFromLocal, "", true},
      // Host items, resolved by the DNS server.
      {"a: host of the client", "a:host.dns.test", &kFromLocal, "", false},
      {"a: host of another address", "a:v4only.dns.test", &kFromLocal, "", true},
      {"a: host that does not resolve", "a:nohost.dns.test", &kFromLocal, "", true},
      {"a: without a client", "a:host.dns.test", &kQueued, "", true},
      // Local sender, trust and block lists.
      {"l: sender of a local domain", "l:", &kFromLocal, "", false},
      {"l: sender of a remote domain", "l:", &kFromRemote, "", true},
      {"l: null sender", "l:", &kNullSender, "", true},
      {"t: trusted", "t:", &kTrusted, "", false},
      {"t: authenticated", "t:", &kAuthenticated, "", false},
      {"t: neither", "t:", &kFromLocal, "", true},
      {"w: client listed", "w:bl.test", &kFromRemote, "", false},
      {"w: client not listed", "w:bl.test", &kFromLocal, "", true},
      {"w: without a client", "w:bl.test", &kQueued, "", true},
      // "l:", "t:" and "w:" that do not match go on as an IP item.
      {"l: no match, rest is an IP item", "l:192.0.2.11", &kRemoteFromHost, "", false},
      {"t: no match, rest is an IP item", "t:192.0.2.11", &kFromLocal, "", false},
      {"t: no match, rest another client", "t:192.0.2.12", &kFromLocal, "", true},
      // Lines: comments, blanks, line ends, the 255-character cut.
      {"comment line", "# ann@local.test", &kFromLocal, "", true},
      {"comment after the item", "ann@local.test # boss", &kFromLocal, "", false},
      {"item commented out after another", "nobody.test // ann@local.test", &kFromLocal, "", true},
      {"CR LF and blank lines", "\r\n\r\n  far.test  \r\n", &kFromLocal, "", false},
      {"line cut to 255 characters", longLine, &kFromLocal, "", false},
      {"later line after non-matching ones", "a.test\nb.test\n\nfar.test\n", &kFromLocal, "", false},
      {"empty file", "", &kFromLocal, "", true},
      // Empty addresses take part in no item (no RCPT address: queued mail).
      {"primary domain, no RCPT address", "local.test", &kQueued, "", true},
      {"r: primary domain, no RCPT address", "r:local.test", &kQueued, "", true},
      {"address of the primary domain, no RCPT address", "r:*@local.test", &kQueued, "", true},
      {"null sender, any domain", "*", &kNullSender, "", true},
      {"null sender, any address", "s:*@*", &kNullSender, "", true},
      {"empty single address and no recipients", "*", &kNullSender, "", true},
  };
  // Each case overwrites the same file, so the expected answers also depend on the list being read
  // anew on each call.
  for (const ItemCase& c : cases) {
    const std::string list = PutList("items.dat", c.list);
    EXPECT_EQ(Match(*c.context, list, c.single), c.answer) << c.what << ": " << c.list;
  }
}

// ---- Includes

TEST_F(AddressListTest, IncludesByEveryFormAndTheirPath) {
  // The address is a recipient of kFromLocal, so an include that is followed gives false. In most
  // rows nothing else in the list could match.
  PutList("inc.dat", "carl@far.test\n");
  const struct {
    const char* what;
    std::string list;
    bool answer;
  } cases[] = {
      {"relative include", "nothing.test\n{inc.dat}\n", false},
      {"f: include", "f:inc.dat\n", false},
      {"include with blanks and capitals", "{ INC.DAT }\n", false},
      {"absolute include, Linux form", "{" + dir_.Lx("config/inc.dat") + "}\n", false},
      {"absolute include, system form", "{" + dir_.Sys("config\\inc.dat") + "}\n", false},
      {"include after @", "@{inc.dat}\n", false},
      {"missing include is skipped", "{missing.dat}\nfar.test\n", false},
      {"missing include alone", "{missing.dat}\n", true},
      {"empty braces", "{}\n{ }\n", true},
      {"include that does not match, walk goes on", "{empty.dat}\ncarl@far.test\n", false},
  };
  // Has to exist before the loop runs. The table above only names it.
  PutList("empty.dat", "# nothing\n");
  for (const auto& c : cases) {
    const std::string list = PutList("main.dat", c.list);
    EXPECT_EQ(Match(kFromLocal, list), c.answer) << c.what;
  }
}

// The lists match nothing, so the walk has to go through each line and still come to an end.
// self.dat is opened, its four references to itself are skipped, cycle.dat is opened, and there
// the references to self.dat and to itself are skipped as well. That leaves one open for each file
// and the answer true.
TEST_F(AddressListTest, AFileOnTheIncludePathIsReadOnce) {
  // Itself by relative and absolute names, and a cycle through another.
  const std::string self = PutList(
      "self.dat", "{self.dat}\n{SELF.DAT}\n{" + dir_.Lx("config/self.dat") + "}\nf:" + dir_.Sys("config\\self.dat") +
                      "\n{cycle.dat}\nnothing.test\n");
  PutList("cycle.dat", "{self.dat}\n{cycle.dat}\nnothing.test\n");
  EXPECT_TRUE(Match(kFromLocal, self));
  EXPECT_EQ(g_opens["self.dat"], 1);
  EXPECT_EQ(g_opens["cycle.dat"], 1);

  // A file on the visited path the caller gives is skipped (case aside).
  PutList("inc.dat", "carl@far.test\n");
  // The first check, with no visited path, shows that the include does match. Only then does true
  // in the next two checks prove that it was skipped.
  const std::string outer = PutList("outer.dat", "{inc.dat}\n");
  EXPECT_FALSE(Match(kFromLocal, outer));
  EXPECT_TRUE(Match(kFromLocal, outer, "", ";" + dir_.Sys("CONFIG\\INC.DAT")));
  EXPECT_TRUE(Match(kFromLocal, outer, "", ";x;" + dir_.Sys("config\\inc.dat") + ";y"));
  // Whole names only.
  EXPECT_FALSE(Match(kFromLocal, outer, "", ";" + dir_.Sys("config\\inc")));
  // A longer name that begins with the include's name must not count as visited, just as the
  // shorter one above must not. A plain substring search would get the shorter or the longer case
  // wrong.
  EXPECT_FALSE(Match(kFromLocal, outer, "", ";" + dir_.Sys("config\\inc.dat.old")));
}

// ---- The local marker file

TEST_F(AddressListTest, MarkerFileMatchesMailWithinOneLocalDomain) {
  // The only item fits none of the contexts below, so false can come from the marker alone.
  const std::string list = PutList("bypass.dat", "nothing.test\n");
  // The marker's name is the full list name with ".local.dat" added. Its presence is enough, and
  // the text may be empty.
  PutList("bypass.dat.local.dat", "");
  // The listed recipient is remote while the RCPT address is local. A match shows that the last
  // entry decides and that the recipients before it are not looked at.
  const ListContext withinLocal{"<ann@local.test>", "<x@remote.test>;", "bob@local.test", ""};
  // Both domains are the server's own but they differ, which is not enough for the marker.
  const ListContext acrossLocal{"<ann@local.test>", "", "bob@other.test", ""};
  // The domains are equal but not local, so equality alone is not enough either.
  const ListContext withinRemote{"<ann@remote.test>", "", "bob@remote.test", ""};
  const ListContext noRcpt{"<ann@local.test>", "<bob@local.test>;", "", ""};
  const ListContext nullSender{"<>", "", "bob@local.test", ""};

  EXPECT_FALSE(Match(withinLocal, list));
  // Zero opens also means that PutList's own write does not pass through the counted open.
  EXPECT_EQ(g_opens["bypass.dat"], 0) << "the list is not read";
  EXPECT_FALSE(Match(noRcpt, list, "bob@local.test")) << "the single address is the last entry";
  EXPECT_TRUE(Match(acrossLocal, list));
  EXPECT_TRUE(Match(withinRemote, list));
  EXPECT_TRUE(Match(noRcpt, list)) << "the last entry is the empty RCPT address";
  EXPECT_TRUE(Match(nullSender, list));

  // With the marker gone the same context falls back to the list, which has no matching item.
  fs::remove(dir_.Lx("config/bypass.dat.local.dat"));
  EXPECT_TRUE(Match(withinLocal, list));
  // Without the list the marker means nothing.
  PutList("gone.dat.local.dat", "");
  EXPECT_TRUE(Match(withinLocal, dir_.Sys("config\\gone.dat")));
}

// ---- Files that cannot be read and lines that make no sense

TEST_F(AddressListTest, MissingOrUnreadableFilesMatchNothing) {
  EXPECT_TRUE(Match(kFromLocal, dir_.Sys("config\\missing.dat")));
  EXPECT_TRUE(Match(kFromLocal, ""));
  // A folder in the place of a list has to behave like a missing file.
  fs::create_directories(dir_.Lx("config/folder.dat"));
  EXPECT_TRUE(Match(kFromLocal, dir_.Sys("config\\folder.dat")));
  // "*" matches kFromLocal, so the first check gives false while the file can be read. The change
  // to true after the next assignment is then due to the failed open alone.
  const std::string list = PutList("locked.dat", "*\n");
  EXPECT_FALSE(Match(kFromLocal, list));
  g_failOpen = "locked.dat";
  EXPECT_TRUE(Match(kFromLocal, list));
  // An include that cannot be opened is skipped.
  const std::string outer = PutList("outer.dat", "{locked.dat}\n");
  // The failing suffix does not fit "outer.dat", so the outer list is still read and only its
  // include is refused.
  EXPECT_TRUE(Match(kFromLocal, outer));
}

// Uses the queued context because it has a remote sender, no client and no trust. Bare "l:", "t:"
// and "w:" lines would be real matches in other contexts.
TEST_F(AddressListTest, BadLinesAreItemsThatMatchNothing) {
  using namespace std::string_literals;
  // The s suffix keeps the leading zero byte. A plain literal would end there and leave an empty
  // list. The long runs go far beyond the 255-character cut and also try deep brace nesting.
  const std::string garbage = "\0\xff\x01@@@??\n{\n}\n{{}}\n:\n::\na:\nw:\nf:\nf:{\n@\ns:\nr:@\n"s +
                        std::string(100000, 'x') + "\n" + std::string(3000, '{') + "\n" + "l:\nt:\n";
  // Random bytes without the wildcards.
  std::string random = testsupport::RandomBytes(20000, 7);
  // A random line consisting of "*" would be a valid item that matches, so the wildcards are
  // replaced to keep the expected answer fixed.
  for (char& ch : random)
    if (ch == '*' || ch == '?') ch = 'x';
  for (const std::string& text : {garbage, random}) {
    const std::string list = PutList("bad.dat", text);
    EXPECT_TRUE(Match(kQueued, list));
    // The single address equals the sender, so sender and recipient items are both tried against a
    // real address.
    EXPECT_TRUE(Match(kQueued, list, "zed@remote.test"));
  }
}

// ---- The front ends

TEST_F(AddressListTest, TarpitAppliesUnlessTrustedOrBypassed) {
  // True means the tarpit applies, so a match in the bypass list turns it into false, the same
  // sense as in the matcher.
  EXPECT_TRUE(IsTarpitApplicable(*MakeContext(kFromLocal))) << "no bypass list";
  PutList("tarpitbypass.dat", "*\n192.0.2.11\nl:\nt:\n");
  EXPECT_FALSE(IsTarpitApplicable(*MakeContext(kTrusted)));
  EXPECT_FALSE(IsTarpitApplicable(*MakeContext(kAuthenticated)));
  EXPECT_FALSE(IsTarpitApplicable(*MakeContext(kFromLocal)));
  PutList("tarpitbypass.dat", "ann@local.test\n");
  EXPECT_FALSE(IsTarpitApplicable(*MakeContext(kFromLocal)));
  // The list now holds only Ann's address. This remote sender is not in it and keeps the tarpit,
  // which shows that an existing list does not switch it off for everyone.
  EXPECT_TRUE(IsTarpitApplicable(*MakeContext(kFromRemote)));
  // With no list left, the exemption below cannot come from a "t:" item. Trust is enough by
  // itself.
  fs::remove(dir_.Lx("config/tarpitbypass.dat"));
  EXPECT_FALSE(IsTarpitApplicable(*MakeContext(kTrusted))) << "trusted, no list";
}

TEST_F(AddressListTest, AddressInListFileIsTheSenderAndOnlyRecipient) {
  // Puts the default hooks back first, so the pointer compared below is the installed one and not
  // a leftover from another test.
  ResetNeighbourHooks();
  auto listed = NeighbourHooks().IsAddressInListFile;
  EXPECT_EQ(listed, &IsAddressInListFile) << "delivery installs the matcher";
  const struct {
    const char* what;
    std::string text, address;
    bool answer;
  } cases[] = {
      {"address", "bob@a.test\n", "bob@a.test", false},
      {"address in brackets", "bob@a.test\n", "<Bob@A.test>", false},
      {"other address", "bob@a.test\n", "rob@a.test", true},
      {"sender item", "s:*@a.test\n", "bob@a.test", false},
      {"recipient item", "r:a.test\n", "bob@a.test", false},
      {"include", "{inc.dat}\n", "bob@a.test", false},
      {"local sender", "l:\n", "bob@local.test", false},
      {"remote sender", "l:\n", "bob@a.test", true},
      {"no trust", "t:\n", "bob@a.test", true},
      {"no client for IP and block-list items", "192.0.2.11\nw:bl.test\n*.*.*.*\n", "bob@a.test", true},
      {"alias alone is in the primary domain", "r:bob@local.test\n", "bob", false},
      {"empty address", "*\n*@*\n", "", true},
  };
  PutList("inc.dat", "bob@a.test\n");
  for (const auto& c : cases) {
    const std::string list = PutList("ldapbypass.dat", c.text);
    // Calls through the hook pointer, as a user of the hook would. False again means that the
    // address is listed.
    EXPECT_EQ(listed(c.address, list), c.answer) << c.what;
  }
  // A list that does not exist lists nobody.
  EXPECT_TRUE(listed("bob@a.test", dir_.Sys("config\\missing.dat")));
}

}  // namespace
