/*
 * Collects facts about a Go source without building a syntax tree: its package, imports,
 * declarations, selectors, calls and go statements. LexGo turns the text into tokens, adding the
 * semicolons Go implies at line ends. Scanner pairs the brackets, reads the top-level
 * declarations, then goes over all tokens again for what the bodies use. The declaration pass must
 * come first, because it notes which parentheses belong to signatures. Nothing is rejected: source
 * that doesn't parse still yields whatever facts its tokens show.
 */
#include "workshop/gosource.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

namespace kuv::workshop {

namespace {

constexpr std::array kKeywords = {"break",  "case",        "chan", "const",   "continue", "default", "defer",
                                  "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
                                  "import", "interface",   "map",  "package", "range",    "return",  "select",
                                  "struct", "switch",      "type", "var"};

// Longest first, so that the first that matches is the token.
constexpr std::array kOperators = {"<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=",
                                   ">=",  ":=",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>",
                                   "&^",  "+",   "-",   "*",   "/",  "%",  "&",  "|",  "^",  "<",  ">",  "=",
                                   "!",   "(",   ")",   "[",   "]",  "{",  "}",  ",",  ".",  ":",  "~"};

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one token without being decoded. The
// parameter is unsigned because a plain char may be negative there.
bool IsLetter(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether a line end after this token ends the statement.
bool EndsStatement(const GoLexeme& t) {
  switch (t.Kind) {
    case GoToken::kIdent:
    case GoToken::kNumber:
    case GoToken::kRune:
    case GoToken::kString: return true;
    case GoToken::kKeyword:
      return t.Text == "break" || t.Text == "continue" || t.Text == "fallthrough" || t.Text == "return";
    case GoToken::kOperator: return t.Text == "++" || t.Text == "--" || t.Text == ")" || t.Text == "]" || t.Text == "}";
    default: return false;
  }
}

}  // namespace

// Makes one pass over the source, dropping spaces and comments. A written semicolon has the text
// ";", an implied one "\n". The list always closes with one kEnd token, so it is never empty, and
// Scanner relies on that. Lines count from 1, and a token carries the line it starts on.
std::vector<GoLexeme> LexGo(std::string_view src) {
  std::vector<GoLexeme> out;
  int line = 1;
  size_t i = 0;
  auto needs_semicolon = [&] { return !out.empty() && EndsStatement(out.back()); };
  auto push = [&](GoToken kind, size_t from, size_t to, int at) {
    out.push_back({kind, std::string(src.substr(from, to - from)), at});
  };
  while (i < src.size()) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      if (needs_semicolon()) out.push_back({GoToken::kSemicolon, "\n", line});
      line++;
      i++;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (src.substr(i, 2) == "//") {
      while (i < src.size() && src[i] != '\n') i++;
      continue;
    }
    // A comment that spans lines acts as a line end, one within a line as a space. After `return`,
    // a two-line comment therefore adds a semicolon; the real line end later adds no second one,
    // since a semicolon doesn't end a statement. An unclosed comment runs to the end of the
    // source.
    if (src.substr(i, 2) == "/*") {
      const size_t end = src.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? src.size() : end + 2;
      const auto lines = std::count(src.begin() + static_cast<std::ptrdiff_t>(i),
                                    src.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
      if (lines > 0 && needs_semicolon()) out.push_back({GoToken::kSemicolon, "\n", line});
      line += static_cast<int>(lines);
      i = stop;
      continue;
    }
    const size_t start = i;
    const int at = line;
    if (IsLetter(c)) {
      while (i < src.size() &&
             (IsLetter(static_cast<unsigned char>(src[i])) || IsDigit(static_cast<unsigned char>(src[i]))))
        i++;
      const std::string_view word = src.substr(start, i - start);
      const bool keyword = std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
      push(keyword ? GoToken::kKeyword : GoToken::kIdent, start, i, at);
      continue;
    }
    // A dot starts a number only before a digit, so `.5` is a number while the dot in `a.b` is
    // left for the operators.
    if (IsDigit(c) || (c == '.' && i + 1 < src.size() && IsDigit(static_cast<unsigned char>(src[i + 1])))) {
      // In hex, `e` is a digit and `p` marks the exponent, which decides whether a sign belongs to
      // the number: `1e+5` is one token, but `0x1e+5` is three, `0x1e`, `+` and `5`.
      const bool hex = src.substr(i, 2) == "0x" || src.substr(i, 2) == "0X";
      while (i < src.size()) {
        const unsigned char d = static_cast<unsigned char>(src[i]);
        if (IsLetter(d) || IsDigit(d) || d == '.') {
          i++;
        } else if ((d == '+' || d == '-') && i > start) {
          const char e = src[i - 1];
          if ((hex && (e == 'p' || e == 'P')) || (!hex && (e == 'e' || e == 'E'))) {
            i++;
          } else {
            break;
          }
        } else {
          break;
        }
      }
      push(GoToken::kNumber, start, i, at);
      continue;
    }
    if (c == '\'' || c == '"') {
      // Past the opening quote, a backslash skips two bytes, so the quote inside "a\"b" doesn't
      // close the string. An unclosed literal stops before the line end, which is then handled as
      // usual.
      i++;
      while (i < src.size() && src[i] != static_cast<char>(c) && src[i] != '\n') i += src[i] == '\\' ? 2 : 1;
      if (i < src.size() && src[i] == static_cast<char>(c)) i++;
      // A backslash as the last byte carries `i` one past the end; this brings it back.
      i = std::min(i, src.size());
      push(c == '"' ? GoToken::kString : GoToken::kRune, start, i, at);
      continue;
    }
    if (c == '`') {
      // Raw strings have no escapes and may span lines, so the first backquote closes them. The
      // token keeps its starting line, and the count moves on only after the push.
      const size_t end = src.find('`', i + 1);
      i = end == std::string_view::npos ? src.size() : end + 1;
      push(GoToken::kString, start, i, at);
      line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(start),
                                          src.begin() + static_cast<std::ptrdiff_t>(i), '\n'));
      continue;
    }
    if (c == ';') {
      out.push_back({GoToken::kSemicolon, ";", line});
      i++;
      continue;
    }
    bool matched = false;
    for (std::string_view op : kOperators) {
      if (src.substr(i, op.size()) == op) {
        push(GoToken::kOperator, i, i + op.size(), at);
        i += op.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A character Go has no token for: kept alone, the way a parser would
      // stop at it.
      push(GoToken::kOperator, i, i + 1, at);
      i++;
    }
  }
  // A last line without a line end still gets its semicolon.
  if (needs_semicolon()) out.push_back({GoToken::kSemicolon, "\n", line});
  out.push_back({GoToken::kEnd, "", line});
  return out;
}

namespace {

// Works on indexes into the token list, which the sets and `partner_` share, so the list must not
// change after construction. An instance serves for one Scan, which moves the facts out.
class Scanner {
 public:
  explicit Scanner(std::vector<GoLexeme> t) : t_(std::move(t)) { Match(); }

