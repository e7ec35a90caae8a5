// A reader of Bash command lines: statements with their negation,
// background and redirections; simple and compound commands; words made of
// parts. It reads without running anything, and refuses what it cannot
// read, so that a policy never judges a line it misunderstood.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kuv::cmdpolicy {

// Stands for a word whose text is only known when it runs; it starts with a
// NUL, so no real word equals it.
inline constexpr std::string_view kUnknownWord{"\0unknown", 8};

// How deeply the reader's rules may nest. A compound command takes about
// three levels and a command substitution about five, so a line may nest
// some thirty compound commands or twenty substitutions.
inline constexpr int kMaxNesting = 100;

struct Stmt;

enum class PartKind {
  kLit,           // unquoted text, backslashes removed
  kSingleQuoted,  // '..'
  kAnsiQuoted,    // $'..', its escapes decoded
  kDoubleQuoted,  // ".." and $"..", holding parts of its own
  kParam,         // $name (`Text` the name), ${..} (`Text` the braces and what they hold)
  kCommandSubst,  // $(..) and `..`
  kArith,         // $((..)), $[..], ((..)) and an index: `Text` is the expression outside its expansions
  kProcessSubst,  // <(..) and >(..)
  kExtGlob,       // @(..), *(..), +(..), ?(..), !(..)
};

struct Part {
  PartKind Kind = PartKind::kLit;
  std::string Text;         // the value of literal and quoted text
  std::vector<Part> Parts;  // inside double quotes, or the expansions nested in this one
  std::vector<Stmt> Stmts;  // the commands of a substitution
};

struct Word {
  std::vector<Part> Parts;
  std::string Source;                // the word as written
  std::optional<std::string> Value;  // absent when only known at run time
  bool Glob = false;                 // holds an unquoted *, ? or [..]: a pattern the shell fills in from files
  bool OtherShells = false;          // holds a form zsh and its kin expand where Bash reads text: =name, $~x, $x[..], a
                                     // pattern group

  // The value, or kUnknownWord.
  std::string Text() const;
};

struct Assign {
  std::string Name;
  std::optional<Word> Index;  // name[index]=
  std::optional<Word> Value;
  std::vector<Word> Array;  // name=(..)
  bool IsArray = false;
};

struct Redirect {
  std::string Fd;                 // "2", "{name}" or empty
  std::string Op;                 // "<", ">>", "<<-", "&>", ...
  Word Target;                    // the file, descriptor, here-string or here-document delimiter
  std::shared_ptr<Word> Heredoc;  // the body of "<<" and "<<-"
};

enum class CommandKind {
  kSimple,
  kBinary,  // `Name` is the operator: "&&", "||", "|", "|&"
  kSubshell,
  kGroup,
  kIf,  // lists: condition, body, then (condition, body) per elif, then else
  kWhile,
  kUntil,
  kFor,       // `Name` the variable, `Words` the list
  kArithFor,  // `Words` holds the one expression between the parentheses
  kSelect,
  kCase,  // `Words` holds the subject
  kFunction,
  kTest,   // [[ .. ]], `Words` its operands and operators, the binary ones among them
  kArith,  // (( .. ))
  kTime,
  kCoproc,
};

struct CaseItem {
  std::vector<Word> Patterns;
  std::vector<Stmt> Body;
};

struct Command {
  CommandKind Kind = CommandKind::kSimple;
  std::string Name;
  std::vector<Assign> Assigns;  // a simple command's, before its program
  std::vector<Word> Words;
  std::vector<std::vector<Stmt>> Lists;  // bodies in source order
  std::vector<CaseItem> Items;
};

struct Stmt {
  bool Negated = false;
  bool Background = false;
  std::vector<Redirect> Redirects;
  std::unique_ptr<Command> Cmd;
};

using Script = std::vector<Stmt>;

// Reads a command line. `nesting` counts the levels already used by the
// text this one came from, so that text read out of text stays bounded.
base::Result<Script> Parse(std::string_view line, int nesting = 0);

// The argument words of a simple command, kUnknownWord for the unknown.
std::vector<std::string> Words(const Command& simple);

// Calls `visit` for every simple command, depth first in source order: a
// command before the substitutions in its words. Stops and answers true as
// soon as `visit` does.
bool VisitCalls(const Script& script, const std::function<bool(const Command&)>& visit);

// Whether a word's shape (its unquoted characters, anything else as
// kQuotedMark) holds a brace expansion: braces around a comma or "..".
inline constexpr char kQuotedMark = '\x01';
bool HasBraceExpansion(std::string_view shape);

// Whether a word's shape holds an unquoted pattern character.
bool IsPattern(std::string_view shape);

}  // namespace kuv::cmdpolicy
