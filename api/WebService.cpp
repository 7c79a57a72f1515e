// Web server configuration. Divided into:
//  1. tables: the default MIME map, the log fields, the script prefixes;
//  2. the model's list routines (clear, MIME types, script mappings, hosts);
//  3. script handlers and log formats;
//  4. the reader and the writer of webserver.dat;
//  5. the process model: load (with the old file's conversion), save,
//     upgrade steps, reset.
#include "api/WebService.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <exception>
#include <utility>

#include "api/FastCGI.h"
#include "api/WebServiceOld.h"
#include "core/CommandUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

// ===========================================================================
// 1. Tables

const std::array<std::string_view, 11> kWebLogFields = {
    "c-ip",        "cs-username", "date",  "time",        "cs-method",      "cs-uri-stem",
    "cs-version",  "sc-status",   "bytes", "cs(Referer)", "cs(User-Agent)",
};

namespace {

constexpr TXMLTextMode kMode = xtmEscapedAnsi;

struct TDefaultMime {
  const char* extension;
  const char* type;
  uint8_t compress;
};

constexpr TDefaultMime kDefaultMimeTypes[] = {
    {".html", "text/html", 0},
    {".shtml", "text/html", 0},
    {".htm", "text/html", 0},
    {".txt", "text/plain", 0},
    {".gif", "image/gif", 0},
    {".jpg", "image/jpeg", 0},
    {".js", "application/x-javascript", 1},
    {".css", "text/css", 0},
    {".wml", "text/vnd.wap.wml", 0},
    {".wmls", "text/vnd.wap.wmlscript", 0},
    {".wbmp", "image/vnd.wap.wbmp", 0},
    {".xml", "text/xml", 0},
    {".tpl", "text/plain", 0},
};

// The handler prefix of each script kind, indexed by kind.
constexpr std::string_view kScriptPrefixes[] = {"(isapi)", "(cgi)", "(fastcgi)", "(ssi)"};

bool HoldsDll(std::string_view handler) { return LowerCase(handler).find(".dll") != std::string::npos; }

}  // namespace

// ===========================================================================
// 2. List routines

void ClearWebHost(TWebHost& host, bool keepFields) {
  if (!keepFields) {
    host = TWebHost{};
    return;
  }
  host.ScriptMaps.clear();
  host.Defaults.clear();
  host.Directories.clear();
  host.MimeTypes.clear();
  host.Headers.clear();
  host.Redirects.clear();
  host.SpecialPaths.clear();
  host.Errors.clear();
  host.Access.clear();
}

void ClearWebSettings(TWebSettings& settings, bool keepFields) {
  for (TWebHost& host : settings.Hosts) ClearWebHost(host, false);
  settings.ScriptIndex.clear();
  settings.Hosts.clear();
  settings.ISAPIRestart500Data.clear();
  if (!keepFields) settings = TWebSettings{};
}

void AddDefaultMimeTypes(TWebHost& host) {
  host.MimeTypes.reserve(host.MimeTypes.size() + std::size(kDefaultMimeTypes));
  for (const TDefaultMime& m : kDefaultMimeTypes) host.MimeTypes.push_back({m.extension, m.type, m.compress});
}

int32_t FindWebHostMimeType(const TWebHost& host, std::string_view extension) {
  const std::string lower = LowerCase(extension);
  for (size_t i = 0; i < host.MimeTypes.size(); ++i)
    if (host.MimeTypes[i].Extension == lower) return int32_t(i);
  return -1;
}

void SetWebHostMimeType(TWebHost& host, std::string_view extension, std::string_view type, uint8_t compress) {
  TWebMimeType item{CutWebText(LowerCase(extension)), CutWebText(LowerCase(type)), compress};
  const int32_t i = FindWebHostMimeType(host, item.Extension);
  if (i >= 0)
    host.MimeTypes[size_t(i)] = std::move(item);
  else
    host.MimeTypes.push_back(std::move(item));
}

void AddWebHostScriptMap(TWebSettings& settings, size_t hostIndex, std::string_view extension,
                         std::string_view handler, std::string_view title) {
  if (hostIndex >= settings.Hosts.size()) return;
  std::string bare(handler);
  TWebScriptMap item;
  item.Kind = GetScriptKind(bare);
  item.Extension = CutWebText(LowerCase(extension));
  item.Handler = CutWebText(LowerCase(bare));
  item.Title1 = CutWebText(LowerCase(GetFieldByIndex(title, 0, ',')));
  item.Title2 = CutWebText(LowerCase(GetFieldByIndex(title, 1, ',')));
  settings.Hosts[hostIndex].ScriptMaps.push_back(item);
  settings.ScriptIndex.push_back(std::move(item));
}

namespace {

// The use-global rule: a host other than the first that defers to the
// global settings answers as the first.
int32_t UseGlobalRule(const TWebSettings& settings, size_t index, bool exact) {
  if (!exact && index > 0 && settings.Hosts[index].UseGlobal) return 0;
  return int32_t(index);
}

}  // namespace

