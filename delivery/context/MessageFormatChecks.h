// Small repairs and checks of a message file used by the filter stages:
// clean line ends, the format tests of a content-filter condition, and the
// conversion of the sender's domain by headerconvert.dat.
#pragma once
#include <cstdint>
#include <string>

class TSMTPConnection;

// Rewrites messageFile with every line ended by CR LF and stray CRs
// removed, into a new ".tmp" file in the temporary folder (setting 22)
// written as SMTP data (core/MessageFileWriter.h): a lone "." line is
// doubled, except a last one that follows a CR LF, which is the end line of
// the data and ends the copy as well. The copy takes the old file's place
// (TMessageFileWriter::PutEditInPlace): a queue entry's message held by its
// claim is replaced under its own name, any other is deleted and
// messageFile names the new one. False when the old file cannot be read
// or the new one not written whole: messageFile then keeps naming the old
// file, untouched, and nothing new is left behind.
bool FixMessageLineEnds(std::string& messageFile);

// The format tests of CheckMessageFormat (bits of tests).
constexpr int32_t kFormatTestLineEnds = 1;    // LF and CR counts differ at the end of a 2048-byte block
constexpr int32_t kFormatTestEndOfData = 2;   // CR LF "." CR LF anywhere but as the last five bytes
constexpr int32_t kFormatTestCtrlZ = 4;       // a byte 26
constexpr int32_t kFormatTestNullByte = 8;    // a byte 0

// True when any of the requested tests hits on the context's message file
// (read in blocks of 2048 bytes; a block that ends in a CR with more of the
// file after it is not counted for the line-end test). False for no tests
// or a file that cannot be opened.
bool CheckMessageFormat(const TSMTPConnection& context, int32_t tests);

// Applies the first headerconvert.dat rule ("old domain=new domain", in the
// configuration folder) for the envelope sender's domain: the envelope
// sender becomes "<" + lower-cased alias + "@" + new domain + ">", and when
// the address of the message's first From header is at the old domain, that
// domain (only it; the display name and alias keep their case) is replaced
// in a rewritten copy that the context's message path then names (the old
// file is deleted). Nothing changes without the file or a matching rule.
void ApplyHeaderConvert(TSMTPConnection& context);
