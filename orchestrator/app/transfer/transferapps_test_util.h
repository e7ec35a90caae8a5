// Apps for the tests of apps in bundles: made from the templates with a
// table of orders their records already have, and a published build laid
// out as the publisher lays it out, with a placeholder program per
// platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/apps.h"
#include "apprunner/programs.h"
#include "apprunner/publish.h"
#include "apprunner/runner.h"
#include "dbserver/dbserver.h"
#include "store/store.h"
#include "testing/result.h"
#include "workshop/carried.h"
#include "workshop/history.h"
#include "workshop/project.h"
#include "workshop/scaffold.h"

namespace kuv::app::transfer::testapps {

inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a statement on the app's records as its account; the first cell of
// a query.
inline std::string OnRecords(AppsRuntime& apps, const base::Context& ctx, const model::Artifact& app,
                             const std::string& sql) {
  auto secrets = apps.OpenSecrets(app);
  EXPECT_OK(secrets);
  if (!secrets) return "";
  const std::string name = "app_" + app.Handle;
  auto h = apps.ServerFor(app.Database)->Open(name, name, secrets->DatabasePassword);
  EXPECT_TRUE(h) << h.error().Message();
  if (!h) return "";
  if (!sql.starts_with("SELECT")) {
    auto done = (*h)->Exec(ctx, sql);
    EXPECT_TRUE(done) << sql << ": " << done.error().Message();
    return "";
  }
  auto text = (*h)->QueryText(ctx, sql);
  EXPECT_TRUE(text) << sql << ": " << text.error().Message();
  return text ? *text : "";
}

// An app of the workspace made from the templates, keeping its records in
// `engine`, with a table of orders its records already have.
inline model::Artifact MadeOrders(AppsRuntime& apps, store::Store& st, const base::Context& ctx, int64_t ws,
                                  int64_t owner, const std::string& name, const std::string& engine,
                                  const std::string& origin = "") {
  const std::string handle = HandleFor(name);
  const std::string folder = apps.Root() + "/" + handle;
  workshop::Spec spec{.Name = name, .Handle = handle, .Look = &apps.Catalog()->Looks.front(), .Database = engine};
  EXPECT_OK(workshop::Scaffold(*apps.Catalog(), spec, folder));
  WriteFile(folder + "/server/migrations/0002_orders.sql",
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT);\n");
  EXPECT_OK(workshop::Record(folder, "Orders", "Ada"));
  const std::string password = *dbserver::NewPassword();
  dbserver::Server& server = *apps.ServerFor(engine);
  EXPECT_OK(server.Ensure(ctx));
  EXPECT_OK(server.Provision(ctx, "app_" + handle, password));
  model::Artifact app;
  app.WorkspaceID = ws;
  app.UserID = owner;
  app.Handle = handle;
  app.Name = name;
  app.Description = "What the shop sells.";
  app.Brief = "A list of orders.";
  app.Server = apps.Catalog()->Server.Key;
  app.Database = engine;
  app.Look = spec.Look->Key;
  app.DataAccess = "records";
  app.Origin = origin;
  app.SecretsEnc = *apps.SealSecrets({password, std::string(64, 'i'), std::string(32, 'p')});
  EXPECT_OK(st.Artifacts().Create(ctx, app));
  OnRecords(apps, ctx, app, "CREATE TABLE orders (id INTEGER PRIMARY KEY, item TEXT)");
  EXPECT_OK(workshop::NoteApplied(folder, folder + "/server/migrations"));
  return app;
}

// Lays out the published build of the app's present source as version 1,
// with a program for each platform but the one left out.
inline void LayOutPublished(AppsRuntime& apps, store::Store& st, const base::Context& ctx, const model::Artifact& app,
                            std::string_view without = "") {
  namespace fs = std::filesystem;
  const std::string folder = apps.Root() + "/" + app.Handle;
  const std::string build = folder + "/" + std::string(apprunner::kPublished);
  WriteFile(build + "/version", "1");
  for (const workshop::Platform& p : workshop::BuildPlatforms()) {
    if (workshop::PlatformName(p) != without) WriteFile(apprunner::ProgramOf(build, p), "#!/bin/false\n");
  }
  fs::create_directories(build + "/server");
  fs::copy(folder + "/server/migrations", build + "/server/migrations", fs::copy_options::recursive);
  WriteFile(build + "/web/dist/index.html", "<p>orders</p>");
  auto head = workshop::Head(folder);
  ASSERT_OK(head);
  model::ArtifactVersion v{.ArtifactID = app.ID, .CommitHash = *head, .Note = "First"};
  ASSERT_OK(st.Artifacts().AddVersion(ctx, v));
}

}  // namespace kuv::app::transfer::testapps
