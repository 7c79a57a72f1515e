// Account store entry points used by the settings unit.
#include "core/AccountUnit.h"

// Stub until the account cache is built: nothing to create.
void InitAccountCache() {}
