// What publishing would do, publishing, the versions of an app and going
// back to one, and copies of an app.
#include "api/apps/area.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "base/text.h"

namespace kuv::api::apps {
namespace {

// Answers requests about an app's versions and its copies, each handler ending in one JSON answer.
// All but Copy first get the app from Owned; when it gives none they return without writing, as
// the answer has been made there. The work is then done by the runtime's Publishing or Copies
// part, and the handler sorts its errors: a refusal with a reason goes to the caller, and other
// failures are logged and hidden behind a general text. That order matters, since a refusal tested
// later would be logged as a server error.
constexpr size_t kMaxWords = 2000;

}  // namespace

void Area::PublishOffer(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  auto offer = apps.Publishing().PublishOffer(req.Ctx, *app);
  if (!offer) return WriteStoreError(res, log, offer.error());
  // Only number is sent in every case. A missing "published" means no version is in use, and a
  // missing "cannot" means nothing stands in the way.
  base::Json j{{"number", offer->Number}};
  if (offer->InUse) j["published"] = offer->InUse->Version;
  if (!offer->Cannot.empty()) j["cannot"] = offer->Cannot;
  WriteJSON(res, http::status::ok, j);
}

void Area::Publish(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  std::string words;
  if (!DecodeJSON(req, res, JsonFields().Text("words", words))) return;
  // Counted in characters and not bytes, and the limit itself is allowed: 2000 pass, even where
  // they take 4000 bytes, and 2001 are refused before anything is published.
  if (base::RuneCount(words) > kMaxWords) {
    return WriteFieldErrors(res, {{"words", fmt::format("is at most {} characters", kMaxWords)}});
  }
  auto published = apps.Publishing().PublishApp(req.Ctx, *app, guard::ClaimsFrom(req)->UserID, words);
  if (!published) {
    if (auto why = app::AsCannotPublish(published.error())) {
      return WriteError(res, http::status::conflict, "cannot_publish", *why);
    }
    // The caller went away; the publication may still have finished.
    if (req.Ctx.Done()) return;
    log.Error().Err(published.error()).Str("app", app->Handle).Msg("an app could not be published");
    return WriteError(res, http::status::internal_server_error, "server_error",
                      "The app could not be published. The version its people use is as it was; try again.");
  }
  AnswerBody(req, res, *app);
}

void Area::Versions(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  auto choices = apps.Publishing().VersionChoices(req.Ctx, *app);
  if (!choices) return WriteStoreError(res, log, choices.error());
  // Made as an array from the start, so an app without versions answers an empty list and not
  // null.
  base::Json versions = base::Json::array();
  for (const auto& c : *choices) {
    base::Json v{{"number", c.Version.Number},
                 {"note", c.Version.Note},
                 {"created_at", base::TimeJson(c.Version.CreatedAt)},
                 {"latest", c.Latest},
                 {"in_use", c.InUse}};
    // A version that was not published has none of these three keys; a published one leaves out an
    // empty name or empty words.
    if (c.Published) {
      v["published_at"] = base::TimeJson(c.Published->At);
      if (!c.Published->By.empty()) v["published_by"] = c.Published->By;
      if (!c.Published->Words.empty()) v["words"] = c.Published->Words;
    }
    if (!c.Cannot.empty()) v["cannot"] = c.Cannot;
    versions.push_back(std::move(v));
  }
  WriteJSON(res, http::status::ok, base::Json{{"versions", std::move(versions)}});
}

void Area::Back(Request& req, Response& res) {
  auto app = Owned(req, res);
  if (!app) return;
  int64_t number = 0;
  if (!DecodeJSON(req, res, JsonFields().Int("number", number))) return;
  // number starts at 0, so a field the decoder did not fill is refused here together with zero and
  // negative numbers.
  if (number <= 0) return WriteFieldErrors(res, {{"number", "is the version to go back to"}});
  auto back = apps.Publishing().GoBack(req.Ctx, *app, number);
  if (!back) {
    if (auto why = app::AsCannotGoBack(back.error())) {
      return WriteError(res, http::status::conflict, "cannot_go_back", *why);
    }
    log.Error().Err(back.error()).Str("app", app->Handle).Msg("an app could not go back to an earlier version");
    return WriteError(res, http::status::internal_server_error, "server_error", "temporary failure");
  }
  AnswerBody(req, res, *app);
}

void Area::Copy(Request& req, Response& res) {
  std::string from, name, description;
  bool records = false;
  if (!DecodeJSON(req, res,
                  JsonFields()
                      .Text("from", from)
                      .Text("name", name)
                      .Text("description", description)
                      .Bool("records", records))) {
    return;
  }
  // The source is only a text from the body and was not looked up here, so CopyApp also gets the
  // workspace and the user it is asked for.
  auto copy = apps.Copies().CopyApp(req.Ctx, guard::WorkspaceOf(req), guard::ClaimsFrom(req)->UserID, from, name,
                                    description, records);
  if (!copy) {
    if (auto problems = app::AppChangeOf(copy.error())) return WriteFieldErrors(res, problems->Fields);
    log.Error().Err(copy.error()).Str("from", from).Msg("an app could not be copied");
    return WriteError(res, http::status::internal_server_error, "server_error",
                      "The app could not be copied. Nothing of the copy was kept, so it can be tried again.");
  }
  // Describes the new copy, not the app it was made from.
  AnswerBody(req, res, *copy, http::status::created);
}

}  // namespace kuv::api::apps
