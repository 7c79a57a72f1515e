// The filter plug-in walk over real libraries of this build: copies of the
// simple fake under several names answer from a table, the fake with both
// entry points answers through its reply block. Order, the end of the walk
// at a disabled or unloaded entry, both reply rules, the message block with
// and without a context, and replies read only within the length left.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/content/FilterPluginList.h"
#include "support/TestSupport.h"

namespace filter_plugin_list_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using testsupport::ReadWholeFile;

const std::string kDefaultReply = "554 5.7.1 Message cannot be accepted, filter rejection";

class FilterPluginWalk : public ::testing::Test {
protected:
  void SetUp() override {
    ResetNeighbourHooks();
    ClearFilterPlugins();
    for (const char* name : {"a.so", "b.so", "c.so"})
      fs::copy_file(testsupport::BuildDir() + "/fakes/filterwalk.so", dir.Lx(name));
    fs::copy_file(testsupport::BuildDir() + "/fakes/filterboth.so", dir.Lx("x.so"));
    dir.Put("msg.eml", "From: =?utf-8?Q?J=C3=B6rg?= <j@remote.test>\r\nTo: <t@local.test>\r\n\r\nbody\r\n");
    setenv("TOLVANE_FILTER_DUMP", dir.Lx("dump.txt").c_str(), 1);
  }
  void TearDown() override {
    ClearFilterPlugins();
    ResetNeighbourHooks();
    unsetenv("TOLVANE_FILTER_DUMP");
    unsetenv("TOLVANE_WALK_ANSWERS");
    unsetenv("TOLVANE_FILTER_ROW");
  }
  void Add(const std::string& name, bool enabled = true, const std::string& reject = "",
           const std::string& replyLine = "") {
    std::string error;
    AddFilterPlugin({dir.Lx(name), reject, replyLine, enabled}, error);
  }
  // The names of the plug-ins called, in order.
  std::string Called() {
    std::string dump = ReadWholeFile(dir.Lx("dump.txt")), out;
    for (size_t at = 0; at < dump.size();) {
      size_t end = dump.find('\n', at);
      if (end == std::string::npos) end = dump.size();
      const std::string line = dump.substr(at, end - at);
      if (line.ends_with(".so") || line == "plain" || line.starts_with("extended")) out += line + " ";
      at = end + 1;
    }
    fs::remove(dir.Lx("dump.txt"));
    return out;
  }
  testsupport::TempDir dir{"tolvane-plugin-walk"};
};

TEST_F(FilterPluginWalk, SimpleEntriesAnswerInOrderUntilOneObjects) {
  struct Case {
    const char* answers;
    std::vector<bool> enabled;  // of a, b, c
    std::string reject, replyLine;  // of b
    int32_t value;
    std::string reply, called;
  } cases[] = {
      {"b.so=3", {true, true, true}, "", "", 3, kDefaultReply, "a.so b.so "},
      {"", {true, true, true}, "", "", 0, "untouched", "a.so b.so c.so "},
      {"a.so=1", {false, true, true}, "", "", 0, "untouched", ""},  // the first disabled: none called
      {"c.so=2", {true, false, true}, "", "", 0, "untouched", "a.so "},
      {"b.so=1", {true, true, true}, "Go away", "", 1, "554 5.7.1 Go away", "a.so b.so "},
      {"b.so=1", {true, true, true}, "Go away", "550 5.7.0 Not here", 1, "550 5.7.0 Not here", "a.so b.so "},
      {"b.so=-7", {true, true, true}, std::string(300, 'r'), "", -7, "554 5.7.1 " + std::string(245, 'r'),
       "a.so b.so "},
  };
  for (const Case& c : cases) {
    ClearFilterPlugins();
    setenv("TOLVANE_WALK_ANSWERS", c.answers, 1);
    Add("a.so", c.enabled[0]);
    Add("b.so", c.enabled[1], c.reject, c.replyLine);
    Add("c.so", c.enabled[2]);
    std::string reply = "untouched";
    EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), c.value) << c.answers;
    EXPECT_EQ(reply, c.reply) << c.answers;
    EXPECT_EQ(Called(), c.called) << c.answers;
  }
}

TEST_F(FilterPluginWalk, UnloadedEntryEndsTheWalkAndNoListMeansNoWalk) {
  std::string reply, error;
  EXPECT_FALSE(AreFilterPluginsLoaded());
  EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), 0);
  setenv("TOLVANE_WALK_ANSWERS", "c.so=1", 1);
  Add("a.so");
  EXPECT_FALSE(AddFilterPlugin({dir.Lx("missing.so"), "", "", true}, error));
  EXPECT_FALSE(error.empty());
  Add("c.so");
  EXPECT_TRUE(AreFilterPluginsLoaded());
  EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), 0);
  EXPECT_EQ(Called(), "a.so ");
  ClearFilterPlugins();
  EXPECT_FALSE(AreFilterPluginsLoaded());
}

