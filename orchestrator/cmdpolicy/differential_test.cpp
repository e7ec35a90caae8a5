// Holds the reader to Bash itself: for random lines and for the lines of
// the attack table the policy lets run, the simple commands the reader
// finds, with their words, are the ones a throwaway Bash reports running
// under set -x. Programs run with an empty PATH, so only builtins do
// anything; the trace names the rest all the same.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmdpolicy/syntax.h"

namespace kuv::cmdpolicy {
namespace {

using DifferentialCalls = std::set<std::vector<std::string>>;

// The commands of a line as this reader finds them; words only known when
// run are left out of the comparison by being kept as kUnknownWord. Nothing
// for a line it refuses to read, which the policy refuses in turn.
std::optional<DifferentialCalls> Ours(const std::string& line) {
  DifferentialCalls out;
  base::Result<Script> script = Parse(line);
  if (!script) return std::nullopt;
  VisitCalls(*script, [&](const Command& c) {
    if (!c.Words.empty()) out.insert(Words(c));
    return false;
  });
  return out;
}

// The commands Bash traces running the line.
DifferentialCalls Theirs(const std::string& line) {
  char path[] = "/tmp/cmdpolicy-differential-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  setenv("KUV_DIFFERENTIAL_LINE", line.c_str(), 1);
  std::string cmd = fmt::format(
      "cd /tmp && env -i PATH=/nonexistent PS4=+ /bin/bash --noprofile --norc -xc \"$KUV_DIFFERENTIAL_LINE\" "
      "</dev/null >/dev/null 2>{}",
      path);
  static_cast<void>(std::system(cmd.c_str()));  // commands not found fail, and that is expected
  DifferentialCalls out;
  std::ifstream in(path);
  std::string traced;
  while (std::getline(in, traced)) {
    if (!traced.starts_with('+')) continue;
    size_t start = traced.find_first_not_of('+');
    if (start == std::string::npos || traced[start] != ' ') continue;
    base::Result<Script> script = Parse(traced.substr(start + 1));
    if (!script || script->size() != 1 || !(*script)[0].Cmd) continue;
    const Command& c = *(*script)[0].Cmd;
    if (c.Kind == CommandKind::kSimple && !c.Words.empty()) out.insert(Words(c));
  }
  unlink(path);
  return out;
}

// Whether the words of ours are those Bash ran, a word known only when run
// standing for any number of words (an empty expansion leaves none).
bool Matches(const std::vector<std::string>& a, size_t i, const std::vector<std::string>& b, size_t j) {
  if (i == a.size()) return j == b.size();
  if (a[i] == kUnknownWord) {
    for (size_t k = j; k <= b.size(); ++k) {
      if (Matches(a, i + 1, b, k)) return true;
    }
    return false;
  }
  return j < b.size() && a[i] == b[j] && Matches(a, i + 1, b, j + 1);
}

// Whether every command of ours is one Bash ran, and Bash ran no command we
// did not find.
bool Same(const DifferentialCalls& ours, const DifferentialCalls& theirs) {
  auto matches = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return Matches(a, 0, b, 0);
  };
  for (const auto& o : ours) {
    if (std::none_of(theirs.begin(), theirs.end(), [&](const auto& t) { return matches(o, t); })) return false;
  }
  for (const auto& t : theirs) {
    if (std::none_of(ours.begin(), ours.end(), [&](const auto& o) { return matches(o, t); })) return false;
  }
  return true;
}

std::string DifferentialShow(const DifferentialCalls& calls) {
  std::vector<std::string> out;
  for (const auto& words : calls) {
    std::vector<std::string> shown;
    for (const std::string& w : words) shown.push_back(w == kUnknownWord ? "<unknown>" : fmt::format("{:?}", w));
    out.push_back(fmt::format("[{}]", fmt::join(shown, " ")));
  }
  return fmt::format("{}", fmt::join(out, " "));
}

// Random lines of straight-line Bash: every command of them runs.
class Lines {
 public:
  explicit Lines(unsigned seed) : rng_(seed) {}

  std::string Line() {
    std::string out = Statement(2);
    int more = Pick(3);
    for (int i = 0; i < more; ++i) out += (Pick(2) == 0 ? "; " : " | ") + Statement(2);
    return out;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Word(int depth) {
    static const std::vector<std::string> plain = {"a", "b1", "-x", "--long=v", "p/q", "x.y", "=", "a=b"};
    switch (Pick(depth > 0 ? 9 : 7)) {
      case 0: return plain[static_cast<size_t>(Pick(static_cast<int>(plain.size())))];
      case 1: return "'s q'";
      case 2: return "\"d q\"";
      case 3: return "a\\ b";
      case 4: return "$'t\\x41b'";
      case 5: return "'r'\"m\"x";
      case 6: return "\\$HOME";
      case 7: return "\"$(" + Simple(depth - 1) + ")\"";
      default: return "\"`" + Simple(0) + "`\"";
    }
  }

  std::string Simple(int depth) {
    static const std::vector<std::string> programs = {"echo", "true", "cmdA", "cmdB", ":"};
    std::string out = programs[static_cast<size_t>(Pick(static_cast<int>(programs.size())))];
    int n = Pick(4);
    for (int i = 0; i < n; ++i) out += " " + Word(depth);
    return out;
  }

  std::string Statement(int depth) {
    switch (Pick(5)) {
      case 0: return "( " + Simple(depth) + " )";
      case 1: return "{ " + Simple(depth) + "; }";
      case 2: return Simple(depth) + " \"$(" + Simple(0) + ")\"";
      default: return Simple(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(Differential, RandomLinesRunWhatTheReaderFinds) {
  Lines lines(20261228);
  int read = 0;
  for (int i = 0; i < 300; ++i) {
    std::string line = lines.Line();
    std::optional<DifferentialCalls> ours = Ours(line);
    if (!ours) continue;
    ++read;
    DifferentialCalls theirs = Theirs(line);
    EXPECT_TRUE(Same(*ours, theirs)) << line << "\n ours: " << DifferentialShow(*ours)
                                     << "\n bash: " << DifferentialShow(theirs);
  }
  EXPECT_GT(read, 250);
}

TEST(Differential, PlainLinesOfTheAttackTableRunWhatTheReaderFinds) {
  std::ifstream in(KUV_CMDPOLICY_TESTDATA "/attacks.txt");
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with("allow+ ") && !line.starts_with("deny+ ")) continue;
    line = line.substr(line.find(' ') + 1);
    ++seen;
    std::optional<DifferentialCalls> ours = Ours(line);
    ASSERT_TRUE(ours) << line;
    DifferentialCalls theirs = Theirs(line);
    EXPECT_TRUE(Same(*ours, theirs)) << line << "\n ours: " << DifferentialShow(*ours)
                                     << "\n bash: " << DifferentialShow(theirs);
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace kuv::cmdpolicy
