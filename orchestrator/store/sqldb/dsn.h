// Data source names in the Go MySQL driver's syntax, which the server's
// configuration and its tests use:
//
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&paramN=valueN]
//
// The last '/' separates the database name, so a password or a socket path
// may hold slashes; the last '@' before it ends the user part and the first
// ':' in that splits user from password. The database name is
// percent-unescaped as a URL path and parameter values as a URL query
// ("+" is a space); user, password and address are taken as written.
// Networks are "tcp" (default address 127.0.0.1:3306, default port 3306) and
// "unix" (default socket /tmp/mysql.sock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kuv::store::sqldb {

struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // the path when net is "unix"
  std::string database;
  // In the order written; values unescaped.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Param(std::string_view key) const;
  // Replaces the value of `key` where it is, or appends it.
  void SetParam(std::string_view key, std::string value);
  void RemoveParam(std::string_view key);

  // "host:port" ("[::1]:3306" for IPv6) or the socket path.
  std::string Addr() const;

  // Written back out in the same syntax; ParseDsn(d.String()) gives d back.
  std::string String() const;

  bool operator==(const Dsn&) const = default;
};

base::Result<Dsn> ParseDsn(std::string_view text);

// Percent-escaping for the parts of a DSN: the database name as a URL path
// segment, parameter values as URL query components.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace kuv::store::sqldb
