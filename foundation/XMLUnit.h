// The library's own small XML toolkit, used for every XML file and reply of
// the system. Three layers:
//  - text helpers: escaping and unescaping with a text mode that may also
//    convert between the system code page and UTF-8, and entity decoding;
//  - a flat scanner (TXMLType) that finds the value of the next element of
//    a given name without building a tree;
//  - the element tree TXMLObject with its parser and writer, a tag stripper
//    for HTML text and three tiny value converters.
//
// It is lenient: it reads the system's own documents, accepts sloppy ones,
// and neither validates nor reports syntax errors. Nothing here throws on
// bad input (only std::bad_alloc can leave). No shared state: a tree or a
// scanner must not be used by two threads at once.
//
// Positions of the scanner are 1-based (0 = start), as stored by callers.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Object.h"

// ---- Text modes ------------------------------------------------------------

// How a helper stores or reads text:
//   0 escaping and entities, 8-bit text with a byte >= 128 converted to UTF-8
//     when stored and back to 8-bit text when read;
//   1 escaping and entities, no charset conversion;
//   2 no escaping, charset conversion as in mode 0;
//   3 raw.
// Other values do neither.
using TXMLTextMode = uint8_t;
constexpr TXMLTextMode xtmEscapedAnsi = 0;
constexpr TXMLTextMode xtmEscaped = 1;
constexpr TXMLTextMode xtmAnsi = 2;
constexpr TXMLTextMode xtmRaw = 3;

// ---- Text helpers ----------------------------------------------------------

// Modes 0 and 1: "&" -> "&amp;", '"' -> "&quot;", "<" -> "&lt;",
// ">" -> "&gt;" and, unless keepApostrophe, "'" -> "&apos;" (so an escaped
// "&lt;" is escaped again). Modes 0 and 2: then 8-bit text holding a byte of
// 128 or more is converted to UTF-8.
std::string EscapeXMLText(std::string_view text, TXMLTextMode mode, bool keepApostrophe);
// Modes 0 and 1: entities decoded (DecodeXMLEntities without charset) when
// the text holds "&". Modes 0 and 2: then text holding a byte of 128 or more
// is read as UTF-8 and turned into 8-bit text ("?" for what the code page
// lacks).
std::string UnescapeXMLText(std::string_view text, TXMLTextMode mode);
// Decodes "&name;" entities of 1 to 7 name characters, scanning backwards
// so a replacement is never decoded again ("&amp;lt;" gives "&lt;"):
//  - "#" and a number (decimal, or hex after "x", "0x", "$"): the byte of
//    the number's low 8 bits;
//  - amp, quot, apos, lt, gt (any case); nbsp (any case) gives a blank;
//  - the ISO 8859-1 names of XMLLatin1EntityNames (case-sensitive): the two
//    UTF-8 bytes of that code;
//  - any other name stays as written.
// charset names the 8-bit charset of numeric entities (empty: none). Runs in
// time linear in the text.
std::string DecodeXMLEntities(std::string_view text, std::string_view charset);

// The entity names of the codes 161 ("iexcl") to 255 ("yuml"), indexed by
// code - 161.
extern const std::array<std::string_view, 95> XMLLatin1EntityNames;

// ---- Flat scanner ------------------------------------------------------------

// Scanner cursor: the text, the tag name looked for and the 1-based position
// of the last ">" consumed (0 = start). Holds copies only.
struct TXMLType {
  std::string Text;
  std::string TagName;
  int32_t Position = 0;
};

// Text and tag name set, position 0.
void XMLScannerInit(TXMLType& scanner, std::string_view text, std::string_view tagName);
// Clears the scanner, then reads the whole file (8-bit name) as its text.
// False for an empty name or a file that cannot be read.
bool XMLScannerLoadFile(TXMLType& scanner, const std::string& fileName);
// Sets the tag name and rewinds to position 0.
void XMLScannerSelectTag(TXMLType& scanner, std::string_view tagName);
// Finds the next element named TagName after the position ("<ab" does not
// match the name "a"; nested elements of the same name are not counted).
// True with its content, or with wholeElement the element from "<" through
// its closing ">", unescaped by mode (mode 3 raw). An empty element
// ("<a/>") gives true and an empty value (its raw tag with wholeElement).
// False with an empty value when no element or its closing tag is missing.
bool XMLScannerNextTagValue(TXMLType& scanner, bool wholeElement, TXMLTextMode mode,
                            std::string& value);
// Rewinds, selects tagName and finds its first element.
bool XMLScannerGetTagValue(TXMLType& scanner, std::string_view tagName, bool wholeElement,
                           TXMLTextMode mode, std::string& value);
// Empties the text and the tag name.
void XMLScannerClear(TXMLType& scanner);

