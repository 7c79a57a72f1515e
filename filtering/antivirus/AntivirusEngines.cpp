// The antivirus engine dispatcher and its four bindings. Loading and
// unloading run under the lock of the antivirus processing pool (pool 1);
// every scan and information request holds one slot of that pool's
// semaphore.
#include "filtering/antivirus/AntivirusEngines.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "foundation/Numbers.h"
#include "foundation/PeerReader.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"
#include "platform/Library.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "tolvane/avengine.h"

namespace {

constexpr int kAntivirusPool = 1;
constexpr int32_t kSettingAvastOn = 309;
constexpr int32_t kSettingSymantecOn = 310;
constexpr int32_t kSettingAVGOn = 311;
constexpr int32_t kSettingZOPHOn = 312;
constexpr int32_t kSettingReportProtected = 172;

constexpr int32_t kAvastProtectedCode = 42056;
constexpr int32_t kAvastSizeLimit = 16777216;
constexpr size_t kAvastDetailsSize = 36;
constexpr size_t kAvastNameBytes = 30;
constexpr size_t kAvastVpsSize = 23;
constexpr size_t kSymantecNameSize = 512;
constexpr size_t kZOPHBufferSize = 1025;
constexpr int kAVGDefaultWaitMs = 30000;
constexpr int kAVGReadChunk = 255;
// The most one reply of the daemon may hold, its continuation lines with it.
constexpr size_t kAVGMaxReply = 64 * 1024;
constexpr int kAVGVersionTries = 20;

const char kEngineUnknownVirus[] = "Unknown Virus";
const char kEnginePasswordProtected[] = "Password Protected";

struct TAvastEntries {
  decltype(&avworkInitialize) initialize = nullptr;
  decltype(&avworkClose) close = nullptr;
  decltype(&avworkCleanup) cleanup = nullptr;
  decltype(&avfilesScanReal) scanReal = nullptr;
  decltype(&avscanGetVirusID) getVirusId = nullptr;
  decltype(&avscanGetVirusDetails) getVirusDetails = nullptr;
  decltype(&avscanGetVirusCount) getVirusCount = nullptr;
  decltype(&avscanGetVpsInformation) getVpsInformation = nullptr;
  decltype(&avscanRepair) repair = nullptr;
  decltype(&fsSetAvastDataPath) setDataPath = nullptr;
  decltype(&fsGetAvastDataPath) getDataPath = nullptr;
};

struct TSymantecEntries {
  decltype(&ScanResultGetNumProblems) getNumProblems = nullptr;
  decltype(&ScanResultGetProblem) getProblem = nullptr;
  decltype(&ScanResultsFree) resultsFree = nullptr;
  decltype(&ScanClientStartUp) startUp = nullptr;
  decltype(&ScanClientShutDown) shutDown = nullptr;
  decltype(&ScanClientScanFile) scanFile = nullptr;
};

struct TZOPHEntries {
  decltype(&ZOPH_ScanFile) scanFile = nullptr;
  decltype(&ZOPH_Init) init = nullptr;
  decltype(&ZOPH_ReloadDatabase) reloadDatabase = nullptr;
};

// Process-wide engine state. Changed only under the pool lock; scans read
// it while holding a pool slot.
struct TAntivirusEngineState {
  std::atomic<bool> initialised{false};

  platform::LibraryHandle avastLibrary = nullptr;
  TAvastEntries avast;
  bool keptClaimed = false;      // the kept-instance slot holds a real instance
  void* keptInstance = nullptr;

  platform::LibraryHandle symantecLibrary = nullptr;
  TSymantecEntries symantec;
  std::string symantecServer = "server:127.0.0.1:1344";
  bool symantecReady = false;

  platform::LibraryHandle zophLibrary = nullptr;
  TZOPHEntries zoph;
  bool zophReady = false;

