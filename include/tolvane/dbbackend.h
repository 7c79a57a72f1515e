/*
 * The database back end: the C interface of the outside library that keeps
 * the directory (accounts, domains), log lines, greylisting and
 * challenge-response data in a database. The server loads it at run time as
 * "db.dll" (db.so or libdb.so here) and binds each entry point below by
 * name; a back end may leave entry points out, and the server treats a
 * missing one as a failed call.
 *
 * Plain C99; every function uses the platform's C calling convention.
 *
 * Conventions of every entry point:
 * - Texts are zero-terminated 8-bit strings (the bytes the system stores:
 *   Windows-1252 or UTF-8). The server passes no NULL text except where a
 *   function says so; a back end should still read NULL as "".
 * - A text result goes into a caller buffer (char *buf, int32_t cap): the
 *   back end writes at most cap - 1 bytes and a terminating zero, nothing
 *   when buf is NULL or cap <= 0.
 * - "Boolean" results are int32_t: 0 false, any other value true. Which
 *   answer counts as success is stated per function; the server treats a
 *   missing entry point like the failure answer given in brackets, e.g.
 *   [failure: 0].
 * - Records cross as fixed-size byte images with the layouts the server
 *   stores in its files: account 2848 bytes, domain 1177 bytes, domain list
 *   entry 96 bytes, account enumerator 3552 bytes. Integers inside records
 *   are little-endian; short strings are a length byte followed by their
 *   capacity in bytes.
 * - Lists (greylisting, challenge data) are returned as one text the back
 *   end allocates: lines ending in CR LF, zero-terminated. The caller hands
 *   it back to DBFreeList, the only function that may release it.
 * - Functions may be called from several threads, each call bracketed by
 *   the server's database pool; a back end that is not thread-safe must
 *   serialise itself. No call may throw across this interface.
 */
#ifndef TOLVANE_DBBACKEND_H
#define TOLVANE_DBBACKEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOLVANE_DB_API __attribute__((visibility("default")))
#else
#define TOLVANE_DB_API
#endif

/* ---- Record images ---------------------------------------------------- */

enum {
  DB_USER_SETTINGS_SIZE = 2848,    /* one account of any type */
  DB_DOMAIN_SETTINGS_SIZE = 1177,  /* one domain record */
  DB_DOMAIN_LIST_ITEM_SIZE = 96,   /* one domain list entry */
  DB_ACCOUNT_ENUM_SIZE = 3552      /* the account enumerator */
};

/* An account record. Byte 0 is the account type: 0 user, 1 mailing list,
 * 2 executable, 3 notification, 4 static route, 5 catalog, 6 list server,
 * 7 group. The password field of a record crossing this interface is plain
 * text. */
typedef struct {
  unsigned char bytes[DB_USER_SETTINGS_SIZE];
} TDBUserSettings;

/* A domain record, kept by the back end by domain name. */
typedef struct {
  unsigned char bytes[DB_DOMAIN_SETTINGS_SIZE];
} TDBDomainSettings;

/* A domain list entry: the lower-case domain name as a length byte and up
 * to 95 bytes; the last byte (offset 95) doubles as the IP-binding flag
 * (non-zero when the domain has an IP binding). */
typedef struct {
  unsigned char bytes[DB_DOMAIN_LIST_ITEM_SIZE];
} TDBDomainListItem;

/* The account enumerator, allocated by the caller and zero-filled before
 * DBInitUsers. Its layout is fixed; the offsets are below. */
typedef struct {
  unsigned char bytes[DB_ACCOUNT_ENUM_SIZE];
} TAccountEnum;

