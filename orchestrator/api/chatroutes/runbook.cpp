// Runbook runs in a chat: the runbooks a person can start, a start (in a
// conversation of theirs or a new one), an answer to a run that waits for
// them, and a stop of a waiting run. Starts and answers run a turn at once
// and answer with its event stream, as a chat message does.
#include "agent/runbook.h"
#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "app/conversations.h"
#include "app/runbooks.h"
#include "app/timeline.h"
#include "run/manager.h"
#include "runbook/checks.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"

namespace kuv::api::chatroutes {
namespace {

constexpr std::string_view kSomeFields = "some fields need a change";

// The reply pairs one general message with a problem per field. The status is the caller's choice
// because the same shape serves a form that is wrong (400) and a run that is in the way or blocked
// (409).
void WriteFields(Response& res, http::status status, std::string_view code, const FieldErrors& fields) {
  WriteJSON(res, status, ToJson(ErrorBody{std::string(code), std::string(kSomeFields), fields}));
}

void WriteBusy(Response& res) {
  WriteError(res, http::status::conflict, "busy", "this conversation is already answering");
}

// Holds references only, so both services must outlive every instance. The mounted routes share
// one for as long as they exist, while ResumeRunbookCard builds a short-lived one on the stack
// just to reuse ShowFor and RunTurn. No request state is kept here, so requests do not affect each
// other through it.
struct RunbookRoutes {
  app::Conversations& conv;
  app::Runbooks& runbooks;

  chat::Show ShowFor(const Request& req) {
    app::Visibility see = conv.MaySee(req.Ctx, guard::AccessFrom(req));
    return chat::Show{see.Reasoning, see.Tools};
  }

  // The person's conversation of that id; false once it has answered.
  bool Chat(const Request& req, Response& res, const std::string& uid, model::AgentSession& into) {
    // The result has two layers. An error means the lookup failed, and an empty value inside a
    // good result means there is no such conversation for this person, which becomes a 404. Both
    // have been answered by the time false is returned, so a caller must write nothing more, and
    // `into` is left as it was.
    auto own = OwnChat(conv, req, uid);
    if (!own) {
      WriteStoreError(res, conv.Log(), own.error());
      return false;
    }
    if (!*own) {
      WriteError(res, http::status::not_found, "not_found", "resource not found");
      return false;
    }
    into = std::move(**own);
    return true;
  }

  // Starts the prepared turn and streams it; a run that cannot start is
  // left waiting, so that it can be answered or stopped later. False when
  // it did not start.
  bool RunTurn(Request& req, Response& res, const model::AgentSession& session, bool created, agent::Turn turn) {
    // Taken before the turn is moved into Start, since the failure path below still has to change
    // and save the run. A turn without a runbook gives a null run and an empty id.
    std::shared_ptr<model::RunbookRun> run = turn.Runbook ? turn.Runbook->Run : nullptr;
    const std::string run_uid = run ? run->UID : "";
    auto started = conv.Runs().Start(req.Ctx, std::move(turn));
    if (!started) {
      if (run) {
        run->Status = "waiting";
        // Step counts from 1 while the vector counts from 0: with five steps, step 3 is Steps[2],
        // and a Step of 0 or 6 marks no step at all. The run itself is still set to waiting in
        // that case.
        if (run->Step >= 1 && run->Step <= static_cast<int64_t>(run->Steps.size())) {
          model::RunStep& step = run->Steps[static_cast<size_t>(run->Step - 1)];
          step.Status = "waiting";
          step.Problem = "It could not start.";
        }
        // A failed save is only logged, because the person still has to be told why the start was
        // refused, and a response can carry just one answer.
        if (auto r = runbooks.SaveRun(req.Ctx, *run); !r) {
          conv.Log().Error().Err(r.error()).Str("run", run->UID).Msg("record a runbook that could not start");
        }
      }
      WriteRefusal(res, session, started.error());
      return false;
    }
    // Set before Listen, because headers have to be in place before the event stream begins.
    res.Header.set("X-KUV-Run", run_uid);
    Listen(res, req, conv.Log(), *started, -1, created ? std::optional(ChatCreated(session.UID)) : std::nullopt);
    return true;
  }

