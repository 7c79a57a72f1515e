// The local delivery pipeline on an installation: each stage's outcome with
// its result code and reply, the queue-log lines, the size limits, the
// deletion lines of discarded messages, the failure report and reset of a
// refused message, the queue-first shortcut, the antivirus position, the
// bypass lists, the work record's life and the tarpit. The filter stages
// are recording doubles put into the neighbour hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace incoming_pipeline_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using testsupport::ReadWholeFile;

// The message is 69 bytes long, counting each line end as two. The size rows rely on that: a
// server limit of 10 or of 1 refuses it, while the SizeStage table overrides the size in the
// context and leaves this text alone.
const std::string kMessage = "From: <ann@other.test>\r\nTo: <joe@example.test>\r\nSubject: hi\r\n\r\nbody\r\n";

// What the stage doubles answer and what they were asked.
struct TStages {
  // Only the doubles that stand for a step append here. The question whether plug-ins are loaded
  // and the tarpit call leave no entry, so an expected call list must not name them.
  std::vector<std::string> calls;  // hook names in call order
  // Antivirus.
  bool virusFound = false;
  std::string virusName;
  // Static filter plug-ins.
  bool pluginsLoaded = false;
  // The tables try these values: 1 and 9 refuse, 2 discards, 3 marks the message as spam and lets
  // it through, 0, 4 and -1 pass. It counts only while pluginsLoaded is true.
  int32_t staticVerdict = 0;
  std::string staticReply;
  // Content filters.
  bool contentReject = false, contentCustom = false, contentDiscard = false;
  std::string contentReply;
  // Holds the record pointer the content filters were handed, which ties the antispam stage's
  // output to the content stage's input. It also stays null when the content stage never ran, so a
  // null alone does not prove a call.
  TContentFilterRecord* contentSawRecord = nullptr;
  // Rules.
  bool rulesPass = true, rulesDiscard = false;
  std::string rulesTitle;
  // Antispam.
  bool makeRecord = true;
  bool finishOk = true, finishDiscard = false, finishHeld = false, finishMarksSpam = false;
  int32_t finishScore = 0;
  bool policyOk = true;
  // A list instead of a flag, so that a record released twice shows up as two entries and fails
  // the comparison with a single one.
  std::vector<TContentFilterRecord*> released;
  std::vector<std::string> tarpit;  // "address source minutes"
};

// The doubles capture nothing and read this global when they are called. A test can therefore
// change an answer after SetUp has installed them, as long as it does so before Run. SetUp puts
// the defaults back.
TStages g_stages;
int g_recordToken = 0;
// Only the address matters here: there is no record behind it, just an int. The doubles pass it on
// and compare it, and nothing may read through it.
TContentFilterRecord* const kRecord = reinterpret_cast<TContentFilterRecord*>(&g_recordToken);

// The hooks receive the connection as raw image bytes. This gets back the connection object, so
// that a double can set the same context fields the pipeline reads after the stage.
TSMTPConnection& Ctx(uint8_t* image) { return *TSMTPConnection::FromImage(image); }

// Each double notes its call and then answers from g_stages. Results reach the pipeline in two
// ways: through the return value and reference arguments, and through context fields such as
// kDiscard and kSpam. A stage can thus pass a message and still discard it.
void InstallStageDoubles(TNeighbourHooks& h) {
  h.ScanMessageForViruses = [](uint8_t* c, const TMessageFilePath&, uint32_t&, uint8_t logKind) {
    g_stages.calls.push_back("scan");
    EXPECT_EQ(logKind, 0);
    if (g_stages.virusFound) Ctx(c).Set(L::kVirusName, g_stages.virusName);
    return g_stages.virusFound;
  };
  h.CheckMessageForSpam = [](uint8_t*, TContentFilterRecord*& record) {
    g_stages.calls.push_back("spam");
    // The reference is written in both cases, so a run without a record gets an explicit null
    // instead of whatever the caller had in the variable.
    record = g_stages.makeRecord ? kRecord : nullptr;
  };
  h.ReleaseContentFilterRecord = [](TContentFilterRecord* record) {
    g_stages.calls.push_back("release");
    g_stages.released.push_back(record);
  };
  h.AreFilterPluginsLoaded = []() { return g_stages.pluginsLoaded; };
  h.RunFilterPlugins = [](const std::string&, std::string& reply, uint8_t*) {
    g_stages.calls.push_back("static");
    reply = g_stages.staticReply;
    return g_stages.staticVerdict;
  };
  h.ApplyContentFilters = [](uint8_t* c, std::string& reply, bool& custom, TContentFilterRecord* record) {
    g_stages.calls.push_back("content");
    g_stages.contentSawRecord = record;
    // An empty text leaves the caller's string untouched, which is how the rows without a text
    // reach the standard reply.
    if (!g_stages.contentReply.empty()) reply = g_stages.contentReply;
    if (g_stages.contentCustom) custom = true;
    // Discarding is independent of the return value: with contentReject false the stage accepts
    // the message, yet the flag keeps it from being delivered.
    if (g_stages.contentDiscard) Ctx(c).Set(L::kDiscard, true);
    return g_stages.contentReject;
  };
  h.ApplyMessageRules = [](uint8_t* c, std::string& title) {
    g_stages.calls.push_back("rules");
    if (!g_stages.rulesTitle.empty()) title = g_stages.rulesTitle;
    if (g_stages.rulesDiscard) Ctx(c).Set(L::kDiscard, true);
    return g_stages.rulesPass;
  };
  h.FinishSpamCheck = [](uint8_t* c, bool& held) {
    g_stages.calls.push_back("finish");
    if (g_stages.finishMarksSpam) {
      Ctx(c).Set(L::kSpam, true);
      Ctx(c).Set(L::kSpamScore, g_stages.finishScore);
    }
    if (g_stages.finishDiscard) Ctx(c).Set(L::kDiscard, true);
    // Set on every call, unlike the spam and discard flags, which are only ever raised. Held
    // together with a discard turns the deletion line from AntiSpam to Quarantine.
    held = g_stages.finishHeld;
    return g_stages.finishOk;
  };
  h.ApplyOutgoingSpamPolicy = [](uint8_t*) {
    g_stages.calls.push_back("policy");
    return g_stages.policyOk;
  };
  h.AddTarpitEntry = [](const std::string& address, char source, int32_t minutes) {
    g_stages.tarpit.push_back(address + " " + source + " " + std::to_string(minutes));
    return true;
  };
}

