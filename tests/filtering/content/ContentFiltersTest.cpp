// Content filters in-process: the XML writer's order, omissions and
// always-written Booleans, the reader's quirks, garbage input, the text
// comparisons, the header types on a message file, the joining of
// conditions (short-circuit, brackets, LOGICALNOT, the inversion rule), time
// windows across midnight, the bound query text and the attachment rewrite
// of kinds 17 and 18 (a recording double).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/content/ContentFilters.h"
#include "foundation/Base64.h"
#include "foundation/XMLUnit.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace content_filters_test {

using L = TSMTPConnectionLayout;
using Strings = std::vector<std::string>;

// Every field set to a value other than its default.
TContentFilterItem FullFilter() {
  // The round-trip tests find a lost field through operator== only when its value here differs
  // from the default, so a new field of the filter needs a non-default value in this function too.
  TContentFilterItem f;
  f.active = true;
  // The ampersand, angle brackets and quotes have special meaning in XML, so the title comes back
  // equal only if the writer escapes them and the reader undoes it.
  f.title = "Fix & <check> \"all\"";
  f.readOnly = true;
  f.id = 77;
  TContentFilterCondition c;
  c.andJoin = true;
  c.logicalNot = true;
  // Left and right counts differ so that exchanging BRACKETSLEFT and BRACKETSRIGHT in the writer
  // or the reader breaks the comparison.
  c.bracketsLeft = 2;
  c.bracketsRight = 3;
  c.expression = 4;
  c.headerType = 11;
  c.containType = 12;
  c.contain = "X-Tag: [Group] <b>";
  c.modifiers = 5;
  c.sizeSmaller = true;
  // A negative size checks that the sign survives the way through text.
  c.size = -1234;
  c.extraText = "conn;x";
  f.conditions.push_back(c);
  // push_back stored a copy, so c can be reused: the second condition differs from the first only
  // in header type and text, and that text holds UTF-8 bytes beyond ASCII.
  c.headerType = 2;
  c.contain = "caf\xc3\xa9";
  f.conditions.push_back(c);
  TContentFilterActions& a = f.actions;
  a.accept = a.deleteMessage = a.reject = a.encrypt = a.execute = a.tarpitSender = true;
  a.fixRFC822 = a.smtpResponse = a.stripAll = a.respond = a.respondType = a.sendMessage = true;
  a.sendType = a.header = a.headerFooter = a.copyMessage = a.append = a.appendRewrite = true;
  a.extract = a.move = a.copy = a.database = true;
  a.continueFilters = true;
  a.spamVerdict = 2;
  // The variable has to come back literally: writing and reading a filter does not expand it.
  a.executeTarget = "/bin/x %%subject%%";
  a.externalFilterType = 2;
  a.priority = 3;
  a.forwardTo = "fwd@x.test";
  a.score = -250;
  a.smtpMessage = "550 no";
  a.respondFrom = "r@x.test";
  a.respondSubject = "Re";
  a.respondText = "text";
  a.sendFrom = "s@x.test";
  a.sendTo = "t@x.test";
  a.sendSubject = "Subj";
  a.sendText = "body";
  a.sendKind = 2;
  a.headerEditText = "X-A: 1";
  a.headerFile = "h.txt";
  a.footerFile = "f.txt";
  a.copyTo = "c@x.test";
  a.appendText = "tail";
  a.appendFile = "a.txt";
  a.extractTo = "\\tmp\\out";
  a.extractPackage = 3;
  a.moveToFolder = "Junk";
  a.copyToFolder = "Copies";
  a.connection = "db.sqlite";
  a.sqlText = "SELECT 1";
  a.messageFlags = 9;
  return f;
}

// The element names below the first FILTER of an XML text, groups as
// "GROUP(CHILD,...)", conditions as "CONDITION(...)".
Strings ElementNames(const std::string& xml) {
  // Only two levels are listed, the children of the first filter and their children. Values are
  // not looked at, so the result describes order and presence alone.
  TXMLObject document;
  document.ParseXML(xml, false);
  Strings names;
  const TXMLObject* root = document.FindChild("CONTENTFILTER");
  // Text without a CONTENTFILTER root or without a filter gives an empty list, which makes the
  // caller's comparison fail instead of following a null pointer.
  if (!root || root->Children.empty()) return names;
  for (const auto& child : root->Children[0]->Children) {
    std::string name = child->Name;
    if (!child->Children.empty()) {
      name += "(";
      // The comma goes before each name but the first: children SQL and CONN of DB give
      // "DB(SQL,CONN)".
      for (size_t i = 0; i < child->Children.size(); ++i) name += (i ? "," : "") + child->Children[i]->Name;
      name += ")";
    }
    names.push_back(name);
  }
  return names;
}

TEST(ContentFilterXML, EveryFieldSurvivesWritingAndReading) {
  // One filter has its fields filled and the other is nearly bare, so the second shows that
  // elements the writer leaves out are read back as defaults.
  TContentFilters filters{FullFilter(), TContentFilterItem()};
  filters[1].actions.continueFilters = true;  // the reader's default STOP false
  TContentFilters back;
  ASSERT_TRUE(ContentFiltersFromXML(ContentFiltersToXML(filters), back));
  // The size must be asserted, not just expected, because the next lines index both elements.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], filters[0]);
  EXPECT_EQ(back[1], filters[1]);

  testsupport::TempDir dir;
  // The same list goes through a file as well, which covers the saving and loading wrappers around
  // the two XML functions.
  ASSERT_TRUE(SaveContentFilters(dir.Lx("f.xml"), filters));
  ASSERT_TRUE(LoadContentFilters(dir.Lx("f.xml"), back));
  EXPECT_EQ(back[0], filters[0]);
}

