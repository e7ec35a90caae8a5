// The statements a program sends to MariaDB, taken off the wire, and their
// exact replay on one bare connection.
//
// SqlTap is a proxy on loopback between the program and the server: point
// the program's address at Port() and it forwards every byte both ways,
// reading the client/server protocol as it goes. While Recording, it keeps
// each statement the program runs (a text query, or a prepared statement's
// execution with the values its parameters had on the wire) and the first
// part of the server's answer (rows, an error, or the rows changed and the
// id inserted). The general log cannot serve here: it writes a prepared
// compound statement (BEGIN NOT ATOMIC ...) with its parameters as '?'.
//
// Replayer runs such a list again on a connection of its own, in a database
// copied from the program's just before the statements were recorded, and
// puts every table the statements write back as it was after each run: so
// each statement meets the rows it met the first time, inserts take the same
// ids, and a statement that answers otherwise than it did is counted.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "benchkit.h"

namespace kuv::bench {

// How the server answered a statement, by the first packet of its answer.
struct Reply {
  enum Kind { kRows, kDone, kError } kind = kRows;
  uint64_t affected = 0, insert_id = 0;  // kDone
  unsigned error = 0;                    // kError

  bool operator==(const Reply&) const = default;
  std::string Say() const {
    switch (kind) {
      case kRows: return "rows";
      case kDone: return fmt::format("{} changed, id {}", affected, insert_id);
      case kError: return fmt::format("error {}", error);
    }
    return "";
  }
};

// One parameter of a prepared statement's execution: its wire type and its
// value as the wire carried it (integers and floats in little-endian bytes,
// strings as they are, times in the binary protocol's packed form).
struct Param {
  enum_field_types type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  bool is_null = true;
  std::string value;
};

struct Command {
  bool prepared = false;  // an execution of a prepared statement; else a text query
  std::string text;
  std::vector<Param> params;
  Reply reply;
};

class SqlTap {
 public:
  SqlTap(std::string host, int port)
      : server_host_(std::move(host)), server_port_(port), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SqlTap() {
    ioc_.stop();
    thread_.join();
  }
  SqlTap(const SqlTap&) = delete;
  SqlTap& operator=(const SqlTap&) = delete;

  int Port() const { return acceptor_.local_endpoint().port(); }

  // Keeps the statements that pass from now on (dropping those kept before)
  // or stops keeping them.
  void Record(bool on) {
    std::lock_guard lock(mu_);
    if (on) commands_.clear();
    recording_ = on;
  }
  std::vector<Command> Recorded() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // Returns once no statement has passed for `quiet`: what the program set
  // off has run out.
  void WaitQuiet(std::chrono::milliseconds quiet) {
    for (;;) {
      const auto last = Clock::time_point(Clock::duration(last_command_.load()));
      const auto now = Clock::now();
      if (now - last >= quiet) return;
      std::this_thread::sleep_for(quiet - (now - last));
    }
  }
  // The capability flags the program's connections asked for.
  unsigned long ClientFlags() const { return client_flags_.load(); }

