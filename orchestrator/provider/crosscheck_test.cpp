// The server's clients against the vendors' own client libraries: every
// fixture transcript is streamed through the library (by a Node script) and
// through our client, and both must read the same text, tool calls and
// usage, or both must fail.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "provider/anthropic.h"
#include "provider/explain.h"
#include "provider/openai_compat.h"
#include "provider/openai_responses.h"
#include "provider/testkit_test.h"
#include "vendor_fixture.h"

namespace kuv::provider {
namespace {

using base::Json;

const std::string kDir = KUV_VENDORFIXTURE_DIR;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// What the library read, one JSON object per model.
std::map<std::string, Json> RunLibrary(const std::string& base_url, const std::string& protocol,
                                       const std::vector<std::string>& models) {
  std::string cmd = "cd '" + kDir + "' && node crosscheck.mjs '" + base_url + "' " + protocol;
  for (const auto& m : models) cmd += " '" + m + "'";
  cmd += " 2>&1";
  std::map<std::string, Json> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << all;
  for (const auto& line : base::Split(all, "\n")) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("model")) {
      ADD_FAILURE() << "unexpected output of the script: " << line;
      continue;
    }
    out[j["model"].get<std::string>()] = j;
  }
  return out;
}

GenerateRequest SameRequest(const std::string& model) {
  GenerateRequest r = testkit::Ask(model, "hi");
  r.Tools = {testkit::WeatherTool()};
  return r;
}

// Where the library and our client part ways on purpose:
struct Differences {
  // Streams that end without their end marker, which the library hands back
  // as a finished (short) answer and our client reports as a failure.
  std::set<std::string> cut_short;
  // Answers the vendor stopped at the token limit or by its content filter
  // (model -> the library's stop reason): the library hands them back as
  // finished, with any call cut off in them; our client fails them and
  // delivers no call.
  std::map<std::string, std::string> stopped;
};

void Compare(Provider& client, const std::string& base_url, const std::string& protocol,
             const std::vector<std::string>& models, const Differences& differences = {}) {
  auto library = RunLibrary(base_url, protocol, models);
  for (const auto& model : models) {
    SCOPED_TRACE(fmt::format("{} {}", protocol, model));
    ASSERT_TRUE(library.contains(model));
    const Json& lib = library[model];
    auto ours = testkit::Drain(std::move(*client.Stream(base::Context::Background(), SameRequest(model))));
    bool lib_ok = lib["ok"].get<bool>();
    if (differences.cut_short.contains(model)) {
      EXPECT_TRUE(lib_ok) << lib.dump();
      ASSERT_TRUE(ours.err);
      EXPECT_TRUE(base::Is(*ours.err, ErrStreamCut)) << ours.err->Message();
      continue;
    }
    if (auto stop = differences.stopped.find(model); stop != differences.stopped.end()) {
      ASSERT_TRUE(lib_ok) << lib.dump();
      EXPECT_EQ(lib["stop"], stop->second) << lib.dump();
      EXPECT_EQ(ours.text, lib["text"].get<std::string>());
      EXPECT_TRUE(ours.calls.empty());
      ASSERT_TRUE(ours.err);
      if (stop->second == "content_filter") {
        EXPECT_EQ(Explain(*ours.err), "content") << ours.err->Message();
      } else {
        EXPECT_TRUE(base::Is(*ours.err, ErrTokenLimit)) << ours.err->Message();
      }
      continue;
    }
    ASSERT_EQ(!ours.err, lib_ok) << "ours: " << (ours.err ? ours.err->Message() : "ok") << "; library: " << lib.dump();
    if (!lib_ok) continue;
    // A refusal reaches the person as the answer.
    EXPECT_EQ(ours.text, lib["text"].get<std::string>() + lib["refusal"].get<std::string>());
    ASSERT_EQ(ours.calls.size(), lib["tool_calls"].size());
    for (size_t i = 0; i < ours.calls.size(); ++i) {
      const Json& c = lib["tool_calls"][i];
      EXPECT_EQ(ours.calls[i].ID, c["id"].get<std::string>());
      EXPECT_EQ(ours.calls[i].Name, c["name"].get<std::string>());
      EXPECT_EQ(Json::parse(ours.calls[i].Args), Json::parse(c["args"].get<std::string>()));
    }
    const Json& u = lib["usage"];
    ASSERT_TRUE(ours.usage);
    EXPECT_EQ(ours.usage->InputTokens, u["input"].get<int64_t>());
    EXPECT_EQ(ours.usage->OutputTokens, u["output"].get<int64_t>());
    EXPECT_EQ(ours.usage->CacheReadTokens, u["cache_read"].get<int64_t>());
    EXPECT_EQ(ours.usage->CacheWriteTokens, u["cache_write"].get<int64_t>());
  }
}

class VendorCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    bool ready = std::system("node --version >/dev/null 2>&1") == 0 &&
                 Exists(kDir + "/node_modules/@anthropic-ai/sdk/package.json") &&
                 Exists(kDir + "/node_modules/openai/package.json");
    if (!ready) {
      if (std::getenv("CI") != nullptr) FAIL() << "node or the vendor libraries are missing: run scripts/install-deps";
      GTEST_SKIP() << "node or the vendor libraries are missing: run scripts/install-deps";
    }
  }

  // The scripts every protocol has, and `more` of its own.
  std::vector<std::string> Models(const std::string& prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> out;
    for (const char* s : {"text", "tool", "tool-noargs", "error-event", "overloaded", "rate", "cut", "truncated"}) {
      out.push_back(prefix + s);
    }
    for (const auto& s : more) out.push_back(prefix + s);
    return out;
  }

  vendorfixture::Server server_;
};

TEST_F(VendorCrossCheck, Anthropic) {
  auto client = NewAnthropic("sk-test", server_.BaseURL());
  Compare(*client, server_.BaseURL(), "anthropic", Models("claude-", {"max-tokens", "usage-partial"}),
          {.stopped = {{"claude-max-tokens", "max_tokens"}}});
}

TEST_F(VendorCrossCheck, ChatCompletions) {
  auto client = NewOpenAICompatible("sk-test", server_.BaseURL() + "/v1", nullptr, *DialectFor("openai-compatible"));
  Compare(**client, server_.BaseURL(), "chat", Models("gpt-", {"error-null", "refusal", "length", "content-filter"}),
          {.stopped = {{"gpt-length", "length"}, {"gpt-content-filter", "content_filter"}}});
}

TEST_F(VendorCrossCheck, Responses) {
  auto client = NewOpenAIResponses("sk-test", server_.BaseURL() + "/v1", nullptr, *DialectFor("openai"));
  Compare(**client, server_.BaseURL(), "responses", Models("resp-", {"max-tokens"}),
          {.cut_short = {"resp-truncated"}, .stopped = {{"resp-max-tokens", "max_output_tokens"}}});
}

}  // namespace
}  // namespace kuv::provider
