// The registry store: hive files, their text format, locking and the
// read-change-replace cycle of every write.
//
// File format (one file per hive, CR LF written, LF and CR LF read):
//   ; comment line (also "#"), blank lines ignored, a UTF-8 BOM skipped
//   [HKEY_LOCAL_MACHINE\Software\Brackmoor]   a key; parents are implied
//   @="default value"                         the key's default value
//   "Name"="text"                             a string value
//   "Start"=dword:00000002                    a 32-bit value, 1 to 8 hex digits
// Quoted text escapes "\\", "\"", "\n", "\r", "\t" and "\xHH"; the writer
// emits printable ASCII and well-formed UTF-8 (C1 controls excepted) as they
// are and every other byte as "\xHH", so any byte string comes back exactly.
// Key parts are written as they are; they may not hold "\" or control bytes.
#include "platform/Registry.h"

#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace platform {
namespace {

thread_local std::string tRegLastError;
thread_local bool tRegLastErrorTimedOut = false;

RegStatus Fail(RegStatus status, std::string text, bool timedOut = false) {
  tRegLastError = std::move(text);
  tRegLastErrorTimedOut = timedOut;
  return status;
}

std::string StrError(int err) { return std::strerror(err); }

// ---------------------------------------------------------------- file seam

long SystemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int SystemFsync(int fd) { return ::fsync(fd); }
int SystemRename(const char* from, const char* to) { return ::rename(from, to); }

const RegistryFileOps kSystemOps{SystemWrite, SystemFsync, SystemRename};
std::atomic<const RegistryFileOps*> gOps{&kSystemOps};

const RegistryFileOps& Ops() { return *gOps.load(std::memory_order_acquire); }

std::atomic<long long> gLockTimeoutMs{kRegLockTimeout.count()};

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// ---------------------------------------------------------------- names

char FoldNameChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldNameChar(c);
  return out;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldNameChar(a[i]) != FoldNameChar(b[i])) return false;
  return true;
}

struct HiveName {
  RegHive hive;
  const char* shortName;
  const char* longName;
};
constexpr HiveName kHives[] = {
    {RegHive::LocalMachine, "HKLM", "HKEY_LOCAL_MACHINE"},
    {RegHive::ClassesRoot, "HKCR", "HKEY_CLASSES_ROOT"},
    {RegHive::CurrentUser, "HKCU", "HKEY_CURRENT_USER"},
};

const HiveName& HiveInfo(RegHive hive) {
  for (const auto& h : kHives)
    if (h.hive == hive) return h;
  return kHives[0];
}

bool LookupHive(std::string_view name, RegHive& hive) {
  for (const auto& h : kHives)
    if (EqualsFolded(name, h.shortName) || EqualsFolded(name, h.longName)) {
      hive = h.hive;
      return true;
    }
  return false;
}

// Empty text when the part is acceptable.
std::string CheckKeyPart(std::string_view part) {
  if (part.size() > kRegMaxKeyPart) return "key name longer than 255 bytes";
  for (unsigned char c : part)
    if (c < 0x20 || c == 0x7F) return "key name holds a control character";
  return {};
}

struct KeyRef {
  RegHive hive = RegHive::LocalMachine;
  std::vector<std::string> parts;
};

// Splits "HIVE\part\part"; empty parts are skipped.
std::string SplitKey(std::string_view key, KeyRef& ref) {
  size_t sep = key.find('\\');
  std::string_view hiveName = key.substr(0, sep);
  if (!LookupHive(hiveName, ref.hive))
    return "unknown registry hive \"" + std::string(hiveName) + "\" in key \"" + std::string(key) + "\"";
  ref.parts.clear();
  while (sep != std::string_view::npos) {
    size_t start = sep + 1;
    sep = key.find('\\', start);
    std::string_view part = key.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part.empty()) continue;
    if (std::string why = CheckKeyPart(part); !why.empty())
      return why + " in key \"" + std::string(key) + "\"";
    ref.parts.emplace_back(part);
    if (ref.parts.size() > kRegMaxKeyDepth) return "key nested deeper than 512 levels";
  }
  return {};
}

