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
// answers true. True when an engine reported the file (infected, or a
// password-protected archive with setting 172 on); name and flags are that
// engine's (flags may hold bit 1 from an engine that answered false).
bool ScanFileWithAntivirusEngines(const std::string& fileName, std::string& virusName, int32_t& flags);
// True when the aswengin engine cleaned the file.
bool RepairFileWithAntivirusEngine(const std::string& fileName);
// True when an engine filled info (zeroed first).
bool GetAntivirusEngineInfo(TAntivirusEngineInfo& info);
// The same into the 100-byte record of core (kAntivirusDate,
// kAntivirusVersion, kAntivirusValue).
bool GetAntivirusEngineInfoRecord(uint8_t* record);

// The bindings, each usable alone (the dispatcher calls them).
bool LoadAvastEngine(const std::string& folder);
bool ScanFileWithAvast(const std::string& fileName, std::string& virusName, int32_t& flags);
bool RepairFileWithAvast(const std::string& fileName);
bool GetAvastEngineInfo(TAntivirusEngineInfo& info);
bool LoadSymantecEngine();
bool ScanFileWithSymantec(const std::string& fileName, std::string& virusName, int32_t& flags);
bool LoadZOPHEngine();
bool ScanFileWithZOPH(const std::string& fileName, std::string& virusName, int32_t& flags);
bool ScanFileWithAVG(const std::string& fileName, std::string& virusName, int32_t& flags);
bool GetAVGEngineInfo(TAntivirusEngineInfo& info);

// The AVG daemon's address: "localhost" port 55555, or the environment
// variable TOLVANE_AVG_ADDRESS ("HOST:PORT", loopback hosts only; anything
// else is ignored).
void GetAVGAddress(std::string& host, uint16_t& port);
// How long the AVG reply reader waits for data (30000 ms); tests shorten
// it. 0 or less restores the default.
void SetAVGReplyWaitForTest(int milliseconds);
int AVGReplyWait();
