/*
 * Runs tables of command lines through the command policy and compares each verdict with the full
 * refusal sentence, an empty string meaning the line may run. The helpers at the top rebuild those
 * sentences, so a change of wording in the policy has to be made here as well. Check is tested
 * first, in both modes and on the ways a shell can reach a program indirectly; typed input, shell
 * detection, validation, defaults and JSON follow. Most policies are passed as written, without
 * WithDefaults, so an empty deny list in a row really refuses nothing. The tests share no changing
 * state and can run in any order.
 */
#include "cmdpolicy/policy.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace kuv::cmdpolicy {
namespace {

// Also expected for a line that holds nothing but a shell comment, whereas a line of blanks gets
// "no command was given".
constexpr const char* kOneCommand =
    "run one command per call; this tool does not accept several commands joined together";
// Judged on the shape of the line, so `ls > out` gets this even where ls is listed. Deny lists do
// not apply it: `nohup bash -c '...' &` is read through to the command inside.
constexpr const char* kPlain = "this tool runs a plain command: no redirection, no backgrounding, no negation";
// `ls && ls` falls under this sentence, while `ls; ls` gets the one about several commands,
// because the shell parses the first as a single compound command and the second as two.
constexpr const char* kNotCompound = "this tool runs a plain command, not a pipeline, a loop, or a subshell";
// Meant for assignments before the command name, as in `X=1 ls`. With env on the list, `env FOO=1
// ls` runs, since there the assignment is an argument of env.
constexpr const char* kNoVariables = "this tool runs a plain command, without variables set in front of it";
// Expected in both modes whenever the first word is not fixed text: `$CMD`, `$(echo rm)`, or
// `{r,x}m`, which Bash expands into the two words rm and xm.
constexpr const char* kComposedName =
    "this command's name is put together on the server, so what would run cannot be checked; write it out in full";
// Covers unclosed quotes and here-documents without their end line, and also lines nested deeper
// than the reader follows. Text that cannot be read is refused rather than let through.
constexpr const char* kUnreadable = "the command could not be read as a command, so it was not run";

// Takes the words as the sentence shows them, and does no escaping itself. For `ls "$HOME" 'a b'`
// the caller passes `ls \"$HOME\" a b`: single quotes gone, double quotes kept behind backslashes.
std::string NotPermitted(const std::string& words) {
  return fmt::format(
      "\"{}\" is not one of the commands this tool permits. The permitted ones are fixed by its configuration, so "
      "rewording will not help; report that it is not permitted.",
      words);
}

// Unlike kComposedName, the program here is known and the command it would start is not, as in
// `xargs $X` or `eval "$CMD"`.
std::string Composed(const std::string& program) {
  return fmt::format(
      "{} runs what it is given, so its arguments are put together on the server and cannot be checked; write them "
      "out in full",
      program);
}

// Names the matching entry of the deny list, not the words of the line: `/bin/rm x` against the
// entry rm is reported as "rm".
std::string Refuses(const std::string& entry) {
  return fmt::format(
      "this command runs \"{}\", which this tool refuses. Report that it is not permitted rather than trying "
      "another way to run it.",
      entry);
}

// Takes the program as the line spells it, path included, so `/usr/bin/su - root` is reported with
// /usr/bin/su.
std::string AsAnotherUser(const std::string& program) {
  return fmt::format("running commands as another user ({}) is not permitted by this tool", program);
}

// For a line that reads well on the outside but hands over text that does not: in `bash -c 'echo
// "unclosed'` the outer quotes close and the inner one stays open.
std::string GivenUnreadable(const std::string& program) {
  return fmt::format("the command that {} is given could not be read as a command, so it was not run", program);
}

// The deny list stays empty because these rows call Check directly. The sudo value has no effect
// here, as it is read in denylist mode only.
Policy Allowlist(std::string allowed) { return Policy{"allowlist", std::move(allowed), "", "deny"}; }
// Pass "allow" to get past the refusal of sudo and see how the command behind it is judged.
Policy Denylist(std::string denied, std::string sudo = "deny") {
  return Policy{"denylist", "", std::move(denied), std::move(sudo)};
}

// Holds its own copy of the policy, so one table can mix modes and lists freely.
struct Row {
  Policy policy;
  std::string line;
  std::string refusal;  // empty: runs
};

// Compares the whole sentence, not just whether there was a refusal, so a line refused for the
// wrong reason fails too. A mismatch does not stop the loop; the rows after it are still checked.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // The mode and the line go into the failure message because the rows of a table share this one
    // assertion, and its location alone would not tell them apart.
    EXPECT_EQ(r.policy.Check(r.line), r.refusal) << "mode " << r.policy.Mode << ", line: " << r.line;
  }
}

