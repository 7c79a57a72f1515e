// Header edits of message files (checked by Python's email package), the
// template lines (checked by Python's base64 and quopri), the quota warning
// as delivery receives it, and the message size limit.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "core/MessageFileWriter.h"
#include "support/AccountTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountSideFiles.h"
#include "core/FailingWrite.h"
#include "core/HeldMessageFiles.h"
#include "core/NeighbourHooks.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/SystemMessages.h"
#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"
#include "support/MessageFileNames.h"

namespace header_edits_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using deliverytest::RunPython;
using L = TSMTPConnectionLayout;
using deliverytest::kReportMailbox;
using deliverytest::kReportName;
using deliverytest::kTempFolder;

// A message whose header has a folded field, doubled fields and a family of
// fields sharing a prefix; its body looks like a header in places, holds
// dots, bare line feeds, control and 8-bit bytes and no final line end.
const std::string kHeader =
    "Return-Path: <a@b.test>\r\n"
    "From: Ann <ann@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Subject: first line\r\n continued\r\n"
    "X-Priority: 3\r\n"
    "X-Spam-Flag: YES\r\n"
    "X-Spamd: kept\r\n"
    "X-Spam-Score: 7\r\n"
    "Comments: one\r\n"
    "Comments: two\r\n";
// A char array rather than a pointer, because the text holds a zero byte after "bare" and only
// sizeof still knows the full length.
constexpr char kBodyStart[] = "From: not a header\r\nX-Priority: 9\r\n\r\n.\r\n..dots\nbare\x01\x00\xff\xfe";
// The length is passed explicitly, less one for the literal's closing zero. Built from the bare
// pointer, the string would stop at the embedded zero byte and lose the 8-bit bytes after it.
const std::string kBody = std::string(kBodyStart, sizeof kBodyStart - 1) + "\r\nlast line without an end";

// The fields of the message above as Python reads them (folding undone).
const std::vector<std::string> kFields = {
    "Return-Path: <a@b.test>", "From: Ann <ann@example.test>", "To: bob@example.test",
    "Subject: first line continued", "X-Priority: 3", "X-Spam-Flag: YES", "X-Spamd: kept", "X-Spam-Score: 7",
    "Comments: one", "Comments: two"};

// For each edited file: its fields ("Name: value", whitespace runs as one
// blank) and whether the bytes after the header are the original's.
constexpr const char* kReadFields = R"(
import sys, email
orig = open(sys.argv[1], 'rb').read()
obody = orig[orig.index(b'\r\n\r\n') + 4:]
for p in sys.argv[2:]:
    d = open(p, 'rb').read()
    m = email.message_from_bytes(d)
    for k, v in m.items():
        print(k + ': ' + ' '.join(str(v).split()))
    i = d.find(b'\r\n\r\n')
    print('body ' + ('same' if i >= 0 and d[i + 4:] == obody else 'differs'))
    print('.')
)";

// What kReadFields printed for one file: the field lines in header order, and "same" or "differs"
// for the bytes after the header.
struct Parsed {
  std::vector<std::string> fields;
  std::string body;
};

// Runs the script once over all files, the original first as the reference for the bodies, and
// returns one entry per file in the order given. The caller can therefore match results to its
// cases by index.
std::vector<Parsed> ReadFields(const std::string& original, const std::vector<std::string>& files) {
  std::vector<std::string> args = {original};
  args.insert(args.end(), files.begin(), files.end());
  const std::string out = RunPython(kReadFields, args);
  std::vector<Parsed> parsed(1);
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Accepts a last line without a line feed, and keeps start moving past the end so that the
    // loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // A lone dot closes a file's block and opens the next entry. It cannot be confused with a
    // field, since each field line is printed with ": " after its name.
    if (line == ".") parsed.emplace_back();
    else if (line.rfind("body ", 0) == 0) parsed.back().body = line.substr(5);
    else parsed.back().fields.push_back(line);
  }
  // Each dot opens an entry, so after the last file one empty entry is left over: two files give
  // two dots and three entries.
  parsed.pop_back();
  return parsed;
}

// The vector is taken by value, so kFields stays untouched and serves every case. Positions count
// from 0, so 4 is "X-Priority: 3".
std::vector<std::string> With(std::vector<std::string> fields, size_t at, const std::string& value) {
  fields[at] = value;
  return fields;
}
// Positions must be ascending, as they are erased from the back to keep the earlier ones valid.
// With {5, 7}, erasing 5 first would move "Comments: one" to position 7 and remove it in place of
// X-Spam-Score.
std::vector<std::string> Without(std::vector<std::string> fields, std::vector<size_t> at) {
  for (size_t i = at.size(); i-- > 0;) fields.erase(fields.begin() + long(at[i]));
  return fields;
}
// Expects an added field after all existing ones, even when a field of the same name stands
// further up.
std::vector<std::string> Plus(std::vector<std::string> fields, const std::string& value) {
  fields.push_back(value);
  return fields;
}

