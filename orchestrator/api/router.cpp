#include "api/router.h"

#include <algorithm>
#include <mutex>

namespace kuv::api {
namespace {

enum class Kind { kLiteral, kParam, kTail };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<Segment> ParsePattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (std::string_view s : SplitPath(pattern)) {
    if (s == "*") {
      out.push_back({Kind::kTail, "*"});
    } else if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      out.push_back({Kind::kParam, std::string(s.substr(1, s.size() - 2))});
    } else {
      out.push_back({Kind::kLiteral, std::string(s)});
    }
  }
  return out;
}

// Whether the path matches, its parameters, and a rank (one digit per
// segment, literal highest) to choose between matching patterns.
struct Match {
  bool ok = false;
  std::vector<int> rank;
  std::map<std::string, std::string, std::less<>> params;
};

Match MatchPattern(const std::vector<Segment>& pattern, const std::vector<std::string_view>& path,
                   std::string_view full_path) {
  Match m;
  size_t i = 0;
  for (const Segment& seg : pattern) {
    if (seg.kind == Kind::kTail) {
      // The rest of the path as it stood, slashes included; the tail needs
      // at least its own (possibly empty) segment.
      if (i >= path.size()) return m;
      size_t offset = 0;
      for (size_t j = 0; j < i; ++j) offset += path[j].size() + 1;
      std::string_view rel = full_path.starts_with('/') ? full_path.substr(1) : full_path;
      m.params["*"] = std::string(rel.substr(std::min(offset, rel.size())));
      m.rank.push_back(0);
      m.ok = true;
      return m;
    }
    if (i >= path.size()) return m;
    if (seg.kind == Kind::kLiteral) {
      if (path[i] != seg.text) return m;
      m.rank.push_back(2);
    } else {
      if (path[i].empty()) return m;
      m.params[seg.text] = std::string(path[i]);
      m.rank.push_back(1);
    }
    ++i;
  }
  m.ok = i == path.size();
  return m;
}

Handler Wrap(Handler h, const std::vector<Middleware>& layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void PlainNotFound(Request&, Response& res) {
  res.Header.set(http::field::content_type, "text/plain; charset=utf-8");
  res.Write(http::status::not_found, "404 page not found\n");
}

void MethodNotAllowed(Request&, Response& res) { res.Write(http::status::method_not_allowed, ""); }

}  // namespace

struct Router::Table {
  struct Route {
    std::string method;  // empty: any
    std::vector<Segment> pattern;
    Handler handler;
    size_t body_limit;
    bool streamed = false;
  };
  std::vector<Route> routes;
  std::vector<std::pair<std::string, Handler>> not_found;  // prefix, handler
  std::vector<Middleware> outer;
  Handler dispatch;  // the outer layers around the dispatch, built on first use
  std::once_flag built;

  struct Found {
    const Route* route = nullptr;
    bool other_method = false;
    std::map<std::string, std::string, std::less<>> params;
  };

  Found Find(std::string_view method, std::string_view path) const {
    Found f;
    auto segments = SplitPath(path);
    std::vector<int> best;
    for (const Route& r : routes) {
      Match m = MatchPattern(r.pattern, segments, path);
      if (!m.ok) continue;
      if (!r.method.empty() && r.method != method) {
        f.other_method = true;
        continue;
      }
      if (f.route == nullptr || std::lexicographical_compare(best.begin(), best.end(), m.rank.begin(), m.rank.end())) {
        f.route = &r;
        best = m.rank;
        f.params = std::move(m.params);
      }
    }
    return f;
  }

  const Handler& NotFoundFor(std::string_view path) const {
    static const Handler plain = PlainNotFound;
    const Handler* found = &plain;
    size_t longest = 0;
    for (const auto& [prefix, h] : not_found) {
      bool under = path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                                      (prefix.empty() || path[prefix.size()] == '/'));
      if (under && prefix.size() >= longest) {
        longest = prefix.size();
        found = &h;
      }
    }
    return *found;
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

Router::Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> layers)
    : table_(std::move(table)), prefix_(std::move(prefix)), layers_(std::move(layers)) {}

void Router::Use(Middleware m) { table_->outer.push_back(std::move(m)); }

Router Router::Route(std::string_view prefix) const { return Router(table_, prefix_ + std::string(prefix), layers_); }

Router Router::With(Middleware m) const {
  auto layers = layers_;
  layers.push_back(std::move(m));
  return Router(table_, prefix_, std::move(layers));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, size_t body_limit) {
  std::string full = prefix_ + std::string(pattern);
  table_->routes.push_back({std::string(method), ParsePattern(full), Wrap(std::move(h), layers_), body_limit});
}

void Router::Stream(std::string_view pattern, Handler h, size_t body_limit) {
  std::string full = prefix_ + std::string(pattern);
  table_->routes.push_back({"POST", ParsePattern(full), Wrap(std::move(h), layers_), body_limit, true});
}

void Router::NotFound(Handler h) { table_->not_found.emplace_back(prefix_, std::move(h)); }

size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  auto found = table_->Find(method, path);
  return found.route != nullptr ? found.route->body_limit : kBodyLimit;
}

bool Router::Streams(std::string_view method, std::string_view path) const {
  auto found = table_->Find(method, path);
  return found.route != nullptr && found.route->streamed;
}

void Router::Serve(Request& req, Response& res) const {
  Table& t = *table_;
  std::call_once(t.built, [&t] {
    t.dispatch = Wrap(
        [&t](Request& rq, Response& rs) {
          auto found = t.Find(rq.Raw.method_string(), rq.Path);
          if (found.route != nullptr) {
            rq.Params = std::move(found.params);
            found.route->handler(rq, rs);
          } else if (found.other_method) {
            MethodNotAllowed(rq, rs);
          } else {
            t.NotFoundFor(rq.Path)(rq, rs);
          }
        },
        t.outer);
  });
  t.dispatch(req, res);
}

}  // namespace kuv::api