// An allow list first demands a single plain command, then looks for that command and the commands
// inside its substitutions on the list.
TEST(Check, Allowlist) {
  Policy ls = Allowlist("ls");
  // Two entries let a substitution be tested on its own: `echo $(whoami)` runs because both names
  // are listed, while `echo $(id -u)` is refused for the inner command only.
  Policy echo = Allowlist("echo\nwhoami");
  // Leaves two entries, `git log` and `cat`: the note and the blank line drop out and the spaces
  // around cat are trimmed. Entries match word by word from the front, so `git log --oneline`
  // runs, while `git push` and a bare `git` are refused.
  Policy git_log = Allowlist("git log\n# git push\n\n  cat  ");
  // Names match as whole words as written: the entry ls covers neither `/bin/ls` nor `lsblk`. An
  // expansion is fine in an argument (`ls $HOME`) but not as the command name. The last row has an
  // empty mode, which refuses even a listed command instead of falling back to either rule.
  ExpectRows({
      {ls, "ls -la", ""},
      {ls, "   ", "no command was given"},
      {ls, "ls -la | grep x", kNotCompound},
      {ls, "ls; ls", kOneCommand},
      {ls, "ls && ls", kNotCompound},
      {ls, "# only a note", kOneCommand},
      {ls, "ls > out", kPlain},
      {ls, "ls &", kPlain},
      {ls, "! ls", kPlain},
      {ls, "(ls)", kNotCompound},
      {ls, "for x in a; do ls; done", kNotCompound},
      {ls, "X=1 ls", kNoVariables},
      {ls, "ls 'unclosed", kUnreadable},
      {ls, "/bin/ls", NotPermitted("/bin/ls")},
      {ls, "lsblk", NotPermitted("lsblk")},
      {ls, "$CMD -la", kComposedName},
      {ls, "ls $HOME", ""},
      {ls, "ls \"$(rm -rf x)\"", NotPermitted("rm -rf x")},
      {echo, "echo $(whoami)", ""},
      {echo, "echo $(id -u)", NotPermitted("id -u")},
      {echo, "echo `id`", NotPermitted("id")},
      {echo, "echo $(x=1)", "no command was given"},
      {echo, "echo $(echo $(id))", NotPermitted("id")},
      {echo, "echo ${x:-$(id)}", NotPermitted("id")},
      {echo, "echo $HOME $((1+2))", ""},
      {git_log, "git log --oneline", ""},
      {git_log, "git push", NotPermitted("git push")},
      {git_log, "git", NotPermitted("git")},
      {git_log, "cat file", ""},
      {git_log, "ls \"$HOME\" 'a b'", NotPermitted("ls \\\"$HOME\\\" a b")},
      {Allowlist("env"), "env $CMD", Composed("env")},
      {Allowlist("env"), "env FOO=1 ls", ""},
      // mapfile runs its -C command for every line it is given.
      {Allowlist("mapfile"), "mapfile -C 'rm x' -c 1 lines", NotPermitted("rm x")},
      {Allowlist("mapfile\nreadarray\necho"), "readarray -tC 'rm x' lines", NotPermitted("rm x")},
      {Allowlist("mapfile\necho"), "mapfile -C echo -c 1 lines", ""},
      {Allowlist("mapfile"), "mapfile -C \"$f\" lines", Composed("mapfile")},
      {Allowlist("# git"), "git status",
       "this tool is set to permit only the commands on its list, and its list is empty, so it runs nothing. "
       "Report that rather than trying another command."},
      {Policy{"", "ls", "", "deny"}, "ls", "this tool has no command policy, so nothing was run"},
  });
}