enum {
  /* 2848 bytes: the current account record; the caller reads each record
   * that DBNextUser yields here. */
  DBENUM_RECORD = 0,
  /* 1 byte: the open flag; DBInitUsers sets it to 1 when the enumeration
   * is open. While it is 0 the caller treats the enumeration as ended. */
  DBENUM_OPEN_FLAG = 2848,
  /* bytes 2849..2851: unused. */
  /* 332 bytes: the server's open file (file storage only); a back end may
   * keep its own state here. */
  DBENUM_FILE_STATE = 2852,
  DBENUM_FILE_STATE_SIZE = 332,
  /* int32: record number of the record last read, -1 before the first. */
  DBENUM_POSITION = 3184,
  /* int32: number of records when the enumeration was opened. */
  DBENUM_RECORD_COUNT = 3188,
  /* 4 bytes reserved. */
  DBENUM_RESERVED1 = 3192,
  /* short string of capacity 95: the domain name. */
  DBENUM_DOMAIN = 3196,
  DBENUM_DOMAIN_CAPACITY = 95,
  /* 1 byte: 1 when the enumeration serves an alias or group lookup, else
   * 0; only the back end reads it. */
  DBENUM_BACKEND_FLAG = 3292,
  /* short string of capacity 255: the query text, empty for none (e.g.
   * "U_Type = 0"); evaluating it is the back end's matter. */
  DBENUM_QUERY = 3293,
  DBENUM_QUERY_CAPACITY = 255,
  /* 3 bytes reserved, up to the end at 3552. */
  DBENUM_RESERVED2 = 3549
};

/* Compile-time size checks that also hold in C99. */
typedef char TDBCheckUserSettingsSize[sizeof(TDBUserSettings) == DB_USER_SETTINGS_SIZE ? 1 : -1];
typedef char TDBCheckDomainSettingsSize[sizeof(TDBDomainSettings) == DB_DOMAIN_SETTINGS_SIZE ? 1 : -1];
typedef char TDBCheckDomainListItemSize[sizeof(TDBDomainListItem) == DB_DOMAIN_LIST_ITEM_SIZE ? 1 : -1];
typedef char TDBCheckAccountEnumSize[sizeof(TAccountEnum) == DB_ACCOUNT_ENUM_SIZE ? 1 : -1];
typedef char TDBCheckAccountEnumLayout[DBENUM_RESERVED2 + 3 == DB_ACCOUNT_ENUM_SIZE ? 1 : -1];

/* ---- Connection --------------------------------------------------------- */

/* Makes `connection` (the directory connection text of the settings, or a
 * caller's) the current connection. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBSetConnection(const char *connection);
/* Reads the back end's own configuration beside the installation folder
 * `installDir` (ends in "\"). True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBLoadConfig(const char *installDir);
/* True when a connection can be made with `connection` (at most 255
 * bytes). [failure: 0] */
TOLVANE_DB_API int32_t DBCheckConnection(const char *connection);
/* Writes the current connection text into buf; returns its full length
 * (which may exceed cap - 1), or -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGetConnection(char *buf, int32_t cap);
/* Closes the current connection. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBDoneConnection(void);
/* Writes the text of the last error into buf; returns its full length, 0
 * when there was none, -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGetErrorString(char *buf, int32_t cap);
/* Brings the tables of the current connection up to the back end's
 * version. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBUpdateDB(void);
/* Copies database `dbIndex` (the back end's numbering) from sourceDsn to
 * destDsn, logging to logFile; texts at most 255 bytes. True on success.
 * [failure: 0]
 * This back end numbers as the server object's tables: 0 directory, 1 logs,
 * 3 challenge data (2, groupware, is not kept here). The whole source file
 * replaces the target's content; logFile "" logs nothing. */
TOLVANE_DB_API int32_t DBMigrateDatabase(const char *sourceDsn, const char *destDsn, const char *logFile,
                                         int32_t dbIndex);

/* ---- Tables ------------------------------------------------------------- */

/* Create or drop the directory tables, or the log tables, at the current
 * connection. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBCreateTables(void);
TOLVANE_DB_API int32_t DBDropTables(void);
TOLVANE_DB_API int32_t DBCreateLogTables(void);
TOLVANE_DB_API int32_t DBDropLogTables(void);
/* Create or drop the challenge-response tables at `connection` (the
 * challenge database connection text). True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBChallengeCreateTables(const char *connection);
TOLVANE_DB_API int32_t DBChallengeDropTables(const char *connection);

/* ---- Accounts ----------------------------------------------------------- */

/* Stores `account` in `domain` at *index; *index -1 (or the account count)
 * adds it, and the back end then sets *index to the new record's index.
 * True when stored. [failure: 0] */
TOLVANE_DB_API int32_t DBSaveUsers(const char *domain, const TDBUserSettings *account, int32_t *index);
/* Deletes the account at `index` of `domain`. True when deleted.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBDeleteUsers(const char *domain, int32_t index);
/* Returns the number of accounts of `domain` and, when index lies below
 * it, copies the account at `index` into *account (left unchanged
 * otherwise). May answer from the back end's cache. [failure: 0] */
