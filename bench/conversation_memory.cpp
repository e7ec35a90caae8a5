// The heap a finished conversation leaves behind. The API server runs in
// this process on a database of the bench's own (made on the server
// KUV_TEST_MYSQL_DSN names, migrated up, dropped at the end), its vendor a
// stand-in speaking Anthropic's messages API on loopback that answers at
// once. After a warm-up, 5,000 new conversations of one turn each (eight
// clients at once); the heap in use is read before them, once they have
// all ended, and once the run manager has forgotten their runs (five
// minutes after the last, so the bench takes about seven). Beside each
// figure: its cost per conversation. What stays after the runs are
// forgotten should be nothing but the conversations' share of caches whose
// size is bounded.
//
// The heap in use is glibc's (mallinfo2: chunks in use and mapped blocks,
// every arena); in a build with AddressSanitizer it is the sanitizer's
// count of live allocations, and KUV_BENCH_PROFILE=1 prints what holds the
// live heap at the end, by allocating stack.
//
//   cmake --preset release && cmake --build --preset release --target conversation_memory_bench
//   d=$(mktemp -d); ./scripts/services start $d; source $d/env
//   ./build/release/bench/conversation_memory_bench
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "benchkit.h"
#include "crypto/keyring.h"
#include "run/manager.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// The sanitizer's count of live bytes (g++ ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kuv::bench {
namespace {

constexpr int kWarmUp = 100;
constexpr int kConversations = 5000;
constexpr int kClients = 8;

int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

std::string Event(const base::Json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data.value("type", ""), data.dump());
}

// The vendor: every request gets the same short answer at once.
asio::awaitable<bool> Answer(tcp::socket& socket, const bhttp::request<bhttp::string_body>&) {
  std::string body =
      Event({{"type", "message_start"},
             {"message",
              {{"id", "msg_bench"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "bench"},
               {"content", base::Json::array()},
               {"stop_reason", nullptr},
               {"usage", {{"input_tokens", 20}, {"output_tokens", 1}}}}}}) +
      Event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      Event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hello."}}}}) +
      Event({{"type", "content_block_stop"}, {"index", 0}}) +
      Event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
      Event({{"type", "message_stop"}});
  bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/event-stream");
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, written] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

API::Seed Seeding(const std::string& vendor_url) {
  return [vendor_url](store::sqlstore::SQLStore& st, const model::Workspace& ws, const model::User&) {
    const base::Context ctx = base::Context::Background();
    auto ring = Must(crypto::ParseKeyring("1:" + std::string(64, 'a'), "1"), "open the key ring");
    model::AIVendor vendor;
    vendor.WorkspaceID = ws.ID;
    vendor.VendorKey = "anthropic";
    vendor.Name = "Bench";
    vendor.BaseURL = vendor_url;
    vendor.Credentials = Must(ring.Seal("sk-bench"), "seal the key");
    vendor.Status = "active";
    Must(st.Vendors().Create(ctx, vendor, {}), "create the vendor");
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    m.VendorID = vendor.ID;
    m.ModelKey = "bench";
    m.Type = "chat";
    m.Status = "active";
    Must(st.AIModels().Create(ctx, m, {}), "create a model");
    model::Agent agent;
    agent.WorkspaceID = ws.ID;
    agent.Key = "default";
    agent.Name = "Gateway";
    agent.Status = "active";
    agent.ModelID = m.ID;
    Must(st.Agents().Create(ctx, agent, {}), "create the agent");
  };
}

// Runs `n` new conversations of one turn each, one after another (an event
// stream ends its connection), and answers the last one's run.
std::string Conversations(int port, const std::string& token, int n) {
  asio::io_context ioc;
  std::string run;
  for (int i = 0; i < n; ++i) {
    tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/chat/stream", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = R"({"prompt":"Hi"})";
    req.prepare_payload();
    bhttp::write(socket, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    if (res.result() != bhttp::status::ok || res.body().find("Hello.") == std::string::npos) {
      Die("a conversation", res.body());
    }
    run = std::string(res["X-KUV-Run"]);
  }
  return run;
}

void InParallel(int port, const std::string& token, int total, std::vector<std::string>& last_runs) {
  std::vector<std::thread> clients;
  last_runs.assign(kClients, "");
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { last_runs[static_cast<size_t>(c)] = Conversations(port, token, total / kClients); });
  }
  for (auto& t : clients) t.join();
}

std::string PerConversation(int64_t bytes, int n) {
  return fmt::format("{:.1f} KiB per conversation", static_cast<double>(bytes) / 1024.0 / n);
}

int Run(const store::sqldb::Dsn& server) {
  LoopbackServer vendor(Answer, 2);
  API api(server, Seeding(fmt::format("http://127.0.0.1:{}", vendor.Port())));
  const std::string token = api.SignIn();
  std::vector<std::string> runs;
  InParallel(api.Port(), token, kWarmUp, runs);
  while (api.App().Runs->Live() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int64_t before = HeapInUse();

  const auto t0 = Clock::now();
  InParallel(api.Port(), token, kConversations, runs);
  while (api.App().Runs->Live() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t ended = HeapInUse();

  fmt::print("{} conversations of one turn in {:.1f} s; waiting until their runs are forgotten\n", kConversations,
             took);
  const auto forgotten = [&] {
    for (const auto& uid : runs) {
      if (api.App().Runs->Get(uid) != nullptr) return false;
    }
    return true;
  };
  while (!forgotten()) std::this_thread::sleep_for(std::chrono::seconds(1));
  // The eviction of the last few may still be under way on the I/O thread.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t after = HeapInUse();

  fmt::print("heap in use: {:.1f} MiB before\n", static_cast<double>(before) / 1048576.0);
  fmt::print("  {:.1f} MiB once the turns have ended: {}\n", static_cast<double>(ended) / 1048576.0,
             PerConversation(ended - before, kConversations));
  fmt::print("  {:.1f} MiB once their runs are forgotten: {} (target: under 1 KiB)\n",
             static_cast<double>(after) / 1048576.0, PerConversation(after - before, kConversations));
#if defined(__SANITIZE_ADDRESS__)
  if (const char* profile = std::getenv("KUV_BENCH_PROFILE"); profile != nullptr && *profile == '1') {
    __sanitizer_print_memory_profile(90, 40);
  }
#endif
  return 0;
}

}  // namespace
}  // namespace kuv::bench

int main() {
  const char* dsn = std::getenv("KUV_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::cerr << "conversation_memory_bench: set KUV_TEST_MYSQL_DSN to a MariaDB server (scripts/services starts "
                 "one)\n";
    return 2;
  }
  auto server = kuv::store::sqldb::ParseDsn(dsn);
  if (!server) kuv::bench::Die("read KUV_TEST_MYSQL_DSN", server.error().Message());
  return kuv::bench::Run(*server);
}
