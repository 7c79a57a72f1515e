// The envelope file of a message in the incoming queue: the part of the
// message context that travels with the message (a record image, the peer
// address, the recipient list and the per-recipient attributes), four CR LF
// lines beside the message file.
//
// Line 1: bytes 835-4565 of the record, deflated at zlib's default level,
//         Base64 on one line.
// Line 2: the peer address (the socket's, else the stored one).
// Line 3: the recipient list as it stands.
// Line 4: UrlEncodeText(notify) "," UrlEncodeText(folder) "," verdict ";"
//         for each attribute entry.
// Envelopes are created with mode 0600: they carry the trusted and
// authenticated flags.
#pragma once
#include <string>

#include "platform/FileSystem.h"

class TSMTPConnection;

// read false: writes the context's envelope to fileName (a system path;
// replaced whole, missing folders created); the answer is whether it was
// written. read true: zero-fills the context and loads it from fileName;
// always true (a missing or unreadable file leaves an empty context).
bool ReadWriteIncomingEnvelope(TSMTPConnection& context, const std::string& fileName, bool read);

// Writes the context's envelope to a new file fileName (a system path),
// created with O_EXCL and mode 0600, for the spooler: false when the name
// is taken (nothing of the existing file changes) or writing fails (the
// new file is removed again). The folder must exist.
bool WriteIncomingEnvelopeExclusive(const TSMTPConnection& context, const std::string& fileName);
// The same at a Linux path used as it stands (no case-insensitive look for
// the new name): 0, EEXIST when the name is taken, else the error. The
// file is flushed to the disk.
int WriteIncomingEnvelopeExclusive(const TSMTPConnection& context, const platform::LinuxPath& file);

// The same for a spooler that holds its envelope until the message is
// published: the new file is locked (exclusive flock) before a byte is
// written and stays open and locked in held. ESTALE when the name was
// removed before the lock was taken (a queue's clean-up found it unowned):
// the caller draws a new name.
int WriteIncomingEnvelopeLocked(const TSMTPConnection& context, const platform::LinuxPath& file,
                                platform::File& held);

// The four lines of the context's envelope, each ended by CR LF.
std::string FormatIncomingEnvelope(const TSMTPConnection& context);
// Zero-fills the context and loads it from the text of an envelope file.
void ParseIncomingEnvelope(TSMTPConnection& context, const std::string& text);

// Line 4 of an envelope: the attribute list, and back into a context.
std::string FormatEnvelopeAttributes(const TSMTPConnection& context);
void ParseEnvelopeAttributes(TSMTPConnection& context, const std::string& line);
