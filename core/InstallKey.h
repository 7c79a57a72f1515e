// The registry key and value that name the installation folder: written by
// the installer and the administration library, read by the services and by
// the mailer library to find the installation (its run folder, its settings).
#pragma once

constexpr const char* kInstallDirKey = "HKLM\\Software\\Brackmoor\\Halvoren RevoZaviro";
constexpr const char* kInstallDirValue = "InstallDir";
