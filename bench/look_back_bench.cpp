// look_back's search over a long conversation already in memory, beside the
// floor it cannot go under: lower-casing every piece it looks at and finding
// the words in it, with no JSON and no answer built. Target: at most 2x.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/lookback.h"
#include "measure.h"

namespace {

using kuv::bench::MedianMs;

using Clock = std::chrono::steady_clock;

std::vector<kuv::model::AgentStep> Transcript(int steps) {
  std::vector<kuv::model::AgentStep> out;
  out.reserve(static_cast<size_t>(steps));
  for (int i = 0; i < steps; ++i) {
    kuv::model::AgentStep s;
    s.Seq = i;
    s.Kind = i % 2 == 0 ? "user" : "assistant";
    s.Text = fmt::format("Step {} of the work: Looking at the Ledger for the customer and what they asked about. ", i);
    s.Text += std::string(120, 'w');
    if (i % 2 == 1) {
      kuv::model::ToolCall c;
      c.ToolName = "query_orders";
      c.Args = fmt::format(R"({{"sql":"SELECT * FROM orders WHERE customer = {} AND status = 'OPEN'"}})", i);
      c.Result = std::string(900, 'r') + fmt::format(" Order {} Shipped, Paid.", i);
      // A handful of places match, so every piece is looked at.
      if (i % 1000 == 1) c.Result += " Invoice 4711 is overdue.";
      s.ToolCalls.push_back(std::move(c));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The transcript is ASCII: lowering it is one pass over a copy.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

int main() {
  const auto steps = Transcript(5000);
  const std::string words = "invoice 4711";
  size_t found = 0;
  const double search = MedianMs(
      [&] {
        auto r = kuv::app::LookBackSearch(steps, words);
        if (r && !r->Failed()) found = r->Content.size();
      },
      21);
  size_t matches = 0;
  const double floor = MedianMs(
      [&] {
        matches = 0;
        for (const auto& s : steps) {
          matches += LowerAscii(s.Text).find(words) != std::string::npos ? 1 : 0;
          for (const auto& c : s.ToolCalls) {
            matches += LowerAscii(c.Result).find(words) != std::string::npos ? 1 : 0;
            matches += LowerAscii(c.Args).find(words) != std::string::npos ? 1 : 0;
          }
        }
      },
      21);
  if (found == 0 || matches != 5) {
    std::fprintf(stderr, "bench: the search found %zu places, the floor %zu (5 expected)\n", found, matches);
    return 1;
  }
  std::printf(
      "look_back search over 5000 steps: %.2f ms; lower-casing and finding alone: %.2f ms; ratio %.2f "
      "(at most 2)\n",
      search, floor, search / floor);
  return 0;
}
