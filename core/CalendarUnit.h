// Calendar unit: the record texts that the groupware service returns. Such
// a text is a header line of "&"-separated column names, then one line per
// record with its "&"-separated, URL-encoded values in the same order.
//
// Nothing here keeps state; every routine may run on any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One column of a record text: its lower-cased name and 0-based position.
struct THeaderIndexItem {
  std::string name;
  size_t index = 0;
};
using THeaderIndexList = std::vector<THeaderIndexItem>;

// Fills list (emptied first) from the first line of text (up to the first
// LF, trimmed): its "&"-separated items, trimmed and lower-cased, with their
// positions. The scan stops at the first empty item, so "a&&b" gives the
// column a alone and an empty header no column.
void ParseHeaderIndexList(std::string_view text, THeaderIndexList& list);

// Removes everything up to and including the first LF (the whole text when
// there is none). With ensureLineEnd, a rest that is not empty and does not
// end in LF gets CR LF appended.
void DropFirstLine(std::string& text, bool ensureLineEnd);

// ParseHeaderIndexList on the first line of text, which is then dropped;
// the record lines left in text end in a line break. True when the header
// names at least one column.
bool ParseHeaderRecordLines(std::string& text, THeaderIndexList& list);

// The value of the column name (compared lower-cased) in one record line:
// the field at the column's position of line split at "&", trimmed and URL-
// decoded ("+" becomes a blank; UrlDecodeText). Empty when name is not a
// column of list or the line has fewer fields.
std::string GetHeaderRecordValue(std::string_view line, std::string_view name, const THeaderIndexList& list);
