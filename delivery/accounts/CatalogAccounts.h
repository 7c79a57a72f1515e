// Catalog accounts: a small file server reached by mail. The handler itself
// is declared in delivery/accounts/AccountHandlers.h; this header gives the pieces
// that tests and tools reach on their own: one catalog definition as read
// from the catalog file, and the word splitting of a command line.
#pragma once
#include <string>
#include <string_view>

// One CATALOG element of a catalog file. Text fields hold at most 255
// bytes; ITEMS is whole.
struct TCatalogItem {
  std::string Name;
  std::string Pass;
  bool PathEnabled = false;
  bool Recursive = false;
  bool Package = false;
  std::string Path;
  std::string PackageName;
  std::string Items;  // lines "name|full path of its file"
};

// Reads the tags of one CATALOG element's raw text (entities decoded in
// each value, Booleans "true" in any case or "1"); the item is cleared first.
void LoadCatalogItem(std::string_view elementText, TCatalogItem& item);

// The byte that separates the words of a command line.
constexpr char kCatalogWordSeparator = char(0xFF);

// A command line with its words separated by kCatalogWordSeparator: runs
// of blanks count as one (inside quotes too), blanks outside double quotes
// separate, and the quotes are dropped.
std::string SeparateCatalogWords(std::string line);
