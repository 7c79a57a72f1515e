#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/AddressSyntax.h"

using namespace std::string_literals;

namespace {

struct SingleAddressCase {
  std::string field;  // std::string, so a zero byte inside stays part of the text
  std::string address;
};

const SingleAddressCase kSingleAddressCases[] = {
    // More than one address, in every spelling a sender might try.
    {"a@x;b@y", ""},
    {"Sam <a@x;b@y>", ""},
    {"a@x, b@y", ""},
    {"a@x.test, Sam <b@y.test>", ""},  // "@" in what would be the display name
    {"group: a@x, b@y;", ""},
    {"Undisclosed recipients:;", ""},
    {"a@x\r\n[Everyone]\r\nv@x", ""},
    {"a@x\0b@y"s, ""},  // a zero byte hides nothing
    {"<a@x> <b@y>", ""},
    {"<a@x>, <b@y>", ""},
    {"a@x.test,", ""},
    {"Sam <a@x.test>;", ""},
    {"\"a;b\"@x.test", ""},    // separators inside a quoted local part
    {"\"<v@y>\"@x.test", ""},
    {"a@[1.2.3.4;b@y]", ""},  // and inside a domain literal
    // No address at all, or not local-part "@" domain.
    {"", ""},
    {"\"\"", ""},
    {"\"\"@x.test", ""},
    {"   ", ""},
    {"no-at-sign", ""},
    {"Sam Smith", ""},
    {"a@", ""},
    {"@x", ""},
    {"a@@x", ""},
    {"a.@x", ""},
    {"a..b@x", ""},
    {".a@x", ""},
    {"a@x.", ""},
    {"a@[]", ""},
    {"<@route:a@x>", ""},
    {"<a@x", ""},
    {"Sam (unclosed <a@x>", ""},
    {"\"unclosed <a@x>", ""},
    {"a>b <x@y>", ""},  // a ">" before the address
    {"a b@x", ""},
    {"\"a\tb\"@x.test", ""},  // a tab inside a quoted string is a control character
    {"a@x\x7F", ""},
    // One address.
    {"a@x.test", "a@x.test"},
    {" <a@x.test> ", "a@x.test"},
    {"<a@x.test>", "a@x.test"},
    {"< a@x.test >", "a@x.test"},
    {"Sam <a@x.test>", "a@x.test"},
    {"\"Sam, Jr.\" <a@x.test>", "a@x.test"},
    {"\"Sam <sam@y.test>\" <a@x.test>", "a@x.test"},  // the first "<" outside quotes
    {"M\xC3\xBCller, Hans <h@x.test>", "h@x.test"},  // a decoded display name, unquoted
    {"Sam (sam@y.test) <a@x.test>", "a@x.test"},      // a comment in the display name
    {"a@x.test (comment)", "a@x.test"},
    {"(c) a@x.test (c (nested) \\) c)", "a@x.test"},
    {"a @ x.test", "a@x.test"},
    {"\tSam\t<a@x.test>\t", "a@x.test"},
    {"\"john doe\"@x.test", "\"john doe\"@x.test"},
    {"Sam <\"john doe\"@x.test>", "\"john doe\"@x.test"},
    {"a@[127.0.0.1]", "a@[127.0.0.1]"},
    {"first.last+tag@sub.x.test", "first.last+tag@sub.x.test"},
    {"j\xC3\xB6rg@x.test", "j\xC3\xB6rg@x.test"},
};

}  // namespace

TEST(AddressSyntax, ParseSingleAddress) {
  for (const SingleAddressCase& c : kSingleAddressCases)
    EXPECT_EQ(ParseSingleAddress(c.field), c.address) << "field: " << c.field;
}

TEST(AddressSyntax, ParseSingleAddressGarbage) {
  // Every prefix of every case parses without fault; deep comments cost
  // nothing but a counter.
  for (const SingleAddressCase& c : kSingleAddressCases)
    for (size_t n = 0; n <= c.field.size(); ++n) (void)ParseSingleAddress(std::string_view(c.field).substr(0, n));
  EXPECT_EQ(ParseSingleAddress(std::string(100000, '(') + "a@x"), "");
  EXPECT_EQ(ParseSingleAddress(std::string(50000, '(') + std::string(50000, ')') + "a@x"), "a@x");
  EXPECT_EQ(ParseSingleAddress(std::string(100000, '<')), "");
  EXPECT_EQ(ParseSingleAddress("a@x\\"), "");
}