TEST(ContentFilterXML, WriterOrderOmissionsAndAlwaysWrittenFields) {
  const Strings full = ElementNames(ContentFiltersToXML(TContentFilters{FullFilter()}));
  // Both conditions of the full filter give this same string, since they differ in values and not
  // in which fields are set. It is therefore expected twice in the list below.
  const std::string condition =
      "CONDITION(AND,LOGICALNOT,BRACKETSLEFT,BRACKETSRIGHT,EXPRESSION,HEADERTYPE,CONTAINTYPE,CONTAIN,CASE,"
      "DUMMYSTRING,MESSAGESIZESMALLER,MESSAGESIZE)";
  const Strings expected = {
      "ACTIVE", "TITLE", "ID", "READONLY", condition, condition, "ACCEPT", "REJECT", "DELETE", "ENCRYPT",
      "PRIORITY", "FLAGS", "SCORE", "MARKSPAM", "STOP", "EXECUTE", "EXECUTEFILTER", "EXTERNALFILTERTYPE",
      "FORWARD", "TARPITSENDER", "FIXRFC822", "SMTPRESPONSE", "SMTPMESSAGE", "STRIPALL", "MOVETOFOLDER",
      "COPYTOFOLDER", "DB(SQL,CONN)", "RESPOND(FROM,SUBJECT,TYPE,MSG)",
      "SENDMESSAGE(FROM,TO,SUBJECT,TYPE,MSG,SENDTYPE)", "HEADER(VAL)", "HEADERFOOTER(HEADERFILE,FOOTERFILE)",
      "COPYMESSAGE(COPYMESSAGETO)", "APPEND(APPENDTEXT,APPENDFILE,APPENDREWRITE)",
      "EXTRACT(EXTRACTTO,EXTRACTPACKAGE)"};
  EXPECT_EQ(full, expected);

  // Zero numbers and empty texts are left out; Booleans, ENCRYPT, PRIORITY,
  // FLAGS, SCORE and MARKSPAM stay; groups only with their presence flag.
  TContentFilterItem bare;
  // resize adds one default condition. Its numbers are zero and its texts empty, so only the three
  // Booleans of a condition are expected in the output.
  bare.conditions.resize(1);
  bare.actions.move = false;
  // The folder name is set while the flag is off: MOVETOFOLDER has to be absent because the flag,
  // not the text, decides whether it is written.
  bare.actions.moveToFolder = "ignored without the flag";
  const Strings empty = ElementNames(ContentFiltersToXML(TContentFilters{bare}));
  const Strings expectedEmpty = {"ACTIVE",   "READONLY", "CONDITION(AND,LOGICALNOT,MESSAGESIZESMALLER)",
                                 "ACCEPT",   "REJECT",   "DELETE",
                                 "ENCRYPT",  "PRIORITY", "FLAGS",
                                 "SCORE",    "MARKSPAM", "STOP",
                                 "EXECUTE",  "TARPITSENDER", "FIXRFC822",
                                 "SMTPRESPONSE", "STRIPALL"};
  EXPECT_EQ(empty, expectedEmpty);
}

struct TReaderCase {
  const char* what;
  const char* filterXml;  // the inside of one FILTER element
  // Given the one filter that was read, it answers whether the quirk was handled. A function per
  // row lets each case look at different fields.
  std::function<bool(const TContentFilterItem&)> holds;
};

TEST(ContentFilterXML, ReaderQuirks) {
  // In the TITLE row the digits repeat every ten characters, so the 63rd character, at index 62,
  // is '2'. Checking it along with the length shows that the start of the text was kept. In the
  // CONTAIN row the x's fill the 255 places and the y's behind them must vanish.
  const TReaderCase cases[] = {
      {"MARKGENUINE stands for ACCEPT", "<MARKGENUINE>1</MARKGENUINE>",
       [](const TContentFilterItem& f) { return f.actions.accept; }},
      {"HEADER/VALUE when VAL is empty", "<HEADER><VALUE>X-B: 2</VALUE></HEADER>",
       [](const TContentFilterItem& f) { return f.actions.header && f.actions.headerEditText == "X-B: 2"; }},
      {"VAL wins over VALUE", "<HEADER><VAL>v</VAL><VALUE>w</VALUE></HEADER>",
       [](const TContentFilterItem& f) { return f.actions.headerEditText == "v"; }},
      {"true in any case", "<ACTIVE>TrUe</ACTIVE><READONLY>yes</READONLY>",
       [](const TContentFilterItem& f) { return f.active && !f.readOnly; }},
      {"TITLE cut to 63", "<TITLE>0123456789012345678901234567890123456789012345678901234567890123456789</TITLE>",
       [](const TContentFilterItem& f) { return f.title.size() == 63 && f.title.back() == '2'; }},
      {"CONDITION is case-sensitive", "<condition><AND>1</AND></condition><CONDITION><AND>1</AND></CONDITION>",
       [](const TContentFilterItem& f) { return f.conditions.size() == 1 && f.conditions[0].andJoin; }},
      {"integers cut to the field's width",
       "<CONDITION><EXPRESSION>300</EXPRESSION><BRACKETSLEFT>65537</BRACKETSLEFT><MESSAGESIZE>4294967297"
       "</MESSAGESIZE></CONDITION><EXTERNALFILTERTYPE>258</EXTERNALFILTERTYPE>",
       [](const TContentFilterItem& f) {
         // Each number keeps only its low bits: 300 - 256 = 44 in 8 bits, 65537 - 65536 = 1 in 16
         // bits, 4294967297 - 4294967296 = 1 in 32 bits, and 258 - 256 = 2 in 8 bits. Widening one
         // of these fields changes the value that is read.
         return f.conditions.size() == 1 && f.conditions[0].expression == 44 && f.conditions[0].bracketsLeft == 1 &&
                f.conditions[0].size == 1 && f.actions.externalFilterType == 2;
       }},
      {"missing STOP continues", "", [](const TContentFilterItem& f) { return f.actions.continueFilters; }},
      {"an empty MOVETOFOLDER is no move", "<MOVETOFOLDER></MOVETOFOLDER><COPYTOFOLDER>C</COPYTOFOLDER>",
       [](const TContentFilterItem& f) { return !f.actions.move && f.actions.copy; }},
      {"escaped texts are read back", "<TITLE>a &amp; b &lt;c&gt;</TITLE>",
       [](const TContentFilterItem& f) { return f.title == "a & b <c>"; }},
      {"CONTAIN cut to 255", "<CONDITION><CONTAIN>" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxyyyy</CONTAIN>"
       "</CONDITION>",
       [](const TContentFilterItem& f) { return f.conditions[0].contain == std::string(255, 'x'); }},
  };
  for (const TReaderCase& c : cases) {
    TContentFilters filters;
    // The element around each case is called ANYNAME because a child of the root counts as a
    // filter whatever its name. The empty case still yields one filter, so filters[0] exists once
    // the assertion has passed.
    ASSERT_TRUE(ContentFiltersFromXML(std::string("<CONTENTFILTER><ANYNAME>") + c.filterXml +
                                          "</ANYNAME></CONTENTFILTER>",
                                      filters))
        << c.what;
    EXPECT_TRUE(c.holds(filters[0])) << c.what;
  }
}

