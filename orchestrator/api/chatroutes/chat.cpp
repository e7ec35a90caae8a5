// The chat turn routes: a turn started or resumed and relayed as events,
// attach to a run again, cancel, words added to a running turn, and the
// conversation's approval mode. The turn runs in the run manager; these
// handlers only resolve who asks with which agent and tools, and relay.
#include "api/chatroutes/chat.h"

#include "agent/approval.h"
#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/http.h"
#include "app/agentwork.h"
#include "app/background.h"
#include "app/conversations.h"
#include "app/fleets.h"
#include "app/roster.h"
#include "app/timeline.h"
#include "base/text.h"
#include "model/conversation.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"

namespace kuv::api::chatroutes {

namespace {

// Turns a lookup into three outcomes: an error when the store failed, an empty optional when the
// conversation is missing or belongs to someone else, or the conversation itself. Callers must
// test the error first, then the optional.
base::Result<std::optional<model::AgentSession>> Owned(const Request& req, base::Result<model::AgentSession> s) {
  if (!s) {
    // Only "not found" becomes empty. Other errors are passed on, so a database failure is
    // answered as a failure and not as a missing conversation.
    if (base::Is(s.error(), store::ErrNotFound)) return std::optional<model::AgentSession>();
    return base::Fail(s.error());
  }
  // Another person's conversation looks just like a missing one, so the caller cannot learn that
  // it exists.
  if (s->UserID != guard::ClaimsFrom(req)->UserID) return std::optional<model::AgentSession>();
  return std::optional<model::AgentSession>(std::move(*s));
}

}  // namespace

// An empty id names no conversation yet and is answered without asking the store.
base::Result<std::optional<model::AgentSession>> OwnChat(app::Conversations& conv, const Request& req,
                                                         const std::string& uid) {
  if (uid.empty()) return std::optional<model::AgentSession>();
  return Owned(req, conv.ByUID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, uid));
}

// The same ownership rule for callers that hold the numeric id.
base::Result<std::optional<model::AgentSession>> OwnChat(app::Conversations& conv, const Request& req, int64_t id) {
  return Owned(req, conv.ByID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, id));
}

// Tells the browser the id of a conversation that its first message has just created; Stream sends
// it in that case alone.
chat::Frame ChatCreated(const std::string& uid) {
  chat::Frame f;
  f.Type = std::string(chat::kChatCreated);
  f.ChatID = uid;
  return f;
}

// Stores pointers, not copies, so the admitted caller must live as long as the profile request is
// used. Without a caller both fields stay as they were.
void FromCaller(const Request& req, app::ProfileRequest& preq) {
  if (const app::Admitted* caller = guard::CallerOf(req)) {
    preq.Person = &caller->Person;
    preq.Workspace = &caller->Workspace;
  }
}

namespace {

constexpr std::string_view kNoAssistant =
    "No assistant is set up for this workspace yet. Ask an administrator to set up the main agent, and I'll be "
    "ready to help.";

// The body of a stream request.
struct StreamRequest {
  // A non-empty ResumeToken makes the request an answer to a waiting card instead of a new
  // message; ResumeAction and ApproveAll matter only then. Files and Machine stay raw JSON until
  // FileIDs and Machine have checked them.
  std::string Prompt, ChatID, UsingApp, ResumeToken, ResumeAction, DeviceID, WorkingFolder, Timezone;
  base::Json Files, Machine;
  int64_t ModelID = 0;
  bool ApproveAll = false;
};

bool DecodeStream(const Request& req, Response& res, StreamRequest& s) {
  return DecodeJSON(req, res,
                    JsonFields()
                        .Text("prompt", s.Prompt)
                        .Text("chat_id", s.ChatID)
                        .Text("using_app", s.UsingApp)
                        .Value("files", s.Files)
                        .Int("model_id", s.ModelID)
                        .Text("resume_token", s.ResumeToken)
                        .Text("resume_action", s.ResumeAction)
                        .Bool("approve_all", s.ApproveAll)
                        .Text("device_id", s.DeviceID)
                        .Text("working_folder", s.WorkingFolder)
                        .Value("machine", s.Machine)
                        .Text("timezone", s.Timezone));
}

// A list of file ids; a value that is no list of strings is refused as the
// body conventions refuse a wrong type.
bool FileIDs(Response& res, const base::Json& value, std::vector<std::string>& out) {
  // No value means no files and is valid. On a false result `out` may already hold the ids before
  // the bad one, so callers stop and do not use it.
  if (value.is_null()) return true;
  bool ok = value.is_array();
  if (ok) {
    for (const auto& v : value) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      out.push_back(v.get<std::string>());
    }
  }
  if (!ok) WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  return ok;
}

