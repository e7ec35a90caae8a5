/*
 * Parses template text into a tree of nodes, then walks the tree over JSON data to build a string.
 * In Parser, Split cuts the text into items and has Lex make tokens of each action; ParseList and
 * ParseControl then call each other to nest the blocks, and ParsePipeline reads the expressions.
 * Exec walks the nodes and evaluates pipelines through Pipe, Command, Operand and Call. Both keep
 * a stack of variables whose scopes must open and close at the same points: the parser's holds
 * names, the executor's values. The first error ends the parse or the run.
 */
#include "texttmpl/template.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace kuv::texttmpl {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// Declared ahead because the types contain each other: an operand in parentheses holds a whole
// pipeline, and a shared_ptr accepts the incomplete type.
struct Pipeline;

// One operand of a command.
struct Arg {
  // The kind decides which fields below count: kField uses chain, kVar name and chain, kLiteral
  // literal, kFunc name, kPipe pipe and chain, kDot none. So "$x.a.b" is a kVar named "$x" with
  // the chain a, b.
  enum class Kind { kField, kVar, kDot, kLiteral, kFunc, kPipe };
  Kind kind = Kind::kDot;
  std::string name;                // variable or function
  std::vector<std::string> chain;  // field names after the operand
  Json literal;
  std::shared_ptr<Pipeline> pipe;
};

// The first operand is the head: a function takes the others as arguments, anything else must
// stand alone. ParsePipeline stores no command without operands, so args[0] may be read unchecked.
struct Command {
  std::vector<Arg> args;
};

// The commands run from left to right, each result becoming the last argument of the next. decl
// names the variables that take the final value, dollar sign included: at most one, or two in a
// range.
struct Pipeline {
  std::vector<std::string> decl;
  bool assign = false;  // "=" rather than ":="
  std::vector<Command> cmds;
  int line = 0;
};

// text holds the name of an identifier or variable, value that of a literal, and chain the fields
// written directly behind the token.
struct Token {
  enum class Kind {
    kIdent,
    kField,
    kVar,
    kString,
    kNumber,
    kBool,
    kNil,
    kDot,
    kPipe,
    kLParen,
    kRParen,
    kDeclare,
    kAssign,
    kComma
  };
  Kind kind;
  std::string text;
  std::vector<std::string> chain;
  Json value;
  bool space_before = false;
};

// A piece of the template: text, or the tokens of one action.
struct Item {
  bool text = false;
  std::string content;
  // Never empty for an action, as Split refuses one without tokens; ParseList relies on that when
  // it reads tokens[0].
  std::vector<Token> tokens;
  int line = 0;
};

