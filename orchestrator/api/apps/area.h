// What the handlers of the app area share: the two lookups of an app and
// the app's body as one caller sees it.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"
#include "app/appchats.h"
#include "app/appconsole.h"
#include "app/appcopies.h"
#include "app/appdoor.h"
#include "app/appmaking.h"
#include "app/appplans.h"
#include "app/apprunning.h"
#include "app/apps.h"
#include "app/appversions.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "base/json.h"
#include "logging/logging.h"
#include "model/content.h"

namespace kuv::api::apps {

struct Area {
  app::AppsRuntime& apps;
  logging::Logger log;

  // The app the caller may use; on failure the answer is written.
  std::optional<model::Artifact> Usable(Request& req, Response& res);
  // The caller's own app; on failure the answer is written.
  std::optional<model::Artifact> Owned(Request& req, Response& res);
  // The app as the caller sees it: its own fields, then what only its
  // owner sees, then the caller's use of it. Side reads that fail leave
  // their key out.
  base::Json BodyFor(const base::Context& ctx, const model::Artifact& app, int64_t caller);
  void AnswerBody(Request& req, Response& res, const model::Artifact& app, http::status status = http::status::ok);

  void List(Request& req, Response& res);
  void Get(Request& req, Response& res);
  void Pin(Request& req, Response& res);
  void ChangePin(Request& req, Response& res);
  void Unpin(Request& req, Response& res);
  void Options(Request& req, Response& res);
  void Plan(Request& req, Response& res);
  void Create(Request& req, Response& res);
  void Conversations(Request& req, Response& res);
  void NewConversation(Request& req, Response& res);
  void ContinueConversation(Request& req, Response& res);

  void Start(Request& req, Response& res);
  void StartDevelop(Request& req, Response& res);
  void Stop(Request& req, Response& res);
  void StopDevelop(Request& req, Response& res);
  void Open(Request& req, Response& res);
  void OpenDevelop(Request& req, Response& res);
  void Remove(Request& req, Response& res);

  void PublishOffer(Request& req, Response& res);
  void Publish(Request& req, Response& res);
  void Versions(Request& req, Response& res);
  void Back(Request& req, Response& res);
  void Copy(Request& req, Response& res);
};

// 409 for an app that came with its build and not its source.
void BuildOnly(Response& res);

}  // namespace kuv::api::apps
