// Charset conversion: the binding of iconv (load, bind, unload), the
// conversion itself, then the charset-name helpers and the language table.
#include "foundation/CharsetUnit.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Library.h"
#include "platform/Mutex.h"

const std::array<TLocaleItem, 11> LocaleCharsetTable = {{
    {"en", ""},
    {"ja",
     "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 JISX021320001 JISX021320002 "
     "SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 JISX0212"},
    {"ko", "EUCKR KSC56011987"},
    {"th", "TIS620"},
    {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
    {"ru", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
    {"ka", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
    {"tg", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
    {"be", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
    {"uk", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
    {"bg", "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866"},
}};

namespace {

// ---- The binding -------------------------------------------------------------

using IconvOpenFn = void* (*)(const char* toCode, const char* fromCode);
using IconvFn = size_t (*)(void* cd, char** in, size_t* inLeft, char** out, size_t* outLeft);
using IconvCloseFn = int (*)(void* cd);

// The file names tried in order; the loader maps all three to glibc.
constexpr const char* kIconvLibraryNames[] = {"libiconv.dll", "libiconv2.dll", "iconv.dll"};

// What iconv_open answers for a pair it does not know.
void* const kBadDescriptor = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

struct IconvBinding {
  platform::LibraryHandle module = nullptr;
  IconvOpenFn open = nullptr;
  IconvFn convert = nullptr;
  IconvCloseFn close = nullptr;
};

platform::Mutex gBindingMu;
IconvBinding gBinding;  // guarded by gBindingMu
// Raised whenever the binding changes, so a descriptor opened through an
// older binding never goes back to the pool.
uint64_t gBindingGeneration = 1;  // guarded by gBindingMu

// Opening a descriptor loads glibc's converter module for the pair each
// time, which costs far more than a short conversion: descriptors that are
// not in use wait here, per (target, source) name pair, for the next
// conversion of their pair. One is put back in its initial state before
// every use.
struct IdleDescriptor {
  std::string to, from;
  void* cd;
};
constexpr size_t kMaxIdleDescriptors = 32;
// Guarded by gBindingMu; oldest first. Never destroyed, so the descriptors
// stay reachable (and usable by late conversions) until the process ends.
std::vector<IdleDescriptor>& gIdle = *new std::vector<IdleDescriptor>;

// Caller holds gBindingMu.
void CloseIdleLocked() {
  for (const IdleDescriptor& d : gIdle) gBinding.close(d.cd);
  gIdle.clear();
}

// Caller holds gBindingMu.
void BindLocked(std::string_view prefix) {
  if (gBinding.close) CloseIdleLocked();
  const std::string p(prefix);
  auto find = [&](const char* entry) { return platform::FindLibrarySymbol(gBinding.module, (p + entry).c_str()); };
  gBinding.open = reinterpret_cast<IconvOpenFn>(find("iconv_open"));
  gBinding.close = reinterpret_cast<IconvCloseFn>(find("iconv_close"));
  gBinding.convert = reinterpret_cast<IconvFn>(find("iconv"));
  ++gBindingGeneration;
}

// Caller holds gBindingMu.
bool LoadLocked() {
  if (gBinding.module) return true;
  for (const char* name : kIconvLibraryNames) {
    gBinding.module = platform::OpenLibrary(name);
    if (gBinding.module) break;
  }
  if (!gBinding.module) return false;
  // A libiconv of its own exports "libiconv_open" and so on; glibc has only
  // the plain names.
  BindLocked("lib");
  if (!gBinding.open) BindLocked("");
  return true;
}

// A descriptor for one conversion from `from` to `to`, with the entry points
// it was opened through. Closed or handed back to the pool on every way out.
class Descriptor {
public:
  Descriptor(std::string to, std::string from) : to_(std::move(to)), from_(std::move(from)) {
    {
      std::lock_guard<platform::Mutex> g(gBindingMu);
      if (!LoadLocked() || !gBinding.open || !gBinding.convert || !gBinding.close) return;
      b_ = gBinding;
      generation_ = gBindingGeneration;
      for (size_t i = gIdle.size(); i-- > 0;) {
        if (gIdle[i].to == to_ && gIdle[i].from == from_) {
          cd_ = gIdle[i].cd;
          gIdle.erase(gIdle.begin() + ptrdiff_t(i));
          break;
        }
      }
    }
    if (cd_ != kBadDescriptor) {
      b_.convert(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    } else {
      cd_ = b_.open(to_.c_str(), from_.c_str());
    }
  }
  ~Descriptor() {
    if (cd_ == kBadDescriptor) return;
    std::lock_guard<platform::Mutex> g(gBindingMu);
    if (generation_ != gBindingGeneration) {
      b_.close(cd_);
      return;
    }
    if (gIdle.size() >= kMaxIdleDescriptors) {
      b_.close(gIdle.front().cd);
      gIdle.erase(gIdle.begin());
    }
    gIdle.push_back({std::move(to_), std::move(from_), cd_});
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // False when the library or an entry point is missing.
  bool Bound() const { return b_.convert != nullptr; }
  // False when iconv does not know the pair.
  bool Open() const { return cd_ != kBadDescriptor; }
  void* Handle() const { return cd_; }
  const IconvBinding& Binding() const { return b_; }

private:
  std::string to_, from_;
  IconvBinding b_;
  uint64_t generation_ = 0;
  void* cd_ = kBadDescriptor;
};

// ---- Conversion ----------------------------------------------------------------

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// The name handed to iconv: the empty charset (alone or before a "//"
// suffix) is the system's 8-bit code page, never the process locale.
std::string IconvName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "//") return "WINDOWS-1252" + std::string(name);
  return std::string(name);
}

// True when a target name asks for unconvertible characters to be dropped
// (a suffix after "//" holding "ignore", any case, as iconv reads it).
bool DropsUnconvertible(std::string_view toCharset) {
  const size_t slashes = toCharset.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string suffix;
  for (char c : toCharset.substr(slashes + 2)) suffix.push_back(AsciiLower(c));
  return suffix.find("ignore") != std::string::npos;
}

}  // namespace

bool LoadIconvLibrary() {
  std::lock_guard<platform::Mutex> g(gBindingMu);
  return LoadLocked();
}

void BindIconvEntryPoints(std::string_view prefix) {
  std::lock_guard<platform::Mutex> g(gBindingMu);
  BindLocked(prefix);
}

void UnloadIconvLibrary() {
  std::lock_guard<platform::Mutex> g(gBindingMu);
  if (gBinding.close) CloseIdleLocked();
  platform::CloseLibrary(gBinding.module);
  gBinding = IconvBinding{};
  ++gBindingGeneration;
}

namespace {

// Converts text through an open descriptor into buffer (grown as needed,
// never shrunk); the bytes written, or -1 when the conversion fails. The
// output window starts at twice the input and doubles whenever iconv runs
// out of room, going on from where it stopped: a one-byte charset whose
// characters take three bytes in UTF-8 (Thai, half-width kana, typographic
// quotes) is converted, not returned unchanged, and the whole conversion
// stays linear in the input.
int64_t ConvertInto(const IconvBinding& b, void* cd, bool dropping, std::string_view text, std::string& buffer) {
  b.convert(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state
  size_t window = text.size() * 2;
  if (buffer.size() < window) buffer.resize(window);
  size_t written = 0;
  char* in = const_cast<char*>(text.data());  // iconv reads it only
  size_t inLeft = text.size();
  bool flushing = false;  // the input is done; the shift state is being ended
  for (;;) {
    char* outPtr = buffer.data() + written;
    size_t outLeft = window - written;
    const size_t inBefore = inLeft;
    errno = 0;
    const size_t result = flushing ? b.convert(cd, nullptr, nullptr, &outPtr, &outLeft)
                                   : b.convert(cd, &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    written = window - outLeft;
    if (result != static_cast<size_t>(-1) ||
        // With "//ignore" glibc reports EILSEQ after converting what it
        // could; when all input was consumed the dropped characters were
        // the only trouble.
        (!flushing && dropping && error == EILSEQ && inLeft == 0)) {
      if (flushing) break;
      // A stateful target (ISO-2022-JP) ends in its initial shift state.
      flushing = true;
      continue;
    }
    // A conversion in several steps (UTF-8 to Big5 or Latin-1) may stop
    // with EILSEQ at the end of one of glibc's inner blocks after dropping
    // characters; it goes on from there as long as input is taken.
    if (!flushing && dropping && error == EILSEQ && inLeft < inBefore) continue;
    if (error != E2BIG) return -1;
    window = window * 2 + 16;
    if (buffer.size() < window) buffer.resize(window);
  }
  return int64_t(written);
}

}  // namespace

std::string ConvertCharset(std::string_view fromCharset, std::string_view toCharset, std::string_view text) {
  if (text.empty()) return {};
  const std::string to = IconvName(toCharset);
  const std::string from = IconvName(fromCharset);
  // A name with a NUL in it would reach iconv cut short.
  if (to.find('\0') != std::string::npos || from.find('\0') != std::string::npos) return std::string(text);
  Descriptor descriptor(to, from);
  if (!descriptor.Bound() || !descriptor.Open()) return std::string(text);
  std::string out;
  const int64_t written =
      ConvertInto(descriptor.Binding(), descriptor.Handle(), DropsUnconvertible(toCharset), text, out);
  if (written < 0) return std::string(text);
  out.resize(size_t(written));
  return out;
}

namespace {

// The descriptor is opened by the first text that needs one, so a part
// whose lines are all ASCII (or empty) costs nothing.
class ConverterState final : public TCharsetConverter::State {
public:
  ConverterState(std::string_view fromCharset, std::string_view toCharset)
      : to_(IconvName(toCharset)), from_(IconvName(fromCharset)), dropping_(DropsUnconvertible(toCharset)),
        usable_(to_.find('\0') == std::string::npos && from_.find('\0') == std::string::npos) {}

  void AppendConverted(std::string_view text, std::string& out) override {
    if (text.empty()) return;
    if (usable_ && !descriptor_) {
      descriptor_ = std::make_unique<Descriptor>(to_, from_);
      usable_ = descriptor_->Bound() && descriptor_->Open();
    }
    const int64_t written =
        usable_ ? ConvertInto(descriptor_->Binding(), descriptor_->Handle(), dropping_, text, buffer_) : -1;
    if (written < 0)
      out.append(text);
    else
      out.append(buffer_.data(), size_t(written));
  }

private:
  std::string to_, from_;
  bool dropping_;
  bool usable_;  // false: a name holds a NUL, or no descriptor could be had
  std::unique_ptr<Descriptor> descriptor_;
  std::string buffer_;  // iconv's output, reused from text to text
};

}  // namespace

TCharsetConverter::TCharsetConverter(std::string_view fromCharset, std::string_view toCharset)
    : state_(std::make_unique<ConverterState>(fromCharset, toCharset)) {}

TCharsetConverter::~TCharsetConverter() = default;

void TCharsetConverter::AppendConverted(std::string_view text, std::string& out) {
  state_->AppendConverted(text, out);
}

// ---- Names -------------------------------------------------------------------

std::string NormalizeCharsetName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '-' && c != '_' && c != ' ') out.push_back(AsciiLower(c));
  return out;
}

bool IsLatinOrUnicodeCharset(std::string_view normalizedName) {
  static constexpr std::string_view kNames[] = {"usascii", "ibm852", "xunknown"};
  static constexpr std::string_view kPrefixes[] = {"iso8859", "windows", "utf", "ucs", "cp125", "iso10646"};
  for (std::string_view n : kNames)
    if (normalizedName == n) return true;
  for (std::string_view p : kPrefixes)
    if (normalizedName.starts_with(p)) return true;
  return false;
}
