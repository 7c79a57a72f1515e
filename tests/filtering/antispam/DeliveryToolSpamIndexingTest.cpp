// tolvane-delivery's autolearn, submit and purge: messages written by
// Python's email package learned and submitted, their status headers read
// back with it and their dates with os.stat; spam folders aged with
// os.utime and purged by calendar day, spam-folder mode and name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_spam_indexing_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;
using U = TUserSettings::User;

// Writes messages into a folder: argv[2] the folder, then NAME=STATUS
// items ("-" for no status field); all dated 2025-01-02 03:04:06.
const char kMessagesScript[] = R"PY(
import sys, os, time
from email.message import EmailMessage
from email import policy
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
stamp = time.mktime((2025, 1, 2, 3, 4, 6, 0, 0, -1))
for item in sys.argv[2:]:
    name, status = item.split("=", 1)
    m = EmailMessage(); m["From"] = "alice@example.com"; m["Subject"] = "about " + name
    if status != "-": m["X-Spam-IndexStatus"] = status
    m.set_content("text of " + name)
    path = os.path.join(folder, name)
    open(path, "wb").write(m.as_bytes(policy=policy.SMTP))
    os.utime(path, (stamp, stamp))
print("ok")
)PY";

// For each message of a folder (sorted): name, its status fields (email
// parser), and whether its date is still the one written.
const char kStatusScript[] = R"PY(
import sys, os, time
from email import message_from_binary_file, policy
folder = sys.argv[1]
stamp = time.mktime((2025, 1, 2, 3, 4, 6, 0, 0, -1))
for name in sorted(os.listdir(folder)):
    if name == "size.dat": continue
    with open(os.path.join(folder, name), "rb") as f:
        m = message_from_binary_file(f, policy=policy.SMTP)
    kept = os.stat(os.path.join(folder, name)).st_mtime == stamp
    print(name, ",".join(m.get_all("X-Spam-IndexStatus") or ["-"]), "kept" if kept else "changed")
)PY";

// Writes spam-folder files aged by os.utime against 2026-03-10 (UTC):
// argv[2] the folder, then NAME=YYYY-MM-DDTHH:MM:SS items.
const char kAgedScript[] = R"PY(
import sys, os, calendar, time
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for item in sys.argv[2:]:
    name, when = item.split("=", 1)
    path = os.path.join(folder, name)
    open(path, "wb").write(b"Subject: old\r\n\r\nspam\r\n")
    t = calendar.timegm(time.strptime(when, "%Y-%m-%dT%H:%M:%S"))
    os.utime(path, (t, t))
print("ok")
)PY";

// Fixture helpers shared by the tests below. Paths from install_.Lx go to std::filesystem and
// Python, while those from install_.Sys are handed to the tool, so both spellings of one folder
// appear side by side.
class DeliveryToolSpamIndexing : public deliverytest::DeliveryToolTest {
protected:
  // Runs the script with -c, so the first entry of args is sys.argv[1]. A non-zero exit is a
  // non-fatal failure: the test goes on with whatever was printed.
  std::string Python(const char* script, std::vector<std::string> args) {
    std::vector<std::string> argv = {testsupport::kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
    return out;
  }
  // Paths are relative to spam/index and sorted by the set, so comparisons do not depend on the
  // directory order. A folder that was never created gives the same empty set as one without
  // files.
  std::set<std::string> IndexFiles() {
    std::set<std::string> out;
    const std::string dir = install_.Lx("spam/index");
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
  // Runs the tool where success is expected. The check is non-fatal, so the output comes back even
  // after a failure; tests that expect another exit code call Run themselves.
  std::string Out(const std::vector<std::string>& args) {
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    return t.out;
  }
};

TEST_F(DeliveryToolSpamIndexing, SubmissionTwiceAndReversed) {
  const std::string box = install_.Lx("box");
  // One item for each case: no status yet (a, d, a.tmp.tmp), learned the other way (b), a value
  // that is neither 0 nor 1 (c), a name that is not a message's (e.eml) and already genuine (f).
  Python(kMessagesScript, {box, "a.tmp=-", "b.imap=1", "c.tmp=abc", "d.TMP=-", "e.eml=-", "f.tmp=0", "a.tmp.tmp=-"});
  EXPECT_EQ(Out({"submit", install_.Sys("box/"), "genuine"}), "index=" + install_.Sys("spam/index/") + "\n");
  // Messages without a status go to genuine, and b.imap, which had status 1, goes to spam-genuine.
  // f.tmp already carries 0, c.tmp has an unknown value and e.eml has the wrong extension, so none
  // of the three is copied.
  EXPECT_EQ(IndexFiles(), (std::set<std::string>{"genuine/a.tmp", "genuine/a.tmp.tmp", "genuine/d.TMP", "spam-genuine/b.imap"}));
  // "kept" compares the file's time with the stamp the script wrote: rewriting the status header
  // must not change the message's date.
  EXPECT_EQ(Python(kStatusScript, {box}),
            "a.tmp 0 kept\na.tmp.tmp 0 kept\nb.imap 0 kept\nc.tmp abc kept\nd.TMP 0 kept\ne.eml - kept\nf.tmp 0 "
            "kept\n");
  // A message named like another's with its extension repeated keeps its own text.
  EXPECT_NE(testsupport::ReadWholeFile(box + "/a.tmp.tmp").find("Subject: about a.tmp.tmp\r\n"), std::string::npos);
  EXPECT_NE(testsupport::ReadWholeFile(box + "/a.tmp").find("Subject: about a.tmp\r\n"), std::string::npos);
  // The index copy equals the message after its header was rewritten, so the copy carries the new
  // status 0 as well.
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("spam/index/genuine/a.tmp")),
            testsupport::ReadWholeFile(box + "/a.tmp"));

