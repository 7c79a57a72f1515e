// The message context record: ids on a fixed clock, the Received text, the
// recipient attributes, the merge of verdicts, the reset, the loop guard,
// and the small delivery utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Clock.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace {

using L = TSMTPConnectionLayout;
using apitest::ApiTest;

// Unix microseconds of a UTC time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second, int msec) {
  // Starting from all zeros keeps the fields not set below defined. The two offsets follow struct
  // tm, which counts years from 1900 and months from 0: 2026 becomes 126 and December becomes 11.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, so the result doesn't depend on the machine's time zone.
  // Widening to 64 bits comes before the multiplication, since seconds times 1000000 would
  // overflow 32 bits.
  return int64_t(timegm(&t)) * 1000000 + int64_t(msec) * 1000;
}

// The digits are milliseconds x 100 + seconds, here 123 x 100 + 7 = 12307. The fake clock stands
// still between calls, so repeated calls meet the same millisecond and show how the generator uses
// the value it remembers.
TEST(MessageId, LettersFromTheUtcDateAndDigitsFromMillisecondsAndSeconds) {
  platform::FakeClock clock(Utc(2026, 12, 15, 10, 28, 7, 123));
  platform::ScopedClock scoped(clock);
  // (2026 + 15) mod 26 = 13 "N", (12 + 10) mod 26 = 22 "W", (15 + 28) mod 26 = 17 "R".
  const std::string first = GenerateMessageID();
  EXPECT_EQ(first, "NWR12307");
  // The same millisecond: m + 1. A third time: m is no longer the previous
  // value, so the first id comes again.
  EXPECT_EQ(GenerateMessageID(), "NWR12407");
  EXPECT_EQ(GenerateMessageID(), first);

  // 999 ms twice: 1000 x 100 + seconds has six digits, cut to five.
  struct Case {
    // The number is 100000 + second, and the cut drops its last digit: 100007 gives 10000, 100019
    // gives 10001 and 100059 gives 10005. Only the tens of the seconds survive.
    int second;
    const char* digits;
  } cases[] = {{7, "10000"}, {19, "10001"}, {59, "10005"}};
  for (const Case& c : cases) {
    clock.SetWall(Utc(2026, 1, 2, 3, 4, c.second, 999));
    // This result is thrown away. The call only makes 999 the remembered value, so that the next
    // one takes the m + 1 path to 1000.
    GenerateMessageID();  // 999 (the previous value was not 999)
    const std::string again = GenerateMessageID();
    EXPECT_EQ(again.substr(3), c.digits) << c.second;
    // Letters: (2026 + 2) mod 26 = 0 "A", (1 + 3) = 4 "E", (2 + 4) = 6 "G".
    EXPECT_EQ(again.substr(0, 3), "AEG");
  }
}

// Fixture with a known host name and a clock that stands still, so a date text computed in the
// test equals the one the header builder writes later.
class ReceivedHeader : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_TRUE(SetConfigFromText(11, "mx.example.test"));
  }
  // The clock must be declared before the scope that refers to it: members are built in this order
  // and destroyed in reverse, so the scope ends while its clock still exists.
  platform::FakeClock clock_{Utc(2026, 6, 1, 12, 0, 0, 5)};
  platform::ScopedClock scoped_{clock_};
};

