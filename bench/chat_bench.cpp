// The cost of a chat turn over HTTP, each figure beside a floor measured in
// the same run:
//   (a) POST /v1/chat/stream of a new conversation whose model calls the
//       clock once and then answers, the vendor (a stand-in speaking
//       Anthropic's messages API on loopback) answering each request at
//       once: the median time of a whole turn beside two floors of its own
//       database round trips:
//         - statements x SELECT 1: the statements one turn makes (the
//           server's Questions counter over 50 turns) times the median of a
//           bare SELECT 1 on one connection; each real statement costs more
//           than SELECT 1, so this floor is low;
//         - the bare replay: one turn's own statements, recorded off the
//           wire (sqltap.h) on a twin server with the same seed and warm-up,
//           with the values their parameters had, executed again one after
//           another on one bare libmariadb connection (prepared beforehand,
//           as the server's are), in a copy of the database as it stood just
//           before that turn and put back after each run; the median of 30
//           runs. Every statement must answer as it did (the same rows
//           changed, the same ids inserted, the same errors): the bench says
//           how many did not. What the turn takes beyond this floor is the
//           server's own work.
//       and turns per second with 1 and 64 conversations at once.
//   (b) 10,000 event streams attached to one running turn, their clients in
//       a child process: the server's resident memory in all and per
//       listener, whether every listener received every frame, the time to
//       deliver the turn's frames to all of them against a plain Node server
//       (sse_fanout_server.mjs, Node's own http module) sending the same
//       bytes to 10,000 streams of the same client, and the server's
//       resident memory and threads idle before, attached, and 1, 10 and
//       30 s after the listeners left. `chat_bench fanout` runs (b) alone.
// The API server runs in this process on a database of the bench's own
// (made on the server KUV_TEST_MYSQL_DSN names, migrated up, dropped at the
// end); run it on a MariaDB nothing else uses, such as the one
// scripts/services starts.
//
// Measure with the bench and MariaDB pinned to ONE core: on a virtual
// machine, waking a thread on another idle core costs tens of microseconds,
// so a round trip between two processes on two cores costs ten times one on
// the same core, and unpinned figures swing with where the scheduler puts
// the threads:
//   cmake --preset release && cmake --build --preset release --target chat_bench
//   d=$(mktemp -d); ./scripts/services start $d; source $d/env
//   taskset -apc 14 $(pgrep -f "mariadbd.*$d" | head -1)
//   taskset -c 14 ./build/release/bench/chat_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "benchkit.h"
#include "crypto/keyring.h"
#include "run/manager.h"
#include "sqltap.h"

extern char** environ;

namespace kuv::bench {
namespace {

constexpr auto kSpan = std::chrono::seconds(3);
constexpr int kLatencyRuns = 200;
constexpr int kListeners = 10000;
constexpr int kLiveFrames = 100;
constexpr int kWarmUp = 20;
constexpr int kReplays = 30;
constexpr auto kQuiet = std::chrono::milliseconds(200);

// Server-sent events of Anthropic's messages API.
std::string Event(const base::Json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data.value("type", ""), data.dump());
}

std::string MessageStart() {
  return Event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_bench"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "bench"},
                  {"content", base::Json::array()},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 20}, {"output_tokens", 1}}}}}});
}

