/*
 * Halts a turn at a tool call that needs the person's approval, and finishes that call once they
 * have answered. Park stores a snapshot of the call, marks the call and the session as waiting,
 * and sends the confirm card. CompleteParkedTool rebuilds the call from the snapshot and then runs
 * it or records the rejection. RefuseApproval serves turns in which nobody can be asked. The
 * snapshot has to be stored before the card goes out, or an answer could arrive for a park that
 * does not exist.
 */
#include "agent/approval.h"
#include "agent/runner.h"
#include "base/jsonenc.h"
#include "store/parks/parks.h"

namespace kuv::agent {
namespace {

using std::chrono::steady_clock;

// Used for both the stored result and the frame to the client, so the two agree.
constexpr std::string_view kRejected =
    R"({"error":"The user did not approve this action.","rejected":true,"success":false})";

// Empty for a call that has no stored id and for internal tools. A missing schema does not count
// as internal, so such a call still gets its id.
std::string ParkIDText(const model::ToolCall& call, const tool::Schema* schema) {
  if (call.ID == 0) return "";
  if (schema != nullptr && schema->Kind == tool::kInternal) return "";
  return std::to_string(call.ID);
}

}  // namespace

// Returns an error on every path: ErrTurnParked is the good outcome and tells the caller to end
// the turn here, and anything else means that parking failed.
base::Error Runner::Park(const base::Context& ctx, const Turn& turn, const tool::Schema& schema,
                         const provider::Resolved& model, model::ToolCall& call, const std::string& action_hash,
                         const ParkedDelegation* delegation, chat::Stream& out) const {
  auto seed = NewTokenSeed();
  if (!seed) return seed.error();
  // The token itself is not put in the snapshot, only its hash and the seed; deriving it again
  // takes the seed and CardSecret together.
  const std::string token = TokenFromSeed(options_.CardSecret, *seed);
  const base::Time expires = Now() + std::chrono::duration_cast<base::Time::duration>(ApprovalWindow(turn.ApprovalTTL));

  model::ParkSnapshot park;
  park.TokenHash = HashToken(token);
  park.TokenSeed = *seed;
  park.WorkspaceID = turn.WorkspaceID;
  park.SessionID = turn.SessionID;
  park.UserID = turn.UserID;
  // For a sub-agent's call this is the turn's own model, not the one the sub-agent runs on.
  park.ModelID = delegation != nullptr ? turn.ModelID : model.Model.ID;
  park.DeviceID = turn.DeviceID;
  park.ToolName = call.ToolName;
  park.ToolCallID = call.ToolCallID;
  park.ToolArgs = call.Args;
  park.ActionHash = action_hash;
  // CompleteParkedTool compares this with the tool's definition at the time of the answer.
  park.DefinitionHash = schema.DefinitionHash;
  park.ExpiresAt = expires;
  if (delegation != nullptr) {
    park.AgentKey = delegation->Key;
    park.ParentToolCallID = delegation->ParentCallID;
    park.HandoffMode = delegation->Mode;
    if (delegation->ID != 0) park.DelegationID = delegation->ID;
  }
  store::AgentStore& st = Store().Agent();
  store::parks::ParkStore& parks = store::parks::Of(Store());
  if (delegation != nullptr && delegation->Detached) {
    if (auto r = parks.CreateParkSequenced(ctx, park); !r) return r.error();
  } else {
    if (auto r = parks.CreatePark(ctx, park); !r) return r.error();
  }

  // Until here a failure returns with the call and the session unmarked. From here on the park
  // exists, so trouble with the status or the card's content is only logged.
  call.RequestedApproval = true;
  ResolveCall(ctx, turn, call, "approval_required", "", "", {}, true);
  // The `delegate` call that is waiting for the sub-agent cannot finish before the approval
  // either, so it is marked the same way. A detached delegation leaves its parent call alone.
  if (delegation != nullptr && !delegation->Detached) {
    model::ToolCall parent;
    parent.SessionID = turn.SessionID;
    parent.WorkspaceID = turn.WorkspaceID;
    parent.ToolCallID = delegation->ParentCallID;
    parent.ToolName = "delegate";
    parent.FriendlyName = "Delegate to an agent";
    parent.RequestedApproval = true;
    ResolveCall(ctx, turn, parent, "approval_required", "", "", {}, true);
  }
  if (auto r = st.SetSessionStatus(ctx, turn.SessionID, "waiting_approval"); !r) {
    Log().Error().Err(r.error()).Int("session_id", turn.SessionID).Msg("mark session waiting");
  }

  tool::Call shown;
  shown.WorkspaceID = turn.WorkspaceID;
  shown.UserID = turn.UserID;
  shown.SessionID = turn.SessionID;
  shown.DeviceID = turn.DeviceID;
  shown.Name = call.ToolName;
  shown.Args = call.Args;
  tool::CardOutcome card = turn.Tools.CardFor(ctx, schema, shown);
  if (card.Error) {
    Log()
        .Warn()
        .Err(*card.Error)
        .Str("tool", call.ToolName)
        .Msg("the tool could not say what its card shows; the plain card is shown");
  }
  chat::ConfirmRequest request;
  request.Token = token;
  request.Title = card.Card.Title;
  request.Description = card.Card.Description;
  request.Severity = schema.Risk;
  request.Details = call.Args;
  request.ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  if (card.Card.Preview) request.Preview = tool::ToJson(card.Card)["preview"];
  // If this write fails the park stays stored, but the caller gets the write's error instead of
  // ErrTurnParked.
  auto written =
      out.Write({.Type = std::string(chat::kConfirmRequest), .Final = true, .Message = chat::ToJson(request)});
  if (!written) return written.error();
  return ErrTurnParked;
}

// Needs turn.Resume to be set. The tool may have gone or changed since the call was parked, so the
// schema can be null, and each use below allows for that.
base::Result<void> Runner::CompleteParkedTool(const base::Context& ctx, const Turn& turn, const Handlers& handlers,
                                              const SchemaIndex& index, chat::Stream& out) const {
  const Resume& resume = *turn.Resume;
  const model::ParkSnapshot& park = resume.Snapshot;
  auto schema_it = index.find(park.ToolName);
  const tool::Schema* schema = schema_it == index.end() ? nullptr : &schema_it->second;

  model::ToolCall call;
  call.SessionID = turn.SessionID;
  call.WorkspaceID = turn.WorkspaceID;
  call.ToolCallID = park.ToolCallID;
  call.ToolName = park.ToolName;
  call.Args = park.ToolArgs;
  call.FriendlyName = schema != nullptr && !schema->FriendlyName.empty() ? schema->FriendlyName : park.ToolName;
  call.Service = schema != nullptr ? schema->Service : "";
  call.RequestedApproval = true;

  // The client learns that the card is settled before the tool starts. If it cannot be told, the
  // method returns and the tool is not run.
  chat::ConfirmResolved resolved{resume.Token, resume.Approved ? "approved" : "rejected"};
  if (auto r = out.Write({.Type = std::string(chat::kConfirmResolved), .Message = chat::ToJson(resolved)}); !r) {
    return r;
  }

  if (!resume.Approved) {
    ResolveCall(ctx, turn, call, "rejected", kRejected, "", {}, true);
    return EmitToolDone(out, call, "rejected", kRejected, {}, ParkIDText(call, schema));
  }

  auto handler_it = handlers.find(park.ToolName);
  // A handler can be listed and still be an empty function, so both are tested. The failure is
  // given as the tool's result and the method succeeds, unless reporting it fails.
  if (handler_it == handlers.end() || !handler_it->second) {
    auto r = ToolFailure(ctx, turn, schema, call, "the tool is no longer available", out);
    return r ? base::Result<void>{} : base::Fail(r.error());
  }
  // Approval covers only the definition the person was shown. With a hash in the snapshot, a
  // missing schema counts as a change; with an empty hash there is nothing to compare and the call
  // goes on.
  if (!park.DefinitionHash.empty() && (schema == nullptr || schema->DefinitionHash != park.DefinitionHash)) {
    auto r = ToolFailure(ctx, turn, schema, call,
                         "the external service changed this action while approval was pending; please ask again", out);
    return r ? base::Result<void>{} : base::Fail(r.error());
  }
  // Reached without a schema only if the snapshot has no definition hash; the handler then runs
  // with a schema that holds just the name.
  const tool::Schema current = schema != nullptr ? *schema : tool::Schema{.Name = park.ToolName};
  const auto start = steady_clock::now();
  auto result = InvokeHandler(ctx, turn, current, call, handler_it->second, out);
  if (!result) {
    Log().Error().Err(result.error()).Str("tool", call.ToolName).Msg("approved tool failed");
    auto r = ToolFailure(ctx, turn, schema, call, "the tool failed", out);
    return r ? base::Result<void>{} : base::Fail(r.error());
  }
  const auto took = steady_clock::now() - start;
  ResolveCall(ctx, turn, call, "completed", result->Content, "", took, true);
  return EmitToolDone(out, call, "completed", result->Content, took, ParkIDText(call, schema));
}

// Answers the call with a tool result marked kDenied instead of an error, so the turn can go on
// and the model can read the reason in turn.noApprovals.
base::Result<tool::Result> Runner::RefuseApproval(const base::Context& ctx, const Turn& turn, model::ToolCall& call,
                                                  chat::Stream& out) const {
  base::Json j = base::Json::object();
  j["declined"] = true;
  j["error"] = turn.noApprovals;
  j["success"] = false;
  const std::string content = base::EncodeJson(j).value_or("{}");
  ResolveCall(ctx, turn, call, "rejected", content, "", {}, false);
  std::optional<tool::Schema> schema = turn.Tools.Schema(call.ToolName);
  if (auto r = EmitToolDone(out, call, "rejected", content, {}, ParkIDText(call, schema ? &*schema : nullptr)); !r) {
    return base::Fail(r.error());
  }
  return tool::Result{.Content = content, .Err = std::string(tool::kDenied)};
}

}  // namespace kuv::agent
