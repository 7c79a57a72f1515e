// The rule table of the rule engine: the rules and settings read from the
// rule folder's .cf files, held as one immutable snapshot.
//
// A load builds a whole new table and swaps it in; a rule run takes the
// current snapshot once (GetSpamAssassinRuleTable) and keeps it to its end,
// so a reload never frees a pattern a run still uses. Compiled patterns and
// pattern sets are shared read-only by every run; the only thing a run
// changes is the atomic hit counter of a rule.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Rule kinds (TSAFilter::kind).
enum : uint8_t {
  kSARuleFull = 0,
  kSARuleHeader = 1,
  kSARuleBody = 2,
  kSARuleUri = 3,
  kSARuleRawBody = 4,
  kSARuleMeta = 5,  // also the three URI block-list definitions
  kSARuleMimeHeader = 6,
};

// Test kinds (TSAFilter::testKind).
enum : uint8_t {
  kSATestNone = 0,      // meta expression in the definition
  kSATestRegex = 1,     // compiledPattern / patternText with patternFlags
  kSATestExists = 2,    // headerName anywhere in the header block
  kSATestFunction = 3,  // eval: headerName(defaultOrArguments), or a block list
};

// Block-list kinds (TSAFilter::blocklistKind).
enum : uint8_t {
  kSABlocklistNone = 0,
  kSABlocklistUriDns = 1,   // uridnsbl
  kSABlocklistUriRhs = 2,   // urirhsbl
  kSABlocklistUriRhsSub = 3,  // urirhssub
};

// Pattern flag bits handed to RegexCompile.
enum : int32_t {
  kSARegexCaseless = 1,
  kSARegexMultiLine = 4,
  kSARegexDotAll = 8,
  kSARegexBase = 256,
};

// Limits of the stored texts, in bytes.
inline constexpr size_t kSARuleNameMax = 32;
inline constexpr size_t kSADescriptionMax = 50;
inline constexpr size_t kSABlocklistDefinitionMax = 32;
inline constexpr size_t kSAShortTextMax = 255;

// One rule.
struct TSAFilter {
  std::string name;         // as written, cut to 32; the key (case-sensitive)
  std::string description;  // describe text, cut to 50
  uint8_t kind = kSARuleFull;
  uint8_t fourScores = 0;   // 1 when the score line carried more than one value
  double scores[4] = {1.0, 1.0, 1.0, 1.0};  // score sets 0 to 3
  std::string definition;   // rest of the line; "/" pattern "/" modifiers for patterns
  std::string blocklistDefinition;  // first 32 characters of a block-list line
  uint8_t blocklistKind = kSABlocklistNone;
  uint8_t testKind = kSATestNone;
  int32_t compiledPattern = 0;  // RegexCompile handle, 0 when not compiled; owned by the table
  int32_t patternFlags = 0;
  std::string patternText;      // kept when patterns are compiled at each use
  std::string headerName;       // header (with :raw/:addr), exists: name or function name
  std::string defaultOrArguments;  // [if-unset: ] text, or the eval argument text
  uint8_t negate = 0;           // 1 for !~
};

// The pattern rules that read one text (the body, the raw body, the URL
// list, or one header as asked), compiled together so that the text is
// scanned once for all of them.
struct TSAPatternSet {
  uint8_t kind = kSARuleBody;  // kSARuleBody, kSARuleRawBody, kSARuleUri or kSARuleHeader
  std::string headerName;      // header sets: the header as the rules ask it
  std::vector<int32_t> rules;  // the rules, in the set's order
};

// A meta expression read for its run: cut at the words that name rules,
// texts[0] names[0] texts[1] ... names[n-1] texts[n], each name the rule's
// index (-1 when the table has no rule of that name). The texts hold the
// operators as the evaluator reads them ("||" as " OR ", "&&" as " AND ",
// "!" as " NOT ", "==" as " = "); a name stands for a number when run.
struct TSAMetaForm {
  std::vector<std::string> texts;
  std::vector<int32_t> names;
};

