// The automation object model, first half: result codes and the per-thread
// error text, Guid text, strings, Variant and its conversions in locale 1033,
// member lookup in the interface metadata, and AutoObject (reference count,
// late binding, argument coercion, exceptions turned into errors).
// Factories, creation and registration are in AutomationFactory.cpp, handle
// tables in AutomationHandles.cpp, the C interface in AutomationC.cpp.
#include "platform/Automation.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "tolvane/automation.h"

// Whatever links the object model also takes the library entry points and
// the C interface, so that a shared library built on the runtime exports
// them through its version script without naming them anywhere else.
[[gnu::used]] static void* const kAutomationExports[] = {
    reinterpret_cast<void*>(&DllGetClassObject), reinterpret_cast<void*>(&DllCanUnloadNow),
    reinterpret_cast<void*>(&tv_create),         reinterpret_cast<void*>(&tv_invoke),
    reinterpret_cast<void*>(&tv_get_id),         reinterpret_cast<void*>(&tv_release),
    reinterpret_cast<void*>(&tv_error_text),     reinterpret_cast<void*>(&tv_value_clear),
};

namespace platform {

// ---- Results ------------------------------------------------------------------

const char* HResultText(HRESULT hr) {
  // Returns string literals, so the pointer stays valid for the whole run. A code not listed gives
  // "" rather than null, which lets SetError and FailInvoke assign the answer to a std::string
  // unchecked.
  switch (hr) {
    case S_OK: return "The operation completed successfully.";
    case S_FALSE: return "False.";
    case E_NOTIMPL: return "Not implemented.";
    case E_NOINTERFACE: return "No such interface supported.";
    case E_POINTER: return "Invalid pointer.";
    case E_FAIL: return "Unspecified error.";
    case E_UNEXPECTED: return "Catastrophic failure.";
    case E_OUTOFMEMORY: return "Out of memory.";
    case E_INVALIDARG: return "The parameter is incorrect.";
    case CLASS_E_NOAGGREGATION: return "Class does not support aggregation.";
    case CLASS_E_CLASSNOTAVAILABLE: return "Class not available.";
    case REGDB_E_CLASSNOTREG: return "Class not registered.";
    case CO_E_CLASSSTRING: return "Invalid class string.";
    case CO_E_DLLNOTFOUND: return "The library of the class could not be loaded.";
    case DISP_E_UNKNOWNINTERFACE: return "Unknown interface.";
    case DISP_E_MEMBERNOTFOUND: return "Member not found.";
    case DISP_E_PARAMNOTFOUND: return "Parameter not found.";
    case DISP_E_TYPEMISMATCH: return "Type mismatch.";
    case DISP_E_UNKNOWNNAME: return "Unknown name.";
    case DISP_E_BADVARTYPE: return "Bad variable type.";
    case DISP_E_EXCEPTION: return "Exception occurred.";
    case DISP_E_OVERFLOW: return "Out of present range.";
    case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
    case DISP_E_PARAMNOTOPTIONAL: return "Parameter not optional.";
    default: return "";
  }
}

namespace {
// One text per thread, so a failure on one thread never overwrites the text another is about to
// read.
thread_local std::string tErrorText;
}

// The reference is to the calling thread's own string: the next SetError on that thread changes
// it, and it must not be used after the thread ends. Copy the text to keep it.
const std::string& ErrorText() { return tErrorText; }
void SetErrorText(std::string_view utf8) { tErrorText.assign(utf8); }
void ClearErrorText() { tErrorText.clear(); }

// Answers hr unchanged so that a failing routine can set the text and return in one statement, as
// InvokeById does.
HRESULT SetError(HRESULT hr, std::string_view utf8) {
  if (utf8.empty())
    tErrorText = HResultText(hr);
  else
    tErrorText.assign(utf8);
  return hr;
}

// ---- Guid and strings -----------------------------------------------------------

std::string GuidToString(const Guid& g) {
  // The text is 38 characters, 39 with the closing NUL, so 40 is enough. The three leading fields
  // print as numbers and data4 byte by byte, the same order in which ParseGuid reads them back.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

WideString WideFromUtf8(std::string_view utf8) { return Utf8ToUtf16(utf8); }
std::string Utf8FromWide(std::u16string_view wide) { return Utf16ToUtf8(wide); }

// ---- Variant --------------------------------------------------------------------

Variant::Variant(const Variant& o)
    : type_(o.type_), int_(o.int_), double_(o.double_), string_(o.string_), object_(o.object_) {
  // The reference is taken last, after string_ has been copied. Copying the string can throw, and
  // the destructor of a half-built Variant does not run, so a reference taken earlier would leak.
  if (object_) object_->AddRef();
}

Variant::Variant(Variant&& o) noexcept
    : type_(o.type_), int_(o.int_), double_(o.double_), string_(std::move(o.string_)),
      object_(std::exchange(o.object_, nullptr)) {
  // The source becomes a real Empty value. Its object pointer is already null, so its destructor
  // releases nothing and the one reference now belongs to this Variant.
  o.type_ = VarType::Empty;
  o.int_ = 0;
  o.double_ = 0;
  o.string_.clear();
}

Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The copy is made before anything here changes: if copying the string throws, the target
    // keeps its old value. The move assignment then cannot throw and also releases the old object.
    Variant copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    // The old object is released only at the very end. Release may destroy it, and its destructor
    // may reach this Variant or even own o, for example when a Variant is assigned from a member
    // of the object it holds. By then both sides are complete and o is no longer read.
    IDispatch* old = object_;
    type_ = o.type_;
    int_ = o.int_;
    double_ = o.double_;
    string_ = std::move(o.string_);
    object_ = std::exchange(o.object_, nullptr);
    o.type_ = VarType::Empty;
    o.int_ = 0;
    o.double_ = 0;
    o.string_.clear();
    if (old) old->Release();
  }
  return *this;
}

