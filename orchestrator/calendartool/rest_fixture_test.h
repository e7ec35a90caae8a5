// What the loopback fixtures of the hosted calendar services keep of each
// request they were sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "testing/httpserver.h"

namespace kuv::calendartool::testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // as sent, escapes kept
  std::string Path;    // escapes undone
  std::map<std::string, std::string> Query;
  std::string IfMatch;
  std::string Authorization;
  std::vector<std::string> Prefer;
  base::Json Body;
};

inline std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

inline RecordedRequest Record(const kuv::testing::HTTPRequest& req) {
  RecordedRequest r;
  r.Method = std::string(req.method_string());
  r.Target = std::string(req.target());
  std::string_view target = r.Target;
  auto q = target.find('?');
  r.Path = Unescape(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      r.Query[Unescape(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true);
      rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    }
  }
  r.IfMatch = std::string(req["If-Match"]);
  r.Authorization = std::string(req[boost::beast::http::field::authorization]);
  for (auto it = req.find("Prefer"); it != req.end() && it->name_string() == "Prefer"; ++it) {
    r.Prefer.emplace_back(it->value());
  }
  r.Body = base::Json::parse(req.body(), nullptr, false);
  return r;
}

// The number a paged request names in its query parameter `key`, 0 when it
// names none.
inline size_t PageNumber(const RecordedRequest& r, const std::string& key) {
  auto it = r.Query.find(key);
  return it == r.Query.end() ? 0 : std::stoul(it->second);
}

// Page `page` (counted from 0) of `items` cut in pages of `per_page`, each
// item shown by `show`, and whether another page follows it.
template <typename Range, typename Show = std::identity>
std::pair<base::Json, bool> PageOf(const Range& items, size_t page, size_t per_page, Show show = {}) {
  base::Json out = base::Json::array();
  size_t first = page * per_page, i = 0;
  for (const auto& item : items) {
    if (i >= first && i < first + per_page) out.push_back(show(item));
    ++i;
  }
  return {std::move(out), first + per_page < i};
}

// Lists the calendars of `fixture` through `source()` with one calendar a
// page, `entry(i)` the i-th: a hundred pages are read whole, and a list of a
// hundred and one is refused after a hundred requests.
template <typename Fixture, typename MakeSource, typename Entry>
void CheckListStopsAtAHundredPages(Fixture& fixture, MakeSource source, Entry entry) {
  std::vector<base::Json> list;
  for (int i = 0; i < 100; ++i) list.push_back(entry(i));
  fixture.Calendars(list, 1);
  auto read = source().Calendars(base::Context::Background());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->size(), 100u);

  list.push_back(entry(100));
  fixture.Calendars(list, 1);
  fixture.Forget();
  read = source().Calendars(base::Context::Background());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "the provider kept answering with another page after 100 of them");
  EXPECT_EQ(fixture.Requests().size(), 100u);
}

}  // namespace kuv::calendartool::testing