TOLVANE_DB_API int32_t DBGetUsers(const char *domain, TDBUserSettings *account, int32_t index);
/* As DBGetUsers, read from the database itself; -1 on failure.
 * [failure: -1] */
TOLVANE_DB_API int32_t DBGetUsersReal(const char *domain, TDBUserSettings *account, int32_t index);
/* Index of the first account of `domain` whose alias list shares an item
 * with `aliases` (";"-separated), or -1. [failure: -1] */
TOLVANE_DB_API int32_t DBGetUsersIndex(const char *domain, const char *aliases);
/* Number of accounts in every domain. [failure: 0] */
TOLVANE_DB_API int32_t DBGetTotalUsers(void);
/* Looks up the account "alias@domain" (`address`, domain in lower case)
 * into *account. True when found. [failure: 0] */
TOLVANE_DB_API int32_t DBGetLocalUser(const char *address, TDBUserSettings *account);
/* Finds the first account, in domain order, whose name field (lower case)
 * contains `text` (lower case); copies it into *account and its domain
 * into domainBuf. True when found. [failure: 0] */
TOLVANE_DB_API int32_t DBFindUserString(const char *text, TDBUserSettings *account, char *domainBuf,
                                        int32_t domainCap);
/* Opens an enumeration of `domain` in *accountEnum, whose query text and
 * back-end flag the caller has set. `position` is -1 (start before the
 * first record); `skip` records are passed over. Sets the open flag. True
 * when opened. [failure: 0] */
TOLVANE_DB_API int32_t DBInitUsers(const char *domain, TAccountEnum *accountEnum, int32_t position, int32_t skip);
/* Reads the next account that matches the query into the enumerator's
 * record. Returns TRUE AT THE END (nothing read), false when a record was
 * read. [failure: 1, the end] */
TOLVANE_DB_API int32_t DBNextUser(TAccountEnum *accountEnum);
/* Closes the enumeration. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBDoneUsers(TAccountEnum *accountEnum);

/* ---- Authentication ----------------------------------------------------- */

/* Starts a search for the accounts that `login` (lower case, "alias" or
 * "alias@domain") may name; fullAddress true allows only the full address.
 * Returns a search handle, 0 when there is no candidate or on failure.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBAuthenticateUser(const char *login, int32_t fullAddress);
/* Yields the next candidate of search `handle` (notFirst 0 for the first
 * call, 1 after): its record, its index in its domain and the domain name.
 * True when a candidate was yielded, false at the end. [failure: 0] */
TOLVANE_DB_API int32_t DBAuthenticateNext(int32_t handle, int32_t notFirst, TDBUserSettings *account,
                                          int32_t *index, char *domainBuf, int32_t domainCap);
/* Ends search `handle` and releases it. found is true when `account` (at
 * `index` of `domain`) passed the credential check; account and domain may
 * be NULL when nothing was found. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBAuthenticateDone(int32_t handle, int32_t found, int32_t index,
                                          const TDBUserSettings *account, const char *domain);

/* ---- Aliases ------------------------------------------------------------ */

/* TRUE WHEN FREE: no account of `domain` has an alias in `aliases`
 * (";"-separated). [failure: 0, not free] */
TOLVANE_DB_API int32_t DBCheckNewAlias(const char *domain, const char *aliases);
/* TRUE WHEN TAKEN: another user account has the mailbox name `mailbox`
 * (case-insensitive) with exactly the password `password`, leaving out
 * the account of `domain` whose aliases meet `aliases`. restricted true
 * limits the search to the domains that share the IP binding of `domain`.
 * [failure: 1, taken] */
TOLVANE_DB_API int32_t DBCheckForMailbox(const char *mailbox, const char *password, const char *aliases,
                                         const char *domain, int32_t restricted);

/* ---- Domains ------------------------------------------------------------ */

/* Reads the record of domain `name` into *record. True when found.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBGetDomain(const char *name, TDBDomainSettings *record);
/* Stores the record of domain `name`. True when stored. [failure: 0] */
TOLVANE_DB_API int32_t DBSetDomain(const char *name, const TDBDomainSettings *record);
/* Fills items[0 .. count-1] with the domain list, primary domain first.
 * Returns the number of entries filled, -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGetDomains(TDBDomainListItem *items, int32_t count);
/* Number of domains, 0 when none or on failure. [failure: 0] */
TOLVANE_DB_API int32_t DBGetDomainCount(void);
/* Adds domain `name` at the end of the list. True when added.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBAddDomain(const char *name);
/* Renames domain oldName to newName with all its accounts. True on
 * success. [failure: 0] */
