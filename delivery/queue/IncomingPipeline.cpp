// The local delivery pipeline. A run takes one message with its context
// through the filter stages in their fixed order (size, antivirus early,
// antispam, static filter plug-ins, content filters, rules, antivirus late,
// tags, antispam finalization with the tarpit, header conversion), then
// hands an accepted message to recipient processing or deletes a discarded
// one, and answers a refused one with a reply, a failure report when asked,
// and its deletion. The stages of filtering are reached through the
// neighbour hooks.
//
// Divided into: the settings and the test seams; the reply table; the run
// state with its queue log; the stages; delivery and rejection; the run.
#include "delivery/queue/IncomingPipeline.h"

#include <mutex>

#include "core/CommandUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MatchBounds.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/AddressListFiles.h"
#include "delivery/context/MessageFormatChecks.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/MessageTextEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/queue/FailureReport.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "delivery/queue/QueuePathText.h"
#include "delivery/queue/SettleStep.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

namespace {
namespace incoming_pipeline_unit {

using L = TSMTPConnectionLayout;

// Configuration settings the pipeline reads.
constexpr int32_t kQueueLogOn = 484;
constexpr int32_t kServerSizeLimitOn = 86;
constexpr int32_t kServerSizeLimit = 87;  // bytes, compared unsigned
constexpr int32_t kSenderLimitReplaces = 195;
constexpr int32_t kDomainSizeLimitOn = 160;
constexpr int32_t kQueueFirst = 457;
constexpr int32_t kAntivirusOn = 61;
constexpr int32_t kAntivirusLate = 187;
constexpr int32_t kVirusAction = 14;
constexpr int64_t kVirusActionDiscard = 3;
constexpr int32_t kAntispamOn = 253;
constexpr int32_t kContentFiltersOn = 119;
constexpr int32_t kDomainTagsOn = 60;
constexpr int32_t kTarpitOn = 448;
constexpr int32_t kTarpitScore = 449;  // hundredths

// Bypass lists in the configuration folder.
constexpr const char* kVirusBypassFile = "virusbypass.dat";
constexpr const char* kStaticBypassFile = "staticbypass.dat";
constexpr const char* kContentBypassFile = "cfbypass.dat";

constexpr size_t kReplyLimit = 255;
constexpr size_t kRecipientsForTags = 255;

constexpr const char* kLocalDeliveryError =
    "SMTP Server Local delivery error, check your settings, disk space and directory permissions";

// The test seams, copied out under the mutex so a run in any thread calls a
// stable function.
struct TSeams {
  platform::Mutex mu;
  std::function<void(const std::string&)> logObserver;
  std::function<THandOn(TSMTPConnection&, bool, bool)> spool;
  std::function<bool(TSMTPConnection&, const TPipelineResult&)> report;
  std::function<void(TSMTPConnection&)> entry;
  bool headerConvert = false;
};

TSeams& Seams() {
  static TSeams seams;
  return seams;
}

template <typename F>
F SeamCopy(F TSeams::*member) {
  TSeams& s = Seams();
  std::lock_guard<platform::Mutex> g(s.mu);
  return s.*member;
}

template <typename F>
void SeamSet(F TSeams::*member, F value) {
  TSeams& s = Seams();
  std::lock_guard<platform::Mutex> g(s.mu);
  s.*member = std::move(value);
}

// ---- The run ------------------------------------------------------------

// The work state of one run.
struct TRun {
  TRun(TSMTPConnection& context, TPipelineResult& result, bool fromQueue, bool sendReport, bool resetAfter)
      : c(context), result(result), fromQueue(fromQueue), sendReport(sendReport), resetAfter(resetAfter) {}

  TSMTPConnection& c;
  TPipelineResult& result;
  bool fromQueue, sendReport, resetAfter;
  bool queueLog = ConfigOn(kQueueLogOn);
  TMessageFilePath entryFile = c.Get(L::kMessageFile);  // the message as the run got it
  bool ok = true;
  uint32_t deletionReasons = 0;  // reason bits for the deletion line only
  std::string reply;             // written by the static, content and rules stages
  bool customReply = false;
  TContentFilterRecord* record = nullptr;

  uint8_t* Image() { return c.bytes.data(); }
  std::string Code() const { return IntToHexEven(result.code); }

