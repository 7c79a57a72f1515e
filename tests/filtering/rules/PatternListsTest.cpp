// Pattern and group lists: groups.dat blocks and headers, the entry kinds,
// substring mode, loops of groups and includes, the cache and its reload by
// file stamp, and a group item of the access lists matching through the
// hook.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/AccessUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "filtering/rules/PatternLists.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class PatternLists : public ::testing::Test {
protected:
  void SetUp() override {
    savedConfig_ = GetConfigDir();
    SetConfigDir(dir_.Sys(""));
    ResetNeighbourHooks();
  }
  void TearDown() override { SetConfigDir(savedConfig_); }

  void Groups(const std::string& text) { Put("groups.dat", text); }
  // Writes a file (a new file renamed over the old one, as editors save)
  // and gives it a modification time of its own, so that every rewrite is a
  // change even within one clock tick.
  void Put(const std::string& name, const std::string& text) {
    dir_.Put(name + ".new", text);
    fs::last_write_time(dir_.Lx(name + ".new"), stamp_ += std::chrono::nanoseconds(1));
    fs::rename(dir_.Lx(name + ".new"), dir_.Lx(name));
  }
  bool Group(const std::string& value, const std::string& ref, const std::string& ip = "") {
    return MatchPatternList(value, ref, ip, false, false, false, false);
  }

  testsupport::TempDir dir_{"patternlists"};
  std::string savedConfig_;
  fs::file_time_type stamp_ = fs::file_time_type::clock::now();
};

TEST(PatternGroupReference, NeedsBracketsAndALetterFirst) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[a]", true},   {"[Staff]", true}, {"[z9 x]", true}, {"[9a]", false}, {"[]", false},
      {"[-a]", false}, {"[a", false},     {"a]", false},    {"", false},     {"[", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IsPatternGroupReference(text), expected) << text;
}

TEST_F(PatternLists, EntryKindsInOrder) {
  Put("extra.lst", "extra@list.test\n");
  Groups(
      "[Friends]\n"
      "joe@example.com\n"
      "*.example.org\n"
      "plain.test\n"
      "10.1.2.*\n"
      "192.0.2.0/24\n"
      "{extra.lst}\n"
      "{missing.lst}\n"
      "[Nested]\n"
      "\n"
      "[nested]\n"
      "deep@nested.test\n");
  struct Case {
    std::string value, ip;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"joe@example.com", "", true},   // an address against the whole value
      {"bob@example.com", "", false},  // another address of the domain
      {"JOE@example.com", "", false},  // wildcard patterns are case-sensitive
      {"a@mail.example.org", "", true},  // a domain pattern against the domain
      {"a@example.org", "", false},
      {"x@plain.test", "", true},
      {"plain.test", "", true},      // no "@": the whole value is the domain
      {"plain.test@x.y", "", false},  // the text after the first "@"
      {"x@other.test", "10.1.2.3", true},   // IP entries against the IP given
      {"x@other.test", "192.0.2.77", true},
      {"x@other.test", "10.1.3.3", false},
      {"10.1.2.9", "", true},        // no IP: the value when it is an IP
      {"x@10.1.2.9", "", false},     // ... but not an address holding one
      {"extra@list.test", "", true},  // an included list file
      {"deep@nested.test", "", true},  // a nested group
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Group(c.value, "[Friends]", c.ip), c.expected) << c.value << " ip " << c.ip;
  for (const char* ref : {"[friends]", "[FRIENDS]", "[fRiEnDs]"}) EXPECT_TRUE(Group("joe@example.com", ref)) << ref;
  EXPECT_FALSE(Group("joe@example.com", "[Strangers]"));
  EXPECT_FALSE(Group("joe@example.com", ""));
  // An IP entry is never read as a wildcard pattern of a domain.
  EXPECT_FALSE(Group("x@10.1.2.7", "[Friends]"));
}

