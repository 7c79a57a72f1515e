// Transfer encodings, encoded words, header fields of message files and
// address lists: tables of cases, and comparisons with Python's email,
// quopri and urllib modules where both sides follow the same rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

using namespace std::string_literals;

namespace {

using testsupport::FromHex;
using testsupport::Hex;

// f (a Python expression taking bytes, giving bytes or str) applied to each
// input by Debian's Python; str results come back as UTF-8.
std::vector<std::string> PythonEach(const std::string& function, const std::vector<std::string>& inputs) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", R"(
import sys, quopri, urllib.parse as P, email.quoprimime as Q, email.utils as U
from email.header import decode_header, make_header
f = eval(sys.argv[1])
for a in sys.argv[2:]:
    r = f(bytes.fromhex(a))
    if isinstance(r, str):
        r = r.encode('utf-8', 'surrogateescape')
    print(r.hex())
)",
                                    function};
  for (const auto& in : inputs) argv.push_back(Hex(in));
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::vector<std::string> results;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    results.push_back(FromHex(std::string_view(out).substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(results.size(), inputs.size()) << out.substr(0, 2000);
  results.resize(inputs.size());
  return results;
}

// ---------------------------------------------------------------------------
// Quoted-printable

struct QpEncodeCase {
  std::string in;
  bool header;
  std::string out;
};

const QpEncodeCase kQpEncodeCases[] = {
    {"a=b", false, "a=3Db"},
    {"a b_c", true, "a_b=5Fc"},
    {"a b_c", false, "a b_c"},
    {"\xE9", false, "=E9"},
    {"why?", false, "why=3F"},
    {"a\tb\r\n", false, "a=09b=0D=0A"},  // no soft breaks: one run of text
    {"\x7F~", true, "\x7F~"},           // DEL and printable characters stay
    {"", true, ""},
};

TEST(MimeEncodingTest, QuotedPrintableEncodeTable) {
  for (const auto& c : kQpEncodeCases)
    EXPECT_EQ(QuotedPrintableEncode(c.in, c.header), c.out) << Hex(c.in) << " header=" << c.header;
}

struct QpDecodeCase {
  std::string in;
  bool q;
  std::string out;
};

const QpDecodeCase kQpDecodeCases[] = {
    {"abc=", false, "abc"},               // soft break, no line end
    {"abc", false, "abc\r\n"},
    {"a=3D41", false, "a=41\r\n"},        // a decoded byte is not read again
    {"a=3d41", false, "a=41\r\n"},
    {"a= b", false, "a\r\n b\r\n"},       // "=" before a blank becomes CR LF
    {"a=\nbc", false, "ac\r\n"},          // a lone LF: "=" and two bytes go
    {"a=\rbc", false, "ac\r\n"},          // a lone CR: the same
    {"a=G1", false, "a\x01\r\n"},         // a non-hex digit counts as 0
    {"a=.b", false, "a=.b\r\n"},          // any other "=" stays
    {"Hello_World=5F", true, "Hello World_"},
    {"a=", true, "a"},                    // "=" at the very end goes
    {"a=4", true, "a\x04"},               // one digit left: read alone
    {"==41", true, "\n"},                 // "=" then the decoded "A" alone
    {"=", true, ""},
    {"", true, ""},
    {"", false, "\r\n"},
};

TEST(MimeEncodingTest, QuotedPrintableDecodeTable) {
  for (const auto& c : kQpDecodeCases)
    EXPECT_EQ(QuotedPrintableDecode(c.in, c.q), c.out) << Hex(c.in) << " q=" << c.q;
}

TEST(MimeEncodingTest, QuotedPrintableMatchesPythonQuopri) {
  // Body lines where both follow the same rules: the line end this decoder
  // adds is taken off (a soft break leaves none).
  const std::vector<std::string> inputs = {"abc",    "a=3D41", "caf=C3=A9", "soft=",  "x=3d=3D",
                                           "=41=42", "tab=09", "a=C3",      "plain text", "=E9t=E9="};
  const auto expected = PythonEach("lambda b: quopri.decodestring(b)", inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string mine = QuotedPrintableDecode(inputs[i], false);
    if (mine.ends_with("\r\n")) mine.resize(mine.size() - 2);
    EXPECT_EQ(mine, expected[i]) << inputs[i];
  }
  // Known differences: Python keeps "=" before a blank and a single digit.
  const auto kept = PythonEach("lambda b: quopri.decodestring(b)", {"a= b", "a=4"});
  EXPECT_EQ(kept[0], "a= b");
  EXPECT_EQ(QuotedPrintableDecode("a= b", false), "a\r\n b\r\n");
  EXPECT_EQ(kept[1], "a=4");
  // Here the appended CR is the second digit (counting as 0): "=4" CR gives "@".
  EXPECT_EQ(QuotedPrintableDecode("a=4", false), "a@\n");
}

TEST(MimeEncodingTest, QFormRoundTripsThroughPython) {
  const std::vector<std::string> inputs = {"a b_c", "caf\xC3\xA9 =?x?=", "\t\r\n\x01", "___", "100% sure?",
                                           testsupport::RandomBytes(300, 7)};
  std::vector<std::string> encoded;
  for (const auto& in : inputs) encoded.push_back(QuotedPrintableEncode(in, true));
  const auto decoded = PythonEach("lambda b: Q.header_decode(b.decode('latin-1')).encode('latin-1')", encoded);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(decoded[i], inputs[i]) << encoded[i];
    EXPECT_EQ(QuotedPrintableDecode(encoded[i], true), inputs[i]);
    // Python's own Q form decodes the same here.
  }
  const auto pyDecoded = PythonEach("lambda b: Q.header_decode(b.decode('latin-1')).encode('latin-1')",
                                    {"Hello_World=5F", "=3D41", "a=C3=A9"});
  EXPECT_EQ(pyDecoded[0], QuotedPrintableDecode("Hello_World=5F", true));
  EXPECT_EQ(pyDecoded[1], QuotedPrintableDecode("=3D41", true));
  EXPECT_EQ(pyDecoded[2], QuotedPrintableDecode("a=C3=A9", true));
}

TEST(MimeEncodingTest, QuotedPrintableDecodeIsLinearOnLongInput) {
  // Megabytes of "=" and of escapes finish at once (no rescans, no
  // erasing in the middle of the text).
  const std::string equals(4 << 20, '=');
  EXPECT_EQ(QuotedPrintableDecode(equals, true), "");
  std::string escapes;
  for (int i = 0; i < 1 << 20; ++i) escapes += "=41";
  EXPECT_EQ(QuotedPrintableDecode(escapes, false), std::string(1 << 20, 'A') + "\r\n");
}

// ---------------------------------------------------------------------------
// Transfer encodings

