// tolvane-mailfmt: drives single MIME, charset and mail-date routines of the
// system from the command line, so tests (and other languages) can feed them
// bytes and compare the answer. Built with the tests; not shipped.
//
// Each command reads its input whole from standard input (as bytes, nothing
// trimmed: a trailing line feed is part of the input), calls one routine
// and writes the routine's result bytes to standard output with nothing
// added: no line end, except split-addresses, which ends each item with one.
// Numbers are printed in decimal.
//
// The file is divided into: the usage text (which also says how each word
// maps to the routine's parameters), argument reading, the commands (one
// function each, listed in one table with the number of arguments they
// take) and main.
//
// Exit status: 0 done (whatever the routine answered), 1 the input could not
// be read or the output written, 2 bad use.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CharsetUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "platform/DateTime.h"

namespace {

// Each command function returns one of the first two, through Write. The third is returned only by
// main, when it catches a refused argument.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

// Kept by hand next to kCommands: nothing derives one from the other, so a command or argument
// changed there has to be changed here too. Help prints it to standard output, a refused call to
// standard error.
const char kUsage[] =
    "usage: tolvane-mailfmt COMMAND ARGS...   (input on standard input)\n"
    "  convert FROM TO           ConvertCharset(FROM, TO, input)\n"
    "  qp-encode header|body     QuotedPrintableEncode(input, headerMode = header)\n"
    "  qp-decode body|q          QuotedPrintableDecode(input, underscoreToBlank = q)\n"
    "  decode-header MODE [raw8] DecodeHeaderWords(input, MODE, convertRaw8Bit = raw8);\n"
    "                            MODE utf8|ansi|raw (or 0|1|2)\n"
    "  header FILE NAME MODE [STARTAFTER]\n"
    "                            ReadHeaderField(FILE, NAME, found, MODE, STARTAFTER,\n"
    "                            headerText); FILE \"-\" reads the header text from the\n"
    "                            input (no file), any other FILE is read and the input\n"
    "                            ignored; MODE first|last|all|count (hfmAllRaw for all,\n"
    "                            or 0-3); \"found=0|1\" goes to standard error\n"
    "  param NAME [strict]       GetHeaderParameter(NAME, input, ';',\n"
    "                            requireDelimiterBefore = strict)\n"
    "  address [bare] [strip] [filter]\n"
    "                            ExtractEmailAddress(input, bare, stripComments = strip,\n"
    "                            filterChars = filter); the words in any order\n"
    "  split-addresses           SplitAddressList(input): one line per item, the name,\n"
    "                            a tab, the address, a line feed\n"
    "  add-header SRC NAME VALUE top|bottom [TARGET]\n"
    "                            AddHeaderToMessageFile(SRC, NAME, VALUE, TARGET,\n"
    "                            atTop = top, result); prints the result name (empty\n"
    "                            when nothing was written); the input is not read\n"
    "  text FILE [MASK] [--max-lines N] [--max-len N] [--cursor N] [--skip-named]\n"
    "                            ExtractMessageText(FILE, text, maxLen = --max-len,\n"
    "                            lineCursor = --cursor, typeMask = MASK, info,\n"
    "                            maxLines = --max-lines, skipNamedParts = --skip-named);\n"
    "                            numbers default to 0 (no limit, from the start), MASK\n"
    "                            to \"\" (text/plain); the input is not read. The text\n"
    "                            goes to standard output, then to standard error\n"
    "                            \"more=0|1 cursor=N part=ID charset=CS multipart=0|1\"\n"
    "                            (more: the routine's answer, cursor: lineCursor after\n"
    "                            the call, the rest from info)\n"
    "  html [CHARSET]            HtmlToPlainText(input, CHARSET or \"\")\n"
    "  urls                      ExtractUrlsFromText(input)\n"
    "  date Y M D H MI S ZONE [omit]\n"
    "                            FormatRfc822Date(time, omitZone = omit, ZONE); the day\n"
    "                            of the week is computed from Y-M-D (none when that is\n"
    "                            not a valid date); ZONE \"\" means the local zone\n"
    "  now [gmt] [omit]          Rfc822DateNow(omitZone = omit, gmt)\n"
    "  zone                      GetTimeZoneText()\n"
    "  bias [YYYY-MM-DD]         GetLocalTimeZoneBias(the DOS stamp of that day at\n"
    "                            00:00; 0 without a date, or for a day outside\n"
    "                            1980-2107 or not valid: the bias now)\n"
    "  nth-weekday Y M DOW N     NthWeekdayOfMonth(Y, M, DOW (0 = Sunday), N)\n"
    "  month NAME                MonthNumberFromName(NAME)\n"
    "Only the commands named take input; the others ignore it.\n"
    "Exit status: 0 done, 1 input or output failed, 2 bad use.\n";

// Thrown by argument readers; main turns it into exit status 2.
struct BadUseError {
  // The bare reason, with no program name and no line end, since main adds both. The type does not
  // derive from std::exception, so it needs a catch clause of its own there.
  std::string why;
};

// Being noreturn, it can stand as the last branch of a choice: Choice needs no return after it,
// and DecodeHeader and Header never go on with an unset mode.
[[noreturn]] void Refuse(std::string why) { throw BadUseError{std::move(why)}; }

using Args = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Input, output and argument reading.

// Standard input whole, read in large blocks.
std::string ReadInput() {
  std::string data;
  // Each round grows the buffer by one block, reads into the new part and cuts it back to what
  // arrived. 70000 bytes take two rounds, 65536 and then 4464; the short second read ends the
  // loop. Exactly 65536 bytes also take two, the second reading 0.
  constexpr size_t kBlock = 1 << 16;
  for (;;) {
    const size_t before = data.size();
    data.resize(before + kBlock);
    const size_t got = std::fread(data.data() + before, 1, kBlock, stdin);
    data.resize(before + got);
    if (got < kBlock) break;
  }
  // A short read means either the end of the input or an error, and only ferror tells them apart.
  // The exception ends in main as exit status 1, so a partial input never reaches a routine.
  if (std::ferror(stdin)) throw std::runtime_error("cannot read the input");
  return data;
}

// The result of fwrite is not looked at because the stream's error flag stays set. The flush comes
// first in the test, so that a failure which shows only when buffered bytes leave the process
// still changes the exit status.
int Write(std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tolvane-mailfmt: cannot write the output\n");
    return kExitFailed;
  }
  return kExitOk;
}