// Base of the later fixtures as well, which reuse its InTemp check.
class HeaderEditsTest : public deliverytest::InstallationTest {
protected:
  // A fresh copy of the message, by its system name.
  std::string Message(const std::string& name = "msg.eml") {
    // kHeader already ends its last field with CR LF, so the one added here is the empty line that
    // closes the header.
    dir.Put("in/" + name, kHeader + "\r\n" + kBody);
    return dir.Sys("in/" + name);
  }
  // Compares the path as text only, so it also works for a file that has been deleted since. The
  // length test asks for at least one character of name between the folder and ".tmp".
  bool InTemp(const std::string& path) const {
    const std::string temp = dir.Sys("temp\\");
    return path.compare(0, temp.size(), temp) == 0 && path.size() > temp.size() + 4 &&
           path.compare(path.size() - 4, 4, ".tmp") == 0;
  }
};

// All edits run with deleteOld off. The mask case relies on the hyphen in "X-Spam-*": X-Spam-Flag
// and X-Spam-Score go, while X-Spamd does not share that prefix and must stay.
TEST_F(HeaderEditsTest, EachEditWritesACopyInTheTemporaryFolderWithTheBodyUnchanged) {
  struct Case {
    const char* what;
    // Takes the path by reference because a successful edit changes it to the name of the copy.
    std::function<bool(std::string&)> edit;
    // The complete field list expected afterwards, so a case also fails when an edit disturbs a
    // field it was not asked to touch.
    std::vector<std::string> fields;
  } cases[] = {
      {"set replaces in place", [](std::string& p) { return SetMessageHeader(p, "X-Priority: ", "1", false, false); },
       With(kFields, 4, "X-Priority: 1")},
      {"set drops the continuation lines",
       [](std::string& p) { return SetMessageHeader(p, "Subject: ", "new", false, false); },
       With(kFields, 3, "Subject: new")},
      // Still a copy, its header unchanged, and the path moves to it.
      {"set of a missing field without adding",
       [](std::string& p) { return SetMessageHeader(p, "X-Absent: ", "v", false, false); }, kFields},
      {"set of a missing field with adding",
       [](std::string& p) { return SetMessageHeader(p, "X-Absent: ", "v", false, true); },
       Plus(kFields, "X-Absent: v")},
      {"set of a doubled field replaces the first only",
       [](std::string& p) { return SetMessageHeader(p, "Comments: ", "three", false, true); },
       With(kFields, 8, "Comments: three")},
      {"remove of a doubled field removes the first only",
       [](std::string& p) { return RemoveMessageHeader(p, "Comments: ", false, false); }, Without(kFields, {8})},
      {"remove by a mask takes every field with the prefix",
       [](std::string& p) { return RemoveMessageHeader(p, "X-Spam-*", false, true); }, Without(kFields, {5, 7})},
      {"remove of a missing field", [](std::string& p) { return RemoveMessageHeader(p, "X-Absent: ", false, false); },
       kFields},
      {"insert adds a second field",
       [](std::string& p) { return InsertMessageHeader(p, "X-Priority: ", "  5  ", false); },
       Plus(kFields, "X-Priority: 5")},
      {"insert of a doubled field adds a third",
       [](std::string& p) { return InsertMessageHeader(p, "Comments: ", "three", false); },
       Plus(kFields, "Comments: three")},
  };
  // The copies are gathered first and then read in a single Python run. This works because no edit
  // reuses the name of an earlier copy, which would otherwise show up as wrong fields.
  std::vector<std::string> copies;
  for (const Case& c : cases) {
    // Writes the message again under the same name, so no case sees the result of the one before.
    const std::string original = Message();
    std::string path = original;
    ASSERT_TRUE(c.edit(path)) << c.what;
    EXPECT_TRUE(InTemp(path)) << c.what << ": " << path;
    EXPECT_TRUE(fs::exists(LinuxForm(original))) << c.what;  // not deleteOld
    copies.push_back(LinuxForm(path));
  }
  // Message() supplies the untouched original once more, against which the script compares each
  // body.
  const std::vector<Parsed> parsed = ReadFields(LinuxForm(Message()), copies);
  // Must stop the test on a mismatch, because the loop below indexes cases by the position in
  // parsed.
  ASSERT_EQ(parsed.size(), std::size(cases));
  for (size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i].fields, cases[i].fields) << cases[i].what;
    EXPECT_EQ(parsed[i].body, "same") << cases[i].what;
  }
}

// Chains three edits on one path variable. Each takes the file the previous one produced and
// deletes it, so both the original and the intermediate copies have to vanish.
TEST_F(HeaderEditsTest, DeleteOldDeletesTheFileThePathNamedBefore) {
  std::string path = Message();
  const std::string first = path;
  ASSERT_TRUE(SetMessageHeader(path, "X-Priority: ", "1", true, false));
  // Remembers the first copy's name, as the next edit overwrites path.
  const std::string second = path;
  ASSERT_TRUE(RemoveMessageHeader(path, "X-Spam-*", true, true));
  ASSERT_TRUE(InsertMessageHeader(path, "X-Added: ", "yes", true));
  EXPECT_FALSE(fs::exists(LinuxForm(first)));
  EXPECT_FALSE(fs::exists(LinuxForm(second)));
  // Only the last copy is left.
  const std::vector<std::string> left = TempFiles();
  // Asserted rather than expected, because left[0] is read next.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(dir.Sys("temp\\" + left[0]), path);
  const std::string text = testsupport::ReadWholeFile(LinuxForm(path));
  // Compares as many bytes from the end as the body has, which shows the body came through three
  // rewrites whole, zero byte included.
  EXPECT_EQ(text.substr(text.size() - kBody.size()), kBody);
  EXPECT_NE(text.find("X-Priority: 1\r\n"), std::string::npos);
  // The search text ends in a hyphen, so the kept X-Spamd field does not match it.
  EXPECT_EQ(text.find("X-Spam-"), std::string::npos);
  // The empty line directly after the field shows that it was added as the last one of the header.
  EXPECT_NE(text.find("X-Added: yes\r\n\r\n"), std::string::npos);
}

