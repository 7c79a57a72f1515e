// The account record: its layout checked against an independent table
// written with Python's struct, and the routines on one record or on
// account names (sub-addresses, login forms, alias lists, name characters,
// display names, forwarding self-loops, mailbox folders and their
// containment, defaults of a new record, the password as shown, password
// expiry).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/StructureUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using S = TUserSettings;
using U = TUserSettings::User;
using L = TUserSettings::List;
using N = TUserSettings::Notification;
using E = TUserSettings::Executable;

// ---- Layout against Python's struct

// The layout as the record's documentation gives it, one list per area:
// (offset, code). Codes: B byte, H word, i int32, d double, ? Boolean,
// s<N> string of capacity N (length byte + N), x<N> N bytes not used.
// Bits: (offset, bit). The script checks that each area tiles its bytes,
// that C++'s descriptors (argv[1]) are exactly these fields, and prints for
// each area a record packed with struct: every field holds a value made
// from its offset.
const char* kLayoutScript = R"PY(
import struct, sys

AREAS = {
 "common": (0, 516, [(0,"B"),(1,"x1"),(2,"H"),(4,"s254"),(259,"B"),(260,"s255")],
            [(259,0),(259,1),(259,2)]),
 "user": (516, 2848, [(516,"s127"),(644,"B"),(645,"?"),(646,"x2"),(648,"d"),(656,"?"),(657,"x1"),(658,"?"),
   (659,"x1"),(660,"H"),(662,"H"),(664,"B"),(665,"B"),(666,"s91"),(758,"x2"),(760,"i"),(764,"?"),(765,"?"),
   (766,"B"),(767,"B"),(768,"x1"),(769,"?"),(770,"?"),(771,"?"),(772,"s127"),(900,"s116"),(1017,"x1"),
   (1018,"H"),(1020,"x2"),(1022,"?"),(1023,"x1"),(1024,"H"),(1026,"H"),(1028,"s127"),(1156,"s127"),
   (1284,"?"),(1285,"?"),(1286,"x2"),(1288,"i"),(1292,"?"),(1293,"B"),(1294,"B"),(1295,"?"),(1296,"s255"),
   (1552,"s127"),(1680,"s63"),(1744,"x64"),(1808,"s127"),(1936,"s127"),(2064,"s255"),(2320,"?"),(2321,"x3"),
   (2324,"i"),(2328,"?"),(2329,"x3"),(2332,"i"),(2336,"s255"),(2592,"s127"),(2720,"x128")],
   [(1294,b) for b in range(8)]),
 "executable": (516, 2848, [(516,"s255"),(772,"s255"),(1028,"s255"),(1284,"B"),(1285,"s255"),(1541,"x1307")], []),
 "list": (516, 2848, [(516,"s255"),(772,"?"),(773,"B"),(774,"s255"),(1030,"?"),(1031,"?"),(1032,"s255"),
   (1288,"B"),(1289,"s255"),(1545,"s255"),(1801,"?"),(1802,"s127"),(1930,"?"),(1931,"?"),(1932,"i"),
   (1936,"B"),(1937,"s127"),(2065,"s255"),(2321,"?"),(2322,"B"),(2323,"B"),(2324,"s127"),(2452,"?"),
   (2453,"?"),(2454,"?"),(2455,"?"),(2456,"?"),(2457,"?"),(2458,"B"),(2459,"?"),(2460,"?"),(2461,"B"),
   (2462,"?"),(2463,"B"),(2464,"i"),(2468,"B"),(2469,"B"),(2470,"B"),(2471,"i"),(2475,"x373")],
   [(2461,0),(2461,1),(2468,0),(2468,1),(2468,2),(2468,3),(2469,0),(2469,1),(2469,2)]),
 "notification": (516, 2848, [(516,"s255"),(772,"?"),(773,"x3"),(776,"i"),(780,"?"),(781,"?"),(782,"?"),
   (783,"?"),(784,"?"),(785,"B"),(786,"?"),(787,"x257"),(1044,"x1"),(1045,"s255"),(1301,"x1"),(1302,"B"),
   (1303,"B"),(1304,"s255"),(1560,"s255"),(1816,"s255"),(2072,"s255"),(2328,"s255"),(2584,"?"),
   (2585,"x263")], []),
 "route": (516, 2848, [(516,"B"),(517,"s255"),(773,"s255"),(1029,"B"),(1030,"s255"),(1286,"?"),(1287,"s255"),
   (1543,"B"),(1544,"x1304")], []),
 "catalog": (516, 2848, [(516,"s255"),(772,"B"),(773,"?"),(774,"?"),(775,"?"),(776,"s127"),(904,"?"),
   (905,"x1943")], []),
}

