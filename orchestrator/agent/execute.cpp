/*
 * Runs one tool call of a turn and settles it: finds its schema and handler, checks the arguments,
 * lets the validator adjust or refuse, decides on approval, then invokes the handler. A call that
 * was refused for its arguments or whose handler failed is recorded and streamed much like a
 * completed one, and its content is returned so that the turn can go on. A parked call, or a
 * stream that cannot be written, comes back as an error instead. ResolveCall fills in the call
 * that EmitToolDone then reads, so recording comes before streaming.
 */
#include <exception>

#include <nlohmann/json.hpp>

#include "agent/approval.h"
#include "agent/memory.h"
#include "agent/runner.h"
#include "base/channel.h"
#include "base/executor.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

std::string FailureContent(std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = std::string(message);
  j["success"] = false;
  // Text that cannot be encoded gives an empty object, so the content is valid JSON either way.
  return base::EncodeJson(j).value_or("{}");
}

tool::Call CallOf(const Turn& turn, const model::ToolCall& call) {
  tool::Call c;
  c.WorkspaceID = turn.WorkspaceID;
  c.UserID = turn.UserID;
  c.SessionID = turn.SessionID;
  c.DeviceID = turn.DeviceID;
  if (turn.ZoneIsSetting) c.Zone = turn.Zone;
  c.Name = call.ToolName;
  c.Args = call.Args;
  return c;
}

// The id streamed with a finished call: empty when the ID is 0 or the tool is internal, otherwise
// the number as text, 42 giving "42". A call without a schema, as with an unknown tool, keeps its
// number.
std::string ExecuteIDText(const model::ToolCall& call, const tool::Schema* schema) {
  if (call.ID == 0) return "";
  if (schema != nullptr && schema->Kind == tool::kInternal) return "";
  return std::to_string(call.ID);
}

// Arguments a tool can read: empty (no arguments) or one JSON value.
bool ReadableArgs(std::string_view args) { return args.empty() || base::IsJson(args); }

constexpr std::string_view kUnreadableArgs =
    "The arguments of this call are not valid JSON, so the tool was not run. Call it again with its arguments as one "
    "JSON object that follows the tool's input schema.";

// A handler that throws fails its call like one that returned an error: the
// turn goes on and the exception ends nothing else.
base::Result<tool::Result> CallHandler(const tool::Handler& handler, const base::Context& ctx, const tool::Call& c) {
  try {
    return handler(ctx, c);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("tool {} threw: {}", c.Name, e.what()));
  } catch (...) {
    return base::Fail(base::Errorf("tool {} threw", c.Name));
  }
}

}  // namespace

// Finds an "error" member in any letter case, and falls back to result.Err when the content is not
// a JSON object or the member is missing, empty or not a string. Just the first match counts: in
// {"Error":5,"error":"x"} the sorted keys put "Error" first, it is not a string, the loop breaks
// and Err is returned.
std::string ResultErrorText(const tool::Result& result) {
  const nlohmann::json j = base::ParseSortedJson(result.Content).value_or(nullptr);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!base::EqualFoldAscii(it.key(), "error")) continue;
      if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      break;
    }
  }
  return result.Err;
}

// Waits for the work or the deadline, whichever comes first. The channel is held by shared pointer
// because the task may still use it after this function has returned; a late outcome goes into the
// free slot and is dropped with the channel.
base::Result<tool::Result> RunAsyncTool(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                        std::function<base::Result<tool::Result>(const base::Context&)> work) {
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, timeout);
  // One slot: the task never waits to deliver an outcome nobody takes.
  auto outcome = std::make_shared<base::Channel<base::Result<tool::Result>>>(1);
  // Counted by the turn's tracker: when the deadline or the turn ends first,
  // the task is cancelled and its owner still waits for it.
  base::Go(ctx, [deadline_ctx, outcome, work = std::move(work)] { outcome->TrySend(work(deadline_ctx)); });
  auto got = outcome->Recv(deadline_ctx);
  if (!got) {
    // Read before cancel(), so that the error tells why the wait ended and not that it was
    // cancelled here. ErrCanceled is used when the receive failed without a context error.
    base::Error err = deadline_ctx.Err().value_or(base::ErrCanceled);
    cancel();
    return base::Fail(err);
  }
  cancel();
  return std::move(*got);
}

