// tolvane-delivery's antispam check on a real installation whose spam.dat
// sets the check: bypasses, the sender lists, the Bayesian and rule doubles,
// the action for a score, and messages built by Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_spam_check_test {

using testsupport::ToolResult;

// Python source run with -c, so argv[1] is the folder that receives the four messages. Assigning
// m["Received"] twice adds two fields, because the email package appends instead of replacing.
// eight-bit.eml is joined by hand since it needs raw Latin-1 bytes with no charset named, while
// set_content would declare one. The raw literal leaves \r\n and \xfc for Python to interpret.
const char kSpamCheckFixtures[] = R"PY(
import sys, os
from email.message import EmailMessage
from email import policy

out = sys.argv[1]
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000") + b"\0" * 40
TEXT = "Dear colleague, here are the notes of the meeting about the budget."

def save(name, m):
    m["From"] = "alice@example.com"
    m["To"] = "joe@local.test"
    m["Subject"] = "Meeting notes"
    m["Received"] = "from relay1.example by mx.example; Tue, 1 Dec 2026 10:00:01 +0000"
    m["Received"] = "from relay2.example by mx.example; Tue, 1 Dec 2026 10:00:02 +0000"
    open(os.path.join(out, name), "wb").write(m.as_bytes(policy=policy.SMTP))

m = EmailMessage(); m.set_content(TEXT); save("plain.eml", m)
m = EmailMessage(); m.set_content("<html><body><p>" + TEXT + "</p></body></html>", subtype="html")
save("html-only.eml", m)
m = EmailMessage(); m.set_content(TEXT)
m.add_attachment(PNG, maintype="image", subtype="png", filename="logo.png"); save("image.eml", m)
raw = ("From: a@example.com\r\nTo: joe@local.test\r\nSubject: hi\r\n"
       "Received: from relay1.example\r\nReceived: from relay2.example\r\n"
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
       "Gr\xfc\xdfe und bonus f\xfcr Sie\r\n").encode("latin-1")
open(os.path.join(out, "eight-bit.eml"), "wb").write(raw)
print("ok")
)PY";

// Runs the tool on one of the built messages: a test writes spam.dat, calls Fields with context
// and stages, then compares the parsed output. Context options (--ctx) stand before the command
// word and --stage options after it.
class DeliveryToolSpamCheck : public deliverytest::DeliveryToolTest {
protected:
  // The base class goes first, then the messages are built. A fatal failure here keeps the test
  // body from running, and the script's output is shown with it.
  void SetUp() override {
    DeliveryToolTest::SetUp();
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kSpamCheckFixtures, work.path()}, out), 0) << out;
  }
  // Replaces the whole file, so settings do not carry over from one case to the next. Binary mode
  // keeps the \r\n of the callers as written, and the temporary stream is closed before the tool
  // starts.
  void PutSpamSettings(const std::string& lines) {
    std::filesystem::create_directories(InstallArg() + "/spam");
    std::ofstream(InstallArg() + "/spam/spam.dat", std::ios::binary) << lines;
  }
  // The command on the message file, its output as NAME=VALUE pairs (the
  // first line under "").
  std::map<std::string, std::string> Fields(const std::string& file, std::vector<std::string> args) {
    std::vector<std::string> all = {"--ctx", "file=" + work.Sys(file),
                                    "--ctx", "size=" + std::to_string(std::filesystem::file_size(work.Lx(file)))};
    // The caller's arguments follow the real file size, so a case can give its own: the size limit
    // cases count on their later size=1024 or size=1023 taking effect.
    all.insert(all.end(), args.begin(), args.end());
    const ToolResult r = Run(all);
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // Takes text up to a line feed; a last line without one is left out.
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = r.out.substr(start, end - start);
      // Splits at the first '=' so that values may hold more of them:
      // "reasontext=SpamAssassin=1.50,Bayes=90.00" gives the value
      // "SpamAssassin=1.50,Bayes=90.00".
      const size_t eq = line.find('=');
      if (start == 0 && eq == std::string::npos) fields[""] = line;
      else fields[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    // Reading a field that was not printed gives an empty string, since the callers use operator[]
    // on the map.
    return fields;
  }
  testsupport::TempDir work{"tolvane-dtool-spamcheck"};
};

