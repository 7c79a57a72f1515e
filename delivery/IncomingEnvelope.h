// The envelope file of a message in the incoming queue: the part of the
// message context that travels with the message (a record image, the peer
// address, the recipient list and the per-recipient attributes), four CR LF
// lines beside the message file.
#pragma once
#include <string>

class TSMTPConnection;

// read false: writes the context's envelope to fileName (a system path);
// the answer is whether it was written. read true: zero-fills the context
// and loads it from fileName; always true. Not built yet: false.
bool ReadWriteIncomingEnvelope(TSMTPConnection& context, const std::string& fileName, bool read);

// Line 4 of an envelope: the attribute list, and back into a context.
std::string FormatEnvelopeAttributes(const TSMTPConnection& context);
void ParseEnvelopeAttributes(TSMTPConnection& context, const std::string& line);
