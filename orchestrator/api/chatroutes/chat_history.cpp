// A conversation's history as the chat page opens it (the recorded steps up
// to where the live run takes over, the approval card still waiting, what
// the chat accepts) and one tool call in detail.
#include <algorithm>
#include <charconv>
#include <set>

#include "agent/approval.h"
#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/http.h"
#include "app/chathistory.h"
#include "app/conversations.h"
#include "app/timeline.h"
#include "app/turnhooks.h"
#include "base/jsonenc.h"
#include "base/text.h"
#include "filetext/filetext.h"
#include "model/conversation.h"
#include "model/names.h"
#include "provider/gateway.h"
#include "run/manager.h"
#include "store/config.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "tool/registry.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::api::chatroutes {

namespace {

// A sentence when the model's vendor cannot take what is asked; empty when
// it can or the model cannot be resolved.
std::string VendorCannot(app::Conversations& conv, const Request& req, int64_t model_id, std::string_view what) {
  auto resolved = conv.Gateway().Resolve(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, model_id);
  if (!resolved) return "";
  provider::Media media = resolved->Provider->Media();
  if (what == "files" && !media.ReadsFiles) {
    return fmt::format("{} cannot be sent files, so the model set up to read them cannot receive one.",
                       resolved->Vendor.Name);
  }
  if (what == "audio" && !media.Transcribes) {
    return fmt::format("{} does not transcribe audio, so the model set up for it cannot be used.",
                       resolved->Vendor.Name);
  }
  return "";
}

}  // namespace

