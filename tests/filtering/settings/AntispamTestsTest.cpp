// The fixed tests of the antispam check: text normalisation, item search and
// edit distance (against a Python reference), the HTML and body tests on
// messages built by Python's email package, and the sender tests against a
// dnsmasq and loopback listeners started here.
#include "filtering/settings/AntispamTests.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "foundation/DNSBudget.h"
#include "foundation/DNSQueryUnit.h"
#include "platform/Udp.h"
#include "support/Dnsmasq.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace antispam_tests_test {

using L = TSMTPConnectionLayout;
using testsupport::kPython;
using testsupport::TempDir;

struct TContextImage {
  std::array<uint8_t, kSMTPConnectionSize> bytes{};
  platform::RecordSpan Rec() { return platform::RecordSpan(bytes); }
  int32_t Score() { return L::kSpamScore.Get(Rec()); }
  uint32_t Details() { return L::kTestDetails.Get(Rec()); }
};

// ---- Text helpers ----------------------------------------------------------

TEST(NormalizeSpamText, StrictAndLooseForms) {
  struct Case {
    const char* in;
    bool strict;
    const char* out;
  } cases[] = {
      {"  Hello\r\n\tWORLD  ", false, "hello world"},
      {"a  b\t\t c\r\nd", false, "a b c d"},  // runs of blanks become one, CR goes
      {"Price: 100 $ <b>NOW</b>", false, "price: 100 $ <b>now</b>"},
      // Strict: letters and 8-bit bytes only, one-letter words dropped.
      {"Price: 100 $ <b>NOW</b>", true, "price bnowb"},
      {"a b c", true, ""},
      {"I am a Test, x y ok", true, "am test ok"},
      {"x", true, ""},
      {"ab", true, "ab"},
      {"caf\xC3\xA9 au lait!", true, "caf\xC3\xA9 au lait"},
      {"one\r\ntwo\tthree  four", true, "one two three four"},
      {"", true, ""},
      {"   ", false, ""},
      // Digits and punctuation vanish without leaving a blank.
      {"win1000dollars", true, "windollars"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    NormalizeSpamText(s, c.strict);
    EXPECT_EQ(s, c.out) << '"' << c.in << "\" strict=" << c.strict;
  }
}

// Many one-letter words in a long text: each goes with its blank, the
// longer words stay in their order.
TEST(NormalizeSpamText, ManyOneLetterWords) {
  std::string in, out;
  for (int i = 0; i < 5000; ++i) {
    in += "a bc d ";
    out += out.empty() ? "bc" : " bc";
  }
  NormalizeSpamText(in, true);
  EXPECT_EQ(in, out);
  std::string pairs;
  for (int i = 0; i < 5000; ++i) pairs += "x y ";
  NormalizeSpamText(pairs, true);
  EXPECT_EQ(pairs, "");
}

// The loose form against a byte-at-a-time reading of its rule, over random
// texts rich in blanks, line ends and CRs (runs across every block edge).
TEST(NormalizeSpamText, LooseFormMatchesItsRuleOnRandomTexts) {
  const auto reference = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
    size_t end = s.size(), start = 0;
    while (end > 0 && static_cast<unsigned char>(s[end - 1]) <= 32) --end;
    while (start < end && static_cast<unsigned char>(s[start]) <= 32) ++start;
    std::string out;
    for (const char ch : s.substr(start, end - start)) {
      if (ch == '\r') continue;
      const char c = (ch == '\n' || ch == '\t') ? ' ' : ch;
      if (c == ' ' && !out.empty() && out.back() == ' ') continue;
      out += c;
    }
    return out;
  };
  const char alphabet[] = {'a', 'B', 'c', 'x', ' ', ' ', '\r', '\n', '\t', '.', '\xE9', '\0'};
  std::mt19937 rng(2026);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 80, ' ');
    // Long plain runs now and then, so whole blocks are taken too.
    const bool runs = round % 2 == 0;
    for (char& ch : text) ch = runs && rng() % 4 ? 'w' : alphabet[rng() % sizeof(alphabet)];
    std::string loose = text;
    NormalizeSpamText(loose, false);
    ASSERT_EQ(loose, reference(text)) << testing::PrintToString(text);
  }
}

