/*
 * Checks the REST client against a loopback server that plays a scripted list of answers and
 * records what it was sent. The grants defined here hand out recognisable tokens, so the recorded
 * Authorization values show which token a request used. The tests follow a call from its request
 * line and headers, through renewal after a 401, to the kind and wording of the error, and then
 * feed answers to Decode. In the fixture, Serve has to run before API, which takes its address
 * from the running server.
 */
#include "calendartool/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "calendartool/errors.h"
#include "testing/httpserver.h"

namespace kuv::calendartool {
namespace {

namespace http = boost::beast::http;

// A grant whose token is "t1" until renewed, then "t2", "t3", ...
class CountingGrant : public tool::Grant {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (!signed_in) return base::Fail("no grant is stored");
    return "t" + std::to_string(generation_);
  }
  // Ignores which token was refused and moves on one generation each time it succeeds. The attempt
  // is counted before the check, so a failed renewal shows in `renewals` too.
  base::Result<std::string> Renew(const base::Context&, std::string_view) override {
    std::lock_guard lock(mu_);
    ++renewals;
    if (!renewable) return base::Fail("the refresh token was revoked");
    return "t" + std::to_string(++generation_);
  }
  bool signed_in = true;
  bool renewable = true;
  int renewals = 0;

 private:
  std::mutex mu_;
  int generation_ = 1;
};

// Tokens and targets grow by one entry a request; the other values show only the latest request.
struct Seen {
  std::mutex mu;
  // Whole Authorization values, such as "Bearer t1". The length also picks the next scripted
  // answer, so clearing the list starts the script again.
  std::vector<std::string> tokens;
  std::vector<std::string> targets;
  std::vector<std::string> prefer;
  std::string if_match;
  std::string content_type;
  std::string accept;
  std::string body;
};

class REST : public ::testing::Test {
 protected:
  // Answers each request with the next of `script` (status, body); the last
  // one repeats.
  void Serve(std::vector<std::pair<int, std::string>> script) {
    // Set before the server starts, as the handler reads it. It needs at least one entry, because
    // the handler's index is counted back from its size.
    script_ = std::move(script);
    server_ = std::make_unique<kuv::testing::LoopbackServer>(
        [this](const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
          std::lock_guard lock(seen_.mu);
          seen_.tokens.emplace_back(req[http::field::authorization]);
          seen_.targets.emplace_back(req.target());
          seen_.prefer.clear();
          // Beast keeps fields of one name side by side in the order they were added, so the walk
          // can end at the first other name.
          for (auto it = req.find("Prefer"); it != req.end() && it->name_string() == "Prefer"; ++it) {
            seen_.prefer.emplace_back(it->value());
          }
          seen_.if_match = std::string(req["If-Match"]);
          seen_.content_type = std::string(req[http::field::content_type]);
          seen_.accept = std::string(req[http::field::accept]);
          seen_.body = req.body();
          // With a script of 401 and 200, the first request takes entry 0, the second entry 1, and
          // a third stays at min(2, 1) = 1.
          size_t i = std::min(seen_.tokens.size() - 1, script_.size() - 1);
          res.result(static_cast<unsigned>(script_[i].first));
          res.body() = script_[i].second;
        });
  }
  RESTAPI API(Fields header = {}) {
    return RESTAPI(std::make_shared<Client>(ClientOptions{}), server_->URL("/v1.0"), grant_, std::move(header));
  }