  // Turns a refused start into an answer. The expected refusals, a restart (503) and a busy or
  // compacting conversation (409), are told to the person without a log entry. Anything else is
  // logged with its session and answered with a general 500 that does not show the cause.
  void WriteRefusal(Response& res, const model::AgentSession& session, const base::Error& err) {
    if (base::Is(err, run::ErrRestarting)) {
      return WriteError(res, http::status::service_unavailable, "restarting",
                        "this service is restarting. Try that again in a moment.");
    }
    if (base::Is(err, run::ErrAnswering)) return WriteBusy(res);
    if (base::Is(err, run::ErrCompacting)) {
      return WriteError(res, http::status::conflict, "compacting",
                        "This conversation is being compacted. Send that again when it is done.");
    }
    conv.Log().Error().Err(err).Int("session_id", session.ID).Msg("start runbook run");
    WriteError(res, http::status::internal_server_error, "server_error", "this run could not be started");
  }

  void Choices(Request& req, Response& res) {
    const auth::Claims& c = *guard::ClaimsFrom(req);
    auto choices = runbooks.Choices(req.Ctx, c.WorkspaceID, c.UserID, req.QueryValue("device_id"));
    if (!choices) return WriteStoreError(res, conv.Log(), choices.error());
    // Starts as an explicit array so that a person with no runbooks gets an empty list and not
    // null.
    base::Json list = base::Json::array();
    for (const auto& choice : *choices) list.push_back(app::ToJson(choice));
    WriteJSON(res, http::status::ok, base::Json{{"runbooks", std::move(list)}});
  }

  void Start(Request& req, Response& res) {
    std::string chat_id, device_id, folder, zone;
    int64_t runbook_id = 0, model_id = 0;
    std::map<std::string, std::string> inputs;
    base::Json machine;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("chat_id", chat_id)
                        .Int("runbook_id", runbook_id)
                        .TextMap("inputs", inputs)
                        .Int("model_id", model_id)
                        .Text("device_id", device_id)
                        .Text("working_folder", folder)
                        .Value("machine", machine)
                        .Text("timezone", zone))) {
      return;
    }
    // The field may be left out or be null, but any other value has to be an object: a list or a
    // plain string gets a 400.
    if (!machine.is_null() && !machine.is_object()) {
      return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    }
    const auth::Claims& c = *guard::ClaimsFrom(req);
    conv.RememberZone(req.Ctx, c.UserID, zone);
    // Preparing comes before any conversation is looked up or created, so a form with problems
    // leaves no empty conversation behind. A store error and problems with the fields are separate
    // results and need separate checks.
    auto prepared = runbooks.Prepare(req.Ctx, c.WorkspaceID, c.UserID, runbook_id, model_id, inputs, device_id);
    if (!prepared) return WriteStoreError(res, conv.Log(), prepared.error());
    if (!prepared->Problems.empty()) {
      return WriteFields(res, http::status::bad_request, "invalid_request", prepared->Problems);
    }
    model::AgentSession session;
    const bool created = chat_id.empty();
    if (!created) {
      if (!Chat(req, res, chat_id, session)) return;
      // Here the lookup failing with ErrNotFound is the good case: nothing waits, so a new run may
      // begin. A run that is found blocks the start with a 409, and any other error is a real
      // store failure.
      auto waiting = runbooks.WaitingRun(req.Ctx, session.ID);
      if (waiting) {
        return WriteFields(
            res, http::status::conflict, "runbook_waiting",
            {{"runbook",
              waiting->Name + " is waiting for your answer in this conversation. Answer it or stop it first."}});
      }
      if (!base::Is(waiting.error(), store::ErrNotFound)) return WriteStoreError(res, conv.Log(), waiting.error());
      // Asked before Begin so that a busy conversation is refused before a run is set up. A turn
      // that starts after this check can still be refused by Start inside RunTurn.
      if (conv.Runs().Answering(session.ID)) return WriteBusy(res);
    } else {
      session.WorkspaceID = c.WorkspaceID;
      session.UserID = c.UserID;
      session.Channel = "chat";
      session.Title = prepared->Prepared->Runbook.Name;
      if (auto r = conv.Create(req.Ctx, session); !r) return WriteStoreError(res, conv.Log(), r.error());
    }
    auto turn = runbooks.Begin(req.Ctx, session, c.UserID, *prepared->Prepared, device_id, ShowFor(req));
    if (!turn) return WriteStoreError(res, conv.Log(), turn.error());
    RunTurn(req, res, session, created, std::move(*turn));
  }

