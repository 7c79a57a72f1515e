// Configuration backup and restore: the whole configuration of an
// installation packed into one ZIP archive and unpacked again.
//
// An archive holds the configuration folder at its root, path.dat, and the
// folders kept beside the configuration folder (spam, logs, calendar, mail,
// further folders) under "..\" prefixes, so that unpacking it into the
// configuration folder puts them back beside it.
//
// No lock of its own: the settings load and save inside a restore take
// theirs. Passwords never reach a log.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ArchiveUnit.h"

// The two lists a caller may hand a backup to learn what it did: the entry
// names added and the entry names that could not be added.
struct TBackupProgressLists {
  std::vector<std::string>* added = nullptr;
  std::vector<std::string>* failed = nullptr;
};

// The archive name of a backup path: path resolved against the installation
// folder (ResolvePathWithBase), then every text between two double quotes
// replaced by the current local time formatted with it ("yyyymmdd"); cut to
// 255.
std::string BackupArchiveName(const std::string& path);

// Builds the archive named by path (see BackupArchiveName; its folder is
// created when missing), encrypted with password when it is not empty.
// With extraFolder, only that folder is packed (recursive, no prefix, no
// exclusions, with append and ageDays). Otherwise the full backup, always a
// new archive: the configuration folder, path.dat, the spam folder and its
// rules, the logs (settings offset 27789), the calendar folder without its
// attachments, the mail folder (offsets 20857, 26979, 26980, 26984) and the
// further folders of offset 26988; after a failing step the later ones are
// skipped. Files that cannot be added are logged and do not fail the
// backup. lists may be null. True when every step succeeded.
bool BackupConfigArchive(const std::string& path, const std::string& password, const std::string& extraFolder,
                         TBackupProgressLists* lists, int32_t ageDays, bool append, bool deleteAfter);

// Called for every file a backup tried to add: a failure is logged as
// "Backup of <entry> failed." (log kind 12, source "SYSTEM"); with lists the
// entry name goes into the matching one.
void ReportBackupProgress(bool failed, const std::string& entryName, const TArchiveEntryInfo& info,
                          TBackupProgressLists* lists);

// With targetFolder: extracts the whole archive into it (replacing files).
// Otherwise restores the configuration in two stages. First the whole
// archive is extracted, every checksum checked with password, into a new
// folder beside the configuration folder, from which no entry can leave.
// Only when that succeeded: path.dat goes to the installation folder, the
// path overrides are read again, the configuration files replace the live
// ones (each renamed over it) and the "..\" folders land beside the
// configuration folder; the settings are loaded; when the restored record
// came from an installation with path mode other than 0, its temporary,
// mail and log folder settings are emptied and the record saved; the
// services (not Control) are told to reload. Any failure before the
// replacement leaves every live file as it was. The staging folder is
// removed in every case. errorCode receives the extraction's code
// (kArchiveOk ... kArchiveIOError). True on success.
bool RestoreConfigArchive(const std::string& path, const std::string& password, int& errorCode,
                          const std::string& targetFolder);
