// A recursive-descent reader of Bash. Shell lexing depends on where it
// stands (a "}" closes a group only in command position, "<" is an operator
// outside [[ ]] and a comparison inside), so the reader works on characters
// directly rather than on a token stream. The first failure is kept and
// every rule returns as soon as one is recorded.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The characters that end an unquoted word; '\0' stands for the end.
bool IsMeta(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '|':
    case '&':
    case ';':
    case '(':
    case ')':
    case '<':
    case '>':
    // At() gives '\0' past the end of the text, so counting it here lets PeekWord recognise a
    // reserved word that ends the line, such as the last "fi". Run refuses a line with a real NUL
    // beforehand.
    case '\0': return true;
    default: return false;
  }
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The value of the text between $' and ', as Bash decodes it; absent when
// it decodes to a NUL, where Bash would cut the word short.
std::optional<std::string> DecodeAnsi(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\':
      case '\'':
      case '"':
      case '?': out += c; break;
      case 'c':
        if (i + 1 < s.size()) {
          out += static_cast<char>(s[++i] & 0x1F);
        } else {
          out += "\\c";
        }
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The limit on digits decides where the escape ends: t\x41b takes two, giving "tAb",
        // although b is a hex digit as well. Eight digits of four bits just fill v, so the sum
        // cannot overflow.
        size_t most = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
        uint32_t v = 0;
        size_t n = 0;
        while (n < most && i + 1 < s.size() && IsHex(s[i + 1])) {
          v = v * 16 + static_cast<uint32_t>(HexValue(s[++i]));
          ++n;
        }
        if (n == 0) {
          out += '\\';
          out += c;
        } else if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          base::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = static_cast<uint32_t>(c - '0');
          for (int n = 1; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n) {
            v = v * 8 + static_cast<uint32_t>(s[++i] - '0');
          }
          // Three octal digits can exceed a byte: \777 is 511 and is cut to 255, while \101 gives
          // 65, "A".
          out += static_cast<char>(v & 0xFF);
        } else {
          out += '\\';
          out += c;
        }
    }
  }
  // Tested on the finished text, so that \0, \x00 and \400 (256, cut to 0) are caught in one
  // place.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A here-document delimiter with its quotes removed, and whether it had any
// (a quoted delimiter keeps the body literal).
std::pair<std::string, bool> Delimiter(std::string_view src) {
  // Works on the delimiter as written, since quotes decide how the body is read: EOF gives EOF
  // unquoted, while E\OF, 'EOF' and $'EOF' give EOF quoted.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\\' && i + 1 < src.size()) {
      quoted = true;
      out += src[++i];
    } else if (c == '\'' || c == '"') {
      quoted = true;
      size_t end = src.find(c, i + 1);
      if (end == std::string_view::npos) end = src.size();
      out += src.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '$' && i + 1 < src.size() && (src[i + 1] == '\'' || src[i + 1] == '"')) {
      continue;
    } else {
      out += c;
    }
  }
  return {out, quoted};
}

// Tells whether a part's text is fixed before the line runs. Double quotes qualify when they hold
// literals alone, so "a b" does and "a$x" does not; an empty pair qualifies too.
bool IsKnownPart(const Part& p) {
  switch (p.Kind) {
    case PartKind::kLit:
    case PartKind::kSingleQuoted:
    case PartKind::kAnsiQuoted: return true;
    case PartKind::kDoubleQuoted:
      for (const Part& inner : p.Parts) {
        if (inner.Kind != PartKind::kLit) return false;
      }
      return true;
    default: return false;
  }
}

// A rule starts with p_ on the first character of its construct and moves it on as it reads. The
// text is held as a view and must outlive the Parser. Text that needs decoding first, such as a
// backquoted command, goes to a second Parser, which starts from the nesting reached so far.
class Parser {
 public:
  Parser(std::string_view src, int nesting) : s_(src), nesting_(nesting) {}

  std::optional<Script> Run() {
    if (s_.find('\0') != std::string_view::npos) {
      Fail("a NUL character");
      return std::nullopt;
    }
    Script out = Stmts({}, false, false);
    if (!Failed() && !Eof()) Fail("an unexpected character");
    // Bodies are read at a line break, so a here-document in a last line without one, as in `cat
    // <<E`, is still pending here.
    if (!Failed() && !pending_.empty()) Fail(fmt::format("an unclosed here-document {}", pending_.front().delim));
    if (Failed()) return std::nullopt;
    return out;
  }

  const std::string& Message() const { return error_; }

 private:
  struct Pending {
    // Shared with the Redirect that opened the here-document: the redirect has moved into the tree
    // by the time the body is read, and filling this Word fills it there.
    std::shared_ptr<Word> body;
    std::string delim;
    bool strip_tabs;
    bool quoted;
  };

  // Counts one level of nesting for the rule that holds it.
  class Level {
   public:
    explicit Level(Parser& p) : p_(p) {
      // Going past kMaxNesting is an ordinary failure: the rules test Failed() and unwind, and the
      // destructor takes the level back on each way out.
      if (++p_.nesting_ > kMaxNesting) p_.Fail("nesting deeper than this reader follows");
    }
    ~Level() { --p_.nesting_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Parser& p_;
  };

  bool Failed() const { return !error_.empty(); }
  // The message is also the flag that Failed() tests. The offset counts from 0 in this parser's
  // own text, so for a nested parser it is not an offset of the whole line.
  void Fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at offset {}", what, p_);
  }
  bool Eof() const { return p_ >= s_.size(); }
  char At(size_t off = 0) const { return p_ + off < s_.size() ? s_[p_ + off] : '\0'; }
  bool Next(std::string_view t) const { return Slice(p_, s_.size()).starts_with(t); }

  // The text from `a` to `b`, both held within the line: after a failure
  // the position may have run past its end.
  std::string_view Slice(size_t a, size_t b) const {
    a = std::min(a, s_.size());
    b = std::min(std::max(a, b), s_.size());
    return s_.substr(a, b - a);
  }

  // Whether a word starts here: not an operator, unless it opens a process
  // substitution.
  bool AtWord() const { return !IsMeta(At()) || ((At() == '<' || At() == '>') && At(1) == '('); }

  // A reserved word or operator word at the position, standing alone.
  bool PeekWord(std::string_view w) const { return Next(w) && IsMeta(At(w.size())); }

  bool PeekClosing(std::initializer_list<std::string_view> words) const {
    for (std::string_view w : words) {
      if (PeekWord(w)) return true;
    }
    return false;
  }

  // Words that cannot begin a command. Stmts tests its own stop words first, so "fi" ends the body
  // of an if, yet at the top level the same word is an error.
  static constexpr std::array<std::string_view, 9> kClosing = {"then", "elif", "else", "fi", "do",
                                                               "done", "esac", "}",    "]]"};

  bool PeekAnyClosing() const {
    for (std::string_view w : kClosing) {
      if (PeekWord(w)) return true;
    }
    return false;
  }

  // A backslash with a line break joins two lines and counts as blank. It does not go through
  // Newline, so here-documents stay pending until a real line break.
  void SkipBlanks() {
    while (!Eof()) {
      if (IsBlank(At())) {
        ++p_;
      } else if (At() == '\\' && At(1) == '\n') {
        p_ += 2;
      } else {
        break;
      }
    }
  }

  void SkipBlanksAndComment() {
    SkipBlanks();
    if (At() == '#') {
      while (!Eof() && At() != '\n') ++p_;
    }
  }

