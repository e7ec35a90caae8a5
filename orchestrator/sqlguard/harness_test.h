// The differential and fuzz harness the three readers share: inputs made
// from the statements the readers' own tests hold (mutated byte by byte and
// token by token, spliced, nested deeper than any reader allows) and from a
// small grammar of queries, under a fixed seed so that a failure reproduces.
// Each dialect's harness states its own properties over these inputs.
//
// By default a run is short enough for every build. A developer runs it
// longer with
//   KUV_SQLGUARD_FUZZ_SECONDS=600    keep going for ten minutes
//   KUV_SQLGUARD_FUZZ_ROUNDS=N       or for N inputs
//   KUV_SQLGUARD_FUZZ_SEED=S         from another seed (printed on failure)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqlguard/guard.h"

namespace kuv::sqlguard::harness {

// How long a run goes: `rounds` inputs, or for `seconds` when that is set.
struct Budget {
  uint64_t seed = 1;
  size_t rounds = 0;
  std::chrono::seconds seconds{0};
};

inline Budget BudgetFromEnvironment(size_t default_rounds) {
  Budget b{.seed = 1, .rounds = default_rounds};
  if (const char* s = std::getenv("KUV_SQLGUARD_FUZZ_SEED")) b.seed = std::strtoull(s, nullptr, 10);
  if (const char* s = std::getenv("KUV_SQLGUARD_FUZZ_ROUNDS")) b.rounds = std::strtoull(s, nullptr, 10);
  if (const char* s = std::getenv("KUV_SQLGUARD_FUZZ_SECONDS")) b.seconds = std::chrono::seconds(std::atoll(s));
  return b;
}

// The string literals of the test sources in `dir` (adjacent literals
// joined, escapes decoded): every statement the tests hold, and their
// expected texts, which are statements too.
inline std::vector<std::string> Corpus(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_test.cpp") && !name.ends_with("_test.h")) continue;
    if (name.starts_with("harness")) continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    std::string current;
    bool open = false;  // a literal was read and no other token has followed
    for (size_t i = 0; i < src.size(); ++i) {
      char c = src[i];
      if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
        i = src.find('\n', i);
        if (i == std::string::npos) break;
        continue;
      }
      if (c == '\'') {  // a character literal
        i += src[i + 1] == '\\' ? 3 : 2;
        continue;
      }
      if (c == 'R' && i + 2 < src.size() && src[i + 1] == '"') {
        size_t paren = src.find('(', i);
        std::string close = ")" + src.substr(i + 2, paren - i - 2) + "\"";
        size_t end = src.find(close, paren);
        if (end == std::string::npos) break;
        current += src.substr(paren + 1, end - paren - 1);
        open = true;
        i = end + close.size() - 1;
        continue;
      }
      if (c == '"') {
        for (++i; i < src.size() && src[i] != '"'; ++i) {
          if (src[i] != '\\') {
            current += src[i];
            continue;
          }
          char e = src[++i];
          switch (e) {
            case 'n': current += '\n'; break;
            case 't': current += '\t'; break;
            case 'r': current += '\r'; break;
            case '0': current += '\0'; break;
            case 'x': {
              current += static_cast<char>(std::stoi(src.substr(i + 1, 2), nullptr, 16));
              i += 2;
              break;
            }
            default: current += e;
          }
        }
        open = true;
        continue;
      }
      if (c == ' ' || c == '\n' || c == '\t') continue;
      if (open && current.size() > 3) out.push_back(current);
      current.clear();
      open = false;
    }
  }
  return out;
}

// What a dialect writes differently: how it quotes a name and a string, and
// the words and marks the mutations insert.
struct Dialect {
  std::function<std::string(std::string_view)> name;
  std::function<std::string(std::string_view)> string;
  std::vector<std::string> fragments;
};

// What every guard holds of its own rewrite: the rewritten statement is
// allowed when checked again (it may be rewritten again). Empty when it
// holds, else what went wrong.
inline std::string AllowedWhenCheckedAgain(const Guard& guard, const std::string& rewritten) {
  base::Result<Verdict> again = guard.Check(rewritten);
  if (!again) return "the rewritten statement is an error when checked again: " + again.error().Message();
  if (!again->Refusal.empty()) {
    return "the rewritten statement is refused when checked again: " + again->Refusal + ": " + rewritten;
  }
  return "";
}

// Writes a text between two `quote` characters, a quote inside doubled: how
// most dialects write a string ('...') or a quoted name ("...").
inline std::string DoubledQuotes(char quote, std::string_view text) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

