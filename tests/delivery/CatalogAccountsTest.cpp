// Catalog accounts: commands against catalog definitions and account rights
// (the reply text and attachments of each), the word splitting, the
// directory listing, the reply as a mail reader parses it (names, bytes,
// packages checked by zipfile and unzip), the reply address and envelope
// sender, broken catalog files and malformed commands, and names that try
// to leave the catalog's folder through a symbolic link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DeliveryTestSupport.h"
#include "core/AccountRecord.h"
#include "delivery/AccountHandlers.h"
#include "delivery/CatalogAccounts.h"
#include "delivery/SMTPUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"

namespace catalog_accounts_test {

namespace fs = std::filesystem;
using deliverytest::RunPython;
using L = TSMTPConnectionLayout;
using C = TUserSettings::Catalog;

// One reply as the delivery hook in SetUp caught it: the envelope values come from the connection
// handed over, and content is the whole message file, headers and attachments included.
struct TReply {
  std::string recipients, sender, content;
  int depth = 0;
};

// A message's header value (first occurrence), empty when absent.
std::string HeaderOf(const std::string& content, const std::string& name) {
  // The CR LF put in front lets the very first header match as well. It also shifts every position
  // by two, which cancels the two bytes of the CR LF in the search text, so at is the index of the
  // name in content itself. For "From: x" at the top, at is 0 and start is 0 + 4 + 2 = 6, the x.
  const size_t at = ("\r\n" + content).find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  // A value with no CR LF after it runs to the end of the content, as the count derived from npos
  // exceeds what is left. A folded header gives its first line only.
  return content.substr(start, content.find("\r\n", start) - start);
}

// Takes the boundary from the quoted parameter of Content-Type, which must stand on the header's
// first line because HeaderOf does not unfold. The 10 is the length of boundary=" with its opening
// quote.
std::string BoundaryOf(const std::string& content) {
  const std::string type = HeaderOf(content, "Content-Type");
  const size_t at = type.find("boundary=\"");
  if (at == std::string::npos) return "";
  return type.substr(at + 10, type.find('"', at + 10) - at - 10);
}

// The reply text (the text part's content without the CR LF written after it).
std::string ReplyText(const std::string& content) {
  // The first 8bit part is taken as the text part, and its header block must end right after this
  // line. A reply that puts another header after the encoding gives "(no text part)".
  const std::string marker = "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const size_t start = content.find(marker);
  if (start == std::string::npos) return "(no text part)";
  // Two CR LFs stand before the delimiter: the one written after the text and the one that belongs
  // to the delimiter line. A text that itself ends in an empty line keeps it, because the match
  // starts only at the last two CR LFs before the dashes.
  const size_t end = content.find("\r\n\r\n--" + BoundaryOf(content), start);
  if (end == std::string::npos) return "(no end)";
  return content.substr(start + marker.size(), end - start - marker.size());
}

// The decoded names of the attachment parts, in order.
std::vector<std::string> AttachmentNames(const std::string& content) {
  std::vector<std::string> names;
  const std::string marker = "Content-Type: application/octet-stream; name=\"";
  for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    // The name may be written as encoded words, so it is decoded to UTF-8 before it is compared
    // with a plain file name. Names are kept in part order and duplicates stay, which the test
    // with two packages relies on.
    names.push_back(DecodeHeaderWords(content.substr(start, content.find('"', start) - start), hdmUtf8, false));
  }
  return names;
}

