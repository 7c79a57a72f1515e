// Message texts: the table of names and defaults, the value syntax of
// strings.dat, the file's line rules and the reload seen by readers on
// other threads.
#include "core/MessageTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

using T = TMessageText;

// A configuration folder of its own; the texts and the folder are put back
// afterwards.
class MessageTextsTest : public ::testing::Test {
protected:
  // GetConfigDir has to be read before SetConfigDir replaces its value, or TearDown would have
  // nothing to put back. The texts are process-wide, so the reset gives each test the table's
  // defaults whatever ran before it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    savedConfig_ = GetConfigDir();
    SetConfigDir(dir_.Sys(""));
    ResetMessageTexts();
  }
  // Runs after a failed assertion too, so a replaced open call does not outlive its test. The
  // named strings are cleared here and not in SetUp: the load test below expects a count of 0
  // before its first load with a file, and relies on this.
  void TearDown() override {
    platform::ResetFileSyscalls();
    ResetMessageTexts();
    ResetNamedStrings();
    SetConfigDir(savedConfig_);
  }
  void WriteStrings(const std::string& text) { dir_.Put("strings.dat", text); }

  // As a member it outlives TearDown, so the configured folder is already switched back when this
  // object is destroyed.
  testsupport::TempDir dir_{"tolvane-texts"};
  std::string savedConfig_;
};

TEST(MessageTextTable, NamesAndDefaultsInRegistrationOrder) {
  // Fatal on purpose: the rows below index the table up to position 107, which must exist before
  // they are read.
  ASSERT_EQ(kMessageTextDefs.size(), 107u);
  std::set<std::string> lowered;
  for (const TMessageTextDef& def : kMessageTextDefs) {
    EXPECT_FALSE(def.defaultText.empty()) << def.name;
    std::string name(def.name);
    // The cast matters because tolower is undefined for a negative char other than EOF.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The set drops duplicates, so its size equals the table's only if no two names match without
    // case. The registry compares names that way and returns the first match, so a second such
    // name could never be found.
    lowered.insert(name);
  }
  EXPECT_EQ(lowered.size(), 107u) << "names differ without case";

  // Rows spread over the table, each with its enumerator: a shifted row or
  // a changed default shows here.
  const struct {
    T id;
    // One more than both the enumerator's value and the table index: stCPUUsage is position 12, so
    // its id and its index are 11.
    size_t position;  // 1-based, as registered
    const char* name;
    const char* text;
  } rows[] = {
      {T::stApprovalRequest, 1, "stApprovalRequest", "Approval request for list: %s from user: %s"},
      {T::stDeliveryTo, 4, "stDeliveryTo", "Your message %swas successfully delivered to:"},
      {T::stCPUUsage, 12, "stCPUUsage",
       "System Monitor has detected a %s%% CPU utilization on %s for the last %s minutes"},
      {T::stAccountExpire, 23, "stAccountExpire",
       "Your account %s will expire in %s days\r\nPlease, contact the postmaster of the domain"},
      {T::stUnknownUser, 35, "stUnknownUser", "Unknown recipient "},
      {T::stFollowingAddress, 50, "stFollowingAddress",
       "  ----- The following addresses had permanent fatal errors -----"},
      {T::stWarnLineA, 64, "stWarnLineA", "    **      THIS IS A WARNING MESSAGE ONLY      **"},
      {T::stVirusAlert, 66, "stVirusAlert", "===================================================================="},
      {T::stVirusUpdateProblemBody, 75, "stVirusUpdateProblemBody",
       "The antivirus engine was unable to complete the update process.\r\nPlease, check the following URL for "
       "more information.\r\n\r\n%s"},
      {T::stRRC, 80, "stRRC", "Message Recipient: %s"},
      {T::cLSError, 81, "cLSError", "Unknown list server command: "},
      {T::cLSChangedModeTo, 83, "cLSChangedModeTo",
       "User %s has been successfully changed to %s in the the mailing list: "},  // "the the" as shipped
      {T::lsAddress, 97, "lsAddress", "Recipient: "},
      {T::lsMaxMembers, 102, "lsMaxMembers", "Mailing list %s exceeds the max number of members (%d)"},
      {T::clsMessageItem, 105, "clsMessageItem", "Message %d"},
      {T::stDigestList, 107, "stDigestList", "Digest list: "},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(size_t(r.id), r.position - 1) << r.name;
    EXPECT_EQ(kMessageTextDefs[r.position - 1].name, r.name);
    EXPECT_EQ(kMessageTextDefs[r.position - 1].defaultText, r.text) << r.name;
    // Reads the live texts, not the table. It holds because tests that load a file use the
    // fixture, which resets the texts when they end.
    EXPECT_EQ(GetMessageText(r.id), r.text) << r.name;
  }
  // Index 65 is position 66, the stVirusAlert row above.
  EXPECT_EQ(kMessageTextDefs[65].defaultText.size(), 68u) << "stVirusAlert is a line of 68 '='";
}