// The message id isn't predicted here, so each header is checked in three pieces: the text up to "
// id ", the eight id characters, and the text after them.
TEST_F(ReceivedHeader, TextByteForByte) {
  const std::string title = GetServerTitle("");
  const std::string date = Rfc822DateNow(false, false);
  // The rows fix the protocol word: authentication gives ASMTP even when ESMTP is set too, ESMTP
  // alone gives ESMTP, neither gives SMTP, and TLS adds " (SSL)". Without a context the word is
  // plain SMTP.
  struct Case {
    bool withContext, auth, esmtp, tls, returnPath;
    // One recipient is named in a "for" part, with angle brackets added when it has none. A list
    // with ";" or an empty recipient leaves that part out, and the ";" before the date moves up
    // behind the id. With no socket the from part is the host name, whatever helo says.
    std::string helo, recipient, sender;
    std::string expectedStart;  // up to " id "
    std::string expectedTail;   // after the id
  } cases[] = {
      {false, false, false, false, false, "helo.test", "a@b.test", "",
       "Received: from mx.example.test\r\n        by mx.example.test (" + title + ") with SMTP id ",
       "\r\n        for <a@b.test>; " + date + "\r\n"},
      {true, true, true, true, false, "", "<a@b.test>", "<s@c.test>",
       "Received: from mx.example.test\r\n        by mx.example.test (" + title + ") with ASMTP (SSL) id ",
       "\r\n        for <a@b.test>; " + date + "\r\n"},
      {true, false, true, false, true, "", "a@b.test;c@d.test", "<s@c.test>",
       "Return-Path: <s@c.test>\r\nReceived: from mx.example.test\r\n        by mx.example.test (" + title +
           ") with ESMTP id ",
       ";\r\n        " + date + "\r\n"},
      {true, false, false, true, true, "", "", "",
       "Return-Path: <>\r\nReceived: from mx.example.test\r\n        by mx.example.test (" + title +
           ") with SMTP (SSL) id ",
       ";\r\n        " + date + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedStart);
    // Setting 503 switches the Return-Path line on. It takes the context's sender, and an empty
    // sender is written as "<>".
    ASSERT_TRUE(SetConfigFromText(503, c.returnPath ? "1" : "0"));
    TSMTPConnection context;
    context.Set(L::kAuthenticated, c.auth);
    context.Set(L::kESMTP, c.esmtp);
    context.Set(L::kTLS, c.tls);
    context.Set(L::kSender, c.sender);
    std::string header;
    BuildReceivedHeader(nullptr, c.helo, c.recipient, c.withContext ? &context : nullptr, header);
    ASSERT_EQ(header.compare(0, c.expectedStart.size(), c.expectedStart), 0) << header;
    const std::string id = header.substr(c.expectedStart.size(), 8);
    EXPECT_EQ(header.substr(c.expectedStart.size() + 8), c.expectedTail);
    // The builder also stores the id in the context it was given, so the record and the header
    // agree. In the row without a context this record was never passed on and its id stays empty.
    EXPECT_EQ(context.Get(L::kMessageId), c.withContext ? id : std::string());
  }
}

// With a connected socket the from part is made from the greeting name and the peer address.
// Setting 120 reduces it to the greeting name alone, and setting 450 puts a looked-up name before
// the bracketed address.
TEST_F(ReceivedHeader, FromPartOfASession) {
  testsupport::Listener listener;
  ASSERT_NE(listener.port, 0);
  TCustomWinSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", "127.0.0.1", listener.port), 0);
  struct Case {
    const char* helo;
    bool heloOnly, reverse;
    const char* from;
  } cases[] = {
      {"", false, false, "([127.0.0.1])"},
      {"client.test", false, false, "client.test ([127.0.0.1])"},
      // Loopback is never asked of the DNS: its name is the address itself.
      {"client.test", false, true, "client.test (127.0.0.1 [127.0.0.1])"},
      {"client.test", true, false, "client.test"},
      {"", true, false, "mx.example.test"},  // an empty from part: the host name
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetConfigFromText(120, c.heloOnly ? "1" : "0"));
    ASSERT_TRUE(SetConfigFromText(450, c.reverse ? "1" : "0"));
    // The header starts with a line of its own to show that the builder appends to the text and
    // doesn't replace it.
    std::string header = "X-Before: 1\r\n";
    BuildReceivedHeader(&socket, c.helo, "", nullptr, header);
    // The comparison stops before the "by" line, because what follows holds the id and the server
    // title, which this test doesn't examine.
    EXPECT_EQ(header.substr(0, header.find("\r\n        by")),
              std::string("X-Before: 1\r\nReceived: from ") + c.from)
        << c.helo;
  }
}