// Bytes from 0x80 up count as letters, so names may hold any UTF-8 text without being decoded.
// Digits are allowed except in first place.
bool IdentChar(char c, bool first) {
  const bool letter =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  return first ? letter : letter || (c >= '0' && c <= '9');
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A member of Template, so it is defined outside the unnamed namespace. text belongs to kText,
// pipe to actions and blocks; list is a block's body and else_list what runs in its place.
struct Template::Node {
  enum class Kind { kList, kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kList;
  std::string text;
  std::shared_ptr<Pipeline> pipe;
  std::vector<std::shared_ptr<Node>> list;
  std::vector<std::shared_ptr<Node>> else_list;
  int line = 0;
};

namespace {

using Node = Template::Node;
using NodeList = std::vector<std::shared_ptr<Node>>;

// Serves one Parse call: Split fills items_ once, and pos_ then only moves forward over them, so
// references to items stay valid while parsing.
class Parser {
 public:
  Parser(std::string name, const Options& options) : name_(std::move(name)), options_(options) {}

  Result<std::shared_ptr<Node>> Parse(std::string_view text) {
    if (auto r = Split(text); !r) return Fail(r.error());
    // The outermost scope knows "$" from the start, to match the entry that Execute puts first in
    // the executor's variables.
    vars_ = {std::vector<std::string>{"$"}};
    auto list = ParseList();
    if (!list) return Fail(list.error());
    // ParseList gives back a keyword only when it stopped at an else or end, and at this level no
    // block is open to claim it. The doubled braces in the format print as single ones, giving
    // {{end}}.
    if (!list->second.empty()) return Fail(Error(line_, fmt::format("unexpected {{{{{}}}}}", list->second)));
    auto root = std::make_shared<Node>();
    root->list = std::move(list->first);
    return root;
  }

 private:
  base::Error Error(int line, std::string_view what) const { return Errorf("template: {}:{}: {}", name_, line, what); }

  // Cuts the text into text items and action items, applying trim markers.
  Result<> Split(std::string_view text) {
    const std::string& left = options_.Left;
    const std::string& right = options_.Right;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
      // Without a further delimiter the rest of the text is the last chunk, and inner holds no
      // usable position; the checks on open keep it from being read.
      const size_t open = text.find(left, i);
      std::string_view chunk = text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
      bool trim_left = false;
      size_t inner = open + left.size();
      // The minus is a trim marker only with white space behind it: {{- 3}} trims the text before
      // it, while {{-3}} prints the number -3.
      if (open != std::string_view::npos && inner + 1 < text.size() && text[inner] == '-' && Space(text[inner + 1])) {
        trim_left = true;
        inner += 2;
      }
      if (trim_left) {
        while (!chunk.empty() && Space(chunk.back())) chunk.remove_suffix(1);
      }
      // The item carries the line its chunk starts on. A chunk that trimming emptied leaves no
      // item.
      if (!chunk.empty()) items_.push_back({true, std::string(chunk), {}, line});
      // Counts over the untrimmed text, so that line breaks cut off by a trim marker still count
      // for the lines after them.
      line += static_cast<int>(std::count(
          text.begin() + static_cast<std::ptrdiff_t>(i),
          text.begin() + static_cast<std::ptrdiff_t>(open == std::string_view::npos ? text.size() : open), '\n'));
      if (open == std::string_view::npos) break;
      // The end of the action: the first right delimiter outside quotes.
      size_t close = std::string_view::npos;
      // The comment's own end is sought first, so a right delimiter or a quote inside a comment
      // means nothing.
      const bool comment = text.substr(inner, 2) == "/*";
      if (comment) {
        const size_t end = text.find("*/", inner + 2);
        if (end == std::string_view::npos) return Fail(Error(line, "unclosed comment"));
        close = text.find(right, end + 2);
      } else {
        char quote = 0;
        for (size_t j = inner; j < text.size(); j++) {
          if (quote != 0) {
            // Only double quotes know escapes: skipping the next character keeps \" from ending
            // the string. In a raw string a backslash is plain text.
            if (text[j] == '\\' && quote == '"') {
              j++;
            } else if (text[j] == quote) {
              quote = 0;
            }
            continue;
          }
          if (text[j] == '"' || text[j] == '`') {
            quote = text[j];
            continue;
          }
          if (text.substr(j, right.size()) == right) {
            close = j;
            break;
          }
        }
      }
      if (close == std::string_view::npos) return Fail(Error(line, "unclosed action"));
      size_t body_end = close;
      bool trim_right = false;
      // This marker needs white space in front, as in {{.x -}}. The comparison with inner keeps
      // body_end from falling before the start of the body.
      if (close >= 2 && text[close - 1] == '-' && Space(text[close - 2]) && close - 1 > inner) {
        trim_right = true;
        body_end = close - 2;
      }
      const std::string_view body = text.substr(inner, body_end > inner ? body_end - inner : 0);
      const int action_line = line;
      // Taken before i moves on, as an action may span lines; its own errors use action_line,
      // where it began.
      line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(open),
                                          text.begin() + static_cast<std::ptrdiff_t>(close + right.size()), '\n'));
      i = close + right.size();
      if (trim_right) {
        while (i < text.size() && Space(text[i])) {
          // The next chunk starts behind the trimmed white space, so its line breaks have to be
          // counted here.
          if (text[i] == '\n') line++;
          i++;
        }
      }
      // Skipped only now, so that a comment's trim markers and line breaks have had their effect.
      if (comment) continue;
      auto tokens = Lex(body, action_line);
      if (!tokens) return Fail(tokens.error());
      if (tokens->empty()) return Fail(Error(action_line, "missing value for command"));
      items_.push_back({false, "", std::move(*tokens), action_line});
    }
    return {};
  }

  // Takes the body of one action, without delimiters and trim markers. Keywords such as if and end
  // come out as plain identifiers; ParseList tells them apart by their place.
  Result<std::vector<Token>> Lex(std::string_view s, int line) const {
    std::vector<Token> out;
    size_t i = 0;
    bool space = true;
    while (i < s.size()) {
      const char c = s[i];
      if (Space(c)) {
        space = true;
        i++;
        continue;
      }
      // The value starts as null, and a nil token keeps it.
      Token t{Token::Kind::kIdent, "", {}, nullptr, space};
      space = false;
      // Collects fields that follow without white space and moves j past them: for ".a.b" with j
      // at 0 it stores a and b and leaves j at 4. A dot with no letter behind it ends the chain.
      auto chain = [&](size_t& j) {
        while (j < s.size() && s[j] == '.' && j + 1 < s.size() && IdentChar(s[j + 1], true)) {
          size_t k = j + 1;
          while (k < s.size() && IdentChar(s[k], false)) k++;
          t.chain.emplace_back(s.substr(j + 1, k - j - 1));
          j = k;
        }
      };
      if (c == '.') {
        size_t j = i;
        chain(j);
        t.kind = t.chain.empty() ? Token::Kind::kDot : Token::Kind::kField;
        // A lone dot leaves j where it was, so i has to step over it here or the loop would not
        // advance.
        i = t.chain.empty() ? i + 1 : j;
      } else if (c == '$') {
        size_t j = i + 1;
        while (j < s.size() && IdentChar(s[j], false)) j++;
        t.kind = Token::Kind::kVar;
        t.text = std::string(s.substr(i, j - i));
        chain(j);
        i = j;
      } else if (c == '"') {
        std::string v;
        size_t j = i + 1;
        for (; j < s.size() && s[j] != '"'; j++) {
          // A backslash in last place is kept as it is; the loop then runs out of text and the
          // missing quote is reported below.
          if (s[j] != '\\' || j + 1 >= s.size()) {
            v += s[j];
            continue;
          }
          const char e = s[++j];
          switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'r': v += '\r'; break;
            case '\\': v += '\\'; break;
            case '"': v += '"'; break;
            case '\'': v += '\''; break;
            default: return Fail(Error(line, fmt::format("unknown escape \\{} in a string", e)));
          }
        }
        if (j >= s.size()) return Fail(Error(line, "unterminated quoted string"));
        t.kind = Token::Kind::kString;
        t.value = v;
        i = j + 1;
      } else if (c == '`') {
        const size_t end = s.find('`', i + 1);
        if (end == std::string_view::npos) return Fail(Error(line, "unterminated raw quoted string"));
        t.kind = Token::Kind::kString;
        t.value = std::string(s.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if ((c >= '0' && c <= '9') ||
                 ((c == '-' || c == '+') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
        size_t j = i + 1;
        // A sign continues the number only behind an exponent letter, so 1e-5 is one token.
        // Letters are taken in as well, which makes 12ab one bad number rather than a number and a
        // name.
        while (j < s.size() && (IdentChar(s[j], false) || s[j] == '.' ||
                                ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
          j++;
        }
        const std::string n(s.substr(i, j - i));
        t.kind = Token::Kind::kNumber;
        char* end = nullptr;
        // A dot or an exponent letter makes it a double. Anything else is an integer whose base
        // follows from its prefix: 0x10 is 16 and 010 is 8.
        if (n.find_first_of(".eE") != std::string::npos) {
          t.value = std::strtod(n.c_str(), &end);
        } else {
          t.value = static_cast<int64_t>(std::strtoll(n.c_str(), &end, 0));
        }
        // The conversion has to use up the whole text, or the number is refused.
        if (end == nullptr || *end != '\0') return Fail(Error(line, fmt::format("bad number syntax: {:?}", n)));
        i = j;
      } else if (IdentChar(c, true)) {
        size_t j = i;
        while (j < s.size() && IdentChar(s[j], false)) j++;
        t.text = std::string(s.substr(i, j - i));
        if (t.text == "true" || t.text == "false") {
          t.kind = Token::Kind::kBool;
          t.value = t.text == "true";
        } else if (t.text == "nil") {
          t.kind = Token::Kind::kNil;
        }
        i = j;
      } else if (c == '|') {
        t.kind = Token::Kind::kPipe;
        i++;
      } else if (c == '(') {
        t.kind = Token::Kind::kLParen;
        i++;
      } else if (c == ')') {
        t.kind = Token::Kind::kRParen;
        i++;
        // A field chain right after a parenthesis selects from its value.
        size_t j = i;
        chain(j);
        i = j;
      } else if (c == ',') {
        t.kind = Token::Kind::kComma;
        i++;
      } else if (s.substr(i, 2) == ":=") {
        t.kind = Token::Kind::kDeclare;
        i += 2;
      } else if (c == '=') {
        t.kind = Token::Kind::kAssign;
        i++;
      } else {
        return Fail(Error(line, fmt::format("unexpected {:?} in command", std::string(1, c))));
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  // Searches all open scopes, so a block sees the variables of the blocks around it.
  bool Declared(const std::string& var) const {
    for (const auto& scope : vars_) {
      if (std::find(scope.begin(), scope.end(), var) != scope.end()) return true;
    }
    return false;
  }

  // Lets an unknown function fail at parse time. The names listed here must match those Call
  // handles itself: one that is only in this set would parse and then fail as not defined when
  // run.
  bool IsFunc(const std::string& name) const {
    static const std::set<std::string> kBuiltin = {"and", "or", "not", "len", "index", "eq", "ne"};
    return kBuiltin.contains(name) || options_.Funcs.contains(name);
  }

  // A pipeline from tokens [i, end); `decl` allows "$x :=" in front.
  Result<std::shared_ptr<Pipeline>> ParsePipeline(const std::vector<Token>& t, size_t i, size_t end, int line,
                                                  bool decl, bool range) {
    auto p = std::make_shared<Pipeline>();
    p->line = line;
    if (decl) {
      // Looks ahead with j and moves i only once a := or = is found. "$x | len" starts with a
      // variable too, and is then parsed as an ordinary operand from i.
      size_t j = i;
      std::vector<std::string> names;
      while (j < end && t[j].kind == Token::Kind::kVar && t[j].chain.empty()) {
        names.push_back(t[j].text);
        // Only range takes a second name, as in "$i, $v := .list"; elsewhere the comma stays and
        // is refused as an unexpected token.
        if (j + 1 < end && t[j + 1].kind == Token::Kind::kComma && range && names.size() < 2) {
          j += 2;
          continue;
        }
        j++;
        break;
      }
      if (!names.empty() && j < end && (t[j].kind == Token::Kind::kDeclare || t[j].kind == Token::Kind::kAssign)) {
        p->assign = t[j].kind == Token::Kind::kAssign;
        for (const std::string& n : names) {
          // An assignment needs a variable from some open scope, while := may reuse a name and
          // shadow the outer one.
          if (p->assign && !Declared(n)) return Fail(Error(line, fmt::format("undefined variable: {}", n)));
        }
        p->decl = names;
        i = j + 1;
      }
    }
    Command cmd;
    while (i < end) {
      const Token& tok = t[i];
      if (tok.kind == Token::Kind::kPipe) {
        if (cmd.args.empty()) return Fail(Error(line, "missing command"));
        p->cmds.push_back(std::move(cmd));
        // The command was just moved away, so the next one starts from a fresh value.
        cmd = Command{};
        i++;
        continue;
      }
      Arg a;
      switch (tok.kind) {
        case Token::Kind::kField:
          a.kind = Arg::Kind::kField;
          a.chain = tok.chain;
          break;
        case Token::Kind::kVar:
          if (!Declared(tok.text)) return Fail(Error(line, fmt::format("undefined variable \"{}\"", tok.text)));
          a.kind = Arg::Kind::kVar;
          a.name = tok.text;
          a.chain = tok.chain;
          break;
        case Token::Kind::kDot: a.kind = Arg::Kind::kDot; break;
        case Token::Kind::kString:
        case Token::Kind::kNumber:
        case Token::Kind::kBool:
        case Token::Kind::kNil:
          a.kind = Arg::Kind::kLiteral;
          a.literal = tok.value;
          break;
        case Token::Kind::kIdent:
          if (!IsFunc(tok.text)) return Fail(Error(line, fmt::format("function \"{}\" not defined", tok.text)));
          a.kind = Arg::Kind::kFunc;
          a.name = tok.text;
          break;
        case Token::Kind::kLParen: {
          // Finds the matching parenthesis by depth: in "(len (index .a 0))" the first closing one
          // brings it from 2 to 1, the second to 0. The tokens between the outer pair are parsed
          // as a pipeline of their own.
          int depth = 0;
          size_t j = i;
          for (; j < end; j++) {
            if (t[j].kind == Token::Kind::kLParen) depth++;
            if (t[j].kind == Token::Kind::kRParen && --depth == 0) break;
          }
          if (j >= end) return Fail(Error(line, "unclosed left paren"));
          auto inner = ParsePipeline(t, i + 1, j, line, false, false);
          if (!inner) return Fail(inner.error());
          a.kind = Arg::Kind::kPipe;
          a.pipe = *inner;
          // Lex put the fields selected from the value on the closing parenthesis.
          a.chain = t[j].chain;
          // Left on the closing parenthesis, which the i++ after the switch steps over.
          i = j;
          break;
        }
        default: return Fail(Error(line, "unexpected token in command"));
      }
      cmd.args.push_back(std::move(a));
      i++;
    }
    // Catches an empty pair of parentheses, a declaration without a value and a pipe with nothing
    // behind it.
    if (cmd.args.empty()) return Fail(Error(line, "missing value for command"));
    p->cmds.push_back(std::move(cmd));
    return p;
  }

  // Nodes up to an {{else}} or {{end}} (its keyword given back) or the end.
  Result<std::pair<NodeList, std::string>> ParseList() {
    NodeList list;
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_];
      line_ = item.line;
      if (item.text) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::kText;
        n->text = item.content;
        list.push_back(std::move(n));
        pos_++;
        continue;
      }
      const Token& first = item.tokens[0];
      const std::string kw = first.kind == Token::Kind::kIdent ? first.text : "";
      // pos_ stays on this item, because ParseControl still has to read its tokens and step past
      // it.
      if (kw == "end" || kw == "else") return std::pair{std::move(list), kw};
      pos_++;
      if (kw == "if" || kw == "range" || kw == "with") {
        auto n = ParseControl(kw, item.tokens, 1, item.line);
        if (!n) return Fail(n.error());
        list.push_back(std::move(*n));
        continue;
      }
      auto pipe = ParsePipeline(item.tokens, 0, item.tokens.size(), item.line, true, false);
      if (!pipe) return Fail(pipe.error());
      // The name becomes known only after its own pipeline is parsed, so "$x := $x" needs an
      // earlier $x. It lasts until the enclosing block's scope is popped.
      if (!(*pipe)->assign) {
        for (const std::string& v : (*pipe)->decl) vars_.back().push_back(v);
      }
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kAction;
      n->pipe = *pipe;
      n->line = item.line;
      list.push_back(std::move(n));
    }
    // The empty keyword tells the caller that the items ran out before an else or end.
    return std::pair{std::move(list), std::string()};
  }

  // if, range or with from the tokens after its keyword, through its
  // {{end}}; an {{else if}} is an if in the else branch that shares it.
  Result<std::shared_ptr<Node>> ParseControl(const std::string& kw, const std::vector<Token>& tokens, size_t from,
                                             int line) {
    auto n = std::make_shared<Node>();
    n->kind = kw == "if" ? Node::Kind::kIf : kw == "range" ? Node::Kind::kRange : Node::Kind::kWith;
    n->line = line;
    // One scope for the variables of the control line and those of the body. It is popped before
    // the else branch is read, which therefore cannot use them; Exec drops their values at the
    // same point.
    vars_.emplace_back();
    auto pipe = ParsePipeline(tokens, from, tokens.size(), line, true, kw == "range");
    if (!pipe) return Fail(pipe.error());
    n->pipe = *pipe;
    for (const std::string& v : n->pipe->decl) vars_.back().push_back(v);
    auto body = ParseList();
    vars_.pop_back();
    if (!body) return Fail(body.error());
    n->list = std::move(body->first);
    // Has to come before the items are read again below: here pos_ is already past the last one.
    if (body->second.empty()) return Fail(Error(line_, "unexpected EOF"));
    if (body->second == "else") {
      const Item& item = items_[pos_++];
      if (item.tokens.size() > 1 && item.tokens[1].kind == Token::Kind::kIdent && item.tokens[1].text == "if" &&
          kw == "if") {
        auto nested = ParseControl("if", item.tokens, 2, item.line);
        if (!nested) return Fail(nested.error());
        n->else_list.push_back(std::move(*nested));
        // The nested if has consumed the {{end}} both share, so reading another here would take
        // the one of an outer block.
        return n;
      }
      if (item.tokens.size() > 1) return Fail(Error(item.line, "unexpected tokens after else"));
      vars_.emplace_back();
      auto rest = ParseList();
      vars_.pop_back();
      if (!rest) return Fail(rest.error());
      if (rest->second != "end")
        return Fail(Error(line_, rest->second.empty() ? "unexpected EOF" : "expected end; found {{else}}"));
      n->else_list = std::move(rest->first);
    }
    // With or without an else branch, pos_ stands on the {{end}} item here.
    const Item& end = items_[pos_++];
    if (end.tokens.size() > 1) return Fail(Error(end.line, "unexpected tokens after end"));
    return n;
  }

  std::string name_;
  // Held by reference, so the options must outlive the parser and keep their functions until it is
  // done.
  const Options& options_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  // The line of the item ParseList looked at last, for errors with no item of their own, such as a
  // text that ends inside a block.
  int line_ = 1;
  // One list of names for each open scope, the innermost last.
  std::vector<std::vector<std::string>> vars_;
};

// What if, with, and, or and not go by: null, false, zero, an empty string and an empty list or
// map are untrue. The text "0" is true, since it is not empty.
bool Truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The names Go has for these types, for use in error messages.
std::string TypeName(const Json& v) {
  if (v.is_null()) return "nil";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

// As Go prints a value: nothing there is "<no value>" on its own and
// "<nil>" inside a list or map.
std::string Print(const Json& v, bool inside = false) {
  if (v.is_null()) return inside ? "<nil>" : "<no value>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 1e21) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i > 0 ? " " : "") + Print(v[i], true);
    return out + "]";
  }
  // Sorted, so the output does not depend on how the object stores its keys: {"b": 1, "a": null}
  // prints as map[a:<nil> b:1].
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  out = "map[";
  for (size_t i = 0; i < keys.size(); i++) out += (i > 0 ? " " : "") + keys[i] + ":" + Print(v.at(keys[i]), true);
  return out + "]";
}

// Numbers compare as doubles, so 1 equals 1.0. Null equals only null, yet may be compared with any
// type; its check stands before the one for lists and maps, which would otherwise refuse it.
Result<bool> Equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_string() && b.is_string()) return a == b;
  if (a.is_boolean() && b.is_boolean()) return a == b;
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_structured() || b.is_structured()) return Fail("non-comparable type");
  return Fail("incompatible types for comparison");
}