 private:
  // What one client connection has prepared, and the command whose answer
  // is awaited (the protocol answers one command at a time).
  struct Statement {
    std::string text;
    uint16_t params = 0;
    std::vector<std::pair<enum_field_types, bool>> types;
  };
  struct Session {
    std::map<uint32_t, Statement> statements;
    enum class Awaiting { kNothing, kPrepare, kAnswer, kOther } awaiting = Awaiting::kNothing;
    std::string preparing;
    int64_t command = -1;  // index in commands_ of the command answered next, if kept
    bool greeted = false;
  };

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tcp::socket server(ioc_);
      auto [connect_ec] = co_await server.async_connect(
          {asio::ip::make_address(server_host_), static_cast<unsigned short>(server_port_)},
          asio::as_tuple(asio::use_awaitable));
      if (connect_ec) continue;
      client.set_option(tcp::no_delay(true));
      server.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>();
      auto c = std::make_shared<tcp::socket>(std::move(client));
      auto s = std::make_shared<tcp::socket>(std::move(server));
      asio::co_spawn(ioc_, Pump(c, s, session, true), asio::detached);
      asio::co_spawn(ioc_, Pump(s, c, session, false), asio::detached);
    }
  }

  // Forwards one direction. Each chunk is read before it is passed on, so
  // the client cannot send its next command before the answer to the last
  // one has been read here.
  asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             std::shared_ptr<Session> session, bool from_client) {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto [ec, got] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      pending.append(buf, got);
      size_t at = 0;
      while (pending.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
        const size_t length = p[0] | (p[1] << 8) | (p[2] << 16);
        if (pending.size() - at < 4 + length) break;
        std::string_view payload(pending.data() + at + 4, length);
        if (from_client) {
          FromClient(*session, p[3], payload);
        } else {
          FromServer(*session, payload);
        }
        at += 4 + length;
      }
      pending.erase(0, at);
      auto [write_ec, written] =
          co_await asio::async_write(*to, asio::buffer(buf, got), asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  static uint64_t Little(std::string_view b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
  }
  // A length-encoded integer at `at`, which moves past it.
  static uint64_t LengthEncoded(std::string_view b, size_t& at) {
    const auto first = static_cast<unsigned char>(b[at++]);
    const size_t n = first < 0xfb ? 0 : first == 0xfc ? 2 : first == 0xfd ? 3 : 8;
    if (n == 0) return first;
    const uint64_t v = Little(b, at, n);
    at += n;
    return v;
  }

  void FromClient(Session& session, unsigned char seq, std::string_view payload) {
    if (seq != 0 || payload.empty()) {
      // The handshake's answer opens with the client's capability flags.
      if (seq == 1 && !session.greeted && payload.size() >= 4) {
        session.greeted = true;
        client_flags_ = Little(payload, 0, 4);
      }
      return;
    }
    std::lock_guard lock(mu_);
    last_command_ = Clock::now().time_since_epoch().count();
    session.command = -1;
    switch (static_cast<unsigned char>(payload[0])) {
      case 0x03:  // COM_QUERY
        session.awaiting = Session::Awaiting::kAnswer;
        Keep(session, Command{.text = std::string(payload.substr(1))});
        return;
      case 0x16:  // COM_STMT_PREPARE
        session.awaiting = Session::Awaiting::kPrepare;
        session.preparing = std::string(payload.substr(1));
        return;
      case 0x17:  // COM_STMT_EXECUTE
        session.awaiting = Session::Awaiting::kAnswer;
        Keep(session, Execution(session, payload));
        return;
      case 0x19:  // COM_STMT_CLOSE: no answer
        session.statements.erase(static_cast<uint32_t>(Little(payload, 1, 4)));
        session.awaiting = Session::Awaiting::kNothing;
        return;
      case 0x18:  // COM_STMT_SEND_LONG_DATA: no answer, and values the replay would lack
        Die("tap MariaDB", "a parameter sent as long data");
      case 0x01:  // COM_QUIT
        session.awaiting = Session::Awaiting::kNothing;
        return;
      default: session.awaiting = Session::Awaiting::kOther; return;
    }
  }

  void Keep(Session& session, Command c) {
    if (!recording_) return;
    session.command = static_cast<int64_t>(commands_.size());
    commands_.push_back(std::move(c));
  }

  // COM_STMT_EXECUTE: statement id, flags, iteration count, then for a
  // statement with parameters the null bitmap, whether types follow, the
  // types and the values of those not null.
  static Command Execution(Session& session, std::string_view p) {
    auto found = session.statements.find(static_cast<uint32_t>(Little(p, 1, 4)));
    if (found == session.statements.end()) Die("tap MariaDB", "an execution of a statement never prepared");
    Statement& st = found->second;
    Command c{.prepared = true, .text = st.text};
    if (st.params == 0) return c;
    size_t at = 10;
    const size_t bitmap = at;
    at += (st.params + 7) / 8;
    if (p[at++] == 1) {
      st.types.clear();
      for (uint16_t i = 0; i < st.params; ++i, at += 2) {
        st.types.emplace_back(static_cast<enum_field_types>(static_cast<unsigned char>(p[at])),
                              (static_cast<unsigned char>(p[at + 1]) & 0x80) != 0);
      }
    }
    for (uint16_t i = 0; i < st.params; ++i) {
      Param param{.type = st.types.at(i).first, .is_unsigned = st.types.at(i).second};
      param.is_null = (static_cast<unsigned char>(p[bitmap + i / 8]) >> (i % 8)) & 1;
      if (!param.is_null && param.type != MYSQL_TYPE_NULL) {
        size_t n = 0;
        switch (param.type) {
          case MYSQL_TYPE_TINY: n = 1; break;
          case MYSQL_TYPE_SHORT:
          case MYSQL_TYPE_YEAR: n = 2; break;
          case MYSQL_TYPE_LONG:
          case MYSQL_TYPE_INT24:
          case MYSQL_TYPE_FLOAT: n = 4; break;
          case MYSQL_TYPE_LONGLONG:
          case MYSQL_TYPE_DOUBLE: n = 8; break;
          case MYSQL_TYPE_DATE:
          case MYSQL_TYPE_DATETIME:
          case MYSQL_TYPE_TIMESTAMP:
          case MYSQL_TYPE_TIME: n = static_cast<unsigned char>(p[at++]); break;
          default: n = LengthEncoded(p, at); break;
        }
        param.value = std::string(p.substr(at, n));
        at += n;
      }
      c.params.push_back(std::move(param));
    }
    return c;
  }

  void FromServer(Session& session, std::string_view payload) {
    std::lock_guard lock(mu_);
    const auto awaiting = session.awaiting;
    session.awaiting = Session::Awaiting::kNothing;
    if (payload.empty()) return;
    const auto first = static_cast<unsigned char>(payload[0]);
    if (awaiting == Session::Awaiting::kPrepare && first == 0x00 && payload.size() >= 12) {
      session.statements[static_cast<uint32_t>(Little(payload, 1, 4))] =
          Statement{std::move(session.preparing), static_cast<uint16_t>(Little(payload, 7, 2)), {}};
    }
    if (awaiting != Session::Awaiting::kAnswer || session.command < 0) return;
    Reply& a = commands_[static_cast<size_t>(session.command)].reply;
    if (first == 0x00 && payload.size() >= 7) {
      size_t at = 1;
      a.kind = Reply::kDone;
      a.affected = LengthEncoded(payload, at);
      a.insert_id = LengthEncoded(payload, at);
    } else if (first == 0xff && payload.size() >= 3) {
      a.kind = Reply::kError;
      a.error = static_cast<unsigned>(Little(payload, 1, 2));
    }
  }

  std::string server_host_;
  int server_port_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  bool recording_ = false;
  std::vector<Command> commands_;
  std::atomic<Clock::rep> last_command_{0};
  std::atomic<unsigned long> client_flags_{0};
};

class Replayer {
 public:
  // Copies database `from` into two databases of its own: the state the
  // recorded statements start from, and the one they are replayed in.
  Replayer(const store::sqldb::Dsn& server, const std::string& from, unsigned long client_flags)
      : m_(mysql_init(nullptr)), before_(from + "_before"), replay_(from + "_replay") {
    if (mysql_real_connect(m_, server.host.c_str(), server.user.c_str(), server.password.c_str(), nullptr, server.port,
                           nullptr, client_flags & CLIENT_FOUND_ROWS) == nullptr) {
      Die("connect to MariaDB", mysql_error(m_));
    }
    Run("SET time_zone='+00:00'");
    Copy(from, before_);
    Copy(from, replay_);
  }
  ~Replayer() {
    for (auto& [text, stmt] : prepared_) mysql_stmt_close(stmt);
    Run("DROP DATABASE IF EXISTS `" + before_ + "`");
    Run("DROP DATABASE IF EXISTS `" + replay_ + "`");
    mysql_close(m_);
  }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // Prepares the statements and learns which tables they write.
  void Load(std::vector<Command> commands) {
    commands_ = std::move(commands);
    Run("USE `" + replay_ + "`");
    static const std::regex kWrite(R"((?:INSERT\s+(?:IGNORE\s+)?INTO|REPLACE\s+INTO|UPDATE|DELETE\s+FROM)\s+`?(\w+))",
                                   std::regex::icase);
    std::set<std::string> tables;
    for (const Command& c : commands_) {
      for (std::sregex_iterator it(c.text.begin(), c.text.end(), kWrite), end; it != end; ++it) {
        tables.insert((*it)[1]);
      }
    }
    Prepare();
    // ("ON DUPLICATE KEY UPDATE column = ..." names no table: keep real ones.)
    written_.clear();
    for (const std::string& t : tables) {
      const std::string counter =
          Value(fmt::format("SELECT IFNULL(AUTO_INCREMENT, 0) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                            "'{}' AND TABLE_NAME = '{}'",
                            before_, t),
                true);
      if (counter.empty()) continue;
      Written w{.table = t, .counter = std::stoull(counter), .columns = Columns(before_, t)};
      w.key =
          Column(fmt::format("SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
                             "'{}' AND TABLE_NAME = '{}' AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
                             before_, t));
      if (w.key.empty()) Die("replay", "table " + t + " has no primary key");
      for (const auto& c : w.columns) {
        if (std::find(w.key.begin(), w.key.end(), c) == w.key.end()) w.rest.push_back(c);
      }
      written_.push_back(std::move(w));
    }
  }

  // Runs the statements once, timed, then puts the written tables back.
  // `differed` counts the statements that answered otherwise than when
  // recorded; `first` says the first of them. With `each`, it receives the
  // time of every statement, in the order recorded.
  double RunOnce(int& differed, std::string& first, std::vector<double>* each = nullptr) {
    differed = 0;
    if (each != nullptr) each->assign(commands_.size(), 0);
    const auto t0 = Clock::now();
    auto last = t0;
    for (size_t i = 0; i < commands_.size(); ++i) {
      const Command& c = commands_[i];
      const Reply got = c.prepared ? Execute(c) : Query(c.text);
      if (got != c.reply && differed++ == 0) {
        first = fmt::format("{} where it was {}: {}", got.Say(), c.reply.Say(), c.text.substr(0, 100));
      }
      if (each != nullptr) {
        const auto now = Clock::now();
        (*each)[i] = std::chrono::duration<double, std::micro>(now - last).count();
        last = now;
      }
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    Restore();
    Prepare();
    return took;
  }

 private:
  void Copy(const std::string& from, const std::string& to) {
    Run("DROP DATABASE IF EXISTS `" + to + "`");
    Run(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", to));
    Run("SET FOREIGN_KEY_CHECKS = 0");
    for (const std::string& table :
         Column(fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}' AND "
                            "TABLE_TYPE = 'BASE TABLE'",
                            from))) {
      Run("USE `" + from + "`");
      const std::string create = Value(fmt::format("SHOW CREATE TABLE `{}`", table));
      Run("USE `" + to + "`");
      Run(create);
      Fill(from, to, table);
    }
    Run("SET FOREIGN_KEY_CHECKS = 1");
  }

  // Copies the rows of `table`, generated columns left to the server.
  void Fill(const std::string& from, const std::string& to, const std::string& table) {
    const std::string columns = Joined(Columns(from, table), ", ", "`{0}`");
    Run(fmt::format("INSERT INTO `{}`.`{}` ({}) SELECT {} FROM `{}`.`{}`", to, table, columns, columns, from, table));
  }

  // The columns of a table that hold values (not generated ones).
  std::vector<std::string> Columns(const std::string& db, const std::string& table) {
    return Column(
        fmt::format("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '{}' AND "
                    "TABLE_NAME = '{}' AND IS_GENERATED = 'NEVER' ORDER BY ORDINAL_POSITION",
                    db, table));
  }

  // Prepares every statement anew: putting a table's counter back changes
  // its definition, which would have the server prepare again, and open the
  // table again, at the first use in a timed run.
  void Prepare() {
    for (auto& [text, stmt] : prepared_) mysql_stmt_close(stmt);
    prepared_.clear();
    for (const Command& c : commands_) {
      if (!c.prepared || prepared_.contains(c.text)) continue;
      MYSQL_STMT* s = mysql_stmt_init(m_);
      if (mysql_stmt_prepare(s, c.text.data(), c.text.size()) != 0) Die("prepare for the replay", mysql_stmt_error(s));
      prepared_[c.text] = s;
    }
  }

  // Puts each written table back as it was before: the rows the statements
  // added go, the rows they changed or removed come back, the counter of
  // ids returns. Only those rows are written, so that the server has little
  // to clean up in the background while the next run is timed.
  void Restore() {
    Run("SET FOREIGN_KEY_CHECKS = 0");
    for (const Written& w : written_) {
      const std::string on = Joined(w.key, " AND ", "r.`{0}` = b.`{0}`");
      const std::string first = "`" + w.key.front() + "`";
      Run(fmt::format("DELETE r FROM `{}` r LEFT JOIN `{}`.`{}` b ON {} WHERE b.{} IS NULL", w.table, before_, w.table,
                      on, first));
      if (!w.rest.empty()) {
        Run(fmt::format("UPDATE `{}` r JOIN `{}`.`{}` b ON {} SET {}", w.table, before_, w.table, on,
                        Joined(w.rest, ", ", "r.`{0}` = b.`{0}`")));
      }
      Run(fmt::format(
          "INSERT INTO `{0}` ({1}) SELECT {2} FROM `{3}`.`{0}` b LEFT JOIN `{0}` r ON {4} WHERE r.{5} IS NULL", w.table,
          Joined(w.columns, ", ", "`{0}`"), Joined(w.columns, ", ", "b.`{0}`"), before_, on, first));
      if (w.counter > 0) Run(fmt::format("ALTER TABLE `{}` AUTO_INCREMENT = {}", w.table, w.counter));
    }
    Run("SET FOREIGN_KEY_CHECKS = 1");
  }

  static std::string Joined(const std::vector<std::string>& names, std::string_view between, std::string_view each) {
    std::string out;
    for (const auto& n : names) {
      if (!out.empty()) out += between;
      out += fmt::format(fmt::runtime(each), n);
    }
    return out;
  }

  Reply Query(const std::string& text) {
    if (mysql_real_query(m_, text.data(), text.size()) != 0) {
      return Reply{.kind = Reply::kError, .error = mysql_errno(m_)};
    }
    Reply a;
    for (bool first = true;; first = false) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (first && res == nullptr) a = Reply{Reply::kDone, mysql_affected_rows(m_), mysql_insert_id(m_)};
      if (res != nullptr) mysql_free_result(res);
      if (mysql_next_result(m_) != 0) break;
    }
    return a;
  }

  Reply Execute(const Command& c) {
    MYSQL_STMT* s = prepared_.at(c.text);
    std::vector<MYSQL_BIND> binds(c.params.size(), MYSQL_BIND{});
    std::vector<MYSQL_TIME> times(c.params.size(), MYSQL_TIME{});
    std::vector<char> nulls(c.params.size(), 0);
    for (size_t i = 0; i < c.params.size(); ++i) {
      const Param& p = c.params[i];
      MYSQL_BIND& b = binds[i];
      b.buffer_type = p.type;
      b.is_unsigned = p.is_unsigned;
      nulls[i] = p.is_null;
      b.is_null = reinterpret_cast<my_bool*>(&nulls[i]);
      if (p.is_null) continue;
      if (p.type == MYSQL_TYPE_DATE || p.type == MYSQL_TYPE_DATETIME || p.type == MYSQL_TYPE_TIMESTAMP) {
        MYSQL_TIME& t = times[i];
        const std::string& v = p.value;
        t.time_type = p.type == MYSQL_TYPE_DATE ? MYSQL_TIMESTAMP_DATE : MYSQL_TIMESTAMP_DATETIME;
        if (v.size() >= 4) {
          t.year = static_cast<unsigned>(Little(v, 0, 2));
          t.month = static_cast<unsigned char>(v[2]);
          t.day = static_cast<unsigned char>(v[3]);
        }
        if (v.size() >= 7) {
          t.hour = static_cast<unsigned char>(v[4]);
          t.minute = static_cast<unsigned char>(v[5]);
          t.second = static_cast<unsigned char>(v[6]);
        }
        if (v.size() >= 11) t.second_part = Little(v, 7, 4);
        b.buffer = &t;
      } else {
        // Numbers are laid out in the wire's little-endian order, as in
        // this machine's memory.
        b.buffer = const_cast<char*>(p.value.data());
        b.buffer_length = p.value.size();
      }
    }
    if ((!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) || mysql_stmt_execute(s) != 0) {
      const Reply failed{.kind = Reply::kError, .error = mysql_stmt_errno(s)};
      mysql_stmt_reset(s);
      return failed;
    }
    Reply a;
    if (mysql_stmt_field_count(s) == 0) {
      a = Reply{Reply::kDone, mysql_stmt_affected_rows(s), mysql_stmt_insert_id(s)};
    } else {
      mysql_stmt_store_result(s);
      mysql_stmt_free_result(s);
    }
    while (mysql_stmt_more_results(s)) {
      if (mysql_stmt_next_result(s) > 0) break;
      mysql_stmt_free_result(s);
    }
    return a;
  }

  static uint64_t Little(const std::string& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
  }

  void Run(const std::string& query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) Die(query.substr(0, 120), mysql_error(m_));
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
  }
  std::vector<std::string> Column(const std::string& query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) Die(query, mysql_error(m_));
    MYSQL_RES* res = mysql_store_result(m_);
    std::vector<std::string> out;
    while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[mysql_num_fields(res) - 1]);
    mysql_free_result(res);
    return out;
  }
  // The last column of the first row; with `may_miss`, "" when there is none.
  std::string Value(const std::string& query, bool may_miss = false) {
    auto column = Column(query);
    if (column.empty()) {
      if (may_miss) return "";
      Die(query, "no row");
    }
    return column.front();
  }

  MYSQL* m_;
  std::string before_, replay_;
  std::vector<Command> commands_;
  std::map<std::string, MYSQL_STMT*> prepared_;
  // A table the statements write, and what putting it back needs.
  struct Written {
    std::string table;
    uint64_t counter = 0;                         // its AUTO_INCREMENT before, 0 for none
    std::vector<std::string> columns, key, rest;  // all value columns, the primary key, the others
  };
  std::vector<Written> written_;
};

}  // namespace kuv::bench