TOLVANE_DB_API int32_t DBRenameDomain(const char *oldName, const char *newName);
/* Deletes domain `name` with all its accounts. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBDeleteDomain(const char *name);
/* Sets the IP binding text of domain `name` ("" for none). True on
 * success. [failure: 0] */
TOLVANE_DB_API int32_t DBSetDomainIP(const char *name, const char *binding);
/* Makes `newPrimary` the primary domain; `oldPrimary` takes its former
 * place. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBMakeDomainPrimary(const char *newPrimary, const char *oldPrimary);

/* ---- Mailing lists ------------------------------------------------------ */

/* Exports the members of a database list into the member file `fileName`
 * (one member line each). `parameters` are six ";"-separated database
 * fields, `rest` the query rest; variableNames, when not NULL, lists
 * personalisation variable names each followed by ";". Non-zero on
 * success. [failure: 0]
 * In this back end: database file ("" the current connection), user,
 * password, table, address column, flags column ("" none); `rest` is
 * "column=value" items separated by "," that the list's rows must meet. */
TOLVANE_DB_API int32_t DBEmailFile(const char *parameters, const char *rest, const char *fileName,
                                   const char *variableNames);
/* Removes `address` from a database list. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBRemoveEmailList(const char *parameters, const char *rest, const char *address);

/* ---- Logging ------------------------------------------------------------ */

/* Stores one log line at `connection` (the log database connection text):
 * log kind (0..24), level bits, the log name tag, the source, the thread id
 * in hexadecimal, the time as "yyyy-mm-dd hh:nn:ss" and the first line of
 * the text. True when stored. [failure: 0] */
TOLVANE_DB_API int32_t DBDoLog(const char *connection, int32_t kind, int32_t level, const char *logNameTag,
                               const char *source, const char *threadId, const char *timeText,
                               const char *text);

/* ---- Greylisting -------------------------------------------------------- */

/* Reads the value stored under `key` into valueBuf: 1 found, 0 not found,
 * -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGLGet(const char *connection, const char *key, char *valueBuf, int32_t valueCap);
/* Stores `value` under `key` and stamps it with the current time. True on
 * success. [failure: 0] */
TOLVANE_DB_API int32_t DBGLSet(const char *connection, const char *key, const char *value);
/* Every entry as a line "key;value" into *list (release with
 * DBFreeList); returns the number of lines, -1 on failure (*list NULL).
 * [failure: -1] */
TOLVANE_DB_API int32_t DBGLGetList(const char *connection, char **list);
/* Deletes the entries last set before `olderThan` (days since 1899-12-30,
 * local time). Returns the number deleted, -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGLDeleteOld(const char *connection, double olderThan);

/* ---- Challenge-response ------------------------------------------------- */
/* `connection` is the challenge database connection text; `recipient` is
 * an account key "alias@domain". A state text starts with "1" authorised,
 * "0", "3" or "4" refused, "2" pending. */

/* Looks up `sender` for `recipient`: writes its state text and folder id.
 * `account` is the account the entry belongs to (the server passes the
 * recipient again). Returns 1 found, 0 not found, negative on failure.
 * [failure: -1] */
TOLVANE_DB_API int32_t DBSenderChallenge(const char *connection, const char *sender, const char *recipient,
                                         char *stateBuf, int32_t stateCap, char *folderIdBuf,
                                         int32_t folderIdCap, const char *account);
/* Registers a challenge: sender, recipient, state (the server passes "2"),
 * folder id, sender IP, challenge code, message subject. True when stored.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBAddSenderChallenge(const char *connection, const char *sender, const char *recipient,
                                            const char *state, const char *folderId, const char *senderIp,
                                            const char *code, const char *subject);
/* Sets the state text of `sender` for `recipient`. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBSetSenderChallenge(const char *connection, const char *sender, const char *recipient,
                                            const char *state);
/* For quarantine folder `folderId`: the recipient it belongs to and the
 * other party (the challenged sender). True when found. [failure: 0] */
TOLVANE_DB_API int32_t DBGetChallengeFolder(const char *connection, const char *folderId, char *recipientBuf,
                                            int32_t recipientCap, char *otherBuf, int32_t otherCap);