  void Log(const std::string& text) const {
    if (!queueLog) return;
    LogQueueEvent(text);
    if (auto observer = SeamCopy(&TSeams::logObserver)) observer(text);
  }
  void Stop(uint8_t code) {
    result.code = code;
    ok = false;
  }
  // True when no item of the configuration folder's list file matches.
  bool NotBypassed(const char* file) const { return MatchAddressListFile(c, GetConfigDir() + file, "", ""); }
  std::string Expanded(const std::string& text) {
    // No file is included and no program run for a reply line.
    return ExpandSystemVariables(&c, text, true, false).substr(0, kReplyLimit);
  }
};

void RunSizeStage(TRun& r) {
  TSMTPConnection& c = r.c;
  const uint32_t size = uint32_t(c.Get(L::kMessageSize));
  const uint32_t serverLimit = uint32_t(ConfigNumber(kServerSizeLimit));
  r.ok = !(ConfigOn(kServerSizeLimitOn) && serverLimit != 0 && serverLimit < size);

  const TAccountRecordView account(c.bytes.data() + L::kSenderAccount.offset, kUserSettingsSize);
  // A record that was never loaded is all zeros: a user (type 0) without a
  // limit of its own.
  if (c.Get(L::kSenderDomainLocal) && TUserSettings::kType.Get(account) == kAccountUser &&
      (TUserSettings::User::kMaxMessageSize.Get(account) != 0 || ConfigOn(kDomainSizeLimitOn))) {
    const std::string sender = ExtractEmailAddress(c.Get(L::kSender), true);
    if (ConfigOn(kSenderLimitReplaces)) {
      // The account's or domain's limit replaces the server's verdict.
      if (!CheckMessageSizeLimit(account, size, sender, nullptr, true))
        r.ok = CheckMessageSizeLimit(account, size, sender, nullptr, false);
    } else if (r.ok) {
      r.ok = CheckMessageSizeLimit(account, size, sender, nullptr, false);
    }
  }
  if (!r.ok) r.result.code = kPipelineSizeLimit;
  r.Log("Size filters end [" + r.Code() + "]");
}

void RunAntivirusStage(TRun& r, bool early) {
  if (!r.ok || !ConfigOn(kAntivirusOn)) return;
  r.Log("Antivirus begin");
  if (r.NotBypassed(kVirusBypassFile)) {
    uint32_t errorCode = 0;
    bool found = false;
    // Scanned early, the message is the one the sender gave; the stages
    // after it may edit it in place (a stripped part, a footer). A queue
    // entry's clean verdict is a step of its journal, so a try after a kill
    // among those edits judges the message as the first did, never a text
    // half edited by its own filters.
    const auto scan = [&] {
      found = NeighbourHooks().ScanMessageForViruses(r.Image(), r.c.Get(L::kMessageFile), errorCode, 0);
      return !found;
    };
    if (early)
      static_cast<void>(NeighbourHooks().RunOnceForEntry("#virus-scan", scan));
    else
      scan();
    if (found) {
      if (ConfigNumber(kVirusAction) == kVirusActionDiscard) {
        r.c.Set(L::kDiscard, true);
        r.deletionReasons |= kReasonAntiVirus;
      } else {
        r.Stop(kPipelineVirus);
      }
    }
  }
  r.Log("Antivirus end [" + r.Code() + "]");
}

void RunAntispamStage(TRun& r) {
  if (!r.ok || !ConfigOn(kAntispamOn)) return;
  r.Log("Antispam begin");
  NeighbourHooks().CheckMessageForSpam(r.Image(), r.record);
  r.Log("Antispam end");
}

void RunStaticFilterStage(TRun& r) {
  if (!r.ok || !NeighbourHooks().AreFilterPluginsLoaded() || !r.NotBypassed(kStaticBypassFile)) return;
  r.Log("Static filters begin");
  const int32_t verdict =
      NeighbourHooks().RunFilterPlugins(MessageFileForProgram(r.c.Get(L::kMessageFile)), r.reply, r.Image());
  if (verdict == 1 || verdict > 4) {
    r.Stop(kPipelineStaticFilter);
    r.reply = r.Expanded(r.reply);
    r.customReply = true;
  } else if (verdict == 2) {
    r.c.Set(L::kDiscard, true);
    r.deletionReasons |= kReasonStaticFilter;
  } else if (verdict == 3) {
    r.c.Set(L::kSpam, true);
    r.c.Set(L::kReasonBits, uint16_t(r.c.Get(L::kReasonBits) | kReasonStaticFilter));
  }
  // 0, 4 and negative values change nothing.
  r.Log("Static filters end [" + r.Code() + "]");
}

void RunContentFilterStage(TRun& r) {
  if (ConfigOn(kContentFiltersOn) && r.ok && r.NotBypassed(kContentBypassFile)) {
    r.Log("Content filters begin");
    const bool discardBefore = r.c.Get(L::kDiscard);
    const bool rejected = NeighbourHooks().ApplyContentFilters(r.Image(), r.reply, r.customReply, r.record);
    if (r.reply.size() > kReplyLimit) r.reply.resize(kReplyLimit);
    if (!r.reply.empty()) r.reply = r.Expanded(r.reply);
    if (rejected) r.Stop(kPipelineContentFilter);
    if (rejected || (!discardBefore && r.c.Get(L::kDiscard))) r.deletionReasons |= kReasonContentFilter;
    r.Log("Content filters end [" + r.Code() + "]");
  }
  // The work record lives only until here, whichever stage ran.
  if (r.record) NeighbourHooks().ReleaseContentFilterRecord(r.record);
  r.record = nullptr;
}

void RunRulesStage(TRun& r) {
  if (!r.ok) return;
  r.Log("Rules begin");
  const bool discardBefore = r.c.Get(L::kDiscard);
  const bool pass = NeighbourHooks().ApplyMessageRules(r.Image(), r.reply);
  if (r.reply.size() > kReplyLimit) r.reply.resize(kReplyLimit);
  if (!pass || (!discardBefore && r.c.Get(L::kDiscard))) {
    // A rule's title is not the reply of a rules rejection nor the detail
    // of a rules discard; a title of a rule that did neither stays.
    r.reply.clear();
    r.deletionReasons |= kReasonRules;
  }
  if (!pass) r.Stop(kPipelineRules);
  r.Log("Rules end [" + r.Code() + "]");
}

void RunTagsStage(TRun& r) {
  if (!r.ok || !ConfigOn(kDomainTagsOn)) return;
  TMessageFilePath tagged = r.c.Get(L::kMessageFile);
  EditMessageFileCopy(tagged, [&](std::string& file) {
    std::string result;
    ApplyDomainTags(r.c.recipients.substr(0, kRecipientsForTags), r.c.Get(L::kSender), file, &r.c, result);
    file = result;
    return true;
  });
  r.c.Set(L::kMessageFile, tagged);
}

void RunFinalizationStage(TRun& r) {
  if (!r.ok || !ConfigOn(kAntispamOn)) return;
  TSMTPConnection& c = r.c;
  TNeighbourHooks& hooks = NeighbourHooks();
  r.Log("Antispam finalization begin");
  const bool discardBefore = c.Get(L::kDiscard);
  bool held = false;
  if (!hooks.FinishSpamCheck(r.Image(), held)) r.Stop(kPipelineSpam);
  if (!discardBefore && c.Get(L::kDiscard)) r.deletionReasons |= held ? kReasonQuarantine : kReasonAntiSpam;
  if (r.ok && c.Get(L::kSpam) && TextToInteger(hooks.GetAntispamSettingText("OutgoingRules")) != 0 &&
      !hooks.ApplyOutgoingSpamPolicy(r.Image()))
    r.Stop(kPipelineSpam);
  // The tarpit, refused or not.
  const int64_t tarpitScore = ConfigNumber(kTarpitScore);
  if (c.Get(L::kSpam) && ConfigOn(kTarpitOn) && tarpitScore > 0 && c.Get(L::kSpamScore) >= tarpitScore &&
      IsTarpitApplicable(c))
    hooks.AddTarpitEntry(GetSessionPeerAddress(c), 'S', 0);
  r.Log("Antispam finalization end");
}

// ---- Delivery and rejection ----------------------------------------------

void DeliverIncomingMessage(TRun& r) {
  TSMTPConnection& c = r.c;
  r.Log("Delivery");
  c.Set(L::kState, uint8_t(4));
  if (!c.Get(L::kDiscard)) {
    c.localDelivered = 0;
    // The recipients not reached are settled by the walk (the settle step):
    // queued again or reported, and the message counts as delivered.
    if (!ProcessRecipients(c, true, r.resetAfter, "", true)) {
      WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", kLocalDeliveryError, 1);
      if (c.keptWhole) {
        // Not settled (nothing could be queued or reported, or a message
        // still at its source reached nobody): the run answers a local
        // error and the message stays whole where it came from, so a
        // caller that holds it elsewhere (a collected message on its
        // server) keeps it rather than taking it as handed over. A copy
        // the run made goes, unless a stage removed the message it came
        // from and the queue keeps it in the message's place.
        const TMessageFilePath current = c.Get(L::kMessageFile);
        if (!current.Empty() && current != r.entryFile &&
            (c.undeliveredOwner == TUndeliveredOwner::Source || FileExistsByName(r.entryFile.Read()))) {
          TMessageFileWriter::Delete(current);
          c.Set(L::kMessageFile, r.entryFile);
        }
        r.ok = false;
        r.result.code = 1;
        r.result.reply = IncomingRejectReply(1, "", false, "");
        return;
      }
    }
  } else {
    SettleDiscardedMessage(c);
    const std::string line =
        c.Get(L::kSpamAction) == kSpamActionHeld
            ? std::string("Message quarantined")
            : Trim("Message deleted by " +
                   NeighbourHooks().GetSpamReasonText(uint16_t(r.deletionReasons), nullptr) + ": " + r.reply);
    WriteServiceLog(CurrentThreadId(), lkSMTP, GetSessionPeerAddress(c), line, 1);
    // A discarded message counts as delivered: the reset the caller asked
    // for happens here as recipient processing would have made it.
    if (r.resetAfter) ResetConnection(c, false);
  }
  if (r.customReply) r.result.reply = r.reply;
}

void RejectIncomingMessage(TRun& r) {
  TSMTPConnection& c = r.c;
  r.Log("Failure [" + r.Code() + "]");
  c.Set(L::kState, uint8_t(0));
  r.result.reply = IncomingRejectReply(r.result.code, r.reply, r.customReply, c.Get(L::kVirusName));
  TDeliveryOutcome outcome;
  outcome.rejection = TFailureReportResult::NotDue;
  if (r.fromQueue || r.sendReport) {
    if (auto report = SeamCopy(&TSeams::report))
      outcome.rejection = report(c, r.result) ? TFailureReportResult::Sent : TFailureReportResult::NotDue;
    else
      outcome.rejection = DeliverFailureReport(c, r.result);
  }
  // The message goes once its report (when one is due) went out; else it
  // stays whole, for the queue to try again later.
  SettleMessage(c, outcome, c.Get(L::kMessageFile));
  if (r.resetAfter) ResetConnection(c, false);
}

THandOn Spool(TSMTPConnection& c, bool resetAfter) {
  if (auto spool = SeamCopy(&TSeams::spool)) return spool(c, resetAfter, true);
  return SpoolToIncomingQueue(c, resetAfter, true);
}

bool Run(TRun& r) {
  TSMTPConnection& c = r.c;
  r.Log("Message " + c.Get(L::kMessageId) + " " + GetSessionPeerAddress(c) + " " + c.Get(L::kMessageFile).FileName());
  r.result.reply.clear();
  r.deletionReasons = c.Get(L::kDiscard) ? kReasonRules : 0;

  RunSizeStage(r);

  if (ConfigOn(kQueueFirst) && !r.fromQueue) {
    // Queue-first: only the size stage runs here; the worker runs the rest.
    r.Log("MDA");
    bool answer = false;
    if (r.ok) {
      c.Set(L::kState, uint8_t(4));
      answer = Spool(c, r.resetAfter).Taken();
    } else {
      RejectIncomingMessage(r);
    }
    r.Log("Done");
    return answer;
  }

  const bool antivirusLate = ConfigOn(kAntivirusLate);
  if (!antivirusLate) RunAntivirusStage(r, true);
  RunAntispamStage(r);
  RunStaticFilterStage(r);
  RunContentFilterStage(r);
  RunRulesStage(r);
  if (antivirusLate) RunAntivirusStage(r, false);
  RunTagsStage(r);
  RunFinalizationStage(r);

  if (r.ok) {
    if (IncomingHeaderConvertOn()) ApplyHeaderConvert(c);
    DeliverIncomingMessage(r);
  } else {
    RejectIncomingMessage(r);
  }
  r.Log("Done");
  return r.ok;
}

}  // namespace incoming_pipeline_unit
}  // namespace