// Fixture for the catalog tests: an account whose definition file, folders and item files are laid
// out anew for each test, and a hook that stores replies instead of delivering them. A test
// changes rights or the definition if it needs to, writes a command message and calls Handle or
// ReplyTo, then examines the replies returned.
class CatalogAccountsTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    // Stands in for delivery. The message file has to be read before it is removed, and removing
    // it when deleteAfter is set is the hook's duty, since nothing else takes the file over here;
    // otherwise the checks for leftover temporary files would fail.
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      TReply r{recipients, m.Get(L::kSender), "", m.Get(L::kDepth)};
      TryLoadFileToString(m.Get(L::kMessageFile), r.content);
      if (deleteAfter) fs::remove(deliverytest::LinuxForm(m.Get(L::kMessageFile)));
      replies.push_back(r);
      return true;
    });
    fs::create_directories(dir.Lx("systemp"));
    // Temporary files that follow TMPDIR land in a folder of this test's own, so a test can demand
    // that the folder is empty afterwards.
    tmpdir = std::make_unique<testsupport::ScopedEnv>("TMPDIR", dir.Lx("systemp"));

    // The catalog folder, the package tree and the item files.
    dir.Put("cat/a.txt", "alpha\r\n");
    dir.Put("cat/my file.txt", "mine");
    dir.Put("cat/.hidden", "not listed");
    dir.Put("cat/sub/b.txt", "bravo");
    // The length is given because the content starts with a zero byte; without it the string would
    // end there and the file would be empty.
    dir.Put("cat/sub/deep/c.bin", std::string("\x00\xff\x01", 3));
    dir.Put("tree/top.txt", "top");
    dir.Put("tree/.secret", "left out");
    dir.Put("tree/inner/leaf.txt", "leaf");
    dir.Put("items/readme.txt", "read me");
    dir.Put("items/guide.txt", "guide");
    dir.Put("items/after.txt", "after");
    WriteCatalog(DefaultCatalog());

    account = accounttest::OfType(kAccountCatalog, "cat");
    // The name carries no folder, while WriteCatalog puts the file under config/. Both have to
    // change together.
    C::kDefinitionFile.Set(account.bytes, "catalog.xml");
    SetRights(true, true, true);
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", "GET docs readme\r\n");
    // The envelope sender differs from the From: address in the message, so a test can tell which
    // of the two a reply used.
    c.Set(L::kSender, "<env@remote.test>");
    c.Set(L::kDepth, uint16_t(2));
  }
  // The TMPDIR override ends before the base class takes the installation down, as it points into
  // the installation's folder.
  void TearDown() override {
    tmpdir.reset();
    InstallationTest::TearDown();
  }

  // Each element serves certain cases. In Docs, "gone" names a file that does not exist, and the
  // empty line before "after" ends a DIR listing but not a GET search. The later DOCS maps readme
  // to guide.txt, so a wrong choice between the two shows in the attachment name. "closed" has a
  // PATH but no PATHENABLED, so only its ITEMS count. The pack elements differ in PACKAGENAME
  // alone.
  std::string DefaultCatalog() const {
    const std::string items = dir.Sys("items/");
    return "<?xml version=\"1.0\"?>\r\n<CATALOGS>\r\n"
           "<CATALOG><NAME>Docs</NAME><PATHENABLED>true</PATHENABLED><PATH>" + dir.Sys("cat") +
           "</PATH><ITEMS>readme|" + items + "readme.txt\r\nGuide Book|" + items + "guide.txt\r\ngone|" + items +
           "missing.txt\r\n\r\nafter|" + items + "after.txt</ITEMS></CATALOG>\r\n"
           "<CATALOG><NAME>Deep Tree</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>TRUE</RECURSIVE><PASS>Pw</PASS>"
           "<PATH>" + dir.Sys("cat/") + "</PATH></CATALOG>\r\n"
           "<CATALOG><NAME>closed</NAME><PATH>" + dir.Sys("cat") + "</PATH><ITEMS>guide|" + items +
           "guide.txt</ITEMS></CATALOG>\r\n"
           "<CATALOG><NAME>pack</NAME><PATHENABLED>1</PATHENABLED><PACKAGE>1</PACKAGE><PATH>" +
           dir.Sys("") + "</PATH><PACKAGENAME> bundle </PACKAGENAME></CATALOG>\r\n"
           "<CATALOG><NAME>pack2</NAME><PATHENABLED>1</PATHENABLED><PACKAGE>1</PACKAGE><PATH>" + dir.Sys("") +
           "</PATH></CATALOG>\r\n"
           "<CATALOG><NAME>pack3</NAME><PATHENABLED>1</PATHENABLED><PACKAGE>1</PACKAGE><PATH>" + dir.Sys("") +
           "</PATH><PACKAGENAME>out\\my.pkg</PACKAGENAME></CATALOG>\r\n"
           "<CATALOG><NAME>DOCS</NAME><ITEMS>readme|" + items + "guide.txt</ITEMS></CATALOG>\r\n"
           "<CATALOG><NAME>A &amp; B</NAME><ITEMS>x|" + items + "after.txt</ITEMS></CATALOG>\r\n"
           "</CATALOGS>\r\n";
  }
  void WriteCatalog(const std::string& xml) { dir.Put("config/catalog.xml", xml); }
  // Sets all three rights at once, so a case in a table inherits none from the case before it.
  void SetRights(bool get, bool dirAllowed, bool sendTo) {
    C::kAllowGet.Set(account.bytes, get);
    C::kAllowDir.Set(account.bytes, dirAllowed);
    C::kAllowSendTo.Set(account.bytes, sendTo);
  }
  // Each header line must bring its own CR LF; the one added here makes the empty line before the
  // body. The same m.eml is overwritten each time, so only the latest message exists.
  void Message(const std::string& header, const std::string& body) {
    dir.Put("m.eml", header + "\r\n" + body);
    c.Set(L::kMessageFile, dir.Sys("m.eml"));
  }
  // Handles the message; the replies it sent.
  std::vector<TReply> Handle(const std::string& address = "<cat@example.test>") {
    // Replies of an earlier call are dropped first, so the result belongs to this message alone.
    // The handler must return true even for a message it does not answer, such as one without a
    // known command.
    replies.clear();
    EXPECT_TRUE(DeliverToCatalogAccount(c, account.bytes, address));
    return replies;
  }
  // Handles a message with this body and expects one reply; its content.
  std::string ReplyTo(const std::string& body) {
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", body);
    const std::vector<TReply> r = Handle();
    EXPECT_EQ(r.size(), 1u) << body;
    // With no reply the failure is already recorded, and the empty string keeps the caller from
    // reading a missing element; ReplyText then yields "(no text part)".
    return r.empty() ? std::string() : r[0].content;
  }
  std::vector<std::string> Files(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Lx(rel))) names.push_back(e.path().filename().string());
    return names;
  }

  TSMTPConnection c;
  TUserSettings account;
  std::vector<TReply> replies;
  // Held by pointer because the override can begin only in SetUp, once the folder exists, and must
  // end in TearDown.
  std::unique_ptr<testsupport::ScopedEnv> tmpdir;
};

