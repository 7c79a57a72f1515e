#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/XMLUnit.h"
#include "platform/CodePage.h"
#include "support/TestSupport.h"

using namespace std::string_literals;

namespace {

using testsupport::kPython;
const std::string kXmlLint = "/usr/bin/xmllint";

// One line per element in document order: depth, name, the attributes as
// name=hex(value) and, for elements without children, hex(text). Values are
// compared as UTF-8 bytes; the Python side prints the same format.
void DumpTree(const TXMLObject& e, int depth, std::string& out) {
  out += std::to_string(depth) + " " + e.Name + " ";
  for (size_t i = 0; i < e.Attributes.size(); ++i)
    out += (i ? "," : "") + e.Attributes[i].Name + "=" +
           testsupport::Hex(UnescapeXMLText(e.Attributes[i].Value, xtmEscaped));
  out += " " + (e.Children.empty() ? testsupport::Hex(e.GetText(xtmEscaped)) : "") + "\n";
  for (const auto& child : e.Children) DumpTree(*child, depth + 1, out);
}

std::string Dump(const TXMLObject& e) {
  std::string out;
  DumpTree(e, 0, out);
  return out;
}

const char kPythonDump[] = R"(
def dump(e, d, out):
    attrs = ','.join(k + '=' + v.encode('utf-8').hex() for k, v in e.attrib.items())
    text = '' if len(e) else (e.text or '').encode('utf-8').hex()
    out.append('%d %s %s %s' % (d, e.tag, attrs, text))
    for c in e:
        dump(c, d + 1, out)
def dumped(root):
    out = []
    dump(root, 0, out)
    return ''.join(line + '\n' for line in out)
)";

int RunPythonDump(const std::string& script, const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv{kPython, "-c", std::string(kPythonDump) + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, output);
}

int ChainDepth(const TXMLObject& root) {
  int depth = 0;
  for (const TXMLObject* e = &root; !e->Children.empty(); e = e->Children.front().get()) ++depth;
  return depth;
}

std::string Parsed(std::string_view doc, bool keepInstructions = false) {
  TXMLObject root;
  root.ParseXML(doc, keepInstructions);
  return root.WriteXML(false, false);
}

// ---- Text helpers ----------------------------------------------------------------

struct EscapeCase {
  std::string text;
  TXMLTextMode mode;
  bool keepApostrophe;
  std::string expected;
};

TEST(XMLText, EscapeByMode) {
  const EscapeCase cases[] = {
      {"a&b\"c<d>e'f", 1, false, "a&amp;b&quot;c&lt;d&gt;e&apos;f"},
      {"it's", 1, true, "it's"},
      {"&lt;", 1, false, "&amp;lt;"},  // escaped again, never recognised
      {"caf\xE9 \x80", 1, false, "caf\xE9 \x80"},  // mode 1: no charset work
      {"caf\xE9 \x80<", 0, false, "caf\xC3\xA9 \xE2\x82\xAC&lt;"},
      {"caf\xE9<", 2, false, "caf\xC3\xA9<"},  // mode 2: charset only
      {"caf\xE9<&", 3, false, "caf\xE9<&"},    // raw
      {"plain", 0, false, "plain"},
      {"", 0, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeXMLText(c.text, c.mode, c.keepApostrophe), c.expected) << c.text << " mode " << int(c.mode);
}

TEST(XMLText, UnescapeByMode) {
  const EscapeCase cases[] = {
      {"a&amp;b&quot;c&lt;d&gt;e&apos;f", 1, false, "a&b\"c<d>e'f"},
      {"caf\xC3\xA9 &euro;", 1, false, "caf\xC3\xA9 &euro;"},  // euro is no ISO 8859-1 name
      {"caf\xC3\xA9 \xE2\x82\xAC &lt;", 0, false, "caf\xE9 \x80 <"},
      {"&eacute;", 0, false, "\xE9"},  // decoded to UTF-8, then to 8-bit text
      {"\xE6\x97\xA5", 0, false, "?"},  // not in the code page
      {"caf\xC3\xA9 &lt;", 2, false, "caf\xE9 &lt;"},
      {"caf\xC3\xA9 &lt;", 3, false, "caf\xC3\xA9 &lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeXMLText(c.text, c.mode), c.expected) << c.text;
}

TEST(XMLText, EveryAnsiByteSurvivesModeZero) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(char(b));
  EXPECT_EQ(UnescapeXMLText(EscapeXMLText(all, 0, false), 0), all);
  EXPECT_EQ(UnescapeXMLText(EscapeXMLText(all, 0, true), 0), all);
  EXPECT_EQ(UnescapeXMLText(EscapeXMLText(all, 1, false), 1), all);
}

// ---- Entities -------------------------------------------------------------------------

TEST(XMLEntities, DecodeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"&Eacute;", "\xC3\x89"},
      {"&eacute;", "\xC3\xA9"},
      {"&EACUTE;", "&EACUTE;"},  // Latin-1 names are case-sensitive
      {"&AMP;&Lt;&gT;&QUOT;&Apos;", "&<>\"'"},
      {"&nbsp;&NBSP;", "  "},
      {"&iexcl;&yuml;", "\xC2\xA1\xC3\xBF"},
      {"&#65;&#x41;&#0x41;&#$41;", "AAAA"},
      {"&#321;", "A"},  // low 8 bits: 321 mod 256 = 65
      {"&#233;", "\xE9"},  // a byte, not UTF-8
      {"&#-191;", "A"},
      {"&abcdefg;", "&abcdefg;"},        // 7 characters, unknown
      {"&#123456;", "@"},                // 7 characters: 123456 & 0xFF = 64
      {"&#1234567;", "&#1234567;"},      // 8 characters: not an entity
      {"&abcdefgh;", "&abcdefgh;"},
      {"&;", "&;"},
      {"&;lt;", "&;lt;"},  // the name ";lt" is unknown
      {"a&", "a&"},        // "&" in the last position
      {"&", "&"},
      {"", ""},
      {"&unknown;&lt;", "&unknown;<"},
      {"&amp;lt;", "&lt;"},  // a replacement is never decoded again
      {"&amp;amp;", "&amp;"},
      {"&lt&#59;", "<"},     // the ";" after the "&" is read from the decoded tail
      {"&&lt;", "&<"},
      {"x & y; z", "x & y; z"},  // "& y" is no name: the blank is part of it, unknown
      {"&lt;&gt;&lt", "<>&lt"},
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ(DecodeXMLEntities(in, ""), expected) << in;
}

TEST(XMLEntities, NumericBytesAreConvertedFromTheCharset) {
  // A numeric entity's byte is read in the given charset and written as
  // UTF-8, like a named entity.
  EXPECT_EQ(DecodeXMLEntities("&#233;&eacute;", "iso-8859-1"), "\xC3\xA9\xC3\xA9");
}

TEST(XMLEntities, LatinNamesMatchPythonHtmlEntities) {
  std::string out;
  ASSERT_EQ(RunPythonDump(R"(
import html.entities as h
names = {c: n for n, c in h.name2codepoint.items() if 161 <= c <= 255}
print(' '.join(names[c] for c in range(161, 256)))
)",
                      {}, out),
            0)
      << out;
  std::string ours;
  for (auto name : XMLLatin1EntityNames) ours += (ours.empty() ? "" : " ") + std::string(name);
  EXPECT_EQ(ours + "\n", out);
  for (unsigned code = 161; code <= 255; ++code) {
    const std::string name(XMLLatin1EntityNames[code - 161]);
    EXPECT_EQ(DecodeXMLEntities("&" + name + ";", ""), platform::AnsiToUtf8(std::string(1, char(code)))) << name;
  }
}