TEST(ContentFilterXML, MarkGenuineAndValueAreWrittenBackAsAcceptAndVal) {
  TContentFilters filters;
  ASSERT_TRUE(ContentFiltersFromXML(
      "<CONTENTFILTER><FILTER><MARKGENUINE>1</MARKGENUINE><HEADER><VALUE>X: 1</VALUE></HEADER></FILTER>"
      "</CONTENTFILTER>",
      filters));
  // The reader takes both spellings but the writer knows one, so loading and saving a file turns
  // the alternative element names into ACCEPT and VAL.
  const std::string xml = ContentFiltersToXML(filters);
  EXPECT_NE(xml.find("<ACCEPT>1</ACCEPT>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<VAL>X: 1</VAL>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("MARKGENUINE"), std::string::npos);
  // The search includes the angle brackets so that only the element VALUE is meant; "<VAL>" does
  // not contain this text.
  EXPECT_EQ(xml.find("<VALUE>"), std::string::npos);
}

TEST(ContentFilterXML, BadFilesGiveAnEmptyListAndFalse) {
  testsupport::TempDir dir;
  const Strings texts = {"",
                         "<OTHER><FILTER/></OTHER>",
                         "<CONTENTFILTER></CONTENTFILTER>",
                         "<CONTENTFILTER><FILTER><CONDITION><AND>1",  // cut short
                         std::string(3000, '<'),
                         "\x00\xff\xfe<CONTENTFILTER",
                         "<CONTENTFILTER>" + std::string(5000, 'x') + "</CONTENTFILTER>"};
  for (const std::string& text : texts) {
    // The list starts with one item so that a reader which leaves its output untouched on failure
    // would be noticed.
    TContentFilters filters{TContentFilterItem()};
    ContentFiltersFromXML(text, filters);  // no crash; whatever was readable
    dir.Put("bad.xml", text);
    TContentFilters loaded{TContentFilterItem()};
    const bool any = LoadContentFilters(dir.Lx("bad.xml"), loaded);
    // The return value and the list must agree: true means at least one filter was loaded, false
    // means the list is empty. Damaged text may give either, so only the agreement is tested.
    EXPECT_EQ(any, !loaded.empty());
  }
  TContentFilters none{TContentFilterItem()};
  // A missing file follows the same rule as an unreadable one: false, and the item that was in the
  // list is gone.
  EXPECT_FALSE(LoadContentFilters(dir.Lx("missing.xml"), none));
  EXPECT_TRUE(none.empty());
  // The loop above left bad.xml behind as a plain file, so a path that uses it as a folder cannot
  // be created and saving has to report failure.
  EXPECT_FALSE(SaveContentFilters(dir.Lx("bad.xml/f.xml"), TContentFilters{FullFilter()}));
}

// Bounded random damage to a full file: the reader never crashes, and what
// it read survives writing and reading again unchanged.
TEST(ContentFilterXML, DamagedFilesReadStably) {
  const std::string good = ContentFiltersToXML(TContentFilters{FullFilter(), FullFilter()});
  const char pieces[] = "<>/&;CONDITION FILTER\"'\r\n";
  // The fixed seed makes each run produce the same damage, so a round number from a failure
  // message can be replayed.
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t n) {
    // Unsigned arithmetic wraps at 32 bits by definition, which this generator relies on; a signed
    // type would make the overflow undefined.
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so eight of them are dropped
    // before the remainder is taken. The result lies in 0 to n - 1, and n must not be 0.
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text = good;
    const int edits = 1 + int(next(8));
    // An erase or a cut can leave nothing, and next(0) would divide by zero, so the loop ends as
    // soon as the text is empty.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = next(uint32_t(text.size()));
      switch (next(4)) {
        // Between 1 and 40 characters go; std::string::erase stops at the end of the text when
        // fewer are left.
        case 0: text.erase(at, 1 + next(40)); break;
        // sizeof counts the terminating zero of the array, so one is subtracted to draw only from
        // the visible pieces.
        case 1: text.insert(at, 1, pieces[next(sizeof pieces - 1)]); break;
        case 2: text.resize(at); break;
        default: text[at] = pieces[next(sizeof pieces - 1)]; break;
      }
    }
    TContentFilters first;
    ContentFiltersFromXML(text, first);
    // The second reading is compared with the first and not with the undamaged list, because
    // damage may change what is read. What must hold is that a list once read is stable: writing
    // it and reading it again gives the same filters.
    TContentFilters second;
    ContentFiltersFromXML(ContentFiltersToXML(first), second);
    if (first.empty()) continue;
    ASSERT_EQ(second.size(), first.size()) << text;
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(second[i], first[i]) << "round " << round << "\n" << text;
  }
}

// ---- Comparisons ----

struct TCompareCase {
  // As the rows show, 0 is equality, 2 "starts with", 3 "ends with", 4 "contains", 8 "contains one
  // of a list split at semicolons" and 10 a regular expression. Their opposites are 1, 6, 7, 5, 9
  // and 11 in that order, so 2 and 3 do not pair with their neighbours.
  uint8_t comparison;
  const char* value;
  const char* text;
  // A set of bits: 1 makes the comparison case-sensitive, 4 asks for whole words. The header tests
  // further down also use 2, which strips HTML tags from the value.
  uint8_t modifiers;
  bool expected;
};

TEST(ContentFilterCompare, ComparisonTable) {
  // An empty text is a special case: "contains" is false for it, so "does not contain" is true. A
  // dot in an expression does not match a line break, which is why "a.b" fails on "a\nb".
  const TCompareCase cases[] = {
      {0, "abc", "abc", 0, true},
      {0, "abc", "ab", 0, false},
      {1, "abc", "ab", 0, true},
      {2, "abcdef", "abc", 0, true},
      {2, "xabc", "abc", 0, false},
      {2, "abcdef", "abc", 4, false},  // whole words: "d" touches it
      {2, "abc def", "abc", 4, true},
      {3, "abcdef", "def", 0, true},
      {3, "def", "abcdef", 0, false},  // longer than the value
      {7, "def", "abcdef", 0, true},
      {3, "abcdef", "def", 4, false},
      {4, "the cat sat", "cat", 0, true},
      {4, "concatenate", "cat", 4, false},
      {4, "abc", "", 0, false},  // an empty text occurs nowhere
      {5, "abc", "", 0, true},
      {5, "the cat", "cat", 0, false},
      {6, "abcdef", "abc", 0, false},
      {8, "buy cheap pills", "rolex; cheap ;x", 0, true},
      {8, "buy cheap pills", "rolex", 0, false},
      {9, "buy cheap pills", "rolex;watch", 0, true},
      {10, "Hello World", "^hello w", 0, true},  // caseless
      {10, "Hello World", "^hello w", 1, false},
      {11, "Hello World", "^hello w", 1, true},
      {10, "a\nb", "a.b", 0, false},
      {14, "abc", "abc", 0, false},  // unknown comparisons are never true
      {255, "abc", "abc", 0, false},
  };
  // Twice: the second round meets the patterns compiled by the first.
  for (int round = 0; round < 2; ++round)
    for (const TCompareCase& c : cases)
      EXPECT_EQ(CompareFilterText(c.comparison, c.value, c.text, c.modifiers, 2), c.expected)
          << int(c.comparison) << " '" << c.value << "' '" << c.text << "' case " << int(c.modifiers);
}

