// The content-filter stage in-process: the walk over the server-wide list
// (last match decides the reply, STOP, inactive filters), the fixed order
// of the actions (recording doubles for the calls into delivery), the
// context changes, header edit lines, RESPOND's recipient and subject, the
// delivery flags, files appended to and attachments extracted (paths that
// leave their folder refused), and the list replaced while stages run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/MessageTextValues.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/content/ContentFilterStage.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace content_filter_stage_test {

using L = TSMTPConnectionLayout;
using Strings = std::vector<std::string>;

// The recording doubles append here and the tests compare it with the expected calls in order. It
// is global because RecordDelivery is static and its doubles have no fixture object to write to.
// Nothing guards it against threads, and a test that checks several rows has to clear it between
// them.
Strings g_calls;

// The condition names no header and no text, so expression alone decides: the tests rely on 3 to
// match whatever the message holds and on 1 not to match.
TContentFilterCondition Always(bool value) {
  TContentFilterCondition c;
  c.expression = value ? 3 : 1;
  return c;
}

// A filter with no action of its own yet. continueFilters is set so that a list of several filters
// is walked to its end; a test of STOP has to clear it again. The title matters as well, since it
// becomes the reply when the filter accepts or rejects.
TContentFilterItem Filter(const std::string& title, bool matches = true) {
  TContentFilterItem f;
  f.active = true;
  f.title = title;
  f.conditions.push_back(Always(matches));
  f.actions.continueFilters = true;
  return f;
}

// Gives each test a zeroed connection record, a message file and recording doubles in place of
// delivery. The hooks, the config folder, the logs setting and the filter list belong to the whole
// process, so SetUp replaces what it needs and TearDown puts it back or empties it; otherwise one
// test would change the next.
class ContentFilterStage : public ::testing::Test {
protected:
  void SetUp() override {
    // RecordDelivery at the end of SetUp assigns only the hooks it names. The reset takes care of
    // the others, such as ExpandContextVariables, which some tests replace.
    ResetNeighbourHooks();
    g_calls.clear();
    // Has to be read before the next line overwrites it, as TearDown restores this value. Relative
    // paths in filters resolve below the config folder, so pointing it into the temporary
    // directory keeps their files there too.
    savedConfig_ = GetConfigDir();
    SetConfigDir(dir.Sys("config") + "\\");
    std::filesystem::create_directories(dir.Lx("config"));
    // The skip lines go to a logs folder of the test's own.
    std::filesystem::create_directories(dir.Lx("logs"));
    savedLogs_ = ServerSettings().Get(kSettingsLogsDir);
    ServerSettings().Set(kSettingsLogsDir, dir.Sys("logs") + "\\");
    image.assign(kSMTPConnectionSize, 0);
    dir.Put("m.eml",
            "From: =?utf-8?Q?Ann_M=C3=BCller?= <ann@remote.example>\r\n"
            "Reply-To: back@remote.example\r\n"
            "Subject: Cheap watches\r\n"
            "\r\n"
            "Body\r\n");
    Set(L::kMessageFile, testsupport::MessageFile(dir.Lx("m.eml")));
    Set(L::kSender, "<ann@remote.example>");
    Set(L::kPeerAddress, "192.0.2.9");
    RecordDelivery();
  }
  void TearDown() override {
    SetServerContentFilters({});
    // Flushed while the logs setting still points into the test's folder, so that pending lines
    // are written there and not to the restored one.
    FlushServiceLogs();
    ServerSettings().Set(kSettingsLogsDir, savedLogs_);
    SetConfigDir(savedConfig_);
    ResetNeighbourHooks();
  }

