/*
 * Decides whether a shell command line may run under a Policy, answering with an empty string for
 * yes and otherwise with the sentence that explains the refusal. Check parses the line into a
 * Script, refuses values the shell would evaluate as code, and then either compares one plain
 * command with the allow list or walks the commands against the deny list. Text handed to a shell
 * goes back through the parser with a nesting count. CheckInput does the same for text typed into
 * a running program, and UnderBash wraps a line so that Bash is what reads it.
 */
#include "cmdpolicy/policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {

// GivenText parses the -c text of these names and FedShell looks at where they read commands from.
// A name missing from kBashReads has its commands refused by FedShell, since its grammar may
// differ from the reader's.
constexpr std::array<std::string_view, 13> kShells = {"sh",  "bash", "zsh",   "ksh",  "dash", "ash",    "fish",
                                                      "csh", "tcsh", "rbash", "mksh", "yash", "busybox"};
// The shells that read a command line as this package's reader does.
constexpr std::array<std::string_view, 4> kBashReads = {"bash", "sh", "dash", "rbash"};
// Programs whose later words may name a further program. Composed refuses them any word known only
// at run time, and Routes examines all of their words instead of the first alone.
constexpr std::array<std::string_view, 39> kRunsOthers = {
    "sh",      "bash",   "zsh",      "dash",    "ksh",     "env",     "xargs",       "nohup",   "timeout", "watch",
    "nice",    "ionice", "setsid",   "stdbuf",  "find",    "eval",    "exec",        "command", "sudo",    "doas",
    "su",      "chroot", "unshare",  "nsenter", "setpriv", "taskset", "chrt",        "flock",   "strace",  "ltrace",
    "runuser", "pkexec", "parallel", "busybox", "toybox",  "script",  "systemd-run", "hash",    "sg"};
// Refused in denylist mode unless Sudo is allow. They stand in kRunsOthers too, so what follows
// them is still examined when they are permitted.
constexpr std::array<std::string_view, 3> kAsAnotherUser = {"sudo", "doas", "su"};
// Programs that join their arguments into a command line for a shell, or
// keep one to run later.
constexpr std::array<std::string_view, 19> kRunsText = {
    "trap", "watch",    "ssh",   "su",      "sg",        "runuser", "script",   "flock", "tmux", "screen",
    "sudo", "parallel", "alias", "mapfile", "readarray", "compgen", "complete", "bind",  "doas"};
// Interpreters: what they are given on the line or on their input is a
// program of its own.
constexpr std::array<std::string_view, 20> kInterpreters = {
    "perl",  "ruby", "irb",    "node",    "nodejs", "deno", "bun",       "php",   "lua",   "luajit",
    "tclsh", "wish", "expect", "Rscript", "R",      "pwsh", "osascript", "julia", "guile", "jshell"};
constexpr std::array<std::string_view, 5> kAwks = {"awk", "gawk", "mawk", "nawk", "busybox awk"};
// Programs that take code into the shell itself.
constexpr std::array<std::string_view, 2> kLoadsCode = {"enable", "zmodload"};
// Builtins whose words may name variables, and so array elements whose
// index the shell evaluates.
constexpr std::array<std::string_view, 16> kTakesNames = {
    "test",     "[",     "printf", "read",    "declare",   "typeset", "local", "export",
    "readonly", "unset", "let",    "mapfile", "readarray", "getopts", "wait",  "nameref"};
// Variables the shell or a program reads as commands, as a file to run, or
// as the switch of a pager's escapes.
constexpr std::array<std::string_view, 21> kRunsVariable = {
    "PS0",        "PS1",       "PS2",       "PS3",   "PS4",       "PROMPT_COMMAND", "BASH_ENV",
    "ENV",        "SHELLOPTS", "BASHOPTS",  "PAGER", "GIT_PAGER", "MANPAGER",       "SYSTEMD_PAGER",
    "LESSSECURE", "LESSOPEN",  "LESSCLOSE", "LESS",  "EDITOR",    "VISUAL",         "GIT_EDITOR"};
// These make [[ ]] read both operands as arithmetic, unlike = or <, which compare text.
constexpr std::array<std::string_view, 6> kArithTests = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
// Numbers the shell keeps for itself: safe to read in arithmetic.
constexpr std::array<std::string_view, 8> kShellNumbers = {"RANDOM", "LINENO", "BASHPID", "PPID",
                                                           "UID",    "EUID",   "SECONDS", "EPOCHSECONDS"};
// Programs that run what is typed into them: pagers, editors, interpreters,
// database and network clients, and programs that start one of these.
constexpr std::array<std::string_view, 44> kTakesCommands = {
    "less",    "more",   "most",  "pg",         "man",       "vi",      "vim",     "view",   "nvim",
    "ex",      "ed",     "emacs", "nano",       "pico",      "joe",     "mcedit",  "python", "python2",
    "python3", "gdb",    "lldb",  "mysql",      "mariadb",   "psql",    "sqlite3", "ftp",    "sftp",
    "lftp",    "telnet", "git",   "journalctl", "systemctl", "crontab", "visudo",  "vipw",   "mutt",
    "mail",    "top",    "htop",  "info",       "bc",        "dc",      "awk",     "tig"};
// Shells this reader does not read, or that read on another machine.
constexpr std::array<std::string_view, 16> kOtherShells = {"zsh",  "ksh",    "fish",    "csh",  "tcsh", "ash",
                                                           "mksh", "yash",   "busybox", "ssh",  "su",   "script",
                                                           "tmux", "screen", "nc",      "socat"};

constexpr std::string_view kNoCommand = "no command was given";
constexpr std::string_view kUnreadable = "the command could not be read as a command, so it was not run";

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view w) {
  return std::find(table.begin(), table.end(), w) != table.end();
}

// A fixed ASCII set, because std::isspace follows the locale and needs an unsigned char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of blanks and knows nothing of quotes: `  rm  -rf ` gives rm and -rf. Blank text
// gives an empty vector, which callers use as the test for no command.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // After trailing blanks start is already at the end, and without this test an empty field
    // would be added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Each line of a list becomes one entry, kept as words, so `git push` is {git, push} and can be
// compared word by word. Skipped lines never produce an entry, so every entry has a first word,
// which Mentioned and MatchesDenied read without asking. A # counts only at the start of the first
// word.
std::vector<std::vector<std::string>> Entries(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string> words = Fields(line);
    if (words.empty() || words[0].starts_with('#')) continue;
    out.push_back(std::move(words));
  }
  return out;
}

