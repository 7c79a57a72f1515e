// Catalog accounts: commands against catalog definitions and account rights
// (the reply text and attachments of each), the word splitting, the
// directory listing, the reply as a mail reader parses it (names, bytes,
// packages checked by zipfile and unzip), the reply address and envelope
// sender, broken catalog files and malformed commands, and names that try
// to leave the catalog's folder through a symbolic link, placed before the
// lookup or swapped in after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/CatalogAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "support/AccountTestSupport.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace catalog_accounts_test {

namespace fs = std::filesystem;
using deliverytest::RunPython;
using L = TSMTPConnectionLayout;
using C = TUserSettings::Catalog;

struct TReply {
  std::string recipients, sender, content;
  int depth = 0;
};

// A message's header value (first occurrence), empty when absent.
std::string HeaderOf(const std::string& content, const std::string& name) {
  const size_t at = ("\r\n" + content).find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return content.substr(start, content.find("\r\n", start) - start);
}

std::string BoundaryOf(const std::string& content) {
  const std::string type = HeaderOf(content, "Content-Type");
  const size_t at = type.find("boundary=\"");
  if (at == std::string::npos) return "";
  return type.substr(at + 10, type.find('"', at + 10) - at - 10);
}

// The reply text (the text part's content without the CR LF written after it).
std::string ReplyText(const std::string& content) {
  const std::string marker = "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const size_t start = content.find(marker);
  if (start == std::string::npos) return "(no text part)";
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
    names.push_back(DecodeHeaderWords(content.substr(start, content.find('"', start) - start), hdmUtf8, false));
  }
  return names;
}

class CatalogAccountsTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      TReply r{recipients, m.Get(L::kSender), "", m.Get(L::kDepth)};
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), r.content);
      if (deleteAfter) fs::remove(deliverytest::LinuxForm(testsupport::PathText(m.Get(L::kMessageFile))));
      replies.push_back(r);
      return true;
    });
    fs::create_directories(dir.Lx("systemp"));
    tmpdir = std::make_unique<testsupport::ScopedEnv>("TMPDIR", dir.Lx("systemp"));

    // The catalog folder, the package tree and the item files.
    dir.Put("cat/a.txt", "alpha\r\n");
    dir.Put("cat/my file.txt", "mine");
    dir.Put("cat/.hidden", "not listed");
    dir.Put("cat/sub/b.txt", "bravo");
    dir.Put("cat/sub/deep/c.bin", std::string("\x00\xff\x01", 3));
    dir.Put("tree/top.txt", "top");
    dir.Put("tree/.secret", "left out");
    dir.Put("tree/inner/leaf.txt", "leaf");
    dir.Put("items/readme.txt", "read me");
    dir.Put("items/guide.txt", "guide");
    dir.Put("items/after.txt", "after");
    WriteCatalog(DefaultCatalog());

    account = accounttest::OfType(kAccountCatalog, "cat");
    C::kDefinitionFile.Set(account.bytes, "catalog.xml");
    SetRights(true, true, true);
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", "GET docs readme\r\n");
    c.Set(L::kSender, "<env@remote.test>");
    c.Set(L::kDepth, uint16_t(2));
  }
  void TearDown() override {
    tmpdir.reset();
    InstallationTest::TearDown();
  }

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
  void SetRights(bool get, bool dirAllowed, bool sendTo) {
    C::kAllowGet.Set(account.bytes, get);
    C::kAllowDir.Set(account.bytes, dirAllowed);
    C::kAllowSendTo.Set(account.bytes, sendTo);
  }
  void Message(const std::string& header, const std::string& body) {
    dir.Put("m.eml", header + "\r\n" + body);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
  }
  // Handles the message; the replies it sent.
  std::vector<TReply> Handle(const std::string& address = "<cat@example.test>") {
    replies.clear();
    EXPECT_TRUE(DeliverToCatalogAccount(c, account.bytes, address));
    return replies;
  }
  // Handles a message with this body and expects one reply; its content.
  std::string ReplyTo(const std::string& body) {
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", body);
    const std::vector<TReply> r = Handle();
    EXPECT_EQ(r.size(), 1u) << body;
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
  for (const Case& k : cases) EXPECT_EQ(SeparateCatalogWords(k.line), k.words) << k.line;
}