// The state of one run. The name and functions are references into the Template being executed,
// which has to stay alive meanwhile.
class Exec {
 public:
  Exec(const std::string& name, const std::map<std::string, Func>& funcs) : name_(name), funcs_(funcs) {}

  Result<> Walk(const NodeList& list, const Json& dot) {
    for (const auto& n : list) {
      if (auto r = Walk(*n, dot); !r) return r;
    }
    return {};
  }

  std::string out;
  // The innermost variable is last and lookups start from the back, so a later one shadows an
  // earlier one of the same name. Blocks remember the size on entry and cut back to it on leaving.
  std::vector<std::pair<std::string, Json>> vars;

 private:
  base::Error Error(int line, std::string_view what) const {
    return Errorf("template: {}:{}: executing \"{}\": {}", name_, line, name_, what);
  }

  Result<> Walk(const Node& n, const Json& dot) {
    switch (n.kind) {
      case Node::Kind::kList: return Walk(n.list, dot);
      case Node::Kind::kText: out += n.text; return {};
      case Node::Kind::kAction: {
        auto v = Pipe(*n.pipe, dot);
        if (!v) return Fail(v.error());
        // A pipeline that declares or assigns a variable prints nothing.
        if (n.pipe->decl.empty()) out += Print(*v);
        return {};
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // Taken before the pipeline runs, because the pipeline may add a variable itself: "with $x
        // := .a" makes $x visible in the body, and cutting back to mark removes it before the else
        // branch.
        const size_t mark = vars.size();
        auto v = Pipe(*n.pipe, dot);
        if (!v) return Fail(v.error());
        Result<> r;
        if (Truth(*v)) {
          // Only with makes the value the new dot; the else branch keeps the old one in both
          // cases.
          r = Walk(n.list, n.kind == Node::Kind::kWith ? *v : dot);
        } else {
          vars.resize(mark);
          r = Walk(n.else_list, dot);
        }
        vars.resize(mark);
        return r;
      }
      case Node::Kind::kRange: return Range(n, dot);
    }
    return {};
  }

