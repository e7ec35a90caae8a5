// The person's conversations as the chat page's sidebar shows them: list
// and search, create, rename, pin and colour, mark seen, delete.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/compact.h"
#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "app/chatlist.h"
#include "app/turnhooks.h"
#include "base/jsonenc.h"
#include "run/manager.h"
#include "store/content.h"
#include "store/conversations.h"
#include "store/errors/errors.h"
#include "workshop/icons.h"

namespace kuv::api::chatroutes {
namespace {

// A limit that is missing, unreadable, zero or negative becomes 30, and 1 to 200 is taken as
// asked. 201 becomes 50, not 200, so asking for too much gives a shorter page than asking for the
// most.
constexpr int kDefaultListLimit = 30;
constexpr int kMostListed = 200;
constexpr int kStoreFallbackLimit = 50;
constexpr std::array<std::string_view, 11> kTitleColors = {"red", "orange", "amber",  "lime",    "green", "teal",
                                                           "sky", "blue",   "violet", "magenta", "pink"};

// An empty string goes out as JSON null, so a chat without a title or a colour looks the same to
// the page whichever field it is.
base::Json OrNull(const std::string& s) { return s.empty() ? base::Json(nullptr) : base::Json(s); }

// The floor drops the fraction before the time is formatted: 12:00:05.900 goes out as 12:00:05,
// never as a second that has not come yet.
std::string WholeSeconds(base::Time t) {
  std::string text = base::TimeJson(std::chrono::floor<std::chrono::seconds>(t));
  return text;
}

// The return value says whether the permission could be checked; the answer itself goes into held.
// On false the error response is already written and held is unchanged, so the caller must return
// at once without writing again.
bool Held(app::Permissions& rights, const app::Conversations& conv, const Request& req, std::string_view permission,
          bool& held, Response& res) {
  auto r = rights.Authorize(req.Ctx, guard::AccessFrom(req), permission);
  if (!r) {
    WriteStoreError(res, conv.Log(), r.error());
    return false;
  }
  held = *r;
  return true;
}

// The one shape of a conversation, shared by the list and the single lookup. A chat that is still
// working is never reported as unseen, even when the store says so; the mark shows once the work
// is over.
base::Json ChatJson(const model::ChatListItem& item, bool working) {
  base::Json j = base::Json::object();
  j["id"] = item.UID;
  j["title"] = OrNull(item.Title);
  j["title_color"] = OrNull(item.TitleColor);
  j["working"] = working;
  j["unseen"] = item.Unseen && !working;
  j["last_message_at"] = item.LastMessageAt ? base::Json(WholeSeconds(*item.LastMessageAt)) : base::Json(nullptr);
  j["is_pinned"] = item.IsPinned;
  j["message_count"] = item.MessageCount;
  base::PutOmitEmpty(j, "app_id", item.AppUID);
  base::PutOmitEmpty(j, "app_mode", item.AppMode);
  return j;
}

// A place in the list as the next page is asked for: "<pinned 0|1>.<unix
// milliseconds>.<number>", the values of the last conversation a page
// showed, so the next page goes on where that one ended even when
// conversations above it moved.
std::string CursorText(const model::ChatListItem& item) {
  // A pinned chat with number 42, listed at 1700000000123 ms, gives "1.1700000000123.42". Anything
  // finer than a millisecond is lost here, so ParseCursor gives the time back only to the
  // millisecond.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(item.ListedAt.time_since_epoch()).count();
  return fmt::format("{}.{}.{}", item.IsPinned ? 1 : 0, ms, item.ID);
}

// The whole text must be the number: "30" passes, while "30x", " 30", "+30" and an empty text
// fail, as does a value too large for T. On "30x" out has already been set to 30, so callers must
// not use out after a false.
template <typename T>
bool Whole(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Reads back what CursorText wrote; the two must change together. Anything else gives nullopt:
// fewer than two dots, a pinned mark other than 0 or 1, a negative time, or a number below 1. A
// third dot falls into the last piece, which Whole then refuses.
std::optional<store::ChatCursor> ParseCursor(std::string_view text) {
  const size_t first = text.find('.');
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  int pinned = 0;
  int64_t ms = 0, id = 0;
  // In "1.1700000000123.42" the dots are at 1 and 15, so the middle piece starts at 2 and is 15 -
  // 1 - 1 = 13 characters long.
  if (!Whole(text.substr(0, first), pinned) || !Whole(text.substr(first + 1, second - first - 1), ms) ||
      !Whole(text.substr(second + 1), id) || (pinned != 0 && pinned != 1) || ms < 0 || id <= 0) {
    return std::nullopt;
  }
  return store::ChatCursor{pinned == 1, base::Time(std::chrono::milliseconds(ms)), id};
}

// Either source is enough: the set read once for the request, or the run manager, which is asked
// anew for each chat.
bool Working(app::Conversations& conv, const std::set<int64_t>& running, int64_t id) {
  return running.contains(id) || conv.Runs().Busy(id);
}

// A pinned app's icon as the Apps page draws it: its picture, else its
// glyph, on its tone or the one it has without a choice.
base::Json PinnedIcon(app::Conversations& conv, app::ChatList& list, const Request& req, const model::Artifact& app) {
  std::string image;
  if (app.HasIconImage) {
    // There are three outcomes: an error, no picture, or the bytes. An error is only logged and
    // leaves image empty, so one unreadable picture does not cost the person the whole list.
    auto bytes = list.IconImage(req.Ctx, app.ID);
    if (!bytes) {
      conv.Log().Warn().Err(bytes.error()).Str("app", app.Handle).Msg("an app's icon image could not be read");
    } else if (*bytes) {
      image = std::move(**bytes);
    }
  }
  return workshop::IconOf(app.UID, app.Icon, app.IconTone, image);
}

// Each step that fails writes its own error and returns, so the body is written once, at the end,
// when everything has been read.
void ListChats(app::Conversations& conv, app::ChatList& list_of, app::Permissions& rights, Request& req,
               Response& res) {
  // The claims are dereferenced without a check, so these routes must be mounted where a guard has
  // already set them.
  const auth::Claims& c = *guard::ClaimsFrom(req);
  int limit = 0;
  if (!Whole(req.QueryValue("limit"), limit) || limit <= 0) limit = kDefaultListLimit;
  // More than the list reads at once is read as a page of 50.
  if (limit > kMostListed) limit = kStoreFallbackLimit;
  store::ChatQuery query{c.WorkspaceID, c.UserID, req.QueryValue("q"), limit, std::nullopt};
  if (const std::string after = req.QueryValue("after"); !after.empty()) {
    query.After = ParseCursor(after);
    // A cursor that cannot be read is refused rather than ignored; starting again from the top
    // would show the client the first page as if it were the next.
    if (!query.After) {
      return WriteError(res, http::status::bad_request, "invalid_request",
                        "after is not a place this list gave: pass the next of the page before");
    }
  }
  auto chats = list_of.List(req.Ctx, query);
  if (!chats) return WriteStoreError(res, conv.Log(), chats.error());
  auto running = list_of.WorkingElsewhere(req.Ctx, c.WorkspaceID, c.UserID);
  if (!running) return WriteStoreError(res, conv.Log(), running.error());

  // A full page says where the next one starts (which may then be empty).
  const bool more = std::cmp_equal(chats->size(), limit);
  base::Json list = base::Json::array();
  for (const model::ChatListItem& item : *chats) list.push_back(ChatJson(item, Working(conv, *running, item.ID)));
  bool can_delete = false, builds_apps = false;
  if (!Held(rights, conv, req, "chats:delete", can_delete, res)) return;
  bool apps = false;
  base::Json pinned = base::Json::array();
  // A person who may build apps sees them at once. Anyone else sees them only with at least one
  // usable app, and only then is that list read. When apps are not run here, apps stays false and
  // pinned_apps is an empty array.
  if (conv.RunsApps()) {
    if (!Held(rights, conv, req, "apps:build", builds_apps, res)) return;
    apps = builds_apps;
    if (!apps) {
      auto usable = list_of.UsableApps(req.Ctx, c.WorkspaceID, c.UserID);
      if (!usable) return WriteStoreError(res, conv.Log(), usable.error());
      apps = !usable->empty();
    }
  }
  if (apps) {
    auto pins = list_of.PinnedApps(req.Ctx, c.WorkspaceID, c.UserID);
    if (!pins) return WriteStoreError(res, conv.Log(), pins.error());
    for (const model::ArtifactPin& pin : *pins) {
      // A pin can come without its app; it is left out, since the fields below are read through
      // pin.App.
      if (!pin.App) continue;
      pinned.push_back(base::Json{{"id", pin.App->UID},
                                  {"name", pin.App->Name},
                                  {"title", OrNull(pin.Title)},
                                  {"title_color", OrNull(pin.TitleColor)},
                                  {"icon", PinnedIcon(conv, list_of, req, *pin.App)}});
    }
  }
  base::Json body{{"chats", std::move(list)}, {"can_delete", can_delete}, {"apps", apps}, {"pinned_apps", pinned}};
  if (more) body["next"] = CursorText(chats->back());
  WriteJSON(res, http::status::ok, body);
}

// Builds the same JSON as a row of the list, with the same two sources for working, so the two
// answers agree on a chat's state.
void OneChat(app::Conversations& conv, app::ChatList& list, Request& req, Response& res) {
  const auth::Claims& c = *guard::ClaimsFrom(req);
  auto item = list.One(req.Ctx, c.WorkspaceID, c.UserID, req.Param("uid"));
  if (!item) return WriteStoreError(res, conv.Log(), item.error());
  auto running = list.WorkingElsewhere(req.Ctx, c.WorkspaceID, c.UserID);
  if (!running) return WriteStoreError(res, conv.Log(), running.error());
  WriteJSON(res, http::status::ok, ChatJson(*item, Working(conv, *running, item->ID)));
}

// A length that is not known counts as no body, just like zero. Create and compact use this to
// make their body optional.
bool HasBody(const Request& req) {
  auto length = req.Raw.payload_size();
  return length && *length > 0;
}

bool ChatUID(const Request& req, Response& res, std::string& uid) {
  uid = req.Param("uid");
  if (!uid.empty()) return true;
  WriteError(res, http::status::bad_request, "invalid_request", "a chat id is required");
  return false;
}

}  // namespace

// The handlers keep references to conv, list and rights, so all three must outlive the router.
void MountChats(Router& chat, app::Conversations& conv, app::ChatList& list, app::Permissions& rights) {
  Router chats = chat.Route("/chats");
  chats.Get("", [&conv, &list, &rights](Request& req, Response& res) { ListChats(conv, list, rights, req, res); });
  chats.Get("/{uid}", [&conv, &list](Request& req, Response& res) { OneChat(conv, list, req, res); });

  chats.Post("/create", [&conv](Request& req, Response& res) {
    std::string title;
    if (HasBody(req) && !DecodeJSON(req, res, JsonFields().Text("title", title))) return;
    const auth::Claims& c = *guard::ClaimsFrom(req);
    model::AgentSession s;
    s.WorkspaceID = c.WorkspaceID;
    s.UserID = c.UserID;
    s.Channel = "chat";
    s.Title = title;
    if (auto r = conv.Create(req.Ctx, s); !r) return WriteStoreError(res, conv.Log(), r.error());
    // Nothing here sets the UID; Create fills it in on s, so it can be read only after Create has
    // succeeded.
    WriteJSON(res, http::status::created, base::Json{{"id", s.UID}});
  });

  chats.Post("/update/{uid}", [&conv, &list](Request& req, Response& res) {
    std::string uid;
    if (!ChatUID(req, res, uid)) return;
    // The fields are taken as raw JSON so that null can be told from a wrong type. A field left
    // null stays unset in the update, while a number for the title, say, is refused.
    base::Json title, pinned, color;
    if (!DecodeJSON(req, res,
                    JsonFields().Value("title", title).Value("is_pinned", pinned).Value("title_color", color))) {
      return;
    }
    if ((!title.is_null() && !title.is_string()) || (!pinned.is_null() && !pinned.is_boolean()) ||
        (!color.is_null() && !color.is_string())) {
      return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    }
    store::ChatUpdate update;
    if (title.is_string()) update.Title = title.get<std::string>();
    if (pinned.is_boolean()) update.IsPinned = pinned.get<bool>();
    if (color.is_string()) {
      const std::string name = color.get<std::string>();
      // The match is exact, so "Red" is refused. An empty name skips the check and is passed on as
      // the colour, which ChatJson would show as null.
      if (!name.empty() && std::find(kTitleColors.begin(), kTitleColors.end(), name) == kTitleColors.end()) {
        ErrorBody body{"invalid_request",
                       "some fields need a change",
                       {{"title_color", "That is not one of the colours a title can have."}}};
        return WriteJSON(res, http::status::bad_request, ToJson(body));
      }
      update.TitleColor = name;
    }
    const auth::Claims& c = *guard::ClaimsFrom(req);
    if (auto r = list.Update(req.Ctx, c.WorkspaceID, c.UserID, uid, update); !r) {
      return WriteStoreError(res, conv.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  });

  chats.Post("/seen/{uid}", [&conv, &list](Request& req, Response& res) {
    std::string uid;
    if (!ChatUID(req, res, uid)) return;
    const auth::Claims& c = *guard::ClaimsFrom(req);
    if (auto r = list.MarkSeen(req.Ctx, c.WorkspaceID, c.UserID, uid); !r) {
      return WriteStoreError(res, conv.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  });

  chats.Post("/compact/{uid}", [&conv](Request& req, Response& res) {
    std::string uid;
    if (!ChatUID(req, res, uid)) return;
    // Zero stands for no model named by the caller. If StartCompaction then finds no model for the
    // summary, the answer below asks for model_id.
    int64_t model_id = 0;
    if (HasBody(req) && !DecodeJSON(req, res, JsonFields().Int("model_id", model_id))) return;
    const auth::Claims& c = *guard::ClaimsFrom(req);
    auto started = conv.StartCompaction(req.Ctx, c.WorkspaceID, c.UserID, uid, model_id);
    // Accepted says only that the compaction has started, not that it is done.
    if (started) return res.Write(http::status::accepted, "");
    // Refusals the person can act on get their own code and wording. A chat that is not found goes
    // the store's usual way without an error in the log, and whatever remains is logged with the
    // chat's id and answered in general terms.
    const base::Error& err = started.error();
    if (base::Is(err, app::ErrStillWorking)) {
      return WriteError(res, http::status::conflict, "chat_busy",
                        "This conversation is still working. Try again when it has finished.");
    }
    if (base::Is(err, agent::ErrNothingToCompact)) {
      return WriteError(res, http::status::conflict, "nothing_to_compact",
                        "Nothing new has been said since this conversation was last compacted.");
    }
    if (base::Is(err, app::ErrNoSummaryModel)) {
      return WriteError(res, http::status::bad_request, "invalid_request", "model_id is required");
    }
    if (base::Is(err, run::ErrRestarting)) {
      return WriteError(res, http::status::service_unavailable, "restarting",
                        "this service is restarting. Try that again in a moment.");
    }
    if (base::Is(err, store::ErrNotFound)) return WriteStoreError(res, conv.Log(), err);
    conv.Log().Error().Str("chat", uid).Err(err).Msg("start compacting a chat");
    WriteError(res, http::status::internal_server_error, "server_error",
               "The conversation could not be compacted. Try again in a moment.");
  });

  // The permission is checked before the handler runs. ListChats reports the same name as
  // can_delete, so the two must stay alike or the page would offer a delete that is refused.
  chats.With(guard::RequirePermission(rights, "chats:delete"))
      .Post("/delete/{uid}", [&conv, &list](Request& req, Response& res) {
        std::string uid;
        if (!ChatUID(req, res, uid)) return;
        const auth::Claims& c = *guard::ClaimsFrom(req);
        if (auto r = list.Delete(req.Ctx, c.WorkspaceID, c.UserID, uid); !r) {
          return WriteStoreError(res, conv.Log(), r.error());
        }
        res.Write(http::status::no_content, "");
      });
}

}  // namespace kuv::api::chatroutes
