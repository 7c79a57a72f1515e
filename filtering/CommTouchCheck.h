// The classification daemon test of the antispam check. Until the daemon's
// client is built the daemon never answers and nothing is scored.
#pragma once
#include <cstdint>

// Classifies the context's message and scores it; false when the daemon
// gave no answer (neutral: false).
bool RunCommTouchCheck(uint8_t* context);

// Test support: replaces the entry (null restores the neutral one).
void SetCommTouchDoubleForTest(bool (*check)(uint8_t*));