int32_t FindWebHost(const TWebSettings& settings, std::string_view hostText, bool exact, bool missingAsMinusOne,
                    std::string_view ipList) {
  const size_t colon = hostText.find(':');
  if (colon != std::string_view::npos) hostText = hostText.substr(0, colon);
  if (hostText.empty()) return 0;
  for (size_t i = 0; i < settings.Hosts.size(); ++i)
    if (WildcardMatch(hostText, settings.Hosts[i].Name)) return UseGlobalRule(settings, i, exact);
  if (!ipList.empty()) {
    for (size_t i = 0; i < settings.Hosts.size(); ++i)
      if (SeparatedListsIntersect(settings.Hosts[i].IP, ipList, ';')) return UseGlobalRule(settings, i, exact);
  }
  return missingAsMinusOne ? -1 : 0;
}

// ===========================================================================
// 3. Script handlers and log formats

uint8_t GetScriptKind(std::string& handler) {
  if (handler.empty()) return kWebScriptISAPI;
  if (handler[0] == '(') {
    const size_t close = handler.find(')');
    if (close != std::string::npos) {
      const std::string prefix = LowerCase(std::string_view(handler).substr(0, close + 1));
      handler.erase(0, close + 1);
      for (size_t kind = 0; kind < std::size(kScriptPrefixes); ++kind)
        if (prefix == kScriptPrefixes[kind]) return uint8_t(kind);
    }
  }
  return HoldsDll(handler) ? kWebScriptISAPI : kWebScriptCGI;
}

std::string FormatScriptHandler(std::string_view handler, uint8_t kind) {
  if (kind == kWebScriptISAPI && HoldsDll(handler)) return std::string(handler);
  if (kind >= std::size(kScriptPrefixes)) return std::string(handler);
  return std::string(kScriptPrefixes[kind]) + std::string(handler);
}

std::string ParseLogFormat(std::string_view format, std::span<const std::string_view> fieldNames) {
  TStringArray parts;
  SplitToArray(format, ' ', parts, true);
  std::string compiled;
  for (const std::string& part : parts) {
    for (size_t i = 0; i < fieldNames.size(); ++i) {
      if (part == fieldNames[i]) {
        // Appended piece by piece: g++ 12 at -O3 takes the chained
        // concatenation for an overlapping copy (a false -Wrestrict).
        compiled += '%';
        compiled += std::to_string(i);
        compiled += ":s ";
        break;
      }
    }
  }
  if (!compiled.empty()) compiled.pop_back();
  return compiled;
}

// ===========================================================================
// 4. Reader and writer

namespace {

// An element of a parsed piece of webserver.dat: a node of a flat tree
// (kNone: none). Pieces are read with TXMLSpanTree, which parses as the
// tree parser does but allocates nothing per element.
struct TWebElement {
  const TXMLSpanTree* tree = nullptr;
  uint32_t node = TXMLSpanTree::kNone;