  GoFacts Scan() {
    size_t i = SkipSemicolons(0);
    if (Is(i, GoToken::kKeyword, "package") && At(i + 1).Kind == GoToken::kIdent) {
      facts_.Package = At(i + 1).Text;
      facts_.PackageLine = At(i + 1).Line;
      i += 2;
    }
    while (At(i).Kind != GoToken::kEnd) {
      i = SkipSemicolons(i);
      if (At(i).Kind == GoToken::kEnd) break;
      const size_t start = i;
      if (Is(i, GoToken::kKeyword, "import")) {
        Imports(i + 1);
      } else if (Is(i, GoToken::kKeyword, "func")) {
        FuncDecl(i);
      } else if (Is(i, GoToken::kKeyword, "type")) {
        Specs(i, [this](size_t s, int kw) { TypeSpec(s, kw); });
      } else if (Is(i, GoToken::kKeyword, "var") || Is(i, GoToken::kKeyword, "const")) {
        const std::string kind = At(i).Text;
        Specs(i, [this, kind](size_t s, int kw) { ValueSpec(s, kw, kind); });
      }
      // Starts again from the statement's first token, so the handlers needn't say how far they
      // read, and a statement none of them knows is passed over the same way.
      i = NextStatement(start);
    }
    // Needs the sets that FuncDecl has filled, so it runs after all the declarations.
    Walk();
    return std::move(facts_);
  }

 private:
  // An index past the end reads as kEnd, so looking ahead needs no bounds check. The same holds
  // for `i - 2` when `i` is 1: it wraps to a huge value and is clamped.
  const GoLexeme& At(size_t i) const { return t_[std::min(i, t_.size() - 1)]; }
  bool Is(size_t i, GoToken kind, std::string_view text) const { return At(i).Kind == kind && At(i).Text == text; }
  bool Op(size_t i, std::string_view text) const { return Is(i, GoToken::kOperator, text); }