TEST(MimeEncodingTest, TransferEncodings) {
  EXPECT_EQ(DecodeTransferEncoding(mteBase64, "YWJj"), "abc");
  EXPECT_EQ(DecodeTransferEncoding(mteUUEncode, "#86)C"), Base64DecodeText("#86)C", true));
  EXPECT_EQ(DecodeTransferEncoding(mteNone, "line"), "line\r\n");
  EXPECT_EQ(DecodeTransferEncoding(TMimeTransferEncoding(9), "line"), "line\r\n");
  EXPECT_EQ(DecodeTransferEncoding(mteQuotedPrintable, "a=3Db="), "a=b");

  // Base64 pieces are padded with blanks, never with "=".
  EXPECT_EQ(EncodeTransferEncoding(mteBase64, "ab"), "YWIg");
  EXPECT_EQ(EncodeTransferEncoding(mteBase64, "abcd"), "YWJjZCAg");
  EXPECT_EQ(EncodeTransferEncoding(mteBase64, ""), "");
  const std::string joined = EncodeTransferEncoding(mteBase64, "x") + EncodeTransferEncoding(mteBase64, "yz");
  EXPECT_EQ(DecodeTransferEncoding(mteBase64, joined), "x  yz ");
  EXPECT_EQ(EncodeTransferEncoding(mteQuotedPrintable, "a=b c"), "a=3Db c");
  EXPECT_EQ(EncodeTransferEncoding(mteNone, "a=b"), "a=b");
  EXPECT_EQ(EncodeTransferEncoding(mteUUEncode, "a=b"), "a=b");
}


// ---------------------------------------------------------------------------
// Encoded words

TEST(MimeEncodingTest, EncodeHeaderWordTable) {
  EXPECT_EQ(EncodeHeaderWord("abc", "", mteBase64), "=?utf-8?B?YWJj?=");
  EXPECT_EQ(EncodeHeaderWord("a b_c?", "iso-8859-1", mteQuotedPrintable), "=?iso-8859-1?Q?a_b=5Fc=3F?=");
  EXPECT_EQ(EncodeHeaderWord("a b", "x", mteNone), "=?x??a b?=");
  EXPECT_EQ(EncodeHeaderWord(std::string(200, 'a'), "", mteBase64).size(), 12u + 268u);  // no length limit
  EXPECT_EQ(EncodeHeaderIfNeeded("plain"), "plain");
  EXPECT_EQ(EncodeHeaderIfNeeded("caf\xC3\xA9"), "=?utf-8?B?Y2Fmw6k=?=");
}

TEST(MimeEncodingTest, EncodedWordsDecodeInPython) {
  const std::vector<std::string> texts = {"caf\xC3\xA9", "a b_c=?", "\xE6\x97\xA5\xE6\x9C\xAC", "x"};
  std::vector<std::string> words;
  for (const auto& t : texts) {
    words.push_back(EncodeHeaderWord(t, "utf-8", mteBase64));
    words.push_back(EncodeHeaderWord(t, "utf-8", mteQuotedPrintable));
  }
  const auto decoded = PythonEach("lambda b: str(make_header(decode_header(b.decode())))", words);
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(decoded[i], texts[i / 2]) << words[i];
    EXPECT_EQ(DecodeHeaderWords(words[i], hdmUtf8, false), texts[i / 2]) << words[i];
  }
}

struct DecodeWordsCase {
  std::string in;
  THeaderDecodeMode mode;
  bool raw8;
  std::string out;
};

const DecodeWordsCase kDecodeWordsCases[] = {
    {"=?utf-8?Q?a?= =?utf-8?Q?b?=", hdmUtf8, false, "ab"},        // one blank between words dropped
    {"=?utf-8?Q?a?=  =?utf-8?Q?b?=", hdmUtf8, false, "a  b"},     // two kept
    {"x =?utf-8?B?QQ==?= y", hdmUtf8, false, "x A y"},
    {"=?utf-8?Q?broken", hdmUtf8, false, "=?utf-8?Q?broken"},     // malformed: unchanged
    {"=?utf-8?Q?a?= x =?bad", hdmUtf8, false, "a x =?bad"},        // ends the decoding there
    {"=?", hdmUtf8, false, "=?"},
    {"=?utf-8?", hdmUtf8, false, "=?utf-8?"},
    {"=?utf-8?Q?", hdmUtf8, false, "=?utf-8?Q?"},
    {"=?utf-8?Q??", hdmUtf8, false, "=?utf-8?Q??"},
    {"=?utf-8?q?x_y?=", hdmUtf8, false, "x y"},                    // letters in either case
    {"=?utf-8?b?QQ?=", hdmUtf8, false, "A"},
    {"=?utf-8?X?raw?=", hdmUtf8, false, "raw"},                    // any other letter: as it is
    {"=?iso-8859-1?Q?caf=E9?=", hdmUtf8, false, "caf\xC3\xA9"},
    {"=?iso-8859-1?Q?caf=E9?=", hdmRaw, false, "caf\xE9"},
    {"=?iso-8859-1?Q?caf=E9?=", hdmAnsi, false, "caf\xE9"},         // back to Windows-1252
    {"=?utf-8?B?4oKs?=", hdmAnsi, false, "\x80"},                   // the euro sign
    {"=??Q?caf=E9?=", hdmUtf8, false, "caf\xE9"},                   // no charset: no conversion
    {" =?utf-8?Q?a?=", hdmUtf8, false, " a"},                       // nothing decoded before: kept
    {"subject \t\r\n", hdmUtf8, false, "subject"},
    {"", hdmUtf8, true, ""},
    {"caf\xE9", hdmUtf8, true, "caf\xC3\xA9"},                       // raw 8-bit text from Windows-1252
    {"caf\xE9", hdmUtf8, false, "caf\xE9"},
    {"=?utf-8?Q?a?= caf\xE9", hdmUtf8, true, "a caf\xC3\xA9"},
    {"=?utf-8?Q?a=?=", hdmUtf8, false, "a"},                        // "=" at the end of the word goes
};

TEST(MimeEncodingTest, DecodeHeaderWordsTable) {
  for (const auto& c : kDecodeWordsCases)
    EXPECT_EQ(DecodeHeaderWords(c.in, c.mode, c.raw8), c.out) << c.in << " mode " << int(c.mode);
}

TEST(MimeEncodingTest, DecodeHeaderWordsMatchesPython) {
  const std::vector<std::string> inputs = {
      "=?utf-8?Q?a?= =?utf-8?Q?b?=",
      "Re: =?iso-8859-1?Q?Caf=E9?= ok",
      "=?koi8-r?B?8NLJ18XU?=",
      "=?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=",
      "=?windows-1251?Q?=CF=F0=E8=E2=E5=F2?= =?utf-8?B?0LzQuNGA?=",
      "=?utf-8?q?Hello_World=5F?=",
      "plain text only",
      "=?tis-620?B?4MHX6A==?=",
      // The examples of RFC 2047, section 8.
      "=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
      "=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
      "=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
      "(=?ISO-8859-1?Q?a?=)",
      "(=?ISO-8859-1?Q?a?= b)",
      "(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)",
      "(=?ISO-8859-1?Q?a_b?=)",
      "(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)",
  };
  const auto expected = PythonEach("lambda b: str(make_header(decode_header(b.decode())))", inputs);
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(DecodeHeaderWords(inputs[i], hdmUtf8, false), expected[i]) << inputs[i];

  // Known differences: Python drops every run of blanks between two words
  // and keeps a malformed word's text while decoding the words after it.
  const auto differ = PythonEach("lambda b: str(make_header(decode_header(b.decode())))",
                                 {"=?utf-8?Q?a?=  =?utf-8?Q?b?="});
  EXPECT_EQ(differ[0], "ab");
  EXPECT_EQ(DecodeHeaderWords("=?utf-8?Q?a?=  =?utf-8?Q?b?=", hdmUtf8, false), "a  b");
  // After a US-ASCII word Python writes the blank before plain text twice.
  const std::string keith = "=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>";
  EXPECT_EQ(PythonEach("lambda b: str(make_header(decode_header(b.decode())))", {keith})[0],
            "Keith Moore  <moore@cs.utk.edu>");
  EXPECT_EQ(DecodeHeaderWords(keith, hdmUtf8, false), "Keith Moore <moore@cs.utk.edu>");
}

