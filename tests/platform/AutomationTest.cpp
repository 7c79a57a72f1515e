// The automation object model: Guid text, conversions in locale 1033, late
// binding over a test class declared here (each member kind, optional
// parameters, coercion, errors), reference counting, handle tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Automation.h"
#include "platform/DateTime.h"

using namespace platform;

namespace {

// ---- The test class -------------------------------------------------------------

constexpr Guid kTestIid = MakeGuid("{A1B2C3D4-0001-4000-8000-00000000A001}");

// Each row starts with the slot that InvokeMember switches on, then the DISPID callers use. The
// two Name rows share DISPID 2, so only their kinds and slots (8 and 9) tell them apart. B's
// default is written as text, "10", and reaches Add as the integer 10.
constexpr MemberInfo kTestMembers[] = {
    {7, 1, MemberKind::Method, "Add", {{"A", VarType::Int32}, {"B", VarType::Int32, true, "10"}}, VarType::Int32},
    {8, 2, MemberKind::Get, "Name", {}, VarType::String, "Name", ReplyKind::Text},
    {9, 2, MemberKind::Put, "Name", {{"Value", VarType::String}}, VarType::Empty, "Name", ReplyKind::None},
    {10, 3, MemberKind::Method, "Echo", {{"V", VarType::Variant}, {"Flag", VarType::Bool, true}}, VarType::Variant},
    {11, 4, MemberKind::Method, "Throw", {{"Message", VarType::String}}, VarType::Empty},
    {12, 5, MemberKind::Method, "Fail", {}, VarType::Bool},
    {13, 6, MemberKind::Method, "Half", {{"D", VarType::Double}}, VarType::Int32},
    {14, 7, MemberKind::Get, "Calls", {}, VarType::Int32},
    {15, 8, MemberKind::Method, "Make", {}, VarType::Object},
    {16, 9, MemberKind::Method, "When", {{"D", VarType::Date}}, VarType::String},
    {17, 10, MemberKind::Method, "Not", {{"B", VarType::Bool}}, VarType::Bool},
    {18, 11, MemberKind::Method, "Length", {{"S", VarType::String}}, VarType::Int32},
};
// A table that CheckMembers rejects stops the build, so a bad edit to the rows above shows up
// before any test runs.
static_assert(CheckMembers(kTestMembers));

// TokenLike is built on this description too, which is why its Info().name also reads ITestObject.
constexpr InterfaceInfo kTestInterface{"ITestObject", kTestIid, "Test interface", kTestMembers};

// Answers the calls described by kTestMembers. Several threads may call one instance at once, so
// its state is either atomic or guarded by the mutex.
class TestObject final : public AutoObject {
public:
  TestObject() : AutoObject(kTestInterface) {}

protected:
  // Runs after the arguments have been matched and coerced to the declared types, so the cases
  // read args without checking type or count. The result may have another type than the one
  // declared; it is converted after the return.
  void InvokeMember(const MemberInfo& m, std::span<Variant> args, Variant& result) override {
    // Counted before the switch, so a member that throws still counts and Calls includes its own
    // call. A call refused during coercion does not get here and is not counted.
    ++calls_;
    // The slot is used because the DISPID cannot separate the get of Name from its put.
    switch (m.slot) {
      // args[1] is present even when the caller gave one argument, because B has a default.
      case 7: result = Variant::Int(args[0].intValue() + args[1].intValue()); break;
      case 8: {
        // The copy into the result is made under the lock, as a put on another thread may be
        // replacing the text.
        std::lock_guard lock(mutex_);
        result = Variant::String(name_);
        break;
      }
      case 9: {
        std::lock_guard lock(mutex_);
        name_ = args[0].stringValue();
        break;
      }
      // Flag is optional with no default, so an omitted one still fills args[1] with a Missing
      // value. When Flag is given, V goes back unchanged, type included.
      case 10: result = args[1].IsMissing() ? Variant::Utf8("missing") : args[0]; break;
      // A plain C++ exception reaches the caller as E_UNEXPECTED with its what() text as the error
      // text.
      case 11: throw std::runtime_error(Utf8FromWide(args[0].stringValue()));
      // AutomationError carries its own HRESULT, so the caller sees DISP_E_OVERFLOW here and not
      // E_UNEXPECTED.
      case 12: throw AutomationError(DISP_E_OVERFLOW, "custom failure");
      case 13: result = Variant::Double(args[0].doubleValue()); break;  // converted to Int32 by the runtime
      case 14: result = Variant::Int(calls_); break;
      case 15: {
        // Adopt takes over the reference the new object starts with. The result holds another one,
        // so when made goes out of scope the result is the sole owner.
        RefPtr<TestObject> made = RefPtr<TestObject>::Adopt(new TestObject);
        result = Variant::Object(made.get());
        break;
      }
      case 16: result = Variant::Date(args[0].doubleValue()); break;  // converted to String
      case 17: result = Variant::Bool(!args[0].boolValue()); break;
      // Counts UTF-16 units, with embedded NULs included: "a", NUL, "b" gives 3.
      case 18: result = Variant::Int(int32_t(args[0].stringValue().size())); break;
    }
  }

private:
  // Atomic because concurrent calls increment it without taking the mutex.
  std::atomic<int32_t> calls_{0};
  std::mutex mutex_;
  // Read and written only with mutex_ held.
  WideString name_;
};

RefPtr<IDispatch> NewTestObject() { return RefPtr<IDispatch>::Adopt(new TestObject); }

// Renders a value for comparisons and failure labels. A value without a text form, such as Null,
// gives a marker instead of failing, so a label can be built for the error cases too.
std::string Text(const Variant& v) {
  WideString s;
  if (VariantToString(v, s) != S_OK) return "<no text>";
  return Utf8FromWide(s);
}

// ---- Guid ---------------------------------------------------------------------------

TEST(AutomationGuid, ParsesAndFormatsBracedUpperCase) {
  // The input is lower case so that the formatting check below also proves that output is upper
  // case.
  const auto g = ParseGuid("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0x0A1B2C3Du);
  EXPECT_EQ(g->data2, 0x4E5F);
  EXPECT_EQ(g->data3, 0x6071);
  // data4 runs on across the last hyphen: its first byte comes from the group 8293 and its last
  // from the end of A4B5C6D7E8F9.
  EXPECT_EQ(g->data4[0], 0x82);
  EXPECT_EQ(g->data4[7], 0xF9);
  EXPECT_EQ(GuidToString(*g), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  // Each string breaks one rule: empty, no braces, a digit short, a non-hex digit, a wrong
  // separator, a leading blank, a digit too many. Blanks are thus refused here, unlike in the
  // number conversions.
  for (const char* bad : {"", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",
                          "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}", "{0A1B2C3D+4E5F-6071-8293-A4B5C6D7E8F9}",
                          " {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F99}"})
    EXPECT_FALSE(ParseGuid(bad)) << bad;
}

// ---- Conversions --------------------------------------------------------------------

struct ConversionCase {
  Variant from;
  VarType to;
  // The exact code matters: text that is no number gives a type mismatch, while a number out of
  // range gives an overflow.
  HRESULT hr;
  // Null in the failing rows, where it is not read.
  const char* text;  // the result's text (VariantToString) when hr is S_OK
};

TEST(AutomationConversion, TableOfCases) {
  // Some rows need arithmetic. 46005.8125 is a day number plus 0.8125 of a day, 19.5 hours, hence
  // 7:30 PM. In -1.25 the whole part goes back one day from 12/30/1899 and the fraction still
  // counts forward, giving 12/29/1899 at 6 AM. 0.6 of a second rounds up to one second. "256" is
  // True because it is nonzero as a number, even though its low byte is zero.
  const ConversionCase kCases[] = {
      // Text to integer: decimal with sign and blanks, or true/false as 1/0.
      {Variant::Utf8("42"), VarType::Int32, S_OK, "42"},
      {Variant::Utf8("  -17 "), VarType::Int32, S_OK, "-17"},
      {Variant::Utf8("+5"), VarType::Int32, S_OK, "5"},
      {Variant::Utf8("TRUE"), VarType::Int32, S_OK, "1"},
      {Variant::Utf8("false"), VarType::Int32, S_OK, "0"},
      {Variant::Utf8(""), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("abc"), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("12x"), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("1.5"), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("-"), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("2147483647"), VarType::Int32, S_OK, "2147483647"},
      {Variant::Utf8("-2147483648"), VarType::Int32, S_OK, "-2147483648"},
      {Variant::Utf8("2147483648"), VarType::Int32, DISP_E_OVERFLOW, nullptr},
      {Variant::Utf8("99999999999999999999"), VarType::Int32, DISP_E_OVERFLOW, nullptr},
      // Doubles to integers: half to even.
      {Variant::Double(2.5), VarType::Int32, S_OK, "2"},
      {Variant::Double(3.5), VarType::Int32, S_OK, "4"},
      {Variant::Double(-2.5), VarType::Int32, S_OK, "-2"},
      {Variant::Double(2.4999), VarType::Int32, S_OK, "2"},
      {Variant::Double(2147483647.4), VarType::Int32, S_OK, "2147483647"},
      {Variant::Double(2147483647.5), VarType::Int32, DISP_E_OVERFLOW, nullptr},
      {Variant::Double(NAN), VarType::Int32, DISP_E_OVERFLOW, nullptr},
      {Variant::Date(1.5), VarType::Int32, S_OK, "2"},
      // Booleans: -1 / 0 and True / False.
      {Variant::Bool(true), VarType::Int32, S_OK, "-1"},
      {Variant::Bool(true), VarType::String, S_OK, "True"},
      {Variant::Bool(false), VarType::String, S_OK, "False"},
      {Variant::Int(7), VarType::Bool, S_OK, "True"},
      {Variant::Int(0), VarType::Bool, S_OK, "False"},
      {Variant::Utf8("True"), VarType::Bool, S_OK, "True"},
      {Variant::Utf8("fAlSe"), VarType::Bool, S_OK, "False"},
      {Variant::Utf8("256"), VarType::Bool, S_OK, "True"},
      {Variant::Utf8("0.0"), VarType::Bool, S_OK, "False"},
      {Variant::Utf8(""), VarType::Bool, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("yes"), VarType::Bool, DISP_E_TYPEMISMATCH, nullptr},
      // Text to double: "." as the separator, no thousands, no inf or nan.
      {Variant::Utf8(" 1.25 "), VarType::Double, S_OK, "1.25"},
      {Variant::Utf8("-1e3"), VarType::Double, S_OK, "-1000"},
      {Variant::Utf8("1,5"), VarType::Double, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("inf"), VarType::Double, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("nan"), VarType::Double, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Double(0.1), VarType::String, S_OK, "0.1"},
      {Variant::Double(1e20), VarType::String, S_OK, "1E+20"},
      {Variant::Double(1.0 / 3), VarType::String, S_OK, "0.333333333333333"},
      // Empty and Null.
      {Variant(), VarType::Int32, S_OK, "0"},
      {Variant(), VarType::String, S_OK, ""},
      {Variant(), VarType::Bool, S_OK, "False"},
      {Variant::Null(), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Null(), VarType::String, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Error(E_FAIL), VarType::Int32, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Int(3), VarType::Object, DISP_E_TYPEMISMATCH, nullptr},
      // Dates both ways.
      {Variant::Date(46005.8125), VarType::String, S_OK, "12/14/2025 7:30:00 PM"},
      {Variant::Date(46005), VarType::String, S_OK, "12/14/2025"},
      {Variant::Date(0.5), VarType::String, S_OK, "12:00:00 PM"},
      {Variant::Date(0), VarType::String, S_OK, "12:00:00 AM"},
      {Variant::Date(1.0 / 86400 * 0.6), VarType::String, S_OK, "12:00:01 AM"},
      {Variant::Date(-1.25), VarType::String, S_OK, "12/29/1899 6:00:00 AM"},
      {Variant::Utf8("12/14/2025 7:30:00 PM"), VarType::Date, S_OK, "12/14/2025 7:30:00 PM"},
      {Variant::Utf8("1/2/2024 12:05 am"), VarType::Date, S_OK, "1/2/2024 12:05:00 AM"},
      {Variant::Utf8("1/2/2024 13:05:09"), VarType::Date, S_OK, "1/2/2024 1:05:09 PM"},
      {Variant::Utf8("3/4/2020"), VarType::Date, S_OK, "3/4/2020"},
      {Variant::Utf8("6:00:00 AM"), VarType::Date, S_OK, "6:00:00 AM"},
      {Variant::Utf8("2/30/2024"), VarType::Date, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("1/2/24"), VarType::Date, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("13:00 PM"), VarType::Date, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("1/2/2024 25:00"), VarType::Date, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Utf8("tomorrow"), VarType::Date, DISP_E_TYPEMISMATCH, nullptr},
      {Variant::Int(2), VarType::Date, S_OK, "1/1/1900"},
  };
  for (const ConversionCase& c : kCases) {
    // A recognisable starting value shows whether a failed conversion left the output alone.
    Variant out = Variant::Utf8("untouched");
    const HRESULT hr = ChangeType(c.from, c.to, out);
    // The source is printed as text and the target as its enum number. Rows whose source is Null
    // or an error show the marker from Text.
    const std::string label = Text(c.from) + " -> " + std::to_string(int(c.to));
    EXPECT_EQ(hr, c.hr) << label;
    if (c.hr == S_OK) {
      // The text alone would not do: the Int32 2 and the string "2" both print as 2.
      EXPECT_EQ(out.type(), c.to) << label;
      EXPECT_EQ(Text(out), c.text) << label;
    } else {
      // A failed ChangeType must not clear or partly write its output.
      EXPECT_EQ(Text(out), "untouched") << label;
    }
  }
}

TEST(AutomationConversion, StringsKeepNulsAndCodePoints) {
  // The length is passed because a plain C string would end at the NUL. The nine bytes are three
  // single-byte characters, two bytes for é and four for the emoji.
  const std::string utf8("a\0b\xC3\xA9\xF0\x9F\x98\x80", 9);
  const Variant v = Variant::Utf8(utf8);
  EXPECT_EQ(v.stringValue().size(), 6u);  // a NUL b é and a surrogate pair
  EXPECT_EQ(Utf8FromWide(v.stringValue()), utf8);
  Variant copy = v;
  EXPECT_EQ(copy.stringValue(), v.stringValue());
}

TEST(AutomationConversion, DateTextRoundTripsEverySecondOfADay) {
  double start = 0;
  // The start is a whole day number, so adding a fraction below moves only the time of day.
  ASSERT_TRUE(TryEncodeDate(2026, 12, 14, start));
  // Samples the day in steps of 37 seconds, 2336 times in all. The step shares no factor with 60,
  // so every seconds value from 0 to 59 comes up, as do both AM and PM.
  for (int s = 0; s < 86400; s += 37) {
    const double value = start + s / 86400.0;
    double back = 0;
    const std::string text = FormatAutomationDate(value);
    ASSERT_TRUE(ParseAutomationDate(text, back)) << text;
    // The text holds whole seconds, so a value read back may differ by rounding, but by less than
    // half a second.
    EXPECT_NEAR(back, value, 0.5 / 86400) << text;
  }
}

// ---- Late binding -------------------------------------------------------------------

TEST(AutomationBinding, FindsMembersByNameInAnyCaseAndByDispid) {
  RefPtr<IDispatch> o = NewTestObject();
  int32_t id = 0;
  EXPECT_EQ(o->GetIDOfName("aDD", id), S_OK);
  EXPECT_EQ(id, 1);
  // One name gives one DISPID although both a get and a put carry it; the kind is chosen later, at
  // the call.
  EXPECT_EQ(o->GetIDOfName("name", id), S_OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(o->GetIDOfName("Nope", id), DISP_E_UNKNOWNNAME);

  const Variant args[] = {Variant::Int(2), Variant::Int(3)};
  Variant r;
  ASSERT_EQ(InvokeByName(o.get(), "ADD", kInvokeMethod, args, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::Int32);
  EXPECT_EQ(r.intValue(), 5);
  // With the combined flag a method is accepted as well as a property get, so the caller need not
  // know which one DISPID 1 is.
  ASSERT_EQ(InvokeById(o.get(), 1, kInvokeMethodOrGet, args, &r), S_OK);
  EXPECT_EQ(r.intValue(), 5);

  // Get and put share a DISPID; the flags choose.
  ASSERT_EQ(PutProperty(o.get(), "NAME", Variant::Utf8("box")), S_OK);
  ASSERT_EQ(GetProperty(o.get(), "name", r), S_OK);
  EXPECT_EQ(Text(r), "box");
  // The same combined flag now picks the get, and not the put that shares its DISPID.
  ASSERT_EQ(InvokeByName(o.get(), "Name", kInvokeMethodOrGet, {}, &r), S_OK);
  EXPECT_EQ(Text(r), "box");

  // A member of another kind is not found.
  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokePut, args, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeByName(o.get(), "Calls", kInvokeMethod, {}, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeById(o.get(), 99, kInvokeMethodOrGet, {}, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeByName(o.get(), "Nope", kInvokeMethod, {}, &r), DISP_E_UNKNOWNNAME);
  // The error text must name what was looked up, since the HRESULT cannot.
  EXPECT_NE(ErrorText().find("Nope"), std::string::npos);
  // A null object is answered with an error code and is not dereferenced.
  EXPECT_EQ(InvokeByName(nullptr, "Add", kInvokeMethod, {}, &r), E_POINTER);
}

TEST(AutomationBinding, OptionalParametersAndCounts) {
  RefPtr<IDispatch> o = NewTestObject();
  Variant r;
  const Variant one[] = {Variant::Int(5)};
  ASSERT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, one, &r), S_OK);
  EXPECT_EQ(r.intValue(), 15);  // B's default "10"
  // An explicit Missing counts as an omitted argument, so B again takes 10 and the sum is 15.
  const Variant missing[] = {Variant::Int(5), Variant::Missing()};
  ASSERT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, missing, &r), S_OK);
  EXPECT_EQ(r.intValue(), 15);
  // An optional parameter without a default arrives as Missing.
  const Variant echo[] = {Variant::Int(1)};
  ASSERT_EQ(InvokeByName(o.get(), "Echo", kInvokeMethod, echo, &r), S_OK);
  EXPECT_EQ(Text(r), "missing");
  // With Flag given, Echo returns V. The result stays Int32 because neither the Variant parameter
  // nor the Variant result asks for a conversion.
  const Variant echo2[] = {Variant::Int(1), Variant::Bool(true)};
  ASSERT_EQ(InvokeByName(o.get(), "Echo", kInvokeMethod, echo2, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::Int32);  // a Variant parameter is passed as it is

  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, {}, &r), DISP_E_PARAMNOTOPTIONAL);
  EXPECT_NE(ErrorText().find("A"), std::string::npos);
  // The count is right here, but Missing in the place of a required parameter is still refused.
  const Variant missingFirst[] = {Variant::Missing(), Variant::Int(1)};
  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, missingFirst, &r), DISP_E_PARAMNOTOPTIONAL);
  const Variant three[] = {Variant::Int(1), Variant::Int(2), Variant::Int(3)};
  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, three, &r), DISP_E_BADPARAMCOUNT);
  // The last successful call left the Int32 1 in r, so Empty shows that failed calls clear the
  // result.
  EXPECT_EQ(r.type(), VarType::Empty);
  // The put's value is its only parameter.
  const Variant two[] = {Variant::Int(1), Variant::Int(2)};
  // A caller with no use for a result may pass null for it.
  EXPECT_EQ(InvokeByName(o.get(), "Name", kInvokePut, two, nullptr), DISP_E_BADPARAMCOUNT);
}