// The last path element: /usr/bin/rm and rm/ are both rm.
std::string_view BaseName(std::string_view w) {
  // The result is never empty: an empty word gives a dot and a word of slashes gives one slash. It
  // is a view into the argument and must not outlive it.
  if (w.empty()) return ".";
  size_t end = w.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  w = w.substr(0, end + 1);
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// The prefixes take in names with a version on the end, which a table could not list. They also
// take in any other program whose name begins the same way.
bool IsInterpreter(std::string_view name) {
  return In(kInterpreters, name) || name.starts_with("python") || name.starts_with("perl") ||
         name.starts_with("ruby") || name.starts_with("lua") || name.starts_with("php") || name.starts_with("node");
}

// Joins with single blanks and adds no quotes, so a word holding a blank reads as two words when
// the text is parsed again. That is also how eval puts its arguments together.
std::string Join(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// A whole-word comparison is enough, because a partly unknown word such as a$x is replaced by the
// marker as a whole.
bool IsUnknown(std::string_view w) { return w == kUnknownWord; }

// A shell variable name: a letter or underscore, then letters, digits and underscores. The casts
// matter because a negative char passed to isalpha is undefined behaviour.
bool IsNameText(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) != 0 || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

std::string ComposedName() {
  return "this command's name is put together on the server, so what would run cannot be checked; write it out "
         "in full";
}

std::string ComposedArguments(std::string_view program) {
  return fmt::format(
      "{} runs what it is given, so its arguments are put together on the server and cannot be checked; write "
      "them out in full",
      program);
}

std::string PatternName(std::string_view word) {
  return fmt::format(
      "{} is a pattern the shell fills in from the files on the server, and it could name a program this tool "
      "refuses; write the program's name out in full",
      base::Quote(word));
}

// A shell or an interpreter handed text this reader cannot see counts as a
// refused program: it can run any of them.
std::string Fed(std::string_view program, std::string_view how) {
  return fmt::format(
      "this command hands {} to {} to run, and what that runs cannot be checked, so it is refused as a refused "
      "program would be. Report that it is not permitted rather than trying another way to run it.",
      how, program);
}

std::string ReadsOtherwise(std::string_view program) {
  return fmt::format(
      "{} reads commands in its own way, which this tool does not check, so it is not given any here. Report that "
      "it is not permitted rather than trying another way to run it.",
      program);
}

std::string Evaluated(std::string_view what) {
  return fmt::format(
      "this command has the shell evaluate {}, which can run commands that cannot be checked, so it was not run; "
      "write the value out where it is used",
      what);
}

std::string OtherShellsForm(std::string_view word) {
  return fmt::format(
      "{} is read by zsh and similar shells as an expansion that can run or name a program, so it was not run; "
      "write it without that form, or quote it",
      base::Quote(word));
}

// Steps shared by both modes: a name or the arguments of a program that runs
// others, put together only when the line runs.
std::optional<std::string> Composed(const std::vector<std::string>& words) {
  // The caller guarantees at least one word. `$cmd a` is refused for its name and `xargs $x` for
  // its argument, since that word could be the program to run. `echo $x` passes, because echo is
  // not in the table.
  if (IsUnknown(words[0])) return ComposedName();
  if (In(kRunsOthers, BaseName(words[0])) && std::any_of(words.begin() + 1, words.end(), IsUnknown)) {
    return ComposedArguments(words[0]);
  }
  return std::nullopt;
}

// The words of a simple command as the agent should read them: the unknown
// ones as they were written.
std::string Shown(const Command& simple) {
  std::vector<std::string> out;
  for (const Word& w : simple.Words) out.push_back(w.Value ? *w.Value : w.Source);
  return Join(out);
}

// What a command's standard input is: the terminal (so what is typed, which
// is checked on its own), text known from the line, or what cannot be known.
struct Stdin {
  enum Kind { kTerminal, kKnown, kUnknown } From = kTerminal;
  // Filled only when From is kKnown.
  std::string Text;
};

// Redirections take effect from left to right, so a later one replaces an earlier one. The result
// is nullopt when none concerns standard input, which lets the caller keep the input it already
// had. A here-string gets the newline that the shell adds to it.
std::optional<Stdin> StdinOf(const std::vector<Redirect>& redirects) {
  std::optional<Stdin> out;
  for (const Redirect& r : redirects) {
    // An empty Fd means the operator's own default, which is 0 for the input operators. Output
    // operators get past this test too but match no branch below.
    if (!r.Fd.empty() && r.Fd != "0") continue;
    if (r.Op == "<<<") {
      out = r.Target.Value ? Stdin{Stdin::kKnown, *r.Target.Value + "\n"} : Stdin{Stdin::kUnknown, {}};
    } else if (r.Op == "<<" || r.Op == "<<-") {
      out = r.Heredoc && r.Heredoc->Value ? Stdin{Stdin::kKnown, *r.Heredoc->Value} : Stdin{Stdin::kUnknown, {}};
    } else if (r.Op == "<" || r.Op == "<>" || r.Op == "<&") {
      out = Stdin{Stdin::kUnknown, {}};
    }
  }
  return out;
}

// Works out the standard input of every simple command of a script.
class StdinMap {
 public:
  explicit StdinMap(const Script& script) { Walk(script, {}); }
  // The keys are addresses of Command nodes, so the map is only usable while the Script it was
  // built from exists and stays in place. A command that was never recorded counts as reading the
  // terminal.
  Stdin Of(const Command& c) const {
    auto it = of_.find(&c);
    return it == of_.end() ? Stdin{} : it->second;
  }

 private:
  void Walk(const Script& script, Stdin in) {
    for (const Stmt& st : script) {
      Stdin here = StdinOf(st.Redirects).value_or(in);
      if (st.Cmd) Command(*st.Cmd, here);
      for (const Redirect& r : st.Redirects) {
        Parts(r.Target.Parts, here);
        if (r.Heredoc) Parts(r.Heredoc->Parts, here);
      }
      // `exec <file` gives the rest of the script that input.
      if (st.Cmd && st.Cmd->Kind == CommandKind::kSimple && Words(*st.Cmd) == std::vector<std::string>{"exec"}) {
        if (auto redirected = StdinOf(st.Redirects)) in = *redirected;
      }
    }
  }
  void Parts(const std::vector<Part>& parts, const Stdin& in) {
    for (const Part& p : parts) {
      Parts(p.Parts, in);
      Walk(p.Stmts, in);
    }
  }
  void Command(const cmdpolicy::Command& c, const Stdin& in) {
    if (c.Kind == CommandKind::kSimple) of_[&c] = in;
    bool pipe = c.Kind == CommandKind::kBinary && (c.Name == "|" || c.Name == "|&");
    // A function's body runs wherever it is called from.
    Stdin body = c.Kind == CommandKind::kFunction ? Stdin{Stdin::kUnknown, {}} : in;
    // In a pipeline Lists[0] keeps the input of the whole and Lists[1] reads the other side's
    // output. `echo ls | sh` therefore records the terminal for echo and kUnknown for sh.
    for (size_t i = 0; i < c.Lists.size(); ++i) Walk(c.Lists[i], pipe && i > 0 ? Stdin{Stdin::kUnknown, {}} : body);
    for (const Assign& a : c.Assigns) {
      if (a.Index) Parts(a.Index->Parts, in);
      if (a.Value) Parts(a.Value->Parts, in);
      for (const Word& w : a.Array) Parts(w.Parts, in);
    }
    for (const Word& w : c.Words) Parts(w.Parts, in);
    for (const CaseItem& item : c.Items) {
      for (const Word& w : item.Patterns) Parts(w.Parts, in);
      Walk(item.Body, in);
    }
  }
  std::map<const cmdpolicy::Command*, Stdin> of_;
};

// Calls `visit` for every word of a script, nested ones included, with the
// simple command that holds it (null for words of other commands).
void VisitWords(const Script& script, const std::function<void(const Word&, const Command*)>& visit);

// This and VisitWords call each other: a part may hold the statements of a substitution, whose
// words hold parts again. The recursion is bounded because Parse caps nesting.
void VisitPartWords(const std::vector<Part>& parts, const std::function<void(const Word&, const Command*)>& visit) {
  for (const Part& p : parts) {
    VisitPartWords(p.Parts, visit);
    VisitWords(p.Stmts, visit);
  }
}

// The outer word is handed over before anything nested in it, so a visitor that keeps its first
// finding reports the outermost one.
void PolicyVisitWord(const Word& w, const Command* owner,
                     const std::function<void(const Word&, const Command*)>& visit) {
  visit(w, owner);
  VisitPartWords(w.Parts, visit);
}

void VisitWords(const Script& script, const std::function<void(const Word&, const Command*)>& visit) {
  for (const Stmt& st : script) {
    // Redirects come before the test of Cmd so that their words are seen even on a statement
    // without a command. They belong to no simple command, hence the null owner.
    for (const Redirect& r : st.Redirects) {
      PolicyVisitWord(r.Target, nullptr, visit);
      if (r.Heredoc) PolicyVisitWord(*r.Heredoc, nullptr, visit);
    }
    if (!st.Cmd) continue;
    const Command& c = *st.Cmd;
    const Command* owner = c.Kind == CommandKind::kSimple ? &c : nullptr;
    for (const Assign& a : c.Assigns) {
      if (a.Index) PolicyVisitWord(*a.Index, owner, visit);
      if (a.Value) PolicyVisitWord(*a.Value, owner, visit);
      for (const Word& w : a.Array) PolicyVisitWord(w, owner, visit);
    }
    for (const Word& w : c.Words) PolicyVisitWord(w, owner, visit);
    for (const Script& list : c.Lists) VisitWords(list, visit);
    for (const CaseItem& item : c.Items) {
      for (const Word& w : item.Patterns) PolicyVisitWord(w, nullptr, visit);
      VisitWords(item.Body, visit);
    }
  }
}

// Descends through parts, so $((..)) inside double quotes is found. It does not enter the
// statements of a substitution, whose words VisitWords delivers one by one.
void VisitArith(const std::vector<Part>& parts, const std::function<void(const Part&)>& visit) {
  for (const Part& p : parts) {
    if (p.Kind == PartKind::kArith) visit(p);
    VisitArith(p.Parts, visit);
  }
}

// The names an arithmetic expression reads: its bare names and the
// variables expanded in it.
std::vector<std::string> ArithNames(const std::string& t, const std::vector<Part>& parts) {
  // Collects names in two passes, first from the text and then from the parsed expansions. A name
  // may come out twice, which does no harm because callers test each one: `0x1f + n` gives just n,
  // while $x is read as x in the text and may be added again from its part.
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    bool start = std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
    if (!start) {
      // Skip the rest of a number: 0x1f, 16#ff, 1e3 are no names.
      if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '#') {
        // Letters, #, _ and @ all belong to the number here: Bash writes bases as 16#ff and uses @
        // and _ as the last two digits of base 64.
        while (i < t.size() &&
               (std::isalnum(static_cast<unsigned char>(t[i])) != 0 || t[i] == '#' || t[i] == '_' || t[i] == '@')) {
          ++i;
        }
        continue;
      }
      // Operators, blanks and the dollar sign are stepped over singly, so a name after $ is picked
      // up on the next round.
      ++i;
      continue;
    }
    size_t j = i;
    while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) != 0 || t[j] == '_')) ++j;
    out.emplace_back(t.substr(i, j - i));
    i = j;
  }
  std::vector<const Part*> params;
  std::function<void(const std::vector<Part>&)> gather = [&](const std::vector<Part>& inner) {
    for (const Part& p : inner) {
      if (p.Kind == PartKind::kParam) params.push_back(&p);
      if (p.Kind == PartKind::kDoubleQuoted) gather(p.Parts);
    }
  };
  gather(parts);
  for (const Part* param : params) {
    const Part& p = *param;
    std::string name = p.Text;
    // Cuts a braced form down to its name, so `{x:-1}` becomes x.
    if (name.starts_with('{')) {
      size_t j = 1;
      while (j < name.size() && (std::isalnum(static_cast<unsigned char>(name[j])) != 0 || name[j] == '_')) ++j;
      name = name.substr(1, j - 1);
      // A form such as `{!x}` has no name right after the brace. It becomes @, which no assignment
      // can name, so SafeInArithmetic answers false for it.
      if (name.empty()) name = "@";
    }
    // The shell itself sets these, and they hold numbers, or nothing in the case of $!. A
    // positional parameter such as $1 is not skipped: its name is added and fails the later test.
    if (name == "#" || name == "?" || name == "$" || name == "!") continue;
    out.push_back(name);
  }
  return out;
}

bool IsDeclaration(std::string_view program) {
  return program == "declare" || program == "typeset" || program == "local" || program == "export" ||
         program == "readonly";
}