TEST(MessageTextTable, FixedTexts) {
  // The "250-" prefix is SMTP's form for a reply line with more to follow, so this block cannot be
  // the end of a reply. Its one "%s" stands directly after SIZE, with no space before it.
  EXPECT_EQ(kSmtpExtensionLines,
            "250-ENHANCEDSTATUSCODES\r\n250-SIZE%s\r\n250-EXPN\r\n250-ETRN\r\n250-ATRN\r\n250-DSN\r\n"
            "250-CHUNKING\r\n250-CHECKPOINT\r\n250-8BITMIME\r\n");
  EXPECT_EQ(kChunkingOffMarker, "!CHUNKING");
  EXPECT_EQ(kBracketedValueSuffix, " [%s]");
  EXPECT_EQ(kChallengeResponseSubject, "[Challenge Response] Confirm your email by visiting %s");
  EXPECT_EQ(kWatchdogCheckingHost, "Remote Server Watchdog - checking  host %s, port %s");
  EXPECT_EQ(kWatchdogCheckingURL, "Remote Server Watchdog - checking  URL %s");

  // The challenge-response body, byte for byte: 626 characters, the five
  // variables and one "%s" (the only "%" outside a "%%").
  const std::string body(kChallengeResponseBody);
  EXPECT_EQ(body,
            "Your message\r\n\r\nFrom: %%from%%\r\nTo: %%to%%\r\nSubject: %%subject%%\r\nDate: %%date%%\r\n\r\n"
            "has been just received by %%to_domain%% mailserver.\r\n\r\n"
            "To prove that your message was sent by a human and not a computer, please\r\n"
            "visit the URL below and type in the alphanumeric text you will see in the\r\n"
            "image. You will be asked to do this only once for this recipient.\r\n\r\n%s\r\n\r\n"
            "Your message will be automatically deleted in a few days if you do not\r\n"
            "confirm this request.\r\n\r\n=====================================================\r\n"
            "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n"
            "=====================================================\r\n");
  EXPECT_EQ(body.size(), 626u);
  std::string withoutDoubled = body;
  // Each pass removes one pair, so the loop ends once none is left: "%%from%%" becomes "from"
  // after two passes. The five variables account for ten pairs.
  for (size_t p; (p = withoutDoubled.find("%%")) != std::string::npos;) withoutDoubled.erase(p, 2);
  // First and last position being equal means there are not two of them. Equality would also hold
  // with none at all, which the exact comparison above rules out.
  EXPECT_EQ(withoutDoubled.find("%s"), withoutDoubled.rfind("%s"));
  EXPECT_EQ(std::count(withoutDoubled.begin(), withoutDoubled.end(), '%'), 1);
}

