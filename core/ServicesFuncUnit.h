// Control of the server's services through the service manager.
//
// Only the entry points the settings unit calls exist so far.
#pragma once

// Applies the start modes of the settings record (offsets 31625-31629) that
// changed since RememberServiceStartModes, then remembers them.
void ApplyServiceStartModes();

// Remembers the five start-mode bytes of the settings record as they are
// now, so that only later changes reach the service manager.
void RememberServiceStartModes();
