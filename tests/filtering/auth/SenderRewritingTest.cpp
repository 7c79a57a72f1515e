// Rewritten sender addresses: the address test and the parser over a table
// of forms and separators, the hash against Python's hashlib, the day stamp
// from the clock's local time, rewriting chains and their reversal, round
// trips of senders whose local part holds a separator, the null sender,
// over-long and random input, and the hooks the queue and the list check
// reach them through.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "filtering/auth/SenderRewriting.h"
#include "platform/Clock.h"
#include "support/TestSupport.h"

namespace sender_rewriting_test {

using testsupport::ScopedEnv;

constexpr int64_t kSecondsPerDay = 86400;

// SHA-1 hexadecimal digests of the texts by Python's hashlib, in order.
std::vector<std::string> PythonSHA1(const std::vector<std::string>& texts) {
  std::vector<std::string> argv = {testsupport::kPython, "-c",
                                   "import hashlib, sys\n"
                                   "for t in sys.argv[1:]:\n"
                                   "    print(hashlib.sha1(t.encode('latin-1')).hexdigest())\n"};
  argv.insert(argv.end(), texts.begin(), texts.end());
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

// Reloads the zone rules when it goes, after the zone variable was restored.
struct ZoneReload {
  ~ZoneReload() { tzset(); }
};

// A clock standing at day (of the epoch) plus seconds, in zone tz.
class SRSClock {
public:
  SRSClock(int64_t day, int64_t seconds, const char* tz = "UTC")
      : tz_("TZ", tz), clock_((day * kSecondsPerDay + seconds) * 1000000), scoped_(clock_) {
    tzset();
  }

private:
  ZoneReload reload_;
  ScopedEnv tz_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_;
};

TEST(SenderRewriting, AddressTest) {
  struct Case {
    const char* address;
    bool srs;
  };
  const Case kCases[] = {
      {"SRS0=h=1=example.org=alice@fwd.test", true},
      {"<SRS0+h+1+example.org+alice@fwd.test>", true},
      {"Name <SRS1-x-host--h-1-d-l@fwd.test>", true},
      {"SRS0=", true},  // five characters are enough
      {"SRS0", false},  // no separator after the number
      {"SRS0x=h@fwd.test", false},
      {"SRS2=h=1=example.org=alice@fwd.test", false},
      {"srs0=h=1=example.org=alice@fwd.test", false},  // the prefix is compared as written
      {"SRS0_h@fwd.test", false},
      {"alice@example.org", false},
      {"", false},
      {"<>", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsSRSAddress(c.address), c.srs) << c.address;
}

TEST(SenderRewriting, ParseFormsAndSeparators) {
  struct Case {
    const char* address;
    bool srs;
    int srs0;
    const char* local;
    const char* domain;
    const char* original;
    int32_t day;
    const char* hash;
    const char* host;
    const char* srs1Hash;
  };
  const Case kCases[] = {
      {"alice@example.org", false, 0, "alice", "example.org", "", 0, "", "", ""},
      {"<postmaster>", false, 0, "postmaster", "", "", 0, "", "", ""},
      {"SRS0=abc=264=example.org=alice@fwd.test", true, 1, "alice", "fwd.test", "example.org", 264, "abc", "", ""},
      {"<SRS0+abc+264+example.org+alice@fwd.test>", true, 1, "alice", "fwd.test", "example.org", 264, "abc", "",
       ""},
      {"SRS0-abc-7-example.org-alice@fwd.test", true, 1, "alice", "fwd.test", "example.org", 7, "abc", "", ""},
      // The local part keeps separators of its own.
      {"SRS0=abc=7=example.org=a=b@fwd.test", true, 1, "a=b", "fwd.test", "example.org", 7, "abc", "", ""},
      {"SRS0-abc-7-example.org-list-bounce@fwd.test", true, 1, "list-bounce", "fwd.test", "example.org", 7, "abc",
       "", ""},
      // SRS1: the inner part follows the doubled separator; the SRS0 flag
      // comes from the start of the address only.
      {"SRS1=out=first.test==in=12=example.org=alice@second.test", true, 0, "alice", "second.test", "example.org",
       12, "in", "first.test", "out"},
      {"SRS1+out+first.test++in+12+example.org+alice@second.test", true, 0, "alice", "second.test", "example.org",
       12, "in", "first.test", "out"},
      // Malformed: missing fields come out empty, a day that is no number 0.
      {"SRS0=@fwd.test", true, 1, "", "", "", 0, "@fwd.test", "", ""},
      {"SRS0=h=x=example.org", true, 1, "", "", "example.org", 0, "h", "", ""},
      {"SRS0====@fwd.test", true, 1, "", "fwd.test", "", 0, "", "", ""},
      {"SRS1=out@fwd.test", true, 0, "", "", "", 0, "", "", "out@fwd.test"},
      {"SRS1=out=host=", true, 0, "", "", "", 0, "", "host", "out"},
  };
  for (const Case& c : kCases) {
    TSRSAddress rec;
    rec.hash = "stale";
    EXPECT_EQ(ParseSRSAddress(c.address, rec), c.srs) << c.address;
    EXPECT_EQ(rec.srs0, c.srs0) << c.address;
    EXPECT_EQ(rec.localPart, c.local) << c.address;
    EXPECT_EQ(rec.domain, c.domain) << c.address;
    EXPECT_EQ(rec.originalDomain, c.original) << c.address;
    EXPECT_EQ(rec.timeStamp, c.day) << c.address;
    EXPECT_EQ(rec.hash, c.hash) << c.address;
    EXPECT_EQ(rec.forwarderHost, c.host) << c.address;
    EXPECT_EQ(rec.srs1Hash, c.srs1Hash) << c.address;
  }
}

// Each text field keeps its capacity; the address itself is read as a short
// string (255 characters).
TEST(SenderRewriting, OverLongFieldsAreCutToTheirCapacity) {
  const std::string x100(100, 'x'), d150(150, 'd');
  TSRSAddress rec;
  ASSERT_TRUE(ParseSRSAddress("SRS1=" + x100 + "=" + x100 + "==h=1=o=l@d.test", rec));
  EXPECT_EQ(rec.srs1Hash, x100.substr(0, TSRSAddress::kHashMax));
  EXPECT_EQ(rec.forwarderHost, x100);
  EXPECT_EQ(rec.localPart, "l");
  ASSERT_TRUE(ParseSRSAddress("SRS0=" + x100 + "=1=" + d150 + "=" + x100 + "@d.test", rec));
  EXPECT_EQ(rec.hash, x100.substr(0, TSRSAddress::kHashMax));
  EXPECT_EQ(rec.originalDomain, d150.substr(0, TSRSAddress::kDomainMax));
  EXPECT_EQ(rec.localPart, "");  // the address was cut before its "@"
  ASSERT_TRUE(ParseSRSAddress("SRS0=h=1=o=" + x100 + "@" + d150, rec));
  EXPECT_EQ(rec.localPart, x100.substr(0, TSRSAddress::kLocalPartMax));
  EXPECT_EQ(rec.domain, d150.substr(0, TSRSAddress::kDomainMax));
  const std::string long300(300, 'x');
  ASSERT_FALSE(ParseSRSAddress(long300 + "@" + long300, rec));
  EXPECT_EQ(rec.localPart, long300.substr(0, TSRSAddress::kLocalPartMax));
  EXPECT_TRUE(rec.domain.empty());
}

TEST(SenderRewriting, HashMatchesHashlib) {
  const std::vector<std::string> expected =
      PythonSHA1({"k264example.orgalice@mx.example.netk", "0", "secret key1023hostaddrsecret key"});
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(ComputeSRSHash("k", 264, "example.org", "alice@mx.example.net"), expected[0]);
  EXPECT_EQ(ComputeSRSHash("", 0, "", ""), expected[1]);
  EXPECT_EQ(ComputeSRSHash("secret key", 1023, "host", "addr"), expected[2]);
}

// The day stamp is the local day of the epoch modulo 1024.
TEST(SenderRewriting, DayStampFromLocalTime) {
  struct Case {
    int64_t day;
    int64_t seconds;
    const char* tz;
    int32_t stamp;
  };
  const Case kCases[] = {
      {14600, 0, "UTC", 264},
      {14600, 86399, "UTC", 264},
      {14600, 23 * 3600, "Asia/Tokyo", 265},       // already the next day there
      {14600, 3600, "America/New_York", 263},      // still the day before there
      {1023, 12 * 3600, "UTC", 1023},
      {1024, 12 * 3600, "UTC", 0},
  };
  for (const Case& c : kCases) {
    SRSClock clock(c.day, c.seconds, c.tz);
    EXPECT_EQ(CurrentSRSDayStamp(), c.stamp) << c.day << " " << c.seconds << " " << c.tz;
  }
}

TEST(SenderRewriting, RewriteChainAndReversal) {
  SRSClock clock(14600, 12 * 3600);
  const std::vector<std::string> hashes =
      PythonSHA1({"k264example.orgalice@mx.example.netk", "k2264mx.example.netalice@relay.testk2"});
  ASSERT_EQ(hashes.size(), 2u);

  // A plain sender becomes SRS0 with today's stamp.
  const std::string srs0 = RewriteSenderSRS("k", "Alice <alice@example.org>", "mx.example.net");
  EXPECT_EQ(srs0, "<SRS0=" + hashes[0] + "=264=example.org=alice@mx.example.net>");
  // An SRS0 sender becomes SRS1 with its domain as the forwarder host, the
  // day of the SRS0 part kept whatever today is.
  SRSClock later(15000, 0);
  const std::string srs1 = RewriteSenderSRS("k2", srs0, "relay.test");
  EXPECT_EQ(srs1, "<SRS1=" + hashes[1] + "=mx.example.net==" + hashes[0] + "=264=example.org=alice@relay.test>");
  // An SRS1 sender: only the part after "@" changes, whatever the key.
  const std::string again = RewriteSenderSRS("other", srs1, "third.test");
  EXPECT_EQ(again, srs1.substr(0, srs1.find('@')) + "@third.test>");
  // Addresses read with other separators are written with "=".
  EXPECT_EQ(RewriteSenderSRS("k2", "SRS0+" + hashes[0] + "+264+example.org+alice@mx.example.net", "relay.test"),
            srs1);

  EXPECT_EQ(ReverseSRSAddress(srs0, false), "<alice@example.org>");
  EXPECT_EQ(ReverseSRSAddress(srs1, false), srs0);
  EXPECT_EQ(ReverseSRSAddress(srs1, true), "<alice@example.org>");
  EXPECT_EQ(ReverseSRSAddress(again, true), "<alice@example.org>");
  // Neither the hash nor the age is checked.
  EXPECT_EQ(ReverseSRSAddress("SRS0=bad=9999=example.org=bob@x.test", true), "<bob@example.org>");
  // Not an SRS address: returned as it is.
  EXPECT_EQ(ReverseSRSAddress("bob@example.org", true), "<bob@example.org>");
}

// Rewriting and reversing gives the sender back, also when its local part
// holds a separator (list bounce addresses often do).
TEST(SenderRewriting, RoundTripsKeepTheSender) {
  SRSClock clock(20000, 0);
  for (const char* sender : {"alice@example.org", "a=b@example.org", "list-bounce-bob=x.test@lists.example.org",
                             "first+tag@example.org", "a==b@example.org", "Mixed.Case@Example.Org"}) {
    const std::string once = RewriteSenderSRS("key", sender, "fwd.test");
    EXPECT_EQ(ReverseSRSAddress(once, true), "<" + std::string(sender) + ">") << once;
    const std::string twice = RewriteSenderSRS("key", once, "next.test");
    EXPECT_EQ(ReverseSRSAddress(twice, true), "<" + std::string(sender) + ">") << twice;
    EXPECT_EQ(ReverseSRSAddress(twice, false), once.substr(0, once.find('@')) + "@fwd.test>") << twice;
  }
}

// A bounce keeps its null sender.
TEST(SenderRewriting, NullSenderStaysNull) {
  for (const char* sender : {"<>", "", "  <> "}) EXPECT_EQ(RewriteSenderSRS("k", sender, "fwd.test"), "<>") << sender;
}

// Random addresses built from the characters that matter: no crash, and
// every reversal is bracketed.
TEST(SenderRewriting, RandomInputIsParsedWithinBounds) {
  std::mt19937 gen(1118);
  const std::string alphabet = "SRS01=+-@<>.ab ";
  for (int i = 0; i < 3000; ++i) {
    std::string text = (i % 2) ? "SRS" : "";
    const size_t length = gen() % 80;
    for (size_t j = 0; j < length; ++j) text += alphabet[gen() % alphabet.size()];
    TSRSAddress rec;
    ParseSRSAddress(text, rec);
    const std::string reversed = ReverseSRSAddress(text, true);
    ASSERT_FALSE(reversed.empty()) << text;
    EXPECT_EQ(reversed.front(), '<') << text;
    const std::string rewritten = RewriteSenderSRS("k", text, "d.test");
    EXPECT_EQ(rewritten.front(), '<') << text;
  }
}

TEST(SenderRewriting, HooksAreFilled) {
  ResetNeighbourHooks();
  const TNeighbourHooks& hooks = NeighbourHooks();
  SRSClock clock(14600, 0);
  EXPECT_EQ(hooks.RewriteSenderSRS("k", "<alice@example.org>", "mx.example.net"),
            RewriteSenderSRS("k", "<alice@example.org>", "mx.example.net"));
  EXPECT_TRUE(hooks.IsSRSAddress("SRS0=h=1=example.org=alice@fwd.test"));
  EXPECT_FALSE(hooks.IsSRSAddress("alice@example.org"));
  // The list check wants the original sender, so SRS1 is resolved fully.
  EXPECT_EQ(hooks.ReverseSRSAddress("SRS1=o=first.test==h=1=example.org=alice@second.test"), "<alice@example.org>");
}

}  // namespace sender_rewriting_test
