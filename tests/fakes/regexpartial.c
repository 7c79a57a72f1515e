/* A library named like the regular-expression library that lacks recomp:
 * the binding must pass over it. Any call that does reach it answers as a
 * match, which a test would see. */
#include <stdint.h>

int32_t regexec(int32_t handle, const char *text) {
  (void)handle;
  (void)text;
  return 1;
}

void regfree(int32_t handle) { (void)handle; }