base::Result<tool::Result> Runner::ExecuteTool(const base::Context& ctx, const provider::Resolved& model,
                                               model::ToolCall& call, const Handlers& handlers,
                                               const SchemaIndex& index, const ApprovedActions& approved,
                                               chat::Stream& out, const Turn& turn, MemoryFlag& memory) const {
  auto schema_it = index.find(call.ToolName);
  auto handler_it = handlers.find(call.ToolName);
  if (schema_it == index.end() || handler_it == handlers.end() || !handler_it->second) {
    // A name with a schema but no usable handler counts as unknown too; its schema is still passed
    // on so that the friendly name can be filled in.
    return ToolFailure(ctx, turn, schema_it == index.end() ? nullptr : &schema_it->second, call, "unknown tool", out);
  }
  const tool::Schema& declared = schema_it->second;
  // Arguments a model broke are answered, stored and shown as they came,
  // and the turn goes on; neither validator nor handler sees them.
  if (!ReadableArgs(call.Args)) {
    tool::Result refusal = tool::BadArguments(kUnreadableArgs).value_or(tool::Result{});
    return FinishToolResult(ctx, turn, &declared, call, {}, false, refusal, out, &memory);
  }
  auto [refusal, schema] = RunValidator(ctx, turn, call, declared);
  if (refusal) return FinishToolResult(ctx, turn, &schema, call, {}, false, *refusal, out, &memory);

  const std::string hash = ActionHash(call.ToolName, call.Args);
  const bool was_approved = approved.find(hash) != approved.end();
  // With RequiresApproval set, AutoApprove lets the call run unless the schema says AlwaysAsk;
  // then it takes an approval of this very hash. Example: all three flags true and no matching
  // hash gives false, so the call is refused or parked.
  const bool runs_now = !schema.RequiresApproval || was_approved || (turn.AutoApprove && !schema.AlwaysAsk);
  if (!runs_now) {
    if (!turn.noApprovals.empty()) return RefuseApproval(ctx, turn, call, out);
    return base::Fail(Park(ctx, turn, schema, model, call, hash, nullptr, out));
  }

  Log()
      .Info()
      .Str("tool", call.ToolName)
      .Bool("async", schema.Async)
      .Int("session_id", turn.SessionID)
      .Msg("running tool");
  const auto start = steady_clock::now();
  auto result = InvokeHandler(ctx, turn, schema, call, handler_it->second, out);
  if (!result) {
    Log().Error().Err(result.error()).Str("tool", call.ToolName).Int("session_id", turn.SessionID).Msg("tool failed");
    // The detail of the error is in the log line above; what is recorded and returned says just
    // that the tool failed.
    return ToolFailure(ctx, turn, &schema, call, "the tool failed", out);
  }
  return FinishToolResult(ctx, turn, &schema, call, steady_clock::now() - start, was_approved, *result, out, &memory);
}

std::pair<std::optional<tool::Result>, tool::Schema> Runner::RunValidator(const base::Context& ctx, const Turn& turn,
                                                                          const model::ToolCall& call,
                                                                          const tool::Schema& schema) const {
  auto it = turn.Tools.Validators.find(call.ToolName);
  if (it == turn.Tools.Validators.end() || !it->second) return {std::nullopt, schema};
  tool::Validation verdict = it->second(ctx, CallOf(turn, call));
  if (!verdict.OK) return {verdict.Result, schema};
  // Changed on a copy, so the declared schema in the index stays as it is and the verdict holds
  // for this call alone. An empty title or prompt and an unset risk leave the declared values in
  // place.
  tool::Schema adjusted = schema;
  if (!verdict.ApprovalTitle.empty()) adjusted.ApprovalTitle = verdict.ApprovalTitle;
  if (!verdict.ApprovalPrompt.empty()) adjusted.ApprovalPrompt = verdict.ApprovalPrompt;
  if (verdict.Risk) adjusted.Risk = *verdict.Risk;
  // NeedsApproval wins when a waiver is set as well, and a waiver does not reach a tool marked
  // AlwaysAsk.
  if (verdict.NeedsApproval) {
    adjusted.RequiresApproval = true;
  } else if (verdict.ApprovalWaived && !adjusted.AlwaysAsk) {
    adjusted.RequiresApproval = false;
  }
  return {std::nullopt, adjusted};
}

base::Result<tool::Result> Runner::InvokeHandler(const base::Context& ctx, const Turn& turn, const tool::Schema& schema,
                                                 const model::ToolCall& call, const tool::Handler& handler,
                                                 chat::Stream& out) const {
  tool::Call c = CallOf(turn, call);
  if (!schema.Async) {
    return RunWithHeartbeat(ctx, out, [&] { return CallHandler(handler, ctx, c); });
  }
  // A timeout of zero or below counts as not set, and the runner's own applies.
  auto timeout = schema.AsyncTimeout < std::chrono::nanoseconds(1) ? options_.Timing.AsyncTimeout : schema.AsyncTimeout;
  // The asynchronous task may outlive this call: it keeps its own copies.
  return RunWithHeartbeat(ctx, out, [&] {
    return RunAsyncTool(ctx, timeout,
                        [handler, c](const base::Context& task_ctx) { return CallHandler(handler, task_ctx, c); });
  });
}

