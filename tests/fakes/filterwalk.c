/* A filter library with the simple entry point only, meant to be copied
 * under several names: each copy appends "NAME" and its block to the dump
 * file and answers the value that TOLVANE_WALK_ANSWERS gives its file name
 * ("a.so=0,b.so=3"; 0 when it is not named). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>

#include "filterdump.h"

int32_t QuelmFilterProc(void* block);

static const char* OwnName(void) {
  Dl_info info;
  if (!dladdr((void*)&QuelmFilterProc, &info) || !info.dli_fname) return "?";
  const char* slash = strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

int32_t QuelmFilterProc(void* block) {
  (void)FilterRow; /* shared helper this fake does not need */
  const char* name = OwnName();
  DumpBlock(name, (const unsigned char*)block);
  const char* answers = getenv("TOLVANE_WALK_ANSWERS");
  size_t n = strlen(name);
  for (const char* p = answers; p && *p;) {
    if (strncmp(p, name, n) == 0 && p[n] == '=') return (int32_t)atoi(p + n + 1);
    p = strchr(p, ',');
    if (p) ++p;
  }
  return 0;
}
