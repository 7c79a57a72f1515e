// Message text entry points used by the settings unit.
#include "core/MessageTexts.h"

// Stub until the message texts are built: the built-in texts stay.
void LoadMessageTexts() {}
