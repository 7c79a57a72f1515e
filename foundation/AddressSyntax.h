// Address syntax: the single mailbox of a header field an answer may be sent
// to, and the check of an address before it is written into a configuration
// or member file. Both refuse anything that could stand for more than one
// address, so a message's own text never widens who receives an answer.
#pragma once
#include <string>
#include <string_view>

// The one address of a header field's value (decoded text): an RFC 5322
// mailbox, "local@domain" or "display-name <local@domain>", with comments and
// blanks around it. Returns the bare address, or "" when the text holds no
// address, more than one (a list, a group, a ";" or "," outside a quoted
// display name), a control character, or an address that is not
// local-part "@" domain.
// A display name before "<" is read leniently, as decoded text: anything
// printable but an unquoted "@", "<" or ">" (so "Müller, Hans <h@x>" gives
// h@x). A tab counts as a blank between the parts; inside a quoted string or
// a domain literal it is a control character like any other. A quoted local
// part or a domain literal holding ";", ",", "<", ">" or "@" also gives "":
// the rest of the system reads those as separators. The local part and
// domain are returned as written (a quoted local part keeps its quotes).
std::string ParseSingleAddress(std::string_view fieldValue);

// The sender identity a header field names, read for a verdict that rests
// on who sent the message (a signature's domain, sender lists, rule tests,
// challenge-response, a list server's owner test): the one mailbox of the
// field as mail readers read it. rawFieldValue is the value as the header
// reader gives it (continuation lines joined) with its encoded words NOT
// decoded, so nothing a display name or comment decodes to is read as an
// address. Comments are skipped wherever they stand, those holding "<...>"
// or "@" too. Stricter than ParseSingleAddress on what raw text cannot mean
// as one mailbox: a "," or ";" outside quoted strings, comments and encoded
// words gives "".
// The envelope form "<local@domain>" reads as its address. Returns "" when
// the field names no mailbox ("<>" included) or more than one: the caller
// has no identity then, and its verdict must not pass.
std::string ParseSenderIdentity(std::string_view rawFieldValue);

// True when text is one bare address fit to be written into a configuration
// or member file: not empty, no control character (below 0x20, 0x7F), no
// blank, exactly one "@" with a non-empty local part and domain, no ";" or ",".
bool IsSingleAddress(std::string_view text);
