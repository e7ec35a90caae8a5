/*
 * Sets up and clears away what a worker test needs around its pools: a workspace row, NATS
 * streams, stored jobs and captured logs. Set-up keeps the id of the workspace that later jobs
 * belong to, and OpenNats records stream names for tear-down to delete. Jobs go into the store
 * first and are then announced if a queue is given; tests follow them by polling the store.
 */
#include "worker/worker_test_util.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nats/nats.h>

#include "testing/service.h"

namespace kuv::worker::testutil {

logging::Logger LogCapture::Logger() {
  // The sink holds its own shared pointers, so a logger can go on writing after the LogCapture is
  // gone.
  return logging::Logger::ToSink(logging::Level::kDebug, true, [mu = mu_, lines = lines_](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  });
}

std::vector<base::Json> LogCapture::Lines() const {
  std::vector<base::Json> out;
  std::lock_guard lock(*mu_);
  for (const std::string& line : *lines_) out.push_back(base::Json::parse(line));
  return out;
}

std::vector<base::Json> LogCapture::With(const std::string& message) const {
  std::vector<base::Json> out;
  for (base::Json& line : Lines()) {
    // Lines() returned a fresh vector, so moving out of it leaves the captured log intact.
    if (line.value("message", "") == message) out.push_back(std::move(line));
  }
  return out;
}

std::string WorkerTest::UniqueCapability() {
  static std::atomic<int> counter{0};
  // The process id separates test processes on one server and the counter separates names within a
  // process: process 412 gets w412n0, then w412n1.
  return fmt::format("w{}n{}", getpid(), counter++);
}

void WorkerTest::SetUp() {
  MigratedStoreTest::SetUp();
  if (SetUpEnded()) return;
  auto r = st->DB().Exec(ctx,
                         "INSERT INTO workspaces (slug, name, created_at, updated_at) "
                         "VALUES ('ws', 'Workspace', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ws = static_cast<int64_t>(r->last_insert_id);
  cap = UniqueCapability();
}

void WorkerTest::TearDown() {
  if (HasFailure()) {
    for (const base::Json& line : logs.Lines()) std::cerr << "log: " << line.dump() << "\n";
  }
  if (!streams_.empty()) {
    // The queue from OpenNats belongs to the test body, so deletion uses a connection of its own.
    // It is best effort: failures are ignored.
    natsConnection* admin = nullptr;
    jsCtx* js = nullptr;
    if (natsConnection_ConnectTo(&admin, nats_url_.c_str()) == NATS_OK &&
        natsConnection_JetStream(&js, admin, nullptr) == NATS_OK) {
      for (const std::string& s : streams_) js_DeleteStream(js, s.c_str(), nullptr, nullptr);
    }
    if (js != nullptr) jsCtx_Destroy(js);
    if (admin != nullptr) natsConnection_Destroy(admin);
  }
  MigratedStoreTest::TearDown();
}

std::unique_ptr<queue::NATS> WorkerTest::OpenNats(const std::vector<std::string>& capabilities) {
  nats_url_ = kuv::testing::ServiceAddress("KUV_TEST_NATS_URL");
  if (nats_url_.empty()) {
    if (std::getenv("CI") != nullptr) ADD_FAILURE() << "KUV_TEST_NATS_URL is not set under CI";
    return nullptr;
  }
  queue::NatsOptions options;
  // Named after the first capability, so the list must not be empty.
  options.Stream = "KUV_TEST_" + capabilities.front();
  options.Subjects.clear();
  // Kinds contain a dot, so jobs.w412n0.agent.run has two tokens after the capability; ">" matches
  // both, where "*" would match one.
  for (const std::string& c : capabilities) options.Subjects.push_back(fmt::format("jobs.{}.>", c));
  auto q = queue::Connect(ctx, nats_url_, options);
  EXPECT_TRUE(q.has_value()) << q.error().Message();
  if (!q) return nullptr;
  streams_.push_back(options.Stream);
  return std::move(*q);
}

model::Job WorkerTest::Enqueue(const std::string& kind, const std::string& capability, int64_t max_attempts,
                               queue::Queue* announce) {
  model::Job j;
  j.WorkspaceID = ws;
  j.Kind = kind;
  j.Subject = fmt::format("jobs.{}.{}", capability, kind);
  j.Payload = R"({"n":1})";
  j.MaxAttempts = max_attempts;
  // The task below carries j.ID, which isn't set here, so the store call has to come first.
  auto r = st->Jobs().Enqueue(ctx, j);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (announce != nullptr) {
    auto sent = announce->Enqueue(ctx, j.Subject, queue::Task{.ID = j.ID, .Kind = j.Kind, .WorkspaceID = ws});
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  }
  return j;
}

model::Job WorkerTest::Get(const std::string& id) {
  auto j = st->Jobs().Get(ctx, id);
  EXPECT_TRUE(j.has_value()) << j.error().Message();
  return j.value_or(model::Job{});
}

bool WorkerTest::WaitForJob(const std::string& id, const std::function<bool(const model::Job&)>& pred,
                            std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        // A failed read counts as not yet, so polling goes on until the limit.
        auto j = st->Jobs().Get(ctx, id);
        return j.has_value() && pred(*j);
      },
      limit);
}

}  // namespace kuv::worker::testutil
