/*
 * Registers five database engines by calling their own Register functions in a fixed order, from
 * MySQL first to SQLite last.
 */
#include "datasource/drivers/drivers.h"

#include "datasource/mysql/mysql.h"
#include "datasource/oracle/oracle.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sqlite/sqlite.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kuv::datasource::drivers {

void RegisterAll() {
  mysql::Register();
  postgres::Register();
  sqlserver::Register();
  oracle::Register();
  sqlite::Register();
}

}  // namespace kuv::datasource::drivers
