/* A stub of the aswengin engine for tests. Markers in the scanned file:
 *   ASW:VIRUS=NAME;   a virus (id 7) reported through the found callback;
 *                     an empty NAME leaves the details empty
 *   ASW:FLAGGED;      a finding with a non-zero flag (not a virus)
 *   ASW:PROTECTED;    a password-protected archive (code 42056)
 *   ASW:REPAIR=OK;    avscanRepair rewrites the file without markers
 *   ASW:REPAIR=FAIL;  avscanRepair answers 1
 *   ASW:REPAIR=KEEP;  avscanRepair answers 0 but leaves the file as it is
 * Environment: TOLVANE_AVSTUB_ASW_INITFAIL=1 makes avworkInitialize fail. */
#include <stdint.h>
#include <sys/stat.h>

#include "avstub.h"
#include "tolvane/avengine.h"

typedef struct {
  int id;
  TAvastFoundCallback found;
  TAvastSizeCallback size;
  char virus[64];
} TStubInstance;

static int gNextInstance = 1;

int32_t avworkInitialize(int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, TAvastFoundCallback found,
                         TAvastSizeCallback size, int32_t a8, void** instance) {
  StubLog("asw avworkInitialize %d %d %d %d %d %d %d %d", a1, a2, a3, a4, a5, found != 0, size != 0, a8);
  if (StubEnvInt("TOLVANE_AVSTUB_ASW_INITFAIL", 0)) return 5;
  TStubInstance* s = (TStubInstance*)calloc(1, sizeof(TStubInstance));
  s->id = __atomic_fetch_add(&gNextInstance, 1, __ATOMIC_SEQ_CST);
  s->found = found;
  s->size = size;
  *instance = s;
  StubLog("asw instance %d", s->id);
  return 0;
}

int32_t avworkClose(void* instance) {
  TStubInstance* s = (TStubInstance*)instance;
  StubLog("asw avworkClose %d", s ? s->id : 0);
  free(s);
  return 0;
}

int32_t avworkCleanup(void) {
  StubLog("asw avworkCleanup");
  return 0;
}

int32_t avfilesScanReal(void* instance, char* fileName, TAvastScanResult* result, int32_t options) {
  TStubInstance* s = (TStubInstance*)instance;
  StubLog("asw avfilesScanReal %d %s %d", s->id, fileName, options);
  struct stat st;
  if (stat(fileName, &st) == 0 && !s->size(1, (int32_t)(st.st_size > 0x7fffffff ? 0x7fffffff : st.st_size))) {
    StubLog("asw skipped %s", fileName);
    return 0;
  }
  static __thread char text[65536];
  StubReadFile(fileName, text, sizeof text);
  uint8_t found = 0;
  if (StubMarker(text, "ASW:PROTECTED", 0, 0)) s->found(0, 0, 42056, 1, result, &found);
  if (StubMarker(text, "ASW:FLAGGED", 0, 0)) s->found(0, 9, 0, 1, result, &found);
  if (StubMarker(text, "ASW:VIRUS=", s->virus, sizeof s->virus)) s->found(0, 7, 0, 0, result, &found);
  StubLog("asw found %d flags %d id %d", found, result->flags, result->virusId);
  return 0;
}

int32_t avscanGetVirusID(void* instance, char* virusName, int32_t* virusId) {
  (void)instance;
  (void)virusName;
  *virusId = 0;
  return 1;
}

int32_t avscanGetVirusDetails(void* instance, int32_t virusId, char* details) {
  TStubInstance* s = (TStubInstance*)instance;
  StubLog("asw avscanGetVirusDetails %d %d", s->id, virusId);
  /* Name in the first 30 bytes (padded with blanks), then bytes that are
   * not part of it. */
  memset(details, ' ', 30);
  memcpy(details, s->virus, strlen(s->virus) > 30 ? 30 : strlen(s->virus));
  memcpy(details + 30, "XTRA!", 6);
  return 0;
}

int32_t avscanGetVirusCount(void* instance, int32_t* count) {
  (void)instance;
  *count = 1;
  return 0;
}

int32_t avscanGetVpsInformation(uint8_t* information) {
  StubLog("asw avscanGetVpsInformation");
  int32_t value = StubEnvInt("TOLVANE_AVSTUB_ASW_VERSION", 0x12345A);
  int32_t number = StubEnvInt("TOLVANE_AVSTUB_ASW_NUMBER", 4711);
  const char* date = getenv("TOLVANE_AVSTUB_ASW_DATE");
  if (!date) date = "5.3.2024";
  memcpy(information + 4, &value, 4);
  memcpy(information + 8, &number, 4);
  memset(information + 12, 0, 11);
  memcpy(information + 12, date, strlen(date) > 11 ? 11 : strlen(date));
  return 0;
}

int32_t avscanRepair(void* instance, char* fileName, int32_t virusId, int32_t mode, int32_t* status) {
  TStubInstance* s = (TStubInstance*)instance;
  StubLog("asw avscanRepair %d %s %d %d", s->id, fileName, virusId, mode);
  static __thread char text[65536];
  StubReadFile(fileName, text, sizeof text);
  char how[16] = "";
  StubMarker(text, "ASW:REPAIR=", how, sizeof how);
  *status = 0;
  if (strcmp(how, "OK") == 0) {
    FILE* f = fopen(fileName, "wb");
    if (!f) return 1;
    fputs("repaired\n", f);
    fclose(f);
    *status = 1;
    return 0;
  }
  return strcmp(how, "KEEP") == 0 ? 0 : 1;
}

int32_t fsSetAvastDataPath(char* path) {
  (void)path;
  return 0;
}

int32_t fsGetAvastDataPath(char* path, int32_t size) {
  if (size > 0) path[0] = 0;
  return 0;
}
