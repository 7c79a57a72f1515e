// tolvane-delivery's commands on the antispam check of the context's
// message (spam-check, spam-action) and the stage doubles that steer the
// check's outside parts: the Bayesian probability, the rule score, the
// sender lists and the address book.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "delivery/DeliveryTool.h"
#include "delivery/PipelineStages.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antispam/AntispamCheck.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/challenge/ChallengeResponse.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/settings/AntispamTests.h"
#include "filtering/spamrules/SpamRuleEngine.h"

namespace {

using deliverytool::Context;

using SL = TSMTPConnectionLayout;

// What the doubles answer; set before the command runs.
struct TSpamStageAnswers {
  // The first three fields are the values to answer with; the other three are the sets of
  // replacement functions. The sets are kept here between calls because installing hands over a
  // whole set: "lists" and "addressbook" share one, and a fresh set for the second would drop the
  // first.
  double probability = 0;
  double rulePoints = 0;
  bool white = false;
  TBayesianFilterDoubles bayes;
  TSpamRuleEngineDoubles rules;
  TChallengeResponseDoubles lists;
};

// One object for the process, made on first use. The replacement functions capture nothing and
// read their answers through this call at the time they run.
TSpamStageAnswers& SpamAnswers() {
  static TSpamStageAnswers answers;
  return answers;
}

// A number from the whole text; false when it is not one.
bool ParseNumber(const std::string& text, double& value) {
  // Needed because strtod consumes nothing of an empty text, so the end test below would hold and
  // "" would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Text left over, as in "5x", makes it fail. "nan" and "inf" do pass here, so callers must check
  // the range themselves.
  return end == text.c_str() + text.size();
}

// The challenge database's decision on a listed sender: white authorises the
// message as genuine, black refuses it (dropped with SpamBDelete).
bool ListDecision(uint8_t* image, bool, bool applyRefused, bool applyAuthorised, bool*) {
  // The span covers the connection record itself, so every Set below changes the caller's context.
  const platform::RecordSpan c(image, kSMTPConnectionSize);
  const bool white = SpamAnswers().white;
  // Acts only when the caller allows that outcome. A white sender without applyAuthorised, or a
  // black one without applyRefused, leaves the record untouched, and the answer is still true.
  if (white && applyAuthorised) {
    SL::kSpam.Set(c, false);
    // The bit is added to those already set, so reasons found by earlier tests survive.
    SL::kReasonBits.Set(c, uint16_t(SL::kReasonBits.Get(c) | kReasonBypass));
    SL::kBypassBits.Set(c, uint16_t(SL::kBypassBits.Get(c) | kBypassAllGenuine));
    SL::kSpamAction.Set(c, kSpamActionNone);
  } else if (!white && applyRefused) {
    const auto settings = GetAntispamSettings();
    // One setting decides two things: with it the message is also marked for discarding and the
    // action is refuse; without it the action is spam.
    const bool drop = settings->Flag(kSpamBDelete);
    SL::kSpam.Set(c, true);
    if (drop) SL::kDiscard.Set(c, true);
    AddSpamPoints(image, settings->Points(kBlockKeywordScore));
    SL::kReasonBits.Set(c, uint16_t(SL::kReasonBits.Get(c) | kReasonBlacklist));
    SL::kSpamAction.Set(c, drop ? kSpamActionRefuse : kSpamActionSpam);
  }
  return true;
}

// The context's spam fields, as --dump names them.
std::string SpamFields(const TSMTPConnection& c) {
  // The Bayes result is printed as unsigned, so a stored -1 would show as 4294967295. The reason
  // text is worked out from the bits at this moment, not read from a field.
  return "spam=" + std::to_string(int(c.Get(SL::kSpam))) + "\nbayes=" + std::to_string(uint32_t(c.Get(SL::kBayesResult))) +
         "\nscore=" + std::to_string(c.Get(SL::kSpamScore)) + "\nrulescore=" + std::to_string(c.Get(SL::kRulesScore)) +
         "\ndetails=" + std::to_string(c.Get(SL::kTestDetails)) + "\nreason=" + std::to_string(c.Get(SL::kReasonBits)) +
         "\nbypass=" + std::to_string(c.Get(SL::kBypassBits)) + "\naction=" + std::to_string(c.Get(SL::kSpamAction)) +
         "\ndiscard=" + std::to_string(int(c.Get(SL::kDiscard))) +
         "\nreasontext=" + GetSpamReasonText(c.Get(SL::kReasonBits), c.bytes.data()) + "\n";
}

// spam-check [--stage KIND=VALUE]...: record=1|0, then the spam fields.
int SpamCheckCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string why;
  // Comes before the check so that the chosen stages are in place when it runs, and takes its
  // words out of args, so whatever remains is misuse.
  if (!deliverytool::TakePipelineStageOptions(args, why)) return probe::BadUse(why);
  if (!args.empty()) return probe::BadUse("spam-check wants [--stage KIND=VALUE]...");
  TSMTPConnection& c = Context();
  TContentFilterRecord* record = nullptr;
  CheckMessageForSpam(c.bytes.data(), record);
  // Noted before the release, after which the pointer must not be relied on.
  const bool made = record != nullptr;
  ReleaseContentFilterRecord(record);
  return probe::Written(std::string("record=") + (made ? "1" : "0") + "\n" + SpamFields(c));
}

