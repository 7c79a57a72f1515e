// The linear-time engine of lib/regex.so: many patterns compiled into one
// database of the multi-pattern engine and each text read once for all of
// them. Private to the library (platform/regex/); Regex.cpp keeps the PCRE2
// form of every pattern, which confirms and stands in where this engine
// cannot answer alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace regexlinear {

// What the engine does with one pattern.
enum TLinearKind : uint8_t {
  kLinearRefused = 0,    // PCRE2 refused it: it never matches
  kLinearExact = 1,      // the engine's answer is PCRE2's
  kLinearPrefilter = 2,  // the engine finds candidates; PCRE2 decides on one
  kLinearAlone = 3,      // PCRE2 alone (the engine refuses it, or its compile is slow)
};

// One compiled database (read-only, shared by every thread that scans it).
class TLinearDatabase;

struct TLinearBuilt {
  std::shared_ptr<const TLinearDatabase> database;  // null when no pattern went to the engine
  std::vector<uint8_t> kinds;                       // one TLinearKind a pattern
  bool fromCache = false;                           // read back from cacheDir
  bool stopped = false;                             // stop was set: nothing was built
};

// Classifies and compiles patterns[i] with flags[i] (the library's flag
// bits); usable[i] false marks a pattern PCRE2 refused (kLinearRefused).
// cacheDir, when not empty, is a folder (made when missing) where the
// compiled database is kept under a name that hashes every input; a file
// there that is bad, truncated or of another build is ignored and
// rebuilt. stop, when not null, is read between groups of patterns: once it
// is not 0 the build ends without a database (stopped). Never throws on the
// engine's refusals; std::bad_alloc may pass.
TLinearBuilt LinearBuild(const std::vector<const char*>& patterns, const std::vector<int32_t>& flags,
                         const std::vector<bool>& usable, const std::string& cacheDir, const int32_t* stop);

// One pattern alone, without a cache (the long-text form of a handle).
TLinearBuilt LinearBuildOne(const char* pattern, int32_t flags);

// Reads length bytes once and sets hit[id] to 1 for each pattern with a
// match (exact) or a candidate (prefilter); other entries are untouched.
// False when the engine could not scan (its scratch space could not be
// had): hit is then not to be trusted.
bool LinearScan(const TLinearDatabase& database, const char* text, size_t length, uint8_t* hit);

}  // namespace regexlinear
