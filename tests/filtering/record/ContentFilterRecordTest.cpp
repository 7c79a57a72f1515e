// The content-filter work record: marker entries and their registration,
// the one-pass scan over messages built by Python's email package (part
// counts and attachment names against Python's own reading), body and
// attachment conditions answered from the markers, the words of the scan,
// and the antivirus result bits.
//
// The condition test itself belongs to the content filters; here a small
// double stands in for it (is, is not, starts, ends, contains, does not
// contain; case and strip-HTML modifiers) and records what it was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/antivirus/AntivirusFilter.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace content_filter_record_test {

using L = TSMTPConnectionLayout;

// The buffer starts zeroed, and both accessors expose the same bytes. A field set through Rec() is
// therefore what a function sees when it is handed data().
struct TContextImage {
  std::array<uint8_t, kSMTPConnectionSize> bytes{};
  platform::RecordSpan Rec() { return platform::RecordSpan(bytes); }
  uint8_t* data() { return bytes.data(); }
};

// ---- The condition-test double ----------------------------------------------------

struct TAsked {
  uint8_t kind;
  std::string value;
};
// Calls are appended in the order they arrive, so an index here is a point in time: one test
// compares positions to prove an order, another compares sizes to prove that no further scan ran.
// The fixture empties it before a test.
std::vector<TAsked> g_asked;

// Ignores the context and judges the value alone. The order of steps matters: log, cut the
// pattern, strip tags, fold case, compare.
bool TestDouble(uint8_t*, uint8_t kind, uint8_t comparison, uint8_t modifiers, const std::string& value,
                const std::string& condition) {
  // Logged before the value is stripped or lowered, so tests see exactly what the scan passed,
  // including the original case of a name such as Report.PDF.
  g_asked.push_back({kind, value});
  std::string v = value, c = condition;
  // For "x_*;.pdf" the semicolon is at 3, so the text from 4 on, ".pdf", is the pattern. Without a
  // semicolon, find returns npos, adding 1 wraps to 0, and the whole condition is used.
  if (kind == 18) c = Trim(c.substr(std::min(c.find(';') + 1, c.size())));  // the pattern after the template
  // This strips whenever the bit is set and a "<" is present; it cannot know the type of the part.
  // The plain-raw.eml cases expect unstripped text with the bit set, so the scan itself has to
  // withhold the bit for a plain part.
  if ((modifiers & kMarkerStripHTML) && v.find('<') != std::string::npos) v = StripHTMLTags(v, false, false, true);
  // Ignoring case is the default, and both sides are lowered together; the modifier bit switches
  // that off.
  if (!(modifiers & kMarkerCaseSensitive)) {
    v = LowerCase(v);
    c = LowerCase(c);
  }
  // 1, 5, 6 and 7 are the exact opposites of 0, 4, 2 and 3. Comparisons from 8 up answer false
  // here, so a scan test that used one would prove nothing about its meaning.
  switch (comparison) {
    case 0: return v == c;
    case 1: return v != c;
    case 2: return v.starts_with(c);
    case 3: return v.ends_with(c);
    case 4: return v.find(c) != std::string::npos;
    case 5: return v.find(c) == std::string::npos;
    case 6: return !v.starts_with(c);
    case 7: return !v.ends_with(c);
    default: return false;
  }
}

// ---- Marker entries ---------------------------------------------------------------

