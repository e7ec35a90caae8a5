// The pages the browser tool's tests load: fixture pages served on loopback
// under two names (127.0.0.1 and localhost), one headless Chromium for the
// whole program, every call made as the link makes it. Workspace 1 is a
// folder of its own, outside the state folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shared/browser/supervise.h"
#include "shared/shell/services.h"
#include "shared/tools/browser/actions.h"
#include "shared/tools/browser/browser.h"
#include "testing/httpserver.h"
#include "testing/peer.h"
#include "testing/tempdir.h"

namespace kuv::desktop::tools::browsertest {

namespace fs = std::filesystem;
inline const fs::path kChromium = "/usr/lib/chromium/chromium-headless-shell";
inline const fs::path kPages = fs::path(KUV_SOURCE_DIR) / "tests/fixtures/browser";

inline void Serve(const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
  std::string target(req.target());
  if (auto q = target.find_first_of("?#"); q != std::string::npos) target.resize(q);
  namespace http = boost::beast::http;
  if (target == "/big") {
    // A page whose snapshot is longer than an answer carries.
    std::string body = "<!doctype html><title>Big</title>";
    for (int i = 0; i < 1200; ++i) body += "<p>" + std::string(90, 'x') + " \xc3\xa9</p>";
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = body;
    return;
  }
  if (target.starts_with("/apps/") || target.starts_with("/v1/")) {
    res.set(http::field::content_type, "text/html");
    res.body() = "<title>gateway</title><p>gateway page</p>";
    return;
  }
  const fs::path file = kPages / target.substr(1);
  std::ifstream in(file, std::ios::binary);
  if (target.find("..") != std::string::npos || !in) {
    res.result(http::status::not_found);
    res.body() = "not here";
    return;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  res.body() = bytes.str();
  const std::string ext = file.extension().string();
  res.set(http::field::content_type, ext == ".html"   ? "text/html"
                                     : ext == ".json" ? "application/json"
                                     : ext == ".png"  ? "image/png"
                                     : ext == ".css"  ? "text/css"
                                                      : "application/octet-stream");
}

class BrowserPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::is_regular_file(kChromium)) return;
    dir_ = new kuv::testing::TempDir("kuv-browser-tool-");
    work_ = new kuv::testing::TempDir("kuv-browser-work-");
    std::ofstream(fs::path(dir_->Path()) / "workspace.json") << Json{{"folders", {{"1", work_->Path()}}}}.dump();
    SetStateDir(dir_->Path());
    InstallBrowserTool();
    site_ = new kuv::testing::LoopbackServer(Serve);
    gateway_ = new kuv::testing::LoopbackServer(Serve);
    SetGatewayAddress(gateway_->URL(""));
  }
  static void TearDownTestSuite() {
    delete site_;
    delete gateway_;
    browser::BrowserSupervisor::Process().StopAtExit();
    delete dir_;
    delete work_;
  }
  void SetUp() override {
    if (site_ == nullptr)
      KUV_PEER_MISSING() << "chromium-headless-shell is not installed (scripts/install-deps test installs it)";
    conversation_ = next_conversation_++;
  }
  void TearDown() override {
    if (site_ != nullptr) (void)Call({{"action", "close"}});
  }

  // A call of this test's conversation.
  ToolResult Call(Json args) const {
    if (!args.contains("conversation")) args["conversation"] = conversation_;
    args["workspace"] = 1;
    return RunBrowserTool(args);
  }
  static std::string Url(const std::string& path, const std::string& host = "127.0.0.1") {
    return site_->URL("/" + path, host);
  }
  ToolResult Go(const std::string& path) const { return Call({{"action", "navigate"}, {"url", Url(path)}}); }
  Json Tabs() const { return Call({{"action", "tabs"}, {"operation", "list"}}).Content.value_or(Json())["tabs"]; }

  static inline kuv::testing::TempDir* dir_ = nullptr;
  static inline kuv::testing::TempDir* work_ = nullptr;
  static inline kuv::testing::LoopbackServer* site_ = nullptr;
  static inline kuv::testing::LoopbackServer* gateway_ = nullptr;
  static inline std::atomic<int64_t> next_conversation_{100};
  int64_t conversation_ = 0;
};

inline std::string Describe(const ToolResult& r) {
  return r.Ok ? r.Content.value_or(Json()).dump() : r.Kind + ": " + r.Message;
}

}  // namespace kuv::desktop::tools::browsertest
