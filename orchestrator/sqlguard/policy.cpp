/*
 * Decides which tables may be used and which columns are hidden, from boxes of text typed by a
 * person. The boxes are split into trimmed, lower-case lines, and a field line is split again into
 * a table and a column pattern; a malformed one is kept as an entry that holds its error. Policy
 * parses its boxes anew for each table or column question and hands it to ParsedPolicy, which
 * matches names with MatchPattern. Matching passes over malformed field lines silently; Validate
 * is what reports them. The JSON functions convert the boxes as typed.
 */
#include "sqlguard/policy.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sqlguard/names.h"

namespace kuv::sqlguard {
namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, "\n")) {
    std::string line = Lower(base::TrimSpace(piece));
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// An empty rule and "denylist" are fine; "allowlist" needs lines.
base::Result<> CheckMode(std::string_view rule, size_t count, std::string_view empty_box, std::string_view bad_rule) {
  if (rule.empty() || rule == kDenylist) return {};
  if (rule == kAllowlist) {
    if (count > 0) return {};
    return base::Fail(std::string(empty_box));
  }
  return base::Fail(std::string(bad_rule));
}

}  // namespace

// Each piece between stars takes its leftmost fit in what is left of the name, which leaves the
// most room for later pieces. For a*b*c and axbxc: a is the prefix, finding b leaves xc, and xc
// ends with c.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view first = pattern.substr(0, star);
  if (!name.starts_with(first)) return false;
  std::string_view rest = name.substr(first.size());
  // The pieces between stars, in order, then the last one at the end.
  std::string_view tail = pattern.substr(star + 1);
  for (size_t next = tail.find('*'); next != std::string_view::npos; next = tail.find('*')) {
    std::string_view piece = tail.substr(0, next);
    size_t at = rest.find(piece);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + piece.size());
    tail = tail.substr(next + 1);
  }
  // The last piece has to fit in the unused remainder, so no character is matched twice: ab*ba
  // does not match aba, as only a is left after ab.
  return rest.size() >= tail.size() && rest.ends_with(tail);
}

std::vector<std::string> Policy::TableEntries() const { return Lines(Tables); }

std::vector<MaskEntry> Policy::FieldEntries() const {
  std::vector<MaskEntry> out;
  for (const std::string& line : Lines(Fields)) {
    std::vector<std::string> parts = base::Split(line, ".");
    MaskEntry e;
    std::string quoted = base::Quote(line);
    if (parts.size() == 1) {
      e.Err =
          fmt::format("write {} as table.field, for example users.{}. To cover that field in every table, write *.{}.",
                      quoted, line, line);
    } else if (parts.size() > 2) {
      e.Err = fmt::format("{} has too many dots. Write each line as table.field, for example users.email.", quoted);
    } else if (parts[1].empty()) {
      e.Err = fmt::format(
          "{} is missing the field name after the dot. Write each line as table.field, for example users.email.",
          quoted);
    } else if (parts[0].empty()) {
      e.Err = fmt::format(
          "{} is missing the table name before the dot. Write each line as table.field, for example users.email.",
          quoted);
    } else {
      e.Table = parts[0];
      e.Column = parts[1];
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool Policy::Active() const { return !TableEntries().empty() || !FieldEntries().empty(); }

base::Result<> Policy::Validate() const {
  if (auto ok = CheckMode(TableMode, TableEntries().size(),
                          "the Table rule is allowlist, so the Tables box cannot be empty. List the tables this tool "
                          "may use, one per line. To let it use every table, set the Table rule to denylist instead.",
                          "the Table rule must be denylist or allowlist");
      !ok) {
    return ok;
  }
  std::vector<MaskEntry> fields = FieldEntries();
  // An empty allowlist of fields has to be caught here: MasksColumn would find no line covering
  // the table and hide nothing. Malformed lines count towards the size, but the loop below rejects
  // them.
  if (auto ok = CheckMode(FieldMode, fields.size(),
                          "the Field rule is allowlist, so the Fields box cannot be empty. List the fields this tool "
                          "may show, one per line, each as table.field (for example users.email). To hide nothing, "
                          "set the Field rule to denylist instead.",
                          "the Field rule must be denylist or allowlist");
      !ok) {
    return ok;
  }
  for (const MaskEntry& e : fields) {
    if (!e.Err.empty()) return base::Fail(e.Err);
  }
  return {};
}

bool ParsedPolicy::AllowsTable(std::string_view table) const {
  std::string name = Lower(table);
  bool listed = false;
  for (const std::string& pattern : Tables) {
    if (MatchPattern(pattern, name)) {
      listed = true;
      break;
    }
  }
  // Only allowlist is compared, so the empty mode, denylist and any other text allow whatever is
  // not listed.
  return TableMode == kAllowlist ? listed : !listed;
}

bool ParsedPolicy::MasksColumn(std::string_view table, std::string_view column) const {
  std::string t = Lower(table);
  std::string c = Lower(column);
  bool covered = false;
  bool hit = false;
  for (const MaskEntry& e : Fields) {
    if (!e.Err.empty() || !MatchPattern(e.Table, t)) continue;
    covered = true;
    if (MatchPattern(e.Column, c)) {
      hit = true;
      break;
    }
  }
  // An allowlist hides columns only in tables that some well-formed line covers. With the single
  // line users.email, users.phone is hidden and users.email is shown; orders.total is shown too,
  // since no line covers orders.
  if (FieldMode == kAllowlist) return covered && !hit;
  return hit;
}

bool ParsedPolicy::CouldHideColumn(std::string_view column) const {
  // Under an allowlist the answer is yes for any name as soon as there is one line, without
  // looking at the patterns, because a column can be hidden by not being listed.
  if (FieldMode == kAllowlist) return !Fields.empty();
  std::string c = Lower(column);
  for (const MaskEntry& e : Fields) {
    if (e.Err.empty() && MatchPattern(e.Column, c)) return true;
  }
  return false;
}

bool Policy::AllowsTable(std::string_view table) const { return Parse().AllowsTable(table); }

bool Policy::MasksColumn(std::string_view table, std::string_view column) const {
  return Parse().MasksColumn(table, column);
}

bool Policy::CouldHideColumn(std::string_view column) const { return Parse().CouldHideColumn(column); }

bool Policy::MasksAnyColumn(std::string_view table, const std::vector<std::string>& columns) const {
  // Each MasksColumn call parses the boxes again; a caller with many names can ask one
  // ParsedPolicy instead.
  for (const std::string& c : columns) {
    if (MasksColumn(table, c)) return true;
  }
  return false;
}

base::Json ToJson(const Policy& p) {
  base::Json j = base::Json::object();
  base::PutOmitEmpty(j, "table_mode", p.TableMode);
  base::PutOmitEmpty(j, "tables", p.Tables);
  base::PutOmitEmpty(j, "field_mode", p.FieldMode);
  base::PutOmitEmpty(j, "fields", p.Fields);
  return j;
}

base::Result<Policy> PolicyFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("policy: not a JSON object");
  Policy p;
  for (auto [key, field] : {std::pair{"table_mode", &p.TableMode}, std::pair{"tables", &p.Tables},
                            std::pair{"field_mode", &p.FieldMode}, std::pair{"fields", &p.Fields}}) {
    auto it = j.find(key);
    // A missing or null key leaves the field empty, which is how ToJson's omitted keys read back.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("policy: {} must be a string", key));
    *field = it->get<std::string>();
  }
  return p;
}

}  // namespace kuv::sqlguard