def fmt(code):
    if code[0] == "s": return "<B%ds" % int(code[1:])
    if code[0] == "x": return "<%dx" % int(code[1:])
    return "<" + code

def value(code, offset):
    if code == "B": return offset & 0xFF
    if code == "H": return (offset * 3) & 0xFFFF
    if code == "i": return offset * 100003 - 150000000
    if code == "d": return offset + 0.25
    if code == "?": return True
    text = ("f%d" % offset).encode() * 300
    return text[:int(code[1:])]

ours = {}
for line in open(sys.argv[1]):
    area, name, kind, offset, size, extra = line.split()
    ours.setdefault(area, []).append((kind, int(offset), int(size), int(extra)))

errors = []
for area, (start, end, fields, bits) in AREAS.items():
    at = start
    for offset, code in fields:
        if offset != at: errors.append("%s: gap or overlap at %d" % (area, offset))
        at = offset + struct.calcsize(fmt(code))
    if at != end: errors.append("%s ends at %d" % (area, at))
    expected = {(offset, struct.calcsize(fmt(code)), code[0]) for offset, code in fields}
    kinds = {"Byte": "B", "Word": "H", "Int32": "i", "Double": "d", "Bool": "?", "String": "s", "Bytes": "x"}
    got = {(o, s, kinds[k]) for k, o, s, e in ours.get(area, []) if k != "Flag"}
    if got != expected: errors.append("%s fields differ: ours-only %s, table-only %s" %
                                      (area, sorted(got - expected), sorted(expected - got)))
    caps = {(o, e) for k, o, s, e in ours.get(area, []) if k == "String"}
    if caps != {(o, int(c[1:])) for o, c in fields if c[0] == "s"}: errors.append(area + " capacities differ")
    if {(o, e) for k, o, s, e in ours.get(area, []) if k == "Flag"} != set(bits): errors.append(area + " bits differ")
    rec = bytearray(2848)
    for offset, code in fields:
        if code[0] == "x": continue
        if code[0] == "s":
            text = value(code, offset)
            struct.pack_into(fmt(code), rec, offset, len(text), text)
        else:
            struct.pack_into(fmt(code), rec, offset, value(code, offset))
    print(area, rec.hex())
for e in errors: print("ERROR", e)
)PY";

// The words returned here are the keys of the script's kinds table. Flag is the exception: the
// script takes Flag rows out first and compares them as bits. A new field kind needs an entry in
// both places; a word the script doesn't know, the "?" below included, raises a KeyError there,
// and the test then fails on the exit status.
const char* KindName(TAccountFieldKind kind) {
  switch (kind) {
    case TAccountFieldKind::Byte: return "Byte";
    case TAccountFieldKind::Word: return "Word";
    case TAccountFieldKind::Int32: return "Int32";
    case TAccountFieldKind::Double: return "Double";
    case TAccountFieldKind::Bool: return "Bool";
    case TAccountFieldKind::Flag: return "Flag";
    case TAccountFieldKind::String: return "String";
    case TAccountFieldKind::Bytes: return "Bytes";
  }
  return "?";
}