// One CATALOG element: first tag of each name, entities decoded, Booleans,
// text fields cut to 255, ITEMS whole, missing tags empty or false.
TEST(CatalogItem, LoadsOneElement) {
  TCatalogItem item;
  item.Pass = "stale";
  item.Recursive = true;
  const std::string longPath(300, 'p'), longItems(400, 'i');
  LoadCatalogItem("<NAME>A &amp; B</NAME><NAME>second</NAME><PATHENABLED>TRUE</PATHENABLED><PACKAGE>yes</PACKAGE>"
                  "<PATH>" + longPath + "</PATH><ITEMS>" + longItems + "</ITEMS><PACKAGENAME>&lt;p&gt;</PACKAGENAME>",
                  item);
  EXPECT_EQ(item.Name, "A & B");
  EXPECT_EQ(item.Pass, "");
  EXPECT_TRUE(item.PathEnabled);
  EXPECT_FALSE(item.Recursive);
  EXPECT_FALSE(item.Package);
  EXPECT_EQ(item.Path, std::string(255, 'p'));
  EXPECT_EQ(item.Items, longItems);
  EXPECT_EQ(item.PackageName, "<p>");
}

// Commands x catalog definitions x rights: the reply text and the names of
// the attachments (empty text: no reply at all).
TEST_F(CatalogAccountsTest, CommandsDefinitionsAndRights) {
  const std::string items = dir.Sys("items/");
  struct Case {
    const char* what;
    std::string password;  // the account password (208)
    bool get, dirAllowed, sendTo;
    std::string body;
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
    C::kPassword.Set(account.bytes, k.password);
    SetRights(k.get, k.dirAllowed, k.sendTo);
    Message("From: Ann <ann@remote.test>\r\nSubject: request\r\n", k.body + "\r\n");
    const std::vector<TReply> r = Handle();
    if (k.text == "(none)") {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(ReplyText(r[0].content), k.text);
    EXPECT_EQ(AttachmentNames(r[0].content), k.attached);
  }
  EXPECT_TRUE(fs::is_empty(dir.Lx("systemp")));
  EXPECT_TRUE(TempFiles().empty());
}

// The command from the Subject: decoded, one command, the body ignored.
TEST_F(CatalogAccountsTest, CommandInSubject) {
  C::kCommandInSubject.Set(account.bytes, true);
  Message("From: ann@remote.test\r\nSubject: =?utf-8?Q?GET_docs_?= \"Guide Book\"\r\n", "GET docs readme\r\n");
  std::vector<TReply> r = Handle();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReplyText(r[0].content), "Enclosed item Guide Book [guide.txt] from the catalog Docs\r\n\r\n");

  Message("From: ann@remote.test\r\n", "GET docs readme\r\n");
  EXPECT_TRUE(Handle().empty());
}

// DIR: the ITEMS entries whose files exist up to the first empty line, then
// the folder in name order without dot-files, folders as "name\", then an
// empty line; a sub-folder only with RECURSIVE. Times and dates are local
// "hh:nn:ss yyyy-mm-dd", checked against Python's local time.
TEST_F(CatalogAccountsTest, DirectoryListings) {
  const std::string stamp = "1781524800";  // 2026-06-15 12:00 UTC
  const std::string when = RunPython(R"(
import os, sys, time
for p in sys.argv[2:]: os.utime(p, (int(sys.argv[1]), int(sys.argv[1])))
print(time.strftime('%H:%M:%S %Y-%m-%d', time.localtime(int(sys.argv[1]))), end='')
)",
                                     {stamp, dir.Lx("items/readme.txt"), dir.Lx("items/guide.txt"),
                                      dir.Lx("items/after.txt"), dir.Lx("cat/a.txt"), dir.Lx("cat/my file.txt"),
                                      dir.Lx("cat/sub/b.txt")});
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
  for (const Case& k : cases) EXPECT_EQ(ReplyText(ReplyTo(std::string(k.command) + "\r\n")), k.text) << k.command;
}