// The fixture owns one connection and the recorders for what leaves the pipeline: log lines,
// reports, spools and deliveries. Its members are public because the case tables use plain
// functions that take the fixture by reference and change c_ directly.
class IncomingPipelineTest : public deliverytest::InstallationTest {
public:
  void SetUp() override {
    InstallationTest::SetUp();
    g_stages = TStages();
    // Fresh state also when a table's row runs TearDown and SetUp again.
    c_.bytes.fill(0);
    c_.recipients.clear();
    c_.attributes.clear();
    result_ = TPipelineResult();
    queueLog_.clear();
    reports_.clear();
    spools_.clear();
    delivered_.clear();
    // A probe captures local variables of the test body by reference. Dropping it here keeps a
    // later row from calling one whose variables are gone.
    routing_probe_ = nullptr;
    spoolAnswer_ = deliverAnswer_ = true;
    InstallStageDoubles(NeighbourHooks());
    SetPipelineQueueLogObserverForTest([this](const std::string& line) { queueLog_.push_back(line); });
    // The state and the file's presence are taken while the report runs, because the pipeline
    // deletes a refused message afterwards and a check after Run could not tell the order. The
    // answer true lets that deletion go ahead.
    SetPipelineFailureReportForTest([this](TSMTPConnection& c, const TPipelineResult& r) {
      reports_.push_back(r.reply);
      reportState_ = c.Get(L::kState);
      reportFileThere_ = fs::exists(deliverytest::LinuxForm(testsupport::PathText(c.Get(L::kMessageFile))));
      return true;
    });
    // Records the two flags and the state at the call as one string: a reset and a move in state 4
    // give "reset move 4". The message file itself is not touched, only the answer is returned.
    SetPipelineSpoolForTest([this](TSMTPConnection& c, bool resetAfter, bool move) {
      spools_.push_back(std::string(resetAfter ? "reset " : "keep ") + (move ? "move " : "copy ") +
                        std::to_string(c.Get(L::kState)));
      return spoolAnswer_;
    });
    TLocalRecipientRouting routing;
    routing.dispatch = [this](TSMTPConnection& c, TAccountRecordView, const std::string& address, int32_t) {
      if (routing_probe_) routing_probe_(c);
      delivered_.push_back(address);
      return deliverAnswer_;
    };
    routing.unknown = [this](TSMTPConnection& c, const std::string& alias, const std::string& domain) {
      if (routing_probe_) routing_probe_(c);
      delivered_.push_back(alias + "@" + domain);
      return deliverAnswer_;
    };
    SetLocalRecipientRoutingForTest(routing);
    // Comes last, since the steps above wipe the context and the recipients that this fills.
    Prepare(c_);
  }
  // The observers and routes capture this fixture, which is destroyed after its test. Left in
  // place they would point to a dead object when another test runs the pipeline.
  void TearDown() override {
    SetPipelineQueueLogObserverForTest(nullptr);
    SetPipelineFailureReportForTest(nullptr);
    SetPipelineSpoolForTest(nullptr);
    SetLocalRecipientRoutingForTest({});
    // One test switches the conversion on; switching it off here keeps that from reaching the
    // tests and rows that follow.
    SetIncomingHeaderConvert(false);
    ResetConnection(c_, true);
    InstallationTest::TearDown();
  }

  // A failed ASSERT leaves only this helper and not the calling test, which goes on with the
  // setting unchanged. The id is printed to show which setting was refused.
  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  // Writes the message file and the envelope of a run that succeeds by default. A run uses up the
  // file, so a test that runs twice without SetUp must call this in between. The file name, the id
  // and the peer address all return in the first queue-log line.
  void Prepare(TSMTPConnection& c) {
    dir.Put("temp/in.eml", kMessage);
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("temp/in.eml")));
    c.Set(L::kSender, "<ann@other.test>");
    SetMessageRecipients(c, "<joe@example.test>", false);
    c.Set(L::kMessageId, "ABC12345");
    c.Set(L::kPeerAddress, "192.0.2.7");
    c.Set(L::kMessageSize, int32_t(kMessage.size()));
  }

  // The defaults are the queue worker's call. A refusal is then reported although sendReport is
  // false, because coming from the queue is enough. The result is renewed first, so a second run
  // cannot show the code or reply of the one before.
  bool Run(bool fromQueue = true, bool sendReport = false, bool resetAfter = false) {
    result_ = TPipelineResult();
    return RunIncomingPipeline(c_, result_, fromQueue, sendReport, resetAfter);
  }
  bool MessageThere() const { return fs::exists(dir.Lx("temp/in.eml")); }

  std::string Logs() { return AllLogs(); }

  TSMTPConnection c_;
  TPipelineResult result_;
  std::vector<std::string> queueLog_, reports_, spools_, delivered_;
  // Starts at 99 so that it differs from the 0 the tests expect to see during a report.
  uint8_t reportState_ = 99;
  bool reportFileThere_ = false;
  bool spoolAnswer_ = true, deliverAnswer_ = true;
  std::function<void(TSMTPConnection&)> routing_probe_;  // sees the context at delivery
};

// ---- Stage outcomes, codes and replies ---------------------------------------

struct TOutcomeCase {
  const char* name;
  // A plain function pointer, so a row's lambda cannot capture anything. It works through the
  // settings, g_stages and the fixture it is given, and runs after SetUp, which would otherwise
  // undo it.
  void (*arrange)(IncomingPipelineTest& t);
  bool accepted;
  uint8_t code;
  const char* reply;
  bool delivered;  // else the message file is gone without a delivery
};

