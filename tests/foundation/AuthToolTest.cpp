// Drives the tolvane-auth program (build/bin): digests of standard input
// against Python's hashlib and hmac, and its answers to bad use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

using testsupport::Hex;
using testsupport::RandomBytes;

using testsupport::ToolResult;

// The empty default lets a test leave out standard input when the arguments alone decide the
// outcome.
ToolResult RunAuthTool(const std::vector<std::string>& args, const std::string& input = "") {
  return testsupport::RunBuiltTool("tolvane-auth", args, input);
}

TEST(AuthTool, HashesStandardInputAsPythonDoes) {
  testsupport::TempDir keys;
  // The sizes sit around the 64-byte block that all three digests use. Padding adds one marker
  // byte and an 8-byte length, so 55 bytes just fill one block (55 + 1 + 8 = 64), while 56 push
  // the length into a second. 64 bytes leave a whole block for padding, and 20000 run through many
  // blocks.
  const std::vector<std::string> inputs = {"", "abc", RandomBytes(55, 1), RandomBytes(56, 2), RandomBytes(64, 3),
                                           RandomBytes(20000, 4)};
  const std::string key = RandomBytes(80, 5);  // longer than a block: hashed first
  keys.Put("key", key);
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import hashlib, hmac, sys\n"
                                   "k = bytes.fromhex(sys.argv[1][1:])\n"
                                   "for x in sys.argv[2:]:\n"
                                   "    d = bytes.fromhex(x[1:])\n"
                                   "    print(*(hashlib.new(n, d).hexdigest() for n in ('md5', 'sha1', 'sha256')),\n"
                                   "          hmac.new(k, d, 'md5').hexdigest())\n",
                                   "x" + Hex(key)};
  // The x in front keeps the empty input from becoming an empty argument; the script strips it
  // with [1:] before decoding the hex.
  for (const std::string& in : inputs) argv.push_back("x" + Hex(in));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (const std::string& in : inputs) {
    // This order must match the order of Python's print: md5, sha1, sha256, then the HMAC. The
    // expected values are read one word at a time, so a changed order here would compare against
    // the wrong digest.
    std::vector<std::vector<std::string>> runs = {
        {"hash", "md5"}, {"hash", "sha1"}, {"hash", "sha256"}, {"hash", "hmac-md5", "--key-file", keys.Lx("key")}};
    for (const auto& args : runs) {
      std::string expected;
      ASSERT_TRUE(lines >> expected) << out;
      ToolResult r = RunAuthTool(args, in);
      EXPECT_EQ(r.code, 0) << args[1] << ", " << in.size() << " bytes: " << r.err;
      EXPECT_EQ(r.out, expected + "\n") << args[1] << ", " << in.size() << " bytes";
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(AuthTool, BadUseExitsTwoWithUsage) {
  // Algorithm names are case-sensitive, hence MD5 among the refused ones. Both files in the
  // repeated option are readable, so the repetition alone must cause the refusal.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"hash"},
      {"hash", "md4"},
      {"hash", "MD5"},
      {"hash", "hmac-md5"},                                        // no key file
      {"hash", "hmac-md5", "--key-file"},                          // no file after it
      {"hash", "md5", "--key-file", "/dev/null"},                  // a key for a plain digest
      {"hash", "hmac-md5", "--key-file", "/dev/null", "--key-file", "/dev/null"},
      {"hash", "sha1", "extra"},
  };
  for (const auto& args : cases) {
    // Real input is supplied, so the empty output checked below shows that nothing was hashed
    // before the refusal.
    ToolResult r = RunAuthTool(args, "abc");
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find("tolvane-auth hash md5|sha1|sha256"), std::string::npos) << line << ": " << r.err;
  }
}

// A well-formed command whose key file can't be read exits with 1, apart from the 2 that marks bad
// use.
TEST(AuthTool, UnreadableKeyFileFails) {
  testsupport::TempDir dir;
  ToolResult r = RunAuthTool({"hash", "hmac-md5", "--key-file", dir.Lx("missing")}, "abc");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot read the key file"), std::string::npos) << r.err;
  // An empty key file is a valid (empty) key: RFC 2104's value for it.
  r = RunAuthTool({"hash", "hmac-md5", "--key-file", "/dev/null"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "74e6f7298a9c2d168935f58c001bad88\n");
}

}  // namespace
