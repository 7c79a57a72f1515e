// The antivirus result bits of a message context.
#include "filtering/antivirus/AntivirusFilter.h"

#include "core/SMTPConnectionLayout.h"

// Bits are only ever added here, so marks set at different steps of a scan add up in the one byte
// that GetAntivirusFilterResult reads.
void SetAntivirusFlag(uint8_t* context, uint8_t bits) {
  if (!context) return;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  const auto& field = TSMTPConnectionLayout::kAntivirusBits;
  field.Set(c, uint8_t(field.Get(c) | bits));
}

bool GetAntivirusFilterResult(const uint8_t* context, uint32_t mask) {
  if (!context) return false;
  const uint8_t bits = TSMTPConnectionLayout::kAntivirusBits.Get(platform::RecordView(context, kSMTPConnectionSize));
  if (!(bits & kAntivirusScanned)) return false;
  if (mask == 0) return true;
  // Mask 3 and result 9 share only the scanned bit, which does not count here, so the answer is
  // false.
  return (mask & bits & (kAntivirusInfected | kAntivirusProtectedArchive | kAntivirusClean)) != 0;
}