TEST(ConditionMarker, EntryLayoutAndKindsWithout) {
  // An entry is the answer byte, kind, comparison and modifiers, each followed by a semicolon,
  // then the text and a closing byte 255: 8 + 3 + 1 = 12 bytes here. The length is passed
  // explicitly because the leading zero byte would otherwise end the literal at once and give an
  // empty string.
  EXPECT_EQ(BuildConditionMarker(6, 4, "abc", 3), std::string("\0;\x06;\x04;\x03;abc\xff", 12));
  // Negative comparisons start true: nothing has contradicted them yet.
  for (uint8_t comparison = 0; comparison < 16; ++comparison) {
    const bool negative = comparison == 1 || comparison == 5 || comparison == 6 || comparison == 7 ||
                          comparison == 9 || comparison == 11 || comparison == 13;
    EXPECT_EQ(IsNegativeComparison(comparison), negative) << int(comparison);
    // Byte 0 is the running answer and holds the default until the scan changes it. Kind 8 is used
    // because it produces an entry; indexing the empty string of another kind would not show the
    // default.
    EXPECT_EQ(BuildConditionMarker(8, comparison, "x", 0)[0], char(negative ? 1 : 0)) << int(comparison);
  }
  // Kinds that get no marker give an empty string, so appending the result to a marker string is
  // harmless for them.
  for (int kind = 0; kind < 40; ++kind) {
    const bool has = kind == 6 || kind == 8 || kind == 13 || kind == 14 || kind == 17 || kind == 18 || kind == 21;
    EXPECT_EQ(BuildConditionMarker(uint8_t(kind), 0, "x", 0).empty(), !has) << kind;
  }
  // The text is cut to 255 bytes; a byte 255 inside it is doubled.
  EXPECT_EQ(BuildConditionMarker(6, 0, std::string(300, 'a'), 0).size(), 8u + 255u + 1u);
  // Doubling lets a reader tell a 255 inside the text from the closing one. The literal is split
  // before the b because "\xffb" would be read as one longer hex escape. The count is 8 for the
  // head, 4 for the text with its doubled byte, 1 for the end.
  EXPECT_EQ(BuildConditionMarker(6, 0, "a\xff" "b", 0), std::string("\0;\x06;\0;\0;a\xff\xff" "b\xff", 13));
}

TEST(ConditionMarker, RegistrationSetsWhatTheKindWants) {
  struct Case {
    uint8_t kind;
    bool attachments, body, words, entry;
  } cases[] = {
      {6, false, true, false, true},   {13, false, true, false, true},  {8, true, false, false, true},
      {14, true, false, false, true},  {17, true, false, false, true},  {18, true, false, false, true},
      {21, false, false, true, true},  {2, false, false, false, false}, {24, false, false, false, false},
  };
  // The flags are checked on a fresh record per kind, so one set by an earlier kind cannot hide a
  // missing one. Kind 21 is the case that raises the words flag and still leaves an entry.
  for (const Case& c : cases) {
    TContentFilterRecord record;
    RegisterConditionMarker(record, c.kind, 4, "x", 0);
    EXPECT_EQ(record.attachmentsWanted, c.attachments) << int(c.kind);
    EXPECT_EQ(record.bodyWanted, c.body) << int(c.kind);
    EXPECT_EQ(record.wordsWanted, c.words) << int(c.kind);
    EXPECT_EQ(!record.markers.empty(), c.entry) << int(c.kind);
  }
}

// ---- Messages built by Python ------------------------------------------------------

const char kFixtureScript[] = R"PY(
import sys, os, base64, binascii
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.header import decode_header, make_header
from email import policy, message_from_bytes

out = sys.argv[1]
TEXT = "Dear colleague, here are the notes of the meeting about the budget."
HTML = "<html><body><p>" + TEXT + "</p></body></html>"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + b"\0" * 40

def head(m, subject="Meeting notes"):
    m["From"] = "alice@example.com"
    m["To"] = "bob@local.example"
    m["Subject"] = subject
    return m

def save(name, data):
    if not isinstance(data, bytes):
        data = data.as_bytes(policy=policy.SMTP)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

def raw(name, headers, body):
    save(name, ("From: a@example.com\r\nTo: b@local.example\r\nSubject: words here\r\n" + headers +
                "\r\n" + body).encode("latin-1"))

m = head(EmailMessage()); m.set_content(TEXT); save("plain.eml", m)
m = head(EmailMessage()); m.set_content(TEXT); m.add_alternative(HTML, subtype="html"); save("alternative.eml", m)
m = head(EmailMessage()); m.set_content(TEXT); m.add_alternative(HTML, subtype="html")
m.add_attachment(b"%PDF-1.4", maintype="application", subtype="pdf", filename="Report.PDF")
m.add_attachment("ATTACHONLY secret words in a file", filename="notes.txt")
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png"); save("mixed.eml", m)
# An embedded message with its own alternative and attachment.
inner = head(EmailMessage(), "inner"); inner.set_content("inner INNERTEXT line"); inner.add_alternative(HTML, subtype="html")
inner.add_attachment(b"PK\x03\x04", maintype="application", subtype="zip", filename="Inner.ZIP")
m = head(EmailMessage()); m.set_content(TEXT); m.add_attachment(inner); save("rfc822.eml", m)
# An encoded-word file name.
enc = "=?utf-8?b?" + base64.b64encode("überweisung.EXE".encode()).decode() + "?="
raw("encoded-name.eml", 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="EE"\r\n',
    "--EE\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--EE\r\n"
    "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + enc +
    "\"\r\n\r\nMZ\r\n--EE--\r\n")

