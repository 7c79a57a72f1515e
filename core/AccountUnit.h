// The account store: account records in users.cfg or the database back
// end, and the account record cache.
//
// Only the entry points the settings unit calls exist so far.
#pragma once

// Creates (or empties) the account record cache; the caller holds global
// lock 0.
void InitAccountCache();