TEST_F(PatternLists, HeadersOnlyAsTheFirstLineOfABlock) {
  Groups(
      "# the staff\n"
      "[Staff]\n"
      "ann@a.test\n"
      "# a comment-only line ends the block\n"
      "bob@a.test\n"
      "\n"
      "stray@a.test\n"
      "[Staff]\n"
      "carl@a.test\n"
      "\n"
      "  [STAFF]   // a second block of the same group\n"
      "[Staff]\n"
      "dora@a.test   # trailing comment\n"
      "\r\n"
      "[Other]\n"
      "[Staff]\n");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ann@a.test", true},    // first block
      {"bob@a.test", false},   // after the comment-emptied line
      {"stray@a.test", false},  // a block without a header
      {"carl@a.test", false},  // [Staff] not first in its block: a reference
      {"dora@a.test", true},   // second block, header repeated, comments gone
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(Group(value, "[staff]"), expected) << value;
  // [Other] refers to [Staff]; inside [Staff]'s own block a reference to
  // itself is not followed.
  EXPECT_TRUE(Group("dora@a.test", "[Other]"));
  EXPECT_FALSE(Group("carl@a.test", "[Other]"));
}

TEST_F(PatternLists, ListFilesAndSubstringMode) {
  Put("words.lst", "\nFree Money\n\nlottery   # a comment\n[Friends]\n");
  Groups("[Friends]\nann@a.test\n");
  const std::string file = dir_.Sys("words.lst");
  struct Case {
    std::string value;
    bool whole, caseSensitive;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"get free money now", false, false, true},  // lower-cased entry
      {"get Free Money now", false, true, true},
      {"get free money now", false, true, false},  // case kept with --case
      {"the lottery!", true, false, true},
      {"lotterywin", true, false, false},  // not a whole word
      {"lotterywin", false, false, true},
      {"x-lottery_y", true, false, true},  // "-" and "_" are no letters or digits
      {"write to [friends] now", false, false, true},  // a reference is text here
      {"ann@a.test", false, false, false},             // ... and not followed
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchPatternList(c.value, file, "", c.whole, c.caseSensitive, true, true), c.expected) << c.value;
  // Without substring mode the same file is read by entry kinds; its
  // reference reaches groups.dat.
  EXPECT_TRUE(MatchPatternList("ann@a.test", file, "", false, false, false, true));
  EXPECT_FALSE(MatchPatternList("free money", file, "", false, false, false, true));
  EXPECT_FALSE(MatchPatternList("ann@a.test", dir_.Sys("none.lst"), "", false, false, false, true));
}

// Groups naming each other and files including each other are followed
// once: a reference already open in this match matches nothing, and an
// entry after it still counts.
TEST_F(PatternLists, LoopsAreFollowedOnce) {
  Put("a.lst", "{b.lst}\n{a.lst}\n[Ring]\nafter@a.lst\n");
  Put("b.lst", "{a.lst}\n[Self]\n");
  Groups(
      "[Ring]\n[Ring2]\nring@one.test\n\n"
      "[Ring2]\n[Ring]\n[Self]\nring@two.test\n\n"
      "[Self]\n[self]\n{a.lst}\nself@x.test\n");
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"ring@two.test", "[Ring]", true},  {"ring@one.test", "[Ring2]", true},
      {"nobody@x.test", "[Ring]", false}, {"nobody@x.test", "[Self]", false},
      {"self@x.test", "[Ring]", true},    {"after@a.lst", "[Self]", true},
      {"after@a.lst", "[Ring]", true},
  };
  for (const auto& [value, ref, expected] : cases) EXPECT_EQ(Group(value, ref), expected) << value << " " << ref;
  EXPECT_FALSE(MatchPatternList("nobody@x.test", dir_.Sys("a.lst"), "", false, false, false, true));
  EXPECT_TRUE(MatchPatternList("self@x.test", dir_.Sys("b.lst"), "", false, false, false, true));
}

// A chain of 100,000 groups, each naming the next: references are followed
// without recursion, so the depth costs no stack.
TEST_F(PatternLists, LongChainsNeedNoStack) {
  std::string text;
  const int n = 100000;
  for (int i = 0; i < n; ++i) text += "[G" + std::to_string(i) + "]\n[G" + std::to_string(i + 1) + "]\n\n";
  text += "[G" + std::to_string(n) + "]\nend@chain.test\n";
  Groups(text);
  EXPECT_TRUE(Group("end@chain.test", "[G0]"));
  EXPECT_FALSE(Group("other@chain.test", "[G0]"));
}

