// The antispam reason text: names in the log's order, the details a
// context gives, and the entry in the core's hook table.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/AntispamCheck.h"

namespace antispam_check_test {

using L = TSMTPConnectionLayout;

struct TContextImage {
  std::array<uint8_t, kSMTPConnectionSize> bytes{};
  platform::RecordSpan Rec() { return platform::RecordSpan(bytes); }
};

TEST(SpamReasonText, NamesComeInTheLogOrder) {
  struct Case {
    uint16_t reasons;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x8000, ""},  // no name
      {0x0200, "Bypass"},
      {0x2000 | 0x0200 | 0x4000 | 0x0001, "SpamAssassin,Quillon,Bypass,Blacklist"},
      {0x7FFF,
       "SpamAssassin,Bayes,Body,Charset,Quillon,StaticFilter,ContentFilter,AntiSpam,Rules,AntiVirus,Hash,"
       "Quarantine,Sender,Bypass,Blacklist"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSpamReasonText(c.reasons, nullptr), c.text) << c.reasons;
}

TEST(SpamReasonText, DetailsComeFromTheContext) {
  struct Case {
    uint16_t reasons;
    int32_t rulesScore, bayes;
    uint32_t details;
    uint16_t bypass;
    const char* text;
  } cases[] = {
      {0x0001 | 0x0002 | 0x0200, 350, 9900, 0, 0x4, "SpamAssassin=3.50,Bayes=99.00,Bypass=T"},
      {0x0001 | 0x0002, -150, 10000, 0, 0, "SpamAssassin=-1.50,Bayes=100.00"},
      {0x0001 | 0x0002, 5, 0, 0, 0, "SpamAssassin=0.05,Bayes=0.00"},
      {0x0001 | 0x0002, INT32_MIN, -1, 0, 0, "SpamAssassin=-21474836.48,Bayes=42949672.95"},  // the probability is unsigned
      // Body letters in bit order, then the charset letters.
      {0x0004 | 0x0008, 0, 0, 0x7FF, 0, "Body=PENIBRSFK,Charset=FM"},
      {0x0004 | 0x0008, 0, 0, 0x400 | 0x20 | 0x1, 0, "Body=PR,Charset=M"},
      {0x0004 | 0x0008, 0, 0, 0, 0, "Body=,Charset="},
      // The Quillon class: Y over H over N.
      {0x4000, 0, 0, 0x800 | 0x1000, 0, "Quillon=Y"},
      {0x4000, 0, 0, 0x1000, 0, "Quillon=H"},
      {0x4000, 0, 0, 0x7FF, 0, "Quillon=N"},
      // Bypass letters W T Q O S B M G K, whatever the bit order.
      {0x0200, 0, 0, 0, 0x3FE, "Bypass=WTQOSBMGK"},
      {0x0200, 0, 0, 0, 0x40 | 0x8 | 0x200, "Bypass=QOK"},
      // Names without details stay bare.
      {0x0010 | 0x0400 | 0x2000, 350, 9900, 0x7FF, 0x3FE, "StaticFilter,Hash,Blacklist"},
  };
  for (const Case& c : cases) {
    TContextImage ctx;
    L::kRulesScore.Set(ctx.Rec(), c.rulesScore);
    L::kBayesResult.Set(ctx.Rec(), c.bayes);
    L::kTestDetails.Set(ctx.Rec(), c.details);
    L::kBypassBits.Set(ctx.Rec(), c.bypass);
    // The reason bits of the context are not the ones asked for.
    L::kReasonBits.Set(ctx.Rec(), uint16_t(0xFFFF));
    EXPECT_EQ(GetSpamReasonText(c.reasons, ctx.bytes.data()), c.text) << c.text;
  }
  // Every name with its longest details stays within the short string.
  TContextImage full;
  L::kRulesScore.Set(full.Rec(), INT32_MIN);
  L::kBayesResult.Set(full.Rec(), -1);
  L::kTestDetails.Set(full.Rec(), 0xFFFFFFFFu);
  L::kBypassBits.Set(full.Rec(), uint16_t(0xFFFF));
  EXPECT_EQ(GetSpamReasonText(0xFFFF, full.bytes.data()),
            "SpamAssassin=-21474836.48,Bayes=42949672.95,Body=PENIBRSFK,Charset=FM,Quillon=Y,StaticFilter,"
            "ContentFilter,AntiSpam,Rules,AntiVirus,Hash,Quarantine,Sender,Bypass=WTQOSBMGK,Blacklist");
}

TEST(SpamReasonText, TheCoreReachesItThroughTheHookTable) {
  ResetNeighbourHooks();
  TContextImage ctx;
  L::kRulesScore.Set(ctx.Rec(), 350);
  L::kBayesResult.Set(ctx.Rec(), 9900);
  L::kBypassBits.Set(ctx.Rec(), uint16_t(0x4));
  EXPECT_EQ(NeighbourHooks().GetSpamReasonText(0x0203, ctx.bytes.data()), "SpamAssassin=3.50,Bayes=99.00,Bypass=T");
  EXPECT_EQ(NeighbourHooks().GetSpamReasonText(0x0203, nullptr), "SpamAssassin,Bayes,Bypass");
}

}  // namespace antispam_check_test
