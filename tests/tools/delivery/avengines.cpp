// tolvane-delivery's av-engines command: the antivirus engine dispatcher
// in one process, its steps in the order given (engines switched on with
// --set 309..312=1, the AVG daemon's address in TOLVANE_AVG_ADDRESS).
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/antivirus/AntivirusEngines.h"

namespace {

// av-engines STEP...: init (the Boolean), done (1), info (0, or "date=D
// version=V number=N"), scan FILE ("verdict=clean|infected|unknown flags=N
// name=TEXT"), repair
// FILE (the Boolean); one line per step.
int AVEnginesCommand(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    const bool withFile = step == "scan" || step == "repair";
    if (withFile && i + 1 >= args.size()) return probe::BadUse(step + " needs a FILE");
    if (step == "init") {
      out += InitAntivirusEngines() ? "1\n" : "0\n";
    } else if (step == "done") {
      out += DoneAntivirusEngines() ? "1\n" : "0\n";
    } else if (step == "info") {
      TAntivirusEngineInfo info;
      if (GetAntivirusEngineInfo(info))
        out += "date=" + info.databaseDate + " version=" + info.version + " number=" + std::to_string(info.number) +
               "\n";
      else
        out += "0\n";
    } else if (step == "scan") {
      std::string name;
      int32_t flags = 0;
      const TVirusVerdict verdict = ScanFileWithAntivirusEngines(args[++i], name, flags);
      out += std::string("verdict=") + VirusVerdictText(verdict) + " flags=" + std::to_string(flags) + " name=" + name +
             "\n";
    } else if (step == "repair") {
      out += RepairFileWithAntivirusEngine(args[++i]) ? "1\n" : "0\n";
    } else {
      return probe::BadUse("unknown av-engines step " + step);
    }
  }
  return probe::Written(out);
}

const ProbeCommand kAVEnginesCommands[] = {
    {"av-engines", 1, -1,
     "av-engines init|done|info|scan FILE|repair FILE...   the antivirus engines, steps in order: "
     "init 1|0, done 1, info \"date=D version=V number=N\" or 0, scan \"verdict=clean|infected|unknown "
     "flags=N name=TEXT\", "
     "repair 1|0",
     AVEnginesCommand},
};

}  // namespace
