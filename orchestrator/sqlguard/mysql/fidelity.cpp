#include "sqlguard/mysql/fidelity.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/mysql/analysis.h"
#include "sqlguard/mysql/restore.h"

namespace kuv::sqlguard::mysql {
namespace {

// The kind and content of a literal value: equal for equal values of the
// same kind, different otherwise.
std::string Canonical(const Literal& l) {
  std::string out = l.introducer;
  out += '\x1f';
  out += static_cast<char>('0' + static_cast<int>(l.lit));
  out += l.lit == Lit::kHex ? base::AsciiUpper(l.text) : l.text;
  return out;
}

// How a value reads after "the value ": a string in double quotes.
std::string Readable(const Literal& l) {
  switch (l.lit) {
    case Lit::kString: return (l.introducer.empty() ? "" : l.introducer + " ") + base::Quote(l.text);
    case Lit::kHex: return "X'" + base::AsciiUpper(l.text) + "'";
    case Lit::kBit: return "b'" + l.text + "'";
    case Lit::kNull: return "NULL";
    case Lit::kTrue: return "TRUE";
    case Lit::kFalse: return "FALSE";
    default: return l.text;
  }
}

struct Surface : Visitor {
  std::vector<std::string> values;
  std::vector<const Literal*> literals;
  std::set<std::string> functions;
  bool Enter(Node& n) override {
    if (auto* l = As<Literal>(&n)) {
      values.push_back(Canonical(*l));
      literals.push_back(l);
    }
    if (auto* f = As<Func>(&n)) functions.insert(base::AsciiLower(f->name));
    if (auto* a = As<Aggregate>(&n)) functions.insert(base::AsciiLower(a->name));
    return false;
  }
};

}  // namespace

void Original::Keep() {
  if (kept_) return;
  kept_ = true;
  restored_ = Restore(stmt_);
  Surface before;
  Walk(const_cast<Node&>(stmt_), before);
  values_ = std::move(before.values);
  literals_ = std::move(before.literals);
}

std::string Original::Faithful(std::string_view text) const {
  if (!restored_) return "That statement could not be written back out with the hidden field replaced.";
  ReadResult again = ReadStatement(*restored_);
  if (!again.refusal.empty()) return "The statement could not be read back after the hidden field was replaced.";
  Surface after;
  Walk(again.stmts.front(), after);
  std::vector<bool> used(after.values.size(), false);
  for (size_t b = 0; b < values_.size(); ++b) {
    const std::string& v = values_[b];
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
          Readable(*literals_[b]));
    }
  }
  // Most statements call no function: the text is lowered only for those that do.
  std::string lowered = after.functions.empty() ? std::string() : base::AsciiLower(text);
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
