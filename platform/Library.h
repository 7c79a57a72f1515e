// The run-time loader of outside libraries. Callers name a library by its
// Windows file name ("X.dll"); it is looked for as "X.so", then "libX.so",
// in the folders the caller names, then through the system's library search
// path. The current folder is never searched. A library or entry point that
// is missing gives a null result, never a crash.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using LibraryHandle = void*;

// The file names tried for a library name, in order. "X.dll" (any case) or
// a name without an extension gives "X.so" and "libX.so"; a name that
// already holds ".so" is tried as it is; OpenSSL's old Windows names map to
// "libssl.so.3" or "libcrypto.so.3", and "libldap.dll" / "liblber.dll" to
// OpenLDAP's libraries ("libldap-2.5.so.0", "libldap.so.2", "libldap.so",
// and the same for liblber).
std::vector<std::string> LibraryFileNames(std::string_view name);

// Loads a library (dlopen with RTLD_NOW | RTLD_LOCAL). name is a bare file
// name, or an absolute path (system or Linux form) whose folder is then the
// only one searched; a name with a relative folder is refused. folders are
// searched in order before the system search path; relative or empty ones
// are skipped. Returns null when nothing loads. loadedPath (when given)
// receives the absolute path of the file that was loaded.
LibraryHandle OpenLibrary(std::string_view name, const std::vector<std::string>& folders = {},
                          std::string* loadedPath = nullptr);

// The loader's text (dlerror's, or "not found") for the last OpenLibrary of
// the calling thread that answered null; empty after one that loaded.
std::string LastLibraryError();

// The entry point's address, or null when the handle is null or the library
// has no such entry.
void* FindLibrarySymbol(LibraryHandle library, const char* entryName);

// Releases one load of the library. Null is ignored.
void CloseLibrary(LibraryHandle library);

// Tests: makes every load of the named library (its file name, any case,
// e.g. "x.dll") fail as if it were not installed, or lifts that again.
void SetLibraryMissingForTest(std::string_view name, bool missing);

// Tests: makes FindLibrarySymbol answer null for one entry point of the
// named library (its name as OpenLibrary takes it, any case, e.g.
// "libssl32.dll"; it matches a handle whose file is one of that name's
// LibraryFileNames), or lifts that again.
void SetLibrarySymbolMissingForTest(std::string_view library, std::string_view entryName, bool missing);

// Tests: called with the loaded file's path after each load and before a
// project library built apart is joined to the lock registry (null: none).
void SetLibraryLoadedHookForTest(void (*hook)(const std::string& path));

}  // namespace platform
