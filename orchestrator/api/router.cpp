/*
 * Matches request paths against the patterns of one route table, which a root router and its
 * derived views share, and runs the handler of the best match. Registration parses the full
 * pattern once and wraps the handler in the view's own layers; a request splits its path the same
 * way and is compared with the routes in turn. The outer layers go around the whole dispatch at
 * the first Serve, so a layer added with Use after that has no effect. The table has no lock for
 * its routes: registration must not overlap with serving.
 */
#include "api/router.h"

#include <algorithm>
#include <mutex>

#include <boost/container/small_vector.hpp>

namespace kuv::api {
namespace {

enum class Kind { kLiteral, kParam, kTail };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the parameter's name
};

// The segments of a path; most paths have few, so they stay on the stack.
using Segments = boost::container::small_vector<std::string_view, 12>;

// Yields at least one segment: "" and "/" both give a single empty one, and "/a/" gives "a" and
// "", so a trailing slash matters. The segments are views into the path, which must outlive them.
Segments SplitPath(std::string_view path) {
  Segments out;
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

// A "*" ends the matching wherever it stands, so segments written after it have no effect. "{}" is
// too short to name a parameter and counts as a literal.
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

// One digit per segment, literal highest, to choose between matching
// patterns.
using Rank = boost::container::small_vector<int8_t, 12>;

// Whether the path matches the pattern, and its rank. Every route is tried
// on every request, so this allocates nothing.
bool Matches(const std::vector<Segment>& pattern, const Segments& path, Rank& rank) {
  // The caller reuses one buffer for all routes. After a failed match it holds a partial rank that
  // must not be read.
  rank.clear();
  size_t i = 0;
  for (const Segment& seg : pattern) {
    if (seg.kind == Kind::kTail) {
      // The tail needs at least its own (possibly empty) segment.
      if (i >= path.size()) return false;
      rank.push_back(0);
      return true;
    }
    if (i >= path.size()) return false;
    if (seg.kind == Kind::kLiteral) {
      if (path[i] != seg.text) return false;
      rank.push_back(2);
    } else {
      if (path[i].empty()) return false;
      rank.push_back(1);
    }
    ++i;
  }
  // Path segments left over mean no match: "/a/{x}" uses two of the three segments of "/a/b/c".
  return i == path.size();
}

// The parameters of a matching pattern; a tail takes the rest of the path
// as it stood, slashes included.
std::map<std::string, std::string, std::less<>> Params(const std::vector<Segment>& pattern, const Segments& path,
                                                       std::string_view full_path) {
  // Expects a path that Matches accepted for this pattern; path[i] is not checked again here.
  std::map<std::string, std::string, std::less<>> params;
  size_t i = 0;
  for (const Segment& seg : pattern) {
    if (seg.kind == Kind::kTail) {
      size_t offset = 0;
      for (size_t j = 0; j < i; ++j) offset += path[j].size() + 1;
      std::string_view rel = full_path.starts_with('/') ? full_path.substr(1) : full_path;
      params["*"] = std::string(rel.substr(std::min(offset, rel.size())));
      break;
    }
    if (seg.kind == Kind::kParam) params[seg.text] = std::string(path[i]);
    ++i;
  }
  return params;
}

// Goes backwards so that the first layer ends up outermost: layers A, B around h give A(B(h)).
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
    bool runs_inline = false;
  };
  std::vector<Route> routes;
  std::vector<std::pair<std::string, Handler>> not_found;  // prefix, handler
  std::vector<Middleware> outer;
  // Owners without a type, kept for their lifetime alone and released together with the table.
  std::vector<std::shared_ptr<const void>> held;
  Handler dispatch;  // the outer layers around the dispatch, built on first use
  std::once_flag built;

  // The route points into `routes`, so it holds only until another route is added.
  struct Found {
    const Route* route = nullptr;
    bool other_method = false;
  };