// When the copy cannot be written the path keeps its value and, deleteOld
// set, nothing is deleted; no half-written copy is left behind.
TEST_F(HeaderEditsTest, AFailedRewriteLeavesThePathAndDeletesNothing) {
  // Refuses only the creation of files below the temporary folder. Opening the message for reading
  // still works, so the failure comes from the copy and not from the source.
  const auto failUnderTemp = [](const char* path, int flags, unsigned mode) -> int {
    if ((flags & O_CREAT) && std::strstr(path, "/temp/")) {
      errno = EACCES;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  struct Case {
    const char* what;
    // Sets up the failure for one case. The cases run in order and the settings carry over from
    // one to the next.
    std::function<void()> arrange;
  } cases[] = {
      {"a file where the temporary folder belongs",
       [&] {
         // A plain file takes the name the setting gives to the folder, so the folder can be
         // neither used nor made.
         dir.Put("gone", "not a folder");
         kTempFolder.Set(Rec(), dir.Sys("gone/"));
         InstallDomains();
       }},
      {"temporary folder refuses new files",
       [&] {
         // Undoes the previous case, which left the setting pointing at "gone/". The disk full
         // case relies on this value too.
         kTempFolder.Set(Rec(), dir.Sys("temp/"));
         InstallDomains();
         platform::FileSyscallTable().open = failUnderTemp;
       }},
      {"disk full", [&] { platform::FileSyscallTable().write = syscalltest::FailingWrite; }},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string original = Message();
    // Taken before the edits, to prove afterwards that none of the three wrote into the original.
    const std::string before = testsupport::ReadWholeFile(LinuxForm(original));
    for (int editor = 0; editor < 3; ++editor) {
      // Each editor starts from the original path again, so one that wrongly moved it cannot
      // affect the next.
      std::string path = original;
      // All three are called with deleteOld on, the setting under which a failure handled wrongly
      // would lose the message.
      const bool edited = editor == 0   ? SetMessageHeader(path, "X-Priority: ", "1", true, true)
                          : editor == 1 ? RemoveMessageHeader(path, "X-Spam-*", true, true)
                                        : InsertMessageHeader(path, "X-Added: ", "yes", true);
      EXPECT_FALSE(edited) << c.what << ", editor " << editor;
      EXPECT_EQ(path, original) << c.what << ", editor " << editor;
    }
    // Puts the real calls back before the next case arranges its own failure.
    platform::ResetFileSyscalls();
    EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(original)), before) << c.what;
    EXPECT_TRUE(TempFiles().empty()) << c.what;
    // The plain file must not have been replaced by a folder of that name.
    EXPECT_FALSE(fs::is_directory(dir.Lx("gone"))) << c.what;
  }
  // A message that is not there.
  std::string path = dir.Sys("in/none.eml");
  // A source that cannot be read counts as a failure too: the answer is false and the path keeps
  // the missing file's name.
  EXPECT_FALSE(SetMessageHeader(path, "X-Priority: ", "1", true, true));
  EXPECT_EQ(path, dir.Sys("in/none.eml"));
}

// The files opened with create but without O_EXCL (a file made that way
// writes through whatever already stands at its name), and those created in
// the temporary folder.
std::vector<std::string> gOpenedOver;
std::vector<std::string> gCreatedInTemp;
// Passes each open through and only notes it. It is a plain function with global lists because the
// syscall table holds function pointers, which cannot carry captured variables.
int RecordCreates(const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) && !(flags & O_EXCL)) gOpenedOver.emplace_back(path);
  // Independent of the check above: an exclusive creation in the temporary folder enters only this
  // list, a non-exclusive one enters both.
  if ((flags & O_CREAT) && std::strstr(path, "/temp/")) gCreatedInTemp.emplace_back(path);
  return ::open(path, flags, mode);
}

