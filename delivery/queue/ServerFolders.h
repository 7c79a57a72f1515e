// The folders the server owns, as system names: the configuration, the
// mail root, the temporary, log, web, spam and calendar folders and the
// three queues. What an account holder's text names is never written into
// them (HolderMayWriteInto, core/FileBelow.h).
#pragma once
#include <string>
#include <vector>

std::vector<std::string> ServerOwnedFolders();
