// The check that guards a rewritten statement: the text as sent, read and
// written back without any change, must keep every literal value and name no
// function that the text does not name. Otherwise the rewritten statement
// could do something other than what was sent.
#include "sqlguard/mysql/fidelity.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
namespace {

std::string Canonical(const Literal& l) {
  switch (l.lit) {
    case Lit::kString: return (l.introducer.empty() ? "" : l.introducer + " ") + base::Quote(l.text);
    case Lit::kInteger:
    case Lit::kDecimal:
    case Lit::kFloat: return l.text;
    case Lit::kHex: return "X'" + base::AsciiUpper(l.text) + "'";
    case Lit::kBit: return "b'" + l.text + "'";
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
  }
  return "";
}

struct Surface : Visitor {
  std::vector<std::string> values;
  std::set<std::string> functions;
  bool Enter(Node& n) override {
    if (auto* l = As<Literal>(&n)) values.push_back(Canonical(*l));
    if (auto* f = As<Func>(&n)) functions.insert(base::AsciiLower(f->name));
    if (auto* a = As<Aggregate>(&n)) functions.insert(base::AsciiLower(a->name));
    return false;
  }
};

// "the value" followed by the value, a string shown in double quotes.
std::string Readable(const std::string& text) {
  if (!text.starts_with('"')) return text;
  std::string inner = text.substr(1);
  if (inner.ends_with('"')) inner.pop_back();
  return "\"" + inner + "\"";
}

}  // namespace

std::string Faithful(std::string_view text) {
  ReadResult first = ReadStatement(text);
  if (!first.refusal.empty()) return first.refusal;
  base::Result<std::string> restored = Restore(*first.stmts.front());
  if (!restored) return "That statement could not be written back out with the hidden field replaced.";
  ReadResult again = ReadStatement(*restored);
  if (!again.refusal.empty()) return "The statement could not be read back after the hidden field was replaced.";
  Surface before, after;
  Walk(first.stmts.front(), before);
  Walk(again.stmts.front(), after);
  std::vector<bool> used(after.values.size(), false);
  for (const std::string& v : before.values) {
    bool matched = false;
    for (size_t i = 0; i < after.values.size(); ++i) {
      if (!used[i] && after.values[i] == v) {
        used[i] = matched = true;
        break;
      }
    }
    if (!matched) {
      return fmt::format(
          "the value {} cannot be kept as it is while a hidden field is replaced. Write the value a different way, "
          "or name the columns you want without the hidden ones.",
          Readable(v));
    }
  }
  std::string lowered = base::AsciiLower(text);
  for (const std::string& f : after.functions) {
    if (lowered.find(f) == std::string::npos) {
      return fmt::format(
          "{} cannot be kept as it is while a hidden field is replaced. Name the columns you want without the hidden "
          "ones, and the statement runs untouched.",
          base::AsciiUpper(f));
    }
  }
  return "";
}

}  // namespace kuv::sqlguard::mysql