// Each edit's copy is a new file of the message file writer, created
// exclusively. A queue entry's message that a claim holds is edited beside
// it, never through the temporary folder, and the claim holds the edited
// file under the message's own name.
TEST_F(HeaderEditsTest, EachCopyIsMadeByTheWriterAndAHeldMessageStaysHeld) {
  // The three editors in one shape, so each can run with and without a claim on the file.
  const std::function<bool(std::string&, bool)> editors[] = {
      [](std::string& p, bool deleteOld) { return SetMessageHeader(p, "X-Priority: ", "1", deleteOld, true); },
      [](std::string& p, bool deleteOld) { return RemoveMessageHeader(p, "X-Spam-*", deleteOld, true); },
      [](std::string& p, bool deleteOld) { return InsertMessageHeader(p, "X-Added: ", "yes", deleteOld); },
  };
  fs::create_directories(dir.Lx("queue"));
  for (size_t editor = 0; editor < std::size(editors); ++editor) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE("editor " + std::to_string(editor) + (held ? ", held" : ""));
      // Put back every round, because the round before removed the file its edit left.
      dir.Put("queue/m.tm$", kHeader + "\r\n" + kBody);
      const std::string original = dir.Sys("queue/m.tm$");
      THeldMessageFile hold;
      if (held) {
        platform::File file;
        // Opens the file by its Linux path, while the editors are given the system name of the
        // same file.
        ASSERT_EQ(file.Open(platform::LinuxPath(dir.Lx("queue/m.tm$")), platform::FileAccess::Read,
                            platform::FileCreate::OpenExisting),
                  0);
        // The lock is taken before the handle moves into hold, so the claim stands when the edit
        // starts. Zero means success.
        ASSERT_EQ(platform::TryLockFile(file, true), 0);
        hold.Take(std::move(file));
        hold.path = platform::LinuxPath(dir.Lx("queue/m.tm$"));
      }
      // Both lists are global and would still hold the paths of the previous round.
      gOpenedOver.clear();
      gCreatedInTemp.clear();
      std::string path = original;
      // The recorder is in place just for the edit, so the set-up and the reading back leave no
      // entries.
      platform::FileSyscallTable().open = RecordCreates;
      const bool edited = editors[editor](path, true);
      // Comes before the assertion, which leaves the test when it fails and would otherwise keep
      // the recorder installed for later tests.
      platform::ResetFileSyscalls();
      ASSERT_TRUE(edited);
      // Compared with an empty list instead of testing for emptiness, so that a failure prints the
      // paths concerned.
      EXPECT_EQ(gOpenedOver, std::vector<std::string>());
      const std::string text = testsupport::ReadWholeFile(LinuxForm(path));
      EXPECT_EQ(text.substr(text.size() - kBody.size()), kBody);
      if (held) {
        // Without a claim the path may move to a new name. With one it has to stay, since the
        // entry is known by its file name.
        EXPECT_EQ(path, original);
        EXPECT_EQ(gCreatedInTemp, std::vector<std::string>());
        // The edit puts a different file at the name, so the claim is only good if its handle was
        // moved along. A handle still on the old file would differ from what now stands at the
        // path.
        EXPECT_TRUE(platform::IsSameFile(hold.file, hold.path));
      }
      // Gives the claim up by handing it an empty file, before the edited message is removed.
      hold.Take(platform::File());
      fs::remove(LinuxForm(path));
    }
  }
  EXPECT_TRUE(TempFiles().empty());
}

// ---------------------------------------------------------------------------
// Template lines

// Lines with LF and CR LF ends, 8-bit UTF-8, a leading dot, an empty line,
// "=" and "?" and no end on the last.
const std::string kTemplate = "Hello\r\nGr\xC3\xBC\xC3\x9F" "e\n.dot line\n\nlast=x?";

class TemplateLinesTest : public HeaderEditsTest {
protected:
  // Writes the template and returns its system name. The editors' message is not needed here.
  std::string Template() {
    dir.Put("template.txt", kTemplate);
    return dir.Sys("template.txt");
  }
};

