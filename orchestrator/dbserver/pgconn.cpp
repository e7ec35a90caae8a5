/*
 * Runs SQL on PostgreSQL through libpq and hands back plain values. Exec and Query both go through
 * Send, which passes the arguments, waits for the answer and ties the wait to a Context; they
 * differ in what they take from the answer. The PGresult is freed by its Answer and the connection
 * by PgConn, also when connecting fails. InTransaction reads the state that libpq keeps on the
 * client, so it costs no round trip.
 */
#include "dbserver/pgconn.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/text.h"

namespace kuv::dbserver {

using base::Context;
using base::Fail;
using base::Result;

namespace {

using Answer = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// libpq ends its messages with a newline, which is trimmed so that the text can stand inside a
// longer message.
base::Error PgconnConnError(PGconn* c) { return base::Error(std::string(base::TrimSpace(PQerrorMessage(c)))); }

base::Error AnswerError(PGconn* c, const PGresult* r) {
  // No result at all, or one without a primary message, points to trouble on the client or the
  // line and not to an answer of the server; the connection's own message is used then. A server
  // error reads like "ERROR: division by zero (SQLSTATE 22012)".
  const char* message = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (message == nullptr) return PgconnConnError(c);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return base::Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", message, state ? state : ""));
}

// Sends the command and waits for its answer, cancelling it on the server
// when the context ends first.
Result<Answer> Send(const Context& ctx, PGconn* c, const std::string& sql, const std::vector<std::string>& args) {
  if (ctx.Done()) return Fail(*ctx.Err());
  // Pointers into `args`, passed without lengths or formats. libpq therefore reads each as text up
  // to its first zero byte, and an argument cannot be NULL.
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const std::string& a : args) values.push_back(a.c_str());
  // PQcancel may run on another thread while PQexecParams blocks, because it uses this separate
  // object and not the connection. The callback holds a raw pointer to it, so `stop` is declared
  // after it and destroyed before it.
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> canceller(PQgetCancel(c), PQfreeCancel);
  auto stop = ctx.OnCancel([cancel = canceller.get()] {
    char buf[256];
    if (cancel) PQcancel(cancel, buf, sizeof buf);  // the command then fails with the cancellation
  });
  Answer r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
           PQclear);
  stop.Release();
  ExecStatusType status = PQresultStatus(r.get());
  // Success is tested before the context: a command that finished just as the context ended still
  // returns its answer, since its work has been done.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return r;
  // A cancelled command fails with the server's error about the cancellation; the caller gets the
  // reason of the context instead.
  if (ctx.Done()) return Fail(*ctx.Err());
  return Fail(AnswerError(c, r.get()));
}

}  // namespace

Result<std::unique_ptr<PgConn>> PgConn::Connect(const Login& login) {
  std::string port = std::to_string(login.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "connect_timeout", "client_encoding",
                        nullptr};
  const char* values[] = {
      "127.0.0.1", port.c_str(), login.user.c_str(), login.password.c_str(), login.database.c_str(), "disable", "10",
      "UTF8",      nullptr};
  // The two arrays run in parallel and end at the null key. The final 0 keeps libpq from reading
  // the database name as a connection string.
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (c == nullptr) return Fail("the PostgreSQL client could not be made");
  // Owned before the status is looked at: libpq returns an object for a failed connection too, and
  // it has to go through PQfinish.
  std::unique_ptr<PgConn> conn(new PgConn(c));
  if (PQstatus(c) != CONNECTION_OK) return Fail(PgconnConnError(c));
  // Notices ("does not exist, skipping") are the server's remarks, not
  // failures; libpq would print them on the standard error.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return conn;
}

PgConn::~PgConn() { PQfinish(c_); }

// False when no transaction is open and also when one has failed and waits for its rollback.
bool PgConn::InTransaction() const { return PQtransactionStatus(c_) == PQTRANS_INTRANS; }

Result<std::string> PgConn::Verifier(const std::string& user, const std::string& password) {
  char* made = PQencryptPasswordConn(c_, password.c_str(), user.c_str(), "scram-sha-256");
  if (made == nullptr) return Fail(PgconnConnError(c_));
  std::string out(made);
  // The string was allocated by libpq and is to be freed by libpq.
  PQfreemem(made);
  return out;
}

Result<std::optional<int64_t>> PgConn::Exec(const Context& ctx, const std::string& sql,
                                            const std::vector<std::string>& args) {
  auto r = Send(ctx, c_, sql, args);
  if (!r) return Fail(r.error());
  std::string_view changed = PQcmdTuples(r->get());
  // libpq gives an empty string for commands without a count. A DELETE that matched no row gives
  // 0, while CREATE TABLE gives nothing.
  if (changed.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(std::strtoll(std::string(changed).c_str(), nullptr, 10));
}

Result<std::vector<PgRow>> PgConn::Query(const Context& ctx, const std::string& sql,
                                         const std::vector<std::string>& args) {
  auto r = Send(ctx, c_, sql, args);
  if (!r) return Fail(r.error());
  std::vector<PgRow> rows;
  int n = PQntuples(r->get()), cols = PQnfields(r->get());
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    PgRow row;
    for (int j = 0; j < cols; ++j) {
      // PQgetvalue returns an empty string for NULL, so the two can be told apart only by this
      // call.
      if (PQgetisnull(r->get(), i, j))
        row.emplace_back();
      else
        row.emplace_back(std::string(PQgetvalue(r->get(), i, j), static_cast<size_t>(PQgetlength(r->get(), i, j))));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kuv::dbserver
