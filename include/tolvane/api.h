/* The administration library libapi.so: plain C functions that initialise
 * the library on one server installation, read and write the server's
 * settings by numeric identifier and act on the running services.
 *
 * Usable from C99 and C++. Strings marked "zero-terminated" are 8-bit text
 * ending in a zero byte; value buffers carry raw bytes with an explicit
 * length and never a terminator.
 *
 * Results: 0 or more is success (often a length); -1 not found, failed or
 * no such identifier; -3 buffer, length or index out of range (the needed
 * length is written back where a length pointer is given); -4 configuration
 * missing at Init; -5 library not initialised.
 *
 * Until Init has succeeded every function answers -5 (Boolean functions 0),
 * except Init, Done, SaveConfig, UpdateConfiguration, ReloadServices,
 * MailboxConvertMessages and the four date and time buffer routines.
 *
 * Every function may be called from several threads at once. */
#ifndef TOLVANE_API_H
#define TOLVANE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Initialisation ---------------------------------------------------- */

/* Initialises the library on the installation folder `path` (zero-terminated,
 * "\" or "/" separators), or, with NULL, on the folder named by the value
 * InstallDir of the registry key "HKLM\Software\Brackmoor\Halvoren
 * RevoZaviro". 0 on success, -4 when the folder holds no
 * config/settings.cfg (or the registry value is not a string, or the folder
 * name is longer than 255 characters). A second call with the same text
 * while settings.cfg keeps its file time returns 0 at once. */
int32_t Init(const char* path);

/* The caller's last call: writes the settings when they were changed and
 * unloads the database back end. The library stays initialised. */
void Done(void);

/* ---- Date and time buffers (8-byte day count since 1899-12-30) ---------- */

/* Store a date or a time of day as an 8-byte day count in buf (len >= 8,
 * else -3). Each part is taken as an unsigned 16-bit value; an invalid date
 * or time stores 0.0. Result 0. */
int32_t SetBufferDate(void* buf, int32_t len, int32_t year, int32_t month, int32_t day);
int32_t SetBufferTime(void* buf, int32_t len, int32_t hour, int32_t minute, int32_t second,
                      int32_t msec);

/* Decode the 8-byte day count in buf. The outputs are zeroed first; len
 * below 8 or a NULL pointer gives -3. Result 0. */
int32_t GetBufferDate(const void* buf, int32_t len, int32_t* year, int32_t* month, int32_t* day);
int32_t GetBufferTime(const void* buf, int32_t len, int32_t* hour, int32_t* minute,
                      int32_t* second, int32_t* msec);

/* ---- Configuration ------------------------------------------------------ */

/* Reads the setting `id` into buf. *len is the buffer's size: a string is
 * copied without terminator (result its length), a Boolean is one byte
 * (result 1), an integer is written little-endian in *len bytes (1, 2 or 4;
 * more counts as 4; result the width written), a schedule is 284 bytes.
 * Too small a buffer gives -3 with the needed length (1 for Booleans and
 * integers) in *len; the buffer is then untouched. -1: no such identifier. */
int32_t GetConfigSetting(int32_t id, void* buf, int32_t* len);

/* Writes the setting `id` from len bytes at data (strings are trimmed and
 * cut to the field's capacity, integers cut to its width). 0 on success;
 * nothing reaches the disk until SaveConfig. -1: no such identifier or a
 * value the setting refuses. */
int32_t SetConfigSetting(int32_t id, const void* data, int32_t len);

/* Writes the settings (and the domain list) and tells the services to
 * reload. 0 or -1. */
int32_t SaveConfig(void);

/* Tell the running services to reload their configuration; the result of
 * the last service message. */
int32_t UpdateConfiguration(void);
int32_t ReloadServices(void);

/* With NULL: asks the SMTP service to rebuild the antispam index now (0).
 * With an address: submits that account's mail to the index (0) or -1. */
int32_t SpamIndexNow(const char* email);

/* Configuration backup archive: 0 or -1. RestoreConfig opens the archive
 * with the configured backup password; `password` is not read. */
int32_t BackupConfig(const char* path);
int32_t RestoreConfig(const char* path, const char* password);

/* Moves a mailbox folder's messages between the POP3 layout and the IMAP
 * layout (fromImap non-zero: IMAP to POP3). 1 on success, else 0. The third
 * argument is not read. */
int32_t MailboxConvertMessages(const char* path, unsigned char fromImap, int32_t unused);

/* ---- Schedule values (284-byte blocks held by the caller) -------------- */

/* Reads setting `id` of item `index` (0 to 6) of the schedule `sched` of
 * `len` bytes into buf (as GetConfigSetting does): 0 the schedule switch,
 * 2-8 the day flags and 12 the item flag (one byte each), 9 and 608 the two
 * option values of the item's mode, 11 its integer, 10, 13 and 14 its time
 * and durations in whole seconds, 15 the whole schedule as record text,
 * 609 the days of the month as text ("1;5;31"). -3 when len is below 284
 * or index outside 0 to 6; -1 for another id. */
int32_t GetScheduleSetting(const void* sched, int32_t len, int32_t index, int32_t id, void* buf,
                           int32_t* buflen);

/* Changes setting `id` of item `index` of the schedule in place from
 * datalen bytes at data (the identifiers of GetScheduleSetting; 609 takes a
 * ";"-separated day list and writes it over day flags 1 to 4). 0; -1 for an
 * id without a case (the schedule is unchanged); -3 when len is below 284
 * or index outside 0 to 6 (nothing is touched). */
int32_t SetScheduleSetting(void* sched, int32_t len, int32_t index, int32_t id, const void* data,
                           int32_t datalen);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_API_H */
