// Charset conversion for the whole system: message parts, encoded header
// words, raw 8-bit header text, HTML and XML text all go through
// ConvertCharset. The work is done by the system's iconv (glibc), which is
// not linked but bound on first use through the run-time loader under the
// library names "libiconv.dll", "libiconv2.dll" and "iconv.dll". Without it,
// or when a conversion fails, text passes unchanged.
//
// Also here: two helpers for charset names and the table relating language
// codes to the charsets their text is written in.
//
// Every routine may run on any thread; the binding is made once, under a
// lock, and a conversion keeps no state between calls.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <string_view>

// One language and the charsets written in it: a blank-separated list of
// charset names in upper case, as the antispam rules compare them.
struct TLocaleItem {
  std::string_view Language;  // two-letter language code
  std::string_view Charsets;
};

// The 11 rows in their fixed order: en, ja, ko, th, zh, ru, ka, tg, be, uk,
// bg ("en" has no charsets; the last six share one list).
extern const std::array<TLocaleItem, 11> LocaleCharsetTable;

// True when the conversion library is loaded, loading it when it is not:
// "libiconv.dll", else "libiconv2.dll", else "iconv.dll". When none loads
// the answer is false and the next call tries again.
bool LoadIconvLibrary();

// Binds the three entry points prefix + "iconv_open", prefix + "iconv_close"
// and prefix + "iconv" in the loaded library; one that is missing (or every
// one, when nothing is loaded) stays unbound.
void BindIconvEntryPoints(std::string_view prefix);

// Releases the library and forgets the entry points; the next conversion
// loads it again. Not to be called while another thread converts.
void UnloadIconvLibrary();

// text converted from fromCharset to toCharset, or text unchanged when the
// library is missing, either name is unknown, or the input holds a sequence
// that is invalid or cut off at the end. Names are those iconv knows (MIME
// names such as "utf-8", "iso-8859-2", "windows-1251"); a target suffix
// "//ignore" drops the characters that cannot be converted. An empty name
// (or one that is only a suffix, "//ignore") means the system's 8-bit code
// page, Windows-1252, whatever the process locale.
std::string ConvertCharset(std::string_view fromCharset, std::string_view toCharset, std::string_view text);

// Converts many texts from one charset to another, each exactly as
// ConvertCharset would, keeping one iconv descriptor (and its work buffer)
// from the first conversion to its destruction instead of taking one from
// the shared pool for every text: for the lines of one message part. Used
// by one thread at a time.
class TCharsetConverter {
public:
  TCharsetConverter(std::string_view fromCharset, std::string_view toCharset);
  ~TCharsetConverter();
  TCharsetConverter(const TCharsetConverter&) = delete;
  TCharsetConverter& operator=(const TCharsetConverter&) = delete;

  // Appends ConvertCharset(fromCharset, toCharset, text) to out.
  void AppendConverted(std::string_view text, std::string& out);

  // Kept by the implementation.
  struct State {
    virtual ~State() = default;
    virtual void AppendConverted(std::string_view text, std::string& out) = 0;
  };

private:
  std::unique_ptr<State> state_;
};

// The name lower-cased (A-Z only) with every "-", "_" and blank removed:
// "ISO-8859-1" gives "iso88591".
std::string NormalizeCharsetName(std::string_view name);

// True for a normalised name of a Latin or Unicode charset: "usascii",
// "ibm852", "xunknown", and names beginning with "iso8859", "windows",
// "utf", "ucs", "cp125" or "iso10646".
bool IsLatinOrUnicodeCharset(std::string_view normalizedName);
