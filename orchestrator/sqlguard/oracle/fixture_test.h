// The schema the Oracle analyzer's tests decide statements against: the HR
// schema of a database whose only hidden field is EMP.SECRET (also read
// through the view V_EMP), whose table VAULT is denied, and which holds a
// stored procedure that selects the hidden field.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sqlguard/catalog.h"
#include "sqlguard/guard.h"
#include "sqlguard/oracle/analyzer.h"

namespace kuv::sqlguard::oracle {

inline std::vector<Table> HrTables() {
  return {
      {.Name = "EMP", .Namespace = "HR", .Columns = {"EMPNO", "ENAME", "SAL", "SECRET", "DEPTNO", "NOTE"}},
      {.Name = "DEPT", .Namespace = "HR", .Columns = {"DEPTNO", "DNAME"}},
      {.Name = "VAULT", .Namespace = "HR", .Columns = {"ID", "V"}},
      {.Name = "USER_DATA", .Namespace = "HR", .Columns = {"ID", "V"}},
      {.Name = "NOCOLS", .Namespace = "HR"},
      {.Name = "V_EMP",
       .Namespace = "HR",
       .View = true,
       .Columns = {"ENAME", "CODE"},
       .Definition = "SELECT e.ename, e.secret AS code FROM emp e"},
      {.Name = "V_BAD", .Namespace = "HR", .View = true, .Columns = {"A"}, .Definition = "SELECT a FROM TABLE(f())"},
  };
}

inline constexpr const char* kGetSecret =
    "CREATE OR REPLACE PROCEDURE get_secret IS v VARCHAR2(10); BEGIN SELECT secret INTO v FROM emp; END;";
inline constexpr const char* kGetName =
    "CREATE OR REPLACE PROCEDURE get_name IS v VARCHAR2(10); BEGIN SELECT ename INTO v FROM emp; END;";

inline std::shared_ptr<Catalog> HrCatalog(std::vector<Table> tables = HrTables()) {
  Register();
  std::shared_ptr<Catalog> c = NewCatalog(std::string(kOracle), "ORCL", std::move(tables));
  c->WithQualifiedRoutines({{.Namespace = "HR", .Name = "GET_SECRET", .Body = kGetSecret},
                            {.Namespace = "HR", .Name = "GET_NAME", .Body = kGetName}});
  return c;
}

inline Policy HrPolicy() {
  return Policy{.TableMode = std::string(kDenylist),
                .Tables = "vault",
                .FieldMode = std::string(kDenylist),
                .Fields = "emp.secret"};
}

inline std::shared_ptr<const Guard> HrGuard(std::vector<Option> options = {}) {
  auto g = Guard::New(std::string(kOracle), HrCatalog(), HrPolicy(), options);
  return g ? *g : nullptr;
}

}  // namespace kuv::sqlguard::oracle