  // Every call into delivery is recorded by name (and its main argument).
  static void RecordDelivery() {
    TNeighbourHooks& h = NeighbourHooks();
    h.CallFilterURL = [](uint8_t*, const std::string& url, bool) {
      g_calls.push_back("execute " + url);
      return false;
    };
    h.FixContextLineEnds = [](uint8_t*) {
      g_calls.push_back("fix");
      return true;
    };
    // FORWARD and the copy action both arrive at this one hook; only the direct flag tells them
    // apart, so it picks the word that is recorded.
    h.DeliverContextCopy = [](uint8_t*, const std::string& to, bool direct) -> THandOn {
      g_calls.push_back(std::string(direct ? "forward " : "copy ") + to);
      return true;
    };
    // The three values at the end of the record are isFile, imMode and nullSender, written without
    // a gap: "020" is a text body in mode 2 with an ordinary sender, "100" a body read from a
    // file.
    h.SendContextSystemMessage = [](uint8_t*, const std::string& from, const std::string& to,
                                    const std::string& subject, const std::string& body, bool isFile,
                                    uint8_t imMode, bool nullSender) {
      g_calls.push_back("send " + from + "|" + to + "|" + subject + "|" + body + "|" + std::to_string(isFile) +
                        std::to_string(imMode) + std::to_string(nullSender));
    };
    h.EditContextHeaderField = [](uint8_t*, int op, const std::string& name, const std::string& value,
                                  bool deleteOld) {
      g_calls.push_back("header " + std::to_string(op) + " [" + name + "][" + value + "] " +
                        std::to_string(deleteOld));
      return true;
    };
    h.AddContextHeaderFooter = [](uint8_t*, const std::string& head, const std::string& foot) {
      g_calls.push_back("texts " + head + "|" + foot);
      return true;
    };
    // The folder lies below the temporary directory, so the record leaves it out and the expected
    // list can stay a fixed text. The empty result means there is nothing to unpack afterwards,
    // even when the filter asks for it.
    h.ExtractContextAttachments = [](uint8_t*, const std::string& folder, bool overwrite) {
      g_calls.push_back("extract " + std::to_string(overwrite));
      (void)folder;
      return Strings();
    };
    h.StripContextAttachments = [](uint8_t*) { g_calls.push_back("strip"); };
    h.AddTarpitEntry = [](const std::string& address, char source, int32_t minutes) {
      g_calls.push_back("tarpit " + address + " " + source + std::to_string(minutes));
      return true;
    };
    h.SetContextRecipientsFlags = [](uint8_t*, int32_t flags) { g_calls.push_back("flags " + std::to_string(flags)); };
    h.SetContextRecipientsFolder = [](uint8_t*, const std::string& f) { g_calls.push_back("move " + f); };
    h.CopyToContextRecipientsFolder = [](uint8_t*, const std::string& f) { g_calls.push_back("copyto " + f); };
  }

  // Fields are written into the raw record bytes. The span is built anew on each call, so it stays
  // valid after a test assigns image again.
  template <typename F, typename V>
  void Set(const F& field, const V& value) {
    field.Set(platform::RecordSpan(image.data(), image.size()), value);
  }
  template <typename F>
  auto Get(const F& field) {
    return field.Get(platform::RecordView(image.data(), image.size()));
  }

  // Runs the stage without a filter record from the caller; the last test of the file passes one.
  bool Apply(std::string& reply, bool& custom) { return ApplyContentFilters(image.data(), reply, custom, nullptr); }

  testsupport::TempDir dir;
  std::vector<uint8_t> image;
  // Everything the service logs wrote so far.
  std::string LoggedText() {
    // Lines may still be waiting in the log writer, so they are flushed before the files are read.
    // Directory order is not fixed, so callers should search the text for a line and not rely on
    // where it stands.
    FlushServiceLogs();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.Lx("logs")))
      all += testsupport::ReadWholeFile(e.path().string());
    return all;
  }

  std::string savedConfig_, savedLogs_;
};

// ---- The walk ----

TEST_F(ContentFilterStage, TheLastMatchingFilterDecidesAndStopEndsTheWalk) {
  struct TCase {
    const char* what;
    TContentFilters filters;
    bool rejected;
    std::string reply;
    bool custom;
  };
  // The blanks around the title, and those around smtpMessage below, must be gone from the reply:
  // " Refused " is expected as "Refused".
  TContentFilterItem reject = Filter(" Refused ");
  reject.actions.reject = true;
  TContentFilterItem accept = Filter("Let in");
  accept.actions.accept = true;
  TContentFilterItem custom = Filter("Title");
  custom.actions.reject = true;
  custom.actions.smtpResponse = true;
  custom.actions.smtpMessage = "  550 5.7.1 Go away  ";
  // Same verdict as reject but without going on. In the row "stop" the accept filter after it
  // would otherwise win and turn the result into "Let in", not rejected.
  TContentFilterItem stop = reject;
  stop.actions.continueFilters = false;
  TContentFilterItem inactive = accept;
  inactive.active = false;
  const TContentFilterItem noMatch = Filter("Never", false);
  // The row "custom then title" shows that the custom flag belongs to the deciding filter and not
  // to the walk: the first filter sets it, and the later rejection by title has to clear it again.
  const TCase cases[] = {
      {"empty list", {}, false, "", false},
      {"reject then accept", {reject, accept}, false, "Let in", false},
      {"accept then reject", {accept, reject}, true, "Refused", false},
      {"custom reply", {custom}, true, "550 5.7.1 Go away", true},
      {"custom then title", {custom, reject}, true, "Refused", false},
      {"stop", {stop, accept}, true, "Refused", false},
      {"inactive skipped", {reject, inactive}, true, "Refused", false},
      {"no match keeps reply", {reject, noMatch}, true, "Refused", false},
  };
  for (const TCase& c : cases) {
    SetServerContentFilters(c.filters);
    // Both results start with wrong values, so the row with the empty list passes only if the
    // stage writes them even when no filter matches.
    std::string reply = "stale";
    bool isCustom = true;
    EXPECT_EQ(Apply(reply, isCustom), c.rejected) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
    EXPECT_EQ(isCustom, c.custom) << c.what;
  }
}

