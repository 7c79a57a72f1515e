// Service control entry points used by the settings unit.
#include "core/ServicesFuncUnit.h"

// Stub until service control is built: no start mode is changed.
void ApplyServiceStartModes() {}

// Stub until service control is built: nothing to remember.
void RememberServiceStartModes() {}
