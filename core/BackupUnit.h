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
// further folders of offset 26988 (MapFurtherFolder); after a failing step
// the later ones are skipped. A further folder that a restore could not put
// back where it came from (no absolute form, or its entries or files shared
// with another folder packed) is logged and fails the backup before
// anything is written. Files that cannot be added are logged and do not
// fail the backup. lists may be null. True when every step succeeded.
bool BackupConfigArchive(const std::string& path, const std::string& password, const std::string& extraFolder,
                         TBackupProgressLists* lists, int32_t ageDays, bool append, bool deleteAfter);

// Called for every file a backup tried to add: a failure is logged as
// "Backup of <entry> failed." (log kind 12, source "SYSTEM"); with lists the
// entry name goes into the matching one.
void ReportBackupProgress(bool failed, const std::string& entryName, const TArchiveEntryInfo& info,
                          TBackupProgressLists* lists);

// With targetFolder: extracts the whole archive into it (replacing files).
// Otherwise restores the configuration. First the whole archive is
// extracted, every checksum checked with password, into a new staging
// folder (mode 0700) beside the configuration folder, from which no entry
// can leave. Then every staged file gets its live place, and all of them
// are checked before anything changes: the configuration folder's entries
// go to the installation's configuration folder, path.dat also to the
// installation folder (only when every folder it names lies in the
// installation and it keeps the configuration folder where it is), "..\"
// entries of spam (its files), spam\rules, logs, calendar and mail beside
// the configuration folder, and those of the further folders that the
// installation's own setting (offset 26988) names back to those folders
// (MapFurtherFolder). Any other entry, a symbolic link on the way below
// such a folder, a link, folder or read-only file where a file goes refuses
// the whole restore. Then the files replace the live ones all or nothing,
// also across a kill (core/RestoreJournal.h; RecoverInterruptedRestores);
// the settings are loaded; when the restored record came from an
// installation with path mode other than 0, its temporary, mail and log
// folder settings are emptied and the record saved; the services (not
// Control) are told to reload. A restore holds a lock on the folder beside
// the configuration folder, waiting for another at most
// platform::kFileLockTimeout. errorCode receives the extraction's code
// (kArchiveOk ... kArchiveIOError; a refused plan gives kArchiveIOError).
// True on success.
bool RestoreConfigArchive(const std::string& path, const std::string& password, int& errorCode,
                          const std::string& targetFolder);

// Finishes or undoes whatever restore of this installation a killed
// process left (its staging folder beside the configuration folder holds a
// journal), and removes such folders. Does nothing while a restore runs.
// True when a journal was ended (live files may have changed).
bool RecoverInterruptedRestores();

// A further folder item of offset 26988 and where a backup stores it.
struct TFurtherFolder {
  std::string folder;               // absolute, "\" separators and at the end
  std::vector<std::string> prefix;  // its entries' names below "..\"
};

// Maps one item: relative to the installation folder unless absolute; a
// relative item inside the installation keeps its relative path as prefix,
// any other folder its absolute path without the leading separator
// ("\srv\data" is stored as "..\srv\data\..."). False with why for a
// drive prefix, a ".." above the root and the root itself.
bool MapFurtherFolder(const std::string& install, const std::string& item, TFurtherFolder& out, std::string& why);