TEST(ContentFilterCompare, ManyPatternsAndRefusedOnes) {
  // More patterns than are kept compiled, each asked twice; a refused
  // pattern matches nothing and its negation everything.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 150; ++i) {
      // The 150 patterns differ only in their number. If a kept pattern were handed out for the
      // wrong text, "^v7$" would answer for another number and one of the two checks below would
      // fail.
      const std::string pattern = "^v" + std::to_string(i) + "$";
      EXPECT_TRUE(CompareFilterText(10, "v" + std::to_string(i), pattern, 0, 2)) << pattern;
      // The neighbouring number has to be refused, so a stored result or pattern of the next entry
      // cannot pass unnoticed.
      EXPECT_FALSE(CompareFilterText(10, "v" + std::to_string(i + 1), pattern, 0, 2)) << pattern;
    }
  // The unclosed bracket makes the expression invalid. Value and pattern are the same text on
  // purpose: falling back to a plain comparison would answer true here.
  EXPECT_FALSE(CompareFilterText(10, "a(b", "a(b", 0, 2));
  EXPECT_TRUE(CompareFilterText(11, "a(b", "a(b", 0, 2));
}

// ---- Header types on a message ----

class ContentFilterConditions : public ::testing::Test {
protected:
  // Each test starts with a zeroed connection image, a message file and fresh hooks. Evaluation
  // gets nothing but the image, so the file path, sender, peer address and relay host must be
  // stored in it before a condition is asked.
  void SetUp() override {
    ResetNeighbourHooks();
    image.assign(kSMTPConnectionSize, 0);
    dir.Put("m.eml",
            "From: =?utf-8?Q?Ann_M=C3=BCller?= <Ann@Remote.Example>\r\n"
            "To: Joe <joe@local.test>\r\n"
            "Subject: Cheap WATCHES today\r\n"
            "Cc: team@local.test\r\n"
            "Reply-To: back@remote.example\r\n"
            "X-Priority: 1 (Highest)\r\n"
            "X-Tag: Alpha Beta\r\n"
            "Content-Type: text/plain; charset=\"ISO-8859-2\"\r\n"
            "\r\n"
            "Body text\r\n");
    // The image holds the path, not the content, so a test can put another m.eml into the folder
    // without setting this field again.
    Set(L::kMessageFile, testsupport::MessageFile(dir.Lx("m.eml")));
    Set(L::kSender, "<Ann@Remote.Example>");
    Set(L::kPeerAddress, "192.0.2.77");
    Set(L::kRelayHost, "relay.remote.example");
    // The hook reads g_recipients at the time of the call, so a test changes the recipients just
    // by assigning the string. The lambda needs no capture because the member is static.
    NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return g_recipients; };
    g_recipients = "<joe@local.test>;";
  }
  // The hooks are shared by the whole process; without the reset a replacement from one test would
  // still act in later ones.
  void TearDown() override { ResetNeighbourHooks(); }

  // Writes through the same layout descriptions that the evaluation reads with, over the full size
  // of the image. Tests therefore depend on field names and not on byte offsets.
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    field.Set(platform::RecordSpan(image.data(), image.size()), value);
  }

  // Asks one header condition directly, without the joining logic. The text to look for comes
  // first here and the value last, the reverse of the call below. The value matters for kinds that
  // are handed their data, such as body lines and attachment names; the header fields of a message
  // come from the file.
  bool Header(uint8_t type, uint8_t comparison, const std::string& text, uint8_t modifiers = 0,
              const std::string& value = "") {
    return EvaluateHeaderCondition(image.data(), type, comparison, modifiers, value, text);
  }

  // Runs one condition through the full evaluation, so that expression and logicalNot take effect,
  // which Header() leaves out. The record is new for each call and is thrown away.
  bool Condition(TContentFilterCondition c) {
    TContentFilterConditions list{c};
    TContentFilterRecord record;
    return EvaluateFilterConditions(image.data(), list, record);
  }

  static inline std::string g_recipients;
  testsupport::TempDir dir;
  std::vector<uint8_t> image;
};

struct THeaderCase {
  uint8_t type;
  uint8_t comparison;
  uint8_t modifiers;
  const char* text;
  bool expected;
};

TEST_F(ContentFilterConditions, HeaderTypeComparisonAndCaseTable) {
  // For type 11 the text names the field before the colon and the rest is compared: "x-tag: BETA"
  // with comparison 3 takes the value "Alpha Beta" of X-Tag and asks whether it ends with "beta".
  // The field name is found in any case. For type 9 the bare address is used with comparison 0 or
  // 1, while other comparisons see the list.
  const THeaderCase cases[] = {
      // From, with its encoded word decoded; lower-cased unless case-sensitive.
      {0, 4, 0, "ann müller", true},
      {0, 4, 1, "ann müller", false},
      {0, 4, 1, "Ann Müller", true},
      {0, 2, 0, "=?utf-8", false},
      {1, 3, 0, "<JOE@local.test>", true},
      {2, 0, 0, "cheap watches today", true},
      {2, 1, 0, "cheap watches today", false},
      {2, 4, 4, "watch", false},  // whole words
      {2, 4, 4, "watches", true},
      {2, 8, 0, "rolex;watches", true},
      {2, 10, 0, "^cheap w", true},   // caseless pattern, texts left as they are
      {2, 10, 1, "^cheap w", false},  // case-sensitive
      {2, 11, 1, "^cheap w", true},
      {3, 0, 0, "team@local.test", true},
      {5, 0, 0, "", true},  // no Date field: an empty value
      {7, 2, 0, "back@", true},
      {30, 2, 0, "1", true},
      {4, 4, 0, "<joe@local.test>", true},  // the recipient list
      {9, 0, 0, "Joe <joe@LOCAL.test>", true},  // reduced to the bare address
      {9, 1, 0, "joe@local.test", false},
      {10, 0, 0, "ann@remote.example", true},  // the sender, bare
      {10, 0, 1, "ann@remote.example", false},
      {10, 4, 0, "<ann@", true},  // other comparisons test the sender as stored
      {11, 0, 0, "X-Tag: alpha beta", true},
      {11, 0, 1, "X-Tag: alpha beta", false},
      {11, 3, 0, "x-tag: BETA", true},
      {11, 0, 0, "X-None: ", true},  // a missing field is an empty value
      {12, 4, 0, "x-priority: 1", true},
      {15, 0, 0, "192.0.2.77", true},
      {15, 0, 0, "192.0.2.*", true},  // "is" holds for a pattern
      {15, 0, 0, "192.0.3.*", false},
      {15, 1, 0, "192.0.2.*", false},
      {16, 0, 0, "relay.remote.example", true},
      {22, 0, 0, "iso-8859-2", true},
      {22, 0, 1, "iso-8859-2", false},
      {29, 0, 0, "", true},  // an empty text
      {99, 0, 0, "", true},
      {99, 4, 0, "x", false},
  };
  for (const THeaderCase& c : cases)
    EXPECT_EQ(Header(c.type, c.comparison, c.text, c.modifiers), c.expected)
        << "type " << int(c.type) << " comparison " << int(c.comparison) << " case " << int(c.modifiers) << " '"
        << c.text << "'";
}

