// The antivirus engines: a dispatcher over the four engines the server can
// switch on (settings 309 aswengin, 310 symcsapi, 311 the AVG daemon, 312
// ZOPH; each on only with the value 1) and each engine's binding. Engines
// are loaded lazily by the first scan, repair or information request and
// stay loaded until DoneAntivirusEngines.
#pragma once
#include <cstdint>
#include <string>

// Bits of a scan's flags word.
constexpr int32_t kVirusFlagInfected = 1;
constexpr int32_t kVirusFlagProtectedArchive = 2;

// What an engine or an external scanner answers for one file, and so what
// the dispatcher answers. Unknown: the answer never came or cannot be read
// (a time limit, no reply, a failed or crashed call, a code the engine does
// not define, a file the engine left unscanned). Unknown is never clean:
// the scan treats the part as one it could not examine.
enum class TVirusVerdict : uint8_t { Clean, Infected, Unknown };

// The verdict of two answers about one file: Infected when either is, else
// Unknown when either is, else Clean.
constexpr TVirusVerdict CombineVirusVerdicts(TVirusVerdict a, TVirusVerdict b) {
  if (a == TVirusVerdict::Infected || b == TVirusVerdict::Infected) return TVirusVerdict::Infected;
  if (a == TVirusVerdict::Unknown || b == TVirusVerdict::Unknown) return TVirusVerdict::Unknown;
  return TVirusVerdict::Clean;
}

// "clean", "infected" or "unknown".
const char* VirusVerdictText(TVirusVerdict verdict);

// Engine information (GetAntivirusEngineInfo): database date (at most 31
// characters, the short date form when it reads as a date), version (63)
// and a number (aswengin's; 0 otherwise).
struct TAntivirusEngineInfo {
  std::string databaseDate;
  std::string version;
  int32_t number = 0;
};

// Loads the switched-on engines once, in the order aswengin, symcsapi, AVG,
// ZOPH; true when at least one loaded (now or before).
bool InitAntivirusEngines();
// Unloads whatever is loaded; always true.
bool DoneAntivirusEngines();
// True while the dispatcher is initialised.
bool AntivirusEnginesLoaded();

// virusName := "", flags := 0; then each loaded engine in order until one
// answers Infected (a file found infected, or a password-protected archive
// with setting 172 on); name and flags are that engine's (flags may hold
// bit 1 from an engine that answered otherwise). Without an engine switched
// on: Clean. Otherwise Unknown when an engine asked could not answer and
// none found the file infected.
TVirusVerdict ScanFileWithAntivirusEngines(const std::string& fileName, std::string& virusName, int32_t& flags);
// True when the aswengin engine cleaned the file.
bool RepairFileWithAntivirusEngine(const std::string& fileName);
// True when an engine filled info (zeroed first).
bool GetAntivirusEngineInfo(TAntivirusEngineInfo& info);
// The same into the 100-byte record of core (kAntivirusDate,
// kAntivirusVersion, kAntivirusValue).
bool GetAntivirusEngineInfoRecord(uint8_t* record);

// The bindings, each usable alone (the dispatcher calls them).
// Each scan answers Unknown when its engine is not loaded.
bool LoadAvastEngine(const std::string& folder);
// Unknown when no instance could be made or the engine left the file (or a
// file inside it) unscanned for its size.
TVirusVerdict ScanFileWithAvast(const std::string& fileName, std::string& virusName, int32_t& flags);
bool RepairFileWithAvast(const std::string& fileName);
bool GetAvastEngineInfo(TAntivirusEngineInfo& info);
bool LoadSymantecEngine();
// Codes -1 and -3 infected, 0 clean; a failed start-up or any other code
// Unknown.
TVirusVerdict ScanFileWithSymantec(const std::string& fileName, std::string& virusName, int32_t& flags);
bool LoadZOPHEngine();
// Codes 1 and 3 infected, 4 a password-protected archive, 0 clean; a false
// answer or any other code Unknown.
TVirusVerdict ScanFileWithZOPH(const std::string& fileName, std::string& virusName, int32_t& flags);
// 403 infected, 2xx clean; no connection, no greeting or reply within the
// wait, a refused greeting or any other code Unknown.
TVirusVerdict ScanFileWithAVG(const std::string& fileName, std::string& virusName, int32_t& flags);
bool GetAVGEngineInfo(TAntivirusEngineInfo& info);

// The AVG daemon's address: "localhost" port 55555, or the environment
// variable TOLVANE_AVG_ADDRESS ("HOST:PORT", loopback hosts only; anything
// else is ignored).
void GetAVGAddress(std::string& host, uint16_t& port);
// How long the AVG reply reader waits for data (30000 ms); tests shorten
// it. 0 or less restores the default.
void SetAVGReplyWaitForTest(int milliseconds);
int AVGReplyWait();
