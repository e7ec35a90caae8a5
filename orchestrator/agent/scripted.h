// A model provider for tests: it replays scripted steps, one per streamed
// call, and keeps every request it was sent.
//
//   auto model = std::make_shared<ScriptedProvider>(std::vector<ScriptedStep>{
//       Calls({{"call_1", "current_time", "{}"}}),   // step 1: a tool call
//       Says({"It is ", "noon."}),                    // step 2: the answer
//   });
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/runner.h"
#include "base/error.h"
#include "base/executor.h"
#include "provider/gateway.h"
#include "provider/provider.h"
#include "store/sqldb/sqldb.h"
#include "store/store.h"

namespace kuv::agent {

struct ScriptedStep {
  // Sent in order; then the stream closes.
  std::vector<provider::StreamEvent> Events;
  // The stream cannot be opened at all.
  std::optional<base::Error> OpenError;
  // After the events, wait until the caller's context ends, as a model
  // that never finishes.
  bool Hang = false;
};

// Text in these pieces, then usage and done.
ScriptedStep Says(std::vector<std::string> pieces, provider::Usage usage = {400, 20, 0, 0});
// Optional text, the tool calls, then usage and done.
ScriptedStep Calls(std::vector<provider::ToolCall> calls, std::string text = "",
                   provider::Usage usage = {400, 20, 0, 0});
// The pieces, then an error event.
ScriptedStep Breaks(base::Error err, std::vector<std::string> pieces = {});
ScriptedStep FailsToOpen(base::Error err);
// The pieces, then nothing until the caller gives up.
ScriptedStep Hangs(std::vector<std::string> pieces = {});

// Makes the answer to one request.
using Responder = std::function<ScriptedStep(const provider::GenerateRequest&)>;

class ScriptedProvider final : public provider::Provider {
 public:
  explicit ScriptedProvider(std::vector<ScriptedStep> steps, std::string name = "anthropic");
  // Answers every stream with what `respond` makes of its request, and
  // keeps no requests: for runs of many turns, as benchmarks make.
  explicit ScriptedProvider(Responder respond, std::string name = "anthropic");
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;
  // Waits for the tasks of the streams it opened.
  ~ScriptedProvider() override;

  void Add(ScriptedStep step);
  // Every request a stream was opened with, in order.
  std::vector<provider::GenerateRequest> Requests() const;
  size_t Left() const;

  base::Result<provider::Capabilities> Capabilities(const base::Context& ctx, std::string_view model) override;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx, std::string_view model,
                                                      const std::vector<std::string>& texts) override;
  base::Result<provider::GenerateResponse> Generate(const base::Context& ctx,
                                                    const provider::GenerateRequest& req) override;
  base::Result<std::vector<provider::ModelInfo>> ListModels(const base::Context& ctx) override;
  provider::Media Media() const override { return {}; }
  std::string Name() const override { return name_; }
  // Fails with "scripted provider: no step left" when the script is used up.
  base::Result<provider::EventStream> Stream(const base::Context& ctx, const provider::GenerateRequest& req) override;
  base::Result<std::string> Transcribe(const base::Context& ctx, std::string_view model, std::string_view file_name,
                                       std::string_view audio) override;

 private:
  const std::string name_;
  const Responder respond_;
  mutable std::mutex mu_;
  std::deque<ScriptedStep> steps_;
  std::vector<provider::GenerateRequest> requests_;
  std::shared_ptr<base::Tracker> tasks_ = std::make_shared<base::Tracker>();
};

// The rows a scripted turn runs on: a workspace, a person, a vendor and an
// active model of it.
struct ScriptedWorld {
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t VendorID = 0;
  int64_t ModelID = 0;
};
base::Result<ScriptedWorld> SeedScriptedWorld(const base::Context& ctx, store::sqldb::DB& db);

// Models resolved through a real gateway reading `store`, every vendor's
// client being `provider`.
ModelResolver ScriptedModels(store::Store& store, std::shared_ptr<provider::Provider> provider);

}  // namespace kuv::agent