// Each line end in the result is CR LF, whether the template had LF, CR LF or, on its last line,
// none. With a charset the UTF-8 text is converted: C3 BC becomes the single byte FC and C3 9F
// becomes DF.
TEST_F(TemplateLinesTest, WithoutEncodingLinesAreCopiedWithLeadingDotsDoubled) {
  const std::string file = Template();
  struct Case {
    // Values that are not handled as an encoding here, such as mteUUEncode or 9, must give the
    // same text as mteNone.
    uint8_t encoding;
    const char* charset;
    // The literals are split before the "e" because it is a hex digit and would otherwise be read
    // as part of the escape in front of it.
    std::string expected;
  } cases[] = {
      {mteNone, "", "Hello\r\nGr\xC3\xBC\xC3\x9F" "e\r\n..dot line\r\n\r\nlast=x?\r\n"},
      {mteNone, "iso-8859-1", "Hello\r\nGr\xFC\xDF" "e\r\n..dot line\r\n\r\nlast=x?\r\n"},
      {mteUUEncode, "", "Hello\r\nGr\xC3\xBC\xC3\x9F" "e\r\n..dot line\r\n\r\nlast=x?\r\n"},  // not an encoding here
      {9, "", "Hello\r\nGr\xC3\xBC\xC3\x9F" "e\r\n..dot line\r\n\r\nlast=x?\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TemplateLinesText(file, nullptr, c.encoding, c.charset), c.expected)
        << int(c.encoding) << " " << c.charset;
  // Neither an empty name nor a missing file is an error: both give an empty text.
  EXPECT_EQ(TemplateLinesText("", nullptr, mteNone, ""), "");
  EXPECT_EQ(TemplateLinesText(dir.Sys("missing.txt"), nullptr, mteNone, ""), "");

  // Appended to an open file after what it holds; nothing for a missing
  // template.
  TMessageFileWriter out;
  ASSERT_EQ(out.CreateNew(dir.Sys("out.eml")), 0);
  // Something is written first, so the comparison below shows that the template lines follow it
  // and do not replace it.
  ASSERT_TRUE(out.Append(SMTPDataText("Head\r\n\r\n", true)));
  EXPECT_TRUE(AppendTemplateLines(file, out, nullptr, mteNone, ""));
  // Answers true although nothing is appended, so a caller cannot tell a missing template from an
  // empty one by the result.
  EXPECT_TRUE(AppendTemplateLines(dir.Sys("missing.txt"), out, nullptr, mteNone, ""));
  // Closed before the file is read back, so everything written is on disk.
  out.Close();
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.eml")), "Head\r\n\r\n" + cases[0].expected);
}

// Base64: every line is a Base64 text of its own that decodes to the line,
// blanks and CR LF, so the body decodes, line by line or as one stream, to
// text that keeps its line breaks. Quoted-printable: the body decodes to
// the lines. Both after the charset conversion.
TEST_F(TemplateLinesTest, EncodedLinesDecodeToTheLinesWithTheirBreaks) {
  const std::string file = Template();
  dir.Put("b64.txt", TemplateLinesText(file, nullptr, mteBase64, "iso-8859-1"));
  dir.Put("qp.txt", TemplateLinesText(file, nullptr, mteQuotedPrintable, "iso-8859-1"));
  // The blanks let each line end without "=", so the lines can be joined into one stream. "Hello"
  // with CR LF is 7 bytes, and two blanks would make it 9, a multiple of three, which Base64
  // encodes without padding. The script therefore strips trailing blanks from the decoded lines
  // before comparing.
  const std::string out = RunPython(R"(
import sys, base64, binascii, quopri
lines = open(sys.argv[1], 'rb').read().split(b'\r\n')
assert lines[-1] == b''
pieces = [base64.b64decode(l, validate=True) for l in lines[:-1]]
print(all(p.endswith(b'\r\n') for p in pieces), all(not l.endswith(b'=') for l in lines[:-1]))
whole = base64.b64decode(b''.join(lines), validate=True)
print([l.rstrip(b' ') for l in whole.split(b'\r\n')])
qp = open(sys.argv[2], 'rb').read()
# A reader of the message removes the doubled leading dots first.
qp = b'\r\n'.join(l[1:] if l.startswith(b'..') else l for l in qp.split(b'\r\n'))
print(quopri.decodestring(qp).split(b'\r\n'))
)",
                                    {dir.Lx("b64.txt"), dir.Lx("qp.txt")});
  // The empty last item comes from splitting after the final CR LF. The backslashes are doubled
  // because Python prints 8-bit bytes as escapes.
  EXPECT_EQ(out,
            "True True\n"
            "[b'Hello', b'Gr\\xfc\\xdfe', b'.dot line', b'', b'last=x?', b'']\n"
            "[b'Hello', b'Gr\\xfc\\xdfe', b'.dot line', b'', b'last=x?', b'']\n");
  // Quoted-printable lines as written.
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("qp.txt")),
            "Hello\r\nGr=FC=DFe\r\n..dot line\r\n\r\nlast=3Dx=3F\r\n");
}

// ---------------------------------------------------------------------------
// The quota warning

struct Delivered {
  std::string recipients, sender, messageId, file, content;
  // Overwritten for each message from the connection's depth field, which the nesting test
  // compares.
  uint16_t depth = 0;
  // Both flags start at the opposite of what a quota warning should pass, so a value that was
  // never filled in shows up in the first test.
  bool deleteAfter = false, direct = true;
};

// Puts a recorder in place of the real delivery, so the tests see exactly what a warning hands
// over.
class QuotaWarningTest : public HeaderEditsTest {
protected:
  void SetUp() override {
    // The base set-up runs first, as the recorder is added to an installation that already exists.
    HeaderEditsTest::SetUp();
    SetDeliverMessageForTest([this](TSMTPConnection& c, const std::string& recipients, bool deleteAfter,
                                    bool direct) {
      Delivered d;
      d.recipients = recipients;
      d.sender = c.Get(L::kSender);
      d.messageId = c.Get(L::kMessageId);
      d.file = testsupport::PathText(c.Get(L::kMessageFile));
      d.depth = c.Get(L::kDepth);
      d.deleteAfter = deleteAfter;
      d.direct = direct;
      // The content has to be read inside the call, since the file may be gone as soon as it
      // returns.
      d.content = testsupport::ReadWholeFile(LinuxForm(d.file));
      // Takes over the duty that comes with deleteAfter. The later checks for an empty temporary
      // folder depend on it.
      if (deleteAfter) fs::remove(LinuxForm(d.file));
      delivered.push_back(d);
      return true;
    });
  }
  // The message's header block and body.
  static std::string HeaderOf(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); }
  // Skips the four bytes of the line end and the empty line. Both helpers need a message with an
  // empty line after its header.
  static std::string BodyOf(const std::string& m) { return m.substr(m.find("\r\n\r\n") + 4); }
  // The name is given with its colon and blank, as in "From: ". The value ends at the first CR LF,
  // so of a folded field only the first line is returned.
  static std::string Field(const std::string& m, const std::string& name) {
    // A CR LF is put in front so that the first field is found like the others, and a name matches
    // only at the start of a line.
    const std::string h = "\r\n" + HeaderOf(m);
    const size_t at = h.find("\r\n" + name);
    if (at == std::string::npos) return "(none)";
    // Skips the two bytes of CR LF and then the name itself.
    const size_t start = at + 2 + name.size();
    return h.substr(start, h.find("\r\n", start) - start);
  }

  // In the order of sending, so tests pick a message by its index.
  std::vector<Delivered> delivered;
};