// The word splitting of a command line.
TEST(CatalogCommandWords, BlanksQuotesAndRuns) {
  const std::string S(1, kCatalogWordSeparator);
  struct Case {
    const char* line;
    std::string words;
  } const cases[] = {
      {"GET docs readme", "GET" + S + "docs" + S + "readme"},
      {"get  docs    readme", "get" + S + "docs" + S + "readme"},
      {"GET \"my  docs\" \"a b\"", "GET" + S + "my docs" + S + "a b"},  // runs inside quotes shrink too
      {"GET a\"b c\"d", "GET" + S + "ab cd"},
      {"GET \"open to the end", "GET" + S + "open to the end"},
      {"GET\tdocs x", "GET\tdocs" + S + "x"},  // a tab is no separator
      {"\"\"", ""},
      {"", ""},
  };
  // Quotes vanish and join what touches them, so a"b c"d is the single word "ab cd". An opening
  // quote without a partner holds to the end of the line. A line of two quotes gives the same
  // empty result as an empty line, so an empty quoted word cannot be told from no word.
  for (const Case& k : cases) EXPECT_EQ(SeparateCatalogWords(k.line), k.words) << k.line;
}

// One CATALOG element: first tag of each name, entities decoded, Booleans,
// text fields cut to 255, ITEMS whole, missing tags empty or false.
TEST(CatalogItem, LoadsOneElement) {
  TCatalogItem item;
  // These leftovers must be overwritten by the load, as the element has neither a PASS nor a
  // RECURSIVE tag. An item reused for the next element would otherwise keep the password or the
  // recursion of the one before.
  item.Pass = "stale";
  item.Recursive = true;
  // Both lengths exceed 255, so the test shows that PATH is cut while ITEMS is not.
  const std::string longPath(300, 'p'), longItems(400, 'i');
  LoadCatalogItem("<NAME>A &amp; B</NAME><NAME>second</NAME><PATHENABLED>TRUE</PATHENABLED><PACKAGE>yes</PACKAGE>"
                  "<PATH>" + longPath + "</PATH><ITEMS>" + longItems + "</ITEMS><PACKAGENAME>&lt;p&gt;</PACKAGENAME>",
                  item);
  EXPECT_EQ(item.Name, "A & B");
  EXPECT_EQ(item.Pass, "");
  EXPECT_TRUE(item.PathEnabled);
  EXPECT_FALSE(item.Recursive);
  // The tag holds "yes", which does not count as true; "TRUE" in PATHENABLED does, whatever its
  // case.
  EXPECT_FALSE(item.Package);
  EXPECT_EQ(item.Path, std::string(255, 'p'));
  EXPECT_EQ(item.Items, longItems);
  EXPECT_EQ(item.PackageName, "<p>");
}

