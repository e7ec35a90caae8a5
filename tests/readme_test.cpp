// The README's "First hour" run as written: its sh blocks, in order, in one
// shell against a fresh `kuv personal` whose vendor is the vendor fixture.
// Only the server's address, the vendor's address and the model's name are
// replaced (each must be where the README puts it); a call the README gets
// wrong, or an API that moved away from it, fails here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "testing/peer.h"
#include "testing/tempdir.h"
#include "vendor_fixture.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bodies of the ```sh blocks between the heading `section` and the
// next heading of its level.
std::vector<std::string> ShellBlocks(const std::string& markdown, const std::string& section) {
  std::vector<std::string> blocks;
  std::istringstream in(markdown);
  std::string line, block;
  bool inside = false, fenced = false;
  while (std::getline(in, line)) {
    if (!fenced && line.starts_with("## ")) inside = line == section;
    if (!inside) continue;
    if (!fenced && line == "```sh") {
      fenced = true;
      block.clear();
    } else if (fenced && line == "```") {
      fenced = false;
      blocks.push_back(block);
    } else if (fenced) {
      block += line + "\n";
    }
  }
  return blocks;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Readme, FirstHourWorksAsWritten) {
  for (const char* tool : {"curl", "jq"}) {
    if (!OnPath(tool)) {
      if (std::getenv("CI") != nullptr) FAIL() << tool << " is not installed under CI";
      GTEST_SKIP() << tool << " is not installed: scripts/install-deps installs it";
    }
  }
  const testing::TempDir tmp("kuv-readme-");
  const std::string& dir = tmp.Path();
  const std::string bundle = dir + "/bundle";
  if (!testproc::MakePersonalBundle(bundle)) KUV_PEER_MISSING() << testproc::kNoPersonalBundle;

  // The vendor offers the model whose script calls the clock and then
  // answers with its reading.
  vendorfixture::Server::Options opts;
  opts.Route = [](const vendorfixture::Exchange& ex) -> std::optional<vendorfixture::Answer> {
    if (ex.Method != "GET" || !ex.Target.starts_with("/v1/models")) return std::nullopt;
    return vendorfixture::Answer{200, R"({"data":[{"type":"model","id":"claude-clock","display_name":"Claude Clock"}],)"
                                      R"("has_more":false,"first_id":"claude-clock","last_id":"claude-clock"})"};
  };
  vendorfixture::Server vendor(opts);
  const std::string key = "sk-ant-readme-fixture-key";

  const int port = testproc::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  testproc::Child kuv({KUV_BINARY, "personal"}, {{"KUV_PERSONAL_STATE", dir + "/state"},
                                                 {"KUV_PERSONAL_BUNDLE", bundle},
                                                 {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                                 {"KUV_LOG_FORMAT", "json"}});
  ASSERT_TRUE(kuv.WaitForErr("\"message\":\"http server listening\"", 240s)) << kuv.Wait(1s).err;

  const std::vector<std::string> blocks =
      ShellBlocks(ReadText(std::string(KUV_SOURCE_DIR) + "/README.md"), "## First hour");
  ASSERT_GE(blocks.size(), 5u) << "the README's first hour lost its commands";
  std::string script;
  for (const auto& b : blocks) script += b;
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"KUV=http://127.0.0.1:8080\n", "KUV=" + base + "\n"},
      {"https://api.anthropic.com", vendor.BaseURL()},
      {"claude-sonnet-4-5", "claude-clock"},
  };
  for (const auto& [from, to] : replaced) {
    ASSERT_NE(script.find(from), std::string::npos) << "the README no longer says " << from;
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  }

  testproc::Outcome o =
      testproc::Run({"/bin/bash", "-euo", "pipefail", "-c", script}, {{"ANTHROPIC_API_KEY", key}}, 180s);
  ASSERT_EQ(o.status, 0) << script << "\n--- out\n" << o.out << "\n--- err\n" << o.err;
  EXPECT_NE(o.out.find("\"ready\":true"), std::string::npos) << o.out;
  // Two whole turns (the plain one and the approved one) and the card's
  // answer; nothing failed on the way.
  EXPECT_EQ(Count(o.out, "\"type\":\"result\""), 2u) << o.out;
  EXPECT_EQ(Count(o.out, "\"type\":\"confirm_resolved\""), 1u) << o.out;
  EXPECT_EQ(Count(o.out, "\"type\":\"error\""), 0u) << o.out;
  EXPECT_EQ(o.out.find(key), std::string::npos) << "the vendor key came back";

  size_t keyed = 0, clock_results = 0;
  for (const auto& r : vendor.Requests()) {
    if (r.HeaderValue("x-api-key") == key) ++keyed;
    if (r.Target.starts_with("/v1/messages") && r.Body.find("toolu_clock") != std::string::npos &&
        r.Body.find("tool_result") != std::string::npos) {
      ++clock_results;
    }
  }
  EXPECT_GT(keyed, 0u) << "the vendor was never asked with the README's key";
  EXPECT_EQ(clock_results, 2u) << "each turn reads the clock and gives the model its reading";

  kuv.Signal(SIGTERM);
  EXPECT_EQ(kuv.Wait(60s).status, 0);
}

}  // namespace
}  // namespace kuv
