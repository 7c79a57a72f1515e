// Notification accounts: the text reader, the notices (read back by
// Python's email package), the condition, the forward, and the
// instant-message and text-message senders against the fake service host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "delivery/DeliveryTestSupport.h"
#include "core/CommandUnit.h"
#include "core/AccountUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/NotificationAccounts.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/SystemMessageSender.h"
#include "foundation/FileUnit.h"
#include "platform/Clock.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace notification_accounts_test {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using N = TUserSettings::Notification;
using testsupport::ReadWholeFile;

// These settings live in the record given by Rec(), and each test that changes one calls
// InstallDomains() before it sends. The two switches work in opposite senses: kIMOff set to true
// stops instant messages, while kSMSOn has to be true for text messages to go out.
constexpr platform::BoolField kIMOff{206};                // 213
constexpr platform::ShortStringField kIMGateway{29455, 127};  // 487
constexpr platform::BoolField kSMSOn{30071};              // 510

// Lines of 9 letters: 11 bytes of text each with the line end.
std::string TextLines(int lines) {
  std::string text;
  // A shorter text is always the start of a longer one, so expected pieces can be cut out of it
  // with substr. Five lines make 55 bytes, and a limit of 22 falls exactly at the end of the
  // second line.
  for (int i = 0; i < lines; ++i) text += std::string(9, char('a' + i)) + "\r\n";
  return text;
}

// The recorders behind the condition hooks (plain function pointers).
struct THookCalls {
  // One entry for each hook call, in the order of the calls, with the arguments written out as
  // text.
  std::vector<std::string> calls;
  // What all three recorders return, so a test chooses the outcome of the condition before it
  // delivers.
  bool answer = false;
};
// Global because the recorders cannot capture a fixture. SetUp replaces it, so no calls or answer
// carry over from an earlier test.
THookCalls g_hooks;

// Fixture that hands a message and an in-memory account record straight to the handler and puts a
// recorder where the notices would be delivered. SetUp gives a working default (one part, 22 bytes
// of body, no condition), and each test changes just the settings it is about. Notices pile up in
// `notices` in the order they were sent, and Parsed() keeps that order.
class NotificationAccountsTest : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    g_hooks = THookCalls();
    // The recorder takes over the duty that comes with deleteAfter: whoever receives the message
    // removes its file. That is why a test can afterwards expect no temporary files to be left.
    SetDeliverMessageForTest([this](TSMTPConnection& m, const std::string& recipients, bool deleteAfter, bool) {
      // Positional initialisation, so the values must stay in the order of TNotice's fields. The
      // content starts empty and is filled from the file on the next line.
      TNotice n{recipients, m.Get(L::kSender), m.Get(L::kMessageId), "", deleteAfter, m.Get(L::kDepth)};
      // The text has to be read before the removal below, because the notice's file does not
      // outlive this call.
      TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), n.content);
      if (deleteAfter) fs::remove(deliverytest::LinuxForm(testsupport::PathText(m.Get(L::kMessageFile))));
      notices.push_back(n);
      return true;
    });
    TUserSettings::kType.Set(account.bytes, kAccountNotification);
    N::kTarget.Set(account.bytes, "pager@other.test");
    N::kMaxParts.Set(account.bytes, 1);
    // Two of the nine-letter lines with their line ends. The default message has three, so with
    // one part its last line is dropped.
    N::kBodyChars.Set(account.bytes, 22);
    N::kIncludeBody.Set(account.bytes, true);
    WriteMessage("Mary Major <mary@example.test>", "Hello", TextLines(3));
    c.Set(L::kSender, "<mary@example.test>");
    // A value other than zero, so that a notice showing depth 3 must have taken it from this
    // message.
    c.Set(L::kDepth, uint16_t(3));
    // The list is assigned directly, in the stored form of "<address>;" for each recipient, so the
    // count below has to be kept in step by hand.
    c.recipients = "<ann@example.test>;";
    c.Set(L::kRecipientCount, uint16_t(1));
  }
  void TearDown() override {
    // The doubles set by the tests capture local variables by reference, and those are gone once
    // the test body has returned. With nullptr the next test reaches the real senders again.
    SetSendIMNotificationForTest(nullptr);
    SetSendSMSNotificationForTest(nullptr);
    SetServicePipeTimeoutForTest(0);
    // Set by the derived fixture for the senders. It is cleared here so that later tests do not
    // look for services in a deleted folder.
    unsetenv("TOLVANE_RUNDIR");
    ResetNeighbourHooks();
    // The C library keeps the zone it last read from TZ, so it has to be told to read the variable
    // again.
    tzset();  // a test's zone is gone again
    InstallationTest::TearDown();
  }
  // Rewrites the one message file m.eml and points the context at it, so a test must call this
  // again after a delivery that deleted the file. An extraHeader has to bring its own CR LF,
  // because the line end written after it is the blank line that closes the header.
  void WriteMessage(const std::string& from, const std::string& subject, const std::string& body,
                    const std::string& extraHeader = "") {
    std::ofstream(dir.Lx("m.eml"), std::ios::binary | std::ios::trunc)
        << "From: " << from << "\r\nSubject: " << subject << "\r\nTo: <ann@example.test>\r\n"
        << extraHeader << "\r\n"
        << body;
    c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
  }

  // Field order matters here: the recorder in SetUp fills this struct by position.
  struct TNotice {
    std::string recipients, sender, messageId, content;
    bool deleteAfter = false;
    int depth = 0;
  };
  // Each notice read by Python's email package: a map of Subject, From, To,
  // Content-Type and the body (CR and LF written as \r and \n).
  std::vector<std::map<std::string, std::string>> Parsed() {
    // One file for each notice, in order, so entry i of the result belongs to notices[i].
    std::vector<std::string> paths;
    for (size_t i = 0; i < notices.size(); ++i) {
      paths.push_back(dir.Lx("notice" + std::to_string(i) + ".eml"));
      std::ofstream(paths.back(), std::ios::binary) << notices[i].content;
    }
    // The script prints one "key=value" line for each field and "--" after each message. Line
    // breaks within a value are escaped first, since the loop below splits the output at line
    // ends.
    const std::string out = deliverytest::RunPython(
        "import sys, email, email.policy\n"
        "esc = lambda s: s.replace('\\r', '\\\\r').replace('\\n', '\\\\n')\n"
        "for p in sys.argv[1:]:\n"
        "    m = email.message_from_binary_file(open(p, 'rb'), policy=email.policy.default)\n"
        "    for k in ('Subject', 'From', 'To', 'Content-Type'):\n"
        "        print(k + '=' + esc(str(m[k]) if m[k] is not None else '(none)'))\n"
        "    print('body=' + esc(m.get_content()))\n"
        "    print('--')\n",
        paths);
    // Starts with one empty map, and each "--" opens another, so there is always one map too many
    // at the end, which pop_back removes. With no notices the output is empty and so is the
    // result.
    std::vector<std::map<std::string, std::string>> result(1);
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      start = end + 1;
      if (line == "--") {
        result.emplace_back();
        continue;
      }
      // Splits at the first "=" and no later one, which keeps a value such as text/plain;
      // charset="utf-8" whole.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) result.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    result.pop_back();
    return result;
  }

  TSMTPConnection c;
  TUserSettings account;
  std::vector<TNotice> notices;
};