// Commands x catalog definitions x rights: the reply text and the names of
// the attachments (empty text: no reply at all).
TEST_F(CatalogAccountsTest, CommandsDefinitionsAndRights) {
  const std::string items = dir.Sys("items/");
  // The order of words and checks shows in the rows. The account password comes right after the
  // command and the item password last, and both are compared with case. Rights come before the
  // password: with GET forbidden, a wrong password still gives "Insufficient rights". An unknown
  // catalog leaves the item name out of the message, hence the two blanks in "item  not found".
  struct Case {
    const char* what;
    std::string password;  // the account password (208)
    bool get, dirAllowed, sendTo;
    std::string body;
    // "(none)" means that no reply may be sent. An empty text means something else: one reply
    // whose text part is empty, as for MAILTO alone.
    std::string text;
    std::vector<std::string> attached;
  } const cases[] = {
      {"item by ITEMS line", "", true, true, true, "GET docs readme",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
      {"lower case, runs of blanks, quoted names", "", true, true, true, "get   \"DOCS\"  \"guide  book\"",
       "Enclosed item guide book [guide.txt] from the catalog Docs\r\n\r\n", {"guide.txt"}},
      {"first NAME match wins", "", true, true, true, "GET DOCS readme",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
      {"entities in NAME", "", true, true, true, "GET \"a & b\" x",
       "Enclosed item x [after.txt] from the catalog A & B\r\n\r\n", {"after.txt"}},
      {"ITEMS file missing", "", true, true, true, "GET docs gone", "File " + items + "missing.txt not found\r\n\r\n",
       {}},
      {"lines after an empty ITEMS line still match", "", true, true, true, "GET docs after",
       "Enclosed item after [after.txt] from the catalog Docs\r\n\r\n", {"after.txt"}},
      {"relative name in PATH", "", true, true, true, "GET docs \"my file.txt\"",
       "Enclosed item my file.txt [my file.txt] from the catalog Docs\r\n\r\n", {"my file.txt"}},
      {"relative name missing", "", true, true, true, "GET docs nope.txt", "File nope.txt not found\r\n\r\n", {}},
      {"sub-folder without RECURSIVE", "", true, true, true, "GET docs sub/b.txt",
       "File sub\\b.txt not found\r\n\r\n", {}},
      {"sub-folder with RECURSIVE", "", true, true, true, "GET \"deep tree\" sub/deep/c.bin Pw",
       "Enclosed item sub/deep/c.bin [c.bin] from the catalog Deep Tree\r\n\r\n", {"c.bin"}},
      {"a folder is no file", "", true, true, true, "GET \"deep tree\" sub Pw", "File sub not found\r\n\r\n", {}},
      {"dot-dot", "", true, true, true, "GET \"deep tree\" sub/../a.txt Pw",
       "File sub/../a.txt not found\r\n\r\n", {}},
      {"wrong item password", "", true, true, true, "GET \"deep tree\" a.txt pw", "Incorrect password\r\n\r\n", {}},
      {"missing item password", "", true, true, true, "GET \"deep tree\" a.txt", "Incorrect password\r\n\r\n", {}},
      {"PATHENABLED off", "", true, true, true, "GET closed nothere", "Catalog or item nothere not found\r\n\r\n",
       {}},
      {"no such catalog", "", true, true, true, "GET nosuch readme", "Catalog or item  not found\r\n\r\n", {}},
      {"package with PACKAGENAME", "", true, true, true, "GET pack tree",
       "Enclosed item bundle.zip [bundle.zip] from the catalog pack\r\n\r\n", {"bundle.zip"}},
      {"package without PACKAGENAME", "", true, true, true, "GET pack2 tree",
       "Enclosed item package.zip [package.zip] from the catalog pack2\r\n\r\n", {"package.zip"}},
      {"PACKAGENAME with a dot and a folder", "", true, true, true, "GET pack3 tree",
       "Enclosed item my.pkg [my.pkg] from the catalog pack3\r\n\r\n", {"my.pkg"}},
      {"package of a missing folder", "", true, true, true, "GET pack none",
       "Enclosed item bundle.zip [bundle.zip] from the catalog pack\r\n\r\n", {"bundle.zip"}},
      {"the last package name names every package", "", true, true, true, "GET pack tree\nGET pack2 tree",
       "Enclosed item bundle.zip [bundle.zip] from the catalog pack\r\n\r\n"
       "Enclosed item package.zip [package.zip] from the catalog pack2\r\n\r\n",
       {"package.zip", "package.zip"}},
      {"account password given", "Sesame", true, true, true, "GET Sesame docs readme",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
      {"account password in other case", "Sesame", true, true, true, "GET sesame docs readme",
       "Incorrect password\r\n\r\n", {}},
      {"wrong password, GET not allowed", "Sesame", false, true, true, "GET nope docs readme",
       "Insufficient rights\r\n\r\n", {}},
      {"GET not allowed", "", false, true, true, "GET docs readme", "Insufficient rights\r\n\r\n", {}},
      {"DIR not allowed", "", true, false, true, "DIR docs", "Insufficient rights\r\n\r\n", {}},
      {"DIR of no catalog", "", true, true, true, "dir nosuch", "Catalog or item  not found\r\n\r\n", {}},
      {"SENDTO not allowed", "", true, true, false, "SENDTO bob@remote.test", "Insufficient rights\r\n\r\n", {}},
      {"MAILTO alone: an empty text", "", true, true, true, "mailto bob@remote.test", "", {}},
      {"unknown commands are ignored", "", true, true, true, "HELP\nGET docs readme\nSEND docs",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
      {"no known command: no reply", "", true, true, true, "HELLO there\nGETX docs readme", "(none)", {}},
      {"a \".\" line ends the commands", "", true, true, true, "GET docs readme\n.\nGET docs after",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
      {"an empty line ends the commands", "", true, true, true, "GET docs readme\n  \nGET docs after",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n", {"readme.txt"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The account record lives through the whole table, so password and rights are set for each
    // row; a password left from one row would make the next GET read its catalog name as the
    // password.
    C::kPassword.Set(account.bytes, k.password);
    SetRights(k.get, k.dirAllowed, k.sendTo);
    // Rows with several commands part them with a bare LF, and only the last line gets a CR LF, so
    // both line ends are exercised.
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", k.body + "\r\n");
    const std::vector<TReply> r = Handle();
    if (k.text == "(none)") {
      EXPECT_TRUE(r.empty());
      continue;
    }
    // Stops the test rather than going on, as the next lines read r[0].
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(ReplyText(r[0].content), k.text);
    EXPECT_EQ(AttachmentNames(r[0].content), k.attached);
  }
  // Checked once after all rows, so a temporary file left by any of them, packages included, fails
  // the test here.
  EXPECT_TRUE(fs::is_empty(dir.Lx("systemp")));
  EXPECT_TRUE(TempFiles().empty());
}

// The command from the Subject: decoded, one command, the body ignored.
TEST_F(CatalogAccountsTest, CommandInSubject) {
  C::kCommandInSubject.Set(account.bytes, true);
  // In the Q encoding an underscore is a blank, so the subject decodes to GET docs "Guide Book".
  // The body asks for readme instead, so guide.txt in the reply proves that the body was not used.
  Message("From: ann@remote.test\r\nSubject: =?utf-8?Q?GET_docs_?= \"Guide Book\"\r\n", "GET docs readme\r\n");
  std::vector<TReply> r = Handle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReplyText(r[0].content), "Enclosed item Guide Book [guide.txt] from the catalog Docs\r\n\r\n");

  // With no Subject: there is no command, and the body is not a fallback, so nothing is sent. The
  // option set above still holds.
  Message("From: ann@remote.test\r\n", "GET docs readme\r\n");
  EXPECT_TRUE(Handle().empty());
}

// DIR: the ITEMS entries whose files exist up to the first empty line, then
// the folder in name order without dot-files, folders as "name\", then an
// empty line; a sub-folder only with RECURSIVE. Times and dates are local
// "hh:nn:ss yyyy-mm-dd", checked against Python's local time.
TEST_F(CatalogAccountsTest, DirectoryListings) {
  const std::string stamp = "1781524800";  // 2026-06-15 12:00 UTC
  // Python gives the listed files one fixed modification time and formats that time in the local
  // zone, so the expected text holds in whatever zone the test runs. sub/deep/c.bin is left out
  // because no listing below reaches it.
  const std::string when = RunPython(R"(
import os, sys, time
for p in sys.argv[2:]: os.utime(p, (int(sys.argv[1]), int(sys.argv[1])))
print(time.strftime('%H:%M:%S %Y-%m-%d', time.localtime(int(sys.argv[1]))), end='')
)",
                                     {stamp, dir.Lx("items/readme.txt"), dir.Lx("items/guide.txt"),
                                      dir.Lx("items/after.txt"), dir.Lx("cat/a.txt"), dir.Lx("cat/my file.txt"),
                                      dir.Lx("cat/sub/b.txt")});
  // The root of cat as both Docs and Deep Tree show it, since their PATHs name the same folder.
  // "alpha" with its CR LF makes 7 bytes, .hidden is missing, and a folder has neither size nor
  // time.
  const std::string docsRoot = "a.txt, 7 bytes, " + when + "\r\nmy file.txt, 4 bytes, " + when + "\r\nsub\\\r\n";
  struct Case {
    const char* command;
    std::string text;
  } const cases[] = {
      // ITEMS up to the first empty line ("gone" has no file), then PATH.
      {"DIR docs", "The Docs catalog contains the following files:\r\n\r\nreadme, 7 bytes, " + when +
                       "\r\nGuide Book, 5 bytes, " + when + "\r\n" + docsRoot + "\r\n"},
      // Without RECURSIVE the sub-folder is dropped: the whole catalog.
      {"DIR docs sub", "The Docs catalog contains the following files:\r\n\r\nreadme, 7 bytes, " + when +
                           "\r\nGuide Book, 5 bytes, " + when + "\r\n" + docsRoot + "\r\n"},
      {"DIR \"deep tree\" sub", "The Deep Tree catalog contains the following files:\r\n\r\nb.txt, 5 bytes, " +
                                    when + "\r\ndeep\\\r\n\r\n"},
      {"DIR \"deep tree\" SUB/", "The Deep Tree catalog contains the following files:\r\n\r\nb.txt, 5 bytes, " +
                                     when + "\r\ndeep\\\r\n\r\n"},
      {"DIR \"deep tree\" sub/..", "The Deep Tree catalog contains the following files:\r\n\r\n" + docsRoot +
                                       "\r\n"},
      {"DIR \"deep tree\" nothing", "The Deep Tree catalog contains the following files:\r\n\r\n\r\n"},
      {"DIR closed", "The closed catalog contains the following files:\r\n\r\nguide, 5 bytes, " + when +
                         "\r\n\r\n"},
  };
  // Rights are those of SetUp, all granted. The Deep Tree rows give no password although the
  // element has one, so DIR lists without asking for it, unlike GET. "sub/.." lists the root,
  // whereas GET refuses a name with dot-dot, and an unknown sub-folder gives the heading and the
  // closing empty line only.
  for (const Case& k : cases) EXPECT_EQ(ReplyText(ReplyTo(std::string(k.command) + "\r\n")), k.text) << k.command;
}

}  // namespace catalog_accounts_test