TEST_F(FilterPluginWalk, ExtendedEntryRepliesFromItsBlockElseTheReplyLine) {
  struct Case {
    const char* row;
    std::string replyLine;
    int32_t value;
    std::string reply;
  } cases[] = {
      {"1", "", 1, "550 5.7.1 Refused by filter"},
      {"2", "451 later", 1, "554 5.7.1 text only"},
      {"11", "451 4.7.1 Try later", 1, "451 4.7.1 Try later"},
      {"11", "", 1, ""},  // the pipeline then supplies its own
      // Only the 8 bytes the plug-in reported are read: the text after
      // them is not part of the reply.
      {"12", "", 1, "550 "},
  };
  for (const Case& c : cases) {
    ClearFilterPlugins();
    setenv("TOLVANE_FILTER_ROW", c.row, 1);
    Add("x.so", true, "", c.replyLine);
    Add("a.so");
    std::string reply = "untouched";
    EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), c.value) << c.row;
    EXPECT_EQ(reply, c.reply) << c.row;
    EXPECT_EQ(Called(), "extended 1024 ") << c.row;  // the simple entry of x.so is not used
  }
}

TEST_F(FilterPluginWalk, MessageBlockComesFromTheContextOrTheHeaders) {
  setenv("TOLVANE_WALK_ANSWERS", "", 1);
  Add("a.so");
  std::string reply;
  const std::string path = dir.Sys("msg.eml");
  const std::string pathLine = std::to_string(path.size()) + ":" + path + "\n";
  // Without a context: the decoded From and To.
  EXPECT_EQ(RunFilterPlugins(path, reply, nullptr), 0);
  EXPECT_EQ(ReadWholeFile(dir.Lx("dump.txt")),
            "a.so\n21:J\xC3\xB6rg <j@remote.test>\n14:<t@local.test>\n" + pathLine);
  fs::remove(dir.Lx("dump.txt"));
  // With one: its sender and recipient text.
  std::array<uint8_t, kSMTPConnectionSize> context{};
  L::kSender.Set(platform::RecordSpan(context), "<s@remote.test>");
  NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return std::string("<r@local.test>;"); };
  EXPECT_EQ(RunFilterPlugins(path, reply, context.data()), 0);
  EXPECT_EQ(ReadWholeFile(dir.Lx("dump.txt")), "a.so\n15:<s@remote.test>\n15:<r@local.test>;\n" + pathLine);
}

TEST_F(FilterPluginWalk, ScoreChangeOfANonObjectingPluginReachesTheContext) {
  std::array<uint8_t, kSMTPConnectionSize> context{};
  L::kSpamScore.Set(platform::RecordSpan(context), 1000);
  NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return std::string("<r@local.test>;"); };
  setenv("TOLVANE_FILTER_ROW", "3", 1);  // 0 with 505 "-250"
  setenv("TOLVANE_WALK_ANSWERS", "a.so=2", 1);
  Add("x.so");
  Add("a.so");
  std::string reply;
  EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, context.data()), 2);
  EXPECT_EQ(reply, kDefaultReply);
  EXPECT_EQ(L::kSpamScore.Get(platform::RecordView(context)), 750);
  EXPECT_EQ(L::kReasonBits.Get(platform::RecordView(context)), 0x10);
}

TEST_F(FilterPluginWalk, ListReplacedDuringWalksKeepsCalledLibrariesLoaded) {
  unsetenv("TOLVANE_FILTER_DUMP");
  setenv("TOLVANE_WALK_ANSWERS", "b.so=3", 1);
  Add("a.so");
  Add("b.so");
  std::thread changer([this] {
    for (int i = 0; i < 100; ++i) {
      ClearFilterPlugins();  // may release the libraries, unless a walk holds them
      Add("a.so");
      Add("b.so");
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::string reply;
    const int32_t value = RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr);
    ASSERT_TRUE(value == 0 || value == 3) << value;  // 0: the list shrank under the walk
    if (value == 3) {
      EXPECT_EQ(reply, kDefaultReply);
    }
  }
  changer.join();
  std::string reply;
  EXPECT_EQ(RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), 3);
}

TEST_F(FilterPluginWalk, HookEntriesReachTheList) {
  EXPECT_FALSE(NeighbourHooks().AreFilterPluginsLoaded());
  setenv("TOLVANE_WALK_ANSWERS", "a.so=1", 1);
  Add("a.so", true, "", "550 hooked");
  EXPECT_TRUE(NeighbourHooks().AreFilterPluginsLoaded());
  std::string reply;
  EXPECT_EQ(NeighbourHooks().RunFilterPlugins(dir.Sys("msg.eml"), reply, nullptr), 1);
  EXPECT_EQ(reply, "550 hooked");
}

}  // namespace filter_plugin_list_test
