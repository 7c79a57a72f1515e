// Shortcuts between late-bound values and text for the automation objects'
// tests.
#pragma once
#include <string>
#include <string_view>

#include "platform/Automation.h"
#include "platform/CodePage.h"

namespace apitest {

// A string value from UTF-8 text.
inline platform::Variant Str(std::string_view utf8) { return platform::Variant::Utf8(utf8); }
// A string result as UTF-8 text.
inline std::string Utf8(const platform::Variant& v) { return platform::Utf8FromWide(v.stringValue()); }
// A string result as its 8-bit text (one byte per character).
inline std::string Ansi(const platform::Variant& v) { return platform::WideToAnsi(v.stringValue()); }

}  // namespace apitest