// Changes are seen by the file's stamp (size, modification time to the
// nanosecond, creation time), not by a 2-second time: a rewrite of the same
// size within one second is read again; an unchanged file is not.
TEST_F(PatternLists, ReloadSeenByTheFileStamp) {
  const std::string file = dir_.Sys("list.lst");
  EXPECT_FALSE(MatchPatternList("aaa@x.test", file, "", false, false, false, true));  // missing
  Put("list.lst", "aaa@x.test\n");
  EXPECT_TRUE(MatchPatternList("aaa@x.test", file, "", false, false, false, true));  // read once it exists
  const uint64_t reads = PatternListFileReads();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(MatchPatternList("aaa@x.test", file, "", false, false, false, true));
  EXPECT_EQ(PatternListFileReads(), reads);

  std::shared_ptr<const TPatternItem> before = LoadPatternListFile(file);
  Put("list.lst", "bbb@x.test\n");  // same size, 1 ns later
  EXPECT_TRUE(MatchPatternList("bbb@x.test", file, "", false, false, false, true));
  EXPECT_FALSE(MatchPatternList("aaa@x.test", file, "", false, false, false, true));
  EXPECT_EQ(PatternListFileReads(), reads + 1);
  // The item read before stays whole for whoever still holds it.
  ASSERT_EQ(before->lines.size(), 2u);
  EXPECT_EQ(before->lines[0], "aaa@x.test");
  EXPECT_EQ(LoadPatternListFile(file)->lines[0], "bbb@x.test");

  fs::remove(dir_.Lx("list.lst"));
  EXPECT_FALSE(MatchPatternList("bbb@x.test", file, "", false, false, false, true));
  EXPECT_TRUE(LoadPatternListFile(file)->lines.empty());
}

// Matches on several threads while the file is rewritten: every answer is
// the old file's or the new one's, and no item is freed under a reader.
TEST_F(PatternLists, ReloadsUnderConcurrentMatches) {
  Groups("[Live]\nstay@x.test\nold@x.test\n");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (!Group("stay@x.test", "[live]")) ++wrong;
        Group("old@x.test", "[live]");
      }
    });
  for (int i = 0; i < 100; ++i)
    Groups(i % 2 ? "[Live]\nstay@x.test\nold@x.test\n" : "[Live]\nnew@x.test\nstay@x.test\n# padding\n");
  stop = true;
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PatternLists, BinaryAndOddFilesGiveNeutralAnswers) {
  std::string binary = testsupport::RandomBytes(20000, 7);
  Groups("[Bin]\n" + binary + "\n\n[Ok]\nok@x.test\n");
  EXPECT_FALSE(Group("nobody@x.test", "[Bin]"));
  EXPECT_TRUE(Group("ok@x.test", "[Ok]"));
  Put("odd.lst", "{\n}\n{}\n{sub}\n[\n]\n*\n");
  EXPECT_TRUE(MatchPatternList("any@thing", dir_.Sys("odd.lst"), "", false, false, false, true));  // "*"
  fs::create_directories(dir_.Lx("sub"));
  EXPECT_FALSE(MatchPatternList("x@y", dir_.Sys("sub"), "", false, false, false, true));  // a folder
  EXPECT_FALSE(MatchPatternList("x@y", std::string(400, 'x'), "", false, false, false, true));
}

// The matcher as a plain walk over the lines, recursing into references
// (with an open set, which random files need); the cache's blocks, kinds
// and explicit stack must give the same answers.
class TLinearPatternModel {
public:
  TLinearPatternModel(std::string config, std::string value, std::string ip)
      : config_(std::move(config)), value_(std::move(value)), ip_(std::move(ip)) {}

  bool Group(const std::string& name) {
    const std::string key = "g:" + LowerCase(name);
    if (!open_.insert(key).second) return false;
    bool inSection = false, start = true, hit = false;
    for (const std::string& line : Lines(config_ + "groups.dat")) {
      if (line.empty()) {
        inSection = false;
        start = true;
        continue;
      }
      if (start && LowerCase(line) == LowerCase(name)) {
        inSection = true;
        continue;
      }
      if (inSection && Entry(line)) {
        hit = true;
        break;
      }
      start = false;
    }
    open_.erase(key);
    return hit;
  }
  bool File(const std::string& path) {
    const std::string key = "f:" + path;
    if (!open_.insert(key).second) return false;
    bool hit = false;
    for (const std::string& line : Lines(path))
      if (!line.empty() && Entry(line)) {
        hit = true;
        break;
      }
    open_.erase(key);
    return hit;
  }

private:
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = testsupport::ReadWholeFile(path);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(StripLineComments(text.substr(start, end - start)));
    lines.push_back(StripLineComments(text.substr(start)));
    return lines;
  }
  bool Entry(const std::string& line) {
    if (IsIPAddressPattern(line)) {
      if (!ip_.empty()) return MatchIPAddress(ip_, line);
      return IsIPAddressPattern(value_) && MatchIPAddress(value_, line);
    }
    if (IsPatternGroupReference(line)) return Group(line);
    if (line.front() == '{' && line.find('}', 1) != std::string::npos) {
      const std::string path = config_ + line.substr(1, line.find('}', 1) - 1);
      return fs::is_regular_file(path) && File(path);
    }
    const size_t at = value_.find('@');
    if (line.find('@') != std::string::npos) return WildcardMatch(value_, line);
    return WildcardMatch(at == std::string::npos ? value_ : value_.substr(at + 1), line);
  }

  std::string config_, value_, ip_;
  std::set<std::string> open_;
};

