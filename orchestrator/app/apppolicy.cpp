/*
 * Checks a records policy and gathers, under the form's field keys, one message for each field
 * that cannot stand. An allowlist needs entries, and a list of tables must not reach
 * app_db_version. The text of the fields list is then validated by the policy type itself.
 */
#include "app/apppolicy.h"

#include "base/text.h"

namespace kuv::app {

namespace {

// An empty mode passes too, so a policy whose modes were left unset has no mode problem.
bool Rule(std::string_view mode) { return mode.empty() || mode == sqlguard::kAllowlist || mode == sqlguard::kDenylist; }

}  // namespace

std::map<std::string, std::string> PolicyProblems(const sqlguard::Policy& p) {
  std::map<std::string, std::string> out;
  if (!Rule(p.TableMode)) {
    out["data_policy.table_mode"] = "is all tables except the ones you list, or only the tables you list";
  } else if (p.TableMode == sqlguard::kAllowlist) {
    if (base::TrimSpace(p.Tables).empty()) {
      out["data_policy.tables"] = "cannot be empty when only the tables you list are used: list them, one per line";
    } else if (p.AllowsTable("app_db_version")) {
      // A pattern such as "app_*" would hand the agent the table the app
      // keeps its own structure changes in.
      out["data_policy.tables"] =
          "reaches app_db_version, the app's own record of changes to how its data is kept, which the agent never "
          "uses: list the tables by name";
    }
  }
  if (!Rule(p.FieldMode)) {
    out["data_policy.field_mode"] = "is all fields except the ones you list, or only the fields you list";
  } else if (p.FieldMode == sqlguard::kAllowlist && base::TrimSpace(p.Fields).empty()) {
    out["data_policy.fields"] =
        "cannot be empty when only the fields you list are shown: list them, one per line, each with its table";
  }
  if (!out.contains("data_policy.fields")) {
    // Validated in a policy holding only the fields, so the message cannot be about the tables.
    sqlguard::Policy fields;
    fields.Fields = p.Fields;
    if (auto ok = fields.Validate(); !ok) out["data_policy.fields"] = ok.error().Message();
  }
  return out;
}

}  // namespace kuv::app