  size_t SkipSemicolons(size_t i) const {
    while (At(i).Kind == GoToken::kSemicolon) i++;
    return i;
  }

  // The partner of every bracket; a bracket left open is paired with the end.
  void Match() {
    // A stack gives each closer the latest open bracket, going by nesting and not by shape. In
    // `f(a[1])` the tokens 1 and 6 are partners, and so are 3 and 5. A closer with nothing open
    // also keeps the last index.
    partner_.assign(t_.size(), t_.size() - 1);
    std::vector<size_t> open;
    for (size_t i = 0; i < t_.size(); i++) {
      if (t_[i].Kind != GoToken::kOperator) continue;
      const std::string& s = t_[i].Text;
      if (s == "(" || s == "[" || s == "{") {
        open.push_back(i);
      } else if ((s == ")" || s == "]" || s == "}") && !open.empty()) {
        partner_[open.back()] = i;
        partner_[i] = open.back();
        open.pop_back();
      }
    }
  }

  bool Opens(size_t i) const { return Op(i, "(") || Op(i, "[") || Op(i, "{"); }
  bool Closes(size_t i) const { return Op(i, ")") || Op(i, "]") || Op(i, "}"); }

  // The token after the statement that starts at i, at bracket depth 0.
  size_t NextStatement(size_t i) const {
    // Jumping from an opening bracket to its partner keeps inner semicolons from ending the
    // statement: `func f() { a(); b() }` is passed as one. At the end of the tokens the result
    // still reads as kEnd, so callers' loops stop.
    while (At(i).Kind != GoToken::kEnd && At(i).Kind != GoToken::kSemicolon) {
      i = Opens(i) ? partner_[i] + 1 : i + 1;
    }
    return At(i).Kind == GoToken::kEnd ? i : i + 1;
  }

  // The specs of a declaration, grouped in parentheses or alone.
  template <typename F>
  void Specs(size_t kw, F each) {
    // Each spec is told the keyword's line as well as having its own, since in a group the two
    // differ.
    const int line = At(kw).Line;
    if (Op(kw + 1, "(")) {
      const size_t close = partner_[kw + 1];
      size_t s = SkipSemicolons(kw + 2);
      // The last spec may have no semicolon before ")", as in `var (a = 1)`. NextStatement then
      // runs past the bracket, and the comparison with `close` ends the loop.
      while (s < close) {
        each(s, line);
        s = SkipSemicolons(NextStatement(s));
      }
    } else {
      each(kw + 1, line);
    }
  }

  void ImportSpec(size_t s) {
    GoImport imp;
    // The blank name `_` lexes as an identifier, so it is covered here; only the dot import needs
    // its own test.
    if (At(s).Kind == GoToken::kIdent || Op(s, ".")) {
      imp.Alias = At(s).Text;
      imp.AliasLine = At(s).Line;
      s++;
    }
    if (At(s).Kind != GoToken::kString) return;
    imp.Path = At(s).Text;
    imp.Line = At(s).Line;
    // Cuts one byte from each end: `"fmt"` has five and leaves `fmt`. Escapes aren't decoded, and
    // a lone unclosed quote gives an empty path.
    imp.Unquoted = imp.Path.size() >= 2 ? imp.Path.substr(1, imp.Path.size() - 2) : "";
    facts_.Imports.push_back(std::move(imp));
  }

  void Imports(size_t i) {
    if (Op(i, "(")) {
      const size_t close = partner_[i];
      for (size_t s = SkipSemicolons(i + 1); s < close; s = SkipSemicolons(NextStatement(s))) ImportSpec(s);
    } else {
      ImportSpec(i);
    }
  }

