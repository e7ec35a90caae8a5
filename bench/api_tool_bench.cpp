// One GET through a bound HTTP API tool handler to a loopback API that
// answers 1 KiB of JSON, beside a bare libcurl GET of the same address in
// the same run (a fresh handle each time, as the tool's client makes one per
// exchange). Prints both medians and their ratio; the tool's own work
// (arguments, address, headers, envelope) should keep it within 2x.
//
//   cmake --build --preset release --target api_tool_bench
//   ./build/release/bench/api_tool_bench
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "api_fixture.h"
#include "apitool/template.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  using namespace kuv;
  const std::string body = [] {
    std::string s = R"({"items":[)";
    while (s.size() < 1000) s += R"({"id":"in_0001","total":12.5},)";
    s.back() = ']';
    return s + "}";
  }();
  testing::APIFixture api([&](const auto&, auto& res) {
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = body;
  });
  apitool::APITemplate tmpl(nullptr, nullptr, nullptr);
  auto config = tmpl.Config("bearer", {{"base_url", api.URL("/v1")}, {"auth.token", "bench-token"}});
  if (!config) {
    std::cerr << config.error().Message() << "\n";
    return 1;
  }
  auto handler = tmpl.Bind(*config, "api_bench");
  if (!handler) {
    std::cerr << handler.error().Message() << "\n";
    return 1;
  }
  const std::string url = api.URL("/v1/items");
  constexpr int kRounds = 2000;
  std::vector<double> tool_us, bare_us;
  kuv::tool::Call call;
  call.Args = R"({"method":"GET","path":"items"})";
  for (int i = 0; i < kRounds; ++i) {
    // Interleaved, so both see the same state of the machine.
    auto t0 = Clock::now();
    auto r = (*handler)(kuv::base::Context::Background(), call);
    auto t1 = Clock::now();
    if (!r || r->Failed()) {
      std::cerr << "tool call failed: " << (r ? r->Content : r.error().Message()) << "\n";
      return 1;
    }
    CURL* curl = curl_easy_init();
    struct curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    auto t2 = Clock::now();
    CURLcode rc = curl_easy_perform(curl);
    auto t3 = Clock::now();
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      std::cerr << "bare GET failed: " << curl_easy_strerror(rc) << "\n";
      return 1;
    }
    tool_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  double tool = Median(tool_us), bare = Median(bare_us);
  std::cout << fmt::format(
      "api tool GET, 1 KiB JSON: median {:.1f} us; bare libcurl GET: median {:.1f} us; "
      "ratio {:.2f} (target at most 2)\n",
      tool, bare, tool / bare);
  return 0;
}
