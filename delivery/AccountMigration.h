// Account migration: what a client session in a migration mode (2 to 4)
// reports back. The migration log and the completion of a migrated
// account are filled in with the migration routines; until then these
// answer neutrally.
#pragma once
#include <cstdint>
#include <string>

class TPOP3ClientConnection;

// One line to the migration log (a blank log path writes nothing).
void WriteMigrationLog(const std::string& text);

// The end of a migration session: rec as the session left it, the
// migration mode (2 to 4) and whether the login failed.
void CompleteAccountMigration(TPOP3ClientConnection& rec, uint8_t mode, bool loginFailed);