  Result<> Range(const Node& n, const Json& dot) {
    const size_t mark = vars.size();
    const std::vector<std::string> decl = n.pipe->decl;
    // Evaluated from a copy without names, as Pipe would otherwise bind them to the whole list
    // instead of its elements.
    Pipeline plain = *n.pipe;
    plain.decl.clear();
    auto v = Pipe(plain, dot);
    if (!v) return Fail(v.error());
    auto each = [&](const Json& key, const Json& elem) -> Result<> {
      // Drops what the previous pass declared. A variable from outside the loop lies below mark,
      // so a value assigned to it in the body carries over to the next pass.
      vars.resize(mark);
      // A single name gets the element; the index or key is to be had only with two.
      if (decl.size() == 1) vars.emplace_back(decl[0], elem);
      if (decl.size() == 2) {
        vars.emplace_back(decl[0], key);
        vars.emplace_back(decl[1], elem);
      }
      return Walk(n.list, elem);
    };
    Result<> r;
    if (v->is_array() && !v->empty()) {
      // The condition on r ends the loop at the first pass that fails.
      for (size_t i = 0; i < v->size() && r; i++) r = each(static_cast<int64_t>(i), (*v)[i]);
    } else if (v->is_object() && !v->empty()) {
      std::vector<std::string> keys;
      for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      for (size_t i = 0; i < keys.size() && r; i++) r = each(keys[i], v->at(keys[i]));
    } else if (v->is_null() || v->is_array() || v->is_object()) {
      vars.resize(mark);
      r = Walk(n.else_list, dot);
    } else {
      return Fail(Error(n.line, fmt::format("range can't iterate over {}", Print(*v))));
    }
    vars.resize(mark);
    return r;
  }