TEST_F(QuotaWarningTest, AMailboxWarningFromTheReportSenderIsDeliveredAndItsFileDeleted) {
  SendQuotaWarning(nullptr, "john@example.test", true);
  // Must hold before delivered[0] is used.
  ASSERT_EQ(delivered.size(), 1u);
  const Delivered& d = delivered[0];
  EXPECT_EQ(d.recipients, "john@example.test");
  // The empty sender of SMTP, to which no failure report is returned, so an undeliverable warning
  // cannot cause further mail.
  EXPECT_EQ(d.sender, "<>");
  EXPECT_EQ(d.depth, 0);
  EXPECT_EQ(d.messageId.size(), 8u);
  EXPECT_TRUE(d.deleteAfter);
  EXPECT_FALSE(d.direct);
  EXPECT_TRUE(InTemp(d.file)) << d.file;
  EXPECT_EQ(Field(d.content, "From: "), "Mail Delivery Subsystem <MAILER-DAEMON@example.test>");
  EXPECT_EQ(Field(d.content, "To: "), "john@example.test");
  EXPECT_EQ(Field(d.content, "Subject: "), "Warning: mailbox close to quota");
  EXPECT_EQ(Field(d.content, "Content-Type: "), "text/plain; charset=\"utf-8\"");
  EXPECT_EQ(Field(d.content, "Content-Transfer-Encoding: "), "8bit");
  // The mark of a message the system makes of itself, then its head.
  EXPECT_EQ(d.content.rfind("Auto-Submitted: auto-generated\r\nReceived: from mail.example.test", 0), 0u)
      << d.content;
  EXPECT_EQ(BodyOf(d.content),
            "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to receive "
            "new messages.\r\n");
  // Empty only because the recorder obeyed deleteAfter; the warning leaves no second file behind.
  EXPECT_TRUE(TempFiles().empty());

  // The last argument selects the texts: true warns about the mailbox, false about the domain.
  SendQuotaWarning(nullptr, "john@example.test", false);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(Field(delivered[1].content, "Subject: "), "Warning: domain close to quota");
  EXPECT_EQ(BodyOf(delivered[1].content),
            "Your domain is close to its quota. Please, empty some mailboxes or this domain will not be able to "
            "receive new messages.\r\n");
}

TEST_F(QuotaWarningTest, TextsAndSenderComeFromStringsDatAndTheSettings) {
  // A text may mix quoted pieces with byte codes, which are joined: #195#164 are the bytes C3 A4,
  // the UTF-8 form of "ä".
  dir.Put("config/strings.dat",
          "stWarningDomainSpace='Dom' #195#164 'ne fast voll'\r\nstWarningDomainSpaceText='Bitte aufr' #195#164 "
          "'umen.'\r\n");
  // The longest names the settings hold (31 characters each).
  const std::string name(31, 'N'), mailbox(31, 'm');
  // The full length must come through uncut in the From field.
  kReportName.Set(Rec(), name);
  kReportMailbox.Set(Rec(), mailbox);
  InstallDomains();
  SendQuotaWarning(nullptr, "Jörg <joerg@other.test>", false);
  ASSERT_EQ(delivered.size(), 1u);
  const std::string& m = delivered[0].content;
  // The report address takes example.test although the recipient belongs to other.test.
  EXPECT_EQ(Field(m, "From: "), name + " <" + mailbox + "@example.test>");
  EXPECT_EQ(BodyOf(m), "Bitte aufr\xC3\xA4umen.\r\n");
  // The 8-bit subject and display name decode as they were given.
  dir.Put("warning.eml", m);
  // Python decodes both fields, so the test fixes what a reader sees and not which encoded form
  // was chosen.
  const std::string out = RunPython(R"(
import sys, email
from email.header import decode_header, make_header
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(str(make_header(decode_header(m['Subject']))))
print(str(make_header(decode_header(m['To']))))
)",
                                    {dir.Lx("warning.eml")});
  EXPECT_EQ(out, "Domäne fast voll\nJörg <joerg@other.test>\n");
}

