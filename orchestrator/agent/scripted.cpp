#include "agent/scripted.h"

#include "provider/streaming.h"

namespace kuv::agent {
namespace {

provider::StreamEvent Content(std::string text) {
  return {.Kind = provider::kContentDelta, .ContentDelta = std::move(text)};
}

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

ScriptedProvider::ScriptedProvider(std::vector<ScriptedStep> steps, std::string name)
    : name_(std::move(name)), steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())) {}

ScriptedProvider::~ScriptedProvider() { tasks_->Wait(); }

void ScriptedProvider::Add(ScriptedStep step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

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
  std::lock_guard lock(mu_);
  requests_.push_back(req);
  if (steps_.empty()) return base::Fail("scripted provider: no step left");
  ScriptedStep step = std::move(steps_.front());
  steps_.pop_front();
  if (step.OpenError) return base::Fail(*step.OpenError);
  // Sent like a vendor's stream, by a task of the blocking pool.
  return provider::StartStream(base::Track(ctx, tasks_), [step = std::move(step)](provider::StreamSink& sink) mutable {
    for (auto& ev : step.Events) {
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

}  // namespace kuv::agent
