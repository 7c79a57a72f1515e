// Build step: writes the constants file of the flat exports for C callers
// (<build>/lib/api/c/apiconst.h) from the table of account setting
// identifiers, so that the names the property table reads and the
// identifiers the exports take come from one place.
//
// One C enumeration per account type, each listing the identifiers that
// apply to that type under the type's prefix, one per line:
//
//   U_Name = 2, // string
//
// The comment gives the kind the property table reads ("integer", "date",
// "string"); every line that declares a constant has one, and no other line
// holds both "=" and "//".
//
// Usage: apiconstgen <output file>. The file is written beside its final
// name and renamed into place, so a failed run leaves the old one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/apiusers.h"

namespace {

const char* KindComment(TUserValueKind kind) {
  switch (kind) {
    case TUserValueKind::Integer: return "integer";
    case TUserValueKind::Date: return "date";
    case TUserValueKind::String: return "string";
  }
  return "integer";
}

// The enumeration tag of each account type.
constexpr const char* kTypeTags[kAccountTypeCount] = {"User", "MailingList", "Executable", "Notification",
                                                     "StaticRoute", "Catalog", "ListServer", "Group"};

std::string BuildHeader() {
  std::ostringstream out;
  out << "/* Account setting identifiers of GetUserSetting and SetUserSetting,\n"
         " * by account type. Generated at build time from the identifier table\n"
         " * of the administration library; do not edit.\n"
         " *\n"
         " * Each constant's comment gives the kind of its value: integer (also\n"
         " * Booleans, 1 byte), string or date. The property names of the\n"
         " * automation objects are these names in lower case. */\n"
         "#ifndef TOLVANE_APICONST_H\n"
         "#define TOLVANE_APICONST_H\n";
  for (uint8_t type = 0; type < kAccountTypeCount; ++type) {
    out << "\n/* Account type " << int(type) << " */\n";
    out << "enum TolvaneAccountSettings" << kTypeTags[type] << " {\n";
    for (const TUserSettingId& d : UserSettingIds()) {
      if (!(d.types & AccountTypeBit(type))) continue;
      out << "  " << kAccountPropertyPrefixes[type] << d.name << " = " << d.id << ", // " << KindComment(d.value)
          << "\n";
    }
    out << "};\n";
  }
  out << "\n#endif /* TOLVANE_APICONST_H */\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: apiconstgen <output file>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path target(argv[1]);
  const fs::path temporary = target.string() + ".tmp";
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << BuildHeader();
    file.close();
    if (!file) {
      std::fprintf(stderr, "apiconstgen: cannot write %s\n", temporary.c_str());
      fs::remove(temporary, ec);
      return 1;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::fprintf(stderr, "apiconstgen: cannot rename to %s: %s\n", target.c_str(), ec.message().c_str());
    fs::remove(temporary, ec);
    return 1;
  }
  return 0;
}