// One result-header definition.
struct TSAAddHeader {
  uint8_t when = 2;  // 0 spam, 1 ham, 2 all
  std::string name;  // without "X-Spam-"
  std::string text;  // template with report tags
  uint8_t removed = 0;
};

// One address-list pattern.
enum : uint8_t { kSAListBlack = 0, kSAListWhite = 1, kSAListMoreSpam = 2, kSAListAllSpam = 3 };
struct TSAListEntry {
  uint8_t list = kSAListBlack;
  uint8_t senderSide = 0;  // 1 for the ..._from directives
  std::string pattern;     // wildcard pattern, lower case
  uint8_t removed = 0;
};

// The rule-file settings. Defaults are the values after a clear; the
// after-load defaults (threshold 3.0, subject tag, DCC format) are applied by
// the loader.
struct TSASettings {
  double requiredHits = 0;
  bool useBayes = true;
  bool foldHeaders = false;
  std::string subjectTag;
  bool rewriteSubject = false;
  int32_t reportSafe = 0;  // 0 none, 1 message/rfc822, 2 text/plain
  bool bayesAutoLearn = false;
  double autoLearnThresholdNonspam = 0.0;
  double autoLearnThresholdSpam = 10.0;
  std::string reportContact;  // at most 255
  bool useRbl = false;
  bool useSpf = false;
  bool useSurbl = true;
  bool useDomainKeys = false;
  bool useRazor2 = false;
  bool useDcc = false;
  std::string dccproc;  // DCC command-line format (%0:s spam folder, %1:s message file)
  std::vector<TSAAddHeader> headers;
  std::vector<std::string> trustedNetworks;  // MatchIPAddress masks
  std::vector<std::string> okLocales;        // charset names, lower case ("" for en)
  std::vector<TSAListEntry> lists;
  std::string reportTemplate;  // CR LF terminated lines
};

// One loaded rule set: rules in order of first definition, the settings and
// the name index. Copies share the compiled patterns and the hit counters;
// the patterns are freed when the last copy goes.
class TSARuleTable {
 public:
  TSARuleTable();

  std::vector<TSAFilter> rules;
  TSASettings settings;
  // One per rule when the loader built them (BuildMetaForms): the meta
  // rules' expressions read for their run; empty forms for other rules.
  std::vector<TSAMetaForm> metaForms;

  // Index of the rule named name (looked up by its first 32 characters, as
  // stored), -1 when none.
  int32_t Find(std::string_view name) const;
  // 0 to 3: +1 when a network test counted for the sets is on (block lists,
  // URI block lists, DKIM, Razor2), +2 with Bayes.
  int32_t ScoreSet() const;
  // The rule's score in set (0 outside 0 to 3 or for a bad index).
  double RuleScore(int32_t rule, int32_t set) const;
  // Hit counters (safe from any thread; a bad index is ignored / reads 0).
  void CountHit(int32_t rule) const;
  int32_t HitCount(int32_t rule) const;

  // Loader side: rebuilds the name index and sizes the hit counters after
  // rules were added; IndexRule / UnindexRule keep the index as one rule is
  // appended or dropped again; OwnPattern hands a compiled handle to the
  // table (freed with the last copy).
  void Reindex();
  void IndexRule(int32_t rule);
  void UnindexRule(int32_t rule);
  void OwnPattern(int32_t handle);
  // The same, keeping the pattern's text for the pattern sets.
  void OwnPattern(int32_t handle, const std::string& pattern);
  // Frees a handle the table owns at once (a redefined rule's old pattern;
  // only while the table is being built and not yet shared).
  void ReleasePattern(int32_t handle);

