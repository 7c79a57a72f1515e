// tolvane-delivery's sender rewriting commands: rewrites on the --now clock
// checked against hashes from Python's hashlib, reversal with and without
// --full, the parsed fields of each form and separator, bad input and bad
// use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_srs_test {

using testsupport::ToolResult;

class DeliveryToolSRS : public deliverytest::DeliveryToolTest {
protected:
  // The line the tool printed (exit status 0 expected).
  std::string Line(const std::vector<std::string>& args) {
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    return deliverytest::WithoutLineEnd(t.out);
  }
  static std::string PythonSHA1(const std::string& text) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                       "import hashlib, sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())",
                                       text},
                                      out),
              0);
    return deliverytest::WithoutLineEnd(out);
  }
  // Day 14600 of the epoch (stamp 264) at 01:00 UTC, read in zone UTC.
  testsupport::ScopedEnv tz_{"TZ", "UTC"};
  const std::vector<std::string> now_ = {"--now", "2009-12-22 01:00:00.000"};
};

TEST_F(DeliveryToolSRS, RewriteAndReverseAgainstHashlib) {
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), now_.begin(), now_.end());
    return Line(args);
  };
  const std::string plainHash = PythonSHA1("k264example.orgalice@mx.example.netk");
  const std::string srs0 = "<SRS0=" + plainHash + "=264=example.org=alice@mx.example.net>";
  EXPECT_EQ(with({"srs-rewrite", "k", "Alice <alice@example.org>", "mx.example.net"}), srs0);

  const std::string forwardHash = PythonSHA1("k2264mx.example.netalice@relay.testk2");
  const std::string srs1 =
      "<SRS1=" + forwardHash + "=mx.example.net==" + plainHash + "=264=example.org=alice@relay.test>";
  EXPECT_EQ(with({"srs-rewrite", "k2", srs0, "relay.test"}), srs1);
  EXPECT_EQ(with({"srs-rewrite", "k3", srs1, "third.test"}),
            srs1.substr(0, srs1.find('@')) + "@third.test>");
  EXPECT_EQ(with({"srs-rewrite", "k", "<>", "mx.example.net"}), "<>");

  EXPECT_EQ(Line({"srs-reverse", srs0}), "<alice@example.org>");
  EXPECT_EQ(Line({"srs-reverse", srs1}), srs0);
  EXPECT_EQ(Line({"srs-reverse", srs1, "--full"}), "<alice@example.org>");
  EXPECT_EQ(Line({"srs-reverse", "--full", "SRS0-x-1-example.org-a-b@fwd.test"}), "<a-b@example.org>");
  EXPECT_EQ(Line({"srs-reverse", "plain@example.org"}), "<plain@example.org>");
}

TEST_F(DeliveryToolSRS, ParsedFieldsOfEachForm) {
  struct Case {
    const char* address;
    const char* fields;
  };
  const Case kCases[] = {
      {"<SRS0=abc=264=example.org=alice@fwd.test>",
       "srs=1\nok=1\nsrs0=1\nlocal=alice\ndomain=fwd.test\norigdomain=example.org\nday=264\nhash=abc\nhost=\n"
       "srs1hash=\n"},
      {"SRS1+out+first.test++in+12+example.org+alice@second.test",
       "srs=1\nok=1\nsrs0=0\nlocal=alice\ndomain=second.test\norigdomain=example.org\nday=12\nhash=in\n"
       "host=first.test\nsrs1hash=out\n"},
      {"SRS2=abc=264=example.org=alice@fwd.test",
       "srs=0\nok=0\nsrs0=0\nlocal=SRS2=abc=264=example.org=alice\ndomain=fwd.test\norigdomain=\nday=0\nhash=\n"
       "host=\nsrs1hash=\n"},
      {"SRS0", "srs=0\nok=0\nsrs0=0\nlocal=SRS0\ndomain=\norigdomain=\nday=0\nhash=\nhost=\nsrs1hash=\n"},
      {"SRS0-", "srs=1\nok=1\nsrs0=1\nlocal=\ndomain=\norigdomain=\nday=0\nhash=\nhost=\nsrs1hash=\n"},
  };
  for (const Case& c : kCases) {
    const ToolResult t = Run({"srs-parse", c.address});
    EXPECT_EQ(t.code, 0) << c.address << ": " << t.err;
    EXPECT_EQ(t.out, c.fields) << c.address;
  }
}

TEST_F(DeliveryToolSRS, BadUse) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"srs-rewrite", "k", "a@b.test"}, {"srs-reverse"}, {"srs-reverse", "a", "b"}, {"srs-parse"}})
    EXPECT_EQ(Run(args).code, 2) << args.size();
}

}  // namespace delivery_tool_srs_test