// Starts from the built-in extensions and adds each file type from the agent's rules whose model's
// vendor can read files. Audio is accepted only when an audio model is set and no refusal comes
// back for it. A sentence explaining a refusal is left out of the answer when it is empty. If the
// agent cannot be read, the answer falls back to the built-in types with no audio, and no error is
// raised.
base::Json AcceptsFor(app::Conversations& conv, const Request& req) {
  std::vector<std::string> types(filetext::kExtensions.begin(), filetext::kExtensions.end());
  std::string files_unsupported, audio_unsupported;
  bool audio = false;
  auto agent = conv.GatewayAgent(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
  if (agent) {
    std::set<std::string> seen(types.begin(), types.end());
    for (const model::FileRule& rule : agent->FileRules.value_or(std::vector<model::FileRule>{})) {
      std::string refusal = VendorCannot(conv, req, rule.ModelID, "files");
      // The first refusal stands: once a sentence is set, the refusals of later rules do not
      // replace it.
      if (files_unsupported.empty()) files_unsupported = refusal;
      std::vector<std::string> rule_types = rule.Types;
      if (rule_types.empty()) rule_types.assign(model::kDefaultFileTypes.begin(), model::kDefaultFileTypes.end());
      for (const auto& t : rule_types) {
        // A type is marked as seen even when its rule is refused, so the first rule naming a type
        // decides it. If rule one is refused and rule two could read the same type, the type is
        // still not offered. Built-in types are in the set from the start and are never added
        // twice.
        if (!seen.insert(t).second) continue;
        if (refusal.empty()) types.push_back(t);
      }
    }
    if (agent->AudioModelID) {
      audio_unsupported = VendorCannot(conv, req, *agent->AudioModelID, "audio");
      audio = audio_unsupported.empty();
    }
  }
  base::Json j = base::Json::object();
  j["file_types"] = types;
  j["audio"] = audio;
  // 50 * 1024 * 1024 bytes, which is 50 MiB.
  j["max_bytes"] = int64_t{52428800};
  base::PutOmitEmpty(j, "files_unsupported", files_unsupported);
  base::PutOmitEmpty(j, "audio_unsupported", audio_unsupported);
  return j;
}

namespace {

constexpr int64_t kPageBudget = 100;

// The history of a conversation not begun yet; `missing` when one was named
// that this person has none of (never made, deleted, or someone else's), so
// the page can say so instead of offering it as a new one.
base::Json EmptyHistory(base::Json accepts, bool missing) {
  // The keys mirror those of a full history answer, so the page reads both in one way; "missing"
  // is written only when true.
  base::Json meta = base::Json::object();
  if (missing) meta["missing"] = true;
  meta["approval_mode"] = "manual";
  meta["running_delegations"] = base::Json::array();
  meta["more"] = false;
  meta["accepts"] = std::move(accepts);
  meta["context"] = base::Json{{"warn_at", 0}, {"compacting", false}};
  return base::Json{{"meta", std::move(meta)}, {"messages", base::Json::array()}};
}

// The parked tool's declaration and the loadout it belongs to, resolved as
// the conversation's own turn would resolve it.
std::optional<std::pair<tool::Schema, tool::Loadout>> ParkedTool(app::Conversations& conv, const Request& req,
                                                                 const model::ParkSnapshot& park) {
  if (!park.AgentKey.empty()) return std::nullopt;  // delegated agents come with delegation
  const auth::Claims& c = *guard::ClaimsFrom(req);
  // The fields are filled by position, so their order must match ProfileRequest. Device, model and
  // session come from the parked call and not from this request.
  app::ProfileRequest preq{c.WorkspaceID, c.UserID, park.DeviceID, "", std::nullopt, "", park.ModelID, park.SessionID};
  FromCaller(req, preq);
  auto resolved = conv.Resolve(req.Ctx, preq);
  if (!resolved) return std::nullopt;
  // A tool that is no longer in the resolved loadout gives nothing here, and DrawPendingCard then
  // passes its card over.
  auto schema = resolved->second.Schema(park.ToolName);
  if (!schema) return std::nullopt;
  return std::make_pair(std::move(*schema), std::move(resolved->second));
}

// One try at the conversation's waiting card: nothing when there is none,
// or when it cannot be drawn (it is then passed over and the next queued
// card becomes the waiting one).
std::optional<app::ChatMessage> DrawPendingCard(app::Conversations& conv, app::ChatHistory& history, const Request& req,
                                                int64_t session_id) {
  auto park = history.PendingCard(req.Ctx, session_id);
  if (!park) return std::nullopt;
  // A background agent's card is its delegation's to show (its chip and
  // the hub's card); passing it over here would leave it queued with
  // nothing to release it.
  if (!park->AgentKey.empty()) return std::nullopt;
  // A failure to pass a card over is only logged. The history still opens, and the fixed number of
  // tries in RestorePendingCard keeps the same card from being tried without end.
  auto pass_over = [&](std::string_view message) {
    if (auto r = history.PassOverCard(req.Ctx, park->ID); !r) {
      conv.Log().Error().Int("park", park->ID).Err(r.error()).Msg(message);
    }
  };
  auto found = ParkedTool(conv, req, *park);
  if (!found) {
    pass_over("pass over a card that cannot be drawn");
    return std::nullopt;
  }
  // The token below is derived from this seed, so without one the card could not carry a token to
  // answer with.
  if (park->TokenSeed.empty()) {
    pass_over("pass over a card with no token");
    return std::nullopt;
  }
  const auth::Claims& c = *guard::ClaimsFrom(req);
  // The call is rebuilt from the parked name and arguments, so the card describes the very call
  // that waits for an answer.
  tool::Call call;
  call.WorkspaceID = c.WorkspaceID;
  call.UserID = c.UserID;
  call.SessionID = park->SessionID;
  call.DeviceID = park->DeviceID;
  call.Name = park->ToolName;
  call.Args = park->ToolArgs;
  tool::CardOutcome card = found->second.CardFor(req.Ctx, found->first, call);
  // An error here does not drop the card: the title and description in the outcome are still used,
  // so the person can still answer it.
  if (card.Error) {
    conv.Log()
        .Warn()
        .Str("tool", park->ToolName)
        .Err(*card.Error)
        .Msg("the tool could not say what its card shows; the plain card is shown");
  }
  app::ChatMessage m;
  // Built from the tool call's id, so the card keeps the same id each time the history is opened:
  // "abc" gives "confirm_abc".
  m.ID = "confirm_" + park->ToolCallID;
  m.Role = "confirm";
  app::ChatConfirm confirm;
  confirm.Token = agent::TokenFromSeed(conv.SessionSecret(), park->TokenSeed);
  confirm.Title = card.Card.Title;
  confirm.Description = card.Card.Description;
  confirm.Severity = found->first.Risk;
  confirm.Details = park->ToolArgs;
  confirm.Status = "pending";
  if (card.Card.Preview) {
    base::Json drawn = tool::ToJson(card.Card);
    if (drawn.contains("preview")) confirm.Preview = drawn["preview"];
  }
  m.Confirm = std::move(confirm);
  return m;
}

// The number of waiting cards is read once and limits the tries. With three waiting and the tool
// of the first gone, the first try passes that card over and the second draws the next one. A
// failed count shows no card and does not fail the history.
std::optional<app::ChatMessage> RestorePendingCard(app::Conversations& conv, app::ChatHistory& history,
                                                   const Request& req, int64_t session_id) {
  auto waiting = history.WaitingCards(req.Ctx, session_id);
  if (!waiting) return std::nullopt;
  for (int64_t i = 0; i < *waiting; ++i) {
    if (auto card = DrawPendingCard(conv, history, req, session_id)) return card;
  }
  return std::nullopt;
}

void History(app::Conversations& conv, app::ChatHistory& history, Request& req, Response& res) {
  std::string chat_id;
  base::Json before_value;
  if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id).Value("before", before_value))) return;
  // The value is read raw so that null or a left-out field, meaning no cursor, can be told from a
  // wrong type. A string or 1.5 is refused with a 400.
  if (!before_value.is_null() && !before_value.is_number_integer()) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  const auth::Claims& c = *guard::ClaimsFrom(req);
  const app::Visibility see = conv.MaySee(req.Ctx, guard::AccessFrom(req));
  auto found = OwnChat(conv, req, chat_id);
  if (!found) return WriteStoreError(res, conv.Log(), found.error());
  const std::optional<model::AgentSession>& own = *found;
  // An empty chat_id is a conversation not begun yet, so only a named one that was not found is
  // marked missing.
  if (!own) return WriteJSON(res, http::status::ok, EmptyHistory(AcceptsFor(conv, req), !chat_id.empty()));

  // Zero stands for no bound: the page then starts from the newest steps.
  int64_t cursor = before_value.is_null() ? 0 : before_value.get<int64_t>();
  auto reached = conv.Runs().Reach(req.Ctx, own->WorkspaceID, own->ID, "", false);
  if (!reached) return WriteStoreError(res, conv.Log(), reached.error());
  std::shared_ptr<run::Run> live = std::move(*reached);
  // A finished run is treated as no run: it neither bounds the page nor appears in the meta.
  if (live && live->Done()) live.reset();
  std::optional<int64_t> live_after;
  if (live) {
    // The lower of the two bounds wins, so recorded steps stop where the live frames begin and
    // nothing shows twice. With Before at 40, a cursor of 0 or 60 becomes 40, while 25 stays 25.
    run::ResumePoint point = live->Resume();
    live_after = point.Index;
    if (cursor <= 0 || point.Before < cursor) cursor = point.Before;
  }
  store::TranscriptPageResult page;
  // With a live run and a cursor still at 0, the run itself covers the conversation from its
  // start. Reading then would ask for the newest page and repeat what the run shows, so the page
  // stays empty.
  if (!live || cursor > 0) {
    auto read = history.Page(req.Ctx, own->ID, cursor, kPageBudget);
    if (!read) return WriteStoreError(res, conv.Log(), read.error());
    page = std::move(*read);
  }
  auto runs = history.RunbookRuns(req.Ctx, own->ID);
  if (!runs) return WriteStoreError(res, conv.Log(), runs.error());
  // Steps carry the run's internal id, while the client is given its public one.
  std::map<int64_t, std::string> run_uids;
  for (const model::RunbookRun& r : *runs) run_uids[r.ID] = r.UID;
  base::Json messages = base::Json::array();
  for (const model::AgentStep& step : page.Steps) {
    auto shown = conv.ShownStep(req.Ctx, c.WorkspaceID, step, see);
    // A step this person may not see is skipped here but stays in page.Steps, so "oldest" below
    // still counts it.
    if (!shown) continue;
    // Zero means the step belongs to no runbook run. A step whose run is not in the list is shown
    // without the label.
    if (auto uid = run_uids.find(step.RunbookRunID); step.RunbookRunID != 0 && uid != run_uids.end()) {
      shown->Runbook = app::ChatRunbookStep{.Run = uid->second, .Step = step.RunbookStep};
    }
    messages.push_back(app::ToJson(*shown));
  }
  // The card goes after the recorded steps. Drawing it can pass over cards that cannot be drawn,
  // so opening a history may change the queue.
  if (auto card = RestorePendingCard(conv, history, req, own->ID)) messages.push_back(app::ToJson(*card));

  base::Json meta = base::Json::object();
  meta["approval_mode"] = own->ApprovalMode.empty() ? "manual" : own->ApprovalMode;
  meta["running_delegations"] = base::Json::array();
  meta["more"] = page.More;
  // Taken from the page as read and not from the messages shown, so paging moves on even when
  // every step of a page is hidden. It is the value to send as "before" for the page ahead of this
  // one.
  if (!page.Steps.empty() && page.Steps.front().Seq != 0) meta["oldest"] = page.Steps.front().Seq;
  if (live) {
    meta["live_run"] = live->UID();
    meta["live_after"] = *live_after;
    // The runbook step may have begun before the frame the client resumes from, so its beginning
    // would not be among the frames that follow; the step is named here instead.
    if (auto at = RunbookStepAt(*live, *live_after)) {
      meta["live_runbook_step"] = base::Json{{"run", at->Run}, {"step", at->Step}};
    }
  }
  meta["accepts"] = AcceptsFor(conv, req);
  auto [meter, read] = conv.ContextMeterFor(req.Ctx, c.WorkspaceID, own->ID);
  // Nothing has been written to the response yet, so a late failure can still answer with an error
  // in place of a partial history.
  if (!read) return WriteStoreError(res, conv.Log(), read.error());
  meta["context"] = app::ToJson(meter);
  if (!runs->empty()) meta["runbooks"] = RunbookViews(*runs);
  // Not found is the ordinary case of a conversation without an app; any other error fails the
  // request.
  auto app_of = history.AppOf(req.Ctx, own->ID);
  if (app_of) {
    meta["app"] = base::Json{{"id", app_of->App.UID}, {"mode", app_of->Mode}};
  } else if (!base::Is(app_of.error(), store::ErrNotFound)) {
    return WriteStoreError(res, conv.Log(), app_of.error());
  }
  WriteJSON(res, http::status::ok, base::Json{{"meta", std::move(meta)}, {"messages", std::move(messages)}});
}

