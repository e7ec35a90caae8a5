// The app area: the lookups, the app body, the list, pins, what a new app
// may be made with, its plan streamed while a model writes it, its making,
// and the conversations about an app.
#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/apps/apps.h"
#include "api/apps/area.h"
#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appcopies.h"
#include "app/appmaking.h"
#include "app/appplans.h"
#include "app/apprunning.h"
#include "app/appversions.h"
#include "app/turninputs.h"
#include "base/text.h"
#include "chat/sse.h"
#include "store/content.h"
#include "store/errors/errors.h"
#include "workshop/confined.h"

namespace kuv::api::apps {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Counted in characters after trimming, not in bytes: a title of 255 two-byte letters is 510 bytes
// long and still passes, while one of 256 plain letters is refused.
constexpr size_t kMaxPinTitle = 255;
// Matched exactly, so "Red" is refused. ChangePin also lets the empty string through, which is not
// in this list.
constexpr std::array<std::string_view, 11> kTitleColours = {"red", "orange", "amber",  "lime",    "green", "teal",
                                                            "sky", "blue",   "violet", "magenta", "pink"};
constexpr auto kStillWriting = std::chrono::seconds(15);
// The one message the client gets for a failed draft, whatever the cause; the error itself goes
// only to the log.
constexpr std::string_view kPlanFailed = "The plan could not be written just now. Try again, or write it yourself.";

// Reads through the claims without testing them, so every route using it must sit behind the
// sign-in that puts them on the request.
int64_t CallerID(const Request& req) { return guard::ClaimsFrom(req)->UserID; }

base::Json StateJson(const apprunner::State& s) {
  base::Json j;
  to_json(j, s);
  return j;
}

base::Json PartJson(std::string_view key, std::string_view name) { return base::Json{{"key", key}, {"name", name}}; }

// Reads the request's idea of a new app; the plan only where `plan` is set.
JsonFields IdeaFields(app::NewApp& idea, std::optional<std::vector<int64_t>>& tools, std::string* plan) {
  // The fields are only bound here and get their values when DecodeJSON runs, so `idea`, `tools`
  // and `plan` must still be alive then.
  JsonFields f;
  f.Text("name", idea.Name)
      .Text("description", idea.Description)
      .Text("database", idea.Database)
      .Text("look", idea.Look)
      .IntList("tools", tools);
  // Plan passes null, since the plan is what it is about to have written; Create passes &idea.Plan
  // and takes the text from the body.
  if (plan != nullptr) f.Text("plan", *plan);
  return f;
}

// The events of one plan stream, handed from the task that drafts the plan
// to the connection's writer.
struct PlanEvents {
  // Guards the three members below: the draft's task and the connection's coroutine both touch
  // them.
  std::mutex mu;
  std::deque<std::string> queued;
  bool ended = false;  // the last event is queued
  // Empty until WritePlan sets it. Events pushed before that are not lost: they stay in `queued`,
  // and the writer's first pass takes them.
  std::function<void()> wake;

  // Called from the drafting task. The event and the `ended` mark go in under one lock, so a
  // reader that sees `ended` also has the last event in what it takes from the queue.
  void Push(const base::Json& event, bool last = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      queued.push_back(event.dump());
      // Once set it stays set, whatever a later call passes for `last`.
      ended = ended || last;
      // Copied under the lock and called after it is released, so the callback never runs with the
      // mutex held.
      w = wake;
    }
    if (w) w();
  }
};

// Answers false when the write failed, and the caller then stops. `text` is taken by value so that
// it lives in the coroutine's frame while the write is suspended; the asio buffers only point at
// it.
asio::awaitable<bool> WriteChunk(beast::tcp_stream& stream, bool chunked, std::string text) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Each write has 30 seconds of its own. The limit is lifted again below, because the stream may
  // rightly be quiet for longer between two events.
  stream.expires_after(std::chrono::seconds(30));
  if (chunked) {
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), token);
  } else {
    co_await asio::async_write(stream, asio::buffer(text), token);
  }
  stream.expires_never();
  co_return !ec;
}