  // Groups the compiled pattern rules that score in the table's score set
  // by the text they read, and starts compiling one set per group
  // (RegexSetCompile, compiled forms kept in cacheFolder when not empty) on
  // a thread of its own: the table is usable at once, each set's rules
  // matched one by one until the set is made. Called once by the loader
  // when the table is complete; the sets are freed with the last copy of
  // the table (a compile still running is stopped).
  void BuildPatternSets(const std::string& cacheFolder);
  // Reads every meta rule's expression for its run (metaForms), once the
  // rules are complete.
  void BuildMetaForms();
  // The sets' groups (empty before BuildPatternSets).
  const std::vector<TSAPatternSet>& PatternSets() const;
  // The set's RegexSetCompile handle: 0 while it is being compiled, or when
  // it could not be made (its rules are then matched one by one).
  int32_t PatternSetHandle(size_t set) const;
  // True once no set is being compiled any more; WaitForPatternSets blocks
  // until then (a compile takes seconds the first time a rule set is seen).
  bool PatternSetsSettled() const;
  void WaitForPatternSets() const;
  // The set holding rule and the rule's place in it; false when the rule
  // is in none (it is then matched on its own).
  bool PatternSetOf(int32_t rule, size_t& set, size_t& slot) const;

 private:
  struct Shared;
  // Looked up by string_view without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> index_;
  std::shared_ptr<Shared> shared_;
};

using TSARuleTablePtr = std::shared_ptr<const TSARuleTable>;

// The current snapshot; never null (an empty table before the first load).
TSARuleTablePtr GetSpamAssassinRuleTable();
// Swaps in table as the current snapshot (runs started before keep theirs).
void SetSpamAssassinRuleTable(TSARuleTablePtr table);

// Empties the table and resets the settings (and the local.cf stamp, so the
// next checked load reads the folder again).
void ClearSpamAssassinRules();
// Shorthands over the current snapshot.
int32_t FindSpamAssassinRuleIndex(std::string_view name);
int32_t GetSpamAssassinScoreSet();
double GetSpamAssassinRuleScore(int32_t rule, int32_t set);

// Loads the rule folder ("\" or "/" separators): 1*.cf .. 9*.cf, then
// custom/*.cf unless skipCustom, then local.cf. With checkLocalTime, nothing
// is read when local.cf's stamp equals the one of the previous load (a
// missing file reads as the first stamp). Always true. The caller holds
// global lock 3. threadRegex keeps pattern texts instead of compiling (and
// makes no pattern sets). cacheFolder, when not empty, is the folder (made
// when missing, private to the server) where the compiled pattern sets are
// kept for the next load.
bool LoadSpamAssassinRuleFolder(const std::string& folder, bool checkLocalTime, bool skipCustom,
                                bool threadRegex, const std::string& cacheFolder = std::string());

// A meta expression (a space added at its end, as the run reads it) cut at
// the words that name rules of table (null: no rule): each word opening
// with a letter or "_"; a number stays whole, letters after its digits
// included.
TSAMetaForm SplitSpamAssassinMetaExpression(std::string_view expression, const TSARuleTable* table);

// A rule-file line without its comment: "#" first makes it empty, "\#" is
// a literal "#", any other "#" cuts the line before it (not trimmed again).
std::string StripSpamAssassinComment(std::string_view line);

// Reads rule-file text into table (one file's lines, in order). Exposed for
// tests and the reader's random-input test.
void ParseSpamAssassinConfigText(TSARuleTable& table, std::string_view text, bool threadRegex);

// Tests: while held, the pattern sets of tables loaded wait to be compiled
// (a table then matches every rule one by one until released).
void HoldSpamAssassinPatternSetCompiles(bool hold);
// Tests: waits until no table's sets are being compiled any more (those of
// tables already dropped included), and the sets made and not yet freed.
void WaitForSpamAssassinPatternSetCompiles();
int64_t SpamAssassinPatternSetsHeldForTest();

// Called after each load that built a new table, with that table (under
// global lock 3): the run sets up its Razor2 session here. Null: none.
void SetSpamAssassinAfterLoadHook(void (*hook)(const TSARuleTable& table));