  // Expects p_ on the line break. Here-document bodies begin right after the line that opened
  // them, so a rule that stepped over a line break by itself would read the bodies as commands.
  void Newline() {
    ++p_;
    ReadHeredocs();
  }

  void SkipLinebreaks() {
    while (!Failed()) {
      SkipBlanksAndComment();
      if (At() != '\n') break;
      Newline();
    }
  }

  // Statements up to one of `stop` (reserved words), a ")" when `paren`, or
  // a case separator when `case_item`.
  Script Stmts(std::initializer_list<std::string_view> stop, bool paren, bool case_item) {
    Level level(*this);
    Script out;
    while (!Failed()) {
      SkipLinebreaks();
      if (Failed() || Eof()) break;
      char c = At();
      if (c == ')') {
        if (!paren) Fail("an unexpected )");
        break;
      }
      if (c == ';') {
        if (case_item && (At(1) == ';' || At(1) == '&')) break;
        Fail("an unexpected ;");
        break;
      }
      if (PeekClosing(stop)) break;
      if (PeekAnyClosing()) {
        Fail("an unexpected reserved word");
        break;
      }
      Stmt st = AndOr();
      if (Failed()) break;
      SkipBlanksAndComment();
      c = At();
      if (c == '&' && At(1) != '&') {
        st.Background = true;
        ++p_;
      } else if (c == ';' && At(1) != ';' && At(1) != '&') {
        ++p_;
      } else if (c != '\n' && c != '\0' && c != ')' && c != ';' && !PeekClosing(stop)) {
        // Reached when nothing separates two commands, as in `( a ) b`. A stop word may follow
        // directly, as in `{ ( a ) }`, and a ";;" is left to the tests at the head of the loop.
        Fail("an unexpected character after a command");
      }
      out.push_back(std::move(st));
    }
    return out;
  }

  // The commands of $(..), <(..) or >(..). Here-documents opened before it
  // are read after the line that holds it, not at a line break inside it,
  // and those opened inside it close inside it.
  Script Substitution() {
    // In `cat <<A $(cat <<B` the inner body follows the first line break, inside the parentheses,
    // while A waits in `outer` until the line holding the ")" ends. Setting the list aside keeps
    // Newline from giving A the text meant for B.
    std::vector<Pending> outer = std::exchange(pending_, {});
    Script out = Stmts({}, true, false);
    if (!Failed() && !pending_.empty()) Fail(fmt::format("an unclosed here-document {}", pending_.front().delim));
    pending_ = std::move(outer);
    return out;
  }

  // For bodies that Bash wants filled: `{ }` or `if then` fails. Substitution calls Stmts instead,
  // because `$( )` is valid.
  Script NonEmptyStmts(std::initializer_list<std::string_view> stop, bool paren = false) {
    Script out = Stmts(stop, paren, false);
    if (!Failed() && out.empty()) Fail("an empty list of commands");
    return out;
  }

  static Stmt Binary(std::string op, Stmt x, Stmt y) {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kBinary;
    cmd->Name = std::move(op);
    cmd->Lists.resize(2);
    cmd->Lists[0].push_back(std::move(x));
    cmd->Lists[1].push_back(std::move(y));
    Stmt st;
    st.Cmd = std::move(cmd);
    return st;
  }

  Stmt AndOr() {
    Stmt left = Pipeline();
    while (!Failed()) {
      SkipBlanks();
      std::string op;
      if (Next("&&")) {
        op = "&&";
      } else if (Next("||")) {
        op = "||";
      } else {
        break;
      }
      p_ += 2;
      SkipLinebreaks();
      Stmt right = Pipeline();
      // "&&" and "||" have equal rank and group from the left: `a && b || c` is "||" over `a && b`
      // and c.
      left = Binary(std::move(op), std::move(left), std::move(right));
    }
    return left;
  }

  // A pipeline with its prefixes "time" and "!", which may stand in either
  // order and repeat.
  Stmt Pipeline() {
    Level level(*this);
    if (Failed()) return {};
    SkipBlanks();
    if (PeekWord("time")) {
      p_ += 4;
      SkipBlanks();
      if (PeekWord("-p")) p_ += 2;
      SkipBlanks();
      auto cmd = std::make_unique<Command>();
      cmd->Kind = CommandKind::kTime;
      cmd->Lists.emplace_back();
      char c = At();
      // After "time" with nothing behind it the list stays empty; otherwise it takes in a whole
      // pipeline, so `time a | b` covers both commands.
      if (!(c == '\n' || c == '\0' || c == ';' || c == '&' || c == ')' || c == '|' || c == '#')) {
        cmd->Lists[0].push_back(Pipeline());
      }
      return Of(std::move(cmd));
    }
    if (PeekWord("!")) {
      ++p_;
      Stmt st = Pipeline();
      st.Negated = true;
      return st;
    }
    Stmt st = Element();
    while (!Failed()) {
      SkipBlanks();
      if (At() != '|' || At(1) == '|') break;
      std::string op = At(1) == '&' ? "|&" : "|";
      p_ += op.size();
      SkipLinebreaks();
      Stmt right = Element();
      st = Binary(std::move(op), std::move(st), std::move(right));
    }
    return st;
  }

  static Stmt Of(std::unique_ptr<Command> cmd) {
    Stmt st;
    st.Cmd = std::move(cmd);
    return st;
  }

  // One command of a pipeline with its redirections.
  Stmt Element() {
    Level level(*this);
    if (Failed()) return {};
    SkipBlanks();
    Stmt st;
    bool compound = true;
    // Catches a reserved word where a command must start, as after "|" in `a | fi`. Without it
    // Simple would read "fi" as a program's name.
    if (PeekAnyClosing() || PeekWord("!")) {
      Fail("an unexpected reserved word");
      return {};
    }
    // As a reserved word "{" needs a blank or another ending character behind it: `{ a; }` is a
    // group, but `{a` is a plain word.
    if (PeekWord("{")) {
      ++p_;
      st = Of(Block(CommandKind::kGroup, NonEmptyStmts({"}"})));
      Expect("}");
    } else if (At() == '(' && At(1) == '(') {
      st = Of(ArithCommand());
    } else if (At() == '(') {
      st = Of(Subshell());
    } else if (PeekWord("if")) {
      st = Of(If());
    } else if (PeekWord("while") || PeekWord("until")) {
      st = Of(While());
    } else if (PeekWord("for") || PeekWord("select")) {
      st = Of(For());
    } else if (PeekWord("case")) {
      st = Of(Case());
    } else if (PeekWord("function")) {
      st = Of(Function());
    } else if (PeekWord("[[")) {
      st = Of(Test());
    } else if (PeekWord("coproc")) {
      st = Of(Coproc());
    } else {
      compound = false;
      st = Simple();
    }
    // Redirections after a compound command belong to its Stmt. Simple gathers its own, since
    // there they may stand before, between and after the words.
    if (compound) TrailingRedirects(st);
    return st;
  }

  std::unique_ptr<Command> Subshell() {
    ++p_;
    auto cmd = Block(CommandKind::kSubshell, NonEmptyStmts({}, true));
    if (!Failed() && At() != ')') Fail("a missing )");
    ++p_;
    return cmd;
  }

  void TrailingRedirects(Stmt& st) {
    while (!Failed()) {
      SkipBlanks();
      if (!AtRedirect()) break;
      st.Redirects.push_back(Redirection());
    }
  }