/* The folder ids of challenges registered before `olderThan` (days since
 * 1899-12-30, local time), one per line, into *list (release with
 * DBFreeList); the number of lines, -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBGetChallengeOlderFolders(const char *connection, double olderThan, char **list);
/* Deletes the entries of quarantine folder `folderId`. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBDeleteChallengeFolder(const char *connection, const char *folderId);
/* The entries of `recipient` ("" for all) as lines
 * "sender;recipient;state;folder id" into *list (release with
 * DBFreeList); the number of lines, -1 on failure. [failure: -1] */
TOLVANE_DB_API int32_t DBChallengeGetList(const char *connection, const char *recipient, char **list);
/* Deletes the entry of `sender` for `recipient`. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBChallengeDeleteEmail(const char *connection, const char *sender, const char *recipient);
/* For the account oldAddress: mode 0 moves its entries to newAddress
 * (after its first alias changed), mode 1 deletes them (newAddress "").
 * True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBChallengeUpdateUser(const char *connection, const char *oldAddress, const char *newAddress,
                                             int32_t mode);
/* Deletes every entry of domain `domain`. True on success. [failure: 0] */
TOLVANE_DB_API int32_t DBChallengeDeleteDomain(const char *connection, const char *domain);
/* Moves every entry of domain oldName to newName. True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBChallengeRenameDomain(const char *connection, const char *oldName, const char *newName);
/* Releases a list returned by this back end; NULL is ignored. */
TOLVANE_DB_API void DBFreeList(char *list);

/* ---- Storage conversion and queries ------------------------------------- */

/* Converts the directory from the files into the database (toDatabase
 * true) or back, at the current connection; a report text goes into
 * messageBuf (the server passes 256 bytes). True on success.
 * [failure: 0] */
TOLVANE_DB_API int32_t DBConvertStorage(int32_t toDatabase, char *messageBuf, int32_t messageCap);
/* Runs `sql` at `connection`. mode 1: a condition, true when it yields a
 * true answer; mode 0: an action, true when it ran. [failure: 0]
 * This back end runs exactly one statement and refuses a text holding more. */
TOLVANE_DB_API int32_t DBProcessQuery(const char *connection, const char *sql, int32_t mode);

/* ---- Account queries (optional) ----------------------------------------- */

/* The server's account query: true (non-zero) when the record in
 * accountEnum's record area, of the domain in its domain field, meets the
 * query text in its query field. */
typedef int32_t (*TDBQueryMatcher)(TAccountEnum *accountEnum);
/* Hands the back end the server's query matcher (NULL: none), which
 * DBNextUser then runs on each record of an enumeration with a query text.
 * Optional, bound apart from the entry points above: without it a query
 * text has no effect. True on success. */
TOLVANE_DB_API int32_t DBSetQueryMatcher(TDBQueryMatcher matcher);
typedef int32_t (*PFN_DBSetQueryMatcher)(TDBQueryMatcher matcher);

/* ---- Queries with bound values (optional) -------------------------------- */

/* DBProcessQuery with `count` values bound to the statement's parameters in
 * order (values[i] NULL binds NULL): the caller puts message values in as
 * bound values, never as SQL text. The statement must have exactly `count`
 * parameters. Optional, bound apart from the entry points above: without
 * it a caller has no query. [failure: 0] */
TOLVANE_DB_API int32_t DBProcessQueryParams(const char *connection, const char *sql, int32_t mode, int32_t count,
                                            const char *const *values);
typedef int32_t (*PFN_DBProcessQueryParams)(const char *connection, const char *sql, int32_t mode, int32_t count,
                                            const char *const *values);

/* ---- Mailbox folder clashes (optional) ------------------------------------ */

/* Whether an account other than (skipDomain, skipIndex) has a mailbox folder
 * that equals one of `keys`, lies above it or lies below it: the folder keys
 * the back end keeps per account, compared through an index. keys: the forms
 * a folder's key may be stored in, separated by CR LF (components upper-cased
 * and joined by "\", an absolute key starting with "\" or holding ":", a
 * relative one starting with ".." for each step above the mail root, "." for
 * the mail root itself). skipDomain NULL or skipIndex -1: no account is
 * skipped. Answers 1 for a clash, 0 for none, -1 on failure (error text set).
 * Optional, bound apart from the entry points above. [failure: -1] */