// The result is built from closed quoted runs and "#" codes in the order they stand; whatever lies
// between them adds nothing. For the long number, 256 divides 10^23, so one less leaves 255, the
// byte FF.
TEST(DecodeQuotedStringLiteral, Table) {
  const struct {
    const char* value;
    // An open run at the end costs just itself: in 'a'#66'open the "a" and the "B" before it are
    // kept.
    const char* text;
  } cases[] = {
      {"'Line one'#13#10'Line two'", "Line one\r\nLine two"},
      {"'It''s'", "Its"},  // a doubled quote closes the run and opens the next
      {"#65#66", "AB"},
      {"#321", "A"},  // 321 mod 256
      {"#256", ""},   // 0 once taken modulo 256: nothing
      {"#0", ""},
      {"#0065", "A"},
      {"#99999999999999999999999", "\xFF"},  // (10^23 - 1) mod 256, without overflow
      {"'a' 'b'", "ab"},
      {"'a' + #66 + 'c'", "aBc"},
      {"abc", ""},      // text outside quotes is ignored
      {"#", ""},        // "#" without digits
      {"#x'y'", "y"},
      {"'#65'", "#65"},  // inside quotes "#" is plain text
      {"'open", ""},     // a run still open at the end is dropped
      {"'a'#66'open", "aB"},
      {"''", ""},
      {"''''", ""},
      {"'see a", ""},
      {"", ""},
      {"'\xC4rger'", "\xC4rger"},  // 8-bit text passes
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeQuotedStringLiteral(c.value), c.text) << c.value;
}

// Garbage decodes without failing: never longer than the value, and a
// value without quotes or "#" gives nothing.
TEST(DecodeQuotedStringLiteral, RandomValues) {
  // A fixed seed gives the same 5000 values on each run, so a failure can be reproduced; the hex
  // in the message shows the value that caused it.
  std::mt19937 rng(2104);
  // Quotes and "#" are listed twice to make them more frequent, 4 of the 21 characters, so runs
  // and codes open and break off often.
  const std::string alphabet = "''##0123456789ab =\r\n\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string value(rng() % 80, ' ');
    for (char& ch : value) ch = alphabet[rng() % alphabet.size()];
    const std::string text = DecodeQuotedStringLiteral(value);
    // The bound follows from the syntax: a closed run loses its two quotes, and a "#" with at
    // least one digit yields at most one byte.
    EXPECT_LE(text.size(), value.size()) << testsupport::Hex(value);
    if (value.find_first_of("'#") == std::string::npos) {
      EXPECT_EQ(text, "") << testsupport::Hex(value);
    }
  }
  // A run of 1 MiB comes back whole, so no fixed buffer length may limit a value.
  EXPECT_EQ(DecodeQuotedStringLiteral("'" + std::string(1 << 20, 'x') + "'").size(), size_t(1) << 20);
}

TEST(NamedStringRegistry, RegisterFindReset) {
  // A registry of its own, passed by pointer; calls without that argument, as in the load tests
  // below, use the default one.
  TLocalizationStrings registry;
  const std::string longName = "x" + std::string(200, 'N');
  RegisterNamedString("stOne", 4, &registry);
  RegisterNamedString("STONE", 9, &registry);
  RegisterNamedString(longName, 1, &registry);
  // A name that differs just in case is still appended as an entry, not merged with the first.
  EXPECT_EQ(registry.count, 3);
  EXPECT_EQ(registry.items[0].name, "stone");
  // The 4 given at registration does not end up in flags.
  EXPECT_EQ(registry.items[0].flags, 0);
  // The name has 201 characters and is cut to 127 when stored.
  EXPECT_EQ(registry.items[2].name.size(), 127u);
  EXPECT_EQ(FindNamedString("StOnE", &registry), 0) << "the first entry wins";
  EXPECT_EQ(FindNamedString(longName, &registry), -1) << "the stored name is cut, the searched one is not";
  EXPECT_EQ(FindNamedString(longName.substr(0, 127), &registry), 2);
  // A prefix of a stored name is no match.
  EXPECT_EQ(FindNamedString("stOn", &registry), -1);
  EXPECT_GE(registry.items.capacity(), 100u) << "grows by 100 entries";
  ResetNamedStrings(&registry);
  EXPECT_EQ(registry.count, 0);
  EXPECT_EQ(FindNamedString("stone", &registry), -1);
}