// Switches the antivirus on and lets the scan find something. Rows add a name or setting 14 on
// top, and one row does without it to show that a find means nothing while setting 61 is 0.
void Antivirus(IncomingPipelineTest&) {
  SetConfigFromText(61, "1");
  g_stages.virusFound = true;
}

// A discarded message is the case to watch: it counts as accepted with code 0 and an empty reply,
// but nothing is delivered. That is why accepted and delivered are separate columns.
const TOutcomeCase kOutcomes[] = {
    {"clean", [](IncomingPipelineTest&) {}, true, 0, "", true},
    {"server size limit",
     [](IncomingPipelineTest&) {
       SetConfigFromText(86, "1");
       SetConfigFromText(87, "10");
     },
     false, 2, "554 5.3.4 Message size exceeds fixed maximum message size", false},
    {"virus with a name",
     [](IncomingPipelineTest& t) {
       Antivirus(t);
       g_stages.virusName = "Eicar-Test";
     },
     false, 4, "554 5.7.1 Message cannot be accepted, virus found 'Eicar-Test'", false},
    // The blank before the missing name is trimmed.
    {"virus without a name", Antivirus, false, 4, "554 5.7.1 Message cannot be accepted, virus found", false},
    {"virus discarded by setting 14",
     [](IncomingPipelineTest& t) {
       Antivirus(t);
       // With 3 the same virus that gave code 4 above leads to a silent discard: the sender sees
       // success and the file is gone.
       SetConfigFromText(14, "3");
     },
     true, 0, "", false},
    {"virus found, antivirus off",
     [](IncomingPipelineTest&) {
       SetConfigFromText(61, "0");
       g_stages.virusFound = true;
     },
     true, 0, "", true},
    // A stop expands the plug-in's reply (%%sender%% is the envelope sender).
    {"static filter refuses with a reply",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       g_stages.staticVerdict = 1;
       g_stages.staticReply = "550 not from %%sender%%";
     },
     false, 5, "550 not from <ann@other.test>", false},
    {"static filter refuses without a reply",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       // Verdict 9 refuses just as 1 does, and with no text from the plug-in the standard reply of
       // code 5 is used.
       g_stages.staticVerdict = 9;
     },
     false, 5, "554 5.7.1 Message cannot be accepted, rules rejection", false},
    {"static filter verdict 4 passes",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       g_stages.staticVerdict = 4;
       // The text is there to show that a passing verdict drops it: the expected reply is empty.
       g_stages.staticReply = "550 ignored";
     },
     true, 0, "", true},
    {"static filter negative verdict passes",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       g_stages.staticVerdict = -1;
     },
     true, 0, "", true},
    {"static filter verdict 2 discards",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       g_stages.staticVerdict = 2;
     },
     true, 0, "", false},
    {"static filters not loaded",
     [](IncomingPipelineTest&) { g_stages.staticVerdict = 1; }, true, 0, "", true},
    {"content filter rejects with a text",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentReject = true;
       g_stages.contentReply = "for %%sender%%";
     },
     false, 3, "554 5.7.1 Message cannot be accepted, content filter rejection for <ann@other.test>", false},
    {"content filter rejects without a text",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentReject = true;
     },
     false, 3, "554 5.7.1 Message cannot be accepted, content filter rejection", false},
    {"content filter rejects with a custom reply",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentReject = true;
       // With the flag set the filter's text replaces the whole reply, its code included. The next
       // row shows the limit of that: a custom reply with no text falls back to the standard one.
       g_stages.contentCustom = true;
       g_stages.contentReply = "550 5.7.1 go away";
     },
     false, 3, "550 5.7.1 go away", false},
    {"content filter custom flag with an empty text",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentReject = true;
       g_stages.contentCustom = true;
     },
     false, 3, "554 5.7.1 Message cannot be accepted, content filter rejection", false},
    // An accepted message with a custom reply answers with it.
    {"content filter custom reply on an accepted message",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentCustom = true;
       g_stages.contentReply = "250 2.0.0 filed";
     },
     true, 0, "250 2.0.0 filed", true},
    {"content filters off",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "0");
       g_stages.contentReject = true;
     },
     true, 0, "", true},
    // The rule's title is cleared on a refusal.
    {"rules refuse",
     [](IncomingPipelineTest&) {
       g_stages.rulesPass = false;
       g_stages.rulesTitle = "Block list rule";
     },
     false, 6, "554 5.7.1 Message cannot be accepted, rules rejection", false},
    {"rules discard", [](IncomingPipelineTest&) { g_stages.rulesDiscard = true; }, true, 0, "", false},
    {"antispam finalization refuses",
     [](IncomingPipelineTest&) {
       SetConfigFromText(253, "1");
       g_stages.finishOk = false;
     },
     false, 7, "554 5.7.1 Message cannot be accepted, spam rejection", false},
    {"antispam off: no finalization",
     [](IncomingPipelineTest&) {
       SetConfigFromText(253, "0");
       // Would refuse with code 7 if it were asked. The message being delivered proves that the
       // finalization is skipped while setting 253 is 0.
       g_stages.finishOk = false;
     },
     true, 0, "", true},
};

TEST_F(IncomingPipelineTest, StageOutcomesCodesAndReplies) {
  for (const TOutcomeCase& k : kOutcomes) {
    SCOPED_TRACE(k.name);
    // Each row gets a fresh installation and context, so settings of one row do not leak into the
    // next. The first pass merely takes down what the framework has just set up.
    TearDown();
    SetUp();
    k.arrange(*this);
    EXPECT_EQ(Run(), k.accepted);
    EXPECT_EQ(int(result_.code), int(k.code));
    EXPECT_EQ(result_.reply, k.reply);
    EXPECT_EQ(delivered_, k.delivered ? std::vector<std::string>{"joe@example.test"} : std::vector<std::string>{});
    EXPECT_FALSE(MessageThere()) << "every outcome leaves no message file behind";
    // The queue worker's call always asks for a report of a refusal.
    EXPECT_EQ(reports_.size(), k.accepted ? 0u : 1u);
    // An accepted run ends in state 4, also when the message was discarded, and a refused one in
    // state 0.
    EXPECT_EQ(int(c_.Get(L::kState)), k.accepted ? 4 : 0);
  }
}

