// Account migration: neutral bodies until the migration routines land.
#include "delivery/AccountMigration.h"

void WriteMigrationLog(const std::string&) {}

void CompleteAccountMigration(TPOP3ClientConnection&, uint8_t, bool) {}