  // Shared by every API() of a test, so its generation and count carry over from one call to the
  // next.
  std::shared_ptr<CountingGrant> grant_ = std::make_shared<CountingGrant>();
  std::unique_ptr<kuv::testing::LoopbackServer> server_;
  std::vector<std::pair<int, std::string>> script_;
  Seen seen_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(REST, RequestCarriesTokenSortedQueryBodyAndEveryHeaderValue) {
  Serve({{200, R"({"value":[]})"}});
  auto answer = API({{"Prefer", "outlook.timezone=\"UTC\""}, {"Prefer", "IdType=\"ImmutableId\""}})
                    .Call(ctx_, "PATCH", "/me/events/a%2Fb",
                          {{"startDateTime", "2025-03-01T00:00:00Z"}, {"endDateTime", "x y,z"}, {"$top", "500"}},
                          base::Json{{"subject", "Plan"}}, {{"If-Match", "W/\"abc\""}});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->Status, 200);
  // The path's %2F is left alone. "$top" sorts ahead of the letters because '$' is the lower byte,
  // and its '$' is escaped to %24; in "x y,z" the blank becomes + and the comma %2C.
  EXPECT_EQ(seen_.targets.at(0),
            "/v1.0/me/events/a%2Fb?%24top=500&endDateTime=x+y%2Cz&startDateTime=2025-03-01T00%3A00%3A00Z");
  EXPECT_EQ(seen_.tokens.at(0), "Bearer t1");
  EXPECT_EQ(seen_.accept, "application/json");
  EXPECT_EQ(seen_.content_type, "application/json");
  EXPECT_EQ(seen_.prefer, (std::vector<std::string>{"outlook.timezone=\"UTC\"", "IdType=\"ImmutableId\""}));
  EXPECT_EQ(seen_.if_match, "W/\"abc\"");
  EXPECT_EQ(base::Json::parse(seen_.body), (base::Json{{"subject", "Plan"}}));
}

TEST_F(REST, RefusedTokenIsRenewedOnceAndNeverTwice) {
  {
    Serve({{401, ""}, {200, R"({"ok":true})"}});
    auto answer = API().Call(ctx_, "GET", "/me/calendars");
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->Body, R"({"ok":true})");
    EXPECT_EQ(seen_.tokens, (std::vector<std::string>{"Bearer t1", "Bearer t2"}));
    EXPECT_EQ(grant_->renewals, 1);
  }
  {
    // The old server goes before Serve replaces the script its handler reads, and the tokens are
    // cleared so that the count below covers this call alone. The grant stays as it is, so this
    // call begins with t2.
    server_.reset();
    seen_.tokens.clear();
    Serve({{401, ""}});
    auto answer = API().Call(ctx_, "GET", "/me/calendars");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(base::Is(answer.error(), ErrRefused));
    EXPECT_EQ(answer.error().Message(),
              "the calendar server refused the sign-in: the provider refused the sign-in. Somebody who may use this "
              "calendar signs in again on the tool's form in the console");
    // One request with t2 and one with t3, both refused. The 2 renewals checked next are one from
    // each block.
    EXPECT_EQ(seen_.tokens.size(), 2u);
    EXPECT_EQ(grant_->renewals, 2);
  }
}

// A grant that, as the stored one does, renews only when the token refused
// is still its current one, and otherwise hands out the newer token.
class SharedGrant : public tool::Grant {
 public:
  // Holds each caller until two have asked, so that both are sent with the
  // same token: the one current when it asked, whichever renewal the other
  // has made by the time it wakes.
  base::Result<std::string> Token(const base::Context&) override {
    std::unique_lock lock(mu_);
    std::string token = current_;
    ++asked_;
    both_.notify_all();
    // A lone first call would wait here for ever, so this grant suits only tests that make two
    // calls at once. asked_ is never set back, so later calls pass straight through.
    both_.wait(lock, [&] { return asked_ >= 2; });
    return token;
  }
  base::Result<std::string> Renew(const base::Context&, std::string_view refused) override {
    std::unique_lock lock(mu_);
    // The first caller finds "stale" still current and replaces it; the second also comes with
    // "stale", finds "fresh" in its place, and takes that without a renewal.
    if (refused == current_) {
      ++renewals;
      current_ = "fresh";
    }
    return current_;
  }
  int renewals = 0;

 private:
  std::mutex mu_;
  std::condition_variable both_;
  int asked_ = 0;
  std::string current_ = "stale";
};

TEST_F(REST, TwoCallsRefusedTogetherRenewOnce) {
  std::atomic<int> refused{0};
  // Answers by token and not by count, because the order in which two concurrent calls arrive is
  // not fixed.
  kuv::testing::LoopbackServer server([&](const kuv::testing::HTTPRequest& req, kuv::testing::HTTPResponse& res) {
    // Left untouched, the response keeps its default status, the 200 expected below.
    if (req[http::field::authorization] == "Bearer fresh") return;
    res.result(http::status::unauthorized);
    ++refused;
  });
  auto grant = std::make_shared<SharedGrant>();
  RESTAPI api(std::make_shared<Client>(ClientOptions{}), server.URL("/v1.0"), grant);
  // Sized beforehand so that each thread writes only its own element and needs no lock. The "not
  // run" failure would show if a thread never stored its answer.
  std::vector<base::Result<RESTAnswer>> answers(2, base::Fail("not run"));
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < 2; ++i) {
      calls.emplace_back([&, i] { answers[static_cast<size_t>(i)] = api.Call(ctx_, "GET", "/me/calendars"); });
    }
    for (auto& t : calls) t.join();
  }
  for (const auto& a : answers) {
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->Status, 200);
  }
  EXPECT_EQ(grant->renewals, 1);
  EXPECT_EQ(refused, 2);
}

TEST_F(REST, SignInThatCannotBeHadOrRenewedIsRefused) {
  Serve({{401, ""}});
  grant_->renewable = false;
  auto answer = API().Call(ctx_, "GET", "/me/calendars");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::Is(answer.error(), ErrRefused));
  EXPECT_NE(answer.error().Message().find("could not be renewed (the refresh token was revoked)"), std::string::npos)
      << answer.error().Message();
  // Without a new token the request is not repeated.
  EXPECT_EQ(seen_.tokens.size(), 1u);

  // Now Token itself fails, before anything is sent, so the request count stays at the 1 left by
  // the call above.
  grant_->signed_in = false;
  answer = API().Call(ctx_, "GET", "/me/calendars");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::Is(answer.error(), ErrRefused));
  EXPECT_NE(answer.error().Message().find("nobody has signed in to this calendar yet"), std::string::npos);
  EXPECT_EQ(seen_.tokens.size(), 1u) << "nothing is sent without a token";
}