  bool avgReady = false;
};

// Never destroyed: the unload at process exit still reads it.
TAntivirusEngineState& AVEngineState() {
  static TAntivirusEngineState* state = new TAntivirusEngineState;
  return *state;
}
// Made as the library loads, before any thread of its own: a first call
// that a fork met half-way would leave the child's exit (which unloads the
// engines) waiting for ever on the static's guard.
[[maybe_unused]] TAntivirusEngineState& gAVEngineStateAtLoad = AVEngineState();

std::atomic<int> gAVGWaitMs{kAVGDefaultWaitMs};

class TAntivirusPoolLock {
public:
  TAntivirusPoolLock() { EnterPoolLock(kAntivirusPool); }
  ~TAntivirusPoolLock() { LeavePoolLock(kAntivirusPool); }
  TAntivirusPoolLock(const TAntivirusPoolLock&) = delete;
  TAntivirusPoolLock& operator=(const TAntivirusPoolLock&) = delete;
};

bool EngineSettingIsOne(int32_t id) { return ConfigNumber(id) == 1; }
bool ReportProtectedArchives() { return ConfigOn(kSettingReportProtected); }

template <class T>
void BindEngineEntry(platform::LibraryHandle library, T& entry, const char* name) {
  entry = reinterpret_cast<T>(platform::FindLibrarySymbol(library, name));
}

// Opens path; a library that is missing is logged as the system error of
// "LoadLibrary" with the full path.
platform::LibraryHandle OpenEngineLibrary(const std::string& path) {
  platform::LibraryHandle library = platform::OpenLibrary(path);
  if (!library) {
    const int code = errno != 0 ? errno : ENOENT;
    LogSystemErrorText("LoadLibrary", path, false, code, platform::LastLibraryError());
  }
  return library;
}

// A library lacking an entry point the binding calls cannot be used: it is
// logged like a missing one and released.
bool RejectIncomplete(platform::LibraryHandle& library, const std::string& path, bool complete) {
  if (complete) return false;
  LogSystemErrorText("LoadLibrary", path, false, ENOENT, "entry point missing");
  platform::CloseLibrary(library);
  library = nullptr;
  return true;
}

// The text of a zero-padded buffer up to its first zero byte.
std::string EngineBufferText(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// A date text of three numbers ("D.M.Y" with order dmy, "Y-M-D" with
// order ymd) in the short date form; the text itself when it is not a
// valid date.
std::string EngineDateOrText(const std::string& text, char separator, bool dayFirst) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() != 3) return text;
  for (const std::string& p : parts)
    if (p.empty() || p.size() > 4 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return text;
  const int first = int(TextToInteger(parts[0])), second = int(TextToInteger(parts[1])),
            third = int(TextToInteger(parts[2]));
  platform::TDateTime date = 0;
  const bool ok = dayFirst ? platform::TryEncodeDate(third, second, first, date)
                           : platform::TryEncodeDate(first, second, third, date);
  return ok ? platform::ShortDateText(date) : text;
}

// ---- aswengin ---------------------------------------------------------------

int32_t AvastFoundCallback(int32_t, int32_t virusId, int32_t code, int32_t flag, TAvastScanResult* result,
                           uint8_t* found) {
  if (!result) return 0;
  if (code == kAvastProtectedCode) result->flags |= kVirusFlagProtectedArchive;
  if (flag == 0 && virusId != 0) {
    if (found) *found = 1;
    result->flags |= kVirusFlagInfected;
    result->virusId = virusId;
  }
  return 0;
}

// The size callback has no argument for the scan it serves: a file it turns
// away is noted for the scan running on this thread.
thread_local bool tAvastSkippedForSize = false;

int32_t AvastSizeCallback(int32_t flag, int32_t size) {
  if (flag != 0 && size > kAvastSizeLimit) {
    tAvastSkippedForSize = true;
    return 0;
  }
  return 1;
}

bool MakeAvastInstance(const TAvastEntries& e, void*& instance) {
  instance = nullptr;
  return e.initialize(0, -1, 33021, 8519680, 32, AvastFoundCallback, AvastSizeCallback, 0, &instance) == 0;
}

// One scan with the instance; false when the engine left the file, or a
// file inside it, unscanned for its size.
bool AvastScan(const TAvastEntries& e, void* instance, const std::string& fileName, TAvastScanResult& result) {
  result = {};
  std::string name = fileName;
  tAvastSkippedForSize = false;
  e.scanReal(instance, name.data(), &result, 0);
  return !tAvastSkippedForSize;
}

// ---- AVG ----------------------------------------------------------------------

// Reads one reply: continuation lines ("NNN-") dropped, the code taken
// from the first three characters once the text is one whole line. False
// when the peer closed, went silent for the wait or the connection ended
// first. The wait bounds the whole reply, so a peer that trickles bytes
// without ever ending its line cannot hold the scan. allLines (when given)
// receives every byte received.
bool ReadAVGReply(TCustomWinSocket& socket, std::string& text, int32_t& code, std::string* allLines) {
  text.clear();
  code = 0;
  if (allLines) allLines->clear();
  // Every byte counts: allLines keeps them all.
  TPeerReader reader(socket, kAVGMaxReply);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gAVGWaitMs.load());
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !socket.Connected() || !socket.WaitForData(int32_t(left))) break;
    char buffer[kAVGReadChunk];
    const int32_t n = reader.Receive(buffer, kAVGReadChunk);
    if (n <= 0) return false;
    text.append(buffer, size_t(n));
    if (allLines) allLines->append(buffer, size_t(n));
    for (size_t lf = text.find('\n'); lf != std::string::npos && text.size() > 3 && text[3] == '-';
         lf = text.find('\n'))
      text.erase(0, lf + 1);
    if (!text.empty() && text.find('\n') == text.size() - 1) {
      code = int32_t(TextToInteger(text.substr(0, 3)));
      return true;
    }
  }
  return false;
}

