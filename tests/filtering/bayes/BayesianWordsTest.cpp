// The words of a message: the tokenizer over a table of texts, and the
// learning scan over messages written by Python's email package (multipart,
// encoded words split across lines, HTML, an attached message, gb2312, 8-bit
// text with and without a charset, the line and word stops, broken MIME).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filtering/bayes/BayesianWords.h"
#include "filtering/settings/AntispamSettings.h"
#include "support/TestSupport.h"

namespace bayesian_words_test {

using Words = std::vector<std::string>;

void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }

Words WordsOf(std::string_view text, bool skipped = false) {
  TWordList list;
  list.skippedCharset = skipped;
  const int added = list.AddTextWords(text);
  EXPECT_EQ(size_t(added), list.words.size()) << text;
  return list.words;
}

class WordTokenizer : public ::testing::Test {
protected:
  void SetUp() override { ResetAntispamSettings(); }
  void TearDown() override { ResetAntispamSettings(); }
};

TEST_F(WordTokenizer, TextsGiveTheirWords) {
  const std::string a31(31, 'a');
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"Hello, world! x-ray 123 4.5 ab abc", {"Hello", "world", "x-ray", "abc"}},
      {"...re...", {}},                                     // "re" after the dots go
      {"fw: Re: the meeting", {"the", "meeting"}},          // default stop words are too short anyway
      {std::string(40, 'q') + " end", {std::string(32, 'q'), "end"}},
      {"mail joe@example.com now", {"mail", "joe@example.com", "now"}},
      {"C:\\temp", {"\\temp"}},                             // ":" separates, "\" is a word character
      {"$100.00 cash$ 1,234 -abc- --x-- a-b", {"$100.00", "cash$", "abc", "a-b"}},
      {"spam spam SPAM", {"spam", "spam", "SPAM"}},        // repeats and case kept
      {"2024.06.01 12.5.. ...7", {}},                      // only digits and dots
      {a31 + "-bbb", {a31}},                               // cut to 32, then the "-" stripped
      {"/path/to/file.txt", {"path", "file.txt"}},        // "/" separates ("to" too short)
      {"tab\tnew\nline;semi<tag>", {"tab", "new", "line", "semi", "tag"}},
      {std::string(300, 'z'), {std::string(32, 'z')}},
      {"", {}},
      {"end", {"end"}},                                    // the last character ends a word
  };
  for (const Case& c : cases) EXPECT_EQ(WordsOf(c.text), c.words) << c.text;
}

TEST_F(WordTokenizer, EightBitBytesAreWordCharactersAndAreNoted) {
  TWordList list;
  EXPECT_EQ(list.AddTextWords("caf\xe9 bar \xe4\xb8\xad\xe6\x96\x87"), 3);
  EXPECT_EQ(list.words, (Words{"caf\xe9", "bar", "\xe4\xb8\xad\xe6\x96\x87"}));
  EXPECT_TRUE(list.eightBitSeen);
  EXPECT_EQ(list.AddTextWords("plain ascii"), 2);
  EXPECT_FALSE(list.eightBitSeen) << "cleared at each call";
  EXPECT_EQ(list.words.size(), 5u) << "words add up";
}

TEST_F(WordTokenizer, StopListDropsWordsWithoutCase) {
  Spam({"WordStopList=the; And ;offer"});
  EXPECT_EQ(WordsOf("The offer and THE OFFERS thesis"), (Words{"OFFERS", "thesis"}));
}

TEST_F(WordTokenizer, SkippedCharsetReadsOnlyTheFirstLinkHost) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"no link in here", {}},
      {"see http://abc/x", {"http", "abc"}},
      {"a HTTP://Host.Example/path and http://second.example", {"HTTP", "Host.Example"}},
      {"https://secure.example only", {}},  // only "http://" counts
  };
  for (const Case& c : cases) EXPECT_EQ(WordsOf(c.text, true), c.words) << c.text;
}

// ---- The learning scan over message files ------------------------------------------

const char kMessageScript[] = R"PY(
import sys, os
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.message import MIMEMessage
from email.mime.image import MIMEImage
from email import policy
import email.charset

out = sys.argv[1]
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + b"\0" * 40

def save(name, msg):
    with open(os.path.join(out, name), "wb") as f:
        f.write(msg.as_bytes(policy=policy.SMTP))

def head(m, subject="Meeting notes"):
    m["From"] = "alice@example.com"
    m["To"] = "bob@local.example"
    m["Subject"] = subject
    return m

m = head(EmailMessage()); m.set_content("Dear colleague, the budget review moves to Friday."); save("plain.eml", m)

m = head(EmailMessage()); m.set_content("plainword alpha")
m.add_alternative('<html><body>\n<p>Hello <b>htmlword</b> &amp; caf&eacute;</p>\n'
                  '<a href="http://link.example/x">click</a>\n</body></html>\n', subtype="html")
m.add_attachment("attachedword in a file", filename="notes.txt")
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png")
save("multipart.eml", m)