// One optional sign and then ASCII digits: -12 and +3 pass, while an empty string, 1.5 and 0x1f do
// not.
bool IsNumber(std::string_view v) {
  if (v.starts_with('-') || v.starts_with('+')) v.remove_prefix(1);
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The variables a line gives values, and whether each value is a plain
// number: arithmetic reads the value of a variable as an expression of its
// own, so a variable may be read there only when the line gave it a number
// and nothing else.
class Values {
 public:
  explicit Values(const Script& script) { Walk(script); }
  bool SafeInArithmetic(const std::string& name) const {
    // One unfit value anywhere outweighs a number given elsewhere, because the order in which
    // assignments run is not traced. In `x=1; x=$y; echo $((x))` the name is in both sets and the
    // answer is false. A name in neither set passes only if it is one of the shell's own numbers.
    if (unsafe_.contains(name)) return false;
    if (numbers_.contains(name)) return true;
    return In(kShellNumbers, name);
  }
  // Declared with -i somewhere in the line: every value it is given is
  // evaluated as arithmetic.
  bool IsInteger(const std::string& name) const { return integers_.contains(name); }
  // Declared with -A: its subscripts are keys, not arithmetic.
  bool IsAssociative(const std::string& name) const { return associative_.contains(name); }

 private:
  // No value means that it is known only at run time. `x=5` goes to numbers_, and so does `x=`,
  // since an empty variable counts as 0 in arithmetic; `x=a` and `x=$(cmd)` go to unsafe_.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // An integer variable keeps the number its value works out to; the
    // value itself is judged as arithmetic where it is given.
    if (integers_.contains(name) || (value && (value->empty() || IsNumber(*value)))) {
      numbers_.insert(name);
    } else {
      unsafe_.insert(name);
    }
  }
  void Walk(const Script& script) {
    VisitCalls(script, [&](const Command& c) {
      for (const Assign& a : c.Assigns) {
        if (a.IsArray) {
          // The elements are not judged one by one: an array is unfit as a whole.
          unsafe_.insert(a.Name);
        } else {
          // An assignment without a value counts as the empty string. One whose word has no known
          // value passes nullopt on, which makes the variable unfit.
          Set(a.Name, a.Value ? a.Value->Value : std::optional<std::string>(""));
        }
      }
      std::vector<std::string> words = Words(c);
      if (words.empty()) return false;
      std::string_view program = BaseName(words[0]);
      bool declares = IsDeclaration(program);
      // Options add up from left to right, so in `declare -i n=3` the i is known by the time n is
      // reached. An option with + is passed over and takes nothing away.
      std::string flags;
      for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (program == "let" && !IsUnknown(w)) ArithAssigns(w);
        if (declares && (w.starts_with('-') || w.starts_with('+'))) {
          if (w.starts_with('-')) flags += w.substr(1);
          continue;
        }
        if (declares) {
          // The name comes from the source, because an unknown word has lost its text to the
          // marker: `declare x=$y` still shows x here. The + of `x+=1` is dropped further down.
          std::string_view src = c.Words[i].Source;
          size_t eq = src.find('=');
          std::string name(src.substr(0, eq));
          if (name.ends_with('+')) name.pop_back();
          if (IsNameText(name)) {
            // This has to precede Set, which looks the name up in integers_ for this very word.
            if (flags.find('i') != std::string::npos) integers_.insert(name);
            if (flags.find('A') != std::string::npos) associative_.insert(name);
            // `declare x` gives no value, so it changes neither numbers_ nor unsafe_.
            if (eq == std::string_view::npos) continue;
            std::optional<std::string> value;
            if (!IsUnknown(w)) value = w.substr(w.find('=') + 1);
            Set(name, value);
          }
        } else if (In(kTakesNames, program) && IsNameText(w)) {
          // read, mapfile, printf -v and their kin fill variables when run.
          unsafe_.insert(w);
        }
      }
      return false;
    });
    // A loop's variable is not an assignment of a simple command, so VisitCalls does not reveal it
    // and the statements are walked separately.
    WalkLoops(script);
    VisitWords(script, [&](const Word& w, const Command*) {
      // Takes in assignments made inside an expansion, such as $((i=0)).
      VisitArith(w.Parts, [&](const Part& arith) { ArithAssigns(arith.Text); });
    });
  }
  void WalkLoops(const Script& script) {
    for (const Stmt& st : script) {
      if (!st.Cmd) continue;
      const Command& c = *st.Cmd;
      if (c.Kind == CommandKind::kFor || c.Kind == CommandKind::kSelect) {
        // `for i in 1 2 3` makes i a number. A for without words runs over the positional
        // parameters, which are not known here, and select's variable is always put down as unfit.
        bool numbers = c.Kind == CommandKind::kFor && !c.Words.empty();
        for (const Word& w : c.Words) numbers = numbers && w.Value && IsNumber(*w.Value);
        if (numbers) {
          numbers_.insert(c.Name);
        } else {
          unsafe_.insert(c.Name);
        }
      }
      for (const Script& list : c.Lists) WalkLoops(list);
      for (const CaseItem& item : c.Items) WalkLoops(item.Body);
    }
  }
  // name=number inside an expression.
  void ArithAssigns(const std::string& t) {
    // Works outwards from each single =, with the name behind it and digits ahead of it. In `i=0,
    // j = k` only i is noted, because no digits follow the second sign. With `x += 1` the
    // character before = is no name character, so the name comes out empty and nothing is noted.
    // Nothing goes to unsafe_, since an expression stores the number it works out to.
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '=' || i == 0 || (i + 1 < t.size() && t[i + 1] == '=')) continue;
      if (t[i - 1] == '=' || t[i - 1] == '!' || t[i - 1] == '<' || t[i - 1] == '>') continue;
      size_t e = i;
      while (e > 0 && t[e - 1] == ' ') --e;
      size_t b = e;
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(t[b - 1])) != 0 || t[b - 1] == '_')) --b;
      size_t v = i + 1;
      while (v < t.size() && t[v] == ' ') ++v;
      size_t ve = v;
      while (ve < t.size() && std::isdigit(static_cast<unsigned char>(t[ve])) != 0) ++ve;
      size_t after = ve;
      while (after < t.size() && t[after] == ' ') ++after;
      std::string name = t.substr(b, e - b);
      // The digits must be the whole value: `i=1` counts and `i=1+n` does not.
      if (IsNameText(name) && ve > v && (after == t.size() || t[after] == ',' || t[after] == ';' || t[after] == ')')) {
        numbers_.insert(name);
      }
    }
  }
  std::set<std::string> numbers_;
  std::set<std::string> unsafe_;
  std::set<std::string> integers_;
  std::set<std::string> associative_;
};

// Applies one Policy to one line or one piece of input. Its checks return the refusal text, and an
// empty string means that the check found nothing. It keeps a reference to the policy, which must
// outlive it, together with both lists already split into entries.
class Judge {
 public:
  explicit Judge(const Policy& p) : p_(p), allowed_(p.AllowedEntries()), denied_(p.DeniedEntries()) {}

  // The length is tested before parsing, so Parse never gets an oversized line. Evaluates comes
  // before either list, so even a listed command is refused when it holds $((x)) and the line
  // gives x no number.
  std::string Check(std::string_view line) const {
    if (Fields(line).empty()) return std::string(kNoCommand);
    if (line.size() > kMaxLine) return TooLong();
    base::Result<Script> script = Parse(line);
    if (!script) return std::string(kUnreadable);
    // A mode that is empty or misspelt refuses every line instead of falling through to the allow
    // list.
    if (p_.Mode != kDenylist && p_.Mode != kAllowlist) return "this tool has no command policy, so nothing was run";
    if (std::string refusal = Evaluates(*script); !refusal.empty()) return refusal;
    if (p_.Mode == kDenylist) {
      // The map points into the script, so both must live until Denied returns.
      StdinMap in(*script);
      return Denied(*script, 0, in);
    }
    return Allowed(*script);
  }

  // Judges text sent to a program that is already running. Edited first works out the lines a
  // terminal would deliver, then ReceiverOf reads from the program's own command line who will get
  // them. That decides between refusing outright, looking only for denied names, and judging the
  // text as commands.
  std::string Input(std::string_view input, std::string_view running) const {
    if (input.size() > kMaxLine) return TooLong();
    std::string edited;
    if (std::string refusal = Edited(input, edited); !refusal.empty()) return refusal;
    Receiver r = ReceiverOf(running);
    if (!r.Other.empty()) {
      // In denylist mode with no entries and sudo allowed nothing can be refused by name, so it
      // does not matter that this shell's grammar cannot be read.
      if (p_.Mode == kDenylist && denied_.empty() && p_.Sudo == kSudoAllow) return {};
      return ReadsOtherwise(r.Other);
    }
    // A program such as cat takes its input as data, so only the mention of a denied name is
    // looked for.
    if (!r.Commands) return Mentioned(edited);
    if (r.Shell) {
      // Only shells read by this reader get the recall check; other programs give ! meanings of
      // their own, which the loop below handles.
      if (std::string refusal = History(edited); !refusal.empty()) return refusal;
    }
    if (std::string refusal = Check(edited); !refusal.empty()) return refusal;
    // A program that takes commands may get a line of its own escape
    // syntax: its shell escape (!, :!, |) hands the rest to a shell.
    for (const std::string& line : base::Split(edited, "\n")) {
      std::string_view text = base::TrimSpace(line);
      if (text.empty()) continue;
      // `:!ls x` loses its leading : and !, and `ls x` is then judged as a command. A line without
      // such a prefix was covered by the check above and is not judged again.
      std::string_view bare = text;
      while (!bare.empty() && (bare[0] == '!' || bare[0] == ':' || bare[0] == '|' || bare[0] == '\\')) {
        bare.remove_prefix(1);
      }
      if (bare.size() != text.size() && !base::TrimSpace(bare).empty()) {
        if (std::string refusal = Check(bare); !refusal.empty()) return refusal;
      }
      // Stricter than Check, which compares whole words: with rm on the list, `print 'rm x'` holds
      // no word rm but does hold the token.
      if (std::string m = Mentioned(text); !m.empty()) return m;
    }
    return {};
  }

  // Only the first word of an entry is looked for, so an entry `git push` makes any mention of git
  // a refusal.
  std::string Mentioned(std::string_view input) const {
    // Without quotes and backslashes r\m and r''m both read rm. The raw text is searched as well,
    // because stripping can fuse neighbours: `rm"x"` holds rm only before it.
    std::string unquoted;
    for (char c : input) {
      if (c != '\'' && c != '"' && c != '\\') unquoted += c;
    }
    for (const std::vector<std::string>& entry : denied_) {
      if (Mentions(entry[0], input) || Mentions(entry[0], unquoted)) {
        return fmt::format(
            "this input mentions {}, which this tool refuses. Report that it is not permitted rather than trying "
            "another way to reach it.",
            base::Quote(entry[0]));
      }
    }
    return {};
  }

 private:
  static std::string TooLong() {
    return fmt::format(
        "this is longer than {} characters, the most this tool reads in one go, so it was not run; do the work in "
        "smaller steps",
        kMaxLine);
  }

  // The input as the line editor of a terminal hands it over.
  static std::string Edited(std::string_view input, std::string& out) {
    // Holds the line being typed. The erase keys reach back no further than its start, as finished
    // lines have already gone into out: l, x, backspace, s gives `ls`. The return value is the
    // refusal, and out is complete only when that is empty.
    std::string line;
    for (char c : input) {
      auto u = static_cast<unsigned char>(c);
      if (c == '\n' || c == '\r') {
        out += line;
        out += '\n';
        line.clear();
      } else if (c == '\x15') {  // ^U
        line.clear();
      } else if (c == '\x08' || c == '\x7f') {
        if (!line.empty()) line.pop_back();
      } else if (c == '\x17') {  // ^W
        while (!line.empty() && line.back() == ' ') line.pop_back();
        while (!line.empty() && line.back() != ' ') line.pop_back();
      } else if (u < 0x20) {
        // Tab, escape and the other control bytes end here, as their effect depends on the program
        // and its state.
        return "this input holds a control key, which moves, completes or recalls text in a terminal so that what "
               "runs is not what was sent; send plain lines";
      } else {
        line += c;
      }
    }
    // The last line may lack its newline and must be judged all the same.
    out += line;
    return {};
  }

  // An interactive Bash recalls earlier lines on ! and ^.
  static std::string History(std::string_view text) {
    for (const std::string& line : base::Split(text, "\n")) {
      std::string_view l = base::TrimSpace(line);
      // A leading ^ starts Bash's quick substitution, ^old^new, which reruns the previous line
      // changed.
      bool recall = l.starts_with('^');
      for (size_t i = 0; i < line.size() && !recall; ++i) {
        if (line[i] != '!') continue;
        // A ! at the very end counts as if a blank followed, which Bash leaves alone. So `! ls`
        // and `a != b` pass, while `!!` and `!ls` are recalls. Quotes are not looked at, so a !
        // inside them counts too.
        char n = i + 1 < line.size() ? line[i + 1] : ' ';
        recall = !(n == ' ' || n == '\t' || n == '=' || n == '(');
      }
      if (recall) {
        return "an interactive shell reads ! and a leading ^ as a recall of earlier lines, so what would run is "
               "not what was sent; write the command out in full";
      }
    }
    return {};
  }

