// tolvane-delivery's spam-hash on a real installation: Python's hashlib
// predicts the counter file names and the points, Python writes stale,
// fresh and garbled counters, and --now moves the clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_bulk_hash_test {

using testsupport::ToolResult;

// md5 TEXT: the hex digest of the UTF-8 text. dos "YYYY-MM-DD HH:MM:SS":
// the local DOS date-time of that UTC time, as a signed 32-bit number.
const char kBulkHashPython[] = R"PY(
import calendar, hashlib, sys, time
if sys.argv[1] == "md5":
    print(hashlib.md5(sys.argv[2].encode("utf-8")).hexdigest())
else:
    t = time.localtime(calendar.timegm(time.strptime(sys.argv[2], "%Y-%m-%d %H:%M:%S")))
    v = ((t.tm_year - 1980) << 25) | (t.tm_mon << 21) | (t.tm_mday << 16) | (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
    print(v - (1 << 32) if v >= 1 << 31 else v)
)PY";

constexpr char kSubject[] = "Cheap watches";
constexpr char kFrom[] = "Ann <ann@remote.example>";

std::string Message(const std::string& body) {
  return std::string("From: ") + kFrom + "\r\nTo: joe@local.test\r\nSubject: " + kSubject +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::string Python(const std::string& what, const std::string& arg) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kBulkHashPython, what, arg}, out), 0) << out;
  return deliverytest::WithoutLineEnd(out);
}

struct THashRun {
  std::string hit;     // the Boolean
  std::string digest;  // file=
  int score = 0;
};

class DeliveryToolBulkHash : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    work.Put("a.eml", Message("Buy now\r\n"));
    work.Put("b.eml", Message("A different body\r\n"));
    work.Put("bare.eml", "To: joe@local.test\r\nContent-Type: text/html\r\n\r\n<p>only HTML</p>\r\n");
  }

  // spam-hash at the UTC time now ("YYYY-MM-DD HH:MM:SS") on the message
  // file with rcpts recipients and the settings given.
  THashRun Hash(const std::string& file, const std::string& now, int rcpts, std::vector<std::string> settings) {
    std::string list;
    for (int i = 0; i < rcpts; ++i) list += "<u" + std::to_string(i) + "@local.test>;";
    std::vector<std::string> args = {"--now", now + ".000", "--ctx", "file=" + work.Sys(file), "--ctx",
                                     "rcpts=" + list};
    for (const std::string& s : settings) args.insert(args.end(), {"--spam", s});
    args.insert(args.end(), {"--dump", "spam-hash"});
    const ToolResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    THashRun run;
    const std::vector<std::string> lines = Lines(r.out);
    if (lines.size() < 2) return run;
    run.hit = lines[0];
    run.digest = lines[1].substr(0, 5) == "file=" ? lines[1].substr(5) : "?";
    for (size_t i = 2; i < lines.size(); ++i)
      if (lines[i].substr(0, 6) == "score=") run.score = std::stoi(lines[i].substr(6));
    return run;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  std::string HashFolder() { return InstallArg() + "/spam/hash"; }
  std::string Counter(const std::string& digest) { return testsupport::ReadWholeFile(HashFolder() + "/" + digest); }
  void PutCounter(const std::string& digest, const std::string& content) {
    std::filesystem::create_directories(HashFolder());
    std::ofstream(HashFolder() + "/" + digest, std::ios::binary) << content;
  }
  void ClearCounters() { std::filesystem::remove_all(HashFolder()); }

  testsupport::TempDir work{"tolvane-dtool-bulkhash"};
};

// The text each mode hashes, predicted by Python; the counter file holds the
// count and the local DOS date-time of the clock, CR LF ended.
TEST_F(DeliveryToolBulkHash, ModesHashTheirTextAndNameTheCounterFile) {
  const std::string now = "2026-03-01 10:00:00";
  const std::string stamp = Python("dos", now);
  const std::string subjectFrom = std::string(kSubject) + kFrom;
  struct Case {
    const char* mode;
    const char* file;
    std::string text;  // empty: nothing hashed
  } cases[] = {
      {"0", "a.eml", subjectFrom},
      {"0", "b.eml", subjectFrom},  // the body does not count
      {"1", "a.eml", subjectFrom + "Buy now\r\n"},
      {"2", "a.eml", "Buy now\r\n"},
      {"2", "b.eml", "A different body\r\n"},
      {"3", "a.eml", ""},
      {"-1", "a.eml", ""},
      {"1", "bare.eml", ""},  // no Subject, From or plain text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode + " " + c.file);
    ClearCounters();
    const THashRun run = Hash(c.file, now, 3, {"SpamHashMode=" + std::string(c.mode), "SpamHashThreshold=10"});
    EXPECT_EQ(run.hit, "0");
    EXPECT_EQ(run.score, 0);
    if (c.text.empty()) {
      EXPECT_EQ(run.digest, "");
      EXPECT_FALSE(std::filesystem::exists(HashFolder())) << "nothing is written for an empty text";
      continue;
    }
    EXPECT_EQ(run.digest, Python("md5", c.text));
    EXPECT_EQ(Counter(run.digest), "3\r\n" + stamp + "\r\n");
    // Written through a temporary file renamed over the counter.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(HashFolder()), {}), 1);
  }
}