// Loops, pipelines and functions are accepted here, so the verdict depends on finding each command
// buried in them.
TEST(Check, Denylist) {
  Policy rm = Denylist("rm");
  // Same list with sudo allowed: `sudo rm -rf x` is then refused for rm instead of for sudo, and
  // `sudo ls` runs.
  Policy rm_sudo = Denylist("rm", "allow");
  // An entry with several words needs them all, so `git log` runs. An entry written with a path
  // matches that path only: `/bin/rm x` is refused and `rm x` runs, whereas the plain entry rm
  // covers `/bin/rm` too.
  Policy push = Denylist("git push\n/bin/rm");
  // A refused name counts as an argument as well (`echo rm`), but only as a whole word, so `echo
  // remove` runs. The here-document rows differ in the quotes around EOF: without them Bash
  // expands the body and runs `$(rm y)`, with them the body is plain text.
  ExpectRows({
      {rm, "ls -la", ""},
      {rm, "cd /tmp && sudo rm -rf x", AsAnotherUser("sudo")},
      {rm_sudo, "cd /tmp && sudo rm -rf x", Refuses("rm")},
      {rm_sudo, "sudo ls", ""},
      {rm, "ls; rm x", Refuses("rm")},
      {rm, "$(echo rm) x", kComposedName},
      {rm, "ls | xargs rm", Refuses("rm")},
      {rm, "find . -exec rm {} ;", Refuses("rm")},
      {rm, "/bin/rm x", Refuses("rm")},
      {rm, "echo rm", Refuses("rm")},
      {rm, "echo remove", ""},
      {rm, "xargs $X", Composed("xargs")},
      {rm, "doas ls", AsAnotherUser("doas")},
      {rm, "/usr/bin/su - root", AsAnotherUser("/usr/bin/su")},
      {rm, "(cd x; rm y)", Refuses("rm")},
      {rm, "{ ls; rm y; }", Refuses("rm")},
      {rm, "if true; then rm y; fi", Refuses("rm")},
      {rm, "while true; do rm y; done", Refuses("rm")},
      {rm, "case $x in a) rm y;; esac", Refuses("rm")},
      {rm, "f() { rm y; }", Refuses("rm")},
      {rm, "echo $(rm y)", Refuses("rm")},
      {rm, "x=$(rm y)", Refuses("rm")},
      {rm, "ls > $(rm y)", Refuses("rm")},
      {rm, "cat <(rm y)", Refuses("rm")},
      {rm, "[[ $(rm y) ]]", Refuses("rm")},
      {rm, "(( $(rm y) ))", Refuses("rm")},
      {rm, "for i in $(rm y); do :; done", Refuses("rm")},
      {rm, "a[$(rm y)]=1", Refuses("rm")},
      {rm, "echo \"${x:-$(rm y)}\"", Refuses("rm")},
      {rm, "echo `rm y`", Refuses("rm")},
      {rm, "time rm y", Refuses("rm")},
      {rm, "cat <<EOF\n$(rm y)\nEOF\n", Refuses("rm")},
      {rm, "cat <<'EOF'\n$(rm y)\nEOF\n", ""},
      {rm, "cat <<EOF\n$(rm y)\n", kUnreadable},
      {push, "git push origin main", Refuses("git push")},
      {push, "git log", ""},
      {push, "/bin/rm x", Refuses("/bin/rm")},
      {push, "rm x", ""},
  });
}

// Bash removes quotes and decodes $'..' before it runs a word, and expands
// braces into several words: a denied program spelled with any of them is
// still the program.
TEST(Check, DenylistReadsWordsAsBashRunsThem) {
  Policy rm = Denylist("rm");
  // The escapes spell the letter r: hex 72 is 7*16+2 = 114, and octal 162 is 64+48+2 = 114. The
  // doubled backslashes are for C++; the policy sees one. A backslash before a newline joins the
  // two lines, so the last row reads as `rm x`.
  ExpectRows({
      {rm, "r\\m -rf x", Refuses("rm")},
      {rm, "\"rm\" -rf x", Refuses("rm")},
      {rm, "'r'\"m\" x", Refuses("rm")},
      {rm, "$'\\x72m' x", Refuses("rm")},
      {rm, "$'\\162m' x", Refuses("rm")},
      {rm, "$'r\\u006d' x", Refuses("rm")},
      {rm, "$'r\\0m' x", kComposedName},
      {rm, "{r,x}m x", kComposedName},
      {rm, "sudo {r,x}m x", Composed("sudo")},
      {rm, "echo {r,x}m", ""},
      {rm, "r\\\nm x", Refuses("rm")},
  });
}