// ---- Tool call details -------------------------------------------------------

using Fields = std::map<std::string, std::string>;  // name -> raw JSON

// Works on raw JSON text. Null, empty containers and strings of blanks count as empty, while 0 and
// false do not, so they are still shown.
bool Empty(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null" || t == "[]" || t == "{}") return true;
  if (t.front() == '"') {
    auto v = base::ParseJson(t);
    return v && v->is_string() && base::TrimSpace(v->get<std::string>()).empty();
  }
  return false;
}

// Splits an object into its top-level fields, each kept as JSON text: {"n":3,"p":"a"} gives n as 3
// and p as "a" with its quotes. Anything else, such as an array or plain text, is kept whole under
// the empty name. A field that cannot be encoded becomes null and so counts as empty.
Fields FieldsOf(std::string_view raw) {
  Fields out;
  if (base::TrimSpace(raw).empty()) return out;
  auto v = base::ParseJson(raw);
  if (v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = base::EncodeJson(it.value()).value_or("null");
    return out;
  }
  out[""] = std::string(raw);
  return out;
}

// Text that is not valid JSON, such as a tool's plain output, is shown as a string.
base::Json ValueOf(const std::string& raw) {
  if (auto v = base::ParseJson(raw)) return *v;
  return raw;
}

// The result follows the order of the declaration, not that of the fields; absent and empty fields
// are skipped.
base::Json Chosen(const std::vector<tool::Shown>& shown, const Fields& fields) {
  base::Json out = base::Json::array();
  for (const tool::Shown& s : shown) {
    auto f = fields.find(s.Field);
    if (f == fields.end() || Empty(f->second)) continue;
    base::Json value = ValueOf(f->second);
    // Pairs a field with the one that explains it. For Field "data", With "type" and As "body",
    // the value becomes an object with "data" and "content_type"; for any other As, the second key
    // is "columns". If the partner is absent or empty, the value stays bare, so a reader must
    // accept both shapes.
    if (!s.With.empty()) {
      auto w = fields.find(s.With);
      if (w != fields.end() && !Empty(w->second)) {
        const std::string partner = s.As == "body" ? "content_type" : "columns";
        value = base::Json{{s.Field, std::move(value)}, {partner, ValueOf(w->second)}};
      }
    }
    // A value that cannot be encoded is left out alone, so the other entries still reach the
    // client.
    if (!base::EncodeJson(value)) continue;
    base::Json entry{{"name", s.Field}, {"value", std::move(value)}};
    if (!s.As.empty()) entry["as"] = s.As;
    out.push_back(std::move(entry));
  }
  return out;
}