// ---- Attributes of one tag's text ("<" through ">") ---------------------------

struct TXMLAttribute {
  std::string Name;
  std::string Value;
};
using TXMLAttributes = std::vector<TXMLAttribute>;

// The value of attribute name (case-sensitive) before the tag's first ">",
// unescaped by mode; empty when absent. A quoted value runs to its closing
// quote; an unquoted one ends before a blank, tab, CR, LF or ">" (a "/"
// closing the tag is not part of it).
std::string GetXMLTagAttribute(std::string_view tagText, std::string_view name,
                               TXMLTextMode mode);
// Replaces attributes with those of the tag text, in one pass linear in its
// length. Outside quotes a name runs from after a blank (or from the "<") to
// the next "="; a further "=" before the next blank starts no name. Each
// value is the one GetXMLTagAttribute gives, so a repeated name gets its
// first value again, as long as such repeated values add up to no more than
// the tag's length (then an empty one). A tag text of 2 characters or less
// leaves attributes unchanged.
void ParseXMLTagAttributes(std::string_view tagText, TXMLTextMode mode, TXMLAttributes& attributes);
// Tag characters the two routines above have examined on this thread so far
// (walks, searches and value reads), so tests can count their work.
uint64_t XMLAttributeStepsForTest();

// ---- Element tree ------------------------------------------------------------

// Element kinds.
using TXMLElementKind = uint8_t;
constexpr TXMLElementKind xekElement = 0;
constexpr TXMLElementKind xekClosingTag = 1;  // written as "</name>" only
constexpr TXMLElementKind xekOpeningTag = 2;  // written as "<name>" only
constexpr TXMLElementKind xekInstruction = 3;  // "<?name ...?>"

// Nesting limit of the parser: an element that would lie deeper than this
// below the element parsed into ends parsing as an unterminated tag does.
constexpr int kXMLMaxParseDepth = 1000;
// Names of elements and attributes are short strings: longer ones are cut.
constexpr std::size_t kXMLMaxNameLength = 255;

class TXMLObject;
using TXMLChildren = std::vector<std::unique_ptr<TXMLObject>>;

// An element. It owns its children; Text and attribute values are held in
// their stored (escaped) form. An empty Name marks an unnamed container,
// the usual root, which is written as its text and children only.
class TXMLObject : public TObject {
public:
  TXMLObject() = default;
  TXMLObject(const TXMLObject&) = delete;
  TXMLObject& operator=(const TXMLObject&) = delete;
  // Frees the whole subtree, however deep, without recursion.
  ~TXMLObject() override;

  TXMLChildren Children;
  TXMLAttributes Attributes;
  std::string Text;
  std::string Name;
  TXMLElementKind Kind = xekElement;

  // Frees every child and empties the attributes, text and name; the kind
  // stays.
  void Clear();
  // An empty value stores nothing. With replace the first attribute of
  // exactly that name gets the value, else a new one is appended
  // (duplicates possible). The value is stored escaped by mode (mode 3 raw).
  void SetAttribute(std::string_view name, std::string_view value, bool replace,
                    TXMLTextMode mode);
  // Appends a child of kind 0; a non-empty text is set with SetText. The
  // child is owned by this element and lives as long as it stays in it.
  TXMLObject* AddChild(std::string_view name, std::string_view text, TXMLTextMode mode);
  // AddChild only for a non-empty text; the child or nullptr.
  TXMLObject* AddChildIfNotEmpty(std::string_view name, std::string_view text,
                                 TXMLTextMode mode);
  // Stores text raw for mode 3, else through EscapeXMLText (no apostrophe
  // kept).
  void SetText(std::string_view text, TXMLTextMode mode);
  // The stored text, raw for mode 3, else through UnescapeXMLText.
  std::string GetText(TXMLTextMode mode) const;
  // The first child whose name equals name exactly; nullptr when none.
  TXMLObject* FindChild(std::string_view name) const;
  // defaultText when element is null or has no such child, else the text
  // of its first such child.
  static std::string GetChildText(const TXMLObject* element, std::string_view name,
                                  TXMLTextMode mode, std::string_view defaultText);

