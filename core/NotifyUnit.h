// Change notifications: when an item or folder of a mailbox is added,
// deleted or changed, one text line goes as a datagram to every configured
// target (a client push service, for example).
//
// Settings: the target list (offset 29791, id 498: ";"-separated host:port
// items, IPv6 addresses in square brackets), the local-target switch
// (offset 30064, id 507) and the local port (offset 30065, id 508; 0 means
// 32002). The local target is the server's own first address on that port.
//
// The target sockets are made once, on first use, and kept until
// CloseNotificationSockets (library unload): a list changed later counts
// only after the next load. The array is published whole, so no thread
// ever sees it half built.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Record.h"

inline constexpr platform::ShortStringField kNotificationTargetList{29791, 255};
inline constexpr platform::BoolField kNotificationLocalTarget{30064};
inline constexpr platform::UInt16Field kNotificationLocalPort{30065};
constexpr uint16_t kDefaultNotificationPort = 32002;

// Actions and kinds of the line, by index.
constexpr int32_t kNotifyActionAdd = 0;
constexpr int32_t kNotifyActionDelete = 1;
constexpr int32_t kNotifyActionUpdate = 2;
constexpr int32_t kNotifyKindItem = 0;
constexpr int32_t kNotifyKindFolder = 1;

// "add", "delete", "update" for 0-2; empty for any other index.
std::string_view NotificationActionName(int32_t action);
// "item", "folder" for 0-1; empty for any other index.
std::string_view NotificationKindName(int32_t kind);

// The line: the service's display name with the sub-service's own name
// ("SMTP", "IMAP"), owner, action, kind and data joined by ";", then CR LF.
// Empty when the action or kind has no name.
std::string FormatChangeNotification(int32_t service, const std::string& owner, int32_t action, int32_t kind,
                                     const std::string& data);

// The targets as the settings give them now: the list's items (trimmed,
// empty ones dropped) and, with the local switch on, the local target last
// (an IPv6 server address put in brackets).
std::vector<std::string> ReadNotificationTargets();

// Makes one datagram socket per target when none exist yet (a host or
// address and a port, 0 when the item names none). The number of sockets.
int32_t OpenNotificationSockets();
// The number of sockets made so far (0 before first use).
int32_t NotificationSocketCount();
// Frees the sockets; the next notification makes them anew from the
// settings. Run at library unload (and by tests); no notification may be
// under way.
void CloseNotificationSockets();

// Sends the line to every target, unless the target list is empty and the
// local switch is off. The first use makes the sockets under global lock 0.
// Lines from several threads never interleave (the first socket's lock).
// Send errors are ignored; nothing is reported.
void SendChangeNotification(int32_t service, const std::string& owner, int32_t action, int32_t kind,
                            const std::string& data);