// Writes every event as it comes and a keep-alive comment every 15 seconds
// from the start, until the last event is written. The one writer of the
// connection, so events and comments never interleave.
asio::awaitable<void> WritePlan(beast::tcp_stream& stream, bool chunked, std::shared_ptr<PlanEvents> events) {
  // Used as a signal more than as a clock: cancelling it ends the wait below early. It is shared
  // because `wake` keeps a copy, and the draft can still push events after this coroutine has
  // returned.
  auto news = std::make_shared<asio::steady_timer>(stream.get_executor());
  {
    std::lock_guard lock(events->mu);
    // Push runs on another task, and an asio timer must not be used from two threads at once, so
    // the cancel is posted to the stream's executor instead of being called directly.
    events->wake = [news, ex = stream.get_executor()] { asio::post(ex, [news] { news->cancel(); }); };
  }
  auto next_comment = std::chrono::steady_clock::now() + kStillWriting;
  for (;;) {
    std::deque<std::string> ready;
    bool ended = false;
    {
      std::lock_guard lock(events->mu);
      // Takes the whole batch and leaves the queue empty, so the slow network writes happen
      // without the lock and the draft can go on pushing.
      ready.swap(events->queued);
      ended = events->ended;
    }
    for (auto& event : ready) {
      if (!co_await WriteChunk(stream, chunked, fmt::format("data: {}\n\n", event))) co_return;
    }
    // Tested only after the batch is written: `ended` was read under the same lock as the swap, so
    // the last event has just gone out.
    if (ended) co_return;
    if (std::chrono::steady_clock::now() >= next_comment) {
      if (!co_await WriteChunk(stream, chunked, ": still writing\n\n")) co_return;
      // Counted from the time the comment was due, not from now, so the rhythm does not drift:
      // comments due at 15, 30 and 45 seconds stay due then even if the one at 15 went out at 17.
      next_comment += kStillWriting;
      continue;
    }
    news->expires_at(next_comment);
    beast::error_code ec;
    co_await news->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled timer and a cancelled coroutine both end the wait with the same error, so `ec`
    // cannot tell them apart. The cancellation state can: it is set when ClientGone finishes first
    // in Plan, and the writer then stops.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace

void BuildOnly(Response& res) {
  WriteError(res, http::status::conflict, "build_only",
             "This app came here with its build and not its source, so it is used here and developed where it "
             "came from.");
}

std::optional<model::Artifact> Area::Usable(Request& req, Response& res) {
  auto app = apps.Running().UsableApp(req.Ctx, guard::WorkspaceOf(req), CallerID(req), req.Param("uid"));
  if (!app) {
    WriteStoreError(res, log, app.error());
    return std::nullopt;
  }
  return std::move(*app);
}

std::optional<model::Artifact> Area::Owned(Request& req, Response& res) {
  auto app = apps.Running().AppByUID(req.Ctx, guard::WorkspaceOf(req), CallerID(req), req.Param("uid"));
  if (!app) {
    WriteStoreError(res, log, app.error());
    return std::nullopt;
  }
  return std::move(*app);
}

// Fills the body in an order that matters: the plan and the conversation are set for every caller
// first and taken back further down when the caller is not the owner. A new key that only the
// owner may see belongs inside a test of `mine`.
base::Json Area::BodyFor(const base::Context& ctx, const model::Artifact& app, int64_t caller) {
  const auto names = apps.Running().AppPartNames(app);
  base::Json j;
  j["id"] = app.UID;
  j["name"] = app.Name;
  j["handle"] = app.Handle;
  j["description"] = app.Description;
  j["plan"] = app.Brief;
  j["database"] = PartJson(app.Database, names.Database);
  j["look"] = PartJson(app.Look, names.Look);
  if (app.SessionID) {
    auto conv = apps.Chats().MakingConversation(ctx, app);
    if (conv) {
      j["chat_id"] = conv->UID;
    } else if (!base::Is(conv.error(), store::ErrNotFound)) {
      log.Warn().Err(conv.error()).Str("app", app.Handle).Msg("read an app's conversation");
    }
  }
  j["state"] = StateJson(apps.Running().AppState(app.ID));
  // Three outcomes: a read error, which is logged unless it only says that something does not
  // exist; a successful read that found no published build; and a build, whose version is given.
  // Only the last sets "published".
  if (auto in_use = apps.Publishing().PublishedBuild(app); !in_use) {
    if (!workshop::IsNotExist(in_use.error())) {
      log.Warn().Err(in_use.error()).Str("app", app.Handle).Msg("read which version of an app is published");
    }
  } else if (*in_use) {
    j["published"] = (*in_use)->Version;
  }
  const bool mine = app.UserID == caller;
  // An app that came with its build only has no development side here, so even its owner gets no
  // "dev", "latest" or "earlier_conversations" for it.
  if (mine && !app.BuildOnly) {
    j["dev"] = StateJson(apps.Running().DevState(app.ID));
    if (auto latest = apps.Publishing().LatestVersion(ctx, app); !latest) {
      log.Warn().Err(latest.error()).Str("app", app.Handle).Msg("read an app's latest version");
    } else if (*latest > 0) {
      j["latest"] = *latest;
    }
    auto others = apps.Chats().OtherDevelopConversations(ctx, app);
    if (!others) {
      log.Warn().Err(others.error()).Str("app", app.Handle).Msg("count an app's other conversations");
    } else if (*others > 0) {
      j["earlier_conversations"] = *others;
    }
  }
  j["icon"] = apps.Console().IconFor(ctx, app);
  if (auto about = app::AboutApp(app.Description); !about.empty()) j["about"] = about;
  j["created_at"] = base::TimeJson(app.CreatedAt);
  j["mine"] = mine;
  if (mine) {
    if (auto why = apps.Copies().CannotCopy(app); !why.empty()) j["cannot_copy"] = why;
    if (app.BuildOnly) j["build_only"] = true;
  } else {
    // Takes back what was set above for everyone. "plan" stays as an empty string, so the key is
    // there for every caller, while "chat_id" disappears altogether.
    j["plan"] = "";
    j.erase("chat_id");
    if (auto owner = apps.Console().OwnerName(ctx, app); !owner.empty()) j["owner"] = owner;
  }
  // These are the caller's own conversations, for owners and others alike. With three of them,
  // "use_chat_id" is the first in the order the list came in and "use_conversations" is 3; with
  // none, both keys are missing.
  auto used = apps.Chats().AppConversations(ctx, app, caller, "use");
  if (!used) {
    log.Warn().Err(used.error()).Str("app", app.Handle).Msg("read the conversations an app is used in");
  } else if (!used->empty()) {
    j["use_chat_id"] = used->front().UID;
    j["use_conversations"] = used->size();
  }
  return j;
}

void Area::AnswerBody(Request& req, Response& res, const model::Artifact& app, http::status status) {
  WriteJSON(res, status, BodyFor(req.Ctx, app, CallerID(req)));
}

void Area::List(Request& req, Response& res) {
  auto list = apps.Running().Apps(req.Ctx, guard::WorkspaceOf(req), CallerID(req));
  if (!list) return WriteStoreError(res, log, list.error());
  // Made an array at once, so that a caller with no apps gets [] and not null.
  base::Json out = base::Json::array();
  // Each app costs the full set of side reads in BodyFor, so the work grows with the list. A side
  // read that fails costs that app one key and not the whole answer.
  for (const auto& app : *list) out.push_back(BodyFor(req.Ctx, app, CallerID(req)));
  WriteJSON(res, http::status::ok, out);
}

void Area::Get(Request& req, Response& res) {
  if (auto app = Usable(req, res)) AnswerBody(req, res, *app);
}

void Area::Pin(Request& req, Response& res) {
  auto app = Usable(req, res);
  if (!app) return;
  if (auto pinned = apps.Console().Pin(req.Ctx, app->ID, CallerID(req)); !pinned) {
    return WriteStoreError(res, log, pinned.error());
  }
  res.Write(http::status::no_content, "");
}

void Area::Unpin(Request& req, Response& res) {
  auto app = Usable(req, res);
  if (!app) return;
  if (auto gone = apps.Console().Unpin(req.Ctx, app->ID, CallerID(req)); !gone) {
    return WriteStoreError(res, log, gone.error());
  }
  res.Write(http::status::no_content, "");
}

void Area::ChangePin(Request& req, Response& res) {
  // Both start as null, so a field that is missing and one sent as null come out the same: that
  // part of the pin is left unchanged.
  base::Json title, colour;
  if (!DecodeJSON(req, res, JsonFields().Value("title", title).Value("title_color", colour))) return;
  // The fields are decoded as any JSON value, so the type is tested here: {"title": 5} is answered
  // with 400, while {"title": null} goes through.
  if ((!title.is_null() && !title.is_string()) || (!colour.is_null() && !colour.is_string())) {
    return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
  }
  store::PinUpdate changes;
  FieldErrors problems;
  if (title.is_string()) {
    // Trimmed before it is counted, so blanks around a title do not use up its length. A title of
    // blanks alone becomes the empty string and is still handed on as a change.
    changes.Title = std::string(base::TrimSpace(title.get<std::string>()));
    if (base::RuneCount(*changes.Title) > kMaxPinTitle) {
      problems["title"] = fmt::format("is at most {} characters", kMaxPinTitle);
    }
  }
  if (colour.is_string()) {
    changes.TitleColor = colour.get<std::string>();
    // An empty colour is accepted and handed on as a change, unlike a missing one, which leaves
    // TitleColor unset.
    if (!changes.TitleColor->empty() && std::ranges::find(kTitleColours, *changes.TitleColor) == kTitleColours.end()) {
      problems["title_color"] = "That is not one of the colours a title can have.";
    }
  }
  // Both fields are checked before this point, so one answer can name both problems. It also comes
  // before the lookup: bad fields are reported even when the app does not exist.
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  auto app = Usable(req, res);
  if (!app) return;
  if (auto changed = apps.Console().ChangePin(req.Ctx, app->ID, CallerID(req), changes); !changed) {
    return WriteStoreError(res, log, changed.error());
  }
  res.Write(http::status::no_content, "");
}

void Area::Options(Request& req, Response& res) {
  const app::AppOptions o = apps.Making().Options(req.Ctx, guard::WorkspaceOf(req), CallerID(req));
  base::Json j;
  j["available"] = o.Available;
  if (!o.Reason.empty()) j["reason"] = o.Reason;
  base::Json databases = base::Json::array();
  for (const auto& d : o.Databases) {
    base::Json c{{"key", d.Key}, {"name", d.Name}, {"summary", d.Summary}, {"ready", d.Ready}};
    // Reasons are sent only when there is one, here and for the whole answer above, so clients
    // must treat the key as optional.
    if (!d.Reason.empty()) c["reason"] = d.Reason;
    databases.push_back(std::move(c));
  }
  j["databases"] = std::move(databases);
  base::Json looks = base::Json::array();
  for (const auto& l : o.Looks) {
    looks.push_back({{"key", l.Key},
                     {"name", l.Name},
                     {"summary", l.Summary},
                     {"layout", l.Layout},
                     {"dark", l.Dark},
                     {"preview", l.Preview}});
  }
  j["looks"] = std::move(looks);
  if (o.Sample) j["sample"] = "/app-sample/";
  base::Json tools = base::Json::array();
  for (const auto& t : o.Tools) {
    tools.push_back(
        {{"id", t.ID}, {"name", t.Name}, {"title", t.Title}, {"kind", t.Kind}, {"description", t.Description}});
  }
  j["tools"] = std::move(tools);
  WriteJSON(res, http::status::ok, j);
}

void Area::Plan(Request& req, Response& res) {
  app::NewApp idea;
  std::optional<std::vector<int64_t>> tools;
  if (!DecodeJSON(req, res, IdeaFields(idea, tools, nullptr))) return;
  // A missing list and an empty one mean the same from here on: no tools.
  idea.Tools = tools.value_or(std::vector<int64_t>{});
  const int64_t ws = guard::WorkspaceOf(req);
  const int64_t user = CallerID(req);
  // All refusals must happen before TakeOver. Once the stream's header is sent the status can no
  // longer change, and a failure can only be told as an "error" event.
  if (auto problems = apps.Making().Check(req.Ctx, ws, user, idea); !problems.empty())
    return WriteFieldErrors(res, problems);

  http::response_header<> header;
  // The answer follows the request's HTTP version; whether the body is then sent in chunks is read
  // back from the finished header below.
  header.version(req.Raw.version());
  auto events = std::make_shared<PlanEvents>();
  // The draft runs on a context of its own that the stream cancels when
  // the client goes away.
  auto [draft_ctx, cancel] = base::WithCancel(base::Context::Background());
  // What the stream needs is captured by value, with the workspace and the caller read beforehand,
  // so the coroutine does not depend on `req` or on this function's locals.
  res.TakeOver(
      TakeoverKind::kStream,
      [this, events, header = std::move(header), draft_ctx, cancel, ws, user,
       idea = std::move(idea)](beast::tcp_stream& stream) mutable -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto full = chat::EventStreamHeader(std::move(header));
        const bool chunked = full.chunked();
        http::response_serializer<http::empty_body> sr(full);
        beast::error_code ec;
        // Sends the header alone, so the client sees the stream open before the model has written
        // anything. If that fails, the draft is never started.
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          cancel();
          co_return;
        }
        // Never expires by itself; it is only ever cancelled, to wake the loop that waits for the
        // draft at the end.
        auto finished = std::make_shared<asio::steady_timer>(stream.get_executor());
        finished->expires_at(asio::steady_timer::time_point::max());
        // The timer alone would not do: cancelling it when nobody is waiting leaves no trace, and
        // the draft may end before the wait begins. The flag records that it has ended.
        auto drafted = std::make_shared<std::atomic<bool>>(false);
        base::Go(draft_ctx, [this, events, draft_ctx, ws, user, idea, drafted, finished, ex = stream.get_executor()] {
          auto plan = apps.Plans().DraftPlan(
              draft_ctx, ws, user,
              [&](std::string_view line) {
                events->Push({{"type", "narration"}, {"text", line}});
              },
              [&] {
                events->Push({{"type", "thinking"}});
              },
              idea);
          // A plan of blanks alone counts as a failure. Either branch pushes exactly one event
          // marked as last, which is what lets WritePlan finish.
          if (plan && !base::TrimSpace(*plan).empty()) {
            events->Push({{"type", "done"}, {"plan", *plan}}, true);
          } else {
            log.Warn()
                .Err(plan ? base::Error("the model wrote no plan") : plan.error())
                .Msg("an app's plan could not be written");
            events->Push({{"type", "error"}, {"message", kPlanFailed}}, true);
          }
          // Set before the wake-up is posted, so that the loop below finds it true when the wait
          // ends.
          drafted->store(true);
          asio::post(ex, [finished] { finished->cancel(); });
        });
        // Whichever side finishes first cancels the other: the writer after the last event or a
        // failed write, ClientGone when the client leaves.
        co_await (WritePlan(stream, chunked, events) || chatroutes::ClientGone(stream));
        // Needed when the client left early, so that the draft is told to stop; after a finished
        // draft it has nothing left to stop.
        cancel();
        // The draft may still use the App: the stream ends only
        // after it.
        while (!drafted->load()) {
          co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // A chunked body needs its closing empty chunk for the client to know it is complete;
        // without chunking there is no such mark to send.
        if (chunked) {
          stream.expires_after(std::chrono::seconds(30));
          co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
        }
      });
}

void Area::Create(Request& req, Response& res) {
  app::NewApp idea;
  std::optional<std::vector<int64_t>> tools;
  if (!DecodeJSON(req, res, IdeaFields(idea, tools, &idea.Plan))) return;
  idea.Tools = tools.value_or(std::vector<int64_t>{});
  const int64_t ws = guard::WorkspaceOf(req);
  const int64_t user = CallerID(req);
  auto problems = apps.Making().Check(req.Ctx, ws, user, idea);
  // Added to the problems Check found, so a request with a bad name and no plan hears of both in
  // one answer.
  if (idea.Plan.empty()) problems["plan"] = "is required";
  if (!problems.empty()) return WriteFieldErrors(res, problems);
  idea.Plan = std::string(base::TrimSpace(idea.Plan));
  auto made = apps.Making().Create(req.Ctx, ws, user, idea);
  if (!made) {
    log.Error().Err(made.error()).Msg("an app could not be made");
    return WriteError(res, http::status::internal_server_error, "server_error",
                      "The app could not be made. Nothing was kept, so it can be tried again.");
  }
  AnswerBody(req, res, *made, http::status::created);
}

void Area::Conversations(Request& req, Response& res) {
  std::string mode = req.QueryValue("mode");
  if (mode.empty()) mode = "develop";
  if (mode != "develop" && mode != "use") return WriteFieldErrors(res, {{"mode", "is develop or use"}});
  // The mode decides the lookup: development conversations are for the owner, while those of use
  // are open to whoever may use the app. Either lookup has written the answer when it returns
  // nothing.
  auto app = mode == "develop" ? Owned(req, res) : Usable(req, res);
  if (!app) return;
  auto list = apps.Chats().AppConversations(req.Ctx, *app, CallerID(req), mode);
  if (!list) return WriteStoreError(res, log, list.error());
  base::Json entries = base::Json::array();
  for (const auto& c : *list) {
    // Only a development conversation can be current, being the one the app's own SessionID points
    // to; in "use" mode the value is false throughout.
    const bool current = mode == "develop" && app->SessionID == c.SessionID;
    const bool working = apps.Chats().Working(c.SessionID);
    entries.push_back({{"chat_id", c.UID},
                       {"title", c.Title},
                       {"at", base::TimeJson(c.At)},
                       {"current", current},
                       {"working", working}});
  }
  WriteJSON(res, http::status::ok, base::Json{{"conversations", std::move(entries)}});
}

namespace {

// Shared by the two handlers below. An error that AsAppConversationError recognises is a refusal
// the person can act on, so its text goes out with a 409; anything else is logged and answered
// with a plain 500. On success the whole app body is sent, with "chat_id" read afresh from the
// changed app.
void AnswerConversation(Area& area, Request& req, Response& res, const base::Result<model::Artifact>& changed) {
  if (!changed) {
    if (auto why = app::AsAppConversationError(changed.error())) {
      return WriteError(res, http::status::conflict, "app_conversation", *why);
    }
    area.log.Error().Err(changed.error()).Msg("an app's conversation could not be changed");
    return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
  }
  area.AnswerBody(req, res, *changed);
}

}  // namespace

void Area::NewConversation(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  AnswerConversation(*this, req, res, apps.Chats().NewAppConversation(req.Ctx, *app));
}

void Area::ContinueConversation(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  AnswerConversation(*this, req, res, apps.Chats().ContinueAppConversation(req.Ctx, *app, req.Param("chat")));
}

void MountApps(const Router& guarded, app::AppsRuntime* apps, app::Permissions& rights, const logging::Logger& log) {
  if (apps == nullptr) return;
  // Holds the runtime by reference and the logger by value, so the runtime must outlive the router
  // and the requests it serves.
  auto area = std::shared_ptr<Area>(new Area{*apps, log});
  Router r = guarded.Route("/artifacts");
  r.Hold(area);
  auto on = [&](Router at, std::string_view method, std::string_view pattern, void (Area::*fn)(Request&, Response&)) {
    at.Handle(method, pattern, BindTo(area, fn));
  };
  // The fixed parts win over {uid} by the router's order of matching.
  Router build = r.With(guard::RequirePermission(rights, "apps:build"));
  on(build, "GET", "/options", &Area::Options);
  on(build, "POST", "/plan", &Area::Plan);
  on(build, "POST", "", &Area::Create);
  on(build, "POST", "/copy", &Area::Copy);
  on(r, "GET", "", &Area::List);
  on(r, "GET", "/{uid}", &Area::Get);
  on(r, "POST", "/{uid}/open", &Area::Open);
  on(r, "POST", "/{uid}/start", &Area::Start);
  on(r, "GET", "/{uid}/versions", &Area::Versions);
  on(r, "POST", "/{uid}/back", &Area::Back);
  on(r, "GET", "/{uid}/conversations", &Area::Conversations);
  on(r, "POST", "/{uid}/conversations", &Area::NewConversation);
  // The names in braces are the ones the handlers pass to req.Param, "uid" and "chat" here, so a
  // renamed part must be changed in both places.
  on(r, "POST", "/{uid}/conversations/{chat}/continue", &Area::ContinueConversation);
  on(r, "POST", "/{uid}/pin", &Area::Pin);
  on(r, "PUT", "/{uid}/pin", &Area::ChangePin);
  on(r, "DELETE", "/{uid}/pin", &Area::Unpin);
  on(build, "POST", "/{uid}/stop", &Area::Stop);
  on(build, "DELETE", "/{uid}", &Area::Remove);
  on(build, "POST", "/{uid}/develop/open", &Area::OpenDevelop);
  on(build, "POST", "/{uid}/develop/start", &Area::StartDevelop);
  on(build, "POST", "/{uid}/develop/stop", &Area::StopDevelop);
  on(build, "GET", "/{uid}/publish", &Area::PublishOffer);
  on(build, "POST", "/{uid}/publish", &Area::Publish);
}

}  // namespace kuv::api::apps