// ---------------------------------------------------------------- the tree

struct Node {
  std::string name;                                      // as stored
  std::map<std::string, RegValue> values;                // by folded name
  std::map<std::string, std::unique_ptr<Node>> subkeys;  // by folded name
};

Node* FindNode(Node& root, const std::vector<std::string>& parts) {
  Node* n = &root;
  for (const auto& p : parts) {
    auto it = n->subkeys.find(Fold(p));
    if (it == n->subkeys.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

// Creates missing keys; *created tells whether any was.
Node* MakeNode(Node& root, const std::vector<std::string>& parts, bool* created = nullptr) {
  Node* n = &root;
  for (const auto& p : parts) {
    auto& slot = n->subkeys[Fold(p)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = p;
      if (created) *created = true;
    }
    n = slot.get();
  }
  return n;
}

// ---------------------------------------------------------------- writer

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
// C1 control characters (U+0080 to U+009F) count as not printable.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return (cont(1) && !(c == 0xC2 && at(1) < 0xA0)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (at(1) >= lo && at(1) <= hi && cont(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (at(1) >= lo && at(1) <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++i;
    } else if (size_t n = c >= 0x80 ? Utf8SequenceAt(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const RegValue& v, const char* eol) {
  if (v.name.empty())
    out += '@';
  else
    AppendQuoted(out, v.name);
  out += '=';
  if (v.kind == RegKind::Dword) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(v.dword));
    out += buf;
  } else {
    AppendQuoted(out, v.text);
  }
  out += eol;
}

void AppendNode(std::string& out, const Node& n, std::string& path, const char* eol, bool isRoot) {
  if (!isRoot || !n.values.empty()) {
    out += '[';
    out += path;
    out += ']';
    out += eol;
    for (const auto& [folded, v] : n.values) AppendValue(out, v, eol);
    out += eol;
  }
  for (const auto& [folded, child] : n.subkeys) {
    size_t len = path.size();
    path += '\\';
    path += child->name;
    AppendNode(out, *child, path, eol, false);
    path.resize(len);
  }
}

std::string Serialize(RegHive hive, const Node& root, const char* eol, bool heading) {
  std::string out;
  const HiveName& h = HiveInfo(hive);
  if (heading) {
    out += "; Tolvane registry hive ";
    out += h.shortName;
    out += ", format 1";
    out += eol;
    out += eol;
  }
  std::string path = h.longName;
  AppendNode(out, root, path, eol, true);
  return out;
}

// ---------------------------------------------------------------- parser

class HiveParser {
public:
  HiveParser(std::string_view text, RegHive hive, std::string fileName)
      : text_(text), hive_(hive), file_(std::move(fileName)) {}

  // Fills root; false with error() set when the text is not a valid hive.
  bool Parse(Node& root) {
    size_t pos = 0;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    Node* current = nullptr;
    while (pos < text_.size()) {
      size_t end = text_.find('\n', pos);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos, end - pos);
      pos = end + 1;
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      if (line.front() == '[') {
        current = ParseKeyLine(line, root);
        if (!current) return false;
      } else {
        if (!current) return Error("value outside a key");
        if (!ParseValueLine(line, *current)) return false;
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

private:
  bool Error(const std::string& what) {
    error_ = "registry hive " + file_ + " is corrupt at line " + std::to_string(lineNo_) + ": " + what;
    return false;
  }

  static std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  Node* ParseKeyLine(std::string_view line, Node& root) {
    line = TrimRight(line);
    if (line.size() < 2 || line.back() != ']') {
      Error("key line without closing \"]\"");
      return nullptr;
    }
    std::string_view inner = line.substr(1, line.size() - 2);
    size_t sep = inner.find('\\');
    RegHive hive;
    if (!LookupHive(inner.substr(0, sep), hive) || hive != hive_) {
      Error("key outside this hive");
      return nullptr;
    }
    std::vector<std::string> parts;
    while (sep != std::string_view::npos) {
      size_t start = sep + 1;
      sep = inner.find('\\', start);
      std::string_view part = inner.substr(start, sep == std::string_view::npos ? sep : sep - start);
      std::string why = part.empty() ? "empty key name" : CheckKeyPart(part);
      if (!why.empty()) {
        Error(why);
        return nullptr;
      }
      parts.emplace_back(part);
      if (parts.size() > kRegMaxKeyDepth) {
        Error("key nested deeper than 512 levels");
        return nullptr;
      }
    }
    return MakeNode(root, parts);
  }

  // Reads a quoted string at s[pos] (the opening quote) into out.
  bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    ++pos;
    while (pos < s.size()) {
      char c = s[pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos >= s.size()) break;
        char e = s[pos++];
        switch (e) {
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'x':
            if (pos + 2 > s.size() || !IsHex(s[pos]) || !IsHex(s[pos + 1]))
              return Error("\"\\x\" without two hex digits");
            out += char(HexValue(s[pos]) << 4 | HexValue(s[pos + 1]));
            pos += 2;
            break;
          default: return Error(std::string("unknown escape \"\\") + e + "\"");
        }
      } else if ((unsigned char)c < 0x20 && c != '\t') {
        return Error("control character in quoted text");
      } else {
        out += c;
      }
    }
    return Error("quoted text without closing quote");
  }

  static void SkipBlanks(std::string_view s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }

  bool ParseValueLine(std::string_view line, Node& key) {
    RegValue v;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!ParseQuoted(line, pos, v.name)) return false;
      if (v.name.size() > kRegMaxValueName) return Error("value name too long");
    } else {
      return Error("expected \"[\", \"@\" or a quoted value name");
    }
    SkipBlanks(line, pos);
    if (pos >= line.size() || line[pos] != '=') return Error("expected \"=\" after the value name");
    ++pos;
    SkipBlanks(line, pos);
    if (pos < line.size() && line[pos] == '"') {
      v.kind = RegKind::String;
      if (!ParseQuoted(line, pos, v.text)) return false;
    } else if (line.size() - pos >= 6 && EqualsFolded(line.substr(pos, 6), "dword:")) {
      pos += 6;
      size_t start = pos;
      uint32_t n = 0;
      while (pos < line.size() && IsHex(line[pos]) && pos - start < 8) n = n << 4 | HexValue(line[pos++]);
      if (pos == start) return Error("dword without hex digits");
      if (pos < line.size() && IsHex(line[pos])) return Error("dword longer than 8 hex digits");
      v.kind = RegKind::Dword;
      v.dword = n;
    } else {
      return Error("unknown value type");
    }
    SkipBlanks(line, pos);
    if (pos != line.size()) return Error("unexpected text after the value");
    std::string folded = Fold(v.name);
    if (key.values.count(folded)) return Error("value defined twice");
    key.values.emplace(std::move(folded), std::move(v));
    return true;
  }

  std::string_view text_;
  RegHive hive_;
  std::string file_;
  std::string error_;
  int lineNo_ = 0;
};