Variant::~Variant() {
  if (object_) object_->Release();
}

void Variant::Clear() {
  // Same order as in the move assignment: the Variant is already Empty when Release runs, so a
  // destructor that comes back here finds no stale pointer and cannot release the object twice.
  IDispatch* old = std::exchange(object_, nullptr);
  type_ = VarType::Empty;
  int_ = 0;
  double_ = 0;
  string_.clear();
  if (old) old->Release();
}

Variant Variant::Null() {
  Variant v;
  v.type_ = VarType::Null;
  return v;
}
Variant Variant::Int(int32_t value) {
  Variant v;
  v.type_ = VarType::Int32;
  v.int_ = value;
  return v;
}
Variant Variant::Double(double value) {
  Variant v;
  v.type_ = VarType::Double;
  v.double_ = value;
  return v;
}
Variant Variant::Date(double dayCount) {
  Variant v;
  v.type_ = VarType::Date;
  v.double_ = dayCount;
  return v;
}
Variant Variant::Bool(bool value) {
  Variant v;
  v.type_ = VarType::Bool;
  // True is stored as -1, so VariantToInt32 and VariantToDouble, which pass the raw number on,
  // give -1 for a true Boolean. Compare with 0, not with 1.
  v.int_ = value ? -1 : 0;
  return v;
}
Variant Variant::String(WideString value) {
  Variant v;
  v.type_ = VarType::String;
  v.string_ = std::move(value);
  return v;
}
Variant Variant::Utf8(std::string_view value) { return String(WideFromUtf8(value)); }
Variant Variant::Object(IDispatch* object) {
  Variant v;
  v.type_ = VarType::Object;
  v.object_ = object;
  if (object) object->AddRef();
  return v;
}
Variant Variant::Error(HRESULT code) {
  Variant v;
  v.type_ = VarType::Error;
  // The code shares int_ with Int32 and Bool. Only type_ tells them apart, so look at type()
  // before trusting intValue().
  v.int_ = code;
  return v;
}

// ---- Conversions ------------------------------------------------------------------

