// tolvane-delivery's spam-settings: the values the settings load of Init
// read from the installation's spam.dat, a file read and written by the
// command, the held forms and the derived values.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_spam_settings_test {

using testsupport::ToolResult;

// Checks what the spam-settings command prints after it has read spam.dat, a named file or --spam
// options. Values runs the command and splits its name=value lines into a map that the tests index
// by name. A name the tool did not print reads as an empty string, so it fails a comparison with
// any non-empty value. Files have to be in place before Values is called, because the load happens
// within that run.
class DeliveryToolSpamSettings : public deliverytest::DeliveryToolTest {
protected:
  std::map<std::string, std::string> Values(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"spam-settings"};
    all.insert(all.end(), args.begin(), args.end());
    const ToolResult t = Run(all);
    // EXPECT rather than ASSERT, since an ASSERT can only return from a void function.
    EXPECT_EQ(t.code, 0) << t.err;
    std::map<std::string, std::string> values;
    size_t pos = 0, lines = 0;
    while (pos < t.out.size()) {
      size_t end = t.out.find('\n', pos);
      // On a last line without a line end, end is npos and substr clamps the huge length to the
      // rest of the text.
      const std::string line = t.out.substr(pos, end - pos);
      // Splits at the first "=", so any later one stays in the value.
      values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      ++lines;
      pos = end == std::string::npos ? t.out.size() : end + 1;
    }
    // Lines are counted apart from the map, which would hide a name printed twice. A setting added
    // to the output has to be added here too.
    EXPECT_EQ(lines, 134u + 6u);
    return values;
  }
};

TEST_F(DeliveryToolSpamSettings, PrintsTheHeldValuesAndTheDerivedOnes) {
  auto v = Values({});
  EXPECT_EQ(v["SpamBayesian"], "1");
  EXPECT_EQ(v["SpamPercentage"], "0.9");
  EXPECT_EQ(v["SpamAssassinMaxScore"], "1000");
  EXPECT_EQ(v["SAQuarantineScore"], "2.4");
  EXPECT_EQ(v["SpamUpdateTime"], "03:00");
  EXPECT_EQ(v["CommTouchScoreCeiling"], "0") << "no spam.dat read yet";
  EXPECT_EQ(v["pool2"], "8");
  EXPECT_EQ(v["rulesloaded"], "0");
  EXPECT_EQ(v["dbreload"], "1");
  EXPECT_TRUE(v["SpamFolder"].ends_with("spam\\")) << v["SpamFolder"];

  // The installation's file is read by Init's settings load.
  install_.Put("spam/spam.dat",
               "spampercentage=75\nSAScoreValue=5,5\nSpamIMAPFolder=Pourriel à trier\nSpamMaxThreads=-3\n"
               "SpamUpdateTime=7:05\nSpamBayesian=1abc\n");
  v = Values({});
  // The key was written in lower case and the percentage 75 is held as the fraction 0.75.
  EXPECT_EQ(v["SpamPercentage"], "0.75");
  EXPECT_EQ(v["SAScoreValue"], "5.5");
  // IMAP's modified UTF-7: U+00E0 is the bits 00000000 11100000, in base64 "AOA", set between "&"
  // and "-".
  EXPECT_EQ(v["SpamFolderImapName"], "Pourriel &AOA- trier");
  // 5.5 points are 550 hundredths, and the ceiling is one below that.
  EXPECT_EQ(v["CommTouchScoreCeiling"], "549");
  // The negative thread count gives a pool of 0, while the setting itself still prints as -3.
  EXPECT_EQ(v["pool2"], "0");
  EXPECT_EQ(v["SpamMaxThreads"], "-3");
  EXPECT_EQ(v["SpamUpdateTime"], "07:05");
  EXPECT_EQ(v["SpamBayesian"], "1");
}

TEST_F(DeliveryToolSpamSettings, ReadsAndWritesGivenFiles) {
  install_.Put("other.dat", "SAScoreValue=4.25\r\nWordStopList= FW ; Re ;\r\n");
  auto v = Values({"--read", install_.Sys("other.dat"), "--write", install_.Sys("copy.dat")});
  EXPECT_EQ(v["SAScoreValue"], "4.25");
  // Words are trimmed and lower-cased. The held form ends in ";", the written one below does not.
  EXPECT_EQ(v["WordStopList"], "fw;re;");
  const std::string copy = testsupport::ReadWholeFile(install_.Lx("copy.dat"));
  // The leading line end makes the match start at the beginning of a line, so a longer name ending
  // in SAScoreValue cannot satisfy it.
  EXPECT_NE(copy.find("\r\nSAScoreValue=4.25\r\n"), std::string::npos);
  EXPECT_NE(copy.find("\r\nWordStopList=fw;re\r\n"), std::string::npos);

  EXPECT_EQ(Run({"spam-settings", "--read"}).code, 2);
  EXPECT_EQ(Run({"spam-settings", "extra"}).code, 2);
}

// --spam lines are read after Init's load, as lines of the file, then the
// derived values; the option may stand anywhere after the folder.
TEST_F(DeliveryToolSpamSettings, SpamOptionsApplyAfterTheLoad) {
  install_.Put("spam/spam.dat", "SAScoreValue=5\r\nSpamMaxThreads=2\r\n");
  auto v = Values({"--spam", "sascorevalue=4", "--spam", "CommTouchLowScore=1,5"});
  EXPECT_EQ(v["SAScoreValue"], "4");
  // 4 less 1.5 points is 250 hundredths, and the ceiling is one below that. With the file's 5 it
  // would have been 349.
  EXPECT_EQ(v["CommTouchScoreCeiling"], "249");
  // The file's thread count survives, so the options change single settings and do not replace the
  // load.
  EXPECT_EQ(v["pool2"], "2");
  // Run is called directly because Values would put the command before the option.
  const ToolResult t = Run({"--spam", "BypassKeywords=x", "spam-settings"});
  EXPECT_NE(t.out.find("\nBypassKeywords=\n"), std::string::npos) << t.out;
  EXPECT_EQ(Run({"spam-settings", "--spam"}).code, 2);
}

}  // namespace delivery_tool_spam_settings_test