TOLVANE_DB_API int32_t DBFindFolderClash(const char *keys, const char *skipDomain, int32_t skipIndex);
typedef int32_t (*PFN_DBFindFolderClash)(const char *keys, const char *skipDomain, int32_t skipIndex);

/* Stores an account as DBSaveUsers does, but only when no account other than
 * the one it replaces has a mailbox folder that meets `keys` (as
 * DBFindFolderClash compares them). The check and the write are one write
 * transaction, so two saves (threads, processes or hosts sharing the
 * database) never both store folders that clash. Answers 1 when stored, 2
 * when the folder clashes (nothing stored, error text set), 0 on failure
 * (error text set). keys NULL: no check. Optional, bound apart from the
 * entry points above. [failure: 0] */
TOLVANE_DB_API int32_t DBSaveUsersFolderFree(const char *domain, const TDBUserSettings *account, int32_t *index,
                                             const char *keys);
typedef int32_t (*PFN_DBSaveUsersFolderFree)(const char *domain, const TDBUserSettings *account, int32_t *index,
                                             const char *keys);

/* ---- Bindings (optional) ------------------------------------------------- */

/* Several loaders in one process (the server library and the mailer library
 * each bind the back end on their own) share one instance of it and so its
 * connections. A loader calls DBAddBinding once after it has bound the
 * library and DBReleaseBinding once before it frees it; reconnecting
 * (DBSetConnection, DBLoadConfig) is neither. DBReleaseBinding closes every
 * connection, as DBDoneConnection does, only when it releases the last
 * binding (or there was none). Both answer the number of bindings after
 * the call. Optional and bound apart from the entry points above, both or
 * neither: a loader that finds them missing closes with DBDoneConnection. */
TOLVANE_DB_API int32_t DBAddBinding(void);
TOLVANE_DB_API int32_t DBReleaseBinding(void);
typedef int32_t (*PFN_DBAddBinding)(void);
typedef int32_t (*PFN_DBReleaseBinding)(void);

/* ---- Function pointer types, one per entry point ------------------------ */

typedef int32_t (*PFN_DBSetConnection)(const char *connection);
typedef int32_t (*PFN_DBLoadConfig)(const char *installDir);
typedef int32_t (*PFN_DBCheckConnection)(const char *connection);
typedef int32_t (*PFN_DBGetConnection)(char *buf, int32_t cap);
typedef int32_t (*PFN_DBDoneConnection)(void);
typedef int32_t (*PFN_DBGetErrorString)(char *buf, int32_t cap);
typedef int32_t (*PFN_DBUpdateDB)(void);
typedef int32_t (*PFN_DBMigrateDatabase)(const char *sourceDsn, const char *destDsn, const char *logFile,
                                         int32_t dbIndex);
typedef int32_t (*PFN_DBCreateTables)(void);
typedef int32_t (*PFN_DBDropTables)(void);
typedef int32_t (*PFN_DBCreateLogTables)(void);
typedef int32_t (*PFN_DBDropLogTables)(void);
typedef int32_t (*PFN_DBChallengeCreateTables)(const char *connection);
typedef int32_t (*PFN_DBChallengeDropTables)(const char *connection);
typedef int32_t (*PFN_DBSaveUsers)(const char *domain, const TDBUserSettings *account, int32_t *index);
typedef int32_t (*PFN_DBDeleteUsers)(const char *domain, int32_t index);
typedef int32_t (*PFN_DBGetUsers)(const char *domain, TDBUserSettings *account, int32_t index);
typedef int32_t (*PFN_DBGetUsersReal)(const char *domain, TDBUserSettings *account, int32_t index);
typedef int32_t (*PFN_DBGetUsersIndex)(const char *domain, const char *aliases);
typedef int32_t (*PFN_DBGetTotalUsers)(void);
typedef int32_t (*PFN_DBGetLocalUser)(const char *address, TDBUserSettings *account);
typedef int32_t (*PFN_DBFindUserString)(const char *text, TDBUserSettings *account, char *domainBuf,
                                        int32_t domainCap);