// Switches on nearly every delivery action in one filter and compares the whole call list, so a
// change of order fails even when each call is still made. The order carries meaning: the forward
// leaves before the header edits, the copy after them, and attachments are extracted before they
// are stripped.
TEST_F(ContentFilterStage, ActionsRunInTheirFixedOrder) {
  TContentFilterItem f = Filter("All");
  TContentFilterActions& a = f.actions;
  a.execute = true;
  a.externalFilterType = 3;
  a.executeTarget = "http://127.0.0.1/x";
  a.fixRFC822 = true;
  a.forwardTo = "fwd@x.test";
  a.sendMessage = true;
  a.sendFrom = "s@x.test";
  a.sendTo = "t@x.test";
  a.sendSubject = "S";
  a.sendText = "body";
  // Comes back as the middle digit of "020" in the expected send line, which is the imMode
  // argument.
  a.sendKind = 2;
  a.respond = true;
  a.respondFrom = "r@x.test";
  a.respondText = "reply.txt";
  // Makes respondText the name of a file: the expected answer carries "reply.txt" with isFile set,
  // hence "100".
  a.respondType = true;
  a.header = true;
  a.headerEditText = "0X-A: 1";
  a.headerFooter = true;
  a.footerFile = "foot.txt";
  a.extract = true;
  a.extractTo = "out";
  a.extractPackage = 2;
  a.stripAll = true;
  a.tarpitSender = true;
  a.encrypt = true;
  a.move = true;
  a.moveToFolder = "Inbox\\Sub";
  a.copy = true;
  a.copyToFolder = "Saved";
  a.copyMessage = true;
  a.copyTo = "arch@x.test";
  // Its forward is expected after the last call of the first filter. Each filter runs all its
  // actions when the walk reaches it; they are not collected and sorted by kind over the whole
  // list.
  TContentFilterItem second = Filter("Second");
  second.actions.forwardTo = "later@x.test";
  SetServerContentFilters({f, second});
  std::string reply;
  bool custom = false;
  EXPECT_FALSE(Apply(reply, custom));
  const Strings expected = {
      "execute http://127.0.0.1/x",
      "fix",
      "forward fwd@x.test",
      "send s@x.test|t@x.test|S|body|020",
      // The sender and subject the answer takes from the message go as values.
      "send r@x.test|" + MarkMessageText("ann@remote.example") + "|" + MarkMessageText("Re: Cheap watches") +
          "|reply.txt|100",
      "header 1 [X-A: ][1] 1",
      "texts |foot.txt",
      "extract 1",
      "strip",
      "tarpit 192.0.2.9 C0",
      "flags 1",
      "move Inbox\\Sub",
      "copyto Saved",
      "copy arch@x.test",
      "forward later@x.test",
  };
  EXPECT_EQ(g_calls, expected);
}

