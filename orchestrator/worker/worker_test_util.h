// The fixture of the worker tests: a fresh migrated database with one
// workspace, the store over it, a capability name of the test's own (so
// that tests share one NATS server without meeting), a captured log, and
// helpers to enqueue jobs and watch them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/conversation.h"
#include "queue/natsqueue.h"
#include "queue/queue.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/eventually.h"
#include "testing/migrated.h"

namespace kuv::worker::testutil {

// Log lines kept as parsed JSON.
class LogCapture {
 public:
  logging::Logger Logger();
  std::vector<base::Json> Lines() const;
  // The lines whose message is `message`.
  std::vector<base::Json> With(const std::string& message) const;
  bool Has(const std::string& message) const { return !With(message).empty(); }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

class WorkerTest : public kuv::testing::MigratedStoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A queue on the NATS server with a stream of its own that holds the job
  // subjects of `capabilities`; skips or fails without the server.
  std::unique_ptr<queue::NATS> OpenNats(const std::vector<std::string>& capabilities);

  // Writes a job of `kind` for `capability` and, when a queue is given,
  // announces it there as the server does.
  model::Job Enqueue(const std::string& kind, const std::string& capability, int64_t max_attempts = 0,
                     queue::Queue* announce = nullptr);
  model::Job Get(const std::string& id);
  // Polls the job until `pred` holds (false after `limit`).
  bool WaitForJob(const std::string& id, const std::function<bool(const model::Job&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // A capability name no other test uses.
  static std::string UniqueCapability();

  int64_t ws = 0;
  std::string cap;
  LogCapture logs;

 private:
  std::string nats_url_;
  std::vector<std::string> streams_;
};

// Jobs pass through NATS and the database, so they get a longer limit.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return kuv::testing::Eventually(cond, limit);
}

}  // namespace kuv::worker::testutil
