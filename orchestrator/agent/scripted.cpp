/*
 * Builds canned event streams and plays them back through the provider interface, so an agent turn
 * can run without a real model. The step builders fill a ScriptedStep; Stream takes one step per
 * call, from the queue or from the responder, and a tracked task sends its events to the caller.
 * Callers of Stream, Add, Requests and Left share the queue and the request list under mu_. The
 * functions at the end seed the database rows for a turn and put a provider behind a gateway.
 */
#include "agent/scripted.h"

#include "provider/streaming.h"

namespace kuv::agent {
namespace {

provider::StreamEvent Content(std::string text) {
  return {.Kind = provider::kContentDelta, .ContentDelta = std::move(text)};
}

// Says and Calls finish with this pair, usage before done. Breaks and Hangs leave it out, so their
// streams carry neither event.
void AddEnd(ScriptedStep& step, provider::Usage usage) {
  step.Events.push_back({.Kind = provider::kUsage, .Usage = usage});
  step.Events.push_back({.Kind = provider::kDone});
}

}  // namespace

ScriptedStep Says(std::vector<std::string> pieces, provider::Usage usage) {
  ScriptedStep step;
  for (auto& p : pieces) step.Events.push_back(Content(std::move(p)));
  AddEnd(step, usage);
  return step;
}

ScriptedStep Calls(std::vector<provider::ToolCall> calls, std::string text, provider::Usage usage) {
  ScriptedStep step;
  // Empty text adds no content event, so the stream then starts with the first tool call.
  if (!text.empty()) step.Events.push_back(Content(std::move(text)));
  for (auto& c : calls) step.Events.push_back({.Kind = provider::kToolCall, .ToolCall = std::move(c)});
  AddEnd(step, usage);
  return step;
}

ScriptedStep Breaks(base::Error err, std::vector<std::string> pieces) {
  ScriptedStep step;
  for (auto& p : pieces) step.Events.push_back(Content(std::move(p)));
  step.Events.push_back({.Kind = provider::kError, .Err = std::move(err)});
  return step;
}

// Events stay empty, because Stream returns the error before it starts a task.
ScriptedStep FailsToOpen(base::Error err) {
  ScriptedStep step;
  step.OpenError = std::move(err);
  return step;
}

ScriptedStep Hangs(std::vector<std::string> pieces) {
  ScriptedStep step;
  for (auto& p : pieces) step.Events.push_back(Content(std::move(p)));
  step.Hang = true;
  return step;
}

// respond_ stays empty here, and that is what makes Stream read the queue.
ScriptedProvider::ScriptedProvider(std::vector<ScriptedStep> steps, std::string name)
    : name_(std::move(name)), steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())) {}

ScriptedProvider::ScriptedProvider(Responder respond, std::string name)
    : name_(std::move(name)), respond_(std::move(respond)) {}

// A hanging step keeps its task alive until the context of its sink ends, so that must happen
// before this can return.
ScriptedProvider::~ScriptedProvider() { tasks_->Wait(); }