TEST(AddressSyntax, IsSingleAddress) {
  const struct {
    std::string text;
    bool single;
  } cases[] = {
      {"a@x.test", true},
      {"first.last+tag@x.test", true},
      {"a@[127.0.0.1]", true},
      {"", false},
      {"a@x;b@y", false},
      {"a@x,b@y", false},
      {"a@x b@y", false},
      {"a@x\r\nb@y", false},
      {"a@x\nb", false},
      {"a@x\tb", false},
      {"a@x\0b"s, false},
      {"a@x\x7F", false},
      {"a@@x", false},
      {"a@x@y", false},
      {"@x", false},
      {"a@", false},
      {"a", false},
      {"\"john doe\"@x.test", false},  // one address, but not fit for a file line
  };
  for (const auto& c : cases) EXPECT_EQ(IsSingleAddress(c.text), c.single) << "text: " << c.text;
}

// The sender identity of a raw field value: comments are skipped wherever
// they stand, whatever they hold; a list in any spelling, a group, the null
// sender and an encoded word give no identity or stay opaque.
TEST(AddressSyntax, ParseSenderIdentity) {
  const SingleAddressCase cases[] = {
      {"<ceo@bank.test> (<mallory@evil.test>)", "ceo@bank.test"},
      {"ceo@bank.test (Mallory <mallory@evil.test>)", "ceo@bank.test"},
      {"\"The CEO\" <ceo@bank.test> (via <mallory@evil.test>)", "ceo@bank.test"},
      {"ceo(<mallory@evil.test>)@bank.test", "ceo@bank.test"},
      {"(<ceo@bank.test>) mallory@evil.test", "mallory@evil.test"},
      {"Mallory (<ceo@bank.test>) <mallory@evil.test>", "mallory@evil.test"},
      {"Mallory <mallory@evil.test (x <ceo@bank.test>)>", "mallory@evil.test"},
      {"ceo@bank.test (a \\) <mallory@evil.test>)", "ceo@bank.test"},
      {"ceo@bank.test (a (b) <mallory@evil.test>)", "ceo@bank.test"},
      {"\"x <ceo@bank.test>\" <mallory@evil.test>", "mallory@evil.test"},
      {"\"Doe, John\" <j@x.test>", "j@x.test"},
      {"(a, b; c) j@x.test", "j@x.test"},
      {"<j@x.test>", "j@x.test"},
      // An encoded word is a display name, never structure.
      {"=?utf-8?q?=3Cceo=40bank.test=3E_=28?= <mallory@evil.test> (=?utf-8?q?=29?=)", "mallory@evil.test"},
      {"=?utf-8?Q?M=C3=BCller,_Hans?= <h@x.test>", "h@x.test"},  // one word, one display name
      {"=?utf-8?Q?a,?= =?utf-8?B?Yg==?= <h@x.test>", "h@x.test"},
      {"=?utf-8?Q?a ,?= <h@x.test>", ""},  // a blank ends no word: the "," stands outside one
      {"=?,?= <h@x.test>", ""},
      // Two mailboxes, none, or a list separator outside quotes: no identity.
      {"ceo@bank.test <mallory@evil.test>", ""},
      {"Doe, John <j@x.test>", ""},
      {"Mallory, <ceo@bank.test>", ""},
      {"<j@x.test>;", ""},
      {"Friends: ceo@bank.test;", ""},
      {"a@x.test, b@y.test", ""},
      {"<>", ""},
      {"", ""},
      {"Mallory <mallory@evil.test> (unclosed", ""},
  };
  for (const SingleAddressCase& c : cases) EXPECT_EQ(ParseSenderIdentity(c.field), c.address) << "field: " << c.field;
  for (const SingleAddressCase& c : cases)
    for (size_t n = 0; n <= c.field.size(); ++n) (void)ParseSenderIdentity(std::string_view(c.field).substr(0, n));
}