  // Follows the chain one name at a time, narrowing its own copy of the value. An empty chain
  // gives the value back unchanged.
  Result<Json> Field(Json v, const std::vector<std::string>& chain, int line) const {
    for (const std::string& name : chain) {
      if (v.is_object()) {
        auto it = v.find(name);
        // A missing key is an error here, whereas index gives null for it.
        if (it == v.end()) return Fail(Error(line, fmt::format("map has no entry for key \"{}\"", name)));
        // Copied out first, since the element lives inside v, which the next line replaces.
        Json next = *it;
        v = std::move(next);
      } else if (v.is_null()) {
        return Fail(Error(line, fmt::format("nil pointer evaluating interface {{}}.{}", name)));
      } else {
        return Fail(Error(line, fmt::format("can't evaluate field {} in type {}", name, TypeName(v))));
      }
    }
    return v;
  }

  Result<Json> Var(const std::string& name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return Fail(Errorf("undefined variable: {}", name));
  }

  Result<Json> Operand(const Arg& a, const Json& dot, int line) {
    switch (a.kind) {
      case Arg::Kind::kDot: return dot;
      case Arg::Kind::kField: return Field(dot, a.chain, line);
      case Arg::Kind::kVar: {
        auto v = Var(a.name);
        if (!v) return Fail(v.error());
        return Field(*v, a.chain, line);
      }
      case Arg::Kind::kLiteral: return a.literal;
      case Arg::Kind::kPipe: {
        auto v = Pipe(*a.pipe, dot);
        if (!v) return Fail(v.error());
        return Field(*v, a.chain, line);
      }
      // A function in argument place is called without arguments. In "len goquote .x" the .x would
      // go to len as a second argument; "len (goquote .x)" passes it to goquote.
      case Arg::Kind::kFunc: return Call(a.name, {}, line);
    }
    return Json();
  }