// ---------------------------------------------------------------- files

std::string HivePath(const std::string& root, RegHive hive) {
  return root + "/" + HiveInfo(hive).shortName + ".reg";
}

// What a write needs to know of the hive file it replaces.
struct HiveFile {
  bool readOnly = false;  // exists with no write permission for anyone
  uid_t uid = uid_t(-1);  // its owner, -1 when there is no file
  gid_t gid = gid_t(-1);
};

// Reads and parses the hive file; a missing file is an empty hive. A hive
// open to group or others loses those permissions (when this account may
// change them); a hive that is a symbolic link is read but left as it is.
RegStatus LoadHive(const std::string& path, RegHive hive, Node& root, HiveFile* file) {
  if (file) *file = HiveFile{};
  // O_NONBLOCK: a FIFO in the hive's place must not hang the open.
  bool linked = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ELOOP) {
    linked = true;
    fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  if (fd.get() < 0) {
    if (errno == ENOENT) return RegStatus::Ok;
    return Fail(RegStatus::Failed, "cannot open registry hive " + path + ": " + StrError(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return Fail(RegStatus::Failed, "cannot read registry hive " + path + ": " + StrError(errno));
  if (!S_ISREG(st.st_mode)) return Fail(RegStatus::Failed, "registry hive " + path + " is not a regular file");
  if (!linked && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
  if (file) {
    file->readOnly = (st.st_mode & 0222) == 0;
    file->uid = st.st_uid;
    file->gid = st.st_gid;
  }
  if (uint64_t(st.st_size) > kRegMaxHiveFile)
    return Fail(RegStatus::Failed, "registry hive " + path + " is larger than 64 MiB");
  std::string text;
  text.resize(size_t(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kRegMaxHiveFile)
        return Fail(RegStatus::Failed, "registry hive " + path + " is larger than 64 MiB");
      text.resize(text.size() * 2);
    }
    ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(RegStatus::Failed, "cannot read registry hive " + path + ": " + StrError(errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  text.resize(got);
  HiveParser parser(text, hive, path);
  if (!parser.Parse(root)) return Fail(RegStatus::Failed, parser.error());
  return RegStatus::Ok;
}

// The lock wait in force: the one set for the process, shortened by
// TOLVANE_REGISTRY_LOCK_TIMEOUT_MS when that holds a smaller number of
// milliseconds. Anything else in the variable is ignored.
std::chrono::milliseconds LockTimeout() {
  long long ms = gLockTimeoutMs.load(std::memory_order_relaxed);
  if (const char* env = std::getenv("TOLVANE_REGISTRY_LOCK_TIMEOUT_MS"); env && *env) {
    long long n = 0;
    const char* p = env;
    for (; *p >= '0' && *p <= '9' && n <= ms; ++p) n = n * 10 + (*p - '0');
    if (*p == '\0' && n < ms) ms = n;
  }
  return std::chrono::milliseconds(ms);
}

std::string LockError(const std::string& lockPath, std::chrono::milliseconds timeout, int err) {
  if (err != EWOULDBLOCK) return "cannot lock " + lockPath + ": " + StrError(err);
  long long ms = timeout.count();
  std::string wait = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "timed out after " + wait + " waiting for the lock on " + lockPath;
}

// The store's folder: a descriptor (for flushing renames) and its owner,
// which the files the store creates take. Unknown when it cannot be opened.
struct Folder {
  Fd fd;
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
};

// Opens the folder and takes group and other permissions from it. A symbolic
// link in its place is used but its target left as it is, and so is a shared
// folder with the sticky bit (such as /tmp).
void OpenFolder(const std::string& dir, Folder& folder) {
  bool linked = false;
  folder.fd.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd.get() < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    linked = true;
    folder.fd.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat st;
  if (folder.fd.get() < 0 || ::fstat(folder.fd.get(), &st) != 0) return;
  folder.uid = st.st_uid;
  folder.gid = st.st_gid;
  if (!linked && (st.st_mode & 077) != 0 && (st.st_mode & S_ISVTX) == 0)
    ::fchmod(folder.fd.get(), st.st_mode & 0700);  // fails harmlessly for another account
}

// Opens a hive's lock file, never through a symbolic link: read-write,
// creating it when missing (0600, with the folder's owner), or read-only
// without creating. An existing one loses group and other permissions.
// -1 with err set on failure.
int OpenLockFile(const std::string& path, const Folder& folder, bool create, std::string& err) {
  // O_NONBLOCK: a FIFO in the lock's place must not hang the open.
  const int flags = (create ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool made = false;
    Fd fd(::open(path.c_str(), flags));
    if (fd.get() < 0 && errno == ENOENT && create) {
      fd.Reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
      if (fd.get() < 0 && errno == EEXIST) continue;  // made by another process meanwhile
      made = true;
    }
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      err = "cannot open " + path + ": " + StrError(errno);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      err = "registry lock " + path + " is not a regular file";
      return -1;
    }
    if (made) {
      if (::geteuid() == 0 && (st.st_uid != folder.uid || st.st_gid != folder.gid))
        (void)!::fchown(fd.get(), folder.uid, folder.gid);
      if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);  // whatever the umask
    } else if ((st.st_mode & 077) != 0) {
      ::fchmod(fd.get(), st.st_mode & 0700);
    }
    return fd.Release();
  }
  err = "cannot create " + path + ": another process keeps removing it";
  return -1;
}

// Creates the folder and its missing parents with mode 0700.
bool MakeFolders(const std::string& dir, std::string& err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    err = "registry folder " + dir + " is not a folder";
    return false;
  }
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // whatever the umask
    } else if (errno != EEXIST) {
      err = "cannot create registry folder " + prefix + ": " + StrError(errno);
      return false;
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = "registry folder " + dir + " is not a folder";
    return false;
  }
  return true;
}

bool WriteText(int fd, std::string_view data) {
  while (!data.empty()) {
    long n = Ops().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Writes text to a new file in the hive's folder and renames it over path.
// The new file is 0600 and belongs to uid and gid when this process may
// give it away (as root).
RegStatus ReplaceFile(const Folder& folder, const std::string& root, const std::string& path, RegHive hive,
                      std::string_view text, uid_t uid, gid_t gid) {
  std::string tmp = root + "/." + HiveInfo(hive).shortName + ".reg.XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // O_EXCL inside
  if (fd.get() < 0)
    return Fail(RegStatus::Failed, "cannot create a temporary file in " + root + ": " + StrError(errno));
  auto failed = [&](const char* step) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(RegStatus::Failed, std::string("cannot ") + step + " registry hive " + path + ": " + StrError(err));
  };
  if (::geteuid() == 0 && (uid != ::geteuid() || gid != ::getegid())) (void)!::fchown(fd.get(), uid, gid);
  if (::fchmod(fd.get(), 0600) != 0) return failed("write");
  if (!WriteText(fd.get(), text)) return failed("write");
  if (Ops().fsync(fd.get()) != 0) return failed("flush");
  if (::close(fd.Release()) != 0) return failed("write");
  if (Ops().rename(tmp.c_str(), path.c_str()) != 0) return failed("replace");
  if (folder.fd.get() >= 0) ::fsync(folder.fd.get());  // the rename itself; the data is already safe
  return RegStatus::Ok;
}

// Reads a hive under a shared lock. Locking is best effort: a reader that
// may not open the lock file still sees a whole file, since writers replace
// the hive by rename. A lock still held when the wait times out fails the
// read, though: its holder is stuck or hostile.
RegStatus ReadHive(RegHive hive, Node& root) {
  std::string dir = RegistryRoot();
  std::string path = HivePath(dir, hive);
  std::string lockPath = path + ".lock";
  Folder folder;
  OpenFolder(dir, folder);
  std::string err;
  Fd lock(OpenLockFile(lockPath, folder, true, err));
  if (lock.get() < 0) lock.Reset(OpenLockFile(lockPath, folder, false, err));
  if (lock.get() >= 0) {
    std::chrono::milliseconds timeout = LockTimeout();
    if (!LockFdWithin(lock.get(), LOCK_SH, timeout) && errno == EWOULDBLOCK)
      return Fail(RegStatus::Failed, LockError(lockPath, timeout, EWOULDBLOCK), true);
  }
  return LoadHive(path, hive, root, nullptr);
}

// A change to a hive: returns Ok after changing the tree (or setting
// *changed false when nothing needs writing), or the status to report.
using Change = std::function<RegStatus(Node& root, bool& changed)>;

RegStatus ModifyHive(RegHive hive, const Change& change) {
  std::string dir = RegistryRoot();
  std::string err;
  if (!MakeFolders(dir, err)) return Fail(RegStatus::Failed, err);
  Folder folder;
  OpenFolder(dir, folder);
  std::string path = HivePath(dir, hive);
  std::string lockPath = path + ".lock";
  Fd lock(OpenLockFile(lockPath, folder, true, err));
  if (lock.get() < 0) return Fail(RegStatus::Failed, err);
  std::chrono::milliseconds timeout = LockTimeout();
  // A bounded wait: a lock held for good by a stuck or hostile process
  // cannot hang every user of the store.
  if (!LockFdWithin(lock.get(), LOCK_EX, timeout)) {
    int e = errno;
    return Fail(RegStatus::Failed, LockError(lockPath, timeout, e), e == EWOULDBLOCK);
  }
  Node root;
  HiveFile file;
  if (RegStatus s = LoadHive(path, hive, root, &file); s != RegStatus::Ok) return s;
  bool changed = true;
  if (RegStatus s = change(root, changed); s != RegStatus::Ok || !changed) return s;
  if (file.readOnly) return Fail(RegStatus::Failed, "registry hive " + path + " is read-only");
  std::string text = Serialize(hive, root, "\r\n", true);
  if (text.size() > kRegMaxHiveFile)
    return Fail(RegStatus::Failed, "registry hive " + path + " would grow beyond 64 MiB");
  // A rewritten hive keeps its owner; a new one takes the folder's.
  if (file.uid == uid_t(-1)) {
    file.uid = folder.uid;
    file.gid = folder.gid;
  }
  return ReplaceFile(folder, dir, path, hive, text, file.uid, file.gid);
}

// ---------------------------------------------------------------- helpers of the API

RegStatus ParseKey(std::string_view key, KeyRef& ref) {
  if (std::string why = SplitKey(key, ref); !why.empty()) return Fail(RegStatus::InvalidName, why);
  return RegStatus::Ok;
}

RegStatus CheckValueName(std::string_view name) {
  if (name.size() > kRegMaxValueName) return Fail(RegStatus::InvalidName, "value name longer than 16383 bytes");
  return RegStatus::Ok;
}

RegStatus SetValue(std::string_view key, RegValue v) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  if (RegStatus s = CheckValueName(v.name); s != RegStatus::Ok) return s;
  return ModifyHive(ref.hive, [&](Node& root, bool& changed) {
    Node* n = MakeNode(root, ref.parts);
    std::string folded = Fold(v.name);
    auto it = n->values.find(folded);
    if (it == n->values.end()) {
      n->values.emplace(std::move(folded), std::move(v));
    } else {
      const RegValue& old = it->second;
      changed = old.kind != v.kind || old.text != v.text || old.dword != v.dword;
      it->second.kind = v.kind;  // the stored spelling of the name stays
      it->second.text = std::move(v.text);
      it->second.dword = v.dword;
    }
    return RegStatus::Ok;
  });
}

}  // namespace

// ---------------------------------------------------------------- public

std::string RegistryRoot() {
  const char* env = std::getenv("TOLVANE_REGISTRY");
  if (env && *env) return env;
  return "/var/lib/tolvane/registry";
}

const std::string& RegLastError() { return tRegLastError; }

bool RegLastErrorTimedOut() { return tRegLastErrorTimedOut; }

const char* RegHiveShortName(RegHive hive) { return HiveInfo(hive).shortName; }

void SetRegistryFileOps(const RegistryFileOps* ops) {
  gOps.store(ops ? ops : &kSystemOps, std::memory_order_release);
}

void SetRegistryLockTimeout(std::chrono::milliseconds timeout) {
  gLockTimeoutMs.store(timeout.count() > 0 ? timeout.count() : kRegLockTimeout.count(), std::memory_order_relaxed);
}

RegStatus RegGetValue(std::string_view key, std::string_view name, RegValue& out) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  if (RegStatus s = CheckValueName(name); s != RegStatus::Ok) return s;
  Node root;
  if (RegStatus s = ReadHive(ref.hive, root); s != RegStatus::Ok) return s;
  Node* n = FindNode(root, ref.parts);
  if (!n) return RegStatus::NotFound;
  auto it = n->values.find(Fold(name));
  if (it == n->values.end()) return RegStatus::NotFound;
  out = std::move(it->second);
  return RegStatus::Ok;
}

