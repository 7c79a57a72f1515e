// The bulk-message hash test of the antispam check. Until the hash store is
// built no message counts as bulk and nothing is scored.
#pragma once
#include <cstdint>

// True when the context's message counts as bulk; adds its points to the
// context's spam score itself (neutral: false).
bool CheckSpamHash(uint8_t* context);

// Test support: replaces the entry (null restores the neutral one).
void SetSpamHashDoubleForTest(bool (*check)(uint8_t*));