bool IsAVG2xx(int32_t code) { return code >= 200 && code <= 299; }

bool ConnectAVG(TCustomWinSocket& socket) {
  std::string host;
  uint16_t port = 0;
  GetAVGAddress(host, port);
  socket.timeout = gAVGWaitMs.load();
  return socket.Connect(host, "", port) == 0 && socket.Connected();
}

std::vector<std::string> SplitAVGWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// ---- Loading and unloading ----------------------------------------------------

void UnloadEnginesLocked(TAntivirusEngineState& s) {
  if (!s.initialised.load()) return;
  if (s.avastLibrary) {
    if (s.keptClaimed && s.avast.close) s.avast.close(s.keptInstance);
    s.keptClaimed = false;
    s.keptInstance = nullptr;
    if (s.avast.cleanup) s.avast.cleanup();
    platform::CloseLibrary(s.avastLibrary);
    s.avastLibrary = nullptr;
    s.avast = {};
  }
  if (s.symantecLibrary) {
    platform::CloseLibrary(s.symantecLibrary);
    s.symantecLibrary = nullptr;
    s.symantec = {};
  }
  s.symantecReady = false;
  s.avgReady = false;
  if (s.zophLibrary) {
    platform::CloseLibrary(s.zophLibrary);
    s.zophLibrary = nullptr;
    s.zoph = {};
  }
  s.zophReady = false;
  s.initialised = false;
}

// Engines still loaded when the library or program goes away are unloaded
// (the process is down to one thread by then: no lock is taken).
struct TAntivirusUnloadAtExit {
  ~TAntivirusUnloadAtExit() {
    try {
      UnloadEnginesLocked(AVEngineState());
    } catch (...) {
    }
  }
};
TAntivirusUnloadAtExit gAntivirusUnloadAtExit;

void InstallAntivirusEngineHooks(TNeighbourHooks& hooks) {
  hooks.InitAntivirusEngines = [] { return InitAntivirusEngines(); };
  hooks.DoneAntivirusEngines = [] { DoneAntivirusEngines(); };
  hooks.AntivirusEnginesLoaded = [] { return AntivirusEnginesLoaded(); };
  hooks.GetAntivirusEngineInfo = [](uint8_t* info) { return GetAntivirusEngineInfoRecord(info); };
}

const bool kAntivirusEngineHooksInstalled = AddNeighbourHooksInstaller(InstallAntivirusEngineHooks);

}  // namespace

// ---- The dispatcher ---------------------------------------------------------------

bool InitAntivirusEngines() {
  TAntivirusEngineState& s = AVEngineState();
  if (s.initialised.load()) return true;
  TAntivirusPoolLock lock;
  if (s.initialised.load()) return true;
  // The flag is published once the whole sequence has run: a scan on
  // another thread that sees it finds every engine of the sequence loaded.
  bool loaded = false;
  try {
    if (EngineSettingIsOne(kSettingAvastOn) && LoadAvastEngine("")) loaded = true;
    if (EngineSettingIsOne(kSettingSymantecOn) && LoadSymantecEngine()) loaded = true;
    if (EngineSettingIsOne(kSettingAVGOn)) {
      s.avgReady = true;
      loaded = true;
    }
    if (EngineSettingIsOne(kSettingZOPHOn) && LoadZOPHEngine()) loaded = true;
  } catch (...) {
  }
  s.initialised = loaded;
  return loaded;
}

