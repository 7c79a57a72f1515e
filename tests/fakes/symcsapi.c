/* A stub of the symcsapi scan client for tests. Markers in the scanned
 * file:
 *   SYM:CODE=N;      the code ScanClientScanFile answers (default 0)
 *   SYM:NAME=TEXT;   the problem text (default "Sym.Test")
 *   SYM:PROBLEM=N;   the code ScanResultGetProblem answers (default 0)
 *   SYM:NORESULTS;   no results handle comes back
 * Environment: TOLVANE_AVSTUB_SYM_STARTFAIL=1 makes ScanClientStartUp
 * fail. */
#include <stdint.h>

#include "avstub.h"
#include "tolvane/avengine.h"

static __thread char gText[65536];
static int gClient = 0;
static int gResults = 0;

int32_t ScanClientStartUp(void** client, char* server) {
  StubLog("sym ScanClientStartUp %s", server);
  if (StubEnvInt("TOLVANE_AVSTUB_SYM_STARTFAIL", 0)) return 2;
  *client = &gClient;
  return 0;
}

int32_t ScanClientShutDown(void* client) {
  StubLog("sym ScanClientShutDown %d", client == &gClient);
  return 0;
}

int32_t ScanClientScanFile(void* client, char* fileName, char* originalName, int32_t reserved, char* policy,
                           void** results) {
  StubLog("sym ScanClientScanFile %d %s %s %d %s", client == &gClient, fileName, originalName, reserved, policy);
  StubReadFile(fileName, gText, sizeof gText);
  char code[16] = "0";
  StubMarker(gText, "SYM:CODE=", code, sizeof code);
  *results = StubMarker(gText, "SYM:NORESULTS", 0, 0) ? 0 : &gResults;
  return atoi(code);
}

int32_t ScanResultGetNumProblems(void* results, int32_t* count) {
  StubLog("sym ScanResultGetNumProblems %d", results == &gResults);
  *count = 1;
  return 0;
}

int32_t ScanResultGetProblem(void* results, int32_t problem, int32_t attribute, char* buffer, int32_t* length) {
  StubLog("sym ScanResultGetProblem %d %d %d %d", results == &gResults, problem, attribute, *length);
  char name[600] = "Sym.Test";
  StubMarker(gText, "SYM:NAME=", name, sizeof name);
  char code[16] = "0";
  StubMarker(gText, "SYM:PROBLEM=", code, sizeof code);
  size_t n = strlen(name);
  if ((int32_t)n > *length) n = (size_t)*length;
  memcpy(buffer, name, n);
  /* Bytes after the reported length are not part of the name. */
  if ((int32_t)n < *length) buffer[n] = 'Z';
  *length = (int32_t)n;
  return atoi(code);
}

int32_t ScanResultsFree(void* results) {
  StubLog("sym ScanResultsFree %d", results == &gResults);
  return 0;
}