int WriteNumber(int64_t n) { return Write(std::to_string(n)); }

// Reads a decimal number that must fill the whole word. from_chars skips no blanks and takes no
// plus sign, so "-5" passes while "+5", " 5" and "12x" are refused; a value beyond 64 bits is
// refused through ec with the same message.
int64_t Number(const std::string& text, const char* what) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) Refuse(std::string(what) + " must be a whole number");
  return value;
}

int SmallNumber(const std::string& text, const char* what) {
  const int64_t v = Number(text, what);
  // Checked while still 64 bits wide, before the narrowing: 2147483648 is refused here instead of
  // turning into another int.
  if (v < INT32_MIN || v > INT32_MAX) Refuse(std::string(what) + " is out of range");
  return int(v);
}

// One of two words, as a flag.
bool Choice(const std::string& word, const char* yes, const char* no) {
  // The comparison is exact, case included; whatever matches neither word is refused and no
  // default is assumed.
  if (word == yes) return true;
  if (word == no) return false;
  Refuse("expected \"" + std::string(yes) + "\" or \"" + no + "\", not \"" + word + "\"");
}

// Optional flag words, in any order, each at most once.
struct Flags {
  // The two vectors run in parallel: set[k] says whether names[k] was given. The names are only
  // views, so they must outlive the Flags; the callers here pass string literals.
  std::vector<std::string_view> names;
  std::vector<bool> set;
};