// Checks the files of a message: at most ten, each an upload of the caller.
bool ResolveAttachments(app::Conversations& conv, const Request& req, Response& res,
                        const std::vector<std::string>& ids) {
  // Counted before the loop, so one message causes at most kMaxFiles upload lookups.
  if (ids.size() > kMaxFiles) {
    WriteError(res, http::status::bad_request, "too_many_files",
               fmt::format("send at most {} files with one message", kMaxFiles));
    return false;
  }
  const auth::Claims& c = *guard::ClaimsFrom(req);
  for (const auto& id : ids) {
    // The first file that is not the caller's own upload ends the check. The reply does not say
    // which one, or why.
    if (!conv.IsOwnUpload(req.Ctx, c.WorkspaceID, c.UserID, id)) {
      WriteError(res, http::status::bad_request, "unknown_file",
                 "one of those files is not available; upload it again");
      return false;
    }
  }
  return true;
}

// True with `out` still empty means the request named no machine, which is allowed. What was sent
// is kept only after passing through app::Bounded.
bool Machine(Response& res, const base::Json& value, std::optional<app::MachineEnv>& out) {
  if (value.is_null()) return true;
  app::MachineEnv env;
  if (!value.is_object() || !app::FromJson(value, env)) {
    WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    return false;
  }
  out = app::Bounded(env);
  return true;
}

chat::Frame Notice(std::string_view type, std::string_view text, bool final) {
  chat::Frame f;
  f.Type = std::string(type);
  f.Final = final;
  f.Message = std::string(text);
  return f;
}

// Answers a refused start; `resume` words the restart for an approval.
void WriteStartRefusal(app::Conversations& conv, Response& res, const base::Error& err, int64_t session_id,
                       bool resume) {
  // The refusals a person can wait out get their own code and a sentence about trying again: 503
  // during a restart, 409 while something is busy. They are expected, so they are not logged.
  if (base::Is(err, run::ErrRestarting)) {
    return WriteError(res, http::status::service_unavailable, "restarting",
                      resume ? "this service is restarting. Approve that again in a moment."
                             : "this service is restarting. Send that again in a moment.");
  }
  if (base::Is(err, run::ErrAnswering)) {
    return WriteError(res, http::status::conflict, "busy", "this conversation is already answering");
  }
  // A person or a workspace beyond its share of the turns running at once.
  if (base::Is(err, run::ErrPersonBusy)) {
    return WriteError(res, http::status::conflict, "busy",
                      "you already have as many answers running as you may; send that again when one has finished");
  }
  if (base::Is(err, run::ErrWorkspaceBusy)) {
    return WriteError(res, http::status::conflict, "busy",
                      "this workspace already has as many answers running as it may; send that again in a moment");
  }
  if (base::Is(err, run::ErrCompacting)) {
    return WriteError(res, http::status::conflict, "compacting",
                      "This conversation is being compacted. Send that again when it is done.");
  }
  // Any other error is unexpected: the log gets the detail with the conversation's id, the person
  // a general sentence.
  conv.Log().Error().Int("session_id", session_id).Err(err).Msg("start run");
  WriteError(res, http::status::internal_server_error, "server_error",
             resume ? "this turn could not be resumed" : "this turn could not be started");
}

void Unavailable(Response& res) {
  WriteError(res, http::status::internal_server_error, "server_error", "this assistant is not available right now");
}

// The fields every turn of the person takes the same way.
void FillPerson(app::Conversations& conv, const Request& req, agent::Turn& turn, const std::string& device_id,
                const std::string& zone) {
  // Workspace and user come from the token's claims, not from the body, so a request cannot start
  // a turn in another person's name.
  const auth::Claims& c = *guard::ClaimsFrom(req);
  turn.WorkspaceID = c.WorkspaceID;
  turn.UserID = c.UserID;
  // What the turn shows of its reasoning and tools follows the caller's rights at this moment.
  app::Visibility see = conv.MaySee(req.Ctx, guard::AccessFrom(req));
  turn.Show = chat::Show{see.Reasoning, see.Tools};
  turn.DeviceID = device_id;
  turn.Zone = zone;
  turn.ZoneIsSetting = true;
}

