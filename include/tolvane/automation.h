/*
 * The C interface of the automation objects (C99), exported by libapi.so.
 *
 * A program creates an object by its ProgID ("TolvaneServer.APIObject") or
 * its braced CLSID through the registry store, gets an integer handle for
 * it, calls its members by name and releases it. Every function answers an
 * HRESULT (0 or more: success; negative: failure) except tv_error_text.
 * After a failure tv_error_text gives its text; the text is kept per thread.
 * Handles are keys of a checked table, never addresses: a handle that was
 * released, never given or 0 answers E_INVALIDARG, as does a NULL pointer
 * where a value is needed. Every function may be called from any thread.
 */
#ifndef TOLVANE_AUTOMATION_H
#define TOLVANE_AUTOMATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value types (tv_value.type). */
#define TV_EMPTY 0
#define TV_NULL 1
#define TV_INTEGER 3 /* i */
#define TV_DOUBLE 5  /* d */
#define TV_DATE 7    /* d: days since 1899-12-30, the fraction the time */
#define TV_STRING 8  /* s, len */
#define TV_OBJECT 9  /* i: a handle */
#define TV_ERROR 10  /* i: the code */
#define TV_BOOLEAN 11 /* i: -1 true, 0 false */

/* Member kinds of tv_invoke. */
#define TV_METHOD 1
#define TV_GET 2
#define TV_METHOD_OR_GET 3
#define TV_PUT 4

/* Some results. */
#define TV_S_OK 0
#define TV_E_INVALIDARG ((int32_t)0x80070057)
#define TV_E_UNEXPECTED ((int32_t)0x8000FFFF)
#define TV_REGDB_E_CLASSNOTREG ((int32_t)0x80040154)
#define TV_DISP_E_MEMBERNOTFOUND ((int32_t)0x80020003)
#define TV_DISP_E_TYPEMISMATCH ((int32_t)0x80020005)
#define TV_DISP_E_UNKNOWNNAME ((int32_t)0x80020006)
#define TV_DISP_E_BADVARTYPE ((int32_t)0x80020008)
#define TV_DISP_E_OVERFLOW ((int32_t)0x8002000A)
#define TV_DISP_E_BADPARAMCOUNT ((int32_t)0x8002000E)
#define TV_DISP_E_PARAMNOTOPTIONAL ((int32_t)0x8002000F)

/*
 * A value. A string is UTF-8 of len bytes (it may hold NUL bytes); in an
 * argument len -1 means zero-terminated. A string the library gives back is
 * its own allocation, zero-terminated after len bytes, freed by
 * tv_value_clear. An object the library gives back is a new handle that the
 * caller releases with tv_release (tv_value_clear does not).
 */
typedef struct {
  int32_t type;
  int32_t i;
  double d;
  const char *s;
  int32_t len;
} tv_value;

/* Creates an object; *handle receives its handle. */
int32_t tv_create(const char *progid_or_clsid, int32_t *handle);

/*
 * Calls a member by name (any case): kind TV_METHOD, TV_GET,
 * TV_METHOD_OR_GET or TV_PUT (the value to put is the last argument).
 * Arguments are converted to the member's parameter types. *result is
 * overwritten (clear an earlier value first); it is TV_EMPTY after a failure
 * or for a member without result.
 */
int32_t tv_invoke(int32_t handle, const char *member, int32_t kind, int32_t argc, const tv_value *args,
                  tv_value *result);

/* The dispatch id of a member name. */
int32_t tv_get_id(int32_t handle, const char *member, int32_t *dispid);

/* Releases a handle and the object's reference it holds. */
int32_t tv_release(int32_t handle);

/*
 * Copies this thread's last error text (UTF-8) into buf, zero-terminated and
 * cut to cap - 1 bytes at a character boundary; answers the full text's
 * length in bytes. buf may be NULL when cap is 0; a negative cap or a NULL
 * buf with a cap above 0 answers E_INVALIDARG.
 */
int32_t tv_error_text(char *buf, int32_t cap);

/* Frees a string the library gave back and sets the value to TV_EMPTY. */
int32_t tv_value_clear(tv_value *value);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_AUTOMATION_H */