// The text given to a shell's -c or to eval is a command line of its own.
TEST(Check, DenylistReadsTextGivenToShellsAndEval) {
  Policy rm = Denylist("rm");
  Policy rm_sudo = Denylist("rm", "allow");
  // Only a -c among the shell's own options carries a command. In `bash script.sh -c 'rm x'` it
  // comes after the script name and belongs to the script, so the line runs, and `rm x` is one
  // word that does not equal rm. eval joins its arguments with spaces first, so `'ls;' 'rm x'`
  // becomes `ls; rm x`.
  ExpectRows({
      {rm, "bash -c 'rm -rf x'", Refuses("rm")},
      {rm, "sh -c \"ls; rm x\"", Refuses("rm")},
      {rm, "/bin/bash -lc 'rm x'", Refuses("rm")},
      {rm, "bash -o pipefail -c 'rm x'", Refuses("rm")},
      {rm, "bash --norc -e -c 'rm x'", Refuses("rm")},
      {rm, "zsh -c 'rm x'", Refuses("rm")},
      {rm, "bash -c 'bash -c \"rm x\"'", Refuses("rm")},
      {rm, "bash -c 'echo $(rm x)'", Refuses("rm")},
      {rm, "bash -c 'sudo ls'", AsAnotherUser("sudo")},
      {rm, "bash -c 'ls -la'", ""},
      {rm, "bash script.sh rm", Refuses("rm")},
      {rm, "bash script.sh -c 'rm x'", ""},
      {rm, "bash -c 'echo \"unclosed'", GivenUnreadable("bash")},
      {rm, "fish -c \"$CMD\"", Composed("fish")},
      {rm, "eval \"rm x\"", Refuses("rm")},
      {rm, "eval 'ls;' 'rm x'", Refuses("rm")},
      {rm, "eval ls -la", ""},
      {rm, "eval \"$CMD\"", Composed("eval")},
      {rm, "eval 'echo (x'", GivenUnreadable("eval")},
      {rm, "command eval 'rm x'", Refuses("rm")},
      {rm_sudo, "sudo bash -c 'rm x'", Refuses("rm")},
      {rm, "xargs sh -c 'rm \"$1\"' _", Refuses("rm")},
      {rm, "find . -exec sh -c 'rm {}' ';'", Refuses("rm")},
      {rm, "nohup bash -c 'sleep 1; rm x' &", Refuses("rm")},
      {rm, "bash -c 'ls' && eval 'echo ok'", ""},
  });
}

// Quotes text for a POSIX shell. Nothing can be escaped inside single quotes, so each one in the
// text closes the string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
std::string SingleQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Two kinds of depth are tested: substitutions past the limit must end in a refusal and not
// exhaust the stack, and a handful of quoted layers must still be read down to the command.
TEST(Check, NestingIsBounded) {
  Policy rm = Denylist("rm");
  std::string deep = "echo x";
  // Each round adds ten characters, so the line ends at about 2,000, far below kMaxLine. It is
  // refused for its depth, not its length, though it holds nothing but echo.
  for (int i = 0; i < 200; ++i) deep = fmt::format("echo \"$({})\"", deep);
  EXPECT_EQ(rm.Check(deep), kUnreadable);
  std::string given = "rm x";
  // Wraps from the inside out, quoting the whole of the previous line each time. The first round
  // gives `eval 'rm x'`, the second `bash -c 'eval '\''rm x'\'''`, and after six the outermost
  // command is bash -c.
  for (int i = 0; i < 6; ++i) given = fmt::format("{} {}", i % 2 == 0 ? "eval" : "bash -c", SingleQuote(given));
  EXPECT_EQ(rm.Check(given), Refuses("rm")) << given;
}

