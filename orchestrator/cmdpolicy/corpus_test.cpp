// Holds the reader to shfmt's reading of Bash: for every line of the
// corpus, the line is readable here exactly when shfmt reads it, and the
// simple commands found carry the same words, in the same order, as the
// calls of shfmt's syntax tree.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "cmdpolicy/syntax.h"
#include "testing/peer.h"

namespace kuv::cmdpolicy {
namespace {

// A word of shfmt's tree whose value this test does not work out (an
// $'..' with escapes, an index in a declaration): it matches any word.
constexpr std::string_view kAnyWord = "\x02any";

// A line outside a block is one entry without its line break. The lines between "<<<" and ">>>"
// form one entry, joined by line breaks and ended by one, so a block holding "a" and "b" yields
// "a\nb\n". Outside a block a blank line counts as an entry of its own, while inside one a line
// starting with "## " is text and not a comment.
std::vector<std::string> ReadCorpus() {
  std::ifstream in(KUV_CMDPOLICY_TESTDATA "/corpus.txt");
  std::vector<std::string> out;
  std::string line;
  std::optional<std::vector<std::string>> block;
  while (std::getline(in, line)) {
    if (block && line == ">>>") {
      out.push_back(fmt::format("{}\n", fmt::join(*block, "\n")));
      block.reset();
    } else if (block) {
      block->push_back(line);
    } else if (line == "<<<") {
      block.emplace();
    } else if (!line.starts_with("## ")) {
      out.push_back(line);
    }
  }
  return out;
}

bool HaveShfmt() { return std::system("shfmt --version >/dev/null 2>&1") == 0; }

// shfmt's tree of a line, or nothing when shfmt refuses it.
std::optional<base::Json> Shfmt(const std::string& line) {
  // The text reaches shfmt through a file, so it needs no quoting for the shell that popen starts:
  // just the path made by mkstemp stands in the command.
  char path[] = "/tmp/cmdpolicy-corpus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::FILE* f = fdopen(fd, "w");
  std::fputs(line.c_str(), f);
  // Closing the stream writes out what it still buffers; shfmt started before that could read a
  // cut line.
  std::fclose(f);
  std::string cmd = fmt::format("shfmt -ln bash --to-json < {} 2>/dev/null", path);
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = p != nullptr ? pclose(p) : -1;
  unlink(path);
  if (status != 0) return std::nullopt;
  return base::Json::parse(out);
}

// Quote removal of a literal of shfmt, outside double quotes or inside.
std::string Unquote(std::string_view raw, bool in_dquote) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    char n = raw[i + 1];
    if (n == '\n') {
      ++i;
    } else if (!in_dquote || n == '$' || n == '`' || n == '"' || n == '\\') {
      out += n;
      ++i;
    } else {
      // Inside double quotes a backslash before another character is kept, and that character
      // follows on the next turn since i is not moved: \a stays \a, while \$ gives $.
      out += '\\';
    }
  }
  return out;
}

// An escaped character turns into kQuotedMark, so that HasBraceExpansion sees just the characters
// that still act as syntax: \{a,b} leaves the mark and "a,b}", which opens no brace.
std::string Shape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      out += kQuotedMark;
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The value of a word of shfmt's tree, kUnknownWord or kAnyWord.
std::string WordValue(const base::Json& word) {
  std::string value;
  std::string shape;
  bool any = false;
  for (const base::Json& part : word.at("Parts")) {
    std::string type = part.at("Type");
    if (type == "Lit") {
      std::string raw = part.at("Value");
      value += Unquote(raw, false);
      shape += Shape(raw);
      continue;
    }
    // A quoted part adds one mark, whatever its length, so braces and commas in it cannot pass for
    // a brace expansion.
    shape += kQuotedMark;
    if (type == "SglQuoted") {
      std::string raw = part.value("Value", "");
      if (part.value("Dollar", false) && raw.find('\\') != std::string::npos) any = true;
      value += raw;
    } else if (type == "DblQuoted") {
      for (const base::Json& inner : part.value("Parts", base::Json::array())) {
        // One expansion inside the quotes makes the whole word kUnknownWord, as the reader gives
        // no value to a word it knows only in part.
        if (inner.at("Type") != "Lit") return std::string(kUnknownWord);
        value += Unquote(inner.at("Value").get<std::string>(), true);
      }
    } else {
      return std::string(kUnknownWord);
    }
  }
  // Tested before `any`: a word that expands to several has no single text, and the reader reports
  // it as kUnknownWord, which must match exactly.
  if (HasBraceExpansion(shape)) return std::string(kUnknownWord);
  return any ? std::string(kAnyWord) : value;
}