// Covers the direct call with a context, the hook given raw bytes, and no context at all, which
// counts as depth 0.
TEST_F(QuotaWarningTest, TheNestingDepthComesFromTheContextAlsoThroughTheHook) {
  TSMTPConnection parent;
  parent.Set(L::kDepth, 5);
  SendQuotaWarning(&parent, "a@example.test", true);
  // The hook takes the address of the record's bytes instead of the connection object, and must
  // read the same depth from them.
  NeighbourHooks().SendQuotaWarning(parent.bytes.data(), "b@example.test", true);
  NeighbourHooks().SendQuotaWarning(nullptr, "c@example.test", false);
  // A bare image that no record owns.
  std::array<uint8_t, kSMTPConnectionSize> image{};
  L::kDepth.Set(platform::RecordSpan(image), 7);
  // The depth has to be read from the bytes themselves, since there is no connection object behind
  // this image.
  NeighbourHooks().SendQuotaWarning(image.data(), "d@example.test", true);
  // Guards the indexes used below.
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].depth, 5);
  EXPECT_EQ(delivered[1].depth, 5);
  EXPECT_EQ(delivered[1].recipients, "b@example.test");
  EXPECT_EQ(delivered[2].depth, 0);
  EXPECT_EQ(Field(delivered[2].content, "Subject: "), "Warning: domain close to quota");
  EXPECT_EQ(delivered[3].depth, 7);
  EXPECT_EQ(parent.Get(L::kDepth), 5);  // the parent is left alone
}

TEST_F(QuotaWarningTest, AWarningWhoseFileCannotBeCreatedIsNotSent) {
  // The temporary folder lies below a plain file: neither the file nor its
  // folder can be made.
  dir.Put("plain", "x");
  // The path leads through the plain file just written, so creating the folder fails as well.
  kTempFolder.Set(Rec(), dir.Sys("plain/temp/"));
  InstallDomains();
  SendQuotaWarning(nullptr, "john@example.test", true);
  EXPECT_TRUE(delivered.empty());

  // A write that fails half-way: not sent, and no file left.
  kTempFolder.Set(Rec(), dir.Sys("temp/"));
  // The temporary folder is usable again here, so only the write can fail.
  InstallDomains();
  platform::FileSyscallTable().write = syscalltest::FailingWrite;
  SendQuotaWarning(nullptr, "john@example.test", true);
  platform::ResetFileSyscalls();
  EXPECT_TRUE(delivered.empty());
  // The file was created before its write failed, so this shows that it was removed again.
  EXPECT_TRUE(TempFiles().empty());

  // A missing temporary folder is made.
  fs::remove_all(dir.Lx("temp"));
  SendQuotaWarning(nullptr, "john@example.test", true);
  EXPECT_EQ(delivered.size(), 1u);
}

// The server core's quota check decides that a warning is due and reaches
// this warning through the hook table: one message to the account and its
// notification addresses, sent once per crossing.
TEST_F(QuotaWarningTest, TheCoreQuotaCheckSendsThisWarning) {
  TUserSettings john = accounttest::User("john", "pw", "john");
  // The mailbox path has two parts and leads to the folder created below, where flags.dat is
  // looked for at the end.
  TUserSettings::User::kMailboxPath.Set(john.bytes, "example.test\\john");
  TUserSettings::User::kNotifyAddresses.Set(john.bytes, "boss@other.test");
  fs::create_directories(dir.Lx("mail/example.test/john"));
  // 95 lies above the mark of 90, so this call warns. The 97 of the next call is above it as well
  // and adds nothing.
  CheckQuotaWarning(john.bytes, 90, 95, "john@example.test");
  CheckQuotaWarning(john.bytes, 90, 97, "john@example.test");  // still above: no second warning
  ASSERT_EQ(delivered.size(), 1u);
  // Both addresses go into one delivery, joined by a semicolon, not into two messages.
  EXPECT_EQ(delivered[0].recipients, "john@example.test;boss@other.test");
  EXPECT_EQ(Field(delivered[0].content, "Subject: "), "Warning: mailbox close to quota");
  EXPECT_EQ(Field(delivered[0].content, "To: "), "john@example.test;boss@other.test");
  // The mark left on disk after the warning, in the account's own mail folder.
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/example.test/john/flags.dat")), "1\r\n");
  EXPECT_TRUE(TempFiles().empty());
}

// ---------------------------------------------------------------------------
// The message size limit

class SizeLimitTest : public HeaderEditsTest {
protected:
  void SetUp() override {
    HeaderEditsTest::SetUp();
    // The two domains get different limits so that a result shows which record was used: 3072
    // bytes for this one, which also answers for unknown domains, and 7168 for the other.
    PutRecord("example.test", DomainLimit(3));
    PutRecord("other.test", DomainLimit(7));
  }
  // The limit is given in units of 1024 bytes; zero is used for none.
  static TDomainSettings DomainLimit(int32_t kb) {
    TDomainSettings d;
    TDomainSettings::kMaxMessageSize.Set(d.bytes, kb);
    return d;
  }
  // A user account with nothing but its type and its size limit set.
  static TUserSettings Account(int32_t kb) {
    TUserSettings u;
    TUserSettings::kType.Set(u.bytes, kAccountUser);
    TUserSettings::User::kMaxMessageSize.Set(u.bytes, kb);
    return u;
  }
  // Changes the setting in the record and installs the domains again, so that the check works with
  // the new value.
  void DomainLimitsOn(bool on) {
    deliverytest::kDomainSizeLimit.Set(Rec(), on);
    InstallDomains();
  }
};