// Works in two passes. First the C++ descriptors go to Python as text and are compared with the
// table there, by offset, size, kind, string capacity and bit. Then Python's packed records come
// back as hex, and each descriptor has to read the value that was made from its own offset.
TEST(AccountRecordLayout, MatchesTheDocumentedTableAndPythonStruct) {
  testsupport::TempDir dir("tolvane-acctlayout");
  ASSERT_FALSE(dir.path().empty());
  std::ostringstream table;
  // Six columns parted by blanks, in the order the script unpacks them, so an area or field name
  // must not contain a blank. The last column means two things: the capacity of a string, or the
  // bit number of a flag.
  for (const TAccountFieldRow& r : AccountRecordFields())
    table << r.area << ' ' << r.name << ' ' << KindName(r.kind) << ' ' << r.offset << ' ' << r.size << ' '
          << r.capacity << '\n';
  dir.Put("fields.txt", table.str());
  dir.Put("layout.py", kLayoutScript);
  std::string out;
  // The script ends with status 0 even when it found differences, because it just prints them. The
  // status therefore catches a script that crashed, and the search for ERROR catches a layout that
  // differs.
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", dir.Lx("layout.py"), dir.Lx("fields.txt")}, out), 0) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;

  // Each record Python packed reads back through the descriptors.
  std::map<std::string, std::string> packed;
  // The output is read as pairs of words, the area and its hex text. One record is 2848 bytes, so
  // its hex text has 5696 digits and no blank inside.
  std::istringstream lines(out);
  std::string area, hex;
  while (lines >> area >> hex) packed[area] = testsupport::FromHex(hex);
  // One record for each of the seven areas in the script. Checked before the loop because
  // operator[] on the map would quietly add an empty record for a missing area.
  ASSERT_EQ(packed.size(), 7u) << out;
  size_t checked = 0;
  for (const TAccountFieldRow& r : AccountRecordFields()) {
    // Ties the C++ record size to the 2848 bytes the script packs, and stops before a short string
    // is read past its end.
    ASSERT_EQ(packed[r.area].size(), kUserSettingsSize) << r.area;
    platform::RecordView rec(reinterpret_cast<const uint8_t*>(packed[r.area].data()), kUserSettingsSize);
    const size_t o = r.offset;
    // Many rows share the same few checks, so the trace adds area and field name to a failure.
    SCOPED_TRACE(std::string(r.area) + " " + r.name);
    switch (r.kind) {
      // The low byte of the offset: the byte at 665 holds 665 - 512 = 153.
      case TAccountFieldKind::Byte: EXPECT_EQ(platform::ByteField{o}.Get(rec), o & 0xFF); break;
      // The word at 660 holds 1980. Offsets stay below 2848, so three times the offset fits a word
      // and the mask changes nothing; it mirrors the script's formula.
      case TAccountFieldKind::Word: EXPECT_EQ(platform::UInt16Field{o}.Get(rec), (o * 3) & 0xFFFF); break;
      // Offsets below 1500 give negative numbers and later ones positive, so both signs are read:
      // 760 gives -73997720 and 2471 gives 97107413. The field at 2471 also stands at an odd
      // offset, so reading it can't count on alignment.
      case TAccountFieldKind::Int32:
        EXPECT_EQ(platform::Int32Field{o}.Get(rec), int32_t(o) * 100003 - 150000000);
        break;
      // A quarter is exact in binary, so plain equality works: the field at 648 holds 648.25.
      case TAccountFieldKind::Double: EXPECT_EQ(platform::DoubleField{o}.Get(rec), double(o) + 0.25); break;
      case TAccountFieldKind::Bool: EXPECT_TRUE(platform::BoolField{o}.Get(rec)); break;
      // The row's capacity is the bit number here. Byte 1294 holds 14, binary 1110, so its bits 1
      // to 3 read true and bits 0 and 4 to 7 read false; a descriptor with a wrong bit number
      // shows up where neighbouring bits differ.
      case TAccountFieldKind::Flag: {
        // The byte holds its offset's low byte (the bytes of 1294 and 2461
        // and the group flags are plain bytes in the table).
        EXPECT_EQ((platform::FlagField{o, unsigned(r.capacity)}.Get(rec)), bool((o & 0xFF) >> r.capacity & 1));
        break;
      }
      // The text is "f" and the offset, repeated and cut at the capacity. For offset 516 with
      // capacity 127 that is 31 times "f516" and then "f51".
      case TAccountFieldKind::String: {
        std::string expected;
        while (expected.size() < r.capacity) expected += "f" + std::to_string(o);
        // The loop may run past the capacity by part of a piece; the cut matches the script's
        // slice.
        expected.resize(r.capacity);
        EXPECT_EQ((platform::ShortStringField{o, r.capacity}.Get(rec)), expected);
        break;
      }
      // Unused bytes have no value to read. The script compares their offset and size and leaves
      // them zero in the packed record.
      case TAccountFieldKind::Bytes: break;
    }
    ++checked;
  }
  EXPECT_EQ(checked, AccountRecordFields().size());
}

// Uses the password field at 772: its length byte, then 127 bytes up to 899. Byte 900 is the
// length byte of the next string, so an overrun by a single byte would damage that field.
TEST(AccountRecordLayout, StringWritesKeepTheBytesPastTheLength) {
  TUserSettings a;
  // A pattern that is neither zero nor part of the text, so any byte the write touches beyond its
  // own shows.
  a.bytes.fill(0xEE);
  ASSERT_TRUE(SetAccountText(a.bytes, U::kPassword, "abc"));
  EXPECT_EQ(a.bytes[772], 3);
  EXPECT_EQ(std::string(a.bytes.begin() + 773, a.bytes.begin() + 776), "abc");
  // Bytes 773 to 775 hold "abc"; the rest of the field has to keep the pattern and isn't cleared.
  for (size_t i = 776; i < 900; ++i) ASSERT_EQ(a.bytes[i], 0xEE) << i;
  EXPECT_EQ(a.bytes[900], 0xEE);
  // A longer value is cut to the capacity and never spills over.
  ASSERT_TRUE(SetAccountText(a.bytes, U::kPassword, std::string(300, 'p')));
  // The 300 characters fill 773 to 899 completely, which makes this the write that comes closest
  // to byte 900.
  EXPECT_EQ(U::kPassword.Get(a.bytes), std::string(127, 'p'));
  EXPECT_EQ(a.bytes[900], 0xEE);
  // A field outside the buffer is refused.
  std::array<uint8_t, 10> small{};
  EXPECT_FALSE(SetAccountText(small, U::kPassword, "x"));
}

