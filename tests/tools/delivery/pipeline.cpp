// tolvane-delivery's command of the filter pipeline and the stage doubles
// the commands that run the pipeline share.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTool.h"
#include "delivery/PipelineStages.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "foundation/Numbers.h"

namespace {

using deliverytool::Context;
using deliverytool::TakeFlag;

using PL = TSMTPConnectionLayout;

// What the doubles answer; written before any run starts, read by runs in
// any thread.
struct TStageAnswers {
  // Doubles as the reply of the virus stage; set from the whole VALUE, so a name may hold a colon.
  std::string virusName;
  int32_t staticVerdict = 0;
  std::string staticReply;
  // These flags are only ever switched on, so several content stages add up: content=reject and
  // content=discard together do both.
  bool contentReject = false, contentCustom = false, contentDiscard = false;
  std::string contentText;
  // Both flags are assigned anew by each rules stage, so the last one given wins and rules=pass
  // clears an earlier deny or discard.
  bool rulesDeny = false, rulesDiscard = false;
  std::string rulesTitle;
};

// One object for the whole program. The virus, static, content and rules doubles capture nothing
// and look their answers up here when they are called, so InstallStage may change an answer after
// the double is in place.
TStageAnswers& Answers() {
  static TStageAnswers answers;
  return answers;
}

// The doubles test the result for null before they set a field, so a stage run without a context
// still gives its answer.
TSMTPConnection* ContextOf(uint8_t* image) { return TSMTPConnection::FromImage(image); }

// KIND=VALUE split at the first "=", VALUE at its first ":".
bool SplitAt(const std::string& text, char sep, std::string& head, std::string& tail) {
  // Without sep, head gets the whole text, tail becomes empty and the result is false. Only the
  // first sep counts: "a=b=c" at "=" gives "a" and "b=c".
  const size_t at = text.find(sep);
  head = text.substr(0, at);
  tail = at == std::string::npos ? std::string() : text.substr(at + 1);
  return at != std::string::npos;
}

// Turns one KIND=VALUE into stored answers plus the hook that returns them. "static=3:550 no"
// gives kind "static", word "3" and text "550 no", so the plug-in double returns 3 with the reply
// "550 no". On false, why holds the message for the user.
bool InstallStage(const std::string& option, std::string& why) {
  TNeighbourHooks& h = NeighbourHooks();
  TStageAnswers& a = Answers();
  std::string kind, value, word, text;
  if (!SplitAt(option, '=', kind, value)) {
    why = "--stage wants KIND=VALUE";
    return false;
  }
  const bool hasText = SplitAt(value, ':', word, text);
  if (kind == "virus" && !value.empty()) {
    a.virusName = value;
    h.ScanMessageForViruses = [](uint8_t* c, const TMessageFilePath&, uint32_t&, uint8_t) {
      if (TSMTPConnection* context = ContextOf(c)) context->Set(PL::kVirusName, Answers().virusName);
      return true;
    };
  } else if (kind == "spam" && value == "refuse") {
    h.FinishSpamCheck = [](uint8_t*, bool& held) {
      held = false;
      return false;
    };
  } else if (kind == "static" && !word.empty()) {
    a.staticVerdict = int32_t(TextToInteger(word, true));
    a.staticReply = text;
    // Both hooks are replaced together, so the question whether plug-ins are loaded is answered
    // yes even when the plug-in list is empty.
    h.AreFilterPluginsLoaded = []() { return true; };
    h.RunFilterPlugins = [](const std::string&, std::string& reply, uint8_t*) {
      reply = Answers().staticReply;
      return Answers().staticVerdict;
    };
  } else if (kind == "content" && (word == "reject" || word == "discard" || (word == "custom" && hasText))) {
    // "custom" needs the colon, though the text after it may be empty; the other two words take a
    // text or do without. A later content stage without a colon keeps the text of an earlier one.
    if (word == "reject") a.contentReject = true;
    if (word == "discard") a.contentDiscard = true;
    if (word == "custom") a.contentCustom = true;
    if (hasText) a.contentText = text;
    h.ApplyContentFilters = [](uint8_t* c, std::string& reply, bool& custom, TContentFilterRecord*) {
      const TStageAnswers& s = Answers();
      // An empty text leaves the caller's reply as it was.
      if (!s.contentText.empty()) reply = s.contentText;
      if (s.contentCustom) custom = true;
      if (s.contentDiscard)
        if (TSMTPConnection* context = ContextOf(c)) context->Set(PL::kDiscard, true);
      // Only reject shows in the return value; a discard is passed on through the context's
      // kDiscard field instead.
      return s.contentReject;
    };
  } else if (kind == "rules" && (word == "deny" || word == "discard" || word == "pass")) {
    // The title is replaced as well: a rules stage without text empties it, and the double then
    // leaves the caller's title alone.
    a.rulesDeny = word == "deny";
    a.rulesDiscard = word == "discard";
    a.rulesTitle = text;
    h.ApplyMessageRules = [](uint8_t* c, std::string& title) {
      const TStageAnswers& s = Answers();
      if (!s.rulesTitle.empty()) title = s.rulesTitle;
      if (s.rulesDiscard)
        if (TSMTPConnection* context = ContextOf(c)) context->Set(PL::kDiscard, true);
      // The sense is the reverse of the content double: true lets the message go on. A discard
      // alone also returns true and is seen only in kDiscard.
      return !s.rulesDeny;
    };
  } else if (kind == "hold" && !value.empty()) {
    const double seconds = std::strtod(value.c_str(), nullptr);
    // Written as a negated range so that NaN is refused too, since both comparisons are false for
    // it.
    if (!(seconds >= 0 && seconds <= 3600)) {
      why = "hold wants SECONDS from 0 to 3600";
      return false;
    }
    // Microseconds keep fractions of a second: hold=0.25 waits 250000 of them.
    const auto wait = std::chrono::microseconds(int64_t(seconds * 1e6));
    // The wait is captured by value because the pipeline enters this function after InstallStage
    // has returned.
    SetPipelineEntryForTest([wait](TSMTPConnection&) { std::this_thread::sleep_for(wait); });
  } else if (!deliverytool::InstallSpamCheckStage(kind, value, why)) {
    // InstallSpamCheckStage gets the kinds not matched above. A reason it gives is kept; the
    // general message only fills an empty one.
    if (why.empty()) why = "unknown stage double " + option;
    return false;
  }
  return true;
}

// pipeline [--from-queue] [--report] [--reset] [--stage KIND=VALUE]...
int PipelineCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string why;
  // Stages are installed before RunIncomingPipeline starts, as the shared answers must not change
  // while a run reads them.
  if (!deliverytool::TakePipelineStageOptions(args, why)) return probe::BadUse(why);
  const bool fromQueue = TakeFlag(args, "--from-queue");
  const bool report = TakeFlag(args, "--report");
  const bool reset = TakeFlag(args, "--reset");
  if (!args.empty()) return probe::BadUse("pipeline wants [--from-queue] [--report] [--reset] [--stage KIND=VALUE]");
  TPipelineResult result;
  const bool accepted = RunIncomingPipeline(Context(), result, fromQueue, report, reset);
  return probe::Written(std::string(accepted ? "1" : "0") + "\ncode=" + std::to_string(result.code) +
                        "\nreply=" + result.reply + "\n");
}

const ProbeCommand kPipelineCommands[] = {
    {"pipeline", 0, -1,
     "pipeline [--from-queue] [--report] [--reset] [--stage KIND=VALUE]...   run the filter pipeline: 1/0, code=, reply=",
     PipelineCommand},
};

}  // namespace

namespace deliverytool {

// Installs and removes each --stage pair in the order given and leaves the other arguments for the
// caller. After false, stages installed before the bad one stay in place and args has already lost
// their words.
bool TakePipelineStageOptions(std::vector<std::string>& args, std::string& why) {
  for (size_t i = 0; i < args.size();) {
    if (args[i] != "--stage") {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) {
      why = "--stage needs KIND=VALUE";
      return false;
    }
    if (!InstallStage(args[i + 1], why)) return false;
    // i stays where it is, because the erase moves the next unread word into this position.
    args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i) + 2);
  }
  return true;
}

}  // namespace deliverytool