TEST_F(IncomingPipelineTest, RejectReplyOfEveryCode) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. Codes
  // 2 to 7 belong to stages and answer 554, a permanent refusal; the others, 0 and 1 included,
  // answer the temporary 451.
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const std::string reply = IncomingRejectReply(uint8_t(code), "", false, "");
    if (code < 2 || code > 7) EXPECT_EQ(reply, "451 4.3.5 Requested action aborted: local error processing");
    else EXPECT_EQ(reply.substr(0, 4), "554 ");
  }
  // A stage's reply over 255 characters is cut, on every path.
  const std::string longReply = "550 " + std::string(300, 'x');
  // The input has 304 characters, 4 for the code with its blank and 300 of filler, so the cut
  // takes off 49. The next check shows that blanks around a custom reply are trimmed.
  EXPECT_EQ(IncomingRejectReply(kPipelineRules, longReply, false, "").size(), 255u);
  EXPECT_EQ(IncomingRejectReply(kPipelineContentFilter, "  padded  ", true, ""), "padded");
}

TEST_F(IncomingPipelineTest, ResultReplyIsCutTo255) {
  Set(119, "1");
  g_stages.contentCustom = true;
  // 404 characters on a message that is accepted: the result must hold the first 255, the code and
  // 251 of the filler. This covers the accepting path, which the check of the reject reply does
  // not reach.
  g_stages.contentReply = "250 " + std::string(400, 'y');
  EXPECT_TRUE(Run());
  EXPECT_EQ(result_.reply, g_stages.contentReply.substr(0, 255));
}

// ---- The queue log ---------------------------------------------------------

struct TQueueLogCase {
  const char* name;
  const char* setting484;
  void (*arrange)(IncomingPipelineTest& t);
  bool fromQueue;
  std::vector<std::string> lines;
};

// Switches on antivirus, antispam and content filters and makes the plug-ins count as loaded. The
// doubles still answer as passing, so a row that wants a refusal sets it afterwards.
void AllStagesOn(IncomingPipelineTest&) {
  for (int id : {61, 253, 119}) SetConfigFromText(id, "1");
  g_stages.pluginsLoaded = true;
}

// The number in brackets is the result code as two digits. The antispam lines carry none, so a
// refusal there is visible only in the Failure line. Stages that are off or not loaded write
// neither a begin nor an end line.
const TQueueLogCase kQueueLogCases[] = {
    {"off", "0", AllStagesOn, true, {}},
    {"every stage",
     "1",
     AllStagesOn,
     true,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [00]", "Antivirus begin", "Antivirus end [00]",
      "Antispam begin", "Antispam end", "Static filters begin", "Static filters end [00]", "Content filters begin",
      "Content filters end [00]", "Rules begin", "Rules end [00]", "Antispam finalization begin",
      "Antispam finalization end", "Delivery", "Done"}},
    {"antivirus late",
     "1",
     [](IncomingPipelineTest& t) {
       AllStagesOn(t);
       // Moves the scan behind the rules but still ahead of the antispam finalization. The next
       // two lines switch off static and content filters, so their pairs of lines must be absent
       // too.
       SetConfigFromText(187, "1");
       g_stages.pluginsLoaded = false;
       SetConfigFromText(119, "0");
     },
     true,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [00]", "Antispam begin", "Antispam end", "Rules begin",
      "Rules end [00]", "Antivirus begin", "Antivirus end [00]", "Antispam finalization begin",
      "Antispam finalization end", "Delivery", "Done"}},
    {"a virus stops the rest",
     "1",
     [](IncomingPipelineTest& t) {
       AllStagesOn(t);
       g_stages.virusFound = true;
     },
     true,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [00]", "Antivirus begin", "Antivirus end [04]",
      "Failure [04]", "Done"}},
    {"spam refusal",
     "1",
     [](IncomingPipelineTest&) {
       // Only the antispam is switched on here, yet the antivirus and content filter lines are
       // expected: those two stages run in the fixture's installation without being set. The
       // static filter lines are absent because no plug-ins are loaded.
       SetConfigFromText(253, "1");
       g_stages.finishOk = false;
     },
     true,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [00]", "Antivirus begin", "Antivirus end [00]",
      "Antispam begin", "Antispam end", "Content filters begin", "Content filters end [00]", "Rules begin",
      "Rules end [00]", "Antispam finalization begin", "Antispam finalization end", "Failure [07]", "Done"}},
    {"queue-first",
     "1",
     [](IncomingPipelineTest& t) {
       AllStagesOn(t);
       // With fromQueue false this setting takes the short way: one MDA line stands in for all the
       // stages after the size check and for the delivery.
       SetConfigFromText(457, "1");
     },
     false,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [00]", "MDA", "Done"}},
    {"queue-first, too large",
     "1",
     [](IncomingPipelineTest&) {
       SetConfigFromText(457, "1");
       SetConfigFromText(86, "1");
       // One byte, so the 69 byte message fails with code 2. The MDA line is still written before
       // the failure, although nothing is spooled for such a message.
       SetConfigFromText(87, "1");
     },
     false,
     {"Message ABC12345 192.0.2.7 in.eml", "Size filters end [02]", "MDA", "Failure [02]", "Done"}},
};

TEST_F(IncomingPipelineTest, QueueLogLinesBySetting484) {
  for (const TQueueLogCase& k : kQueueLogCases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Set(484, k.setting484);
    k.arrange(*this);
    Run(k.fromQueue);
    // Compares the whole list, so a line too many, a missing one or a changed order all fail.
    EXPECT_EQ(queueLog_, k.lines);
  }
}