  // The same direction again copies nothing.
  fs::remove_all(install_.Lx("spam/index"));
  Out({"submit", install_.Sys("box/"), "genuine"});
  // This shows something only because the index was deleted first; otherwise the copies of the
  // first run would still be found.
  EXPECT_TRUE(IndexFiles().empty());

  // Reversed: every message with a status other than 1 moves to genuine-spam.
  Out({"submit", install_.Sys("box"), "spam"});
  // The two directions treat c.tmp differently: "abc" was left alone by genuine but counts as "not
  // 1" here. b.imap goes to genuine-spam because the first run changed its status from 1 to 0.
  EXPECT_EQ(IndexFiles(), (std::set<std::string>{"genuine-spam/a.tmp", "genuine-spam/a.tmp.tmp", "genuine-spam/b.imap", "genuine-spam/c.tmp",
                                                 "genuine-spam/d.TMP", "genuine-spam/f.tmp"}));
  // c.tmp's "abc" is now replaced by 1, while e.eml still has no status field after three runs.
  EXPECT_EQ(Python(kStatusScript, {box}),
            "a.tmp 1 kept\na.tmp.tmp 1 kept\nb.imap 1 kept\nc.tmp 1 kept\nd.TMP 1 kept\ne.eml - kept\nf.tmp 1 "
            "kept\n");
}

// Nothing to submit is a success with exit code 0; a class word that is unknown or left out is a
// usage error with exit code 2.
TEST_F(DeliveryToolSpamIndexing, SubmissionOfMissingOrEmptyFolders) {
  EXPECT_EQ(Run({"submit", install_.Sys("absent/"), "spam"}).code, 0);
  fs::create_directories(install_.Lx("empty/sub.tmp"));  // a folder with a message's name
  EXPECT_EQ(Run({"submit", install_.Sys("empty/"), "spam"}).code, 0);
  EXPECT_TRUE(IndexFiles().empty());
  EXPECT_EQ(Run({"submit", install_.Sys("empty/"), "maybe"}).code, 2);
  EXPECT_EQ(Run({"submit", install_.Sys("empty/")}).code, 2);
}

