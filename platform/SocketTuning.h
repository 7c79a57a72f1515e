// Per-connection tuning of a stream socket beyond ApplySocketOptions.
#pragma once

namespace platform {

// Sends each write at once instead of holding small ones back until the
// peer acknowledges the last (TCP_NODELAY). For dialogues of one command and
// one reply. False when the option could not be set.
bool SetSocketNoDelay(int handle);

// Holds writes back until whole segments are full (on) or sends what is held
// at once (off; TCP_CORK). For a burst of many small writes, such as a
// message body written piece by piece on a no-delay socket. False when the
// option could not be set.
bool SetSocketCork(int handle, bool on);

}  // namespace platform
