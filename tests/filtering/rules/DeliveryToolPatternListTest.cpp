// tolvane-delivery pattern-list on the installation's groups.dat and on a
// list file, with each option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"

namespace {

// Runs the pattern-list command on a small installation and compares the printed 1 or 0 and the
// exit code. The set-up writes one group holding a domain wildcard, an address, a network and an
// included list, and both tests hand rows of arguments to Run.
class DeliveryToolPatternList : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    install_.Put("config/groups.dat",
                 "[Partners]\n*.partner.test\nboss@corp.test\n198.51.100.0/24\n{lists/extra.lst}\n");
    // The capitals matter: a --substring search finds this entry in lower-case text, but no longer
    // once --case is given.
    install_.Put("config/lists/extra.lst", "Cheap Pills\n");
  }
};

TEST_F(DeliveryToolPatternList, EachOptionAsTheMatcherTakesIt) {
  const std::string file = install_.Lx("config/lists/extra.lst");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"[partners]", "a@mail.partner.test"}, "1\n"},
      {{"[PARTNERS]", "boss@corp.test"}, "1\n"},
      {{"[Partners]", "clerk@corp.test"}, "0\n"},
      {{"[Partners]", "x@y.test", "--ip", "198.51.100.9"}, "1\n"},
      {{"[Partners]", "x@y.test", "--ip", "198.51.101.9"}, "0\n"},
      {{"[Partners]", "Cheap Pills"}, "1\n"},  // through the include, as a domain pattern
      {{"[Nobody]", "boss@corp.test"}, "0\n"},
      {{file, "buy cheap pills", "--file", "--substring"}, "1\n"},
      {{file, "buy cheap pills", "--file", "--substring", "--case"}, "0\n"},
      {{file, "buy cheap pillsnow", "--file", "--substring", "--whole"}, "0\n"},
      {{file, "buy cheap pills, now", "--file", "--substring", "--whole"}, "1\n"},
      {{file, "buy cheap pills"}, "0\n"},  // the path read as a group name
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pattern-list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ToolResult r = Run(args);
    // A value that matches nothing still exits with 0; only the output tells the answers apart.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << testsupport::Joined(c.args);
  }
}

TEST_F(DeliveryToolPatternList, BadUse) {
  // In turn: no value, one argument too many, and --ip without its address.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pattern-list", "[a]"}, {"pattern-list", "[a]", "b", "c"}, {"pattern-list", "[a]", "b", "--ip"}}) {
    const testsupport::ToolResult r = Run(args);
    EXPECT_EQ(r.code, 2) << testsupport::Joined(args);
  }
}

}  // namespace
