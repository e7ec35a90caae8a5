// Shared pieces of this folder's tests: small file helpers, a logger
// whose lines the test can read and a fixture with a store on a fresh
// database.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "logging/logging.h"
#include "store/sqlstore/sqlstore.h"
#include "testing/loglines.h"
#include "testing/mysql.h"
#include "testing/service.h"
#include "testing/tempdir.h"

namespace kuv::cmd::kuv::testutil {

using TempDir = ::kuv::testing::TempDir;

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

using LogCapture = ::kuv::testing::LogLines;

// A store opened on a fresh, empty database of the test MariaDB server. A
// fixture deriving from it calls StoreTest::SetUp first and returns when
// that skipped or failed the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KUV_REQUIRE_SERVICE(server, "KUV_TEST_MYSQL_DSN");
    auto made = ::kuv::testing::TestDatabase::Create(server);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    tdb = std::move(*made);
    auto opened = store::sqlstore::Open(ctx, tdb->Dsn());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    st = std::move(*opened);
  }
  void TearDown() override {
    // Closing the test's pool lets its connections go; nothing follows it.
    if (st) static_cast<void>(st->Close());
    st.reset();
    tdb.reset();
  }
  bool SetUpEnded() const { return IsSkipped() || HasFatalFailure(); }

  // A workspace made before the code under test ran, with a group
  // "Administrators" and a role "Administrator" that may only view tools,
  // neither given to the other. Wrap in ASSERT_NO_FATAL_FAILURE.
  void MakeWorkspaceWithAdministrators(const std::string& slug, const std::string& name, model::Workspace& ws,
                                       model::Group& group, model::Role& role) {
    ws.Slug = slug;
    ws.Name = name;
    ASSERT_TRUE(st->Workspaces().Create(ctx, ws, {}).has_value());
    group.WorkspaceID = ws.ID;
    group.Name = "Administrators";
    ASSERT_TRUE(st->Groups().Create(ctx, group, {}).has_value());
    role.WorkspaceID = ws.ID;
    role.Name = "Administrator";
    role.Permissions = {"tools:view"};
    ASSERT_TRUE(st->Roles().Create(ctx, role, {}).has_value());
  }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<::kuv::testing::TestDatabase> tdb;
  std::unique_ptr<store::sqlstore::SQLStore> st;
};

}  // namespace kuv::cmd::kuv::testutil
