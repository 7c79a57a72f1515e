// tolvane-delivery's tarpit and filter plug-in options and commands on a
// real installation: tarpit-add with --dump-tarpit (refresh, case, default
// time, the switch, colons in addresses), the plugins walk over libraries of
// this build, and the pipeline's static-filter stage with a real plug-in
// refusing, discarding and passing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_plugins_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;
using Args = std::vector<std::string>;

// Plug-ins are steered through environment variables, so a test sets TOLVANE_WALK_ANSWERS or
// TOLVANE_FILTER_ROW before it calls Run.
class DeliveryToolPlugins : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    // Two copies of one library under different names: the answer table goes by file name
    // ("b.so=1"), so each copy can answer differently in the same walk.
    for (const char* name : {"a.so", "b.so"})
      fs::copy_file(testsupport::BuildDir() + "/fakes/filterwalk.so", work.Lx(name));
    fs::copy_file(testsupport::BuildDir() + "/fakes/filterboth.so", work.Lx("x.so"));
    setenv("TOLVANE_FILTER_DUMP", work.Lx("dump.txt").c_str(), 1);
  }
  // Environment variables outlive a test in the same process, so the ones set inside the tests are
  // removed here too.
  void TearDown() override {
    unsetenv("TOLVANE_FILTER_DUMP");
    unsetenv("TOLVANE_WALK_ANSWERS");
    unsetenv("TOLVANE_FILTER_ROW");
    DeliveryToolTest::TearDown();
  }
  // The context options of a message from ann@far.test to joe@local.test.
  Args Message(const std::string& name) {
    // The encoded name decodes to "Ann". The sender given with --ctx has no name, so the dump
    // shows whether the header or the context supplied it.
    work.Put(name, "From: =?utf-8?B?QW5u?= <ann@far.test>\r\nTo: <joe@local.test>\r\nSubject: s\r\n\r\nbody\r\n");
    return {"--set", "23=" + work.Sys("mail/"), "--ctx",  "file=" + work.Sys(name),
            "--ctx", "sender=<ann@far.test>",   "--ctx", "rcpts=<joe@local.test>"};
  }
  Args With(Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // A missing mail directory counts as 0; without the check the iterator would throw before the
  // first message is stored.
  size_t Stored() const {
    size_t n = 0;
    if (fs::exists(work.Lx("mail")))
      for (const auto& e : fs::recursive_directory_iterator(work.Lx("mail")))
        if (e.is_regular_file() && e.path().extension() == ".tmp") ++n;
    return n;
  }
  testsupport::TempDir work{"tolvane-dtool-plugins"};
};

TEST_F(DeliveryToolPlugins, TarpitAddAndItsListing) {
  // The test main runs in UTC (TZ), so local times read as UTC.
  const Args now = {"--now", "2026-03-01 12:00:00.000", "--set", "29=30", "--dump-tarpit"};
  // Setting 29 supplies the 30 minutes used when an entry gives 0, hence 12:30 for 192.0.2.1. The
  // second peer.test entry refreshes the first regardless of case: the old spelling stays, but
  // letter and time become C and 12:05. The empty address prints 0 and is not listed.
  ToolResult t = Run(With(now, {"tarpit-add", "Peer.Test:S:10", "peer.test:C:5", ":S:5", "192.0.2.1:C:0",
                                "2001:db8::1:S:1440"}));
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "1\n1\n0\n1\n1\n"
            "192.0.2.1 2026-03-01 12:30:00 C\n"
            "2001:db8::1 2026-03-02 12:00:00 S\n"
            "Peer.Test 2026-03-01 12:05:00 C\n");
  // The switch leaves the list empty.
  t = Run({"--set", "307=1", "--dump-tarpit", "tarpit-add", "192.0.2.1:C:5"});
  EXPECT_EQ(t.out, "0\n") << t.err;
  // A malformed entry ends with code 2, unlike the empty address above, which prints 0 and still
  // exits with 0.
  for (const char* bad : {"192.0.2.1:CC:5", "192.0.2.1:C:", "192.0.2.1", "192.0.2.1:C:-1"}) {
    t = Run({"tarpit-add", bad});
    EXPECT_EQ(t.code, 2) << bad;
  }
}