  // Gets its arguments already evaluated, so and and or skip no evaluation. The built-in names are
  // tested first, and a function of the same name in funcs_ is not reached.
  Result<Json> Call(const std::string& name, const std::vector<Json>& args, int line) const {
    auto bad = [&](std::string_view why) { return Fail(Error(line, fmt::format("error calling {}: {}", name, why))); };
    if (name == "not") {
      if (args.size() != 1) return bad("wrong number of args");
      return !Truth(args[0]);
    }
    if (name == "and" || name == "or") {
      if (args.empty()) return bad("wrong number of args");
      // Gives back the deciding argument itself, not a boolean: the first untrue one for and, the
      // first true one for or, otherwise the last. So or of "" and "x" gives "x", and and of 0 and
      // 5 gives 0.
      for (size_t i = 0; i + 1 < args.size(); i++) {
        if (Truth(args[i]) != (name == "and")) return args[i];
      }
      return args.back();
    }
    if (name == "len") {
      if (args.size() != 1) return bad("wrong number of args");
      const Json& v = args[0];
      // Counts bytes, so a two-byte UTF-8 letter adds 2.
      if (v.is_string()) return static_cast<int64_t>(v.get_ref<const std::string&>().size());
      if (v.is_structured()) return static_cast<int64_t>(v.size());
      return bad(fmt::format("len of type {}", TypeName(v)));
    }
    if (name == "index") {
      if (args.empty()) return bad("wrong number of args");
      Json v = args[0];
      // Each further argument goes one level deeper: with "a" and 2 it takes the entry under "a"
      // and then the third element of that list.
      for (size_t i = 1; i < args.size(); i++) {
        if (v.is_array()) {
          if (!args[i].is_number_integer()) return bad("cannot index slice/array with a non-integer");
          const int64_t k = args[i].get<int64_t>();
          // The negative case is tested first, because the cast would turn it into a huge index.
          if (k < 0 || static_cast<size_t>(k) >= v.size()) return bad(fmt::format("index out of range: {}", k));
          Json next = v[static_cast<size_t>(k)];
          v = std::move(next);
        } else if (v.is_object()) {
          if (!args[i].is_string()) return bad("value has type int; should be string");
          auto it = v.find(args[i].get<std::string>());
          // A missing key gives null, so another index behind it fails as one into nil.
          Json next = it == v.end() ? Json() : *it;
          v = std::move(next);
        } else {
          return bad(fmt::format("can't index item of type {}", TypeName(v)));
        }
      }
      return v;
    }
    if (name == "eq" || name == "ne") {
      // eq compares its first argument with each of the others and is true when one matches: 3
      // against 1, 2 and 3 gives true. ne takes exactly two.
      if (args.size() < 2 || (name == "ne" && args.size() != 2)) return bad("missing argument for comparison");
      bool any = false;
      for (size_t i = 1; i < args.size(); i++) {
        // The comparison goes on after a match, so a later argument of an incompatible type is
        // still an error.
        auto e = Equal(args[0], args[i]);
        if (!e) return bad(e.error().Message());
        any = any || *e;
      }
      return name == "eq" ? any : !any;
    }
    auto f = funcs_.find(name);
    if (f == funcs_.end()) return bad("not defined");
    auto r = f->second(args);
    if (!r) return Fail(Error(line, fmt::format("error calling {}: {}", name, r.error().Message())));
    return r;
  }

