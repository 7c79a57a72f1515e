/* A filter library with both entry points. The simple one dumps its block
 * and answers 1. The extended one dumps the length it was given and every
 * entry of the parameter block ("key:length:text"), then fills the reply
 * from the row of its table that TOLVANE_FILTER_ROW names. */
#include <stdint.h>

#include "filterdump.h"

int32_t QuelmFilterProc(void* block) {
  DumpBlock("plain", (const unsigned char*)block);
  return 1;
}

static unsigned char* PutEntry(unsigned char* at, unsigned key, const char* bytes, unsigned n) {
  at[0] = (unsigned char)(key & 0xFF);
  at[1] = (unsigned char)(key >> 8);
  at[2] = (unsigned char)(n & 0xFF);
  at[3] = (unsigned char)(n >> 8);
  memcpy(at + 4, bytes, n);
  return at + 4 + n;
}

struct Entry {
  unsigned key;
  const char* bytes;
  unsigned n; /* with the zero byte where the text has one */
};

struct Row {
  int32_t value;
  int32_t lengthOut; /* the length left for the caller; -1 keeps it */
  struct Entry entries[4];
};

/* The answers; an entry of key 0 ends a row's list. */
static const struct Row kRows[] = {
    /* 0 */ {0, -1, {{0, 0, 0}}},
    /* 1 */ {1, -1, {{500, "550", 4}, {501, "5.7.1", 6}, {502, "  Refused by filter \t", 22}, {0, 0, 0}}},
    /* 2 */ {1, -1, {{502, "text only", 10}, {0, 0, 0}}},
    /* 3 */ {0, -1, {{505, "-250", 5}, {0, 0, 0}}},
    /* 4 */ {0, -1, {{505, "\x2c\x01\x00\x00", 5}, {0, 0, 0}}},
    /* 5 */ {0, -1, {{505, "", 1}, {0, 0, 0}}},
    /* 6 */ {0, -1, {{505, "\x05", 2}, {0, 0, 0}}},
    /* 7 */ {2, 0, {{500, "550", 4}, {505, "100", 4}, {0, 0, 0}}},
    /* 8 */ {1, -1, {{500, "451", 4}, {502, "past the end", 2000}, {0, 0, 0}}},
    /* 9 */ {3, -1, {{505, " 42 ", 5}, {500, "554", 4}, {0, 0, 0}}},
    /* 10 */ {0, -1, {{505, "\xff\xff\xff\xff", 5}, {0, 0, 0}}},
    /* 11 */ {1, -1, {{0, 0, 0}}},
    /* 12: the length left covers the first entry only */
    /* 12 */ {1, 8, {{500, "550", 4}, {502, "beyond", 7}, {0, 0, 0}}},
};

int32_t QuelmFilterProc2(void* params, void* reply, int32_t* length) {
  FILE* f = OpenDump();
  if (f) {
    fprintf(f, "extended %d\n", (int)*length);
    const unsigned char* p = (const unsigned char*)params;
    for (;;) {
      unsigned key = p[0] | (p[1] << 8);
      unsigned n = p[2] | (p[3] << 8);
      fprintf(f, "%u:%u:", key, n);
      fwrite(p + 4, 1, n > 0 ? n - 1 : 0, f);
      fputc('\n', f);
      if (key == 0) break;
      p += 4 + n;
    }
    fclose(f);
  }
  int row = FilterRow();
  if (row < 0 || row >= (int)(sizeof kRows / sizeof kRows[0])) return 0;
  const struct Row* r = &kRows[row];
  unsigned char* at = (unsigned char*)reply;
  for (int i = 0; i < 4 && r->entries[i].key != 0; ++i) {
    const struct Entry* e = &r->entries[i];
    if (e->n > 100) { /* an entry claiming more than the buffer holds */
      at[0] = (unsigned char)(e->key & 0xFF);
      at[1] = (unsigned char)(e->key >> 8);
      at[2] = (unsigned char)(e->n & 0xFF);
      at[3] = (unsigned char)(e->n >> 8);
      at += 4;
      continue;
    }
    at = PutEntry(at, e->key, e->bytes, e->n);
  }
  at[0] = at[1] = 0;
  if (r->lengthOut >= 0) *length = r->lengthOut;
  return r->value;
}
