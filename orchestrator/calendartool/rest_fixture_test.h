// What the loopback fixtures of the hosted calendar services keep of each
// request they were sent.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kuv::calendartool::testing
