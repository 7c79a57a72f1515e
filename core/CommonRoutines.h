// Small shared routines of the server core: the text form of a whole
// fixed-size record, unique file names for spool and temporary files, the
// default mailbox folder of a new account, URLs of the server's own web
// interface, the POP-before-SMTP login file and address splitting and
// locality tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

// ---- Record text form -----------------------------------------------------------

// Base64 (no line breaks) of the zlib-compressed bytes of the record, at
// zlib's default level (level index 2).
void DeflateToBase64(const void* buffer, size_t size, std::string& text);

// Decodes the Base64 text and inflates it; when decoding gave bytes but
// inflating gave none, the decoded bytes are taken as they are (plain
// Base64 of a record is accepted). Copies min(bufferSize, length) bytes to
// the start of buffer; the bytes beyond keep their contents. Inflating
// stops after bufferSize bytes, so outside data cannot make it allocate
// more. Always true.
bool InflateFromBase64(std::string_view text, void* buffer, size_t bufferSize);

// ---- Unique file names -------------------------------------------------------------

// dir + log name tag + local time "yyyymmddhhnnss" + a process-wide 16-bit
// counter (raised by one per name, wrapping at 65536) modulo 10000 as four
// digits + extension. Unless noCreate or dir is empty, dir is created with
// its missing levels first. A work folder of the settings (temporary, mail,
// logs, antispam) is made when missing whatever noCreate says
// (PrepareWorkFolder); when it cannot be used the result is empty. A name
// under which a file or folder exists is never returned: the counter is
// raised until a free name is found (empty result after 10000 tries, or on
// an error). Nothing is created under the name: a caller that creates the
// file uses CreateFileWithUniqueName.
// exactCheck tests each candidate by its exact name in the (resolved)
// folder, without the file layer's case-insensitive search of the folder,
// so the cost does not grow with the folder; for folders whose files are
// only ever named here (mailboxes), and whose writers create the file
// without replacing, so a clash is caught then.
std::string MakeUniqueFileName(const std::string& dir, const std::string& extension, bool noCreate,
                               bool utf8 = false, bool exactCheck = false);

// A name without a folder, not tested: the log name tag, the time, the
// next four digits of MakeUniqueFileName's counter, then twelve hexadecimal
// digits of this process (its id and random bits drawn once per process),
// so two processes, on one host or on several sharing a folder, never draw
// the same name. For a caller that creates the file with O_EXCL, takes the
// next stem when the name is taken, and must not search a large folder for
// every name.
std::string MakeUniqueFileStem(const std::string& extension);

// Creates a new, empty file under a name from MakeUniqueFileName (dir
// created as needed), opened read-write with O_EXCL; a name taken meanwhile
// gives a fresh name. secret creates it with mode 0600. False when no file
// could be created (name empty then).
bool CreateFileWithUniqueName(const std::string& dir, const std::string& extension, platform::File& file,
                              std::string& name, bool utf8 = false, bool secret = false);

// ---- Mailbox folders and file names ---------------------------------------------

// The mailbox folder of a new account, relative to the mail root unless
// baseFolder is given: SanitizeFileName(base + prefix + name + separator)
// where base is baseFolder ending in one separator or domain + separator,
// prefix the first N characters of aliases plus the separator, trimmed (only
// with alias-prefix subfolders on and N above 0), and name the first item of
// aliases through TrimTrailingDot. Example (prefix length 2): domain "dom",
// aliases "john;jd" gives "dom\jo\john\".
std::string MakeDefaultMailboxPath(const std::string& domain, const std::string& aliases,
                                   const std::string& baseFolder);
// Removes characters by the path style (settings byte 22122): style 0 the
// double quote and * / < > ? |, style 1 the same but "/", any other style
// nothing. The result is cut at 255.
std::string SanitizeFileName(std::string_view name);
// Trimmed; a final "." becomes "_". Cut at 255.
std::string TrimTrailingDot(std::string_view name);

// ---- URLs of the web interface ------------------------------------------------------

// "http://" + host name (+ ":" + HTTP port unless 80), or with secure
// "https://" + host name (+ ":" + HTTPS port unless 443), then path.
std::string BuildControlServiceURL(const std::string& path, bool secure);

// The canonical form of a public SyncML URL: empty gives the control
// service URL of "/syncml/"; otherwise scheme (secure only for "https:"),
// host (port cut) and path are taken from url and rebuilt with the
// configured ports; each path piece is followed by "/" except a last
// "index.html". At most 255 characters.
std::string NormalizeSyncMLURLText(const std::string& url, const std::string& hostName, uint16_t httpPort,
                                   uint16_t httpsPort);
// Rewrites the public SyncML URL setting (offset 30793) into its canonical
// form; run after every settings load.
void NormalizeSyncMLURL();

// ---- POP before SMTP ------------------------------------------------------------------

// popsmtp.dat in the configuration folder: 64-byte records, no header: the
// address as a short string of at most 55 characters (bytes 0-55), the time
// of the last POP3 or IMAP login as a local day count (bytes 56-63, double).
constexpr size_t kPopSmtpRecordSize = 64;
constexpr size_t kPopSmtpAddressMax = 55;
constexpr size_t kPopSmtpTimeOffset = 56;
constexpr char kPopSmtpFileName[] = "popsmtp.dat";

// Under global lock 3. With reg (after a successful login): the first
// record with exactly this address, or the first whose time plus the
// validity (settings offset 7010, minutes, 45 when 0) has passed, is
// overwritten, else a record is appended; it gets address (cut to 55) and
// now; true unless the file cannot be written. Without reg: true when the
// first record with exactly this address is still valid. A missing file or
// address, and file errors, give false.
bool CheckPopBeforeSmtp(const std::string& address, bool reg);

// ---- Addresses ----------------------------------------------------------------------------

// Examines the first count fields of a ";" list (count 0 with a non-empty
// list means 1): the domain of each address, or the primary domain when it
// has none, is tested with IsLocalDomain. Without anyMode true when every
// examined address is local (stops at the first that is not); with anyMode
// true as soon as one is. No field examined gives false.
bool TestAddressListLocal(const std::string& list, int count, bool anyMode);

// Bare address split at its first "@": alias the part before, domain the
// lower-cased rest. Without "@" alias is the whole address and domain empty
// with noDefaultDomain, else the primary domain's name.
void SplitAddressAliasDomain(const std::string& address, std::string& alias, std::string& domain,
                             bool noDefaultDomain);

// The envelope sender without one trailing ";"; "<>" when empty. Cut at 255.
std::string FormatSenderForLog(std::string_view sender);
