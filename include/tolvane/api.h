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
 * layout (fromImap non-zero: IMAP to POP3). path is a mailbox path as an
 * account stores it (relative to the mail root unless absolute; before
 * Init only an absolute path is taken). 1 when messages of the source
 * layout were found, else 0. The third argument is not read. */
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

/* ---- Domains ------------------------------------------------------------ */

/* Domains are addressed by their index in the domain list; index 0 is the
 * primary domain. A domain record is 1177 bytes (TDomainSettings); record
 * lengths below that give -3. Names are cut to 255 characters. Further
 * results: -7 name in use or new name invalid, -8 invalid name. */

/* Number of domains. */
int32_t GetDomainCount(void);

/* Every domain name followed by one zero byte, then one more zero byte.
 * *len below the text's length: *len := that length, -3. Else buf is
 * zero-filled over *len bytes, the text copied; result its length. */
int32_t GetDomainList(void* buf, int32_t* len);

/* The name of domain `index` (no terminator; buf zero-filled over len
 * first); its length. -3 for an index outside the list or len below the
 * name's length (nothing written back). */
int32_t GetDomainName(int32_t index, void* buf, int32_t len);

/* Index of a domain (zero-terminated name; domain literals "[address]" and
 * host names mapped by subdomains.dat count), -1 when it is none. */
int32_t GetDomainIndex(const char* domain);

/* Copies the record of domain `index` into rec: 1177. -3 for an index
 * outside the list or len below 1177; -1 when it cannot be read. */
int32_t LoadDomain(int32_t index, void* rec, int32_t len);

/* Stores the record of domain `index` and tells the services: 0. -3 as
 * LoadDomain; -1 when it cannot be written. */
int32_t SaveDomain(int32_t index, const void* rec, int32_t len);

/* Adds a domain with its record and saves the list: 0. -3 len below 1177;
 * -7 already a domain (names compare folding ASCII A-Z only), its folder
 * already another domain's, or 96 characters or more; -8 empty, not a
 * valid domain name ("-", ".", "0"-"9", letters, "[", "]", bytes 127 and
 * above), or "." / ".." anywhere; -1 the record could not be written or the
 * list already holds 256000 domains. */
int32_t AddDomain(const char* domain, const void* rec, int32_t len);

/* Renames a domain with its folders, accounts and bindings: 0. -3 a NULL
 * or identical pointer; -7 the new name is invalid, empty, 96 characters
 * or more, already a domain, or its folder already another domain's; -1
 * the old name is not a domain or a database back-end step failed. */
int32_t RenameDomain(const char* oldName, const char* newName);

/* Deletes domain `index` with its configuration and mail folders and saves
 * the list: 0. -3 index outside the list; -1 failed. */
int32_t DeleteDomain(int32_t index);

/* Reads setting `id` (0-25, 32-41) of the record rec into buf as
 * GetConfigSetting does; `domain` (zero-terminated or NULL) names the
 * domain for 37 (IP binding) and 38 (rules as filter XML). -3 reclen below
 * 1177 or buf too small; -1 no such id, or 37/38 without a (known) domain. */
int32_t GetDomainSetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len,
                         const char* domain);

/* Changes setting `id` of the record rec in place from len bytes at data
 * (37 and 38 change the named domain's files instead): 0. -3 reclen below
 * 1177; -1 no such id. Store the record with SaveDomain. */
int32_t SetDomainSetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len,
                         const char* domain);

/* The IP binding of domain `index` (";"-separated addresses; buf
 * zero-filled over len first): its length. -3 index outside the list or
 * len below the text's length. */
int32_t GetDomainIP(int32_t index, void* buf, int32_t len);

/* Sets the IP binding of domain `index` from len bytes at data (cut to
 * 255; empty removes it) and saves the list: 0. -3 index outside the list;
 * -1 a binding on a 95-character name, which has no room for its flag. */
int32_t SetDomainIP(int32_t index, const void* data, int32_t len);

/* ---- Remote accounts (1828-byte records of remote.cfg) ------------------ */

/* Number of remote accounts (0 when remote.cfg is missing or empty). */
int32_t GetRACount(void);

/* Copies record `index` into rec: 1828; -3 len below 1828; -1 when index
 * is not a record. */
int32_t LoadRA(int32_t index, void* rec, int32_t len);

/* Stores the 1828 bytes at rec as record `index` (-1 appends): 0; -3 len
 * below 1828; -1 when the write failed or index is below -1 or above the
 * number of records. The collection service is told to reload. */
int32_t SaveRA(int32_t index, const void* rec, int32_t len);

/* Appends the record: 0; -3 len below 1828; -1 when the write failed. */
int32_t AddRA(const void* rec, int32_t len);

/* Deletes record `index` with its side files; later records move up one:
 * 0 (also for an index that is no record); -1 when remote.cfg is missing
 * or could not be rewritten. */
int32_t DeleteRA(int32_t index);

