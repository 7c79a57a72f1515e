// Record texts of the groupware service: header columns, record lines and
// their URL-encoded values.
#include "core/CalendarUnit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Columns = std::vector<std::pair<std::string, size_t>>;

Columns ColumnsOf(const THeaderIndexList& list) {
  Columns out;
  for (const THeaderIndexItem& item : list) out.emplace_back(item.name, item.index);
  return out;
}

TEST(ParseHeaderIndexList, Table) {
  struct Case {
    std::string text;
    Columns columns;
  } cases[] = {
      {"Name&City", {{"name", 0}, {"city", 1}}},
      {"a&&b", {{"a", 0}}},  // the scan stops at the first empty item
      {" ID & Owner Name \r\nrow&row\r\n", {{"id", 0}, {"owner name", 1}}},
      {"a&b&", {{"a", 0}, {"b", 1}}},
      {"&a", {}},
      {"a& &b", {{"a", 0}}},  // a blank item is empty once trimmed
      {"a&a", {{"a", 0}, {"a", 1}}},
      {"\nName", {}},  // only the first line counts
      {"", {}},
      {"\xC4rger&X", {{"\xC4rger", 0}, {"x", 1}}},  // A-Z only are folded
  };
  for (const Case& c : cases) {
    THeaderIndexList list = {{"stale", 9}};
    ParseHeaderIndexList(c.text, list);
    EXPECT_EQ(ColumnsOf(list), c.columns) << c.text;
  }
}

TEST(DropFirstLine, Table) {
  struct Case {
    std::string text;
    bool ensure;
    std::string rest;
  } cases[] = {
      {"head\r\nrow1\r\nrow2", true, "row1\r\nrow2\r\n"},
      {"head\r\nrow1\r\nrow2", false, "row1\r\nrow2"},
      {"head\nrow\n", true, "row\n"},
      {"head\r\n", true, ""},
      {"head", true, ""},  // no line feed: everything goes
      {"", true, ""},
      {"\nrow\r", true, "row\r\r\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    DropFirstLine(text, c.ensure);
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ParseHeaderRecordLines, ColumnsAndRecordsOfAReply) {
  std::string text = "Name&City\r\nJohn+Smith&New%20York\r\n  Ann & Oslo%2C%20Norway  ";
  THeaderIndexList list;
  ASSERT_TRUE(ParseHeaderRecordLines(text, list));
  EXPECT_EQ(text, "John+Smith&New%20York\r\n  Ann & Oslo%2C%20Norway  \r\n");
  const std::string first = "John+Smith&New%20York";
  EXPECT_EQ(GetHeaderRecordValue(first, "name", list), "John Smith");
  EXPECT_EQ(GetHeaderRecordValue(first, "City", list), "New York");
  EXPECT_EQ(GetHeaderRecordValue("  Ann & Oslo%2C%20Norway  ", "CITY", list), "Oslo, Norway");

  // A header without columns: false, and the rest is still taken off.
  text = "&Name\r\nrow";
  EXPECT_FALSE(ParseHeaderRecordLines(text, list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(text, "row\r\n");
  text.clear();
  EXPECT_FALSE(ParseHeaderRecordLines(text, list));
  EXPECT_EQ(text, "");
}

TEST(GetHeaderRecordValue, MissingColumnsFieldsAndBadEscapes) {
  THeaderIndexList list;
  ParseHeaderIndexList("a&b&c&a", list);
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"1&2&3&4", "a", "1"},  // a repeated column: the first one wins
      {"1&2&3&4", "c", "3"},
      {"1&2&3&4", "d", ""},   // not a column
      {"1&2&3&4", " a", ""},  // names are not trimmed
      {"1&2", "c", ""},       // the line is short
      {"", "b", ""},
      {"&&%zz%4", "c", "%zz\x04"},
      {"&%25%41+%2B&", "b", "%A +"},
      {"&&%00", "c", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetHeaderRecordValue(c.line, c.name, list), c.value) << c.line;
  EXPECT_EQ(GetHeaderRecordValue("x", "a", {}), "") << "no columns";
}

TEST(GetHeaderRecordValue, LongAndRandomTexts) {
  // Many columns and a long record line: the value at the far end is found.
  std::string header, line;
  for (int i = 0; i < 20000; ++i) {
    header += "c" + std::to_string(i) + "&";
    line += std::to_string(i) + "&";
  }
  THeaderIndexList list;
  ParseHeaderIndexList(header, list);
  ASSERT_EQ(list.size(), 20000u);
  EXPECT_EQ(list.back().index, 19999u);
  EXPECT_EQ(GetHeaderRecordValue(line, "C19999", list), "19999");

  std::mt19937 rng(2105);
  const std::string alphabet = "&&%+aA1 \r\n\xFF";
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 60, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    const std::string original = text;
    ParseHeaderRecordLines(text, list);
    for (const THeaderIndexItem& column : list) {
      EXPECT_FALSE(column.name.empty()) << original;
      EXPECT_LE(GetHeaderRecordValue(text, column.name, list).size(), text.size()) << original;
    }
  }
}

}  // namespace
