// The data packager object: IZEK's five members over the archive routines,
// and the package listing.
#include "mailer/ZEKObject.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/ArchiveRestore.h"
#include "foundation/ArchiveUnit.h"
#include "mailer/TolvaneCOM.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"

using platform::Variant;

namespace {

// Package and folder names are at most this many bytes of 8-bit text, and a
// password is cut to it.
constexpr size_t kZekMaxText = 255;
// The compression level index of new packages (the library's default).
constexpr int kZekLevelIndex = 2;
constexpr int kZekFormatZip = 0;

bool ZekNamesFit(const std::string& packageFile, const std::string& directory) {
  return packageFile.size() <= kZekMaxText && directory.size() <= kZekMaxText;
}

std::string ZekCutPassword(const std::string& password) { return password.substr(0, kZekMaxText); }

bool ZekBuild(const std::string& packageFile, const std::string& directory, bool append,
              const std::string& password) {
  if (!ZekNamesFit(packageFile, directory)) return false;
  return BuildArchive(packageFile, directory, append, "", "", true, 0, 0, false, ZekCutPassword(password),
                      kZekFormatZip, kZekLevelIndex, false, nullptr, nullptr, false);
}

// All or nothing, also across a kill (core/ArchiveRestore.h): what the
// package brings lands only once all of it is written, and what a killed
// restore into the folder left is finished or undone by the next one.
bool ZekExtract(const std::string& packageFile, const std::string& directory, const std::string& filesList,
                const std::string& password) {
  if (!ZekNamesFit(packageFile, directory)) return false;
  int code = kArchiveOk;
  return ExtractArchiveWhole(packageFile, directory, code, filesList, ZekCutPassword(password), false);
}

// The entry name as a listing field: "%", the field separator ";" and the
// control bytes (below 0x20, and 0x7F) are written as "%" and two
// upper-case hexadecimal digits, so a name can neither end its line nor
// start another field. A name without such bytes stays exactly as stored.
std::string ZekListingName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%' || c == ';') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

bool ListPackageFiles(const std::string& packageFile, std::string& text, bool utf8) {
  text.clear();
  platform::File file;
  if (file.Open(packageFile, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0)
    return false;
  std::string lines;
  try {
    TArchiveHeader header;
    if (OpenArchive(header, file, "", true)) {
      // A ZIP written by a streaming writer keeps the sizes of its entries
      // in the central directory only: the directory is indexed the first
      // time an entry needs it.
      TZipDirectoryIndex index;
      bool indexed = false;
      TArchiveEntry entry;
      int64_t start = 0;
      if (file.Tell(start) != 0) start = -1;
      // The heads are read a block at a time, the data passed over unread.
      TArchiveWalk walk(header, file, start);
      while (start >= 0) {
        int r = walk.Next(entry, indexed ? &index : nullptr);
        if (r < 0 && header.Format == 0 && !indexed) {
          indexed = true;
          TZipDirectoryInfo dir;
          if (ReadZipCentralDirectory(file, dir, true) >= 0) IndexZipCentralDirectory(dir, index);
          r = walk.Next(entry, &index);
        }
        if (r != 1) break;
        walk.Skip(uint32_t(entry.StoredLength));
        if (entry.Name.empty() || entry.Name.back() == '\\') continue;  // a folder entry
        // Only the name can hold other than ASCII: it alone is converted.
        const bool ascii = std::all_of(entry.Name.begin(), entry.Name.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        lines += ZekListingName(utf8 || ascii ? entry.Name : platform::Utf8ToAnsi(entry.Name));
        lines += ';';
        lines += std::to_string(uint32_t(entry.StoredLength));
        lines += ';';
        lines += std::to_string(entry.Info.FileDate);
        lines += ';';
        lines += std::to_string(uint32_t(entry.Info.OriginalSize));
        lines += ';';
        lines += std::to_string(entry.Info.Flags);
        lines += ';';
        lines += entry.Info.Encrypted ? '1' : '0';
        lines += "\r\n";
      }
    }
  } catch (const std::bad_alloc&) {
    // The lines so far stand.
  }
  file.Close();
  text = std::move(lines);
  return true;
}

bool ZEKAddFiles(const std::string& packageFile, const std::string& directory) {
  return ZekBuild(packageFile, directory, false, "");
}

bool ZEKAddFilesEx(const std::string& packageFile, const std::string& directory, const std::string& password) {
  return ZekBuild(packageFile, directory, true, password);
}

bool ZEKRestoreFiles(const std::string& packageFile, const std::string& directory) {
  return ZekExtract(packageFile, directory, "", "");
}

bool ZEKRestoreFilesEx(const std::string& packageFile, const std::string& directory, const std::string& filesList,
                       const std::string& password) {
  return ZekExtract(packageFile, directory, filesList, password);
}

std::string ZEKListFiles(const std::string& packageFile) {
  std::string text;
  if (packageFile.size() > kZekMaxText || !ListPackageFiles(packageFile, text, false)) return "";
  return text;
}

namespace {

std::string ZekAnsi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }

class TZEKObject final : public platform::AutoObject {
public:
  TZEKObject() : platform::AutoObject(kIZEKInfo) {}

protected:
  ~TZEKObject() override = default;

  void InvokeMember(const platform::MemberInfo& member, std::span<Variant> a, Variant& result) override {
    switch (member.slot) {
      case 7: result = Variant::Bool(ZEKAddFiles(ZekAnsi(a[0]), ZekAnsi(a[1]))); break;
      // Result is in-out: whatever came in, its final value is the
      // restore's success, handed back as the call's result.
      case 8: result = Variant::Bool(ZEKRestoreFiles(ZekAnsi(a[0]), ZekAnsi(a[1]))); break;
      case 9: result = Variant::String(platform::AnsiToWide(ZEKListFiles(ZekAnsi(a[0])))); break;
      case 10:
        result = Variant::Bool(ZEKRestoreFilesEx(ZekAnsi(a[0]), ZekAnsi(a[1]), ZekAnsi(a[2]), ZekAnsi(a[3])));
        break;
      case 11: result = Variant::Bool(ZEKAddFilesEx(ZekAnsi(a[0]), ZekAnsi(a[1]), ZekAnsi(a[2]))); break;
      default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    }
  }
};

}  // namespace

platform::AutoObject* CreateZEKObject() { return new TZEKObject(); }