# SECRETWORD split across two encoded lines at a place chosen here.
raw("qp-split.eml", "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n",
    "aaaa SECRET=\r\nWORD bbbb\r\nThe extraordin=\r\nary meeting\r\n")
text = ("x" * 30 + "SECRETWORD and more text here\r\n").encode()
b64 = base64.b64encode(text).decode()
cut = (33 // 3) * 4
raw("b64-split.eml", "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n",
    b64[:cut] + "\r\n" + b64[cut:] + "\r\n")
raw("plain-split.eml", "Content-Type: text/plain; charset=us-ascii\r\n", "aaaa SECRET\r\nWORD bbbb\r\n")
# One base64 line far longer than 255 characters, the text at its end.
long = ("y " * 200 + "LONGLINEEND\r\n").encode()
raw("b64-long.eml", "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n",
    base64.b64encode(long).decode() + "\r\n")
raw("html-raw.eml", "Content-Type: text/html; charset=us-ascii\r\n", "Say <b>bold</b> text\r\n")
raw("plain-raw.eml", "Content-Type: text/plain; charset=us-ascii\r\n", "Say <b>bold</b> text\r\n")
raw("no-body.eml", "", "")
# A uuencoded file inside a text part, its last line right before the
# next boundary, then a named part.
uu = "begin 644 Tool.EXE\r\n" + binascii.b2a_uu(b"UUDATA").decode().rstrip("\n") + "\r\n`\r\nend\r\n"
raw("uuencode.eml", 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="BB"\r\n',
    "--BB\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n" + uu +
    "--BB\r\nContent-Type: application/msword; name=\"second.doc\"\r\n\r\nxx\r\n--BB--\r\n")
# The word limit: 1020 words, then 10, then a line the limit stops.
raw("many-words.eml", "Content-Type: text/plain; charset=us-ascii\r\n",
    " ".join("wd%04d" % i for i in range(1020)) + "\r\n" + " ".join("ww%04d" % i for i in range(10)) +
    "\r\ntailword\r\n")
m = head(MIMEMultipart("alternative"))
m.attach(MIMEText("\u4f1a\u8bae", "plain", "gb2312")); m.attach(MIMEText(HTML, "html", "utf-8"))
save("gb2312-part.eml", m)
raw("eight-bit.eml", "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n", "Gr\xfc\xdfe f\xfcr Sie\r\n")

# Python's reading: text parts without a file name, and the file names.
with open(os.path.join(out, "reference.txt"), "w") as ref:
    for name in sorted(os.listdir(out)):
        if not name.endswith(".eml") or name in ("uuencode.eml",):
            continue
        msg = message_from_bytes(open(os.path.join(out, name), "rb").read())
        html = plain = 0
        names = ""
        for part in msg.walk():
            if part.is_multipart():
                continue
            fn = part.get_filename()
            if fn:
                names += str(make_header(decode_header(fn))).lower() + "\\r\\n"
            elif part.get_content_type() == "text/html":
                html += 1
            elif part.get_content_type() == "text/plain":
                plain += 1
        ref.write("%s %d %d %s\n" % (name, html, plain, names or "-"))
print("ok")
)PY";