typedef int32_t (*PFN_DBInitUsers)(const char *domain, TAccountEnum *accountEnum, int32_t position, int32_t skip);
typedef int32_t (*PFN_DBNextUser)(TAccountEnum *accountEnum);
typedef int32_t (*PFN_DBDoneUsers)(TAccountEnum *accountEnum);
typedef int32_t (*PFN_DBAuthenticateUser)(const char *login, int32_t fullAddress);
typedef int32_t (*PFN_DBAuthenticateNext)(int32_t handle, int32_t notFirst, TDBUserSettings *account,
                                          int32_t *index, char *domainBuf, int32_t domainCap);
typedef int32_t (*PFN_DBAuthenticateDone)(int32_t handle, int32_t found, int32_t index,
                                          const TDBUserSettings *account, const char *domain);
typedef int32_t (*PFN_DBCheckNewAlias)(const char *domain, const char *aliases);
typedef int32_t (*PFN_DBCheckForMailbox)(const char *mailbox, const char *password, const char *aliases,
                                         const char *domain, int32_t restricted);
typedef int32_t (*PFN_DBGetDomain)(const char *name, TDBDomainSettings *record);
typedef int32_t (*PFN_DBSetDomain)(const char *name, const TDBDomainSettings *record);
typedef int32_t (*PFN_DBGetDomains)(TDBDomainListItem *items, int32_t count);
typedef int32_t (*PFN_DBGetDomainCount)(void);
typedef int32_t (*PFN_DBAddDomain)(const char *name);
typedef int32_t (*PFN_DBRenameDomain)(const char *oldName, const char *newName);
typedef int32_t (*PFN_DBDeleteDomain)(const char *name);
typedef int32_t (*PFN_DBSetDomainIP)(const char *name, const char *binding);
typedef int32_t (*PFN_DBMakeDomainPrimary)(const char *newPrimary, const char *oldPrimary);
typedef int32_t (*PFN_DBEmailFile)(const char *parameters, const char *rest, const char *fileName,
                                   const char *variableNames);
typedef int32_t (*PFN_DBRemoveEmailList)(const char *parameters, const char *rest, const char *address);
typedef int32_t (*PFN_DBDoLog)(const char *connection, int32_t kind, int32_t level, const char *logNameTag,
                               const char *source, const char *threadId, const char *timeText,
                               const char *text);
typedef int32_t (*PFN_DBGLGet)(const char *connection, const char *key, char *valueBuf, int32_t valueCap);
typedef int32_t (*PFN_DBGLSet)(const char *connection, const char *key, const char *value);
typedef int32_t (*PFN_DBGLGetList)(const char *connection, char **list);
typedef int32_t (*PFN_DBGLDeleteOld)(const char *connection, double olderThan);
typedef int32_t (*PFN_DBSenderChallenge)(const char *connection, const char *sender, const char *recipient,
                                         char *stateBuf, int32_t stateCap, char *folderIdBuf,
                                         int32_t folderIdCap, const char *account);
typedef int32_t (*PFN_DBAddSenderChallenge)(const char *connection, const char *sender, const char *recipient,
                                            const char *state, const char *folderId, const char *senderIp,
                                            const char *code, const char *subject);
typedef int32_t (*PFN_DBSetSenderChallenge)(const char *connection, const char *sender, const char *recipient,
                                            const char *state);
typedef int32_t (*PFN_DBGetChallengeFolder)(const char *connection, const char *folderId, char *recipientBuf,
                                            int32_t recipientCap, char *otherBuf, int32_t otherCap);
typedef int32_t (*PFN_DBGetChallengeOlderFolders)(const char *connection, double olderThan, char **list);
typedef int32_t (*PFN_DBDeleteChallengeFolder)(const char *connection, const char *folderId);
typedef int32_t (*PFN_DBChallengeGetList)(const char *connection, const char *recipient, char **list);
typedef int32_t (*PFN_DBChallengeDeleteEmail)(const char *connection, const char *sender, const char *recipient);
typedef int32_t (*PFN_DBChallengeUpdateUser)(const char *connection, const char *oldAddress,
                                             const char *newAddress, int32_t mode);
typedef int32_t (*PFN_DBChallengeDeleteDomain)(const char *connection, const char *domain);
typedef int32_t (*PFN_DBChallengeRenameDomain)(const char *connection, const char *oldName, const char *newName);
typedef void (*PFN_DBFreeList)(char *list);
typedef int32_t (*PFN_DBConvertStorage)(int32_t toDatabase, char *messageBuf, int32_t messageCap);
typedef int32_t (*PFN_DBProcessQuery)(const char *connection, const char *sql, int32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_DBBACKEND_H */
