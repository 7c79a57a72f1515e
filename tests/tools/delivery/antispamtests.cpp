// tolvane-delivery commands on the fixed tests of the antispam check: the
// HTML and body tests and the sender tests on the context, the port-25
// probe, the edit distance and the text normalisation. The tests read their
// settings through the antispam-setting reader of the hook table, so a
// spam.dat line (or --spam) changes them.
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/settings/AntispamTests.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintBool;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

using AL = TSMTPConnectionLayout;

std::string AtSetting(const char* key) {
  const auto reader = NeighbourHooks().GetAntispamSettingText;
  return reader ? Trim(reader(key)) : std::string();
}

// A flag is on only for the number 1; an empty value keeps the default.
void AtFlag(const char* key, bool& value) {
  const std::string text = AtSetting(key);
  if (!text.empty()) value = TextToInteger(text) == 1;
}

// Points: "." or "," as the decimal separator.
void AtPoints(const char* key, double& value) {
  std::string text = AtSetting(key);
  if (text.empty()) return;
  for (char& ch : text)
    if (ch == ',') ch = '.';
  value = TextToFloat(text);
}

void AtList(const char* key, std::string& value) { value = LowerCase(AtSetting(key)); }

TSpamHTMLTestSettings AtHTMLSettings() {
  TSpamHTMLTestSettings s;
  AtFlag("SpamHTMLEqual", s.SpamHTMLEqual);
  AtPoints("SpamHTMLEqualScore", s.SpamHTMLEqualScore);
  AtFlag("SpamHTMLExternalURL", s.SpamHTMLExternalURL);
  AtPoints("SpamHTMLExternalURLScore", s.SpamHTMLExternalURLScore);
  AtFlag("SpamHTMLNoText", s.SpamHTMLNoText);
  AtPoints("SpamHTMLNoTextScore", s.SpamHTMLNoTextScore);
  AtFlag("SpamHTMLEmbeddedImage", s.SpamHTMLEmbeddedImage);
  AtPoints("SpamHTMLEmbeddedImageScore", s.SpamHTMLEmbeddedImageScore);
  AtFlag("SpamBlankMail", s.SpamBlankMail);
  AtPoints("SpamBlankMailScore", s.SpamBlankMailScore);
  AtFlag("SpamReceivedHeader", s.SpamReceivedHeader);
  AtPoints("SpamReceivedHeaderScore", s.SpamReceivedHeaderScore);
  AtFlag("SpamHTMLScript", s.SpamHTMLScript);
  AtPoints("SpamHTMLScriptScore", s.SpamHTMLScriptScore);
  AtList("SpamHTMLOtherFilters", s.SpamHTMLOtherFilters);
  AtPoints("SpamHTMLOtherFiltersScore", s.SpamHTMLOtherFiltersScore);
  AtFlag("SpamBList", s.SpamBList);
  AtList("BlockKeywords", s.BlockKeywords);
  AtPoints("BlockKeywordScore", s.BlockKeywordScore);
  return s;
}

TSpamSenderTestSettings AtSenderSettings() {
  TSpamSenderTestSettings s;
  AtFlag("SpamNoSenderDomain", s.SpamNoSenderDomain);
  AtPoints("SpamNoSenderDomainScore", s.SpamNoSenderDomainScore);
  AtFlag("SpamHELOIP", s.SpamHELOIP);
  AtPoints("SpamHELOIPScore", s.SpamHELOIPScore);
  AtFlag("SpamRemoteSMTP", s.SpamRemoteSMTP);
  AtPoints("SpamRemoteSMTPScore", s.SpamRemoteSMTPScore);
  const std::string timeout = AtSetting("SpamRemoteSMTPConnectTimeout");
  if (!timeout.empty()) s.SpamRemoteSMTPConnectTimeout = int32_t(TextToInteger(timeout));
  return s;
}

// Takes "--probe-port N" out of args; false for a bad value.
bool AtProbePort(std::vector<std::string>& args) {
  std::string port;
  bool ok = true;
  if (TakeOption(args, "--probe-port", port, ok)) {
    const int64_t n = TextToInteger(port, true);
    if (n < 1 || n > 65535) return false;
    SetSenderProbePortForTest(int32_t(n));
  }
  return ok;
}

// html-tests HTMLPARTS PLAINPARTS WORDS: the Boolean, then score= (the
// context's score in hundredths) and details= (the test-detail bits).
int AtHTMLTests(const std::vector<std::string>& args) {
  TSMTPConnection& c = Context();
  const bool hit = RunHTMLSpamChecks(c.bytes.data(), AtHTMLSettings(), int32_t(TextToInteger(args[0])),
                                     int32_t(TextToInteger(args[1])), TextToInteger(args[2]) == 1);
  return probe::Written(std::string(hit ? "1\n" : "0\n") + "score=" + std::to_string(c.Get(AL::kSpamScore)) +
                        "\ndetails=" + std::to_string(c.Get(AL::kTestDetails)) + "\n");
}

// sender-tests [--probe-port N]: score= and reasons= (the reason bits the
// tests added).
int AtSenderTests(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (!AtProbePort(args) || !args.empty()) return probe::BadUse("sender-tests wants [--probe-port N]");
  TSMTPConnection& c = Context();
  uint16_t reasons = 0;
  RunSenderChecks(c.bytes.data(), AtSenderSettings(), reasons);
  return probe::Written("score=" + std::to_string(c.Get(AL::kSpamScore)) + "\nreasons=" + std::to_string(reasons) +
                        "\n");
}

// smtp-probe HOST [--probe-port N]: the Boolean of the port-25 probe, waiting
// SpamRemoteSMTPConnectTimeout.
int AtSMTPProbe(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (!AtProbePort(args) || args.size() != 1) return probe::BadUse("smtp-probe wants HOST [--probe-port N]");
  return PrintBool(TestSenderSMTPConnect(args[0], AtSenderSettings().SpamRemoteSMTPConnectTimeout));
}

int AtLevenshtein(const std::vector<std::string>& args) {
  return PrintLine(std::to_string(ComputeLevenshteinDistance(args[0], args[1])));
}

// normalize TEXT [--strict]
int AtNormalize(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool strict = TakeFlag(args, "--strict");
  if (args.size() != 1) return probe::BadUse("normalize wants TEXT [--strict]");
  std::string text = args[0];
  NormalizeSpamText(text, strict);
  return PrintLine(text);
}

const ProbeCommand kAtHTMLTests("html-tests", 3, 3,
                                "html-tests HTMLPARTS PLAINPARTS WORDS   the HTML and body tests on the context's "
                                "message (WORDS 1: the body gave words); prints the Boolean, score= and details=",
                                AtHTMLTests);
const ProbeCommand kAtSenderTests("sender-tests", 0, 2,
                                  "sender-tests [--probe-port N]   the sender tests on the context; prints score= "
                                  "and reasons=",
                                  AtSenderTests);
const ProbeCommand kAtSMTPProbe("smtp-probe", 1, 3,
                                "smtp-probe HOST [--probe-port N]   whether HOST takes a connection on port 25 "
                                "(or N) in time",
                                AtSMTPProbe);
const ProbeCommand kAtLevenshtein("levenshtein", 2, 2, "levenshtein A B   the edit distance of A and B",
                                  AtLevenshtein);
const ProbeCommand kAtNormalize("normalize", 1, 2, "normalize TEXT [--strict]   the antispam normalisation of TEXT",
                                AtNormalize);

}  // namespace