bool DoneAntivirusEngines() {
  TAntivirusPoolLock lock;
  UnloadEnginesLocked(AVEngineState());
  return true;
}

bool AntivirusEnginesLoaded() { return AVEngineState().initialised.load(); }

const char* VirusVerdictText(TVirusVerdict verdict) {
  switch (verdict) {
    case TVirusVerdict::Clean: return "clean";
    case TVirusVerdict::Infected: return "infected";
    case TVirusVerdict::Unknown: break;
  }
  return "unknown";
}

TVirusVerdict ScanFileWithAntivirusEngines(const std::string& fileName, std::string& virusName, int32_t& flags) {
  virusName.clear();
  flags = 0;
  if (!InitAntivirusEngines()) return TVirusVerdict::Clean;  // no engine is switched on
  if (fileName.empty()) return TVirusVerdict::Unknown;
  TAntivirusEngineState& s = AVEngineState();
  TPoolGuard slot(kAntivirusPool);
  // Every loaded engine is asked until one finds the file infected; one that
  // cannot answer leaves the file unknown unless a later one finds it.
  TVirusVerdict verdict = TVirusVerdict::Clean;
  const auto ask = [&](bool loaded, TVirusVerdict (*scan)(const std::string&, std::string&, int32_t&)) {
    if (loaded && verdict != TVirusVerdict::Infected)
      verdict = CombineVirusVerdicts(verdict, scan(fileName, virusName, flags));
  };
  try {
    ask(s.avastLibrary != nullptr, ScanFileWithAvast);
    ask(s.symantecLibrary && s.symantecReady, ScanFileWithSymantec);
    ask(s.avgReady, ScanFileWithAVG);
    ask(s.zophLibrary && s.zophReady, ScanFileWithZOPH);
  } catch (...) {
    verdict = CombineVirusVerdicts(verdict, TVirusVerdict::Unknown);
  }
  return verdict;
}

bool RepairFileWithAntivirusEngine(const std::string& fileName) {
  if (fileName.empty() || !InitAntivirusEngines()) return false;
  if (!AVEngineState().avastLibrary) return false;
  return RepairFileWithAvast(fileName);
}

bool GetAntivirusEngineInfo(TAntivirusEngineInfo& info) {
  info = {};
  if (!InitAntivirusEngines()) return false;
  TAntivirusEngineState& s = AVEngineState();
  TPoolGuard slot(kAntivirusPool);
  bool result = false;
  if (s.avastLibrary) {
    try {
      result = GetAvastEngineInfo(info);
    } catch (...) {
      return false;
    }
  }
  if (s.avgReady) {
    info = {};
    try {
      result = GetAVGEngineInfo(info);
    } catch (...) {
      result = false;
    }
  }
  return result;
}

bool GetAntivirusEngineInfoRecord(uint8_t* record) {
  if (!record) return false;
  std::memset(record, 0, kAntivirusEngineInfoSize);
  TAntivirusEngineInfo info;
  const bool result = GetAntivirusEngineInfo(info);
  platform::RecordSpan rec(record, kAntivirusEngineInfoSize);
  kAntivirusDate.Set(rec, info.databaseDate);
  kAntivirusVersion.Set(rec, info.version);
  kAntivirusValue.Set(rec, info.number);
  return result;
}

// ---- aswengin ---------------------------------------------------------------

bool LoadAvastEngine(const std::string& folderIn) {
  TAntivirusEngineState& s = AVEngineState();
  if (s.avastLibrary) return true;
  std::string folder = folderIn.empty() ? GetInstallDir() + "avast\\" : folderIn;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string path = folder + "aswengin.dll";
  platform::LibraryHandle library = OpenEngineLibrary(path);
  if (!library) return false;
  TAvastEntries e;
  BindEngineEntry(library, e.initialize, "avworkInitialize");
  BindEngineEntry(library, e.close, "avworkClose");
  BindEngineEntry(library, e.cleanup, "avworkCleanup");
  BindEngineEntry(library, e.scanReal, "avfilesScanReal");
  BindEngineEntry(library, e.getVirusId, "avscanGetVirusID");
  BindEngineEntry(library, e.getVirusDetails, "avscanGetVirusDetails");
  BindEngineEntry(library, e.getVirusCount, "avscanGetVirusCount");
  BindEngineEntry(library, e.getVpsInformation, "avscanGetVpsInformation");
  BindEngineEntry(library, e.repair, "avscanRepair");
  BindEngineEntry(library, e.setDataPath, "fsSetAvastDataPath");
  BindEngineEntry(library, e.getDataPath, "fsGetAvastDataPath");
  if (RejectIncomplete(library, path,
                       e.initialize && e.close && e.scanReal && e.getVirusDetails && e.getVpsInformation && e.repair))
    return false;
  s.avast = e;
  s.keptClaimed = false;
  s.keptInstance = nullptr;
  s.avastLibrary = library;
  return true;
}