base::Result<tool::Result> Runner::RunWithHeartbeat(const base::Context& ctx, chat::Stream& out,
                                                    const std::function<base::Result<tool::Result>()>& work) const {
  // Stopped (and waited for) before `out` can go, however the work ends.
  base::Ticker beats(options_.Timing.Heartbeat, [&ctx, &out] { return !ctx.Done() && out.Heartbeat().has_value(); });
  // The ticker lives until work() has returned. A beat answers false once ctx is done or the
  // heartbeat cannot be written.
  return work();
}

base::Result<tool::Result> Runner::FinishToolResult(const base::Context& ctx, const Turn& turn,
                                                    const tool::Schema* schema, model::ToolCall& call,
                                                    std::chrono::nanoseconds took, bool approved,
                                                    const tool::Result& result, chat::Stream& out,
                                                    MemoryFlag* memory) const {
  if (result.Err == tool::kBadArguments && schema != nullptr) FlagToolMistake(memory, result, *schema);
  const bool failed = !result.Err.empty();
  const std::string status = failed ? "failed" : "completed";
  // Has to come before the event: EmitToolDone reads the RequestedApproval mark that this may set,
  // and a stream that fails afterwards does not cost the record of the outcome.
  ResolveCall(ctx, turn, call, status, result.Content, failed ? ResultErrorText(result) : "", took, approved);
  if (auto r = EmitToolDone(out, call, status, result.Content, took, ExecuteIDText(call, schema)); !r) {
    return base::Fail(r.error());
  }
  return result;
}

base::Result<tool::Result> Runner::ToolFailure(const base::Context& ctx, const Turn& turn, const tool::Schema* schema,
                                               model::ToolCall& call, std::string_view message,
                                               chat::Stream& out) const {
  const std::string content = FailureContent(message);
  if (call.FriendlyName.empty() && schema != nullptr) call.FriendlyName = schema->FriendlyName;
  ResolveCall(ctx, turn, call, "failed", content, message, {}, false);
  // The output is streamed empty, unlike the recorded and returned content, which carries the
  // message.
  if (auto r = EmitToolDone(out, call, "failed", "", {}, ExecuteIDText(call, schema)); !r) return base::Fail(r.error());
  return tool::Result{.Content = content};
}

void Runner::ResolveCall(const base::Context& ctx, const Turn& turn, model::ToolCall& call, std::string_view status,
                         std::string_view content, std::string_view error_text, std::chrono::nanoseconds took,
                         bool approved) const {
  call.Status = std::string(status);
  call.Result = std::string(content);
  call.ErrorText = std::string(error_text);
  call.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Not cleared here: a call that already carries the mark keeps it even when approved is false.
  call.RequestedApproval = call.RequestedApproval || approved;
  call.CompletedAt = Now();
  call.SessionID = turn.SessionID;
  call.WorkspaceID = turn.WorkspaceID;
  auto [record_ctx, cancel] = Detached(ctx);
  auto written = Store().Agent().ResolveToolCall(record_ctx, call);
  cancel();
  // A failed write is logged and not passed on. The call itself is already filled in, so the
  // caller can still stream its end, but StepChanged is not told.
  if (!written) {
    Log().Error().Err(written.error()).Str("tool", call.ToolName).Msg("record tool call");
    return;
  }
  if (turn.StepChanged && call.StepID != 0) turn.StepChanged(call.StepID);
}

base::Result<void> Runner::EmitToolDone(chat::Stream& out, const model::ToolCall& call, std::string_view status,
                                        std::string_view output, std::chrono::nanoseconds took, std::string id,
                                        bool agent) {
  chat::ToolMessage m;
  m.Name = call.ToolName;
  m.FriendlyName = call.FriendlyName.empty() ? call.ToolName : call.FriendlyName;
  m.Service = call.Service;
  m.CallID = call.ToolCallID;
  m.Done = true;
  m.Status = std::string(status);
  m.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  m.Input = call.Args;
  m.Output = std::string(output);
  m.RequestedApproval = call.RequestedApproval;
  m.ID = std::move(id);
  return out.Write({.Type = std::string(chat::kTool), .Agent = agent, .Message = chat::ToJson(m)});
}

}  // namespace kuv::agent
