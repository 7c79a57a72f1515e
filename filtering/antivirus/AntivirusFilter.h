// The antivirus result bits of a message context as the antivirus stage
// leaves them and the content filters test them.
//
// Bits: 1 scanned, 2 infected, 4 an engine met a password-protected archive,
// 8 clean.
#pragma once
#include <cstdint>

constexpr uint8_t kAntivirusScanned = 1;
constexpr uint8_t kAntivirusInfected = 2;
constexpr uint8_t kAntivirusProtectedArchive = 4;
constexpr uint8_t kAntivirusClean = 8;

// ORs bits into the context's antivirus result bits; nothing without a
// context. context is a message context record (kSMTPConnectionSize bytes).
void SetAntivirusFlag(uint8_t* context, uint8_t bits);

// The antivirus condition of the content filters: false unless the message
// was scanned; with mask 0 true; else true when one of the bits 2, 4, 8 is
// set both in mask and in the result bits.
bool GetAntivirusFilterResult(const uint8_t* context, uint32_t mask);