namespace ipu = incoming_pipeline_unit;

std::string IncomingRejectReply(uint8_t code, const std::string& reply, bool customReply,
                                const std::string& virusName) {
  std::string text;
  switch (code) {
    case kPipelineSizeLimit: text = "554 5.3.4 Message size exceeds fixed maximum message size"; break;
    case kPipelineContentFilter:
      text = customReply && !reply.empty() ? reply
                                           : "554 5.7.1 Message cannot be accepted, content filter rejection " + reply;
      break;
    case kPipelineVirus:
      text = "554 5.7.1 Message cannot be accepted, virus found " + (virusName.empty() ? "" : "'" + virusName + "'");
      break;
    case kPipelineStaticFilter:
    case kPipelineRules:
      text = !reply.empty() ? reply : "554 5.7.1 Message cannot be accepted, rules rejection";
      break;
    case kPipelineSpam: text = "554 5.7.1 Message cannot be accepted, spam rejection"; break;
    default: text = "451 4.3.5 Requested action aborted: local error processing"; break;
  }
  text = Trim(text);
  if (text.size() > ipu::kReplyLimit) text.resize(ipu::kReplyLimit);
  return text;
}

bool RunIncomingPipeline(TSMTPConnection& context, TPipelineResult& result, bool fromQueue, bool sendReport,
                         bool resetAfter) {
  if (auto entry = ipu::SeamCopy(&ipu::TSeams::entry)) entry(context);
  // The recipients a delivery does not reach are settled: by the queue for
  // its worker, else the message is still at its source (a collected one).
  context.keptWhole = false;
  const TUndeliveredOwner owner = context.undeliveredOwner;
  if (owner == TUndeliveredOwner::None)
    context.undeliveredOwner = fromQueue ? TUndeliveredOwner::Queue : TUndeliveredOwner::Source;
  ipu::TRun run(context, result, fromQueue, sendReport, resetAfter);
  // One record of the matches stopped at their own bound for the whole
  // message, every stage: the one its caller set for the message's run (a
  // queue entry's try, a collected message), else the run's own.
  TMatchBoundScope matchBounds;
  bool answer = false;
  try {
    answer = ipu::Run(run);
  } catch (...) {
    // A stage that failed outside its own guard stops the message as a
    // local error; the message file stays where it is.
    if (run.record) NeighbourHooks().ReleaseContentFilterRecord(run.record);
    if (result.code == kPipelineAccepted) result.code = 1;
    result.reply = IncomingRejectReply(result.code, "", false, "");
    answer = false;
  }
  if (result.reply.size() > ipu::kReplyLimit) result.reply.resize(ipu::kReplyLimit);
  context.undeliveredOwner = owner;
  return answer;
}

void SetIncomingHeaderConvert(bool on) { ipu::SeamSet(&ipu::TSeams::headerConvert, on); }

bool IncomingHeaderConvertOn() { return ipu::SeamCopy(&ipu::TSeams::headerConvert); }

void SetPipelineQueueLogObserverForTest(std::function<void(const std::string& line)> observer) {
  ipu::SeamSet(&ipu::TSeams::logObserver, std::move(observer));
}

void SetPipelineSpoolForTest(std::function<THandOn(TSMTPConnection& context, bool resetAfter, bool move)> spool) {
  ipu::SeamSet(&ipu::TSeams::spool, std::move(spool));
}

void SetPipelineFailureReportForTest(
    std::function<bool(TSMTPConnection& context, const TPipelineResult& result)> report) {
  ipu::SeamSet(&ipu::TSeams::report, std::move(report));
}

void SetPipelineEntryForTest(std::function<void(TSMTPConnection& context)> entry) {
  ipu::SeamSet(&ipu::TSeams::entry, std::move(entry));
}