// A zero byte in a decoded Subject or in a body line is one more byte of
// the value: the text after it is still compared, by expression and by
// plain comparison alike.
TEST_F(ContentFilterConditions, ZeroBytesHideNothingFromTheComparisons) {
  using namespace std::string_literals;
  // Replaces the message from SetUp under the same name. The encoded word decodes to a single zero
  // byte, so the Subject value is that byte followed by " Cheap WATCHES today".
  dir.Put("m.eml", "From: ann@remote.example\r\nSubject: =?utf-8?Q?=00?= Cheap WATCHES today\r\n\r\nx\r\n");
  // The table holds C strings, which end at a zero byte, so the expression names the byte as \x00
  // and leaves it to the pattern to match it.
  const THeaderCase cases[] = {
      {2, 10, 0, "cheap w", true},
      {2, 10, 1, "Cheap W", true},
      {2, 10, 0, "^\\x00 cheap", true},
      {2, 11, 0, "today$", false},
      {2, 4, 0, "watches", true},
      {2, 5, 0, "watches", false},
      {2, 3, 0, "today", true},
      {2, 8, 0, "rolex;watches", true},
  };
  for (const THeaderCase& c : cases)
    EXPECT_EQ(Header(c.type, c.comparison, c.text, c.modifiers), c.expected)
        << "comparison " << int(c.comparison) << " case " << int(c.modifiers) << " '" << c.text << "'";
  // A body line handed in by the message scan.
  const std::string line = "\0\0 buy pills now"s;
  // The "s" suffix gave the line its full length; made from a plain C string it would be empty.
  // Two leading zero bytes must not stop the search before it reaches the words.
  EXPECT_TRUE(Header(6, 10, "pills now$", 0, line));
  EXPECT_FALSE(Header(6, 11, "pills", 0, line));
  EXPECT_TRUE(Header(6, 4, "pills", 0, line));
  EXPECT_TRUE(CompareFilterText(10, "a\0b"s, "a\\x00b", 0, 2));
  EXPECT_TRUE(CompareFilterText(10, "\0tail"s, "tail", 0, 2));
}

// Body lines and attachment names ("contains" / "does not contain") are
// tested without copying the line: the answers equal those of the general
// comparison, which folds A-Z only.
TEST_F(ContentFilterConditions, BodyContainsAnswersAsTheGeneralComparison) {
  using namespace std::string_literals;
  // Value and text are std::string because one row carries zero bytes in the middle, which a char
  // pointer would cut off.
  struct TCase {
    std::string value;
    std::string text;
    uint8_t modifiers;
  };
  // "xxabcabd" with "ABD" meets a false start: "ab" at index 2 is followed by "c", and the match
  // is at index 5. In "aaab" with "AAB" the match overlaps the failed try at index 0 and begins at
  // 1. A search that skips too far after a mismatch misses these.
  const TCase cases[] = {
      {"The Budget meeting", "budget", 0}, {"The Budget meeting", "budget", 1},
      {"The Budget meeting", "BUDGET MEETING", 0}, {"budge", "budget", 0},
      {"", "x", 0}, {"abc", "", 0}, {"xxabcabd", "ABD", 0}, {"aaab", "AAB", 0},
      {"\xC9t\xE9", "\xE9T\xC9", 0},  // bytes beyond ASCII are not folded
      {"\xC9t\xE9", "\xC9T\xE9", 0},  {"A\0B"s, "a\0b"s, 0},
      {"tail", "TAIL", 1}, {"tailX", "ail", 0},
  };
  for (const uint8_t kind : {6, 8, 13})
    for (const TCase& c : cases) {
      // The expected answer is worked out separately by folding copies of both sides, unless bit 1
      // of the modifiers asks for exact case, and then searching.
      const std::string v = (c.modifiers & 1) ? c.value : LowerCase(c.value);
      const std::string t = (c.modifiers & 1) ? c.text : LowerCase(c.text);
      // std::string::find reports an empty text at position 0, so the empty case is excluded
      // explicitly to keep the rule that an empty text occurs nowhere.
      const bool expected = !t.empty() && !v.empty() && v.find(t) != std::string::npos;
      EXPECT_EQ(Header(kind, 4, c.text, c.modifiers, c.value), expected) << c.value << " / " << c.text;
      // "Does not contain" has to be the exact opposite in each row, including those with an empty
      // value or text.
      EXPECT_EQ(Header(kind, 5, c.text, c.modifiers, c.value), !expected) << c.value << " / " << c.text;
    }
}

TEST_F(ContentFilterConditions, FirstRecipientOnlyWhenThereIsOne) {
  // With two recipients there is no single address to compare, so "is" fails and "is not" holds
  // even though joe comes first in the list.
  g_recipients = "<joe@local.test>;<amy@local.test>;";
  EXPECT_FALSE(Header(9, 0, "joe@local.test"));
  EXPECT_TRUE(Header(9, 1, "joe@local.test"));
  EXPECT_TRUE(Header(9, 4, "amy@"));  // other comparisons: the whole list
}

TEST_F(ContentFilterConditions, StripHTMLOnlyWhenTheValueHoldsATag) {
  // Modifier 2 turns "<b>Hello</b> world" into "Hello world", which then equals the text after
  // case folding. Without the modifier the tags stay part of the value and the next check fails to
  // match.
  EXPECT_TRUE(Header(6, 0, "hello world", 2, "<b>Hello</b> world"));
  EXPECT_FALSE(Header(6, 0, "hello world", 0, "<b>Hello</b> world"));
  // A lone ">" is no tag, so the value must stay as it is although stripping was asked for.
  EXPECT_TRUE(Header(6, 4, "a > b", 2, "a > b"));
}

struct TNoTextCase {
  uint8_t type;
  const char* text;
  bool positive;  // the answer with comparison 0
};

TEST_F(ContentFilterConditions, KindsWithoutTextAndTheInversionRule) {
  // These fields are the state the table below is written against: flags for spam and trust, a
  // size of 5000 and a score of 700.
  Set(L::kSpam, true);
  Set(L::kTrusted, true);
  Set(L::kMessageSize, 5000);
  Set(L::kSpamScore, 700);
  // The numbers sit on a limit and one step past it. With a size of 5000, type 26 holds for 5000
  // and not for 4999, type 27 for 5000 and not for 5001. Type 31 accepts a sign: with a score of
  // 700, both 700 and -700 hold, while 701 and -699 do not.
  const TNoTextCase cases[] = {
      {20, "", true}, {23, "", false},     {25, "", true},       {26, "5000", true}, {26, "4999", false},
      {27, "5000", true}, {27, "5001", false}, {28, "", true},    {31, "700", true},  {31, "701", false},
      {31, "-700", true}, {31, "-699", false},
  };
  for (const TNoTextCase& c : cases) {
    EXPECT_EQ(Header(c.type, 0, c.text), c.positive) << int(c.type) << " " << c.text;
    // A negative comparison inverts, except for 25 (and 14, a body kind).
    const bool inverted = c.type == 25 ? c.positive : !c.positive;
    // These are the comparisons that count as negative. Kinds that ignore the comparison otherwise
    // still look at whether it is one of these, and turn their answer round.
    for (uint8_t negative : {1, 5, 6, 7, 9, 11, 13})
      EXPECT_EQ(Header(c.type, negative, c.text), inverted) << int(c.type) << " comparison " << int(negative);
    // Comparison 4 is a positive one, so it leaves the answer as it is with comparison 0.
    EXPECT_EQ(Header(c.type, 4, c.text), c.positive);
  }
}