  void Answer(Request& req, Response& res) {
    std::string chat_id, answer, device_id, folder, zone;
    int64_t model_id = 0;
    base::Json machine;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("chat_id", chat_id)
                        .Text("answer", answer)
                        .Int("model_id", model_id)
                        .Text("device_id", device_id)
                        .Text("working_folder", folder)
                        .Value("machine", machine)
                        .Text("timezone", zone))) {
      return;
    }
    // Checked before anything is read from the store. From here on the checked form of the answer
    // is used, not the raw text.
    runbook::AnswerCheck checked = runbook::CheckAnswer(answer);
    if (!checked.Problem.empty()) {
      return WriteFields(res, http::status::bad_request, "invalid_request", {{"answer", checked.Problem}});
    }
    model::AgentSession session;
    if (!Chat(req, res, chat_id, session)) return;
    auto waiting = runbooks.WaitingRun(req.Ctx, session.ID);
    if (!waiting) {
      // Nothing waiting is a conflict with the state of the conversation, not a missing resource,
      // so the client gets its own code and can tell it from an unknown chat_id, which gives a
      // 404.
      if (base::Is(waiting.error(), store::ErrNotFound)) {
        return WriteError(res, http::status::conflict, "not_waiting",
                          "no runbook is waiting for an answer in this conversation");
      }
      return WriteStoreError(res, conv.Log(), waiting.error());
    }
    // Must come before Continue, which takes over the waiting run: a busy conversation leaves that
    // run waiting, to be answered later.
    if (conv.Runs().Answering(session.ID)) return WriteBusy(res);
    const auth::Claims& c = *guard::ClaimsFrom(req);
    conv.RememberZone(req.Ctx, c.UserID, zone);
    auto continued = runbooks.Continue(req.Ctx, session, c.UserID, std::move(*waiting), model_id, checked.Answer,
                                       device_id, ShowFor(req));
    if (!continued) return WriteStoreError(res, conv.Log(), continued.error());
    // The pair holds the problems first and the turn second. The turn is used only when there are
    // no problems.
    if (!continued->first.empty()) {
      return WriteFields(res, http::status::conflict, "runbook_blocked", continued->first);
    }
    RunTurn(req, res, session, false, std::move(continued->second));
  }

  // Stops only a run that waits. With none waiting, the lookup error goes through the general
  // store answer, without the special code that Answer gives. Success is a 204 with no body.
  void Stop(Request& req, Response& res) {
    std::string chat_id;
    if (!DecodeJSON(req, res, JsonFields().Text("chat_id", chat_id))) return;
    model::AgentSession session;
    if (!Chat(req, res, chat_id, session)) return;
    auto waiting = runbooks.WaitingRun(req.Ctx, session.ID);
    if (!waiting) return WriteStoreError(res, conv.Log(), waiting.error());
    if (auto r = runbooks.Stop(req.Ctx, session, *waiting); !r) return WriteStoreError(res, conv.Log(), r.error());
    res.Write(http::status::no_content, "");
  }
};

}  // namespace

base::Json RunbookViews(const std::vector<model::RunbookRun>& runs) {
  base::Json out = base::Json::array();
  for (const model::RunbookRun& run : runs) {
    base::Json steps = base::Json::array();
    for (const model::RunStep& s : run.Steps) steps.push_back(model::ToJson(s));
    // The form as it was run, so that a later edit of the runbook does not
    // relabel or hide what the person filled in.
    base::Json inputs = base::Json::array();
    // Walks the fields of the plan, so the values come out in form order and under their labels.
    // With fields a, b and c and inputs a="" and b="2", only b is listed: a is empty and c has no
    // value.
    for (const model::RunbookInput& field : run.Plan.Inputs) {
      auto value = run.Inputs.find(field.Key);
      if (value == run.Inputs.end() || value->second.empty()) continue;
      inputs.push_back(base::Json{{"label", field.Label}, {"value", value->second}});
    }
    out.push_back(base::Json{{"id", run.UID},
                             {"name", run.Name},
                             {"status", run.Status},
                             {"step", run.Step},
                             {"steps", std::move(steps)},
                             {"inputs", std::move(inputs)}});
  }
  return out;
}