// ---- The size stage ----------------------------------------------------------

struct TSizeCase {
  const char* name;
  const char* serverOn;     // 86
  const char* serverLimit;  // 87, bytes
  int32_t size;             // the context's message size
  const char* replaces;     // 195
  const char* domainLimits;  // 160
  bool senderLocal;
  uint8_t accountType;
  // The limits of account and domain are in KB while the size and the server limit are in bytes.
  // For the usual size of 5000, a limit of 4 is 4096 bytes and refuses, and 5 is 5120 bytes and
  // accepts.
  int32_t accountKB;
  int32_t domainKB;  // example.test's record
  bool accepted;
};

// Normally every limit that applies must be kept, so a generous sender limit cannot lift a strict
// server limit. With 195 on, a sender limit takes the server limit's place: 10 KB lets 5000 bytes
// through despite a server limit of 100. A limit of 0 means none, and then the server's stays in
// force.
const TSizeCase kSizeCases[] = {
    {"no limits", "0", "10", 5000, "0", "0", false, 0, 0, 0, true},
    {"server limit 0 is none", "1", "0", 5000, "0", "0", false, 0, 0, 0, true},
    {"server limit below the size", "1", "4999", 5000, "0", "0", false, 0, 0, 0, false},
    {"server limit equal to the size", "1", "5000", 5000, "0", "0", false, 0, 0, 0, true},
    {"server limit off", "0", "4999", 5000, "0", "0", false, 0, 0, 0, true},
    // Compared unsigned: -1 is the largest limit, a size of -1 the largest size.
    {"server limit -1 is 4 GB", "1", "-1", 5000, "0", "0", false, 0, 0, 0, true},
    {"a size of -1 is 4 GB", "1", "100", -1, "0", "0", false, 0, 0, 0, false},
    {"sender's own limit below", "0", "0", 5000, "0", "0", true, 0, 4, 0, false},
    {"sender's own limit above", "0", "0", 5000, "0", "0", true, 0, 5, 0, true},
    {"sender's domain not local", "0", "0", 5000, "0", "0", false, 0, 4, 0, true},
    {"sender's record not a user", "0", "0", 5000, "0", "0", true, 1, 4, 0, true},
    {"195: sender's limit replaces the server's", "1", "100", 5000, "1", "0", true, 0, 10, 0, true},
    {"195: sender's limit refuses alone", "0", "0", 5000, "1", "0", true, 0, 4, 0, false},
    {"195: without a sender limit the server's stays", "1", "100", 5000, "1", "0", true, 0, 0, 0, false},
    {"no 195: the sender's limit cannot accept", "1", "100", 5000, "0", "0", true, 0, 10, 0, false},
    // A never-loaded record (all zeros) is a user without a limit: with 160
    // the sender's domain limit applies.
    {"160: the domain's limit", "0", "0", 5000, "0", "1", true, 0, 0, 4, false},
    {"160: the domain's limit above", "0", "0", 5000, "0", "1", true, 0, 0, 5, true},
    {"160 and 195: the domain's limit replaces", "1", "100", 5000, "1", "1", true, 0, 0, 10, true},
    {"no 160: the domain's limit is not asked", "0", "0", 5000, "0", "0", true, 0, 0, 4, true},
};

TEST_F(IncomingPipelineTest, SizeStage) {
  for (const TSizeCase& k : kSizeCases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Set(86, k.serverOn);
    Set(87, k.serverLimit);
    Set(195, k.replaces);
    Set(160, k.domainLimits);
    TDomainSettings domain;
    // The limit goes into the record of example.test, and the sender is moved to that domain
    // below, since the domain limit asked for is the sender's and not the recipient's.
    TDomainSettings::kMaxMessageSize.Set(domain.bytes, k.domainKB);
    PutRecord("example.test", domain);
    // Without this the settings cached for the previous row's example.test could answer, with that
    // row's limit.
    ClearDomainCacheForTest();
    c_.Set(L::kSender, "<ann@example.test>");
    c_.Set(L::kMessageSize, k.size);
    c_.Set(L::kSenderDomainLocal, k.senderLocal);
    TUserSettings account;
    TUserSettings::kType.Set(account.bytes, k.accountType);
    TUserSettings::User::kMaxMessageSize.Set(account.bytes, k.accountKB);
    c_.SetSenderAccount(account.bytes);
    EXPECT_EQ(Run(), k.accepted);
    // The code is checked too, so a refusal by some other stage cannot pass for one by size.
    EXPECT_EQ(int(result_.code), k.accepted ? 0 : 2);
  }
}

// ---- Deletion lines ----------------------------------------------------------

struct TDeletionCase {
  const char* name;
  void (*arrange)(IncomingPipelineTest& t);
  const char* line;
};