std::string TextBlock(const std::string& text) {
  return Event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         Event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string Stop(const std::string& reason) {
  return Event({{"type", "content_block_stop"}, {"index", 0}}) +
         Event({{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}, {"usage", {{"output_tokens", 5}}}}) +
         Event({{"type", "message_stop"}});
}

// The vendor: model "bench" calls the clock, then answers once the request
// carries the clock's result; model "hang" says one word and then nothing
// until the client leaves.
asio::awaitable<bool> Answer(tcp::socket& socket, const bhttp::request<bhttp::string_body>& req) {
  const bool hang = req.body().find("\"model\":\"hang\"") != std::string::npos;
  std::string body = MessageStart();
  if (hang) {
    body += TextBlock("Once");
  } else if (req.body().find("tool_result") != std::string::npos) {
    body += TextBlock("It is noon.") + Stop("end_turn");
  } else {
    body +=
        Event(
            {{"type", "content_block_start"},
             {"index", 0},
             {"content_block",
              {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "current_time"}, {"input", base::Json::object()}}}}) +
        Event({{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}}) +
        Stop("tool_use");
  }
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/event-stream");
  res.keep_alive(!hang);
  res.body() = std::move(body);
  res.prepare_payload();
  if (!hang) {
    auto [write_ec, written] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    co_return !write_ec;
  }
  // No length: the body runs until the connection ends, which the client
  // decides.
  res.content_length(boost::none);
  co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return false;
}

struct Models {
  int64_t workspace = 0, agent = 0, bench = 0, hang = 0;
};

API::Seed Seeding(const std::string& vendor_url, Models& models) {
  return [vendor_url, &models](store::sqlstore::SQLStore& st, const model::Workspace& ws, const model::User&) {
    const base::Context ctx = base::Context::Background();
    models.workspace = ws.ID;
    auto ring = Must(crypto::ParseKeyring("1:" + std::string(64, 'a'), "1"), "open the key ring");
    model::AIVendor vendor;
    vendor.WorkspaceID = ws.ID;
    vendor.VendorKey = "anthropic";
    vendor.Name = "Bench";
    vendor.BaseURL = vendor_url;
    vendor.Credentials = Must(ring.Seal("sk-bench"), "seal the key");
    vendor.Status = "active";
    Must(st.Vendors().Create(ctx, vendor, {}), "create the vendor");
    for (auto [key, into] : {std::pair{"bench", &models.bench}, std::pair{"hang", &models.hang}}) {
      model::AIModel m;
      m.WorkspaceID = ws.ID;
      m.VendorID = vendor.ID;
      m.ModelKey = key;
      m.Type = "chat";
      m.Status = "active";
      Must(st.AIModels().Create(ctx, m, {}), "create a model");
      *into = m.ID;
    }
    model::Agent agent;
    agent.WorkspaceID = ws.ID;
    agent.Key = "default";
    agent.Name = "Gateway";
    agent.Status = "active";
    agent.ModelID = models.bench;
    agent.Tools = std::vector<std::string>{"current_time"};
    Must(st.Agents().Create(ctx, agent, {}), "create the agent");
    models.agent = agent.ID;
  };
}

const std::string kTurn = base::Json{{"prompt", "What time is it?"}}.dump();

// One whole turn of a new conversation, on a connection of its own.
void Turn(int port, const std::string& token) {
  const std::string events = Client(port, token).Post("/v1/chat/stream", kTurn);
  if (events.find("It is noon.") == std::string::npos) Die("a turn", events);
}

// Turns completed per second, and how many starts the server refused as
// beyond the person's or the workspace's share of turns at once.
struct Throughput {
  double PerSecond = 0;
  int64_t Refused = 0;
};

