// tolvane-delivery's commands on the antispam finalization, run on a real
// installation: the verdict paths with their fields, refusal with one and
// two recipients and the refused copies, the Subject tag read back by
// Python's email package, the outgoing policy, the action words and the
// antispam log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_spam_finish_test {

using deliverytest::WithoutLineEnd;
using testsupport::ToolResult;

constexpr char kMessage[] =
    "From: Ann <ann@remote.example>\r\nTo: joe@local.test\r\nSubject: Offer\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nCheap watches\r\nBcc: victim@remote.example\r\n";

class DeliveryToolSpamFinish : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("m.eml", kMessage);
    // The header editors write into the temporary folder; they do not make it.
    std::filesystem::create_directories(deliverytest::LinuxForm(ConfigText(22)));
  }
  // The tool on the message from ann@remote.example to joe@local.test.
  ToolResult RunOnMessage(std::vector<std::string> args) {
    std::vector<std::string> all = {"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=ann@remote.example",
                                    "--ctx", "rcpts=<joe@local.test>;", "--ctx", "msgid=XYZ00001"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
  // The files below the installation whose path holds part.
  std::vector<std::string> FilesUnder(const std::string& part) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().string().find(part) != std::string::npos) files.push_back(e.path().string());
    return files;
  }
  std::string AllLogs() {
    std::string logs;
    for (const std::string& f : FilesUnder(".log")) logs += testsupport::ReadWholeFile(f);
    return logs;
  }
  testsupport::TempDir work{"tolvane-dtool-spamfinish"};
};

// The output of spam-finish without its last line (the message file).
std::string WithoutFileLine(const std::string& out) {
  const size_t at = out.find("file=");
  return at == std::string::npos ? out : out.substr(0, at);
}

TEST_F(DeliveryToolSpamFinish, FinalizationPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fields;  // the output before file=
    bool tagged;
  } cases[] = {
      {"spam is tagged", {"--ctx", "spam=1", "--ctx", "action=1", "--ctx", "score=450"},
       "1\nheld=0\nspam=1\ngenuine=0\ndiscard=0\nscore=450\nreason=0\nbypass=0\naction=1\n", true},
      {"genuine", {"--ctx", "spam=1", "--ctx", "action=1", "--ctx", "genuine=1"},
       "1\nheld=0\nspam=0\ngenuine=1\ndiscard=0\nscore=0\nreason=512\nbypass=2\naction=0\n", false},
      {"keyword", {"--spam", "BypassKeywords=x;WATCHES", "--ctx", "spam=1", "--ctx", "action=1"},
       "1\nheld=0\nspam=0\ngenuine=0\ndiscard=0\nscore=0\nreason=512\nbypass=512\naction=0\n", false},
      {"refuse, one recipient", {"--ctx", "spam=1", "--ctx", "action=3", "--ctx", "score=1000"},
       "1\nheld=0\nspam=1\ngenuine=0\ndiscard=1\nscore=1000\nreason=0\nbypass=0\naction=3\n", false},
      {"SpamRefuse", {"--spam", "SpamRefuse=1", "--ctx", "spam=1", "--ctx", "action=3"},
       "0\nheld=0\nspam=1\ngenuine=0\ndiscard=1\nscore=0\nreason=0\nbypass=0\naction=3\n", false},
      {"already discarded", {"--ctx", "spam=1", "--ctx", "action=1", "--ctx", "discard=1"},
       "1\nheld=0\nspam=1\ngenuine=0\ndiscard=1\nscore=0\nreason=0\nbypass=0\naction=1\n", false},
      {"not spam", {}, "1\nheld=0\nspam=0\ngenuine=0\ndiscard=0\nscore=0\nreason=0\nbypass=0\naction=0\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    work.Put("m.eml", kMessage);
    std::vector<std::string> args = k.args;
    args.push_back("spam-finish");
    const ToolResult r = RunOnMessage(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(WithoutFileLine(r.out), k.fields);
    const bool moved = r.out.find("file=" + work.Sys("m.eml") + "\n") == std::string::npos;
    EXPECT_EQ(moved, k.tagged);
  }
}

TEST_F(DeliveryToolSpamFinish, RefusalWithTwoRecipientsAndRefusedCopies) {
  const ToolResult r = RunOnMessage({"--ctx", "rcpts=<joe@local.test>;<ann@local.test>;", "--attr", "1:0=3",
                                     "--spam", "SpamRefusePath=refused\\%%sender_domain%%\\", "--ctx", "spam=1",
                                     "--ctx", "action=3", "--dump", "spam-finish"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 8), "1\nheld=0");
  EXPECT_NE(r.out.find("\ndiscard=0\n"), std::string::npos);
  // The recipient without a verdict is dropped, the genuine one kept.
  EXPECT_NE(r.out.find("\nattr.0=1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nattr.1=3,"), std::string::npos) << r.out;
  const std::vector<std::string> copies = deliverytest::StoredMessages(InstallArg() + "/mail/refused/remote.example");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testsupport::ReadWholeFile(copies[0]), kMessage);
}