RegStatus RegGetString(std::string_view key, std::string_view name, std::string& out) {
  RegValue v;
  if (RegStatus s = RegGetValue(key, name, v); s != RegStatus::Ok) return s;
  if (v.kind != RegKind::String) return RegStatus::WrongType;
  out = std::move(v.text);
  return RegStatus::Ok;
}

RegStatus RegGetDword(std::string_view key, std::string_view name, uint32_t& out) {
  RegValue v;
  if (RegStatus s = RegGetValue(key, name, v); s != RegStatus::Ok) return s;
  if (v.kind != RegKind::Dword) return RegStatus::WrongType;
  out = v.dword;
  return RegStatus::Ok;
}

RegStatus RegSetString(std::string_view key, std::string_view name, std::string_view value) {
  RegValue v;
  v.name = name;
  v.kind = RegKind::String;
  v.text = value;
  return SetValue(key, std::move(v));
}

RegStatus RegSetDword(std::string_view key, std::string_view name, uint32_t value) {
  RegValue v;
  v.name = name;
  v.kind = RegKind::Dword;
  v.dword = value;
  return SetValue(key, std::move(v));
}

RegStatus RegCreateKey(std::string_view key) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  return ModifyHive(ref.hive, [&](Node& root, bool& changed) {
    changed = false;
    MakeNode(root, ref.parts, &changed);
    return RegStatus::Ok;
  });
}

