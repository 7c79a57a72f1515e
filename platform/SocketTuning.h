// Per-connection tuning of a stream socket beyond ApplySocketOptions.
#pragma once

namespace platform {

// Sends each write at once instead of holding small ones back until the
// peer acknowledges the last (TCP_NODELAY). For dialogues of one command and
// one reply. False when the option could not be set.
bool SetSocketNoDelay(int handle);

}  // namespace platform