TEST_F(ContentFilterStage, ContextChangesOfTheVerdictActions) {
  struct TCase {
    const char* what;
    bool deleteMessage, accept;
    int32_t markSpam, score;
    bool discard, spam, genuine;
    uint16_t action, reasons;
    int32_t finalScore;
  };
  const TCase cases[] = {
      {"delete", true, false, 0, 0, true, false, false, 0, 0, 0},
      {"mark spam", false, false, 1, 0, false, true, false, 1, 0x20, 0},
      {"quarantine", false, false, 2, 0, false, true, false, 2, 0x20, 0},
      {"accept clears spam", false, true, 2, 0, false, false, true, 0, 0x20, 0},
      {"score", false, false, 0, 250, false, false, false, 0, 0x20, 250},
      {"negative score", false, false, 0, -75, false, false, false, 0, 0x20, 25},
  };
  for (const TCase& c : cases) {
    // Verdicts stay in the record, so each row starts from zeroes; without this the spam flag of
    // one row would show up in the next. It also wipes what SetUp stored, so the message file has
    // to be set again.
    image.assign(kSMTPConnectionSize, 0);
    Set(L::kMessageFile, testsupport::MessageFile(dir.Lx("m.eml")));
    // A start other than zero shows that a filter's score is added and does not replace the old
    // one: 100 with 250 gives 350, 100 with -75 gives 25. Rows without a score must leave the 100
    // as it is.
    Set(L::kSpamScore, 100);
    TContentFilterItem f = Filter("V");
    f.actions.deleteMessage = c.deleteMessage;
    f.actions.accept = c.accept;
    // The verdict becomes the spam action as it stands, 1 or 2. In the row that also accepts,
    // accept wins: the spam flag and the action end at 0 and the message counts as genuine, while
    // the reason bit 0x20 is still set.
    f.actions.spamVerdict = c.markSpam;
    f.actions.score = c.score;
    SetServerContentFilters({f});
    std::string reply;
    bool custom = false;
    Apply(reply, custom);
    EXPECT_EQ(Get(L::kDiscard), c.discard) << c.what;
    // With a score the spam flag is the spam action's decision.
    if (c.score == 0) {
      EXPECT_EQ(Get(L::kSpam), c.spam) << c.what;
    }
    EXPECT_EQ(Get(L::kGenuine), c.genuine) << c.what;
    EXPECT_EQ(Get(L::kReasonBits), c.reasons) << c.what;
    if (c.score == 0) {
      EXPECT_EQ(Get(L::kSpamAction), c.action) << c.what;
      EXPECT_EQ(Get(L::kSpamScore), 100) << c.what;
    } else {
      // The score moved by the filter's hundredths; the action decided anew
      // (below any threshold: none).
      EXPECT_EQ(Get(L::kSpamScore), 100 + c.score) << c.what;
      EXPECT_EQ(Get(L::kSpamAction) & 0x80, 0) << c.what;
    }
  }
}

TEST_F(ContentFilterStage, DeliveryFlagsCombineTheirBits) {
  struct TCase {
    bool encrypt;
    int32_t priority, flags;
    const char* expected;  // empty: no flags call
  };
  // The expected numbers are sums of separate bit groups. Encrypt adds 1; a priority p adds 2 +
  // 4p, so 3 gives 14; message flags f add 32 + 64f, so 5 gives 352. All three together with p = 1
  // and f = 1 make 1 + 6 + 96 = 103. Zero and negative values count as not set, and then no call
  // is made at all.
  const TCase cases[] = {
      {false, 0, 0, ""},
      {true, 0, 0, "flags 1"},
      {false, 3, 0, "flags 14"},
      {false, 0, 5, "flags 352"},
      {true, 1, 1, "flags 103"},
      {false, -1, -2, ""},
  };
  for (const TCase& c : cases) {
    g_calls.clear();
    TContentFilterActions a;
    a.encrypt = c.encrypt;
    a.priority = c.priority;
    a.messageFlags = c.flags;
    ApplyFilterDeliveryFlags(image.data(), a);
    EXPECT_EQ(g_calls, std::string(c.expected).empty() ? Strings() : Strings{c.expected});
  }
}

// ---- RESPOND ----

TEST_F(ContentFilterStage, RespondRecipientAndSubject) {
  // The recipient is the envelope sender, or for "<>" the Reply-To, then the From, and empty when
  // none is there. The subject is decoded and gets "Re: " unless it already begins with "Re:" in
  // any case: "RE:loud" stays as it is, while "real answer" has no colon after its "re" and is
  // prefixed.
  struct TCase {
    const char* sender;
    const char* headers;
    const char* recipient;
    const char* subject;
  };
  const TCase cases[] = {
      {"<a@x.test>", "Subject: Hello\r\n", "a@x.test", "Re: Hello"},
      {"<>", "Reply-To: back@x.test\r\nFrom: f@x.test\r\nSubject: Re: Hello\r\n", "back@x.test", "Re: Hello"},
      {"<>", "From: =?utf-8?Q?J=C3=B6rg?= <j@x.test>\r\nSubject: RE:loud\r\n", "j@x.test", "RE:loud"},
      {"<>", "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n", "", "Re: Gr\xc3\xbc\xc3\x9f" "e"},
      {"<>", "Subject: real answer\r\n", "", "Re: real answer"},
  };
  for (const TCase& c : cases) {
    dir.Put("r.eml", std::string(c.headers) + "\r\nbody\r\n");
    Set(L::kMessageFile, testsupport::MessageFile(dir.Lx("r.eml")));
    Set(L::kSender, c.sender);
    EXPECT_EQ(RespondRecipient(image.data()), c.recipient) << c.headers;
    EXPECT_EQ(RespondSubject(image.data(), ""), c.subject) << c.headers;
    // A subject set in the filter is used unchanged, without a "Re: " and whatever the message
    // says.
    EXPECT_EQ(RespondSubject(image.data(), "Fixed"), "Fixed");
  }
}