// Answers a waiting card. The checks come first, then the card is claimed, and then one of three
// paths runs: detached work, a runbook's step, or a normal turn that goes on from where it was
// parked.
void Resume(app::Conversations& conv, app::Runbooks* runbooks, Request& req, Response& res, StreamRequest& body) {
  const auth::Claims& c = *guard::ClaimsFrom(req);
  // Checked before the claim, so a malformed answer does not use up the card. The machine check
  // below stands before it for the same reason.
  if (body.ResumeAction != "approved" && body.ResumeAction != "rejected") {
    return WriteError(res, http::status::bad_request, "invalid_request", "resume_action must be approved or rejected");
  }
  std::optional<app::MachineEnv> machine;
  if (!Machine(res, body.Machine, machine)) return;
  // Only the token's hash goes to the lookup, together with the workspace and person who must
  // match the card.
  auto claimed =
      conv.ClaimCard(req.Ctx, agent::HashToken(body.ResumeToken), body.ResumeAction, c.WorkspaceID, c.UserID);
  if (!claimed) {
    if (base::Is(claimed.error(), store::ErrExpired)) {
      return WriteError(res, http::status::gone, "expired", "this request expired and can no longer be approved");
    }
    // The wrong person gets the same words as for an unknown token, so the reply does not reveal
    // that the card exists; the log alone records the difference.
    if (base::Is(claimed.error(), store::ErrNotOwner)) {
      conv.Log().Warn().Int("user_id", c.UserID).Msg("confirmation answered by the wrong user");
      return WriteError(res, http::status::gone, "invalid_token", "this request is no longer awaiting a decision");
    }
    if (base::Is(claimed.error(), store::ErrNotFound)) {
      return WriteError(res, http::status::gone, "invalid_token", "this request is no longer awaiting a decision");
    }
    return WriteStoreError(res, conv.Log(), claimed.error());
  }
  // Refers into `claimed`, which therefore has to stay alive and unmoved for the rest of the
  // method.
  const model::ParkSnapshot& park = *claimed;
  const bool approved = body.ResumeAction == "approved";
  if (park.HandoffMode == "background" || park.HandoffMode == "fleet") {
    // Detached work goes on in its own task; the person's answer only
    // moves the conversation's cards along.
    const bool all = approved && body.ApproveAll;
    // `all` needs an approval: a rejection sent with approve_all counts as a plain rejection. A
    // failure to save the mode is only logged here, because the answer to the detached work still
    // has to go through.
    if (all) {
      if (auto r = conv.SetApprovalMode(req.Ctx, park.SessionID, "auto"); !r) {
        conv.Log().Error().Int("session_id", park.SessionID).Err(r.error()).Msg("set auto-approve");
      }
    }
    app::BackgroundAgents& bg = conv.Background();
    bg.ResumeDetached(park, approved);
    // Approving everything drains the conversation's queue of waiting cards; a single answer
    // releases just the next one.
    if (all) {
      bg.DrainApprovalQueue(park.SessionID);
    } else {
      bg.ReleaseNextCard(park.SessionID);
    }
    conv.Runs().Drain(park.SessionID);
    // This request has no run to follow, so its whole stream is one final frame saying that the
    // card is settled.
    chat::Frame resolved;
    resolved.Type = std::string(chat::kConfirmResolved);
    resolved.Final = true;
    resolved.Message = chat::ToJson(chat::ConfirmResolved{body.ResumeToken, body.ResumeAction});
    return StreamFrames(res, req, conv.Log(), {resolved});
  }

  // The device the work was parked with wins, so it goes on there even when the answer comes from
  // another. Parked "d1" and sent "d2" gives "d1"; parked "" gives "d2".
  const std::string device = park.DeviceID.empty() ? body.DeviceID : park.DeviceID;
  // The card of a runbook run's step is answered inside the run.
  if (runbooks != nullptr) {
    auto run = runbooks->CardRun(req.Ctx, park);
    if (!run) {
      // The card is already claimed, so it is reopened when the lookup fails; otherwise the person
      // could not answer it again.
      if (auto r = conv.ReopenCard(req.Ctx, park.ID); !r) {
        conv.Log().Error().Int("park_id", park.ID).Err(r.error()).Msg("reopen park after a failed resume");
      }
      return WriteStoreError(res, conv.Log(), run.error());
    }
    // An empty result means the card belongs to no runbook run, and the normal resume below takes
    // over.
    if (*run) {
      return ResumeRunbookCard(conv, *runbooks, req, res, std::move(**run),
                               agent::Resume{park, approved, body.ResumeToken}, device);
    }
  }
  // Filled by position, so the order has to match the fields of ProfileRequest. The model comes
  // from the parked turn, not from the body, so the answer does not switch models halfway.
  app::ProfileRequest preq{c.WorkspaceID,      c.UserID,       device,
                           body.WorkingFolder, machine,        "",
                           park.ModelID,       park.SessionID, conv.PersonZone(req.Ctx, c.UserID)};
  FromCaller(req, preq);
  auto resolved = conv.Resolve(req.Ctx, preq);
  if (!resolved) {
    conv.Log().Error().Int("user_id", c.UserID).Err(resolved.error()).Msg("resolve profile");
    return Unavailable(res);
  }
  // Has to precede the read of the conversation below: the saved "auto" is what sets AutoApprove
  // for this very turn. Unlike the detached path, a failure here stops the resume.
  if (approved && body.ApproveAll) {
    if (auto r = conv.SetApprovalMode(req.Ctx, park.SessionID, "auto"); !r) {
      conv.Log().Error().Int("session_id", park.SessionID).Err(r.error()).Msg("set auto-approve");
      return WriteError(res, http::status::internal_server_error, "server_error", "this turn could not be resumed");
    }
  }
  auto session = conv.ByID(req.Ctx, c.WorkspaceID, park.SessionID);
  if (!session) return WriteStoreError(res, conv.Log(), session.error());

  agent::Turn turn;
  FillPerson(conv, req, turn, device, *preq.Zone);
  turn.SessionID = park.SessionID;
  // Moves the second half out of `resolved`, which must not be read again. The parked model is
  // assigned after it, so it stands whatever Apply sets.
  app::Conversations::Apply(turn, resolved->first, std::move(resolved->second));
  turn.ModelID = park.ModelID;
  turn.AutoApprove = session->ApprovalMode == "auto";
  // A conversation without a title is still to be named, and this turn may do it.
  turn.NameConversation = session->Title.empty();
  turn.Resume = agent::Resume{park, approved, body.ResumeToken};
  turn.Agent = conv.AgentResolver(c.WorkspaceID, c.UserID, {device, body.WorkingFolder, machine});
  // These two hooks let the turn start background agents and batches without knowing the services
  // behind them.
  turn.StartBackground = app::StartHook(conv.Background());
  turn.StartFleet = app::FleetHook(conv.FleetRuns());

  auto started = conv.Runs().Start(req.Ctx, std::move(turn));
  if (!started) {
    // A refused start gives the card back. Without this, the advice to approve again in a moment
    // could not be followed, since a claimed card takes no second answer.
    if (auto r = conv.ReopenCard(req.Ctx, park.ID); !r) {
      conv.Log().Error().Int("park_id", park.ID).Err(r.error()).Msg("reopen park after a failed resume");
    }
    return WriteStartRefusal(conv, res, started.error(), park.SessionID, true);
  }
  Listen(res, req, conv.Log(), *started, -1);
}