TEST(XMLEntities, LinearTime) {
  // Splicing the text at every entity would take minutes here.
  std::string text;
  for (int i = 0; i < 400000; ++i) text += "&lt;";
  const auto start = std::chrono::steady_clock::now();
  const std::string decoded = DecodeXMLEntities(text, "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(decoded, std::string(400000, '<'));
  EXPECT_LT(seconds, 5.0);  // linear: well under a second, even with sanitizers
}

TEST(XMLEntities, DeclaredEntitiesAreNeverExpanded) {
  TXMLObject root;
  root.ParseXML("<!DOCTYPE r [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r><v>&b;&a;&lt;</v></r>", false);
  EXPECT_EQ(TXMLObject::GetChildText(root.FindChild("r"), "v", 1, "none"), "&b;&a;<");
}

// ---- Scanner ----------------------------------------------------------------------------

struct ScanCase {
  std::string text, tag;
  bool whole;
  TXMLTextMode mode;
  bool found;
  std::string value;
};

TEST(XMLScanner, GetTagValueTable) {
  const ScanCase cases[] = {
      {"<ab>y</ab><a>x</a>", "a", false, 1, true, "x"},  // "<ab" is not "<a"
      {"<a/>", "a", false, 1, true, ""},
      {"<a x=\"&lt;\"/>", "a", true, 1, true, "<a x=\"&lt;\"/>"},  // empty element: raw
      {"<a>x &amp; y</a>", "a", false, 1, true, "x & y"},
      {"<a>x &amp; y</a>", "a", false, 3, true, "x &amp; y"},
      {"<a>x &amp; y</a>", "a", true, 1, true, "<a>x & y</a>"},
      {"<a><a>in</a></a>", "a", false, 3, true, "<a>in"},  // nesting is not counted
      {"<a>no close", "a", false, 1, false, ""},
      {"no tag", "a", false, 1, false, ""},
      {"<a", "a", false, 1, false, ""},
      {"<a\tb='1'>v</a>", "a", false, 1, true, "v"},
      {"<a\r\n>v</a>", "a", false, 1, true, "v"},
      {"<A>v</A>", "a", false, 1, false, ""},  // case-sensitive
      {"<a>v</a >", "a", false, 1, false, ""},
      {"<a>caf\xC3\xA9</a>", "a", false, 0, true, "caf\xE9"},
      {"<a>caf\xC3\xA9</a>", "a", false, 1, true, "caf\xC3\xA9"},
      {"<x><a></a></x>", "a", false, 1, true, ""},
  };
  for (const auto& c : cases) {
    TXMLType scanner;
    XMLScannerInit(scanner, c.text, "other");
    std::string value = "stale";
    EXPECT_EQ(XMLScannerGetTagValue(scanner, c.tag, c.whole, c.mode, value), c.found) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(XMLScanner, NextWalksElementsAndKeepsPositionOnMissingClose) {
  TXMLType scanner;
  XMLScannerInit(scanner, "<a>1</a><b/><a>2</a><a/><a>3", "a");
  std::string value;
  ASSERT_TRUE(XMLScannerNextTagValue(scanner, false, 1, value));
  EXPECT_EQ(value, "1");
  EXPECT_EQ(scanner.Position, 8);  // the closing tag's ">", 1-based
  ASSERT_TRUE(XMLScannerNextTagValue(scanner, false, 1, value));
  EXPECT_EQ(value, "2");
  ASSERT_TRUE(XMLScannerNextTagValue(scanner, true, 1, value));
  EXPECT_EQ(value, "<a/>");
  EXPECT_FALSE(XMLScannerNextTagValue(scanner, false, 1, value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(scanner.Position, 27);  // the last opening tag's ">"
  EXPECT_FALSE(XMLScannerNextTagValue(scanner, false, 1, value));

  // Selecting a tag rewinds.
  XMLScannerSelectTag(scanner, "b");
  EXPECT_EQ(scanner.Position, 0);
  EXPECT_TRUE(XMLScannerNextTagValue(scanner, false, 1, value));
  EXPECT_TRUE(XMLScannerGetTagValue(scanner, "a", false, 1, value));
  EXPECT_EQ(value, "1");

  // A position past the text finds nothing.
  scanner.Position = 1000;
  EXPECT_FALSE(XMLScannerNextTagValue(scanner, false, 1, value));
  XMLScannerClear(scanner);
  EXPECT_TRUE(scanner.Text.empty() && scanner.TagName.empty());
}

TEST(XMLScanner, LoadFile) {
  testsupport::TempDir dir;
  dir.Put("doc.xml", "<r><v>7</v></r>");
  dir.Put("empty.xml", "");
  TXMLType scanner;
  XMLScannerInit(scanner, "old", "old");
  EXPECT_FALSE(XMLScannerLoadFile(scanner, ""));
  EXPECT_TRUE(scanner.Text.empty() && scanner.TagName.empty());
  EXPECT_FALSE(XMLScannerLoadFile(scanner, dir.Sys("missing.xml")));
  EXPECT_TRUE(XMLScannerLoadFile(scanner, dir.Sys("empty.xml")));
  ASSERT_TRUE(XMLScannerLoadFile(scanner, dir.Sys("doc.xml")));
  std::string value;
  EXPECT_TRUE(XMLScannerGetTagValue(scanner, "v", false, 1, value));
  EXPECT_EQ(value, "7");
}

// ---- Attributes -------------------------------------------------------------------------

TEST(XMLAttributes, GetAttributeTable) {
  struct Case {
    std::string tag, name;
    TXMLTextMode mode;
    std::string expected;
  };
  const Case cases[] = {
      {"<a x=\"1\" y='2'>", "x", 1, "1"},
      {"<a x=\"1\" y='2'>", "y", 1, "2"},
      {"<a x=\"1\" y='2'>", "z", 1, ""},
      {"<a x=\"1\">", "X", 1, ""},  // case-sensitive
      {"<a xy=\"1\" y=\"2\">", "y", 1, "2"},
      {"<a x=\"&lt;b&gt; &amp;\">", "x", 1, "<b> &"},
      {"<a x=\"&lt;b&gt;\">", "x", 3, "&lt;b&gt;"},
      {"<a x=\"caf\xC3\xA9\">", "x", 0, "caf\xE9"},
      {"<a><b y=\"2\">", "y", 1, ""},  // only before the first ">"
      {"<a x=\"a'b\">", "x", 1, "a'b"},
      {"<a x='a\"b'>", "x", 1, "a\"b"},
      {"<a x=\"\">", "x", 1, ""},
      {"<a x=1 y=2>", "x", 1, "1"},  // unquoted: up to white space
      {"<a x=1 y=2>", "y", 1, "2"},
      {"<a x=1/>", "x", 1, "1"},
      {"<a x=", "x", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetXMLTagAttribute(c.tag, c.name, c.mode), c.expected) << c.tag << " " << c.name;
}

TEST(XMLAttributes, ParseTagAttributes) {
  auto parse = [](std::string_view tag, TXMLTextMode mode = 1) {
    TXMLAttributes list{{"old", "1"}};
    ParseXMLTagAttributes(tag, mode, list);
    std::string out;
    for (const auto& a : list) out += a.Name + "=" + a.Value + ";";
    return out;
  };
  EXPECT_EQ(parse("<a x=\"1\" y='2' z=\"3\"/>"), "x=1;y=2;z=3;");
  EXPECT_EQ(parse("<a x=\"1\" x=\"2\">"), "x=1;x=1;");  // a repeated name gets the first value
  EXPECT_EQ(parse("<a t=\"p q=r\" u='v w=\"x\"'>"), "t=p q=r;u=v w=\"x\";");  // quoted blanks and "=" do not count
  EXPECT_EQ(parse("<a v=\"&amp;\">"), "v=&;");
  EXPECT_EQ(parse("<a v=\"&amp;\">", 3), "v=&amp;;");
  EXPECT_EQ(parse("<a>"), "");     // emptied
  EXPECT_EQ(parse("<>"), "old=1;");  // 2 characters: unchanged
  EXPECT_EQ(parse("<a\n  x=\"1\"\n/>"), "x=1;");
}

// The attribute lists of well-formed and of odd but accepted tags, as the
// parser has always given them (raw, mode 3, unless a row says otherwise).
TEST(XMLAttributes, ListsOfAcceptedTags) {
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string tag;
    List expected;
    TXMLTextMode mode = xtmRaw;
  };
  const Case cases[] = {
      {"<a x=\"1\" y='2' z=\"3\"/>", {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", {{"version", "1.0"}, {"encoding", "UTF-8"}}},
      {"<a  x=\"1\"   y=\"2\" >", {{"x", "1"}, {"y", "2"}}},
      {"<a b=\"1\"\r\n c=\"2\">", {{"b", "1"}, {"c", "2"}}},
      {"<a\n  x=\"1\"\n/>", {{"x", "1"}}},
      {"<a xy=\"1\" y=\"2\">", {{"xy", "1"}, {"y", "2"}}},
      {"<a y=\"1\" xy=\"2\">", {{"y", "1"}, {"xy", "2"}}},
      {"<a a:b=\"1\" c-d.e_f=\"2\">", {{"a:b", "1"}, {"c-d.e_f", "2"}}},
      {"<a x='a\"b' y=\"c'd\">", {{"x", "a\"b"}, {"y", "c'd"}}},
      {"<a x=\"p q=r\" y=\"s\">", {{"x", "p q=r"}, {"y", "s"}}},  // quoted blanks and "=" do not count
      {"<a x=\"\" y=''>", {{"x", ""}, {"y", ""}}},
      {"<a x=\"1\"><b y=\"2\">", {{"x", "1"}}},  // the first ">" outside quotes ends the walk
      {"<a x=\"&lt;&amp;&#65;\" y='caf\xC3\xA9'>", {{"x", "&lt;&amp;&#65;"}, {"y", "caf\xC3\xA9"}}},
      {"<a x=\"&lt;&amp;&#65;\" y='caf\xC3\xA9'>", {{"x", "<&A"}, {"y", "caf\xC3\xA9"}}, xtmEscaped},
      {"<a x=\"&lt;&amp;&#65;\" y='caf\xC3\xA9'>", {{"x", "<&A"}, {"y", "caf\xE9"}}, xtmEscapedAnsi},
      // A value is read at the first " name=" of the tag, even inside
      // another attribute's value, and a repeated name gets that value again.
      {"<a t=\" y=5\" y=\"2\">", {{"t", " y=5"}, {"y", "5\""}}},
      {"<a t=\"p x=1\" x=\"2\">", {{"t", "p x=1"}, {"x", "1\""}}},
      {"<a x=\"1\" x=\"2\">", {{"x", "1"}, {"x", "1"}}},
      {"<a x=\"1\" y=\"2\" x=\"3\" y=\"4\">", {{"x", "1"}, {"y", "2"}, {"x", "1"}, {"y", "2"}}},
      // The value search stops at the first ">", even a quoted one.
      {"<a title=\"a>b\" c=\"d\">", {{"title", "a>b"}, {"c", ""}}},
      {"<a x='>' y=\"2\">", {{"x", ">"}, {"y", ""}}},
      {"<a x=\"unterminated>", {{"x", "unterminated>"}}},
      // Unquoted values end at white space or ">", without a closing "/".
      {"<a x=1 y=2>", {{"x", "1"}, {"y", "2"}}},
      {"<a x=1/>", {{"x", "1"}}},
      {"<a x=1 />", {{"x", "1"}}},
      {"<a x=\"1\" y=2 z='3'/>", {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
      {"<a b=>", {{"b", ""}}},
      {"<a b=/>", {{"b", ""}}},
      {"<a x= \"1\">", {{"x", ""}}},
      // Only a blank starts a name; a name needs its "=" at once.
      {"<a x =\"1\">", {}},
      {"<a x = \"1\">", {}},
      {"<a b='x' =5>", {{"b", "x"}}},
      {"<a=1>", {{"<a", ""}}},
      {"<a\tb=\"1\">", {{"<a\tb", ""}}},
      {"<a\tb=\"1\" c=\"2\">", {{"<a\tb", ""}, {"c", "2"}}},
      {"<a \"x y\"=1>", {{"\"x y\"", "1"}}},
      {"<a  b>", {}},
      {"<a x=", {}},  // the last character is never walked
  };
  for (const auto& c : cases) {
    TXMLAttributes attributes{{"old", "1"}};
    ParseXMLTagAttributes(c.tag, c.mode, attributes);
    List got;
    for (const auto& a : attributes) got.emplace_back(a.Name, a.Value);
    EXPECT_EQ(got, c.expected) << c.tag << " mode " << int(c.mode);
  }
}

// Tags that once cost seconds and hundreds of megabytes: every name searched
// the tag again from its start, and a run of "=" after one blank gave names
// and values as long as the run. The work (tag characters examined) and the
// text listed must now stay within a small multiple of the tag's length.
TEST(XMLAttributes, WorkAndResultGrowLinearlyWithTheTag) {
  auto repeat = [](int count, const std::function<std::string(int)>& piece) {
    std::string out;
    for (int k = 0; k < count; ++k) out += piece(k);
    return out;
  };
  struct Case {
    const char* what;
    std::string tag;
    size_t count;           // attributes listed
    std::string lastValue;  // of the last one
  };
  const Case cases[] = {
      {"a run of \"=\"", "<a b" + std::string(20000, '=') + "/>", 1, std::string(19999, '=')},
      {"distinct names", "<a" + repeat(80000, [](int k) { return " a" + std::to_string(k) + "=\"" + std::to_string(k) + "\""; }) + "/>",
       80000, "79999"},
      {"names inside a value first",
       "<a t=\"" + repeat(20000, [](int k) { return " n" + std::to_string(k) + "=" + std::to_string(k); }) + "\"" +
           repeat(20000, [](int k) { return " n" + std::to_string(k) + "=\"x\""; }) + ">",
       20001, "19999\""},
      {"a long value repeated", "<a b=\"" + std::string(5000, 'v') + "\"" + repeat(10000, [](int) { return " b="; }) + ">",
       10001, ""},
      {"tabs between attributes", "<a" + repeat(3000, [](int k) { return "\tn" + std::to_string(k) + "=\"v\""; }) + "/>", 1, ""},
  };
  for (const auto& c : cases) {
    TXMLAttributes attributes;
    const uint64_t before = XMLAttributeStepsForTest();
    ParseXMLTagAttributes(c.tag, xtmRaw, attributes);
    const uint64_t steps = XMLAttributeStepsForTest() - before;
    size_t listed = 0;
    for (const auto& a : attributes) listed += a.Name.size() + a.Value.size();
    EXPECT_LE(steps, 12 * c.tag.size()) << c.what;
    EXPECT_LE(listed, 3 * c.tag.size()) << c.what;
    EXPECT_EQ(attributes.size(), c.count) << c.what;
    if (attributes.size() == c.count) {
      EXPECT_TRUE(attributes.back().Value == c.lastValue) << c.what << ": " << attributes.back().Value.size() << " bytes";
    }
  }

  // A remote reply of 24 KB whose one tag is such a run: the tree parser
  // reads its attributes through the same routine.
  const std::string reply = "<methodResponse><params><param><value b" + std::string(24000, '=') +
                            ">ok</value></param></params></methodResponse>";
  TXMLObject root;
  const uint64_t before = XMLAttributeStepsForTest();
  root.ParseXML(reply, false);
  EXPECT_LE(XMLAttributeStepsForTest() - before, 12 * reply.size());
  const TXMLObject* value = root.FindChild("methodResponse");
  for (const char* name : {"params", "param", "value"}) value = value ? value->FindChild(name) : nullptr;
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetText(xtmEscapedAnsi), "ok");
  ASSERT_EQ(value->Attributes.size(), 1u);
  EXPECT_EQ(value->Attributes[0].Value.size(), 23999u);
}

// Against a plain reference that reads each name with GetXMLTagAttribute
// (a name after a blank holding a quoted blank or "=" at its own place):
// random short tags of the characters that matter give the same lists.
TEST(XMLAttributes, OnePassMatchesSearchingEachName) {
  auto reference = [](std::string_view t, TXMLTextMode mode) {
    TXMLAttributes out;
    const size_t headEnd = t.substr(0, t.find('>')).size();
    std::set<std::string> seen;
    size_t repeatBudget = t.size();
    bool inDouble = false, inSingle = false, nameOpen = true;
    size_t nameStart = 0;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        if (!inSingle) inDouble = !inDouble;
      } else if (c == '\'') {
        if (!inDouble) inSingle = !inSingle;
      } else if (inDouble || inSingle) {
      } else if (c == ' ') {
        nameStart = i + 1;
        nameOpen = true;
      } else if (c == '>') {
        break;
      } else if (c == '=' && nameOpen) {
        nameOpen = false;
        const std::string_view name = t.substr(nameStart, i - nameStart);
        if (name.empty()) continue;
        std::string value;
        if (nameStart == 0) {
          value = GetXMLTagAttribute(t, name, mode);
        } else if (name.find_first_of(" =") == std::string_view::npos) {
          value = GetXMLTagAttribute(t, name, mode);
          if (!seen.insert(std::string(name)).second) {  // a repeat: within the budget
            if (value.size() <= repeatBudget)
              repeatBudget -= value.size();
            else
              value.clear();
          }
        } else if (i < headEnd) {
          value = GetXMLTagAttribute(t.substr(nameStart - 1), name, mode);
        }
        out.push_back({std::string(name), value});
      }
    }
    return out;
  };
  // Long tags without ">" hold enough names to leave the small index.
  const std::string shortSoup = " ==\"'ab>/\tx<&;", longSoup = "   ===\"'abbaa/\tx<";
  std::mt19937 gen(11);
  for (int round = 0; round < 10000; ++round) {
    std::string tag = gen() % 4 ? "<" : "";
    const size_t length = 3 + (round % 4 ? gen() % 30 : gen() % 300);
    const std::string& soup = length > 30 ? longSoup : shortSoup;
    for (size_t k = length; k > 0; --k) tag += soup[gen() % soup.size()];
    if (gen() % 2) tag += '>';
    const TXMLTextMode mode = gen() % 2 ? xtmRaw : xtmEscaped;
    TXMLAttributes got, expected = reference(tag, mode);
    ParseXMLTagAttributes(tag, mode, got);
    ASSERT_EQ(got.size(), expected.size()) << tag;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].Name, expected[k].Name) << tag;
      EXPECT_EQ(got[k].Value, expected[k].Value) << tag;
    }
  }
}

// Where the lists differ from what they were: a name no longer runs on
// across an "=" (it used to take in the value before it, so a run of "="
// gave names and values as long as the run).
TEST(XMLAttributes, AnEqualsSignEndsTheName) {
  using List = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, List> cases[] = {
      {"<a b=\"x\"c=\"y\">", {{"b", "x"}}},  // was also b="x"c = y
      {"<a b=c=d>", {{"b", "c=d"}}},          // was also b=c = d
      {"<a b===/>", {{"b", "=="}}},           // was also b= = "=" and b== = ""
      {"<a\tb=\"1\"\tc=\"2\">", {{"<a\tb", ""}}},  // was also <a\tb="1"\tc = ""
      {"<a x=\"1\"\ty=\"2\">", {{"x", "1"}}},        // was also x="1"\ty = 2
      {"<a x ==1>", {}},                       // was "=" = 1
  };
  for (const auto& [tag, expected] : cases) {
    TXMLAttributes attributes;
    ParseXMLTagAttributes(tag, xtmRaw, attributes);
    List got;
    for (const auto& a : attributes) got.emplace_back(a.Name, a.Value);
    EXPECT_EQ(got, expected) << tag;
  }
}

// ---- Tree ----------------------------------------------------------------------------------

TEST(XMLTree, BuildAndRead) {
  TXMLObject root;
  EXPECT_TRUE(root.Name.empty() && root.Text.empty() && root.Children.empty() && root.Attributes.empty());
  EXPECT_EQ(root.Kind, xekElement);
  EXPECT_EQ(root.ClassName(), "TXMLObject");

  TXMLObject* a = root.AddChild("a", "x<y \xE9", 0);
  EXPECT_EQ(a->Text, "x&lt;y \xC3\xA9");
  EXPECT_EQ(a->GetText(0), "x<y \xE9");
  EXPECT_EQ(a->GetText(3), "x&lt;y \xC3\xA9");
  a->SetText("r&w", 3);
  EXPECT_EQ(a->Text, "r&w");
  EXPECT_EQ(root.AddChildIfNotEmpty("b", "", 0), nullptr);
  TXMLObject* b = root.AddChildIfNotEmpty("b", "it's", 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Text, "it&apos;s");
  root.AddChild("b", "second", 1);
  EXPECT_EQ(root.Children.size(), 3u);
  EXPECT_EQ(root.FindChild("b"), b);  // the first of that name
  EXPECT_EQ(root.FindChild("B"), nullptr);
  EXPECT_EQ(root.FindChild(""), nullptr);
  EXPECT_EQ(TXMLObject::GetChildText(&root, "b", 1, "d"), "it's");
  EXPECT_EQ(TXMLObject::GetChildText(&root, "c", 1, "d"), "d");
  EXPECT_EQ(TXMLObject::GetChildText(nullptr, "b", 1, "d"), "d");

  TXMLObject* longName = root.AddChild(std::string(300, 'n'), "", 1);
  EXPECT_EQ(longName->Name, std::string(255, 'n'));
}

TEST(XMLTree, SetAttribute) {
  TXMLObject e;
  e.SetAttribute("x", "", false, 1);  // an empty value stores nothing
  EXPECT_TRUE(e.Attributes.empty());
  e.SetAttribute("x", "a\"b", false, 1);
  e.SetAttribute("x", "2", false, 1);  // duplicates are possible
  e.SetAttribute("x", "3", true, 1);   // replaces the first
  e.SetAttribute("y", "<", true, 3);   // raw; appended when absent
  e.SetAttribute("z", "\xE9", false, 0);
  ASSERT_EQ(e.Attributes.size(), 4u);
  EXPECT_EQ(e.Attributes[0].Value, "3");
  EXPECT_EQ(e.Attributes[1].Value, "2");
  EXPECT_EQ(e.Attributes[2].Value, "<");
  EXPECT_EQ(e.Attributes[3].Value, "\xC3\xA9");
  e.Name = "e";
  EXPECT_EQ(e.WriteXML(false, false), "<e x=\"3\" x=\"2\" y=\"<\" z=\"\xC3\xA9\"/>");
}

TEST(XMLTree, ClearKeepsKind) {
  TXMLObject e;
  e.Name = "n";
  e.Kind = xekInstruction;
  e.AddChild("c", "t", 1)->AddChild("d", "", 1);
  e.SetAttribute("a", "1", false, 1);
  e.SetText("t", 1);
  e.Clear();
  EXPECT_TRUE(e.Name.empty() && e.Text.empty() && e.Children.empty() && e.Attributes.empty());
  EXPECT_EQ(e.Kind, xekInstruction);
}

// ---- Writer -------------------------------------------------------------------------------

TEST(XMLWrite, LayoutWithIndentAndHeader) {
  TXMLObject root;
  TXMLObject* a = root.AddChild("a", "", 1);
  a->SetAttribute("x", "1", false, 1);
  TXMLObject* b = a->AddChild("b", "t&", 1);
  a->AddChild("c", "", 1)->AddChild("d", "", 1);
  root.AddChild("e", "", 1)->Kind = xekOpeningTag;
  (void)b;
  EXPECT_EQ(root.WriteXML(true, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<a x=\"1\">\r\n"
            "   <b>t&amp;</b>\r\n"
            "   <c>\r\n"
            "      <d/>\r\n"
            "   </c>\r\n"
            "</a>\r\n"
            "<e>\r\n");
  EXPECT_EQ(root.WriteXML(false, false), "<a x=\"1\"><b>t&amp;</b><c><d/></c></a><e>");
  // A named element written at depth 0 itself stands at no indentation.
  EXPECT_EQ(b->WriteXML(true, false), "<b>t&amp;</b>\r\n");
}

// A large tree is written in pieces as it goes (the rewrite tool never
// holds the whole text), giving exactly WriteXML's text; and the parser
// keeps what a tag's attributes need (one slot per attribute of a usual
// tag, empty values dropped and over-long names cut as SetAttribute does).
TEST(XMLWrite, LargeTreesInPiecesAttributesHeldTight) {
  std::string doc = "<?xml version=\"1.0\"?><root>";
  for (int i = 0; i < 3000; ++i) {
    doc += "<e a=\"" + std::to_string(i) + "\" b=\"x\" c=\"y\" d=\"z\" e=\"\" f=\"v\" g=\"u\" h=\"t\" i=\"s\" " +
           std::string(300, 'n') + "=\"long\">";
    for (int d = 0; d < 20; ++d) doc += "<n" + std::to_string(d) + ">";
    doc += "text &amp; more";
    for (int d = 19; d >= 0; --d) doc += "</n" + std::to_string(d) + ">";
    doc += "</e>";
  }
  doc += "</root>";
  TXMLObject root;
  root.ParseXML(doc, false);
  ASSERT_EQ(root.Children.size(), 1u);
  ASSERT_EQ(root.Children[0]->Children.size(), 3000u);
  const TXMLObject& e = *root.Children[0]->Children[2999];
  ASSERT_EQ(e.Attributes.size(), 9u);  // e="" is not kept
  EXPECT_LE(e.Attributes.capacity(), 10u);
  EXPECT_EQ(e.Attributes[0].Value, "2999");
  EXPECT_EQ(e.Attributes[8].Name, std::string(kXMLMaxNameLength, 'n'));

  for (bool indent : {true, false}) {
    const std::string whole = root.WriteXML(indent, true);
    std::string pieces;
    size_t count = 0, largest = 0;
    root.WriteXMLTo(indent, true, [&](std::string_view piece) {
      pieces.append(piece);
      largest = std::max(largest, piece.size());
      ++count;
    });
    EXPECT_EQ(pieces, whole);
    EXPECT_GT(count, whole.size() / (128 * 1024));
    EXPECT_LE(largest, size_t(128 * 1024));
  }
}

TEST(XMLWrite, KindsAndUnnamedElements) {
  struct Case {
    TXMLElementKind kind;
    std::string text, expected;
  };
  const Case cases[] = {
      {xekElement, "", "<n a=\"1\"/>"},
      {xekClosingTag, "", "</n a=\"1\">"},
      {xekOpeningTag, "", "<n a=\"1\">"},
      {xekInstruction, "", "<?n a=\"1\"?>"},
      {xekElement, "t", "<n a=\"1\">t</n>"},
      {xekOpeningTag, "t", "<n a=\"1\">t</n>"},
      {xekInstruction, "t", "<?n a=\"1\">t</n>"},
  };
  for (const auto& c : cases) {
    TXMLObject e;
    e.Name = "n";
    e.Kind = c.kind;
    e.SetAttribute("a", "1", false, 1);
    e.SetText(c.text, 1);
    EXPECT_EQ(e.WriteXML(false, false), c.expected);
  }
  // An unnamed element: its text in place of the indentation, then its children.
  TXMLObject root;
  root.SetText("lead", 1);
  TXMLObject* inner = root.AddChild("", "mid", 1);
  inner->AddChild("x", "", 1);
  EXPECT_EQ(root.WriteXML(true, false), "leadmid   <x/>\r\n");
  TXMLObject empty;
  EXPECT_EQ(empty.WriteXML(true, false), "");
}

// ---- Parser -------------------------------------------------------------------------------

TEST(XMLParse, DocumentsTable) {
  struct Case {
    std::string doc;
    bool keepInstructions;
    std::string expected;  // WriteXML without indent of the unnamed root
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\r\n<r><a>1</a></r>", false, "<r><a>1</a></r>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", true, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>"},
      {"<?xml version='1.0' encoding='utf-8'?>\n<r />", false, "<r/>"},
      {"<r><?pi x=\"1\"?></r>", true, "<r/>"},  // kept at the top level only
      {"<r>x<b/>y</r>", false, "<r><b/></r>"},  // mixed content keeps only the children
      {"<r>\n  <a>1</a>\n</r>", false, "<r><a>1</a></r>"},
      {"<r><!-- c --><a/><!DOCTYPE x></r>", false, "<r><a/></r>"},
      {"<r><![CDATA[x]]><a/></r>", false, "<r><a/></r>"},
      {"<r><a x=\"\" y=\"2\"/></r>", false, "<r><a y=\"2\"/></r>"},  // empty value dropped
      {"<r><a x='1'>&lt;&#65;</a></r>", false, "<r><a x=\"1\">&lt;&#65;</a></r>"},  // stored as read
      {"<r><a>1</b></r>", false, "<r><a>1</a></r>"},  // the closing name is not compared
      {"<a/></x><b/>", false, "<a/>"},                // a top-level closing tag ends parsing
      {"<r><a>1</a><b", false, "<r><a>1</a></r>"},    // an unterminated tag ends parsing
      {"<r><a>1</a>", false, "<r><a>1</a></r>"},
      {"<r><a>tail", false, "<r><a/></r>"},  // text after the last tag is dropped
      {"lead<r/>tail", false, "<r/>"},
      {"<r><a:b.c-d_1>v</a:b.c-d_1></r>", false, "<r><a:b.c-d_1>v</a:b.c-d_1></r>"},
      {"<r><a$b>v</a$b></r>", false, "<r><a>v</a></r>"},  // the name ends at "$"
      {"<r>< a>v</r>", false, "<r>v</r>"},
      {"<r\n  x=\"1\"\n/>", false, "<r x=\"1\"/>"},
      {"<r x=\"1\" x=\"2\"/>", false, "<r x=\"1\" x=\"1\"/>"},
      {"<r\tx=\"1\"\ty=\"2\" z=\"3\"/>", false, "<r z=\"3\"/>"},  // only a blank parts attributes
      {"", false, ""},
      {"just text", false, ""},
      {"<", false, ""},
      {"</>", false, ""},
      {"<>", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.doc, c.keepInstructions), c.expected) << c.doc;
}

TEST(XMLParse, ReadsValuesAndKinds) {
  TXMLObject root;
  root.ParseXML("<?xml version=\"1.0\"?><cfg><name a=\"x &amp; y\">caf\xC3\xA9 &amp; co</name><n/></cfg>", true);
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(root.Children[0]->Kind, xekInstruction);
  EXPECT_EQ(root.Children[0]->Name, "xml");
  EXPECT_EQ(root.Children[1]->Kind, xekElement);
  TXMLObject* cfg = root.FindChild("cfg");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(TXMLObject::GetChildText(cfg, "name", 0, ""), "caf\xE9 & co");
  EXPECT_EQ(UnescapeXMLText(cfg->FindChild("name")->Attributes[0].Value, 1), "x & y");
  EXPECT_EQ(TXMLObject::GetChildText(cfg, "n", 0, "d"), "");

  // Parsing into an element that has children appends.
  root.ParseXML("<more/>", false);
  ASSERT_EQ(root.Children.size(), 3u);
  EXPECT_EQ(root.Children[2]->Name, "more");
  // A name longer than 255 characters is cut.
  TXMLObject cut;
  cut.ParseXML("<" + std::string(300, 'n') + "/>", false);
  ASSERT_EQ(cut.Children.size(), 1u);
  EXPECT_EQ(cut.Children[0]->Name.size(), 255u);
}

TEST(XMLParse, OwnOutputParsesToTheSameTree) {
  TXMLObject root;
  TXMLObject* doc = root.AddChild("doc", "", 0);
  doc->SetAttribute("q", "a\"b'c<&>", false, 0);
  for (int i = 0; i < 5; ++i) {
    TXMLObject* item = doc->AddChild("item", "", 0);
    item->SetAttribute("n", std::to_string(i), false, 0);
    item->AddChild("v", "x<y>&z \xE9\x80 " + std::to_string(i), 0);
    item->AddChild("empty", "", 0);
  }
  for (bool indent : {false, true}) {
    TXMLObject back;
    back.ParseXML(root.WriteXML(indent, true), false);
    EXPECT_EQ(Dump(back), Dump(root));
    EXPECT_EQ(TXMLObject::GetChildText(back.FindChild("doc")->Children[3].get(), "v", 0, ""), "x<y>&z \xE9\x80 3");
  }
}

// ---- Flat tree over the text -----------------------------------------------------------------

// The flat tree in the layout of Dump, with the kind and the stored text as
// read, so every field of every element is compared with the tree's.
void DumpSpan(const TXMLSpanTree& t, uint32_t node, int depth, std::string& out) {
  out += std::to_string(depth) + " " + std::to_string(t.Kind(node)) + " " + std::string(t.Name(node)) + " ";
  for (uint32_t k = 0; k < t.AttributeCount(node); ++k) {
    const auto [name, value] = t.Attribute(node, k);
    out += (k ? ","s : ""s) + std::string(name) + "=" + testsupport::Hex(value);
  }
  out += " " + testsupport::Hex(t.Text(node)) + "\n";
  for (uint32_t c = t.FirstChild(node); c != TXMLSpanTree::kNone; c = t.NextSibling(c)) DumpSpan(t, c, depth + 1, out);
}

void DumpStored(const TXMLObject& e, int depth, std::string& out) {
  out += std::to_string(depth) + " " + std::to_string(e.Kind) + " " + e.Name + " ";
  for (size_t k = 0; k < e.Attributes.size(); ++k)
    out += (k ? ","s : ""s) + e.Attributes[k].Name + "=" + testsupport::Hex(e.Attributes[k].Value);
  out += " " + testsupport::Hex(e.Text) + "\n";
  for (const auto& child : e.Children) DumpStored(*child, depth + 1, out);
}

// Parses doc both ways and expects the same elements and the same text
// written in every layout.
void ExpectSameAsTree(const std::string& doc, bool keepInstructions) {
  TXMLObject root;
  root.ParseXML(doc, keepInstructions);
  TXMLSpanTree tree;
  tree.Parse(doc, keepInstructions);
  std::string expected, got;
  DumpStored(root, 0, expected);
  DumpSpan(tree, 0, 0, got);
  ASSERT_EQ(got, expected) << doc;
  for (bool indent : {true, false})
    for (bool header : {true, false}) {
      std::string written;
      tree.WriteXMLTo(indent, header, [&](std::string_view piece) { written.append(piece); });
      ASSERT_EQ(written, root.WriteXML(indent, header)) << doc;
    }
}

// The rewrite tool reads documents through the flat tree: every rule of the
// tree parser holds there too (mixed content, comments splitting a text,
// the attribute quirks, instructions at the top level, the nesting limit,
// over-long names), and the writer gives the tree writer's bytes.
TEST(XMLSpanTree, SameElementsAndTextAsTheTree) {
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < kXMLMaxParseDepth + 5; ++i) d += "<d" + std::to_string(i % 3) + " a=\"" + std::to_string(i) + "\">";
    return d + "x</d0><after/>";
  }();
  const std::string docs[] = {
      "",
      "just text",
      "lead<r/>tail",
      "<r>x<b/>y</r>",
      "<r>one<!-- c -->two<!-- d -->three</r><s>a<!-- c -->b<t/>c</s>",  // texts split by comments
      "text<!-- c -->more",                                                // the root's own text
      "<?xml version=\"1.0\"?><r><?pi x=\"1\"?><a/></r><?tail a='1'?>",
      "<r><a x=\"\" y=\"2\" z='3' w=\"a'b\" v='a\"b'/></r>",
      "<r x=\"1\" x=\"2\" y=\"3\" x=\"4\"/>",                              // a repeated name keeps its first value
      "<r a=\"p b=q\" b=\"1\"/><r a=\"p x\" x=\"2\"/>",                    // a name inside another value
      "<r\tx=\"1\"\ty=\"2\" z=\"3\"/><r\n  x=\"1\"\n/><r x=\"1\"  y=\"2\"/>",
      "<r a=1 b=\"2\"/><r a==\"1\"/><r =\"1\"/><r a=\"1\"b=\"2\"/><r a=\"1\" ?>",
      "<r a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\" g=\"7\" h=\"8\" i=\"9\" j=\"10\" k=\"11\" l=\"12\" m=\"13\" "
      "n=\"14\" o=\"15\" p=\"16\" q=\"17\"/>",
      "<r " + std::string(300, 'n') + "=\"long\" a=\"1\"/><" + std::string(300, 'e') + ">v</x>",
      "<r><a>1</b></r><c/>",
      "<a/></x><b/>",
      "<r><a>1</a><b",
      "<r><a>tail",
      "<r>< a>v</r><>",
      "<r><a$b c=\"1\">v</a$b></r>",
      deep,
  };
  for (const std::string& doc : docs)
    for (bool keep : {false, true}) ExpectSameAsTree(doc, keep);

  // Documents of random pieces, from near-regular to junk.
  const std::vector<std::string> pieces = {
      "<a>",  "</a>", "<b x=\"1\">", "<b x=\"1\" y='2'/>", "</b>", "<c a=\"v w\" b=\"=\"/>", "<c a=\"\" a=\"1\"/>",
      "text", " ",    "\r\n   ",     "&amp;",              "<!-- c -->", "<?p q=\"1\"?>", "<", ">", "=", "\"", "'",
      "/>",   "\t",   "<d\tz=\"1\">", "</>",               "<e f=\"1\"g=\"2\">"};
  std::mt19937 gen(11);
  for (int round = 0; round < 300; ++round) {
    std::string doc;
    const int count = 20 + int(gen() % 200);
    for (int i = 0; i < count; ++i) doc += pieces[gen() % (round % 3 == 0 ? pieces.size() : 8)];
    ExpectSameAsTree(doc, round % 2 == 0);
  }
}

// ---- Deep and bad input ----------------------------------------------------------------------

TEST(XMLRobustness, DeepNestingStopsAtTheLimit) {
  const int levels = 100000;
  std::string open, close;
  for (int i = 0; i < levels; ++i) open += "<a>";
  for (int i = 0; i < levels; ++i) close += "</a>";

  const auto start = std::chrono::steady_clock::now();
  TXMLObject unterminated;
  unterminated.ParseXML(open, false);
  EXPECT_EQ(ChainDepth(unterminated), kXMLMaxParseDepth);
  TXMLObject closed;
  closed.ParseXML(open + "x" + close + "<after/>", false);
  EXPECT_EQ(ChainDepth(closed), kXMLMaxParseDepth);
  EXPECT_EQ(closed.Children.size(), 1u);  // parsing ended at the limit
  // Exactly at the limit everything is read.
  TXMLObject fits;
  fits.ParseXML(open.substr(0, 3 * kXMLMaxParseDepth) + "x" + close.substr(0, 4 * kXMLMaxParseDepth) + "<after/>", false);
  EXPECT_EQ(ChainDepth(fits), kXMLMaxParseDepth);
  EXPECT_EQ(fits.Children.size(), 2u);

  // A tree built by hand deeper than any parse is written and freed
  // without recursion.
  auto built = std::make_unique<TXMLObject>();
  TXMLObject* e = built.get();
  for (int i = 0; i < levels; ++i) e = e->AddChild("a", "", 1);
  const std::string written = built->WriteXML(false, false);
  EXPECT_EQ(written, open.substr(0, 3 * (levels - 1)) + "<a/>" + close.substr(0, 4 * (levels - 1)));
  built.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
}

TEST(XMLRobustness, GarbageNeverCrashes) {
  const std::string soup = "<<>>/?!=\"' \t\nab-:_.&;#x1[]";
  std::mt19937 gen(7);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 200; ++round) {
    std::string text;
    if (round % 2)
      text = testsupport::RandomBytes(4000, unsigned(round));
    else
      for (int i = 0; i < 4000; ++i) text += soup[gen() % soup.size()];
    TXMLObject root;
    root.ParseXML(text, round % 4 == 0);
    const std::string written = root.WriteXML(true, true);
    TXMLObject again;
    again.ParseXML(written, false);
    (void)DecodeXMLEntities(text, "");
    (void)StripHTMLTags(text, true, true, true);
    (void)UnescapeXMLText(text, 0);
    TXMLAttributes attributes;
    ParseXMLTagAttributes(text, 0, attributes);
    TXMLType scanner;
    XMLScannerInit(scanner, text, "a");
    std::string value;
    for (int i = 0; i < 100 && XMLScannerNextTagValue(scanner, i % 2, 0, value); ++i) {
    }
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
}

// ---- Files -------------------------------------------------------------------------------------

TEST(XMLFiles, SaveAndLoad) {
  testsupport::TempDir dir;
  TXMLObject root;
  EXPECT_FALSE(root.SaveToXMLFile(dir.Sys("none.xml"), true, false));  // nothing to write
  EXPECT_TRUE(testsupport::ReadWholeFile(dir.Lx("none.xml")).empty());
  root.AddChild("r", "", 1)->AddChild("v", "1 & 2", 1);
  ASSERT_TRUE(root.SaveToXMLFile(dir.Sys("out.xml"), true, true));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n   <v>1 &amp; 2</v>\r\n</r>\r\n");

  TXMLObject loaded;
  loaded.AddChild("kept", "", 1);
  ASSERT_TRUE(loaded.LoadFromXMLFile(dir.Sys("out.xml"), false));  // not cleared first
  ASSERT_EQ(loaded.Children.size(), 2u);
  EXPECT_EQ(TXMLObject::GetChildText(loaded.FindChild("r"), "v", 1, ""), "1 & 2");
  dir.Put("empty.xml", "");
  EXPECT_FALSE(loaded.LoadFromXMLFile(dir.Sys("empty.xml"), false));
  EXPECT_FALSE(loaded.LoadFromXMLFile(dir.Sys("missing.xml"), false));
  EXPECT_EQ(loaded.Children.size(), 2u);
}

// ---- HTML stripping and values --------------------------------------------------------------------

TEST(XMLStripHTML, Table) {
  struct Case {
    std::string text;
    bool appendLink, brAsBlank, decode;
    std::string expected;
  };
  const Case cases[] = {
      {"a<br>b", false, true, false, "a b"},
      {"a<BR/>b", false, true, false, "a b"},
      {"a<br />b", false, true, false, "ab"},
      {"a<br>b", false, false, false, "ab"},
      {"x < y", false, false, false, "x < y"},  // no ">" follows: stays
      {"<p>x</p> < y", false, false, false, "x < y"},
      {"a<b<i>c", false, false, false, "a<bc"},  // a later "<" starts the tag anew
      {"<x<y>z>", false, false, false, "<xz>"},  // the walk goes on after the deletion
      {"<p>a &amp; b&eacute;</p>", false, false, true, "a & b\xC3\xA9"},
      {"<p>a &amp; b</p>", false, false, false, "a &amp; b"},
      {"see <a href=\"HTTP://Example.com/x\">here</a>", true, false, false, "see here HTTP://Example.com"},
      {"go http://a+b%41 now", true, false, false, "go http://a+b%41 now http://a bA"},
      {"no link <b>here</b>", true, false, false, "no link here"},
      {"ends http://", true, false, false, "ends http:// "},
      {"", true, true, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StripHTMLTags(c.text, c.appendLink, c.brAsBlank, c.decode), c.expected) << c.text;
}

TEST(XMLValues, Converters) {
  EXPECT_EQ(BoolToXMLText(0), "0");
  EXPECT_EQ(BoolToXMLText(1), "1");
  EXPECT_EQ(BoolToXMLText(255), "255");
  for (const char* t : {"true", "TRUE", "True", "1"}) EXPECT_TRUE(XMLTextToBool(t)) << t;
  for (const char* t : {"false", "0", "", "yes", " 1", "true ", "01"}) EXPECT_FALSE(XMLTextToBool(t)) << t;
  EXPECT_EQ(IntToXMLText(0), "");
  EXPECT_EQ(IntToXMLText(42), "42");
  EXPECT_EQ(IntToXMLText(-5), "-5");
}

// ---- Reference parsers ------------------------------------------------------------------------------

// A tree of our own with every markup character and Windows-1252 text in
// mode 0, under one "doc" element; the expected dump holds the UTF-8.
void BuildRandomTree(TXMLObject& root, unsigned seed) {
  const std::string names[] = {"item", "node", "x.y", "a-b", "n_1", "Z9"};
  // No letters of the attribute names ("at", digits) in values, so no value
  // can read as another attribute; no line breaks in attribute values
  // (XML turns them into blanks).
  const std::string valueChars = "bcde <>&\"'=\xE9\x80\x9F\xA0";
  const std::string textChars = "bcde <>&\"'=\xE9\x80\x9F\xA0\n\t";
  std::mt19937 gen(seed);
  auto random = [&](const std::string& alphabet, size_t maxLength) {
    std::string s;
    for (size_t n = gen() % (maxLength + 1); n > 0; --n) s += alphabet[gen() % alphabet.size()];
    return s;
  };
  TXMLObject* doc = root.AddChild("doc", "", 0);
  std::vector<TXMLObject*> open{doc};
  for (int i = 0; i < 60; ++i) {
    TXMLObject* parent = open[gen() % open.size()];
    TXMLObject* e = parent->AddChild(names[gen() % 6], "", 0);
    for (int a = 1, n = int(gen() % 3); a <= n; ++a) e->SetAttribute("at" + std::to_string(a), random(valueChars, 8), false, 0);
    if (gen() % 3)
      e->SetText(random(textChars, 12), 0);
    else
      open.push_back(e);  // a parent holds no text (it would be mixed content)
  }
}

TEST(XMLReference, XmllintAcceptsWhatWeWrite) {
  if (access(kXmlLint.c_str(), X_OK) != 0)
    GTEST_SKIP() << "xmllint is missing (Debian package libxml2-utils)";
  testsupport::TempDir dir;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    TXMLObject root;
    BuildRandomTree(root, seed);
    for (bool indent : {false, true}) {
      const std::string file = "doc" + std::to_string(seed) + (indent ? "i" : "") + ".xml";
      ASSERT_TRUE(root.SaveToXMLFile(dir.Sys(file), indent, true));
      std::string out;
      EXPECT_EQ(testsupport::RunProgram({kXmlLint, "--noout", dir.Lx(file)}, out), 0) << out;
      EXPECT_EQ(out, "");
    }
  }
}

TEST(XMLReference, PythonReadsWhatWeWrite) {
  testsupport::TempDir dir;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    TXMLObject root;
    BuildRandomTree(root, seed);
    ASSERT_TRUE(root.SaveToXMLFile(dir.Sys("ours.xml"), seed % 2, true));
    std::string out;
    ASSERT_EQ(RunPythonDump("import sys, xml.etree.ElementTree as ET\n"
                            "sys.stdout.write(dumped(ET.parse(sys.argv[1]).getroot()))\n",
                            {dir.Lx("ours.xml")}, out),
              0)
        << out;
    EXPECT_EQ(out, Dump(*root.Children.front())) << "seed " << seed;
  }
}