TEST_F(ContentFilterConditions, VariablesInTheConditionTextAreExpanded) {
  // Only the exact variable is replaced and other text is returned unchanged, so "%%other%%" is
  // compared literally and does not equal the Subject.
  NeighbourHooks().ExpandContextVariables = [](uint8_t*, const std::string& text) {
    return text == "%%subject%%" ? std::string("Cheap WATCHES today") : text;
  };
  EXPECT_TRUE(Header(2, 0, "%%subject%%"));
  EXPECT_FALSE(Header(2, 0, "%%other%%"));
}

TEST_F(ContentFilterConditions, AttachmentRewriteOfKinds17And18) {
  struct TCall {
    std::string name, file, nameTemplate;
    bool rename, matchAll;
    uint8_t state;
  };
  // Static, so that the lambda below can fill it without a capture. It outlives the test body,
  // hence the clear() before use when the test is repeated in one process.
  static std::vector<TCall> calls;
  calls.clear();
  // Records what it is given and changes no message; returning true reports success to the caller.
  NeighbourHooks().StripInfectedAttachments = [](std::vector<TAttachmentInfo>* parts, bool rename, bool matchAll,
                                                 const std::string& nameTemplate) {
    for (const TAttachmentInfo& p : *parts)
      calls.push_back({p.name, testsupport::PathText(p.messageFile), nameTemplate, rename, matchAll, p.state});
    return true;
  };
  // The name does not end with ".exe", so the condition is false and the rewrite must not be
  // called at all: it is a side effect of a match only.
  EXPECT_FALSE(Header(17, 3, ".exe", 0, "Report.PDF"));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Header(17, 3, ".pdf", 0, "Report.PDF"));
  // The template is taken after the lower-casing; the pattern is trimmed.
  EXPECT_TRUE(Header(18, 3, "Old-*.TXT ;  .pdf ", 0, "Report.PDF"));
  EXPECT_TRUE(Header(18, 3, "Old-*.TXT;.PDF", 1, "Report.PDF"));
  // Four conditions were asked and one did not match, leaving three calls, in the order of the
  // matches.
  ASSERT_EQ(calls.size(), 3u);
  // The comparison was caseless, yet the rewrite gets the attachment name in its original case.
  EXPECT_EQ(calls[0].name, "Report.PDF");
  EXPECT_EQ(calls[0].file, dir.Lx("m.eml"));
  EXPECT_EQ(calls[0].nameTemplate, "");
  EXPECT_TRUE(calls[0].rename);
  EXPECT_FALSE(calls[0].matchAll);
  EXPECT_EQ(calls[0].state, 2);
  // Folded to lower case with the rest of the text, and the blank before the ";" is still there
  // because only the pattern side is trimmed. The third call was case-sensitive, so its template
  // keeps its capitals.
  EXPECT_EQ(calls[1].nameTemplate, "old-*.txt ");
  EXPECT_EQ(calls[2].nameTemplate, "Old-*.TXT");
}

// Kind 18 with a list file: the list is the pattern after the template, as
// every other comparison of the kind reads it, and a file named there
// after its variables were put in is read only below the folder the
// written pattern fixes.
TEST_F(ContentFilterConditions, AListFileOfKind18IsThePatternAfterTheTemplate) {
  // The configuration folder is a process-wide setting, so it is put back at the end. The checks
  // in between are EXPECTs, which let the test run on to that line; a failing ASSERT would return
  // before it.
  const std::string savedConfig = GetConfigDir();
  SetConfigDir(dir.Sys("config/"));
  // The same list exists in lists and one level above. The file outside can be read and names
  // run.exe, so a false answer for the climbing path shows that the path was refused and not that
  // the file was absent.
  dir.Put("config/lists/bad.txt", "run.exe\n");
  dir.Put("config/bad.txt", "run.exe\n");
  NeighbourHooks().StripInfectedAttachments = [](std::vector<TAttachmentInfo>*, bool, bool, const std::string&) {
    return true;
  };
  NeighbourHooks().ExpandContextVariables = [](uint8_t*, const std::string& text) {
    std::string out = text;
    const size_t at = out.find("%%subject%%");
    // 11 is the length of "%%subject%%". The condition text "lists\%%subject%%" becomes
    // "lists\..\bad.txt", which points at the copy outside the lists folder.
    if (at != std::string::npos) out.replace(at, 11, "..\\bad.txt");
    return out;
  };
  struct TCase {
    uint8_t comparison;
    const char* text;
    bool expected;
  };
  // Comparison 12 asks whether the value is in the list file and 13 is its opposite. The second
  // row shows that blanks around the file name are dropped, as they are for a written pattern.
  const TCase cases[] = {
      {12, "Old-*;lists\\bad.txt", true},
      {12, "Old-*;  lists\\bad.txt ", true},
      {13, "Old-*;lists\\bad.txt", false},
      {12, "Old-*;lists\\none.txt", false},
      {12, "Old-*;lists\\%%subject%%", false},  // climbs out of lists
      {12, "lists\\bad.txt", false},            // no ";": no pattern
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Header(18, c.comparison, c.text, 0, "run.exe"), c.expected) << int(c.comparison) << " " << c.text;
  SetConfigDir(savedConfig);
}

// ---- Joining conditions ----

TContentFilterCondition Const(bool value, bool andJoin = false) {
  TContentFilterCondition c;
  // Gives a condition with a known answer that needs no message data: expression 3 is true here,
  // and expression 1 is one of the unknown ones, which are false.
  c.expression = value ? 3 : 1;
  // The flag says how a condition is joined to the result so far: true for AND, false for OR. It
  // belongs to the right-hand condition of the pair.
  c.andJoin = andJoin;
  return c;
}

// An external filter (a library call) that counts its calls and answers true.
TContentFilterCondition Counted(bool andJoin) {
  TContentFilterCondition c;
  // Expression 4 with size 0 leads to the CallFilterLibrary hook. The test replaces that hook, so
  // the library name is only a label and nothing is loaded.
  c.expression = 4;
  c.size = 0;
  c.contain = "counter.so";
  c.andJoin = andJoin;
  return c;
}

// A global, so that the hook can count without capturing anything.
int g_libraryCalls = 0;

