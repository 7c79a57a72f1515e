// tolvane-upgrade: runs the upgrade tasks of an installation from the
// command line, as the server object's ProcessUpgradeTasks does.
//
//   tolvane-upgrade [-i FOLDER] [--list] VERSION
//
// VERSION is the version that was installed before (its first word
// counts; an empty text runs every step). The library is initialised on
// FOLDER (else on the registry's InstallDir), then the due steps run on
// that installation. The program sends no service message of its own (the
// steps send theirs) and asks for no reload at the end.
//
// --list prints the thresholds of the steps that would run, one a line,
// and touches nothing (no initialisation, no file).
//
// Exit status: 0 done, 1 the initialisation failed or a step ended the run
// with an error (the text on standard error), 2 bad use.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "api/UpgradeTasks.h"
#include "api/apishared.h"
#include "platform/Path.h"
#include "tolvane/api.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

const char kUsage[] =
    "usage: tolvane-upgrade [-i FOLDER] [--list] VERSION\n"
    "Runs the upgrade steps due after VERSION on the installation in FOLDER\n"
    "(default: the registry's InstallDir); --list only prints their thresholds.\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-upgrade: %s\n%s", why.c_str(), kUsage);
  return kExitBadUse;
}

int Run(int argc, char** argv) {
  std::string folder;
  bool haveFolder = false;
  bool list = false;
  bool haveVersion = false;
  bool optionsEnded = false;
  std::string version;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "-i") {
      if (i + 1 >= argc) return BadUse("-i needs a folder");
      if (haveFolder) return BadUse("-i given twice");
      folder = argv[++i];
      haveFolder = true;
      if (folder.empty()) return BadUse("-i needs a folder");
    } else if (!optionsEnded && arg == "--list") {
      list = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      return BadUse("unknown option " + arg);
    } else if (haveVersion) {
      return BadUse("one VERSION only (quote a version with a suffix word)");
    } else {
      version = arg;
      haveVersion = true;
    }
  }
  if (!haveVersion) return BadUse("VERSION is missing");

  if (list) {
    for (const std::string& threshold : DueUpgradeSteps(version)) std::printf("%s\n", threshold.c_str());
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitFailed;
  }

  int32_t init;
  if (haveFolder) {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(folder, ec).string();
    init = ec ? kApiConfigMissing : Init(platform::ToSystemPath(absolute).c_str());
  } else {
    init = Init(nullptr);
  }
  if (init != 0) {
    std::fprintf(stderr, "tolvane-upgrade: %s is not an installation (Init answered %d)\n",
                 haveFolder ? folder.c_str() : "the registry's InstallDir", int(init));
    return kExitFailed;
  }

  int code = kExitOk;
  try {
    RunUpgradeTasks(version, InstallDirText());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-upgrade: %s\n", e.what());
    code = kExitFailed;
  }
  // Writes nothing here (no setting was changed through the exports) and
  // tells no service; it unloads the database back end and flushes logs.
  Done();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-upgrade: %s\n", e.what());
    return kExitFailed;
  }
}
