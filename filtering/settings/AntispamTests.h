// The fixed tests of the antispam check: the HTML and body tests run on the
// text parts of the message file, and the sender tests run against DNS and
// the sending host. Each test is switched by its own antispam setting and
// adds its own points to the context's spam score, in hundredths (the
// setting's points x 100, truncated toward zero).
//
// The routines take the setting values they read as a small struct, so the
// check passes them from its settings snapshot and tests pass them directly.
// The context is a message context image (kSMTPConnectionSize bytes).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Test-detail bits of the HTML and body tests (the context's test details).
constexpr uint32_t kSpamDetailHTMLEqual = 0x1;        // HTML and plain text differ, or HTML only
constexpr uint32_t kSpamDetailExternalURL = 0x2;      // images loaded from the web
constexpr uint32_t kSpamDetailNoText = 0x4;           // HTML without text
constexpr uint32_t kSpamDetailEmbeddedImage = 0x8;    // an image part
constexpr uint32_t kSpamDetailBlankMail = 0x10;       // no body words, empty Subject
constexpr uint32_t kSpamDetailReceivedHeader = 0x20;  // at most one Received header
constexpr uint32_t kSpamDetailScript = 0x40;          // a script
constexpr uint32_t kSpamDetailOtherFilters = 0x80;    // an item of SpamHTMLOtherFilters
constexpr uint32_t kSpamDetailBlockKeyword = 0x100;   // an item of BlockKeywords

// The antispam settings the HTML and body tests read (field = setting key;
// defaults as the settings table has them). The ";"-lists are taken as
// given: the settings loader has lower-cased them.
struct TSpamHTMLTestSettings {
  bool SpamHTMLEqual = true;
  double SpamHTMLEqualScore = 1.5;
  bool SpamHTMLExternalURL = true;
  double SpamHTMLExternalURLScore = 1.5;
  bool SpamHTMLNoText = true;
  double SpamHTMLNoTextScore = 1.5;
  bool SpamHTMLEmbeddedImage = true;
  double SpamHTMLEmbeddedImageScore = 1.0;
  bool SpamBlankMail = true;
  double SpamBlankMailScore = 1.0;
  bool SpamReceivedHeader = true;
  double SpamReceivedHeaderScore = 1.0;
  bool SpamHTMLScript = true;
  double SpamHTMLScriptScore = 1.5;
  std::string SpamHTMLOtherFilters;
  double SpamHTMLOtherFiltersScore = 1.5;
  bool SpamBList = false;
  std::string BlockKeywords;
  double BlockKeywordScore = 10.0;
};

// The antispam settings the sender tests read.
struct TSpamSenderTestSettings {
  bool SpamNoSenderDomain = false;
  double SpamNoSenderDomainScore = 1.5;
  bool SpamHELOIP = false;
  double SpamHELOIPScore = 1.5;
  bool SpamRemoteSMTP = false;
  double SpamRemoteSMTPScore = 1.5;
  int32_t SpamRemoteSMTPConnectTimeout = 3000;  // ms
};

// Adds points (a setting's value) to the context's spam score: value x 100
// truncated toward zero, the sum kept within 32 bits.
void AddSpamPoints(uint8_t* context, double points);

// RunHTMLSpamChecks: the HTML and body tests on the message file the
// context names. htmlParts, plainParts and bodyGaveWords come from the
// check's scan of the message. Each hit adds its points and its detail bit
// to the context. True when any test hit; false at once when every test is
// switched off. A message file that cannot be read gives empty texts.
bool RunHTMLSpamChecks(uint8_t* context, const TSpamHTMLTestSettings& settings, int32_t htmlParts,
                       int32_t plainParts, bool bodyGaveWords);

// NormalizeSpamText: lower-cased and trimmed. strict keeps only the letters
// a-z and bytes of 128 or more (TAB, LF and blank become one blank each)
// and drops one-letter words. Both modes then turn LF and TAB into blanks,
// remove CR and reduce every run of blanks to one.
void NormalizeSpamText(std::string& s, bool strict);

// AnyItemInText: true when some item occurs in text (case-sensitive);
// false for no items.
bool AnyItemInText(const std::vector<std::string>& items, std::string_view text);

// RunSenderChecks: the three sender tests (sender domain in DNS, HELO name
// resolving to the peer, the peer taking a connection on port 25). Each hit
// adds its points to the context and the reason 0x1000 to reasons.
void RunSenderChecks(uint8_t* context, const TSpamSenderTestSettings& settings, uint16_t& reasons);

// TestSenderSMTPConnect: true when host (IP text or name) takes a TCP
// connection on port 25 within timeoutMs, and also when host is empty or
// the connection cannot even be started (no address, no socket). A refused
// connection and one that does not complete in time give false. Waits at
// most timeoutMs (negative counts as 0) besides name resolution.
bool TestSenderSMTPConnect(const std::string& host, int32_t timeoutMs);

// The port TestSenderSMTPConnect probes (25 unless a test sets another;
// 0 or below restores 25).
void SetSenderProbePortForTest(int32_t port);
int32_t GetSenderProbePort();

// TLDObject: the edit-distance calculator (insertion, deletion and
// substitution each cost 1) over a full table of (length a + 1) x
// (length b + 1) 32-bit cells. Texts count up to their first zero byte.
// When the table cannot be made (more than kMaxCells cells, or no memory)
// the distance is 0.
class TLDObject {
public:
  static constexpr uint64_t kMaxCells = uint64_t(1) << 26;
  int32_t Distance(std::string_view a, std::string_view b) const;
};

// ComputeLevenshteinDistance: the distance of a TLDObject made for the call.
int32_t ComputeLevenshteinDistance(std::string_view a, std::string_view b);