// RESPOND answers the one address parsed from the field it picks; a field
// that holds a list, a group, a line break or a zero byte gets no answer at
// all (and a log line), not an answer to each address in it.
TEST_F(ContentFilterStage, RespondAnswersOneAddressOrNone) {
  struct TCase {
    const char* sender;
    std::string headers;
    const char* to;  // "" when no answer may go out
  };
  // Encoded words are decoded before the check: =3B turns into ";" and =0D=0A into a line break,
  // and both rule the field out just like plain ones. A comma inside a display name, quoted or
  // encoded, does not make a list. A sender that is no single address is not passed over for the
  // From either.
  const TCase cases[] = {
      {"<>", "Reply-To: a@x.test;b@y.test\r\n", ""},
      {"<>", "Reply-To: =?utf-8?Q?a@x.test=3Bb@y.test?=\r\n", ""},
      {"<>", "From: Sam <a@x.test;b@y.test>\r\n", ""},
      {"<>", "From: a@x.test, b@y.test\r\n", ""},
      {"<>", "From: group: a@x.test, b@y.test;\r\n", ""},
      {"<>", "From: <a@x.test> <b@y.test>\r\n", ""},
      {"<>", "From: =?utf-8?Q?a@x.test=0D=0A[Everyone]=0D=0Av@x.test?=\r\n", ""},
      {"<>", "From: =?utf-8?Q?a@x.test=00b@y.test?=\r\n", ""},
      // A Reply-To that holds no single address is not passed over for From.
      {"<>", "Reply-To: a@x.test;b@y.test\r\nFrom: f@x.test\r\n", ""},
      {"<a;b@x.test>", "From: f@x.test\r\n", ""},
      {"<>", "", ""},
      // One address each.
      {"<ann@remote.example>", "Reply-To: a@x.test;b@y.test\r\n", "ann@remote.example"},
      {"<>", "Reply-To: \"Sam, Jr.\" <a@x.test>\r\nFrom: f@x.test\r\n", "a@x.test"},
      {"<>", "From: =?utf-8?Q?M=C3=BCller,_Hans?= <h@x.test>\r\n", "h@x.test"},
      {"<>", "From: f@x.test (Fred)\r\n", "f@x.test"},
  };
  TContentFilterItem f = Filter("Answer");
  f.actions.respond = true;
  f.actions.respondFrom = "robot@local.test";
  // A fixed subject keeps the subject of the message out of the recorded call, so the recipient is
  // the only part of it that comes from the message.
  f.actions.respondSubject = "Got it";
  f.actions.respondText = "Thanks.";
  SetServerContentFilters({f});
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " " + c.headers);
    dir.Put("r.eml", c.headers + "Subject: Hi\r\n\r\nbody\r\n");
    Set(L::kMessageFile, testsupport::MessageFile(dir.Lx("r.eml")));
    Set(L::kSender, c.sender);
    g_calls.clear();
    std::string reply;
    bool custom = false;
    Apply(reply, custom);
    const Strings expected =
        *c.to ? Strings{"send robot@local.test|" + MarkMessageText(c.to) + "|Got it|Thanks.|000"} : Strings();
    EXPECT_EQ(g_calls, expected);
  }
  EXPECT_NE(LoggedText().find("RESPOND skipped, the Reply-To holds no single address: a@x.test;b@y.test"),
            std::string::npos);
  // The carriage return and the line feed each become "?", hence the two question marks on either
  // side of [Everyone]. Message data therefore cannot start a log line of its own.
  EXPECT_NE(LoggedText().find("the From holds no single address: a@x.test??[Everyone]??v@x.test"), std::string::npos);
}

// ---- Header edits ----