// The fragments every dialect shares; each dialect adds its own.
inline std::vector<std::string> CommonFragments() {
  return {"SELECT",  "FROM",   "WHERE",  "AND",      "OR",       "NOT", "NULL",   "IS",       "IN",     "LIKE",
          "BETWEEN", "CASE",   "WHEN",   "THEN",     "ELSE",     "END", "AS",     "ON",       "JOIN",   "LEFT",
          "UNION",   "ALL",    "EXISTS", "DISTINCT", "GROUP",    "BY",  "ORDER",  "LIMIT",    "OFFSET", "HAVING",
          "WITH",    "INSERT", "INTO",   "VALUES",   "UPDATE",   "SET", "DELETE", "CAST",     "OVER",   "(",
          ")",       ",",      ".",      ";",        "'",        "\"",  "*",      "=",        "<",      ">",
          "<>",      "!=",     "+",      "-",        "/",        "%",   "||",     "|",        "&",      "--",
          "-- x\n",  "/*",     "*/",     "/* c */",  "\\",       "?",   "1",      "0x1f",     "1.5e3",  ".5",
          "'a''b'",  "ssn",    "users",  "u.ssn",    "COUNT(*)", "\n",  "\t",     "\xc3\xa9", "\xff",   "@",
          "$1",      ":x",     "#",      "`",        "[",        "]",   "{",      "}",        "^",      "~"};
}

// The inputs of a run: in turn a statement from the grammar, and a corpus
// statement mutated one to four times.
class Inputs {
 public:
  Inputs(Dialect dialect, std::vector<std::string> corpus, uint64_t seed)
      : dialect_(std::move(dialect)), corpus_(std::move(corpus)), rng_(seed) {
    if (corpus_.empty()) corpus_.emplace_back("SELECT 1");
  }

  std::string Next() {
    ++count_;
    if (count_ % 3 == 0) return Statement();
    std::string s = Pick(corpus_);
    size_t times = 1 + Below(4);
    for (size_t i = 0; i < times; ++i) Mutate(s);
    return s;
  }

  // A query from the grammar.
  std::string Statement() {
    std::string out = "SELECT " + Fields() + " FROM " + Table() + " " + Alias("t1");
    if (Chance(2)) out += " JOIN " + Table() + " " + Alias("t2") + " ON " + Expr(2);
    if (Chance(2)) out += " WHERE " + Expr(3);
    if (Chance(4)) out += " GROUP BY " + Column() + (Chance(2) ? " HAVING " + Expr(2) : "");
    if (Chance(3)) out += " ORDER BY " + Expr(1) + (Chance(2) ? " DESC" : "");
    if (Chance(3)) out += " LIMIT " + std::to_string(Below(100));
    if (Chance(6))
      out += " UNION " + (Chance(2) ? std::string("ALL ") : "") + "SELECT " + Fields() + " FROM " + Table();
    if (Chance(8)) out = "WITH c AS (" + out + ") SELECT " + Fields() + " FROM c";
    return out;
  }

