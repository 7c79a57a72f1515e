/* A stub of the ZOPH engine for tests. Markers in the scanned file:
 *   ZOPH:CODE=N;     the result code (default 0)
 *   ZOPH:NAME=TEXT;  the name written to the name buffer
 *   ZOPH:FALSE;      ZOPH_ScanFile answers false
 * Environment: TOLVANE_AVSTUB_ZOPH_INIT=0 makes ZOPH_Init answer false. */
#include <stdint.h>

#include "avstub.h"
#include "tolvane/avengine.h"

int32_t ZOPH_Init(void) {
  StubLog("zoph ZOPH_Init");
  return StubEnvInt("TOLVANE_AVSTUB_ZOPH_INIT", 1);
}

int32_t ZOPH_ScanFile(char* file, int32_t* code, char* name) {
  /* Both buffers are 1025 bytes and arrive filled with zeros. */
  int zeroTail = 1;
  for (int i = (int)strlen(file); i < 1025; ++i)
    if (file[i] != 0 || name[i] != 0) zeroTail = 0;
  StubLog("zoph ZOPH_ScanFile %s %d", file, zeroTail);
  static __thread char text[65536];
  StubReadFile(file, text, sizeof text);
  if (StubMarker(text, "ZOPH:FALSE", 0, 0)) return 0;
  char value[1100] = "0";
  StubMarker(text, "ZOPH:CODE=", value, sizeof value);
  *code = atoi(value);
  if (StubMarker(text, "ZOPH:NAME=", value, sizeof value)) {
    size_t n = strlen(value);
    memcpy(name, value, n > 1024 ? 1024 : n);
  }
  return 1;
}

int32_t ZOPH_ReloadDatabase(void) {
  StubLog("zoph ZOPH_ReloadDatabase");
  return 1;
}
