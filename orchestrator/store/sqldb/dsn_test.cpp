/*
 * Checks the DSN parser and writer against tables of addresses, without a database server.
 * Accepted addresses are compared field by field, then written out and parsed again, so ParseDsn
 * and String are tested against each other. Refused ones are compared by their exact message, so
 * rewording an error in the parser means changing the table here. The last test edits parameters
 * and looks at the text that results.
 */
#include "store/sqldb/dsn.h"

#include <gtest/gtest.h>

namespace kuv::store::sqldb {
namespace {

struct DsnCase {
  std::string text;
  std::string user, password, net, host;
  unsigned port;
  std::string socket, database;
  std::vector<std::pair<std::string, std::string>> params;
};

TEST(DsnTest, ParsesTheGoDriverSyntax) {
  const std::vector<DsnCase> cases = {
      {"kuv:qzx@tcp(127.0.0.1:3306)/kuv?parseTime=true",
       "kuv",
       "qzx",
       "tcp",
       "127.0.0.1",
       3306,
       "",
       "kuv",
       {{"parseTime", "true"}}},
      {"/", "", "", "tcp", "127.0.0.1", 3306, "", "", {}},
      {"user@/db", "user", "", "tcp", "127.0.0.1", 3306, "", "db", {}},
      {"u:p@tcp(db.example)/x", "u", "p", "tcp", "db.example", 3306, "", "x", {}},
      {"u:p@tcp([::1]:3307)/x", "u", "p", "tcp", "::1", 3307, "", "x", {}},
      {"u:p@tcp()/x", "u", "p", "tcp", "127.0.0.1", 3306, "", "x", {}},
      {"u:p@unix(/run/mysqld/mysqld.sock)/x", "u", "p", "unix", "", 0, "/run/mysqld/mysqld.sock", "x", {}},
      {"u:p@unix/x", "u", "p", "unix", "", 0, "/tmp/mysql.sock", "x", {}},
      // The last '@' ends the user part and the first ':' splits it, so a
      // password may hold ':' '@' and '/'; neither is unescaped.
      {"us:e:r@p@ss/w%41rd@tcp(h:1)/d", "us", "e:r@p@ss/w%41rd", "tcp", "h", 1, "", "d", {}},
      // Database name: path-unescaped, '+' stays.
      {"u@tcp(h:1)/my%20db+x", "u", "", "tcp", "h", 1, "", "my db+x", {}},
      // Parameter values: query-unescaped ('+' is a space), order kept, a
      // parameter without '=' skipped, a repeated one replaced.
      {"u@tcp(h:1)/d?time_zone=%27%2B00%3A00%27&b=x+y&flag&a=1&b=2",
       "u",
       "",
       "tcp",
       "h",
       1,
       "",
       "d",
       {{"time_zone", "'+00:00'"}, {"b", "2"}, {"a", "1"}}},
      {"kuvtest:pw@tcp(127.0.0.1:47231)/?parseTime=true",
       "kuvtest",
       "pw",
       "tcp",
       "127.0.0.1",
       47231,
       "",
       "",
       {{"parseTime", "true"}}},
  };
  for (const auto& c : cases) {
    // Names the address in each failure below, as the cases share the same lines.
    SCOPED_TRACE(c.text);
    auto d = ParseDsn(c.text);
    // Ends the whole test on failure, because the lines after it read through `d`; the cases that
    // follow are then not run.
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->net, c.net);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->socket, c.socket);
    EXPECT_EQ(d->database, c.database);
    // Compares order as well as content, which is how a repeated parameter moving to the end would
    // show.
    EXPECT_EQ(d->params, c.params);
    // Written out and read again it is the same address.
    auto again = ParseDsn(d->String());
    ASSERT_TRUE(again.has_value()) << d->String() << ": " << again.error().Message();
    EXPECT_EQ(*again, *d) << d->String();
  }
}

TEST(DsnTest, RefusesMalformedAddresses) {
  // The cases reach different steps of the parser: the slash, the parentheses, the network name,
  // the port, and the escapes in name and parameters. 70000 is a well-formed number that only the
  // range check refuses, while "port" is no number at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kuv:qzx@tcp(127.0.0.1:3306)", "invalid DSN: missing the slash separating the database name"},
      {"u@tcp(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u@tcp(h:1)x/d", "invalid DSN: did you forget to escape a param value?"},
      {"u@udp(h:1)/d", "invalid DSN: network \"udp\" is not supported (use tcp or unix)"},
      {"u@tcp(h:port)/d", "invalid DSN: invalid port \"port\""},
      {"u@tcp(h:70000)/d", "invalid DSN: invalid port \"70000\""},
      {"u@tcp(h:1)/d%zz", "invalid dbname \"d%zz\": invalid URL escape \"%zz\""},
      {"u@tcp(h:1)/d?x=%4", "invalid DSN: parameter x: invalid URL escape \"%4\""},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDsn(text);
    // Has to stop here on an unexpected success, since there is no error to read then.
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Message(), want) << text;
  }
}

TEST(DsnTest, ParamsCanBeSetAndWrittenEscaped) {
  auto d = ParseDsn("u:p@tcp(h:1)/d?parseTime=true&time_zone=%27-05%3A00%27");
  ASSERT_TRUE(d.has_value());
  // An existing key is replaced where it stands, so time_zone stays second in the text below,
  // while the new maxAllowedPacket goes last. The '+' must come out as %2B, as a bare one would be
  // read back as a space.
  d->SetParam("time_zone", "'+00:00'");
  d->SetParam("maxAllowedPacket", "524288000");
  EXPECT_EQ(d->String(), "u:p@tcp(h:1)/d?parseTime=true&time_zone=%27%2B00%3A00%27&maxAllowedPacket=524288000");
  d->RemoveParam("parseTime");
  // A removed parameter reads as nullopt, which is distinct from one present with an empty value.
  EXPECT_EQ(d->Param("parseTime"), std::nullopt);
  EXPECT_EQ(d->Param("maxAllowedPacket"), "524288000");
}

}  // namespace
}  // namespace kuv::store::sqldb