TEST_F(ContentFilterStage, HeaderEditLines) {
  // Answers only when the text is exactly %%sender%%. The X-Who line can come out right only if
  // its value is expanded by itself, after the name has been split off.
  NeighbourHooks().ExpandContextVariables = [](uint8_t*, const std::string& text) {
    return text == "%%sender%%" ? std::string("ann@remote.example") : text;
  };
  EditMessageHeaders(image.data(),
                     "0Subject: New one\n"
                     "  \r\n"
                     "0X-New:  spaced  \r\n"
                     "0X-Bare\n"
                     "0X-Who: %%sender%%\n"
                     "0X-Name: Gr\xc3\xbc\xc3\x9f" "e\n"
                     "1Reply-To\n"
                     "1X-Spam-*:\n"
                     "7X-Ignored: 1\n",
                     false);
  // The leading digit of a line picks the edit: 0 sets a field, 1 deletes it, and lines with 7 are
  // dropped. Setting arrives as op 0 for Subject and op 1 for other names; deleting as op 2, or op
  // 3 when the name holds a "*". Names arrive with ": " added where the line had no colon, values
  // are trimmed, and text outside ASCII is encoded.
  const Strings expected = {
      "header 0 [Subject: ][New one] 0",
      "header 1 [X-New: ][spaced] 1",
      "header 1 [X-Bare: ][] 1",
      "header 1 [X-Who: ][ann@remote.example] 1",
      "header 1 [X-Name: ][=?utf-8?Q?Gr=C3=BC=C3=9Fe?=] 1",
      "header 2 [Reply-To: ][] 1",
      "header 3 [X-Spam-*: ][] 1",
  };
  EXPECT_EQ(g_calls, expected);
  // While no copy was made the file is still the caller's: a failed first
  // edit must not let the next one delete it.
  g_calls.clear();
  NeighbourHooks().EditContextHeaderField = [](uint8_t*, int op, const std::string& name, const std::string&,
                                               bool deleteOld) {
    g_calls.push_back(std::to_string(op) + name + std::to_string(deleteOld));
    return name != "X-Fails: ";
  };
  EditMessageHeaders(image.data(), "1X-Fails\n1X-B\n1X-C", false);
  // deleteOld changes to 1 only after an edit that succeeded. X-Fails fails, so X-B still gets 0;
  // X-B succeeds, so X-C gets 1.
  EXPECT_EQ(g_calls, (Strings{"2X-Fails: 0", "2X-B: 0", "2X-C: 1"}));
  // The double above replaced the recording one. It is put back so that the two calls below would
  // be noticed if they reached the hook.
  RecordDelivery();
  g_calls.clear();
  EditMessageHeaders(image.data(), "9Nothing\n\n", true);
  EditMessageHeaders(nullptr, "0X-A: 1", true);
  EXPECT_TRUE(g_calls.empty());
}

// ---- Paths from message data ----

TEST_F(ContentFilterStage, PathsStayInTheFolderBeforeTheFirstVariable) {
  const std::string config = dir.Lx("config");
  // raw is the path as the filter holds it and expanded the same path with its variables filled
  // in. The part of raw before the first variable fixes the folder, so "\var\log\%%x%%.txt" may
  // only give files below \var\log. A ".." is resolved first: "sub\..\ok.txt" stays inside and
  // passes, "..\..\etc\passwd" does not.
  struct TCase {
    const char* raw;
    const char* expanded;
    std::string result;  // empty: refused
  };
  const TCase cases[] = {
      {"\\var\\log\\%%x%%.txt", "\\var\\log\\bob.txt", "/var/log/bob.txt"},
      {"\\var\\log\\%%x%%.txt", "\\var\\log\\..\\..\\etc\\passwd", ""},
      {"\\var\\log\\%%x%%.txt", "\\var\\log\\sub\\..\\ok.txt", "/var/log/ok.txt"},
      {"\\var\\log\\%%x%%", "\\var\\logx", ""},
      {"logs\\%%x%%.txt", "logs\\a.txt", config + "/logs/a.txt"},
      {"logs\\%%x%%.txt", "logs\\..\\a.txt", ""},
      {"%%x%%.txt", "a.txt", config + "/a.txt"},
      {"%%x%%.txt", "\\etc\\passwd", ""},
      {"%%x%%", "..\\..\\x", ""},
      {"\\data\\\"yyyy\"\\%%x%%", "\\data\\2026\\a", "/data/2026/a"},
      {"C:\\x\\%%a%%", "C:\\x\\a", ""},
      {"\\fixed\\name.txt", "\\fixed\\name.txt", "/fixed/name.txt"},
      {"\\out\\%%x%%", "\\out", "/out"},
  };
  // The comparison has to respect folder names as a whole: "\var\logx" begins with "\var\log" but
  // is refused, while "\out", the allowed folder itself, passes. With a variable at the very start
  // the config folder is the limit.
  for (const TCase& c : cases) EXPECT_EQ(ContainedFilterPath(c.raw, c.expanded), c.result) << c.raw << " " << c.expanded;
}