// `conversations` clients each start new conversations one after another.
// A start refused as "busy" is sent again when another turn ends, as the
// refusal asks, so the figure is what the admitted turns achieve.
Throughput TurnsPerSecond(int port, const std::string& token, int conversations) {
  std::atomic<int64_t> done{0}, refused{0};
  std::mutex mu;
  std::condition_variable ended;
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + kSpan;
  std::vector<std::thread> threads;
  for (int i = 0; i < conversations; ++i) {
    threads.emplace_back([&] {
      std::this_thread::sleep_until(start);
      int64_t n = 0;
      while (Clock::now() < end) {
        auto res = Client(port, token).Send("/v1/chat/stream", kTurn);
        if (res.result() == bhttp::status::conflict && res.body().find("\"busy\"") != std::string::npos) {
          ++refused;
          std::unique_lock lock(mu);
          ended.wait_for(lock, std::chrono::milliseconds(50));
          continue;
        }
        if (res.result() != bhttp::status::ok) {
          Die("POST /v1/chat/stream", fmt::format("{}: {}", res.result_int(), res.body()));
        }
        if (res.body().find("It is noon.") == std::string::npos) Die("a turn", res.body());
        ++n;
        ended.notify_all();
      }
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  return {static_cast<double>(done.load()) / std::chrono::duration<double>(kSpan).count(), refused.load()};
}

// ---- (b): the listeners' side, in a child process ---------------------------

// Attaches `n` event streams to the run and counts the frames each gets;
// says "attached" once every stream has its first frame and, at the end,
// the fewest and most frames a stream received. The first stream's events
// are written to `events`, one a line, for the Node server to send again.
int Listeners(int port, const std::string& token, const std::string& chat, const std::string& run, int n,
              const std::string& events) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  asio::io_context ioc;
  std::atomic<int> attached{0};
  std::vector<int> frames(static_cast<size_t>(n), 0);
  std::string first_stream;
  const std::string body = base::Json{{"chat_id", chat}, {"run", run}, {"after", -1}}.dump();
  const std::string request = fmt::format(
      "POST /v1/chat/attach HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      token, body.size(), body);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          tcp::socket socket(ioc);
          for (int tries = 0;; ++tries) {
            auto [ec] =
                co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                              asio::as_tuple(asio::use_awaitable));
            if (!ec) break;
            if (tries > 50) Die("connect a listener", ec.message());
            socket = tcp::socket(ioc);
          }
          co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
          std::string seen;
          char buf[4096];
          bool counted = false;
          for (;;) {
            auto [ec, got] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            seen.append(buf, got);
            // Count whole events and keep only what follows the last one.
            for (size_t at; (at = seen.find("\n\n")) != std::string::npos;) {
              if (const size_t data = seen.find("data: "); data < at) {
                ++frames[static_cast<size_t>(i)];
                if (i == 0) first_stream.append(seen, data + 6, at - data - 6).push_back('\n');
              }
              seen.erase(0, at + 2);
            }
            if (!counted && frames[static_cast<size_t>(i)] > 0) {
              counted = true;
              if (++attached == n) std::cout << "attached" << std::endl;
            }
          }
        },
        asio::detached);
  }
  ioc.run();
  std::ofstream(events) << first_stream;
  auto [fewest, most] = std::minmax_element(frames.begin(), frames.end());
  std::cout << "frames " << *fewest << " " << *most << std::endl;
  return 0;
}

// Starts a turn that keeps going and answers its conversation and run.
std::pair<std::string, std::string> HangingTurn(int port, const std::string& token) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/chat/stream", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::authorization, "Bearer " + token);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = base::Json{{"prompt", "Tell me a long story."}}.dump();
  req.prepare_payload();
  bhttp::write(socket, req);
  std::string seen;
  char buf[4096];
  while (seen.find("\"type\":\"delta\"") == std::string::npos) {
    boost::system::error_code ec;
    size_t got = socket.read_some(asio::buffer(buf), ec);
    if (ec) Die("start a turn", seen);
    seen.append(buf, got);
  }
  auto after = [&](std::string_view key, char end) {
    size_t at = seen.find(key);
    if (at == std::string::npos) Die("start a turn", seen);
    at += key.size();
    return seen.substr(at, seen.find(end, at) - at);
  };
  return {after("\"chat_id\":\"", '"'), after("X-KUV-Run: ", '\r')};
}

// The resident memory and the threads of this process.
struct Footprint {
  int64_t KiB = 0;
  int64_t Threads = 0;
};

Footprint Now() {
  Footprint f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.KiB = std::stoll(line.substr(6));
    if (line.starts_with("Threads:")) f.Threads = std::stoll(line.substr(8));
  }
  return f;
}

std::string Shown(const Footprint& f) {
  return fmt::format("{:.1f} MiB, {} threads", static_cast<double>(f.KiB) / 1024, f.Threads);
}

