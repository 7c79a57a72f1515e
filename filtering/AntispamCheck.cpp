// The antispam check of a message. So far: the reason text of the antispam
// log (names of the reason bits with the details the context holds), also
// offered to the core through the neighbour hooks.
#include "filtering/AntispamCheck.h"

#include <span>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"

namespace {

using L = TSMTPConnectionLayout;

// The reason text is a short string.
constexpr size_t kReasonTextLimit = 255;

// A detail of a reason name, read from the context image.
enum class TReasonDetail { None, RulesScore, Probability, BodyLetters, CharsetLetters, QuillonClass, BypassLetters };

struct TReasonName {
  uint16_t bit;
  const char* name;
  TReasonDetail detail;
};

// In the order the text names them.
constexpr TReasonName kReasonNames[] = {
    {kReasonSpamAssassin, "SpamAssassin", TReasonDetail::RulesScore},
    {kReasonBayes, "Bayes", TReasonDetail::Probability},
    {kReasonBody, "Body", TReasonDetail::BodyLetters},
    {kReasonCharset, "Charset", TReasonDetail::CharsetLetters},
    {kReasonQuillon, "Quillon", TReasonDetail::QuillonClass},
    {kReasonStaticFilter, "StaticFilter", TReasonDetail::None},
    {kReasonContentFilter, "ContentFilter", TReasonDetail::None},
    {kReasonAntiSpam, "AntiSpam", TReasonDetail::None},
    {kReasonRules, "Rules", TReasonDetail::None},
    {kReasonAntiVirus, "AntiVirus", TReasonDetail::None},
    {kReasonHash, "Hash", TReasonDetail::None},
    {kReasonQuarantine, "Quarantine", TReasonDetail::None},
    {kReasonSender, "Sender", TReasonDetail::None},
    {kReasonBypass, "Bypass", TReasonDetail::BypassLetters},
    {kReasonBlacklist, "Blacklist", TReasonDetail::None},
};

struct TDetailLetter {
  uint32_t bit;
  char letter;
};

// Test-detail letters of the body tests, in bit order.
constexpr TDetailLetter kBodyLetters[] = {
    {0x1, 'P'}, {0x2, 'E'}, {0x4, 'N'}, {0x8, 'I'}, {0x10, 'B'}, {0x20, 'R'}, {0x40, 'S'}, {0x80, 'F'}, {0x100, 'K'},
};
// Test-detail letters of the charset tests.
constexpr TDetailLetter kCharsetLetters[] = {{0x200, 'F'}, {0x400, 'M'}};
// Test-detail bits of the Quillon classes.
constexpr uint32_t kQuillonHighest = 0x800;
constexpr uint32_t kQuillonHigh = 0x1000;
// Bypass letters, in the order the text writes them.
constexpr TDetailLetter kBypassLetters[] = {
    {0x2, 'W'}, {0x4, 'T'}, {0x40, 'Q'}, {0x8, 'O'}, {0x10, 'S'}, {0x20, 'B'}, {0x80, 'M'}, {0x100, 'G'}, {0x200, 'K'},
};

template <size_t N>
std::string Letters(const TDetailLetter (&table)[N], uint32_t bits) {
  std::string out;
  for (const TDetailLetter& l : table)
    if (bits & l.bit) out += l.letter;
  return out;
}

// value / 100 with two decimals, exactly ("-1.50").
std::string Hundredths(int64_t value) {
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? uint64_t(-value) : uint64_t(value);
  const uint64_t fraction = magnitude % 100;
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") +
         std::to_string(fraction);
}

std::string DetailText(TReasonDetail detail, platform::RecordView c) {
  const uint32_t details = L::kTestDetails.Get(c);
  switch (detail) {
    case TReasonDetail::None: return {};
    case TReasonDetail::RulesScore: return Hundredths(L::kRulesScore.Get(c));
    case TReasonDetail::Probability: return Hundredths(uint32_t(L::kBayesResult.Get(c)));
    case TReasonDetail::BodyLetters: return Letters(kBodyLetters, details);
    case TReasonDetail::CharsetLetters: return Letters(kCharsetLetters, details);
    case TReasonDetail::QuillonClass:
      return (details & kQuillonHighest) ? "Y" : (details & kQuillonHigh) ? "H" : "N";
    case TReasonDetail::BypassLetters: return Letters(kBypassLetters, L::kBypassBits.Get(c));
  }
  return {};
}

void InstallAntispamCheckHooks(TNeighbourHooks& hooks) { hooks.GetSpamReasonText = GetSpamReasonText; }

const bool kAntispamCheckHooksInstalled = AddNeighbourHooksInstaller(InstallAntispamCheckHooks);

}  // namespace

std::string GetSpamReasonText(uint16_t reasons, const uint8_t* context) {
  const platform::RecordView c = context ? platform::RecordView(context, kSMTPConnectionSize) : platform::RecordView();
  std::string text;
  for (const TReasonName& r : kReasonNames) {
    if (!(reasons & r.bit)) continue;
    text += r.name;
    if (context && r.detail != TReasonDetail::None) text += "=" + DetailText(r.detail, c);
    text += ",";
    if (text.size() > kReasonTextLimit + 1) break;  // the rest would be cut anyway
  }
  if (!text.empty()) text.pop_back();
  if (text.size() > kReasonTextLimit) text.resize(kReasonTextLimit);
  return text;
}
