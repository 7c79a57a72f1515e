/* Shared by the fake filter libraries: appending what they were given to
 * the file named by TOLVANE_FILTER_DUMP. */
#ifndef TOLVANE_FAKE_FILTERDUMP_H
#define TOLVANE_FAKE_FILTERDUMP_H
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* OpenDump(void) {
  const char* path = getenv("TOLVANE_FILTER_DUMP");
  return path ? fopen(path, "ab") : NULL;
}

/* "plain" and the three fields of the 768-byte block, each with the count
 * of bytes before its zero (256 when it has none). */
static void DumpBlock(const char* kind, const unsigned char* block) {
  FILE* f = OpenDump();
  if (!f) return;
  fprintf(f, "%s\n", kind);
  for (int i = 0; i < 3; ++i) {
    const char* field = (const char*)block + 256 * i;
    size_t n = strnlen(field, 256);
    fprintf(f, "%zu:", n);
    fwrite(field, 1, n, f);
    fputc('\n', f);
  }
  fclose(f);
}

/* The table row the test chose, -1 when none. */
static int FilterRow(void) {
  const char* row = getenv("TOLVANE_FILTER_ROW");
  return row ? atoi(row) : -1;
}
#endif
