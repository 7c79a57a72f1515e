/* Shared helpers of the stub antivirus engines. A stub decides from the
 * scanned file's own text: markers "<TAG>:<WORD>=<VALUE>;" (for example
 * "ASW:VIRUS=Eicar-Test;") say what the engine answers. Every call is
 * appended as one line to the file named by TOLVANE_AVSTUB_LOG (when set),
 * so tests see the arguments and the order of calls. */
#ifndef TOLVANE_AVSTUB_H
#define TOLVANE_AVSTUB_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void StubLog(const char* format, ...) {
  const char* path = getenv("TOLVANE_AVSTUB_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

/* The first 64 KB of the file, zero-terminated; empty when unreadable. */
static void StubReadFile(const char* name, char* text, size_t size) {
  text[0] = 0;
  FILE* f = fopen(name, "rb");
  if (!f) return;
  size_t n = fread(text, 1, size - 1, f);
  text[n] = 0;
  fclose(f);
}

/* The value of "<key>" up to the next ";" (key includes the "="), copied
 * into value; 1 when the key is there. */
static int StubMarker(const char* text, const char* key, char* value, size_t size) {
  const char* at = strstr(text, key);
  if (!at) return 0;
  at += strlen(key);
  size_t n = 0;
  while (at[n] && at[n] != ';' && n + 1 < size) ++n;
  if (value && size) {
    memcpy(value, at, n);
    value[n] = 0;
  }
  return 1;
}

static int StubEnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

#endif