  Found Find(std::string_view method, const Segments& segments) const {
    Found f;
    Rank best, rank;
    for (const Route& r : routes) {
      if (!Matches(r.pattern, segments, rank)) continue;
      if (!r.method.empty() && r.method != method) {
        // A page served for every path below the site's root is no resource
        // of those paths: a path nothing else serves stays unknown (404),
        // not one that only takes another method (405).
        if (r.pattern.size() != 1 || r.pattern.front().kind != Kind::kTail) f.other_method = true;
        continue;
      }
      // Ranks compare from the left: for "/v1/me/settings/special" the literal pattern's 2,2,2,2
      // beats the 2,2,2,1 of "/v1/me/settings/{key}". The comparison is strict, so of two equal
      // ranks the route registered first stays.
      if (f.route == nullptr || std::lexicographical_compare(best.begin(), best.end(), rank.begin(), rank.end())) {
        f.route = &r;
        best = rank;
      }
    }
    return f;
  }

  const Handler& NotFoundFor(std::string_view path) const {
    static const Handler plain = PlainNotFound;
    const Handler* found = &plain;
    size_t longest = 0;
    for (const auto& [prefix, h] : not_found) {
      // The prefix must end at a segment border: "/v1" covers "/v1" and "/v1/x" but not "/v1x".
      bool under = path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                                      (prefix.empty() || path[prefix.size()] == '/'));
      // Allowing equality lets a handler with the empty prefix replace the plain one, and lets the
      // later of two handlers for the same prefix win.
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
  // Works on a copy, so routes added through this router stay free of the new layer.
  auto layers = layers_;
  layers.push_back(std::move(m));
  return Router(table_, prefix_, std::move(layers));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, size_t body_limit) {
  std::string full = prefix_ + std::string(pattern);
  // The two flags left out keep their defaults: the body is not streamed and the handler does not
  // run inline.
  table_->routes.push_back({std::string(method), ParsePattern(full), Wrap(std::move(h), layers_), body_limit});
}

void Router::GetInline(std::string_view pattern, Handler h) {
  std::string full = prefix_ + std::string(pattern);
  table_->routes.push_back({"GET", ParsePattern(full), Wrap(std::move(h), layers_), kBodyLimit, false, true});
}

void Router::Stream(std::string_view pattern, Handler h, size_t body_limit) {
  std::string full = prefix_ + std::string(pattern);
  table_->routes.push_back({"POST", ParsePattern(full), Wrap(std::move(h), layers_), body_limit, true});
}

void Router::StreamAny(std::string_view pattern, Handler h, size_t body_limit) {
  std::string full = prefix_ + std::string(pattern);
  table_->routes.push_back({"", ParsePattern(full), Wrap(std::move(h), layers_), body_limit, true});
}

// The handler is stored without this view's layers. A path that nothing matches passes through the
// outer layers but not through those added by With.
void Router::NotFound(Handler h) { table_->not_found.emplace_back(prefix_, std::move(h)); }

void Router::Hold(std::shared_ptr<const void> part) { table_->held.push_back(std::move(part)); }

Router::Plan Router::PlanFor(std::string_view method, std::string_view path) const {
  // Uses the same Find as Serve, so the plan describes the route that will answer. The temporary
  // segments may go after this statement because the result keeps no view of them.
  auto found = table_->Find(method, SplitPath(path));
  if (found.route == nullptr) return {};
  return {found.route->body_limit, found.route->streamed, found.route->runs_inline};
}

void Router::Serve(Request& req, Response& res) const {
  Table& t = *table_;
  // Concurrent first requests wait here until one of them has built the chain. The lambda refers
  // to the table plainly, since a shared pointer stored inside the table itself would keep it
  // alive forever.
  std::call_once(t.built, [&t] {
    t.dispatch = Wrap(
        [&t](Request& rq, Response& rs) {
          const Segments segments = SplitPath(rq.Path);
          auto found = t.Find(rq.Raw.method_string(), segments);
          if (found.route != nullptr) {
            // Filled before the handler runs. The 405 and not-found answers leave the request's
            // parameters untouched.
            rq.Params = Params(found.route->pattern, segments, rq.Path);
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