// The attributes are an array indexed by recipient position that grows when a value is stored. The
// result of a read says whether the entry exists, not whether its field was ever set.
TEST(RecipientAttributes, GrowOnlyForValuesAndReadBackEmptyBeyondTheArray) {
  TSMTPConnection c;
  std::string text;
  // Starting at -1 shows that a failed read still writes 0 to the caller's variable.
  int64_t number = -1;
  EXPECT_FALSE(GetRecipientAttribute(c, 0, afVerdict, number));
  EXPECT_EQ(number, 0);
  // Empty values beyond the array do nothing, except the word flags.
  SetRecipientAttribute(c, 2, afFolder, std::string());
  SetRecipientAttribute(c, 2, afVerdict, int64_t(0));
  SetRecipientAttribute(c, 2, afFlags, "0");
  EXPECT_TRUE(c.attributes.empty());
  // Storing word flags creates the entry even when the value is zero. Index 1 needs two entries,
  // hence the size of 2.
  SetRecipientAttribute(c, 1, afWordFlags, int64_t(0));
  EXPECT_EQ(c.attributes.size(), 2u);

  SetRecipientAttribute(c, 3, afFolder, "Inbox/Sub");
  ASSERT_EQ(c.attributes.size(), 4u);
  EXPECT_TRUE(GetRecipientAttribute(c, 3, afFolder, text));
  EXPECT_EQ(text, "Inbox/Sub");
  EXPECT_TRUE(GetRecipientAttribute(c, 2, afFolder, text));  // the new entries in between are zero
  EXPECT_EQ(text, "");
  EXPECT_TRUE(GetRecipientAttribute(c, 2, afVerdict, number));
  EXPECT_EQ(number, 0);

  // The setters and getters take both numbers and texts and convert to the field's own kind, so
  // callers may use either form for any of the fields tried here.
  SetRecipientAttribute(c, 0, afFlags, int64_t(0x25));
  SetRecipientAttribute(c, 0, afVerdict, "2");  // a text for a number field is read as a number
  SetRecipientAttribute(c, 0, afNotify, "SUCCESS,FAILURE");
  SetRecipientAttribute(c, 0, afHeaderEdits, "X-A: 1");
  SetRecipientAttribute(c, 0, afWordFlags, int64_t(0x41));
  EXPECT_TRUE(GetRecipientAttribute(c, 0, afFlags, number));
  EXPECT_EQ(number, 0x25);
  EXPECT_TRUE(GetRecipientAttribute(c, 0, afVerdict, text));  // a number read as text
  EXPECT_EQ(text, "2");
  EXPECT_EQ(c.attributes[0].notify, "SUCCESS,FAILURE");
  EXPECT_EQ(c.attributes[0].headerEdits, "X-A: 1");
  EXPECT_EQ(c.attributes[0].wordFlags, 0x41);

  // Clearing empties one field of one entry. The neighbouring flags keep 0x25 and the array
  // doesn't shrink, so the positions of other recipients stay valid.
  ClearRecipientAttribute(c, 0, afNotify);
  ClearRecipientAttribute(c, 0, afVerdict);
  ClearRecipientAttribute(c, 9, afVerdict);  // beyond: nothing
  EXPECT_EQ(c.attributes[0].notify, "");
  EXPECT_EQ(c.attributes[0].verdict, 0);
  EXPECT_EQ(c.attributes[0].flags, 0x25);
  EXPECT_EQ(c.attributes.size(), 4u);
  // Field numbers outside 0-5 touch nothing.
  SetRecipientAttribute(c, 7, 6, "x");
  // The write with field number 6 didn't even grow the array: entry 7 is still beyond its four
  // entries, so the read answers false.
  EXPECT_FALSE(GetRecipientAttribute(c, 7, afVerdict, number));
}

