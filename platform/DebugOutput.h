// The debugger output channel. On this platform a debug line goes to the
// process's standard error; tests can put their own sink in its place.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes one line (text plus a line feed) to the current sink. Thread-safe;
// lines from different threads never interleave.
void OutputDebugString(std::string_view text);

// Receives each line without its line feed.
using DebugOutputSink = std::function<void(std::string_view line)>;

// Replaces the sink (tests); an empty function restores standard error.
void SetDebugOutputSink(DebugOutputSink sink);

}  // namespace platform
