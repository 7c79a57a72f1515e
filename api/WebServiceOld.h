// The reader of the old web server configuration, webserver.cfg: key=value
// lines in blocks under bracketed section names, each virtual host's own
// configuration carried as Base64 in a [Virtual-Host] entry. It fills the
// model of WebService.h; LoadWebServerConfig converts the old file once.
//
// Format, as read here:
//  - a line runs to its line feed (a last piece without one is not read),
//    is trimmed and stripped of comments (StripLineComments);
//  - an empty line ends a block; a block's first line beginning with "["
//    names its section (lower-cased), any other first line is an entry of a
//    block without section; entries beginning with ";" are skipped;
//  - key: the lower-cased text before the first "="; value: the text
//    between the first and the second "=" (both trimmed);
//  - texts are cut to 255 characters, numbers read with TextToInteger.
// Limits: virtual hosts nest one level only (a nested configuration's
// [Virtual-Host] entries are ignored), so the reader's depth is bounded; it
// runs in time linear in the text apart from the host lookups.
#pragma once
#include <string>
#include <string_view>

#include "api/WebService.h"

// Clears settings (zeroing), reads the file, parses it as the root
// configuration, then gives the first host a ".php" mapping when it has
// none (with the handler of its last mapping, else "php\php.dll").
void ConvertOldWebConfig(TWebSettings& settings, const std::string& fileName);

// Reads one host's configuration text into settings. A hostName holding "/"
// names a special path (the part after the first "/", with "/" as "\") of
// the host before it, whose module is path; no text is read then. root:
// the whole file (virtual hosts and the root-only keys are read).
void ParseOldWebConfig(TWebSettings& settings, std::string hostName, const std::string& path,
                       std::string_view text, bool root);