TEST(MimeEncodingTest, DecodeHeaderWordsIsLinear) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "=?utf-8?Q?a?= ";
  EXPECT_EQ(DecodeHeaderWords(many, hdmRaw, false), std::string(100000, 'a'));
  const std::string opens(1 << 20, '?');
  EXPECT_EQ(DecodeHeaderWords("=?" + opens, hdmUtf8, false), "=?" + opens);
}

TEST(MimeEncodingTest, DecodersSurviveRandomInput) {
  const std::string pieces[] = {"=?", "?=", "?", "=", "_", "Q", "B", "utf-8", " ", "\r\n", "%", "<", "(", "\""};
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::string in = testsupport::RandomBytes(seed % 40, seed);
    for (unsigned k = 0; k < seed % 13; ++k) in += pieces[(seed * 7 + k * 3) % std::size(pieces)];
    (void)QuotedPrintableDecode(in, seed & 1);
    (void)DecodeHeaderWords(in, THeaderDecodeMode(seed % 3), seed & 2);
    (void)UrlDecodeText(in, seed & 1);
    (void)GetHeaderParameter("a", in, ';', seed & 1);
    (void)ExtractEmailAddress(in, seed & 1, true, seed & 2);
    std::vector<std::string> a, n;
    SplitAddressList(in, &a, &n);
    EXPECT_EQ(a.size(), n.size());
    (void)EncodeAddressListHeader(in);
    (void)FindHeaderLineValue(in, "=");
    (void)GetHeaderFromText(in, "a:");
    std::string folded = in;
    FoldLongLine(folded, '\t', int(seed % 7));
  }
}

// ---------------------------------------------------------------------------
// Header fields

TEST(MimeEncodingTest, HeaderFieldsFromText) {
  const std::string text = "Received: a\r\nSUBJECT:hello\r\n\tworld \r\nReceived: b\r\n c\r\nX: 1\r\nReceived: d\r\n";
  EXPECT_EQ(GetHeaderFromText(text, "Subject: "), "hello world");
  EXPECT_EQ(GetHeaderField({}, "Received: ", hfmFirst, {}, text), "a");
  EXPECT_EQ(GetHeaderField({}, "Received: ", hfmLast, {}, text), "d");
  EXPECT_EQ(GetHeaderField({}, "Received: ", hfmCount, {}, text), "3");
  EXPECT_EQ(GetHeaderField({}, "Missing: ", hfmCount, {}, text), "0");
  EXPECT_EQ(GetHeaderField({}, "Received: ", hfmAllRaw, {}, text),
            "Received: a\r\n\xFFReceived: b\r\n c\r\n\xFFReceived: d\r\n\xFF");
  EXPECT_EQ(GetHeaderField({}, "Received: ", hfmFirst, "x:", text), "d");  // startAfter
  EXPECT_EQ(GetHeaderFromText("", "Subject: "), "");
  EXPECT_EQ(GetHeaderFromText("Subject: a\r\n\r\nSubject: b\r\n", "Subject: "), "a");
  EXPECT_EQ(GetHeaderField({}, "Subject: ", hfmLast, {}, "Subject: a\r\n\r\nSubject: b\r\n"), "a");
}

TEST(MimeEncodingTest, HeaderFieldsMatchPythonParser) {
  const std::string text =
      "Received: from a\r\nSubject: one\r\nReceived: from b\r\nX-Tag:  v1\r\nReceived: from c\r\n"
      "X-Tag: v2\r\n\r\nReceived: in the body\r\n";
  const auto py = PythonEach(
      "lambda b: (lambda m: '|'.join([str(len(m.get_all('Received'))), m.get_all('Received')[-1].strip(),"
      " m['X-Tag'].strip(), m.get_all('X-Tag')[-1].strip(), m['Subject']]))"
      "(__import__('email').message_from_bytes(b))",
      {text});
  const std::string mine = GetHeaderField({}, "Received: ", hfmCount, {}, text) + "|" +
                           GetHeaderField({}, "Received: ", hfmLast, {}, text) + "|" +
                           GetHeaderFromText(text, "X-Tag: ") + "|" + GetHeaderField({}, "X-Tag: ", hfmLast, {}, text) +
                           "|" + GetHeaderFromText(text, "Subject: ");
  EXPECT_EQ(mine, py[0]);
}

TEST(MimeEncodingTest, FindHeaderLineValueTable) {
  EXPECT_EQ(FindHeaderLineValue("HTTP/1.1 302\r\nlocation: http://x/\r\n", "Location: "), "http://x/");
  EXPECT_EQ(FindHeaderLineValue("a: 1\n", "b: "), "");
  EXPECT_EQ(FindHeaderLineValue("Location: http://x/", "Location: "), "");  // no line feed after it
  EXPECT_EQ(FindHeaderLineValue("Status:5\n", "Status:"), ":5");              // from the name's last character
  EXPECT_EQ(FindHeaderLineValue("x", ""), "");
}

// The one header writer: one row per kind of line break a value can bring.
const struct {
  std::string in;
  std::string out;
} kHeaderValueCases[] = {
    {"plain value", "plain value"},
    {"a\r\n\tb", "a\r\n\tb"},                          // a fold already made stays byte for byte
    {"v=1; h=from;\r\n   b=AbC", "v=1; h=from;\r\n   b=AbC"},  // as a signature header folds
    {"hi\r\nContent-Type: text/html\r\nX-Injected: 1", "hi\r\n\tContent-Type: text/html\r\n\tX-Injected: 1"},
    {"a\nb\rc", "a\r\n\tb\r\n\tc"},                    // lone LF and lone CR
    {"a\r\n\r\nb", "a\r\n\tb"},                        // no empty line: the header never ends
    {"a\r\n \t\r\nb", "a\r\n\tb"},                     // no line of blanks either
    {"a\r\n", "a"},
    {"\r\nX: 1", "X: 1"},                              // no break before the first text
    {std::string("a\0b\r\n\0c", 7), "ab\r\n\tc"},      // NUL dropped
    {"\r\n.\r\nRSET", ".\r\n\tRSET"},                  // no line of its own, so no lone "."
    {"", ""},
};

TEST(MimeEncodingTest, FoldHeaderValueTable) {
  for (const auto& c : kHeaderValueCases) EXPECT_EQ(FoldHeaderValue(c.in), c.out) << testsupport::Hex(c.in);
}