// What the shell evaluates when the line runs, beyond the words it was
// given: quoted text in arithmetic, indexes of names, values read as
// expressions, prompts and indirection.
TEST(Check, RefusesWhatTheShellWouldEvaluate) {
  Policy rm = Denylist("rm");
  Policy echo = Allowlist("echo\nprintf\ntest\nread");
  // The argument brings its own quotation marks where the sentence needs them. The index rows show
  // the word as typed, so its single quotes appear inside the double ones.
  auto evaluated = [](const std::string& what) {
    return fmt::format(
        "this command has the shell evaluate {}, which can run commands that cannot be checked, so it was not run; "
        "write the value out where it is used",
        what);
  };
  // Bash evaluates the value of a variable used in arithmetic as an expression of its own, and an
  // index in that value can hold a substitution. A name is therefore accepted only when its value
  // is known to be a number.
  auto variable = [&](const std::string& name) {
    return evaluated(
        fmt::format("the variable {} as an arithmetic expression, and the line does not give it a number", name));
  };
  // Rows come in pairs that differ in whether the shell evaluates the text: `printf -v` takes a
  // name and evaluates its index, while `printf '%s'` only prints it; `[[ x -eq 1 ]]` is
  // arithmetic, while `[[ -f x ]]` is a file name. `n=3` and the start of the for loop give their
  // variables numbers, and RANDOM and `$#` are numeric already.
  ExpectRows({
      {echo, "echo $(( '$(id)' 1 ))", NotPermitted("id")},
      {echo, "echo $[ '`id`' ]", NotPermitted("id")},
      {rm, "a['$(rm x)']=1", Refuses("rm")},
      {echo, "echo $(( '$(echo ok)' ))", ""},
      {echo, "printf -v 'a[$(id)]' x", evaluated("the index in \"'a[$(id)]'\"")},
      {echo, "test -v 'a[`id`]'", evaluated("the index in \"'a[`id`]'\"")},
      {echo, "read 'a[$(id)]'", evaluated("the index in \"'a[$(id)]'\"")},
      {rm, "[[ -v 'a[$(id)]' ]]", evaluated("the index in \"'a[$(id)]'\"")},
      {echo, "printf '%s' 'a[$(id)]'", ""},
      {rm, "x='a[$(id)]'; echo $((x))", variable("x")},
      {rm, "echo $(($y + 1))", variable("y")},
      {rm, "read n; echo $((n))", variable("n")},
      {rm, "[[ x -eq 1 ]]", variable("x")},
      {rm, "[[ -f x ]]", ""},
      {rm, "n=3; echo $((n * 2)) $((RANDOM % 6)) $(($# + 1))", ""},
      {rm, "for ((i = 0; i < 3; i++)); do echo $((i)); done", ""},
      {rm, "echo $((0x1f + 16#ff + 2#101))", ""},
      {rm, "x='$(id)'; echo ${x@P}", evaluated("\"${x@P}\" as a prompt")},
      {rm, "echo ${!x}", evaluated("the name held in \"${!x}\"")},
      {rm, "echo ${!a[@]} ${!pre*}", ""},
      {rm, "PS4='$(id)' bash -xc true",
       "PS4 is read by the shell or by a pager as commands to run or as the switch of a pager's escapes, and this "
       "tool keeps it fixed; run the command without setting it"},
      {rm, "env -u LESSSECURE less f",
       "LESSSECURE is read by the shell or by a pager as commands to run or as the switch of a pager's escapes, "
       "and this tool keeps it fixed; run the command without setting it"},
  });
}

// A deny list refuses a line that reaches a program without naming it: a
// pattern, text handed to a shell or an interpreter, code loaded into the
// shell. What a shell reads from the line itself is judged.
TEST(Check, DenylistRefusesRoutesAroundTheNames) {
  Policy rm = Denylist("rm");
  // With no entries and sudo allowed there is nothing to protect, so the indirect routes are left
  // open. The last two rows use it to show that these refusals depend on the list having entries.
  Policy nothing = Denylist("", "allow");
  // The parameters are in the opposite order to the sentence, which names what is handed over
  // before the program that gets it.
  auto fed = [](const std::string& program, const std::string& how) {
    return fmt::format(
        "this command hands {} to {} to run, and what that runs cannot be checked, so it is refused as a refused "
        "program would be. Report that it is not permitted rather than trying another way to run it.",
        how, program);
  };
  // Takes the word as typed, path included. It applies where a program name is expected, also
  // behind nohup or find -exec; as an ordinary argument, as in `ls /bin/r?`, a pattern is
  // accepted.
  auto pattern = [](const std::string& word) {
    return fmt::format(
        "\"{}\" is a pattern the shell fills in from the files on the server, and it could name a program this "
        "tool refuses; write the program's name out in full",
        word);
  };
  const std::string zsh_form =
      "\"=rm\" is read by zsh and similar shells as an expansion that can run or name a program, so it was not "
      "run; write it without that form, or quote it";
  // Text that stands in the line is judged, so a here-document holding ls runs and one holding `rm
  // x` is refused for rm. Text that arrives from elsewhere, such as a pipe or a file, is refused
  // whatever it holds. Naming a script is allowed: `bash script.sh` and `python3 tool.py --check`
  // run, while code given to `python3 -c` does not.
  ExpectRows({
      {rm, "bash <<< 'rm x'", Refuses("rm")},
      {rm, "sh <<'EOF'\nls\nEOF\n", ""},
      {rm, "sh <<'EOF'\nrm x\nEOF\n", Refuses("rm")},
      {rm, "echo 'ls' | sh", fed("sh", "text from a pipe or a file")},
      {rm, "sh < script", fed("sh", "text from a pipe or a file")},
      {rm, "bash", ""},
      {rm, "bash script.sh", ""},
      {rm, ". <(printf x)", fed(".", "the output of another command or a device")},
      {rm, "source ~/.profile", ""},
      {rm, "zsh -c 'ls'",
       "zsh reads commands in its own way, which this tool does not check, so it is not given any here. Report "
       "that it is not permitted rather than trying another way to run it."},
      {rm, "echo x | xargs sh -c", fed("sh", "what xargs reads")},
      {rm, "xargs -I{} echo {}", fed("xargs", "its input as parts of a command")},
      {rm, "find . -exec {} ';'",
       "this command's name is put together on the server, so what would run cannot be "
       "checked; write it out in full"},
      {rm, "find . -name x -exec ls {} +", ""},
      {rm, "find . -name *.txt -exec ls {} +", ""},
      {rm, "find . -exec /bin/r? {} +", pattern("/bin/r?")},
      {rm, "python3 -c 'print(1)'", fed("python3", "code on the line")},
      {rm, "python3 tool.py --check", ""},
      {rm, "echo 'print(1)' | python3", fed("python3", "code from a pipe or a file")},
      {rm, "awk '{print $1}' f", ""},
      {rm, "awk 'BEGIN{system(\"ls\")}'", fed("awk", "a program that runs commands")},
      {rm, "/usr/bin/r[m] x", pattern("/usr/bin/r[m]")},
      {rm, "sudo /bin/r? x", "running commands as another user (sudo) is not permitted by this tool"},
      {rm, "nohup /bin/r? x", pattern("/bin/r?")},
      {rm, "ls /bin/r?", ""},
      {rm, "=rm x", zsh_form},
      {rm, "env -S 'rm x'", Refuses("rm")},
      {rm, "watch -n 1 'rm x'", Refuses("rm")},
      {rm, "trap 'rm x' EXIT", Refuses("rm")},
      {rm, "ssh host 'r''m x'", Refuses("rm")},
      {rm, "ssh host '$(printf x)'", Composed("ssh")},
      {rm, "watch '{r,x}m x'", Composed("watch")},
      {rm, "ssh host uptime", ""},
      {rm, "enable -f ./x.so x", fed("enable", "code to load")},
      {nothing, "echo 'ls' | sh", ""},
      {nothing, "/usr/bin/r[m] x", ""},
  });
}

