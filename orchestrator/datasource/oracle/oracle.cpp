/*
 * Supplies the form fields, capabilities and SQL notes of an Oracle data source, and turns down
 * whatever would need a server. The descriptive methods start from the shared RoutineCapabilities
 * and NetworkFields lists and overwrite entries by position, so they depend on the order of those
 * lists. Connect returns the sentinel as it is, while Query, Exec and Schema put the step that
 * failed in front of it.
 */
#include "datasource/oracle/oracle.h"

#include "datasource/datasource.h"

namespace kuv::datasource::oracle {

// Callers recognise this failure with base::Is on the value, not by comparing its text.
const base::Error ErrNoClient = base::Error::Sentinel(
    "this installation cannot reach Oracle databases: it was built without an Oracle client library");

namespace {

class Driver final : public datasource::Driver {
 public:
  std::vector<Capability> Capabilities() const override {
    auto caps = RoutineCapabilities();
    // Entry 1 has to exist in the shared list. Only its help and object kinds change here;
    // whatever else the entry holds stays as RoutineCapabilities set it.
    caps[1].Help =
        "The tool may create, change and remove stored procedures, functions, packages, object types and Java "
        "sources. The body is checked against the rules above before it is created.";
    caps[1].Objects = {"PROCEDURE", "FUNCTION", "PACKAGE", "TYPE", "JAVA"};
    return caps;
  }
  int DefaultPort() const override { return 1521; }
  datasource::Dialect Dialect() const override {
    return {.Name = "Oracle",
            .SQLNote =
                "Write Oracle SQL: put values in :1, :2 placeholders rather than ? or $1, limit rows with FETCH "
                "FIRST n ROWS ONLY rather than LIMIT, select a value on its own FROM dual, and remember that an "
                "unquoted name is stored in upper case (double-quote a name only to keep its case).",
            .Introspection =
                "List tables with `SELECT table_name FROM user_tables`. See a table's columns with "
                "`SELECT column_name, data_type FROM user_tab_columns WHERE table_name = :1`, giving the "
                "name in upper case. An unqualified name resolves to your own schema."};
  }
  std::vector<Field> Fields() const override {
    auto f = NetworkFields(1521);
    // Positions 2 and 3 follow the order in which NetworkFields builds the form. A field inserted
    // there before them would move these texts onto the wrong inputs.
    f[2].Label = "Service name";
    f[2].Help = "The service the database is registered under, for example ORCLPDB1.";
    f[3].Help = "Its schema is the one the tool works in.";
    return f;
  }
  std::string Key() const override { return "oracle"; }
  std::string Label() const override { return "Oracle"; }

  base::Result<std::unique_ptr<datasource::Pool>> Connect(const Config&) const override {
    return base::Fail(ErrNoClient);
  }
  base::Result<Result> Query(const base::Context&, datasource::Pool&, const std::string&, const Args&,
                             int) const override {
    return base::Fail(base::Errorf("run query: {}", ErrNoClient));
  }
  base::Result<Result> Exec(const base::Context&, datasource::Pool&, const std::string&, const Args&) const override {
    return base::Fail(base::Errorf("run statement: {}", ErrNoClient));
  }
  base::Result<datasource::Schema> Schema(const base::Context&, datasource::Pool&, const std::string&) const override {
    return base::Fail(base::Errorf("read the database's tables: {}", ErrNoClient));
  }
};

}  // namespace

void Register() { datasource::Register(std::make_shared<Driver>()); }

}  // namespace kuv::datasource::oracle