// The new message as the turn takes it: who asks from where, the prompt,
// the files (each an upload of the caller) and the computer it runs on.
bool ReadMessage(app::Conversations& conv, const Request& req, Response& res, const StreamRequest& body,
                 app::NewMessage& msg) {
  // A prompt is required even when files are attached.
  if (body.Prompt.empty()) {
    WriteError(res, http::status::bad_request, "invalid_request", "prompt is required");
    return false;
  }
  std::optional<app::MachineEnv> machine;
  // Runs left to right and stops at the first failure. Each check writes its own answer, so
  // exactly one response goes out; the machine is not looked at when a file was refused.
  if (!FileIDs(res, body.Files, msg.Files) || !ResolveAttachments(conv, req, res, msg.Files) ||
      !Machine(res, body.Machine, machine)) {
    return false;
  }
  const auth::Claims& c = *guard::ClaimsFrom(req);
  // Filled by position like the one in Resume, but with the model the body asks for and 0 for a
  // conversation not yet looked up. It comes after the checks, so a refused message does not reach
  // RememberZone.
  msg.Profile = {c.WorkspaceID,
                 c.UserID,
                 body.DeviceID,
                 body.WorkingFolder,
                 std::move(machine),
                 "",
                 body.ModelID,
                 0,
                 conv.RememberZone(req.Ctx, c.UserID, body.Timezone)};
  FromCaller(req, msg.Profile);
  msg.Who = guard::AccessFrom(req);
  msg.ChatID = body.ChatID;
  msg.UsingApp = body.UsingApp;
  msg.Prompt = body.Prompt;
  return true;
}

