/*
 * Checks the command-line reader by handing Parse shell lines and comparing the resulting Script
 * with the expected words, statement shapes and here-document bodies. The table tests for these
 * share one pattern: parse, assert success, compare, and print the line when a row fails. ASSERT
 * ends the test where a later access would be invalid, while EXPECT lets the remaining rows run.
 * The other tests cover refusals, the nesting cap, brace detection and input cut off at arbitrary
 * places.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {

// A std::string copy of the marker, so rows can hold it beside ordinary words. A word whose value
// depends on running the line reads as this.
const std::string kUnknown(kUnknownWord);

// The words of every simple command of a line, in the order of the walk.
std::vector<std::vector<std::string>> CallsOf(const Script& script) {
  std::vector<std::vector<std::string>> out;
  // Returning false keeps the walk going; the policy's visitors return true to stop at their first
  // refusal.
  VisitCalls(script, [&](const Command& c) {
    out.push_back(Words(c));
    return false;
  });
  return out;
}

// Only the first call is compared, so a substitution may add calls of its own: in `echo $(a)` the
// inner a is a later call.
TEST(Parse, WordValues) {
  struct Row {
    std::string line;
    std::vector<std::string> words;
  };
  // Adjacent quoted pieces join into one word, so 'it''s' gives its, while ""'' still makes a
  // word, the empty one. In $'..' the hex, octal and Unicode escapes become A, B and the two UTF-8
  // bytes of U+00E9. A brace group with neither comma nor range, such as {a}, stays as written.
  std::vector<Row> rows = {
      {"echo plain", {"echo", "plain"}},
      {"echo 'a b' \"c d\" e\\ f", {"echo", "a b", "c d", "e f"}},
      {"echo \"\\$x \\\" \\\\ \\q\"", {"echo", "$x \" \\ \\q"}},
      {"echo 'it''s' \"\"''", {"echo", "its", ""}},
      {"echo $'\\x41\\102\\u00e9\\t\\'\\cA'", {"echo", "AB\xc3\xa9\t'\x01"}},
      {"echo $'\\z' $'\\x' $'a\\\\b'", {"echo", "\\z", "\\x", "a\\b"}},
      {"echo $'\\0'", {"echo", kUnknown}},
      {"echo $\"text\"", {"echo", "text"}},
      {"echo $x ${x} \"$x\" \"a$x\"", {"echo", kUnknown, kUnknown, kUnknown, kUnknown}},
      {"echo $(a) `a` $((1)) $[1] <(a) @(a|b)", {"echo", kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown}},
      {"echo {a,b} {1..3} x{,y} {a,{b,c}}", {"echo", kUnknown, kUnknown, kUnknown, kUnknown}},
      {"echo {a} {} '{a,b}' \\{a,b} {a\\,b} \"{a,b}\"", {"echo", "{a}", "{}", "{a,b}", "{a,b}", "{a,b}", "{a,b}"}},
      {"echo *.txt ~/x a=b $ \"$\"", {"echo", "*.txt", "~/x", "a=b", "$", "$"}},
      {"ec\\\nho a\\\nb", {"echo", "ab"}},
      {"echo a#b #c", {"echo", "a#b"}},
      {"export A=1 B=$x", {"export", "A=1", kUnknown}},
      {"declare -a x=(1 2)", {"declare", "-a", kUnknown}},
  };
  for (const Row& r : rows) {
    base::Result<Script> script = Parse(r.line);
    ASSERT_TRUE(script) << r.line << ": " << script.error().Message();
    std::vector<std::vector<std::string>> calls = CallsOf(*script);
    ASSERT_FALSE(calls.empty()) << r.line;
    EXPECT_EQ(calls[0], r.words) << r.line;
  }
}

// What the policy reads of a statement: how many there are, whether the
// first is negated, put in the background or redirected, and its kind.
TEST(Parse, Statements) {
  struct Row {
    std::string line;
    // Top-level statements: a pipeline or an && list is one binary command and counts once.
    size_t count;
    bool negated;
    bool background;
    size_t redirects;
    CommandKind kind;
  };
  // `((x++))` and `((ls); pwd)` open alike, yet the second is a subshell holding another one. In
  // `ls && pwd || id &` the & puts the whole list in the background, not just id.
  std::vector<Row> rows = {
      {"ls", 1, false, false, 0, CommandKind::kSimple},
      {"ls; pwd", 2, false, false, 0, CommandKind::kSimple},
      {"ls\npwd\n", 2, false, false, 0, CommandKind::kSimple},
      {"ls & pwd", 2, false, true, 0, CommandKind::kSimple},
      {"! ls | wc", 1, true, false, 0, CommandKind::kBinary},
      {"ls && pwd || id &", 1, false, true, 0, CommandKind::kBinary},
      {"ls 2>&1 >out <in", 1, false, false, 3, CommandKind::kSimple},
      {"> out", 1, false, false, 1, CommandKind::kSimple},
      {"{ ls; } >out", 1, false, false, 1, CommandKind::kGroup},
      {"(ls)", 1, false, false, 0, CommandKind::kSubshell},
      {"((x++))", 1, false, false, 0, CommandKind::kArith},
      {"((ls); pwd)", 1, false, false, 0, CommandKind::kSubshell},
      {"[[ -f x ]]", 1, false, false, 0, CommandKind::kTest},
      {"if a; then b; fi", 1, false, false, 0, CommandKind::kIf},
      {"until a; do b; done", 1, false, false, 0, CommandKind::kUntil},
      {"for ((;;)); do b; done", 1, false, false, 0, CommandKind::kArithFor},
      {"select x in a; do b; done", 1, false, false, 0, CommandKind::kSelect},
      {"case x in a) ;; esac", 1, false, false, 0, CommandKind::kCase},
      {"f() { a; }", 1, false, false, 0, CommandKind::kFunction},
      {"time ls", 1, false, false, 0, CommandKind::kTime},
      {"coproc ls", 1, false, false, 0, CommandKind::kCoproc},
      {"# note\n\n", 0, false, false, 0, CommandKind::kSimple},
  };
  for (const Row& r : rows) {
    base::Result<Script> script = Parse(r.line);
    ASSERT_TRUE(script) << r.line << ": " << script.error().Message();
    ASSERT_EQ(script->size(), r.count) << r.line;
    // Without a statement there is no front() to look at.
    if (r.count == 0) continue;
    const Stmt& st = script->front();
    EXPECT_EQ(st.Negated, r.negated) << r.line;
    EXPECT_EQ(st.Background, r.background) << r.line;
    EXPECT_EQ(st.Redirects.size(), r.redirects) << r.line;
    // Cmd is dereferenced next. Even `> out`, which has no words, is expected to carry a simple
    // command.
    ASSERT_TRUE(st.Cmd) << r.line;
    EXPECT_EQ(st.Cmd->Kind, r.kind) << r.line;
  }
}

TEST(Parse, HereDocuments) {
  struct Row {
    std::string line;
    std::vector<std::string> bodies;  // kUnknown where the body expands
    std::vector<std::vector<std::string>> calls;
  };
  // Quoting any part of the delimiter, as in 'EOF' or E\OF, makes the body literal, so `id` there
  // adds no call. With a bare delimiter the body expands, and \$ keeps the dollar sign. Two
  // documents on one line are read in the order of their operators. The last row expects no body
  // because the document belongs to the inner cat.
  std::vector<Row> rows = {
      {"cat <<EOF\nhello\nEOF\n", {"hello\n"}, {{"cat"}}},
      {"cat <<EOF\nhi $USER\nEOF", {kUnknown}, {{"cat"}}},
      {"cat <<EOF\n\\$(rm x)\nEOF\n", {"$(rm x)\n"}, {{"cat"}}},
      {"cat <<'EOF'\n$(rm x)\nEOF\n", {"$(rm x)\n"}, {{"cat"}}},
      {"cat <<E\\OF\n`id`\nEOF\n", {"`id`\n"}, {{"cat"}}},
      {"cat <<-EOF\n\tone\n\tEOF\n", {"one\n"}, {{"cat"}}},
      {"cat <<A <<B; ls\n1\nA\n2\nB\n", {"1\n", "2\n"}, {{"cat"}, {"ls"}}},
      {"cat <<EOF | grep x\n`id -u`\nEOF\n", {kUnknown}, {{"cat"}, {"id", "-u"}, {"grep", "x"}}},
      {"echo $(cat <<EOF\n$(id)\nEOF\n)", {}, {{"echo", kUnknown}, {"cat"}, {"id"}}},
  };
  for (const Row& r : rows) {
    base::Result<Script> script = Parse(r.line);
    ASSERT_TRUE(script) << r.line << ": " << script.error().Message();
    std::vector<std::string> bodies;
    for (const Stmt& st : *script) {
      const Stmt* s = &st;
      // In a pipeline the redirects sit on the left-hand statement, Lists[0], not on the statement
      // that holds the pipe.
      if (s->Cmd && s->Cmd->Kind == CommandKind::kBinary) s = &s->Cmd->Lists[0][0];
      for (const Redirect& rd : s->Redirects) {
        if (rd.Heredoc) bodies.push_back(rd.Heredoc->Text());
      }
    }
    EXPECT_EQ(bodies, r.bodies) << r.line;
    EXPECT_EQ(CallsOf(*script), r.calls) << r.line;
  }
}

TEST(Parse, RefusesWhatItCannotRead) {
  // The explicit length 8 keeps the NUL byte in the string, where the plain constructor would stop
  // at it. A here-document needs its closing delimiter, though not a newline after it.
  for (const std::string& line : {
           std::string("echo a\0b", 8),    std::string("echo 'a"),
           std::string("echo \"a"),        std::string("echo $'a"),
           std::string("echo `a"),         std::string("echo $(a"),
           std::string("echo ${a"),        std::string("echo ${}"),
           std::string("cat <<EOF\nbody"), std::string("cat <<EOF"),
           std::string("a=(1) ls"),        std::string("f() ls"),
           std::string("if a; then fi"),   std::string("{ }"),
           std::string("[[ a b ]]"),       std::string("[[ -f ]]"),
           std::string("ls | | wc"),       std::string("ls >"),
           std::string("case x in a) ls"), std::string("for 1 in a; do ls; done"),
           std::string("echo `echo 'x`"),
       }) {
    EXPECT_FALSE(Parse(line)) << line;
  }
}

// Every construct that nests is bounded, so a hostile line is refused
// rather than exhausting the stack.
TEST(Parse, NestingIsCapped) {
  struct Row {
    std::string open;
    std::string inner;
    std::string close;
    std::string around = "";  // "[[": the whole nest stands inside [[ ]]
  };
  std::vector<Row> rows = {
      {"( ", "true", " )"},
      {"{ ", "true", "; }"},
      {"echo $(", "true", ")"},
      {"echo \"$(", "true", ")\""},
      {"echo ${x:-", "y", "}"},
      {"echo $((", "1", "))"},
      {"if true; then ", "true", "; fi"},
      {"while ", "true", "; do :; done"},
      {"( ", "a", " )", "[["},
      {"echo <(", "true", ")"},
      {"f() { ", "true", "; }"},
  };
  for (const Row& r : rows) {
    // Depth 2 of the first row gives `( ( true ) )`.
    auto nest = [&](int depth) {
      std::string line;
      for (int i = 0; i < depth; ++i) line += r.open;
      line += r.inner;
      for (int i = 0; i < depth; ++i) line += r.close;
      return r.around.empty() ? line : fmt::format("[[ {} ]]", line);
    };
    // Reading depth 8 shows that the row is valid syntax, so the refusal at 5000 comes from its
    // depth.
    EXPECT_TRUE(Parse(nest(8))) << nest(8);
    EXPECT_FALSE(Parse(nest(5000))) << r.open;
  }
  std::string backquotes = "true";
  // Backquotes nest by escaping, so each round puts a backslash before every backquote and
  // backslash inside. The innermost pair carries 0, 1, 3, 7 and finally 2047 backslashes, so the
  // line grows exponentially and the depth must stay small.
  for (int i = 0; i < 12; ++i) {
    std::string escaped;
    for (char c : backquotes) {
      if (c == '`' || c == '\\') escaped += '\\';
      escaped += c;
    }
    backquotes = fmt::format("echo `{}`", escaped);
  }
  EXPECT_TRUE(Parse(backquotes));
  // The second argument is the nesting already used. Starting at the cap leaves no room for this
  // line's substitutions, although the same text was just read.
  EXPECT_FALSE(Parse(backquotes, kMaxNesting));
}

// Every prefix of every corpus line is read or refused, never misread into
// a crash: cutting a line anywhere leaves quotes, substitutions and here-
// documents open in every way the reader meets them.
TEST(Parse, EveryPrefixOfTheCorpusIsReadOrRefused) {
  std::ifstream in(KUV_CMDPOLICY_TESTDATA "/corpus.txt");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // A file that cannot be opened gives empty text, and the test would then pass without parsing
  // anything.
  ASSERT_FALSE(text.empty());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Both the empty prefix and the whole line are tried. The result is dropped, since returning
    // at all is what is tested.
    for (size_t n = 0; n <= line.size(); ++n) static_cast<void>(Parse(line.substr(0, n)));
    start = end + 1;
  }
  // These windows of up to 400 bytes cross line ends and start inside constructs, which the
  // prefixes never do.
  for (size_t n = 0; n <= text.size(); n += 7) static_cast<void>(Parse(text.substr(n, 400)));
}

TEST(BraceExpansion, NeedsACommaOrARange) {
  struct Row {
    std::string shape;
    bool expands;
  };
  // In fmt a doubled brace prints a single one, so the shape is {a, the mark, b}. The mark stands
  // where a quoted comma was and must not separate.
  std::string quoted_comma = fmt::format("{{a{}b}}", kQuotedMark);
  for (const Row& r : std::vector<Row>{{"{a,b}", true},
                                       {"x{,.bak}", true},
                                       {"{1..3}", true},
                                       {"{a,{b}}", true},
                                       {"{{a},b}", true},
                                       {"{a}", false},
                                       {"{}", false},
                                       {"a,b", false},
                                       {"{a,b", false},
                                       {quoted_comma, false}}) {
    EXPECT_EQ(HasBraceExpansion(r.shape), r.expands) << r.shape;
  }
}

}  // namespace
}  // namespace kuv::cmdpolicy
