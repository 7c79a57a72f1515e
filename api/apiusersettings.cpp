// The account setting identifiers: GetUserSetting and SetUserSetting on a
// 2848-byte account record held by the caller.
//
// The file is divided into:
//  - text helpers for the fields that hold several items;
//  - the special identifiers, each a small read and write function, grouped
//    by the field they work on (display text, whole record, side files in
//    the account's folder, dates and counters, alias list, member and path
//    lists, list moderation and headers, values computed from the settings,
//    the domain and the mailbox folder);
//  - the table of every identifier;
//  - reading and writing a plain identifier, and the two exports.
//
// Nothing here touches users.cfg: callers load a record (LoadUser), change
// it here and store it (SaveUser). Only identifiers 8 and 224 write files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "api/apishared.h"
#include "api/apiusers.h"
#include "core/AccountRecord.h"
#include "core/AccountSideFiles.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Record.h"

namespace {

using S = TUserSettings;
using U = TUserSettings::User;
using L = TUserSettings::List;
using K = TUserIdKind;
using V = TUserValueKind;

// Extra stops at this many bytes, so a longer argument is cut and an unterminated one is not read
// past this length.
constexpr size_t kMaxExtraLength = 255;  // the domain argument is a short string

// SideFile appends these names to the account's folder. Under a changed name, files already stored
// in the folders would no longer be found, and the getters would answer as if they were empty.
constexpr const char* kRulesFileName = "filter.dat";
constexpr const char* kResponderFileName = "responder.dat";

// ---- Text helpers

std::string Extra(const char* extra) { return extra ? std::string(extra, strnlen(extra, kMaxExtraLength)) : ""; }
// A null pointer and an empty string both count as "no domain given". GetEffectiveQuota tests for
// the null pointer alone, so the two cases differ there.
bool HasExtra(const char* extra) { return extra && *extra; }

// The text before the first sep, and everything after it (empty, with
// found false, when there is none).
struct TSplit {
  // With no separator the whole text is the head, so a field that holds just a name reads as that
  // name with an empty second part.
  std::string head, tail;
  bool found = false;
};
// The split is made at the first separator only: "a;b;c" at ";" gives the head "a" and the tail
// "b;c". Fields whose last part may itself contain the separator, such as the comment or the
// header lines, depend on this.
TSplit SplitAt(const std::string& text, char sep) {
  const size_t p = text.find(sep);
  if (p == std::string::npos) return {text, "", false};
  return {text.substr(0, p), text.substr(p + 1), true};
}

// Item index (0-based) of a sep list; empty when there are fewer.
std::string Item(const std::string& text, size_t index, char sep) {
  // Steps over index separators, then cuts at the next one. For "a;b;c" and index 1, start moves
  // to 2 and end is 3, which gives "b"; index 3 runs out of separators and gives an empty text. A
  // caller therefore cannot tell a missing item from an empty one.
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t p = text.find(sep, start);
    if (p == std::string::npos) return "";
    start = p + 1;
  }
  const size_t end = text.find(sep, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Everything after item index of a sep list (the separator before it
// dropped); empty when there is no such rest.
std::string RestAfter(const std::string& text, size_t index, char sep) {
  // The loop runs index + 1 times, because the separator that ends item index has to be passed as
  // well. For "a,b,c,x,y" and index 2, three commas are passed, start becomes 6 and the result is
  // "x,y", with its own comma untouched.
  size_t start = 0;
  for (size_t i = 0; i <= index; ++i) {
    const size_t p = text.find(sep, start);
    if (p == std::string::npos) return "";
    start = p + 1;
  }
  return text.substr(start);
}

// The text is taken by value, so the caller's string stays as it was and the changed copy is
// returned.
std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The alias field is a ";" list and its first entry stands for the account. An empty field gives
// an empty name, and AccountAddress then starts with "@".
std::string FirstAlias(TAccountRecordView rec) { return Item(S::kAliases.Get(rec), 0, ';'); }

// The address that names the account in its domain.
std::string AccountAddress(TAccountRecordView rec, const char* extra) {
  // Without a domain the result ends in a bare "@". Code that must have a domain therefore has to
  // test HasExtra before it comes here.
  return FirstAlias(rec) + "@" + Extra(extra);
}

// Text answers of the getters go out through here. The code from WriteBufferString becomes the
// result of the getter, so a getter must return this value and not replace it with 0.
int32_t GetText(const std::string& text, void* buf, int32_t* len) { return WriteBufferString(text, buf, len); }

// ---- Display text (offset 4): "name;comment"

int32_t GetName(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(SplitAt(S::kNameText.Get(rec), ';').head, buf, len);
}
int32_t SetName(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // The new name is cut at its first ";", because anything after it would be read back as the
  // start of the comment. Writing "Desk;x" over "Old;note" stores "Desk;note".
  const std::string name = SplitAt(ReadBufferString(data, len), ';').head;
  SetAccountText(rec, S::kNameText, name + ";" + SplitAt(S::kNameText.Get(rec), ';').tail);
  return 0;
}
int32_t GetComment(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // Blanks are trimmed on reading only. SetComment stores the text as it was given, so the raw
  // field can hold blanks that this answer does not show.
  return GetText(Trim(SplitAt(S::kNameText.Get(rec), ';').tail), buf, len);
}
int32_t SetComment(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // Unlike the name, the comment is not cut at ";": everything after the first separator belongs
  // to it, and further ones read back unchanged.
  SetAccountText(rec, S::kNameText, SplitAt(S::kNameText.Get(rec), ';').head + ";" + ReadBufferString(data, len));
  return 0;
}

// ---- The whole record as text

// Standard Base64: a multiple of four characters of the alphabet, with at
// most two "=" at the end.
bool IsWellFormedBase64(const std::string& text) {
  // Empty text is refused here, so writing an empty value to identifier 6 fails and does not clear
  // the record.
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pads = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++pads;
      continue;
    }
    // Once a "=" has been seen, nothing but more "=" may follow: "QUI=" passes and "QQ=A" does
    // not. Blanks and line breaks are outside the alphabet, so text wrapped over several lines is
    // refused too.
    if (pads) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  // Padding is counted in the loop and judged here: "A===" has the right length and order but
  // three pads, and fails.
  return pads <= 2;
}

// Packs all kUserSettingsSize bytes of the record into one text value, deflated and then
// Base64-coded. This is the form that SetRecordText takes back.
int32_t GetRecordText(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  std::string text;
  DeflateToBase64(rec.data(), kUserSettingsSize, text);
  if (text.empty()) return kApiFailed;  // deflating failed (no memory)
  return GetText(text, buf, len);
}
int32_t SetRecordText(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // Text that is not Base64 at all is refused rather than taken as bytes.
  const std::string text = ReadBufferString(data, len);
  // The form is checked before the record is touched, so refused text leaves every byte as it was.
  if (!IsWellFormedBase64(text)) return kApiFailed;
  InflateFromBase64(text, rec.data(), kUserSettingsSize);
  return 0;
}

// ---- Side files in the account's folder

// The folder's file, or empty when the account has no folder or its folder
// would lie outside the mail root.
std::string SideFile(TAccountRecordView rec, const char* extra, const char* fileName) {
  // The address takes part in finding the folder, so the domain argument matters here as well as
  // the record. An empty answer means that there is no usable folder, and callers turn it into
  // kApiFailed before any file is opened.
  const std::string folder = GetSafeAccountFolder(rec, AccountAddress(rec, extra));
  // No separator is added between the two parts, so the folder text has to end with one. The empty
  // case is passed on as it is, since a bare file name would point at the current directory.
  return folder.empty() ? folder : folder + fileName;
}

// Account rules carry folder names in IMAP form in the file, UTF-8 in XML.
constexpr int kAccountRulesMode = 1;

int32_t GetRules(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  // The account's folder is looked up through its address, so a read without a domain is refused
  // at once.
  if (!HasExtra(extra)) return kApiFailed;
  const std::string file = SideFile(rec, extra, kRulesFileName);
  if (file.empty()) return kApiFailed;
  bool ok = true;
  std::string rules;
  // not a holder's file: the account's rules, a fixed name in its folder.
  LoadSideFile(file, rules);  // a file that cannot be read holds no rules
  // A missing rules file still goes through the conversion, so the caller gets whatever XML stands
  // for an empty set of rules, not an error. A rule text that cannot be converted clears ok and
  // becomes kApiFailed.
  const std::string xml = NeighbourHooks().ConvertRulesToFilterXML(rules, kAccountRulesMode, ok);
  if (!ok) return kApiFailed;
  return GetText(xml, buf, len);
}
int32_t SetRules(TAccountRecordSpan rec, const char* extra, const void* data, int32_t len) {
  // Without a domain nothing is written and the result is 0, whereas GetRules answers kApiFailed
  // in the same case.
  if (!HasExtra(extra)) return 0;
  const std::string file = SideFile(rec, extra, kRulesFileName);
  if (file.empty()) return kApiFailed;
  bool ok = true;
  const std::string rules =
      NeighbourHooks().ConvertFilterXMLToRules(ReadBufferString(data, len), kAccountRulesMode, ok);
  // The conversion comes before the save, so XML that is refused leaves the existing filter.dat in
  // place.
  if (!ok) return kApiFailed;
  // not a holder's file: the account's rules, a fixed name in its folder.
  return SaveSideFile(file, rules, true) ? 0 : kApiFailed;
}

int32_t GetResponderFile(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  const std::string file = SideFile(rec, extra, kResponderFileName);
  if (file.empty()) return kApiFailed;
  std::string text;
  // not a holder's file: responder.dat, a fixed name in the account's folder.
  LoadSideFile(file, text);  // a file that cannot be read holds no text
  return GetText(text, buf, len);
}
int32_t SetResponderFile(TAccountRecordSpan rec, const char* extra, const void* data, int32_t len) {
  // The file is saved before the record is changed. If the folder is unusable or the save fails,
  // the function returns early and the inline text of the record is still there.
  const std::string file = SideFile(rec, extra, kResponderFileName);
  // not a holder's file: responder.dat, a fixed name in the account's folder.
  if (file.empty() || !SaveSideFile(file, ReadBufferString(data, len))) return kApiFailed;
  // The file holds the text now: the inline text of offset 1552 goes, its
  // period stays.
  const TSplit responder = SplitAt(U::kResponderText.Get(rec), ';');
  // "Away;10-20" becomes ";10-20". The leading ";" has to stay, or the period would be read as the
  // text. With an empty head there is nothing to remove and the field is not rewritten.
  if (!responder.head.empty()) SetAccountText(rec, U::kResponderText, ";" + responder.tail);
  return 0;
}

// ---- Dates and counters

int32_t GetExpiryDay(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // The field is a floating-point day number whose fraction is the time of day. Truncation drops
  // the fraction towards zero: 45000.75 reads as 45000.
  const double days = std::trunc(U::kExpiryDate.Get(rec));
  // Converting a NaN, an infinity or a value outside the range of int32_t is undefined in C++, so
  // a damaged date reads as day 0 instead. The test has to come before the conversion.
  const int32_t whole = std::isfinite(days) && std::fabs(days) < 2147483648.0 ? int32_t(days) : 0;
  // The cast keeps the bits of a negative day, so a caller that reads the result as a signed
  // integer gets the same number back.
  return WriteBufferInteger(uint32_t(whole), buf, len);
}
int32_t SetExpiryDay(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // The inner cast to int32_t restores the sign before the value becomes a double: 0xFFFFFFFF is
  // stored as -1.0, not as 4294967295.0. The result is a whole day, so writing back a day that was
  // just read drops any time of day the field held.
  U::kExpiryDate.Set(rec, double(int32_t(ReadBufferInteger(data, len))));
  return 0;
}

int32_t GetSendLimit(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // The limit is kept as two 16-bit halves in separate fields: high 1 and low 2 read as 65538. The
  // cast comes before the shift because a uint16_t would be promoted to a signed int, and a high
  // half of 0x8000 or more would run into the sign bit.
  return WriteBufferInteger(uint32_t(U::kSendLimitHigh.Get(rec)) << 16 | U::kSendLimitLow.Get(rec), buf, len);
}
int32_t SetSendLimit(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const uint32_t value = ReadBufferInteger(data, len);
  // Both halves have to be written, or the old high half would be combined with the new low one.
  // 70000 is stored as low 4464 and high 1.
  U::kSendLimitLow.Set(rec, uint16_t(value));
  U::kSendLimitHigh.Set(rec, uint16_t(value >> 16));
  return 0;
}

// ---- Password and mailbox path

int32_t GetPassword(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(GetAccountPasswordForDisplay(rec), buf, len);
}
int32_t SetPassword(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  SetAccountText(rec, U::kPassword, ReadBufferString(data, len));
  return 0;
}

int32_t GetFullMailboxPath(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  const std::string field = U::kMailboxPath.Get(rec);
  // An account without a path of its own answers the text "-1", which a caller has to test for
  // before it uses the value as a path. Identifier 37 reads the same field unprocessed and gives
  // an empty text in that case.
  if (field.empty()) return GetText("-1", buf, len);
  return GetText(GetMailboxPath(field, false, ""), buf, len);
}

// ---- Autoresponder text (offset 1552): "text;start-end"

struct TResponder {
  std::string text, start, end;
};
// Splits the field in two steps, first at ";" and then the next item at "-". "Away;10-20;x" gives
// the text "Away", the start "10" and the end "20", and a third item is ignored. The period is
// split at its first "-", so a start must not contain one: "1-2-3" reads as "1" and "2-3".
TResponder ReadResponder(TAccountRecordView rec) {
  const TSplit parts = SplitAt(U::kResponderText.Get(rec), ';');
  const TSplit period = SplitAt(Item(parts.tail, 0, ';'), '-');
  return {parts.head, period.head, period.tail};
}
// An empty start or end clears the whole period.
void WriteResponder(TAccountRecordSpan rec, const std::string& text, const std::string& period) {
  // The ";" is written even when both parts are empty, so a later read still finds the period in
  // second place.
  SetAccountText(rec, U::kResponderText, text + ";" + period);
}

int32_t GetResponderText(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(ReadResponder(rec).text, buf, len);
}
int32_t SetResponderText(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // Passes on everything after the first ";" as it stands instead of rebuilding it from start and
  // end, so a new text does not alter the period in any way.
  WriteResponder(rec, ReadBufferString(data, len), SplitAt(U::kResponderText.Get(rec), ';').tail);
  return 0;
}
int32_t GetResponderStart(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(ReadResponder(rec).start, buf, len);
}
int32_t SetResponderStart(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const TResponder old = ReadResponder(rec);
  const std::string value = ReadBufferString(data, len);
  // The new start is joined with the end already stored. If there is no end yet, "10-" is stored,
  // and ReadResponder takes that apart again as start "10" with an empty end.
  WriteResponder(rec, old.text, value.empty() ? "" : value + "-" + old.end);
  return 0;
}
int32_t GetResponderEnd(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(ReadResponder(rec).end, buf, len);
}
int32_t SetResponderEnd(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const TResponder old = ReadResponder(rec);
  const std::string value = ReadBufferString(data, len);
  // Mirrors the start: with no start stored, "-20" is written, and the leading "-" is what makes
  // it read as an end. Start and end can therefore be set in either order.
  WriteResponder(rec, old.text, value.empty() ? "" : old.start + "-" + value);
  return 0;
}

// ---- Alias list: names and numbers

int32_t GetAliasNames(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // Names and numbers share one field, the one that identifier 3 reads and writes as a whole. The
  // pair is taken apart on each call, and this getter uses only the names.
  std::string names, numbers;
  SplitAliasesAndNumbers(S::kAliases.Get(rec), names, numbers);
  return GetText(names, buf, len);
}
// Only the names are replaced: the present numbers are split off first and joined with the new
// names. Writing the value straight to the field would lose the numbers.
int32_t SetAliasNames(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  std::string names, numbers;
  SplitAliasesAndNumbers(S::kAliases.Get(rec), names, numbers);
  SetAccountText(rec, S::kAliases, JoinAliasesAndNumbers(ReadBufferString(data, len), numbers));
  return 0;
}
int32_t GetAliasNumbers(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  std::string names, numbers;
  SplitAliasesAndNumbers(S::kAliases.Get(rec), names, numbers);
  return GetText(numbers, buf, len);
}
// The counterpart of SetAliasNames: the names are kept and the numbers replaced. A change of names
// or numbers also shows in identifier 3, and a new first name changes the address that
// AccountAddress builds.
int32_t SetAliasNumbers(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  std::string names, numbers;
  SplitAliasesAndNumbers(S::kAliases.Get(rec), names, numbers);
  SetAccountText(rec, S::kAliases, JoinAliasesAndNumbers(names, ReadBufferString(data, len)));
  return 0;
}

// ---- ";" lists of two items: the member file (774) and the paths (1032)

// The first item := value, the rest kept.
void SetFirstItem(TAccountRecordSpan rec, const platform::ShortStringField& field, const std::string& value) {
  // The tail is taken whole, so "a;b;c" becomes "v;b;c". The separator is written even if nothing
  // follows it: "a" becomes "v;".
  SetAccountText(rec, field, value + ";" + SplitAt(field.Get(rec), ';').tail);
}
// The second item := value; the first and any items after the second are
// kept (the member field's third item belongs to identifier 149).
void SetSecondItem(TAccountRecordSpan rec, const platform::ShortStringField& field, const std::string& value) {
  const std::string old = field.Get(rec);
  const size_t first = old.find(';');
  // A field with a single item gets its separator here, so "a" becomes "a;v" and the first item
  // keeps its place.
  if (first == std::string::npos) {
    SetAccountText(rec, field, old + ";" + value);
    return;
  }
  const size_t second = old.find(';', first + 1);
  // The rest is cut from the second separator on, with that ";" included, so later items keep
  // their position. For "a;b;c" the separators are at 1 and 3, the rest is ";c" and the result is
  // "a;v;c".
  const std::string rest = second == std::string::npos ? "" : old.substr(second);
  SetAccountText(rec, field, old.substr(0, first) + ";" + value + rest);
}

int32_t GetMemberFile(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(Item(L::kMemberFile.Get(rec), 0, ';'), buf, len);
}
int32_t SetMemberFile(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // Identifiers 149, 150 and 156 work on the same field. For a list with database members the
  // first item holds a, b, c and T, so this write replaces all four of them at once.
  SetFirstItem(rec, L::kMemberFile, ReadBufferString(data, len));
  return 0;
}
int32_t GetMemberItem2(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(Item(L::kMemberFile.Get(rec), 1, ';'), buf, len);
}
int32_t SetMemberItem2(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  // The second item is the part that TDbMembers calls middle. Going through SetSecondItem keeps
  // the fields d to f, which sit in the third item.
  SetSecondItem(rec, L::kMemberFile, ReadBufferString(data, len));
  return 0;
}
int32_t GetPath1(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(Item(L::kPaths.Get(rec), 0, ';'), buf, len);
}
int32_t SetPath1(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  SetFirstItem(rec, L::kPaths, ReadBufferString(data, len));
  return 0;
}
int32_t GetPath2(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(Item(L::kPaths.Get(rec), 1, ';'), buf, len);
}
int32_t SetPath2(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  SetSecondItem(rec, L::kPaths, ReadBufferString(data, len));
  return 0;
}

// ---- Database members (offset 774): "a,b,c,T;M;d,e,f"

struct TDbMembers {
  // Entries 0 to 2 come from the first ";" item of the field and entries 3 to 5 from the third, so
  // the index alone does not show the stored order.
  std::string fields[6];  // a to f
  std::string options;    // T, with "|" where the value has ";"
  std::string middle;     // M
};
// Takes the field apart so that a setter can change one part and hand the rest to WriteDbMembers
// unchanged. Missing items come out empty, so a short or empty field is accepted.
TDbMembers ReadDbMembers(TAccountRecordView rec) {
  const std::string value = L::kMemberFile.Get(rec);
  const std::string first = Item(value, 0, ';');
  const std::string third = Item(value, 2, ';');
  TDbMembers m;
  // One pass fills both halves: i runs over a, b, c in the first item and over d, e, f in the
  // third.
  for (size_t i = 0; i < 3; ++i) {
    m.fields[i] = Item(first, i, ',');
    m.fields[3 + i] = Item(third, i, ',');
  }
  // Everything after the third comma is T, so the options may contain commas. Reading them with
  // Item would stop at the first one.
  m.options = RestAfter(first, 2, ',');
  m.middle = Item(value, 1, ';');
  return m;
}
void WriteDbMembers(TAccountRecordSpan rec, const TDbMembers& m) {
  // All separators are written even around empty parts, so that each part can be found by position
  // again. With everything empty the field becomes ",,,;;,,".
  const std::string first = m.fields[0] + "," + m.fields[1] + "," + m.fields[2] + "," + m.options;
  const std::string third = m.fields[3] + "," + m.fields[4] + "," + m.fields[5];
  SetAccountText(rec, L::kMemberFile, first + ";" + m.middle + ";" + third);
}

int32_t GetDbMemberFields(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  const TDbMembers m = ReadDbMembers(rec);
  std::string text = m.fields[0];
  // Outwards the six fields form one plain ";" list, "a;b;c;d;e;f", which hides that T and M lie
  // between c and d in the record.
  for (size_t i = 1; i < 6; ++i) text += ";" + m.fields[i];
  return GetText(text, buf, len);
}
int32_t SetDbMemberFields(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  TDbMembers m = ReadDbMembers(rec);
  const std::string value = ReadBufferString(data, len);
  // All six are replaced, whatever the value holds: writing "x;y" sets a and b and empties c to f.
  // The options and the middle part are taken over from the old field.
  for (size_t i = 0; i < 6; ++i) m.fields[i] = Item(value, i, ';');
  WriteDbMembers(rec, m);
  return 0;
}
int32_t GetDbMemberOptions(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return GetText(Replace(ReadDbMembers(rec).options, '|', ';'), buf, len);
}
int32_t SetDbMemberOptions(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  TDbMembers m = ReadDbMembers(rec);
  // A ";" in the options would end the first item of the field and shift the items after it, so
  // "p;q" is stored as "p|q". The getter turns every "|" back into ";", so a "|" in the written
  // value also reads back as ";".
  m.options = Replace(ReadBufferString(data, len), ';', '|');
  WriteDbMembers(rec, m);
  return 0;
}

// ---- List moderation, headers and the character

int32_t GetModerated(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // Two switches are folded into one number, and holding is tested first: the answer is 2 whenever
  // kHoldMessages is set, whatever kModerated says.
  const uint32_t value = L::kHoldMessages.Get(rec) ? 2 : L::kModerated.Get(rec) ? 1 : 0;
  return WriteBufferInteger(value, buf, len);
}
int32_t SetModerated(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const uint32_t value = ReadBufferInteger(data, len);
  // Writing 0 clears both switches, 1 sets kModerated and 2 sets both. Another value, such as 3,
  // counts as plain moderation and reads back as 1.
  L::kModerated.Set(rec, value != 0);
  L::kHoldMessages.Set(rec, value == 2);
  return 0;
}

// Offset 2324: two parts split at the byte 255 when the field holds one,
// else at "|". A write keeps the field's separator.
char HeaderSeparator(const std::string& text) { return text.find('\xFF') != std::string::npos ? '\xFF' : '|'; }

int32_t GetSubjectPrefix(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  const std::string text = L::kSubjectAndHeaders.Get(rec);
  return GetText(SplitAt(text, HeaderSeparator(text)).head, buf, len);
}
int32_t SetSubjectPrefix(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const std::string text = L::kSubjectAndHeaders.Get(rec);
  // The separator is chosen from the stored field and not from the new value, so it has to be
  // determined before the parts are joined. Writing "[new]" over "[old]|X-A: 1" gives "[new]|X-A:
  // 1".
  const char sep = HeaderSeparator(text);
  SetAccountText(rec, L::kSubjectAndHeaders, ReadBufferString(data, len) + sep + SplitAt(text, sep).tail);
  return 0;
}
int32_t GetHeaderLines(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  const std::string text = L::kSubjectAndHeaders.Get(rec);
  return GetText(SplitAt(text, HeaderSeparator(text)).tail, buf, len);
}
int32_t SetHeaderLines(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const std::string text = L::kSubjectAndHeaders.Get(rec);
  const char sep = HeaderSeparator(text);
  // The header lines form the tail of the first split, so a "|" inside them does no harm: only the
  // first separator in the field counts when it is read again.
  SetAccountText(rec, L::kSubjectAndHeaders, SplitAt(text, sep).head + sep + ReadBufferString(data, len));
  return 0;
}

// Byte 0 is "no character" and reads as an empty text; an empty value
// stores it.
int32_t GetCharacter(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  const uint8_t c = L::kCharacter.Get(rec);
  return GetText(c ? std::string(1, char(c)) : std::string(), buf, len);
}
int32_t SetCharacter(TAccountRecordSpan rec, const char*, const void* data, int32_t len) {
  const std::string value = ReadBufferString(data, len);
  // Only the first byte of the value is stored, so "AB" stores 65. The empty case is tested first
  // to give the byte 0.
  L::kCharacter.Set(rec, value.empty() ? 0 : uint8_t(value[0]));
  return 0;
}

// ---- Values computed from the settings

constexpr platform::BoolField kSettingsAntispamOn{196};
// These offsets point into ServerSettings(), not into the account record. The two byte fields are
// tested with & 1, so their other bits have no influence on the results here.
constexpr platform::ByteField kSettingsChallengePerUser{157};  // bit 0
constexpr platform::ByteField kSettingsAntispamPerUser{166};   // bit 0
constexpr platform::BoolField kSettingsDomainQuotaOn{6994};

// The answer narrows in steps: the antispam switch of the server, then the challenge switch, then
// the question for this account. Without a domain, or with bit 0 of the per-user setting clear,
// the server-wide answer stands.
int32_t GetChallengeActive(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  bool on = ServerSettings().Get(kSettingsAntispamOn) && NeighbourHooks().IsSpamChallengeOn();
  if (on && HasExtra(extra) && (ServerSettings().Get(kSettingsChallengePerUser) & 1))
    on = NeighbourHooks().IsChallengeEnabledForUser(AccountAddress(rec, extra), rec.data());
  return WriteBufferBoolean(on ? 1 : 0, buf, len);
}
// Works like GetChallengeActive without the extra server-wide hook. The account is asked about
// only while the server switch is on, so an account cannot turn on what the server has switched
// off.
int32_t GetAntispamActive(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  bool on = ServerSettings().Get(kSettingsAntispamOn);
  if (on && HasExtra(extra) && (ServerSettings().Get(kSettingsAntispamPerUser) & 1))
    on = NeighbourHooks().IsAntispamEnabledForUser(AccountAddress(rec, extra), rec.data());
  return WriteBufferBoolean(on ? 1 : 0, buf, len);
}
int32_t GetSpamPurgeAllowed(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  // The values 0 and 2 of the field answer true, and every other value answers false.
  const uint8_t purge = U::kSpamPurge.Get(rec);
  return WriteBufferBoolean(purge == 0 || purge == 2 ? 1 : 0, buf, len);
}
int32_t GetPasswordExpired(TAccountRecordView rec, const char*, void* buf, int32_t* len) {
  return WriteBufferBoolean(CheckPasswordExpiry(rec, true) ? 1 : 0, buf, len);
}

// Access of the account to a service kind through the access policy of
// groups. The policy is asked only with a domain and bit 0 of the kind's
// mode setting; a service that is switched off answers false first.
enum class TSwitchRule : uint8_t { On, Off, NotOne, Always };
// A row connects an identifier with its service kind and with two bytes of the server settings.
// The rule says how the switch byte is to be read, because its meaning differs from service to
// service.
struct TServiceAccess {
  int32_t id;
  int32_t kind;
  size_t modeOffset;    // settings byte whose bit 0 turns the policy on
  size_t switchOffset;  // settings byte of the service switch
  TSwitchRule rule;
};
// In row 545 the rule is Off, so that service counts as switched on while settings byte 206 is 0.
// Row 547 has no switch at all: its offset 0 is a filler, and the rule Always keeps it from being
// read.
constexpr TServiceAccess kServiceAccess[] = {
    {261, 8, 25661, 24757, TSwitchRule::On},
    {544, 11, 239, 1464, TSwitchRule::On},
    {545, 3, 20416, 206, TSwitchRule::Off},
    {546, 5, 20417, 162, TSwitchRule::NotOne},
    {547, 10, 29651, 0, TSwitchRule::Always},
};

bool ServiceSwitchedOn(const TServiceAccess& a) {
  // The setting is read only when the rule uses it. For Always the offset in the row means
  // nothing, so 0 takes the place of the value.
  const uint8_t value = a.rule == TSwitchRule::Always ? 0 : ServerSettings().Get(platform::ByteField{a.switchOffset});
  switch (a.rule) {
    case TSwitchRule::On: return value != 0;
    case TSwitchRule::Off: return value == 0;
    case TSwitchRule::NotOne: return value != 1;
    case TSwitchRule::Always: return true;
  }
  return true;
}

// The getter type used by the table does not receive the identifier, so each service needs a
// function of its own. The template makes one per identifier, and the number in the table row has
// to match the template argument.
template <int32_t Id>
int32_t GetServiceAccess(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  // The row is looked up by identifier on each call. If kServiceAccess has no row for it, the
  // pointer stays null and the answer is false.
  const TServiceAccess* a = nullptr;
  for (const TServiceAccess& row : kServiceAccess)
    if (row.id == Id) a = &row;
  bool allowed = false;
  if (a && ServiceSwitchedOn(*a)) {
    // A service that is switched on is open unless the policy says otherwise. Without a domain, or
    // with bit 0 of the mode byte clear, this value is the final answer.
    allowed = true;
    if (HasExtra(extra) && (ServerSettings().Get(platform::ByteField{a->modeOffset}) & 1)) {
      // The policy check takes a TUserSettings object while the getter has only a view of bytes,
      // so the record is copied into one first.
      TUserSettings account;
      std::copy(rec.begin(), rec.end(), account.bytes.begin());
      allowed = CheckServiceAccessPolicy(account, Extra(extra), a->kind);
    }
  }
  return WriteBufferBoolean(allowed ? 1 : 0, buf, len);
}

// ---- The domain and the mailbox folder

int32_t GetEffectiveQuota(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  // The account's own quota comes first, then the domain's. The value stays 0 when neither
  // applies, which covers the domain quota setting being off and the domain not being found.
  uint32_t quota = 0;
  // A null domain argument also leads here, so the account's figure is given even if its quota
  // switch is off. An empty string does not: it goes on to the domain branch.
  if (U::kQuotaOn.Get(rec) || !extra) {
    quota = uint32_t(U::kQuota.Get(rec));
  } else if (ServerSettings().Get(kSettingsDomainQuotaOn)) {
    TDomainSettings domain;
    if (LoadDomainByIndex(domain.bytes, IndexOfDomain(Extra(extra), false)))
      quota = uint32_t(TDomainSettings::kUserQuota.Get(domain.bytes));
  }
  return WriteBufferInteger(quota, buf, len);
}

int32_t GetMailboxSize(TAccountRecordView rec, const char* extra, void* buf, int32_t* len) {
  // The scan writes the folder's size.dat: only a folder that belongs to
  // the account is scanned.
  const std::string folder = GetSafeAccountFolder(rec, AccountAddress(rec, extra));
  // Both results start at 0, so an account without a usable folder answers a size of 0 and not an
  // error.
  int64_t size = 0, count = 0;
  if (!folder.empty()) ScanFolderSize(folder, size, count, false, true, true, false);
  // Whole kilobytes, rounded down: 1535 bytes give 1. The answer is a 32-bit integer, so sizes of
  // 2 TiB and more are held at 2147483647 instead of wrapping round.
  const int64_t kb = std::clamp<int64_t>(size / 1024, 0, INT32_MAX);
  return WriteBufferInteger(uint32_t(kb), buf, len);
}

// ---------------------------------------------------------------------------
// The table

constexpr uint8_t kUser = AccountTypeBit(kAccountUser);
constexpr uint8_t kList = AccountTypeBit(kAccountList);
constexpr uint8_t kExec = AccountTypeBit(kAccountExecutable);
constexpr uint8_t kNotif = AccountTypeBit(kAccountNotification);
constexpr uint8_t kRoute = AccountTypeBit(kAccountRoute);
constexpr uint8_t kCatalog = AccountTypeBit(kAccountCatalog);
constexpr uint8_t kListServer = AccountTypeBit(kAccountListServer);
constexpr uint8_t kGroup = AccountTypeBit(kAccountGroup);
constexpr uint8_t kAll = 0xFF;
// The operators work on int, so ~kUser has bits far above the low eight. The cast brings the mask
// back to one byte.
constexpr uint8_t kNotUser = uint8_t(kAll & ~kUser);
constexpr uint8_t kLists = kList | kListServer | kGroup;
constexpr uint8_t kServers = kList | kListServer;  // a list server is a list with byte 1030 set

// The row builders take offset and size from the field constant itself, so the table cannot
// disagree with the layout in AccountRecord.h. For texts the width is the capacity in characters;
// PlainRowsFit adds one byte to it when it checks the space.
constexpr TUserSettingId Text(int32_t id, const char* name, uint8_t types, platform::ShortStringField f) {
  return {id, name, V::String, types, K::Text, uint16_t(f.offset), uint16_t(f.capacity), 0, false, nullptr, nullptr};
}
constexpr TUserSettingId Byte(int32_t id, const char* name, uint8_t types, platform::ByteField f) {
  return {id, name, V::Integer, types, K::Byte, uint16_t(f.offset), 1, 0, false, nullptr, nullptr};
}
constexpr TUserSettingId Word(int32_t id, const char* name, uint8_t types, platform::UInt16Field f) {
  return {id, name, V::Integer, types, K::Word, uint16_t(f.offset), 2, 0, false, nullptr, nullptr};
}
constexpr TUserSettingId Int32(int32_t id, const char* name, uint8_t types, platform::Int32Field f) {
  return {id, name, V::Integer, types, K::Int32, uint16_t(f.offset), 4, 0, false, nullptr, nullptr};
}
// Switches are announced as integers, like bytes and words. What sets them apart is the kind,
// which makes GetPlain and SetPlain use the boolean buffer routines.
constexpr TUserSettingId Bool(int32_t id, const char* name, uint8_t types, platform::BoolField f) {
  return {id, name, V::Integer, types, K::Bool, uint16_t(f.offset), 1, 0, false, nullptr, nullptr};
}
// The field names a bit by number, but the row stores a mask: bit 3 becomes 0x08. With inverted
// set, the caller sees the opposite of the stored bit.
constexpr TUserSettingId Bit(int32_t id, const char* name, uint8_t types, platform::FlagField f, bool inverted) {
  return {id, name, V::Integer, types, K::Bit, uint16_t(f.offset), 1, uint8_t(1u << f.bit), inverted, nullptr,
          nullptr};
}
// Takes the mask directly, for a number packed into part of a byte. The bits of the mask have to
// be adjacent, because the value is moved by a single shift.
constexpr TUserSettingId Bits(int32_t id, const char* name, uint8_t types, platform::ByteField f, uint8_t mask) {
  return {id, name, V::Integer, types, K::Bits, uint16_t(f.offset), 1, mask, false, nullptr, nullptr};
}
// Offset, width and mask are 0 here because the functions know their own fields. A null setter
// makes the identifier read-only.
constexpr TUserSettingId Special(int32_t id, const char* name, V value, uint8_t types, TUserSettingGetter get,
                                 TUserSettingSetter set) {
  return {id, name, value, types, K::Special, 0, 0, 0, false, get, set};
}

// Used where the record stores a refusal and the identifier expresses a permission: a set
// kDenyPopImap bit makes "AllowPopImap" read 0.
constexpr bool kInv = true;
constexpr bool kPlain = false;
using E = TUserSettings::Executable;
using N = TUserSettings::Notification;
using R = TUserSettings::Route;
using C = TUserSettings::Catalog;

// Rows must stay in ascending order of their identifier, because FindUserSettingId searches by
// halves. The names are not unique ("ForwardTo", "Antispam" and others occur more than once), so
// only the number identifies a row.
constexpr TUserSettingId kIds[] = {
    // Common part.
    Byte(0, "Type", kAll, S::kType),
    Word(1, "RulesNumber", kAll, S::kRulesNumber),
    Special(2, "Name", V::String, kAll, GetName, SetName),
    Text(3, "Aliases", kAll, S::kAliases),
    Bit(4, "Antivirus", kAll, S::kFlagAntivirus, kPlain),
    Special(5, "Comment", V::String, kAll, GetComment, SetComment),
    Special(6, "Record", V::String, kAll, GetRecordText, SetRecordText),
    Special(8, "FilterRules", V::String, kAll, GetRules, SetRules),
    Bit(9, "AllowKind8", kUser, S::kFlagExcludedKind8, kInv),
    Bit(10, "AllowKind10", kUser, S::kFlagExcludedKind10, kInv),
    // User accounts.
    Text(16, "Mailbox", kUser, U::kMailbox),
    Byte(17, "State", kUser, U::kState),
    Bool(18, "ExpiryEnabled", kUser, U::kExpires),
    Special(19, "Expires", V::Integer, kUser, GetExpiryDay, SetExpiryDay),
    Bool(22, "Switch658", kUser, U::kSwitch658),
    Word(23, "Number660", kUser, U::kNumber660),
    Byte(24, "AuthMode", kUser, U::kAuthMode),
    Byte(25, "MailboxType", kUser, U::kMailboxType),
    Text(26, "SharedMailbox", kUser, U::kSharedMailbox),
    Int32(27, "MaxMessageSize", kUser, U::kMaxMessageSize),
    Special(28, "FullMailboxPath", V::String, kUser, GetFullMailboxPath, nullptr),
    Bool(30, "StoreWithEnvelope", kUser, U::kStoreWithEnvelope),
    Bool(31, "Switch770", kUser, U::kSwitch770),
    Bool(32, "NoMailboxStore", kUser, U::kNoMailboxStore),
    Special(33, "Password", V::String, kUser, GetPassword, SetPassword),
    Text(34, "ExternalAuth", kUser, U::kExternalAuth),
    Bool(36, "DomainAdmin", kUser, U::kDomainAdmin),
    Text(37, "MailboxPath", kUser, U::kMailboxPath),
    Bool(38, "ServerAdmin", kUser, U::kServerAdmin),
    Bool(39, "QuotaOn", kUser, U::kQuotaOn),
    Int32(40, "Quota", kUser, U::kQuota),
    Bits(42, "ResponderMode", kUser, U::kResponder, 0x03),
    Bit(43, "Flag1294", kUser, U::kFlag1294, kPlain),
    Bool(44, "Redirect", kUser, U::kRedirect),
    Text(45, "ForwardTo", kUser, U::kForwardTo),
    Special(46, "ResponderText", V::String, kUser, GetResponderText, SetResponderText),
    Text(47, "CopyTo", kUser, U::kCopyTo),
    Text(48, "SentCopyTo", kUser, U::kSentCopyTo),
    Text(49, "Text2064", kUser, U::kText2064),
    Bool(50, "Switch2320", kUser, U::kSwitch2320),
    Int32(51, "Number2324", kUser, U::kNumber2324),
    Bool(52, "Switch2328", kUser, U::kSwitch2328),
    Int32(53, "Number2332", kUser, U::kNumber2332),
    Text(54, "Text2336", kUser, U::kText2336),
    Text(55, "RedirectAddress", kUser, U::kRedirectAddress),
    Word(57, "SendLimit2", kUser, U::kSendLimit2),
    Special(58, "SendLimit", V::Integer, kUser, GetSendLimit, SetSendLimit),
    Bool(59, "HideFromAllUsers", kUser, U::kHideFromAllUsers),
    Bool(60, "EnvelopeToHeader", kUser, U::kEnvelopeToHeader),
    Text(61, "Text1680", kUser, U::kText1680),
    Bool(62, "ResponderOwnAliases", kUser, U::kResponderOwnAliases),
    Bool(63, "TrainsSpamIndex", kUser, U::kTrainsSpamIndex),
    Byte(64, "SpamPurge", kUser, U::kSpamPurge),
    Word(65, "InactivityDays", kUser, U::kInactivityDays),
    Bits(66, "ResponderCount", kUser, U::kResponder, 0xFC),
    Byte(67, "Number767", kUser, U::kNumber767),
    Special(68, "ResponderStart", V::String, kUser, GetResponderStart, SetResponderStart),
    Bit(69, "AllowKind0", kUser, U::kDenyKind0, kInv),
    Bit(70, "AllowPopImap", kUser, U::kDenyPopImap, kInv),
    Bit(71, "AllowKind4", kUser, U::kDenyKind4, kInv),
    Bit(72, "Antispam", kUser, U::kAntispamOff, kInv),
    Bit(73, "Challenge", kUser, U::kChallengeOff, kInv),
    Bit(74, "AllowKind3", kUser, U::kExcludedKind3, kInv),
    Bit(75, "AllowGroupware", kUser, U::kExcludedGroupware, kInv),
    Special(76, "ResponderEnd", V::String, kUser, GetResponderEnd, SetResponderEnd),
    Text(77, "NotifyAddresses", kUser, U::kNotifyAddresses),
    Bit(78, "Antispam", kNotUser, S::kFlagAntispamOff, kInv),
    Special(79, "AliasNames", V::String, kAll, GetAliasNames, SetAliasNames),
    // Executable accounts.
    Text(80, "Program", kExec, E::kProgram),
    Text(81, "Arguments", kExec, E::kArguments),
    Text(82, "ForwardTo", kExec, E::kForwardTo),
    Byte(83, "RunKind", kExec, E::kRunKind),
    Text(84, "SubjectTrigger", kExec, E::kSubjectTrigger),
    Special(85, "AliasNumbers", V::String, kAll, GetAliasNumbers, SetAliasNumbers),
    Bit(86, "Challenge", kNotUser, S::kFlagChallengeOff, kInv),
    // Mailing lists, list servers and groups.
    Text(112, "Moderator", kLists, L::kModerator),
    Bool(113, "CopyToModerator", kLists, L::kCopyToModerator),
    Byte(114, "Digest", kLists, L::kDigest),
    Special(115, "MemberFile", V::String, kLists, GetMemberFile, SetMemberFile),
    Bool(116, "ListServer", kServers, L::kListServer),
    Bool(117, "SenderReceivesOwn", kLists, L::kSenderReceivesOwn),
    Special(118, "FilePath1", V::String, kLists, GetPath1, SetPath1),
    Byte(119, "MemberSource", kLists, L::kMemberSource),
    Text(120, "HeaderFile", kLists, L::kHeaderFile),
    Text(121, "FooterFile", kLists, L::kFooterFile),
    Special(122, "Moderated", V::Integer, kLists, GetModerated, SetModerated),
    Text(123, "ModerationPassword", kLists, L::kModerationPassword),
    Bool(124, "Switch1930", kLists, L::kSwitch1930),
    Bool(125, "LimitSize", kLists, L::kLimitSize),
    Int32(126, "MaxSize", kLists, L::kMaxSize),
    Byte(127, "FixedSenderMode", kLists, L::kFixedSenderMode),
    Text(128, "FixedSender", kLists, L::kFixedSender),
    Text(129, "HelpFiles", kServers, L::kHelpFiles),
    Bool(130, "MembersOnly", kLists, L::kMembersOnly),
    Byte(131, "OriginalSenderHeader", kLists, L::kOriginalSenderHeader),
    Byte(132, "SwapSenderHeaders", kLists, L::kSwapSenderHeaders),
    Special(133, "SubjectPrefix", V::String, kLists, GetSubjectPrefix, SetSubjectPrefix),
    Bool(134, "FreeSubscribe", kServers, L::kFreeSubscribe),
    Bool(135, "FreeUnsubscribe", kServers, L::kFreeUnsubscribe),
    Bool(136, "FreeLists", kLists, L::kFreeLists),
    Bool(137, "FreeWhich", kServers, L::kFreeWhich),
    Bool(138, "FreeRecipients", kServers, L::kFreeRecipients),
    Bool(139, "CommandInSubject", kLists, L::kCommandInSubject),
    Byte(140, "EnvelopeSender", kLists, L::kEnvelopeSender),
    Bool(141, "PersonalCopies", kLists, L::kPersonalCopies),
    Bit(143, "Option2461A", kLists, L::kOption2461A, kPlain),
    Bool(144, "RemoveDeadMembers", kLists, L::kRemoveDeadMembers),
    Int32(145, "MembersPerMinute", kLists, L::kMembersPerMinute),
    Bit(146, "MemberVariables", kLists, L::kMemberVariables, kPlain),
    Bit(147, "AllowWhitelist", kServers, L::kRefuseWhitelist, kInv),
    Bit(148, "AllowBlacklist", kServers, L::kRefuseBlacklist, kInv),
    Special(149, "DbMemberFields", V::String, kLists, GetDbMemberFields, SetDbMemberFields),
    Special(150, "MemberItem2", V::String, kLists, GetMemberItem2, SetMemberItem2),
    Special(151, "FilePath2", V::String, kLists, GetPath2, SetPath2),
    Special(152, "HeaderLines", V::String, kLists, GetHeaderLines, SetHeaderLines),
    Bit(153, "Option2461B", kLists, L::kOption2461B, kPlain),
    Bit(154, "AllowVacation", kServers, L::kRefuseVacation, kInv),
    Byte(155, "DefaultMemberFlags", kLists, L::kDefaultMemberFlags),
    Special(156, "DbMemberOptions", V::String, kLists, GetDbMemberOptions, SetDbMemberOptions),
    Bit(157, "GroupwareMirror", kGroup, L::kGroupwareMirror, kPlain),
    Special(158, "Char2470", V::String, kLists, GetCharacter, SetCharacter),
    Int32(159, "MaxMembers", kLists, L::kMaxMembers),
    // Notification accounts.
    Text(160, "Target", kNotif, N::kTarget),
    Bool(161, "ShortForm", kNotif, N::kShortForm),
    Int32(162, "BodyChars", kNotif, N::kBodyChars),
    Bool(163, "IncludeTo", kNotif, N::kIncludeTo),
    Bool(164, "IncludeFrom", kNotif, N::kIncludeFrom),
    Bool(165, "IncludeSubject", kNotif, N::kIncludeSubject),
    Bool(166, "IncludeBody", kNotif, N::kIncludeBody),
    Bool(167, "IncludeDate", kNotif, N::kIncludeDate),
    Bool(168, "NotifyWhenTrue", kNotif, N::kNotifyWhenTrue),
    Text(169, "ForwardTo", kNotif, N::kForwardTo),
    Byte(171, "SenderMode", kNotif, N::kSenderMode),
    Byte(172, "MaxParts", kNotif, N::kMaxParts),
    Text(173, "FilterFile", kNotif, N::kFilterFile),
    Bool(174, "InstantMessage", kNotif, N::kInstantMessage),
    Text(175, "Subject", kNotif, N::kSubject),
    Text(176, "BodyPrefix", kNotif, N::kBodyPrefix),
    Text(177, "ContentFile", kNotif, N::kContentFile),
    Text(178, "From", kNotif, N::kFrom),
    Byte(179, "ConditionMode", kNotif, N::kConditionMode),
    // Static routes.
    Byte(192, "Mode", kRoute, R::kMode),
    Text(193, "Target", kRoute, R::kTarget),
    Text(194, "FilterFile", kRoute, R::kFilterFile),
    Byte(195, "ConditionMode", kRoute, R::kConditionMode),
    Text(196, "ExternalFilter", kRoute, R::kExternalFilter),
    Bool(197, "KeepRecipients", kRoute, R::kKeepRecipients),
    Text(198, "CopyTo", kRoute, R::kCopyTo),
    Byte(199, "ExternalFilterKind", kRoute, R::kExternalFilterKind),
    // Catalogs.
    Text(208, "Password", kCatalog, C::kPassword),
    Bool(209, "CommandInSubject", kCatalog, C::kCommandInSubject),
    Bool(210, "AllowGet", kCatalog, C::kAllowGet),
    Bool(211, "AllowDir", kCatalog, C::kAllowDir),
    Byte(212, "SenderMode", kCatalog, C::kSenderMode),
    Text(213, "DefinitionFile", kCatalog, C::kDefinitionFile),
    Bool(214, "AllowSendTo", kCatalog, C::kAllowSendTo),
    // Files, the settings, the domain and the mailbox folder.
    Special(224, "ResponderFile", V::String, kUser, GetResponderFile, SetResponderFile),
    Special(225, "ChallengeActive", V::Integer, kAll, GetChallengeActive, nullptr),
    Special(226, "AntispamActive", V::Integer, kAll, GetAntispamActive, nullptr),
    Special(227, "SpamPurgeAllowed", V::Integer, kUser, GetSpamPurgeAllowed, nullptr),
    Bit(256, "SyncContacts", kGroup, L::kSyncContacts, kPlain),
    Bit(257, "StoreInMailbox", kGroup, L::kStoreInMailbox, kPlain),
    Special(258, "PasswordExpired", V::Integer, kUser, GetPasswordExpired, nullptr),
    Special(259, "EffectiveQuota", V::Integer, kUser, GetEffectiveQuota, nullptr),
    Special(260, "MailboxSize", V::Integer, kUser | kGroup, GetMailboxSize, nullptr),
    Special(261, "Kind8Access", V::Integer, kUser, GetServiceAccess<261>, nullptr),
    Special(544, "AntivirusAccess", V::Integer, kUser, GetServiceAccess<544>, nullptr),
    Special(545, "Kind3Access", V::Integer, kUser, GetServiceAccess<545>, nullptr),
    Special(546, "GroupwareAccess", V::Integer, kUser, GetServiceAccess<546>, nullptr),
    Special(547, "Kind10Access", V::Integer, kUser, GetServiceAccess<547>, nullptr),
};

// Comparing with >= rejects equal neighbours as well, so this also proves that no identifier
// occurs twice.
constexpr bool IdsAscending() {
  for (size_t i = 1; i < std::size(kIds); ++i)
    if (kIds[i - 1].id >= kIds[i].id) return false;
  return true;
}
constexpr size_t CountWritable() {
  size_t n = 0;
  for (const TUserSettingId& d : kIds) n += d.Writable() ? 1 : 0;
  return n;
}
// Checks the rows that GetPlain and SetPlain will trust without further tests. A new plain row
// with a wrong offset or mask stops the build instead of reading outside the record.
constexpr bool PlainRowsFit() {
  for (const TUserSettingId& d : kIds) {
    if (d.kind == K::Special) continue;
    if (d.get || d.set) return false;
    // Offset 0 belongs to the account type alone, so another plain row with offset 0 points to a
    // field that was left unset.
    if (d.offset < 1 && d.id != 0) return false;
    // A text takes its width plus one length byte: 255 characters at offset 2000 end at 2256. The
    // other kinds take exactly their width.
    if (size_t(d.offset) + (d.kind == K::Text ? d.width + 1u : d.width) > kUserSettingsSize) return false;
    // A mask must be present for Bit and Bits and absent elsewhere. GetPlain and SetPlain derive
    // the shift from the lowest set bit, and a mask of 0 has none.
    if ((d.kind == K::Bit || d.kind == K::Bits) != (d.mask != 0)) return false;
  }
  return true;
}
// Both numbers change with the table: a new row raises the first, and the second too if it has a
// setter. The 12 rows between them are those built with a null setter.
static_assert(std::size(kIds) == 170 && CountWritable() == 158);
static_assert(IdsAscending() && PlainRowsFit());

// ---- Plain identifiers

int32_t GetPlain(const TUserSettingId& d, TAccountRecordView rec, void* buf, int32_t* len) {
  switch (d.kind) {
    case K::Text:
      return GetText(platform::ShortStringField{d.offset, d.width}.Get(rec), buf, len);
    case K::Byte:
      return WriteBufferInteger(platform::ByteField{d.offset}.Get(rec), buf, len);
    case K::Word:
      return WriteBufferInteger(platform::UInt16Field{d.offset}.Get(rec), buf, len);
    case K::Int32:
      // The row was built from a signed field but is read as unsigned, so the four bytes pass
      // through unchanged: a stored -1 leaves as 4294967295, which has the same bits.
      return WriteBufferInteger(platform::UInt32Field{d.offset}.Get(rec), buf, len);
    case K::Bool:
      return WriteBufferBoolean(platform::ByteField{d.offset}.Get(rec), buf, len);
    case K::Bit: {
      const bool set = (platform::ByteField{d.offset}.Get(rec) & d.mask) != 0;
      // Comparing with != inverts the bit when the row asks for it: a set bit gives 1 in a plain
      // row and 0 in an inverted one.
      return WriteBufferBoolean(set != d.inverted ? 1 : 0, buf, len);
    }
    case K::Bits: {
      // The count of zero bits below the mask is the shift. Mask 0xFC gives 2, so the byte 0x16 is
      // reduced to 0x14 and reads as 5; identifier 42 reads 2 from the low two bits of the same
      // byte.
      const unsigned shift = unsigned(std::countr_zero(d.mask));
      return WriteBufferInteger((platform::ByteField{d.offset}.Get(rec) & d.mask) >> shift, buf, len);
    }
    case K::Special:
      // GetUserSettingOnRecord calls the row's own function for these, so no special row arrives
      // here through it. The case keeps the switch complete and ends in kApiFailed.
      break;
  }
  return kApiFailed;
}

int32_t SetPlain(const TUserSettingId& d, TAccountRecordSpan rec, const void* data, int32_t len) {
  switch (d.kind) {
    case K::Text:
      SetAccountText(rec, platform::ShortStringField{d.offset, d.width}, ReadBufferString(data, len));
      return 0;
    case K::Byte:
      // Only the low byte of the number is kept, so 300 is stored as 44. Words are cut in the same
      // way to 16 bits.
      platform::ByteField{d.offset}.Set(rec, uint8_t(ReadBufferInteger(data, len)));
      return 0;
    case K::Word:
      platform::UInt16Field{d.offset}.Set(rec, uint16_t(ReadBufferInteger(data, len)));
      return 0;
    case K::Int32:
      platform::UInt32Field{d.offset}.Set(rec, ReadBufferInteger(data, len));
      return 0;
    case K::Bool:
      platform::ByteField{d.offset}.Set(rec, ReadBufferBoolean(data, len));
      return 0;
    case K::Bit: {
      // Here "on" is the state of the stored bit, not the value given: writing true to an inverted
      // row clears the bit.
      const bool on = (ReadBufferBoolean(data, len) != 0) != d.inverted;
      const uint8_t old = platform::ByteField{d.offset}.Get(rec);
      // The rest of the byte is carried over, because other identifiers may keep their bits in it.
      platform::ByteField{d.offset}.Set(rec, on ? uint8_t(old | d.mask) : uint8_t(old & ~d.mask));
      return 0;
    }
    case K::Bits: {
      const unsigned shift = unsigned(std::countr_zero(d.mask));
      const uint8_t old = platform::ByteField{d.offset}.Get(rec);
      // Shifting before masking drops what does not fit, so a large number cannot spill into the
      // neighbouring bits. With mask 0xFC, writing 7 to the byte 0x16 gives 0x1C for the new bits,
      // and with the kept 0x02 the byte becomes 0x1E; writing 64 gives 0.
      const uint8_t bits = uint8_t((ReadBufferInteger(data, len) << shift) & d.mask);
      platform::ByteField{d.offset}.Set(rec, uint8_t((old & ~d.mask) | bits));
      return 0;
    }
    case K::Special:
      break;
  }
  return kApiFailed;
}

}  // namespace

// The span refers to the constant table itself, so it stays valid for as long as the library is
// loaded and nothing has to be freed.
std::span<const TUserSettingId> UserSettingIds() { return kIds; }

// The search returns the first row whose identifier is not below the one asked for, so equality
// still has to be tested. Identifier 7 has no row: the search stops at 8 and the result is null.
const TUserSettingId* FindUserSettingId(int32_t id) {
  const auto it = std::lower_bound(std::begin(kIds), std::end(kIds), id,
                                   [](const TUserSettingId& d, int32_t value) { return d.id < value; });
  return it != std::end(kIds) && it->id == id ? &*it : nullptr;
}

int32_t GetUserSettingOnRecord(TAccountRecordView rec, int32_t id, void* buf, int32_t* len, const char* extra) {
  const TUserSettingId* d = FindUserSettingId(id);
  // An unknown identifier is reported before a missing length, so with both wrong the caller gets
  // kApiFailed and not kApiOutOfRange. The account types of the row are not consulted: matching
  // the identifier to the type of the record is up to the caller.
  if (!d) return kApiFailed;
  if (!len) return kApiOutOfRange;
  if (d->kind == K::Special) return d->get(rec, extra, buf, len);
  return GetPlain(*d, rec, buf, len);
}

int32_t SetUserSettingOnRecord(TAccountRecordSpan rec, int32_t id, const void* data, int32_t len,
                               const char* extra) {
  const TUserSettingId* d = FindUserSettingId(id);
  // Read-only identifiers give the same result as unknown ones, so a caller that needs to tell
  // them apart has to look the row up with FindUserSettingId.
  if (!d || !d->Writable()) return kApiFailed;
  // The length given with a null buffer is ignored, so the readers behind this point are not asked
  // to read from it.
  if (!data) len = 0;  // no buffer: an empty value
  // Plain rows are written straight into the caller's record. Each of them changes one field in
  // one step, so they do without the copy used below.
  if (d->kind != K::Special) return SetPlain(*d, rec, data, len);
  // A setter works on a copy, so that a write that fails half-way (an
  // exception, a refused file) leaves the caller's record as it was.
  TUserSettings work;
  std::copy(rec.begin(), rec.end(), work.bytes.begin());
  const int32_t result = d->set(work.bytes, extra, data, len);
  // Any result other than 0 leaves the caller's record alone. The copy protects only the record: a
  // file that a setter has already saved is not taken back.
  if (result == 0) std::copy(work.bytes.begin(), work.bytes.end(), rec.begin());
  return result;
}

extern "C" int32_t GetUserSetting(const void* rec, int32_t reclen, int32_t id, void* buf, int32_t* len,
                                  const char* extra) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    // The length is checked before the pointer is turned into a view. From here on the view has
    // the fixed size kUserSettingsSize, so bytes beyond that in a longer buffer are not read.
    if (reclen < kUserRecordSize || !rec) return kApiOutOfRange;
    return GetUserSettingOnRecord(TAccountRecordView(static_cast<const uint8_t*>(rec), kUserSettingsSize), id, buf,
                                  len, extra);
  });
}

extern "C" int32_t SetUserSetting(void* rec, int32_t reclen, int32_t id, const void* data, int32_t len,
                                  const char* extra) {
  return ExportGuard(kApiFailed, [&] {
    if (!LibraryInitialised()) return kApiNotInitialised;
    // The same conditions as for reading, but here the span is writable and lies directly on the
    // caller's memory. Bytes after kUserSettingsSize are left as they are.
    if (reclen < kUserRecordSize || !rec) return kApiOutOfRange;
    return SetUserSettingOnRecord(TAccountRecordSpan(static_cast<uint8_t*>(rec), kUserSettingsSize), id, data, len,
                                  extra);
  });
}
