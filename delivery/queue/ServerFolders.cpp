// The folders the server owns, the queues' by their own text.
#include "delivery/queue/ServerFolders.h"

#include "core/CommandUnit.h"
#include "core/DirectoryStorage.h"
#include "core/StructureUnit.h"
#include "delivery/queue/QueuePathText.h"

// Builds the list anew from the current settings at each call and keeps no copy; each text goes in
// as returned, unchecked, and the typed queue folders pass through TQueuePathText to become plain
// strings.
std::vector<std::string> ServerOwnedFolders() {
  return {GetConfigDir(),
          MailRoot(),
          ServerSettings().Get(kSettingsTempDir),
          ServerSettings().Get(kSettingsLogsDir),
          GetWebDir(),
          GetSpamDir(),
          GetCalendarDir(),
          TQueuePathText::Text(GetIncomingQueueDir()),
          TQueuePathText::Text(GetOutgoingQueueDir()),
          TQueuePathText::Text(GetRetryQueueDir())};
}