// Words before index from are the command's positional arguments and are not looked at. The result
// follows the order of names, not that of the command line, so a caller can use fixed indexes.
Flags ReadFlags(const Args& args, size_t from, std::vector<std::string_view> names) {
  Flags f{std::move(names), {}};
  f.set.assign(f.names.size(), false);
  for (size_t i = from; i < args.size(); ++i) {
    size_t k = 0;
    while (k < f.names.size() && f.names[k] != args[i]) ++k;
    // The search ran off the end of names, so the word is not one of this command's flags. This
    // has to come before set[k] is touched, as k is out of range here.
    if (k == f.names.size()) Refuse("unknown word \"" + args[i] + "\"");
    if (f.set[k]) Refuse("\"" + args[i] + "\" given twice");
    f.set[k] = true;
  }
  return f;
}

// ---------------------------------------------------------------------------
// The commands.

int Convert(const Args& a) { return Write(ConvertCharset(a[0], a[1], ReadInput())); }

int QpEncode(const Args& a) {
  // The word is checked before standard input is read, so a bad one is refused without waiting for
  // input. The other commands that take both keep the same order.
  const bool header = Choice(a[0], "header", "body");
  return Write(QuotedPrintableEncode(ReadInput(), header));
}

int QpDecode(const Args& a) {
  const bool q = Choice(a[0], "q", "body");
  return Write(QuotedPrintableDecode(ReadInput(), q));
}

int DecodeHeader(const Args& a) {
  THeaderDecodeMode mode;
  if (a[0] == "utf8" || a[0] == "0") mode = hdmUtf8;
  else if (a[0] == "ansi" || a[0] == "1") mode = hdmAnsi;
  else if (a[0] == "raw" || a[0] == "2") mode = hdmRaw;
  else Refuse("MODE is utf8, ansi or raw (0, 1 or 2)");
  // Flags start at 1 because a[0] is the mode.
  const Flags f = ReadFlags(a, 1, {"raw8"});
  return Write(DecodeHeaderWords(ReadInput(), mode, f.set[0]));
}

int Header(const Args& a) {
  THeaderFieldMode mode;
  if (a[2] == "first" || a[2] == "0") mode = hfmFirst;
  else if (a[2] == "last" || a[2] == "1") mode = hfmLast;
  else if (a[2] == "all" || a[2] == "2") mode = hfmAllRaw;
  else if (a[2] == "count" || a[2] == "3") mode = hfmCount;
  else Refuse("MODE is first, last, all or count (0-3)");
  const std::string startAfter = a.size() > 3 ? a[3] : std::string();
  // Just one of the two is filled: with "-" the file name stays empty and the text comes from the
  // input, otherwise the text stays empty and standard input is left unread.
  std::string fileName, headerText;
  if (a[0] == "-") headerText = ReadInput();
  else fileName = a[0];
  bool found = false;
  const std::string value = ReadHeaderField(fileName, a[1], found, mode, startAfter, headerText);
  // Sent to standard error so that standard output holds nothing but the value's own bytes.
  std::fprintf(stderr, "found=%d\n", found ? 1 : 0);
  return Write(value);
}

int Param(const Args& a) {
  const Flags f = ReadFlags(a, 1, {"strict"});
  return Write(GetHeaderParameter(a[0], ReadInput(), ';', f.set[0]));
}

int Address(const Args& a) {
  // The indexes below are those of this list: "filter bare" on the command line sets entries 2 and
  // 0, just as "bare filter" does.
  const Flags f = ReadFlags(a, 0, {"bare", "strip", "filter"});
  return Write(ExtractEmailAddress(ReadInput(), f.set[0], f.set[1], f.set[2]));
}

int SplitAddresses(const Args&) {
  std::vector<std::string> addresses, names;
  SplitAddressList(ReadInput(), &addresses, &names);
  // The addresses decide how many lines are printed; an address without a matching name gets an
  // empty one, so its line starts with the tab.
  std::string out;
  for (size_t i = 0; i < addresses.size(); ++i)
    out += (i < names.size() ? names[i] : std::string()) + "\t" + addresses[i] + "\n";
  return Write(out);
}