// The Python script runs once for the suite and its directory is shared, while the context is new
// for each test. A test points the context at a message, prepares a record, and asks a condition;
// that first question triggers the scan, and the record then holds the results to inspect.
class ContentFilterRecordScan : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<testsupport::TempDir>("cf-record");
    // The script's outcome is only stored here and is asserted in SetUp, so a failing script makes
    // each test of the suite fail with the script's output instead of running on absent messages.
    status_ = testsupport::RunProgram({testsupport::kPython, "-c", kFixtureScript, fixtures_->path()}, output_);
  }
  static void TearDownTestSuite() { fixtures_.reset(); }

  void SetUp() override {
    ASSERT_EQ(status_, 0) << output_;
    ResetAntispamSettings();
    ResetNeighbourHooks();
    // Must follow the reset above, which would otherwise throw the double away again. The
    // body-condition hook is left as the reset provides it, because one test calls it.
    NeighbourHooks().EvaluateHeaderCondition = TestDouble;
    g_asked.clear();
  }
  // Hooks and settings are global to the process, so they are put back here to keep the double and
  // the spam settings out of other suites.
  void TearDown() override {
    ResetNeighbourHooks();
    ResetAntispamSettings();
  }

  static void Spam(const std::vector<std::string>& lines) { ApplySpamSettingLines(lines.data(), lines.size()); }

  // Replaces the file of the shared context, so one test can walk through several messages. A name
  // without a file behind it is allowed: the missing.eml cases rely on that.
  void Message(const std::string& file) {
    L::kMessageFile.Set(ctx_.Rec(), testsupport::MessageFile(fixtures_->Lx(file)));
  }

  struct TCond {
    uint8_t kind, comparison;
    std::string text;
    uint8_t modifiers = 0;
  };

  // The answers of conditions registered before the scan, asked after it.
  std::vector<bool> Answers(const std::string& file, const std::vector<TCond>& conditions) {
    Message(file);
    TContentFilterRecord record;
    // Registration has to be finished for the whole list before the first question, because that
    // question runs the scan, and an entry added later would keep its default answer.
    for (const TCond& c : conditions) RegisterConditionMarker(record, c.kind, c.comparison, c.text, c.modifiers);
    // Tells the evaluation that the markers belong to the caller. Left false, preparation clears
    // them and registers from the record's own sources, and the conditions added above would be
    // lost.
    record.markersRegistered = true;
    std::vector<bool> answers;
    for (const TCond& c : conditions)
      answers.push_back(EvaluateBodyCondition(ctx_.data(), c.kind, c.comparison, record, c.text, c.modifiers));
    return answers;
  }

  // A scan with words wanted.
  std::unique_ptr<TContentFilterRecord> Words(const std::string& file) {
    Message(file);
    auto record = std::make_unique<TContentFilterRecord>();
    record->wordsWanted = true;
    // The answer is dropped on purpose; the call is made for what the scan leaves in the record:
    // words, part counts and attachment names.
    EvaluateBodyCondition(ctx_.data(), kMarkerKindWordScan, 0, *record, "", 0);
    return record;
  }

  // Matches whole words with exact case, so the list's original spelling is what gets counted.
  static size_t CountOf(const TWordList& list, const std::string& word) {
    return size_t(std::count(list.words.begin(), list.words.end(), word));
  }

  static inline std::unique_ptr<testsupport::TempDir> fixtures_;
  static inline int status_ = -1;
  static inline std::string output_;
  TContextImage ctx_;
};

// A line of the reference reads file, HTML parts, plain parts, names. For mixed.eml that is 1, 1
// and the three names: notes.txt is text/plain but has a file name, so it counts as a name and not
// as a plain part. The names also have to match in order and in lower case.
TEST_F(ContentFilterRecordScan, PartCountsAndNamesAgreeWithPython) {
  std::istringstream ref(testsupport::ReadWholeFile(fixtures_->Lx("reference.txt")));
  std::string file, names;
  int html = 0, plain = 0, seen = 0;
  while (ref >> file >> html >> plain >> names) {
    ++seen;
    const auto record = Words(file);
    EXPECT_EQ(record->htmlParts, html) << file;
    EXPECT_EQ(record->plainParts, plain) << file;
    std::string shown;
    // Python wrote the line ends between names as visible backslash sequences, since a real CRLF
    // would split the field when read with >>. The record's names get the same spelling before the
    // comparison.
    for (const char ch : record->attachmentNames)
      shown += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    // The dash stands for no names. Without it the fourth read would take the next line's file
    // name and shift all the fields after it.
    EXPECT_EQ(shown.empty() ? "-" : shown, names) << file;
  }
  // Guards against a missing or cut reference file, with which the loop would pass without
  // comparing anything.
  EXPECT_GE(seen, 14) << output_;
}