// The reply as a mail reader sees it: headers, a UTF-8 8bit text part, one
// Base64 part per file in 72-character lines, names as Q-encoded words that
// decode_header reads back, decoded bytes equal to the files, and a package
// that zipfile and unzip accept, holding the tree without dot-files. No
// archive stays behind.
TEST_F(CatalogAccountsTest, ReplyAsMailReaderParsesIt) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += char((i * 37) & 0xFF);
  dir.Put("cat/big.bin", big);
  dir.Put("cat/\xc3\xbc" "ber.txt", "\xc3\xbc" "ber");
  const std::string content =
      ReplyTo("GET docs big.bin\r\nGET docs \xc3\xbc" "ber.txt\r\nGET pack tree\r\nGET docs readme\r\n");
  ASSERT_FALSE(content.empty());
  dir.Put("reply.eml", content);
  EXPECT_EQ(RunPython(R"(
import sys, email, io, zipfile, subprocess, base64
from email.header import decode_header
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw)
print(m['Subject'], '|', m['From'], '|', m['To'], '|', m['MIME-Version'], '|', m.get_content_type())
parts = m.get_payload()
t = parts[0]
print(t.get_content_type(), t.get_content_charset(), t['Content-Transfer-Encoding'])
print(repr(t.get_payload(decode=True).decode('utf-8')))
expected = [open(p, 'rb').read() for p in sys.argv[2:4]]
for p in parts[1:]:
    name = ''.join(x.decode(c or 'ascii') if isinstance(x, bytes) else x for x, c in decode_header(p.get_param('name')))
    body = p.get_payload()
    lines = body.split('\r\n')
    assert all(len(l) <= 72 for l in lines), 'line too long'
    filled = [l for l in lines if l]
    assert all(len(l) == 72 for l in filled[:-1]), 'short line inside'
    data = p.get_payload(decode=True)
    assert p.get_param('name').startswith('=?utf-8?Q?'), p.get_param('name')
    print(p.get_content_type(), p['Content-Transfer-Encoding'], name, 'zip' if name.endswith('.zip') else len(data))
    if name.endswith('.zip'):
        z = zipfile.ZipFile(io.BytesIO(data))
        print(sorted(z.namelist()), z.read('inner/leaf.txt'))
        open(sys.argv[4], 'wb').write(data)
        r = subprocess.run(['unzip', '-t', sys.argv[4]], capture_output=True)
        print('unzip', r.returncode)
    elif name == 'readme.txt':
        print(data == open(sys.argv[5], 'rb').read())
    else:
        print(data == expected.pop(0))
)",
                      {dir.Lx("reply.eml"), dir.Lx("cat/big.bin"), dir.Lx("cat/\xc3\xbc" "ber.txt"),
                       dir.Lx("check.zip"), dir.Lx("items/readme.txt")}),
            "Catalog server response | <cat@example.test> | Ann <ann@remote.test> | 1.0 | multipart/mixed\n"
            "text/plain utf-8 8bit\n"
            "'Enclosed item big.bin [big.bin] from the catalog Docs\\r\\n\\r\\n"
            "Enclosed item \xc3\xbc" "ber.txt [\xc3\xbc" "ber.txt] from the catalog Docs\\r\\n\\r\\n"
            "Enclosed item bundle.zip [bundle.zip] from the catalog pack\\r\\n\\r\\n"
            "Enclosed item readme [readme.txt] from the catalog Docs\\r\\n\\r\\n\\r\\n'\n"
            "application/octet-stream base64 big.bin 5000\nTrue\n"
            "application/octet-stream base64 \xc3\xbc" "ber.txt 5\nTrue\n"
            "application/octet-stream base64 bundle.zip zip\n['inner/leaf.txt', 'top.txt'] b'leaf'\nunzip 0\n"
            "application/octet-stream base64 readme.txt 7\nTrue\n");
  EXPECT_TRUE(fs::is_empty(dir.Lx("systemp")));
  EXPECT_TRUE(TempFiles().empty());
}

// The reply address: SENDTO, else Reply-To, else From (both decoded), else
// the envelope sender; the reply goes to the one address of that text (none
// when it holds several); the envelope sender of the reply by setting 212;
// the reply comes from the catalog address with the request's nesting
// depth.
TEST_F(CatalogAccountsTest, ReplyAddressAndSender) {
  struct Case {
    const char* what;
    std::string header, body;
    uint8_t senderMode;
    std::string to, sender;
    std::string rcpt;  // empty: no reply at all
  } const cases[] = {
      {"SENDTO wins", "Reply-To: r@remote.test\r\nFrom: f@remote.test\r\n",
       "SENDTO \"Bob <bob@remote.test>\"\r\nGET docs readme\r\n", 0, "<bob@remote.test>", "<>", "<bob@remote.test>"},
      {"the last SENDTO", "From: f@remote.test\r\n", "SENDTO bob@remote.test\r\nGET docs readme\r\nmailto carl@remote.test\r\n",
       0, "<carl@remote.test>", "<>", "<carl@remote.test>"},
      {"Reply-To, decoded", "From: f@remote.test\r\nReply-To: =?utf-8?Q?R=C3=A9_Ann?= <r@remote.test>\r\n",
       "GET docs readme\r\n", 1, "R\xc3\xa9 Ann <r@remote.test>", "<env@remote.test>", "<r@remote.test>"},
      {"From", "From: =?utf-8?B?RnJlZA==?= <f@remote.test>\r\n", "GET docs readme\r\n", 2, "Fred <f@remote.test>",
       "<cat@example.test>", "<f@remote.test>"},
      {"envelope sender", "Subject: x\r\n", "GET docs readme\r\n", 7, "<env@remote.test>", "<>", "<env@remote.test>"},
      {"a SENDTO list", "From: f@remote.test\r\n", "SENDTO <a;evil@attacker.test;b@remote.test>\r\nGET docs readme\r\n",
       0, "", "", ""},
      {"a Reply-To list", "Reply-To: r@remote.test;evil@attacker.test\r\nFrom: f@remote.test\r\n",
       "GET docs readme\r\n", 0, "", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    C::kSenderMode.Set(account.bytes, k.senderMode);
    Message(k.header, k.body);
    const std::vector<TReply> r = Handle();
    if (k.rcpt.empty()) {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].recipients, k.rcpt);
    EXPECT_EQ(r[0].sender, k.sender);
    EXPECT_EQ(r[0].depth, 2);
    EXPECT_EQ(HeaderOf(r[0].content, "From"), "<cat@example.test>");
    EXPECT_NE(HeaderOf(r[0].content, "Message-Id"), "");
    EXPECT_EQ(DecodeHeaderWords(HeaderOf(r[0].content, "To"), hdmUtf8, false), k.to);
  }
}

