// tolvane-probe: drives single routines of the administration library on an
// installation, for tests that check them from outside the process (and
// from other languages). Built with the tests; not shipped.
//
//   tolvane-probe INSTALL_DIR template KIND NAME IN OUT
//       applies the template NAME ("name" or "name|domain"; empty: the
//       first default) of KIND (domain, account or remote) to the record
//       image in the file IN and writes the record to the file OUT. IN must
//       hold exactly one record of the kind.
//   tolvane-probe INSTALL_DIR property TEXT
//       resolves a property name or number as the automation objects do and
//       prints "identifier kind index"; a name or number no entry has
//       prints the error text on standard error.
//   tolvane-probe INSTALL_DIR locate TEXT
//       prints the lines of the constants file that hold TEXT, as they are.
//
// Further commands live in tests/tools/probe/ (see ProbeCommands.h); --help
// lists them all.
//
// The library is initialised on INSTALL_DIR first (Init).
// Exit status: 0 done, 1 the routine or Init failed (the reason goes to
// standard error), 2 bad use.
#include "ProbeCommands.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "api/apivariables.h"
#include "core/TemplateUnit.h"
#include "foundation/Numbers.h"
#include "tolvane/api.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

const char kUsage[] =
    "usage: tolvane-probe INSTALL_DIR COMMAND ...\n"
    "  template KIND NAME IN OUT   apply a template (KIND domain, account or remote)\n"
    "                  to the record image in file IN, write it to file OUT\n"
    "  property TEXT   print \"identifier kind index\" of a property name or number\n"
    "  locate TEXT     print the lines of the constants file holding TEXT\n";

void PrintUsage(FILE* to) {
  std::fputs(kUsage, to);
  for (const ProbeCommand* c : ProbeCommands()) {
    std::string text = c->usage;
    if (!text.empty() && text.back() != '\n') text += '\n';
    // Each usage line is indented like the built-in ones.
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      std::fprintf(to, "  %s\n", text.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
}

int BadUse(const char* why) {
  std::fprintf(stderr, "tolvane-probe: %s\n", why);
  PrintUsage(stderr);
  return kExitBadUse;
}

int Flushed() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tolvane-probe: cannot write the output\n");
    return kExitFailed;
  }
  return kExitOk;
}

int Property(const std::string& text) {
  TAPICommand command;
  command.text = text;
  // An empty text is the identifier itself (0).
  if (text.empty()) command.number = int32_t(TextToInteger(text));
  try {
    const TAPIResolution r = ResolveAPIVariableOrRaise(command, TAPIValueType::None);
    std::printf("%d %d %d\n", int(r.identifier), int(r.kind), int(r.index));
  } catch (const EAPIVariableNotFound& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitFailed;
  }
  return Flushed();
}

int Locate(const std::string& text) {
  const std::string lines = LocateAPIConstLines(text);
  if (!lines.empty()) std::fwrite(lines.data(), 1, lines.size(), stdout);
  return Flushed();
}

int Template(const std::string& kindText, const std::string& name, const char* in, const char* out) {
  TTemplateKind kind;
  if (!ParseTemplateKind(kindText, kind)) {
    std::fprintf(stderr, "tolvane-probe: unknown template kind \"%s\" (domain, account or remote)\n",
                 kindText.c_str());
    return kExitFailed;
  }
  std::ifstream input(in, std::ios::binary);
  if (!input) {
    std::fprintf(stderr, "tolvane-probe: cannot read %s\n", in);
    return kExitFailed;
  }
  // One byte more than a record is enough to tell a wrong size.
  const size_t size = TemplateRecordSize(kind);
  std::vector<uint8_t> record(size + 1);
  input.read(reinterpret_cast<char*>(record.data()), std::streamsize(record.size()));
  if (size_t(input.gcount()) != size) {
    std::fprintf(stderr, "tolvane-probe: %s is not a record of %zu bytes\n", in, size);
    return kExitFailed;
  }
  record.resize(size);
  if (!ApplyTemplateByKind(kind, name, record)) {
    std::fprintf(stderr, "tolvane-probe: the template was not applied\n");
    return kExitFailed;
  }
  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  output.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
  output.close();
  if (!output) {
    std::fprintf(stderr, "tolvane-probe: cannot write %s\n", out);
    return kExitFailed;
  }
  return kExitOk;
}

int Run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    PrintUsage(stdout);
    return Flushed();
  }
  if (argc < 3) return BadUse("give the installation folder and a command");
  const std::string_view command = argv[2];
  const int args = argc - 3;
  if (const ProbeCommand* registered = FindProbeCommand(command)) {
    if (args < registered->minArgs || (registered->maxArgs >= 0 && args > registered->maxArgs))
      return BadUse("wrong number of arguments");
    const int32_t init = Init(argv[1]);
    if (init != 0) {
      std::fprintf(stderr, "tolvane-probe: Init of %s answered %d\n", argv[1], int(init));
      return kExitFailed;
    }
    return registered->handler(std::vector<std::string>(argv + 3, argv + argc));
  }
  if (command == "property" || command == "locate") {
    if (args != 1) return BadUse("the command takes one TEXT argument");
  } else if (command == "template") {
    if (args != 4) return BadUse("template takes KIND NAME IN OUT");
  } else {
    return BadUse("unknown command");
  }
  const int32_t init = Init(argv[1]);
  if (init != 0) {
    std::fprintf(stderr, "tolvane-probe: Init of %s answered %d\n", argv[1], int(init));
    return kExitFailed;
  }
  if (command == "template") return Template(argv[3], argv[4], argv[5], argv[6]);
  if (command == "property") return Property(argv[3]);
  return Locate(argv[3]);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-probe: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolvane-probe: unexpected failure\n");
  }
  return kExitFailed;
}