// The reader is linear in the length of a line, and a line past the most it
// reads is refused with a sentence rather than read slowly.
TEST(Check, LongLinesAreReadOrRefused) {
  Policy rm = Denylist("rm");
  // Comes to 16384/2 - 8 = 8184. The second line below uses it twice, which with "echo " makes
  // 16373 characters, just inside the limit, so the reader has to process it and cannot refuse it
  // for length.
  const size_t n = kMaxLine / 2 - 8;
  // Runs of opening brackets, braces and commas would make a reader that rescans from each one
  // take quadratic time.
  std::vector<std::string> lines = {
      "echo " + std::string(n, '{'),
      "echo " + std::string(n, '{') + std::string(n, '}'),
      "echo " + std::string(n / 2, 'a') + std::string(n / 2, ','),
      "echo '" + std::string(n, '(') + "'",
      "echo " + std::string(n, '[') + " x",
      "x" + std::string(n, '[') + "=1",
  };
  // How long these take is the benchmark's to show; here each is read to
  // its end without stopping the reader.
  for (const std::string& line : lines) static_cast<void>(rm.Check(line));
  // Five characters for "echo " plus 16384 give 16389, over the limit. The refusal is by length
  // even though echo is not on the list.
  EXPECT_EQ(rm.Check("echo " + std::string(kMaxLine, 'x')),
            fmt::format("this is longer than {} characters, the most this tool reads in one go, so it was not run; "
                        "do the work in smaller steps",
                        kMaxLine));
}

