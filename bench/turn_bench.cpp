// The cost of a turn: whole turns through the run manager and the turn
// runner on a scripted model, against a MariaDB database of the bench's own
// (made on the server KUV_TEST_MYSQL_DSN names, migrated up, dropped at the
// end). Each turn is a person's message, one tool call and an answer.
//
// Beside every figure stand the floors measured in the same run (a bare
// round trip, an autocommit INSERT, BEGIN+INSERT+COMMIT) and what a turn
// asked of the server, read from its status counters: statements
// (Questions), statements prepared (Com_stmt_prepare) and connections
// opened (Connections), and the processor time per turn of this process
// and of the server (the server's only when it runs on this machine). The
// counters are the whole server's: run the bench on a server nothing else
// uses, such as the one scripts/services starts.
//
// Beside turn 1 stands the floor of its own statements: before the timed
// runs, a twin of the bench (same seed, same warm-up, a database of its
// own) runs turn 1 of a new conversation through a tap on the MariaDB wire
// (sqltap.h), and those statements, with the values they carried, are
// replayed bare one after another on one libmariadb connection, prepared
// beforehand as the server's are, in a copy of the database as it stood
// just before that turn; the median of 30 runs, and each statement's own
// median. What turn 1 takes beyond it is this process's work and the
// hand-offs between its threads.
// For figures that agree from run to run, pin the bench and the server
// together to ONE core, the same for both: on a virtual machine, waking a
// thread on another idle core can cost more than a whole round trip on one
// core, so unpinned figures (and the floors beside them) swing with where
// the scheduler puts the threads. Repeat runs and report ranges.
//
//   cmake --preset release && cmake --build --preset release --target turn_bench
//   d=$(mktemp -d /tmp/kuv-svc.XXXXXX); ./scripts/services start $d; source $d/env
//   taskset -apc 12 $(pgrep -f "mariadbd.*$d" | head -1)
//   taskset -c 12 ./build/release/bench/turn_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/scripted.h"
#include "migrations/migrations.h"
#include "run/manager.h"
#include "sqltap.h"
#include "store/sqldb/sqldb.h"
#include "store/sqlstore/sqlstore.h"
#include "tool/result.h"