  // Describes who reads the input. The flags add up over the words of the running line, Other
  // keeps the first name found, and Input looks at Other before the flags.
  struct Receiver {
    bool Commands = false;  // input may be a command
    bool Shell = false;     // a shell this reader reads
    std::string Other;      // a shell it does not read
  };

  static Receiver ReceiverOf(std::string_view running) {
    Receiver r;
    if (base::TrimSpace(running).empty()) {
      // With no program named the input is taken as commands, but Shell stays false, so the recall
      // check is skipped.
      r.Commands = true;
      return r;
    }
    base::Result<Script> script = Parse(running);
    if (!script) {
      // A line that cannot be read may have started anything, so the stricter handling of a shell
      // applies.
      r.Commands = true;
      r.Shell = true;
      return r;
    }
    VisitCalls(*script, [&](const Command& c) {
      std::vector<std::string> words = Words(c);
      for (size_t i = 0; i < words.size(); ++i) {
        // A later word can be a program only after one that runs others: `nohup bash` finds bash
        // at i = 1, while `cat bash` stops after cat.
        if (i > 0 && !In(kRunsOthers, BaseName(words[0]))) break;
        std::string_view name = BaseName(words[i]);
        if (IsUnknown(words[i])) {
          // A name put together at run time might be a shell, so it is treated as one.
          r.Commands = r.Shell = true;
        } else if (In(kOtherShells, name) && r.Other.empty()) {
          r.Other = std::string(name);
        } else if (In(kBashReads, name)) {
          r.Commands = r.Shell = true;
        } else if (In(kTakesCommands, name) || IsInterpreter(name) || In(kAwks, name)) {
          r.Commands = true;
        }
      }
      return false;
    });
    return r;
  }

  // Both modes: values the shell evaluates as code when the line runs.
  std::string Evaluates(const Script& script) const {
    // Values looks at the whole line before anything is judged, so a variable's number may be
    // given anywhere in it. Then come the words, the simple commands and the [[ ]] tests, and the
    // first refusal is returned.
    Values values(script);
    std::string refusal;
    VisitWords(script, [&](const Word& w, const Command*) {
      // VisitWords cannot be stopped, so once a refusal is set the remaining words are passed over
      // here.
      if (!refusal.empty()) return;
      if (w.OtherShells) {
        refusal = OtherShellsForm(w.Source);
        return;
      }
      VisitArith(w.Parts, [&](const Part& arith) {
        if (!refusal.empty()) return;
        // `echo $((n))` alone is refused, while `n=2; echo $((n))` passes because n was noted as a
        // number.
        for (const std::string& name : ArithNames(arith.Text, arith.Parts)) {
          if (!values.SafeInArithmetic(name)) {
            refusal = Evaluated(fmt::format(
                "the variable {} as an arithmetic expression, and the line does not give it a number", name));
            return;
          }
        }
      });
      ParamForms(w.Parts, values, refusal);
    });
    if (!refusal.empty()) return refusal;
    VisitCalls(script, [&](const Command& c) {
      refusal = NamesEvaluated(c);
      if (refusal.empty()) refusal = ValuesEvaluated(c, values);
      return !refusal.empty();
    });
    if (!refusal.empty()) return refusal;
    // [[ ]] is not a simple command, so VisitCalls does not hand it over and it needs a walk of
    // its own.
    return TestArithmetic(script, values);
  }

  // Writes the first refusal it finds into the caller's string and does nothing more once that is
  // set. Text without a brace is a plain $x, whose expansion evaluates nothing, but its nested
  // parts are still searched.
  static void ParamForms(const std::vector<Part>& parts, const Values& values, std::string& refusal) {
    for (const Part& p : parts) {
      if (!refusal.empty()) return;
      if (p.Kind == PartKind::kParam && p.Text.starts_with('{')) {
        std::string_view t = p.Text;
        refusal = ParamArithmetic(t, values);
        if (!refusal.empty()) return;
        // ${x@P} expands the value the way a prompt is, which runs the command substitutions held
        // in it.
        if (t.ends_with("@P}")) {
          refusal = Evaluated(fmt::format("{} as a prompt", base::Quote(fmt::format("${}", t))));
          return;
        }
        // ${!x} expands the variable whose name x holds, and that name may carry an index to
        // evaluate. The forms ending in [@], [*], * or @ list keys or names instead and are let
        // through.
        if (t.starts_with("{!") &&
            !(t.ends_with("[@]}") || t.ends_with("[*]}") || t.ends_with("*}") || t.ends_with("@}"))) {
          refusal = Evaluated(fmt::format("the name held in {}", base::Quote(fmt::format("${}", t))));
          return;
        }
      }
      ParamForms(p.Parts, values, refusal);
    }
  }

  // The parts of ${..} the shell reads as arithmetic: an indexed array's
  // subscript, and a substring's offset and length. As in $((..)), quoted
  // text there is expanded all the same (by Bash in a subscript, by zsh in
  // both), and a variable read there has its value evaluated in turn.
  static std::string ParamArithmetic(std::string_view t, const Values& values) {
    const std::string shown = fmt::format("${}", t);
    auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    // The text starts with its brace, so the reading begins at 1; a # for length or a ! may stand
    // before the name.
    size_t i = 1;
    if (i < t.size() && (t[i] == '#' || t[i] == '!')) ++i;
    size_t start = i;
    while (i < t.size() && name_char(t[i])) ++i;
    // @ and * serve as the name only where no other was read, as in ${@:2}.
    if (i == start && i < t.size() && (t[i] == '@' || t[i] == '*')) ++i;
    const std::string name(t.substr(start, i - start));
    if (i < t.size() && t[i] == '[') {
      size_t close = i + 1;
      // Counts brackets, so `{a[b[0]]}` gives the subscript b[0] and not b[0. If the bracket is
      // never closed, the subscript runs to the end of the text.
      for (int depth = 1; close < t.size(); ++close) {
        if (t[close] == '[') ++depth;
        if (t[close] == ']' && --depth == 0) break;
      }
      const std::string subscript(t.substr(i + 1, close - i - 1));
      // @ and * stand for all elements, and the key of an associative array is plain text, so
      // neither is arithmetic.
      if (subscript != "@" && subscript != "*" && !values.IsAssociative(name)) {
        if (std::string r = ArithmeticText(subscript, values, shown); !r.empty()) return r;
      }
      i = close + 1;
    }
    // A colon followed by one of - = ? + gives a default or an alternative, not an offset. For
    // `{x:1:n}` i is 2 and the text judged is `1:n`, with the closing brace cut off, so n must
    // have been given a number.
    if (i + 1 < t.size() && t[i] == ':' && std::string_view("-=?+").find(t[i + 1]) == std::string_view::npos) {
      return ArithmeticText(t.substr(i + 1, t.size() - i - 2), values, shown);
    }
    return {};
  }

  // Text the shell evaluates as an arithmetic expression, as written in
  // `shown`: refused when it holds quoted text, an index with an expansion,
  // or a variable whose value is not a number the line gave it.
  static std::string ArithmeticText(std::string_view text, const Values& values, std::string_view shown) {
    // `a[$i]` is refused whatever i holds, because the index is evaluated after the expansion has
    // put text into it. `a[i]` goes on to the loop below, where both a and i must be known
    // numbers.
    size_t open = text.find('[');
    if (text.find('\'') != std::string_view::npos ||
        (open != std::string_view::npos && text.find_first_of("$`", open) != std::string_view::npos)) {
      return Evaluated(fmt::format("the quoted text or index in {} as arithmetic", base::Quote(shown)));
    }
    // No parts are passed, since ArithNames steps over a $ in the text and finds the name behind
    // it.
    for (const std::string& name : ArithNames(std::string(text), {})) {
      if (!values.SafeInArithmetic(name)) {
        return Evaluated(
            fmt::format("the variable {} as an arithmetic expression, and the line does not give it a number", name));
      }
    }
    return {};
  }

