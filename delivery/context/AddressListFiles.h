// Address-list files: the one format of every bypass and address list an
// administrator keeps (virus, spam, static-filter, content-filter, tarpit,
// sender-rewriting and external-delivery bypasses, rule and report bypass
// lists, the directory mirroring's), and the matcher that tests a message
// context against one.
//
// One item a line; a line is cut to 255 characters, its comments stripped,
// trimmed and lower-cased, and empty lines are skipped. Items:
//   text        an IP pattern (IsIPAddressPattern) tests the client's
//               address; anything else is an address item (holds "@") or a
//               domain item, tested against the sender and the recipients
//   s:text      address or domain item, the sender only
//   r:text      address or domain item, the recipients only
//   a:host      the host's first IPv4 address, as an IP item
//   f:file      the same as {file}
//   l:          the sender's domain is one of the server's domains
//   t:          the session is trusted or authenticated
//   w:zone      the client's address is listed in that DNS block list
//   {file}      include (a relative name lies below the configuration
//               folder); a file already on the include path is skipped
//   x:text      any other letter: text as an IP item
// "l:", "t:" and "w:" that do not match go on with the rest of the line as
// an IP item. One leading "@" of the text is dropped; address and domain
// items take the wildcards "*" and "?". An empty address or domain takes
// part in no item.
//
// No state: every call reads its files anew, line by line, and stops at the
// first item that matches, so any number of threads may match at once.
#pragma once
#include <string>

class TSMTPConnection;

// False when an item of file (or of a file it includes) matches the
// context; true when none does, and when file is missing or unreadable.
// With singleAddress not empty it alone is the recipient; otherwise every
// recipient of the list and then the current RCPT address are. visited:
// the include path so far (";" + lower-case name items), empty at the top.
// When file + ".local.dat" exists, mail between two addresses of one local
// domain counts as matched without the list being read.
bool MatchAddressListFile(const TSMTPConnection& c, const std::string& file, const std::string& singleAddress,
                          const std::string& visited);

// False for a trusted or authenticated session; otherwise whether no item
// of the configuration folder's tarpitbypass.dat matches (true: the tarpit
// applies).
bool IsTarpitApplicable(const TSMTPConnection& c);

// False when an item of file matches the address taken as the sender and
// the only recipient of a message without a client; true otherwise (also
// when anything fails).
bool IsAddressInListFile(const std::string& address, const std::string& file);
