// A MariaDB Restore of 100,000 rows beside its floor: the same rows put in
// one by one through one prepared INSERT in one transaction, as the same
// account, on the same server, in the same run. Prints both medians and
// their ratio.
//
//   ./build/release/bench/dbserver_restore_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbserver/mariadb.h"
#include "dbserver/myconn.h"
#include "supervise/process.h"

namespace {

using namespace kuv;
using Clock = std::chrono::steady_clock;
// The source table, the dump and the floor's inserts all come from this one count, and the final
// report prints it.
constexpr int kRows = 100000;
// Counted rounds only; the loop in main runs one more. An odd number lets Median return a true
// middle value.
constexpr int kRounds = 3;

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  std::cerr << "bench: " << what << ": " << why << "\n";
  std::exit(1);
}
// Unwraps a result or ends the process through Die, so callers can use the value on the same line.
// The result is taken by value, which lets the contents be moved out, as the engine and
// connections are.
template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
  return std::move(*r);
}
void Must(base::Result<> r, std::string_view what) {
  if (!r) Die(what, r.error().Message());
}

// mkdtemp writes the chosen name over the six X's in place, so it needs the writable buffer of a
// std::string, and the same string then holds the finished path.
std::string TempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("make a folder", "mkdtemp");
  return tmpl;
}

// Sorts its own copy, so the caller's round order stays as it was. With three values it returns
// index 1, the middle one. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The five columns stand in the order of the five placeholders in both INSERT statements and of
// the values built for each row; change them together.
const char* kCreate =
    "CREATE TABLE rows_here (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), at DATETIME(3), "
    "score DOUBLE)";

}  // namespace

int main() {
  std::string bundle = TempDir("kuv-bench-bundle-"), state = TempDir("kuv-bench-appdb-");
  supervise::Command cmd;
  cmd.Path = "/bin/bash";
  cmd.Args = {std::string(KUV_SOURCE_DIR) + "/scripts/personal-bundle", bundle};
  cmd.Env = supervise::BaseEnvironment();
  auto out = supervise::RunCollecting(base::Context::Background(), cmd, "");
  if (out.Err) Die("lay out MariaDB", out.Output);
  auto db = Must(dbserver::MariaDBServer::New(bundle, state + "/mariadb", logging::Logger()), "make the engine");
  auto ctx = base::Context::Background();
  Must(db->Ensure(ctx), "start MariaDB");

  std::string pw = Must(dbserver::NewPassword(), "password");
  Must(db->Provision(ctx, "app_source", pw), "provision");
  auto src =
      Must(dbserver::MyConn::Connect(
               {.user = "app_source", .password = pw, .database = "app_source", .port = db->Port(), .utc = true}),
           "connect");
  Must(src->Exec(kCreate), "create");
  Must(src->Exec("START TRANSACTION"), "begin");
  auto fill = Must(src->Prepare("INSERT INTO rows_here VALUES (?, ?, ?, ?, ?)"), "prepare");
  // Kept in memory so the floor can insert the very same values later without paying for their
  // formatting inside its timed span.
  std::vector<std::vector<dbserver::MyParam>> rows;
  for (int i = 0; i < kRows; ++i) {
    // For i = 1234 this gives 1234, "name number 1234", "234.34", "2024-01-01 00:00:34.234" and
    // 617.0. Only the id is unique, as the primary key needs.
    rows.push_back({int64_t{i}, fmt::format("name number {}", i), fmt::format("{}.{:02}", i % 1000, i % 100),
                    fmt::format("2024-01-01 00:00:{:02}.{:03}", i % 60, i % 1000), i * 0.5});
    Must(fill->Run(rows.back()), "fill");
  }
  Must(src->Exec("COMMIT"), "commit");
  // Taken once, after the commit, so every round restores the same dump.
  std::string dump = Must(db->Dump(ctx, "app_source"), "dump");

  std::vector<double> restores, floors;
  // Round 0 warms the server's buffers and is not counted.
  for (int round = 0; round <= kRounds; ++round) {
    std::string name = fmt::format("app_restored_{}", round), floor = fmt::format("app_floor_{}", round);
    std::string rpw = Must(dbserver::NewPassword(), "password");
    Must(db->Provision(ctx, name, rpw), "provision");
    // Restore is timed from a name whose database has just been dropped, and neither this nor the
    // provisioning counts towards its time.
    Must(db->DropDatabase(ctx, name), "drop");
    auto t0 = Clock::now();
    Must(db->Restore(ctx, name, name, rpw, dump), "restore");
    double restore_took = std::chrono::duration<double>(Clock::now() - t0).count();

    std::string fpw = Must(dbserver::NewPassword(), "password");
    Must(db->Provision(ctx, floor, fpw), "provision");
    auto f = Must(
        dbserver::MyConn::Connect({.user = floor, .password = fpw, .database = floor, .port = db->Port(), .utc = true}),
        "connect");
    Must(f->Exec(kCreate), "create");
    // The clock starts after the connection and the empty table are ready, so the floor covers the
    // transaction, the prepare, the inserts and the commit.
    auto t1 = Clock::now();
    Must(f->Exec("START TRANSACTION"), "begin");
    auto insert = Must(f->Prepare("INSERT INTO rows_here VALUES (?, ?, ?, ?, ?)"), "prepare");
    for (const auto& row : rows) Must(insert->Run(row), "insert");
    Must(f->Exec("COMMIT"), "commit");
    double floor_took = std::chrono::duration<double>(Clock::now() - t1).count();
    if (round > 0) {
      restores.push_back(restore_took);
      floors.push_back(floor_took);
    }
    Must(db->Drop(ctx, name), "drop");
    Must(db->Drop(ctx, floor), "drop");
  }
  // The vectors hold no entry for round 0, so index 0 is printed as round 1.
  for (int i = 0; i < kRounds; ++i)
    std::cout << fmt::format("round {}: restore {:.3f} s, inserts {:.3f} s\n", i + 1, restores[static_cast<size_t>(i)],
                             floors[static_cast<size_t>(i)]);
  // Each median is taken on its own, so the two sides of the ratio may come from different rounds.
  double restore = Median(restores), floor = Median(floors);
  std::cout << fmt::format(
      "restore of {} rows: {:.3f} s; prepared inserts in one transaction: {:.3f} s; ratio {:.2f} "
      "(at most 1.5 asked)\n",
      kRows, restore, floor, restore / floor);
  (void)db->Drop(ctx, "app_source");
  // The server's data lies under the state folder, so it is stopped before that folder is removed.
  db->Stop();
  std::error_code ec;
  std::filesystem::remove_all(bundle, ec);
  std::filesystem::remove_all(state, ec);
  return 0;
}
