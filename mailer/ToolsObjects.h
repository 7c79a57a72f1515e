// The ChallengeResponse and Tools automation objects (coclasses
// ChallengeResponse and Tools, ProgIDs TolvaneCOM.ChallengeResponse and
// TolvaneCOM.Tools). Neither has state of its own.
//
// ChallengeResponse.FunctionCall(FuncName, Param1, Param2, Param3) makes a
// named request of the local SMTP service over its pipe (the run folder:
// $TOLVANE_RUNDIR, else the registry's installation folder + "run"; the
// library reads no configuration), with an empty fourth parameter, and
// returns the service's reply text: empty when the call failed.
//
// Tools.ExecuteFile(FHandle, Operation, FileName, Params, DefaultDir,
// ShowCmd) opens FileName as ShellExecuteFile does (foundation/SystemUnit.h):
// above 32 when started, else the error code; FHandle and ShowCmd are
// ignored. It runs what the caller names: file permissions are the guard.
//
// Strings cross as 8-bit text of the system code page (Windows-1252).
#pragma once

#include "platform/Automation.h"

// The factories' creation functions (one reference for the caller).
platform::AutoObject* CreateChallengeResponseObject();
platform::AutoObject* CreateToolsObject();