  // Values the shell evaluates as arithmetic or as a name when they are
  // given: let's expressions, the values of variables declared -i, the
  // subscripts of a compound array or a name reference, and what read and
  // its kin put into an integer variable.
  static std::string ValuesEvaluated(const Command& c, const Values& values) {
    auto substituted = [](const Word& w) {
      std::function<bool(const std::vector<Part>&)> any = [&](const std::vector<Part>& parts) {
        return std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
          return p.Kind == PartKind::kCommandSubst || p.Kind == PartKind::kProcessSubst || any(p.Parts);
        });
      };
      return any(w.Parts);
    };
    // The word supplies the parts and the source shown in the message, while value is the text to
    // judge. They differ for `declare -i n=5`, where only the 5 is the expression.
    auto value_of = [&](const Word& w, std::string_view name, std::string_view value) -> std::string {
      if (!w.Value || substituted(w)) {
        return Evaluated(fmt::format("a value only known when it runs as the arithmetic value of {}", name));
      }
      return ArithmeticText(value, values, w.Source);
    };
    for (const Assign& a : c.Assigns) {
      // Only a variable declared with -i evaluates what it is given. Values covered the whole
      // line, so a declaration further on counts as well.
      if (!values.IsInteger(a.Name)) continue;
      if (a.Value) {
        if (std::string r = value_of(*a.Value, a.Name, a.Value->Value.value_or("")); !r.empty()) return r;
      }
      for (const Word& w : a.Array) {
        if (std::string r = value_of(w, a.Name, w.Value.value_or("")); !r.empty()) return r;
      }
    }
    std::vector<std::string> words = Words(c);
    if (words.empty()) return {};
    std::string_view program = BaseName(words[0]);
    if (program == "let") {
      // Each argument of let is an expression. `let i=1` passes, because Values noted i as a
      // number from this same word, and `let i=j` alone is refused, as neither name has been given
      // one.
      for (size_t i = 1; i < words.size(); ++i) {
        if (std::string r = value_of(c.Words[i], "let", words[i]); !r.empty()) return r;
      }
      return {};
    }
    if (IsDeclaration(program)) {
      std::string flags;
      for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with('-') || w.starts_with('+')) {
          if (w.starts_with('-')) flags += w.substr(1);
          continue;
        }
        std::string_view src = c.Words[i].Source;
        size_t eq = src.find('=');
        // A name without = receives nothing that could be evaluated.
        if (eq == std::string_view::npos) continue;
        std::string name(src.substr(0, eq));
        if (name.ends_with('+')) name.pop_back();
        // For an unknown word the source after the = is used, so that an index written there can
        // still be found.
        const std::string value = IsUnknown(w) ? std::string(src.substr(eq + 1)) : w.substr(w.find('=') + 1);
        if (flags.find('i') != std::string::npos || values.IsInteger(name)) {
          if (std::string r = value_of(c.Words[i], name, value); !r.empty()) return r;
        }
        // A value that may hold subscripts: one given with -n, -a or -A, or one that opens with a
        // parenthesis. `declare -a x='([$i]=1)'` is refused, since the single quotes keep $i from
        // the first expansion but not from the evaluation of the index.
        bool indexes = flags.find_first_of("naA") != std::string::npos || base::TrimSpace(value).starts_with('(');
        size_t open = value.find('[');
        if (indexes && open != std::string::npos && value.find_first_of("$`", open) != std::string::npos) {
          return Evaluated(fmt::format("the index in {}", base::Quote(src)));
        }
      }
      return {};
    }
    // Covers builtins that store what arrives at run time, such as read into a variable declared
    // with -i. test, [ and unset are left out because they store nothing.
    if (In(kTakesNames, program) && program != "test" && program != "[" && program != "unset") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (IsNameText(words[i]) && values.IsInteger(words[i])) {
          return Evaluated(fmt::format("what is read into {} as an arithmetic expression", words[i]));
        }
      }
    }
    return {};
  }

  // Words that builtins read as variable names, whose index the shell
  // evaluates, and variables the shell or a pager reads as commands.
  static std::string NamesEvaluated(const Command& c) {
    for (const Assign& a : c.Assigns) {
      // Applies to an assignment standing alone as well as to one in front of a program.
      if (In(kRunsVariable, a.Name)) return SetsRunsVariable(a.Name);
    }
    std::vector<std::string> words = Words(c);
    if (words.empty()) return {};
    std::string_view program = BaseName(words[0]);
    bool takes_names = In(kTakesNames, program);
    // printf and test name a variable only after -v (or -R).
    bool named_after_flag = program == "printf" || program == "test" || program == "[";
    for (size_t i = 1; i < words.size(); ++i) {
      bool names = takes_names && (!named_after_flag || words[i - 1] == "-v" || words[i - 1] == "-R");
      // The source is used because it exists for unknown words too. The name ends at the =, and an
      // appending + is dropped.
      std::string_view src = c.Words[i].Source;
      std::string_view name = src.substr(0, std::min(src.find('='), src.size()));
      if (name.ends_with('+')) name.remove_suffix(1);
      // Quotes and backslashes are removed for the comparison, so 'PAGER'=x and PA\GER=x both read
      // as PAGER.
      std::string unquoted;
      for (char ch : name) {
        if (ch != '\'' && ch != '"' && ch != '\\') unquoted += ch;
      }
      // The name counts where a builtin expects one, after env, or with an = behind it, whatever
      // the program is. So `echo PAGER` passes and `echo PAGER=x` is refused.
      if (In(kRunsVariable, unquoted) && (names || program == "env" || src.find('=') != std::string::npos)) {
        return SetsRunsVariable(unquoted);
      }
      // A variable of this name is a function every Bash started below
      // takes in, under a name a later command may call.
      if (unquoted.starts_with("BASH_FUNC_") && src.find('=') != std::string::npos) {
        return Evaluated(fmt::format("the function held in {}", base::Quote(unquoted)));
      }
      if (!names) continue;
      // `read a[$i]` is refused. The name still has its quotes here, so an index in single quotes,
      // which the builtin evaluates itself, is found as well.
      size_t open = name.find('[');
      if (open != std::string_view::npos && name.find_first_of("$`", open) != std::string_view::npos) {
        return Evaluated(fmt::format("the index in {}", base::Quote(src)));
      }
    }
    if (program == "env") {
      // Taking a variable away is treated like setting it: FixedEnvironment holds the pagers at
      // cat, and unsetting PAGER would bring back a program's default.
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-u" && i + 1 < words.size() && In(kRunsVariable, words[i + 1])) {
          return SetsRunsVariable(words[i + 1]);
        }
        // 8 is the length of --unset= and leaves the name.
        if (words[i].starts_with("--unset=") && In(kRunsVariable, std::string_view(words[i]).substr(8))) {
          return SetsRunsVariable(words[i].substr(8));
        }
      }
    }
    return {};
  }

  static std::string SetsRunsVariable(std::string_view name) {
    return fmt::format(
        "{} is read by the shell or by a pager as commands to run or as the switch of a pager's escapes, and this "
        "tool keeps it fixed; run the command without setting it",
        name);
  }

  // [[ a -eq b ]] reads both sides as arithmetic, and any operand may name
  // an array element whose index is evaluated.
  static std::string TestArithmetic(const Script& script, const Values& values) {
    std::string refusal;
    // Follows statements into Lists and case bodies, so a test inside a loop or an if is reached.
    // Once a refusal is set, the remaining statements are passed over.
    std::function<void(const Script&)> walk = [&](const Script& s) {
      for (const Stmt& st : s) {
        if (!st.Cmd || !refusal.empty()) continue;
        const Command& c = *st.Cmd;
        if (c.Kind == CommandKind::kTest) {
          for (size_t i = 0; i < c.Words.size() && refusal.empty(); ++i) {
            std::string_view src = c.Words[i].Source;
            size_t open = src.find('[');
            if (open != std::string_view::npos && src.find_first_of("$`", open) != std::string_view::npos) {
              refusal = Evaluated(fmt::format("the index in {}", base::Quote(src)));
              break;
            }
            const std::optional<std::string>& op = c.Words[i].Value;
            // An operator needs a word on each side, so the first and last positions are excluded
            // before the neighbours are read.
            if (!op || !In(kArithTests, *op) || i == 0 || i + 1 >= c.Words.size()) continue;
            for (const Word* side : {&c.Words[i - 1], &c.Words[i + 1]}) {
              // An operand known only at run time has no Value, and its names then come from its
              // parts alone: $n gives n. `[[ x -eq 1 ]]` likewise needs x to be a number from this
              // line.
              for (const std::string& name : ArithNames(side->Value.value_or(""), side->Parts)) {
                if (!values.SafeInArithmetic(name)) {
                  refusal = Evaluated(fmt::format(
                      "the variable {} as an arithmetic expression, and the line does not give it a number", name));
                  break;
                }
              }
            }
          }
        }
        for (const Script& list : c.Lists) walk(list);
        for (const CaseItem& item : c.Items) walk(item.Body);
      }
    };
    walk(script);
    return refusal;
  }

  std::string Allowed(const Script& script) const {
    // The shape is settled first and the list asked afterwards, so a pipeline of permitted
    // commands is still refused. script[0] is read only once exactly one statement is known to
    // exist.
    if (script.size() != 1) {
      return "run one command per call; this tool does not accept several commands joined together";
    }
    const Stmt& st = script[0];
    if (st.Negated || st.Background || !st.Redirects.empty()) {
      return "this tool runs a plain command: no redirection, no backgrounding, no negation";
    }
    if (!st.Cmd || st.Cmd->Kind != CommandKind::kSimple) {
      return "this tool runs a plain command, not a pipeline, a loop, or a subshell";
    }
    if (!st.Cmd->Assigns.empty()) return "this tool runs a plain command, without variables set in front of it";
    std::string refusal;
    // The walk also reaches commands inside substitutions: `ls $(pwd)` needs both ls and pwd on
    // the list.
    VisitCalls(script, [&](const Command& c) {
      refusal = Allows(c);
      return !refusal.empty();
    });
    return refusal;
  }

  std::string Allows(const Command& c) const {
    std::vector<std::string> words = Words(c);
    if (words.empty()) return std::string(kNoCommand);
    if (auto composed = Composed(words)) return *composed;
    // An empty list gets its own message, so that the reader reports the configuration and does
    // not look for another command.
    if (allowed_.empty()) {
      return "this tool is set to permit only the commands on its list, and its list is empty, so it runs "
             "nothing. Report that rather than trying another command.";
    }
    // An entry matches as a prefix, word by word and exactly as written. `git status` permits `git
    // status -s` but neither git alone nor /usr/bin/git status; the deny list, in contrast, also
    // compares the last path element.
    for (const std::vector<std::string>& entry : allowed_) {
      if (entry.size() <= words.size() && std::equal(entry.begin(), entry.end(), words.begin())) {
        return CallbackAllowed(words);
      }
    }
    return fmt::format(
        "{} is not one of the commands this tool permits. The permitted ones are fixed by its configuration, so "
        "rewording will not help; report that it is not permitted.",
        base::Quote(Shown(c)));
  }

  // mapfile's -C names a command it runs for every line it reads, the
  // line's number and text after it: the command must be one of the list's.
  std::string CallbackAllowed(const std::vector<std::string>& words) const {
    std::string_view program = BaseName(words[0]);
    if (program != "mapfile" && program != "readarray") return {};
    for (size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (IsUnknown(w) || !w.starts_with('-') || w.starts_with("--")) continue;
      // The C may stand in a group of short options, with the command attached or in the next
      // word: -tCcmd and -tC cmd both give cmd.
      size_t c = w.find('C');
      if (c == std::string_view::npos) continue;
      std::string_view callback = c + 1 < w.size() ? w.substr(c + 1) : std::string_view();
      if (callback.empty() && i + 1 < words.size()) callback = words[i + 1];
      if (IsUnknown(callback)) return ComposedArguments(words[0]);
      // The callback is judged as a line of its own, with every step of Check. The recursion ends
      // because it is always shorter than the line it came from.
      return Check(callback);
    }
    return {};
  }

  // Whether the deny list stops anything at all.
  bool Refuses() const { return !denied_.empty() || p_.Sudo != kSudoAllow; }

  // Judges the simple commands one after another, those in substitutions included, and stops at
  // the first refusal. The nesting count grows with each text inside a text and goes into Parse,
  // whose cap ends chains such as eval within sh -c within eval.
  std::string Denied(const Script& script, int nesting, const StdinMap& in) const {
    std::string refusal;
    VisitCalls(script, [&](const Command& c) {
      // A bare assignment or redirection has no words, and the checks behind this read words[0] at
      // once.
      if (c.Words.empty()) return false;
      refusal = DeniedCall(c, nesting, in.Of(c));
      return !refusal.empty();
    });
    return refusal;
  }

  // Judges text that a program would run as a command line, in the same order as Check. Its
  // commands get a StdinMap of their own and start from the terminal. Blank text runs nothing and
  // passes, while text that cannot be parsed, also because it is nested too deeply, is refused.
  std::string DeniedText(std::string_view text, int nesting, std::string_view program) const {
    if (Fields(text).empty()) return {};
    base::Result<Script> script = Parse(text, nesting + 1);
    if (!script) {
      return fmt::format("the command that {} is given could not be read as a command, so it was not run", program);
    }
    if (std::string refusal = Evaluates(*script); !refusal.empty()) return refusal;
    StdinMap in(*script);
    return Denied(*script, nesting + 1, in);
  }

  // Direct matches come first, then text given to eval or -c, and last the indirect routes. A
  // command that names a denied program is thus refused with that program's entry and not with a
  // vaguer message.
  std::string DeniedCall(const Command& c, int nesting, const Stdin& in) const {
    std::vector<std::string> words = Words(c);
    if (auto composed = Composed(words)) return *composed;
    if (In(kAsAnotherUser, BaseName(words[0])) && p_.Sudo != kSudoAllow) {
      return fmt::format("running commands as another user ({}) is not permitted by this tool", words[0]);
    }
    for (const std::vector<std::string>& entry : denied_) {
      if (MatchesDenied(entry, words)) {
        return fmt::format(
            "this command runs {}, which this tool refuses. Report that it is not permitted rather than trying "
            "another way to run it.",
            base::Quote(Join(entry)));
      }
    }
    // Stands before the test below, so text given to eval or -c is parsed and put through
    // Evaluates even when the list refuses nothing.
    if (std::string refusal = GivenText(words, nesting); !refusal.empty()) return refusal;
    // With no entries and sudo allowed there is no program that a pattern or a pipe could hide, so
    // the indirect routes are not examined.
    if (!Refuses()) return {};
    return Routes(c, words, nesting, in);
  }

  // The ways a line reaches a program without naming it: a pattern, text
  // handed to a shell or an interpreter, a command line kept as text.
  std::string Routes(const Command& c, const std::vector<std::string>& words, int nesting, const Stdin& in) const {
    std::string_view program = BaseName(words[0]);
    bool runs_others = In(kRunsOthers, program);
    for (size_t i = 0; i < words.size(); ++i) {
      // The first word is always a program; later ones are looked at only when the first runs
      // others.
      if (i > 0 && !runs_others) break;
      // find runs only what follows -exec and its kin; its other patterns
      // name files.
      bool runs = program != "find" || (i > 0 && (words[i - 1] == "-exec" || words[i - 1] == "-execdir" ||
                                                  words[i - 1] == "-ok" || words[i - 1] == "-okdir"));
      // `/bin/r?` is refused as a name and `nice r?` because nice runs a later word, while `ls
      // *.txt` passes.
      if (c.Words[i].Glob && (i == 0 || runs)) return PatternName(words[i]);
    }
    if (In(kLoadsCode, program)) return Fed(words[0], "code to load");
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0 && !runs_others) break;
      std::string_view name = BaseName(words[i]);
      std::string refusal;
      // source and the dot are builtins and count only as the first word. The dot in `find . -name
      // x` is a directory.
      if (In(kShells, name) || (i == 0 && (name == "source" || name == "."))) {
        refusal = FedShell(c, words, i, nesting, in, program == "xargs");
      } else if (IsInterpreter(name) || In(kAwks, name)) {
        refusal = FedInterpreter(c, words, i, in);
      }
      // Asked for every name and not only for shells and interpreters, because it recognises its
      // own set of programs, such as sed, tar and the editors.
      if (refusal.empty()) refusal = CommandOptions(c, words, i, in);
      if (!refusal.empty()) return refusal;
      if (name == "find") {
        // With {} right after -exec the file that was found is itself the program, so its name is
        // known only at run time. The bound j + 1 leaves room for the word after the option.
        for (size_t j = i + 1; j + 1 < words.size(); ++j) {
          if ((words[j] == "-exec" || words[j] == "-execdir" || words[j] == "-ok" || words[j] == "-okdir") &&
              words[j + 1].find("{}") != std::string::npos) {
            return ComposedName();
          }
        }
      }
      if (name == "xargs") {
        for (size_t j = i + 1; j < words.size(); ++j) {
          // These put the input in place of a marker, which may stand anywhere in the command, its
          // name included. The prefix test covers attached markers such as -I{}.
          if (words[j].starts_with("-I") || words[j].starts_with("-i") || words[j].starts_with("--replace")) {
            return Fed("xargs", "its input as parts of a command");
          }
        }
      }
      if (name == "env") {
        // env -S splits one word into a command line of its own. The text may follow an =, stand
        // in the next word, or be attached to a group of options: '-iSls -l' gives `ls -l`. The 15
        // below is the length of --split-string=.
        for (size_t j = i + 1; j < words.size(); ++j) {
          std::string_view w = words[j];
          std::string_view split;
          if (w.starts_with("--split-string=")) {
            split = w.substr(15);
          } else if (w == "--split-string" || w == "-S") {
            split = j + 1 < words.size() ? std::string_view(words[j + 1]) : std::string_view();
          } else if (w.starts_with('-') && !w.starts_with("--") && w.find('S') != std::string_view::npos) {
            split = w.substr(w.find('S') + 1);
            if (split.empty() && j + 1 < words.size()) split = words[j + 1];
          }
          if (!split.empty()) {
            if (std::string r = DeniedText(split, nesting, "env"); !r.empty()) return r;
            // DeniedText compares whole words; this also finds a denied name inside a longer
            // quoted word.
            if (std::string m = Mentioned(split); !m.empty()) return m;
          }
        }
      }
    }
    // git is added here because a setting on its command line can define an alias that runs a
    // shell command.
    if (In(kRunsText, program) || program == "git") return RunsText(words, nesting);
    return {};
  }

  // A shell (or source) at words[at]: what it reads commands from.
  std::string FedShell(const Command& c, const std::vector<std::string>& words, size_t at, int nesting, const Stdin& in,
                       bool under_xargs) const {
    std::string_view name = BaseName(words[at]);
    // xargs adds what it reads to the shell's arguments, so the line does not settle what the
    // shell will run.
    if (under_xargs) return Fed(words[at], "what xargs reads");
    bool bash = In(kBashReads, name) || name == "source" || name == ".";
    size_t i = at + 1;
    bool dash_c = false;
    bool dash_s = false;
    // source takes no such options here: the word after it is the file.
    if (name != "source" && name != ".") {
      for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--" || w == "-") {
          ++i;
          break;
        }
        if (w.starts_with("--")) {
          // These two take a file in the next word, which must not be mistaken for the script.
          if (w == "--rcfile" || w == "--init-file") ++i;
          continue;
        }
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
        for (char o : std::string_view(w).substr(1)) {
          if (o == 'c') dash_c = true;
          if (o == 's') dash_s = true;
          // Each o takes an option name from the next word. In `bash -o pipefail -c ls` the scan
          // jumps from -o to -c and stops with i at ls.
          if (o == 'o' || o == 'O') ++i;
        }
      }
    }
    if (dash_c) {
      // -c stands at the end without text, so the command would have to be supplied by whatever
      // starts the shell. When the text is there, GivenText has already judged it, and the only
      // question left is whether this shell reads as the reader does.
      if (i >= words.size()) return Fed(words[at], "commands from outside the line");
      return bash ? std::string() : ReadsOtherwise(words[at]);
    }
    // With -s the shell reads its commands from standard input and further words are only
    // arguments, so they are not treated as a script.
    if (i < words.size() && !dash_s) {
      // A script: a file of the server's is its own, but a pipe or a
      // process's output is text the line hands over.
      const Word& script = c.Words[i];
      bool piped = std::any_of(script.Parts.begin(), script.Parts.end(),
                               [](const Part& p) { return p.Kind == PartKind::kProcessSubst; });
      std::string_view path = words[i];
      if (piped || path.starts_with("/dev/") || path.starts_with("/proc/")) {
        // These paths are the shell's own input, so `bash /dev/stdin <<< ls` can be judged like
        // `bash <<< ls`. Other devices, and input that is not known, are refused.
        bool stdin_path = path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
        if (!piped && stdin_path && in.From == Stdin::kKnown && bash) return DeniedText(in.Text, nesting, words[at]);
        return Fed(words[at], "the output of another command or a device");
      }
      return {};
    }
    if (name == "source" || name == ".") return {};
    // With neither -c nor a script the commands come from standard input. What is typed at the
    // terminal is judged by CheckInput later, known text is judged now, and `echo ls | bash` falls
    // through to the refusal.
    switch (in.From) {
      case Stdin::kTerminal: return {};
      case Stdin::kKnown: return bash ? DeniedText(in.Text, nesting, words[at]) : ReadsOtherwise(words[at]);
      case Stdin::kUnknown: break;
    }
    return Fed(words[at], "text from a pipe or a file");
  }

  // Programs whose options or input hand a shell a command of their own:
  // editors' commands (:!cmd), sed's e, tar's and zip's programs to run,
  // make's recipes, man's pager.
  std::string CommandOptions(const Command& c, const std::vector<std::string>& words, size_t at,
                             const Stdin& in) const {
    std::string_view name = BaseName(words[at]);
    // Whether a file argument gets its content from another command or a device: a <(..) word, a
    // lone dash, or a path under /dev or /proc.
    auto fed_path = [&](size_t i) {
      std::string_view w = words[i];
      bool piped = std::any_of(c.Words[i].Parts.begin(), c.Words[i].Parts.end(),
                               [](const Part& p) { return p.Kind == PartKind::kProcessSubst; });
      return piped || w == "-" || w.starts_with("/dev/") || w.starts_with("/proc/");
    };
    // Matches a word exactly, or a long option with its value attached: --file covers --file and
    // --file=x but not --files. Values attached to short options need a test of their own.
    auto option = [&](size_t i, std::initializer_list<std::string_view> names) {
      std::string_view w = words[i];
      return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
        return w == n || (n.starts_with("--") && w.starts_with(n) && w.size() > n.size() && w[n.size()] == '=');
      });
    };
    bool editor = name == "vi" || name == "vim" || name == "view" || name == "nvim" || name == "ex" ||
                  name == "vimdiff" || name == "rvim" || name == "rview" || name == "gvim" || name == "evim";
    if (editor || name == "ed" || name == "red") {
      for (size_t i = at + 1; i < words.size(); ++i) {
        // -u NONE and its kin load no start-up file at all.
        if (editor && option(i, {"-u", "-U"}) && i + 1 < words.size() &&
            (words[i + 1] == "NONE" || words[i + 1] == "NORC" || words[i + 1] == "DEFAULTS")) {
          // Skips the value together with the option, so that the refusal of -u below is not
          // reached.
          ++i;
          continue;
        }
        // +N (a line) and +/text (a search) only move; any other +cmd is
        // an editor command.
        std::string_view plus = std::string_view(words[i]).substr(words[i].starts_with('+') ? 1 : 0);
        bool moves = plus.empty() || plus.starts_with('/') ||
                     std::all_of(plus.begin(), plus.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (editor &&
            ((words[i].starts_with('+') && !moves) || option(i, {"-c", "--cmd", "-S", "-s", "-u", "-U", "-W"}))) {
          return Fed(words[at], "editor commands, which run programs with :!,");
        }
        if (fed_path(i)) return Fed(words[at], "editor commands from another command or a device");
      }
      // An editor whose input is not the terminal takes its commands from there.
      if (in.From != Stdin::kTerminal) return Fed(words[at], "editor commands from a pipe or a file");
      return {};
    }
    if (name == "sed") {
      // sed takes its first plain word as the script only when no option has supplied one; after
      // that, plain words are files to edit.
      bool script_given = false;
      for (size_t i = at + 1; i < words.size(); ++i) {
        if (option(i, {"-f", "--file"})) {
          script_given = true;
          if (i + 1 < words.size() && fed_path(i + 1)) return Fed(words[at], "a script from another command");
          ++i;
          continue;
        }
        if (words[i].starts_with("--file=")) {
          std::string_view file = std::string_view(words[i]).substr(7);
          if (file == "-" || file.starts_with("/dev/") || file.starts_with("/proc/")) {
            return Fed(words[at], "a script from another command");
          }
          script_given = true;
          continue;
        }
        if (option(i, {"-l", "--line-length"})) {
          ++i;
          continue;
        }
        std::optional<std::string_view> script;
        if (option(i, {"-e", "--expression"}) && i + 1 < words.size()) {
          script = words[++i];
        } else if (words[i].starts_with("--expression=")) {
          script = std::string_view(words[i]).substr(13);
        } else if (!words[i].starts_with('-') && !script_given) {
          script = words[i];
        }
        if (!script) continue;
        script_given = true;
        if (IsUnknown(*script)) return ComposedArguments(words[at]);
        if (SedRunsCommands(*script)) return Fed(words[at], "a command through its e command or flag");
        if (!option(i - 1, {"-e", "--expression"}) && !words[i].starts_with("--expression=")) break;
      }
      return {};
    }
    if (name == "tar" || name == "zip" || name == "make" || name == "gmake" || name == "man") {
      // Every word after the name is examined, so an option standing behind file names counts as
      // well.
      for (size_t i = at + 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        bool runs = false;
        if (name == "tar") {
          // The extra prefix tests take in values attached to the option, such as -Iprog or
          // --checkpoint-action=exec=prog.
          runs = option(i, {"--use-compress-program", "--to-command", "--info-script", "--new-volume-script",
                            "--rsh-command", "--rmt-command", "-I", "-F"}) ||
                 w.starts_with("--checkpoint-action") || (w.starts_with("-I") && !w.starts_with("--"));
        } else if (name == "zip") {
          runs = option(i, {"-TT", "--unzip-command"});
        } else if (name == "man") {
          runs = option(i, {"-P", "--pager", "-H", "--html"}) || (w.starts_with("-P") && !w.starts_with("--"));
        } else {
          runs = option(i, {"--eval"}) ||
                 (option(i, {"-f", "--file", "--makefile"}) && i + 1 < words.size() && fed_path(i + 1));
        }
        if (runs) return Fed(words[at], "a command of its own to run");
      }
      return {};
    }
    return {};
  }

  // Whether a sed script holds the e command, or an s command with the e
  // flag: both hand text to a shell.
  static bool SedRunsCommands(std::string_view script) {
    // Steps through the script command by command, so that an e that runs something is told apart
    // from an e in a pattern or a file name. `s/e/x/` passes; `s/a/b/e` and `1e ls` do not.
    size_t i = 0;
    // Leaves i just past the next delimiter. A backslash takes the following character with it, so
    // \/ does not end the piece. When no delimiter follows, i ends beyond the script and the loops
    // stop on their bounds.
    auto skip_delimited = [&](char delim) {
      while (i < script.size() && script[i] != delim) i += script[i] == '\\' ? 2 : 1;
      ++i;
    };
    while (i < script.size()) {
      char c = script[i];
      if (IsSpace(c) || c == ';' || c == '{' || c == '}' || c == '!' || c == ',' || c == '$' || c == '~' || c == 'I' ||
          c == 'M' || std::isdigit(static_cast<unsigned char>(c)) != 0) {
        ++i;
      } else if (c == '/') {
        ++i;
        skip_delimited('/');
      } else if (c == '\\' && i + 1 < script.size()) {
        // An address may choose its delimiter with a backslash, so \,x, is the pattern x.
        char delim = script[i + 1];
        i += 2;
        skip_delimited(delim);
      } else if (c == 'e') {
        return true;
      } else if ((c == 's' || c == 'y') && i + 1 < script.size()) {
        // s and y each take two pieces with a delimiter of their own choosing: in `s|a|b|` it is
        // the bar. Only s has an e flag, hence the test of c further down.
        char delim = script[i + 1];
        i += 2;
        skip_delimited(delim);
        skip_delimited(delim);
        // The flags, up to a w whose file name runs to the end of the line.
        for (; i < script.size() && script[i] != ';' && script[i] != '\n' && script[i] != '}'; ++i) {
          if (script[i] == 'e' && c == 's') return true;
          if (script[i] == 'w') {
            while (i < script.size() && script[i] != '\n') ++i;
            break;
          }
        }
      } else {
        // Any other command runs to its ; or the end of its line, text and
        // file names to the end of the line: neither holds a command.
        bool to_line = c == 'a' || c == 'i' || c == 'c' || c == 'r' || c == 'R' || c == 'w' || c == 'W';
        while (i < script.size() && script[i] != '\n' && (to_line || script[i] != ';')) ++i;
      }
    }
    return false;
  }

  // An interpreter at words[at]: code on the line or on its input.
  std::string FedInterpreter(const Command& c, const std::vector<std::string>& words, size_t at,
                             const Stdin& in) const {
    std::string_view name = BaseName(words[at]);
    if (In(kAwks, name)) {
      // The first word that is not an option is the awk program; the words behind it are its input
      // files and are not examined.
      for (size_t i = at + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "-f" || w.starts_with("--file")) {
          bool piped =
              i + 1 < words.size() && std::any_of(c.Words[i + 1].Parts.begin(), c.Words[i + 1].Parts.end(),
                                                  [](const Part& p) { return p.Kind == PartKind::kProcessSubst; });
          std::string_view file = w == "-f" && i + 1 < words.size() ? std::string_view(words[i + 1]) : w;
          if (piped || file.starts_with("/dev/") || file.starts_with("/proc/") || file == "-" ||
              file.find("=/dev/") != std::string_view::npos) {
            return Fed(words[at], "a program from another command or a device");
          }
          return {};
        }
        // Both take a value in the next word, which would otherwise be taken for the program.
        if (w == "-F" || w == "-v") {
          ++i;
          continue;
        }
        if (w.starts_with('-')) continue;
        // A plain text search, so `{print $1}` passes, while any bar is refused, whether it is a
        // pipe or part of ||.
        if (w.find("system") != std::string::npos || w.find('|') != std::string::npos) {
          return Fed(words[at], "a program that runs commands");
        }
        return {};
      }
      return {};
    }
    bool script = false;
    for (size_t i = at + 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      // Some interpreters take eval as a subcommand without a dash, so the bare word counts too.
      if (w == "--eval" || w == "--print" || w == "eval" || w == "-Command" || w == "-command") {
        return Fed(words[at], "code on the line");
      }
      // These letters introduce code in one interpreter or another, as in `python3 -c`, `perl
      // -ne`, `node -p` and `php -r`. They are looked for anywhere in a group of short options and
      // not told apart by program.
      if (w.starts_with('-') && !w.starts_with("--") && w.substr(1).find_first_of("ceEpr") != std::string_view::npos) {
        return Fed(words[at], "code on the line");
      }
      if (!w.starts_with('-')) {
        bool piped = std::any_of(c.Words[i].Parts.begin(), c.Words[i].Parts.end(),
                                 [](const Part& p) { return p.Kind == PartKind::kProcessSubst; });
        if (piped || w.starts_with("/dev/") || w.starts_with("/proc/")) {
          return Fed(words[at], "the output of another command or a device");
        }
        // The first plain word is the script file. Later words are its arguments, and what arrives
        // on standard input is then data and not code.
        script = true;
        break;
      }
    }
    // Without a script the interpreter reads its program from standard input, so a pipe or a
    // redirection is refused. At the terminal the typed lines are judged by CheckInput.
    if (!script && in.From != Stdin::kTerminal) return Fed(words[at], "code from a pipe or a file");
    return {};
  }

  // A program that joins its arguments into a command line (watch, ssh,
  // trap, alias, ...): the joined text is judged as one.
  std::string RunsText(const std::vector<std::string>& words, int nesting) const {
    std::vector<std::string> rest;
    std::string_view program = BaseName(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
      std::string w = words[i];
      if (program == "alias" || program == "git") {
        // Drops the name before the value: `ll=ls -l` given to alias leaves `ls -l`, and
        // `alias.x=!ls` given to git leaves ls once the ! is gone as well.
        size_t eq = w.find('=');
        if (eq != std::string::npos) w = w.substr(eq + 1);
        if (program == "git" && w.starts_with('!')) w = w.substr(1);
      }
      rest.push_back(std::move(w));
    }
    // git's arguments do not form a command line as a whole, so for git only the search for denied
    // names below applies.
    if (program != "git") {
      // Which word the text starts at depends on each program's options,
      // so every word of it must be known: nothing in it may be put
      // together or filled in when it runs.
      std::string text = Join(rest);
      // This parse serves only to look for words that are unknown or patterns; DeniedText parses
      // the text again to judge its commands.
      base::Result<Script> script = Parse(text, nesting + 1);
      if (!script) {
        return fmt::format("the command that {} is given could not be read as a command, so it was not run", words[0]);
      }
      bool unknown = false;
      VisitCalls(*script, [&](const Command& c) {
        for (const Word& w : c.Words) unknown = unknown || !w.Value || w.Glob;
        return unknown;
      });
      if (unknown) return ComposedArguments(words[0]);
      if (std::string refusal = DeniedText(text, nesting, words[0]); !refusal.empty()) return refusal;
    }
    // Finds denied names as tokens inside longer words. With rm on the list, `git commit -m 'rm
    // x'` is refused here.
    for (const std::string& w : rest) {
      if (std::string m = Mentioned(w); !m.empty()) return m;
    }
    return {};
  }

  // The text a shell's -c or eval is given is a command line of its own:
  // its commands are judged as a substitution's are, and text that cannot
  // be known or read is refused, so that a denied program is not let
  // through inside one quoted word.
  std::string GivenText(const std::vector<std::string>& words, int nesting) const {
    // Every position is tried, because the shell may stand behind another program: in `env bash -c
    // ls` it is at i = 1. Each text found is judged separately, and the first refusal is returned.
    for (size_t i = 0; i < words.size(); ++i) {
      std::string_view name = BaseName(words[i]);
      std::optional<std::string> text;
      if (name == "eval") {
        if (std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(), IsUnknown)) {
          return ComposedArguments(words[i]);
        }
        // eval joins its arguments with blanks before reading them, so `eval 'ls' '-l'` is judged
        // as `ls -l`.
        std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        text = Join(rest);
      } else if (In(kShells, name)) {
        bool unknown = false;
        text = ShellCommandText(words, i, unknown);
        if (unknown) return ComposedArguments(words[i]);
      }
      // No -c, or blank text, leaves nothing to judge here; a shell that reads from elsewhere is
      // the business of FedShell.
      if (!text || Fields(*text).empty()) continue;
      base::Result<Script> script = Parse(*text, nesting + 1);
      if (!script) {
        return fmt::format("the command that {} is given could not be read as a command, so it was not run", words[i]);
      }
      if (std::string refusal = Evaluates(*script); !refusal.empty()) return refusal;
      StdinMap in(*script);
      std::string refusal = Denied(*script, nesting + 1, in);
      if (!refusal.empty()) return refusal;
    }
    return {};
  }

  // The text after -c of the shell at words[at], read past its options as
  // the shells read them; `unknown` when -c is given and what follows it is
  // only known when run.
  static std::optional<std::string> ShellCommandText(const std::vector<std::string>& words, size_t at, bool& unknown) {
    // Reads the options in the same way as FedShell and must stay in step with it: FedShell lets a
    // Bash with -c pass because the text was found and judged through here.
    bool dash_c = false;
    size_t i = at + 1;
    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (IsUnknown(w)) {
        if (dash_c) unknown = true;
        return std::nullopt;
      }
      if (w == "--" || w == "-") {
        ++i;
        break;
      }
      if (w.starts_with("--")) {
        if (w == "--rcfile" || w == "--init-file") ++i;
        continue;
      }
      if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
      for (char o : std::string_view(w).substr(1)) {
        if (o == 'c') dash_c = true;
        if (o == 'o' || o == 'O') ++i;
      }
    }
    // The text is the first word behind the options and not the one right after -c: in `bash -c -e
    // ls` it is ls.
    if (!dash_c || i >= words.size()) return std::nullopt;
    if (IsUnknown(words[i])) {
      unknown = true;
      return std::nullopt;
    }
    return words[i];
  }

  // An entry rm matches rm, /bin/rm and ./rm. An entry written as a path such as /opt/x/tool
  // matches only that same text.
  static bool SameProgram(std::string_view name, std::string_view word) {
    return word == name || BaseName(word) == name;
  }

  static bool MatchesDenied(const std::vector<std::string>& entry, const std::vector<std::string>& words) {
    // The entry may start at any word, so rm is found in `nice rm x` and in `echo rm` alike; its
    // further words must follow directly and match exactly. The bound is written as a sum because
    // subtracting the unsigned sizes would wrap around for an entry longer than the command.
    for (size_t i = 0; i + entry.size() <= words.size(); ++i) {
      if (SameProgram(entry[0], words[i]) &&
          std::equal(entry.begin() + 1, entry.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1)) {
        return true;
      }
    }
    return false;
  }

  static bool Mentions(std::string_view name, std::string_view text) {
    // A token is a run of these characters, slash included so that a path stays whole. The name rm
    // is found in `(rm)` and `/bin/rm;` but not in `rm-old` or `format`.
    auto token_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '/';
    };
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !token_char(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && token_char(text[i])) ++i;
      // Separators at the end of the text leave no token behind.
      if (i == start) continue;
      std::string_view token = text.substr(start, i - start);
      if (token == name || BaseName(token) == name) return true;
    }
    return false;
  }

  const Policy& p_;
  std::vector<std::vector<std::string>> allowed_;
  std::vector<std::vector<std::string>> denied_;
};

}  // namespace