// spam-action: the action for the context's score, then the spam fields.
int SpamActionCommand(const std::vector<std::string>&) {
  TSMTPConnection& c = Context();
  // Called in a statement of its own because it gets the writable record: within the expression
  // below, the order of the two operands would not be fixed and the fields could be read too
  // early.
  const uint8_t action = DecideSpamAction(c.bytes.data());
  return probe::Written(std::to_string(action) + "\n" + SpamFields(c));
}

const ProbeCommand kSpamCheckCommands[] = {
    {"spam-check", 0, -1,
     "spam-check [--stage KIND=VALUE]...   the antispam check of the context: record=1|0 and the spam fields",
     SpamCheckCommand},
    {"spam-action", 0, 0, "spam-action              the spam action for the context's score, then the spam fields",
     SpamActionCommand},
};

}  // namespace

namespace deliverytool {

// Returns true once the stage is installed. A known kind with a bad value gives false and a text
// in why; an unknown kind gives false and leaves why alone, so the caller can tell the two apart.
bool InstallSpamCheckStage(const std::string& kind, const std::string& value, std::string& why) {
  TSpamStageAnswers& a = SpamAnswers();
  double number = 0;
  if (kind == "bayes") {
    // Written as a negated range so that NaN, which fails every comparison, is refused too. Both 0
    // and 1 are allowed.
    if (!ParseNumber(value, number) || !(number >= 0 && number <= 1)) {
      why = "bayes wants a probability from 0 to 1";
      return false;
    }
    a.probability = number;
    a.bayes.checkBayesianScore = [](uint8_t* image, TContentFilterRecord&, double threshold) {
      const double p = SpamAnswers().probability;
      // Stored in ten-thousandths with the rest cut off: 0.5 becomes 5000. The comparison with the
      // threshold uses the uncut value, and a probability equal to the threshold counts as
      // reached.
      SL::kBayesResult.Set(platform::RecordSpan(image, kSMTPConnectionSize), int32_t(uint32_t(p * 10000)));
      return p >= threshold;
    };
    SetBayesianFilterDoublesForTest(a.bayes);
  } else if (kind == "sa") {
    // The same negated form turns away NaN, and the bounds turn away infinity. Negative points are
    // allowed.
    if (!ParseNumber(value, number) || !(number > -1e6 && number < 1e6)) {
      why = "sa wants a number of points";
      return false;
    }
    a.rulePoints = number;
    // The message and the parameters are ignored; the fixed points are the whole answer.
    a.rules.scoreMessage = [](uint8_t*, const TSAProcessParams&, bool) { return SpamAnswers().rulePoints; };
    SetSpamRuleEngineDoublesForTest(a.rules);
  } else if (kind == "lists") {
    if (value != "white" && value != "black") {
      why = "lists wants white or black";
      return false;
    }
    // Remembered for ListDecision, which reads it when the check calls it. If "lists" is given
    // twice, the later value holds.
    a.white = value == "white";
    a.lists.processChallengeResponse = ListDecision;
    SetChallengeResponseDoublesForTest(a.lists);
  } else if (kind == "addressbook") {
    if (value != "1") {
      why = "addressbook wants 1";
      return false;
    }
    // Every sender counts as being in the address book, whatever the arguments. A "lists" answer
    // set earlier stays in the same set and is installed again with it.
    a.lists.isAddressBookSender = [](const std::string&, const std::string&, bool) { return true; };
    SetChallengeResponseDoublesForTest(a.lists);
  } else {
    return false;
  }
  return true;
}

}  // namespace deliverytool