// Threshold 8, score 3: the eighth single-recipient message hits with 300
// hundredths, the ninth with Trunc(412.5); ten recipients at once give 550.
TEST_F(DeliveryToolBulkHash, PointsGrowWithTheSquareOfTheExcess) {
  const std::vector<std::string> settings = {"SpamHashMode=0", "SpamHashThreshold=8", "SpamHashScore=3"};
  for (int i = 1; i <= 9; ++i) {
    const THashRun run = Hash("a.eml", "2026-03-01 10:0" + std::to_string(i - 1) + ":00", 1, settings);
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(run.hit, i >= 8 ? "1" : "0");
    EXPECT_EQ(run.score, i < 8 ? 0 : i == 8 ? 300 : 412);
  }
  const THashRun nine = Hash("a.eml", "2026-03-01 10:09:00", 0, settings);
  EXPECT_EQ(nine.score, 412) << "no recipient: the count stays 9";
  EXPECT_EQ(Counter(nine.digest).substr(0, 3), "9\r\n");

  ClearCounters();
  const THashRun ten = Hash("b.eml", "2026-03-01 10:00:00", 10, settings);
  EXPECT_EQ(ten.hit, "1");
  EXPECT_EQ(ten.score, 550);
}

// A threshold of 0 or below: every hashed message hits and gets the score
// alone (the ratio to the threshold has no value then).
TEST_F(DeliveryToolBulkHash, AThresholdOfZeroOrBelowGivesTheScoreAlone) {
  for (const char* threshold : {"0", "-4"}) {
    SCOPED_TRACE(threshold);
    ClearCounters();
    for (int i = 0; i < 2; ++i) {
      const THashRun run =
          Hash("a.eml", "2026-03-01 10:00:00", 5, {"SpamHashThreshold=" + std::string(threshold), "SpamHashScore=2.5"});
      EXPECT_EQ(run.hit, "1");
      EXPECT_EQ(run.score, 250);
    }
  }
}

// The count starts again only when the stamp plus the expiry lies before
// now; garbled counters count 0 without a stamp.
TEST_F(DeliveryToolBulkHash, CountersExpireAndGarbledOnesCountZero) {
  const std::string digest = Python("md5", std::string(kSubject) + kFrom);
  const std::string now = "2026-03-01 10:20:00";
  struct Case {
    const char* name;
    std::string content;  // of the counter before the message
    const char* count;    // after it (2 recipients)
  } cases[] = {
      {"fresh", "5\r\n" + Python("dos", "2026-03-01 10:15:00") + "\r\n", "7"},
      {"exactly the expiry", "5\r\n" + Python("dos", "2026-03-01 10:10:00") + "\r\n", "7"},
      {"two seconds past it", "5\r\n" + Python("dos", "2026-03-01 10:09:58") + "\r\n", "2"},
      {"a day old", "5\r\n" + Python("dos", "2026-02-28 10:20:00") + "\r\n", "2"},
      {"LF lines, blanks", " 5 \n " + Python("dos", "2026-03-01 10:15:00") + "\n", "7"},
      {"no stamp never expires", "5\r\n", "7"},
      {"stamp 0", "5\r\n0\r\n", "7"},
      {"no DOS date-time", "5\r\n12345\r\n", "2"},
      {"letters", "many\r\nlately\r\n", "2"},
      {"binary", std::string("\0\xff\r\n\x01", 5), "2"},
      {"empty", "", "2"},
      {"at the number's limit", "2147483647\r\n" + Python("dos", "2026-03-01 10:15:00") + "\r\n", "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutCounter(digest, c.content);
    const THashRun run = Hash("a.eml", now, 2, {"SpamHashThreshold=7", "SpamHashThresholdExpire=10"});
    EXPECT_EQ(run.hit, std::string(c.count) == "2" ? "0" : "1");
    EXPECT_EQ(Counter(digest), std::string(c.count) + "\r\n" + Python("dos", now) + "\r\n");
  }
}

// From 2044 on a DOS stamp has its top bit set and reads as a negative
// number; such a stamp still expires.
TEST_F(DeliveryToolBulkHash, StampsFrom2044OnExpireToo) {
  const std::string digest = Python("md5", std::string(kSubject) + kFrom);
  const std::string stale = Python("dos", "2050-06-01 09:00:00");
  ASSERT_EQ(stale[0], '-');
  PutCounter(digest, "5\r\n" + stale + "\r\n");
  EXPECT_EQ(Hash("a.eml", "2050-06-01 10:00:00", 1, {}).hit, "0");
  EXPECT_EQ(Counter(digest), "1\r\n" + Python("dos", "2050-06-01 10:00:00") + "\r\n");
  // Within the expiry the count goes on from such a stamp.
  EXPECT_EQ(Hash("a.eml", "2050-06-01 10:05:00", 1, {}).hit, "0");
  EXPECT_EQ(Counter(digest).substr(0, 3), "2\r\n");
}

}  // namespace delivery_tool_bulk_hash_test