// Rebuilds the words of a declaration, which shfmt splits into names and values, as the reader
// keeps them: `export A=b C+=d E` becomes "export", "A=b", "C+=d", "E".
std::vector<std::string> DeclWords(const base::Json& decl) {
  std::vector<std::string> out{decl.at("Variant").at("Value").get<std::string>()};
  for (const base::Json& a : decl.value("Args", base::Json::array())) {
    if (a.value("Naked", false)) {
      out.push_back(a.contains("Value") ? WordValue(a.at("Value")) : a.at("Name").at("Value").get<std::string>());
    } else if (a.contains("Array")) {
      // The reader joins `declare a=(..)` into one word without a value, hence kUnknownWord here
      // too.
      out.emplace_back(kUnknownWord);
    } else if (a.contains("Index")) {
      out.emplace_back(kAnyWord);
    } else {
      std::string value = a.contains("Value") ? WordValue(a.at("Value")) : "";
      if (value == kUnknownWord || value == kAnyWord) {
        out.push_back(value);
      } else {
        out.push_back(a.at("Name").at("Value").get<std::string>() + (a.value("Append", false) ? "+=" : "=") + value);
      }
    }
  }
  return out;
}

// The word lists of the calls of shfmt's tree, depth first in source order.
void Calls(const base::Json& node, std::vector<std::vector<std::string>>& out) {
  if (node.is_object()) {
    std::string type = node.value("Type", "");
    // A CallExpr without arguments holds assignments alone. It is left out here, as the test
    // leaves out commands whose Words are empty; its children are still walked below.
    if (type == "CallExpr" && node.contains("Args") && !node.at("Args").empty()) {
      std::vector<std::string> words;
      for (const base::Json& w : node.at("Args")) words.push_back(WordValue(w));
      out.push_back(std::move(words));
    } else if (type == "DeclClause") {
      out.push_back(DeclWords(node));
    } else if (type == "LetClause") {
      out.emplace_back(1, "let");
      for (size_t i = 0; i < node.value("Exprs", base::Json::array()).size(); ++i) out.back().emplace_back(kAnyWord);
    }
  }
  if (node.is_structured()) {
    // Comes after the call itself has been recorded, so `a $(b)` gives a before b, the order in
    // which VisitCalls reports them.
    for (const auto& child : node) Calls(child, out);
  }
}

std::string Show(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::string> lines;
  for (const auto& words : calls) {
    std::vector<std::string> shown;
    for (const std::string& w : words) {
      shown.push_back(w == kUnknownWord ? "<unknown>" : (w == kAnyWord ? "<any>" : fmt::format("{:?}", w)));
    }
    lines.push_back(fmt::format("[{}]", fmt::join(shown, " ")));
  }
  return fmt::format("{}", fmt::join(lines, " "));
}

// kAnyWord counts on shfmt's side alone, and it stands for exactly one word: the numbers of calls
// and of words must still agree.
bool SameCalls(const std::vector<std::vector<std::string>>& ours, const std::vector<std::vector<std::string>>& theirs) {
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].size() != theirs[i].size()) return false;
    for (size_t j = 0; j < ours[i].size(); ++j) {
      if (theirs[i][j] != kAnyWord && ours[i][j] != theirs[i][j]) return false;
    }
  }
  return true;
}

TEST(Corpus, ReadsAsShfmtDoes) {
  if (!HaveShfmt())
    KUV_PEER_MISSING() << "shfmt is not installed (scripts/install-deps test installs it), so the corpus "
                          "cannot be compared with its syntax trees";
  std::vector<std::string> corpus = ReadCorpus();
  ASSERT_FALSE(corpus.empty());
  for (const std::string& line : corpus) {
    std::optional<base::Json> tree = Shfmt(line);
    base::Result<Script> script = Parse(line);
    if (!tree) {
      EXPECT_FALSE(script) << "shfmt refuses, this reader reads: " << line;
      continue;
    }
    if (!script) {
      ADD_FAILURE() << "shfmt reads, this reader refuses (" << script.error().Message() << "): " << line;
      continue;
    }
    std::vector<std::vector<std::string>> theirs;
    Calls(*tree, theirs);
    std::vector<std::vector<std::string>> ours;
    VisitCalls(*script, [&](const Command& c) {
      if (!c.Words.empty()) ours.push_back(Words(c));
      // False keeps the walk going; true would end it at the first command.
      return false;
    });
    EXPECT_TRUE(SameCalls(ours, theirs)) << line << "\n ours:   " << Show(ours) << "\n shfmt:  " << Show(theirs);
  }
}

}  // namespace
}  // namespace kuv::cmdpolicy
