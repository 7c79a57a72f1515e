/* A filter library with the simple entry point only: it appends the block
 * it gets to the dump file and answers TOLVANE_FILTER_ROW (0 without it). */
#include <stdint.h>

#include "filterdump.h"

int32_t QuelmFilterProc(void* block) {
  DumpBlock("plain", (const unsigned char*)block);
  int row = FilterRow();
  return row < 0 ? 0 : row;
}
