/*
 * Decides from the text alone whether a tool may run a statement, before any connection is opened.
 * Permitted is the full check: one statement per call, then the access level against what the
 * statement does, then the kind of object a CREATE, ALTER or DROP touches. For SQL Server a T-SQL
 * reader says what the statement does; for the other drivers, and for T-SQL it cannot read, the
 * leading word decides. The scanners work on decoded code points and step over quotes and
 * comments, so words and semicolons inside those do not count, except in executable comments,
 * whose content is scanned as code. Capabilities allowed in the settings add verbs and object
 * kinds to what is permitted.
 */
#include "datasource/query/screen.h"

#include <unicode/uchar.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "sqlguard/analyzer.h"
#include "sqlguard/sqlserver/reader.h"

namespace kuv::datasource::query {

namespace {

using WordSet = std::set<std::string, std::less<>>;

// The words are in upper case because LeadingWord and BareWords return upper case. A word here
// tells only how a statement begins: WITH can also lead an UPDATE, so for drivers judged by the
// first word a read must still be run in a way that cannot write.
const WordSet& ReadWords() {
  static const WordSet w{"SELECT", "WITH", "EXPLAIN", "SHOW", "DESCRIBE", "DESC", "TABLE", "VALUES"};
  return w;
}

// A word on neither list, such as CALL, is refused at every access level unless an allowed
// capability unlocks it.
const WordSet& WriteWords() {
  static const WordSet w{"INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "ALTER", "DROP", "TRUNCATE",
                         "RENAME", "LOAD",   "IMPORT", "GRANT",   "REVOKE", "SET",   "MERGE"};
  return w;
}

// Each of these is a write word too. The list matters for the "records" access level, which admits
// INSERT but not TRUNCATE.
const WordSet& StructureWords() {
  static const WordSet w{"CREATE", "ALTER", "DROP", "TRUNCATE", "RENAME", "GRANT", "REVOKE"};
  return w;
}

// Words that may stand between the verb and the kind of object, and are passed over in the search
// for it. In CREATE OR REPLACE TEMPORARY VIEW v, the words OR, REPLACE and TEMPORARY are skipped
// and VIEW decides.
const WordSet& ModifierWords() {
  static const WordSet w{
      "OR",          "REPLACE",      "ALTER",     "IF",           "NOT",          "EXISTS",      "TEMP",
      "TEMPORARY",   "UNLOGGED",     "GLOBAL",    "LOCAL",        "UNIQUE",       "CLUSTERED",   "NONCLUSTERED",
      "COLUMNSTORE", "FULLTEXT",     "SPATIAL",   "MATERIALIZED", "RECURSIVE",    "CONSTRAINT",  "EVENT",
      "FOREIGN",     "CONCURRENTLY", "ONLY",      "DEFINER",      "ALGORITHM",    "SQL",         "SECURITY",
      "INVOKER",     "MERGE",        "TEMPTABLE", "UNDEFINED",    "CURRENT_USER", "EDITIONABLE", "NONEDITIONABLE",
      "EDITIONING",  "FORCE",        "NOFORCE",   "PUBLIC",       "BITMAP",       "MULTIVALUE",  "PRIVATE",
      "SHARDED",     "DUPLICATED",   "IMMUTABLE", "BLOCKCHAIN",   "AND",          "COMPILE",     "RESOLVE"};
  return w;
}

// Kinds that need no capability of their own. ObjectAllowed looks at the driver's capabilities
// first, so a kind listed in both places is judged by its capability.
const WordSet& ObjectKinds() {
  static const WordSet w{"TABLE",     "VIEW",        "INDEX",        "DATABASE", "SCHEMA", "SEQUENCE",  "TYPE",
                         "DOMAIN",    "EXTENSION",   "COLUMN",       "USER",     "ROLE",   "GROUP",     "TABLESPACE",
                         "SERVER",    "PUBLICATION", "SUBSCRIPTION", "POLICY",   "RULE",   "AGGREGATE", "OPERATOR",
                         "COLLATION", "STATISTICS",  "SYNONYM",      "LOGIN",    "CAST",   "LANGUAGE",  "CONVERSION"};
  return w;
}

const char* kOneStatement = "Send one statement per call. Statements joined with ';' are not permitted.";
// T-SQL needs no ';' between statements.
const char* kJoined = "Send one statement per call. Statements joined together are not permitted.";
const char* kUnreadable = "That could not be read as a statement. Check the SQL and write it again.";

// A T-SQL text as our reader sees it; none for the other drivers.
std::optional<sqlguard::sqlserver::Reading> ReadTSQL(std::string_view statement, const Settings& s) {
  // A Reading comes back even for text the reader could not make out, so callers have to test
  // Readable before they use its other fields.
  if (s.Connection.Driver != sqlguard::kSQLServer) return std::nullopt;
  return sqlguard::sqlserver::Read(statement);
}

// ---- Characters ---------------------------------------------------------------------

using Runes = std::u32string;

Runes Decode(std::string_view s) {
  Runes out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    // A byte that does not decode is kept as a code point of the same value, so 0xFF becomes
    // U+00FF. Taking one byte also makes sure the loop moves on.
    if (n == 0) {
      r = static_cast<unsigned char>(s[i]);
      n = 1;
    }
    out.push_back(r);
    i += n;
  }
  return out;
}

// Takes the half-open range [from, to). `to` is cut to the length, so the default means up to the
// end.
std::string Encode(const Runes& r, size_t from = 0, size_t to = Runes::npos) {
  std::string out;
  to = std::min(to, r.size());
  for (size_t i = from; i < to; ++i) base::AppendRune(out, r[i]);
  return out;
}

bool IsSpace(char32_t r) { return r == 0x85 || r == 0xA0 || u_isUWhiteSpace(static_cast<UChar32>(r)); }
// Letters and digits of any script count. '$' does not, so DollarOpen has to test for it
// separately.
bool IsWordChar(char32_t r) {
  return r == '_' || u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}
char32_t Upper(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }

// `i` may equal the length: the rest is then empty and the answer is false, which StripLeading
// relies on. A larger `i` makes compare throw.
bool At(const Runes& s, size_t i, std::u32string_view lit) { return s.compare(i, lit.size(), lit) == 0; }

// The index just past the "*/" that closes the comment opened at `i`,
// counting nested comments; none when it is not closed.
std::optional<size_t> CommentEnd(const Runes& s, size_t i) {
  int depth = 0;
  for (size_t j = i; j < s.size();) {
    if (At(s, j, U"/*")) {
      ++depth;
      j += 2;
    } else if (At(s, j, U"*/")) {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

// Where the code of an executable comment opened at `i` starts ("/*!",
// "/*M!", "/*m!"); none for an ordinary comment.
std::optional<size_t> ExecutableStart(const Runes& s, size_t i) {
  if (At(s, i, U"/*!")) return i + 3;
  if (At(s, i, U"/*M!") || At(s, i, U"/*m!")) return i + 4;
  return std::nullopt;
}

bool IsQuote(char32_t c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

std::optional<size_t> ClosingQuote(const Runes& s, size_t open) {
  char32_t o = s[open];
  char32_t close = o == '[' ? U']' : o;
  for (size_t j = open + 1; j < s.size();) {
    char32_t c = s[j];
    if (o == '\'' && c == '\\') {
      j += 2;
      continue;
    }
    if (c == close) {
      // A doubled quote stands for one quote character inside the text. In 'it''s' the quotes at 3
      // and 4 are passed together and the closing one is found at 6.
      if (close != U']' && j + 1 < s.size() && s[j + 1] == close) {
        j += 2;
        continue;
      }
      return j;
    }
    ++j;
  }
  return std::nullopt;
}

// PostgreSQL also quotes with dollars: $$...$$ or $tag$...$tag$.
bool DollarQuotes(std::string_view driver) { return driver == "postgres"; }

// The length of the dollar quote's delimiter ("$$" or "$tag$") that opens at
// `i`; 0 when none opens there (a parameter such as $1, or a $ inside a name).
size_t DollarOpen(const Runes& s, size_t i) {
  if (s[i] != '$' || (i > 0 && (IsWordChar(s[i - 1]) || s[i - 1] == '$'))) return 0;
  size_t j = i + 1;
  // A tag cannot begin with a digit, so $1 is left to be read as a parameter.
  if (j < s.size() && s[j] != '$' && (!IsWordChar(s[j]) || u_isdigit(static_cast<UChar32>(s[j])))) return 0;
  while (j < s.size() && IsWordChar(s[j])) ++j;
  if (j >= s.size() || s[j] != '$') return 0;
  // The length includes both dollar signs: 2 for "$$" and 5 for "$tag$".
  return j + 1 - i;
}

// Whether a quote opens at `i`; when one does, `end` is the index just past
// its close, or none when the text ends first.
bool OpensQuote(const Runes& s, size_t i, bool dollar, std::optional<size_t>& end) {
  if (IsQuote(s[i])) {
    auto close = ClosingQuote(s, i);
    end = close ? std::optional<size_t>(*close + 1) : std::nullopt;
    return true;
  }
  const size_t n = dollar ? DollarOpen(s, i) : 0;
  if (n == 0) return false;
  // The close must repeat the same delimiter, so a $b$ inside $a$ ... $a$ is plain content. The
  // search starts after the opener, which keeps the opener from matching itself.
  const size_t close = s.find(s.substr(i, n), i + n);
  end = close == Runes::npos ? std::nullopt : std::optional<size_t>(close + n);
  return true;
}

// Gives the index of the line break itself, not the one after it, or the length when the last line
// has none.
size_t LineEnd(const Runes& s, size_t i) {
  size_t nl = s.find(U'\n', i);
  return nl == Runes::npos ? s.size() : nl;
}

bool CollectWords(const Runes& s, std::vector<std::string>& out, bool dollar) {
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    char32_t c = s[i];
    if (IsWordChar(c)) {
      base::AppendRune(cur, Upper(c));
      ++i;
      continue;
    }
    // The word has to be stored before an executable comment is entered, or the words inside would
    // come ahead of it.
    flush();
    if (std::optional<size_t> past; OpensQuote(s, i, dollar, past)) {
      if (!past) return false;
      i = *past;
    } else if (At(s, i, U"--") || c == '#') {
      i = LineEnd(s, i);
    } else if (At(s, i, U"/*")) {
      auto end = CommentEnd(s, i);
      if (!end) return false;
      if (auto code = ExecutableStart(s, i)) {
        if (!CollectWords(s.substr(*code, *end - 2 - *code), out, dollar)) return false;
      }
      i = *end;
    } else {
      ++i;
    }
  }
  flush();
  return true;
}

// Blanks and comments after a ';' do not count, so "SELECT 1; -- done" is still one statement.
// Another ';' does count as code, so "SELECT 1;;" is taken for more than one.
bool RestHoldsCode(const std::string& rest) { return !base::TrimSpace(StripLeading(rest)).empty(); }

// Whether a ";" in s[from, to) has code after it, `after` being the text
// that follows s[to] (the rest of the statement around an executable
// comment).
bool Multiple(const Runes& s, size_t from, size_t to, const std::string& after, bool dollar) {
  for (size_t i = from; i < to;) {
    char32_t c = s[i];
    if (std::optional<size_t> past; OpensQuote(s, i, dollar, past)) {
      // A quote that does not close within the range makes the extent of the statement unknown,
      // and the answer leans towards refusal. The comment branch below does the same.
      if (!past || *past > to) return true;
      i = *past;
    } else if (At(s, i, U"--") || c == '#') {
      i = std::min(LineEnd(s, i), to);
    } else if (At(s, i, U"/*")) {
      auto end = CommentEnd(s, i);
      if (!end || *end > to) return true;
      if (auto code = ExecutableStart(s, i)) {
        if (Multiple(s, *code, *end - 2, Encode(s, *end, to) + after, dollar)) return true;
      }
      i = *end;
    } else if (c == ';') {
      if (RestHoldsCode(Encode(s, i + 1, to) + after)) return true;
      ++i;
    } else {
      ++i;
    }
  }
  return false;
}

std::string Lower(const std::string& s) { return base::AsciiLower(s); }

// The short forms are spelled out because the word goes into a sentence for the model, "You are
// not permitted to create a procedure."
std::string ObjectWord(const std::string& w) {
  if (w == "FUNC") return "function";
  if (w == "PROC") return "procedure";
  return Lower(w);
}

bool StartsObjectStatement(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "DROP" || words[0] == "CREATE" || words[0] == "ALTER");
}

// Every object word of the driver's capabilities, to its capability key.
std::map<std::string, std::string> ObjectMap(const Driver& d) {
  std::map<std::string, std::string> out;
  for (const auto& cap : d.Capabilities()) {
    // Keys are put in upper case to match the words from BareWords. When two capabilities name the
    // same object, the later one wins.
    for (const auto& o : cap.Objects) out[base::AsciiUpper(o)] = cap.Key;
  }
  return out;
}

}  // namespace

// Blanks and comments can alternate, so the loop starts over after each comment. Text that ends
// inside a comment gives an empty string, which Check reports as an empty query.
std::string StripLeading(std::string_view text) {
  Runes s = Decode(text);
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (At(s, i, U"--") || (i < s.size() && s[i] == '#')) {
      size_t nl = s.find(U'\n', i);
      if (nl == Runes::npos) return "";
      i = nl + 1;
      continue;
    }
    if (At(s, i, U"/*")) {
      auto end = CommentEnd(s, i);
      if (!end) return "";
      i = *end;
      continue;
    }
    return Encode(s, i);
  }
}

// Stops at a blank, '(' or ';', so "values(1)" gives VALUES. Other characters stay in the word:
// "select*" gives "SELECT*", which is on no list and is refused. Leading blanks must be stripped
// first, or the word is empty.
std::string LeadingWord(std::string_view text) {
  std::string out;
  for (char32_t r : Decode(text)) {
    if (IsSpace(r) || r == '(' || r == ';') break;
    base::AppendRune(out, Upper(r));
  }
  return out;
}

// When the second value is false, the words are just those found before the unclosed quote or
// comment, so callers check it before using them.
std::pair<std::vector<std::string>, bool> BareWords(std::string_view text, std::string_view driver) {
  std::vector<std::string> words;
  bool readable = CollectWords(Decode(text), words, DollarQuotes(driver));
  return {std::move(words), readable};
}

bool HasMultipleStatements(std::string_view text, std::string_view driver) {
  Runes s = Decode(text);
  return Multiple(s, 0, s.size(), "", DollarQuotes(driver));
}

// The verbs that the allowed capabilities add. Check treats them as writes, so a read-only tool is
// refused them even when the capability is allowed.
std::set<std::string> Unlocked(const Settings& s) {
  std::set<std::string> out;
  auto d = Get(s.Connection.Driver);
  if (!d) return out;
  for (const auto& cap : d->Capabilities()) {
    if (!s.Allowed.contains(cap.Key)) continue;
    for (const auto& v : cap.Verbs) out.insert(base::AsciiUpper(v));
  }
  return out;
}

bool MakesStoredCode(std::string_view statement, const Settings& s) {
  auto d = Get(s.Connection.Driver);
  if (!d) return false;
  auto [words, readable] = BareWords(statement, s.Connection.Driver);
  if (!readable || !StartsObjectStatement(words)) return false;
  auto objects = ObjectMap(*d);
  // Looks at every word after the verb, without stopping at the first kind as ObjectAllowed does.
  for (size_t i = 1; i < words.size(); ++i) {
    if (objects.contains(words[i])) return true;
  }
  return false;
}

Screened OneStatement(std::string_view statement, const Settings& s) {
  if (auto tsql = ReadTSQL(statement, s)) {
    if (tsql->Readable) {
      // A named call counts as a statement of its own, so one statement together with one named
      // call is refused as joined.
      if (tsql->Statements + tsql->NamedCalls > 1) return {false, kJoined};
      return {};
    }
    // What cannot be read cannot be known to only read.
    if (s.Access == kRead) return {false, kUnreadable};
  }
  // The body of a routine holds semicolons of its own: CREATE PROCEDURE p() BEGIN SELECT 1; SELECT
  // 2; END is one statement, but the scan for ';' would count several. Such texts go to the
  // driver's statement counter instead.
  if (MakesStoredCode(statement, s)) {
    auto n = sqlguard::CountStatements(s.Connection.Driver, statement);
    if (n && *n > 1) return {false, kOneStatement};
    return {};
  }
  if (HasMultipleStatements(StripLeading(statement), s.Connection.Driver)) return {false, kOneStatement};
  return {};
}

namespace {

// The access level against what the statement does: `word` names it, and it
// reads, writes, or neither (a refusal).
Screened CheckKind(std::string_view access, const std::string& word, bool read, bool write) {
  // This comes before the access level, so a statement of unknown effect is refused even by a tool
  // that may do both.
  if (!read && !write) return {false, fmt::format("You are not permitted to run {}.", word)};
  if (access == kRead) {
    if (write) return {false, fmt::format("You are not permitted to run {} here: this tool is read-only.", word)};
    return {};
  }
  if (access == kWrite) {
    if (read)
      return {false, fmt::format("You are not permitted to run {} here: this tool is set to writes only.", word)};
    return {};
  }
  if (access == kBoth) return {};
  if (access == kRecords) {
    if (write && StructureWords().contains(word)) {
      return {false,
              fmt::format("You are not permitted to run {} here: this tool changes records, never how they are kept.",
                          word)};
    }
    return {};
  }
  // An access value that matches none of the levels above permits nothing.
  return {false, fmt::format("You are not permitted to run {} here.", word)};
}

}  // namespace

Screened Check(std::string_view access, std::string_view statement, const std::set<std::string>& unlocked) {
  std::string text = StripLeading(statement);
  if (text.empty()) return {false, "The query was empty."};
  std::string word = LeadingWord(text);
  bool read = ReadWords().contains(word);
  // The read list wins: a verb that stands there stays a read even when a capability unlocks it
  // too.
  bool write = !read && (WriteWords().contains(word) || unlocked.contains(word));
  return CheckKind(access, word, read, write);
}

Screened ObjectAllowed(std::string_view statement, const Settings& s) {
  auto d = Get(s.Connection.Driver);
  if (!d) return {};
  auto [words, readable] = BareWords(statement, s.Connection.Driver);
  if (!readable) {
    return {false, "That could not be read as a statement. Check the quoting and the comments and write it again."};
  }
  if (!StartsObjectStatement(words)) return {};
  auto objects = ObjectMap(*d);
  // The first word that is not a modifier settles the matter. An object of a capability needs that
  // capability, a plain kind passes, and anything else ends the search with a refusal, as does a
  // statement that has only modifiers after its verb.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (ModifierWords().contains(w)) continue;
    if (auto it = objects.find(w); it != objects.end()) {
      if (s.Allowed.contains(it->second)) return {};
      return {false, fmt::format("You are not permitted to {} a {}.", Lower(words[0]), ObjectWord(w))};
    }
    if (ObjectKinds().contains(w)) return {};
    break;
  }
  return {false, "What that statement makes could not be established."};
}