TEST(XMLReference, WeReadWhatPythonWrites) {
  testsupport::TempDir dir;
  std::string expected;
  ASSERT_EQ(RunPythonDump(R"(
import random, sys, xml.etree.ElementTree as ET
random.seed(5)
names = ['item', 'node', 'x.y', 'a-b', 'n_1', 'Z9']
values = 'bcde <>&"\'=\xe9\u20ac\u2713\u65e5\n\t\r'
def rnd(n, least=0):
    return ''.join(random.choice(values) for _ in range(random.randint(least, n)))
# Attribute values are not empty: the parser drops empty ones.
root = ET.Element('doc', {'at1': rnd(6, 1)})
parents = [root]
for i in range(80):
    e = ET.SubElement(random.choice(parents), random.choice(names))
    for a in range(random.randint(0, 3)):
        e.set('at%d' % (a + 1), rnd(8, 1))
    if random.randint(0, 2):
        e.text = rnd(12)
    else:
        parents.append(e)
ET.ElementTree(root).write(sys.argv[1], encoding='utf-8', xml_declaration=True)
sys.stdout.write(dumped(root))
)",
                      {dir.Lx("py.xml")}, expected),
            0)
      << expected;
  TXMLObject root;
  ASSERT_TRUE(root.LoadFromXMLFile(dir.Sys("py.xml"), false));
  ASSERT_EQ(root.Children.size(), 1u);
  EXPECT_EQ(Dump(*root.Children.front()), expected);
}