// Broken catalog files, malformed commands and unreadable messages: the
// defined answer, never a crash.
TEST_F(CatalogAccountsTest, BrokenCatalogsAndMalformedCommands) {
  const std::string items = dir.Sys("items/");
  struct Catalog {
    const char* what;
    std::string xml;  // empty: no catalog file
  } const catalogs[] = {
      {"missing file", ""},
      {"element never closed", "<CATALOG><NAME>docs</NAME><ITEMS>readme|" + items + "readme.txt</ITEMS>"},
      {"closing tag cut", "<CATALOG><NAME>docs</NAME></CATALOG"},
      {"binary garbage", std::string("\x00\xff<CATALOG\x00><<<>>&&;", 20)},
  };
  for (const Catalog& k : catalogs) {
    SCOPED_TRACE(k.what);
    fs::remove(dir.Lx("config/catalog.xml"));
    if (!k.xml.empty()) WriteCatalog(k.xml);
    EXPECT_EQ(ReplyText(ReplyTo("GET docs readme\r\nDIR docs\r\n")),
              "Catalog or item  not found\r\n\r\nCatalog or item  not found\r\n\r\n");
  }
  WriteCatalog(DefaultCatalog() + "<CATALOG><PATH>x</PATH><ITEMS>n|" + items + "after.txt</ITEMS></CATALOG>");

  const std::string S(1, kCatalogWordSeparator);
  struct Command {
    const char* what;
    std::string body;
    std::string text;  // "(none)": no reply
  } const commands[] = {
      {"command alone", "GET\r\n", "Catalog or item  not found\r\n\r\n"},
      {"an empty name matches a catalog without NAME", "GET \"\" n\r\n",
       "Enclosed item n [after.txt] from the catalog \r\n\r\n"},
      {"unclosed quote", "GET \"docs readme\r\n", "Catalog or item  not found\r\n\r\n"},
      {"whole line quoted", "\"GET docs readme\"\r\n", "(none)"},
      {"byte 255 separates", "GET" + S + "docs" + S + "readme\r\n",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n"},
      {"long line cut to 255", "GET docs " + std::string(400, 'x') + "\r\n",
       "File " + std::string(255 - 9, 'x') + " not found\r\n\r\n"},
      {"tabs and CR around", "\t GET docs readme \t\r\n",
       "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n"},
      {"blank lines only", "\r\n\r\n\r\n", "(none)"},
  };
  for (const Command& k : commands) {
    SCOPED_TRACE(k.what);
    Message("From: ann@remote.test\r\n", k.body);
    const std::vector<TReply> r = Handle();
    if (k.text == "(none)") {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(ReplyText(r[0].content), k.text);
  }

  // No message file: no command, no reply.
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("missing.eml")));
  EXPECT_TRUE(Handle().empty());
  // A reply file that cannot be created: no reply, nothing left.
  deliverytest::kTempFolder.Set(Rec(), dir.Sys("m.eml/temp/"));
  InstallDomains();
  Message("From: ann@remote.test\r\n", "GET docs readme\r\n");
  EXPECT_TRUE(Handle().empty());
  EXPECT_TRUE(fs::is_empty(dir.Lx("systemp")));
}