  void FuncDecl(size_t kw) {
    size_t i = kw + 1;
    GoDecl d{"func", "", 0, At(kw).Line, false};
    // Lets Walk tell this keyword from the `func` of a literal or a function type, which is laid
    // out differently.
    declared_funcs_.insert(kw);
    if (Op(i, "(")) {
      d.Kind = "method";
      signature_.insert(i);
      i = partner_[i] + 1;
    }
    if (At(i).Kind != GoToken::kIdent) return;
    d.Name = At(i).Text;
    d.Line = At(i).Line;
    // The token after the name is "(" or, for a generic function, "[". Without this mark `func f(`
    // would look like a call of `f`; the parenthesis after the type parameters is marked below for
    // the same reason.
    not_call_.insert(i + 1);
    i++;
    if (Op(i, "[") && d.Kind == "func") {
      d.Generic = true;
      signature_.insert(i);
      i = partner_[i] + 1;
      not_call_.insert(i);
    }
    facts_.Decls.push_back(std::move(d));
  }

  // Whether `type Name [` opens type parameters rather than an array length.
  bool TypeParameters(size_t open) const {
    // Looks two tokens past the bracket. `[P any]` has a name after a name and `[P, Q any]` a
    // comma, so both are type parameters. `[N]int` has "]" there and `[N * 2]int` has "*", so both
    // are arrays, and `[]int` fails at once for want of a name.
    if (At(open + 1).Kind != GoToken::kIdent) return false;
    const GoLexeme& next = At(open + 2);
    if (next.Kind == GoToken::kIdent) return true;
    if (next.Kind == GoToken::kKeyword) {
      return next.Text == "interface" || next.Text == "map" || next.Text == "func" || next.Text == "chan" ||
             next.Text == "struct";
    }
    return next.Kind == GoToken::kOperator && (next.Text == "," || next.Text == "~" || next.Text == "[");
  }

  void TypeSpec(size_t s, int kw) {
    if (At(s).Kind != GoToken::kIdent) return;
    GoDecl d{"type", At(s).Text, At(s).Line, kw, false};
    d.Generic = Op(s + 1, "[") && TypeParameters(s + 1);
    facts_.Decls.push_back(std::move(d));
  }

  void ValueSpec(size_t s, int kw, const std::string& kind) {
    // Records the names up to the first one without a comma after it: `a, b = 1, 2` gives `a` and
    // `b`, and the values aren't read.
    while (At(s).Kind == GoToken::kIdent) {
      facts_.Decls.push_back({kind, At(s).Text, At(s).Line, kw, false});
      if (!Op(s + 1, ",")) break;
      s += 2;
    }
  }

  // The written type of tokens [from, to) with no spaces.
  std::string Written(size_t from, size_t to) const {
    std::string s;
    for (size_t i = from; i < to; i++) s += At(i).Text;
    return s;
  }

  // The parameter list that opens at `open`: the names typed as a request or
  // a response writer.
  void Parameters(size_t open) {
    signature_.insert(open);
    const size_t close = partner_[open];
    std::vector<std::pair<size_t, size_t>> entries;
    size_t from = open + 1;
    // Splits at the commas outside inner brackets into half-open ranges, so a comma inside
    // `map[K]func(a, b int)` doesn't count. An empty list or a trailing comma leaves an empty
    // range, which the loops below pass over.
    for (size_t i = open + 1; i <= close && i < t_.size();) {
      if (i == close || Op(i, ",")) {
        entries.emplace_back(from, i);
        from = i + 1;
        if (i == close) break;
        i++;
      } else {
        i = Opens(i) ? partner_[i] + 1 : i + 1;
      }
    }
    // Go names either all parameters of a list or none. Two tokens that start with a name and no
    // dot, as in `r *http.Request`, show a named list; `(http.ResponseWriter, *http.Request)` has
    // none and is left.
    bool named = false;
    for (auto [a, b] : entries) {
      if (b - a >= 2 && At(a).Kind == GoToken::kIdent && !Op(a + 1, ".")) named = true;
    }
    if (!named) return;
    // Names that share a type wait for it: in `(a, b *http.Request)` the entry `a` is held until
    // `b` brings the type, and then both are recorded.
    std::vector<std::string> waiting;
    for (auto [a, b] : entries) {
      if (b - a == 1 && At(a).Kind == GoToken::kIdent) {
        waiting.push_back(At(a).Text);
        continue;
      }
      if (b - a < 2 || At(a).Kind != GoToken::kIdent) continue;
      waiting.push_back(At(a).Text);
      const std::string type = Written(a + 1, b);
      for (const std::string& name : waiting) {
        if (type == "*http.Request") facts_.RequestNames.push_back(name);
        if (type == "http.ResponseWriter") facts_.WriterNames.push_back(name);
      }
      waiting.clear();
    }
  }