// The encoded cases only prove joining because no single decoded line holds the word. In
// b64-split.eml the cut after 44 characters ends at byte 33: the first line decodes to thirty x
// and SEC, the second starts with RETWORD. In qp-split.eml the soft break falls between SECRET and
// WORD.
TEST_F(ContentFilterRecordScan, BodyAndAttachmentConditions) {
  struct Case {
    const char* file;
    TCond cond;
    bool expected;
  } cases[] = {
      // Consecutive decoded lines are tested joined, for encoded parts only.
      {"qp-split.eml", {6, 4, "SECRETWORD"}, true},
      {"b64-split.eml", {6, 4, "secretword"}, true},
      {"plain-split.eml", {6, 4, "SECRETWORD"}, false},
      {"plain-split.eml", {13, 4, "SECRET"}, true},
      // A negative condition holds until a line contradicts it.
      {"plain.eml", {6, 5, "absent"}, true},
      {"plain.eml", {6, 5, "budget"}, false},
      {"no-body.eml", {6, 5, "budget"}, true},
      {"no-body.eml", {6, 4, "budget"}, false},
      {"missing.eml", {6, 5, "x"}, true},
      {"missing.eml", {8, 4, "x"}, false},
      // Case: the modifier bit 1 asks for the exact case.
      {"plain.eml", {6, 4, "DEAR COLLEAGUE", 0}, true},
      {"plain.eml", {6, 4, "DEAR COLLEAGUE", kMarkerCaseSensitive}, false},
      // An attachment's own lines are no body text.
      {"mixed.eml", {6, 4, "ATTACHONLY"}, false},
      {"mixed.eml", {6, 5, "ATTACHONLY"}, true},
      // Strip HTML: the tags of an HTML part go; a plain part is compared raw.
      {"html-raw.eml", {6, 4, "bold text", kMarkerStripHTML}, true},
      {"plain-raw.eml", {6, 4, "bold text", kMarkerStripHTML}, false},
      {"plain-raw.eml", {6, 4, "<b>bold</b>", kMarkerStripHTML}, true},
      // Attachment names, decoded; the presence of an attachment.
      {"mixed.eml", {8, 3, ".pdf"}, true},
      {"mixed.eml", {8, 0, "notes.txt"}, true},
      {"mixed.eml", {8, 7, ".exe"}, true},
      {"encoded-name.eml", {8, 0, "überweisung.exe"}, true},
      {"rfc822.eml", {8, 0, "inner.zip"}, true},
      {"rfc822.eml", {6, 4, "INNERTEXT"}, true},
      {"mixed.eml", {14, 4, ""}, true},
      {"plain.eml", {14, 4, ""}, false},
      // A uuencoded file's name counts as an attachment name, and the part
      // after its block is still read.
      {"uuencode.eml", {8, 0, "tool.exe"}, true},
      {"uuencode.eml", {8, 0, "second.doc"}, true},
      // A long encoded line is decoded whole.
      {"b64-long.eml", {6, 4, "LONGLINEEND"}, true},
  };
  for (const Case& c : cases) {
    // A record is built for each case, so no condition benefits from a scan made for another. The
    // casts to int below keep uint8_t values from being printed as characters.
    EXPECT_EQ(Answers(c.file, {c.cond}), std::vector<bool>{c.expected})
        << c.file << " kind " << int(c.cond.kind) << " comparison " << int(c.cond.comparison) << " "
        << c.cond.text;
  }
}

TEST_F(ContentFilterRecordScan, OneScanPerRecordAndTheDefaultAfterIt) {
  Message("plain.eml");
  TContentFilterRecord record;
  RegisterConditionMarker(record, 6, 4, "budget", 0);
  record.markersRegistered = true;
  EXPECT_TRUE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
  // The number of calls so far is the measure for a scan: a second one would have to put the
  // "budget" entry to the double again and raise it.
  const size_t asked = g_asked.size();
  // Registered after the scan: not in the markers, the default answers.
  RegisterConditionMarker(record, 6, 4, "colleague", 0);
  // The body does contain "colleague", so a real test would answer the other way round in both
  // lines. False for "contains" and true for "does not contain" are the defaults of the two
  // comparisons.
  EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "colleague", 0));
  EXPECT_TRUE(EvaluateBodyCondition(ctx_.data(), 6, 5, record, "colleague", 0));
  EXPECT_EQ(g_asked.size(), asked) << "no second scan";
  // Modifiers are part of the entry: the same text with others is no match.
  EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", kMarkerWholeWords));
}

