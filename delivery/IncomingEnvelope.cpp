// Incoming-queue envelope files. A stand-in until it is built.
#include "delivery/IncomingEnvelope.h"

bool ReadWriteIncomingEnvelope(TSMTPConnection&, const std::string&, bool) { return false; }

std::string FormatEnvelopeAttributes(const TSMTPConnection&) { return std::string(); }

void ParseEnvelopeAttributes(TSMTPConnection&, const std::string&) {}