/* Reads setting `id` (224-250, 549) of the remote-account record rec
 * (reclen >= 1828) into buf: the value's length or width. -3 reclen below
 * 1828, len NULL or buf too small (*len := the needed length); -1 for an
 * undefined id, or 250 (the account's rules as filter XML) when its side
 * file cannot be read or converted. */
int32_t GetRASetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len);

/* Changes setting `id` of rec in place from len bytes at data (texts
 * trimmed and cut to the field): 0; -3 reclen below 1828; -1 for an
 * undefined id, a 248 text that is not Base64, or a 250 rules file that
 * cannot be made or written. Id 250 writes the rules file at once and may
 * give rec a side-file base: store rec with SaveRA afterwards. */
int32_t SetRASetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len);

/* ---- Accounts ------------------------------------------------------------
 * `domain` names a domain of the list (a literal or a mapped host name finds
 * its domain); a name that is no domain gives -1. Records are 2848 bytes. */

/* The number of accounts of the domain. */
int32_t GetUserCount(const char* domain);

/* The first alias of every account, each followed by a zero byte, then one
 * more zero byte (buf zero-filled over *len first): the length. -3 when
 * *len is below it (*len := the length, buf untouched). */
int32_t GetUserList(const char* domain, void* buf, int32_t* len);

/* The index of the first account sharing an alias with `alias` (a ";"
 * list); -1 when none. */
int32_t GetUserIndex(const char* domain, const char* alias);

/* Copies account `index` into rec: 2848 (a list server reads type 6). -3
 * len below 2848; -1 no such account. */
int32_t LoadUser(const char* domain, int32_t index, void* rec, int32_t len);

/* Stores the record at `index`: 0. -3 len below 2848; -7 an alias new to
 * the account already taken, or the mailbox login ambiguous; -8 invalid
 * alias list or mailbox name, a name or relative path with a "." or ".."
 * component, or a forward-to list naming the account itself; -6 the
 * password policy refuses the password, or it could not be stored (it
 * begins with "~#", or with encryption on is longer than 93 bytes); -1
 * the record could not be written. */
int32_t SaveUser(const char* domain, int32_t index, const void* rec, int32_t len);

/* Adds the record (type 6 = list server): its new index. -3 len below
 * 2848; -7 an alias already taken; -8 as SaveUser, also for an ambiguous
 * mailbox login; -6 as SaveUser; -1 the record could not be written. The
 * caller's buffer is not changed. */
int32_t AddUser(const char* domain, const void* rec, int32_t len);

/* Deletes account `index`; later accounts move up one place: 0, or -1. */
int32_t DeleteUser(const char* domain, int32_t index);

/* Logs a user in with a plain password from peer address ip (NULL or
 * empty: none): 2848, the account record (password in plain text) in rec
 * and its domain's index in *domainIndex (-1 when the domain is not in the
 * list). -1 when the login fails, after a wait of about 3 seconds; -3 len
 * below 2848. Failed logins count towards the account's lockout. */
int32_t AuthenticateUser(const char* user, const char* password, const char* ip, int32_t* domainIndex, void* rec,
                         int32_t len);

/* 1 when the password policy accepts the password (or is not enforced),
 * else 0. */
int32_t CheckPasswordPolicy(const char* password, const char* mailbox, const char* aliases);

/* Opens an enumeration of the domain's accounts, with an optional query
 * (NULL: none; at most 255 characters): 1 and *handle set, or 0. Close
 * every successful open with APIDoneUsers. */
int32_t APIInitUsersQuery(int32_t* handle, const char* domain, const char* query);
/* APIInitUsersQuery without a query. */
int32_t APIInitUsers(int32_t* handle, const char* domain);
/* The next account into rec: 1, or 0 at the end, for an unknown handle, or
 * when len is below 2848 (that record is then skipped). */
int32_t APINextUser(int32_t handle, void* rec, int32_t len);
/* Closes an enumeration; unknown handles are ignored. */
void APIDoneUsers(int32_t handle);

/* ---- Account settings (2848-byte account records held by the caller) --- */

/* Reads setting `id` of the account record rec (reclen >= 2848, else -3)
 * into buf as GetConfigSetting does: strings without terminator, Booleans
 * one byte, integers in *len bytes (1, 2 or 4). `extra` (zero-terminated or
 * NULL) names the account's domain for the ids that use it (8 rules as
 * filter XML, 224 responder text, 225/226, 259 quota, 260 mailbox size,
 * 261 and 544-547 service access). -1: no such id, 8 without a domain, or
 * 8/224 on an account whose folder lies outside the mail root. -3: buf too
 * small (*len := the needed length) or len NULL. */
int32_t GetUserSetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len,
                       const char* extra);

/* Changes setting `id` of the record rec in place from len bytes at data
 * (strings trimmed and cut to the field, integers cut to its width): 0.
 * Ids 8 and 224 write the account's filter.dat / responder.dat instead of
 * (224: as well as) the record. -1: no such id or a read-only one, a value
 * refused (6 that is not Base64 text) or a file that cannot be written; the
 * record is then unchanged. -3 reclen below 2848. Store the record with
 * SaveUser. */
int32_t SetUserSetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len,
                       const char* extra);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_API_H */
