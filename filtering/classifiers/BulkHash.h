// The bulk-message hash test of the antispam check: every checked message
// adds its recipient count to a counter file named after the MD5 digest of
// its text, beneath the spam folder's "hash\" folder; once the count
// reaches SpamHashThreshold the message gets points growing with the count.
// Counter files are shared by every checking process: read without a lock,
// written under global lock 3 (a temporary file renamed over the old one).
#pragma once
#include <cstdint>
#include <string>

// The folder of the counter files beneath the spam folder.
inline constexpr const char* kSpamHashFolder = "hash\\";

// The digest (32 lower-case hexadecimal characters) of the context's
// message text that SpamHashMode names; empty when that text is empty.
std::string ComputeSpamHashText(uint8_t* context);

// The counter file of a digest: spam folder + "hash\" + digest.
std::string SpamHashFileName(const std::string& digest);

// The points (in hundredths) of a count that reached threshold: the count's
// excess over the threshold, relative to it, times the count, plus the
// score; truncated and kept within 32 bits. A threshold of 0 or below
// leaves no sound ratio: the score alone then.
int32_t SpamHashPoints(int64_t count, int32_t threshold, double score);

// True when the context's message counts as bulk; adds its points to the
// context's spam score itself. A message without hashed text is neither
// counted nor scored.
bool CheckSpamHash(uint8_t* context);

// Test support: replaces the entry (null restores the real test).
void SetSpamHashDoubleForTest(bool (*check)(uint8_t*));
