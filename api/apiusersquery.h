// Account queries: the filter that the account enumerator runs on each
// record of a file-mode enumeration with a query text.
#pragma once
#include "tolvane/dbbackend.h"

// Installs the query filter into the account store (once per process; the
// first enumeration opened with a query does it).
void InstallUserQueryFilter();

// The filter on the enumerator's current record (tests): true keeps it.
bool MatchUserQueryForTest(TAccountEnum& accountEnum);