// ---- The text reader

TEST_F(NotificationAccountsTest, TheReaderHandsOutPiecesOfAtMostTheLimitUntilTheTextEnds) {
  // The limit counts bytes: "ab" and one two-byte character fill a limit of 4. With 55 bytes of
  // text, a limit of 22 gives pieces of 22, 22 and 11, and a limit of 15 gives 15, 15, 15 and 10.
  struct Case {
    const char* why;
    int64_t max;
    std::string text;
    std::vector<std::string> pieces;  // the last call answers false
  } cases[] = {
      {"whole lines fill each piece", 22, TextLines(5),
       {TextLines(2), TextLines(5).substr(22, 22), TextLines(5).substr(44)}},
      {"the carry holds what a line read beyond the limit", 15, TextLines(5),
       {TextLines(5).substr(0, 15), TextLines(5).substr(15, 15), TextLines(5).substr(30, 15),
        TextLines(5).substr(45)}},
      {"a limit above the text", 100, TextLines(5), {TextLines(5)}},
      // 0 means no limit: the whole text in one piece (not empty pieces).
      {"no limit", 0, TextLines(5), {TextLines(5)}},
      {"an empty text", 10, "", {""}},
      // "\xC3\xA9" is one character: a piece never ends inside it.
      {"no piece ends inside a character", 4, "ab\xC3\xA9\xC3\xA9\r\n",
       {"ab\xC3\xA9", "\xC3\xA9\r\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    WriteMessage("a@example.test", "s", k.text, "Content-Type: text/plain; charset=utf-8\r\n");
    // The reader carries the state from one call to the next, so one message needs the same reader
    // throughout and each case needs a new one.
    TNotificationTextReader reader;
    std::vector<std::string> pieces;
    bool more = true;
    // The bound of 10 calls turns a reader that never answers false into a failed comparison
    // instead of an endless loop.
    for (int i = 0; more && i < 10; ++i) {
      // The chunk is to be appended to what the string already holds. If the call replaced the
      // text instead, substr(2) would cut two characters off the piece and the comparison would
      // fail.
      std::string piece = "T:";
      more = NextNotificationChunk(dir.Sys("m.eml"), piece, k.max, reader);
      pieces.push_back(piece.substr(2));
    }
    EXPECT_EQ(pieces, k.pieces);
    // Nothing read ahead may be left over once the reader has said that the text has ended.
    EXPECT_TRUE(reader.carry.empty());
  }
}

// ---- The notices

TEST_F(NotificationAccountsTest, PartsAndTextLengthsGiveTheNoticesAndTheirTags) {
  // The subjects and bodies run in parallel, one pair for each expected notice. For example, 9
  // lines are 99 bytes; with 2 parts of 22 bytes, 44 bytes go out and the other 55 are dropped. A
  // setting of 0 parts acts like 1.
  struct Case {
    uint8_t parts;
    int32_t max;
    int lines;
    std::vector<std::string> subjects;
    std::vector<std::string> bodies;
  } cases[] = {
      // One part: no tag, the text past the limit is dropped.
      {1, 22, 6, {"Hello"}, {TextLines(2)}},
      {0, 22, 6, {"Hello"}, {TextLines(2)}},
      // Text that fits one piece: one notice, no tag.
      {3, 22, 1, {"Hello"}, {TextLines(1)}},
      // Two pieces: two notices, the tag after a blank.
      {3, 22, 3, {"Hello 1/2", "Hello 2/2"}, {TextLines(2), TextLines(3).substr(22)}},
      {3, 22, 6, {"Hello 1/3", "Hello 2/3", "Hello 3/3"},
       {TextLines(2), TextLines(4).substr(22), TextLines(6).substr(44)}},
      // More text than parts: the count stops at the parts.
      {2, 22, 9, {"Hello 1/2", "Hello 2/2"}, {TextLines(2), TextLines(4).substr(22)}},
      // No limit: the whole text in one notice (never an empty one).
      {3, 0, 6, {"Hello"}, {TextLines(6)}},
      {1, 0, 6, {"Hello"}, {TextLines(6)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.parts) + " parts, limit " + std::to_string(k.max) + ", " +
                 std::to_string(k.lines) + " lines");
    // Notices are kept across the cases for the single Python run below, so each case counts the
    // ones added since this point.
    const size_t first = notices.size();
    N::kMaxParts.Set(account.bytes, k.parts);
    N::kBodyChars.Set(account.bytes, k.max);
    WriteMessage("a@example.test", "Hello", TextLines(k.lines));
    EXPECT_TRUE(DeliverToNotificationAccount(c, account.bytes));
    EXPECT_EQ(notices.size() - first, k.subjects.size());
    EXPECT_TRUE(TempFiles().empty());
  }
  // Python reads every notice in one run.
  const auto parsed = Parsed();
  // Runs through the notices of all cases without a restart, relying on both loops taking the
  // cases in the same order.
  size_t i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.parts) + " parts, limit " + std::to_string(k.max) + ", " +
                 std::to_string(k.lines) + " lines");
    for (size_t j = 0; j < k.subjects.size(); ++j, ++i) {
      // Stops the test before at() or notices[i] is used with an index that has no notice.
      ASSERT_LT(i, parsed.size());
      EXPECT_EQ(parsed[i].at("Subject"), k.subjects[j]);
      // A notice adds one CR LF after its text. Python reads CR LF as LF, which the script prints
      // as a backslash and an "n", so the expected body is rewritten the same way. The replacement
      // is also two characters long, so stepping by 2 lands just behind it.
      std::string body = k.bodies[j] + "\r\n";
      for (std::string::size_type at = 0; (at = body.find("\r\n", at)) != std::string::npos; at += 2)
        body.replace(at, 2, "\\n");
      EXPECT_EQ(parsed[i].at("body"), body);
      EXPECT_EQ(notices[i].recipients, "pager@other.test");
      EXPECT_TRUE(notices[i].deleteAfter);
      EXPECT_EQ(notices[i].depth, 3);
    }
  }
  // Catches notices beyond the expected ones, which the loop above would not look at.
  EXPECT_EQ(i, parsed.size());
}