// Names from a command stay inside the catalog's folder: a GET name or DIR
// sub-folder reached through a symbolic link is not available (a package
// too), and a package leaves links out; ITEMS paths are used as given.
TEST_F(CatalogAccountsTest, LinksDoNotLeaveTheCatalogFolder) {
  dir.Put("outside/secret.txt", "secret");
  fs::create_directory_symlink(dir.Lx("outside"), dir.Lx("cat/link"));
  fs::create_symlink(dir.Lx("outside/secret.txt"), dir.Lx("cat/alias.txt"));
  fs::create_directory_symlink(dir.Lx("outside"), dir.Lx("plink"));
  fs::create_directory_symlink(dir.Lx("outside"), dir.Lx("tree/escape"));
  WriteCatalog(DefaultCatalog() + "<CATALOG><NAME>admin</NAME><ITEMS>via|" + dir.Sys("cat/link/secret.txt") +
               "</ITEMS></CATALOG>");
  struct Case {
    const char* command;
    std::string text;
    std::vector<std::string> attached;
  } const cases[] = {
      {"GET \"deep tree\" link/secret.txt Pw", "File link\\secret.txt not found\r\n\r\n", {}},
      {"GET \"deep tree\" LINK/secret.txt Pw", "File LINK\\secret.txt not found\r\n\r\n", {}},
      {"GET docs alias.txt", "File alias.txt not found\r\n\r\n", {}},
      {"GET pack plink", "File plink not found\r\n\r\n", {}},
      {"DIR \"deep tree\" link", "The Deep Tree catalog contains the following files:\r\n\r\n\r\n", {}},
      {"GET admin via", "Enclosed item via [secret.txt] from the catalog admin\r\n\r\n", {"secret.txt"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string content = ReplyTo(std::string(k.command) + "\r\n");
    EXPECT_EQ(ReplyText(content), k.text);
    EXPECT_EQ(AttachmentNames(content), k.attached);
  }

  dir.Put("reply.eml", ReplyTo("GET pack tree\r\n"));
  EXPECT_EQ(RunPython(R"(
import sys, email, io, zipfile
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(sorted(zipfile.ZipFile(io.BytesIO(m.get_payload()[1].get_payload(decode=True))).namelist()))
)",
                      {dir.Lx("reply.eml")}),
            "['inner/leaf.txt', 'top.txt']\n");
  EXPECT_TRUE(fs::is_empty(dir.Lx("systemp")));
}

// Swaps a catalog entry for a symbolic link at the first new file made
// with O_EXCL after it is armed (the reply's file, made once every command
// was looked up): what a second account writing into the catalog's folder
// could do between the lookup and the reply.
namespace linkswap {
std::string entry, aside, target;
bool armed = false;
platform::FileSyscalls real;
int Open(const char* path, int flags, unsigned mode) {
  if (armed && (flags & O_EXCL)) {
    armed = false;
    ::rename(entry.c_str(), aside.c_str());
    ::symlink(target.c_str(), entry.c_str());
  }
  return real.open(path, flags, mode);
}
}  // namespace linkswap

// A file found below PATH is opened for the reply through PATH's folder
// without following a link: the file, or a folder on the way, swapped for
// a link after the lookup sends nothing of the link's target (the part is
// sent empty, as for a file that went missing).
TEST_F(CatalogAccountsTest, AFileSwappedForALinkAfterTheLookupIsNeverSent) {
  const std::string secret = "SECRET-OF-ANOTHER-ACCOUNT";
  dir.Put("outside/b.txt", secret);
  dir.Put("outside/secret.txt", secret);
  const struct {
    const char* entry;  // below cat/
    const char* target;
  } cases[] = {
      {"sub/b.txt", "outside/secret.txt"},
      {"sub", "outside"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    linkswap::entry = dir.Lx(std::string("cat/") + k.entry);
    linkswap::aside = dir.Lx("aside");
    linkswap::target = dir.Lx(k.target);
    linkswap::real = platform::FileSyscallTable();
    linkswap::armed = true;
    platform::FileSyscallTable().open = linkswap::Open;
    const std::string content = ReplyTo("GET \"deep tree\" sub/b.txt Pw\r\n");
    platform::ResetFileSyscalls();
    EXPECT_FALSE(linkswap::armed) << "nothing was swapped";
    EXPECT_EQ(AttachmentNames(content), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(content.find(Base64EncodeText(secret)), std::string::npos) << content;
    fs::remove(linkswap::entry);
    fs::rename(linkswap::aside, linkswap::entry);
  }
  // Nothing swapped: the file itself.
  EXPECT_NE(ReplyTo("GET \"deep tree\" sub/b.txt Pw\r\n").find(Base64EncodeText("bravo")), std::string::npos);
}

}  // namespace catalog_accounts_test