 private:
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(size_t n) { return Below(n) == 0; }
  const std::string& Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }

  std::string Table() {
    static const std::vector<std::string> kTables = {"users", "orders", "staff", "secret", "contacts", "nowhere"};
    const std::string& t = Pick(kTables);
    return Chance(4) ? dialect_.name(t) : t;
  }
  std::string Alias(std::string_view a) { return Chance(3) ? std::string(a) : "AS " + std::string(a); }
  std::string Column() {
    static const std::vector<std::string> kColumns = {"id", "name", "email", "ssn", "total", "user_id", "note", "v"};
    std::string c = Pick(kColumns);
    if (Chance(3)) c = dialect_.name(c);
    if (Chance(2)) c = (Chance(2) ? "t1." : "t2.") + c;
    return c;
  }
  std::string Fields() {
    if (Chance(8)) return "*";
    std::string out = Expr(2);
    while (Chance(2)) out += ", " + Expr(2) + (Chance(3) ? " AS " + dialect_.name("x") : "");
    return out;
  }
  std::string Expr(int depth) {
    if (depth <= 0 || Chance(3)) {
      switch (Below(6)) {
        case 0: return std::to_string(Below(1000));
        case 1: return dialect_.string(Chance(2) ? "a'b\\c" : "x");
        case 2: return "NULL";
        default: return Column();
      }
    }
    static const std::vector<std::string> kBinary = {" = ",  " <> ", " < ",  " >= ", " + ", " - ",
                                                     " * ",  " / ",  " % ",  " | ",  " & ", " AND ",
                                                     " OR ", " || ", " << ", " >> ", " ^ ", " LIKE "};
    switch (Below(10)) {
      case 0: return "(" + Expr(depth - 1) + ")";
      case 1: return "NOT " + Expr(depth - 1);
      case 2: return "-" + Expr(depth - 1);
      case 3: return Expr(depth - 1) + " IS " + (Chance(2) ? "NOT " : "") + "NULL";
      case 4: return Expr(depth - 1) + " IN (" + Expr(depth - 1) + ", " + Expr(depth - 1) + ")";
      case 5: return Expr(depth - 1) + " BETWEEN " + Expr(depth - 1) + " AND " + Expr(depth - 1);
      case 6: return "CASE WHEN " + Expr(depth - 1) + " THEN " + Expr(depth - 1) + " ELSE " + Expr(depth - 1) + " END";
      case 7: {
        static const std::vector<std::string> kFuncs = {"COUNT", "UPPER", "COALESCE", "MAX", "LENGTH", "ABS"};
        return Pick(kFuncs) + "(" + Expr(depth - 1) + ")";
      }
      case 8: return "(SELECT " + Expr(depth - 1) + " FROM " + Table() + ")";
      default: return Expr(depth - 1) + Pick(kBinary) + Expr(depth - 1);
    }
  }

  void Mutate(std::string& s) {
    auto at = [&] { return Below(s.size() + 1); };
    auto span = [&](size_t from) { return Below(std::min<size_t>(s.size() - from, 24) + 1); };
    switch (Below(10)) {
      case 0: {  // delete a stretch
        size_t i = at();
        s.erase(i, span(i));
        break;
      }
      case 1: {  // repeat a stretch
        size_t i = at();
        s.insert(i, s.substr(i, span(i)));
        break;
      }
      case 2:
      case 3: s.insert(at(), " " + Pick(dialect_.fragments) + " "); break;
      case 4: s.insert(at(), Pick(dialect_.fragments)); break;
      case 5: {  // replace a stretch with a fragment
        size_t i = at();
        s.replace(i, span(i), Pick(dialect_.fragments));
        break;
      }
      case 6: {  // splice another statement in
        const std::string& other = Pick(corpus_);
        s = s.substr(0, at()) + other.substr(Below(other.size() + 1));
        break;
      }
      case 7: {  // nest a stretch, sometimes deeper than any reader allows
        size_t i = at();
        size_t n = span(i);
        size_t depth = Chance(4) ? 150 + Below(400) : 1 + Below(4);
        static const std::vector<std::string> kOpeners = {"(", "NOT ", "-", "(SELECT ", "~", "+"};
        const std::string& open = Pick(kOpeners);
        std::string inner = s.substr(i, n);
        std::string nested;
        for (size_t d = 0; d < depth; ++d) nested += open;
        nested += inner;
        if (open.starts_with("(")) {
          for (size_t d = 0; d < depth; ++d) nested += ")";
        }
        s.replace(i, n, nested);
        break;
      }
      case 8: {  // a byte changed
        if (s.empty()) break;
        s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      }
      default: {  // cut short
        s.resize(at());
        break;
      }
    }
  }

  Dialect dialect_;
  std::vector<std::string> corpus_;
  std::mt19937_64 rng_;
  size_t count_ = 0;
};

// The input printed so that it can be pasted into a test.
inline std::string Printable(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x\"\"", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Runs `property` over the inputs of the budget; it returns an empty string
// when the input holds, else what went wrong. A few failures are reported,
// each with the input; an input that does not finish within a minute (a
// hang) is printed before the run is stopped.
inline void Run(const Dialect& dialect, std::vector<std::string> corpus, size_t default_rounds,
                const std::function<std::string(std::string_view)>& property) {
  Budget budget = BudgetFromEnvironment(default_rounds);
  Inputs inputs(dialect, std::move(corpus), budget.seed);
  const auto start = std::chrono::steady_clock::now();
  // The watchdog wakes once a minute, or when the run ends; a minute in
  // which no round finished is a hang.
  std::mutex mu;
  std::condition_variable ended;
  std::string current;
  size_t round = 0;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    for (size_t seen = round; !done; seen = round) {
      if (ended.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) break;
      if (round != seen) continue;
      std::fprintf(stderr, "an input did not finish within a minute (seed %llu): %s\n",
                   static_cast<unsigned long long>(budget.seed), Printable(current).c_str());
      std::abort();
    }
  });
  size_t failures = 0;
  for (size_t r = 0;; ++r) {
    if (budget.seconds.count() > 0 ? std::chrono::steady_clock::now() - start > budget.seconds : r >= budget.rounds) {
      break;
    }
    std::string input = inputs.Next();
    {
      std::lock_guard lock(mu);
      current = input;
      round = r;
    }
    std::string problem = property(input);
    if (problem.empty()) continue;
    ADD_FAILURE() << problem << "\n  input (seed " << budget.seed << ", round " << r << "): " << Printable(input);
    if (++failures == 10) break;
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
}

}  // namespace kuv::sqlguard::harness
