// MIME parts and text conversion.
#pragma once
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16 as used for file names and automation strings. Neither
// direction validates: any byte sequence converts without error.

// UTF-8 bytes -> UTF-16 code units. A byte below 0x80 is one unit; any other
// byte leads a three-byte sequence when its bit 0x20 is set, else a two-byte
// one (continuation bytes and four-byte leads included). A sequence cut off
// by the end of the text ends the conversion there.
std::u16string Utf8ToWideText(std::string_view utf8);

// UTF-16 code units -> UTF-8, each unit on its own in one to three bytes;
// surrogate pairs are not combined (each half gives three bytes).
std::string WideTextToUtf8(std::u16string_view wide);