// Finds the runbook step that was open at a frame. The limit is index + 1 so that the frame at
// index itself counts: for index 7 the search covers frames before 8. End frames match too, so
// that a runbook that is over hides its earlier steps and the result is empty.
std::optional<app::ChatRunbookStep> RunbookStepAt(const run::Run& run, int64_t index) {
  auto opened = run.FrameBefore(index + 1, [](const chat::Frame& f) {
    if (f.Type == chat::kRunbookEnd) return true;
    return f.Type == chat::kRunbookStep && f.Message && f.Message->is_object() &&
           f.Message->value("status", "") == "running";
  });
  if (!opened || opened->Type != chat::kRunbookStep) return std::nullopt;
  // The predicate accepts a step frame only when its Message is an object, so it can be read here
  // without another check.
  return app::ChatRunbookStep{.Run = opened->Message->value("run", ""),
                              .Step = opened->Message->value("position", int64_t{0})};
}

// Continues a run from an answered card. Every path that ends without a started turn reopens the
// card first, so that the person can answer it again. A new early return has to do the same.
void ResumeRunbookCard(app::Conversations& conv, app::Runbooks& runbooks, Request& req, Response& res,
                       model::RunbookRun run, agent::Resume resume, const std::string& device_id) {
  RunbookRoutes h{conv, runbooks};
  // Copied now because `resume` is moved into ResumeCard, and reopening may be needed after that.
  const int64_t park_id = resume.Snapshot.ID;
  auto reopen = [&] {
    if (auto r = conv.ReopenCard(req.Ctx, park_id); !r) {
      conv.Log().Error().Int("park_id", park_id).Err(r.error()).Msg("reopen park after a failed resume");
    }
  };
  auto session = conv.ByID(req.Ctx, guard::ClaimsFrom(req)->WorkspaceID, run.SessionID);
  if (!session) {
    reopen();
    return WriteStoreError(res, conv.Log(), session.error());
  }
  if (conv.Runs().Answering(session->ID)) {
    reopen();
    return WriteBusy(res);
  }
  auto resumed = runbooks.ResumeCard(req.Ctx, *session, guard::ClaimsFrom(req)->UserID, std::move(run),
                                     std::move(resume), device_id, h.ShowFor(req));
  if (!resumed) {
    reopen();
    return WriteStoreError(res, conv.Log(), resumed.error());
  }
  if (!resumed->first.empty()) {
    reopen();
    return WriteFields(res, http::status::conflict, "runbook_blocked", resumed->first);
  }
  // A card whose run could not start waits to be answered again.
  if (!h.RunTurn(req, res, *session, false, std::move(resumed->second))) reopen();
}

void MountRunbookChat(const Router& guarded, app::Conversations& conv, app::Runbooks& runbooks,
                      app::Permissions& rights) {
  // Each handler holds a share of the one RunbookRoutes, which therefore lives as long as the
  // routes do, beyond the end of this function.
  auto h = std::make_shared<RunbookRoutes>(RunbookRoutes{conv, runbooks});
  // The right is required on the group, so all four routes below need it, and a route added to
  // this router gets the same check.
  Router chat = guard::Need(guarded.Route("/chat"), rights, "runbooks:run");
  chat.Get("/runbooks", [h](Request& req, Response& res) { h->Choices(req, res); });
  chat.Post("/runbook", [h](Request& req, Response& res) { h->Start(req, res); });
  chat.Post("/runbook/stop", [h](Request& req, Response& res) { h->Stop(req, res); });
  chat.Post("/runbook/answer", [h](Request& req, Response& res) { h->Answer(req, res); });
}

}  // namespace kuv::api::chatroutes