// A child process with its standard output (and, if asked, its standard
// input) on pipes of ours.
struct Child {
  pid_t Pid = 0;
  FILE* Out = nullptr;
  int In = -1;

  std::string Line() const {
    char buf[256];
    if (std::fgets(buf, sizeof buf, Out) == nullptr) Die("a child", "ended early");
    return std::string(buf);
  }
  // Closes its input and waits for it to end.
  void Wait() {
    if (In >= 0) ::close(In), In = -1;
    int status = 0;
    ::waitpid(Pid, &status, 0);
    std::fclose(Out);
  }
};

Child Start(std::vector<std::string> args, bool with_input) {
  int out_fds[2], in_fds[2] = {-1, -1};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) Die("pipe", std::strerror(errno));
  if (with_input && ::pipe2(in_fds, O_CLOEXEC) != 0) Die("pipe", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  if (with_input) posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Die("spawn", args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fds[1]);
  if (with_input) ::close(in_fds[0]);
  child.Out = ::fdopen(out_fds[0], "r");
  child.In = in_fds[1];
  return child;
}

// Attaches the listeners to the server at `port`, calls `send` once each
// has its first frame, and gives the seconds from then until every stream
// ended, and the fewest and most frames a stream got.
struct Delivery {
  double AttachSeconds = 0;
  double Seconds = 0;
  int64_t Fewest = 0;
  int64_t Most = 0;
  Footprint Attached;
};

Delivery Deliver(int port, const std::string& token, const std::string& chat, const std::string& run_id,
                 const std::string& events, const std::function<void()>& send) {
  Child listeners = Start(
      {"/proc/self/exe", "listeners", std::to_string(port), token, chat, run_id, std::to_string(kListeners), events},
      false);
  Delivery d;
  const auto t0 = Clock::now();
  if (listeners.Line().rfind("attached", 0) != 0) Die("listeners", "did not attach");
  d.AttachSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  d.Attached = Now();
  const auto t1 = Clock::now();
  send();
  const std::string totals = listeners.Line();
  d.Seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  listeners.Wait();
  std::sscanf(totals.c_str(), "frames %ld %ld", &d.Fewest, &d.Most);
  return d;
}