// A row gives the line up to its end. Where a text follows the colon, it is the reply or title
// that the discarding stage left behind, with %%sender%% already expanded for the content filter.
const TDeletionCase kDeletionCases[] = {
    {"virus", [](IncomingPipelineTest& t) {
       Antivirus(t);
       SetConfigFromText(14, "3");
     },
     "Message deleted by AntiVirus:"},
    {"static filter keeps its reply",
     [](IncomingPipelineTest&) {
       g_stages.pluginsLoaded = true;
       g_stages.staticVerdict = 2;
       g_stages.staticReply = "plug-in says no";
     },
     "Message deleted by StaticFilter: plug-in says no"},
    {"content filter",
     [](IncomingPipelineTest&) {
       SetConfigFromText(119, "1");
       g_stages.contentDiscard = true;
       g_stages.contentReply = "rule %%sender%%";
     },
     "Message deleted by ContentFilter: rule <ann@other.test>"},
    {"rules: the title is cleared",
     [](IncomingPipelineTest&) {
       g_stages.rulesDiscard = true;
       g_stages.rulesTitle = "Rule 9";
     },
     "Message deleted by Rules:"},
    {"discarded before the run",
     [](IncomingPipelineTest& t) { t.c_.Set(L::kDiscard, true); }, "Message deleted by Rules:"},
    // A title of rules that passed stays for a later stage's line.
    {"antispam after rules that passed",
     [](IncomingPipelineTest&) {
       SetConfigFromText(253, "1");
       g_stages.rulesTitle = "Rule 5";
       g_stages.finishDiscard = true;
     },
     "Message deleted by AntiSpam: Rule 5"},
    {"antispam held",
     [](IncomingPipelineTest&) {
       SetConfigFromText(253, "1");
       g_stages.finishDiscard = true;
       // Held alone would not discard. Together with the discard it changes the name in the line
       // from AntiSpam to Quarantine.
       g_stages.finishHeld = true;
     },
     "Message deleted by Quarantine:"},
    {"two stages",
     [](IncomingPipelineTest& t) {
       Antivirus(t);
       SetConfigFromText(14, "3");
       g_stages.pluginsLoaded = true;
       // The antivirus has already marked the message, and the static filters still run and add
       // their own mark. The line names StaticFilter first although the scan ran before it, so the
       // order of the names is not the order of the stages.
       g_stages.staticVerdict = 2;
     },
     "Message deleted by StaticFilter,AntiVirus:"},
    {"spam action 4",
     [](IncomingPipelineTest& t) {
       t.c_.Set(L::kDiscard, true);
       // This action replaces the whole line, so neither a stage name nor a colon follows.
       t.c_.Set(L::kSpamAction, kSpamActionHeld);
     },
     "Message quarantined"},
};

TEST_F(IncomingPipelineTest, DeletionLines) {
  for (const TDeletionCase& k : kDeletionCases) {
    SCOPED_TRACE(k.name);
    TearDown();
    // Removed between TearDown and SetUp, so a line written by an earlier row cannot satisfy the
    // search of this one.
    fs::remove_all(dir.Lx("logs"));
    SetUp();
    k.arrange(*this);
    EXPECT_TRUE(Run(true, false, true));
    EXPECT_EQ(int(result_.code), 0);
    EXPECT_TRUE(delivered_.empty());
    EXPECT_FALSE(MessageThere());
    EXPECT_TRUE(c_.recipients.empty()) << "resetAfter resets a discarded message's context";
    const std::string logs = Logs();
    // The line end is part of the search. A title left standing, as in "Message deleted by Rules:
    // Rule 9", would therefore not match the row that expects it cleared.
    const std::string line = std::string(k.line) + "\r\n";
    EXPECT_NE(logs.find(line), std::string::npos) << logs;
    EXPECT_NE(logs.find("192.0.2.7"), std::string::npos) << "the peer is the line's source";
  }
}

// A delivery that failed is logged. For the queue's worker the recipient
// goes back into the incoming queue (an entry of its own, its failed try
// counted, delivery only) and the run counts as delivered; for a message
// still at its source (a collected one) that reached nobody the run
// answers a local error and leaves the message whole, so the caller keeps
// it.
TEST_F(IncomingPipelineTest, LocalDeliveryErrorIsLogged) {
  for (const bool fromQueue : {false, true}) {
    SCOPED_TRACE(fromQueue);
    TearDown();
    fs::remove_all(dir.Lx("logs"));
    // The queue is emptied as well, because the entries are counted below and those of another
    // pass would add to them.
    fs::remove_all(deliverytest::LinuxForm(testsupport::IncomingQueueText()));
    SetUp();
    Set(458, "-1");
    deliverAnswer_ = false;
    EXPECT_EQ(Run(fromQueue), fromQueue);
    EXPECT_EQ(int(result_.code), fromQueue ? 0 : 1);
    EXPECT_EQ(result_.reply, fromQueue ? "" : "451 4.3.5 Requested action aborted: local error processing");
    EXPECT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(MessageThere(), !fromQueue);
    EXPECT_NE(Logs().find("SMTP Server Local delivery error, check your settings, disk space and directory "
                          "permissions"),
              std::string::npos);
    std::vector<std::string> entries;
    // With an error code the iterator does not throw when the folder is missing but is at its end
    // at once. The collected message's pass may have no queue folder, and no entries is what it
    // expects.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(deliverytest::LinuxForm(testsupport::IncomingQueueText()), ec))
      entries.push_back(e.path().string());
    // An entry is a pair: a .dat file with the envelope and a file with the unchanged message.
    ASSERT_EQ(entries.size(), fromQueue ? 2u : 0u);
    for (const std::string& e : entries) {
      if (e.substr(e.size() - 4) != ".dat") {
        EXPECT_EQ(testsupport::ReadWholeFile(e), kMessage);
        continue;
      }
      TSMTPConnection queued;
      ReadWriteIncomingEnvelope(queued, e, true);
      EXPECT_EQ(queued.recipients, "<joe@example.test>;");
      // 0x81 is a count of 1 in the low bits plus the mark 0x80. The mark makes the next try a
      // delivery only, without going through the filters again.
      EXPECT_EQ(int(queued.Get(L::kQueueTries)), 0x81) << "one try failed, the stages ran";
    }
  }
}

// ---- Rejection: report, deletion, reset ----------------------------------------

