// The tag-list grammar of signatures and key records: what it reads, what
// it refuses, and the signed form cut exactly where it found b=.
#include "filtering/auth/DKIMTagList.h"

#include <gtest/gtest.h>

#include <string>

#include "filtering/auth/DomainKeys.h"

namespace dkim_tag_list_test {

TEST(DKIMTagList, ValuesAsTheGrammarReadsThem) {
  struct Case {
    const char* list;
    const char* name;
    const char* value;
    bool present;
  };
  const Case kCases[] = {
      {"a=1; b=2", "b", "2", true},
      {" a = 1 ;b=two words ;", "b", "two words", true},
      {"a=x\r\n y; b=1", "a", "x y", true},          // a fold inside a value
      {"a=x\n\ty; b=1", "a", "x\ty", true},         // LF alone folds too; the tab stays
      {"h=From:\r\n To", "h", "From: To", true},
      {"z=a=b=c; g=1", "z", "a=b=c", true},
      {"z=a=b=c; g=1", "g", "1", true},
      {"b=\"sig\" l=5", "b", "\"sig\" l=5", true},    // one value: no l= tag
      {"b=\"sig\" l=5", "l", "", false},
      {"e=; f=1", "e", "", true},
      {"S=tl", "s", "", false},                       // names are case-sensitive
      {"q_9=1", "q_9", "1", true},
  };
  for (const Case& c : kCases) {
    const auto list = TDKIMTagList::Parse(c.list);
    ASSERT_TRUE(list) << c.list;
    EXPECT_EQ(list->Has(c.name), c.present) << c.list;
    EXPECT_EQ(list->Value(c.name), c.value) << c.list;
  }
}

TEST(DKIMTagList, RefusesWhatTheGrammarDoesNotRead) {
  const char* const kLists[] = {
      "",                 // no pair
      " \r\n ",           // only white space
      ";",                // an empty pair
      "a=1;;b=2",         // an empty pair inside
      "; a=1",            // a leading ";"
      "a",                // no "="
      "=1",               // no name
      "1a=1",             // a name starts with a letter
      "a-b=1",            // "-" is no name character
      "a b=1",            // nor is a blank
      "a=1; a=2",         // a name twice
      "b=x; b=x",         // b= twice
      "a=x\r\ny",         // a line break not folded
      "a=x\r\n",          // one at the end
      "a=x\ry",           // a CR alone
      "a=\x01",           // a control byte
      "a=caf\xC3\xA9",    // eight-bit bytes
  };
  for (const char* list : kLists) EXPECT_FALSE(TDKIMTagList::Parse(list)) << list;
  EXPECT_FALSE(TDKIMSignatureField::Parse("no colon b=1"));
}

// The signed form keeps every byte of the field but the b= value and the
// white space around it, which goes wherever the parse found it.
TEST(DKIMTagList, SignedFormCutsExactlyTheValue) {
  struct Case {
    const char* field;
    uint8_t code;
    const char* form;
  };
  const Case kCases[] = {
      {"DKIM-Signature: a=1; b=abc; c=2\r\n", kDKIMSimple, "DKIM-Signature: a=1; b=; c=2"},
      {"DKIM-Signature: a=1;\r\n   b=ab\r\n\tcd\r\n", kDKIMSimple, "DKIM-Signature: a=1;\r\n   b="},
      {"X: b = ab \r\n cd ;c=1", kDKIMSimple, "X: b =;c=1"},
      {"X: c=1; b=\"q\" l=5", kDKIMSimple, "X: c=1; b="},
      {"X: c=1 ;  d=2", kDKIMSimple, "X: c=1 ;  d=2"},  // no b=: taken whole
      {"DKIM-Signature: A=1;  b=abc;\r\n c=2", kDKIMRelaxed, "dkim-signature:A=1; b=; c=2"},
      {"DKIM-Signature: c=1;\r\n b=abc", kDKIMRelaxed, "dkim-signature:c=1; b="},
  };
  for (const Case& c : kCases) {
    const auto field = TDKIMSignatureField::Parse(c.field);
    ASSERT_TRUE(field) << c.field;
    EXPECT_EQ(field->SignedForm(c.code), c.form) << c.field;
  }
}

}  // namespace dkim_tag_list_test