int FanOut(API& api, Models& models, const std::string& token) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  auto agent = Must(api.App().Store.Agents().GetByKey(base::Context::Background(), models.workspace, "default"),
                    "read the agent");
  agent.ModelID = models.hang;
  Must(api.App().Store.Agents().Update(base::Context::Background(), agent, {}), "switch the agent's model");
  auto [chat, run_id] = HangingTurn(api.Port(), token);
  auto run = api.App().Runs->Get(run_id);
  if (!run) Die("find the run", run_id);
  const std::filesystem::path events =
      std::filesystem::temp_directory_path() / fmt::format("chat_bench-events-{}", ::getpid());

  const Footprint idle = Now();
  const Delivery ours = Deliver(api.Port(), token, chat, run_id, events, [&] {
    for (int i = 0; i < kLiveFrames; ++i) {
      chat::Frame f;
      f.Type = std::string(chat::kDelta);
      f.Message = fmt::format(" word {}", i);
      Must(run->Write(f), "write a frame");
    }
    chat::Frame last;
    last.Type = std::string(chat::kResult);
    last.Final = true;
    last.Message = "The end.";
    Must(run->Write(last), "write the last frame");
  });
  const auto left = Clock::now();
  run->Cancel();
  std::vector<std::pair<int, Footprint>> after;
  for (int s : {1, 10, 30}) {
    std::this_thread::sleep_until(left + std::chrono::seconds(s));
    after.emplace_back(s, Now());
  }

  // The same bytes from a plain Node server to the same client.
  Child node = Start({"node", KUV_SSE_FANOUT_SERVER, events.string()}, true);
  const std::string listening = node.Line();
  if (!listening.starts_with("port ")) Die("the Node server", listening);
  const Delivery floor = Deliver(std::stoi(listening.substr(5)), token, chat, run_id, events.string() + ".node", [&] {
    if (::write(node.In, "go\n", 3) != 3) Die("the Node server", std::strerror(errno));
  });
  node.Wait();
  std::filesystem::remove(events);
  std::filesystem::remove(events.string() + ".node");

  const int64_t expected = static_cast<int64_t>(run->Frames().size());
  auto all = [&](const Delivery& d) { return d.Fewest == expected && d.Most == expected; };
  const double per_listener = static_cast<double>(ours.Attached.KiB - idle.KiB) * 1024.0 / kListeners;
  fmt::print("{} event streams attached to one running turn ({:.1f} s to attach)\n", kListeners, ours.AttachSeconds);
  fmt::print(
      "  resident {:.1f} MiB before, {:.1f} MiB attached: {:.0f} bytes per listener (target: all under 1024 MiB)\n",
      static_cast<double>(idle.KiB) / 1024, static_cast<double>(ours.Attached.KiB) / 1024, per_listener);
  fmt::print("  {} frames in the run; every listener got between {} and {} ({})\n", expected, ours.Fewest, ours.Most,
             all(ours) ? "all of them" : "NOT all");
  fmt::print("  the Node server's listeners got between {} and {} ({})\n", floor.Fewest, floor.Most,
             all(floor) ? "all of them" : "NOT all");
  fmt::print("  {} frames to all in {:.2f} s; the Node server {:.2f} s: ratio {:.2f} (target <= 1.00)\n",
             kLiveFrames + 1, ours.Seconds, floor.Seconds, ours.Seconds / floor.Seconds);
  fmt::print("  idle before: {}; attached: {}\n", Shown(idle), Shown(ours.Attached));
  for (const auto& [s, f] : after) fmt::print("  {:>2} s after they left: {}\n", s, Shown(f));
  return all(ours) && all(floor) ? 0 : 1;
}

// One turn's statements with their values, recorded off the wire on a twin
// of the measured server (same seed, same warm-up), and a replayer holding
// the database as it stood just before that turn.
std::pair<std::vector<Command>, std::unique_ptr<Replayer>> RecordTurn(const store::sqldb::Dsn& server,
                                                                      const std::string& vendor_url) {
  SqlTap tap(server.host, static_cast<int>(server.port));
  store::sqldb::Dsn through = server;
  through.host = "127.0.0.1";
  through.port = static_cast<unsigned>(tap.Port());
  Models models;
  API twin(through, Seeding(vendor_url, models));
  const std::string token = twin.SignIn();
  for (int i = 0; i < kWarmUp; ++i) Turn(twin.Port(), token);
  // A turn's last writes (the run's end, the notices after it) follow the
  // end of its stream: wait until they are done before and after.
  tap.WaitQuiet(kQuiet);
  auto replayer = std::make_unique<Replayer>(server, twin.Database(), tap.ClientFlags());
  tap.Record(true);
  Turn(twin.Port(), token);
  tap.WaitQuiet(kQuiet);
  tap.Record(false);
  std::vector<Command> recorded = tap.Recorded();
  replayer->Load(recorded);
  return {std::move(recorded), std::move(replayer)};
}

