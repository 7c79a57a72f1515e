// Lexical conversion between the system's path form ("\" separators, as
// stored in records and settings) and Linux paths. No file system access;
// the case-insensitive lookup of existing names lives in the file layer.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// "\" becomes "/". "/" is accepted as it is.
std::string ToLinuxPath(std::string_view systemPath);
// "/" becomes "\".
std::string ToSystemPath(std::string_view linuxPath);
// True when the path starts with "\" or "/".
bool IsRootedPath(std::string_view path);
// True when the path starts with a drive prefix such as "C:", which has no
// meaning here and is refused by the file layer.
bool HasDrivePrefix(std::string_view path);

}  // namespace platform