TEST(ApplyMessageTextLines, Table) {
  TLocalizationStrings registry;
  // Registering in table order makes the registry position, the number passed and the slot in the
  // text set agree, so a name found in a line leads to the right text.
  for (size_t i = 0; i < kMessageTextCount; ++i) RegisterNamedString(kMessageTextDefs[i].name, int32_t(i), &registry);
  const std::string unknownDefault(kMessageTextDefs[size_t(T::stUnknownUser)].defaultText);
  const struct {
    // Two outcomes look alike but differ: an empty value leaves the text as it was, while a value
    // that is not empty but decodes to nothing replaces it with an empty text.
    const char* lines;
    T id;
    std::string text;
  } cases[] = {
      {"stUnknownUser='Unbekannter Empf\xE4nger '", T::stUnknownUser, "Unbekannter Empf\xE4nger "},
      {"STUNKNOWNUSER='Unbekannter Empf\xE4nger '", T::stUnknownUser, "Unbekannter Empf\xE4nger "},
      {"  stUnknownUser  =  'x'  \r\n", T::stUnknownUser, "x"},
      // Cut at the second "=": the unterminated 'see a decodes to nothing,
      // which replaces the default.
      {"stReportURL='see a=b'", T::stReportURL, ""},
      {"stUnknownUser=", T::stUnknownUser, unknownDefault},      // empty value
      {"stUnknownUser==='x'", T::stUnknownUser, unknownDefault},  // empty between the first two "="
      {"stUnknownUser 'x'", T::stUnknownUser, unknownDefault},   // no "="
      {"='x'", T::stUnknownUser, unknownDefault},                // no name
      {"stUnknown='x'", T::stUnknownUser, unknownDefault},       // not registered
      {"stUnknownUser='a'\nstUnknownUser='b'\n", T::stUnknownUser, "b"},  // a later line wins
      {"stUnknownUser='a'\nstUnknownUser=\n", T::stUnknownUser, "a"},
      {"stUnknownUser=abc", T::stUnknownUser, ""},  // malformed: decodes to empty, still replaces
      {"stDigestList='Digest: '#13#10", T::stDigestList, "Digest: \r\n"},
      {"\x01stDigestList='y'", T::stDigestList, "y"},  // control bytes are trimmed
  };
  for (const auto& c : cases) {
    // Starts from the defaults for each case, so one case's change cannot pass for the next one's
    // result.
    TMessageTextSet texts;
    for (size_t i = 0; i < kMessageTextCount; ++i) texts[i] = std::string(kMessageTextDefs[i].defaultText);
    ApplyMessageTextLines(c.lines, registry, texts);
    EXPECT_EQ(texts[size_t(c.id)], c.text) << c.lines;
    // The other 106 texts must still be their defaults, which catches a line applied to the wrong
    // slot.
    for (size_t i = 0; i < kMessageTextCount; ++i) {
      if (i == size_t(c.id)) continue;
      EXPECT_EQ(texts[i], kMessageTextDefs[i].defaultText) << c.lines << " changed " << i;
    }
  }
}