TEST_F(DeliveryToolSpamIndexing, PurgeByAgeModeAndName) {
  // Against 2026-03-10 12:00 UTC: calendar-day ages, whatever the hour.
  const std::vector<std::string> files = {
      "day7.tmp=2026-03-03T23:59:58", "day6.imap=2026-03-04T00:00:02", "old.IMAP=2026-02-01T10:00:00",
      "old.txt=2026-02-01T10:00:00",  ".old.tmp=2026-02-01T10:00:00",  "ahead.tmp=2026-03-20T10:00:00",
      "old.tmp.bak=2026-02-01T10:00:00"};
  // mode is stored in the account's kSpamPurge field, useSpamFolder and older become --spam
  // options, and left names the files that must survive the purge.
  struct Case {
    const char* what;
    int mode;
    const char* useSpamFolder;
    const char* older;
    std::set<std::string> left;
  };
  const std::set<std::string> all = {"day7.tmp", "day6.imap", "old.IMAP", "old.txt", ".old.tmp", "ahead.tmp",
                                     "old.tmp.bak"};
  // day7.tmp is only 6 days and 12 hours old at noon on the 10th, but March 3 is seven calendar
  // days back, so it goes; day6.imap, written four seconds later, stays. Also kept are .txt, .bak,
  // a name with a leading dot and a date in the future.
  const std::set<std::string> after7 = {"day6.imap", "old.txt", ".old.tmp", "ahead.tmp", "old.tmp.bak"};
  // Mode 0 follows UseSpamFolder, 1 purges nothing, and 2 and 5 purge even with UseSpamFolder=0.
  // An age of 0 turns the purge off, and 6 takes day6.imap in addition to what 7 removes.
  const Case cases[] = {
      {"server's folder, 7 days", 0, "1", "7", after7},
      {"server without spam folder", 0, "0", "7", all},
      {"never a spam folder", 1, "1", "7", all},
      {"always a spam folder", 2, "0", "7", after7},
      {"another mode value", 5, "0", "7", after7},
      {"purge off", 0, "1", "0", all},
      {"negative: beyond every age", 2, "1", "-1", all},
      {"6 days", 2, "1", "6", {"old.txt", ".old.tmp", "ahead.tmp", "old.tmp.bak"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new account for each case, p0 to p7, so files that survive one case cannot show up in the
    // next one's folder.
    const std::string alias = "p" + std::to_string(n++);
    TUserSettings user = accounttest::User(alias);
    U::kSpamPurge.Set(user.bytes, uint8_t(c.mode));
    // An explicit mailbox path puts the folder at mail/pN. Without one it lies under
    // mail/local.test, as the next test relies on.
    U::kMailboxPath.Set(user.bytes, install_.Sys("mail/" + alias + "/"));
    ASSERT_GE(AddUser("local.test", user.bytes.data(), int32_t(kUserSettingsSize)), 0);
    const std::string folder = install_.Lx("mail/" + alias + "/~spam");
    std::vector<std::string> args = {folder};
    args.insert(args.end(), files.begin(), files.end());
    Python(kAgedScript, args);
    // The files carry fixed dates, so the tool's clock is fixed too; with the real time their ages
    // would grow from day to day and change the outcome.
    EXPECT_EQ(Out({"--now", "2026-03-10 12:00:00.000", "--spam", std::string("UseSpamFolder=") + c.useSpamFolder,
                   "--spam", std::string("DeleteSpamMailOlder=") + c.older, "purge", alias + "@local.test"}),
              "purged\n")
        << c.what;
    // size.dat is the folder's own totals file and not a message, so it is left out of the
    // comparison.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "size.dat") left.insert(e.path().filename().string());
    EXPECT_EQ(left, c.left) << c.what;
  }
  // An account that does not exist gives exit code 1, unlike the usage errors, which give 2.
  EXPECT_EQ(Run({"purge", "nobody@local.test"}).code, 1);
}

TEST_F(DeliveryToolSpamIndexing, PurgedMessagesLeaveTheFolderSize) {
  TUserSettings user = accounttest::User("sized");
  U::kSpamPurge.Set(user.bytes, 2);
  ASSERT_GE(AddUser("local.test", user.bytes.data(), int32_t(kUserSettingsSize)), 0);
  const std::string folder = install_.Lx("mail/local.test/sized/~spam");
  // A first purge before the test has put any message into the folder: it must succeed as well.
  ASSERT_EQ(Run({"--now", "2026-03-10 12:00:00.000", "--spam", "DeleteSpamMailOlder=3", "purge", "sized@local.test"})
                .code,
            0);
  // With a limit of 3 days, a.tmp is 68 days old and goes, while b.tmp is dated the same calendar
  // day and stays.
  Python(kAgedScript, {folder, "a.tmp=2026-01-01T00:00:00", "b.tmp=2026-03-10T00:00:00"});
  // The folder's totals as the delivery keeps them: both counted.
  const int64_t each = int64_t(fs::file_size(folder + "/a.tmp"));
  // size.dat holds the bytes and then the number of messages, each ended by CRLF. The script gives
  // both files the same 22 bytes, so this writes 44 and 2.
  install_.Put("mail/local.test/sized/~spam/size.dat", std::to_string(2 * each) + "\r\n2\r\n");
  ASSERT_EQ(Run({"--now", "2026-03-10 12:00:00.000", "--spam", "DeleteSpamMailOlder=3", "purge", "sized@local.test"})
                .code,
            0);
  EXPECT_FALSE(fs::exists(folder + "/a.tmp"));
  EXPECT_TRUE(fs::exists(folder + "/b.tmp"));
  // Removing a.tmp takes its 22 bytes and one message off the totals, which leaves 22 and 1.
  EXPECT_EQ(testsupport::ReadWholeFile(folder + "/size.dat"), std::to_string(each) + "\r\n1\r\n")
      << "the purge is counted";
}

TEST_F(DeliveryToolSpamIndexing, AutoLearnClassesCountsAndStatus) {
  install_.Put("spam/spam.db", "1\t3\t3\t2024/1/1\tlearn\nknown\t1\t1\t1\n");
  const std::string work = install_.Lx("work");
  fs::create_directories(install_.Lx("temp"));
  Python(kMessagesScript, {work, "m1.tmp=-", "m2.tmp=0", "m3.tmp=-"});
  const std::vector<std::string> files = {install_.Sys("work/m1.tmp"), install_.Sys("work/m2.tmp"),
                                          install_.Sys("work/m3.tmp")};
  // cls is the word printed before each file, and counts is the last line, spam before genuine. An
  // empty status means that the files must keep their names.
  struct Case {
    std::vector<std::string> options;
    const char* cls;
    const char* counts;
    const char* status;
    size_t rewritten = 3;  // the first files learned (beyond the limit: left alone)
  } cases[] = {
      {{"--ctx", "score=1250", "--spam", "MaxIndexMessagesPerDay=1"}, "spam", "counts=2,0\n", "1", 2},
      {{"--ctx", "score=0"}, "genuine", "counts=0,3\n", "0"},
      {{"--ctx", "score=400"}, "none", "counts=0,0\n", ""},
      {{"--ctx", "score=400", "autolearn", "--genuine"}, "genuine", "counts=0,3\n", "0"},
      {{"--ctx", "score=1250", "--rules", "bayes_auto_learn_threshold_spam=20", "--rules",
        "bayes_auto_learn_threshold_nonspam=12.5"},
       "genuine", "counts=0,3\n", "0"},
      {{"--ctx", "score=1250", "autolearn", "--from-words"}, "spam", "counts=3,0\n", "1"},
  };
  // Scores are in hundredths, so 1250 is 12.5 points. In the first case the limit of 1 lets two
  // messages be learned: the third is still printed as spam but keeps its file. With the nonspam
  // threshold raised to 12.5, the same score becomes genuine.
  for (const Case& c : cases) {
    // Written again for each case, because learning replaces a message with a new file that has
    // another name and status.
    Python(kMessagesScript, {work, "m1.tmp=-", "m2.tmp=0", "m3.tmp=-"});
    std::vector<std::string> args = {"--set", "22=" + install_.Sys("temp/")};  // header rewrites go there
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Cases with options of the command itself already contain "autolearn"; adding it again would
    // put a second one among the file arguments.
    if (std::find(args.begin(), args.end(), "autolearn") == args.end()) args.push_back("autolearn");
    args.insert(args.end(), files.begin(), files.end());
    const ToolResult t = Run(args);
    ASSERT_EQ(t.code, 0) << t.err;
    std::vector<std::string> lines;
    // Splits the output at line feeds; text after the last one would be dropped, so each line has
    // to be finished to be counted.
    for (size_t at = 0, nl; (nl = t.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(t.out.substr(at, nl - at));
    // Three file lines and the counts line. This must be fatal, as the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u) << t.out;
    EXPECT_EQ(lines[3] + "\n", c.counts) << t.out;
    for (size_t i = 0; i < 3; ++i) {
      const std::string prefix = std::string(c.cls) + " ";
      ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
      std::string file = lines[i].substr(prefix.size());
      // The tool prints its paths with backslashes; they are turned round so that the file can be
      // opened and compared with the Lx spelling.
      for (char& ch : file)
        if (ch == '\\') ch = '/';
      const std::string text = testsupport::ReadWholeFile(file);
      if (*c.status && i < c.rewritten) {
        EXPECT_NE(file, install_.Lx("work/m" + std::to_string(i + 1) + ".tmp")) << "a new file";
        EXPECT_NE(text.find(std::string("X-Spam-IndexStatus: ") + c.status + "\r\n"), std::string::npos) << text;
      } else {
        EXPECT_EQ(file, install_.Lx("work/m" + std::to_string(i + 1) + ".tmp"));
      }
    }
  }
  // No file at all is a usage error.
  EXPECT_EQ(Run({"autolearn"}).code, 2);
}

}  // namespace delivery_tool_spam_indexing_test