// The message takes a verdict only if there is an entry for each recipient and all of them hold
// the same one. The shared word flags are then ORed into the reason bits already there: 0x3 and
// 0x6 share 0x2, which with 0x100 gives 0x102. Verdict 3 adds 0x200 instead.
TEST(MergeVerdicts, AllRecipientsAgreeingDecideTheMessage) {
  struct Case {
    std::vector<std::pair<uint8_t, uint16_t>> entries;  // verdict, word flags
    uint16_t count;
    bool discard, spam, genuine;
    uint16_t action, reasons, bypass;
  } cases[] = {
      {{{2, 0x3}}, 1, false, true, false, 1, 0x3 | 0x100, 0},
      {{{2, 0x3}, {2, 0x6}}, 2, false, true, false, 1, 0x2 | 0x100, 0},      // word flags ANDed
      {{{2, 0x3}, {3, 0x3}}, 2, false, false, false, 9, 0x100, 0},            // disagree: nothing
      {{{1, 0x80}, {1, 0x80}}, 2, true, false, false, 3, 0x180, 0},
      {{{3, 0x80}}, 1, false, false, true, 0, 0x300, 0x2},                    // word flags not used
      {{{4, 0x1000}}, 1, true, false, false, 9, 0x1100, 0},                   // the action stays
      {{{0, 0x1}}, 1, false, false, false, 9, 0x100, 0},                      // no first verdict
      {{{2, 0x1}}, 2, false, false, false, 9, 0x100, 0},                      // fewer entries than recipients
      {{}, 0, false, false, false, 9, 0x100, 0},
  };
  for (const Case& c : cases) {
    TSMTPConnection context;
    context.Set(L::kRecipientCount, c.count);
    // The action 9 and the reason bit 0x100 are markers: a row that expects them unchanged proves
    // that the merge left the message alone.
    context.Set(L::kSpamAction, uint16_t(9));
    context.Set(L::kReasonBits, uint16_t(0x100));
    // Only the genuine row starts with the spam flag set. All others start without it, so a spam
    // result there must come from the merge itself.
    context.Set(L::kSpam, !c.spam && c.genuine);  // genuine clears a spam flag
    for (size_t i = 0; i < c.entries.size(); ++i) {
      SetRecipientAttribute(context, i, afVerdict, int64_t(c.entries[i].first));
      // For the row with verdict 0 this call is the one that creates the entry, since storing a
      // zero verdict beyond the array does nothing.
      SetRecipientAttribute(context, i, afWordFlags, int64_t(c.entries[i].second));
    }
    MergeRecipientVerdicts(context);
    SCOPED_TRACE(c.entries.empty() ? -1 : c.entries[0].first);
    EXPECT_EQ(context.Get(L::kDiscard), c.discard);
    EXPECT_EQ(context.Get(L::kSpam), c.spam);
    EXPECT_EQ(context.Get(L::kGenuine), c.genuine);
    EXPECT_EQ(context.Get(L::kSpamAction), c.action);
    EXPECT_EQ(context.Get(L::kReasonBits), c.reasons);
    EXPECT_EQ(context.Get(L::kBypassBits), c.bypass);
  }
}

// One call both asks and records: the first call for an address answers false and remembers it,
// the next answers true. Without a guard nothing is remembered, so the answer stays false.
TEST(DeliveryLoop, SecondDeliveryOfAnAddressIsALoop) {
  TDeliveryLoopGuard guard;
  EXPECT_FALSE(CheckDeliveryLoop("a@b.test", nullptr));
  EXPECT_FALSE(CheckDeliveryLoop("a@b.test", nullptr));
  EXPECT_FALSE(CheckDeliveryLoop("a@b.test", &guard));
  EXPECT_TRUE(CheckDeliveryLoop("a@b.test", &guard));
  EXPECT_FALSE(CheckDeliveryLoop("A@b.test", &guard));  // case counts
  EXPECT_EQ(guard.Text(), ";a@b.test;;A@b.test;");
}

// The index answers exactly as a search of ";" + address + ";" in the text
// does, also for empty addresses and addresses holding ";".
TEST(DeliveryLoop, AnswersAsTheTextSearch) {
  // The fixed seed makes the generator produce the same numbers in every run, so a failing round
  // can be repeated.
  std::mt19937 random(7);
  // These pieces provoke matches across entries. After "a" and "b" the text is ";a;;b;", which
  // contains ";;", so the empty address counts as seen although it was never given. Likewise "a;b"
  // stored as ";a;b;" makes a later "a" a repeat.
  const char* pieces[] = {"a", "b", "", ";", "a;b", ";a", "b;", "ab"};
  for (int round = 0; round < 200; ++round) {
    TDeliveryLoopGuard guard;
    std::string text;
    for (int step = 0; step < 12; ++step) {
      const std::string address = pieces[random() % 8] + std::string(pieces[random() % 8]);
      // The expected answer must be taken before the address is appended, or every address would
      // find itself. The text grows only for new addresses, as the guard's text does.
      const bool expected = text.find(";" + address + ";") != std::string::npos;
      if (!expected) text += ";" + address + ";";
      ASSERT_EQ(CheckDeliveryLoop(address, &guard), expected) << text << " | " << address;
      ASSERT_EQ(guard.Text(), text);
    }
  }
}