// The messages also show how the explanation is found: blanks around it are trimmed, while an HTML
// page or a message of nothing but blanks gives way to the status's reason phrase.
TEST_F(REST, FailureStatusesBecomeTheToolsErrors) {
  struct Case {
    int status;
    std::string body;
    // The kind that base::Is must find in the returned error, checked apart from the wording.
    const base::Error* kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {403, R"({"error":{"code":"403","message":"  not for you \n"}})", &ErrForbidden,
       "the calendar server does not let this account do that: not for you"},
      {412, R"({"error":{"message":"etag"}})", &ErrChanged,
       "the event has changed since it was read: read it again with event, and make the change to what it is now"},
      {503, "<html><body>Service Unavailable</body></html>", &ErrUnreachable,
       "the calendar server could not be reached: the provider answered 503: Service Unavailable"},
      {429, R"({"error":{"message":"Rate Limit Exceeded"}})", &ErrUnreachable,
       "the calendar server could not be reached: the provider answered 429: Rate Limit Exceeded"},
      {500, R"({"error":{"message":"   "}})", &ErrUnreachable,
       "the calendar server could not be reached: the provider answered 500: Internal Server Error"},
  };
  for (const Case& c : cases) {
    Serve({{c.status, c.body}});
    auto answer = API().Call(ctx_, "GET", "/x");
    ASSERT_FALSE(answer.has_value()) << c.status;
    EXPECT_TRUE(base::Is(answer.error(), *c.kind)) << c.status;
    EXPECT_EQ(answer.error().Message(), c.message);
    // The handler reads script_, so the server stops before the next case replaces it.
    server_.reset();
    seen_.tokens.clear();
  }
}

TEST_F(REST, NoAnswerIsUnreachable) {
  Serve({{200, ""}});
  // Taken while the server runs, since resetting server_ leaves nothing to ask for the address.
  std::string base = server_->URL("/v1.0");
  server_.reset();  // the port is closed now
  RESTAPI api(std::make_shared<Client>(ClientOptions{}), base, grant_);
  auto answer = api.Call(ctx_, "GET", "/me/calendars");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::Is(answer.error(), ErrUnreachable));
}

// The byte 0xff cannot occur in UTF-8, so the encoding fails. A server is running all the same, so
// that a request sent anyway would be recorded.
TEST_F(REST, BodyThatDoesNotEncodeIsNotSent) {
  Serve({{200, ""}});
  auto answer = API().Call(ctx_, "POST", "/calendars/primary/events", {}, base::Json{{"summary", "bad \xff byte"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Message().starts_with("the request could not be written: "));
  EXPECT_TRUE(seen_.tokens.empty());
}

TEST_F(REST, DecodeReadsSuccessAndNamesOtherAnswers) {
  base::Json into;
  // The empty body of a 204 counts as success and leaves `into` null.
  EXPECT_TRUE(Decode({204, ""}, "delete the event", &into).has_value());
  EXPECT_TRUE(Decode({200, R"({"a":1})"}, "read the event", nullptr).has_value());
  ASSERT_TRUE(Decode({200, R"({"a":1})"}, "read the event", &into).has_value());
  EXPECT_EQ(into["a"], 1);

  // A 404 gets the wording of a missing event, and the purpose passed in does not appear in it,
  // unlike in the 400 below.
  auto missing = Decode({404, R"({"error":{"message":"Not a calendar here"}})"}, "list the calendars", &into);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoEvent));
  EXPECT_EQ(missing.error().Message(), "there is no such event: Not a calendar here");
  // There is no body to explain the failure, so the reason phrase of 410 stands in.
  auto gone = Decode({410, ""}, "read the event", &into);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "there is no such event: Gone");

  auto bad = Decode({400, R"({"error":{"message":"Bad timeMin"}})"}, "list the events", &into);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "could not list the events: Bad timeMin");
  auto garbled = Decode({200, "{"}, "read the event", &into);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().Message().starts_with("could not read the event: the answer could not be read: "));
}

TEST_F(REST, AnswerBeyondTwentyMebibytesIsCutAndDoesNotDecode) {
  // The 11 characters before the filler and the 3 after it make the body 14 bytes longer than the
  // 20971520 kept, so the cut loses the closing quote and brackets and the rest cannot be parsed.
  std::string huge = R"({"items":[")" + std::string(kMaxRESTAnswer, 'x') + R"("]})";
  Serve({{200, huge}});
  auto answer = API().Call(ctx_, "GET", "/calendars/primary/events");
  // The cut is no error to Call: it returns the status with the shortened body, and the damage
  // comes out only in Decode.
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->Body.size(), kMaxRESTAnswer);
  base::Json into;
  auto read = Decode(*answer, "list the events", &into);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Message().starts_with("could not list the events: the answer could not be read: "));
}

}  // namespace
}  // namespace kuv::calendartool