TEST_F(NotificationAccountsTest, TheIncludedPartsTemplatesAndTextFileMakeTheText) {
  // The clock counts in microseconds, hence the factor. Clock and zone are both fixed because the
  // notice shows the date as local time.
  platform::FakeClock clock(int64_t(1767225600) * 1000000);  // 2026-01-01 00:00:00 UTC
  platform::ScopedClock scoped(clock);
  testsupport::ScopedEnv zone("TZ", "UTC");
  tzset();
  N::kIncludeTo.Set(account.bytes, true);
  N::kIncludeFrom.Set(account.bytes, true);
  N::kIncludeSubject.Set(account.bytes, true);
  N::kIncludeDate.Set(account.bytes, true);
  // The limit covers the text of the message alone: one line of 11 bytes is left of the body,
  // while the sender, recipient, subject and date are added on top of it.
  N::kBodyChars.Set(account.bytes, 11);
  WriteMessage("Mary <mary@example.test>", "=?utf-8?q?Gr=C3=BC=C3=9Fe?=", TextLines(3));
  // The setting holds just the file name, which is looked up in the config folder. The file's bare
  // LF line ends still come out as line breaks in the notice.
  std::ofstream(dir.Lx("config/notice.txt"), std::ios::binary) << "First line\nSecond line\n";
  N::kContentFile.Set(account.bytes, "notice.txt");
  N::kBodyPrefix.Set(account.bytes, "For %%to_email%%");
  N::kSubject.Set(account.bytes, "About %%subject%%");
  N::kFrom.Set(account.bytes, "Notifier <notify@example.test>");
  static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
  ASSERT_EQ(notices.size(), 1u);
  const auto parsed = Parsed();
  ASSERT_EQ(parsed.size(), 1u);
  // The order of the text: the prefix with its variable filled in, the content file, a blank line,
  // then the included fields in the order F, T, S, D, and the body last.
  EXPECT_EQ(parsed[0].at("body"), "For ann@example.test\\nFirst line\\nSecond line\\n\\n" +
                                      std::string("F: <mary@example.test> T: <ann@example.test> S: Gr\xC3\xBC\xC3\x9F"
                                                  "e D: 2026-01-01 00:00:00 aaaaaaaaa\\n\\n"));
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  EXPECT_EQ(parsed[0].at("Subject"), "About Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(parsed[0].at("From"), "Notifier <notify@example.test>");
  // The notice's To is where the message went, not the target.
  EXPECT_EQ(parsed[0].at("To"), "ann@example.test");
  EXPECT_EQ(parsed[0].at("Content-Type"), "text/plain; charset=\"utf-8\"");
}

TEST_F(NotificationAccountsTest, TheSubjectFormPutsTheTextWithItsTagIntoTheSubjectLine) {
  // The 44 bytes of body make two pieces of two lines each. The "S: Hi" in front does not count
  // towards the 22 and is repeated in both notices.
  N::kShortForm.Set(account.bytes, true);
  N::kIncludeSubject.Set(account.bytes, true);
  N::kMaxParts.Set(account.bytes, 2);
  N::kBodyChars.Set(account.bytes, 22);
  WriteMessage("a@example.test", "Hi", TextLines(4));
  static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
  ASSERT_EQ(notices.size(), 2u);
  const auto parsed = Parsed();
  ASSERT_EQ(parsed.size(), 2u);
  // Line breaks turned into blanks, the tag straight in front, trimmed.
  EXPECT_EQ(parsed[0].at("Subject"), "1/2S: Hi aaaaaaaaa bbbbbbbbb");
  EXPECT_EQ(parsed[1].at("Subject"), "2/2S: Hi ccccccccc ddddddddd");
  for (const TNotice& n : notices) {
    // The two extra characters keep the line end of the last header field, so the names are read
    // from complete lines.
    const std::string header = n.content.substr(0, n.content.find("\r\n\r\n") + 2);
    const auto names = deliverytest::FieldNames(header);
    // In this form the text takes the place of the normal subject. A second Subject line next to
    // it would make the header ambiguous.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Subject"), 1) << header;
  }
}

TEST_F(NotificationAccountsTest, TheEnvelopeSenderFollowsItsModeAndEachNoticeIsLogged) {
  N::kFrom.Set(account.bytes, "Robot <robot@example.test>");
  // Mode 0 gives the null sender, mode 1 the sender of the original message, and the other modes
  // tried here (2 and the undefined 7) the address from the account's From setting.
  struct Case {
    uint8_t mode;
    const char* sender;
  } cases[] = {{0, "<>"}, {1, "<mary@example.test>"}, {2, "Robot <robot@example.test>"}, {7, "Robot <robot@example.test>"}};
  for (const Case& k : cases) {
    notices.clear();
    N::kSenderMode.Set(account.bytes, k.mode);
    static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].sender, k.sender) << int(k.mode);
    EXPECT_EQ(notices[0].messageId.size(), 8u) << "a new message id";
  }
  // Writes out what the log still holds in memory, so that the files read below are complete.
  FlushServiceLogs();
  std::string logs;
  std::error_code ec;
  // With the error code, a missing log folder gives an empty loop instead of an exception, and the
  // count below then fails with a readable message.
  for (const auto& e : fs::recursive_directory_iterator(dir.Lx("logs"), ec))
    if (e.is_regular_file()) logs += ReadWholeFile(e.path().string());
  size_t lines = 0;
  for (size_t at = 0; (at = logs.find("Notification sent to pager@other.test", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 4u) << logs;
}

TEST_F(NotificationAccountsTest, InstantMessageNoticesGoToTheIMSenderWhichDeletesThem) {
  N::kInstantMessage.Set(account.bytes, true);
  std::vector<std::string> ims;
  // Stands in for the sender and keeps its side of the contract: when told to, it removes the
  // notice's file itself.
  SetSendIMNotificationForTest([&](TSMTPConnection& m, const std::string& target, const std::string& from, bool del) {
    std::string content;
    TryLoadFileToString(testsupport::PathText(m.Get(L::kMessageFile)), content);
    ims.push_back(target + "|" + from + "|" + std::to_string(del) + "|" + content.substr(content.find("\r\n\r\n")));
    if (del) fs::remove(deliverytest::LinuxForm(testsupport::PathText(m.Get(L::kMessageFile))));
  });
  static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
  EXPECT_TRUE(notices.empty());
  // The second field is empty because the account has no From setting. The body is cut to its
  // first two lines, and the CR LF after them is the one each notice ends with.
  EXPECT_EQ(ims, std::vector<std::string>{"pager@other.test||1|\r\n\r\n" + TextLines(2) + "\r\n"});
}

// ---- The condition and the forward

bool RecordBody(uint8_t*, uint8_t kind, uint8_t comparison, const std::string& text, uint8_t modifiers) {
  g_hooks.calls.push_back("body " + std::to_string(kind) + " " + std::to_string(comparison) + " " + text + " " +
                          std::to_string(modifiers));
  return g_hooks.answer;
}
// This hook takes the modifiers before the texts, unlike the body hook. The recorded line keeps
// the order of the body hook and puts the header value in brackets at the end.
bool RecordHeader(uint8_t*, uint8_t kind, uint8_t comparison, uint8_t modifiers, const std::string& value,
                  const std::string& text) {
  g_hooks.calls.push_back("header " + std::to_string(kind) + " " + std::to_string(comparison) + " " + text + " " +
                          std::to_string(modifiers) + " [" + value + "]");
  return g_hooks.answer;
}
bool RecordFile(uint8_t* context, const std::string& file) {
  TSMTPConnection probe;
  // The hook gets the context as raw bytes, so they are copied into a connection of its own to
  // read fields by layout. The copy holds no more than those bytes; the recipients, kept outside
  // them, stay empty.
  std::copy(context, context + kSMTPConnectionSize, probe.bytes.begin());
  g_hooks.calls.push_back("file " + file + " " + testsupport::PathText(probe.Get(L::kMessageFile)));
  return g_hooks.answer;
}

TEST_F(NotificationAccountsTest, TheConditionModeAndTheMustMatchFlagDecide) {
  NeighbourHooks().EvaluateBodyCondition = RecordBody;
  NeighbourHooks().EvaluateHeaderCondition = RecordHeader;
  NeighbourHooks().EvaluateFirstContentFilter = RecordFile;
  std::ofstream(dir.Lx("config/cond.xml"), std::ios::binary) << "<CONTENTFILTER/>";
  // Builds the stored form of a condition: one byte each for kind, comparison and text length,
  // then the text. For kind 6 and "word" that is 6, 1, 4 and the four letters. The length byte
  // limits the text to 255 characters.
  auto condition = [&](uint8_t kind, uint8_t comparison, const std::string& text) {
    std::string raw = {char(kind), char(comparison), char(text.size())};
    raw += text;
    N::kCondition.Set(account.bytes, platform::RecordView(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  };
  // Mode 0 notifies without asking a hook, and modes 1 and 3 send nothing, also without asking. In
  // mode 2 a notice goes out exactly when the hook's answer equals mustMatch, so an answer of
  // false with mustMatch false sends one.
  struct Case {
    uint8_t mode;
    const char* file;
    uint8_t kind;
    bool mustMatch, answer;
    size_t sent;
    const char* call;  // the hook asked, or ""
  } cases[] = {
      {0, "", 6, false, false, 1, ""},
      {1, "", 6, true, true, 0, ""},
      {3, "", 6, true, true, 0, ""},
      // A missing file: the account's own condition; kinds by where they look.
      {2, "missing.xml", 6, true, true, 1, "body 6 1 word 0"},
      {2, "", 21, true, false, 0, "body 21 1 word 0"},
      {2, "", 8, false, false, 1, "body 8 1 word 0"},
      {2, "", 13, false, true, 0, "body 13 1 word 0"},
      {2, "", 14, true, true, 1, "body 14 1 word 0"},
      {2, "", 17, true, true, 1, "body 17 1 word 0"},
      {2, "", 18, true, true, 1, "body 18 1 word 0"},
      {2, "", 0, true, true, 1, "header 0 1 word 0 []"},
      {2, "", 7, false, false, 1, "header 7 1 word 0 []"},
      // An existing file: its first filter decides.
      {2, "cond.xml", 6, true, true, 1, "file "},
      {2, "cond.xml", 6, false, true, 0, "file "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " " + k.file + " kind " + std::to_string(k.kind));
    notices.clear();
    g_hooks.calls.clear();
    g_hooks.answer = k.answer;
    N::kConditionMode.Set(account.bytes, k.mode);
    N::kFilterFile.Set(account.bytes, k.file);
    N::kNotifyWhenTrue.Set(account.bytes, k.mustMatch);
    condition(k.kind, 1, "word");
    // The handler reports success even when the condition holds the notice back; the number of
    // notices is what tells the cases apart.
    EXPECT_TRUE(DeliverToNotificationAccount(c, account.bytes));
    EXPECT_EQ(notices.size(), k.sent);
    if (std::string(k.call).empty()) {
      EXPECT_TRUE(g_hooks.calls.empty());
    } else {
      ASSERT_EQ(g_hooks.calls.size(), 1u);
      // "file " is just a marker in the table, because the full paths depend on the test's
      // temporary folder and are put together here.
      if (std::string(k.call) == "file ")
        EXPECT_EQ(g_hooks.calls[0], "file " + dir.Sys("config/cond.xml") + " " + dir.Sys("m.eml"));
      else
        EXPECT_EQ(g_hooks.calls[0], k.call);
    }
  }
}

TEST_F(NotificationAccountsTest, TheForwardListGetsTheMessageUnlessItCameFromTheNullSender) {
  std::vector<std::string> sms;
  SetSendSMSNotificationForTest([&](TSMTPConnection& m, const std::string& target) {
    sms.push_back(target + "|" + testsupport::PathText(m.Get(L::kMessageFile)));
  });
  // The blanks around the address are trimmed and brackets are added. What is forwarded is the
  // original message file, not a notice, and a condition mode that stops the notice does not stop
  // the forward.
  N::kForwardTo.Set(account.bytes, "  sms:+4912@sms.test  ");
  N::kConditionMode.Set(account.bytes, 1);  // no notice
  static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
  EXPECT_EQ(sms, std::vector<std::string>{"<sms:+4912@sms.test>|" + dir.Sys("m.eml")});
  EXPECT_TRUE(notices.empty());
  sms.clear();
  c.Set(L::kSender, "<>");
  static_cast<void>(DeliverToNotificationAccount(c, account.bytes));
  EXPECT_TRUE(sms.empty());
}

// ---- The instant-message and text-message senders on the fake host

class NotificationSendersTest : public NotificationAccountsTest {
protected:
  void SetUp() override {
    NotificationAccountsTest::SetUp();
    // The senders look for the service pipes in this folder, so each FakeService has to be started
    // on the same path.
    setenv("TOLVANE_RUNDIR", run.path().c_str(), 1);
    SetServicePipeTimeoutForTest(120000);  // the fake answers long before; only a hang waits it out
    for (const char* name : {"joe", "kim"}) {
      TUserSettings user = accounttest::User(name);
      TUserSettings::User::kMailboxPath.Set(user.bytes, std::string("example.test\\") + name + "\\");
      int32_t index = -1;
      // The accounts are really saved here, unlike the notification account, because the senders
      // work with the stored user and mailbox path to tell who is online.
      ASSERT_TRUE(SaveAccount("example.test", user.bytes, index));
    }
    // kim is online, joe offline.
    fs::create_directories(dir.Lx("mail/example.test/kim/~im"));
    std::ofstream(dir.Lx("mail/example.test/kim/~im/last.dat")) << "1\r\n";
  }
  // The fields of each named request the fake logged for the pipe.
  static std::vector<std::vector<std::string>> Requests(const testsupport::FakeService& fake, const std::string& pipe,
                                                        int code) {
    return fake.CallFields(pipe, code);
  }
  // A member, so the folder is there before SetUp and outlives the fake hosts, which are local to
  // the tests.
  testsupport::TempDir run{"tolvane-run"};
};

TEST_F(NotificationSendersTest, TheInstantMessageCarriesSubjectFromAndTextToTheFirstTarget) {
  testsupport::FakeService fake(run.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // The body is in windows-1252, where 0x80 is the euro sign, and the subject in iso-8859-1. Both
  // have to reach the service as UTF-8, so the euro sign becomes the three bytes E2 82 AC.
  WriteMessage("\"Mary Major\" <mary@example.test>", "=?iso-8859-1?q?Caf=E9?=", "caf\xE9 \x80\r\nline 2\r\n",
               "Content-Type: text/plain; charset=windows-1252\r\n");
  const std::string file = dir.Sys("m.eml");
  // Two targets are named but one request is expected, for joe. The file has to stay, because the
  // second call below sends the same message.
  SendIMNotification(c, "xmpp:joe@example.test;xmpp:kim@example.test", "", false);
  EXPECT_TRUE(fs::exists(deliverytest::LinuxForm(file)));
  // The gateway domain goes before the ">" of a given sender.
  kIMGateway.Set(Rec(), "gw.test");
  InstallDomains();
  SendIMNotification(c, "kim@example.test", "Notifier <robot@example.test>", true);
  EXPECT_FALSE(fs::exists(deliverytest::LinuxForm(file))) << "deleteAfter";

  const auto requests = Requests(fake, "HalvorenIM", 4111);
  ASSERT_EQ(requests.size(), 2u) << testsupport::Joined(fake.Lines());
  std::vector<std::string> stanzas;
  for (const auto& r : requests) {
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "IMSendMessage");
    stanzas.push_back(r[3]);
  }
  // Reading each stanza with a real XML parser also shows that it is well formed, with the quotes
  // and angle brackets of the From line escaped.
  const std::string out = deliverytest::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "esc = lambda s: (s or '').replace('\\r', '\\\\r').replace('\\n', '\\\\n')\n"
      "for s in sys.argv[1:]:\n"
      "    m = ET.fromstring(s)\n"
      "    nick = m.find('{http://jabber.org/protocol/nick}nick')\n"
      "    delay = m.find('{jabber:x:delay}x')\n"
      "    print(m.get('from'), m.get('to'), esc(nick.text if nick is not None else None),\n"
      "          'delay' if delay is not None else 'now', esc(m.find('body').text), sep='|')\n",
      stanzas);
  // joe is offline: a delay stamp. XML reads the CR LF of the text as LF.
  EXPECT_EQ(out,
            "mary@example.test|joe@example.test|Mary Major |delay|"
            "\\nSubject: Caf\xC3\xA9\\nFrom: \"Mary Major\" <mary@example.test>\\n\\ncaf\xC3\xA9 \xE2\x82\xAC\\nline 2\\n\n"
            "robot%example.test@gw.test|kim@example.test|Notifier |now|"
            "\\nSubject: Caf\xC3\xA9\\nFrom: Notifier <robot@example.test>\\n\\ncaf\xC3\xA9 \xE2\x82\xAC\\nline 2\\n\n");
}

TEST_F(NotificationSendersTest, InstantMessagesOffSendNothingButTheFileIsStillDeleted) {
  testsupport::FakeService fake(run.path(), {"HalvorenIM"}, {"--reply", "IMSendMessage=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  // The switch stops the sending but not the duty to delete, since the caller has already given up
  // the file.
  kIMOff.Set(Rec(), true);
  InstallDomains();
  SendIMNotification(c, "kim@example.test", "", true);
  EXPECT_FALSE(fs::exists(dir.Lx("m.eml")));
  // The first call deleted the file, so the second one needs a new message.
  WriteMessage("a@example.test", "s", "t\r\n");
  kIMOff.Set(Rec(), false);
  InstallDomains();
  SendIMNotification(c, "kim@example.test", "", false);
  EXPECT_EQ(Requests(fake, "HalvorenIM", 4111).size(), 1u) << "only the one sent while on";
}

TEST_F(NotificationSendersTest, ASilentIMServiceEndsTheHandOffAfterThePipeTimeOut) {
  testsupport::FakeService silent(run.path(), {"HalvorenIM"}, {"--silent"});
  ASSERT_TRUE(silent.Started()) << silent.Error();
  // Replaces the long time-out from SetUp, because this host takes the request and never replies.
  SetServicePipeTimeoutForTest(200);
  SendIMNotification(c, "kim@example.test", "", true);
  EXPECT_FALSE(fs::exists(dir.Lx("m.eml")));
  // The host writes its log in its own time, so the test waits for the request to appear before
  // counting.
  silent.WaitForLines(1);
  EXPECT_EQ(Requests(silent, "HalvorenIM", 4111).size(), 1u) << "asked once";
}

TEST(NotificationIMGateway, TheGatewayDomainGoesBeforeTheClosingBracket) {
  // In these cases every "@" of the sender becomes "%", and "@" with the gateway domain goes
  // before the closing ">" or at the end. An empty domain leaves the sender as it is, and an empty
  // sender still gets the domain.
  struct Case {
    const char* from;
    const char* domain;
    const char* sender;
  } cases[] = {
      {"\"Mary Major\" <mary@example.test>", "gw.test", "\"Mary Major\" <mary%example.test@gw.test>"},
      {"mary@example.test", "gw.test", "mary%example.test@gw.test"},
      {"a@b@c", "gw.test", "a%b%c@gw.test"},
      {"mary@example.test", "", "mary@example.test"},
      {"", "gw.test", "@gw.test"},
  };
  for (const Case& k : cases) EXPECT_EQ(IMGatewaySender(k.from, k.domain), k.sender) << k.from;
}

TEST_F(NotificationSendersTest, TheTextMessageRequestByTarget) {
  testsupport::FakeService fake(run.path(), {"HalvorenControl"}, {"--reply", "SMSHTTP=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  const std::string longText = std::string(3000, 'x');
  // The number runs up to the "?", so an "&" before it belongs to the number. A target without
  // maxmsgs gets 1, and of two maxmsgs the first counts. Subject and body are joined by a blank,
  // and the result is cut to 2048 bytes, which the 3000-character text passes.
  struct Case {
    const char* target;
    std::string subject, body;
  } cases[] = {
      {"<sms:+4912345@sms.test>", "Hi there", "one\r\ntwo  three   four\r\n"},
      // A maxmsgs of the target stays and no other is added; any other
      // parameter of the target is dropped.
      {"sms:+4912345?maxmsgs=3&sender=me@sms.test", "Hi", "x\r\n"},
      {"sms:555?flash=1@sms.test", "", "only text\r\n"},
      {"sms:555@sms.test", "long", longText + "\r\n"},
      // A hostile target: no parameter of its own reaches the gateway, and
      // the values it gives go in URL-encoded.
      {"sms:19005550100?maxmsgs=1&premium=1@sms.test", "P", "x\r\n"},
      {"sms:1900&premium=1?maxmsgs=2%26premium%3D1&maxmsgs=9@sms.test", "Q", "x\r\n"},
  };
  kSMSOn.Set(Rec(), true);
  InstallDomains();
  for (const Case& k : cases) {
    WriteMessage("a@example.test", k.subject, k.body);
    SendSMSNotification(c, k.target);
  }
  // Nothing for an empty text or while text messages are off.
  WriteMessage("a@example.test", "", "  \r\n");
  SendSMSNotification(c, "sms:1@sms.test");
  kSMSOn.Set(Rec(), false);
  InstallDomains();
  WriteMessage("a@example.test", "off", "x\r\n");
  SendSMSNotification(c, "sms:1@sms.test");

  const auto requests = Requests(fake, "HalvorenControl", 4112);
  // One request for each of the six cases. The empty text and the message sent while switched off
  // must add none.
  ASSERT_EQ(requests.size(), 6u) << testsupport::Joined(fake.Lines());
  std::vector<std::string> texts;
  for (const auto& r : requests) {
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "SMSHTTP");
    for (size_t i = 2; i < r.size(); ++i) EXPECT_EQ(r[i], "");
    texts.push_back(r[1]);
  }
  // Blank values are kept so that an empty parameter would show up too, and the sorting makes the
  // order of the parameters irrelevant. parse_qs decodes once, so a value that still shows "%26"
  // was encoded again on its way out.
  const std::string out = deliverytest::RunPython(
      "import sys, urllib.parse\n"
      "for s in sys.argv[1:]:\n"
      "    q = urllib.parse.parse_qs(s, keep_blank_values=True)\n"
      "    print(sorted((k, v if k != 'data' or len(v[0]) < 100 else [len(v[0])]) for k, v in q.items()))\n",
      texts);
  // In the first line "two  three   four" has two blanks and then three. One pass turns each pair
  // into a single blank, so the first gap shrinks to one and the second to two.
  EXPECT_EQ(out,
            // CR LF became a blank, then each double blank one blank, once.
            "[('data', ['Hi there one two three  four']), ('maxmsgs', ['1']), ('number', ['+4912345'])]\n"
            "[('data', ['Hi x']), ('maxmsgs', ['3']), ('number', ['+4912345'])]\n"
            "[('data', ['only text']), ('maxmsgs', ['1']), ('number', ['555'])]\n"
            "[('data', [2048]), ('maxmsgs', ['1']), ('number', ['555'])]\n"
            "[('data', ['P x']), ('maxmsgs', ['1']), ('number', ['19005550100'])]\n"
            "[('data', ['Q x']), ('maxmsgs', ['2%26premium%3D1']), ('number', ['1900&premium=1'])]\n");
}

TEST_F(NotificationSendersTest, AddressListTargetsReachTheRealSenders) {
  testsupport::FakeService fake(run.path(), {"HalvorenIM", "HalvorenControl"},
                                {"--reply", "IMSendMessage=1", "--reply", "SMSHTTP=1"});
  ASSERT_TRUE(fake.Started()) << fake.Error();
  kSMSOn.Set(Rec(), true);
  InstallDomains();
  // With true as the last argument, the gateway targets are sent during this call and taken off
  // the list, which leaves the ordinary address as the one recipient.
  SetMessageRecipients(c, "xmpp:kim@example.test;sms:+4999@sms.test;ann@example.test", true);
  EXPECT_EQ(c.recipients, "<ann@example.test>;");
  EXPECT_EQ(Requests(fake, "HalvorenIM", 4111).size(), 1u) << testsupport::Joined(fake.Lines());
  const auto sms = Requests(fake, "HalvorenControl", 4112);
  ASSERT_EQ(sms.size(), 1u) << testsupport::Joined(fake.Lines());
  // The plus sign has to be encoded as %2B, because a bare "+" in a query string is read as a
  // blank.
  EXPECT_NE(sms[0][1].find("&number=%2B4999&"), std::string::npos) << sms[0][1];
  EXPECT_TRUE(fs::exists(dir.Lx("m.eml"))) << "the message stays for its other recipients";
}

}  // namespace notification_accounts_test