TEST_F(DeliveryToolSpamCheck, BypassesEndTheCheckWithoutARecord) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> args;
    // "0" where a bypass ends the check, "1" where the message goes on to be scored.
    const char* record;
    // A sum of flags in decimal: genuine and authenticated together give 2 + 4 = 6, shown as "WT"
    // in the reason text.
    const char* bypass;
    const char* reasonText;
  } cases[] = {
      {"trusted", "", {"--ctx", "trusted=1"}, "0", "4", "Bypass=T"},
      {"genuine and authenticated", "", {"--ctx", "genuine=1", "--ctx", "auth=1"}, "0", "6", "Bypass=WT"},
      {"authenticated, local IPs not bypassed", "BypassLocalIPs=0\r\n", {"--ctx", "auth=1"}, "1", "0", ""},
      {"size at the limit", "IgnoreMessagesLarger=1\r\n", {"--ctx", "size=1024"}, "0", "16", "Bypass=S"},
      {"size a byte less", "IgnoreMessagesLarger=1\r\n", {"--ctx", "size=1023"}, "1", "0", ""},
      {"outgoing", "OutgoingRules=1\r\n", {"--ctx", "rcpts=<joe@local.test>;<eve@far.example>;"}, "0", "8",
       "Bypass=O"},
      {"white-listed", "", {"spam-check", "--stage", "lists=white"}, "0", "2", "Bypass=W"},
      {"white list off", "SpamWList=0\r\n", {"spam-check", "--stage", "lists=white"}, "1", "0", ""},
  };
  for (const Case& c : cases) {
    PutSpamSettings(c.settings);
    std::vector<std::string> args = c.args;
    // The context cases leave the command out, so it is added at the end; the list cases already
    // hold it because their --stage must follow it.
    if (std::find(args.begin(), args.end(), "spam-check") == args.end()) args.push_back("spam-check");
    auto f = Fields("plain.eml", args);
    EXPECT_EQ(f["record"], c.record) << c.name;
    EXPECT_EQ(f["bypass"], c.bypass) << c.name;
    EXPECT_EQ(f["reasontext"], c.reasonText) << c.name;
    // Holds for the scored cases too, since plain.eml earns no points by itself.
    EXPECT_EQ(f["action"], "0") << c.name;
  }
}

TEST_F(DeliveryToolSpamCheck, ABlackListedSenderEndsTheCheck) {
  struct Case {
    std::string settings;
    // With SpamBDelete the action is 3 although 400 points are below the 1000 at which a score
    // alone leads to it.
    const char* action;
    const char* discard;
  } cases[] = {
      {"SpamBList=1\r\n", "1", "0"},
      {"SpamBList=1\r\nSpamBDelete=1\r\n", "3", "1"},
  };
  for (const Case& c : cases) {
    // Scores are in hundredths of a point, so BlockKeywordScore=4 comes out as 400.
    PutSpamSettings(c.settings + "BlockKeywordScore=4\r\n");
    // The rule run would add 1 point: it does not run.
    auto f = Fields("plain.eml", {"spam-check", "--stage", "lists=black", "--stage", "sa=1"});
    EXPECT_EQ(f["record"], "0");
    EXPECT_EQ(f["spam"], "1");
    EXPECT_EQ(f["score"], "400");
    EXPECT_EQ(f["rulescore"], "0");
    EXPECT_EQ(f["reasontext"], "Blacklist");
    EXPECT_EQ(f["action"], c.action);
    EXPECT_EQ(f["discard"], c.discard);
  }
  // The black list off: the sender is scored as anyone else.
  PutSpamSettings("SpamBList=0\r\n");
  auto f = Fields("plain.eml", {"spam-check", "--stage", "lists=black", "--stage", "sa=1"});
  EXPECT_EQ(f["record"], "1");
  EXPECT_EQ(f["score"], "100");
  EXPECT_EQ(f["reasontext"], "SpamAssassin=1.00");
}

