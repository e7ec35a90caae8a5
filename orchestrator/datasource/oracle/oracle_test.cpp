/*
 * Registers the driver, finds it again by its key, and checks the texts that are set by list
 * position. Opening a connection must then fail with an error that base::Is matches to
 * ErrNoClient.
 */
#include "datasource/oracle/oracle.h"

#include <gtest/gtest.h>

#include "datasource/datasource.h"

namespace kuv::datasource::oracle {
namespace {

TEST(OracleTest, ShowsItsFormButCannotConnect) {
  Register();
  auto d = Get("oracle");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Fields()[2].Label, "Service name");
  EXPECT_EQ(d->Capabilities()[1].Objects,
            (std::vector<std::string>{"PROCEDURE", "FUNCTION", "PACKAGE", "TYPE", "JAVA"}));
  auto conn = Open(Config{.Driver = "oracle", .Host = "db", .Database = "ORCLPDB1", .Username = "u"});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrNoClient));
}

}  // namespace
}  // namespace kuv::datasource::oracle
