// Built into each of the project's libraries built apart (the database back
// end, the regular-expression library): their copy of the lock registry
// registers no fork handler as it is made, and the host that loads them
// joins it to its own through the exported entry.
#include "platform/Mutex.h"

extern "C" {

bool TolvaneLocksJoinable() { return true; }

const platform::LockRegistryEntry* TolvaneLockRegistry() { return platform::OwnLockRegistryEntry(); }

}  // extern "C"
