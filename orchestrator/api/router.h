// A small path router: patterns of literal segments, "{name}" parameters
// that take one non-empty segment, and a "*" tail that takes the rest.
// Where several patterns match, the one with literal segments earliest
// wins, then parameters, then tails. A path that matches only under
// another method answers 405; a path that matches nothing answers the
// not-found handler of the longest prefix that has one.
//
//   Router root;
//   root.Use(RequestLogger(log));
//   auto v1 = root.Route("/v1");
//   v1.Get("/meta", meta);
//   auto guarded = v1.With(RequireAuth(app));
//   guarded.Get("/auth/me", me);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace kuv::api {

class Router {
 public:
  Router();

  // Layers around everything the router answers, 405 and not-found
  // included; the first added is the outermost. Only on the root.
  void Use(Middleware m);

  // A view on the same route table under a longer prefix.
  Router Route(std::string_view prefix) const;
  // A view whose routes sit behind one more layer (outermost first).
  Router With(Middleware m) const;

  void Handle(std::string_view method, std::string_view pattern, Handler h, size_t body_limit = kBodyLimit);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  // A GET whose handler never blocks (it writes bytes known up front): it
  // and the layers around it run on the server's I/O thread, sparing the
  // hand-off to the blocking pool and back.
  void GetInline(std::string_view pattern, Handler h);
  void Post(std::string_view pattern, Handler h, size_t body_limit = kBodyLimit) {
    Handle("POST", pattern, std::move(h), body_limit);
  }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  // A POST whose body the handler reads itself through Request::Body, up
  // to `body_limit` bytes; the server refuses nothing on its size first.
  void Stream(std::string_view pattern, Handler h, size_t body_limit);
  // Any method, the body read by the handler as with Stream.
  void StreamAny(std::string_view pattern, Handler h, size_t body_limit);
  // Any method.
  void Any(std::string_view pattern, Handler h, size_t body_limit = kBodyLimit) {
    Handle("", pattern, std::move(h), body_limit);
  }
  // Answers unmatched paths under this router's prefix.
  void NotFound(Handler h);
  // Keeps what the routes refer to alive as long as the route table.
  void Hold(std::shared_ptr<const void> part);

  // What the server needs to know of the route that would answer before
  // it reads the body.
  struct Plan {
    size_t BodyLimit = kBodyLimit;  // kBodyLimit when no route answers
    bool Streams = false;           // the handler reads its body as a stream
    bool Inline = false;            // the handler may run on the I/O thread
  };
  Plan PlanFor(std::string_view method, std::string_view path) const;

  // Answers the request; path parameters are filled in.
  void Serve(Request& req, Response& res) const;

 private:
  struct Table;
  Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> layers);
  std::shared_ptr<Table> table_;
  std::string prefix_;
  std::vector<Middleware> layers_;
};

}  // namespace kuv::api
