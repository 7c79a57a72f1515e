// tolvane-delivery's commands on automatic learning and the index folders:
// checked messages learned as the antispam check would (autolearn), a
// mailbox folder submitted to the index folders (submit) and an account's
// spam folder purged (purge).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/antispam/BayesianFilter.h"
#include "filtering/antispam/SpamIndexing.h"
#include "filtering/bayes/WordDatabase.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/settings/AntispamSettings.h"
#include "filtering/spamrules/SpamRuleEngine.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::TakeFlag;
using SIL = TSMTPConnectionLayout;

// Takes the value AutoLearnClass returns: 1 prints as spam, 0 as genuine, and any other value as
// none.
const char* ClassName(int cls) { return cls == 1 ? "spam" : cls == 0 ? "genuine" : "none"; }

// autolearn [--from-words] [--genuine] FILE...
int AutoLearnCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool fromWords = TakeFlag(args, "--from-words");
  const bool genuine = TakeFlag(args, "--genuine");
  if (args.empty()) return probe::BadUse("autolearn wants [--from-words] [--genuine] FILE...");
  // Loaded once, before the first file is learned, so one load serves the whole run.
  LoadSpamDatabase();
  const TSpamRuleEngineSettings rules = GetSpamRuleEngineSettings();
  std::string out;
  for (const std::string& file : args) {
    TSMTPConnection& c = Context();
    // Each file works on its own copy of the context's bytes. The message file set below, and
    // whatever learning writes into the record, therefore neither reach the context nor carry over
    // to the next file.
    std::vector<uint8_t> image(c.bytes.begin(), c.bytes.end());
    const platform::RecordSpan span(image.data(), image.size());
    SIL::kMessageFile.Set(span, testsupport::MessageFile(file));
    TContentFilterRecord record;
    if (fromWords) {
      record.wordList = std::make_unique<TWordList>();
      record.wordList->AddMessageFile(file);
    }
    // The class is worked out here only for printing, from the score copied out of the context and
    // before learning can touch the image. AutoLearnMessage gets no class from this call.
    const int cls = AutoLearnClass(genuine, SIL::kSpamScore.Get(span), rules.autoLearnThresholdSpam,
                                   rules.autoLearnThresholdNonspam);
    AutoLearnMessage(image.data(), fromWords ? &record : nullptr, genuine, fromWords);
    // The path is read back from the image after learning, so a file that learning renamed or
    // moved prints under its new path.
    out += std::string(ClassName(cls)) + " " + testsupport::PathText(SIL::kMessageFile.Get(span)) + "\n";
  }
  const TAutoLearnCounters n = GetAutoLearnCounters();
  return probe::Written(out + "counts=" + std::to_string(n.spam) + "," + std::to_string(n.genuine) + "\n");
}

// submit FOLDER spam|genuine
int SubmitCommand(const std::vector<std::string>& args) {
  if (args[1] != "spam" && args[1] != "genuine") return probe::BadUse("submit wants FOLDER spam|genuine");
  // A zero-filled connection record stands in for the context here, so --ctx values play no part
  // in a submission.
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  SubmitFolderForSpamIndexing(scratch.data(), args[0], args[1] == "spam");
  return probe::Written("index=" + SpamIndexFolder() + "\n");
}

// purge ADDRESS
int PurgeCommand(const std::vector<std::string>& args) {
  TUserSettings account;
  // The lookup fills account.bytes, which the purge then works on; without a match the command
  // ends before anything is purged.
  if (!FindAccountByAddress(args[0], account.bytes, true)) {
    std::fprintf(stderr, "purge: no account %s\n", args[0].c_str());
    return probe::kFailed;
  }
  PurgeSpamFolder(account.bytes.data());
  return probe::Written("purged\n");
}

// The two numbers are the fewest and most words a command takes, flags included, and -1 sets no
// upper limit. "autolearn --genuine" thus passes the minimum of 1 and is turned away only by the
// empty check in the command.
const ProbeCommand kSpamIndexingCommands[] = {
    {"autolearn", 1, -1,
     "autolearn [--from-words] [--genuine] FILE...   each FILE learned as the check would with the context's "
     "score: its class and file afterwards, then counts=SPAM,GENUINE",
     AutoLearnCommand},
    {"submit", 2, 2, "submit FOLDER spam|genuine   the folder's messages submitted to the index folders",
     SubmitCommand},
    {"purge", 1, 1, "purge ADDRESS             the old messages of the account's spam folder deleted", PurgeCommand},
};

}  // namespace