// The fallback when no declaration picks the fields. The map is sorted, so entries come in order
// of name.
base::Json Everything(const Fields& fields) {
  base::Json out = base::Json::array();
  for (const auto& [name, raw] : fields) {
    if (!Empty(raw)) out.push_back(base::Json{{"name", name}, {"value", ValueOf(raw)}});
  }
  return out;
}

// Registered tools are looked up first, then the workspace's custom tools, which take their
// display from their template. An empty display is a valid result: the caller then shows every
// field.
tool::Display DisplayOf(app::Conversations& conv, app::ChatHistory& history, const Request& req,
                        const std::string& name) {
  if (auto schema = conv.Registry().Lookup(name)) return schema->Shown;
  auto tools = history.CustomTools(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID);
  if (!tools) return {};
  std::sort(tools->begin(), tools->end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  for (const model::Tool& t : *tools) {
    if (t.Name != name || t.Template.empty()) continue;
    auto tmpl = conv.Templates().Get(t.Template);
    // A null template or one without a display of its own both make the cast null, which leads to
    // the empty display.
    if (auto displayed = dynamic_cast<const tool::Displayed*>(tmpl.get())) return displayed->Display();
    return {};
  }
  return {};
}

void ToolCallDetails(app::Conversations& conv, app::ChatHistory& history, Request& req, Response& res) {
  std::string id_text;
  if (!DecodeJSON(req, res, JsonFields().Text("id", id_text))) return;
  int64_t id = 0;
  const std::string_view trimmed = base::TrimSpace(id_text);
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), id);
  // from_chars stops at the first character that is not a digit, so the end is checked too: "42"
  // passes and "42x" is refused. Empty text and overflow set ec, and "-3" parses but fails the
  // last test.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || id <= 0) {
    ErrorBody body{"invalid_request", "some fields need a change", {{"id", "which tool call?"}}};
    return WriteJSON(res, http::status::bad_request, ToJson(body));
  }
  const auth::Claims& c = *guard::ClaimsFrom(req);
  auto call = history.ToolCall(req.Ctx, c.WorkspaceID, id);
  if (!call) return WriteStoreError(res, conv.Log(), call.error());
  auto session = conv.ByID(req.Ctx, c.WorkspaceID, call->SessionID);
  if (!session) return WriteStoreError(res, conv.Log(), session.error());
  // Another person's call and one that cannot be opened get the same answer, so the reply does not
  // tell which it was.
  if (session->UserID != c.UserID || conv.OpenableID(*call).empty()) {
    return WriteError(res, http::status::not_found, "not_found", "no such tool call");
  }

  const tool::Display display = DisplayOf(conv, history, req, call->ToolName);
  Fields args = FieldsOf(call->Args), answer = FieldsOf(call->Result);
  const bool failed = call->Status == "failed" || call->Status == "rejected";
  base::Json where = base::Json::array();
  for (const std::string& name : display.Where) {
    const std::string* raw = nullptr;
    // The answer's value wins over the argument's. If the answer has the field but it is empty,
    // the argument is not tried; it stays in args and may still be shown as sent.
    if (auto f = answer.find(name); f != answer.end()) {
      raw = &f->second;
    } else if (auto g = args.find(name); g != args.end()) {
      raw = &g->second;
    }
    if (raw == nullptr || Empty(*raw)) continue;
    where.push_back(base::Json{{"name", name}, {"value", ValueOf(*raw)}});
    // Removed from both sides so that the value is not shown again below. This must follow the
    // push above, because raw points into one of these maps.
    args.erase(name);
    answer.erase(name);
  }
  // Drops answer fields that only repeat the error text or the status. For a failed call,
  // "success": false is dropped, while "success": true contradicts the status and is kept.
  std::erase_if(answer, [&](const std::pair<const std::string, std::string>& field) {
    std::optional<base::Json> v = base::ParseJson(field.second);
    if (!v) return false;
    if (!call->ErrorText.empty() && v->is_string() && v->get<std::string>() == call->ErrorText) return true;
    return field.first == "success" && v->is_boolean() && v->get<bool>() == !failed;
  });
  base::Json sent, answered;
  if (!display.Sent.empty() || !display.Answered.empty()) {
    sent = Chosen(display.Sent, args);
    // Attached fields are read from the answer but listed with what was sent.
    for (auto& entry : Chosen(display.Attached, answer)) sent.push_back(std::move(entry));
    answered = Chosen(display.Answered, answer);
    // A failed call may answer in a form the declaration does not cover, so whatever is left of
    // the answer is shown.
    if (failed && answered.empty()) answered = Everything(answer);
  } else {
    sent = Everything(args);
    answered = Everything(answer);
  }
  base::Json body = base::Json::object();
  body["name"] = call->ToolName;
  body["friendly_name"] = call->FriendlyName;
  body["status"] = call->Status;
  body["duration_ms"] = call->DurationMS;
  if (!where.empty()) body["where"] = std::move(where);
  if (!sent.empty()) body["sent"] = std::move(sent);
  if (!answered.empty()) body["answered"] = std::move(answered);
  base::PutOmitEmpty(body, "error", call->ErrorText);
  WriteJSON(res, http::status::ok, body);
}

}  // namespace

// The handlers hold references, so the conversations and the history must outlive the router. The
// permission guards only the tool call route.
void MountChatHistory(Router& chat, app::Conversations& conv, app::ChatHistory& history, app::Permissions& rights) {
  chat.Post("/history", [&conv, &history](Request& req, Response& res) { History(conv, history, req, res); });
  chat.With(guard::RequirePermission(rights, "chats:see_tools"))
      .Post("/tool-call", [&conv, &history](Request& req, Response& res) { ToolCallDetails(conv, history, req, res); });
}

}  // namespace kuv::api::chatroutes