// The program already running decides how the input is read: as a command line, as plain text
// searched for refused names, or not at all.
TEST(CheckInput, JudgesWhatTheReceiverWouldRun) {
  Policy rm = Denylist("rm\ngit push");
  Policy ls = Allowlist("ls");
  Policy nothing = Denylist("", "allow");
  // Names the program of the entry only: with `git push` on the list, typing just `git` is already
  // refused, since the input is searched for program names and not for whole commands.
  const std::string mentions_rm =
      "this input mentions \"rm\", which this tool refuses. Report that it is not permitted rather than trying "
      "another way to reach it.";
  const std::string control =
      "this input holds a control key, which moves, completes or recalls text in a terminal so that what runs is "
      "not what was sent; send plain lines";
  // Applies to input for an interactive shell. An exclamation mark followed by = is no recall, so
  // `[ 1 != 2 ]` may be typed.
  const std::string recall =
      "an interactive shell reads ! and a leading ^ as a recall of earlier lines, so what would run is not what was "
      "sent; write the command out in full";
  auto otherwise = [](const std::string& shell) {
    return fmt::format(
        "{} reads commands in its own way, which this tool does not check, so it is not given any here. Report "
        "that it is not permitted rather than trying another way to run it.",
        shell);
  };
  // The control keys below are written as hex escapes, which in C++ take in every hex digit that
  // follows. The letter after one must not be a digit or a to f, or the string has to be split
  // there.
  struct InputRow {
    Policy policy;
    std::string input;
    std::string running;  // empty: not known
    std::string refusal;
  };
  // In `ls F\x15rm F` the ^U erases `ls F`, so the line that would run is `rm F`; in `echo
  // ok\x15ls` it leaves a harmless `ls`. In the rows for less, git log and vim the leading `!` or
  // `:!` is taken off and the rest is judged as a command. An allow list applies to a pager's own
  // keys too, so `q` into man is refused there.
  std::vector<InputRow> rows = {
      // A program that only asks questions: the refused names are looked
      // for, quotes or no quotes.
      {rm, "yes, rm it", "apt-get install x", mentions_rm},
      {rm, "remove it", "apt-get install x", ""},
      {rm, "/bin/rm", "apt-get install x", mentions_rm},
      {rm, "rm-rf", "apt-get install x", ""},
      {rm, "(rm)", "apt-get install x", mentions_rm},
      {rm, "r''m", "apt-get install x", mentions_rm},
      {rm, "git", "apt-get install x",
       "this input mentions \"git\", which this tool refuses. Report that it is not permitted "
       "rather than trying another way to reach it."},
      {ls, "rm", "apt-get install x", ""},
      // A shell, however its name is written, reads a command line.
      {rm, "ls; rm x", "bash", Refuses("rm")},
      {rm, "ls", "bash", ""},
      {ls, "cat x", "bash", NotPermitted("cat x")},
      {rm, "rm x", "'bash'", Refuses("rm")},
      {rm, "rm x", "\\bash", Refuses("rm")},
      {rm, "rm x", "exec /bin/sh", Refuses("rm")},
      {rm, "rm x", "$SHELL", Refuses("rm")},
      // What the line editor hands over: a carriage return ends a line, ^U
      // and ^W erase what stands before them.
      {rm, "echo x\rrm F", "bash", Refuses("rm")},
      {rm, "ls F\x15rm F", "bash", Refuses("rm")},
      {rm, "ls \x17rm F", "bash", Refuses("rm")},
      {rm, "echo ok\x15ls", "bash", ""},
      {rm, "mr\x14 F", "bash", control},
      {rm, "r\t", "bash", control},
      {rm, "^ls^rm", "bash", recall},
      {rm, "!!", "bash", recall},
      {rm, "[ 1 != 2 ]", "bash", ""},
      // A pager, an editor or an interpreter runs commands it is given.
      {rm, "!r''m F", "less /etc/hosts", Refuses("rm")},
      {rm, "!r''m F", "git log", Refuses("rm")},
      {rm, ":!rm F", "vim notes", Refuses("rm")},
      {ls, "q", "man ls", NotPermitted("q")},
      {rm, "q", "man ls", ""},
      {ls, "cat x", "", NotPermitted("cat x")},
      {rm, "rm x", "", Refuses("rm")},
      // A shell this reader does not read takes nothing.
      {rm, "ls", "zsh", otherwise("zsh")},
      {ls, "ls", "ssh other", otherwise("ssh")},
      {nothing, "anything at all", "zsh", ""},
      {rm, std::string(kMaxLine + 1, 'x'), "bash",
       fmt::format("this is longer than {} characters, the most this tool reads in one go, so it was not run; do "
                   "the work in smaller steps",
                   kMaxLine)},
  };
  for (const InputRow& r : rows) {
    EXPECT_EQ(r.policy.CheckInput(r.input, r.running), r.refusal) << r.input << " into " << r.running;
  }
}

// Unknown counts as a shell: an empty line and `"$SHELL"` both give true, so that callers take the
// stricter path. Only the first word is looked at, which is why `sudo bash` gives false.
TEST(IsShell, TakesTheBaseNameOfTheFirstWord) {
  struct ShellRow {
    std::string line;
    bool shell;
  };
  for (const ShellRow& r : std::vector<ShellRow>{{"/bin/bash -l", true},
                                                 {"'bash'", true},
                                                 {"\\bash", true},
                                                 {"\"$SHELL\" -l", true},
                                                 {"", true},
                                                 {"   ", true},
                                                 {"python3", false},
                                                 {"zsh", true},
                                                 {"bash/", true},
                                                 {"bashful", false},
                                                 {"sudo bash", false}}) {
    EXPECT_EQ(IsShell(r.line), r.shell) << r.line;
  }
}