// ---- Settings the routines read

class AccountRoutines : public ::testing::Test {
protected:
  // The server settings are shared by the whole process, so each test starts from the initial
  // image. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    // Must follow Replace, which overwrites the whole image including the mail folder.
    ServerSettings().Set(kSettingsMailDir, MailRoot());
  }
  // Takes back what a test may have changed for the process, the settings and the fixed password
  // source, so that later tests don't depend on the order they run in.
  void TearDown() override {
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetPasswordRandomSourceForTest(nullptr);
  }
  // Ends with a backslash because the expected paths are built by appending to it. Sys gives the
  // backslash form the routines work with; Lx, used further down, gives the form std::filesystem
  // takes.
  std::string MailRoot() const { return dir_.Sys("mail") + "\\"; }

  testsupport::TempDir dir_{"tolvane-acct"};
};

// Sets the type and the alias list and leaves the other bytes zero, so a test adds just the fields
// its routine reads.
TUserSettings Account(uint8_t type, const std::string& aliases) {
  TUserSettings a;
  S::kType.Set(a.bytes, type);
  S::kAliases.Set(a.bytes, aliases);
  return a;
}

// ---- Names and addresses

TEST_F(AccountRoutines, StripSubAddressWithPlus) {
  // The separator is a character code kept in one byte of the settings, not a fixed "+".
  ServerSettings().Set(platform::ByteField{24186}, uint8_t('+'));
  struct Case {
    const char* alias;
    bool keep;
    bool result;
    const char* aliasAfter;
    const char* tail;
  };
  // The routine works on the alias in place: it removes quotes, cuts at the first separator and
  // trims. It answers whether a separator was found, so the lone quote gives false although the
  // alias has changed to an empty one.
  const Case cases[] = {
      {"John+news", false, true, "John", "news"},
      {"john+a+b", false, true, "john", "a+b"},     // only the first separator counts
      {" john +  x ", false, true, "john", "  x "},  // alias trimmed, tail as it is
      {"john+news", true, true, "john+news", "news"},
      {"\"john+x\"", false, true, "john", "x"},     // quotes removed first
      {"\"", false, false, "", "<none>"},           // a lone quote leaves nothing
      {"john", false, false, "john", "<none>"},
      {"", false, false, "", "<none>"},
  };
  for (const Case& c : cases) {
    std::string alias = c.alias;
    // A preset the routine can't produce from these aliases; it tells a tail that was left alone
    // from one set to some text.
    std::string tail = "<none>";
    // With keep set, the tail and the answer are the same as for a cut, but the alias stays whole:
    // "john+news" still yields "news".
    EXPECT_EQ(StripSubAddress(alias, &tail, c.keep), c.result) << c.alias;
    EXPECT_EQ(alias, c.aliasAfter) << c.alias;
    EXPECT_EQ(tail, c.tail) << c.alias;
  }
  std::string alias = "a+b";
  // The tail is optional; a null pointer is accepted.
  EXPECT_TRUE(StripSubAddress(alias, nullptr, false));
  EXPECT_EQ(alias, "a");
  // Another separator: "+" is then part of the alias.
  ServerSettings().Set(platform::ByteField{24186}, uint8_t('-'));
  alias = "John+news";
  EXPECT_FALSE(StripSubAddress(alias, nullptr, false));
  EXPECT_EQ(alias, "John+news");
}

