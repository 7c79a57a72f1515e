// The remote-account object TRemoteAccountObject (IRemoteAccountObject,
// coclass RemoteAccountObject, ProgID TolvaneServer.RemoteAccountObject):
// one outside mailbox the server collects mail from. It creates a new one or
// opens one by its index in the remote-account store, keeps a private copy
// of its record, reads and writes that copy by property name, moves schedule
// values between the copy and a schedule object, saves, deletes, counts and
// applies remote-account templates.
//
// Bound to a token object, the store operations go to the remote server; the
// property and schedule members always work on the local copy, which is
// pulled after a remote New / Open and pushed before a remote Save.
#pragma once
#include <cstdint>

#include "api/AutomationFrame.h"
#include "platform/Automation.h"


// IRemoteAccountObject: 15 members, slots 7 to 21.
extern const platform::InterfaceInfo kIRemoteAccountObjectInfo;
// Coclass RemoteAccountObject, "Remote Account Object".
extern const platform::ClassInfo kRemoteAccountObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateRemoteAccountObject();

// Interface settled.