// Answers a turn that could not be started: the profile or tools could not
// be resolved, the workspace has no assistant (told as the turn's own
// answer), no model to run, or an app or conversation the caller may not
// use.
void WriteTurnRefusal(app::Conversations& conv, const Request& req, Response& res, const base::Error& err) {
  if (base::Is(err, app::ErrTurnUnresolved)) return Unavailable(res);
  if (base::Is(err, app::ErrNoAssistant)) {
    // The same text goes out twice: as a delta with Final false, then as the result with Final
    // true. The browser can treat it like any answered turn.
    return StreamFrames(res, req, conv.Log(),
                        {Notice(chat::kDelta, kNoAssistant, false), Notice(chat::kResult, kNoAssistant, true)});
  }
  if (base::Is(err, app::ErrNoModel)) {
    return WriteError(res, http::status::bad_request, "invalid_request", "model_id is required");
  }
  WriteStoreError(res, conv.Log(), err);
}

// Handles both kinds of request on one route. With a resume token the prompt and files are not
// read at all.
void Stream(app::Conversations& conv, app::Runbooks* runbooks, Request& req, Response& res) {
  StreamRequest body;
  if (!DecodeStream(req, res, body)) return;
  if (!body.ResumeToken.empty()) return Resume(conv, runbooks, req, res, body);
  app::NewMessage msg;
  if (!ReadMessage(conv, req, res, body, msg)) return;
  // A start can fail at two levels. An error here means no turn could be prepared; an error inside
  // Run means the conversation is there but its run was refused, so that refusal can name the
  // session in the log.
  auto started = conv.StartTurn(req.Ctx, std::move(msg));
  if (!started) return WriteTurnRefusal(conv, req, res, started.error());
  const model::AgentSession& session = started->Conversation;
  if (!started->Run) return WriteStartRefusal(conv, res, started->Run.error(), session.ID, false);
  // Set before Listen, as headers cannot follow once the stream has begun.
  res.Header.set("X-KUV-Run", (*started->Run)->UID());
  // The created frame is passed along only for a new conversation. The -1 is the same "no position
  // given" that Attach uses.
  Listen(res, req, conv.Log(), *started->Run, -1,
         started->Created ? std::optional(ChatCreated(session.UID)) : std::nullopt);
}

void Attach(app::Conversations& conv, Request& req, Response& res) {
  std::string chat_id, run_id;
  base::Json after_value;
  bool replay = false;
  if (!DecodeJSON(req, res,
                  JsonFields()
                      .Text("chat_id", chat_id)
                      .Value("after", after_value)
                      .Bool("replay", replay)
                      .Text("run", run_id))) {
    return;
  }
  if (chat_id.empty()) return WriteError(res, http::status::bad_request, "invalid_request", "chat_id is required");
  // Read as raw JSON so that a missing value can be told from 0, which is a position of its own.
  if (!after_value.is_null() && !after_value.is_number_integer()) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  // A missing value becomes -1 and a sent 0 stays 0. For a finished run without replay, that is
  // the difference between an empty 204 and following its frames.
  const int64_t after = after_value.is_null() ? -1 : after_value.get<int64_t>();
  auto own = OwnChat(conv, req, chat_id);
  if (!own) return WriteStoreError(res, conv.Log(), own.error());
  std::shared_ptr<run::Run> found;
  // A conversation the caller does not own leaves `found` empty and ends in the same 204 as one
  // with nothing to follow.
  if (*own) {
    // A run that ended on another server is followed only when its frames
    // are asked for.
    auto reached = conv.Runs().Reach(req.Ctx, (*own)->WorkspaceID, (*own)->ID, run_id, after >= 0 || replay);
    if (!reached) return WriteStoreError(res, conv.Log(), reached.error());
    found = std::move(*reached);
  }
  // `found` is set only when `own` holds a conversation, so testing it first is what allows the
  // dereference after it. The session is compared because the run id came from the body and could
  // name a run of another conversation.
  if (!found || found->SessionID() != (*own)->ID || (found->Done() && after < 0 && !replay)) {
    return res.Write(http::status::no_content, "");
  }
  Listen(res, req, conv.Log(), found, after);
}

}  // namespace