// The exact names "From: " and "To: " are answered from the envelope even though the file has such
// lines with other addresses. Other names are looked up in the file without regard to case, so
// "Subject: " gives the first of the two matching lines, "Hi".
TEST(HeaderAddress, FromAndToComeFromTheEnvelope) {
  testsupport::TempDir dir("tolvane-ctx");
  dir.Put("m.eml", "From: Header <h@x.test>\r\nTo: header-to@x.test\r\nSubject: Hi\r\nsubject: low\r\n\r\nbody\r\n");
  TSMTPConnection c;
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.eml")));
  c.Set(L::kSender, "<env@x.test>");
  c.recipients = "<r0@x.test>;<r1@x.test>;";
  c.Set(L::kCurrentRecipient, uint16_t(1));
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"From: ", "<env@x.test>"}, {"To: ", "<r1@x.test>"}, {"Subject: ", "Hi"},
      {"to: ", "header-to@x.test"},  // not the exact name: read from the file
      {"X-None: ", ""},
  };
  for (const Case& k : cases) {
    // The old text shows that the value is overwritten even when the header doesn't exist.
    std::string value = "old";
    GetHeaderAddressValue(c, k.name, value);
    EXPECT_EQ(value, k.value) << k.name;
  }
  // An index past the recipient list gives an empty text. There is no falling back to the To line
  // in the file.
  c.Set(L::kCurrentRecipient, uint16_t(5));
  std::string value;
  GetHeaderAddressValue(c, "To: ", value);
  EXPECT_EQ(value, "");
}

TEST(SessionPeer, SocketFirstThenTheStoredAddress) {
  TSMTPConnection c;
  c.Set(L::kPeerAddress, "192.0.2.7");
  EXPECT_EQ(GetSessionPeerAddress(c), "192.0.2.7");
  testsupport::Listener listener;
  TCustomWinSocket socket;
  ASSERT_EQ(socket.Connect("127.0.0.1", "127.0.0.1", listener.port), 0);
  c.socket = &socket;
  EXPECT_EQ(GetSessionPeerAddress(c), "127.0.0.1");
}

// A context with every field set to something other than zero.
void FillAll(TSMTPConnection& c, const std::string& file) {
  // The pattern goes in first because it covers the whole image. The settings after it replace
  // those places where fill bytes would not do, such as the references, the file name and the
  // state.
  std::memset(c.bytes.data(), 0x5A, c.bytes.size());
  L::kReferences.Set(c.bytes, platform::RecordView());
  c.Set(L::kMessageFile, testsupport::MessageFile(file));
  c.Set(L::kState, uint8_t(3));
  // State 3 with keep off is the combination in which a full reset deletes the message file.
  c.Set(L::kKeep, false);
  c.recipients = "<a@b.test>;<c@d.test>;";
  c.spareText = "spare";
  SetRecipientAttribute(c, 1, afFolder, "X");
}