Policy Policy::WithDefaults() const {
  // Fills a copy and leaves the original alone. An empty Mode becomes the allow list, and with no
  // entries on it Validate then fails and every command is refused.
  Policy p = *this;
  if (p.Mode.empty()) p.Mode = kAllowlist;
  if (p.Sudo.empty()) p.Sudo = kSudoDeny;
  // A deny list left blank (made without the form, which starts from the
  // default) refuses the dangerous commands; one that means to refuse
  // nothing says so with a note line.
  if (p.Mode == kDenylist && base::TrimSpace(p.Denied).empty()) p.Denied = DefaultDenied();
  return p;
}

base::Result<> Policy::Validate() const {
  if (Mode == kAllowlist) {
    // Counts entries and not characters, so a list of nothing but # lines is empty too. A deny
    // list may have no entries. An empty Mode or Sudo fails here, so WithDefaults has to come
    // first.
    if (AllowedEntries().empty()) return base::Fail("list the commands this tool may run, one per line");
  } else if (Mode != kDenylist) {
    return base::Fail("the command policy must be allowlist or denylist");
  }
  if (Sudo != kSudoDeny && Sudo != kSudoAllow) return base::Fail("sudo must be deny or allow");
  return {};
}

// The Judge lives only for this call and splits both lists afresh, so a change to the policy takes
// effect with the next line.
std::string Policy::Check(std::string_view line) const { return Judge(*this).Check(line); }