namespace {

// Only space and tab count as blanks. A line break is not trimmed, so the text "5" followed by a
// newline fails as a number.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A to Z only, whatever the process locale. Bytes of non-ASCII UTF-8 characters must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "true" / "false" in any case; nothing otherwise.
std::optional<bool> BoolWord(std::string_view s) {
  if (EqualsNoCase(s, "true")) return true;
  if (EqualsNoCase(s, "false")) return false;
  return std::nullopt;
}

// Decimal integer with optional sign (blanks already trimmed).
HRESULT ParseInteger(std::string_view s, int32_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return DISP_E_TYPEMISMATCH;
    value = value * 10 + (c - '0');
    // Keeps value small enough that the next multiplication by 10 cannot overflow int64_t, however
    // many digits follow. The loop goes on instead of returning, so a bad character further on
    // still gives DISP_E_TYPEMISMATCH rather than an overflow.
    if (value > int64_t(1) << 32) value = int64_t(1) << 32;  // saturate: overflow below
  }
  if (negative) value = -value;
  // The check is made after the sign is applied, because the range is not symmetric: "-2147483648"
  // passes while "2147483648" is DISP_E_OVERFLOW.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return DISP_E_OVERFLOW;
  out = int32_t(value);
  return S_OK;
}

// Decimal number with optional sign, fraction and exponent.
HRESULT ParseNumber(std::string_view s, double& out) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading "+". The digit test that
  // follows then also rejects a second sign, as in "+-5".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only digits or "." may start the number: from_chars would also take
  // "inf" and "nan".
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return DISP_E_TYPEMISMATCH;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // The whole text must be used up. For "1.5x" from_chars stops at the "x", and for "1e" it reads
  // just the "1"; both are type mismatches.
  if (ec != std::errc() || end != s.data() + s.size()) return DISP_E_TYPEMISMATCH;
  out = negative ? -value : value;
  return S_OK;
}