// The second argument chooses the depth: true empties only the lists beside the byte image, false
// also resets the image and deals with the message file.
TEST(ResetConnection, ClearsTheMessageAndKeepsTheSession) {
  testsupport::TempDir dir("tolvane-ctx");
  dir.Put("m.tmp", "message");
  TSMTPConnection c;
  FillAll(c, dir.Sys("m.tmp"));
  TDeliveryLoopGuard guard;
  c.loopGuard = &guard;
  // This copy serves twice: the lists-only reset must leave the image equal to it, and after the
  // full reset the kept fields are compared with it.
  const auto before = c.bytes;

  // Lists only: the message file and every byte stay.
  ResetConnection(c, true);
  EXPECT_TRUE(c.recipients.empty() && c.spareText.empty() && c.attributes.empty());
  EXPECT_EQ(c.bytes, before);
  EXPECT_EQ(c.loopGuard, &guard);
  EXPECT_TRUE(std::filesystem::exists(dir.Lx("m.tmp")));

  ResetConnection(c, false);
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("m.tmp")));  // state 3 without keep: deleted
  EXPECT_EQ(c.loopGuard, nullptr);
  // Kept: the session's fields; everything else of the list is zero.
  const platform::BytesField kept[] = {
      {L::kPeerAddress.offset, 64},      {L::kCollected.offset, 1},        {L::kCurrentRecipient.offset, 2},
      {L::kCurrentRcptAddress.offset, 128}, {L::kVirusName.offset, 64},   {L::kRelayHost.offset, 64},
      {L::kAuthenticated.offset, 1},     {L::kTrusted.offset, 1},          {L::kSenderAccount.offset, kUserSettingsSize},
  };
  // Each pair is an offset and a size within the byte image. The numbers are written out and don't
  // follow the layout's names, so moving a field there means changing this table too.
  const platform::BytesField cleared[] = {
      {0, 256}, {256, 1}, {257, 4}, {263, 1}, {523, 128}, {651, 32}, {683, 1}, {900, 256}, {1157, 1}, {1158, 1},
      {1159, 1}, {4010, 4}, {4018, 1}, {4019, 1}, {4020, 1}, {4021, 4}, {4089, 32}, {4121, 1}, {4122, 1},
      {4123, 4}, {4127, 4}, {4131, 4}, {4135, 2}, {4137, 2}, {4139, 2}, {4141, 1}, {4270, 2}, {4272, 2},
      {4274, 32}, {4306, 256}, {4562, 4}, {4142, 128},
  };
  for (const auto& f : kept) {
    const auto view = f.View(c.bytes);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), before.begin() + long(f.offset))) << f.offset;
  }
  for (const auto& f : cleared) {
    const auto view = f.View(c.bytes);
    // Fields of more than 8 bytes are taken as texts with a leading length byte, and a zero there
    // already makes them empty; their old characters may remain. Shorter fields must be zero
    // throughout: {257, 4} needs all four bytes, {523, 128} only byte 523.
    if (f.size > 8 && f.offset != 0) {
      EXPECT_EQ(view[0], 0) << f.offset;  // a text: its length byte
    } else if (f.offset == 0) {
      EXPECT_EQ(view[0], 0);
    } else {
      EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](uint8_t b) { return b == 0; })) << f.offset;
    }
  }
  // Bytes no reset names (reserved ranges) are left alone.
  EXPECT_EQ(c.bytes[L::kReserved684.offset], 0x5A);
  EXPECT_EQ(c.bytes[L::kReserved4025.offset], 0x5A);
}