// The handlers keep a reference to the conversations and a copy of the runbooks pointer, so both
// must outlive the router. The pointer may be null; Resume then skips the runbook path.
void MountChat(const Router& guarded, ChatServices services, app::Permissions& rights, app::Runbooks* runbooks) {
  app::Conversations& conv = services.Conv;
  Router chat = guarded.Route("/chat");
  chat.Post("/stream", [&conv, runbooks](Request& req, Response& res) { Stream(conv, runbooks, req, res); });
  chat.Post("/attach", [&conv](Request& req, Response& res) { Attach(conv, req, res); });

  chat.Post("/cancel", [&conv](Request& req, Response& res) {
    std::string chat_id;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id))) return;
    auto own = OwnChat(conv, req, chat_id);
    if (!own) return WriteStoreError(res, conv.Log(), own.error());
    // Nothing is reported when there is nothing to cancel: an unknown, foreign or idle
    // conversation gets the same 204 as a stopped one, so repeating the request does no harm.
    if (*own) conv.Cancel(req.Ctx, (*own)->ID);
    res.Write(http::status::no_content, "");
  });

  chat.Post("/say", [&conv](Request& req, Response& res) {
    std::string chat_id, text;
    base::Json files_value;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id).Text("text", text).Value("files", files_value))) {
      return;
    }
    // Trimmed first, so spaces alone count as nothing to say, even with files attached. The
    // trimmed text is what gets delivered.
    const std::string said(base::TrimSpace(text));
    if (said.empty()) return WriteError(res, http::status::bad_request, "empty", "there is nothing to say");
    auto found = OwnChat(conv, req, chat_id);
    if (!found) return WriteStoreError(res, conv.Log(), found.error());
    const std::optional<model::AgentSession>& own = *found;
    // A conversation that is not the caller's is reported as not answering, in the same words as
    // one that is idle.
    if (!own) return WriteError(res, http::status::conflict, "not_running", "this conversation is not answering");
    auto answerer = conv.Answerer(req.Ctx, own->ID);
    if (!answerer) return WriteStoreError(res, conv.Log(), answerer.error());
    // Words can only join a turn that is running, so this is settled before the files are looked
    // up.
    if (!*answerer) return WriteError(res, http::status::conflict, "not_running", "this conversation is not answering");
    std::vector<std::string> files;
    if (!FileIDs(res, files_value, files) || !ResolveAttachments(conv, req, res, files)) return;
    if (auto r = conv.Say(req.Ctx, own->ID, **answerer, said, files); !r) {
      conv.Log().Error().Int("session_id", own->ID).Err(r.error()).Msg("keep what was said");
      return WriteError(res, http::status::internal_server_error, "server_error", "that could not be delivered");
    }
    res.Write(http::status::no_content, "");
  });

  chat.Post("/approval-mode", [&conv](Request& req, Response& res) {
    std::string chat_id, mode;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id).Text("mode", mode))) return;
    // Any other word is refused before the lookup, so only these two values are saved; Resume
    // compares the saved mode with "auto".
    if (mode != "manual" && mode != "auto") {
      return WriteError(res, http::status::bad_request, "invalid_request", "mode must be manual or auto");
    }
    auto found = OwnChat(conv, req, chat_id);
    if (!found) return WriteStoreError(res, conv.Log(), found.error());
    const std::optional<model::AgentSession>& own = *found;
    if (!own) return WriteError(res, http::status::not_found, "not_found", "no such conversation");
    if (auto r = conv.SetApprovalMode(req.Ctx, own->ID, mode); !r) {
      return WriteStoreError(res, conv.Log(), r.error());
    }
    WriteJSON(res, http::status::ok, base::Json{{"mode", mode}});
  });

  // Stops one background agent, or one batch of agents, of the person's
  // conversation.
  chat.Post("/delegation/cancel", [&conv](Request& req, Response& res) {
    std::string chat_id;
    int64_t delegation_id = 0, fleet_id = 0;
    if (!DecodeJSON(
            req, res,
            JsonFields().Text("chat_id", chat_id).Int("delegation_id", delegation_id).Int("fleet_id", fleet_id))) {
      return;
    }
    auto own = OwnChat(conv, req, chat_id);
    if (!own) return WriteStoreError(res, conv.Log(), own.error());
    if (!*own) return WriteError(res, http::status::not_found, "not_found", "no such conversation");
    // A batch id takes precedence: with both ids sent, only the batch is cancelled. With neither,
    // the agent lookup below runs with id 0.
    if (fleet_id != 0) {
      auto fleet = conv.FleetByID(req.Ctx, fleet_id);
      // The lookup goes by id alone, so comparing its session with the owned conversation is what
      // keeps a person from stopping someone else's batch.
      if (!fleet || fleet->SessionID != (*own)->ID) {
        return WriteError(res, http::status::not_found, "not_found", "no such batch");
      }
      conv.FleetRuns().Cancel(req.Ctx, fleet->WorkspaceID, fleet_id);
      return res.Write(http::status::no_content, "");
    }
    auto row = conv.DelegationByID(req.Ctx, delegation_id);
    // The same tie to the owned conversation, here for a single agent.
    if (!row || row->SessionID != (*own)->ID) {
      return WriteError(res, http::status::not_found, "not_found", "no such agent");
    }
    conv.Background().Cancel(delegation_id);
    res.Write(http::status::no_content, "");
  });
  // One agent's work, and the runs of a batch, of the person's own
  // conversation. The ids count up from 1, so another person's answers the
  // same as one that does not exist.
  chat.Post("/delegation", [&conv](Request& req, Response& res) {
    std::string chat_id;
    int64_t delegation_id = 0;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id).Int("delegation_id", delegation_id))) return;
    auto own = OwnChat(conv, req, chat_id);
    if (!own) return WriteStoreError(res, conv.Log(), own.error());
    if (!*own) return WriteError(res, http::status::not_found, "not_found", "no such agent");
    auto row = conv.DelegationByID(req.Ctx, delegation_id);
    // A store failure is answered as one; only "not found" goes on to the 404 below, where it
    // shares its words with a row from another conversation.
    if (!row && !base::Is(row.error(), store::ErrNotFound)) return WriteStoreError(res, conv.Log(), row.error());
    // The left side has to be tested first, since a missing row has no session to compare.
    if (!row || row->SessionID != (*own)->ID) {
      return WriteError(res, http::status::not_found, "not_found", "no such agent");
    }
    auto work = conv.Watch().Work(req.Ctx, guard::ClaimsFrom(req)->UserID, *row);
    if (!work) return WriteStoreError(res, conv.Log(), work.error());
    WriteJSON(res, http::status::ok, ToJson(*work));
  });
  chat.Post("/fleet", [&conv](Request& req, Response& res) {
    std::string chat_id;
    int64_t fleet_id = 0;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id).Int("fleet_id", fleet_id))) return;
    auto own = OwnChat(conv, req, chat_id);
    if (!own) return WriteStoreError(res, conv.Log(), own.error());
    if (!*own) return WriteError(res, http::status::not_found, "not_found", "no such batch");
    auto fleet = conv.FleetByID(req.Ctx, fleet_id);
    // Failure and absence are kept apart here in the same way as for a single agent.
    if (!fleet && !base::Is(fleet.error(), store::ErrNotFound)) return WriteStoreError(res, conv.Log(), fleet.error());
    if (!fleet || fleet->SessionID != (*own)->ID) {
      return WriteError(res, http::status::not_found, "not_found", "no such batch");
    }
    auto runs = conv.Watch().FleetRuns(req.Ctx, *fleet);
    if (!runs) return WriteStoreError(res, conv.Log(), runs.error());
    // Starts as an array, so a batch without runs answers {"runs": []} and not null.
    base::Json list = base::Json::array();
    for (const auto& r : *runs) list.push_back(ToJson(r));
    WriteJSON(res, http::status::ok, base::Json{{"runs", std::move(list)}});
  });

  // Mounted on the same "/chat" router, so the history and list routes share its prefix and the
  // guard around it.
  MountChatHistory(chat, conv, services.History, rights);
  MountChats(chat, conv, services.List, rights);
}

}  // namespace kuv::api::chatroutes