// Markers are found by their whole entry: a text that holds another entry's
// bytes answers nothing for that entry.
TEST_F(ContentFilterRecordScan, AnEntryInsideAnotherEntrysTextDoesNotAnswer) {
  // These are the bytes the "needle" entry would have once satisfied: answer 1, kind 6, comparison
  // 4, no modifiers, then the text, 8 + 6 + 1 = 15 bytes. A lookup that merely searched for the
  // bytes could stop inside the decoy's text and read its 1 as the answer.
  const std::string inner("\x01;\x06;\x04;\x00;needle\xff", 15);
  // The three decoys put those bytes behind an ordinary character, behind a byte 255 that could
  // pass for the end of an entry, and behind a semicolon that could pass for a field separator.
  for (const std::string& decoy : {"z" + inner, "z\xff" + inner, "z;" + inner}) {
    EXPECT_EQ(Answers("plain.eml", {{6, 5, decoy}, {6, 4, "needle"}}), (std::vector<bool>{true, false}))
        << "the body holds no needle";
  }
  // The first of two equal entries answers.
  Message("plain.eml");
  TContentFilterRecord record;
  RegisterConditionMarker(record, 6, 4, "budget", 0);
  record.markers += BuildConditionMarker(6, 4, "budget", 0);
  record.markersRegistered = true;
  EXPECT_TRUE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
  // Offset 0 is the answer byte of the first entry. Clearing it after the scan must turn the
  // answer to false whatever the second entry holds, which shows which of the two is read.
  record.markers[0] = 0;
  EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
}

TEST_F(ContentFilterRecordScan, RemovalAndRenameNamesAreTestedOnceAtTheEnd) {
  const std::vector<bool> answers =
      Answers("mixed.eml", {{17, 3, ".png"}, {18, 3, "x_*;.pdf"}, {8, 3, ".png"}, {6, 4, "budget"}});
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true}));
  // Kinds 17 and 18 come after every body line and every other name test,
  // each name once per such entry.
  size_t lastOther = 0, firstDeferred = g_asked.size();
  std::map<std::string, int> deferredNames;
  for (size_t i = 0; i < g_asked.size(); ++i) {
    if (g_asked[i].kind == 17 || g_asked[i].kind == 18) {
      firstDeferred = std::min(firstDeferred, i);
      if (g_asked[i].kind == 17) ++deferredNames[g_asked[i].value];
    } else {
      lastOther = i;
    }
  }
  EXPECT_LT(lastOther, firstDeferred);
  // Counts the calls made with kind 17, while one entry of kind 17 and one of kind 18 are
  // registered. The names reach the condition test in their original case, unlike the lowered list
  // in attachmentNames.
  EXPECT_EQ(deferredNames, (std::map<std::string, int>{{"Report.PDF", 2}, {"notes.txt", 2}, {"logo.png", 2}}));
}

TEST_F(ContentFilterRecordScan, TheWordsOfTheScan) {
  // A word split by a soft line break is one word.
  auto record = Words("qp-split.eml");
  // Has to stop the test, since the lines below dereference the list.
  ASSERT_NE(record->wordList, nullptr);
  EXPECT_EQ(CountOf(*record->wordList, "extraordinary"), 1u);
  EXPECT_EQ(CountOf(*record->wordList, "extraordin"), 0u);
  EXPECT_EQ(CountOf(*record->wordList, "SECRETWORD"), 1u);
  EXPECT_TRUE(record->bodyGaveWords);

  // Header words alone do not count as body words.
  record = Words("no-body.eml");
  EXPECT_EQ(CountOf(*record->wordList, "words"), 1u) << "the Subject's words";
  EXPECT_FALSE(record->bodyGaveWords);

  // An attachment gives no words, even a text file.
  record = Words("mixed.eml");
  EXPECT_EQ(CountOf(*record->wordList, "ATTACHONLY"), 0u);
  // The same sentence stands in both alternatives, so two shows that both text parts were read and
  // that neither was read twice.
  EXPECT_EQ(CountOf(*record->wordList, "colleague"), 2u) << "plain and HTML part";

  // The limit is checked per line: the line that crosses it is added whole,
  // the next one not.
  record = Words("many-words.eml");
  EXPECT_EQ(CountOf(*record->wordList, "ww0009"), 1u);
  EXPECT_EQ(CountOf(*record->wordList, "tailword"), 0u);
  // 1020 + 10 words come from the two body lines, and three more from outside them. The exact
  // total also shows that the crossing line lost no word and that none was added twice.
  EXPECT_EQ(record->wordList->words.size(), 3u + 1030u);
}

TEST_F(ContentFilterRecordScan, CharsetFlags) {
  // The scan takes this setting into account, so it has to be applied before Words runs. The last
  // check repeats the eight-bit message with it off and expects the flag to stay down.
  Spam({"MissingCharset=1"});
  struct Case {
    const char* file;
    bool skipped, missing;
  } cases[] = {
      {"gb2312-part.eml", true, false},
      {"eight-bit.eml", false, true},
      {"plain.eml", false, false},
  };
  for (const Case& c : cases) {
    // The two flags are independent: a part that names gb2312 is skipped for its charset, while a
    // part with bytes above 127 and no charset at all counts as missing one.
    const auto record = Words(c.file);
    EXPECT_EQ(record->wordList->skippedCharset, c.skipped) << c.file;
    EXPECT_EQ(record->wordList->missingCharset, c.missing) << c.file;
  }
  Spam({"MissingCharset=0"});
  EXPECT_FALSE(Words("eight-bit.eml")->wordList->missingCharset);
}