  explicit operator bool() const { return node != TXMLSpanTree::kNone; }
  // The first child named name, or none.
  TWebElement Find(std::string_view name) const { return {tree, tree->FindChild(node, name)}; }
  TWebElement First() const { return {tree, tree->FirstChild(node)}; }
  TWebElement Next() const { return {tree, tree->NextSibling(node)}; }
  size_t Count() const {
    size_t n = 0;
    for (TWebElement c = First(); c; c = c.Next()) ++n;
    return n;
  }
};

std::string Text(TWebElement element, std::string_view name, std::string_view defaultText = "") {
  return element.tree->ChildText(element.node, name, kMode, defaultText);
}

std::string Str(TWebElement element, std::string_view name) { return CutWebText(Text(element, name)); }

int32_t Int(TWebElement element, std::string_view name, std::string_view defaultText = "") {
  return int32_t(TextToInteger(Text(element, name, defaultText)));
}

uint8_t Byte(TWebElement element, std::string_view name) { return uint8_t(Int(element, name)); }

uint8_t Flag(TWebElement element, std::string_view name) { return XMLTextToBool(Text(element, name)) ? 1 : 0; }

// A list set item by item from a list element of n > 0 children: it holds
// exactly n items afterwards (so a file's MIME items replace the default
// map). A list that was empty gets no spare room: the model of thousands
// of hosts stays as small as its content.
template <typename T>
std::vector<T>& SizedList(std::vector<T>& list, size_t n) {
  if (n == 0) return list;  // an empty list element leaves the list as it is
  if (list.empty()) list.reserve(n);
  list.resize(n);
  return list;
}

// Room for n more items, exactly (push_back alone would double the room).
template <typename T>
void ReserveMore(std::vector<T>& list, size_t n) {
  list.reserve(list.size() + n);
}

void ReadOptions(TWebSettings& s, TWebElement options) {
  s.ISAPIRestart = Int(options, "ISAPI_RESTART", std::to_string(kWebDefaultISAPIRestart));
  s.ISAPIRestart500 = Int(options, "ISAPI_RESTART500", "0");
  s.ISAPIRestart500Data = Text(options, "ISAPI_RESTART500DATA");
  // A missing FastCGI option keeps the value it holds now.
  TFastCGIOptions f = GetFastCGIOptions();
  f.InitServers = Int(options, "FCGI_INITSERVERS", std::to_string(f.InitServers));
  f.MaxServers = Int(options, "FCGI_MAXSERVERS", std::to_string(f.MaxServers));
  f.MaxRounds = Int(options, "FCGI_MAXROUNDS", std::to_string(f.MaxRounds));
  f.Restart500 = Int(options, "FCGI_RESTART500", std::to_string(f.Restart500));
  f.BindIP = CutWebText(Text(options, "FCGI_BINDIP", f.BindIP), kFastCGIBindIPCapacity);
  f.CheckRunning = XMLTextToBool(Text(options, "FCGI_CHECKRUNNING", BoolToXMLText(f.CheckRunning)));
  f.Environment = Text(options, "FCGI_ENVIRONMENT", f.Environment);
  SetFastCGIOptions(f);
  s.HTTP10 = Flag(options, "HTTP10");
  s.Chunked = Flag(options, "NOCHUNKEDENCODING") ? 0 : 1;
  s.CompressThreshold =
      options.Find("COMPRESSTHRESHOLD") ? Int(options, "COMPRESSTHRESHOLD") : kWebDefaultCompressThreshold;
  s.LogFormat = Str(options, "LOGFORMAT");
}

void ReadHostFields(TWebHost& h, TWebElement e) {
  h.UseGlobal = Flag(e, "USEGLOBAL");
  h.Disabled = Flag(e, "DISABLED");
  h.Name = Str(e, "NAME");
  h.Description = Str(e, "DESC");
  h.IP = Str(e, "IP");
  h.Path = Str(e, "PATH");
  h.NoKeepAlive = Flag(e, "NOKEEPOPENHTTP");
  h.Logging = Flag(e, "LOGGING");
  h.LoggingDebug = Flag(e, "LOGGINGDEBUG");
  h.LoggingPath = Str(e, "LOGGINGPATH");
  h.DeleteLogs = Int(e, "DELETELOGS");
  h.NoScripts = Flag(e, "NOSCRIPTS");
  h.NoRead = Flag(e, "NOREAD");
  h.Write = Flag(e, "WRITE");
  h.NoWebDAV = Flag(e, "NOWEBDAV");
  h.NoPost = Flag(e, "NOPOST");
  h.Executables = Flag(e, "EXECUTABLES");
  h.DirList = Flag(e, "DIRLIST");
  h.DefaultHost = Str(e, "DEFAULTHOST");
  h.MaxConnections = Int(e, "MAXCONNECTIONS");
  h.ExpirationMode = Byte(e, "EXPIRATIONMODE");
  h.ExpirationMins = Int(e, "EXPIRATIONMINS");
}

void ReadHost(TWebSettings& s, size_t index, TWebElement e) {
  ReadHostFields(s.Hosts[index], e);

  // The older form of access: three host-level flags become one item.
  const uint8_t users = Flag(e, "AUTHUSERS");
  const uint8_t domainAdmins = Flag(e, "AUTHDOMAINADMIN");
  const uint8_t admins = Flag(e, "AUTHADMIN");
  if (users || domainAdmins || admins) {
    TWebAccessItem item;
    item.Users = users;
    item.DomainAdmins = domainAdmins;
    item.Admins = admins;
    item.Mode = 1;
    s.Hosts[index].Access.assign(1, item);
  }

  if (const TWebElement items = e.Find("EXTENSIONS")) {
    ReserveMore(s.Hosts[index].ScriptMaps, items.Count());
    for (TWebElement c = items.First(); c; c = c.Next())
      AddWebHostScriptMap(s, index, Text(c, "EXT"), Text(c, "MODULE"), Text(c, "TITLE"));
  }

  TWebHost& h = s.Hosts[index];
  if (const TWebElement items = e.Find("SPECIAL")) {
    auto& list = SizedList(h.SpecialPaths, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) {
      TWebSpecialPath& item = list[k];
      std::string title = NormalizePathSeparators(Text(c, "TITLE"));
      if (!title.empty() && (title[0] == '/' || title[0] == '\\')) title.erase(0, 1);
      item.Title = CutWebText(std::move(title));
      item.Module = Str(c, "MODULE");
      item.Script = Str(c, "SCRIPT");
    }
  }
  if (const TWebElement items = e.Find("DEFAULTS")) {
    auto& list = SizedList(h.Defaults, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) list[k] = Str(c, "DOC");
  }
  if (const TWebElement items = e.Find("MIME")) {
    auto& list = SizedList(h.MimeTypes, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) list[k] = {Str(c, "EXT"), Str(c, "MIME"), Byte(c, "COMPRESS")};
  }
  if (const TWebElement items = e.Find("HEADERS")) {
    auto& list = SizedList(h.Headers, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) list[k] = CutWebText(Text(c, "HEADER") + ": " + Text(c, "VAL"));
  }
  if (const TWebElement items = e.Find("REDIRECT")) {
    auto& list = SizedList(h.Redirects, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) list[k] = {Str(c, "WHAT"), Str(c, "TO"), Byte(c, "REGEX")};
  }
  if (const TWebElement items = e.Find("ERRORS")) {
    auto& list = SizedList(h.Errors, items.Count());
    size_t k = 0;
    for (TWebElement c = items.First(); c; c = c.Next(), ++k) list[k] = {Str(c, "ERROR"), Byte(c, "TYPE"), Str(c, "VAL")};
  }
  if (const TWebElement items = e.Find("DIRECTORIES")) {
    ReserveMore(h.Directories, items.Count());
    for (TWebElement c = items.First(); c; c = c.Next())
      h.Directories.push_back({CutWebText(NormalizeSlashPath(Text(c, "ALIAS"))), Str(c, "PATH")});
  }
  if (const TWebElement items = e.Find("ACCESS")) {
    ReserveMore(h.Access, items.Count());
    for (TWebElement c = items.First(); c; c = c.Next()) {
      TWebAccessItem item;
      const std::string mode = Text(c, "MODE");
      item.Mode = mode.empty() ? 1 : uint8_t(TextToInteger(mode));
      item.IP = Str(c, "IP");
      item.IPNot = Byte(c, "IPNOT");
      item.URI = Str(c, "URI");
      item.Name = Str(c, "NAME");
      item.Password = Str(c, "PASS");
      item.Users = Byte(c, "AUTHUSERS");
      item.DomainAdmins = Byte(c, "AUTHDOMAINADMIN");
      item.Admins = Byte(c, "AUTHADMIN");
      h.Access.push_back(std::move(item));
    }
  }
  if (const TWebElement items = e.Find("USERS")) {
    ReserveMore(h.Access, items.Count());
    for (TWebElement c = items.First(); c; c = c.Next()) {
      TWebAccessItem item;
      item.Name = Str(c, "NAME");
      item.Password = Str(c, "PASS");
      item.Mode = 1;
      h.Access.push_back(std::move(item));
    }
  }
}

}  // namespace