TEST(ResetConnection, AKeptMessageLeavesItsRecipientEnvelope) {
  testsupport::TempDir dir("tolvane-ctx");
  dir.Put("m.tmp", "message");
  TSMTPConnection c;
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("m.tmp")));
  c.Set(L::kState, uint8_t(3));
  c.Set(L::kKeep, true);
  c.recipients = "<a@b.test>;<c@d.test>;";
  // The count is a field of its own and isn't derived from the list, so the test sets both. The
  // saved envelope has the count on its first line and the list on its second.
  c.Set(L::kRecipientCount, uint16_t(2));
  ResetConnection(c, false);
  EXPECT_TRUE(std::filesystem::exists(dir.Lx("m.tmp")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.tmp.dat")), "2\r\n<a@b.test>;<c@d.test>;\r\n");
  // Not state 3: nothing deleted, nothing saved.
  dir.Put("n.tmp", "message");
  c.Set(L::kMessageFile, testsupport::MessageFile(dir.Sys("n.tmp")));
  c.Set(L::kState, uint8_t(4));
  ResetConnection(c, false);
  EXPECT_TRUE(std::filesystem::exists(dir.Lx("n.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("n.tmp.dat")));
}

// The server core resets images through the hook: a record's image reaches
// its lists, a bare image (no record around it) is reset as bytes.
TEST(ResetConnection, ThroughTheHookForRecordsAndBareImages) {
  testsupport::TempDir dir("tolvane-ctx");
  TSMTPConnection c;
  c.recipients = "<a@b.test>;";
  c.Set(L::kMessageId, "ABC12345");
  // The hook receives only the address of the byte image, yet the record's list is emptied, so it
  // finds the record around that image. The id survives because only the lists were asked for.
  NeighbourHooks().ResetConnection(c.bytes.data(), true);
  EXPECT_TRUE(c.recipients.empty());
  EXPECT_EQ(c.Get(L::kMessageId), "ABC12345");
  NeighbourHooks().ResetConnection(c.bytes.data(), false);
  EXPECT_EQ(c.Get(L::kMessageId), "");

  dir.Put("bare.tmp", "x");
  // A plain vector of the image's size has no lists beside it. The lists-only call therefore
  // leaves the score at 500, while the full reset clears it and deletes the file, just as for a
  // record.
  std::vector<uint8_t> bare(kSMTPConnectionSize, 0);
  L::kMessageFile.Set(bare, testsupport::MessageFile(dir.Sys("bare.tmp")));
  L::kState.Set(bare, 3);
  L::kSpamScore.Set(bare, 500);
  NeighbourHooks().ResetConnection(bare.data(), true);
  EXPECT_EQ(L::kSpamScore.Get(bare), 500);
  NeighbourHooks().ResetConnection(bare.data(), false);
  EXPECT_EQ(L::kSpamScore.Get(bare), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("bare.tmp")));
  NeighbourHooks().ResetConnection(nullptr, false);  // nothing to do
}

TEST(SenderAccount, TheCopyNeverHoldsAPassword) {
  TUserSettings account;
  // Filling the account with 0x33 makes each byte recognisable, so the loop can tell a copied byte
  // from a blanked one.
  std::memset(account.bytes.data(), 0x33, account.bytes.size());
  TUserSettings::User::kPassword.Set(account.bytes, "secret-password");
  TSMTPConnection c;
  c.SetSenderAccount(account.bytes);
  const auto copy = L::kSenderAccount.View(c.bytes);
  for (size_t i = 0; i < copy.size(); ++i) {
    // Bytes 772 to 899 are the 128 bytes of the password field. All of them must be zero, not just
    // a length byte, so that no characters linger behind an empty text; everything around them is
    // copied unchanged.
    const bool password = i >= 772 && i < 900;
    ASSERT_EQ(copy[i], password ? 0 : 0x33) << i;
  }
}

// The list is split at ";" and blanks around an item are dropped. A list that ends in ";" has
// nothing at index 2, and a further or negative index gives the same empty text.
TEST(DeliveryUtilities, RecipientAtIndex) {
  struct Case {
    const char* list;
    int index;
    const char* item;
  } cases[] = {
      {"<a@b>;<c@d>;", 0, "<a@b>"}, {"<a@b>;<c@d>;", 1, "<c@d>"}, {"<a@b>;<c@d>;", 2, ""},
      {"<a@b>;<c@d>;", 3, ""},      {" <a@b> ; <c@d>", 1, "<c@d>"}, {"", 0, ""}, {"<a@b>", -1, ""},
  };
  for (const Case& c : cases) {
    std::string item = "old";
    GetRecipientAt(c.list, c.index, item);
    EXPECT_EQ(item, c.item) << c.list << " " << c.index;
  }
}

// The line shows the sender without its trailing ";", only the first recipient, the recipient
// count, the size, the duration, a word for the code and the id.
TEST(DeliveryUtilities, StatusLineOfTheQueueLog) {
  TSMTPConnection c;
  c.Set(L::kSender, "<s@x.test>;");
  c.recipients = "<r@y.test>;<q@y.test>;";
  c.Set(L::kRecipientCount, uint16_t(2));
  c.Set(L::kMessageSize, 1234);
  c.Set(L::kMessageId, "ABC12345");
  // The position in this array is the status code. Codes 5 and 6 share a word, and 8 and 9 have
  // none, which leaves two blanks before the id.
  const char* words[] = {"OK", "ERROR", "TOO-DATA", "CONTENT-FILTER", "ANTI-VIRUS", "FILTER", "FILTER", "SPAM", "", ""};
  for (uint8_t code = 0; code < 10; ++code)
    EXPECT_EQ(FormatMDAStatus(c, code, 0),
              std::string("*** <s@x.test> <r@y.test> 2 1234 00:00:00 ") + words[code] + " ABC12345");
  // The text before the duration is 33 characters long here: 4 for the stars and blank, 11 for
  // each address with its blank, 2 for the count and 5 for the size. The 12309 seconds split into
  // 3 hours, 25 minutes and 9 seconds.
  EXPECT_EQ(FormatMDAStatus(c, 0, 3 * 3600 + 25 * 60 + 9).substr(33, 8), "03:25:09");
  c.Set(L::kSender, "");
  c.recipients.clear();
  EXPECT_EQ(FormatMDAStatus(c, 9, 0), "*** <> <> 2 1234 00:00:00  ABC12345");
  // Sender and recipient alone exceed 255 characters, so the line is cut to exactly that length.
  c.Set(L::kSender, std::string(255, 's'));
  c.recipients = std::string(200, 'r');
  EXPECT_EQ(FormatMDAStatus(c, 7, 0).size(), 255u);
}

// The mark "sms:" may stand anywhere in the address, but its case and its colon both count.
TEST(DeliveryUtilities, TextMessageTargets) {
  EXPECT_TRUE(IsSMSAddress("sms:123"));
  EXPECT_TRUE(IsSMSAddress("gateway sms:123"));
  EXPECT_FALSE(IsSMSAddress("SMS:123"));
  EXPECT_FALSE(IsSMSAddress("sms 123"));
  EXPECT_FALSE(IsSMSAddress(""));
}

TEST(DeliveryUtilities, AttachmentRemovalHandsOneWholeMessagePartToTheRewriter) {
  std::vector<TAttachmentInfo> seen;
  bool renameSeen = false, allSeen = false;
  std::string templateSeen;
  // The replacement hook below captures nothing, so it reaches the test's local variables through
  // these static pointers.
  static std::vector<TAttachmentInfo>* s_seen;
  static bool *s_rename, *s_all;
  static std::string* s_template;
  s_seen = &seen;
  s_rename = &renameSeen;
  s_all = &allSeen;
  s_template = &templateSeen;
  // The hook copies the parts it is shown, so they can be examined after the call has ended. Its
  // false answer is deliberate: the caller must report true regardless.
  NeighbourHooks().StripInfectedAttachments = [](std::vector<TAttachmentInfo>* parts, bool rename, bool all,
                                                 const std::string& nameTemplate) {
    *s_seen = *parts;
    *s_rename = rename;
    *s_all = all;
    *s_template = nameTemplate;
    return false;
  };
  EXPECT_TRUE(StripMessageAttachments(testsupport::MessageFile("C:\\m.eml"), "a.exe", "C:\\keep\\"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "a.exe");
  EXPECT_EQ(seen[0].file, "C:\\m.eml");
  EXPECT_EQ(testsupport::PathText(seen[0].messageFile), "C:\\m.eml");
  EXPECT_EQ(seen[0].state, 2);
  EXPECT_EQ(seen[0].size, 0);
  EXPECT_FALSE(seen[0].notRemovable || seen[0].written || seen[0].repaired);
  EXPECT_TRUE(renameSeen);
  EXPECT_FALSE(allSeen);
  EXPECT_EQ(templateSeen, "C:\\keep\\");
  // An empty attachment name means all attachments, which the rewriter learns from its "all" flag;
  // a given name leaves that flag off.
  EXPECT_TRUE(StripMessageAttachments(testsupport::MessageFile("C:\\m.eml"), "", ""));
  EXPECT_TRUE(allSeen);
  // The hook table is shared, so the replacement has to go before the neutral case below. Left in
  // place, it would also reach later tests with pointers to variables that no longer exist.
  ResetNeighbourHooks();
  // The neutral rewriter: the file stays as it is, the answer is still true.
  testsupport::TempDir dir("tolvane-ctx");
  dir.Put("m.eml", "Subject: x\r\n\r\nbody\r\n");
  EXPECT_TRUE(StripMessageAttachments(testsupport::MessageFile(dir.Sys("m.eml")), "", ""));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.eml")), "Subject: x\r\n\r\nbody\r\n");
}

class ReportToSender : public ApiTest {};

TEST_F(ReportToSender, BySetting409) {
  // The installation is set up before the domain is added, because the local domain is what the
  // setting's answer is measured against.
  InitInstallation();
  std::vector<uint8_t> rec(kDomainSettingsSize, 0);
  ASSERT_EQ(AddDomain("local.test", rec.data(), int32_t(rec.size())), 0);
  struct Case {
    // Settings 0 and 5 report to a remote sender, and 5 to a local one as well. Setting 1 refuses
    // even the local sender. Setting 2 reports only when the sender's domain is local, compared
    // without regard to case, so LOCAL.test matches local.test.
    const char* setting;
    const char* sender;
    bool report;
  } cases[] = {
      {"0", "<a@remote.test>", true},  {"1", "<a@local.test>", false}, {"2", "<a@remote.test>", false},
      {"2", "<a@LOCAL.test>", true},   {"5", "<a@remote.test>", true}, {"5", "<a@local.test>", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetConfigFromText(409, c.setting));
    TSMTPConnection context;
    context.Set(L::kSender, c.sender);
    EXPECT_EQ(ShouldReportToSender(context), c.report) << c.setting << " " << c.sender;
  }
}

}  // namespace