TEST_F(ContentFilterRecordScan, BrokenAndDeepMessagesEndTheScan) {
  testsupport::TempDir dir("cf-record-bad");
  // Deep enough to exhaust the stack if each level were a call.
  constexpr int kLevels = 100000;
  // Each level is opened by the boundary of the level before and declares its own; none is closed.
  // The x at the end of the names matters: without it "--b1" would be a prefix of "--b10", and a
  // prefix match could mistake one level for another.
  std::string deep = "Content-Type: multipart/mixed; boundary=\"b0x\"\r\n\r\n";
  for (int i = 1; i < kLevels; ++i)
    deep += "--b" + std::to_string(i - 1) + "x\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) +
            "x\"\r\n\r\n";
  deep += "--b" + std::to_string(kLevels - 1) + "x\r\nContent-Type: text/plain\r\n\r\nDEEPTEXT\r\n";
  dir.Put("deep.eml", deep);
  static const char kGarbage[] =
      "\x00\xff--\r\n\r\n--x\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nbegin 644 a\r\n";
  // The explicit length keeps the zero byte at the start of the garbage and drops the literal's
  // terminator. What follows has a multipart that is not closed and a uuencoded block without an
  // end, running into 2000 bytes of 255.
  dir.Put("garbage.eml", std::string(kGarbage, sizeof kGarbage - 1) + std::string(2000, '\xff'));
  for (const char* file : {"deep.eml", "garbage.eml"}) {
    L::kMessageFile.Set(ctx_.Rec(), testsupport::MessageFile(dir.Lx(file)));
    TContentFilterRecord record;
    record.wordsWanted = true;
    RegisterConditionMarker(record, 6, 4, "DEEPTEXT", 0);
    record.markersRegistered = true;
    // The answer is left unchecked, since the point is that the scan returns and marks the record
    // as done. Words and a marker are both wanted, so both kinds of work run over the broken
    // input.
    EvaluateBodyCondition(ctx_.data(), 6, 4, record, "DEEPTEXT", 0);
    EXPECT_TRUE(record.scanned) << file;
  }
}

TEST_F(ContentFilterRecordScan, PreparationRegistersFromTheRecordsSources) {
  static int conditionsCalls = 0, listCalls = 0;
  // Static so that the lambdas can count without capturing. They outlive one run of the test, so a
  // repeated run in the same process needs them set back to zero.
  conditionsCalls = listCalls = 0;
  ContentFilterMarkerSources().registerConditions = [](TContentFilterRecord& r, const TContentFilterConditions&) {
    ++conditionsCalls;
    RegisterConditionMarker(r, 6, 4, "budget", 0);
  };
  ContentFilterMarkerSources().registerFilterList = [](TContentFilterRecord& r, const TContentFilters&) {
    ++listCalls;
    RegisterConditionMarker(r, 6, 4, "colleague", 0);
  };
  // Only the address is used. The registration lambdas ignore their list argument, so the cast
  // pointers are not read through here, and the empty deleter keeps the shared pointer from
  // deleting a static object.
  static const int kList = 0;
  ContentFilterMarkerSources().serverFilterList = [] {
    return std::shared_ptr<const TContentFilters>(reinterpret_cast<const TContentFilters*>(&kList),
                                                  [](const TContentFilters*) {});
  };
  Message("plain.eml");
  const auto* conditions = reinterpret_cast<const TContentFilterConditions*>(&kList);
  {
    TContentFilterRecord record;
    record.conditionList = conditions;
    record.markers = BuildConditionMarker(6, 4, "colleague", 0);  // cleared: not registered by the caller
    EXPECT_TRUE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
    EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "colleague", 0)) << "gone: the default";
  }
  {
    TContentFilterRecord record;
    record.conditionList = conditions;
    // Both sources are available here, and the server's list wins: "colleague" is registered and
    // "budget" is not, although conditionList is set.
    record.useServerFilterList = true;
    EXPECT_TRUE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "colleague", 0));
    EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
  }
  {
    TContentFilterRecord record;
    record.conditionList = conditions;
    // The flag counts even with no markers at all: nothing is registered, and "budget" gets its
    // default although the body contains it.
    record.markersRegistered = true;  // the caller's markers stay
    EXPECT_FALSE(EvaluateBodyCondition(ctx_.data(), 6, 4, record, "budget", 0));
  }
  // Five questions were put to three records. One call per source shows that registration happens
  // once per record, not per question, and not at all for the record marked as registered.
  EXPECT_EQ(conditionsCalls, 1);
  EXPECT_EQ(listCalls, 1);
  // The sources are global and are not among the things TearDown resets, so later tests would
  // otherwise get these lambdas' markers.
  ContentFilterMarkerSources() = {};
}