TVirusVerdict ScanFileWithAvast(const std::string& fileName, std::string& virusName, int32_t& flags) {
  TAntivirusEngineState& s = AVEngineState();
  if (!s.avastLibrary) return TVirusVerdict::Unknown;
  const TAvastEntries e = s.avast;
  void* instance = nullptr;
  if (!MakeAvastInstance(e, instance)) return TVirusVerdict::Unknown;
  // The first instance made is kept for the life of the engine; the slot
  // is claimed only with a real instance.
  bool keep = false;
  {
    TAntivirusPoolLock lock;
    if (!s.keptClaimed) {
      s.keptClaimed = true;
      s.keptInstance = instance;
      keep = true;
    }
  }
  struct TCloser {
    const TAvastEntries& e;
    void* instance;
    bool keep;
    ~TCloser() {
      if (!keep) e.close(instance);
    }
  } closer{e, instance, keep};

  TAvastScanResult result{};
  const bool whole = AvastScan(e, instance, fileName, result);
  if (result.flags & kVirusFlagInfected) {
    flags |= kVirusFlagInfected;
    char details[kAvastDetailsSize] = {};
    e.getVirusDetails(instance, result.virusId, details);
    virusName = Trim(EngineBufferText(details, kAvastNameBytes));
    if (virusName.empty()) virusName = kEngineUnknownVirus;
    return TVirusVerdict::Infected;
  }
  if (result.flags & kVirusFlagProtectedArchive) {
    flags |= kVirusFlagProtectedArchive;
    if (ReportProtectedArchives()) {
      virusName = kEnginePasswordProtected;
      return TVirusVerdict::Infected;
    }
  }
  // What the engine turned away for its size was not examined.
  return whole ? TVirusVerdict::Clean : TVirusVerdict::Unknown;
}

bool RepairFileWithAvast(const std::string& fileName) {
  TAntivirusEngineState& s = AVEngineState();
  if (!s.avastLibrary) return false;
  const TAvastEntries e = s.avast;
  void* instance = nullptr;
  bool repaired = false;
  try {
    if (!MakeAvastInstance(e, instance)) return false;
    TAvastScanResult result{};
    AvastScan(e, instance, fileName, result);
    if (result.flags != 0) {
      std::string name = fileName;
      int32_t status = 0;
      if (e.repair(instance, name.data(), result.virusId, 1, &status) == 0) {
        // A second scan that left something unscanned proves nothing.
        repaired = AvastScan(e, instance, fileName, result) && result.flags == 0;
      }
    }
  } catch (...) {
    repaired = false;
  }
  e.close(instance);
  return repaired;
}

bool GetAvastEngineInfo(TAntivirusEngineInfo& info) {
  TAntivirusEngineState& s = AVEngineState();
  if (!s.avastLibrary) return false;
  uint8_t vps[kAvastVpsSize] = {};
  s.avast.getVpsInformation(vps);
  const std::string dateText = Trim(std::string_view(reinterpret_cast<const char*>(vps + 12), 11));
  info.databaseDate = EngineDateOrText(dateText, '.', true).substr(0, 31);
  uint32_t value = 0;
  std::memcpy(&value, vps + 4, 4);
  info.version = (IntToHexEven(value >> 8, true) + "-" + IntToHexEven(value & 0xFF, true)).substr(0, 63);
  int32_t number = 0;
  std::memcpy(&number, vps + 8, 4);
  info.number = number;
  return true;
}

// ---- symcsapi -----------------------------------------------------------------

