// Folders only their owner may enter: places that hold secrets (files an
// archive extracts, a restore's staged settings) are created with mode 0700.
#pragma once
#include "platform/FileSystem.h"

namespace platform {

// Creates one folder (the parent must exist) with mode 0700, whatever the
// umask, through the file layer's replaceable mkdir. 0 or an error number
// (EEXIST when the name is taken; an existing folder keeps its mode).
int CreatePrivateDir(const LinuxPath& path);

}  // namespace platform