TEST_F(ContentFilterRecordScan, FreeingKeepsTheCounts) {
  auto record = Words("alternative.eml");
  RegisterConditionMarker(*record, 6, 4, "x", 0);
  // Set by hand because alternative.eml has no attachment, and the check that the names are
  // emptied would otherwise prove nothing.
  record->attachmentNames = "a\r\n";
  FreeContentFilterRecord(*record);
  EXPECT_EQ(record->wordList, nullptr);
  EXPECT_TRUE(record->markers.empty());
  EXPECT_TRUE(record->attachmentNames.empty());
  EXPECT_EQ(record->htmlParts, 1);
  EXPECT_TRUE(record->scanned);
  // release() gives up the pointer, so ReleaseContentFilterRecord becomes the one owner that
  // disposes of the record; passing get() would leave it to be deleted twice. The record's
  // contents were already freed above, and a null pointer must be accepted too.
  ReleaseContentFilterRecord(record.release());
  ReleaseContentFilterRecord(nullptr);
}

TEST_F(ContentFilterRecordScan, TheHookAnswersOneConditionOnAFreshRecord) {
  Message("mixed.eml");
  // The hook takes no record, so nothing can be registered beforehand or carried over: the
  // condition asked has to be registered, scanned for and answered within the one call.
  EXPECT_TRUE(NeighbourHooks().EvaluateBodyCondition(ctx_.data(), 6, 4, "budget", 0));
  EXPECT_FALSE(NeighbourHooks().EvaluateBodyCondition(ctx_.data(), 6, 4, "ATTACHONLY", 0));
  EXPECT_TRUE(NeighbourHooks().EvaluateBodyCondition(ctx_.data(), 8, 0, "logo.png", 0));
  EXPECT_TRUE(NeighbourHooks().EvaluateBodyCondition(ctx_.data(), 6, 5, "absent", 0));
}

// ---- The antivirus result bits ----------------------------------------------------

TEST(AntivirusFilterResult, MaskAgainstTheResultBits) {
  struct Case {
    uint8_t bits;
    uint32_t mask;
    bool expected;
  } cases[] = {
      {0, 0, false},  {kAntivirusInfected, 0, false},  // not scanned
      {1, 0, true},   {1 | 2, 0, true},   {1 | 8, 0, true},
      {1 | 2, 2, true}, {1 | 8, 2, false}, {1 | 4, 4, true}, {1 | 2, 4, false},
      {1 | 8, 8 | 2, true}, {1 | 2 | 4, 8, false}, {1, 1, false}, {1 | 2, 0xF0, false},
  };
  // Without bit 1 the answer is false whatever else is set. With it, mask 0 accepts any result,
  // and another mask needs a shared bit other than 1: bits 1|8 against 8|2 match through 8, while
  // bits 1 against mask 1 do not match.
  for (const Case& c : cases) {
    TContextImage ctx;
    L::kAntivirusBits.Set(ctx.Rec(), c.bits);
    EXPECT_EQ(GetAntivirusFilterResult(ctx.data(), c.mask), c.expected) << int(c.bits) << " " << c.mask;
  }
  TContextImage ctx;
  SetAntivirusFlag(ctx.data(), kAntivirusScanned);
  SetAntivirusFlag(ctx.data(), kAntivirusInfected);
  // 1 and 2 give 3, so the second call added its bit instead of replacing the first.
  EXPECT_EQ(L::kAntivirusBits.Get(ctx.Rec()), 3);
  // A null context must be tolerated by both functions: setting does nothing, and asking answers
  // false even for mask 0, which accepts any scanned message.
  SetAntivirusFlag(nullptr, 1);
  EXPECT_FALSE(GetAntivirusFilterResult(nullptr, 0));
}

}  // namespace content_filter_record_test