  // Does nothing once a failure is recorded, so callers need no test of their own. It skips blanks
  // but no line breaks; callers where one may come first skip it themselves.
  void Expect(std::string_view w) {
    if (Failed()) return;
    SkipBlanks();
    if (!PeekWord(w)) {
      Fail(fmt::format("a missing {}", w));
      return;
    }
    p_ += w.size();
  }

  static std::unique_ptr<Command> Block(CommandKind kind, Script body) {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = kind;
    cmd->Lists.push_back(std::move(body));
    return cmd;
  }

  // Lists alternate between condition and body, with a body alone at the end for "else": `if a;
  // then b; elif c; then d; else e; fi` gives five lists, a to e.
  std::unique_ptr<Command> If() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kIf;
    p_ += 2;
    cmd->Lists.push_back(NonEmptyStmts({"then"}));
    Expect("then");
    cmd->Lists.push_back(NonEmptyStmts({"elif", "else", "fi"}));
    while (!Failed() && PeekWord("elif")) {
      p_ += 4;
      cmd->Lists.push_back(NonEmptyStmts({"then"}));
      Expect("then");
      cmd->Lists.push_back(NonEmptyStmts({"elif", "else", "fi"}));
    }
    if (!Failed() && PeekWord("else")) {
      p_ += 4;
      cmd->Lists.push_back(NonEmptyStmts({"fi"}));
    }
    Expect("fi");
    return cmd;
  }

  void DoBody(Command& cmd) {
    SkipLinebreaks();
    if (PeekWord("{")) {
      ++p_;
      cmd.Lists.push_back(NonEmptyStmts({"}"}));
      Expect("}");
      return;
    }
    Expect("do");
    cmd.Lists.push_back(NonEmptyStmts({"done"}));
    Expect("done");
  }

  std::unique_ptr<Command> While() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = PeekWord("while") ? CommandKind::kWhile : CommandKind::kUntil;
    p_ += 5;
    cmd->Lists.push_back(NonEmptyStmts({"do"}));
    DoBody(*cmd);
    return cmd;
  }

  std::unique_ptr<Command> For() {
    auto cmd = std::make_unique<Command>();
    bool select = PeekWord("select");
    cmd->Kind = select ? CommandKind::kSelect : CommandKind::kFor;
    p_ += select ? 6 : 3;
    SkipBlanks();
    if (!select && At() == '(' && At(1) == '(') {
      cmd->Kind = CommandKind::kArithFor;
      p_ += 2;
      Word expr;
      if (!ArithBody(expr)) {
        Fail("a missing )) of a loop");
        return cmd;
      }
      // The three expressions of `for ((i=0; i<3; i++))` stay together in one arithmetic word; its
      // expansions remain open to VisitCalls.
      cmd->Words.push_back(std::move(expr));
      SkipBlanks();
      if (At() == ';') ++p_;
      DoBody(*cmd);
      return cmd;
    }
    Word name = WordAt();
    if (Failed()) return cmd;
    if (!name.Value || !IsName(*name.Value)) {
      Fail("a loop variable that is not a name");
      return cmd;
    }
    cmd->Name = *name.Value;
    SkipLinebreaks();
    if (PeekWord("in")) {
      p_ += 2;
      while (!Failed()) {
        SkipBlanksAndComment();
        if (At() == ';') {
          ++p_;
          break;
        }
        // The line break stays for DoBody, whose SkipLinebreaks also reads here-documents still
        // pending. A ";" is consumed above, since DoBody accepts none.
        if (At() == '\n' || Eof()) break;
        if (!AtWord()) {
          Fail("an unexpected character in a loop's list");
          break;
        }
        cmd->Words.push_back(ReadWord());
      }
    } else if (At() == ';') {
      ++p_;
    }
    DoBody(*cmd);
    return cmd;
  }

  std::unique_ptr<Command> Case() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kCase;
    p_ += 4;
    cmd->Words.push_back(WordAt());
    SkipLinebreaks();
    Expect("in");
    while (!Failed()) {
      SkipLinebreaks();
      // Tried before a pattern, so a case without items, or one whose last item ended in ";;",
      // closes here.
      if (PeekWord("esac")) {
        p_ += 4;
        return cmd;
      }
      if (Eof()) {
        Fail("a missing esac");
        break;
      }
      CaseItem item;
      if (At() == '(') ++p_;
      while (!Failed()) {
        item.Patterns.push_back(WordAt());
        SkipBlanks();
        if (At() == '|') {
          ++p_;
          continue;
        }
        if (At() == ')') {
          ++p_;
          break;
        }
        Fail("a case pattern not closed by )");
      }
      // The body may be empty, hence Stmts: `a) ;;` is valid. `case_item` makes it stop at a
      // separator instead of failing.
      item.Body = Stmts({"esac"}, false, true);
      cmd->Items.push_back(std::move(item));
      if (Failed()) break;
      SkipLinebreaks();
      // The longer ";;&" has to be tried before ";;", which would leave its "&" behind. Which
      // separator ended the item is not recorded.
      if (Next(";;&")) {
        p_ += 3;
      } else if (Next(";;") || Next(";&")) {
        p_ += 2;
      } else if (!PeekWord("esac")) {
        Fail("a missing ;;");
      }
    }
    return cmd;
  }

  std::unique_ptr<Command> Function() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kFunction;
    p_ += 8;
    Word name = WordAt();
    if (Failed()) return cmd;
    if (!name.Value || name.Value->empty()) {
      Fail("a function name that is not plain text");
      return cmd;
    }
    cmd->Name = *name.Value;
    // After the word "function" the "()" is optional, so the result is not used; a failure inside
    // shows in Failed().
    FunctionParens();
    if (!Failed()) FunctionBody(*cmd);
    return cmd;
  }

  // The "()" after a function's name: true when it is there, consumed; the
  // position is kept when no "(" follows the name.
  bool FunctionParens() {
    // False has two meanings: no "(" follows, with p_ restored, or a "(" without its ")" was
    // recorded as a failure. A caller that reads on must test Failed().
    size_t save = p_;
    SkipBlanks();
    if (At() != '(') {
      p_ = save;
      return false;
    }
    ++p_;
    SkipBlanks();
    if (At() != ')') {
      Fail("a missing ) after a function name");
      return false;
    }
    ++p_;
    return true;
  }

  void FunctionBody(Command& cmd) {
    SkipLinebreaks();
    if (Failed()) return;
    Stmt body = Element();
    if (!Failed() && (!body.Cmd || body.Cmd->Kind == CommandKind::kSimple)) {
      Fail("a function body that is not a compound command");
    }
    // The body is stored as a list, so VisitCalls finds the commands of a function even if the
    // line does not call it.
    cmd.Lists.emplace_back();
    cmd.Lists[0].push_back(std::move(body));
  }

  std::unique_ptr<Command> Coproc() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kCoproc;
    p_ += 6;
    SkipBlanks();
    size_t save = p_;
    size_t end = p_;
    while (end < s_.size() && IsNameChar(s_[end])) ++end;
    // A name is taken just when a compound command follows it: in `coproc N { a; }` N is the name,
    // while in `coproc cat f` p_ returns to "cat", which is the command.
    if (end > p_ && IsNameStart(s_[p_]) && end < s_.size() && IsBlank(s_[end])) {
      p_ = end;
      SkipBlanks();
      if (PeekWord("{") || (At() == '(' && At(1) != '(') || PeekWord("while") || PeekWord("until") || PeekWord("if") ||
          PeekWord("for") || PeekWord("case") || PeekWord("[[")) {
        cmd->Name = std::string(Slice(save, end));
      } else {
        p_ = save;
      }
    }
    cmd->Lists.emplace_back();
    cmd->Lists[0].push_back(Pipeline());
    return cmd;
  }

  // [[ .. ]]: its operands go to `Words` in source order.
  std::unique_ptr<Command> Test() {
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kTest;
    p_ += 2;
    TestList(*cmd, false);
    SkipTestBlanks();
    if (!Failed() && !PeekWord("]]")) Fail("a missing ]]");
    p_ += 2;
    return cmd;
  }

  void SkipTestBlanks() {
    while (!Failed()) {
      SkipBlanks();
      if (At() != '\n') break;
      Newline();
    }
  }

  // An expression of [[ ]]: "||" joins lists of "&&", which join negations.
  void TestList(Command& cmd, bool ands) {
    // One function serves both ranks: with `ands` false it splits at "||" and calls itself with
    // true to split at "&&". The joining operators and "!" leave nothing in Words, so `[[ a && b
    // ]]` stores a and b.
    Level level(*this);
    auto operand = [&] {
      if (ands) {
        TestNot(cmd);
      } else {
        TestList(cmd, true);
      }
    };
    operand();
    std::string_view op = ands ? "&&" : "||";
    while (!Failed()) {
      SkipTestBlanks();
      if (!Next(op)) break;
      p_ += 2;
      operand();
    }
  }

  void TestNot(Command& cmd) {
    SkipTestBlanks();
    if (PeekWord("!")) {
      ++p_;
      TestNot(cmd);
      return;
    }
    TestPrimary(cmd);
  }

  static bool IsUnaryTest(std::string_view w) {
    return w.size() == 2 && w[0] == '-' &&
           std::string_view("abcdefghkprstuwxGLNOSznovR").find(w[1]) != std::string_view::npos;
  }

  // The binary test operator at the position, or empty.
  std::string_view PeekBinaryTest() const {
    for (std::string_view op : {"==", "!=", "=~", "=", "<", ">"}) {
      // "<" and ">" end a word anyway and need nothing behind them, whereas `=b` is a word and not
      // "=" with b.
      if (Next(op) && (op == "<" || op == ">" || IsMeta(At(op.size())))) return op;
    }
    for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"}) {
      if (PeekWord(op)) return op;
    }
    return {};
  }

  bool AtTestEnd() const { return PeekWord("]]") || Next("&&") || Next("||") || At() == ')' || Eof(); }

  Word TestOperand() {
    SkipTestBlanks();
    if (Failed()) return {};
    if (AtTestEnd() || !AtWord() || At() == '#') {
      Fail("a missing operand in [[ ]]");
      return {};
    }
    return ReadWord();
  }

  void TestPrimary(Command& cmd) {
    SkipTestBlanks();
    if (Failed()) return;
    if (At() == '(') {
      ++p_;
      TestList(cmd, false);
      SkipTestBlanks();
      if (!Failed() && At() != ')') Fail("a missing ) in [[ ]]");
      ++p_;
      return;
    }
    // The first word is read before its role is known. In `[[ -f = x ]]` the "=" that follows
    // makes -f a plain operand; in `[[ -f x ]]` no binary operator follows, so -f is a unary test.
    Word first = TestOperand();
    if (Failed()) return;
    SkipTestBlanks();
    std::string_view op = PeekBinaryTest();
    if (!op.empty()) {
      p_ += op.size();
      cmd.Words.push_back(std::move(first));
      // The operator is stored as a literal word between its operands: `[[ a == b ]]` gives a, ==,
      // b.
      Word op_word;
      op_word.Source = std::string(op);
      op_word.Value = std::string(op);
      op_word.Parts.push_back(Part{PartKind::kLit, std::string(op), {}, {}});
      cmd.Words.push_back(std::move(op_word));
      if (op == "=~") {
        SkipTestBlanks();
        cmd.Words.push_back(RegexWord());
      } else {
        cmd.Words.push_back(TestOperand());
      }
      return;
    }
    bool unary = first.Value && IsUnaryTest(*first.Value);
    cmd.Words.push_back(std::move(first));
    if (unary) {
      cmd.Words.push_back(TestOperand());
    } else if (!AtTestEnd()) {
      Fail("an unexpected word in [[ ]]");
    }
  }

  // The right side of =~, where parentheses and "|" belong to the pattern.
  Word RegexWord() {
    if (AtTestEnd()) {
      Fail("a missing pattern after =~");
      return {};
    }
    return ReadWord(true);
  }

  std::unique_ptr<Command> ArithCommand() {
    // `((a); (b))` starts like arithmetic, but its first unmatched ")" is followed by ";".
    // ArithBody then leaves p_ alone, and going back by two lets Subshell read the first "(" as
    // its own.
    p_ += 2;
    Word expr;
    if (!ArithBody(expr)) {
      // "((" opening two subshells rather than an arithmetic command.
      p_ -= 2;
      return Subshell();
    }
    auto cmd = std::make_unique<Command>();
    cmd->Kind = CommandKind::kArith;
    cmd->Words.push_back(std::move(expr));
    return cmd;
  }

  // The text after "((" up to the matching "))" as one arithmetic part.
  // False, with the position unchanged, when the first unmatched ")" is not
  // doubled: the text is then something else, such as nested subshells.
  // The look ahead reads no rule of its own, so that nothing is read twice
  // and no line costs more than one reading per level.
  bool ArithBody(Word& w) {
    if (!ClosesDoubled(p_)) return false;
    size_t save = p_;
    Part expr{PartKind::kArith, {}, {}, {}};
    Nested(expr.Parts, '(', ')', false, &expr.Text);
    w.Parts.push_back(std::move(expr));
    // Nested has consumed the first ")" and this looks at the second. The look ahead skips text
    // more coarsely than Nested reads it, so the test is still needed.
    if (!Failed() && At() != ')') Fail("a missing ))");
    ++p_;
    w.Source = std::string(Slice(save, p_ - 2));
    return true;
  }

  // Past the escape or the quoted text that starts at `i`, or `i` itself:
  // the look ahead of the rules below, which read no rule of their own.
  size_t SkipQuoted(size_t i) const {
    // `i` must lie within the text. The result can lie past its end when a quote is not closed or
    // a backslash comes last, so callers compare it with the size before reading.
    char c = s_[i];
    if (c == '\\') return i + 2;
    if (c != '\'' && c != '"' && c != '`' && !(c == '$' && i + 1 < s_.size() && s_[i + 1] == '\'')) return i;
    char end = c == '$' ? '\'' : c;
    bool escapes = c != '\'';
    size_t j = i + (c == '$' ? 2 : 1);
    while (j < s_.size() && s_[j] != end) j += escapes && s_[j] == '\\' ? 2 : 1;
    return j + 1;
  }

  // Whether, from `i`, the first ")" without its "(" is followed by another,
  // skipping quoted text.
  bool ClosesDoubled(size_t i) const {
    int depth = 0;
    while (i < s_.size()) {
      char c = s_[i];
      if (size_t next = SkipQuoted(i); next != i) {
        i = next;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // For `((1+(2)))` the ")" after 2 closes the inner "(" at depth 1; the next stands at
        // depth 0 with another behind it, so this is arithmetic.
        if (depth == 0) return i + 1 < s_.size() && s_[i + 1] == ')';
        --depth;
      }
      ++i;
    }
    return true;
  }

  // Reads up to the `close` that matches, counting `open`, and keeps the
  // expansions met on the way in `out`. The closing character is consumed.
  // `arith` marks an arithmetic expression and gathers its text outside
  // the expansions: there Bash finds the end past quoted text, yet expands
  // what stands between single quotes as if they were not there.
  void Nested(std::vector<Part>& out, char open, char close, bool in_dquote, std::string* arith = nullptr) {
    Level level(*this);
    int depth = 0;
    auto literal = [&](std::string_view text) {
      if (arith != nullptr) *arith += text;
    };
    while (!Failed()) {
      char c = At();
      if (Eof()) {
        Fail(fmt::format("a missing {}", close));
        return;
      }
      if (c == close && depth == 0) {
        ++p_;
        return;
      }
      if (c == open) {
        ++depth;
        literal(std::string_view(&c, 1));
        ++p_;
      } else if (c == close) {
        --depth;
        literal(std::string_view(&c, 1));
        ++p_;
      } else if (c == '\\') {
        literal(Slice(p_, p_ + 2));
        p_ += 2;
      } else if (c == '\'' && !in_dquote && arith != nullptr) {
        ArithQuoted(out, *arith);
      } else if (c == '\'' && !in_dquote) {
        SingleQuoted();  // skipped: quoted text holds no expansion
      } else if (c == '"') {
        out.push_back(DoubleQuoted());
        literal(" ");
      } else if (c == '$') {
        std::optional<Part> part = Dollar(in_dquote);
        if (part) out.push_back(std::move(*part));
        // A blank takes the place of the expansion in the gathered text and keeps its neighbours
        // apart: 1$(a)2 gives "1 2" and not "12".
        literal(" ");
      } else if (c == '`') {
        out.push_back(Backquoted(in_dquote));
        literal(" ");
      } else {
        literal(std::string_view(&c, 1));
        ++p_;
      }
    }
  }

  // Single quotes inside an arithmetic expression: the text between them is
  // read as the body of a here-document is, expansions and all.
  void ArithQuoted(std::vector<Part>& out, std::string& arith) {
    size_t end = s_.find('\'', p_ + 1);
    if (end == std::string_view::npos) {
      Fail("an unclosed '");
      p_ = s_.size();
      return;
    }
    Parser sub(Slice(p_ + 1, end), nesting_ + 1);
    std::vector<Part> parts = sub.HeredocParts();
    if (sub.Failed()) {
      Fail(sub.error_);
      return;
    }
    // Literal text joins the expression and expansions go to `out`, so in $(( '$(a)' )) the
    // command a is found despite the quotes.
    for (Part& part : parts) {
      if (part.Kind == PartKind::kLit) {
        arith += part.Text;
      } else {
        out.push_back(std::move(part));
        arith += ' ';
      }
    }
    p_ = end + 1;
  }

  bool AtRedirect() const {
    // Looks ahead without moving p_. Accepts `>`, `2>`, `{fd}>` and `&>`; an operator may be
    // preceded by digits or by a name in braces, not both.
    size_t i = p_;
    while (i < s_.size() && IsDigit(s_[i])) ++i;
    if (i == p_ && i < s_.size() && s_[i] == '{') {
      size_t j = i + 1;
      while (j < s_.size() && IsNameChar(s_[j])) ++j;
      // When the braces hold no name, i stays on "{" and the test of the operator below fails,
      // leaving `{a,b}` to be read as a word.
      if (j > i + 1 && j < s_.size() && s_[j] == '}' && IsNameStart(s_[i + 1])) i = j + 1;
    }
    if (i >= s_.size()) return false;
    char c = s_[i];
    if (c == '&') return i == p_ && i + 1 < s_.size() && s_[i + 1] == '>';
    if (c != '<' && c != '>') return false;
    // "<(" and ">(" open a process substitution, even after digits.
    return !(i + 1 < s_.size() && s_[i + 1] == '(');
  }

  Redirect Redirection() {
    Redirect r;
    size_t start = p_;
    // Call Redirection only after AtRedirect has said yes: the search for "}" relies on that and
    // has no test for the end.
    if (At() == '{') {
      while (At() != '}') ++p_;
      ++p_;
    } else {
      while (IsDigit(At())) ++p_;
    }
    r.Fd = std::string(Slice(start, p_));
    // Longer operators precede their own beginnings, or "<<<" would be taken as "<<" and a stray
    // "<".
    for (std::string_view op : {"<<<", "<<-", "<<", "<>", "<&", "<", "&>>", "&>", ">>", ">|", ">&", ">"}) {
      if (Next(op)) {
        r.Op = std::string(op);
        break;
      }
    }
    p_ += r.Op.size();
    SkipBlanks();
    if (At() == '#' || !AtWord()) {
      Fail("a redirection without a word");
      return r;
    }
    r.Target = ReadWord();
    if (r.Op == "<<" || r.Op == "<<-") {
      auto [delim, quoted] = Delimiter(r.Target.Source);
      // The Word stays empty until the next line break, when ReadHeredocs fills it through the
      // shared pointer.
      r.Heredoc = std::make_shared<Word>();
      pending_.push_back({r.Heredoc, std::move(delim), r.Op == "<<-", quoted});
    }
    return r;
  }

  void ReadHeredocs() {
    std::vector<Pending> pending = std::move(pending_);
    pending_.clear();
    for (Pending& h : pending) {
      if (Failed()) return;
      size_t start = p_;
      bool closed = false;
      std::string body;
      while (!Eof()) {
        size_t end = s_.find('\n', p_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = Slice(p_, end);
        if (h.strip_tabs) {
          while (!line.empty() && line[0] == '\t') line.remove_prefix(1);
        }
        p_ = end < s_.size() ? end + 1 : end;
        // After "<<-" the tabs are off before this comparison, so an indented delimiter closes the
        // body too. Otherwise the whole line must match: "E " does not close E.
        if (line == h.delim) {
          closed = true;
          break;
        }
        body += line;
        body += '\n';
      }
      if (!closed) {
        // Moves back so that the failure gives the offset where the body began and not the end of
        // the text.
        p_ = start;
        Fail(fmt::format("an unclosed here-document {}", h.delim));
        return;
      }
      h.body->Source = body;
      if (h.quoted) {
        // The part is marked as single-quoted, so "$(a)" in the body stays text and no command is
        // looked for in it.
        h.body->Parts.push_back(Part{PartKind::kSingleQuoted, body, {}, {}});
        h.body->Value = body;
        continue;
      }
      Parser sub(body, nesting_);
      h.body->Parts = sub.HeredocParts();
      if (sub.Failed()) {
        Fail(sub.error_);
        return;
      }
      std::string value;
      for (const Part& p : h.body->Parts) value += p.Text;
      h.body->Value = std::move(value);
      // One expansion is enough to make the value unknown; the joined text stands just when the
      // parts are literals throughout.
      for (const Part& p : h.body->Parts) {
        if (p.Kind != PartKind::kLit) h.body->Value.reset();
      }
    }
  }

  // The body of an unquoted here-document: text with expansions, where a
  // backslash escapes only "$", "`", "\" and the line break.
  std::vector<Part> HeredocParts() {
    // Reads the whole of s_, so it is called on a Parser made for that text alone. Quotes have no
    // meaning here, and Dollar(true) keeps $'..' from being decoded.
    Level level(*this);
    std::vector<Part> parts;
    std::string lit;
    auto flush = [&] {
      if (!lit.empty()) parts.push_back(Part{PartKind::kLit, std::exchange(lit, {}), {}, {}});
    };
    while (!Failed() && !Eof()) {
      char c = At();
      if (c == '\\' && (At(1) == '$' || At(1) == '`' || At(1) == '\\' || At(1) == '\n')) {
        if (At(1) != '\n') lit += At(1);
        p_ += 2;
      } else if (c == '$') {
        std::optional<Part> part = Dollar(true);
        if (part && part->Kind == PartKind::kLit) {
          lit += part->Text;
        } else if (part) {
          flush();
          parts.push_back(std::move(*part));
        }
      } else if (c == '`') {
        flush();
        parts.push_back(Backquoted(false));
      } else {
        lit += c;
        ++p_;
      }
    }
    flush();
    return parts;
  }

  // An assignment NAME=, NAME+= or NAME[..]= at the position: the length of
  // the name and the offset of the "=".
  std::optional<std::pair<size_t, size_t>> AssignmentAt() {
    if (!IsNameStart(At())) return std::nullopt;
    // p_ moves just for the look ahead and returns to `save` on each way out. For `a[1]+=x` at
    // offset 0 the result is {1, 5}: a name of one character and the "=" at 5.
    size_t save = p_;
    while (IsNameChar(At())) ++p_;
    size_t name = p_ - save;
    if (At() == '[') {
      size_t end = IndexEnd(p_);
      if (end == std::string_view::npos) {
        p_ = save;
        return std::nullopt;
      }
      p_ = end;
    }
    if (At() == '+') ++p_;
    size_t eq = p_;
    bool assignment = At() == '=';
    p_ = save;
    if (assignment) return std::pair{name, eq};
    return std::nullopt;
  }

  // The position after the "]" that closes the index opened at `i`, or
  // npos: brackets are counted and quoted text skipped; an unquoted blank
  // ends the word before the index is closed.
  size_t IndexEnd(size_t i) const {
    int depth = 0;
    int parens = 0;
    int braces = 0;
    while (i < s_.size()) {
      char c = s_[i];
      if (size_t next = SkipQuoted(i); next != i) {
        i = next;
        continue;
      }
      if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '{') ++braces;
      if (c == '}' && braces > 0) --braces;
      if (c == '(') ++parens;
      if (c == ')') --parens;
      // Blanks within parentheses or braces belong to the index, so `a[$(b c)]=1` is an
      // assignment, whereas in `a[b c]=1` the word ends at "a[b".
      if (parens == 0 && braces == 0 && (IsBlank(c) || c == '\n')) return std::string_view::npos;
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }

  // `at` must come from AssignmentAt at this same p_, because its second number is an offset in
  // the text, not a distance from here.
  Assign Assignment(std::pair<size_t, size_t> at) {
    Assign a;
    a.Name = std::string(Slice(p_, p_ + at.first));
    p_ += at.first;
    if (At() == '[') {
      ++p_;
      Word index;
      size_t start = p_;
      Part expr{PartKind::kArith, {}, {}, {}};
      // Nested consumes the "]", which is why the source below ends at p_ - 1. Expansions in the
      // index are kept, since `a[$(b)]=1` runs b.
      Nested(expr.Parts, '[', ']', false, &expr.Text);
      index.Parts.push_back(std::move(expr));
      index.Source = std::string(Slice(start, p_ - 1));
      a.Index = std::move(index);
    }
    p_ = at.second + 1;
    if (At() == '(') {
      ++p_;
      a.IsArray = true;
      while (!Failed()) {
        SkipLinebreaks();
        if (At() == ')') {
          ++p_;
          break;
        }
        if (Eof() || !AtWord()) {
          Fail("an unclosed array");
          break;
        }
        a.Array.push_back(ReadWord());
      }
    } else if (AtWord()) {
      a.Value = ReadWord();
    }
    return a;
  }

  static bool IsDeclaration(const std::optional<std::string>& v) {
    if (!v) return false;
    for (std::string_view d : {"declare", "typeset", "local", "export", "readonly", "nameref"}) {
      if (*v == d) return true;
    }
    return false;
  }

  Stmt Simple() {
    auto cmd = std::make_unique<Command>();
    Stmt st;
    bool array = false;
    bool declaration = false;
    while (!Failed()) {
      SkipBlanks();
      char c = At();
      if (c == '#') {
        while (!Eof() && At() != '\n') ++p_;
        break;
      }
      if (AtRedirect()) {
        st.Redirects.push_back(Redirection());
        continue;
      }
      if ((c == '<' || c == '>') && At(1) == '(') {
        cmd->Words.push_back(ReadWord());
        continue;
      }
      if (IsMeta(c)) break;
      // NAME=.. is an assignment before the first word, or an argument of a declaration. In `a=1 b
      // c=2` a=1 goes to Assigns, while c=2 is a plain word of b.
      if (auto at = AssignmentAt(); at && (cmd->Words.empty() || declaration)) {
        if (cmd->Words.empty()) {
          cmd->Assigns.push_back(Assignment(*at));
          array = array || cmd->Assigns.back().IsArray;
          continue;
        }
        // `export A=b` does not enter here and is read below as the one word "A=b"; an array needs
        // its own reading because "(" would end a word.
        if (at->second + 1 < s_.size() && s_[at->second + 1] == '(') {
          // An array given to a declaration: one word known only when run.
          size_t start = p_;
          Assign a = Assignment(*at);
          Word w;
          w.Source = std::string(Slice(start, p_));
          for (Word& e : a.Array) {
            // The parts of the elements are kept without a value: the word counts as kUnknownWord,
            // yet a command substituted in the array is still visited.
            for (Part& part : e.Parts) w.Parts.push_back(std::move(part));
          }
          cmd->Words.push_back(std::move(w));
          continue;
        }
      }
      Word w = ReadWord();
      if (Failed()) break;
      // A function may be defined just as the first thing of the command, by an unquoted word: `f
      // ()` qualifies, `"f" ()` and `a=1 f ()` do not.
      if (cmd->Words.empty() && cmd->Assigns.empty() && st.Redirects.empty() && w.Value && !w.Value->empty() &&
          w.Parts.size() == 1 && w.Parts[0].Kind == PartKind::kLit) {
        if (FunctionParens()) {
          cmd->Kind = CommandKind::kFunction;
          cmd->Name = *w.Value;
          FunctionBody(*cmd);
          return Of(std::move(cmd));
        }
        if (Failed()) break;
      }
      if (cmd->Words.empty()) declaration = IsDeclaration(w.Value);
      cmd->Words.push_back(std::move(w));
    }
    if (Failed()) return st;
    if (array && !cmd->Words.empty()) {
      Fail("an array assigned in front of a command");
      return st;
    }
    // Assignments or redirections are enough by themselves, as in `a=1` or `> f`. VisitCalls
    // reports such a command with empty Words, so callers test for that.
    if (cmd->Words.empty() && cmd->Assigns.empty() && st.Redirects.empty()) {
      Fail("a missing command");
      return st;
    }
    st.Cmd = std::move(cmd);
    return st;
  }

  Word WordAt() {
    SkipBlanks();
    if (Failed()) return {};
    if (!AtWord() || At() == '#') {
      Fail("a missing word");
      return {};
    }
    return ReadWord();
  }

  // One word. `regex`: the right side of =~, where parentheses nest and
  // "|", "<" and ">" are pattern characters.
  Word ReadWord(bool regex = false) {
    Level level(*this);
    Word w;
    size_t start = p_;
    std::string lit;
    // Runs beside the text with one kQuotedMark for each quoted character or part. Pattern and
    // brace tests read this copy, so `\*` and '{a,b}' stay plain while `*` and {a,b} count.
    std::string shape;
    int parens = 0;
    auto flush = [&] {
      if (!lit.empty()) w.Parts.push_back(Part{PartKind::kLit, std::exchange(lit, {}), {}, {}});
    };
    auto other = [&](Part part) {
      flush();
      w.Parts.push_back(std::move(part));
      shape += kQuotedMark;
    };
    bool after_name = false;  // just after $name, where zsh reads a following [ as a subscript
    while (!Failed() && !Eof()) {
      char c = At();
      // `@(a|b)` is one word, with the "|" read by Nested. Without this test the word would end at
      // the "(" on the next turn.
      if (!regex && (c == '@' || c == '*' || c == '+' || c == '?' || c == '!') && At(1) == '(') {
        p_ += 2;
        Part glob{PartKind::kExtGlob, {}, {}, {}};
        Nested(glob.Parts, '(', ')', false);
        other(std::move(glob));
        w.OtherShells = true;
        continue;
      }
      if (!regex && (c == '<' || c == '>') && At(1) == '(') {
        p_ += 2;
        Part sub{PartKind::kProcessSubst, {}, {}, {}};
        sub.Stmts = Substitution();
        if (!Failed() && At() != ')') Fail("a missing )");
        ++p_;
        other(std::move(sub));
        continue;
      }
      if (regex) {
        // A ")" without its own "(" closes a group of [[ ]] and not the pattern. Within
        // parentheses blanks belong to the pattern: `(a b)` is one word.
        if (c == ')' && parens == 0) break;
        if (parens == 0 && (IsBlank(c) || c == '\n' || c == '&' || c == ';')) break;
        if (c == '(' || c == ')' || c == '|' || c == '<' || c == '>' || IsBlank(c) || c == '\n') {
          parens += c == '(' ? 1 : (c == ')' ? -1 : 0);
          lit += c;
          shape += c;
          ++p_;
          continue;
        }
      } else if (IsMeta(c)) {
        break;
      }
      if (c == '[' && after_name) w.OtherShells = true;
      // Cleared on each turn, so the flag reaches just the character right behind the name:
      // `$a[1]` sets OtherShells, `$a-[1]` does not.
      after_name = false;
      switch (c) {
        case '\\':
          if (At(1) == '\n') {
            p_ += 2;
          } else if (p_ + 1 >= s_.size()) {
            lit += c;
            shape += c;
            ++p_;
          } else {
            lit += At(1);
            shape += kQuotedMark;
            p_ += 2;
          }
          break;
        case '\'': other(SingleQuoted()); break;
        case '"': other(DoubleQuoted()); break;
        case '`': other(Backquoted(false)); break;
        case '$': {
          std::optional<Part> part = Dollar(false);
          if (!part) break;
          if (part->Kind == PartKind::kLit) {
            lit += part->Text;
            shape += part->Text;
            char n = At();
            // zsh reads $~name, $=name and $^name as expansions with a flag, where Bash keeps the
            // "$" as text.
            if (n == '~' || n == '=' || n == '^') w.OtherShells = true;
          } else {
            // Text is a bare name for `$a` but starts with "{" for `${a}` and is a digit or sign
            // in `$1`, so IsName picks the first form.
            after_name = part->Kind == PartKind::kParam && IsName(part->Text);
            other(std::move(*part));
          }
          break;
        }
        default:
          lit += c;
          shape += c;
          ++p_;
      }
    }
    flush();
    w.Source = std::string(Slice(start, p_));
    w.Glob = IsPattern(shape);
    // In zsh an unquoted leading "=", as in =ls, expands to the path of the command.
    if (shape.size() > 1 && shape[0] == '=' && (IsNameChar(shape[1]) || shape[1] == '/')) w.OtherShells = true;
    // A word with a brace expansion turns into several, so {a,b} gets no value even though its
    // text is known.
    bool known = !HasBraceExpansion(shape);
    std::string value;
    for (const Part& part : w.Parts) {
      if (!IsKnownPart(part)) {
        known = false;
        break;
      }
      if (part.Kind == PartKind::kDoubleQuoted) {
        for (const Part& inner : part.Parts) value += inner.Text;
      } else {
        value += part.Text;
      }
    }
    // 'r'"m"x gets the value rmx, "" gets an empty one, and a$b gets none, for which Text() gives
    // kUnknownWord.
    if (known) w.Value = std::move(value);
    return w;
  }

  Part SingleQuoted() {
    size_t end = s_.find('\'', p_ + 1);
    if (end == std::string_view::npos) {
      Fail("an unclosed '");
      p_ = s_.size();
      return {};
    }
    Part part{PartKind::kSingleQuoted, std::string(Slice(p_ + 1, end)), {}, {}};
    p_ = end + 1;
    return part;
  }

  Part AnsiQuoted() {
    size_t i = p_ + 2;
    while (i < s_.size() && s_[i] != '\'') i += s_[i] == '\\' ? 2 : 1;
    // A backslash may carry i past the end by one, hence the >=. In $'a\' the last quote is
    // escaped and the text unclosed.
    if (i >= s_.size()) {
      Fail("an unclosed $'");
      p_ = s_.size();
      return {};
    }
    std::string_view raw = Slice(p_ + 2, i);
    p_ = i + 1;
    std::optional<std::string> value = DecodeAnsi(raw);
    // Decoded to a NUL: what Bash makes of it is not this text, so the part
    // counts as known only when run.
    if (!value) return Part{PartKind::kParam, std::string(raw), {}, {}};
    return Part{PartKind::kAnsiQuoted, std::move(*value), {}, {}};
  }

  Part DoubleQuoted() {
    Level level(*this);
    ++p_;
    Part part{PartKind::kDoubleQuoted, {}, {}, {}};
    std::string lit;
    auto flush = [&] {
      if (!lit.empty()) part.Parts.push_back(Part{PartKind::kLit, std::exchange(lit, {}), {}, {}});
    };
    while (!Failed()) {
      char c = At();
      if (Eof()) {
        Fail("an unclosed \"");
        break;
      }
      if (c == '"') {
        ++p_;
        break;
      }
      if (c == '\\') {
        char n = At(1);
        // The backslash disappears before these characters alone; "\a" keeps both. Before a line
        // break both vanish.
        if (n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n') {
          if (n != '\n') lit += n;
          p_ += 2;
        } else {
          lit += c;
          ++p_;
        }
      } else if (c == '$') {
        std::optional<Part> inner = Dollar(true);
        if (inner && inner->Kind == PartKind::kLit) {
          lit += inner->Text;
        } else if (inner) {
          flush();
          part.Parts.push_back(std::move(*inner));
        }
      } else if (c == '`') {
        flush();
        part.Parts.push_back(Backquoted(true));
      } else {
        lit += c;
        ++p_;
      }
    }
    flush();
    return part;
  }

  // What starts with "$": an expansion, a quote form, or a plain "$".
  std::optional<Part> Dollar(bool in_dquote) {
    char n = At(1);
    // In double quotes or a here-document body $' is a plain "$" with a quote after it.
    if (n == '\'' && !in_dquote) return AnsiQuoted();
    if (n == '"' && !in_dquote) {
      ++p_;
      return DoubleQuoted();
    }
    if (n == '(' && At(2) == '(') {
      p_ += 3;
      Word expr;
      // False means a form such as `$((a); b)`. p_ goes back to the "$" and the text is read by
      // the "$(" branch further down.
      if (ArithBody(expr)) return std::move(expr.Parts[0]);
      // "$((" opening a command substitution whose first command is a subshell.
      p_ -= 3;
    }
    if (n == '[') {
      // The old form of $((..)).
      p_ += 2;
      Part arith{PartKind::kArith, {}, {}, {}};
      Nested(arith.Parts, '[', ']', false, &arith.Text);
      return arith;
    }
    if (n == '(') {
      p_ += 2;
      Part sub{PartKind::kCommandSubst, {}, {}, {}};
      sub.Stmts = Substitution();
      if (!Failed() && At() != ')') Fail("a missing ) of $(");
      ++p_;
      return sub;
    }
    if (n == '{') {
      p_ += 2;
      char first = At();
      if (!(IsNameChar(first) || first == '#' || first == '!' || first == '@' || first == '*' || first == '?' ||
            first == '$' || first == '-')) {
        Fail("a bad substitution");
        return std::nullopt;
      }
      Part param{PartKind::kParam, {}, {}, {}};
      size_t start = p_;
      // Nested consumes the "}" too, so Text holds both braces: ${a:-$(b)} gives "{a:-$(b)}", and
      // the command b is among the inner parts.
      Nested(param.Parts, '{', '}', in_dquote);
      param.Text = "{" + std::string(Slice(start, p_));
      return param;
    }
    if (IsNameStart(n)) {
      size_t start = ++p_;
      while (IsNameChar(At())) ++p_;
      return Part{PartKind::kParam, std::string(Slice(start, p_)), {}, {}};
    }
    // One character is taken: `$10` is the parameter 1 followed by the text "0".
    if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '$' || n == '!' || n == '-') {
      p_ += 2;
      return Part{PartKind::kParam, std::string(1, n), {}, {}};
    }
    ++p_;
    return Part{PartKind::kLit, "$", {}, {}};
  }

  // `..`: the text between the backquotes, with its escapes removed, read
  // as commands of its own.
  Part Backquoted(bool in_dquote) {
    ++p_;
    std::string inner;
    bool closed = false;
    while (!Eof()) {
      char c = At();
      if (c == '`') {
        ++p_;
        closed = true;
        break;
      }
      if (c == '\\' && p_ + 1 < s_.size()) {
        char n = At(1);
        // One layer of escapes is removed before the text is parsed, so an inner \` becomes the
        // backquote that opens a nested command. In double quotes \" loses its backslash as well.
        if (n == '$' || n == '`' || n == '\\' || (in_dquote && n == '"')) {
          inner += n;
        } else {
          inner += c;
          inner += n;
        }
        p_ += 2;
        continue;
      }
      inner += c;
      ++p_;
    }
    Part part{PartKind::kCommandSubst, {}, {}, {}};
    if (!closed) {
      Fail("an unclosed `");
      return part;
    }
    // Run wants a complete script, so a here-document opened inside the backquotes has to close
    // there. The higher nesting carries the limit into the second parser, which would otherwise
    // start afresh.
    Parser sub(inner, nesting_ + 1);
    std::optional<Script> stmts = sub.Run();
    if (!stmts) {
      Fail(fmt::format("inside backquotes: {}", sub.error_));
      return part;
    }
    part.Stmts = std::move(*stmts);
    return part;
  }

  std::string_view s_;
  size_t p_ = 0;
  int nesting_;
  std::string error_;
  std::vector<Pending> pending_;
};