TEST(AutomationBinding, ArgumentsAndResultsAreCoerced) {
  RefPtr<IDispatch> o = NewTestObject();
  Variant r;
  // " 7" becomes 7 and "true" becomes 1, as text to Int32 does, so the sum is 8. A Bool true would
  // have counted as -1.
  const Variant text[] = {Variant::Utf8(" 7"), Variant::Utf8("true")};
  ASSERT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, text, &r), S_OK);
  EXPECT_EQ(r.intValue(), 8);
  const Variant bad[] = {Variant::Utf8("seven")};
  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, bad, &r), DISP_E_TYPEMISMATCH);
  // The text names interface, member and parameter, so a script author can tell which argument was
  // wrong.
  EXPECT_NE(ErrorText().find("ITestObject.Add"), std::string::npos) << ErrorText();
  EXPECT_NE(ErrorText().find("parameter A"), std::string::npos) << ErrorText();
  // 3e9 is a valid number but exceeds 2147483647, hence an overflow and not a type mismatch.
  const Variant big[] = {Variant::Double(3e9)};
  EXPECT_EQ(InvokeByName(o.get(), "Add", kInvokeMethod, big, &r), DISP_E_OVERFLOW);
  // The member answers a double; the declared Int32 result rounds half to even.
  const Variant half[] = {Variant::Utf8("4.5")};
  ASSERT_EQ(InvokeByName(o.get(), "Half", kInvokeMethod, half, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::Int32);
  EXPECT_EQ(r.intValue(), 4);
  // The text becomes a Date for the parameter, and the Date returned becomes text again for the
  // declared String, so the same text must come back.
  const Variant date[] = {Variant::Utf8("12/14/2025 7:30:00 PM")};
  ASSERT_EQ(InvokeByName(o.get(), "When", kInvokeMethod, date, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::String);
  EXPECT_EQ(Text(r), "12/14/2025 7:30:00 PM");
  // "0" is read as the number zero, so B is False and Not answers True, which is stored as -1.
  const Variant flag[] = {Variant::Utf8("0")};
  ASSERT_EQ(InvokeByName(o.get(), "Not", kInvokeMethod, flag, &r), S_OK);
  EXPECT_EQ(r.type(), VarType::Bool);
  EXPECT_EQ(r.intValue(), -1);
  const Variant nul[] = {Variant::Utf8(std::string("a\0b", 3))};
  ASSERT_EQ(InvokeByName(o.get(), "Length", kInvokeMethod, nul, &r), S_OK);
  EXPECT_EQ(r.intValue(), 3);
  // Null does not turn into empty text; an Empty value would.
  const Variant null[] = {Variant::Null()};
  EXPECT_EQ(InvokeByName(o.get(), "Length", kInvokeMethod, null, &r), DISP_E_TYPEMISMATCH);
}

TEST(AutomationBinding, ExceptionsBecomeErrorsWithTheirText) {
  RefPtr<IDispatch> o = NewTestObject();
  // Starts with a value so that the Empty check further down proves the failed call cleared it.
  Variant r = Variant::Int(1);
  const Variant msg[] = {Variant::Utf8("Property x not found")};
  EXPECT_EQ(InvokeByName(o.get(), "Throw", kInvokeMethod, msg, &r), E_UNEXPECTED);
  EXPECT_EQ(ErrorText(), "Property x not found");
  EXPECT_EQ(r.type(), VarType::Empty);
  EXPECT_EQ(InvokeByName(o.get(), "Fail", kInvokeMethod, {}, &r), DISP_E_OVERFLOW);
  EXPECT_EQ(ErrorText(), "custom failure");
  // The object's own text, not the caller's state, travels back.
  std::string text;
  // Calls the object directly by DISPID 4, without the InvokeByName helper. The message comes back
  // through the last argument, which is how it gets out of the object.
  EXPECT_EQ(o->Invoke(4, kInvokeMethod, msg, &r, &text), E_UNEXPECTED);
  EXPECT_EQ(text, "Property x not found");
}

TEST(AutomationBinding, ErrorTextIsPerThread) {
  SetErrorText("main thread");
  std::thread([] {
    // A new thread starts without error text, even though the main thread has set one.
    EXPECT_EQ(ErrorText(), "");
    // Given only a code, SetError stores the standard description of that code.
    SetError(E_FAIL);
    EXPECT_EQ(ErrorText(), "Unspecified error.");
  }).join();
  // Checked after the join, so the other thread's SetError has surely run and still left this text
  // in place.
  EXPECT_EQ(ErrorText(), "main thread");
}

// ---- Reference counting ------------------------------------------------------------

TEST(AutomationObjects, ReferencesKeepObjectsAliveUntilTheLastRelease) {
  // The counts are compared with this starting value, so objects alive before the test do not
  // disturb it.
  const int32_t before = LiveObjectCount();
  {
    RefPtr<IDispatch> o = NewTestObject();
    EXPECT_EQ(LiveObjectCount(), before + 1);
    Variant copy;
    {
      // Takes a reference of its own beside the one held by o.
      Variant v = Variant::Object(o.get());
      copy = v;  // shares the object
      // Moving passes the reference on and leaves v Empty, so the object is not released twice at
      // the end of the block.
      Variant moved = std::move(v);
      EXPECT_EQ(v.type(), VarType::Empty);
    }
    // Two of the three holders are gone now; if copy had not taken a reference, the object would
    // die here.
    o.Reset();
    EXPECT_EQ(LiveObjectCount(), before + 1);  // the copy holds it
    Variant made;
    ASSERT_EQ(InvokeByName(copy.objectValue(), "Make", kInvokeMethod, {}, &made), S_OK);
    ASSERT_EQ(made.type(), VarType::Object);
    // One object is held by copy and the other, built by Make, by made.
    EXPECT_EQ(LiveObjectCount(), before + 2);
    void* unknown = nullptr;
    EXPECT_EQ(made.objectValue()->QueryInterface(kTestIid, &unknown), S_OK);
    // A successful QueryInterface adds a reference, which must be given back or the final count
    // would be one too high.
    static_cast<IUnknown*>(unknown)->Release();
    EXPECT_EQ(made.objectValue()->QueryInterface(IID_IClassFactory, &unknown), E_NOINTERFACE);
    // The pointer still held the old address from the call before, so this proves that a refused
    // interface sets it to null.
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(made.objectValue()->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  }
  EXPECT_EQ(LiveObjectCount(), before);
}

TEST(AutomationObjects, FreeThreadedCallsFromManyThreads) {
  RefPtr<IDispatch> o = NewTestObject();
  // Taken after the object was created, so the closing comparison expects o itself to be still
  // alive.
  const int32_t before = LiveObjectCount();
  std::vector<std::thread> threads;
  // The threads count their failures here, and the test checks the total once after they have
  // ended.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Takes and drops a reference on every pass, so the threads contend for the same reference
        // count.
        Variant held = Variant::Object(o.get());
        const Variant args[] = {Variant::Int(t), Variant::Int(i)};
        Variant r;
        if (InvokeByName(held.objectValue(), "add", kInvokeMethod, args, &r) != S_OK || r.intValue() != t + i)
          ++failures;
        if (PutProperty(o.get(), "Name", Variant::Utf8("t" + std::to_string(t))) != S_OK) ++failures;
        // Makes every thread set its own error text while the others do the same; a shared text
        // could be overwritten before it is read.
        const Variant bad[] = {Variant::Utf8("x")};
        if (InvokeByName(o.get(), "Add", kInvokeMethod, bad, &r) != DISP_E_TYPEMISMATCH ||
            ErrorText().find("parameter A") == std::string::npos)
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Variant calls;
  ASSERT_EQ(GetProperty(o.get(), "Calls", calls), S_OK);
  // Each pass makes two calls that reach the object, Add and the put of Name. The bad Add fails in
  // coercion and is not counted. That makes 4800, plus one for reading Calls itself.
  EXPECT_EQ(calls.intValue(), 8 * 300 * 2 + 1);
  EXPECT_EQ(LiveObjectCount(), before);
}

// ---- Handle tables ----------------------------------------------------------------

TEST(AutomationHandles, KeysAreCheckedByKindAndNeverReusedAtOnce) {
  RefPtr<IDispatch> o = NewTestObject();
  const int32_t h = AddStrongHandle(HandleKind::CObject, o.get());
  ASSERT_GT(h, 0);
  EXPECT_EQ(FindStrongHandle(HandleKind::CObject, h).get(), o.get());
  // A handle is valid only together with its kind; the number alone is not enough.
  EXPECT_FALSE(FindStrongHandle(HandleKind::Token, h));
  EXPECT_FALSE(FindObjectHandle(HandleKind::CObject, h));  // not a weak entry
  EXPECT_FALSE(FindScheduleHandle(h));
  // A removal under the wrong kind must leave the entry in place, which the successful removal
  // below confirms.
  EXPECT_FALSE(RemoveHandle(HandleKind::Token, h));
  // Zero, a negative number and numbers not handed out must simply find nothing.
  for (int32_t bad : {0, -1, h + 1000, INT32_MAX}) EXPECT_FALSE(FindStrongHandle(HandleKind::CObject, bad)) << bad;
  EXPECT_TRUE(RemoveHandle(HandleKind::CObject, h));
  EXPECT_FALSE(RemoveHandle(HandleKind::CObject, h));
  EXPECT_FALSE(FindStrongHandle(HandleKind::CObject, h));
  const int32_t h2 = AddStrongHandle(HandleKind::CObject, o.get());
  // The freed number is not given out again at once, so a stale handle does not silently reach a
  // newer object.
  EXPECT_GT(h2, h);
  EXPECT_TRUE(RemoveHandle(HandleKind::CObject, h2));
  // Zero means that no entry was made, so real handles are above zero.
  EXPECT_EQ(AddStrongHandle(HandleKind::CObject, nullptr), 0);
}

TEST(AutomationHandles, StrongEntriesHoldAReference) {
  const int32_t before = LiveObjectCount();
  // Declared outside the block so that the handle outlives the caller's own reference.
  int32_t h = 0;
  {
    RefPtr<IDispatch> o = NewTestObject();
    h = AddStrongHandle(HandleKind::CObject, o.get());
  }
  EXPECT_EQ(LiveObjectCount(), before + 1);
  // The table holds the last reference, so removing the entry also destroys the object.
  EXPECT_TRUE(RemoveHandle(HandleKind::CObject, h));
  EXPECT_EQ(LiveObjectCount(), before);
}

// A token-like object: a weak entry it adds and removes itself.
class TokenLike final : public AutoObject {
public:
  // The base is constructed before handle_, so the table receives a pointer to a complete
  // AutoObject. The entry adds no reference; if it did, the object could not reach its destructor
  // by Release alone.
  TokenLike() : AutoObject(kTestInterface), handle_(AddObjectHandle(HandleKind::Token, this)) {}
  // The entry would otherwise outlive the object and point to freed memory.
  ~TokenLike() override { RemoveHandle(HandleKind::Token, handle_); }
  int32_t handle() const { return handle_; }

protected:
  // Does nothing, because these objects are used only for handle lookups.
  void InvokeMember(const MemberInfo&, std::span<Variant>, Variant&) override {}

private:
  int32_t handle_;
};

TEST(AutomationHandles, WeakEntriesFindLiveObjectsOnly) {
  // A raw pointer is kept so that the test decides when the initial reference goes, by calling
  // Release below.
  auto* token = new TokenLike;
  const int32_t h = token->handle();
  ASSERT_GT(h, 0);
  {
    // The lookup returns a counted reference. It must end with this block, or the Release below
    // would not be the last one.
    RefPtr<AutoObject> found = FindObjectHandle(HandleKind::Token, h);
    EXPECT_EQ(found.get(), token);
    EXPECT_FALSE(FindObjectHandle(HandleKind::ScheduleValue, h));
    // A weak entry is not visible to the strong lookup, even under the right kind.
    EXPECT_FALSE(FindStrongHandle(HandleKind::Token, h));
  }
  token->Release();
  EXPECT_FALSE(FindObjectHandle(HandleKind::Token, h));
}

TEST(AutomationHandles, WeakLookupsRaceWithReleases) {
  // One round may miss the critical moment, so many rounds give the two threads different timings.
  for (int round = 0; round < 200; ++round) {
    auto* token = new TokenLike;
    const int32_t h = token->handle();
    std::atomic<bool> go{false};
    std::thread finder([&] {
      // Spins until the main thread is about to release, so that lookups and destruction overlap.
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) {
        // The lookup must give either nothing or a reference that keeps the object alive. It must
        // not revive an object whose count has already reached zero.
        RefPtr<AutoObject> found = FindObjectHandle(HandleKind::Token, h);
        if (found) {
          // Reads through the object, which a memory checker would catch if the object were
          // already freed.
          EXPECT_EQ(found->Info().name, std::string("ITestObject"));
        }
      }
    });
    go = true;
    token->Release();
    // The finder may hold the last reference for a moment, so the object is surely gone only after
    // the join.
    finder.join();
    EXPECT_FALSE(FindObjectHandle(HandleKind::Token, h));
  }
}

TEST(AutomationHandles, ScheduleValuesAreCopiedThroughTheirHandle) {
  auto value = std::make_shared<ScheduleValue>();
  const int32_t h = AddScheduleHandle(value);
  ASSERT_GT(h, 0);
  ScheduleValue::Bytes bytes{};
  // Gives neighbouring bytes different values, so a shifted or partial copy would show; products
  // above 255 wrap.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  auto found = FindScheduleHandle(h);
  ASSERT_TRUE(found);
  found->Write(bytes);
  // Written through found and read through value: the handle leads to the same shared object and
  // not to a copy.
  EXPECT_EQ(value->Read(), bytes);
  EXPECT_FALSE(FindObjectHandle(HandleKind::ScheduleValue, h));
  // Both shared pointers must go, since found keeps the value alive as well as its owner does.
  found.reset();
  value.reset();
  EXPECT_FALSE(FindScheduleHandle(h));  // the owner is gone
  // The entry stays in the table after its value has died, so it still has to be removed by hand.
  EXPECT_TRUE(RemoveHandle(HandleKind::ScheduleValue, h));
}

}  // namespace