// The sa value is the total the rules arrive at, Bayesian points included, and rulescore is what
// they add to those points. With bayes=0.9 worth 300, sa=4.5 gives 450 - 300 = 150 and sa=1 gives
// 100 - 300 = -200; sa=3 leaves 0 and no SpamAssassin entry in the reason.
TEST_F(DeliveryToolSpamCheck, BayesianAndRulePoints) {
  const std::string kNoRules = "SpamAssassinEnabled=0\r\n";
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> stages;
    const char* score;
    const char* rulescore;
    const char* action;
    const char* reasonText;
  } cases[] = {
      // The rule stage off: it would take the Bayesian points back out.
      {"at the threshold", kNoRules, {"bayes=0.9"}, "300", "0", "1", "Bayes=90.00"},
      {"at certainty", kNoRules, {"bayes=1"}, "1000", "0", "3", "Bayes=100.00"},
      {"threshold 100 at certainty", kNoRules + "SpamPercentage=100\r\n", {"bayes=1"}, "1000", "0", "3",
       "Bayes=100.00"},
      {"no tag", kNoRules + "SpamBayesianNoTag=1\r\n", {"bayes=1"}, "0", "0", "0", ""},
      // The rules gave the Bayesian result only.
      {"rules equal", "", {"bayes=0.9", "sa=3"}, "300", "0", "1", "Bayes=90.00"},
      {"rules above", "", {"bayes=0.9", "sa=4.5"}, "450", "150", "1", "SpamAssassin=1.50,Bayes=90.00"},
      {"rules below", "", {"bayes=0.9", "sa=1"}, "100", "-200", "0", "SpamAssassin=-2.00,Bayes=90.00"},
      {"rules alone", "SpamBayesian=0\r\n", {"sa=3.5"}, "350", "350", "1", "SpamAssassin=3.50"},
      {"quarantine band", "SpamBayesian=0\r\nSAQuarantine=1\r\n", {"sa=2.5"}, "250", "250", "2",
       "SpamAssassin=2.50"},
  };
  for (const Case& c : cases) {
    PutSpamSettings(c.settings);
    std::vector<std::string> args = {"spam-check"};
    // Stages become pairs of arguments, "--stage" and then the value.
    for (const std::string& s : c.stages) args.insert(args.end(), {"--stage", s});
    auto f = Fields("plain.eml", args);
    EXPECT_EQ(f["record"], "1") << c.name;
    EXPECT_EQ(f["score"], c.score) << c.name;
    EXPECT_EQ(f["rulescore"], c.rulescore) << c.name;
    EXPECT_EQ(f["action"], c.action) << c.name;
    EXPECT_EQ(f["reasontext"], c.reasonText) << c.name;
  }
  // The probability is stored even without points.
  PutSpamSettings("SpamBayesianNoTag=1\r\n");
  // Kept in ten-thousandths: 0.25 becomes 2500.
  EXPECT_EQ(Fields("plain.eml", {"spam-check", "--stage", "bayes=0.25"})["bayes"], "2500");
}

// No stage is given, so the points come from the message itself: an HTML body without a plain text
// part, an image attachment, or 8-bit text with no charset named.
TEST_F(DeliveryToolSpamCheck, BodyAndCharsetTestsOnBuiltMessages) {
  struct Case {
    const char* file;
    const char* score;
    const char* reasonText;
  } cases[] = {
      {"plain.eml", "0", ""},
      {"html-only.eml", "150", "Body=P"},
      {"image.eml", "100", "Body=I"},
      {"eight-bit.eml", "200", "Charset=M"},
  };
  // Empty settings leave the tool's defaults in force.
  PutSpamSettings("");
  for (const Case& c : cases) {
    auto f = Fields(c.file, {"spam-check"});
    EXPECT_EQ(f["record"], "1") << c.file;
    EXPECT_EQ(f["score"], c.score) << c.file;
    EXPECT_EQ(f["reasontext"], c.reasonText) << c.file;
  }
}

TEST_F(DeliveryToolSpamCheck, ActionForAScore) {
  struct Case {
    std::string settings;
    const char* score;
    const char* action;
    // The score after limiting to 0..1000: 5000 is stored as 1000 and -40 as 0.
    const char* stored;
    // Follows the 300 point threshold and not the action: under quarantine, 250 stays "0" while
    // 600 is "1", both with action 2.
    const char* spam;
  } cases[] = {
      {"", "299", "0", "299", "0"},
      {"", "300", "1", "300", "1"},
      {"", "1000", "3", "1000", "1"},
      {"", "5000", "3", "1000", "1"},
      {"", "-40", "0", "0", "0"},
      {"SAQuarantine=1\r\n", "250", "2", "250", "0"},
      {"SAQuarantine=1\r\nSAQuarantineScore=5\r\n", "600", "2", "600", "1"},
  };
  for (const Case& c : cases) {
    PutSpamSettings(c.settings);
    auto f = Fields("plain.eml", {"--ctx", std::string("score=") + c.score, "spam-action"});
    // spam-action prints the action as a bare first line, which Fields files under the empty name.
    EXPECT_EQ(f[""], c.action) << c.score;
    EXPECT_EQ(f["score"], c.stored) << c.score;
    EXPECT_EQ(f["spam"], c.spam) << c.score;
  }
}

TEST_F(DeliveryToolSpamCheck, BadStageValuesAreBadUse) {
  for (const char* stage : {"bayes=2", "bayes=x", "sa=", "lists=grey", "addressbook=0", "nothing=1"}) {
    // Run is called directly because Fields expects exit code 0. The values cover a probability
    // above 1, text that is no number, an empty number, an unknown list and stage names that are
    // not accepted.
    const ToolResult r = Run({"spam-check", "--stage", stage});
    EXPECT_EQ(r.code, 2) << stage;
    EXPECT_FALSE(r.err.empty()) << stage;
  }
}

}  // namespace delivery_tool_spam_check_test