bool LoadSymantecEngine() {
  TAntivirusEngineState& s = AVEngineState();
  if (s.symantecLibrary) return true;
  const std::string path = GetInstallDir() + "symcsapi\\symcsapi.dll";
  platform::LibraryHandle library = OpenEngineLibrary(path);
  if (!library) return false;
  TSymantecEntries e;
  BindEngineEntry(library, e.getNumProblems, "ScanResultGetNumProblems");
  BindEngineEntry(library, e.getProblem, "ScanResultGetProblem");
  BindEngineEntry(library, e.resultsFree, "ScanResultsFree");
  BindEngineEntry(library, e.startUp, "ScanClientStartUp");
  BindEngineEntry(library, e.shutDown, "ScanClientShutDown");
  BindEngineEntry(library, e.scanFile, "ScanClientScanFile");
  if (RejectIncomplete(library, path,
                       e.getNumProblems && e.getProblem && e.resultsFree && e.startUp && e.shutDown && e.scanFile))
    return false;
  // The server text may be replaced by the file next to the host program.
  std::ifstream in(platform::HostProgramFolder() + "symcsapi/symcsapi.dat", std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) s.symantecServer = Trim(text);
  }
  s.symantec = e;
  s.symantecLibrary = library;
  s.symantecReady = true;
  return true;
}

TVirusVerdict ScanFileWithSymantec(const std::string& fileName, std::string& virusName, int32_t& flags) {
  TAntivirusEngineState& s = AVEngineState();
  if (!s.symantecLibrary) return TVirusVerdict::Unknown;
  const TSymantecEntries e = s.symantec;
  std::string server = s.symantecServer;
  void* client = nullptr;
  if (e.startUp(&client, server.data()) != 0) return TVirusVerdict::Unknown;
  TVirusVerdict verdict = TVirusVerdict::Unknown;
  try {
    std::string file = fileName, original = fileName, policy = "ScanOnly:1";
    void* results = nullptr;
    const int32_t code = e.scanFile(client, file.data(), original.data(), 0, policy.data(), &results);
    if (code == -1 || code == -3) {
      // Infected whether or not the problems came back to name it.
      flags |= kVirusFlagInfected;
      virusName = kEngineUnknownVirus;
      verdict = TVirusVerdict::Infected;
    } else if (code == 0) {
      verdict = TVirusVerdict::Clean;
    }
    if (results) {
      if (verdict == TVirusVerdict::Infected) {
        int32_t count = 0;
        e.getNumProblems(results, &count);
        char buffer[kSymantecNameSize] = {};
        int32_t length = int32_t(kSymantecNameSize);
        if (e.getProblem(results, 0, 1, buffer, &length) == 0)
          virusName = Trim(std::string(buffer, size_t(std::clamp<int32_t>(length, 0, int32_t(kSymantecNameSize)))));
      }
      e.resultsFree(results);
    }
  } catch (...) {
    if (verdict != TVirusVerdict::Infected) verdict = TVirusVerdict::Unknown;
  }
  e.shutDown(client);
  return verdict;
}

// ---- ZOPH ---------------------------------------------------------------------

bool LoadZOPHEngine() {
  TAntivirusEngineState& s = AVEngineState();
  if (s.zophLibrary) return true;
  const std::string path = GetInstallDir() + "ZOPH.dll";
  platform::LibraryHandle library = OpenEngineLibrary(path);
  if (!library) return false;
  TZOPHEntries e;
  BindEngineEntry(library, e.scanFile, "ZOPH_ScanFile");
  BindEngineEntry(library, e.init, "ZOPH_Init");
  BindEngineEntry(library, e.reloadDatabase, "ZOPH_ReloadDatabase");
  if (RejectIncomplete(library, path, e.scanFile && e.init)) return false;
  // An engine whose initialisation fails is not kept loaded: nothing would
  // unload it while no other engine is up, and a later load tries again.
  if (e.init() == 0) {
    platform::CloseLibrary(library);
    return false;
  }
  s.zoph = e;
  s.zophLibrary = library;
  s.zophReady = true;
  return true;
}