int Run(const store::sqldb::Dsn& server) {
  LoopbackServer vendor(Answer, 2);
  const std::string vendor_url = fmt::format("http://127.0.0.1:{}", vendor.Port());
  auto [recorded, replayer] = RecordTurn(server, vendor_url);
  int differed = 0;
  std::string first_difference;
  std::vector<double> replays;
  for (int i = 0; i < kReplays; ++i) {
    int d = 0;
    std::string first;
    replays.push_back(replayer->RunOnce(d, first));
    if (d > differed) differed = d, first_difference = first;
  }
  std::nth_element(replays.begin(), replays.begin() + kReplays / 2, replays.end());
  const double replay_us = replays[kReplays / 2];
  const auto prepared = std::count_if(recorded.begin(), recorded.end(), [](const Command& c) { return c.prepared; });

  Models models;
  Probe probe(server);
  API api(server, Seeding(vendor_url, models));
  const std::string token = api.SignIn();
  for (int i = 0; i < kWarmUp; ++i) Turn(api.Port(), token);
  constexpr int kCounted = 50;
  const int64_t before = probe.Questions();
  const uint64_t sent_before = store::sqldb::StatementsSent();
  for (int i = 0; i < kCounted; ++i) Turn(api.Port(), token);
  // A turn's last writes follow the end of its stream.
  std::this_thread::sleep_for(kQuiet);
  const uint64_t sent = store::sqldb::StatementsSent() - sent_before;
  const int64_t after = probe.Questions();
  // Each turn must have run the tool, not answered a call to a tool its
  // agent lacks.
  const std::string calls =
      probe.Value(fmt::format("SELECT COUNT(*) FROM `{}`.agent_tool_calls WHERE status = 'completed'", api.Database()));
  if (std::stoll(calls) < kWarmUp + kCounted) Die("check the turns' tool calls", calls + " completed");
  const double statements = static_cast<double>(after - before - 1) / kCounted;
  const double turn_us = MedianMicros(kLatencyRuns, [&] { Turn(api.Port(), token); });
  const double select_us = MedianMicros(3000, [&] { (void)probe.Value("SELECT 1"); });
  const double floor_us = statements * select_us;
  fmt::print("POST /v1/chat/stream, a new conversation, one tool call, median of {}\n", kLatencyRuns);
  fmt::print("  {:.1f} statements per turn, SELECT 1 {:.1f} us: floor {:.0f} us\n", statements, select_us, floor_us);
  fmt::print("  {:.1f} statements per turn sent through the server's database layer (target <= 22)\n",
             static_cast<double>(sent) / kCounted);
  fmt::print("  one turn's {} statements ({} prepared) replayed bare on one connection: {:.0f} us (median of {}; {})\n",
             recorded.size(), prepared, replay_us, kReplays,
             differed == 0 ? "every statement answered as it did"
                           : fmt::format("{} answered otherwise, the first: {}", differed, first_difference));
  for (const Command& c : recorded) fmt::print("    {} {}\n", c.prepared ? "exec " : "query", c.text.substr(0, 150));
  fmt::print("  median {:.0f} us, ratio {:.2f} (target <= 2.00), {:.2f} to the bare replay\n", turn_us,
             turn_us / floor_us, turn_us / replay_us);
  for (int conversations : {1, 64}) {
    const Throughput t = TurnsPerSecond(api.Port(), token, conversations);
    fmt::print(
        "  {:>2} conversations at once: {:.0f} turns/s ({} starts refused as beyond the shares and sent again)\n",
        conversations, t.PerSecond, t.Refused);
  }
  return FanOut(api, models, token);
}

int FanOutOnly(const store::sqldb::Dsn& server) {
  LoopbackServer vendor(Answer, 2);
  Models models;
  API api(server, Seeding(fmt::format("http://127.0.0.1:{}", vendor.Port()), models));
  const std::string token = api.SignIn();
  for (int i = 0; i < kWarmUp; ++i) Turn(api.Port(), token);
  return FanOut(api, models, token);
}

}  // namespace
}  // namespace kuv::bench

int main(int argc, char** argv) {
  if (argc == 8 && std::string_view(argv[1]) == "listeners") {
    return kuv::bench::Listeners(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]), argv[7]);
  }
  const bool fan_out_only = argc == 2 && std::string_view(argv[1]) == "fanout";
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "chat_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts one)\n";
    return 2;
  }
  auto server = kuv::store::sqldb::ParseDsn(dsn);
  if (!server) kuv::bench::Die("read KUV_TEST_MYSQL_DSN", server.error().Message());
  return fan_out_only ? kuv::bench::FanOutOnly(*server) : kuv::bench::Run(*server);
}
