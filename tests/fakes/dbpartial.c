/* A database back end that exports only two entry points, to test the
 * calls that find theirs missing. Built as C, so it also proves that the
 * back end's header compiles as C99. */
#include "tolvane/dbbackend.h"

int32_t DBSetConnection(const char *connection) {
  return connection && connection[0] ? 7 : 0;
}

int32_t DBGetDomainCount(void) {
  return (int32_t)(sizeof(TAccountEnum) == DB_ACCOUNT_ENUM_SIZE ? 3 : -3);
}