HRESULT TextToInt32(const WideString& text, int32_t& out) {
  const std::string utf8 = Utf8FromWide(text);
  const std::string_view s = TrimBlanks(utf8);
  const HRESULT hr = ParseInteger(s, out);
  // Success and overflow are final; only text that is no integer at all is tried as a word. "1.5"
  // is neither, so it fails here, although a Double of 1.5 converts to 2.
  if (hr != DISP_E_TYPEMISMATCH) return hr;
  if (const auto b = BoolWord(s)) {
    out = *b ? 1 : 0;
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT TextToDouble(const WideString& text, double& out) {
  const std::string utf8 = Utf8FromWide(text);
  const std::string_view s = TrimBlanks(utf8);
  const HRESULT hr = ParseNumber(s, out);
  if (hr != DISP_E_TYPEMISMATCH) return hr;
  if (const auto b = BoolWord(s)) {
    // The word "true" gives 1, unlike a Boolean Variant holding true, which gives -1.
    out = *b ? 1 : 0;
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT DoubleToInt32(double value, int32_t& out) {
  // NaN has to be caught here: both range comparisons below are false for it, and casting it to
  // int32_t is undefined.
  if (!std::isfinite(value)) return DISP_E_OVERFLOW;
  const double r = std::nearbyint(value);  // the default rounding: half to even
  // The range is tested on the rounded value, so 2147483647.4 still fits as 2147483647, while
  // 2147483647.5 rounds to 2147483648 and overflows. Half to even means 1.5 and 2.5 both become 2.
  if (r < -2147483648.0 || r > 2147483647.0) return DISP_E_OVERFLOW;
  out = int32_t(r);
  return S_OK;
}

}  // namespace

HRESULT VariantToInt32(const Variant& v, int32_t& out) {
  switch (v.type()) {
    case VarType::Empty: out = 0; return S_OK;
    case VarType::Int32:
    case VarType::Bool: out = v.intValue(); return S_OK;
    case VarType::Double:
    case VarType::Date: return DoubleToInt32(v.doubleValue(), out);
    case VarType::String: return TextToInt32(v.stringValue(), out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT VariantToDouble(const Variant& v, double& out) {
  switch (v.type()) {
    case VarType::Empty: out = 0; return S_OK;
    case VarType::Int32:
    case VarType::Bool: out = v.intValue(); return S_OK;
    case VarType::Double:
    case VarType::Date: out = v.doubleValue(); return S_OK;
    case VarType::String: return TextToDouble(v.stringValue(), out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT VariantToDate(const Variant& v, double& out) {
  switch (v.type()) {
    case VarType::String: {
      double d = 0;
      // Text goes only through the date parser, never through TextToDouble. A bare number such as
      // "37000" has neither "/" nor ":" and is a type mismatch, while an Int32 or Double of 37000
      // is taken as the day count.
      if (!ParseAutomationDate(Utf8FromWide(v.stringValue()), d)) return DISP_E_TYPEMISMATCH;
      out = d;
      return S_OK;
    }
    default: return VariantToDouble(v, out);
  }
}

HRESULT VariantToBool(const Variant& v, bool& out) {
  switch (v.type()) {
    case VarType::Empty: out = false; return S_OK;
    case VarType::Int32:
    case VarType::Bool: out = v.intValue() != 0; return S_OK;
    case VarType::Double:
    case VarType::Date: out = v.doubleValue() != 0; return S_OK;
    case VarType::String: {
      const std::string utf8 = Utf8FromWide(v.stringValue());
      const std::string_view s = TrimBlanks(utf8);
      // Words are tried before numbers. " TRUE " gives true, "0.0" gives false, and the empty text
      // is neither and ends as a type mismatch.
      if (const auto b = BoolWord(s)) {
        out = *b;
        return S_OK;
      }
      double d = 0;
      const HRESULT hr = ParseNumber(s, d);
      if (hr == DISP_E_OVERFLOW) {  // a huge number is still not zero
        out = true;
        return S_OK;
      }
      if (hr != S_OK) return hr;
      out = d != 0;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT VariantToString(const Variant& v, WideString& out) {
  switch (v.type()) {
    case VarType::Empty: out.clear(); return S_OK;
    case VarType::Int32: out = WideFromUtf8(std::to_string(v.intValue())); return S_OK;
    case VarType::Bool: out = v.intValue() ? u"True" : u"False"; return S_OK;
    case VarType::Double: out = WideFromUtf8(FormatAutomationDouble(v.doubleValue())); return S_OK;
    case VarType::Date: out = WideFromUtf8(FormatAutomationDate(v.doubleValue())); return S_OK;
    case VarType::String: out = v.stringValue(); return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ChangeType(const Variant& v, VarType type, Variant& out) {
  // Each case reads v into a local before it assigns out, or assigns v straight to out, which
  // self-assignment tolerates. So v and out may be the same Variant, and on failure out keeps its
  // value.
  HRESULT hr = S_OK;
  switch (type) {
    case VarType::Variant: out = v; return S_OK;
    // Conversion to Empty or Null succeeds for any source and simply drops its value.
    case VarType::Empty: out.Clear(); return S_OK;
    case VarType::Null: out = Variant::Null(); return S_OK;
    case VarType::Int32: {
      int32_t i = 0;
      if ((hr = VariantToInt32(v, i)) == S_OK) out = Variant::Int(i);
      return hr;
    }
    case VarType::Double: {
      double d = 0;
      if ((hr = VariantToDouble(v, d)) == S_OK) out = Variant::Double(d);
      return hr;
    }
    case VarType::Date: {
      double d = 0;
      if ((hr = VariantToDate(v, d)) == S_OK) out = Variant::Date(d);
      return hr;
    }
    case VarType::Bool: {
      bool b = false;
      if ((hr = VariantToBool(v, b)) == S_OK) out = Variant::Bool(b);
      return hr;
    }
    case VarType::String: {
      WideString s;
      if ((hr = VariantToString(v, s)) == S_OK) out = Variant::String(std::move(s));
      return hr;
    }
    case VarType::Object:
      if (v.type() != VarType::Object) return DISP_E_TYPEMISMATCH;
      out = v;
      return S_OK;
    case VarType::Error:
      if (v.type() != VarType::Error) return DISP_E_TYPEMISMATCH;
      out = v;
      return S_OK;
  }
  // Each enumerator returns inside the switch, so this is reached only by a number cast to VarType
  // that is none of them.
  return DISP_E_BADVARTYPE;
}

std::string FormatAutomationDouble(double value) {
  char buf[64];
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 prints as "0.3". They are too few to
  // restore every double exactly. From 1E+15 upward the exponent form is used.
  std::snprintf(buf, sizeof buf, "%.15G", value);
  return buf;
}

std::string FormatAutomationDate(double dayCount) {
  if (!std::isfinite(dayCount)) return {};
  double whole = std::trunc(dayCount);
  // The fraction counts as time of day by its size, also for negative day counts: -1.5 is day -1
  // at noon, not day -2. That is why whole is truncated toward zero instead of floored.
  int64_t seconds = std::llround(std::fabs(dayCount - whole) * 86400.0);
  if (seconds >= 86400) {  // rounding reached the next midnight
    seconds -= 86400;
    // The carry moves away from zero, in keeping with the truncation: 1.999999 is 86399.9 seconds
    // into day 1, rounds to 86400 and becomes day 2 at midnight; -1.999999 becomes day -2.
    whole += dayCount >= 0 ? 1 : -1;
  }
  const DateParts p = DecodeDateTime(whole);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%d/%d/%d", p.month, p.day, p.year);
  // Example: 36526.75 has 64800 seconds, so hour is 18 and the text "1/1/2000 6:00:00 PM". Hours 0
  // and 12 both print as 12, with AM and PM telling them apart.
  const int hour = int(seconds / 3600), minute = int(seconds / 60 % 60), second = int(seconds % 60);
  std::snprintf(time, sizeof time, "%d:%02d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, minute, second,
                hour < 12 ? "AM" : "PM");
  // Tested before the midnight case, so day count 0 prints "12:00:00 AM" instead of a date.
  if (whole == 0) return time;
  if (seconds == 0) return date;
  return std::string(date) + " " + time;
}

namespace {

// Reads 1 to maxDigits decimal digits.
bool ReadNumber(std::string_view& s, int maxDigits, int& out) {
  int n = 0, value = 0;
  // Stops at maxDigits and leaves any further digit in s, where the caller's next check rejects
  // it: "123/1/2000" reads 12 and then finds "3" where "/" is due. The small limits used here also
  // keep value far from overflow.
  while (n < maxDigits && !s.empty() && s[0] >= '0' && s[0] <= '9') {
    value = value * 10 + (s[0] - '0');
    s.remove_prefix(1);
    ++n;
  }
  if (n == 0) return false;
  out = value;
  return true;
}

bool ReadChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// "h:mm[:ss] [AM|PM]" into seconds of the day; s must be consumed whole.
bool ParseTimeOfDay(std::string_view s, int& seconds) {
  int hour = 0, minute = 0, second = 0;
  if (!ReadNumber(s, 2, hour) || !ReadChar(s, ':') || !ReadNumber(s, 2, minute)) return false;
  // The seconds are optional, but once the second ":" has been read its digits are required, so
  // "10:30:" fails.
  if (ReadChar(s, ':') && !ReadNumber(s, 2, second)) return false;
  s = TrimBlanks(s);
  if (!s.empty()) {
    const bool am = EqualsNoCase(s, "AM"), pm = EqualsNoCase(s, "PM");
    if (!am && !pm) return false;
    // With AM or PM the hour must be 1 to 12, so "0:30 AM" and "13:00 PM" fail. The formula below
    // turns 12 AM into 0 and 12 PM into 12.
    if (hour < 1 || hour > 12) return false;
    hour = hour % 12 + (pm ? 12 : 0);
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  seconds = hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

bool ParseAutomationDate(std::string_view text, double& dayCount) {
  std::string_view s = TrimBlanks(text);
  if (s.empty()) return false;
  // A time alone: "h:mm..." has ":" before any "/".
  const size_t colon = s.find(':'), slash = s.find('/');
  if (slash == std::string_view::npos) {
    if (colon == std::string_view::npos) return false;
    int seconds = 0;
    if (!ParseTimeOfDay(s, seconds)) return false;
    // The day part is 0, so the result lies in [0, 1): "6:00 PM" is 64800 seconds and gives 0.75.
    // FormatAutomationDate prints such a value as a time alone.
    dayCount = seconds / 86400.0;
    return true;
  }
  int month = 0, day = 0, year = 0;
  if (!ReadNumber(s, 2, month) || !ReadChar(s, '/') || !ReadNumber(s, 2, day) || !ReadChar(s, '/') ||
      !ReadNumber(s, 4, year))
    return false;
  // The test is on the value, not on the digits typed: "1/2/0099" fails just like "1/2/99". A
  // five-digit year leaves a digit over, which the blank test below rejects.
  if (year < 100) return false;  // two-digit years are not guessed at
  int seconds = 0;
  if (!s.empty()) {
    if (!IsBlank(s[0])) return false;
    if (!ParseTimeOfDay(TrimBlanks(s), seconds)) return false;
  }
  DateParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = seconds / 3600;
  p.minute = seconds / 60 % 60;
  p.second = seconds % 60;
  // Month and day have only been read as digits so far. Whether they form a real date is decided
  // by this call, and its answer is returned as it is.
  return TryEncodeDateTime(p, dayCount);
}

// ---- Metadata ----------------------------------------------------------------------

const char* MemberKindName(MemberKind kind) {
  switch (kind) {
    case MemberKind::Method: return "method";
    case MemberKind::Get: return "get";
    case MemberKind::Put: return "put";
  }
  return "?";
}

namespace {

template <typename Match>
const MemberInfo* FindMemberWhere(const InterfaceInfo& info, int32_t flags, Match match) {
  const MemberInfo* found = nullptr;
  for (const MemberInfo& m : info.members) {
    // The MemberKind values are single bits, so flags can name several kinds at once: 3 admits
    // methods and gets.
    if (!(int32_t(m.kind) & flags) || !match(m)) continue;
    if (m.kind == MemberKind::Get) return &m;  // a property get wins over a method
    // Without a matching get, the first match in table order wins. The loop still runs on, since a
    // get may stand later in the table.
    if (!found) found = &m;
  }
  return found;
}

}  // namespace

const MemberInfo* FindMember(const InterfaceInfo& info, std::string_view name, int32_t flags) {
  // m.name must not be null, as it is turned into a string_view here; CheckMembers verifies that
  // for a table at compile time.
  return FindMemberWhere(info, flags, [&](const MemberInfo& m) { return EqualsNoCase(m.name, name); });
}

const MemberInfo* FindMemberById(const InterfaceInfo& info, int32_t dispid, int32_t flags) {
  return FindMemberWhere(info, flags, [&](const MemberInfo& m) { return m.dispid == dispid; });
}

// ---- Late binding from the caller's side ---------------------------------------------

HRESULT InvokeById(IDispatch* object, int32_t dispid, int32_t flags, std::span<const Variant> args,
                   Variant* result) {
  // Cleared before the arguments are read, so result must not point to one of args.
  if (result) result->Clear();
  if (!object) return SetError(E_POINTER, "No object.");
  std::string text;
  const HRESULT hr = object->Invoke(dispid, flags, args, result, &text);
  // The text arrives through the local string and is stored in this copy's per-thread state, since
  // the object may use another copy's. An empty text is replaced by the standard one for hr.
  // Success codes other than S_OK, such as S_FALSE, pass through.
  if (FailedResult(hr)) return SetError(hr, text);
  return hr;
}

HRESULT InvokeByName(IDispatch* object, std::string_view member, int32_t flags, std::span<const Variant> args,
                     Variant* result) {
  if (result) result->Clear();
  if (!object) return SetError(E_POINTER, "No object.");
  int32_t dispid = 0;
  const HRESULT hr = object->GetIDOfName(member, dispid);
  if (FailedResult(hr)) return SetError(hr, "Unknown name: " + std::string(member));
  // The name yields only a DISPID; flags then choose among the members sharing it. GetIDOfName
  // prefers the get, so the get and put of one property must carry the same DISPID, or PutProperty
  // would not find the put.
  return InvokeById(object, dispid, flags, args, result);
}

HRESULT GetProperty(IDispatch* object, std::string_view name, Variant& result) {
  return InvokeByName(object, name, kInvokeGet, {}, &result);
}

HRESULT PutProperty(IDispatch* object, std::string_view name, const Variant& value) {
  return InvokeByName(object, name, kInvokePut, std::span<const Variant>(&value, 1), nullptr);
}

// ---- AutoObject ----------------------------------------------------------------------

namespace {
std::atomic<int32_t> gLiveObjects{0};
}

// Shared with AutomationFactory.cpp (class factories count too).
void AdjustLiveObjectCount(int32_t delta) { gLiveObjects.fetch_add(delta); }
int32_t LiveObjectCount() { return gLiveObjects.load(); }

// The metadata is kept by reference and must outlive the object. The reference count starts at 1,
// which is the creator's reference: hand it to RefPtr::Adopt, as the RefPtr(T*) constructor would
// add a second one.
AutoObject::AutoObject(const InterfaceInfo& info) : info_(info) { AdjustLiveObjectCount(1); }
AutoObject::~AutoObject() { AdjustLiveObjectCount(-1); }

HRESULT AutoObject::QueryInterface(const Guid& iid, void** object) {
  if (!object) return E_POINTER;
  // All three ids give the same IDispatch pointer, because an object's own interface is reached
  // only by late binding. A caller must cast the void* back to IDispatch* or IUnknown*, not to the
  // derived class.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == info_.iid) {
    AddRef();
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Relaxed order is enough, as the caller already holds a reference and so the object cannot vanish
// meanwhile.
uint32_t AutoObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t AutoObject::Release() {
  // Acquire-release order makes every thread's earlier writes to the object visible to the one
  // that deletes it. The new count is kept in a local because refs_ is gone after the delete.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

bool AutoObject::TryAddRef() {
  uint32_t n = refs_.load(std::memory_order_relaxed);
  // A plain increment could revive an object whose destructor is already running. The exchange
  // succeeds only if the count is still the nonzero n just seen; on failure it reloads n, and the
  // loop ends once that is 0. The object's memory must stay valid during the call.
  while (n != 0)
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  return false;
}

HRESULT AutoObject::GetIDOfName(std::string_view name, int32_t& dispid) {
  // All kinds are searched, so the DISPID found says nothing about how the member may be called;
  // Invoke checks that against its own flags.
  const MemberInfo* m = FindMember(info_, name, kInvokeMethod | kInvokeGet | kInvokePut);
  if (!m) return DISP_E_UNKNOWNNAME;
  dispid = m->dispid;
  return S_OK;
}

namespace {

const char* VarTypeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "Empty";
    case VarType::Null: return "Null";
    case VarType::Int32: return "Integer";
    case VarType::Double: return "Double";
    case VarType::Date: return "Date";
    case VarType::String: return "String";
    case VarType::Object: return "Object";
    case VarType::Error: return "Error";
    case VarType::Bool: return "Boolean";
    case VarType::Variant: return "Variant";
  }
  return "?";
}

HRESULT FailInvoke(std::string* errorText, HRESULT hr, const std::string& text) {
  if (errorText) *errorText = text.empty() ? HResultText(hr) : text;
  return hr;
}

}  // namespace

HRESULT AutoObject::Invoke(int32_t dispid, int32_t flags, std::span<const Variant> args, Variant* result,
                           std::string* errorText) {
  // From here to the final move, result stays Empty. The member writes to the local r, so each
  // failure exit leaves the caller without a partial value.
  if (result) result->Clear();
  try {
    const MemberInfo* m = FindMemberById(info_, dispid, flags);
    if (!m) return FailInvoke(errorText, DISP_E_MEMBERNOTFOUND, "Member not found.");
    // "IName.Member" for error texts, built only when one is needed.
    const auto where = [&] { return std::string(info_.name ? info_.name : "") + "." + m->name; };
    const size_t n = m->ParamCount();
    if (args.size() > n)
      return FailInvoke(errorText, DISP_E_BADPARAMCOUNT,
                        where() + ": " + std::to_string(args.size()) + " arguments for " + std::to_string(n) +
                            " parameters.");
    // Always sized to the declared parameters, not to the arguments given, so InvokeMember may
    // index each parameter without checking the length.
    std::vector<Variant> coerced(n);
    for (size_t i = 0; i < n; ++i) {
      const ParamInfo& p = m->params[i];
      // An argument passed explicitly as Missing is treated like one left off the end, which lets
      // a caller skip an optional parameter in the middle.
      if (i < args.size() && !args[i].IsMissing()) {
        const HRESULT hr = ChangeType(args[i], p.type, coerced[i]);
        if (hr != S_OK)
          return FailInvoke(errorText, hr,
                            where() + ": parameter " + p.name + " cannot take the value as " + VarTypeName(p.type) +
                                " (" + HResultText(hr) + ")");
      } else if (!p.optional) {
        return FailInvoke(errorText, DISP_E_PARAMNOTOPTIONAL, where() + ": parameter " + p.name + " is not optional.");
      } else if (p.defaultValue) {
        // The default is text and goes through the same conversion as an argument: "5" becomes 5
        // for an Int32 parameter but stays a String for one declared as Variant. Failure is a
        // mistake in the table rather than the caller's, hence E_UNEXPECTED.
        const HRESULT hr = ChangeType(Variant::Utf8(p.defaultValue), p.type, coerced[i]);
        if (hr != S_OK) return FailInvoke(errorText, E_UNEXPECTED, where() + ": bad default of " + p.name);
      } else {
        // Here the value is an Error, not the declared type. InvokeMember has to test IsMissing()
        // first, or intValue() would hand it the error code.
        coerced[i] = Variant::Missing();
      }
    }
    Variant r;
    try {
      InvokeMember(*m, coerced, r);
    } catch (const abi::__forced_unwind&) {
      // With glibc, thread cancellation and pthread_exit unwind the stack with this exception, and
      // a catch (...) that swallows it aborts the process. It must therefore be rethrown ahead of
      // the handlers below.
      throw;
    } catch (const AutomationError& e) {
      return FailInvoke(errorText, e.code(), e.what());
    } catch (const std::exception& e) {
      return FailInvoke(errorText, E_UNEXPECTED, e.what());
    } catch (...) {
      return FailInvoke(errorText, E_UNEXPECTED, "Unexpected exception in " + where());
    }
    if (m->result == VarType::Empty) {
      // Whatever a member without a declared result has set is dropped.
      r.Clear();
    } else if (m->result != VarType::Variant && r.type() != m->result) {
      Variant converted;
      // A member that sets nothing leaves r Empty, which converts to 0, false or "" but not to
      // Object. A member declared to return an object must answer Variant::Object(nullptr) for
      // none.
      const HRESULT hr = ChangeType(r, m->result, converted);
      if (hr != S_OK) return FailInvoke(errorText, hr, where() + ": result is not a " + VarTypeName(m->result));
      r = std::move(converted);
    }
    if (result) *result = std::move(r);
    return S_OK;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // Reached by exceptions from outside the member's own call, such as std::bad_alloc while
    // arguments are converted or an error text is built.
    if (result) result->Clear();
    return FailInvoke(errorText, E_UNEXPECTED, e.what());
  }
}

}  // namespace platform