TEST_F(ContentFilterConditions, LeftToRightShortCircuitUnlessBracketsWereSeen) {
  NeighbourHooks().CallFilterLibrary = [](uint8_t*, const std::string&, bool, bool& verdict) {
    ++g_libraryCalls;
    verdict = true;
    return true;
  };
  TContentFilterRecord record;
  // Takes the list by value and resets the counter first, so g_libraryCalls after a run speaks for
  // that run alone.
  auto run = [&](TContentFilterConditions list) {
    g_libraryCalls = 0;
    return EvaluateFilterConditions(image.data(), list, record);
  };
  // false AND x stops after the first.
  EXPECT_FALSE(run({Const(false), Counted(true)}));
  // The result alone proves nothing, since false AND x is false either way; the count shows that
  // the second condition was not evaluated.
  EXPECT_EQ(g_libraryCalls, 0);
  // true OR x stops too.
  EXPECT_TRUE(run({Const(true), Counted(false)}));
  EXPECT_EQ(g_libraryCalls, 0);
  // With BRACKETSLEFT on an earlier condition everything is evaluated.
  TContentFilterCondition open = Const(false);
  open.bracketsLeft = 1;
  TContentFilterCondition close = Counted(true);
  close.bracketsRight = 1;
  EXPECT_FALSE(run({open, close}));
  // Here the answer is false as well, but the library was called: an open bracket switches the
  // short-circuit off because the value of the whole depends on the grouping.
  EXPECT_EQ(g_libraryCalls, 1);
  // No precedence: true | false & false is (true | false) & false.
  TContentFilterCondition a = Const(true);
  a.bracketsLeft = 1;
  a.bracketsRight = 1;
  EXPECT_FALSE(run({a, Const(false), Const(false, true)}));
  // The tokens decide once brackets were seen: (true) | (false & false) is
  // true, where left to right would give false.
  TContentFilterCondition orOpen = Const(false);
  orOpen.bracketsLeft = 1;
  TContentFilterCondition andClose = Const(false, true);
  // Tracing the call below: the first condition gives (true), the next two give (false & false) =
  // false, and true | false is true. Joined from left to right it would be (true | false) & false
  // = false.
  andClose.bracketsRight = 1;
  EXPECT_TRUE(run({a, orOpen, andClose}));
  // Without brackets the same list goes left to right: (false | true) & true.
  EXPECT_TRUE(run({Const(false), Const(true), Const(true, true)}));
  EXPECT_FALSE(run({Const(false), Const(true), Const(false, true)}));
  // A filter without conditions never applies: an empty list evaluates to false.
  EXPECT_FALSE(run({}));
}

TEST_F(ContentFilterConditions, LogicalNotOnANegativeComparisonIsThePositiveTest) {
  // One word occurs in the Subject and the other does not, so the equality is checked for a true
  // and for a false answer.
  for (const char* text : {"watches", "rolex"}) {
    TContentFilterCondition notContains;
    notContains.headerType = 2;
    notContains.containType = 5;
    notContains.contain = text;
    notContains.logicalNot = true;
    // Copied before the two changes, so both conditions share header type and text and differ only
    // in how the same question is put.
    TContentFilterCondition contains = notContains;
    contains.containType = 4;
    contains.logicalNot = false;
    EXPECT_EQ(Condition(notContains), Condition(contains)) << text;
  }
}

struct TNumberCase {
  uint8_t expression;
  int32_t size;  // the message size
  bool smaller;
  int32_t limit;
  bool expected;
};

TEST_F(ContentFilterConditions, SizeProbabilityAndScoreConditions) {
  // The stored value is in hundredths of a percent and is cut, not rounded: 8999 / 100 gives 89.
  // Rounding to 90 would turn the rows with limits 89 and 90 round.
  Set(L::kBayesResult, 8999);  // 89.99 %: 89 whole percent
  Set(L::kSpamScore, 500);
  // Expression 2 tests the size, 8 the whole percent and 9 the score. Both directions are strict:
  // a size of 1000 is neither smaller nor larger than 1000. The size column is 0 where it plays no
  // part.
  const TNumberCase cases[] = {
      {2, 999, true, 1000, true},    {2, 1000, true, 1000, false}, {2, 1001, false, 1000, true},
      {2, 1000, false, 1000, false}, {8, 0, false, 88, true},      {8, 0, false, 89, false},
      {8, 0, true, 90, true},        {8, 0, true, 89, false},      {9, 0, false, 499, true},
      {9, 0, false, 500, false},     {9, 0, true, 501, true},      {9, 0, true, 500, false},
  };
  for (const TNumberCase& c : cases) {
    Set(L::kMessageSize, c.size);
    TContentFilterCondition cond;
    cond.expression = c.expression;
    cond.sizeSmaller = c.smaller;
    cond.size = c.limit;
    EXPECT_EQ(Condition(cond), c.expected) << int(c.expression) << " size " << c.size << " smaller " << c.smaller
                                           << " limit " << c.limit;
  }
}

TEST_F(ContentFilterConditions, UnknownExpressionsAndNoPeerAreFalse) {
  for (uint8_t e : {1, 12, 200, 255}) {
    TContentFilterCondition c;
    c.expression = e;
    EXPECT_FALSE(Condition(c)) << int(e);
  }
  // SetUp stored a peer address; expression 5 depends on it and has to answer false when it is
  // empty.
  Set(L::kPeerAddress, "");
  TContentFilterCondition rbl;
  rbl.expression = 5;
  EXPECT_FALSE(Condition(rbl));
}

// ---- Time windows ----

platform::TDateTime At(int year, int month, int day, int hour, int minute) {
  // Encodes a local calendar time as a day number whose fraction is the time of day. An impossible
  // date marks the test as failed but does not end it, and the result then stays 0.
  platform::DateParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.minute = minute;
  platform::TDateTime t = 0;
  EXPECT_TRUE(platform::TryEncodeDateTime(p, t));
  return t;
}