bool VisitParts(const std::vector<Part>& parts, const std::function<bool(const Command&)>& visit);

bool VisitWord(const Word& w, const std::function<bool(const Command&)>& visit) { return VisitParts(w.Parts, visit); }

bool VisitParts(const std::vector<Part>& parts, const std::function<bool(const Command&)>& visit) {
  for (const Part& p : parts) {
    // The walk is recursive through VisitCalls: a part may hold parts, as double quotes do, or
    // statements, as $(..) does, to whatever depth Parse accepted. True travels straight up and
    // ends the walk.
    if (VisitParts(p.Parts, visit)) return true;
    if (VisitCalls(p.Stmts, visit)) return true;
  }
  return false;
}

bool VisitCommand(const Command& c, const std::function<bool(const Command&)>& visit) {
  // Compound commands are walked but not passed to `visit`. A command comes before what stands in
  // its own words: `a $(b)` reports a and then b, although b runs first.
  if (c.Kind == CommandKind::kSimple && visit(c)) return true;
  for (const Assign& a : c.Assigns) {
    if (a.Index && VisitWord(*a.Index, visit)) return true;
    if (a.Value && VisitWord(*a.Value, visit)) return true;
    for (const Word& w : a.Array) {
      if (VisitWord(w, visit)) return true;
    }
  }
  for (const Word& w : c.Words) {
    if (VisitWord(w, visit)) return true;
  }
  for (const Script& list : c.Lists) {
    if (VisitCalls(list, visit)) return true;
  }
  for (const CaseItem& item : c.Items) {
    for (const Word& w : item.Patterns) {
      if (VisitWord(w, visit)) return true;
    }
    if (VisitCalls(item.Body, visit)) return true;
  }
  return false;
}

}  // namespace