namespace kuv::bench {
namespace {

constexpr int kReplays = 30;
constexpr int kTwinWarmTurns = 20;
constexpr auto kQuiet = std::chrono::milliseconds(200);

// What the server has done so far, by its own count, and the processor
// time it and this process have spent (microseconds; the server's is -1
// when it cannot be read).
struct ServerCount {
  int64_t statements = 0, prepares = 0, connections = 0;
  double own_cpu_us = 0, server_cpu_us = -1;
};

double CpuMicros(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Turn 1's own statements replayed bare: the median of the whole list and
// of each statement.
struct ReplayFloor {
  double us = 0;
  size_t statements = 0, prepared = 0;
  int differed = 0;
  std::string first_difference;
  std::vector<std::pair<double, std::string>> each;  // median, statement
};
ReplayFloor replay_floor;

struct Floors {
  double round_trip_us = 0, insert_us = 0, tx_insert_us = 0;
};

// Everything a turn runs on, made once for the whole run.
class Bench {
 public:
  static Bench& Get() { return *instance; }

  static base::Result<> Start(const store::sqldb::Dsn& server) {
    instance = new Bench();
    return instance->Open(server, fmt::format("kuv_bench_{}", getpid()), true);
  }
  static void Stop() {
    delete instance;
    instance = nullptr;
  }
  // A bench of its own on `server` (without floors), for recording.
  static std::unique_ptr<Bench> Twin(const store::sqldb::Dsn& server) {
    std::unique_ptr<Bench> twin(new Bench());
    if (auto r = twin->Open(server, fmt::format("kuv_bench_{}_twin", getpid()), false); !r)
      Die("set up a twin", r.error());
    return twin;
  }

  ~Bench() {
    manager_.reset();
    runner_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    if (admin_) {
      (void)admin_->Exec(base::Context::Background(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    }
  }

  const Floors& Measured() const { return floors_; }
  const std::string& Database() const { return name_; }

  int64_t NewConversation() {
    model::AgentSession s;
    s.WorkspaceID = world_.WorkspaceID;
    s.UserID = world_.UserID;
    s.Channel = "chat";
    if (auto r = store_->Agent().CreateSession(ctx_, s); !r) Die("create conversation", r.error());
    return s.ID;
  }

  // Runs one turn in each conversation, all at once, and waits for all.
  void Turns(const std::vector<int64_t>& conversations) {
    const int64_t target = ended_.load() + static_cast<int64_t>(conversations.size());
    for (int64_t id : conversations) {
      auto started = manager_->Start(ctx_, NewTurn(id));
      if (!started) Die("start a turn", started.error());
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_.load() >= target; });
    if (failed_.load() > 0) Die("a turn did not complete", base::Error(last_status_));
  }

  ServerCount Count() {
    ServerCount c;
    auto rows = admin_->Query(ctx_,
                              "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                              "WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_STMT_PREPARE', 'CONNECTIONS')");
    if (!rows) Die("read the server's counters", rows.error());
    for (const store::sqldb::Row& row : *rows) {
      std::string name, value;
      if (auto r = row.Scan(name, value); !r) Die("read the server's counters", r.error());
      int64_t n = std::stoll(value);
      if (name == "QUESTIONS") c.statements = n;
      if (name == "COM_STMT_PREPARE") c.prepares = n;
      if (name == "CONNECTIONS") c.connections = n;
    }
    c.own_cpu_us = CpuMicros(CLOCK_PROCESS_CPUTIME_ID);
    if (server_clock_) c.server_cpu_us = CpuMicros(*server_clock_);
    return c;
  }

 private:
  static inline Bench* instance = nullptr;

  [[noreturn]] static void Die(std::string_view what, const base::Error& err) {
    std::cerr << "turn_bench: " << what << ": " << err.Message() << "\n";
    std::exit(1);
  }

  base::Result<> Open(const store::sqldb::Dsn& server, std::string name, bool floors) {
    name_ = std::move(name);
    auto admin = store::sqldb::DB::Open(server);
    if (!admin) return base::Fail(admin.error());
    admin_ = std::move(*admin);
    if (auto r = admin_->Exec(ctx_, fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE "
                                                "utf8mb4_unicode_ci",
                                                name_));
        !r) {
      return base::Fail(r.error());
    }
    store::sqldb::Dsn dsn = server;
    dsn.database = name_;
    auto opened = store::sqlstore::Open(ctx_, dsn.String());
    if (!opened) return base::Fail(opened.error());
    store_ = std::move(*opened);
    std::ostringstream said;
    if (auto r = migrations::Run(ctx_, store_->DB(), "up", said); !r) return base::Fail(r.error());
    auto world = agent::SeedScriptedWorld(ctx_, store_->DB());
    if (!world) return base::Fail(world.error());
    world_ = *world;
    if (floors) {
      if (auto r = MeasureFloors(); !r) return r;
      FindServerClock();
    }

    // A tool call first; once the tool has answered, the answer.
    provider_ = std::make_shared<agent::ScriptedProvider>([this](const provider::GenerateRequest& req) {
      if (!req.Messages.empty() && req.Messages.back().Role == provider::kRoleTool) {
        return agent::Says({"It is ", "noon."});
      }
      return agent::Calls({{fmt::format("call_{}", ++calls_), "current_time", "{}"}});
    });
    agent::RunnerOptions options;
    options.Models = agent::ScriptedModels(*store_, provider_);
    options.CardSecret = "0123456789abcdef0123456789abcdef";
    auto runner = agent::Runner::New(*store_, std::move(options));
    if (!runner) return base::Fail(runner.error());
    runner_ = *runner;
    manager_ = std::make_unique<run::Manager>(*store_, runner_, nullptr, logging::Logger());
    manager_->OnTurnEnded([this](const agent::Turn&, const std::string& status) {
      std::lock_guard lock(mu_);
      if (status != "completed") {
        ++failed_;
        last_status_ = status;
      }
      ++ended_;
      cv_.notify_all();
    });
    return {};
  }

  agent::Turn NewTurn(int64_t conversation) {
    agent::Turn t;
    t.WorkspaceID = world_.WorkspaceID;
    t.UserID = world_.UserID;
    t.SessionID = conversation;
    t.ModelID = world_.ModelID;
    t.Prompt = "What time is it?";
    t.Zone = "Europe/Berlin";
    tool::Schema clock;
    clock.Name = "current_time";
    clock.FriendlyName = "Current time";
    clock.InputSchema = R"({"type":"object"})";
    clock.Kind = std::string(tool::kBuiltin);
    clock.Risk = std::string(tool::kReadOnly);
    t.Tools.Schemas = {clock};
    t.Tools.Handlers["current_time"] = [](const base::Context&, const tool::Call&) {
      return tool::Success(base::Json{{"now", "2026-03-03T12:00:00Z"}});
    };
    return t;
  }

  // The server's processor clock, when it runs on this machine and its pid
  // file can be read.
  void FindServerClock() {
    auto rows = admin_->Query(ctx_, "SELECT @@pid_file");
    std::string file;
    if (!rows || rows->Size() != 1 || !(*rows)[0].Scan(file)) return;
    pid_t pid = 0;
    if (!(std::ifstream(file) >> pid) || pid <= 0) return;
    clockid_t clock{};
    if (clock_getcpuclockid(pid, &clock) == 0 && CpuMicros(clock) >= 0) server_clock_ = clock;
  }

  // Each floor as the mean of many runs on a warm connection.
  base::Result<> MeasureFloors() {
    store::sqldb::DB& db = store_->DB();
    if (auto r = db.Exec(ctx_,
                         "CREATE TABLE bench_floor (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL) "
                         "ENGINE=InnoDB");
        !r) {
      return base::Fail(r.error());
    }
    constexpr int kRuns = 2000;
    auto mean_us = [&](auto op) -> base::Result<double> {
      for (int i = 0; i < 100; ++i) {
        if (auto r = op(); !r) return base::Fail(r.error());
      }
      auto start = Clock::now();
      for (int i = 0; i < kRuns; ++i) {
        if (auto r = op(); !r) return base::Fail(r.error());
      }
      return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRuns;
    };
    auto rtt = mean_us([&]() -> base::Result<> {
      auto r = db.Exec(ctx_, "DO 1");
      return r ? base::Result<>() : base::Fail(r.error());
    });
    auto insert = mean_us([&]() -> base::Result<> {
      auto r = db.Exec(ctx_, "INSERT INTO bench_floor (v) VALUES (?)", 1);
      return r ? base::Result<>() : base::Fail(r.error());
    });
    auto tx = mean_us([&]() -> base::Result<> {
      return db.Tx(ctx_, [&](store::sqldb::Tx& t) -> base::Result<> {
        auto r = t.Exec(ctx_, "INSERT INTO bench_floor (v) VALUES (?)", 1);
        return r ? base::Result<>() : base::Fail(r.error());
      });
    });
    if (!rtt) return base::Fail(rtt.error());
    if (!insert) return base::Fail(insert.error());
    if (!tx) return base::Fail(tx.error());
    floors_ = {*rtt, *insert, *tx};
    return {};
  }

  base::Context ctx_ = base::Context::Background();
  std::string name_;
  std::unique_ptr<store::sqldb::DB> admin_;
  std::unique_ptr<store::sqlstore::SQLStore> store_;
  agent::ScriptedWorld world_;
  Floors floors_;
  std::optional<clockid_t> server_clock_;
  std::atomic<int64_t> calls_{0};
  std::shared_ptr<agent::ScriptedProvider> provider_;
  std::shared_ptr<agent::Runner> runner_;
  std::unique_ptr<run::Manager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> ended_{0}, failed_{0};
  std::string last_status_;
};

// What the server did over the timed turns, per turn, with the floors.
class PerTurn {
 public:
  void Before() { at_ = Bench::Get().Count(); }
  void After(int64_t turns) {
    ServerCount now = Bench::Get().Count();
    // Each reading is a statement of its own.
    statements_ += now.statements - at_.statements - 1;
    prepares_ += now.prepares - at_.prepares;
    connections_ += now.connections - at_.connections;
    own_cpu_us_ += now.own_cpu_us - at_.own_cpu_us;
    server_cpu_us_ =
        at_.server_cpu_us < 0 || server_cpu_us_ < 0 ? -1 : server_cpu_us_ + now.server_cpu_us - at_.server_cpu_us;
    turns_ += turns;
  }
  void Report(benchmark::State& state) const {
    const Floors& f = Bench::Get().Measured();
    const double turns = static_cast<double>(std::max<int64_t>(turns_, 1));
    state.counters["statements/turn"] = static_cast<double>(statements_) / turns;
    state.counters["prepares/turn"] = static_cast<double>(prepares_) / turns;
    state.counters["connects/turn"] = static_cast<double>(connections_) / turns;
    state.counters["cpu_us/turn"] = own_cpu_us_ / turns;
    if (server_cpu_us_ >= 0) state.counters["server_cpu_us/turn"] = server_cpu_us_ / turns;
    state.counters["turns/s"] = benchmark::Counter(turns, benchmark::Counter::kIsRate);
    state.counters["floor_round_trip_us"] = f.round_trip_us;
    state.counters["floor_insert_us"] = f.insert_us;
    state.counters["floor_tx_insert_us"] = f.tx_insert_us;
  }

 private:
  ServerCount at_;
  int64_t statements_ = 0, prepares_ = 0, connections_ = 0, turns_ = 0;
  double own_cpu_us_ = 0, server_cpu_us_ = 0;
};

// N conversations, each answering one turn at the same time; the figure is
// the time of one round, and turns/s the throughput. First rounds warm the
// pool up: the idle connections are reused last-in first-out, so a burst
// deeper than the ones before meets a connection that is new, or that has
// not yet prepared every statement of a turn. Rounds run until ten in a
// row open no connection and prepare nothing (at most 200), so what is
// counted is the steady state; warm_rounds says how many it took.
void BM_TurnsAtOnce(benchmark::State& state) {
  Bench& b = Bench::Get();
  std::vector<int64_t> conversations;
  for (int64_t i = 0; i < state.range(0); ++i) conversations.push_back(b.NewConversation());
  int warm = 0;
  for (int quiet = 0; quiet < 10 && warm < 200; ++warm) {
    ServerCount before = b.Count();
    b.Turns(conversations);
    ServerCount after = b.Count();
    const bool settled = after.connections == before.connections && after.prepares == before.prepares;
    quiet = settled ? quiet + 1 : 0;
  }
  PerTurn counted;
  for (auto _ : state) {
    state.PauseTiming();
    counted.Before();
    state.ResumeTiming();
    b.Turns(conversations);
    state.PauseTiming();
    counted.After(state.range(0));
    state.ResumeTiming();
  }
  counted.Report(state);
  state.counters["warm_rounds"] = warm;
}
BENCHMARK(BM_TurnsAtOnce)->Arg(1)->Arg(16)->Arg(64)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// One turn of a conversation that has had `range(0) - 1` turns before: the
// first turn of a new conversation, or a turn of a long one.
void BM_TurnOfOneConversation(benchmark::State& state) {
  Bench& b = Bench::Get();
  const int64_t earlier = state.range(0) - 1;
  // A conversation to warm the pool, then the one measured.
  b.Turns({b.NewConversation()});
  int64_t conversation = b.NewConversation();
  for (int64_t i = 0; i < earlier; ++i) b.Turns({conversation});
  PerTurn counted;
  std::vector<double> took;
  for (auto _ : state) {
    state.PauseTiming();
    if (earlier == 0) conversation = b.NewConversation();
    counted.Before();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    b.Turns({conversation});
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    counted.After(1);
    state.ResumeTiming();
  }
  counted.Report(state);
  if (earlier == 0 && replay_floor.us > 0 && !took.empty()) {
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    state.counters["median_us"] = took[took.size() / 2];
    state.counters["bare_replay_us"] = replay_floor.us;
    state.counters["x_bare_replay"] = took[took.size() / 2] / replay_floor.us;
  }
}
BENCHMARK(BM_TurnOfOneConversation)->Arg(1)->Arg(200)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Records turn 1 of a new conversation on a twin of the bench through a tap
// and replays its statements bare (see the top of this file).
ReplayFloor RecordAndReplay(const store::sqldb::Dsn& server) {
  SqlTap tap(server.host, static_cast<int>(server.port));
  store::sqldb::Dsn through = server;
  through.host = "127.0.0.1";
  through.port = static_cast<unsigned>(tap.Port());
  std::unique_ptr<Bench> twin = Bench::Twin(through);
  for (int i = 0; i < kTwinWarmTurns; ++i) twin->Turns({twin->NewConversation()});
  const int64_t conversation = twin->NewConversation();
  tap.WaitQuiet(kQuiet);
  Replayer replayer(server, twin->Database(), tap.ClientFlags());
  tap.Record(true);
  twin->Turns({conversation});
  // The run's end is written before the turn-ended hook; anything later
  // still belongs to the turn.
  tap.WaitQuiet(kQuiet);
  tap.Record(false);
  std::vector<Command> recorded = tap.Recorded();
  replayer.Load(recorded);

  ReplayFloor floor;
  floor.statements = recorded.size();
  floor.prepared =
      static_cast<size_t>(std::count_if(recorded.begin(), recorded.end(), [](const Command& c) { return c.prepared; }));
  std::vector<double> totals;
  std::vector<std::vector<double>> each(recorded.size());
  for (int i = 0; i < kReplays; ++i) {
    int differed = 0;
    std::string first;
    std::vector<double> times;
    totals.push_back(replayer.RunOnce(differed, first, &times));
    for (size_t k = 0; k < times.size(); ++k) each[k].push_back(times[k]);
    if (differed > floor.differed) floor.differed = differed, floor.first_difference = first;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  floor.us = median(totals);
  for (size_t k = 0; k < recorded.size(); ++k) {
    std::string text = recorded[k].text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    floor.each.emplace_back(median(each[k]), text.substr(0, 110));
  }
  return floor;
}

}  // namespace
}  // namespace kuv::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "turn_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts one)\n";
    return 2;
  }
  auto server = kuv::store::sqldb::ParseDsn(dsn);
  if (!server) {
    std::cerr << "turn_bench: read KUV_TEST_MYSQL_DSN: " << server.error().Message() << "\n";
    return 2;
  }
  kuv::bench::replay_floor = kuv::bench::RecordAndReplay(*server);
  if (auto r = kuv::bench::Bench::Start(*server); !r) {
    std::cerr << "turn_bench: set up: " << r.error().Message() << "\n";
    return 1;
  }
  const kuv::bench::Floors& f = kuv::bench::Bench::Get().Measured();
  std::cout << fmt::format("floors: round trip {:.1f} us, autocommit INSERT {:.1f} us, BEGIN+INSERT+COMMIT {:.1f} us\n",
                           f.round_trip_us, f.insert_us, f.tx_insert_us);
  const kuv::bench::ReplayFloor& r = kuv::bench::replay_floor;
  std::cout << fmt::format(
      "turn 1's {} statements ({} prepared) replayed bare on one connection: {:.0f} us (median of {}; {})\n",
      r.statements, r.prepared, r.us, kuv::bench::kReplays,
      r.differed == 0 ? "every statement answered as it did"
                      : fmt::format("{} answered otherwise, the first: {}", r.differed, r.first_difference));
  for (const auto& [us, text] : r.each) std::cout << fmt::format("  {:7.1f} us  {}\n", us, text);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kuv::bench::Bench::Stop();
  return 0;
}