TEST(XMLReference, AnsiTextInModeZeroBothWays) {
  testsupport::TempDir dir;
  const std::string ansi = "caf\xE9 \x80 \x9F <&> \"q\" 'a'";
  const std::string unicodeHex = testsupport::Hex(platform::AnsiToUtf8(ansi));
  // Ours to Python.
  TXMLObject root;
  TXMLObject* doc = root.AddChild("doc", "", 0);
  doc->AddChild("t", ansi, 0);
  doc->SetAttribute("a", ansi, false, 0);
  ASSERT_TRUE(root.SaveToXMLFile(dir.Sys("ours.xml"), true, true));
  std::string out;
  ASSERT_EQ(RunPythonDump("import sys, xml.etree.ElementTree as ET\n"
                          "r = ET.parse(sys.argv[1]).getroot()\n"
                          "print(r.find('t').text.encode('utf-8').hex(), r.get('a').encode('utf-8').hex())\n",
                          {dir.Lx("ours.xml")}, out),
            0)
      << out;
  EXPECT_EQ(out, unicodeHex + " " + unicodeHex + "\n");
  // Python to ours.
  ASSERT_EQ(RunPythonDump("import sys, xml.etree.ElementTree as ET\n"
                          "r = ET.Element('doc', {'a': bytes.fromhex(sys.argv[2]).decode('utf-8')})\n"
                          "ET.SubElement(r, 't').text = bytes.fromhex(sys.argv[2]).decode('utf-8')\n"
                          "ET.ElementTree(r).write(sys.argv[1], encoding='utf-8', xml_declaration=True)\n",
                          {dir.Lx("py.xml"), unicodeHex}, out),
            0)
      << out;
  TXMLObject back;
  ASSERT_TRUE(back.LoadFromXMLFile(dir.Sys("py.xml"), false));
  const TXMLObject* pyDoc = back.FindChild("doc");
  ASSERT_NE(pyDoc, nullptr);
  EXPECT_EQ(TXMLObject::GetChildText(pyDoc, "t", 0, ""), ansi);
  EXPECT_EQ(UnescapeXMLText(pyDoc->Attributes.at(0).Value, 0), ansi);
  // The scanner reads the same file.
  TXMLType scanner;
  ASSERT_TRUE(XMLScannerLoadFile(scanner, dir.Sys("py.xml")));
  std::string value;
  EXPECT_TRUE(XMLScannerGetTagValue(scanner, "t", false, 0, value));
  EXPECT_EQ(value, ansi);
}

}  // namespace