TEST_F(IncomingPipelineTest, FailureReportWhenFromQueueOrAsked) {
  // A report is due when either of the first two flags is set, so only the row with both false has
  // none. The third flag has no part in it and only decides whether the context is emptied.
  struct {
    bool fromQueue, sendReport, resetAfter;
    size_t reports;
  } const cases[] = {
      {false, false, false, 0}, {true, false, false, 1}, {false, true, true, 1}, {true, true, true, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.fromQueue) + std::to_string(k.sendReport) + std::to_string(k.resetAfter));
    TearDown();
    SetUp();
    g_stages.rulesPass = false;
    EXPECT_FALSE(Run(k.fromQueue, k.sendReport, k.resetAfter));
    ASSERT_EQ(reports_.size(), k.reports);
    if (k.reports) {
      // The report sees the reply and the message, which is deleted after it.
      EXPECT_EQ(reports_[0], "554 5.7.1 Message cannot be accepted, rules rejection");
      // The state is already back at 0 when the report is written, while the file is still there.
      // The deletion must stay behind the report, which needs the message.
      EXPECT_EQ(int(reportState_), 0);
      EXPECT_TRUE(reportFileThere_);
    }
    EXPECT_FALSE(MessageThere());
    EXPECT_EQ(c_.recipients.empty(), k.resetAfter);
  }
}

// A refused message whose due report cannot be written (the temporary
// folder cannot be used) is not removed: the run keeps it whole, for the
// queue to try again later; with no report due it goes as always.
TEST_F(IncomingPipelineTest, RefusalWhoseReportCannotBeWrittenStays) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due);
    TearDown();
    SetUp();
    // Takes away the fixture's double, so the pipeline's own report code runs and can really fail.
    SetPipelineFailureReportForTest(nullptr);
    dir.Put("blocked", "a file where the temporary folder should be");
    // The path names a folder, but a plain file of that name is in the way, so nothing can be
    // created beneath it. That makes the failure certain without relying on access rights.
    Set(22, dir.Sys("blocked\\"));
    // With 1 no report is due, so the unusable folder does not matter and the message is removed
    // as usual. With 0 the same refusal, still code 6, keeps the file and sets keptWhole.
    Set(409, due ? "0" : "1");
    g_stages.rulesPass = false;
    EXPECT_FALSE(Run());
    EXPECT_EQ(int(result_.code), 6);
    EXPECT_EQ(c_.keptWhole, due);
    EXPECT_EQ(MessageThere(), due);
  }
}

// ---- Queue-first -----------------------------------------------------------------

TEST_F(IncomingPipelineTest, QueueFirstRunsOnlyTheSizeStage) {
  for (int id : {457, 61, 253, 119}) Set(id, "1");
  g_stages.pluginsLoaded = true;
  // This and the next line would make the scan and the rules refuse. A run that still follows the
  // spool's answer, with no calls recorded, shows that neither was asked.
  g_stages.virusFound = true;
  g_stages.rulesPass = false;
  for (bool reset : {false, true}) {
    spools_.clear();
    // Couples the spool's answer to the reset flag, so two passes cover both values of each: the
    // run must return the answer unchanged, and the flag must reach the spool.
    spoolAnswer_ = reset;
    EXPECT_EQ(Run(false, false, reset), reset) << "the spool's answer";
    EXPECT_EQ(spools_, std::vector<std::string>{std::string(reset ? "reset" : "keep") + " move 4"});
    EXPECT_TRUE(g_stages.calls.empty());
    EXPECT_TRUE(delivered_.empty());
    Prepare(c_);
  }
  // The worker's own run goes through every stage.
  EXPECT_FALSE(Run(true));
  EXPECT_EQ(int(result_.code), 4);
  EXPECT_EQ(spools_.size(), 1u) << "no spool from the worker's run";
}

TEST_F(IncomingPipelineTest, QueueFirstRefusesTooLargeWithoutSpooling) {
  Set(457, "1");
  Set(86, "1");
  Set(87, "10");
  // The report is asked for explicitly, because a message that does not come from the queue gets
  // none by default.
  EXPECT_FALSE(Run(false, true));
  EXPECT_TRUE(spools_.empty());
  EXPECT_EQ(reports_, std::vector<std::string>{"554 5.3.4 Message size exceeds fixed maximum message size"});
  EXPECT_FALSE(MessageThere());
}

// ---- Stage order, bypass lists and the work record -------------------------------

TEST_F(IncomingPipelineTest, AntivirusEarlyOrLate) {
  // Setting 187 moves the scan from the first place to just after the rules. In the last row the
  // rules refuse, so the late scan and the finalization are never reached. The work record is
  // released right after the content filters in all three rows, before the rules run.
  struct {
    const char* late;
    bool rulesPass;
    std::vector<std::string> calls;
  } const cases[] = {
      {"0", true, {"scan", "spam", "static", "content", "release", "rules", "finish"}},
      {"1", true, {"spam", "static", "content", "release", "rules", "scan", "finish"}},
      {"1", false, {"spam", "static", "content", "release", "rules"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.late) + (k.rulesPass ? " pass" : " refuse"));
    TearDown();
    SetUp();
    for (int id : {61, 253, 119}) Set(id, "1");
    Set(187, k.late);
    g_stages.pluginsLoaded = true;
    g_stages.rulesPass = k.rulesPass;
    Run();
    EXPECT_EQ(g_stages.calls, k.calls);
  }
}

