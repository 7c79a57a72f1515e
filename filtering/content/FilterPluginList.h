// The filter plug-in list and its walk. The list does not exist until the
// host (a test, the tool) fills it with AddFilterPlugin; it is an internal
// interface, never an export. Each change replaces the list whole under
// global lock 0, so a walk never reads a list being changed; an entry
// keeps its library loaded while a walk still holds it.
//
// Plug-ins run inside the process: a plug-in that crashes takes the
// process with it (only C++ exceptions are caught).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "filtering/content/FilterPlugins.h"

// The simple entry point: the 768-byte message block; 0 means no objection.
using TFilterProc = int32_t (*)(void* block);

// The default refusal text of an entry without one.
inline constexpr const char kFilterRejectDefault[] = "Message cannot be accepted, filter rejection";

struct TFilterPluginSetup {
  std::string path;        // the library (as platform::OpenLibrary takes it)
  std::string rejectText;  // empty: kFilterRejectDefault
  std::string replyLine;   // a complete reply line, may be empty
  bool enabled = true;
};

// Loads the library and appends an entry for it (QuelmFilterProc and
// QuelmFilterProc2 as its entry points), making the list when there is none.
// A library that does not load is appended as an unloaded entry (it ends
// the walk) and false is returned with the loader's text in error.
bool AddFilterPlugin(const TFilterPluginSetup& setup, std::string& error);

// Drops the list (AreFilterPluginsLoaded turns false); libraries are
// released once no walk holds them.
void ClearFilterPlugins();

// Whether the list exists.
bool AreFilterPluginsLoaded();

// Offers the message to each entry in order until one returns a value
// other than 0, which is the result, with reply set; 0 when none objected
// (reply untouched). A disabled or unloaded entry ends the walk. context
// (kSMTPConnectionSize bytes) may be null: the block's sender and
// recipients then come from the decoded From and To of the message file.
int32_t RunFilterPlugins(const std::string& messagePath, std::string& reply, uint8_t* context);

// The 768-byte message block of a walk (exposed for tests).
void BuildFilterMessageBlock(const std::string& messagePath, const uint8_t* context, uint8_t* block);