TEST(Validate, SaysWhatIsMissing) {
  struct ValidateRow {
    Policy policy;
    std::string error;  // empty: valid
  };
  // Validate fills in nothing itself: an empty sudo is an error until WithDefaults turns it into
  // "deny". An allow list needs at least one real entry, and a list of notes does not count, while
  // an empty deny list is valid.
  std::vector<ValidateRow> rows = {
      {Policy{"allowlist", "", "", "deny"}, "list the commands this tool may run, one per line"},
      {Policy{"allowlist", "# ls\n\n", "", "deny"}, "list the commands this tool may run, one per line"},
      {Policy{"allowlist", "ls", "", "deny"}, ""},
      {Policy{"denylist", "", "", ""}, "sudo must be deny or allow"},
      {Policy{"denylist", "", "", "maybe"}, "sudo must be deny or allow"},
      {Policy{"denylist", "", "", "allow"}, ""},
      {Policy{"", "ls", "", "deny"}, "the command policy must be allowlist or denylist"},
      {Policy{"blocklist", "ls", "", "deny"}, "the command policy must be allowlist or denylist"},
      {Policy{}.WithDefaults(), "list the commands this tool may run, one per line"},
      {Policy{"denylist", "", "", ""}.WithDefaults(), ""},
  };
  for (const ValidateRow& r : rows) {
    base::Result<> got = r.policy.Validate();
    // The error is read only when the result failed; a valid policy compares as the empty string.
    EXPECT_EQ(got ? "" : got.error().Message(), r.error) << r.policy.Mode << "/" << r.policy.Sudo;
  }
}

TEST(Policy, DefaultsFillOnlyEmptyFields) {
  // Mode and Sudo are empty and get filled; the list that was set must come through unchanged.
  Policy p = Policy{"", "ls", "rm", ""}.WithDefaults();
  EXPECT_EQ(p.Mode, "allowlist");
  EXPECT_EQ(p.Sudo, "deny");
  EXPECT_EQ(p.Allowed, "ls");
  Policy q = Policy{"denylist", "", "", "allow"}.WithDefaults();
  EXPECT_EQ(q.Mode, "denylist");
  EXPECT_EQ(q.Sudo, "allow");
  // A blank deny list refuses the dangerous commands; one with only notes
  // refuses nothing, as written.
  EXPECT_EQ(q.Denied, DefaultDenied());
  EXPECT_EQ(q.Check("rm -rf /srv"), Refuses("rm"));
  // Spaces and newlines alone count as blank. The extra parentheses are needed because the
  // preprocessor would split the macro's arguments at the commas inside the braces.
  EXPECT_EQ((Policy{"denylist", "", " \n ", "allow"}.WithDefaults().Denied), DefaultDenied());
  Policy notes = Policy{"denylist", "", "# nothing is refused here", "allow"}.WithDefaults();
  EXPECT_EQ(notes.Denied, "# nothing is refused here");
  EXPECT_EQ(notes.Check("rm -rf /srv"), "");
  // The default deny list is filled in for denylist mode only; an allow list keeps its empty one.
  EXPECT_EQ((Policy{"allowlist", "ls", "", "deny"}.WithDefaults().Denied), "");
}

TEST(Policy, EntriesSkipNotesAndBlankLines) {
  // Mixes the odd forms a stored list can have: an indented note, a tab in front, doubled spaces
  // and a carriage return before the newline. A # inside a word, as in `a#b`, does not start a
  // note.
  Policy p{"allowlist", "git log\n  # note\n\n\tdocker  ps -a \r\necho a#b\n", "", ""};
  std::vector<std::vector<std::string>> want = {{"git", "log"}, {"docker", "ps", "-a"}, {"echo", "a#b"}};
  EXPECT_EQ(p.AllowedEntries(), want);
  EXPECT_TRUE(p.DeniedEntries().empty());
}

TEST(Policy, JsonLeavesOutEmptyFields) {
  base::Json j = Policy{"allowlist", "ls", "", ""};
  // The text is compared exactly, so it also fixes the order of the keys: mode comes before
  // allowed, which is not alphabetical.
  EXPECT_EQ(j.dump(), R"({"mode":"allowlist","allowed":"ls"})");
  Policy back = base::Json::parse(R"({"mode":"denylist","denied":"rm","sudo":"allow"})").get<Policy>();
  EXPECT_EQ(back.Mode, "denylist");
  EXPECT_EQ(back.Denied, "rm");
  EXPECT_EQ(back.Sudo, "allow");
  EXPECT_EQ(back.Allowed, "");
  // Missing keys are not an error. The empty mode that results is refused by Check and Validate
  // until WithDefaults makes it an allow list.
  EXPECT_EQ(base::Json::object().get<Policy>().Mode, "");
}

}  // namespace
}  // namespace kuv::cmdpolicy