Screened Permitted(std::string_view statement, const Settings& s) {
  // This has to come first, because the checks after it judge a single verb and would say nothing
  // about a second statement.
  if (auto one = OneStatement(statement, s); !one.Allowed) return one;
  auto tsql = ReadTSQL(statement, s);
  if (tsql && tsql->Readable) {
    // The reader knows what the statement does, whatever word it starts with.
    if (tsql->Statements + tsql->NamedCalls == 0) return {false, "The query was empty."};
    std::set<std::string> unlocked = Unlocked(s);
    bool read = tsql->Kind == sqlguard::sqlserver::Kind::kRead;
    // A statement the reader counts as neither read nor write still becomes a write when its verb
    // is a known write word or unlocked by a capability. Otherwise CheckKind receives two false
    // values and refuses it.
    bool write = tsql->Kind == sqlguard::sqlserver::Kind::kWrite ||
                 (!read && (WriteWords().contains(tsql->Verb) || unlocked.contains(tsql->Verb)));
    if (auto c = CheckKind(s.Access, tsql->Verb, read, write); !c.Allowed) return c;
  } else if (auto c = Check(s.Access, statement, Unlocked(s)); !c.Allowed) {
    return c;
  }
  return ObjectAllowed(statement, s);
}

bool IsReadOnly(std::string_view statement) { return ReadWords().contains(LeadingWord(StripLeading(statement))); }

bool IsRead(std::string_view statement, const Settings& s) {
  auto tsql = ReadTSQL(statement, s);
  if (tsql && tsql->Readable) {
    // Stricter than looking at the kind alone: a named call beside the statement, or a second
    // statement, means the text is not treated as a read.
    return tsql->Statements == 1 && tsql->NamedCalls == 0 && tsql->Kind == sqlguard::sqlserver::Kind::kRead;
  }
  return IsReadOnly(statement);
}

// True only while a capability that brings the verb is allowed; without it a CALL gives false
// here, and Permitted refuses it.
bool CallsRoutine(std::string_view statement, const Settings& s) {
  return Unlocked(s).contains(LeadingWord(StripLeading(statement)));
}

}  // namespace kuv::datasource::query