TEST_F(AccountRoutines, LoginFormsAndAliasLists) {
  // "%" goes first and ends the work when present, so "a%b&c/d" keeps its "&" and "/". Without "%"
  // both of the others are replaced, which turns "a&b/c" into "a@b@c" with two "@". Text that
  // already holds "@" is returned unchanged.
  const std::pair<const char*, const char*> logins[] = {
      {"john%example.org", "john@example.org"}, {"john&example.org", "john@example.org"},
      {"john/example.org", "john@example.org"}, {"a%b&c/d", "a@b&c/d"},  // "%" first; then "&" and "/" stay
      {"a&b/c", "a@b@c"},                        {"x@y%z", "x@y%z"},  // already an address
      {"plain", "plain"},
  };
  for (const auto& [in, out] : logins) EXPECT_EQ(NormalizeLoginAddress(in), out) << in;

  // Digits, "+", "-", "#" and "*" make a number. The empty alias counts as numeric too, so a
  // caller that needs a real number has to test for empty text itself.
  for (const char* yes : {"", "0", "+49-30-123", "#*", "12345"}) EXPECT_TRUE(IsNumericAlias(yes)) << yes;
  for (const char* no : {"a1", "1 2", "12.3", "(030)"}) EXPECT_FALSE(IsNumericAlias(no)) << no;

  struct Split {
    const char* list;
    const char* names;
    const char* numbers;
  };
  // For "123;john;456" the first item goes to the names although it is numeric, and "456" is the
  // only number left. The account thus keeps a primary name whatever it looks like.
  const Split splits[] = {
      {"john;123;jd;+49", "john;jd", "123;+49"},
      {"123;john;456", "123;john", "456"},  // the first item is always a name
      {"john", "john", ""},
      {"john;;123;", "john", "123"},        // empty items are neither
      {"", "", ""},
  };
  for (const Split& s : splits) {
    // Presets that must disappear: both outputs are overwritten, even for an empty list.
    std::string names = "x", numbers = "x";
    SplitAliasesAndNumbers(s.list, names, numbers);
    EXPECT_EQ(names, s.names) << s.list;
    EXPECT_EQ(numbers, s.numbers) << s.list;
  }
  // The separator is added just when both parts hold something. Splitting and joining doesn't keep
  // a mixed order: the numbers end up behind the names.
  EXPECT_EQ(JoinAliasesAndNumbers("john;jd", "123"), "john;jd;123");
  EXPECT_EQ(JoinAliasesAndNumbers("john", ""), "john");
  EXPECT_EQ(JoinAliasesAndNumbers("", "123"), "123");
}

TEST_F(AccountRoutines, ValidAccountNames) {
  struct Case {
    std::string name;
    bool plain;  // isList false
    bool list;   // isList true
  };
  // List mode adds ";" and square brackets and drops "@"; the rest of the rules are the same. An
  // empty name passes in both modes, so emptiness is for the caller to check. The literal "a\x7f"
  // "b" is in two pieces because "b" is a hex digit and would otherwise become part of the escape.
  const Case cases[] = {
      {"", true, true},
      {"john.doe", true, true},
      {"a!#$%&'*+-./=?^_`{|}~", true, true},
      {"john;jd", false, true},  // ";" only in lists
      {"[group]", false, true},
      {"john@example.org", true, false},  // "@" not in lists
      {"john doe", false, false},
      {"a\"b", false, false},
      {"a(b", false, false},
      {"a)b", false, false},
      {"a,b", false, false},
      {"a:b", false, false},
      {"a<b", false, false},
      {"a>b", false, false},
      {"a\\b", false, false},
      {"a\tb", false, false},
      {"a\x7f" "b", false, false},
      {"caf\xe9", false, false},  // above 127
      {std::string(300, 'a'), true, true},
      {std::string(300, 'a') + " ", false, false},  // checked past 255 characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidAccountName(c.name, false), c.plain) << c.name;
    EXPECT_EQ(IsValidAccountName(c.name, true), c.list) << c.name;
  }
}

TEST_F(AccountRoutines, DisplayNameParts) {
  struct Case {
    const char* nameText;
    const char* surname;
    const char* given;
  };
  // The text before the first ";" is trimmed and split at its first blank: "Mary" is the given
  // name and all the rest the surname, inner blanks kept. A single word is a surname. With nothing
  // left, the first alias stands in.
  const Case cases[] = {
      {"John Smith;comment", "Smith", "John"},
      {"Mary Ann   de Vries", "Ann   de Vries", "Mary"},
      {"  Madonna ;x", "Madonna", ""},
      {";only a comment", "primary", ""},
      {"", "primary", ""},
  };
  for (const Case& c : cases) {
    TUserSettings a = Account(kAccountUser, "primary;other");
    S::kNameText.Set(a.bytes, c.nameText);
    // Presets, so that an output the routine left untouched would show; the given name has to be
    // set to empty text as well.
    std::string surname = "x", given = "x";
    SplitDisplayName(a.bytes, surname, given);
    EXPECT_EQ(surname, c.surname) << c.nameText;
    EXPECT_EQ(given, c.given) << c.nameText;
  }
}