int AddHeader(const Args& a) {
  const bool top = Choice(a[3], "top", "bottom");
  const std::string target = a.size() > 4 ? a[4] : std::string();
  // Only this name is reported. When it comes back empty the command prints nothing and still ends
  // with 0, as the exit status tells about input and output, not about the routine's answer.
  std::string result;
  AddHeaderToMessageFile(a[0], a[1], a[2], target, top, result);
  return Write(result);
}

int Text(const Args& a) {
  std::string mask;
  int64_t maxLines = 0, maxLen = 0, cursor = 0;
  bool skipNamed = false, haveMask = false;
  // Starts at 1, after FILE. Options and the mask may come in any order, and an option given twice
  // keeps its last value.
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "--max-lines" || w == "--max-len" || w == "--cursor") {
      if (i + 1 == a.size()) Refuse(w + " takes a number");
      // The increment consumes the number, so the loop does not take it for a mask; w still refers
      // to the option word.
      const int64_t n = Number(a[++i], w.c_str());
      // The assignment below goes to whichever variable the conditional selects, so --cursor is
      // the case left over when the word is neither of the other two.
      if (n < 0) Refuse(w + " must not be negative");
      (w == "--max-lines" ? maxLines : w == "--max-len" ? maxLen : cursor) = n;
    } else if (w == "--skip-named") {
      skipNamed = true;
    } else if (!haveMask && (w.empty() || w[0] != '-')) {
      mask = w;
      // Remembered apart from the mask itself, since "" is a valid mask: after an explicit empty
      // one, a second mask word is still refused.
      haveMask = true;
    } else {
      Refuse("unknown word \"" + w + "\"");
    }
  }
  std::string text;
  TMIMEPartInfo info;
  // The cursor goes in as the starting point and is changed by the call; the value printed below
  // is the one to pass as --cursor to continue.
  const bool more = ExtractMessageText(a[0], text, maxLen, cursor, mask, &info, maxLines, skipNamed);
  std::fprintf(stderr, "more=%d cursor=%lld part=%s charset=%s multipart=%d\n", more ? 1 : 0,
               static_cast<long long>(cursor), info.PartId.c_str(), info.Charset.c_str(), info.Multipart ? 1 : 0);
  return Write(text);
}

int Html(const Args& a) { return Write(HtmlToPlainText(ReadInput(), a.empty() ? std::string() : a[0])); }

int Urls(const Args&) { return Write(ExtractUrlsFromText(ReadInput())); }

int Date(const Args& a) {
  TSystemTime t;
  t.year = SmallNumber(a[0], "Y");
  t.month = SmallNumber(a[1], "M");
  t.day = SmallNumber(a[2], "D");
  t.hour = SmallNumber(a[3], "H");
  t.minute = SmallNumber(a[4], "MI");
  t.second = SmallNumber(a[5], "S");
  // A day that is no date gets a day of the week out of range: no name.
  t.dayOfWeek = -1;
  platform::TDateTime day = 0;
  // The encoding doubles as the validity test: for 31 February it fails and the -1 stays. For a
  // real date the decoded weekday is lowered by one to fit the numbering of TSystemTime. Hour,
  // minute and second get no such test and are passed on as given.
  if (platform::TryEncodeDate(t.year, t.month, t.day, day))
    t.dayOfWeek = platform::DecodeDateTime(day).dayOfWeek - 1;
  // ZONE is positional even when empty, so the flag can only stand at index 7.
  const Flags f = ReadFlags(a, 7, {"omit"});
  return Write(FormatRfc822Date(t, f.set[0], a[6]));
}

int Now(const Args& a) {
  const Flags f = ReadFlags(a, 0, {"gmt", "omit"});
  // The routine takes omitZone first and gmt second, the reverse of the flag list above, hence
  // index 1 before index 0.
  return Write(Rfc822DateNow(f.set[1], f.set[0]));
}