std::string Word::Text() const { return Value ? *Value : std::string(kUnknownWord); }

base::Result<Script> Parse(std::string_view line, int nesting) {
  Parser p(line, nesting);
  std::optional<Script> out = p.Run();
  if (!out) return base::Fail(p.Message());
  return std::move(*out);
}

std::vector<std::string> Words(const Command& simple) {
  std::vector<std::string> out;
  out.reserve(simple.Words.size());
  for (const Word& w : simple.Words) out.push_back(w.Text());
  return out;
}

// True means `visit` returned true and the walk stopped there. For a statement the command comes
// first, then targets and here-document bodies of its redirections: `> $(a) b` reports b before a.
bool VisitCalls(const Script& script, const std::function<bool(const Command&)>& visit) {
  for (const Stmt& st : script) {
    if (st.Cmd && VisitCommand(*st.Cmd, visit)) return true;
    for (const Redirect& r : st.Redirects) {
      if (VisitWord(r.Target, visit)) return true;
      if (r.Heredoc && VisitWord(*r.Heredoc, visit)) return true;
    }
  }
  return false;
}

bool HasBraceExpansion(std::string_view shape) {
  // One pass: each open brace waits on a stack for the brace that closes
  // it, noting whether a comma stood at its own level or ".." anywhere
  // inside (an inner pair that holds ".." closes first and answers).
  struct Open {
    bool comma = false;
    bool range = false;
  };
  std::vector<Open> open;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = shape[i];
    if (c == '{') {
      open.emplace_back();
    } else if (c == '}' && !open.empty()) {
      // {a,b} and {1..3} answer here. {a} pops and goes on, and in {a,{b} the outer brace stays
      // open, so its comma does not count.
      if (open.back().comma || open.back().range) return true;
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      open.back().comma = true;
    } else if (c == '.' && i > 0 && shape[i - 1] == '.' && !open.empty()) {
      // Both dots must stand in the shape; a quoted one is a mark there, so {1\..3} is no range.
      open.back().range = true;
    }
  }
  return false;
}

bool IsPattern(std::string_view shape) {
  if (shape.find_first_of("*?") != std::string_view::npos) return true;
  // A "]" has to follow the "[": the command `[` by itself and `a]b[` are no patterns.
  size_t open = shape.find('[');
  return open != std::string_view::npos && shape.find(']', open + 1) != std::string_view::npos;
}

}  // namespace kuv::cmdpolicy