TEST_F(IncomingPipelineTest, BypassListsSkipTheirStage) {
  struct {
    const char* file;
    const char* stage;
  } const cases[] = {{"virusbypass.dat", "scan"}, {"staticbypass.dat", "static"}, {"cfbypass.dat", "content"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    // The first address is not the sender's, so the stage must still run: a list that exists but
    // does not match skips nothing. The second is the envelope sender and must keep exactly this
    // stage from being called.
    for (const char* item : {"nobody@nowhere.test", "ann@other.test"}) {
      TearDown();
      SetUp();
      for (int id : {61, 119}) Set(id, "1");
      g_stages.pluginsLoaded = true;
      dir.Put(std::string("config/") + k.file, std::string(item) + "\r\n");
      EXPECT_TRUE(Run());
      const bool called = std::count(g_stages.calls.begin(), g_stages.calls.end(), k.stage) == 1;
      EXPECT_EQ(called, std::string(item) != "ann@other.test") << item;
    }
  }
}

TEST_F(IncomingPipelineTest, WorkRecordReachesContentFiltersAndIsReleasedOnce) {
  // The record must be released once whether the content filters pass, reject or are switched off.
  // The last two rows have no record, once because the check made none and once because antispam
  // is off, and then nothing may be released.
  struct {
    const char* contentOn;
    bool contentReject;
    bool makeRecord;
    bool antispamOn;
  } const cases[] = {
      {"1", false, true, true}, {"1", true, true, true}, {"0", false, true, true}, {"1", false, false, true},
      {"1", false, true, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.contentOn) + std::to_string(k.contentReject) + std::to_string(k.makeRecord) +
                 std::to_string(k.antispamOn));
    TearDown();
    SetUp();
    Set(119, k.contentOn);
    Set(253, k.antispamOn ? "1" : "0");
    g_stages.contentReject = k.contentReject;
    g_stages.makeRecord = k.makeRecord;
    Run();
    const bool made = k.makeRecord && k.antispamOn;
    // With the content filters off their double never runs, so contentSawRecord would be null even
    // though a record was made.
    if (std::string(k.contentOn) == "1") {
      EXPECT_EQ(g_stages.contentSawRecord, made ? kRecord : nullptr);
    }
    EXPECT_EQ(g_stages.released, made ? std::vector<TContentFilterRecord*>{kRecord}
                                      : std::vector<TContentFilterRecord*>{});
  }
}

TEST_F(IncomingPipelineTest, StaticVerdict3MarksSpam) {
  g_stages.pluginsLoaded = true;
  g_stages.staticVerdict = 3;
  // A reason that is there before the run shows that the static filter adds its bit to the others:
  // both must be set at delivery.
  c_.Set(L::kReasonBits, uint16_t(kReasonBayes));
  bool spam = false;
  uint16_t reasons = 0;
  // The fields are read at the moment of delivery, which is what the recipient's routing gets to
  // see, and not after the run.
  routing_probe_ = [&](TSMTPConnection& c) {
    spam = c.Get(L::kSpam);
    reasons = c.Get(L::kReasonBits);
  };
  EXPECT_TRUE(Run());
  EXPECT_EQ(delivered_.size(), 1u);
  EXPECT_TRUE(spam);
  EXPECT_EQ(reasons, kReasonBayes | kReasonStaticFilter);
}

// ---- Antispam finalization: outgoing policy and tarpit ---------------------------

TEST_F(IncomingPipelineTest, OutgoingPolicyOnlyForSpamWithOutgoingRules) {
  dir.Put("spam.dat", "OutgoingRules=1\r\n");
  // The policy is asked only if the message is spam and the outgoing rules are loaded. In the last
  // two rows it would refuse, but one of the conditions is missing, so the message is accepted. A
  // refusal by the policy uses code 7, like one by the finalization itself.
  struct {
    bool spam;
    bool rulesSet;
    bool policyOk;
    bool accepted;
    bool asked;
  } const cases[] = {{true, true, false, false, true},
                     {true, true, true, true, true},
                     {false, true, false, true, false},
                     {true, false, false, true, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.spam) + std::to_string(k.rulesSet) + std::to_string(k.policyOk));
    TearDown();
    SetUp();
    if (k.rulesSet) NeighbourHooks().LoadSaveSpamSettings(dir.Sys("spam.dat"), false);
    Set(253, "1");
    g_stages.finishMarksSpam = k.spam;
    g_stages.policyOk = k.policyOk;
    EXPECT_EQ(Run(), k.accepted);
    EXPECT_EQ(int(result_.code), k.accepted ? 0 : 7);
    EXPECT_EQ(std::count(g_stages.calls.begin(), g_stages.calls.end(), "policy"), k.asked ? 1 : 0);
  }
}

TEST_F(IncomingPipelineTest, TarpitOfSpamAtTheScore) {
  // The score setting is a lower bound that counts itself: 500 against 500 makes an entry, 499
  // does not. A setting of 0 switches the tarpit off instead of catching all spam. A refusal by
  // the finalization does not prevent the entry, but a trusted session does.
  struct {
    const char* name;
    const char* on;      // 448
    const char* score;   // 449
    int32_t spamScore;
    bool spam, finishOk, trusted;
    bool entry;
  } const cases[] = {
      {"at the score", "1", "500", 500, true, true, false, true},
      {"refused as well", "1", "500", 900, true, false, false, true},
      {"below the score", "1", "500", 499, true, true, false, false},
      {"not spam", "1", "500", 900, false, true, false, false},
      {"tarpit off", "0", "500", 900, true, true, false, false},
      {"score setting 0", "1", "0", 900, true, true, false, false},
      {"trusted session", "1", "500", 900, true, true, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    Set(253, "1");
    Set(448, k.on);
    Set(449, k.score);
    g_stages.finishMarksSpam = k.spam;
    g_stages.finishScore = k.spamScore;
    g_stages.finishOk = k.finishOk;
    c_.Set(L::kTrusted, k.trusted);
    Run();
    // The entry carries the peer address, the source letter S and 0 minutes. Comparing the whole
    // list also catches a second entry for the same message.
    EXPECT_EQ(g_stages.tarpit, k.entry ? std::vector<std::string>{"192.0.2.7 S 0"} : std::vector<std::string>{});
  }
}

// ---- Tags and header conversion ---------------------------------------------------

TEST_F(IncomingPipelineTest, HeaderConvertOnlyWhenSwitchedOn) {
  dir.Put("config/headerconvert.dat", "other.test=new.test\r\n");
  for (bool on : {false, true}) {
    TearDown();
    SetUp();
    SetIncomingHeaderConvert(on);
    std::string sender;
    // Taken at delivery, which shows that the conversion is done before the message reaches its
    // recipient.
    routing_probe_ = [&](TSMTPConnection& c) { sender = c.Get(L::kSender); };
    EXPECT_TRUE(Run());
    EXPECT_EQ(sender, on ? "<ann@new.test>" : "<ann@other.test>");
  }
}

}  // namespace incoming_pipeline_test
