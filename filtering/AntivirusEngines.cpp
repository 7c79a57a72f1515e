/*
 * Answers for a server that runs no antivirus engine: loading, scanning, repair and information
 * queries return false, while closing down returns true. The general scan and information entries
 * also reset their outputs, so a caller reads an empty result and not old values. During static
 * initialization an installer is registered that puts the init, done, loaded and information
 * entries into the neighbour hooks.
 */
#include "filtering/AntivirusEngines.h"

#include <cstring>

#include "core/NeighbourHooks.h"

bool InitAntivirusEngines() { return false; }
bool DoneAntivirusEngines() { return true; }
bool AntivirusEnginesLoaded() { return false; }

bool ScanFileWithAntivirusEngines(const std::string&, std::string& virusName, int32_t& flags) {
  virusName.clear();
  flags = 0;
  return false;
}

bool RepairFileWithAntivirusEngine(const std::string&) { return false; }

bool GetAntivirusEngineInfo(TAntivirusEngineInfo& info) {
  info = {};
  return false;
}

// A null record is accepted; any other must have room for kAntivirusEngineInfoSize bytes, which
// are all zeroed.
bool GetAntivirusEngineInfoRecord(uint8_t* record) {
  if (record) std::memset(record, 0, kAntivirusEngineInfoSize);
  return false;
}

bool LoadAvastEngine(const std::string&) { return false; }
bool ScanFileWithAvast(const std::string&, std::string&, int32_t&) { return false; }
bool RepairFileWithAvast(const std::string&) { return false; }
bool GetAvastEngineInfo(TAntivirusEngineInfo&) { return false; }
bool LoadSymantecEngine() { return false; }
bool ScanFileWithSymantec(const std::string&, std::string&, int32_t&) { return false; }
bool LoadZOPHEngine() { return false; }
bool ScanFileWithZOPH(const std::string&, std::string&, int32_t&) { return false; }
bool ScanFileWithAVG(const std::string&, std::string&, int32_t&) { return false; }
bool GetAVGEngineInfo(TAntivirusEngineInfo&) { return false; }

void GetAVGAddress(std::string& host, uint16_t& port) {
  host = "localhost";
  port = 55555;
}
void SetAVGReplyWaitForTest(int) {}
int AVGReplyWait() { return 30000; }

namespace {

void InstallAntivirusEngineHooks(TNeighbourHooks& hooks) {
  hooks.InitAntivirusEngines = [] { return InitAntivirusEngines(); };
  // This hook returns nothing, so the result of DoneAntivirusEngines is dropped here.
  hooks.DoneAntivirusEngines = [] { DoneAntivirusEngines(); };
  hooks.AntivirusEnginesLoaded = [] { return AntivirusEnginesLoaded(); };
  hooks.GetAntivirusEngineInfo = [](uint8_t* info) { return GetAntivirusEngineInfoRecord(info); };
}

// The constant exists for its initializer, which performs the registration.
const bool kAntivirusEngineHooksInstalled = AddNeighbourHooksInstaller(InstallAntivirusEngineHooks);

}  // namespace
