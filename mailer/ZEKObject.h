// The data packager object (coclass ZEK, interface IZEK, ProgID
// TolvaneCOM.ZEK): packs a folder into a package file, lists a package and
// unpacks it, optionally with a password. A thin front over the archive
// routines of foundation/ArchiveUnit.h; new packages are ZIP files.
//
// Names and texts cross as 8-bit text of the system code page
// (Windows-1252). A package or folder name longer than 255 bytes fails the
// call (false, or an empty listing) rather than being cut to another name;
// a password is cut to 255 bytes (packages made so rely on it); the list of
// entries to restore is taken whole.
#pragma once
#include <string>

#include "platform/Automation.h"

// The listing of a package: one line per file entry in package order,
// "name;stored;DOS date-time (signed);size;flags;encrypted" and CR LF, the
// name as stored ("\" separators) except that "%", ";" and control bytes
// (below 0x20, and 0x7F) are written as "%XX" (two upper-case hexadecimal
// digits), so every entry is one line of six fields whatever its name
// holds; folder entries are left out. The walk
// reads entry headers one after another: an error ends it and the lines so
// far stand. False (text "") only when the package cannot be opened.
// packageFile is 8-bit text; text is UTF-8 with utf8, else Windows-1252.
bool ListPackageFiles(const std::string& packageFile, std::string& text, bool utf8);

// The members of IZEK on 8-bit names (the automation object calls these).
// AddFiles: a new ZIP (an existing file is replaced) of Directory, a folder
// with its subfolders or a file name or wildcard pattern, hidden and
// system files left out. AddFilesEx: the same, appended to an existing
// package in its own format, encrypted when Password is not empty.
bool ZEKAddFiles(const std::string& packageFile, const std::string& directory);
bool ZEKAddFilesEx(const std::string& packageFile, const std::string& directory, const std::string& password);
// RestoreFiles: every entry into Directory (made when missing), existing
// files overwritten, nothing written outside it; false on any entry error
// (an encrypted entry included). All or nothing, also across a kill
// (ExtractArchiveWhole, core/ArchiveRestore.h): on false the folder is as
// it was, and a restore killed midway is finished or undone by the next
// one into the folder. RestoreFilesEx: only the entries named in the
// ";"-separated FilesList (any letter case; empty: all), with Password.
bool ZEKRestoreFiles(const std::string& packageFile, const std::string& directory);
bool ZEKRestoreFilesEx(const std::string& packageFile, const std::string& directory, const std::string& filesList,
                       const std::string& password);
// ListFiles: the listing in Windows-1252, "" on failure.
std::string ZEKListFiles(const std::string& packageFile);

// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateZEKObject();