  // The element as text (callers pass depth 0). With indent every named
  // element stands on its own line ending in CR LF, each level 3 blanks
  // further in (top-level elements of an unnamed root at none). With header
  // the XML declaration and CR LF come first. Stored text and values are
  // written as stored: the writer escapes nothing.
  std::string WriteXML(bool indent, bool header, int depth = 0) const;
  // The text WriteXML(indent, header) gives, handed to sink in pieces of
  // about 64 KiB as it is written (never held whole).
  void WriteXMLTo(bool indent, bool header, const std::function<void(std::string_view)>& sink) const;
  // WriteXML to a file (replaced whole); false when the text is empty or
  // the file cannot be written.
  bool SaveToXMLFile(const std::string& fileName, bool indent, bool header) const;
  // Parses text and appends what it finds to this element's children
  // (existing ones stay). With keepInstructions, top-level "<?name ...?>"
  // become children of kind 3; otherwise they are skipped like comments,
  // declarations and CDATA sections. Mixed content keeps only the elements.
  // Text after the last tag is dropped; an unterminated tag, a closing tag
  // at the top level, or nesting deeper than kXMLMaxParseDepth ends
  // parsing.
  void ParseXML(std::string_view text, bool keepInstructions);
  // Reads the file (8-bit name) and parses it into this element, which is
  // not cleared first; false when the file is missing or empty.
  bool LoadFromXMLFile(const std::string& fileName, bool keepInstructions);

private:
  void WriteXMLText(std::string& out, bool indent, bool header, int depth,
                    const std::function<void(std::string_view)>* sink) const;
};

// ---- Element tree over a text ---------------------------------------------------

// The tree TXMLObject::ParseXML builds, held flat over the parsed text: the
// elements in document order in one array (node 0 is the unnamed root),
// names and texts as views into the text, attributes copied into one
// buffer. Parsing allocates per document, not per element, so a large
// document is read and written at a fraction of the tree's cost. The text
// passed to Parse must stay alive and unchanged while the tree is used.
class TXMLSpanTree {
public:
  // No such node (0 is the root, which is never a child or sibling).
  static constexpr uint32_t kNone = 0;

  // Replaces the tree with the one TXMLObject::ParseXML(text,
  // keepInstructions) gives an empty unnamed element: the same elements,
  // kinds, names, stored texts and attributes.
  void Parse(std::string_view text, bool keepInstructions);

  uint32_t Size() const { return uint32_t(nodes_.size()); }
  std::string_view Name(uint32_t node) const;
  // The stored (escaped) text; empty for an element that has children.
  std::string_view Text(uint32_t node) const;
  TXMLElementKind Kind(uint32_t node) const { return nodes_[node].kind; }
  uint32_t FirstChild(uint32_t node) const { return nodes_[node].first; }
  uint32_t NextSibling(uint32_t node) const { return nodes_[node].next; }
  // The first child named exactly name; kNone when none.
  uint32_t FindChild(uint32_t node, std::string_view name) const;
  // The text of the first child named name through UnescapeXMLText (raw
  // for mode 3); defaultText when there is no such child.
  std::string ChildText(uint32_t node, std::string_view name, TXMLTextMode mode,
                        std::string_view defaultText) const;
  uint32_t AttributeCount(uint32_t node) const { return nodes_[node].attributeCount; }
  // The k-th attribute's name and stored value.
  std::pair<std::string_view, std::string_view> Attribute(uint32_t node, uint32_t k) const;

  // The text TXMLObject::WriteXMLTo(indent, header, sink) gives for the
  // tree parsed from the same text, in pieces of about 256 KiB.
  void WriteXMLTo(bool indent, bool header, const std::function<void(std::string_view)>& sink) const;

private:
  struct Node {
    uint64_t nameAt = 0;  // in the parsed text
    uint64_t textAt = 0;  // in the parsed text, or in extra_ with textInExtra
    uint64_t textLength = 0;
    uint32_t first = kNone, next = kNone;
    uint32_t attributesAt = 0, attributeCount = 0;
    uint16_t nameLength = 0;
    TXMLElementKind kind = xekElement;
    bool textInExtra = false;
  };
  struct AttributeSpan {
    uint64_t at;  // in attributeText_: the name, then the value
    uint32_t nameLength, valueLength;
  };
  void AppendText(Node& node, size_t from, size_t to);
  bool PlainTagAttributes(std::string_view tagText, size_t from, Node& node);

  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<AttributeSpan> attributes_;
  std::string attributeText_;
  std::string extra_;  // texts interrupted by comments, joined
  TXMLAttributes scratch_;
};

// ---- Other helpers -------------------------------------------------------------

// Text without its HTML tags. With appendLink and "http://" in the text (any
// case) the scheme and host of the first such address are appended after a
// blank. Each "<" ... ">" is removed (a later "<" before the ">" starts the
// tag anew; a "<" without a later ">" stays); with brAsBlank a br tag
// ("br" or "br/", any case) becomes one blank. With decodeEntities the
// entities are decoded last (DecodeXMLEntities without charset).
std::string StripHTMLTags(std::string_view text, bool appendLink, bool brAsBlank,
                          bool decodeEntities);

// The decimal text of value (Booleans give "0" and "1").
std::string BoolToXMLText(uint8_t value);
// True for "true" in any case or for "1".
bool XMLTextToBool(std::string_view text);
// The decimal text of value; empty for 0.
std::string IntToXMLText(int64_t value);