TEST_F(AccountRoutines, ForwardingSelfLoops) {
  struct Case {
    uint8_t type;
    const char* forward;
    bool safe;
  };
  const Case cases[] = {
      {kAccountUser, "", true},
      {kAccountUser, "  ", true},
      {kAccountUser, "JD@Example.org", false},  // own alias at own domain, any case
      {kAccountUser, "other@x.org; John", false},  // the bare alias
      {kAccountUser, "john@other.org", true},   // the same alias elsewhere
      {kAccountUser, "john@example.org.evil", true},
      {kAccountExecutable, "jd@example.org", false},
      {kAccountNotification, "john", false},
      {kAccountList, "john", true},  // no forward-to list: 1296 is something else
  };
  // Each type keeps its forward list in a field of its own, so the routine has to look at the type
  // before it picks an offset.
  for (const Case& c : cases) {
    TUserSettings a = Account(c.type, "john;jd");
    if (c.type == kAccountUser) U::kForwardTo.Set(a.bytes, c.forward);
    if (c.type == kAccountExecutable) E::kForwardTo.Set(a.bytes, c.forward);
    if (c.type == kAccountNotification) N::kForwardTo.Set(a.bytes, c.forward);
    // In the list layout the string across byte 1296 starts at 1289. Its length byte and the seven
    // fillers put the name at 1297, where the text of a user's string at 1296 begins; a read that
    // ignored the type would come upon "john" there.
    if (c.type == kAccountList) L::kHeaderFile.Set(a.bytes, std::string("xxxxxxx") + c.forward);
    EXPECT_EQ(IsForwardingSafe(a.bytes, "EXAMPLE.org"), c.safe) << int(c.type) << " " << c.forward;
  }
}

// ---- Mailbox folders