# Words split across encoded lines, base64 and quoted-printable.
WORDS = " ".join("word%03d" % i for i in range(60))
m = head(EmailMessage()); m.set_content(WORDS, cte="base64"); save("base64.eml", m)
m = head(EmailMessage()); m.set_content(WORDS + " Gr\u00fc\u00dfe", cte="quoted-printable"); save("qp.eml", m)

# An encoded Subject folded over several lines.
m = head(EmailMessage(), "Gr\u00fc\u00dfe aus K\u00f6ln \u00fcber Z\u00fcrich und weitere lange W\u00f6rter damit gefaltet wird")
m.set_content("body"); save("subject.eml", m)

inner = head(EmailMessage(), "inner subject"); inner.set_content("innerbody text")
outer = head(MIMEMultipart("mixed")); outer.attach(MIMEText("outer words")); outer.attach(MIMEMessage(inner))
save("rfc822.eml", outer)

m = head(MIMEText("\u4f1a\u8bae\u7eaa\u8981 http://spam.example/offer", "plain", "gb2312")); save("gb2312.eml", m)
m = head(MIMEMultipart("mixed"))
m.attach(MIMEText("before the part", "plain", "utf-8"))
m.attach(MIMEText("\u4f1a\u8bae http://cheap.example/", "plain", "gb2312"))
m.attach(MIMEText("after the part, see http://later.example/", "plain"))
save("gb2312-part.eml", m)

def raw(name, headers, body):
    open(os.path.join(out, name), "wb").write(headers.encode() + b"\r\n" + body)
raw("eightbit.eml", "From: a@example.com\r\nSubject: hi\r\nContent-Type: text/plain\r\n"
    "Content-Transfer-Encoding: 8bit\r\n", b"Gr\xfc\xdfe und bonus f\xfcr Sie\r\n")
# No charset parameter: the Subject's encoded word names the charset.
raw("subject-charset.eml", "From: a@example.com\r\nSubject: =?gb2312?B?u+HS6Q==?= news\r\nContent-Type: text/plain\r\n",
    b"plain words, see http://news.example/today\r\n")
# "charset=" inside another parameter's quoted value names nothing.
raw("decoy-charset.eml", "From: a@example.com\r\nSubject: hi\r\n"
    "Content-Type: text/plain; x=\" charset=gb2312\"; charset=us-ascii\r\n", b"plain words\r\n")
raw("latin1.eml", "From: a@example.com\r\nSubject: hi\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: 8bit\r\n", b"Gr\xfc\xdfe und bonus f\xfcr Sie\r\n")

# The stops: 1500 lines of one word; 200 lines of 10 words.
m = head(EmailMessage(), "hi"); m.set_content("".join("line%d\n" % i for i in range(1500))); save("lines.eml", m)
m = head(EmailMessage(), "hi")
m.set_content("".join(" ".join("w%dx%d" % (l, i) for i in range(10)) + "\n" for l in range(200))); save("words.eml", m)
# A stop inside a nested level ends only that level.
m = head(MIMEMultipart("mixed"), "hi")
alt = MIMEMultipart("alternative"); alt.attach(MIMEText("".join("inner%d\n" % i for i in range(1500))))
m.attach(alt); m.attach(MIMEText("tailword")); m.attach(MIMEText("lostword")); save("nested-stop.eml", m)

# Broken MIME: a boundary never closed, a part header without end, deep nesting.
raw("unclosed.eml", "Subject: hi\r\nContent-Type: multipart/mixed; boundary=b1\r\n",
    b"--b1\r\nContent-Type: text/plain\r\n\r\nopenword\r\n--b1\r\nContent-Type: text/html\r\n")
deep = b"".join(b"--d%d\r\nContent-Type: multipart/mixed; boundary=d%d\r\n\r\n" % (i, i + 1) for i in range(300))
raw("deep.eml", "Subject: hi\r\nContent-Type: multipart/mixed; boundary=d0\r\n",
    deep + b"--d300\r\nContent-Type: text/plain\r\n\r\ndeepword\r\n")
open(os.path.join(out, "garbage.eml"), "wb").write(
    b"\x00\xff--\r\n\r\n--x\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n=?utf-8?b?####?=\r\n" * 200)
print("ok")
)PY";

class WordScan : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>("bayes-words");
    std::string out;
    status_ = testsupport::RunProgram({testsupport::kPython, "-c", kMessageScript, dir_->path()}, out);
    output_ = out;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    ASSERT_EQ(status_, 0) << output_;
    ResetAntispamSettings();
  }
  void TearDown() override { ResetAntispamSettings(); }

  static std::unique_ptr<TWordList> Scan(const std::string& name, bool* opened = nullptr) {
    std::unique_ptr<TWordList> list;
    const bool ok = AddMessageFileToList(dir_->Sys(name), list);
    if (opened) *opened = ok;
    return list;
  }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline int status_ = -1;
  static inline std::string output_;
};

const Words kHeaderWords = {"Meeting", "notes", "alice@example.com"};