  Result<Json> Command(const texttmpl::Command& cmd, const Json& dot, const Json* final, int line) {
    const Arg& head = cmd.args[0];
    if (head.kind == Arg::Kind::kFunc) {
      std::vector<Json> args;
      for (size_t i = 1; i < cmd.args.size(); i++) {
        auto v = Operand(cmd.args[i], dot, line);
        if (!v) return Fail(v.error());
        args.push_back(std::move(*v));
      }
      // The piped value goes last: "," | join .Names calls join with the names and then the comma.
      if (final != nullptr) args.push_back(*final);
      return Call(head.name, args, line);
    }
    // A field, variable or literal takes nothing, so ".a .b" and ".a | .b" both fail.
    if (cmd.args.size() > 1 || final != nullptr) return Fail(Error(line, "can't give argument to non-function"));
    return Operand(head, dot, line);
  }

  Result<Json> Pipe(const Pipeline& p, const Json& dot) {
    Json value;
    // Kept apart from value because null is a valid result, and it must still be handed to the
    // next command.
    bool have = false;
    for (const texttmpl::Command& cmd : p.cmds) {
      auto v = Command(cmd, dot, have ? &value : nullptr, p.line);
      if (!v) return Fail(v.error());
      value = std::move(*v);
      have = true;
    }
    for (const std::string& name : p.decl) {
      if (p.assign) {
        // Changes the innermost variable of that name in place, so the new value remains when the
        // current block ends.
        for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
          if (it->first == name) {
            it->second = value;
            break;
          }
        }
      } else {
        vars.emplace_back(name, value);
      }
    }
    // Also returned after a declaration, because if and with test the value they have just bound.
    return value;
  }

  const std::string& name_;
  const std::map<std::string, Func>& funcs_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text, Options options) {
  Parser parser(name, options);
  auto root = parser.Parse(text);
  if (!root) return Fail(root.error());
  Template t;
  t.name_ = std::move(name);
  t.root_ = std::move(*root);
  // Moved only after the parse, which looks function names up in these options through a
  // reference. Behind a shared_ptr, copies of the template use one table.
  t.funcs_ = std::make_shared<const std::map<std::string, Func>>(std::move(options.Funcs));
  return t;
}

Result<std::string> Template::Execute(const Json& data) const {
  Exec exec(name_, *funcs_);
  // The bottom entry of the stack, so "$" still means the data passed in where range or with has
  // changed the dot.
  exec.vars.emplace_back("$", data);
  if (auto r = exec.Walk(root_->list, data); !r) return Fail(r.error());
  // A member of a local object is not moved by a plain return, so the move is spelled out to spare
  // a copy of the output.
  return std::move(exec.out);
}

}  // namespace kuv::texttmpl