  // Whether the signature whose parameters close at `close` has a body, so
  // that its func keyword starts a literal rather than a type.
  bool HasBody(size_t close) const {
    size_t i = close + 1;
    while (At(i).Kind != GoToken::kEnd) {
      const GoLexeme& t = At(i);
      if (t.Kind == GoToken::kSemicolon) return false;
      if (t.Kind == GoToken::kOperator) {
        if (t.Text == "{") {
          // The braces of a `struct` or `interface` result type belong to the type: `func()
          // struct{}` has no body, `func() struct{} { ... }` has one.
          if (i > 0 && (Is(i - 1, GoToken::kKeyword, "struct") || Is(i - 1, GoToken::kKeyword, "interface"))) {
            i = partner_[i] + 1;
            continue;
          }
          return true;
        }
        if (t.Text == "(" || t.Text == "[") {
          i = partner_[i] + 1;
          continue;
        }
        // These end the type at this depth, as the comma does in `f(func(int) int, x)`, so no body
        // follows.
        if (t.Text == "," || t.Text == ")" || t.Text == "]" || t.Text == "}" || t.Text == "=" || t.Text == ":") {
          return false;
        }
      }
      i++;
    }
    return false;
  }

  // The first token of the operand that ends at `end`: back over selectors,
  // calls and indexes.
  size_t OperandStart(size_t end) const {
    // For `a.b(c).d`, starting at `d`, the dot leads to ")", its partner "(" to `b`, and the next
    // dot to `a`, where it stops. Each step moves to a lower index, so the loop ends.
    size_t j = end;
    while (true) {
      if (Closes(j)) {
        const size_t open = partner_[j];
        // A closer without a partner points at the end of the tokens, not backwards, so the search
        // stops on it.
        if (open == 0 || open >= j) return j;
        const size_t before = open - 1;
        if (Op(j, "}") || At(before).Kind == GoToken::kIdent || Closes(before)) {
          // The braces of a struct or interface type go with their keyword, so in `struct{}{}` the
          // operand starts at `struct`. Braces after a name are taken as its literal, as in `T{}`,
          // and other braces start the operand themselves.
          if (Op(j, "}") && (Is(before, GoToken::kKeyword, "struct") || Is(before, GoToken::kKeyword, "interface"))) {
            j = before;
            continue;
          }
          if (Op(j, "}") && At(before).Kind != GoToken::kIdent && !Closes(before)) return open;
          j = before;
          continue;
        }
        return open;
      }
      if (At(j).Kind == GoToken::kIdent && j >= 2 && Op(j - 1, ".") &&
          (At(j - 2).Kind == GoToken::kIdent || Closes(j - 2))) {
        j -= 2;
        continue;
      }
      return j;
    }
  }

  // Whether token j ends an operand, so that "." or "(" after it selects or
  // calls.
  bool EndsOperand(size_t j) const {
    // Keywords aren't operands, so the parenthesis in `return (x)` or `if (x)` isn't taken for a
    // call.
    const GoLexeme& t = At(j);
    return t.Kind == GoToken::kIdent || t.Kind == GoToken::kString ||
           (t.Kind == GoToken::kOperator && (t.Text == ")" || t.Text == "]" || t.Text == "}"));
  }