TEST_F(SizeLimitTest, TheAccountLimitOrWithSetting160TheDomainLimit) {
  const TDomainSettings given = DomainLimit(5);
  struct Case {
    const char* what;
    bool domainLimits;
    // Zero leaves the decision to the domain when domain limits are on. A negative value does not:
    // with -1 the largest size passes although the given domain allows only 5120 bytes.
    int32_t accountKb;
    // Unsigned, so sizes reach 4294967295. A limit of 4194303 KB is 4294966272 bytes, the last row
    // pair that can still refuse a size; anything from 4194304 KB up lets all sizes through.
    uint32_t size;
    std::string address;
    // When given, this record is used and the address is not looked up. With null the domain comes
    // from the address.
    const TDomainSettings* domain;
    // With presenceOnly the size plays no part: the answer is true just when no limit applies, so
    // a message of 0 bytes still gets false under a limit of 10 KB.
    bool passes, presence;  // the answers without and with presenceOnly
  } cases[] = {
      {"account limit, exactly", false, 10, 10240, "a@other.test", nullptr, true, false},
      {"account limit, a byte more", false, 10, 10241, "a@other.test", nullptr, false, false},
      {"account limit, empty message", false, 10, 0, "a@other.test", nullptr, true, false},
      {"account limit wins over the domain's", true, 10, 10241, "a@other.test", &given, false, false},
      {"no limit, domain limits off", false, 0, 0xFFFFFFFFu, "a@other.test", &given, true, true},
      {"a negative limit is none", true, -1, 0xFFFFFFFFu, "a@other.test", &given, true, true},
      {"the given domain record", true, 0, 5120, "a@other.test", &given, true, false},
      {"the given domain record, a byte more", true, 0, 5121, "a@other.test", &given, false, false},
      {"the address's domain", true, 0, 7168, "a@other.test", nullptr, true, false},
      {"the address's domain, a byte more", true, 0, 7169, "a@other.test", nullptr, false, false},
      {"the address's domain in capitals", true, 0, 7169, "a@OTHER.TEST", nullptr, false, false},
      {"an address without @ is the domain", true, 0, 7169, "other.test", nullptr, false, false},
      {"an unknown domain gives the primary's", true, 0, 3073, "a@unknown.test", nullptr, false, false},
      {"an unknown domain gives the primary's, exactly", true, 0, 3072, "a@unknown.test", nullptr, true, false},
      // 4 GiB and more: L x 1024 does not wrap (it did in 32 bits, refusing
      // every message).
      {"4 GiB", false, 4194304, 0xFFFFFFFFu, "a@other.test", nullptr, true, false},
      {"4 GiB and 1 KB", false, 4194305, 0xFFFFFFFFu, "a@other.test", nullptr, true, false},
      {"the largest limit", false, 0x7FFFFFFF, 0xFFFFFFFFu, "a@other.test", nullptr, true, false},
      {"1 KB under 4 GiB, exactly", false, 4194303, 4294966272u, "a@other.test", nullptr, true, false},
      {"1 KB under 4 GiB, a byte more", false, 4194303, 4294966273u, "a@other.test", nullptr, false, false},
  };
  bool on = false;
  DomainLimitsOn(on);
  for (const Case& c : cases) {
    // Installs the domains again only when the setting differs from the row before, and records
    // the new state in the same step.
    if (c.domainLimits != on) DomainLimitsOn(on = c.domainLimits);
    const TUserSettings account = Account(c.accountKb);
    EXPECT_EQ(CheckMessageSizeLimit(account.bytes, c.size, c.address, c.domain, false), c.passes) << c.what;
    EXPECT_EQ(CheckMessageSizeLimit(account.bytes, c.size, c.address, c.domain, true), c.presence) << c.what;
  }
}

TEST_F(SizeLimitTest, ADomainRecordThatCannotBeLoadedHasNoLimit) {
  DomainLimitsOn(true);
  // Removes the record that unknown domains fall back to.
  fs::remove(dir.Lx("config/example.test/domain.cfg"));
  // Without this the record could still be answered from memory and the missing file would go
  // unnoticed.
  ClearDomainCacheForTest();
  const TUserSettings account = Account(0);
  // The address leads to the fallback record, which is gone, so even the largest size passes.
  EXPECT_TRUE(CheckMessageSizeLimit(account.bytes, 0xFFFFFFFFu, "a@unknown.test", nullptr, false));
  EXPECT_TRUE(CheckMessageSizeLimit(account.bytes, 0xFFFFFFFFu, "a@unknown.test", nullptr, true));
  // The other domain's record still loads and refuses 7169 bytes, one over its 7168. The passes
  // above thus come from the missing record and not from domain limits being off.
  EXPECT_FALSE(CheckMessageSizeLimit(account.bytes, 7169, "a@other.test", nullptr, false));
}

}  // namespace header_edits_test