TEST_F(AccountRoutines, MailboxPaths) {
  const std::string root = MailRoot();
  struct Case {
    const char* field;
    bool inbox;
    const char* sub;
    std::string path;
  };
  // Slashes become backslashes and the end gets exactly one. A subfolder list gives its first item
  // and that wins over the inbox flag: "sent;other" leads to sent. In ";other" the first item is
  // empty, so no subfolder is added.
  const Case cases[] = {
      {"dom\\john", false, "", root + "dom\\john\\"},
      {"dom/john/", false, "", root + "dom\\john\\"},
      {"dom\\john\\\\", false, "", root + "dom\\john\\"},
      {"dom\\john", true, "", root + "dom\\john\\inbox\\"},
      {"dom\\john", true, "sent;other", root + "dom\\john\\sent\\"},
      {"dom\\john", false, ";other", root + "dom\\john\\"},
      {"\\srv\\boxes\\john", false, "", "\\srv\\boxes\\john\\"},  // absolute
      {"/srv/boxes/john", true, "", "\\srv\\boxes\\john\\inbox\\"},
      {"", true, "", ""},  // no field: never the mail root itself
      {"   ", false, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetMailboxPath(c.field, c.inbox, c.sub), c.path) << c.field;
  // Only the first 63 characters of the subfolder count.
  EXPECT_EQ(GetMailboxPath("a", false, std::string(70, 's')), root + "a\\" + std::string(63, 's') + "\\");
}

TEST_F(AccountRoutines, AccountFoldersAndTheirContainment) {
  const std::string root = MailRoot();
  TUserSettings user = Account(kAccountUser, "john;jd");
  U::kMailboxPath.Set(user.bytes, "example.org\\john");
  // A user's folder comes from the mailbox path field, and the address has no part in it.
  EXPECT_EQ(GetAccountMailboxFolder(user.bytes, "ignored@other.org"), root + "example.org\\john\\");
  EXPECT_EQ(GetSafeAccountFolder(user.bytes, "x@y"), root + "example.org\\john\\");

  TUserSettings group = Account(kAccountGroup, "Team;t2");
  // A group has no path field: the folder is the domain of the address in lower case, then the
  // first alias as it is written.
  EXPECT_EQ(GetAccountMailboxFolder(group.bytes, "team@Example.ORG"), root + "example.org\\Team\\");

  struct Case {
    uint8_t type;
    const char* field;    // user mailbox path, or the aliases of another type
    const char* address;
    bool safe;
  };
  // Dots are resolved before the comparison. "a\..\..\mail2\x" climbs from a to the mail root,
  // then above it, and ends in a sibling folder. "a\..\b" ends at b inside the root. For a group
  // the climb starts in the domain folder, so "../../x" leaves the root while "a/../b" stays in
  // example.org.
  const Case cases[] = {
      {kAccountUser, "..\\..\\etc", "", false},
      {kAccountUser, "a\\..\\..\\mail2\\x", "", false},
      {kAccountUser, "a\\..\\b", "", true},
      {kAccountUser, ".", "", false},  // the mail root itself
      {kAccountUser, "\\var\\boxes\\john", "", true},  // absolute paths stay allowed
      {kAccountUser, "", "", false},
      {kAccountGroup, "team", "team@example.org", true},
      {kAccountGroup, "..", "x@..", false},
      {kAccountGroup, "team", "team@..\\..", false},
      {kAccountGroup, "../../x", "team@example.org", false},
      {kAccountGroup, "a/../b", "team@example.org", true},
  };
  for (const Case& c : cases) {
    TUserSettings a = Account(c.type, c.type == kAccountUser ? "john" : c.field);
    if (c.type == kAccountUser) U::kMailboxPath.Set(a.bytes, c.field);
    // A refusal is an empty path, so callers must test for that before they add a file name.
    EXPECT_EQ(GetSafeAccountFolder(a.bytes, c.address).empty(), !c.safe) << c.field << " " << c.address;
  }
  // Containment compares components folding ASCII case only.
  EXPECT_TRUE(IsWithinMailRoot(dir_.Sys("MAIL") + "\\x\\"));
  EXPECT_FALSE(IsWithinMailRoot(dir_.Sys("mailbox") + "\\x\\"));
  EXPECT_FALSE(IsWithinMailRoot(""));
  // With no mail folder set there is nothing to be inside of, and a path accepted before is now
  // refused.
  ServerSettings().Set(kSettingsMailDir, "");
  EXPECT_FALSE(IsWithinMailRoot(root + "x\\"));
}

// ---- Defaults, passwords, expiry

TEST_F(AccountRoutines, DefaultsOfANewRecordByType) {
  // A source that gives 0 each time makes the password predictable: the first letter, eight times.
  SetPasswordRandomSourceForTest([](uint32_t) { return 0u; });
  // Every byte a type's defaults set; all others stay zero.
  const std::map<uint8_t, std::map<size_t, uint8_t>> expected = {
      {kAccountUser, {{665, 1}, {2, 1}, {767, 1}}},  // plus the password
      {kAccountList, {{1031, 1}, {2459, 1}, {2458, 2}}},
      {kAccountExecutable, {}},
      {kAccountNotification, {{776, 128}, {783, 1}, {782, 1}, {786, 1}, {1302, 2}}},
      {kAccountRoute, {{1029, 2}}},
      {kAccountCatalog, {{772, 2}, {773, 1}, {774, 1}, {904, 1}, {775, 1}}},
      {kAccountListServer,
       {{1030, 1}, {2457, 1}, {2452, 1}, {2453, 1}, {2454, 1}, {2455, 1}, {2456, 1}, {2458, 2}, {1288, 1}, {2468, 6}}},
      {kAccountGroup, {{1031, 1}, {2458, 2}}},
      {9, {}},
  };
  for (const auto& [type, bytes] : expected) {
    TUserSettings a;
    S::kType.Set(a.bytes, type);
    ApplyAccountTypeDefaults(a.bytes);
    // Starts at 1 because byte 0 holds the type the test has just set. Comparing the whole record
    // also catches a default written to a byte that belongs to another type's layout.
    for (size_t i = 1; i < kUserSettingsSize; ++i) {
      // The 128 bytes of the password string; its text is checked after the loop.
      if (type == kAccountUser && i >= 772 && i < 900) continue;
      const auto it = bytes.find(i);
      ASSERT_EQ(a.bytes[i], it == bytes.end() ? 0 : it->second) << "type " << int(type) << " byte " << i;
    }
  }
  // A user gets a random password only when it has none.
  TUserSettings user;
  // No type is set on this record: its zero type byte already means a user.
  ApplyAccountTypeDefaults(user.bytes);
  EXPECT_EQ(U::kPassword.Get(user.bytes), "aaaaaaaa");
  SetAccountText(user.bytes, U::kPassword, "mine");
  ApplyAccountTypeDefaults(user.bytes);
  EXPECT_EQ(U::kPassword.Get(user.bytes), "mine");
}

TEST_F(AccountRoutines, PasswordAsShown) {
  struct Case {
    uint8_t type;
    bool serverAdmin, domainAdmin, hideAll, showAdmins;
    const char* shown;
  };
  // Hiding all passwords wins over showing those of administrators. Without it, either
  // administrator flag is enough to hide the password unless administrators are to be shown.
  const Case cases[] = {
      {kAccountUser, false, false, false, false, "secret"},
      {kAccountUser, false, false, true, true, "*"},
      {kAccountUser, true, false, false, false, "*"},
      {kAccountUser, false, true, false, false, "*"},
      {kAccountUser, true, true, false, true, "secret"},
      {kAccountCatalog, false, false, false, false, ""},  // not a user: nothing
  };
  for (const Case& c : cases) {
    TUserSettings a = Account(c.type, "john");
    // Written for the catalog case too, where byte 772 belongs to a different field; the routine
    // must not show that text.
    SetAccountText(a.bytes, U::kPassword, "secret");
    U::kServerAdmin.Set(a.bytes, c.serverAdmin);
    U::kDomainAdmin.Set(a.bytes, c.domainAdmin);
    ServerSettings().Set(platform::BoolField{20848}, c.hideAll);
    ServerSettings().Set(platform::BoolField{20849}, c.showAdmins);
    EXPECT_EQ(GetAccountPasswordForDisplay(a.bytes), c.shown);
  }
}

// Unix seconds of a UTC date at noon (the tests run with TZ=UTC).
int64_t Noon(int year, int month, int day) {
  platform::TDateTime t = 0;
  platform::TryEncodeDateTime({year, month, day, 12, 0, 0, 0, 0}, t);
  return int64_t((t - platform::kUnixEpochDays) * 86400.0);
}

TEST_F(AccountRoutines, PasswordExpiry) {
  // The clock takes microseconds and the helper gives seconds.
  platform::FakeClock clock(Noon(2024, 3, 15) * 1000000);
  platform::ScopedClock use(clock);
  TUserSettings a = Account(kAccountUser, "john");
  U::kMailboxPath.Set(a.bytes, "example.org\\john");
  const std::string folder = dir_.Lx("mail/example.org/john");
  const std::string stamp = folder + "/passchg.dat";
  // Stamps the file at 13:00, an hour later than the clock's noon. Thirty days back is therefore
  // just 29 days and 23 hours, yet has to count as 30, so cutting the elapsed time to full 24-hour
  // spans would give wrong results. At age 0 the stamp lies an hour ahead.
  auto setAge = [](const std::string& path, int days) {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(
                                  Noon(2024, 3, 15) - int64_t(days) * 86400 + 3600)));
  };

  int32_t left = 12345;
  EXPECT_FALSE(CheckPasswordExpiry(a.bytes, false, &left)) << "expiry off";
  ServerSettings().Set(platform::BoolField{20850}, true);
  EXPECT_FALSE(CheckPasswordExpiry(a.bytes, false)) << "no day count";
  ServerSettings().Set(platform::Int32Field{20852}, 30);

  // Without check: the stamp is written (folder created) and true.
  EXPECT_TRUE(CheckPasswordExpiry(a.bytes, false));
  ASSERT_TRUE(fs::exists(stamp));
  // The file is empty: its modification time carries the date.
  EXPECT_EQ(fs::file_size(stamp), 0u);

  struct Case {
    int age;
    bool expired;
    int32_t left;
  };
  // With 30 days allowed, an age of 10 leaves 20. Day 30 is the last valid one with 0 left, and
  // the password expires on day 31 with -1.
  for (const Case& c : {Case{0, false, 30}, Case{10, false, 20}, Case{30, false, 0}, Case{31, true, -1}}) {
    setAge(stamp, c.age);
    left = 12345;
    EXPECT_EQ(CheckPasswordExpiry(a.bytes, true, &left), c.expired) << c.age;
    EXPECT_EQ(left, c.left) << c.age;
  }

  // Without passchg.dat the first file of the folder gives the date.
  fs::remove(stamp);
  // Sorts before the files and is no file itself, so it has to be passed over.
  fs::create_directories(folder + "/aaa-folder");
  std::ofstream(folder + "/b.imap") << "x";
  std::ofstream(folder + "/c.imap") << "x";
  // The two ages tell which file was used: b.imap gives 30 - 40 = -10, while c.imap would give 29
  // and no expiry.
  setAge(folder + "/b.imap", 40);
  setAge(folder + "/c.imap", 1);
  EXPECT_TRUE(CheckPasswordExpiry(a.bytes, true, &left));
  EXPECT_EQ(left, -10);
  fs::remove(folder + "/b.imap");
  fs::remove(folder + "/c.imap");
  EXPECT_FALSE(CheckPasswordExpiry(a.bytes, true)) << "no file at all";

  // No mailbox path, or not a user: nothing is written or checked.
  TUserSettings none = Account(kAccountUser, "x");
  EXPECT_FALSE(CheckPasswordExpiry(none.bytes, false));
  // An empty mailbox path must not turn into the mail root, where one stamp would serve for many
  // accounts.
  EXPECT_FALSE(fs::exists(dir_.Lx("mail/passchg.dat")));
  TUserSettings list = Account(kAccountList, "x");
  EXPECT_FALSE(CheckPasswordExpiry(list.bytes, false));
}

}  // namespace