namespace {

// Reads one HOST element into a new last host of settings.
void ReadOneHost(TWebSettings& settings, TWebElement host) {
  settings.Hosts.emplace_back();
  // A host with MIME items of its own replaces the default map whole: it
  // is not built only to be dropped.
  const TWebElement mime = host.Find("MIME");
  if (!mime || !mime.First()) AddDefaultMimeTypes(settings.Hosts.back());
  ReadHost(settings, settings.Hosts.size() - 1, host);
}

// The first element of a parsed piece, or none.
TWebElement PieceElement(const TXMLSpanTree& tree) { return {&tree, tree.FirstChild(0)}; }

// The parser's name characters (foundation/XMLUnit.cpp).
bool IsNameChar(char c) {
  return c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

// The direct children of the first top-level WEB element, as ranges of the
// text, found by the parser's own tag rules without building the tree (so
// each child is parsed on its own and the work stays linear in the file).
// The walk is resumable, for a file read block by block: each child is
// handed over as soon as its end has been read, so the file is never held
// whole. Offsets are the file's. Without a WEB element, or at the nesting
// limit, the caller parses the whole text as one tree (kWhole).
class TWebChildWalk {
public:
  enum Result { kMore, kDone, kWhole };  // more bytes needed; done; parse the whole text instead

  // Walks the complete tags of bytes (the file from base on; atEnd when
  // they reach its end), calling child(begin, end) for each finished child.
  template <typename Child>
  Result Walk(std::string_view bytes, size_t base, bool atEnd, Child&& child) {
    constexpr size_t npos = std::string_view::npos;
    for (;;) {
      const size_t lt = bytes.find('<', pos_ - base);
      if (lt == npos) {
        if (atEnd) return End(base + bytes.size(), child);
        pos_ = base + bytes.size();
        return kMore;
      }
      const size_t gt = bytes.find('>', lt + 1);
      if (gt == npos) {
        if (atEnd) return End(base + bytes.size(), child);
        pos_ = base + lt;
        return kMore;
      }
      pos_ = base + gt + 1;
      if (bytes[lt + 1] == '/') {
        if (depth_ == 0) return End(base + bytes.size(), child);  // a closing tag at the top level ends parsing
        --depth_;
        if (inWeb_ && depth_ == 1 && childStart_ != npos) {
          child(childStart_, pos_);
          childStart_ = npos;
        }
        if (inWeb_ && depth_ == 0) return kDone;  // WEB closed
        continue;
      }
      const std::string_view inner = bytes.substr(lt + 1, gt - lt - 1);
      size_t nameLength = 0;
      while (nameLength < inner.size() && IsNameChar(inner[nameLength])) ++nameLength;
      if (nameLength == 0) continue;  // comments, declarations, CDATA, stray "<"
      if (depth_ + 1 > size_t(kXMLMaxParseDepth)) return kWhole;
      const bool closed = bytes[gt - 1] == '/';
      if (!inWeb_ && depth_ == 0 && inner.substr(0, nameLength) == "WEB") {
        inWeb_ = true;
        if (closed) return kDone;
      } else if (inWeb_ && depth_ == 1) {
        if (closed)
          child(base + lt, pos_);
        else
          childStart_ = base + lt;
      }
      if (!closed) ++depth_;
    }
  }

  // The first file offset the walk still needs.
  size_t Keep() const { return std::min(pos_, childStart_); }

private:
  // Parsing ends: an open child runs to the end of the bytes.
  template <typename Child>
  Result End(size_t end, Child&& child) {
    if (!inWeb_) return kWhole;
    if (childStart_ != std::string_view::npos) child(childStart_, end);
    childStart_ = std::string_view::npos;
    return kDone;
  }

  size_t depth_ = 0;  // open elements below the root
  bool inWeb_ = false;
  size_t childStart_ = std::string_view::npos;
  size_t pos_ = 0;
};

// The file is read in blocks of this size.
constexpr size_t kWebReadBlock = 256 * 1024;

// The name of the element starting at begin of text (cut to the name limit).
std::string_view WebChildName(std::string_view text, size_t begin) {
  size_t n = 0;
  while (begin + 1 + n < text.size() && IsNameChar(text[begin + 1 + n])) ++n;
  return text.substr(begin + 1, std::min(n, kXMLMaxNameLength));
}

}  // namespace

bool ParseWebServerConfigWhole(TWebSettings& settings, std::string_view text) {
  TXMLSpanTree tree;
  tree.Parse(text, false);
  const TWebElement web{&tree, tree.FindChild(0, "WEB")};
  if (!web) return false;
  if (const TWebElement options = web.Find("OPTIONS")) ReadOptions(settings, options);
  for (TWebElement child = web.First(); child; child = child.Next())
    if (tree.Name(child.node) == "HOST") ReadOneHost(settings, child);
  return true;
}

bool ParseWebServerConfig(TWebSettings& settings, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> ranges;
  TWebChildWalk walk;
  // Without WEB, or at the nesting limit, the whole tree decides.
  if (walk.Walk(text, 0, true, [&](size_t begin, size_t end) { ranges.emplace_back(begin, end); }) ==
      TWebChildWalk::kWhole)
    return ParseWebServerConfigWhole(settings, text);
  // One flat tree serves every piece in turn.
  TXMLSpanTree tree;
  auto parse = [&](const std::pair<size_t, size_t>& range) {
    tree.Parse(text.substr(range.first, range.second - range.first), false);
    return PieceElement(tree);
  };
  // OPTIONS (the first such child) before the hosts, as in the tree.
  for (const auto& range : ranges) {
    if (WebChildName(text, range.first) != "OPTIONS") continue;
    if (const TWebElement options = parse(range)) ReadOptions(settings, options);
    break;
  }
  for (const auto& range : ranges) {
    if (WebChildName(text, range.first) != "HOST") continue;
    if (const TWebElement host = parse(range)) ReadOneHost(settings, host);
  }
  return true;
}

namespace {

// Reads webserver.dat fileName into settings as ParseWebServerConfig reads
// its text, block by block: each host is parsed as soon as it has been read
// and its bytes are dropped, so memory holds one block and one host, not
// the file. False when the file cannot be read; settings may then hold
// part of it.
bool ReadWebServerConfigFile(const std::string& fileName, TWebSettings& settings) {
  platform::File file;
  if (file.Open(fileName, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  TWebChildWalk walk;
  TXMLSpanTree tree;  // each piece in turn
  std::string bytes;  // the file from base on
  size_t base = 0;
  bool atEnd = false;
  std::string options;  // the first OPTIONS child, read last (it sets no host)
  bool haveOptions = false;
  TWebChildWalk::Result result = TWebChildWalk::kMore;
  while (result == TWebChildWalk::kMore) {
    const size_t had = bytes.size();
    bytes.resize(had + kWebReadBlock);
    size_t got = 0;
    if (file.Read(bytes.data() + had, kWebReadBlock, got) != 0) return false;
    bytes.resize(had + got);
    atEnd = got == 0;
    result = walk.Walk(bytes, base, atEnd, [&](size_t begin, size_t end) {
      const std::string_view piece = std::string_view(bytes).substr(begin - base, end - begin);
      const std::string_view name = WebChildName(piece, 0);
      if (name == "OPTIONS" && !haveOptions) {
        options.assign(piece);
        haveOptions = true;
      } else if (name == "HOST") {
        tree.Parse(piece, false);
        if (const TWebElement host = PieceElement(tree)) ReadOneHost(settings, host);
      }
    });
    const size_t keep = walk.Keep();
    if (keep > base) {
      bytes.erase(0, std::min(keep - base, bytes.size()));
      base = keep;
    }
  }
  if (result == TWebChildWalk::kWhole) {
    // Without WEB, or at the nesting limit, the whole tree decides.
    std::string text;
    if (!TryLoadFileToString(fileName, text)) return false;
    const int32_t restart = settings.ISAPIRestart, restart500 = settings.ISAPIRestart500;
    ClearWebSettings(settings, false);
    settings.ISAPIRestart = restart;
    settings.ISAPIRestart500 = restart500;
    ParseWebServerConfigWhole(settings, text);
    return true;
  }
  if (haveOptions) {
    tree.Parse(options, false);
    if (const TWebElement element = PieceElement(tree)) ReadOptions(settings, element);
  }
  return true;
}

// Writes webserver.dat's elements straight into a text, laid out as
// TXMLObject::WriteXML(true, false, depth) lays out the tree that
// AddChild(name, text, kMode) builds: an element with children on lines of
// its own, a value as "<NAME>text</NAME>" (escaped by kMode), an empty one
// as "<NAME/>", each level three blanks further in. No element is
// allocated, so the save costs the same per host however many there are.
class TWebTextWriter {
public:
  TWebTextWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

  // An element that has children: its opening line; Close ends it.
  void Open(std::string_view name) {
    Blanks();
    out_ += '<';
    out_ += name;
    out_ += ">\r\n";
    ++depth_;
  }
  void Close(std::string_view name) {
    --depth_;
    Blanks();
    out_ += "</";
    out_ += name;
    out_ += ">\r\n";
  }
  void Add(std::string_view name, std::string_view text) {
    Blanks();
    out_ += '<';
    out_ += name;
    if (text.empty()) {
      out_ += "/>\r\n";
      return;
    }
    out_ += '>';
    AppendEscaped(text);
    out_ += "</";
    out_ += name;
    out_ += ">\r\n";
  }
  void AddInt(std::string_view name, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Add(name, std::string_view(digits, size_t(end - digits)));
  }
  // Each list element holds one ITEM per entry; a list without entries is
  // not written. fill adds at least one value to each ITEM.
  template <typename T, typename F>
  void List(std::string_view name, const std::vector<T>& list, F fill) {
    if (list.empty()) return;
    Open(name);
    for (const T& entry : list) {
      Open("ITEM");
      fill(entry);
      Close("ITEM");
    }
    Close(name);
  }

private:
  void Blanks() {
    if (depth_ > 1) out_.append(size_t(depth_) * 3 - 3, ' ');
  }
  // What EscapeXMLText(text, kMode, false) gives; plain text is copied as
  // it stands.
  void AppendEscaped(std::string_view text) {
    for (char c : text)
      if (c == '&' || c == '"' || c == '<' || c == '>' || c == '\'' || (unsigned char)c >= 0x80) {
        out_ += EscapeXMLText(text, kMode, false);
        return;
      }
    out_ += text;
  }

  std::string& out_;
  int depth_;
};

void WriteHost(TWebTextWriter& w, const TWebHost& h) {
  w.Add("USEGLOBAL", BoolToXMLText(h.UseGlobal));
  w.Add("DISABLED", BoolToXMLText(h.Disabled));
  w.Add("NAME", h.Name);
  w.Add("DESC", h.Description);
  w.Add("IP", h.IP);
  w.Add("PATH", h.Path);
  w.Add("NOKEEPOPENHTTP", BoolToXMLText(h.NoKeepAlive));
  w.Add("LOGGING", BoolToXMLText(h.Logging));
  w.Add("LOGGINGDEBUG", BoolToXMLText(h.LoggingDebug));
  w.Add("LOGGINGPATH", h.LoggingPath);
  w.Add("DELETELOGS", IntToXMLText(h.DeleteLogs));
  w.Add("NOSCRIPTS", BoolToXMLText(h.NoScripts));
  w.Add("NOREAD", BoolToXMLText(h.NoRead));
  w.Add("WRITE", BoolToXMLText(h.Write));
  w.Add("NOWEBDAV", BoolToXMLText(h.NoWebDAV));
  w.Add("NOPOST", BoolToXMLText(h.NoPost));
  w.Add("EXECUTABLES", BoolToXMLText(h.Executables));
  w.Add("DIRLIST", BoolToXMLText(h.DirList));
  w.Add("DEFAULTHOST", h.DefaultHost);
  w.Add("MAXCONNECTIONS", IntToXMLText(h.MaxConnections));
  w.AddInt("EXPIRATIONMODE", h.ExpirationMode);
  w.Add("EXPIRATIONMINS", IntToXMLText(h.ExpirationMins));

  w.List("EXTENSIONS", h.ScriptMaps, [&](const TWebScriptMap& m) {
    w.Add("EXT", m.Extension);
    w.Add("MODULE", FormatScriptHandler(m.Handler, m.Kind));
    w.Add("TITLE", m.Title2.empty() ? m.Title1 : m.Title1 + "," + m.Title2);
  });
  w.List("SPECIAL", h.SpecialPaths, [&](const TWebSpecialPath& p) {
    std::string title = "/" + p.Title;
    for (char& c : title)
      if (c == '\\') c = '/';
    w.Add("TITLE", title);
    w.Add("MODULE", p.Module);
    w.Add("SCRIPT", p.Script);
  });
  w.List("DEFAULTS", h.Defaults, [&](const std::string& d) { w.Add("DOC", d); });
  w.List("MIME", h.MimeTypes, [&](const TWebMimeType& m) {
    w.Add("EXT", m.Extension);
    w.Add("MIME", m.Type);
    w.AddInt("COMPRESS", m.Compress);
  });
  w.List("DIRECTORIES", h.Directories, [&](const TWebDirAlias& d) {
    w.Add("ALIAS", d.Alias);
    w.Add("PATH", d.Path);
  });
  w.List("HEADERS", h.Headers, [&](const std::string& header) {
    // Split at the first ":": a value holding ":" stays whole.
    const size_t colon = header.find(':');
    w.Add("HEADER", colon == std::string::npos ? std::string_view(header) : std::string_view(header).substr(0, colon));
    w.Add("VAL", colon == std::string::npos ? std::string() : Trim(std::string_view(header).substr(colon + 1)));
  });
  w.List("REDIRECT", h.Redirects, [&](const TWebRedirect& r) {
    w.Add("WHAT", r.What);
    w.Add("TO", r.To);
    w.AddInt("REGEX", r.Regex);
  });
  w.List("ERRORS", h.Errors, [&](const TWebErrorPage& p) {
    w.Add("ERROR", p.Error);
    w.AddInt("TYPE", p.Type);
    w.Add("VAL", p.Value);
  });
  w.List("ACCESS", h.Access, [&](const TWebAccessItem& a) {
    w.Add("URI", a.URI);
    w.Add("NAME", a.Name);
    w.Add("PASS", a.Password);
    w.Add("IP", a.IP);
    w.AddInt("IPNOT", a.IPNot);
    w.AddInt("AUTHADMIN", a.Admins);
    w.AddInt("AUTHDOMAINADMIN", a.DomainAdmins);
    w.AddInt("AUTHUSERS", a.Users);
    w.AddInt("MODE", a.Mode);
  });
}

}  // namespace

namespace {

// Hands the webserver.dat text of s to put piece by piece: "<WEB>", each
// child of WEB written on its own (depth 2: one level below WEB) into one
// reused text, "</WEB>". The work stays linear in the number of hosts, and
// no piece is larger than one host's text; together they are the text a
// single tree gives.
template <typename Put>
void WriteWebServerConfigPieces(const TWebSettings& s, Put&& put) {
  std::string piece = "<WEB>\r\n";
  put(std::string_view(piece));
  {
    piece.clear();
    TWebTextWriter o(piece, 2);
    const TFastCGIOptions f = GetFastCGIOptions();
    o.Open("OPTIONS");
    o.Add("ISAPI_RESTART", IntToXMLText(s.ISAPIRestart));
    o.Add("ISAPI_RESTART500", IntToXMLText(s.ISAPIRestart500));
    o.Add("ISAPI_RESTART500DATA", s.ISAPIRestart500Data);
    o.AddInt("FCGI_INITSERVERS", f.InitServers);
    o.AddInt("FCGI_MAXSERVERS", f.MaxServers);
    o.AddInt("FCGI_MAXROUNDS", f.MaxRounds);
    o.AddInt("FCGI_RESTART500", f.Restart500);
    o.Add("FCGI_BINDIP", f.BindIP);
    o.Add("FCGI_CHECKRUNNING", BoolToXMLText(f.CheckRunning));
    o.Add("FCGI_ENVIRONMENT", f.Environment);
    o.Add("HTTP10", BoolToXMLText(s.HTTP10));
    o.Add("NOCHUNKEDENCODING", BoolToXMLText(!s.Chunked));
    o.Add("COMPRESSTHRESHOLD", IntToXMLText(s.CompressThreshold));
    o.Add("LOGFORMAT", s.LogFormat);
    o.Close("OPTIONS");
    put(std::string_view(piece));
  }
  for (const TWebHost& h : s.Hosts) {
    piece.clear();
    TWebTextWriter e(piece, 2);
    e.Open("HOST");
    WriteHost(e, h);
    e.Close("HOST");
    put(std::string_view(piece));
  }
  put(std::string_view("</WEB>\r\n"));
}

}  // namespace

std::string BuildWebServerConfigXML(const TWebSettings& s) {
  std::string out;
  WriteWebServerConfigPieces(s, [&](std::string_view piece) { out += piece; });
  return out;
}

// ===========================================================================
// 5. The process model

namespace {

// What identifies the loaded file's content without reading it. A missing
// file has the zero stamp, the one the model starts with.
struct TWebFileStamp {
  bool exists = false;
  int64_t mtimeSec = 0;
  int32_t mtimeNsec = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const TWebFileStamp&) const = default;
};

TWebFileStamp StampOf(const std::string& name) {
  TWebFileStamp s;
  platform::FileInfo info;
  if (platform::GetFileInfo(name, false, info) != 0) return s;
  s = {true, info.mtimeSec, info.mtimeNsec, info.size, info.device, info.inode};
  return s;
}

// Files larger than this are not read (a configuration of thousands of
// hosts is a few megabytes).
constexpr int64_t kMaxWebConfigFileSize = 256 * 1024 * 1024;

struct TWebModel {
  platform::RecursiveMutex mu;
  TWebSettings settings;
  std::string compiledLogFormat;
  TWebFileStamp loaded;
  // The last load found the file but could not read it: the model is not
  // the file's, so the upgrade steps do not write it back.
  bool unreadable = false;
};

TWebModel& Model() {
  static TWebModel model;
  return model;
}

std::string DefaultFileName() { return GetConfigDir() + kWebServerConfigFileName; }

// The folder part of a file name ("" when it has none).
std::string FolderOf(const std::string& name) {
  const size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Writes the file's whole content, which write puts into the open file: a
// new temporary file of mode 0600 in the same folder, flushed, renamed over
// the old file. 0 or the error number; on failure the old file is whole and
// the temporary gone.
template <typename Write>
int WriteSecretFile(const std::string& fileName, Write&& write) {
  std::string folder = FolderOf(fileName);
  if (!folder.empty() && !ForceDirectoriesByName(NormalizeDirPath(folder, false, false), false))
    return platform::LastFileError() ? platform::LastFileError() : EIO;
  if (folder.empty()) folder = ".";
  platform::File file;
  std::string tempName;
  int e = platform::CreateUniqueFile(NormalizeDirPath(folder, false, false), false, "webserver.", ".tmp", true,
                                     file, tempName);
  if (e != 0) return e;
  try {
    e = write(file);
  } catch (...) {
    file.Close();
    platform::DeleteFile(tempName, false);
    throw;
  }
  if (e == 0) e = file.Sync();
  const int closed = file.Close();
  if (e == 0) e = closed;
  if (e == 0) e = platform::MoveFile(tempName, fileName, false);
  if (e != 0) platform::DeleteFile(tempName, false);
  return e;
}

// The text goes to the file in blocks of about this size as it is built, so
// a large configuration is never held whole in memory.
constexpr size_t kWebWriteBlock = 256 * 1024;

}  // namespace

platform::RecursiveMutex& WebSettingsMutex() { return Model().mu; }

TWebSettings& WebSettingsLocked() { return Model().settings; }

TWebSettings GetWebSettings() {
  std::lock_guard lock(Model().mu);
  return Model().settings;
}

std::string GetCompiledWebLogFormat() {
  std::lock_guard lock(Model().mu);
  return Model().compiledLogFormat;
}

bool SaveWebServerConfig(const std::string& fileName) {
  TWebModel& m = Model();
  std::lock_guard lock(m.mu);
  const std::string name = fileName.empty() ? DefaultFileName() : fileName;
  int error = 0;
  try {
    error = WriteSecretFile(name, [&](platform::File& file) {
      std::string block;
      block.reserve(kWebWriteBlock);
      int e = 0;
      WriteWebServerConfigPieces(m.settings, [&](std::string_view piece) {
        if (e != 0) return;
        block += piece;
        if (block.size() < kWebWriteBlock) return;
        e = file.Write(block.data(), block.size());
        block.clear();
      });
      if (e == 0 && !block.empty()) e = file.Write(block.data(), block.size());
      return e;
    });
  } catch (const std::exception&) {
    error = ENOMEM;
  }
  if (error == 0) return true;
  LogSystemError("SaveWebServerConfig", name, false, error);
  return false;
}

void ConvertOldWebConfig(const std::string& fileName) {
  TWebModel& m = Model();
  std::lock_guard lock(m.mu);
  ConvertOldWebConfig(m.settings, fileName);
}

bool LoadWebServerConfig(const std::string& fileName) {
  TWebModel& m = Model();
  std::lock_guard lock(m.mu);
  std::string name = fileName;
  if (name.empty()) {
    name = DefaultFileName();
    const std::string oldName = GetConfigDir() + kOldWebServerConfigFileName;
    if (FileExistsByName(oldName, false) && !FileExistsByName(name, false)) {
      ConvertOldWebConfig(m.settings, oldName);
      // Saved before the old file moves away: a failed save leaves it to
      // be converted next time.
      if (SaveWebServerConfig(name))
        MoveFileByName(oldName, GetConfigDir() + kOldWebServerConfigBackupName, false);
    }
  }

  const TWebFileStamp stamp = StampOf(name);
  if (stamp == m.loaded) return false;

  // Read into a model of its own, so a file that turns out unreadable
  // leaves the loaded one as it was.
  TWebSettings fresh;
  fresh.ISAPIRestart = kWebDefaultISAPIRestart;
  fresh.ISAPIRestart500 = 0;
  if (stamp.exists && (stamp.size > kMaxWebConfigFileSize || !ReadWebServerConfigFile(name, fresh))) {
    // The file is there but cannot be read: the model stays as it is, and
    // nothing is written over the file.
    m.unreadable = true;
    LogSystemError("LoadWebServerConfig", name, false, platform::LastFileError() ? platform::LastFileError() : EFBIG);
    return false;
  }
  m.unreadable = false;
  ClearWebSettings(m.settings, false);
  m.settings = std::move(fresh);
  if (m.settings.Hosts.empty()) {
    m.settings.Hosts.emplace_back();
    AddDefaultMimeTypes(m.settings.Hosts.back());
  }
  if (m.settings.LogFormat.empty()) m.settings.LogFormat = kWebDefaultLogFormat;
  m.compiledLogFormat = ParseLogFormat(m.settings.LogFormat);
  m.loaded = stamp;
  return true;
}

bool UpgradeWebServerConfig(int32_t mode) {
  TWebModel& m = Model();
  std::lock_guard lock(m.mu);
  LoadWebServerConfig();
  if (m.settings.Hosts.empty() || m.unreadable) return false;
  // The items go to the first host only, not into the script-mapping index.
  TWebHost& first = m.settings.Hosts[0];
  if (mode == 0) {
    bool found = false;
    for (const TWebScriptMap& map : first.ScriptMaps) found = found || map.Title1 == "[webdav]";
    if (!found) {
      first.ScriptMaps.push_back({"", "php\\php.dll", "[webdav]", kWebScriptISAPI, ""});
      first.SpecialPaths.push_back({"webdav/", "[webdav]", "webdav\\index.html"});
    }
  } else if (mode == 1) {
    bool found = false;
    for (const TWebScriptMap& map : first.ScriptMaps) found = found || map.Extension == ".php";
    if (!found) first.ScriptMaps.push_back({".php", "php\\php.dll", "", kWebScriptISAPI, ""});
  } else {
    return false;
  }
  return SaveWebServerConfig();
}

void ResetWebServerConfig() {
  TWebModel& m = Model();
  std::lock_guard lock(m.mu);
  ClearWebSettings(m.settings, false);
  m.compiledLogFormat.clear();
  m.loaded = TWebFileStamp{};
  m.unreadable = false;
}

namespace {

// The model is freed when the library is unloaded.
struct TWebModelLifetime {
  TWebModelLifetime() { Model(); }
  ~TWebModelLifetime() {
    try {
      ResetWebServerConfig();
    } catch (...) {
    }
  }
};

TWebModelLifetime gWebModelLifetime;

}  // namespace
