// One client connection to a MariaDB server, held by one operation: the
// text protocol for statements without arguments, prepared statements for
// the rest, and rows read with every value in the form the server sent it
// (date and time values as their text, FLOAT as a 32-bit float), which the
// dump carries unchanged. Several statements in one text are refused by
// the server: the connection never asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

typedef struct st_mysql MYSQL;

namespace kuv::dbserver {

// The server's error number, kept as the payload of the error.
struct MyError {
  unsigned number = 0;
};
bool HasMyError(const base::Error& err, unsigned number);

// A bound argument: NULL, a signed or unsigned integer, a double, or bytes.
using MyParam = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

// A value read: NULL, a signed integer, a double, a 32-bit float, or bytes.
using MyCell = std::variant<std::monostate, int64_t, double, float, std::string>;
using MyRow = std::vector<MyCell>;

struct MyOptions {
  std::string user;
  std::string password;
  std::string database;  // empty: none
  int port = 0;          // on 127.0.0.1
  bool utc = false;      // session time zone '+00:00'
};

class MyConn {
 public:
  static base::Result<std::unique_ptr<MyConn>> Connect(const MyOptions& o);
  ~MyConn();
  MyConn(const MyConn&) = delete;
  MyConn& operator=(const MyConn&) = delete;

  // A statement without arguments; the records it changed.
  base::Result<uint64_t> Exec(const std::string& sql);
  // A prepared statement run once with `args`.
  base::Result<uint64_t> ExecArgs(const std::string& sql, const std::vector<MyParam>& args);
  // Every row of a prepared query.
  base::Result<std::vector<MyRow>> Query(const std::string& sql, const std::vector<MyParam>& args = {});
  // Every row of a query through the text protocol (SHOW statements), each
  // column as text or null, with the column names.
  base::Result<std::vector<std::vector<std::optional<std::string>>>> QueryText(
      const std::string& sql, std::vector<std::string>* names = nullptr);

  // A statement prepared once and run for many rows.
  class Prepared {
   public:
    ~Prepared();
    base::Result<uint64_t> Run(const std::vector<MyParam>& args);

   private:
    friend class MyConn;
    void* stmt_ = nullptr;
  };
  base::Result<std::unique_ptr<Prepared>> Prepare(const std::string& sql);

 private:
  explicit MyConn(MYSQL* m) : m_(m) {}
  MYSQL* m_;
};

// The text of a cell for a count or a name: integers in decimal, bytes as
// they are, NULL as empty.
std::string CellText(const MyCell& c);

}  // namespace kuv::dbserver