int Zone(const Args&) { return Write(GetTimeZoneText()); }

int Bias(const Args& a) {
  platform::TDosDateTime stamp = 0;
  if (!a.empty()) {
    const std::string& d = a[0];
    // The length and both dashes are fixed first, so the substr calls below cut at known places;
    // SmallNumber then refuses pieces that are not numbers.
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') Refuse("the date is YYYY-MM-DD");
    platform::DateParts p;
    p.year = SmallNumber(d.substr(0, 4), "the year");
    p.month = SmallNumber(d.substr(5, 2), "the month");
    p.day = SmallNumber(d.substr(8, 2), "the day");
    stamp = platform::PartsToDos(p);
  }
  return WriteNumber(GetLocalTimeZoneBias(stamp));
}

int NthWeekday(const Args& a) {
  return WriteNumber(NthWeekdayOfMonth(SmallNumber(a[0], "Y"), SmallNumber(a[1], "M"), SmallNumber(a[2], "DOW"),
                                       SmallNumber(a[3], "N")));
}

int Month(const Args& a) { return WriteNumber(MonthNumberFromName(a[0])); }

struct TCommand {
  std::string_view name;
  // Both bounds are inclusive and Run checks them before the call. The functions therefore index
  // their first minArgs words without a test and look at the size only for words beyond those;
  // lowering minArgs means adding such a test.
  size_t minArgs, maxArgs;
  int (*run)(const Args&);
};

// The upper bounds count every word, option values included. For text, FILE, MASK, three options
// with a number each and --skip-named make 1 + 1 + 6 + 1 = 9.
constexpr TCommand kCommands[] = {
    {"convert", 2, 2, Convert},
    {"qp-encode", 1, 1, QpEncode},
    {"qp-decode", 1, 1, QpDecode},
    {"decode-header", 1, 2, DecodeHeader},
    {"header", 3, 4, Header},
    {"param", 1, 2, Param},
    {"address", 0, 3, Address},
    {"split-addresses", 0, 0, SplitAddresses},
    {"add-header", 4, 5, AddHeader},
    {"text", 1, 9, Text},
    {"html", 0, 1, Html},
    {"urls", 0, 0, Urls},
    {"date", 7, 8, Date},
    {"now", 0, 2, Now},
    {"zone", 0, 0, Zone},
    {"bias", 0, 1, Bias},
    {"nth-weekday", 4, 4, NthWeekday},
    {"month", 1, 1, Month},
};

int Run(int argc, char** argv) {
  // Help is recognised only as the sole argument; followed by anything else, the word is looked up
  // as a command and refused.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    // Writes nothing more, but flushes and checks the usage text just put out, so that a failed
    // write gives exit status 1.
    return Write({});
  }
  if (argc < 2) Refuse("give a command");
  const std::string_view name = argv[1];
  for (const TCommand& c : kCommands) {
    if (c.name != name) continue;
    // The command's own name is left out, so a[0] is the first word after it.
    const Args args(argv + 2, argv + argc);
    if (args.size() < c.minArgs || args.size() > c.maxArgs)
      Refuse(std::string(name) + " takes " + std::to_string(c.minArgs) +
             (c.maxArgs != c.minArgs ? " to " + std::to_string(c.maxArgs) : std::string()) + " arguments");
    return c.run(args);
  }
  Refuse("unknown command \"" + std::string(name) + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const BadUseError& e) {
    // The reason comes first and the whole usage text after it, both on standard error.
    std::fprintf(stderr, "tolvane-mailfmt: %s\n%s", e.why.c_str(), kUsage);
    return kExitBadUse;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-mailfmt: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolvane-mailfmt: unexpected failure\n");
  }
  // Reached only from the two handlers that do not return themselves, so every failure other than
  // bad use ends with 1.
  return kExitFailed;
}
