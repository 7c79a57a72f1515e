// The tag lists of domain key signatures and key records, read by one
// grammar: "name=value" specs separated by ";" (RFC 6376 section 3.2).
// A signature field is parsed once; its tags and the place its b= value
// is removed before hashing both come from that one parse, and the signed
// form of a signature field is built only from a parsed field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TDKIMSignatureField;

// A tag list read by the grammar:
//   tag-list  = tag-pair *( ";" tag-pair ) [ ";" ]
//   tag-pair  = [FWS] tag-name [FWS] "=" [FWS] tag-value [FWS]
//   tag-name  = ALPHA *( ALPHA / DIGIT / "_" )
//   tag-value = [ tval *( 1*(WSP / FWS) tval ) ],  tval = 1*( %x21-3A / %x3C-7E )
// FWS is blanks and tabs, and line breaks (CR LF or LF) each followed by a
// blank or tab. Names are case-sensitive. The copy holds its own text.
class TDKIMTagList {
public:
  // The list of text; nullopt when text is not one: an empty list, an empty
  // pair (";;", a leading ";"), a pair without "=", a bad name, a value
  // byte outside the grammar, a line break not followed by a blank, or a
  // name given twice.
  static std::optional<TDKIMTagList> Parse(std::string_view text);

  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // True when name is the list's first tag.
  bool IsFirst(std::string_view name) const { return !tags_.empty() && tags_.front().name == name; }
  // The value as written, its line breaks removed (blanks inside kept);
  // empty when the tag is absent or empty.
  std::string Value(std::string_view name) const;

private:
  friend class TDKIMSignatureField;
  struct TTag {
    std::string name;
    size_t spanBegin = 0, spanEnd = 0;    // after "=" up to ";" or the end: the value with the FWS around it
    size_t valueBegin = 0, valueEnd = 0;  // the value's own characters
  };
  TDKIMTagList() = default;
  const TTag* Find(std::string_view name) const;

  std::string text_;
  std::vector<TTag> tags_;
};

// A signature field parsed once: the field as it stands (name as written,
// ":", the value with its line breaks) and its tag list. Only Parse makes
// one, so the signed form below is always cut where the parse found b=.
class TDKIMSignatureField {
public:
  // rawField may end with its line end. nullopt when it has no ":" or its
  // value is not a tag list.
  static std::optional<TDKIMSignatureField> Parse(std::string_view rawField);

  const TDKIMTagList& Tags() const { return tags_; }
  // The signed form: the field with the b= value and the FWS around it
  // removed where the parse found it (every other byte kept), canonicalised
  // in header mode by headerCode, without its trailing CR LF. A field
  // without b= is taken whole.
  std::string SignedForm(uint8_t headerCode) const;

private:
  TDKIMSignatureField(std::string field, size_t valueStart, TDKIMTagList tags)
      : field_(std::move(field)), valueStart_(valueStart), tags_(std::move(tags)) {}

  std::string field_;
  size_t valueStart_ = 0;
  TDKIMTagList tags_;
};
