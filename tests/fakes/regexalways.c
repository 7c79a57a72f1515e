/* A complete stand-in for the regular-expression library: every pattern
 * compiles (handle 7) and matches every text. */
#include <stdint.h>

int32_t recomp(const char *pattern, int32_t flags) {
  (void)flags;
  return pattern ? 7 : 0;
}

int32_t regexec(int32_t handle, const char *text) { return handle == 7 && text ? 1 : 0; }

int32_t regexec_ex(int32_t handle, const char *text, int32_t length) {
  (void)length;
  return handle == 7 && text ? 1 : 0;
}

void regfree(int32_t handle) { (void)handle; }

int32_t regexec_bounded(int32_t handle, const char *text, int32_t length) {
  (void)length;
  return handle == 7 && text ? 1 : 0;
}