// Reads the message file given and prints the Subject decoded, then the
// field names.
constexpr char kDecodeSubject[] = R"(
import sys, email
from email.header import decode_header, make_header
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f)
print(str(make_header(decode_header(msg['Subject']))))
print(','.join(msg.keys()))
)";

TEST_F(DeliveryToolSpamFinish, TagReadBackByPython) {
  struct Case {
    const char* tag;
    const char* decoded;
  } cases[] = {
      {"[Späm %%sender_domain%%]", "[Späm remote.example] Offer"},
      // The body's line break and field stay inside the Subject.
      {"[%%body%%]", "[Cheap watches  Bcc: victim@remote.example  ] Offer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tag);
    work.Put("m.eml", kMessage);
    const ToolResult r = RunOnMessage({"--spam", std::string("AddSubjectString=") + k.tag, "spam-tag"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string file = WithoutLineEnd(r.out);
    ASSERT_NE(file, work.Sys("m.eml"));
    EXPECT_FALSE(std::filesystem::exists(work.Lx("m.eml")));  // the previous file is deleted
    EXPECT_EQ(deliverytest::RunPython(kDecodeSubject, {deliverytest::LinuxForm(file)}),
              std::string(k.decoded) + "\nFrom,To,Subject,Content-Type\n");
  }
  // Tagging off: the file stays.
  work.Put("m.eml", kMessage);
  const ToolResult r = RunOnMessage({"--spam", "AddSubject=0", "spam-tag"});
  EXPECT_EQ(WithoutLineEnd(r.out), work.Sys("m.eml"));
}

TEST_F(DeliveryToolSpamFinish, OutgoingPolicy) {
  struct Case {
    const char* rules;
    const char* recipients;
    const char* out;
  } cases[] = {
      {"0", "<x@far.example>;", "1\nspam=1\n"},
      {"1", "<x@far.example>;", "1\nspam=0\n"},
      {"2", "<x@far.example>;", "0\nspam=1\n"},
      {"2", "<joe@local.test>;<x@far.example>;", "0\nspam=1\n"},
      {"2", "<joe@local.test>;", "1\nspam=1\n"},  // all local
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.rules) + " " + k.recipients);
    const ToolResult r = Run({"--spam", std::string("OutgoingRules=") + k.rules, "--ctx",
                              std::string("rcpts=") + k.recipients, "--ctx", "spam=1", "spam-outgoing"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, k.out);
  }
}

TEST_F(DeliveryToolSpamFinish, ActionNames) {
  struct Case {
    std::vector<std::string> args;
    const char* word;
  } cases[] = {
      {{"spam-action-name", "0"}, "NONE"},
      {{"spam-action-name", "1"}, "SPAM"},
      {{"spam-action-name", "2"}, "NONE"},  // the context is not spam
      {{"--ctx", "spam=1", "spam-action-name", "2"}, "SPAM"},
      {{"spam-action-name", "2", "--no-context"}, "QUARANTINE"},
      {{"spam-action-name", "3"}, "REFUSE"},
      {{"spam-action-name", "4"}, "QUARANTINE"},
      {{"spam-action-name", "5"}, ""},
      {{"spam-action-name", "400", "--no-context"}, ""},
  };
  for (const Case& k : cases) {
    const ToolResult r = Run(k.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(k.word) + "\n") << k.args.back();
  }
  EXPECT_EQ(Run({"spam-action-name", "-1"}).code, 2);
  EXPECT_EQ(Run({"spam-action-name", "1", "2"}).code, 2);
}

TEST_F(DeliveryToolSpamFinish, LogLines) {
  // Mode 2: nothing for a message that is not spam, nor for a text.
  ToolResult r = RunOnMessage({"--set", "351=2", "--ctx", "peer=192.0.2.9", "spam-log"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"--set", "351=2", "spam-log", "quiet text", "--no-context"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(AllLogs().find("XYZ00001"), std::string::npos);
  EXPECT_EQ(AllLogs().find("quiet text"), std::string::npos);
  // A spam message: its line from the peer; a text from "SYSTEM" in mode 1.
  r = RunOnMessage({"--set", "351=2", "--ctx", "peer=192.0.2.9", "--ctx", "spam=1", "--ctx", "action=1", "--ctx",
                    "score=725", "--ctx", "reason=2", "--ctx", "bayes=9950", "spam-log"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"--set", "351=1", "spam-log", "loud text", "--no-context"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("192.0.2.9"), std::string::npos) << logs;
  EXPECT_NE(logs.find("XYZ00001 'ann@remote.example' '<joe@local.test>' 1 score 7.25 reason [Bayes=99.50] action SPAM"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("SYSTEM"), std::string::npos);
  EXPECT_NE(logs.find("loud text"), std::string::npos);
  // The finalization writes the line too.
  r = RunOnMessage({"--set", "351=1", "--ctx", "msgid=FIN00001", "spam-finish"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(AllLogs().find("FIN00001 'ann@remote.example' '<joe@local.test>' 1 score 0.00 reason [] action NONE"),
            std::string::npos);
}

}  // namespace delivery_tool_spam_finish_test