TEST(AnyItemInText, SubstringsCaseSensitive) {
  struct Case {
    std::vector<std::string> items;
    const char* text;
    bool found;
  } cases[] = {
      {{}, "anything", false},
      {{"prize"}, "you won prizes", true},  // inside a longer word
      {{"Prize"}, "you won prizes", false},
      {{"zzz", "won"}, "you won", true},
      {{"zzz"}, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AnyItemInText(c.items, c.text), c.found) << c.text;
}

TEST(LevenshteinDistance, KnownPairs) {
  struct Case {
    std::string a, b;
    int32_t distance;
  } cases[] = {
      {"flaw", "lawn", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"kitten", "sitting", 3},
      {"same", "same", 0},
      {std::string("ab\0zzzz", 7), "ab", 0},  // texts end at their first zero byte
      {std::string("\0x", 2), "abc", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeLevenshteinDistance(c.a, c.b), c.distance) << c.a << "/" << c.b;
  // A table too large to make gives 0, not a crash.
  const std::string big(TLDObject::kMaxCells / 4, 'a');
  EXPECT_EQ(ComputeLevenshteinDistance(big, "bbbb"), 0);
}

TEST(LevenshteinDistance, AgreesWithPythonOnRandomStrings) {
  const char script[] = R"PY(
import random
r = random.Random(7)
def lev(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]
for _ in range(300):
    a = "".join(r.choice("abcd") for _ in range(r.randint(0, 40)))
    b = "".join(r.choice("abcd") for _ in range(r.randint(0, 40)))
    print(a or "-", b or "-", lev(a, b))
)PY";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({kPython, "-c", script}, out), 0) << out;
  std::istringstream in(out);
  int rows = 0;
  for (std::string a, b; in >> a >> b;) {
    int32_t expected = 0;
    in >> expected;
    if (a == "-") a.clear();
    if (b == "-") b.clear();
    EXPECT_EQ(ComputeLevenshteinDistance(a, b), expected) << a << " " << b;
    ++rows;
  }
  EXPECT_EQ(rows, 300);
}

TEST(AddSpamPoints, HundredthsTruncatedAndBounded) {
  struct Case {
    int32_t start;
    double points;
    int32_t score;
  } cases[] = {
      {0, 1.5, 150},
      {100, -2.0, -100},
      {0, 0.019, 1},        // truncated toward zero
      {0, -0.019, -1},
      {0, 1.15, 114},       // 1.15 x 100 is just below 115 in binary
      {0, 1e300, INT32_MAX},
      {INT32_MAX - 10, 1.0, INT32_MAX},
      {INT32_MIN + 10, -1.0, INT32_MIN},
      {42, std::nan(""), 42},
      {42, INFINITY, 42},
  };
  for (const Case& c : cases) {
    TContextImage ctx;
    L::kSpamScore.Set(ctx.Rec(), c.start);
    AddSpamPoints(ctx.bytes.data(), c.points);
    EXPECT_EQ(ctx.Score(), c.score) << c.start << " + " << c.points;
  }
}

// ---- HTML and body tests -------------------------------------------------------

// Message fixtures built with Python's email package, one file each.
const char kFixtureScript[] = R"PY(
import sys, os
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
from email.header import Header
from email import policy

out = sys.argv[1]
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + b"\0" * 40

def save(name, msg, received=2):
    for i in range(received):
        msg["Received"] = "from relay%d.example by mx.example; Tue, 1 Dec 2026 10:00:0%d +0000" % (i, i)
    data = msg.as_bytes(policy=policy.SMTP)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

def base(subject="Meeting notes"):
    m = EmailMessage()
    m["From"] = "alice@example.com"
    m["To"] = "bob@example.org"
    if subject is not None:
        m["Subject"] = subject
    return m

TEXT = ("Dear colleague, thank you for the meeting yesterday afternoon. "
        "Here are the notes about the budget review and the new schedule for the team. "
        "Please send your comments before Friday so that we can finish the plan.")
HTML = "<html><head><title>Notes</title></head><body><p>" + TEXT + "</p></body></html>"

def alternative(plain, html, subject="Meeting notes"):
    m = base(subject)
    m.set_content(plain)
    m.add_alternative(html, subtype="html")
    return m

def html_only(html, subject="Meeting notes"):
    m = base(subject)
    m.set_content(html, subtype="html")
    return m

def plain(text, subject="Meeting notes"):
    m = base(subject)
    m.set_content(text)
    return m

save("html-only.eml", html_only(HTML))
save("alt-equal.eml", alternative(TEXT, HTML))
# Twenty percent shorter plain text.
save("alt-short.eml", alternative(TEXT[: len(TEXT) * 8 // 10], HTML))
# Lengths within 15 %, prefixes differing by a couple of letters.
save("alt-near.eml", alternative(TEXT.replace("budget", "budgat").replace("team", "tiam"), HTML))
# Lengths within 15 %, prefixes differing in most letters.
save("alt-far.eml", alternative(" ".join(w[::-1] for w in TEXT.split()), HTML))
# Equal first 256 characters, but the plain text half again as long.
LONG = TEXT + " " + TEXT
save("alt-long-tail.eml", alternative(LONG + " " + TEXT, "<html><body>" + LONG + "</body></html>"))
save("img-unquoted.eml", html_only("<HTML><BODY>Look<IMG SRC=http://pics.example/a.png></BODY></HTML>"))
save("img-quoted-https.eml", html_only('<html><body>Look <img src="https://pics.example/a.png"></body></html>'))
save("img-no-blank.eml", html_only('<html><body>Look <img alt="x"src=http://pics.example/a.png></body></html>'))
save("img-cid.eml", html_only('<html><body>Look <img src="cid:part1"></body></html>'))
save("no-text.eml", html_only('<html><body><img src="cid:part1"><br></body></html>'))
save("script.eml", html_only("<html><body><SCRIPT>alert(1)</SCRIPT>Hello there</body></html>"))
save("casino-html.eml", html_only("<html><body>Visit our Casino tonight</body></html>"))
save("casino-plain.eml", plain("Visit our casino tonight"))
save("blank-subject.eml", plain("", subject="   "))
save("blank-subject-words.eml", plain(TEXT, subject="   "))
save("one-received.eml", plain(TEXT), received=1)
m = plain(TEXT)
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png")
save("image-attachment.eml", m)
# An image as the whole message, inside an embedded message, and as a part
# of a text message that names a boundary.
img = base()
img.set_content(PNG, maintype="image", subtype="png")
save("image-top.eml", img)
outer = base()
outer.set_content(img)
save("image-embedded.eml", outer)
raw = ("From: a@example.com\r\nSubject: s\r\nContent-Type: text/plain; boundary=\"b1\"\r\n\r\n"
       "preamble\r\n--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "iVBORw0KGgo=\r\n--b1--\r\n").encode("ascii")
open(os.path.join(out, "image-under-text-boundary.eml"), "wb").write(raw)
save("keyword-plain.eml", plain("Claim your prizes today"))
save("keyword-digits.eml", alternative("Code x9 applies", "<html><body>Code applies</body></html>"))
m = plain(TEXT, subject=None)
m["Subject"] = Header("Gro\u00dfer GEWINN f\u00fcr Sie", "utf-8").encode()
save("keyword-subject.eml", m)
raw = ("From: a@example.com\r\nTo: b@example.org\r\nSubject: hi\r\nReceived: x\r\nReceived: y\r\n"
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Gr\xfc\xdfe und bonus f\xfcr Sie\r\n").encode("latin-1")
open(os.path.join(out, "eight-bit.eml"), "wb").write(raw)
open(os.path.join(out, "garbage.eml"), "wb").write(b"\x00\xff--\r\n\r\n--x\r\nContent-Type: text/html; boundary=\r\n" * 50)
print("ok")
)PY";

class SpamHTMLTests : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("antispam-tests");
    std::string out;
    status_ = testsupport::RunProgram({kPython, "-c", kFixtureScript, dir_->path()}, out);
    output_ = out;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { ASSERT_EQ(status_, 0) << output_; }

  // Settings with every test off and each score worth its detail bit in
  // hundredths, so the score shows which tests hit.
  static TSpamHTMLTestSettings AllOff() {
    TSpamHTMLTestSettings s;
    s.SpamHTMLEqual = s.SpamHTMLExternalURL = s.SpamHTMLNoText = s.SpamHTMLEmbeddedImage = s.SpamBlankMail =
        s.SpamReceivedHeader = s.SpamHTMLScript = s.SpamBList = false;
    s.SpamHTMLEqualScore = 0.01;
    s.SpamHTMLExternalURLScore = 0.02;
    s.SpamHTMLNoTextScore = 0.04;
    s.SpamHTMLEmbeddedImageScore = 0.08;
    s.SpamBlankMailScore = 0.16;
    s.SpamReceivedHeaderScore = 0.32;
    s.SpamHTMLScriptScore = 0.64;
    s.SpamHTMLOtherFiltersScore = 1.28;
    s.BlockKeywordScore = 2.56;
    return s;
  }

  struct Run {
    bool hit;
    uint32_t details;
    int32_t score;
  };
  static Run Check(const std::string& file, const TSpamHTMLTestSettings& s, int html, int plain, bool words) {
    TContextImage ctx;
    L::kMessageFile.Set(ctx.Rec(), testsupport::MessageFile(dir_->Lx(file)));
    L::kSpamScore.Set(ctx.Rec(), 1000);  // points add to what is there
    L::kTestDetails.Set(ctx.Rec(), 0x10000u);
    const bool hit = RunHTMLSpamChecks(ctx.bytes.data(), s, html, plain, words);
    return {hit, ctx.Details() & ~0x10000u, ctx.Score() - 1000};
  }

  static std::unique_ptr<TempDir> dir_;
  static int status_;
  static std::string output_;
};
std::unique_ptr<TempDir> SpamHTMLTests::dir_;
int SpamHTMLTests::status_ = -1;
std::string SpamHTMLTests::output_;

using Tweak = std::function<void(TSpamHTMLTestSettings&)>;

struct HTMLCase {
  const char* what;
  const char* file;
  Tweak tweak;
  int html, plain;
  bool words;
  uint32_t details;  // each test's score is its bit in hundredths
};

void RunHTMLCases(const std::vector<HTMLCase>& cases,
                  const std::function<std::pair<bool, std::pair<uint32_t, int32_t>>(const HTMLCase&)>& run) {
  for (const HTMLCase& c : cases) {
    const auto [hit, got] = run(c);
    EXPECT_EQ(got.first, c.details) << c.what;
    EXPECT_EQ(got.second, int32_t(c.details)) << c.what;
    EXPECT_EQ(hit, c.details != 0) << c.what;
  }
}

TEST_F(SpamHTMLTests, EachTestAlone) {
  const Tweak equal = [](TSpamHTMLTestSettings& s) { s.SpamHTMLEqual = true; };
  const Tweak external = [](TSpamHTMLTestSettings& s) { s.SpamHTMLExternalURL = true; };
  const Tweak noText = [](TSpamHTMLTestSettings& s) { s.SpamHTMLNoText = true; };
  const Tweak script = [](TSpamHTMLTestSettings& s) { s.SpamHTMLScript = true; };
  const Tweak blank = [](TSpamHTMLTestSettings& s) { s.SpamBlankMail = true; };
  const Tweak received = [](TSpamHTMLTestSettings& s) { s.SpamReceivedHeader = true; };
  const Tweak image = [](TSpamHTMLTestSettings& s) { s.SpamHTMLEmbeddedImage = true; };
  const Tweak others = [](TSpamHTMLTestSettings& s) { s.SpamHTMLOtherFilters = " poker ; ;casino"; };
  const Tweak keywords = [](TSpamHTMLTestSettings& s) {
    s.SpamBList = true;
    s.BlockKeywords = "zzz;prize;gewinn f\xC3\xBCr;bonus";
  };
  const std::vector<HTMLCase> cases = {
      // HTML only scores once, without the comparison.
      {"html only", "html-only.eml", equal, 1, 0, false, 0x1},
      {"plain equal to the stripped HTML", "alt-equal.eml", equal, 1, 1, true, 0},
      {"plain 20 % shorter", "alt-short.eml", equal, 1, 1, true, 0x1},
      {"lengths near, few edits", "alt-near.eml", equal, 1, 1, true, 0},
      {"lengths near, many edits", "alt-far.eml", equal, 1, 1, true, 0x1},
      {"same prefix, lengths far apart", "alt-long-tail.eml", equal, 1, 1, true, 0x1},
      // Part counts that differ skip the comparison.
      {"counts differ", "alt-short.eml", equal, 2, 1, true, 0},
      {"no HTML part", "alt-short.eml", equal, 0, 1, true, 0},
      // External images: the HTML text is lower-cased first.
      {"unquoted upper-case src", "img-unquoted.eml", external, 1, 0, true, 0x2},
      {"quoted https src", "img-quoted-https.eml", external, 1, 0, true, 0x2},
      {"src without the blank", "img-no-blank.eml", external, 1, 0, true, 0},
      {"cid src", "img-cid.eml", external, 1, 0, true, 0},
      {"external, HTML not counted", "img-unquoted.eml", external, 0, 0, true, 0},
      {"HTML without text", "no-text.eml", noText, 1, 0, true, 0x4},
      {"HTML with text", "img-cid.eml", noText, 1, 0, true, 0},
      {"upper-case script", "script.eml", script, 1, 0, true, 0x40},
      {"no script", "html-only.eml", script, 1, 0, true, 0},
      // The blank test only without body words.
      {"blank subject, no words", "blank-subject.eml", blank, 0, 1, false, 0x10},
      {"blank subject, words", "blank-subject-words.eml", blank, 0, 1, true, 0},
      {"subject, no words", "casino-plain.eml", blank, 0, 1, false, 0},
      {"one Received", "one-received.eml", received, 0, 1, true, 0x20},
      {"two Received", "casino-plain.eml", received, 0, 1, true, 0},
      // Named image parts count.
      {"image attachment", "image-attachment.eml", image, 0, 1, true, 0x8},
      {"no image", "casino-plain.eml", image, 0, 1, true, 0},
      {"image as the whole message", "image-top.eml", image, 0, 0, true, 0x8},
      {"image in an embedded message", "image-embedded.eml", image, 0, 0, true, 0x8},
      // A boundary on a text type makes no parts: readers see no image.
      {"no image under a text type with a boundary", "image-under-text-boundary.eml", image, 0, 1, true, 0},
      {"no image in HTML", "html-only.eml", image, 1, 0, true, 0},
      // Other filters are searched in the lower-cased HTML only.
      {"other filter in HTML", "casino-html.eml", others, 1, 0, true, 0x80},
      {"other filter, no HTML part", "casino-plain.eml", others, 0, 1, true, 0},
      {"other filter absent", "html-only.eml", others, 1, 0, true, 0},
      // Block keywords: HTML, raw plain text, decoded Subject; substrings.
      {"keyword in a longer word", "keyword-plain.eml", keywords, 0, 1, true, 0x100},
      {"keyword in the decoded Subject", "keyword-subject.eml", keywords, 0, 1, true, 0x100},
      {"keyword in HTML", "casino-html.eml",
       [](TSpamHTMLTestSettings& s) {
         s.SpamBList = true;
         s.BlockKeywords = "casino";
       },
       1, 0, true, 0x100},
      {"keyword in 8-bit text without charset", "eight-bit.eml", keywords, 0, 1, true, 0x100},
      {"no keyword", "html-only.eml", keywords, 1, 0, true, 0},
      {"keywords without SpamBList", "keyword-plain.eml",
       [](TSpamHTMLTestSettings& s) { s.BlockKeywords = "prize"; }, 0, 1, true, 0},
      // The comparison prepares P strictly normalised; the keyword search
      // then reuses it, so a keyword with a digit is not found there.
      {"keyword with digit, raw plain", "keyword-digits.eml",
       [](TSpamHTMLTestSettings& s) {
         s.SpamBList = true;
         s.BlockKeywords = "x9";
       },
       0, 1, true, 0x100},
      {"keyword with digit after the comparison", "keyword-digits.eml",
       [](TSpamHTMLTestSettings& s) {
         s.SpamBList = true;
         s.BlockKeywords = "x9 ";
         s.SpamHTMLEqual = true;
       },
       1, 1, true, 0},
  };
  RunHTMLCases(cases, [](const HTMLCase& c) {
    TSpamHTMLTestSettings s = AllOff();
    c.tweak(s);
    const Run r = Check(c.file, s, c.html, c.plain, c.words);
    return std::make_pair(r.hit, std::make_pair(r.details, r.score));
  });
}

TEST_F(SpamHTMLTests, DefaultsTogetherAndAllOff) {
  // Every test on at its default points: an HTML-only message with an
  // external image, a script and one Received header.
  TSpamHTMLTestSettings s;
  s.SpamHTMLOtherFilters = "alert";
  TContextImage ctx;
  L::kMessageFile.Set(ctx.Rec(), testsupport::MessageFile(dir_->Lx("script.eml")));
  EXPECT_TRUE(RunHTMLSpamChecks(ctx.bytes.data(), s, 1, 0, true));
  EXPECT_EQ(ctx.Details(), 0x1u | 0x40 | 0x80);
  EXPECT_EQ(ctx.Score(), 150 + 150 + 150);
  // Everything off: nothing is read and nothing scores, even for a file
  // that would score every test.
  const Run off = Check("no-text.eml", AllOff(), 1, 0, false);
  EXPECT_FALSE(off.hit);
  EXPECT_EQ(off.details, 0u);
  EXPECT_EQ(off.score, 0);
  EXPECT_FALSE(RunHTMLSpamChecks(nullptr, s, 1, 0, false));
}

TEST_F(SpamHTMLTests, UnreadableOrBrokenFilesGiveNeutralTexts) {
  TSpamHTMLTestSettings s = AllOff();
  s.SpamHTMLEqual = s.SpamHTMLExternalURL = s.SpamHTMLNoText = s.SpamHTMLScript = s.SpamBlankMail =
      s.SpamReceivedHeader = s.SpamHTMLEmbeddedImage = true;
  s.SpamBList = true;
  s.BlockKeywords = "casino";
  // A missing file: empty texts, so the blank test sees an empty Subject and
  // no Received header is counted; the HTML text is empty and has no text.
  const Run missing = Check("missing.eml", s, 1, 1, false);
  EXPECT_EQ(missing.details, 0x10u | 0x20 | 0x4);
  EXPECT_EQ(missing.score, 0x10 + 0x20 + 0x4);
  // Garbage bytes: whatever the walk finds, no crash and a bounded score.
  const Run garbage = Check("garbage.eml", s, 3, 3, false);
  EXPECT_EQ(garbage.details & ~0x1FFu, 0u);
  EXPECT_EQ(garbage.score, int32_t(garbage.details));
}

TEST_F(SpamHTMLTests, ThreadsEachOnTheirOwnContext) {
  // Calls share nothing: every thread's context ends with its own results.
  TSpamHTMLTestSettings s = AllOff();
  s.SpamHTMLEqual = s.SpamHTMLExternalURL = s.SpamHTMLScript = true;
  const char* files[] = {"alt-short.eml", "img-unquoted.eml", "script.eml", "alt-equal.eml"};
  const uint32_t expected[] = {0x1, 0x1 | 0x2, 0x1 | 0x40, 0};
  std::vector<std::thread> threads;
  std::array<int, 4> wrong{};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int plain = t == 0 || t == 3 ? 1 : 0;
        const Run r = Check(files[t], s, 1, plain, true);
        if (r.details != expected[t] || r.score != int32_t(expected[t])) ++wrong[size_t(t)];
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, (std::array<int, 4>{}));
}

// ---- Sender tests ---------------------------------------------------------------

// Puts the probe port back whatever a test did.
struct ProbePortGuard {
  explicit ProbePortGuard(int port) { SetSenderProbePortForTest(port); }
  ~ProbePortGuard() { SetSenderProbePortForTest(0); }
};

// Starts a non-blocking connect to 127.0.0.1:port, for filling a backlog.
int StartConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A listener whose backlog is full: new connections never complete.
struct FullListener {
  testsupport::Listener listener;
  std::vector<int> fillers;
  FullListener() {
    for (int i = 0; i < 12; ++i) fillers.push_back(StartConnect(listener.port));
  }
  ~FullListener() {
    for (int fd : fillers) close(fd);
  }
};

TEST(SpamSenderProbe, PeersAndTimeOut) {
  EXPECT_EQ(GetSenderProbePort(), 25);
  EXPECT_TRUE(TestSenderSMTPConnect("", 200));  // no host: passes
  {
    testsupport::Listener accepting;  // connections complete in the backlog
    ProbePortGuard port(accepting.port);
    EXPECT_TRUE(TestSenderSMTPConnect("127.0.0.1", 200));
  }
  {
    ProbePortGuard port(testsupport::FreePort());
    EXPECT_FALSE(TestSenderSMTPConnect("127.0.0.1", 200));  // refused
  }
  {
    FullListener full;
    ProbePortGuard port(full.listener.port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TestSenderSMTPConnect("127.0.0.1", 200));
    // The wait is the time-out, not the socket's default minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  // A connect that cannot start (an address that does not parse, a name
  // that does not resolve) passes.
  EXPECT_TRUE(TestSenderSMTPConnect("999.1.1.1", 200));
  SetSenderProbePortForTest(-5);
  EXPECT_EQ(GetSenderProbePort(), 25);
}

class SpamSenderTests : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>("antispam-sender");
    dns_ = std::make_unique<dnstest::Dnsmasq>(dir_->path());
  }
  static void TearDownTestSuite() {
    SetDNSResolverConfig("", 3, false, 1);
    dns_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(dns_->ok()) << dns_->error();
    SetDNSResolverConfig(dns_->address(), 2, false, 1);
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<dnstest::Dnsmasq> dns_;
};
std::unique_ptr<TempDir> SpamSenderTests::dir_;
std::unique_ptr<dnstest::Dnsmasq> SpamSenderTests::dns_;

TEST_F(SpamSenderTests, EachTestWithItsPoints) {
  testsupport::Listener accepting;
  const int closed = testsupport::FreePort();
  struct Case {
    const char* what;
    const char* sender;
    const char* helo;
    const char* peer;
    bool domain, heloIP, remote;
    int probePort;  // 0: the accepting listener
    int32_t score;  // domain 0.01, HELO 0.02, remote 0.04
  } cases[] = {
      {"domain with MX", "someone@mail.dns.test", "", "", true, false, false, 0, 0},
      {"missing domain", "someone@nope.dns.test", "", "", true, false, false, 0, 1},
      {"missing domain, test off", "someone@nope.dns.test", "", "", false, false, false, 0, 0},
      {"sender without domain", "postmaster", "", "", true, false, false, 0, 0},
      {"HELO resolving to the peer", "", "host.dns.test", "192.0.2.11", false, true, false, 0, 0},
      {"HELO resolving elsewhere", "", "host.dns.test", "192.0.2.99", false, true, false, 0, 2},
      {"HELO without A", "", "mail.dns.test", "192.0.2.11", false, true, false, 0, 2},
      {"HELO unknown", "", "nope.dns.test", "192.0.2.11", false, true, false, 0, 2},
      {"HELO address literal", "", "[192.0.2.11]", "192.0.2.11", false, true, false, 0, 2},
      {"no HELO", "", "", "192.0.2.11", false, true, false, 0, 0},
      {"peer accepts", "", "", "127.0.0.1", false, false, true, 0, 0},
      {"peer refuses", "", "", "127.0.0.1", false, false, true, closed, 4},
      {"no peer address", "", "", "", false, false, true, closed, 0},
      {"all three", "x@nope.dns.test", "nope.dns.test", "127.0.0.1", true, true, true, closed, 1 + 2 + 4},
  };
  for (const Case& c : cases) {
    TContextImage ctx;
    L::kSender.Set(ctx.Rec(), c.sender);
    L::kRelayHost.Set(ctx.Rec(), c.helo);
    L::kPeerAddress.Set(ctx.Rec(), c.peer);
    L::kSpamScore.Set(ctx.Rec(), 500);
    TSpamSenderTestSettings s;
    s.SpamNoSenderDomain = c.domain;
    s.SpamHELOIP = c.heloIP;
    s.SpamRemoteSMTP = c.remote;
    s.SpamNoSenderDomainScore = 0.01;
    s.SpamHELOIPScore = 0.02;
    s.SpamRemoteSMTPScore = 0.04;
    s.SpamRemoteSMTPConnectTimeout = 200;
    ProbePortGuard port(c.probePort ? c.probePort : accepting.port);
    uint16_t reasons = 0x0004;
    RunSenderChecks(ctx.bytes.data(), s, reasons);
    EXPECT_EQ(ctx.Score() - 500, c.score) << c.what;
    EXPECT_EQ(reasons, c.score ? 0x1004 : 0x0004) << c.what;
    EXPECT_EQ(ctx.Details(), 0u) << c.what;  // the sender tests set no detail bit
  }
}

TEST_F(SpamSenderTests, SilentDNSMeansTheDomainExists) {
  platform::UdpSocket silent;  // bound, never answers
  ASSERT_EQ(silent.Bind("127.0.0.1", 0), 0);
  SetDNSResolverConfig("127.0.0.1:" + std::to_string(silent.LocalPort()), 2, false, 1);
  SetDNSReplyWaitScaleForTest(100);  // 2 s time-outs wait 0.2 s
  TContextImage ctx;
  L::kSender.Set(ctx.Rec(), "someone@nope.dns.test");
  L::kRelayHost.Set(ctx.Rec(), "host.dns.test");
  L::kPeerAddress.Set(ctx.Rec(), "192.0.2.11");
  TSpamSenderTestSettings s;
  s.SpamNoSenderDomain = s.SpamHELOIP = true;
  uint16_t reasons = 0;
  RunSenderChecks(ctx.bytes.data(), s, reasons);
  SetDNSReplyWaitScaleForTest(0);
  // No answer: the domain counts as existing; the HELO name gets no address
  // and so differs from the peer.
  EXPECT_EQ(ctx.Score(), 150);
  EXPECT_EQ(reasons, 0x1000);
}

// Past the message's DNS bound the sender tests ask nothing and score
// nothing: a HELO name that could not be looked up is unknown, never a
// name without an address, and the missing domain is not scored either.
TEST_F(SpamSenderTests, PastTheMessagesDnsBoundNothingScores) {
  TMessageDnsScope message(true);
  for (int32_t i = 0; i < kMessageDnsQueries; ++i) {
    TDnsBudget spent("an earlier check", 1, kDnsCheckMillis);
    ASSERT_TRUE(spent.Take());
    spent.EndQuestion();
  }
  const size_t before = dns_->Queries().size();
  TContextImage ctx;
  L::kSender.Set(ctx.Rec(), "someone@nope.dns.test");
  L::kRelayHost.Set(ctx.Rec(), "nope.dns.test");
  L::kPeerAddress.Set(ctx.Rec(), "192.0.2.11");
  TSpamSenderTestSettings s;
  s.SpamNoSenderDomain = s.SpamHELOIP = true;
  uint16_t reasons = 0;
  RunSenderChecks(ctx.bytes.data(), s, reasons);
  EXPECT_EQ(ctx.Score(), 0);
  EXPECT_EQ(reasons, 0);
  EXPECT_EQ(DnsBoundRefusals(), 2);  // both tests are unknown
  EXPECT_EQ(dns_->Queries().size(), before);
}

}  // namespace antispam_tests_test