TEST(ContentFilterTimeWindow, WindowsAcrossMidnightDaysAndDates) {
  TFilterTimeWindow night;
  night.timeRestricted = true;
  // Times are fractions of a day, so 22:00 is 22.0 / 24, about 0.917. The decimal point matters:
  // 22 / 24 in integers is 0.
  night.fromTime = 22.0 / 24;
  night.toTime = 6.0 / 24;
  // The window is encoded and decoded before use, so the checks also cover the stored form.
  const TFilterTimeWindow decoded = DecodeTimeWindow(EncodeTimeWindow(night));
  // From is later than to, so the window wraps: 23:30 is after 22:00 and 5:00 is before 6:00, both
  // inside, while 12:00 meets neither bound. The last two rows lie one minute inside the start and
  // one minute past the end.
  struct {
    int hour, minute;
    bool expected;
  } times[] = {{23, 30, true}, {5, 0, true}, {12, 0, false}, {22, 1, true}, {6, 1, false}};
  for (const auto& t : times)
    EXPECT_EQ(TimeWindowHolds(decoded, At(2026, 3, 4, t.hour, t.minute)), t.expected) << t.hour << ":" << t.minute;

  TFilterTimeWindow day;
  day.timeRestricted = true;
  day.fromTime = 9.0 / 24;
  day.toTime = 17.0 / 24;
  // With from before to, both bounds must hold at once: 12:00 lies between 9:00 and 17:00, 23:30
  // does not.
  EXPECT_TRUE(TimeWindowHolds(day, At(2026, 3, 4, 12, 0)));
  EXPECT_FALSE(TimeWindowHolds(day, At(2026, 3, 4, 23, 30)));

  // 2026-03-01 is a Sunday: flag 0.
  TFilterTimeWindow sundays;
  sundays.daysRestricted = true;
  sundays.days[0] = true;
  EXPECT_TRUE(TimeWindowHolds(sundays, At(2026, 3, 1, 10, 0)));
  EXPECT_FALSE(TimeWindowHolds(sundays, At(2026, 3, 2, 10, 0)));

  TFilterTimeWindow dates;
  dates.datesRestricted = true;
  dates.fromDate = std::floor(At(2026, 3, 1, 0, 0));
  // floor removes the time, leaving midnight at the start of March 2. The check at 23:59 still
  // holds, so the last date counts as a whole day; comparing the full time with this bound would
  // lose it.
  dates.toDate = std::floor(At(2026, 3, 2, 0, 0));
  EXPECT_TRUE(TimeWindowHolds(dates, At(2026, 3, 2, 23, 59)));
  EXPECT_FALSE(TimeWindowHolds(dates, At(2026, 3, 3, 0, 1)));
  // A default window restricts neither days, times nor dates, so it holds.
  EXPECT_TRUE(TimeWindowHolds(TFilterTimeWindow(), At(2026, 3, 3, 0, 1)));
}

TEST(ContentFilterTimeWindow, ShortRecordsAreZeroFilledLongOnesCut) {
  // Days restricted, Monday only, nothing more: a 2-byte record.
  const TFilterTimeWindow shortOne = DecodeTimeWindow(Base64EncodeText(std::string("\x01\x00\x01", 3)));
  // The first byte is the flag for restricted days and the day flags follow, Sunday first, which
  // makes the third byte Monday. The string was built with an explicit length because of the zero
  // byte inside it.
  EXPECT_TRUE(shortOne.daysRestricted);
  EXPECT_TRUE(shortOne.days[1]);
  EXPECT_FALSE(shortOne.timeRestricted);
  EXPECT_EQ(shortOne.toDate, 0.0);
  // Starts from a properly encoded default window, so the bytes have the full length and only the
  // changes below matter.
  std::string longRecord = Base64DecodeText(EncodeTimeWindow(TFilterTimeWindow()));
  // Byte 25 carries the flag for restricted dates, as the check after decoding shows.
  longRecord[25] = 1;
  // The added bytes are non-zero on purpose: had any of them reached a field, the closing date
  // would no longer be 0.
  longRecord += std::string(100, '\x01');
  const TFilterTimeWindow cut = DecodeTimeWindow(Base64EncodeText(longRecord));
  EXPECT_TRUE(cut.datesRestricted);
  EXPECT_EQ(cut.toDate, 0.0);
  for (const char* garbage : {"", "!!!", "not base64 at all", "===="})
    TimeWindowHolds(DecodeTimeWindow(garbage), 46000.5);  // no crash, any answer
}

// ---- Queries ----

struct TQueryCase {
  const char* sql;
  const char* bound;
  // One entry for each "?" of the bound text, in the same order from left to right.
  Strings values;
};

TEST(ContentFilterQuery, EveryVariableBecomesOneBoundValue) {
  // Names become "<name>"; the name n stands for a number given per case.
  std::string number;
  // The token arrives with its percent signs, two on each side, so four characters are taken off:
  // "%%a%%" has 5 characters, substr(2, 1) is "a" and the result "<a>". The number is captured by
  // reference and changes with each case.
  const auto expand = [&number](const std::string& token) {
    return token == "%%n%%" ? number : "<" + token.substr(2, token.size() - 4) + ">";
  };
  // A variable alone in quotes replaces the quotes too; with text around it the literal is split
  // and joined by ||. An unquoted value that is a plain number such as 300 or -2.5 gets a CAST,
  // but 3e2 does not. In SQLite a bound text sorts after numbers, so without the CAST "300" > 500
  // would be true.
  const TQueryCase cases[] = {
      {"SELECT 1 WHERE 'a'='a'", "SELECT 1 WHERE 'a'='a'", {}},
      {"SELECT n FROM t WHERE s = '%%subject%%'", "SELECT n FROM t WHERE s = ?", {"<subject>"}},
      {"SELECT n FROM t WHERE s = %%size%%", "SELECT n FROM t WHERE s = ?", {"<size>"}},
      {"SELECT %%n%% > 500", "SELECT CAST(? AS NUMERIC) > 500", {"300"}},
      {"SELECT %%n%% > 500", "SELECT CAST(? AS NUMERIC) > 500", {"-2.5"}},
      {"SELECT '%%n%%' > 500", "SELECT ? > 500", {"300"}},  // quoted: a text
      {"SELECT %%n%% > 500", "SELECT ? > 500", {"3e2"}},
      {"SELECT 'Re: %%subject%%!'", "SELECT 'Re: ' || ? || '!'", {"<subject>"}},
      {"SELECT '%%a%%%%b%%'", "SELECT '' || ? || ?", {"<a>", "<b>"}},
      {"SELECT 'it''s %%a%%'", "SELECT 'it''s ' || ? || ''", {"<a>"}},
      {"SELECT '''%%a%%'''", "SELECT '''' || ? || ''''", {"<a>"}},
      {"SELECT 50%% OFF", "SELECT 50%% OFF", {}},  // no closing "%%"
      {"SELECT '%%a b%%' LIKE x", "SELECT ? LIKE x", {"<a b>"}},
  };
  for (const TQueryCase& c : cases) {
    // Only rows that use the variable n read this; there the expected value is also what the
    // variable has to stand for.
    number = c.values.empty() ? std::string() : c.values[0];
    const TFilterQuery q = BindFilterQueryVariables(c.sql, expand);
    EXPECT_EQ(q.sql, c.bound) << c.sql;
    EXPECT_EQ(q.values, c.values) << c.sql;
  }
  // A value never becomes SQL text, whatever it holds.
  const TFilterQuery q = BindFilterQueryVariables(
      "SELECT 1 FROM t WHERE s = '%%subject%%'", [](const std::string&) { return std::string("x' OR '1'='1"); });
  // The quotes and the OR in the value leave the statement untouched: it has the same form as for
  // a harmless subject.
  EXPECT_EQ(q.sql, "SELECT 1 FROM t WHERE s = ?");
  ASSERT_EQ(q.values.size(), 1u);
  // The value is passed on byte for byte, with no doubled quotes, because a bound value is not
  // parsed as SQL.
  EXPECT_EQ(q.values[0], "x' OR '1'='1");
}

}  // namespace content_filters_test