Words Join(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(WordScan, MessagesGiveTheirWords) {
  Words sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("word" + std::string(i < 10 ? "00" : "0") + std::to_string(i));
  struct Case {
    const char* file;
    Words words;
    bool skipped = false, missing = false;
  } cases[] = {
      {"plain.eml", Join(kHeaderWords, {"Dear", "colleague", "the", "budget", "review", "moves", "Friday"})},
      // Plain and HTML text (tags gone, entities decoded, the link's host
      // appended); the named text part and the image are not indexed.
      {"multipart.eml",
       Join(kHeaderWords, {"plainword", "alpha", "Hello", "htmlword", "caf\xc3\xa9", "click", "http", "link.example"})},
      // Words cut by the line ends of base64 and quoted-printable are whole.
      {"base64.eml", Join(kHeaderWords, sixty)},
      {"qp.eml", Join(Join(kHeaderWords, sixty), {"Gr\xc3\xbc\xc3\x9f" "e"})},
      {"subject.eml",
       {"Gr\xc3\xbc\xc3\x9f" "e", "aus", "K\xc3\xb6ln", "\xc3\xbc" "ber", "Z\xc3\xbcrich", "und", "weitere", "lange",
        "W\xc3\xb6rter", "damit", "gefaltet", "wird", "alice@example.com", "body"}},
      // The attached message's body is indexed, its header is not.
      {"rfc822.eml", Join(kHeaderWords, {"outer", "words", "innerbody", "text"})},
      // The message's charset is skipped: only the first link's host, from
      // the body converted to UTF-8; the header holds no link.
      {"gb2312.eml", {"http", "spam.example"}, true},
      // A part's charset: what came before stays, later parts give links only.
      {"gb2312-part.eml", Join(kHeaderWords, {"before", "the", "part", "http", "cheap.example", "http", "later.example"}), true},
      {"subject-charset.eml", {"http", "news.example"}, true},
      {"eightbit.eml", {"a@example.com", "Gr\xfc\xdf" "e", "und", "bonus", "f\xfcr", "Sie"}, false, true},
      {"decoy-charset.eml", {"a@example.com", "plain", "words"}},
      {"latin1.eml", {"a@example.com", "Gr\xc3\xbc\xc3\x9f" "e", "und", "bonus", "f\xc3\xbcr", "Sie"}},
      {"unclosed.eml", {"openword"}},
      {"deep.eml", {}},  // nested past the walk's depth: read as lines of a container
  };
  for (const Case& c : cases) {
    bool opened = false;
    const auto list = Scan(c.file, &opened);
    EXPECT_TRUE(opened) << c.file;
    EXPECT_EQ(list->words, c.words) << c.file;
    EXPECT_EQ(list->skippedCharset, c.skipped) << c.file;
    EXPECT_EQ(list->missingCharset, c.missing) << c.file;
  }
}

TEST_F(WordScan, LineAndWordStops) {
  // 1000 body lines; the header words come first.
  auto list = Scan("lines.eml");
  ASSERT_EQ(list->words.size(), 1u + 1000u);
  EXPECT_EQ(list->words.back(), "line999");
  // The line that reaches 1024 words is taken whole: 1 + 10 x 103.
  list = Scan("words.eml");
  ASSERT_EQ(list->words.size(), 1u + 10u * 103u);
  EXPECT_EQ(list->words.back(), "w102x9");
  // The stop in the nested level ends it; the enclosing level takes one
  // more line, then stops too.
  list = Scan("nested-stop.eml");
  ASSERT_EQ(list->words.size(), 1u + 1000u + 1u);
  EXPECT_EQ(list->words[1000], "inner999");
  EXPECT_EQ(list->words.back(), "tailword");
}

TEST_F(WordScan, UnreadableAndGarbledFiles) {
  bool opened = true;
  auto list = Scan("missing.eml", &opened);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(list->words.empty());
  list = Scan("garbage.eml", &opened);
  EXPECT_TRUE(opened);
  // A list given is kept and added to.
  std::unique_ptr<TWordList> given = std::make_unique<TWordList>();
  given->words.push_back("before");
  TWordList* same = given.get();
  EXPECT_TRUE(AddMessageFileToList(dir_->Sys("plain.eml"), given));
  EXPECT_EQ(given.get(), same);
  EXPECT_EQ(given->words.front(), "before");
  EXPECT_EQ(given->words.size(), 1u + 3u + 7u);
}

// The last word of a base64 part without a final line break ("offer") is
// indexed too.
TEST_F(WordScan, EmptySkipListSkipsNothing) {
  Spam({"SkipIndexingForCharsets="});
  const auto list = Scan("gb2312.eml");
  EXPECT_FALSE(list->skippedCharset);
  EXPECT_EQ(list->words, (Words{"Meeting", "notes", "alice@example.com", "\xe4\xbc\x9a\xe8\xae\xae\xe7\xba\xaa\xe8\xa6\x81",
                                "http", "spam.example", "offer"}));
}

}  // namespace bayesian_words_test