TEST_F(PatternLists, RandomFilesAnswerAsTheLinearWalk) {
  const std::vector<std::string> vocabulary = {
      "[G1]",     "[G2]",       "[g2]",     "[G3]",  "{f1.lst}", "{f2.lst}", "{none.lst}", "a@x.test",
      "*.x.test", "x.test",     "10.0.0.*", "10.0.0.0/8", "# note", "",     "",         "b@y.test // c",
      "*",        "?@x.test",   "[G1] # again", "  [G3]  ", "{f1.lst"};
  const std::vector<std::string> values = {"a@x.test", "b@y.test", "c@sub.x.test", "10.0.0.5", "x.test", "z@z"};
  const std::vector<std::string> ips = {"", "10.0.0.7", "192.0.2.1"};
  std::mt19937 rng(20261215);
  auto randomLines = [&](int most) {
    std::string text;
    for (int n = int(rng() % (most + 1)); n > 0; --n) text += vocabulary[rng() % vocabulary.size()] + "\n";
    return text;
  };
  // Mostly blocks that start with a header, so that groups are found.
  auto randomGroups = [&] {
    std::string text;
    for (int n = int(rng() % 5); n > 0; --n)
      text += (rng() % 4 ? vocabulary[rng() % 4] + "\n" : std::string()) + randomLines(4) + "\n";
    return text;
  };
  int compared = 0, hits = 0;
  for (int round = 0; round < 150; ++round) {
    Groups(randomGroups());
    Put("f1.lst", randomLines(6));
    Put("f2.lst", randomLines(6));
    for (const std::string& value : values)
      for (const std::string& ip : ips) {
        for (const char* group : {"[G1]", "[g2]", "[G3]"}) {
          TLinearPatternModel model(dir_.Lx(""), value, ip);
          const bool expected = model.Group(group);
          hits += expected;
          ASSERT_EQ(Group(value, group, ip), expected)
              << "round " << round << " " << value << " ip " << ip << " in " << group << "\n"
              << testsupport::ReadWholeFile(dir_.Lx("groups.dat"));
          ++compared;
        }
        TLinearPatternModel model(dir_.Lx(""), value, ip);
        ASSERT_EQ(MatchPatternList(value, dir_.Lx("f1.lst"), ip, false, false, false, true),
                  model.File(dir_.Lx("f1.lst")))
            << "round " << round << " " << value << " ip " << ip;
      }
  }
  EXPECT_EQ(compared, 150 * 6 * 3 * 3);
  // Both answers occur often enough to tell the two apart.
  EXPECT_GT(hits, compared / 10);
  EXPECT_LT(hits, compared - compared / 10);
}

// The access lists reach the groups through the hook: a "[Group]" item of
// an inline address list, and a group item of ListsIntersect.
TEST_F(PatternLists, GroupItemsOfAccessListsMatchThroughTheHook) {
  Groups("[Admins]\n10.0.0.0/8\nroot@corp.test\n");
  EXPECT_TRUE(NeighbourHooks().IsPatternGroupReference("[Admins]"));
  EXPECT_TRUE(MatchAddressInlineList("192.0.2.1;[Admins]", "10.20.30.40"));
  EXPECT_FALSE(MatchAddressInlineList("192.0.2.1;[Admins]", "11.20.30.40"));
  EXPECT_TRUE(ListsIntersect("x@y.test;root@corp.test", "[admins]", true));
  EXPECT_FALSE(ListsIntersect("x@y.test;root@corp.test", "[admins]", false));
  EXPECT_FALSE(ListsIntersect("x@y.test", "[admins]", true));
}

}  // namespace