TEST_F(DeliveryToolPlugins, PluginsWalkAnswersWithValueAndReply) {
  const std::string a = work.Lx("a.so"), b = work.Lx("b.so"), x = work.Lx("x.so");
  struct Case {
    const char* answers;
    const char* row;
    // Commas inside a reject or reply text belong to it, as in "Go, away"; the text ends only
    // where a further option such as ",reject=" starts. A reject text gets "554 5.7.1 " in front,
    // a reply line is used whole and wins over it.
    Args options;
    std::string out;
  } cases[] = {
      {"b.so=1", "", {"--plugin", a, "--plugin", b}, "1\nreply=554 5.7.1 Message cannot be accepted, filter rejection\n"},
      {"b.so=3", "", {"--plugin", a, "--plugin", b + ",reject=Not today, sorry"}, "3\nreply=554 5.7.1 Not today, sorry\n"},
      {"a.so=2", "", {"--plugin", a + ",reply=550 5.7.1 Go, away,reject=x"}, "2\nreply=550 5.7.1 Go, away\n"},
      {"a.so=1", "", {"--plugin", a + ",disabled", "--plugin", b}, "0\nreply=\n"},
      {"", "1", {"--plugin", x, "--plugin", a}, "1\nreply=550 5.7.1 Refused by filter\n"},
      {"", "11", {"--plugin", x + ",reply=451 4.7.1 Later"}, "1\nreply=451 4.7.1 Later\n"},
      {"a.so=1", "", {"--plugin", work.Lx("none.so"), "--plugin", a}, "0\nreply=\n"},  // unloaded: the walk ends
  };
  for (const Case& c : cases) {
    // Both variables are set in every round, even to an empty text, so no answer is left over from
    // the case before.
    setenv("TOLVANE_WALK_ANSWERS", c.answers, 1);
    setenv("TOLVANE_FILTER_ROW", c.row, 1);
    ToolResult t = Run(With(With(Message("m.eml"), c.options), {"plugins"}));
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, c.out) << c.answers << c.row;
  }
  // In the last entry the word plugins directly follows --plugin and so stands where the path
  // belongs.
  for (const Args& bad : {Args{"--plugin", ""}, Args{"--plugin", a + ",bogus"}, Args{"--plugin"}}) {
    ToolResult t = Run(With(bad, {"plugins"}));
    EXPECT_EQ(t.code, 2) << t.out;
  }
}

TEST_F(DeliveryToolPlugins, WithoutContextTheBlockComesFromTheHeaders) {
  setenv("TOLVANE_WALK_ANSWERS", "", 1);
  const std::string path = work.Sys("m.eml");
  // Dump lines carry the text's length in front; the temporary path varies, so its length is
  // computed.
  const std::string pathLine = std::to_string(path.size()) + ":" + path + "\n";
  ToolResult t = Run(With(Message("m.eml"), {"--plugin", work.Lx("a.so"), "plugins", "--no-context"}));
  EXPECT_EQ(t.out, "0\nreply=\n") << t.err;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("dump.txt")),
            "a.so\n18:Ann <ann@far.test>\n16:<joe@local.test>\n" + pathLine);
  // Without this the second comparison would also see the first run's dump.
  fs::remove(work.Lx("dump.txt"));
  t = Run(With(Message("m.eml"), {"--plugin", work.Lx("a.so"), "plugins"}));
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("dump.txt")),
            "a.so\n14:<ann@far.test>\n16:<joe@local.test>\n" + pathLine);
}

TEST_F(DeliveryToolPlugins, PipelineStaticStageWithARealPlugin) {
  AddJoe();
  struct Case {
    const char* answer;
    std::string out;
    size_t stored;
  } cases[] = {
      {"a.so=1", "0\ncode=5\nreply=554 5.7.1 Message cannot be accepted, filter rejection\n", 0},
      {"a.so=2", "1\ncode=0\nreply=\n", 0},  // discarded: accepted, not stored
      {"a.so=0", "1\ncode=0\nreply=\n", 1},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    setenv("TOLVANE_WALK_ANSWERS", c.answer, 1);
    ToolResult t = Run(With(Message("p.eml"), {"--plugin", work.Lx("a.so"), "pipeline"}));
    // Discarding and passing print the same output, so only the stored count below tells them
    // apart.
    EXPECT_EQ(t.out, c.out) << c.answer << t.err;
    EXPECT_EQ(t.err, "") << c.answer;  // no lock order report, no warning
    // Messages from earlier cases stay in the store, so each case is measured by the increase.
    EXPECT_EQ(Stored() - before, c.stored) << c.answer;
    before = Stored();
  }
}

}  // namespace delivery_tool_plugins_test
