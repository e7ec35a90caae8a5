// What the browser tests share: Debian's headless Chromium, the Playwright
// driver of tests/e2e, the pages built beside kuv, and running one of the
// Node scripts with its screenshots in a folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "process.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv::browser {

inline std::string OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// Debian's headless shell, else a Chromium on PATH.
inline std::string Chromium() {
  if (::access("/usr/lib/chromium/chromium-headless-shell", X_OK) == 0) {
    return "/usr/lib/chromium/chromium-headless-shell";
  }
  for (const char* name : {"chromium-headless-shell", "chromium"}) {
    if (auto found = OnPath(name); !found.empty()) return found;
  }
  return "";
}

// What the browser tests need, `page` being the folder under bin/web of
// the page under test; the sentence naming what is missing, or "".
inline std::string MissingPeer(const std::string& node, const std::string& chromium, const std::string& page) {
  const bool driver =
      std::filesystem::exists(std::string(KUV_SOURCE_DIR) + "/tests/e2e/node_modules/playwright-core/package.json");
  const bool built =
      std::filesystem::exists(std::filesystem::path(KUV_BINARY).parent_path() / "web" / page / "index.html");
  if (node.empty()) return "node (the nodejs package)";
  if (chromium.empty()) return "Chromium (the chromium-headless-shell package)";
  if (!driver) return "playwright-core in tests/e2e";
  if (!built) return "the built " + page + " page (web/node_modules for the kuv_web target)";
  return "";
}

// The argument is a name the macro declares: it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KUV_REQUIRE_BROWSER(node, chromium, page)                                           \
  const std::string node = ::kuv::browser::OnPath("node");                                  \
  const std::string chromium = ::kuv::browser::Chromium();                                  \
  if (auto missing = ::kuv::browser::MissingPeer(node, chromium, page); !missing.empty()) { \
    KUV_PEER_MISSING() << missing << " is missing: scripts/install-deps test installs it";  \
  }
// NOLINTEND(bugprone-macro-parentheses)

inline testproc::Outcome RunPageScript(const std::string& node, const std::string& script,
                                       std::map<std::string, std::string> env,
                                       std::chrono::seconds limit = std::chrono::seconds(480)) {
  // Each script's screenshots in a folder of their own, made afresh.
  const std::filesystem::path artefacts = std::filesystem::path(KUV_ARTEFACTS) / std::filesystem::path(script).stem();
  env["KUV_ARTEFACTS"] = artefacts.string();
  // A home folder of the script's own, where the browser keeps its profile.
  const ::kuv::testing::TempDir home("kuv-page-home-");
  env.try_emplace("HOME", home.Path());
  std::error_code ec;
  std::filesystem::remove_all(artefacts, ec);
  std::filesystem::create_directories(artefacts, ec);
  testproc::Outcome o = testproc::Run({node, "--test", "--test-reporter=spec", "--test-concurrency=1",
                                       std::string(KUV_SOURCE_DIR) + "/tests/e2e/" + script},
                                      env, limit);
  std::cout << o.out;
  return o;
}

// A vendor whose model list is `models` (ids and display names), the
// scripts the fixture plays being chosen by those ids.
inline vendorfixture::Server::Options Listing(const std::vector<std::pair<std::string, std::string>>& models) {
  vendorfixture::Server::Options opts;
  std::string data;
  for (const auto& [id, name] : models) {
    if (!data.empty()) data += ",";
    data += R"({"type":"model","id":")";
    data += id;
    data += R"(","display_name":")";
    data += name;
    data += "\"}";
  }
  std::string body = R"({"data":[)";
  body += data;
  body += R"(],"has_more":false,"first_id":")";
  body += models.front().first;
  body += R"(","last_id":")";
  body += models.back().first;
  body += "\"}";
  opts.Route = [body](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
    if (ex.Method != "GET" || !ex.Target.starts_with("/v1/models")) return std::nullopt;
    return vendorfixture::Answer{200, body};
  };
  return opts;
}

using testproc::TeamServerEnv;

// Makes the workspace "acme" with its administrator ada@example.com
// (password "ada password") on the team server's database.
inline testproc::Outcome BootstrapAcme(const std::map<std::string, std::string>& env) {
  return testproc::Run(
      {KUV_BINARY, "bootstrap", "-workspace", "acme", "-email", "ada@example.com", "-password", "ada password"}, env);
}

}  // namespace kuv::browser