RegStatus RegDeleteValue(std::string_view key, std::string_view name) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  if (RegStatus s = CheckValueName(name); s != RegStatus::Ok) return s;
  return ModifyHive(ref.hive, [&](Node& root, bool&) {
    Node* n = FindNode(root, ref.parts);
    if (!n || n->values.erase(Fold(name)) == 0) return RegStatus::NotFound;
    return RegStatus::Ok;
  });
}

RegStatus RegDeleteKey(std::string_view key) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  if (ref.parts.empty()) return Fail(RegStatus::InvalidName, "a hive root cannot be deleted");
  return ModifyHive(ref.hive, [&](Node& root, bool&) {
    std::vector<std::string> parentParts(ref.parts.begin(), ref.parts.end() - 1);
    Node* parent = FindNode(root, parentParts);
    if (!parent || parent->subkeys.erase(Fold(ref.parts.back())) == 0) return RegStatus::NotFound;
    return RegStatus::Ok;
  });
}

RegStatus RegEnumSubKeys(std::string_view key, std::vector<std::string>& names) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  Node root;
  if (RegStatus s = ReadHive(ref.hive, root); s != RegStatus::Ok) return s;
  Node* n = FindNode(root, ref.parts);
  if (!n) return RegStatus::NotFound;
  names.clear();
  for (const auto& [folded, child] : n->subkeys) names.push_back(child->name);
  return RegStatus::Ok;
}

RegStatus RegEnumValues(std::string_view key, std::vector<RegValue>& values) {
  KeyRef ref;
  if (RegStatus s = ParseKey(key, ref); s != RegStatus::Ok) return s;
  Node root;
  if (RegStatus s = ReadHive(ref.hive, root); s != RegStatus::Ok) return s;
  Node* n = FindNode(root, ref.parts);
  if (!n) return RegStatus::NotFound;
  values.clear();
  for (auto& [folded, v] : n->values) values.push_back(std::move(v));
  return RegStatus::Ok;
}

bool RegKeyExists(std::string_view key) {
  KeyRef ref;
  if (ParseKey(key, ref) != RegStatus::Ok) return false;
  Node root;
  if (ReadHive(ref.hive, root) != RegStatus::Ok) return false;
  return FindNode(root, ref.parts) != nullptr;
}

RegStatus RegDumpHive(RegHive hive, std::string& text) {
  Node root;
  if (RegStatus s = ReadHive(hive, root); s != RegStatus::Ok) return s;
  text = Serialize(hive, root, "\n", false);
  return RegStatus::Ok;
}

}  // namespace platform
