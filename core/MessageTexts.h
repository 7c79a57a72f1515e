// The system's message texts and their localisation (strings.dat).
//
// Only the entry points the settings unit calls exist so far.
#pragma once

// Loads the message texts and their local replacements; run by every
// settings load.
void LoadMessageTexts();
