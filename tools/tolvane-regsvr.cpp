// tolvane-regsvr: registers or unregisters the automation classes of a
// library in the registry store.
//
//   tolvane-regsvr LIBRARY       calls the library's DllRegisterServer
//   tolvane-regsvr -u LIBRARY    calls its DllUnregisterServer
//
// The library is loaded through the run-time loader (a relative path is
// made absolute first). The entry point's HRESULT is printed as 0x%08X on
// standard output. Exit status: 0 when it succeeded, 1 when it failed or
// the library or entry point could not be found (the HRESULT then printed
// is CO_E_DLLNOTFOUND, with a message on standard error), 2 bad use.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Automation.h"
#include "platform/Library.h"

namespace {

const char kUsage[] = "usage: tolvane-regsvr [-u] LIBRARY\n";

int Print(platform::HRESULT hr) {
  std::printf("0x%08X\n", static_cast<unsigned>(hr));
  return platform::Succeeded(hr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "-u") {
    unregister = true;
    ++i;
  }
  if (argc - i != 1 || argv[i][0] == '\0' || argv[i][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string path = argv[i];
  // The loader refuses relative folders (it never searches the current
  // folder on its own): a path given on the command line is meant as typed.
  if (path.find('/') != std::string::npos) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
      std::fprintf(stderr, "tolvane-regsvr: cannot find %s\n", path.c_str());
      return Print(platform::CO_E_DLLNOTFOUND);
    }
    path = resolved;
  }
  platform::LibraryHandle library = platform::OpenLibrary(path);
  if (!library) {
    std::fprintf(stderr, "tolvane-regsvr: cannot load %s\n", path.c_str());
    return Print(platform::CO_E_DLLNOTFOUND);
  }
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto entry = reinterpret_cast<platform::HRESULT (*)()>(platform::FindLibrarySymbol(library, entryName));
  if (!entry) {
    std::fprintf(stderr, "tolvane-regsvr: %s has no %s\n", path.c_str(), entryName);
    return Print(platform::CO_E_DLLNOTFOUND);
  }
  const platform::HRESULT hr = entry();
  if (platform::FailedResult(hr)) std::fprintf(stderr, "tolvane-regsvr: %s failed\n", entryName);
  // The library stays loaded until exit: its objects' destructors may run
  // from static destructors.
  return Print(hr);
}