// Whatever a value holds, the text written holds no NUL, and every CR or
// LF in it is part of a CR LF followed by a blank or tab and then text.
TEST(MimeEncodingTest, FoldHeaderValueNeverEndsTheField) {
  const char alphabet[] = {'a', ' ', '\t', '\r', '\n', '\0', ':', '.'};
  uint32_t seed = 7;
  for (int n = 0; n < 3000; ++n) {
    std::string value;
    for (int i = 0; i < n % 13; ++i) {
      seed = seed * 1103515245u + 12345u;
      value += alphabet[(seed >> 16) % sizeof alphabet];
    }
    const std::string out = FoldHeaderValue(value);
    ASSERT_EQ(out.find('\0'), std::string::npos) << testsupport::Hex(value);
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != '\r' && out[i] != '\n') continue;
      ASSERT_TRUE(out[i] == '\r' && i + 2 < out.size() && out[i + 1] == '\n' &&
                  (out[i + 2] == ' ' || out[i + 2] == '\t') &&
                  out.find_first_not_of(" \t", i + 2) < out.find('\r', i + 2))
          << testsupport::Hex(value) << " -> " << testsupport::Hex(out);
      ++i;
    }
  }
}

// A header line from one text "Name: value": split at the first colon,
// the value written by the one writer; a text that names no field is
// refused (empty out).
TEST(MimeEncodingTest, HeaderFieldLineFromTextTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"X-A: 1", "X-A: 1\r\n"},
      {"X-A:1", "X-A: 1\r\n"},
      {"X-A:", "X-A: \r\n"},
      {"X-A: b: c", "X-A: b: c\r\n"},                                   // the first colon splits
      {"X-A: a\r\nBcc: b\r\n\r\nbody", "X-A: a\r\n\tBcc: b\r\n\tbody\r\n"},  // the value stays in its field
      {"X-A:\t v \r\n", "X-A: v\r\n"},
      {"!#$%&'*+-.^_`|~0123456789;<=>?@[]{}\"(),/\\: x", "!#$%&'*+-.^_`|~0123456789;<=>?@[]{}\"(),/\\: x\r\n"},
      {"", ""},
      {"Bcc", ""},                   // no colon
      {": value", ""},               // no name
      {"X A: 1", ""},                // a blank in the name
      {" X-A: 1", ""},               // a blank before it
      {"X\tA: 1", ""},
      {"X\r\nA: 1", ""},
      {std::string("X\0A: 1", 6), ""},
      {"X\x7f" "A: 1", ""},
      {"X\xe9: 1", ""},              // 8-bit
  };
  for (const auto& c : cases) {
    std::string out;
    try {
      out = HeaderFieldLineFromText(c.in).Text();
    } catch (const EHeaderField& e) {
      EXPECT_NE(e.Message().find("is no header field"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(out, c.out) << testsupport::Hex(c.in);
  }
  EXPECT_EQ(HeaderFieldLine("Subject", "").Text(), "Subject: \r\n");
  EXPECT_THROW(HeaderFieldLine("Sub ject", "x"), EHeaderField);
  EXPECT_THROW(HeaderFieldLine("", "x"), EHeaderField);
  EXPECT_THROW(HeaderFieldLine("To:", "x"), EHeaderField);
}

// A block held in a number of bytes: a line that does not fit is cut in its
// value, never in its name, and a cut never leaves a fold or a blank behind.
TEST(MimeEncodingTest, HeaderBlockWithinALimit) {
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t limit;
    std::string text;
  } cases[] = {
      {{{"A", "12345"}, {"B", "6"}}, 14, "A: 12345\r\nB: 6\r\n"},  // both fit exactly
      {{{"A", "12345"}, {"B", "67"}}, 14, "A: 12345\r\nB: 6\r\n"},  // the value cut
      {{{"A", "12345"}, {"Bee", "6"}}, 14, "A: 12345\r\n"},        // only "Bee" would fit: dropped
      {{{"A", "12345"}, {"B", "6"}}, 13, "A: 12345\r\n"},          // only "B: " would fit: dropped
      {{{"A", "12345678"}, {"B", "6"}}, 6, "A: 123\r\n"},           // nothing after a cut fits
      {{{"A", "12\r\n\tcd"}}, 7, "A: 12\r\n"},                      // a cut inside a fold leaves no break
      {{{"A", "12 \r\n\tcd"}}, 6, "A: 12\r\n"},
      {{{"A", "1"}}, 3, ""},
  };
  for (const auto& c : cases) {
    THeaderBlock block;
    for (const auto& [name, value] : c.fields) block.AddWithin(HeaderFieldLine(name, value), c.limit);
    EXPECT_EQ(block.Text(), c.text) << c.limit << " " << testsupport::Hex(c.fields[0].second);
  }
}

// A composed message: the head, the empty line, the body as it stands;
// each part's head after its delimiter, then its own empty line.
TEST(MimeEncodingTest, MimeComposerPutsHeadsInFrontOfEmptyLines) {
  THeaderBlock head;
  head.Add(HeaderFieldLine("Subject", "s\r\n\r\nX: 1"));
  THeaderBlock part;
  part.Add(HeaderFieldLine("Content-Type", "text/plain"));
  TMimeComposer m(head);
  m.Body("pre\r\n");
  m.Part("b", part);
  m.Body("text\r\n");
  m.Part("b", THeaderBlock());
  m.PartsEnd("b");
  EXPECT_EQ(m.Take(), "Subject: s\r\n\tX: 1\r\n\r\npre\r\n--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n--b\r\n\r\n--b--\r\n");
  EXPECT_EQ(TMimeComposer(THeaderBlock()).Take(), "\r\n");
  TMimeComposer bad(head);
  EXPECT_THROW(bad.Part("b\r\nX: 1", part), Exception);
  EXPECT_THROW(bad.PartsEnd(std::string("b\0", 2)), Exception);
}

// The one writer of SMTP data: every break CR LF, every dot that starts a
// line doubled.
TEST(MimeEncodingTest, SMTPDataTextTable) {
  const struct {
    std::string in;
    bool atLineStart;
    std::string out;
  } cases[] = {
      {"a\r\n.b", false, "a\r\n..b"},
      {"a\r.\r\nRSET", false, "a\r\n..\r\nRSET"},  // a bare CR ends a line before the dot
      {"a\n.\n", false, "a\r\n..\r\n"},
      {".x", false, ".x"},
      {".x", true, "..x"},
      {"\r\r\n\n", true, "\r\n\r\n\r\n"},
      {"..", true, "..."},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SMTPDataText(c.in, c.atLineStart).Text(), c.out) << testsupport::Hex(c.in);
}

// Joined pieces of SMTP data stay in that form: a piece made in the middle
// of a line whose first byte is "." has that dot doubled where it lands at
// a line start (the start of the data, or after a break).
TEST(MimeEncodingTest, SMTPDataJoinKeepsTheForm) {
  const struct {
    std::string first;
    bool firstAtLineStart;
    std::string second;
    bool secondAtLineStart;
    std::string out;
  } cases[] = {
      {"a\r\n", true, ".\r\n", false, "a\r\n..\r\n"},  // would end the data unjoined
      {"a", true, ".x", false, "a.x"},                   // mid-line: the dot is text
      {"a\r\n", true, ".x", true, "a\r\n..x"},
      {"", false, ".", false, ".."},
      {"a", true, "\n.", true, "a\r\n.."},
  };
  for (const auto& c : cases) {
    SMTPData joined = SMTPDataText(c.first, c.firstAtLineStart);
    joined += SMTPDataText(c.second, c.secondAtLineStart);
    EXPECT_EQ(joined.Text(), c.out) << testsupport::Hex(c.first + "|" + c.second);
  }
  SMTPData data;
  EXPECT_TRUE(data.AtLineStart());
  EXPECT_EQ((data + SMTPDataText(".", false)).EndLine().Text(), "..\r\n");
}

// A line read from a message file goes in as it is stuffed already; only a
// line that would stand as a lone "." (or a bare break in it) changes.
TEST(MimeEncodingTest, SMTPDataStuffedLines) {
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {"..x", "..x\r\n"},
      {".x", ".x\r\n"},  // a single first dot is the file's own
      {"x", "x\r\n"},
      {".", "..\r\n"},
      {".\rQUIT", "..\r\nQUIT\r\n"},
      {"a\r.\rb", "a\r\n..\r\nb\r\n"},
      {"", "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SMTPData().AddStuffedLine(c.line).Text(), c.out) << testsupport::Hex(c.line);
}

struct FoldCase {
  std::string in;
  int width;
  std::string out;
};

const FoldCase kFoldCases[] = {
    {"aaaa bbbb cccc", 5, "aaaa\r\n\tbbbb\r\n\tcccc"},
    {"aaaa bbbb", 20, "aaaa bbbb"},
    {"aaaaaaaaaa", 5, "aaaaaaaaaa"},      // no blank after the cut point
    {"ab cd ef gh", 4, "ab cd\r\n\tef\r\n\tgh"},  // the next cut is counted from the CR
    {"a b c d", 0, "a b c d"},             // no width: unchanged
    {"a b c d", 1, "a\r\n\tb\r\n\tc\r\n\td"},
};

TEST(MimeEncodingTest, FoldLongLineTable) {
  for (const auto& c : kFoldCases) {
    std::string s = c.in;
    FoldLongLine(s, '\t', c.width);
    EXPECT_EQ(s, c.out) << c.in << " at " << c.width;
  }
  std::string blanks(10, ' ');
  FoldLongLine(blanks, ' ', 1);  // a blank fold character is never folded again
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "\r\n ";
  EXPECT_EQ(blanks, expected);
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "word ";
  FoldLongLine(big, ' ', 78);
  EXPECT_GT(big.size(), 1000000u);
}

// ---------------------------------------------------------------------------
// Rewriting the header of a message file

class MessageFileTest : public ::testing::Test {
protected:
  std::string Put(const std::string& name, const std::string& content) {
    dir_.Put(name, content);
    return dir_.Lx(name);
  }
  std::string Read(const std::string& path) { return testsupport::ReadWholeFile(path); }
  testsupport::TempDir dir_{"tolvane-mime"};
};

TEST_F(MessageFileTest, ReadHeaderFieldModesOnAFile) {
  const std::string path =
      Put("h.eml", "Received: a\r\n b\r\nX-Mark: 1\r\nreceived:c\r\nRECEIVED: d\r\n\tlast");
  bool found = false;
  EXPECT_EQ(ReadHeaderField(path, " Received: ", found, hfmAllRaw, {}, {}),
            "Received: a\r\n b\r\n\xFFreceived:c\r\n\xFFRECEIVED: d\r\n\tlast\r\n\xFF");
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadHeaderField(path, "Received: ", found, hfmAllRaw, "x-mark:", {}),
            "received:c\r\n\xFFRECEIVED: d\r\n\tlast\r\n\xFF");
  EXPECT_EQ(ReadHeaderField(path, "Received: ", found, hfmLast, {}, {}), "d last");  // cut by the end
  EXPECT_EQ(ReadHeaderField(path, "Received: ", found, hfmCount, "nothing", {}), "0");
  EXPECT_FALSE(found);
  EXPECT_EQ(ReadHeaderField(dir_.Lx("none"), "Received: ", found, hfmCount, {}, {}), "0");
  EXPECT_EQ(ReadHeaderField({}, "Received: ", found, hfmCount, {}, {}), "");  // no source at all
}

struct BlockCase {
  std::string content;
  std::string header;
  THeaderBlockEnd end;
  size_t emptyLine;
};

TEST_F(MessageFileTest, ReadHeaderBlockEnds) {
  std::string many;
  for (int i = 0; i < 2100; ++i) many += "X: 1\r\n";
  const std::string longLine = "X: " + std::string(70000, 'a') + "\r\n\r\nbody";
  const BlockCase cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nbody", "A: 1\r\nB: 2\r\n", hbeEmptyLine, 2},
      {"A: 1\nB: 2\n\nbody", "A: 1\nB: 2\n", hbeEmptyLine, 1},
      {"A: 1\r\n.\r\n", "A: 1\r\n", hbeDotLine, 0},
      {"A: 1\r\n.", "A: 1\r\n", hbeDotLine, 0},
      {many, many.substr(0, 2048 * 6), hbeLineLimit, 0},
      {longLine, longLine.substr(0, 65535), hbeByteLimit, 0},
      {"A: 1\r\nB: 2", "A: 1\r\nB: 2", hbeEndOfFile, 0},  // cut by the end of the file
      {"A: 1\r\n", "A: 1\r\n", hbeEndOfFile, 0},
      {"\r\nA: 1\r\n\r\nx", "\r\nA: 1\r\n", hbeEmptyLine, 2},  // the first line never ends it
      {"", "", hbeEndOfFile, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = Put("m" + std::to_string(i++), c.content);
    std::string header;
    THeaderBlockEnd end = hbeEndOfFile;
    size_t emptyLine = 9;
    ASSERT_TRUE(ReadHeaderBlockOfFile(path, header, end, emptyLine));
    EXPECT_EQ(header, c.header) << i;
    EXPECT_EQ(end, c.end) << i;
    EXPECT_EQ(emptyLine, c.emptyLine) << i;
  }
  std::string header = "x";
  EXPECT_FALSE(ReadHeaderBlockOfFile(dir_.Lx("missing"), header));
  EXPECT_EQ(header, "");
}

// Messages whose header ends, or whose line breaks fall, just before, on
// and just after the first read sizes of the header readers.
std::vector<std::string> MessagesAroundReadSizes() {
  const char* ends[] = {"\r\n\r\nbody\r\n", "\n\nbody", "\r\n.\r\nrest", "\r\n.", "\r\n.x\r\nB: 2\r\n\r\nbody",
                        "\r\n \r\n\r\nbody", "\r\n"};
  std::vector<std::string> messages;
  for (size_t boundary : {size_t(512), size_t(1536), size_t(3584)})
    for (size_t width = boundary - 8; width <= boundary + 2; ++width)
      for (const char* end : ends) messages.push_back("A: " + std::string(width - 3, 'a') + end);
  return messages;
}

// The header read from a file in blocks ends where it ends for the whole
// message in memory, and a field is found in it as in the bytes; the same
// from a file the caller opened.
TEST_F(MessageFileTest, HeaderReadsAtBlockBoundariesMatchTheWholeMessage) {
  int i = 0;
  for (const std::string& message : MessagesAroundReadSizes()) {
    const std::string path = Put("b" + std::to_string(i++) + ".eml", message);
    std::string fromText;
    AddHeaderToMessageText(message, path, "X-New: ", "1", dir_.Lx("text.eml"), fromText);
    std::string fromFile;
    ASSERT_TRUE(AddHeaderToMessageFile(path, "X-New: ", "1", dir_.Lx("file.eml"), true, fromFile)) << i;
    ASSERT_FALSE(fromText.empty());
    EXPECT_EQ(Read(fromFile), Read(fromText)) << i;
    // A field set in the bytes in memory as in the file.
    for (const char* name : {"B: ", "X-New: "}) {
      std::string setInFile;
      ASSERT_TRUE(SetHeaderInMessageFile(path, name, "2", true, dir_.Lx("set.eml"), false, false, setInFile)) << i;
      EXPECT_EQ(SetHeaderInMessageText(message, name, "2", true), Read(setInFile)) << i << name;
      // And between two files opened by the caller.
      platform::File in, out;
      ASSERT_EQ(in.Open(platform::LinuxPath(path), platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
      ASSERT_EQ(out.Open(platform::LinuxPath(dir_.Lx("open.eml")), platform::FileAccess::Write,
                         platform::FileCreate::CreateOrTruncate),
                0);
      EXPECT_TRUE(SetHeaderInOpenMessage(in, name, "2", true, out)) << i << name;
      ASSERT_EQ(out.Close(), 0);
      EXPECT_EQ(Read(dir_.Lx("open.eml")), Read(setInFile)) << i << name;
    }
    bool inFile = false, inBytes = false;
    EXPECT_EQ(ReadHeaderField(path, "B: ", inFile, hfmFirst, {}, {}),
              ReadHeaderFieldOfMessage(message, "B: ", inBytes, hfmFirst))
        << i;
    EXPECT_EQ(inFile, inBytes) << i;
    platform::File open;
    ASSERT_EQ(open.Open(platform::LinuxPath(path), platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
    EXPECT_EQ(GetHeaderFromOpenFile(open, "B: "), GetHeaderFromFile(path, "B: ")) << i;
  }
}

int gHeaderSourceOpens = 0;

int OpenCountingTheHeaderSource(const char* path, int flags, unsigned mode) {
  if (std::string(path).ends_with("/big.eml")) ++gHeaderSourceOpens;
  return ::open(path, flags, mode);
}

// A header rewrite opens its message once: the bytes read for the header
// are written on, the rest copied from the same open file. A message far
// larger than the header's read keeps every byte.
TEST_F(MessageFileTest, HeaderRewritesReadTheMessageThroughOneOpen) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::string path = Put("big.eml", "Subject: s\r\nX-Old: 1\r\n\r\n" + body);
  struct Rewrite {
    const char* what;
    std::function<bool(std::string&)> run;
    std::string expected;
  };
  const Rewrite rewrites[] = {
      {"set", [&](std::string& r) { return SetHeaderInMessageFile(path, "X-Old: ", "2", true, dir_.Lx("set.eml"), false, false, r); },
       "Subject: s\r\nX-Old: 2\r\n\r\n" + body},
      {"add", [&](std::string& r) { return AddHeaderToMessageFile(path, "X-New: ", "3", dir_.Lx("add.eml"), false, r); },
       "Subject: s\r\nX-Old: 1\r\nX-New: 3\r\n\r\n" + body},
      {"remove", [&](std::string& r) { return RemoveHeaderFromMessageFile(path, "X-Old: ", dir_.Lx("rm.eml"), r, false); },
       "Subject: s\r\n\r\n" + body},
  };
  for (const Rewrite& rewrite : rewrites) {
    gHeaderSourceOpens = 0;
    platform::FileSyscallTable().open = OpenCountingTheHeaderSource;
    std::string result;
    const bool ok = rewrite.run(result);
    platform::ResetFileSyscalls();
    ASSERT_TRUE(ok) << rewrite.what;
    EXPECT_EQ(gHeaderSourceOpens, 1) << rewrite.what;
    EXPECT_EQ(Read(result), rewrite.expected) << rewrite.what;
  }
}

TEST_F(MessageFileTest, WriteFileWithNewHead) {
  const std::string src = Put("src", "0123456789");
  EXPECT_TRUE(WriteFileWithNewHead(src, dir_.Lx("out"), 4, "HEAD"));
  EXPECT_EQ(Read(dir_.Lx("out")), "HEAD456789");
  EXPECT_FALSE(WriteFileWithNewHead(dir_.Lx("none"), dir_.Lx("out2"), 0, "H"));
  EXPECT_EQ(Read(dir_.Lx("out2")), "H");  // the target holds only the head
  EXPECT_FALSE(WriteFileWithNewHead(src, dir_.Lx("no/such/folder"), 0, "H"));
}

TEST_F(MessageFileTest, AddHeaderTopAndBottom) {
  const std::string src = Put("msg.tmp", "A: 1\r\n\r\nbody");
  std::string result;
  AddHeaderToMessageFile(src, "New: ", "  v \r\n", {}, true, result);
  EXPECT_EQ(result, src + ".tmp");  // 'msg.tmp' gives 'msg.tmp.tmp'
  EXPECT_EQ(Read(result), "New: v\r\nA: 1\r\n\r\nbody");
  AddHeaderToMessageFile(src, "New: ", "v", dir_.Lx("t"), false, result);
  EXPECT_EQ(result, dir_.Lx("t"));
  EXPECT_EQ(Read(result), "A: 1\r\nNew: v\r\n\r\nbody");
  EXPECT_EQ(Read(src), "A: 1\r\n\r\nbody");  // the source is never changed
}

TEST_F(MessageFileTest, AddHeaderKeepsTheBodyWhateverEndedTheHeader) {
  struct Case {
    std::string content, top, bottom;
  };
  const Case cases[] = {
      // A lone LF as the empty line: skipped as one byte, no "\n" left over.
      {"A: 1\nB: 2\n\nbody\n", "N: v\r\nA: 1\nB: 2\n\r\nbody\n", "A: 1\nB: 2\nN: v\r\n\r\nbody\n"},
      // A "." line: no skip and no empty line added.
      {"A: 1\r\n.\r\n", "N: v\r\nA: 1\r\n.\r\n", "A: 1\r\nN: v\r\n.\r\n"},
      // Cut by the end of the file: the last line gets its line break.
      {"A: 1", "N: v\r\nA: 1", "A: 1\r\nN: v\r\n"},
      {"A: 1\r\n", "N: v\r\nA: 1\r\n", "A: 1\r\nN: v\r\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string src = Put("m" + std::to_string(i++) + ".eml", c.content);
    std::string result;
    AddHeaderToMessageFile(src, "N: ", "v", {}, true, result);
    EXPECT_EQ(Read(result), c.top) << i;
    AddHeaderToMessageFile(src, "N: ", "v", {}, false, result);
    EXPECT_EQ(Read(result), c.bottom) << i;
  }
}

TEST_F(MessageFileTest, ValuesCannotStartFieldsOrEndTheHeader) {
  const std::string src = Put("v.msg", "A: 1\r\n\r\nbody");
  std::string result;
  AddHeaderToMessageFile(src, "N: ", "x\r\nBcc: y\r\n\r\nz\n w\rq", dir_.Lx("o"), true, result);
  // Every break a fold; the empty line goes, a blank that starts a line
  // is kept as the fold's own.
  EXPECT_EQ(Read(result), "N: x\r\n\tBcc: y\r\n\tz\r\n w\r\n\tq\r\nA: 1\r\n\r\nbody");
  EXPECT_EQ(GetHeaderFromFile(result, "Bcc: "), "");
}

TEST_F(MessageFileTest, ResultNameEmptyWhenNothingWritten) {
  std::string result = "old";
  AddHeaderToMessageFile(dir_.Lx("missing.msg"), "N: ", "v", {}, true, result);
  EXPECT_EQ(result, "");
  const std::string src = Put("noext", "A: 1\r\n\r\nb");
  AddHeaderToMessageFile(src, "N: ", "v", {}, true, result);  // would be the source itself
  EXPECT_EQ(result, "");
  AddHeaderToMessageFile(src, "N: ", "v", src, true, result);
  EXPECT_EQ(result, "");
  EXPECT_EQ(Read(src), "A: 1\r\n\r\nb");
  AddHeaderToMessageFile(src, "N: ", "v", dir_.Lx("no/such/t"), true, result);
  EXPECT_EQ(result, "");
  SetHeaderInMessageFile(src, "A: ", "2", false, dir_.Lx("no/such/t"), false, false, result);
  EXPECT_EQ(result, "");
}

// Every write after the first fails, as on a full disk.
long FailAfterFirstWrite(int fd, const void* data, size_t size) {
  static int calls = 0;
  if (data == nullptr) {
    calls = 0;
    return 0;
  }
  if (++calls > 1) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}

TEST_F(MessageFileTest, FailedCopyLeavesNoTargetAndNoResultName) {
  const std::string src = Put("big.msg", "A: 1\r\n\r\n" + std::string(200000, 'b'));
  FailAfterFirstWrite(-1, nullptr, 0);
  platform::FileSyscallTable().write = FailAfterFirstWrite;
  std::string result = "old";
  AddHeaderToMessageFile(src, "N: ", "v", {}, true, result);
  const bool copied = WriteFileWithNewHead(src, dir_.Lx("direct"), 0, "H");
  platform::ResetFileSyscalls();
  EXPECT_EQ(result, "");
  EXPECT_FALSE(std::filesystem::exists(src + ".msg"));
  EXPECT_FALSE(copied);
  EXPECT_FALSE(std::filesystem::exists(dir_.Lx("direct")));
  EXPECT_EQ(Read(src).size(), 200008u);  // the source is whole
}

struct SetCase {
  std::string content;
  std::string name, value;
  bool addIfMissing, deleteOnly, mask;
  std::string out;
};

const SetCase kSetCases[] = {
    {"A: 1\r\nB: 2\r\n\r\nbody", "B: ", "3", false, false, false, "A: 1\r\nB: 3\r\n\r\nbody"},
    {"A: 1\r\nB: 2\r\n\r\nbody", "A: ", "3", false, false, false, "A: 3\r\nB: 2\r\n\r\nbody"},
    {"A: 1\r\nb: 2\r\n\t2b\r\nC: 3\r\n\r\nx", "B: ", "9", false, false, false, "A: 1\r\nB: 9\r\nC: 3\r\n\r\nx"},
    {"A: 1\r\nB: 2\r\nB: 3\r\n\r\nx", "B: ", "", false, true, false, "A: 1\r\nB: 3\r\n\r\nx"},  // the first only
    {"A: 1\r\n\r\nx", "B: ", "2", true, false, false, "A: 1\r\nB: 2\r\n\r\nx"},
    {"A: 1\r\n\r\nx", "B: ", "2", false, false, false, "A: 1\r\n\r\nx"},
    {"X-A: 1\r\nY: 2\r\nX-B: 3\r\n\t3\r\n\r\nx", "X-*", "", false, true, true, "Y: 2\r\n\r\nx"},
    {"A: 1\nB: 2\n\nbody", "B: ", "3", false, false, false, "A: 1\nB: 3\r\n\r\nbody"},
    {"A: 1\r\nB: 2", "B: ", "3", false, false, false, "A: 1\r\nB: 3\r\n"},  // the last line cut by the end
    {"A: 1\r\n.\r\n", "B: ", "2", true, false, false, "A: 1\r\nB: 2\r\n.\r\n"},
    {"A: 1\r\n\r\nx", " ", "2", true, true, false, "A: 1\r\n\r\nx"},  // an empty name: nothing
    // The first field of the name is the one set, whatever its case: never
    // a later one the field reader would not find first.
    {"subject: 1\r\nSubject: 2\r\n\r\nx", "Subject: ", "3", false, false, false,
     "Subject: 3\r\nSubject: 2\r\n\r\nx"},
    {"SUBJECT: 1\r\nSubject: 2\r\n\r\nx", "Subject: ", "", false, true, false, "Subject: 2\r\n\r\nx"},
    // A lone LF of the value becomes a fold (CR LF and a tab).
    {"A: 1\r\nB: 2\r\n\r\nx", "B: ", "a\nC: 3", false, false, false, "A: 1\r\nB: a\r\n\tC: 3\r\n\r\nx"},
};

TEST_F(MessageFileTest, SetHeaderTable) {
  int i = 0;
  for (const auto& c : kSetCases) {
    const std::string src = Put("s" + std::to_string(i++) + ".msg", c.content);
    std::string result;
    SetHeaderInMessageFile(src, c.name, c.value, c.addIfMissing, {}, c.deleteOnly, c.mask, result);
    EXPECT_EQ(result, src + ".msg");
    EXPECT_EQ(Read(result), c.out) << i;
    // The same field set in the message held in memory.
    if (!c.deleteOnly && !c.mask) {
      EXPECT_EQ(SetHeaderInMessageText(c.content, c.name, c.value, c.addIfMissing), c.out) << i;
    }
  }
  const std::string src = Put("r.msg", "X-A: 1\r\nY: 2\r\n\r\nx");
  std::string result;
  RemoveHeaderFromMessageFile(src, "Y: ", dir_.Lx("r2"), result, false);
  EXPECT_EQ(Read(result), "X-A: 1\r\n\r\nx");
}

TEST_F(MessageFileTest, MessageCharset) {
  EXPECT_EQ(GetMessageCharset(Put("a", "Content-Type: text/plain; charset=\" UTF-8 \"\r\n\r\n")), "UTF-8");
  EXPECT_EQ(GetMessageCharset(Put("b", "Subject: =?koi8-r?B?8NLJ?=\r\n\r\n")), "koi8-r");
  EXPECT_EQ(GetMessageCharset(Put("c", "Subject: plain\r\n\r\n")), "");
  EXPECT_EQ(GetMessageCharset(Put("d", "Subject: =?x")), "x");  // no second "?": to the end
  EXPECT_EQ(GetMessageCharset(dir_.Lx("missing")), "");
  // The parameter as the field's grammar reads it: "charset=" inside
  // another parameter's quoted value or a comment names nothing.
  EXPECT_EQ(GetMessageCharset(Put("f", "Content-Type: text/plain; x=\" charset=koi8-r\"; charset=utf-8\r\n\r\n")),
            "utf-8");
  EXPECT_EQ(GetMessageCharset(Put("g", "Content-Type: text/plain (x; charset=koi8-r); charset=utf-8\r\n\r\n")),
            "utf-8");
  EXPECT_EQ(GetHeaderFromFile(Put("e", "Subject: a\r\n\tb"), "Subject: "), "a b");  // cut by the end
}

// ---------------------------------------------------------------------------
// Address lists and queries

TEST(MimeEncodingTest, SplitAddressListTable) {
  std::vector<std::string> a, n;
  SplitAddressList("\"Doe, J\" <j@x.test>, k@y.test", &a, &n);
  EXPECT_EQ(a, (std::vector<std::string>{"<j@x.test>", " k@y.test"}));
  EXPECT_EQ(n, (std::vector<std::string>{"\"Doe, J\"", ""}));
  a.clear();
  SplitAddressList(",a;;b,", &a, nullptr);
  EXPECT_EQ(a, (std::vector<std::string>{"", "a", "", "b"}));  // no item after the trailing separator
  n.clear();
  SplitAddressList("", nullptr, &n);
  EXPECT_TRUE(n.empty());
  a.clear();
  SplitAddressList("\"open, never closed <x@y>", &a, nullptr);
  EXPECT_EQ(a, (std::vector<std::string>{"<x@y>"}));
}

TEST(MimeEncodingTest, SplitAddressListMatchesPythonAddresses) {
  const std::string list = "\"Doe, J\" <j@x.test>, k@y.test; Ann <ann@z.test>";
  std::vector<std::string> a;
  SplitAddressList(list, &a, nullptr);
  // getaddresses splits at "," only; the ";" is tabled apart below.
  const auto py = PythonEach("lambda b: '\\n'.join(x[1] for x in U.getaddresses([b.decode().replace(';', ',')]))",
                             {list});
  std::string mine;
  for (const auto& item : a) mine += (mine.empty() ? "" : "\n") + ExtractEmailAddress(item, true, true);
  EXPECT_EQ(mine, py[0]);
  const auto parsed = PythonEach("lambda b: U.parseaddr(b.decode())[1]",
                                 {"Name <a@b.test>", "a@b.test (comment)", "\"x>y\" <a@b.test>"});
  EXPECT_EQ(ExtractEmailAddress("Name <a@b.test>", true), parsed[0]);
  EXPECT_EQ(ExtractEmailAddress("a@b.test (comment)", true, true), parsed[1]);
  EXPECT_EQ(ExtractEmailAddress("\"x>y\" <a@b.test>", true), parsed[2]);
}

// The address lists of RFC 5322, Appendix A.1.2 and A.1.3, against
// getaddresses. Items split at "," and ";" outside quotes, so a group's
// name and ":" stay in front of its first member, whose address still comes
// out. Known difference: comments inside the angle brackets stay.
TEST(MimeEncodingTest, StandardAddressListsAgainstPython) {
  struct Case {
    std::string list;
    std::string pythonDiffers;  // our result where Python's differs
  };
  const Case cases[] = {
      {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>", ""},
      {"<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>", ""},
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;", ""},
      {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "pete(his account)@silly.test(his host)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> items;
    SplitAddressList(c.list, &items, nullptr);
    std::string mine;
    for (const auto& item : items)
      if (!item.empty()) mine += (mine.empty() ? "" : "\n") + ExtractEmailAddress(item, true, true);
    const auto py = PythonEach("lambda b: '\\n'.join(x[1] for x in U.getaddresses([b.decode()]) if x[1])", {c.list});
    if (c.pythonDiffers.empty()) {
      EXPECT_EQ(mine, py[0]) << c.list;
    } else {
      EXPECT_EQ(mine, c.pythonDiffers);
      EXPECT_NE(mine, py[0]) << c.list;
    }
  }
}

TEST(MimeEncodingTest, StripParenCommentsTable) {
  EXPECT_EQ(StripParenComments("a(x)b(y)c", false), "abc");
  EXPECT_EQ(StripParenComments("a((x)b)c", false), "ab)c");  // the first ")" closes
  EXPECT_EQ(StripParenComments("a)b(c)", false), "a)b(c)");   // a ")" before the "(" stops
  EXPECT_EQ(StripParenComments("a(bc", false), "ac");         // unmatched: "(" and one more go
  EXPECT_EQ(StripParenComments("a(", false), "a");
  EXPECT_EQ(StripParenComments("x (c) @ y", true), "x@y");
  // Linear on hostile input.
  EXPECT_EQ(StripParenComments(std::string(1 << 20, '('), false), "");
  std::string groups;
  for (int i = 0; i < 1 << 18; ++i) groups += "a(b)";
  EXPECT_EQ(StripParenComments(groups, false), std::string(1 << 18, 'a'));
}

TEST(MimeEncodingTest, EncodeAddressListHeaderTable) {
  EXPECT_EQ(EncodeAddressListHeader("A <a@x>, b@y"), "A <a@x>, b@y");  // no 8-bit byte: unchanged
  EXPECT_EQ(EncodeAddressListHeader("J\xC3\xB6rg <j@x>, b@y"), "=?utf-8?B?SsO2cmc=?= <j@x>; b@y");
  EXPECT_EQ(EncodeAddressListHeader("A <\xC3\xB6@x>"), "A <\xC3\xB6@x>");  // only names are encoded
  const auto py = PythonEach("lambda b: str(make_header(decode_header(b.decode())))", {"=?utf-8?B?SsO2cmc=?="});
  EXPECT_EQ(py[0], "J\xC3\xB6rg");
}

TEST(MimeEncodingTest, QueryParameters) {
  EXPECT_EQ(GetQueryParameter("c", "a=b&c=d+e%21"), "d e!");
  EXPECT_EQ(GetQueryParameter("name", "xname=1&name=2"), "1");  // matched inside "xname="
  EXPECT_EQ(GetQueryParameter("z", "a=b"), "");
  EXPECT_EQ(GetQueryParameter("a", "a="), "");
  EXPECT_EQ(GetQueryParameter("a", "a=%"), "%");
  const auto py = PythonEach("lambda b: P.parse_qs(b.decode())['c'][0]", {"a=b&c=d+e%21"});
  EXPECT_EQ(GetQueryParameter("c", "a=b&c=d+e%21"), py[0]);
}

TEST(MimeEncodingTest, UrlCodingMatchesPython) {
  const std::vector<std::string> inputs = {"a b/c", "x%2By+z", "%25", "%zz", "caf%C3%A9"};
  const auto unq = PythonEach("lambda b: P.unquote_plus(b.decode())", inputs);
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(UrlDecodeText(inputs[i], false), unq[i]) << inputs[i];
  const auto q = PythonEach("lambda b: P.quote(b, safe='/')", {"a b/c", "caf\xC3\xA9?&="});
  EXPECT_EQ(UrlEncodeText("a b/c"), q[0]);
  EXPECT_EQ(UrlEncodeText("caf\xC3\xA9?&="), q[1]);
  // Known differences: "~" is encoded here, and "%4" at the end decodes.
  EXPECT_EQ(PythonEach("lambda b: P.quote(b)", {"~"})[0], "~");
  EXPECT_EQ(UrlEncodeText("~"), "%7E");
  EXPECT_EQ(PythonEach("lambda b: P.unquote(b.decode())", {"%4"})[0], "%4");
  EXPECT_EQ(UrlDecodeText("%4", false), "\x04");
}

}  // namespace