std::string Policy::CheckInput(std::string_view input, std::string_view running) const {
  return Judge(*this).Input(input, running);
}

std::vector<std::vector<std::string>> Policy::AllowedEntries() const { return Entries(Allowed); }
std::vector<std::vector<std::string>> Policy::DeniedEntries() const { return Entries(Denied); }

void to_json(base::Json& j, const Policy& p) {
  j = base::Json::object();
  j["mode"] = p.Mode;
  base::PutOmitEmpty(j, "allowed", p.Allowed);
  base::PutOmitEmpty(j, "denied", p.Denied);
  base::PutOmitEmpty(j, "sudo", p.Sudo);
}

void from_json(const base::Json& j, Policy& p) {
  // Starts from a fresh Policy, so a key that is missing or null leaves the default and not what p
  // held before.
  p = Policy{};
  if (auto it = j.find("mode"); it != j.end() && !it->is_null()) it->get_to(p.Mode);
  if (auto it = j.find("allowed"); it != j.end() && !it->is_null()) it->get_to(p.Allowed);
  if (auto it = j.find("denied"); it != j.end() && !it->is_null()) it->get_to(p.Denied);
  if (auto it = j.find("sudo"); it != j.end() && !it->is_null()) it->get_to(p.Sudo);
}

bool IsShell(std::string_view line) {
  // A blank line counts as a shell, which fits ReceiverOf, where a blank running line means that
  // input is taken as commands.
  if (Fields(line).empty()) return true;
  base::Result<Script> script = Parse(line);
  // Without a command to look at, the first blank-separated word decides; it exists because blank
  // lines have returned already. The temporary vector lives to the end of the statement, long
  // enough for the view that BaseName returns.
  if (!script || script->empty() || !(*script)[0].Cmd) return In(kShells, BaseName(Fields(line)[0]));
  const Command& c = *(*script)[0].Cmd;
  if (c.Kind != CommandKind::kSimple || c.Words.empty()) return false;
  std::string first = c.Words[0].Text();
  // A name known only at run time may be a shell, so it counts as one. Only the first word is
  // considered: `nohup bash` gives false.
  return IsUnknown(first) || In(kShells, BaseName(first));
}

