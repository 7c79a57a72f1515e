// The Razor2 signature engines: the network's Base64 form, the section
// picker of engine 4, engine 4 and engine 8 against Debian's razor package
// (its Perl engines signing the same texts in one Perl run), and the message
// parts by type mask.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filtering/classifiers/Razor2Client.h"
#include "foundation/MD5.h"
#include "foundation/Numbers.h"
#include "support/TestSupport.h"

namespace razor2_signature_test {

using testsupport::TempDir;

constexpr char kPerl[] = "/usr/bin/perl";

TEST(Razor2Base64, NibbleOrderAndAlphabet) {
  struct Case {
    const char* hex;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"abc", "XT"},
      {"ABC", "XT"},    // upper-case digits read alike
      {"a", "UA"},      // a short group is padded with "0"
      {"ab", "XQ"},
      {"000", "AA"},
      {"fff", "__"},    // "/" becomes "_"
      {"f10", "-A"},    // "+" becomes "-"
      {"zz1", "AI"},    // a character that is no digit counts as 0
      {"abcabc", "XTXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToRazorBase64(c.hex), c.expected) << c.hex;
  EXPECT_EQ(HexToRazorBase64(SHA1OfString("x", true)).size(), 28u);
  EXPECT_EQ(HexToRazorBase64("0123456789abcdef").size(), 12u);
}

TEST(Razor2Section, OffsetsAcrossLines) {
  const TStringArray lines = {"abcde", "fghij", "klmno", "pqrst"};
  struct Case {
    int32_t first, last;
    int64_t from, to;
    const char* expected;
  } cases[] = {
      {0, 3, 1, 3, "bcd"},              // within one line: posA + 1 .. posB + 1
      {0, 3, 2, 7, "cdefg"},            // across two lines
      {0, 3, 3, 16, "defghijklmnop"},   // whole lines between
      {1, 2, 1, 8, "ghijklm"},          // offsets count from the first line of the range
      {0, 3, 5, 12, "klm"},             // from on a line start: posA stays 0, so line 2 takes it over
      {0, 3, 0, 10, "fghijklmno"},      // both on line starts: the search runs on to the last line
      {0, 3, 2, 40, ""},                // to beyond the range: idxB stays 0, before posA
      {2, 9, 1, 3, "lmn"},              // a range past the last line stops at it
      {4, 6, 0, 3, "a"},                // no line of the range exists: idxA and idxB stay at line 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractRazor2Section(lines, c.first, c.last, c.from, c.to), c.expected)
        << c.first << ".." << c.last << " " << c.from << "-" << c.to;
}

TEST(Razor2Ephemeral, ShortSectionsSignTheWholeText) {
  // Short texts: the sections total at most 128, so the seed does not matter.
  const std::string text = "Buy cheap watches now\nbest prices\nclick here";
  const std::string whole = HexToRazorBase64(SHA1OfString(text, true));
  for (int32_t seed : {1, 7542, 99999}) EXPECT_EQ(ComputeRazor2EphemeralSignature(seed, 10, text), whole);
  EXPECT_EQ(ComputeRazor2EphemeralSignature(5, 10, ""), HexToRazorBase64(SHA1OfString("", true)));

  // Long ones depend on the seed, always the same way.
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "line " + std::to_string(i) + " of a longer message body text\n";
  longText += "end";
  const std::string a = ComputeRazor2EphemeralSignature(7542, 10, longText);
  EXPECT_EQ(a.size(), 28u);
  EXPECT_EQ(ComputeRazor2EphemeralSignature(7542, 10, longText), a);
  EXPECT_NE(ComputeRazor2EphemeralSignature(7543, 10, longText), a);
  EXPECT_NE(a, HexToRazorBase64(SHA1OfString(longText, true)));
}

TEST(Razor2Whiplash, OneSignaturePerUrlOnTheRegistrableDomain) {
  TStringArray sigs;
  EXPECT_FALSE(ComputeRazor2WhiplashSignatures("no address here at all", sigs));
  EXPECT_TRUE(sigs.empty());

  // Same registrable domain twice: the same signature twice; case folded.
  const std::string text = "see http://www.example.com/a and http://shop.EXAMPLE.com/b and http://other.org/\n";
  ASSERT_TRUE(ComputeRazor2WhiplashSignatures(text, sigs));
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_EQ(sigs[0], sigs[1]);
  EXPECT_NE(sigs[0], sigs[2]);
  const std::string lengthPart = SHA1OfString(std::to_string(text.size() / 100 * 100), true).substr(0, 4);
  EXPECT_EQ(sigs[0], HexToRazorBase64(SHA1OfString("example.com", true).substr(0, 12) + lengthPart));
  EXPECT_EQ(sigs[0].size(), 12u);

  // The length counts in hundreds: 199 and 100 characters sign alike, 200 not.
  auto padded = [](size_t n) {
    std::string t = "http://example.net/ ";
    t.resize(n, 'x');
    return t;
  };
  TStringArray s100, s199, s200;
  ComputeRazor2WhiplashSignatures(padded(100), s100);
  ComputeRazor2WhiplashSignatures(padded(199), s199);
  ComputeRazor2WhiplashSignatures(padded(200), s200);
  EXPECT_EQ(s100, s199);
  EXPECT_NE(s199, s200);
}

// ---- Against razor's Perl engines ------------------------------------------

// Signs the cases of the file named by its argument, one a line:
// "e4 SEED SEPARATOR HEXTEXT", "e8 HEXTEXT" or "b64 HEX"; prints one line per
// case: the engine-4 signature, the engine-8 signatures joined by ",", or
// the Base64 form.
constexpr const char* kPerlSigner = R"PL(
use strict;
use Razor2::Signature::Ephemeral;
use Razor2::Signature::Whiplash;
use Razor2::String;
open(my $in, "<", $ARGV[0]) or die;
binmode STDOUT;
my $w = Razor2::Signature::Whiplash->new;
while (my $line = <$in>) {
  chomp $line;
  my @f = split / /, $line;
  if ($f[0] eq "e4") {
    my $e = Razor2::Signature::Ephemeral->new(seed => $f[1], separator => $f[2]);
    my $text = pack("H*", $f[3] // "");
    print Razor2::String::hextobase64($e->hexdigest($text)), "\n";
  } elsif ($f[0] eq "e8") {
    my $text = pack("H*", $f[1] // "");
    my ($sigs) = $w->whiplash($text);
    print join(",", map { Razor2::String::hextobase64($_) } @{$sigs || []}), "\n";
  } else {
    print Razor2::String::hextobase64($f[1] // ""), "\n";
  }
}
)PL";

enum class TSignKind { Ephemeral, Whiplash, Base64 };

struct TSignCase {
  TSignKind kind;
  int32_t seed;
  int32_t separator;
  std::string text;
  std::string note;
};

// Words, lines and empty items of a plausible message body.
std::string BodyText(std::mt19937& gen, size_t size, char separator) {
  static const char* const kWords[] = {"offer", "cheap", "the", "you", "money", "click", "a", "watches",
                                       "free", "now", "best", "of", "prices", "today", "win", "Dear"};
  std::string text;
  while (text.size() < size) {
    if (gen() % 20 == 0) text += separator;  // an empty item
    const uint32_t words = 1 + gen() % 12;
    for (uint32_t i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[gen() % 16];
    text += separator;
  }
  text += "last words";  // never ending in the separator
  return text;
}

std::vector<TSignCase> SignCases() {
  std::vector<TSignCase> cases;
  std::mt19937 gen(20240611);
  const size_t sizes[] = {20, 90, 130, 300, 700, 2000, 5000, 20000};
  const int32_t separators[] = {10, 32, 46, 61};
  int n = 0;
  for (size_t size : sizes)
    for (int32_t sep : separators)
      for (int k = 0; k < 4; ++k) {
        const int32_t seed = int32_t(1 + gen() % 2000000000);
        cases.push_back({TSignKind::Ephemeral, seed, sep, BodyText(gen, size, char(sep)), "body " + std::to_string(n++)});
      }
  cases.push_back({TSignKind::Ephemeral, 7542, 10,
                   "single line without a separator, long enough to pass the limit of one hundred and "
                   "twenty-eight characters when it is taken whole, twice over and more",
                   "one line"});
  cases.push_back({TSignKind::Ephemeral, 3, 10, std::string(400, 'x') + "\n\n\n\n" + std::string(300, 'y'),
                   "blank lines"});
  cases.push_back({TSignKind::Ephemeral, 11, 10, "\n\n\nlead " + std::string(500, 'q'), "leading empty items"});

  // Engine 8: plain host names after "http://", each registrable domain
  // once, on the last line (razor's extractor misses URLs that have a line
  // of text after them).
  const char* const hosts[] = {"www.example.com", "shop.example.org", "mail.somewhere.net", "bargains.biz",
                               "a.b.c.deals.info", "news.example.co.uk", "x.y"};
  for (int k = 0; k < 24; ++k) {
    std::string text = BodyText(gen, 50 + gen() % 3000, '\n') + "\nsee";
    const int count = 1 + k % 4;
    for (int h = 0; h < count; ++h)
      text += std::string(" http://") + hosts[(k + h) % 7] + "/path" + std::to_string(h) + " and";
    cases.push_back({TSignKind::Whiplash, 0, 0, text, "urls " + std::to_string(k)});
  }
  cases.push_back({TSignKind::Whiplash, 0, 0, "go to https://secure.example.net/login now", "https"});
  cases.push_back({TSignKind::Whiplash, 0, 0, "nothing to see", "no url"});

  for (const char* hex : {"", "abc", "ABC", "a", "ab", "000", "fff", "f10", "abcabc",
                          "da39a3ee5e6b4b0d3255bfef95601890afd80709", "0123456789abcdef"})
    cases.push_back({TSignKind::Base64, 0, 0, hex, std::string("b64 ") + hex});
  return cases;
}

// True when an end offset of either engine-4 section ("to") falls exactly
// at the end of a line of its range: the same draws as the engine.
bool SectionEndsOnLineEnd(const TSignCase& c) {
  TRand48State random;
  SeedRand48(random, uint32_t(c.seed));
  TStringArray lines;
  SplitToArray(c.text, char(c.separator), lines, false);
  const double n = double(lines.size());
  int32_t q[6];
  for (int i = 0; i < 6; ++i) q[i] = int32_t(n * (Rand48Float(random, 100.0 / 6) + i * (100.0 / 6)) / 100);
  double a[2], b[2];
  for (int j = 0; j < 2; ++j) a[j] = Rand48Float(random, 50) + 50 * j;
  for (int j = 0; j < 2; ++j) b[j] = Rand48Float(random, 50) + 50 * j;
  auto endsOnLineEnd = [&](int32_t first, int32_t last, double share) {
    int64_t total = 0;
    for (int32_t k = first; k <= last && k < int32_t(lines.size()); ++k) total += int64_t(lines[size_t(k)].size());
    const int64_t to = int64_t(double(total) * share / 100);
    int64_t sum = 0;
    for (int32_t k = first; k <= last && k < int32_t(lines.size()); ++k)
      if ((sum += int64_t(lines[size_t(k)].size())) == to) return true;
    return false;
  };
  return endsOnLineEnd(q[1], q[2], a[1]) || endsOnLineEnd(q[3], q[4], b[1]);
}

// Where razor's engines and ours part: each row quotes the rule of ours
// that makes the difference and tells the cases it covers.
struct TAllowedDifference {
  const char* rule;
  bool (*covers)(const TSignCase&);
};
const TAllowedDifference kAllowedDifferences[] = {
    // razor reads the separator as a pattern, where "." matches every
    // character; ours splits at that one character.
    {"Lines := text split at the character with code separator",
     [](const TSignCase& c) { return c.kind == TSignKind::Ephemeral && c.separator == '.'; }},
    // razor stops at the first line past "to" when "to" ends a line; ours
    // goes on to later lines, as posB is 0 there.
    {"When posB > 0: stop. (An offset that falls exactly on the start of a line leaves posA or posB at 0, so "
     "the search goes on to later lines)",
     [](const TSignCase& c) { return c.kind == TSignKind::Ephemeral && SectionEndsOnLineEnd(c); }},
};

TEST(Razor2Signatures, EqualToRazorsPerlEngines) {
  const std::vector<TSignCase> cases = SignCases();
  TempDir dir("tolvane-razor");
  std::string input;
  for (const TSignCase& c : cases) {
    switch (c.kind) {
      case TSignKind::Ephemeral:
        input += "e4 " + std::to_string(c.seed) + " " + std::to_string(c.separator) + " " + testsupport::Hex(c.text);
        break;
      case TSignKind::Whiplash: input += "e8 " + testsupport::Hex(c.text); break;
      case TSignKind::Base64: input += "b64 " + c.text; break;
    }
    input += "\n";
  }
  dir.Put("cases.txt", input);
  dir.Put("sign.pl", kPerlSigner);
  std::string output;
  ASSERT_EQ(testsupport::RunProgram({kPerl, dir.Lx("sign.pl"), dir.Lx("cases.txt")}, output, 120000), 0)
      << output;
  TStringArray perl;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    perl.push_back(output.substr(start, end - start));
  ASSERT_EQ(perl.size(), cases.size()) << output.substr(0, 2000);

  size_t equal = 0, explained = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TSignCase& c = cases[i];
    std::string ours;
    if (c.kind == TSignKind::Ephemeral) {
      ours = ComputeRazor2EphemeralSignature(c.seed, c.separator, c.text);
    } else if (c.kind == TSignKind::Whiplash) {
      TStringArray sigs;
      ComputeRazor2WhiplashSignatures(c.text, sigs);
      for (size_t k = 0; k < sigs.size(); ++k) ours += (k ? "," : "") + sigs[k];
    } else {
      ours = HexToRazorBase64(c.text);
    }
    if (ours == perl[i]) {
      ++equal;
      continue;
    }
    const TAllowedDifference* allowed = nullptr;
    for (const TAllowedDifference& d : kAllowedDifferences)
      if (d.covers(c)) allowed = &d;
    if (allowed) ++explained;
    EXPECT_TRUE(allowed) << c.note << " seed " << c.seed << " separator " << c.separator << " length "
                         << c.text.size() << ": ours " << ours << ", razor " << perl[i];
  }
  // Most cases sign alike; the rest are the rows above.
  EXPECT_GT(equal, cases.size() * 3 / 4) << explained << " explained differences";
}

}  // namespace razor2_signature_test