void ScriptedProvider::Add(ScriptedStep step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

// Returns a copy taken under the lock, so the caller can read it while other streams are being
// opened.
std::vector<provider::GenerateRequest> ScriptedProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedProvider::Left() const {
  std::lock_guard lock(mu_);
  return steps_.size();
}

base::Result<provider::EventStream> ScriptedProvider::Stream(const base::Context& ctx,
                                                             const provider::GenerateRequest& req) {
  ScriptedStep step;
  if (respond_) {
    // Runs without the lock, so a responder used by concurrent streams has to guard its own state.
    step = respond_(req);
  } else {
    std::lock_guard lock(mu_);
    // Recorded before the queue is checked, so a call beyond the end of the script still shows up
    // in Requests.
    requests_.push_back(req);
    if (steps_.empty()) return base::Fail("scripted provider: no step left");
    // Taken out under the lock, so two concurrent calls never get the same step. A step that fails
    // to open is used up as well.
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  if (step.OpenError) return base::Fail(*step.OpenError);
  // Sent like a vendor's stream, by a task of the blocking pool.
  return provider::StartStream(base::Track(ctx, tasks_), [step = std::move(step)](provider::StreamSink& sink) mutable {
    for (auto& ev : step.Events) {
      // A refused send ends the task at once: the remaining events are dropped and Hang is not
      // looked at.
      if (!sink.Send(std::move(ev))) return;
    }
    if (step.Hang) sink.Ctx().Wait();
  });
}

base::Result<provider::Capabilities> ScriptedProvider::Capabilities(const base::Context&, std::string_view) {
  return provider::Capabilities{.SupportsTools = true, .SupportsStreaming = true, .SupportsReasoning = true};
}

base::Result<std::vector<std::vector<float>>> ScriptedProvider::Embed(const base::Context&, std::string_view,
                                                                      const std::vector<std::string>&) {
  return base::Fail(provider::ErrUnsupported);
}

// Only Stream plays the script. A call here takes no step and records no request.
base::Result<provider::GenerateResponse> ScriptedProvider::Generate(const base::Context&,
                                                                    const provider::GenerateRequest&) {
  return base::Fail(provider::ErrUnsupported);
}

base::Result<std::vector<provider::ModelInfo>> ScriptedProvider::ListModels(const base::Context&) {
  return base::Fail(provider::ErrNoModelList);
}

base::Result<std::string> ScriptedProvider::Transcribe(const base::Context&, std::string_view, std::string_view,
                                                       std::string_view) {
  return base::Fail(provider::ErrNoTranscription);
}

namespace {

// Answers for any ids without a lookup, which fits SeedScriptedWorld storing no credentials. The
// builder in ScriptedModels ignores both of its arguments.
class NoCredentials final : public provider::CredentialOpener {
 public:
  base::Result<std::string> VendorCredentials(const base::Context&, int64_t, int64_t) override { return ""; }
};

}  // namespace

// The order matters: the vendor row needs the workspace id, and the model row needs both. The
// first failing insert ends the function, and rows inserted before it are not removed here.
base::Result<ScriptedWorld> SeedScriptedWorld(const base::Context& ctx, store::sqldb::DB& db) {
  ScriptedWorld w;
  auto ws = db.Exec(ctx,
                    "INSERT INTO workspaces (slug, name, created_at, updated_at) "
                    "VALUES ('runtime', 'Runtime', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  if (!ws) return base::Fail(ws.error());
  w.WorkspaceID = static_cast<int64_t>(ws->last_insert_id);
  auto user = db.Exec(ctx,
                      "INSERT INTO users (email, name, password_hash, created_at, updated_at) "
                      "VALUES ('person@example.com', 'Person', 'x', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))");
  if (!user) return base::Fail(user.error());
  w.UserID = static_cast<int64_t>(user->last_insert_id);
  auto vendor = db.Exec(ctx,
                        "INSERT INTO ai_vendors (workspace_id, vendor_key, name, status, created_at, updated_at) "
                        "VALUES (?, 'anthropic', 'Anthropic', 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                        w.WorkspaceID);
  if (!vendor) return base::Fail(vendor.error());
  w.VendorID = static_cast<int64_t>(vendor->last_insert_id);
  auto m = db.Exec(ctx,
                   "INSERT INTO ai_models (workspace_id, vendor_id, model_key, context_window, status, created_at, "
                   "updated_at) VALUES (?, ?, 'claude-test', 200000, 'active', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                   w.WorkspaceID, w.VendorID);
  if (!m) return base::Fail(m.error());
  w.ModelID = static_cast<int64_t>(m->last_insert_id);
  return w;
}

ModelResolver ScriptedModels(store::Store& store, std::shared_ptr<provider::Provider> provider) {
  auto gateway = std::make_shared<provider::Gateway>(StoreModelLookup(store), std::make_shared<NoCredentials>());
  // The builder hands out the same pointer for every vendor, so all of them draw on one script and
  // one request list.
  gateway->UseProviderBuilder([provider = std::move(provider)](const model::AIVendor&, const std::string&) {
    return base::Result<std::shared_ptr<provider::Provider>>(provider);
  });
  return ResolverOf(gateway);
}

}  // namespace kuv::agent