TEST_F(MessageTextsTest, LoadAppliesTheFileAndKeepsTextsWithoutIt) {
  LoadMessageTexts();
  EXPECT_EQ(DefaultNamedStringCount(), 0) << "without the file nothing happens";

  WriteStrings("stUnknownUser='Unbekannter Empf\xE4nger '\r\nlsAddress='Empf\xE4nger: '\r\n");
  LoadMessageTexts();
  // All names are registered although the file sets two: the registry comes from the table, not
  // from the file.
  EXPECT_EQ(DefaultNamedStringCount(), 107);
  for (size_t i = 0; i < kMessageTextCount; ++i)
    EXPECT_EQ(FindNamedString(kMessageTextDefs[i].name), int(i)) << kMessageTextDefs[i].name;
  EXPECT_EQ(GetMessageText(T::stUnknownUser), "Unbekannter Empf\xE4nger ");
  EXPECT_EQ(GetMessageText(T::lsAddress), "Empf\xE4nger: ");
  EXPECT_EQ(GetMessageText(T::stRRC), "Message Recipient: %s");

  // A name no longer in the file keeps its last value.
  WriteStrings("lsAddress='To: '\r\n");
  // A load works on the current texts, not on the defaults, so removing a line from the file does
  // not bring its default back.
  LoadMessageTexts();
  EXPECT_EQ(GetMessageText(T::stUnknownUser), "Unbekannter Empf\xE4nger ");
  EXPECT_EQ(GetMessageText(T::lsAddress), "To: ");

  // Without the file every text stays as it was.
  ASSERT_TRUE(std::filesystem::remove(dir_.Lx("strings.dat")));
  LoadMessageTexts();
  EXPECT_EQ(GetMessageText(T::lsAddress), "To: ");
  EXPECT_EQ(GetMessageText(T::stUnknownUser), "Unbekannter Empf\xE4nger ");
}

TEST_F(MessageTextsTest, UnreadableFileChangesNoText) {
  WriteStrings("lsAddress='To: '\r\n");
  LoadMessageTexts();
  // The content differs from what was loaded, so a read that got through would show as "Other: ".
  WriteStrings("lsAddress='Other: '\r\n");
  // Static because the lambda becomes a plain function pointer and so cannot capture a local.
  static platform::FileSyscalls real;
  // The copy must be taken before the entry is replaced; otherwise real.open would be the lambda
  // itself and call itself without end.
  real = platform::FileSyscallTable();
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) {
    // Other files still open normally, so the failure is confined to strings.dat.
    if (std::strstr(path, "strings.dat")) {
      errno = EACCES;
      return -1;
    }
    return real.open(path, flags, mode);
  };
  LoadMessageTexts();
  platform::ResetFileSyscalls();
  EXPECT_EQ(GetMessageText(T::lsAddress), "To: ");
  EXPECT_EQ(DefaultNamedStringCount(), 107) << "the registry is rebuilt before the file is read";
}

// Readers take whole sets while another thread reloads: every set a reader
// holds is one file's version, never a mix, and stays unchanged while held.
TEST_F(MessageTextsTest, ReadersNeverSeeAReloadHalfDone) {
  // The three texts share one value within a file, so two different values in one set prove a mix.
  const std::string first = "stRRA='one'\r\nstRRB='one'\r\nstRRC='one'\r\n";
  const std::string second = "stRRA='two'\r\nstRRB='two'\r\nstRRC='two'\r\n";
  WriteStrings(first);
  // Loaded before the readers start, since they count the default texts as a mix too.
  LoadMessageTexts();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        // Taken once per pass and kept, so all three lookups go to the same set.
        auto set = MessageTexts();
        const std::string a = (*set)[size_t(T::stRRA)];
        // Gives the reloading thread a chance to run between the lookups, which is when a set
        // changed in place would show.
        std::this_thread::yield();
        if ((*set)[size_t(T::stRRB)] != a || (*set)[size_t(T::stRRC)] != a || (a != "one" && a != "two")) ++mixed;
        // This call may already see a newer set than the one held, so it is checked for being
        // non-empty and not compared with the held value.
        if (GetMessageText(T::stRRC).empty()) ++mixed;
        ++reads;
      }
    });
  for (int i = 0; i < 200; ++i) {
    // Starts with the second file because the first is already loaded, so each of the 200 reloads
    // changes the texts. Writing and loading share this thread, so no load meets a half-written
    // file.
    WriteStrings(i % 2 ? first : second);
    LoadMessageTexts();
  }
  // Must come before the joins, or the readers would loop forever. The joins in turn keep the
  // locals they captured by reference alive until they are done.
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  // Without a single completed read, a mixed count of 0 would prove nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