TVirusVerdict ScanFileWithZOPH(const std::string& fileName, std::string& virusName, int32_t& flags) {
  TAntivirusEngineState& s = AVEngineState();
  if (!s.zophLibrary) return TVirusVerdict::Unknown;
  // A name the buffer cannot hold whole would name another file.
  if (fileName.size() > kZOPHBufferSize - 1) return TVirusVerdict::Unknown;
  char file[kZOPHBufferSize] = {};
  char name[kZOPHBufferSize] = {};
  std::memcpy(file, fileName.data(), fileName.size());
  int32_t code = 0;
  if (s.zoph.scanFile(file, &code, name) == 0) return TVirusVerdict::Unknown;
  if (code == 1 || code == 3) {
    flags |= kVirusFlagInfected;
    virusName = EngineBufferText(name, kZOPHBufferSize);
    if (virusName.empty()) virusName = kEngineUnknownVirus;
    return TVirusVerdict::Infected;
  }
  if (code == 4) {
    flags |= kVirusFlagProtectedArchive;
    if (ReportProtectedArchives()) {
      virusName = kEnginePasswordProtected;
      return TVirusVerdict::Infected;
    }
    return TVirusVerdict::Clean;
  }
  return code == 0 ? TVirusVerdict::Clean : TVirusVerdict::Unknown;
}

// ---- AVG ----------------------------------------------------------------------

void GetAVGAddress(std::string& host, uint16_t& port) {
  host = "localhost";
  port = 55555;
  const char* env = std::getenv("TOLVANE_AVG_ADDRESS");
  if (!env || !*env) return;
  const std::string text = env;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return;
  std::string h = text.substr(0, colon);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  const int64_t p = TextToInteger(portText);
  if (p < 1 || p > 65535) return;
  if (h != "localhost" && h != "::1" && h.rfind("127.", 0) != 0) return;
  host = h;
  port = uint16_t(p);
}

void SetAVGReplyWaitForTest(int milliseconds) {
  gAVGWaitMs = milliseconds > 0 ? milliseconds : kAVGDefaultWaitMs;
}

int AVGReplyWait() { return gAVGWaitMs.load(); }

TVirusVerdict ScanFileWithAVG(const std::string& fileName, std::string& virusName, int32_t& flags) {
  if (!AVEngineState().avgReady) return TVirusVerdict::Unknown;
  // A line break in the name would make it a second command to the daemon:
  // such a file cannot be asked about.
  if (fileName.find_first_of("\r\n") != std::string::npos) return TVirusVerdict::Unknown;
  TCustomWinSocket socket;
  if (!ConnectAVG(socket)) return TVirusVerdict::Unknown;
  std::string text;
  int32_t code = 0;
  if (!ReadAVGReply(socket, text, code, nullptr) || !IsAVG2xx(code)) return TVirusVerdict::Unknown;
  // The parameter text is empty here, so no "PARM" line is sent.
  if (!socket.SendAll("SCAN \"" + fileName + "\"\r\n")) return TVirusVerdict::Unknown;
  if (!ReadAVGReply(socket, text, code, nullptr)) return TVirusVerdict::Unknown;
  if (IsAVG2xx(code)) return TVirusVerdict::Clean;
  if (code != 403) return TVirusVerdict::Unknown;
  flags |= kVirusFlagInfected;
  const size_t colon = text.find(':');
  virusName = colon == std::string::npos ? std::string() : Trim(std::string_view(text).substr(colon + 1));
  if (virusName.empty()) virusName = kEngineUnknownVirus;
  return TVirusVerdict::Infected;
}

bool GetAVGEngineInfo(TAntivirusEngineInfo& info) {
  TCustomWinSocket socket;
  if (!ConnectAVG(socket)) return false;
  std::string text, lines;
  int32_t code = 0;
  if (!ReadAVGReply(socket, text, code, &lines) || !IsAVG2xx(code)) return false;
  // The third line of the reply, found in place: the reply is never held
  // again as a list of its lines.
  std::string line;
  size_t start = 0;
  for (int skip = 0; skip < 2 && start != std::string::npos; ++skip) {
    start = lines.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start != std::string::npos && start < lines.size()) line = lines.substr(start, lines.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> words = SplitAVGWords(line);
  auto word = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  size_t at = 3;
  std::string version = word(at);
  for (int tries = 0; tries < kAVGVersionTries && !version.empty() && version.find('/') == std::string::npos;
       ++tries)
    version = word(++at);
  info.version = version.substr(0, 63);
  const std::string date = word(at + 1);
  info.databaseDate = EngineDateOrText(date, '-', false).substr(0, 31);
  return true;
}