TEST_F(ContentFilterStage, AppendWritesLinesAndRefusesEscapes) {
  NeighbourHooks().ExpandContextVariables = [](uint8_t*, const std::string& text) {
    std::string s = text;
    for (auto [from, to] : {std::pair<std::string, std::string>{"%%user%%", "bob"},
                            {"%%evil%%", "..\\..\\..\\escaped"}, {"%%subject%%", "Hi there"}}) {
      // Replaces every occurrence and searches from the start each time. This ends only because no
      // replacement text contains its own variable; keep that in mind when adding one.
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, from.size(), to);
    }
    return s;
  };
  uint8_t* ctx = image.data();
  // SetUp makes config and a separate logs folder beside it, but not config/logs, so this first
  // call also has to create the missing folder.
  EXPECT_TRUE(AppendFilterTextToFile(ctx, "logs\\%%user%%.log", "one %%subject%%", false));
  EXPECT_TRUE(AppendFilterTextToFile(ctx, "logs\\%%user%%.log", "two", false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/logs/bob.log")), "one Hi there\r\ntwo\r\n");
  // The last argument set to true replaces the file: the two earlier lines are gone afterwards.
  EXPECT_TRUE(AppendFilterTextToFile(ctx, "logs\\%%user%%.log", "fresh", true));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/logs/bob.log")), "fresh\r\n");
  // A quoted date format in the name.
  EXPECT_TRUE(AppendFilterTextToFile(ctx, "day-\"yyyy\".log", "d", false));
  bool dated = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.Lx("config")))
    dated = dated || (e.path().filename().string().size() == 12 && e.path().filename().string().rfind("day-2", 0) == 0);
  EXPECT_TRUE(dated);
  // Message data that climbs out of the folder writes nothing anywhere.
  EXPECT_FALSE(AppendFilterTextToFile(ctx, "logs\\%%evil%%.log", "x", false));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("escaped.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("config/escaped.log")));
  EXPECT_NE(LoggedText().find("APPENDFILE outside its folder skipped: logs\\..\\..\\..\\escaped.log"),
            std::string::npos);
  EXPECT_FALSE(AppendFilterTextToFile(ctx, "", "x", false));
}

TEST_F(ContentFilterStage, ExtractUnpacksArchivesInsideTheFolderOnly) {
  // The extraction double writes a zip (with hostile entry names) and a text
  // file, as the part walk would.
  static std::string zipSource, badSource;
  // These are static so that the extraction double, which captures nothing, can reach them. They
  // are assigned here and not at the declaration, as a repeated run in the same process has a new
  // temporary directory.
  zipSource = dir.Lx("parts.zip");
  badSource = dir.Lx("bad.zip");
  std::string out;
  // Python's zipfile keeps the entry names as given, including "../../" and a leading slash, which
  // is what the second archive needs.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import zipfile,sys\n"
                                     "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                                     "z.writestr('inner.txt','inside')\n"
                                     "z.writestr('sub/deep.txt','deep')\n"
                                     "z.close()\n"
                                     "z=zipfile.ZipFile(sys.argv[2],'w')\n"
                                     "z.writestr('fine.txt','fine')\n"
                                     "z.writestr('../../escape.txt','bad')\n"
                                     "z.writestr('/abs.txt','bad')\n"
                                     "z.close()\n",
                                     zipSource, badSource},
                                    out),
            0)
      << out;
  static Strings folders;
  folders.clear();
  // Stands for the walk over the message parts. The names are appended straight to folder, so it
  // has to arrive with a trailing slash. The upper-case "Pack.ZIP" and the ending "zek" show that
  // more than a plain ".zip" is taken for an archive.
  NeighbourHooks().ExtractContextAttachments = [](uint8_t*, const std::string& folder, bool) {
    folders.push_back(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(zipSource, folder + "Pack.ZIP");
    std::filesystem::copy_file(badSource, folder + "bad.zek");
    std::ofstream(folder + "note.txt") << "n";
    return Strings{folder + "Pack.ZIP", folder + "bad.zek", folder + "note.txt"};
  };
  NeighbourHooks().ExpandContextVariables = [](uint8_t*, const std::string& text) {
    // The second variable turns the folder into "out\..\..", which climbs above the config folder
    // and must be refused.
    return text == "out\\%%x%%" ? std::string("out\\m1") : text == "out\\%%y%%" ? std::string("out\\..\\..") : text;
  };
  EXPECT_TRUE(ExtractAttachmentsToPackage(image.data(), "out\\%%x%%", true, false));
  const std::string target = dir.Lx("config/out/m1/");
  ASSERT_EQ(folders, Strings{target});
  EXPECT_EQ(testsupport::ReadWholeFile(target + "inner.txt"), "inside");
  EXPECT_EQ(testsupport::ReadWholeFile(target + "sub/deep.txt"), "deep");
  EXPECT_FALSE(std::filesystem::exists(target + "Pack.ZIP"));  // unpacked, then deleted
  EXPECT_TRUE(std::filesystem::exists(target + "note.txt"));
  // The hostile archive: its entries never leave the folder, and as it was
  // not unpacked whole it stays.
  EXPECT_EQ(testsupport::ReadWholeFile(target + "fine.txt"), "fine");
  EXPECT_TRUE(std::filesystem::exists(target + "bad.zek"));
  // This is where "../../escape.txt" would land when followed from config/out/m1. The checks after
  // it cover the folders around it and the absolute entry name.
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("config/escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("config/out/escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("escape.txt")));
  EXPECT_FALSE(std::filesystem::exists("/abs.txt"));
  // Without unpacking the archive stays; a folder outside is refused
  // before any part is written.
  std::filesystem::remove_all(target);
  // The folder had to be removed before this call, because copy_file in the double fails when its
  // target already exists.
  EXPECT_TRUE(ExtractAttachmentsToPackage(image.data(), "out\\%%x%%", false, true));
  EXPECT_TRUE(std::filesystem::exists(target + "Pack.ZIP"));
  EXPECT_FALSE(ExtractAttachmentsToPackage(image.data(), "out\\%%y%%", true, false));
  // Two calls reached the double, not three: the refused folder was turned away before the
  // extraction hook was called.
  EXPECT_EQ(folders.size(), 2u);
}