  // Makes two passes over the tokens, the first for signatures and the second for uses, then puts
  // the uses in the order a tree walk would meet them.
  void Walk() {
    // Parameters first: the call test must know which parentheses open a
    // signature rather than a call.
    for (size_t i = 0; i < t_.size(); i++) {
      // A method in an interface, such as `Close() error`, has the shape of a call, so every token
      // between the braces is barred from being one.
      if (Is(i, GoToken::kKeyword, "interface") && Op(i + 1, "{")) {
        for (size_t k = i + 2; k < partner_[i + 1]; k++) not_call_.insert(k);
      }
      if (!Is(i, GoToken::kKeyword, "func")) continue;
      size_t p = i + 1;
      if (declared_funcs_.contains(i)) {
        // Steps over a receiver, the name and any type parameters to reach the parameter list.
        if (Op(p, "(")) p = partner_[p] + 1;
        p++;
        if (Op(p, "[")) p = partner_[p] + 1;
        if (!Op(p, "(")) continue;
        Parameters(p);
      } else {
        if (!Op(p, "(")) continue;
        signature_.insert(p);
        // A function type only has its parenthesis marked. Its parameter names are bound to no
        // body, so they aren't collected.
        if (!HasBody(partner_[p])) continue;
        Parameters(p);
      }
      // A result list in parentheses is no call either.
      if (Op(partner_[p] + 1, "(")) signature_.insert(partner_[p] + 1);
    }
    struct Found {
      size_t Start, End;
      GoFacts::Node Kind;
      size_t Index;
    };
    std::vector<Found> found;
    // Starts at 1 because the tests below look at the token before.
    for (size_t i = 1; i < t_.size(); i++) {
      if (Is(i, GoToken::kKeyword, "go")) {
        facts_.GoStatements.push_back(At(i).Line);
        // The range covers the whole statement, so in the order below it comes ahead of the call
        // it starts. The last member is the entry's place in the list for its own kind.
        found.push_back({i, NextStatement(i), GoFacts::Node::kGo, facts_.GoStatements.size() - 1});
        continue;
      }
      // A name must follow the dot, so the type assertion `x.(T)` is no selector.
      if (Op(i, ".") && At(i + 1).Kind == GoToken::kIdent && EndsOperand(i - 1) && At(i - 1).Kind != GoToken::kString) {
        const size_t start = OperandStart(i - 1);
        GoSelector sel;
        // Set only when the left side is a single name: `a.b` gives `a`, while the second selector
        // of `a.b.c` leaves it unset.
        if (At(i - 1).Kind == GoToken::kIdent && start == i - 1) sel.X = At(i - 1).Text;
        sel.Name = At(i + 1).Text;
        sel.Line = At(start).Line;
        facts_.Selectors.push_back(std::move(sel));
        found.push_back({start, i + 1, GoFacts::Node::kSelector, facts_.Selectors.size() - 1});
        continue;
      }
      // A conversion such as `string(b)` has the same tokens as a call and is recorded as one.
      if (Op(i, "(") && EndsOperand(i - 1) && At(i - 1).Kind != GoToken::kString && !signature_.contains(i) &&
          !not_call_.contains(i)) {
        const size_t start = OperandStart(i - 1);
        GoCall call;
        call.Line = At(start).Line;
        if (At(i - 1).Kind == GoToken::kIdent) {
          // `f(x)` is named `f` and `pkg.f(x)` is named `pkg.f`; a longer chain such as `a.b.c(x)`
          // gets no name. Nor does a conversion to `[]byte` or `chan T`, where the name before the
          // parenthesis is only part of a type.
          if (start == i - 1 && !Op(i - 2, "]") && !Is(i - 2, GoToken::kKeyword, "chan")) {
            call.Name = At(i - 1).Text;
          } else if (start + 2 == i - 1 && At(start).Kind == GoToken::kIdent) {
            call.Name = At(start).Text + "." + At(i - 1).Text;
          }
        }
        // Only a first argument that is a bare name is kept: `ctx` in `f(ctx, 1)` or `xs` in
        // `f(xs...)`, but nothing for `f(a.b)`.
        if (At(i + 1).Kind == GoToken::kIdent && (Op(i + 2, ",") || Op(i + 2, ")") || Op(i + 2, "..."))) {
          call.FirstArg = At(i + 1).Text;
        }
        facts_.Calls.push_back(std::move(call));
        found.push_back({start, partner_[i], GoFacts::Node::kCall, facts_.Calls.size() - 1});
      }
    }
    // Sorts by start and, for equal starts, puts the longer range first, so what encloses comes
    // before what it holds. In `a.b(c)` the selector spans tokens 0 to 2 and the call 0 to 5; the
    // selector is found first, but the call is listed first.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return std::tie(a.Start, b.End) < std::tie(b.Start, a.End);
    });
    for (const Found& f : found) facts_.Walk.push_back({f.Kind, f.Index});
  }

  std::vector<GoLexeme> t_;
  // Runs parallel to `t_`. Entries for tokens that aren't brackets hold the last index and mean
  // nothing.
  std::vector<size_t> partner_;
  std::set<size_t> signature_;       // parentheses and brackets of signatures
  std::set<size_t> not_call_;        // parentheses that follow a declared name
  std::set<size_t> declared_funcs_;  // func keywords of top-level declarations
  GoFacts facts_;
};

}  // namespace

GoFacts ScanGo(std::string_view src) { return Scanner(LexGo(src)).Scan(); }

}  // namespace kuv::workshop