// With cat as the pager no program stops to wait for keys, and LESSSECURE=1 turns off the commands
// by which less starts others. UnderBash pastes these entries without quotes into a script that is
// itself in single quotes, so a value must hold no blanks, quotes or characters special to the
// shell.
std::vector<std::string> FixedEnvironment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "LANG=C.UTF-8",
          "TERM=dumb",
          "PAGER=cat",
          "GIT_PAGER=cat",
          "MANPAGER=cat",
          "SYSTEMD_PAGER=cat",
          "LESSSECURE=1"};
}

std::string UnderBash(std::string_view line) {
  // Inside single quotes every one of these shells keeps a backslash that is
  // followed by x, and a dollar sign, so the decoder and the encoded line
  // reach Bash untouched. The first Bash, kept from the variables that would
  // have it run a file or trace through a prompt, only decodes the line and
  // hands it to a second one with a clean environment: what sshd says of
  // the account and the connection, and the fixed variables.
  std::string hex;
  // Each byte becomes four characters, a backslash, x and two digits.
  hex.reserve(line.size() * 4);
  // `ls` becomes \x6c\x73. The output holds only backslashes, x and hex digits, so no byte of the
  // line can close the quotes around it. The cast keeps bytes above 0x7f from turning negative.
  for (char c : line) hex += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  std::string kept;
  for (std::string_view name : {"HOME", "USER", "LOGNAME", "SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"}) {
    // For HOME this gives ${HOME+"HOME=$HOME"} and a blank. A variable that is not set vanishes
    // instead of being passed on empty, and the quotes keep a value with blanks in one word.
    kept += fmt::format("${{{0}+\"{0}=${0}\"}} ", name);
  }
  // The encoded line is the argument after the second bash, which makes it $1, as that bash is
  // only $0. printf %b turns the escapes back into bytes, and the substitution drops newlines at
  // the end. Each exec replaces the process before it, so one Bash is left to run the line.
  return fmt::format(
      "exec /usr/bin/env -u BASH_ENV -u ENV -u SHELLOPTS -u BASHOPTS -u PS4 bash --noprofile --norc -c "
      "'exec /usr/bin/env -i {}{} bash --noprofile --norc -c \"$(printf %b \"$1\")\" bash' bash '{}'",
      kept, Join(FixedEnvironment()), hex);
}

// Written in the form that Entries reads: one entry to a line, with headings that start with # and
// are skipped. An entry matches at any word of a command, so a word added here is refused as an
// argument too.
std::string DefaultDenied() {
  return "# Erasing things\nrm\nrmdir\nunlink\nshred\nsrm\n\n"
         "# Writing over disks and filesystems\ndd\nwipefs\nmkswap\nmkfs\nmkfs.ext2\nmkfs.ext3\nmkfs.ext4\nmkfs.xfs\n"
         "mkfs.btrfs\nmkfs.vfat\nmkfs.ntfs\nnewfs\nfdisk\nparted\ndiskutil\nformat\ndiskpart\n\n"
         "# Taking the machine down\nshutdown\nreboot\nhalt\npoweroff\ninit\n\n"
         "# Locking you out of it\niptables\nip6tables\nnft\nufw\nfirewall-cmd\n\n"
         "# Accounts and who may do what\npasswd\nchpasswd\nuseradd\nuserdel\nusermod\ngroupdel\ndscl\n\n"
         "# Windows, where the same damage has other names\ndel\nerase\nrd\nvssadmin\nbcdedit\ntakeown";
}

namespace {

// Built on first use, by one thread only as the language guarantees, and never deleted, so it can
// still be used while the program shuts down.
const Policy& DefaultPolicy() {
  static const Policy* p =
      new Policy{.Mode = std::string(kDenylist), .Denied = DefaultDenied(), .Sudo = std::string(kSudoDeny)};
  return *p;
}

}  // namespace

// Any refusal counts, not just a listed program: a line that is blank, too long or unreadable
// gives true as well.
bool Dangerous(std::string_view line) { return !DefaultPolicy().Check(line).empty(); }

// The empty second argument makes the input count as commands for a program that is not known, so
// the check for recalled lines is left out.
bool DangerousInput(std::string_view input) { return !DefaultPolicy().CheckInput(input, "").empty(); }

}  // namespace kuv::cmdpolicy