// ---- The list ----

TEST_F(ContentFilterStage, ListReplacedWhileStagesRun) {
  // These filters only accept or reject. They must not be given delivery actions, as the recording
  // doubles would then write to g_calls from three threads at once.
  TContentFilterItem reject = Filter("R");
  reject.actions.reject = true;
  TContentFilterItem accept = Filter("A");
  accept.actions.accept = true;
  std::atomic<bool> done{false};
  // The readers only count wrong results; the one check is made in the main thread after they have
  // been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // Each thread needs its own record, because the stage writes its verdict into it.
      std::vector<uint8_t> ctx(kSMTPConnectionSize, 0);
      while (!done) {
        std::string reply;
        bool custom = false;
        const bool rejected = ApplyContentFilters(ctx.data(), reply, custom, nullptr);
        // Each run sees one whole list: its reply matches its verdict.
        if (!(reply.empty() || (rejected && reply == "R") || (!rejected && reply == "A"))) ++bad;
      }
    });
  // Goes round an empty list, one that rejects and one where accept follows reject. The only valid
  // outcomes are therefore an empty reply, "R" with a rejection and "A" without one; "R" without a
  // rejection would mean that a run had mixed two lists.
  for (int i = 0; i < 300; ++i) SetServerContentFilters(i % 3 == 0 ? TContentFilters{} : i % 3 == 1 ? TContentFilters{reject} : TContentFilters{reject, accept});
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(ServerContentFilters()->size() == 1 || ServerContentFilters()->size() == 2 || ServerContentFilters()->empty());
}

TEST_F(ContentFilterStage, LoadsTheListFromAFileAndTheCallersRecordKeepsItsScan) {
  dir.Put("cf.xml",
          "<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>From file</TITLE><REJECT>1</REJECT>"
          "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></FILTER></CONTENTFILTER>");
  ASSERT_TRUE(LoadServerContentFilters(dir.Lx("cf.xml")));
  TContentFilterRecord record;
  // The record arrives as if an earlier stage had already scanned the message. The scanned flag
  // must survive the run, while the markers left in it must be cleared.
  record.scanned = true;
  record.markers = "left over";
  std::string reply;
  bool custom = false;
  EXPECT_TRUE(ApplyContentFilters(image.data(), reply, custom, &record));
  EXPECT_EQ(reply, "From file");
  EXPECT_TRUE(record.scanned);
  EXPECT_TRUE(record.markers.empty());
  EXPECT_FALSE(LoadServerContentFilters(dir.Lx("missing.xml")));
  // A failed load does not keep the previous list: the filter from cf.xml no longer rejects, and
  // the old reply text is emptied.
  EXPECT_FALSE(Apply(reply, custom));
  EXPECT_EQ(reply, "");
}

}  // namespace content_filter_stage_test
