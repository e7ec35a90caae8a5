/*
 * Checks the policy, path, redirect and scrubbing rules directly, with no server or client
 * involved. Most tests walk a table whose rows hold an input and the exact expected outcome,
 * including the full wording of messages, so a change of wording in the guards has to be made here
 * too. An empty error in a row means that the input is accepted.
 */
#include "apitool/guards.h"

#include <gtest/gtest.h>

#include "apitool/settings.h"

namespace kuv::apitool {
namespace {

// Accepted rows compare the policy after Check has rewritten it; refused rows compare only the
// message, so their last two columns stay empty.
TEST(Policy, CheckNormalisesAndRefuses) {
  struct Case {
    const char* mode;
    std::vector<std::string> verbs;
    const char* error;  // empty: accepted
    const char* mode_after;
    std::vector<std::string> verbs_after;
  };
  // The first row covers case, blanks and a repeat at once. The allowlist holding only " " shows
  // that blanks are dropped before the list is tested for being empty.
  const Case cases[] = {
      {"allowlist", {"get", " Post ", "GET"}, "", "allowlist", {"GET", "POST"}},
      {" AllowList ", {"delete", "head"}, "", "allowlist", {"DELETE", "HEAD"}},
      {"", {}, "", "denylist", {}},
      {"allowlist",
       {" "},
       "an allowlist with no verbs in it permits nothing, so this tool could never make a call. "
       "List the verbs it may use, or change the rule to a denylist",
       "",
       {}},
      {"blocklist", {}, "the rule must be an allowlist or a denylist, and \"blocklist\" is neither", "", {}},
      {"denylist",
       {"GET", "fetch"},
       "\"FETCH\" is not an HTTP verb this tool sends. Use one of GET, HEAD, OPTIONS, "
       "POST, PUT, PATCH, DELETE, one per line",
       "",
       {}},
  };
  for (const auto& c : cases) {
    // A new policy for each row, because Check edits the one it is called on.
    Policy p{c.mode, c.verbs};
    auto r = p.Check();
    if (*c.error) {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(p.Mode, c.mode_after);
    EXPECT_EQ(p.Verbs, c.verbs_after);
  }
}

// Check is not called here, so both policies are written in the form it would leave: mode in lower
// case, verbs in upper case and sorted.
TEST(Policy, PermitsEachVerb) {
  Policy deny{"denylist", {"DELETE"}};
  Policy allow{"allowlist", {"GET", "POST"}};
  struct Case {
    const Policy* policy;
    const char* method;
    bool permitted;
    const char* reason;
  };
  // "fetch" is refused under the denylist although it is not listed there, because unknown verbs
  // are turned away before the mode is considered.
  const Case cases[] = {
      {&deny, "delete", false, "this tool is not allowed to use DELETE"},
      {&deny, " get ", true, ""},
      {&deny, "fetch", false,
       "\"FETCH\" is not an HTTP verb this tool sends; it sends GET, HEAD, OPTIONS, POST, PUT, "
       "PATCH, DELETE"},
      {&allow, "post", true, ""},
      {&allow, "PUT", false, "this tool may only use GET, POST, so PUT is not allowed"},
  };
  for (const auto& c : cases) {
    auto d = c.policy->Permits(c.method);
    EXPECT_EQ(d.Permitted, c.permitted) << c.method;
    EXPECT_EQ(d.Reason, c.reason) << c.method;
  }
}

// The pairs that matter most are "/v1" with "/v10", where a plain prefix test would say yes, and
// "/v1" with "/v1/", where a trailing slash on the base must make no difference.
TEST(Under, BoundariesOfAPath) {
  struct Case {
    const char* base;
    const char* path;
    bool under;
  };
  // With an empty base the path must still begin with a slash, so the row of two empty strings is
  // false. "/" is false under "/v1" because it lies above the base.
  const Case cases[] = {
      {"/v1", "/v1", true},   {"/v1", "/v1/x", true},   {"/v1/", "/v1/x", true},
      {"/v1", "/v10", false}, {"/v1", "/v10/x", false}, {"", "/anything", true},
      {"/", "/x", true},      {"", "", false},          {"/v1", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Under(c.base, c.path), c.under) << c.base << " " << c.path;
}

// Covers each ground for refusing a redirect: the length of the chain, a missing boundary, another
// host, scheme or port, and a path outside the base.
TEST(Redirects, StayInsideTheBoundary) {
  const std::string bound = "https://api.example.com/v1";
  struct Case {
    const char* boundary;
    const char* to;
    int so_far;
    const char* error;  // empty: followed
    bool outside;       // the error wraps ErrRedirectedOutside
  };
  // A count of 2 is still followed and 3 is not. Scheme and host are matched without regard to
  // case, and "/v1/a/../b" is accepted because it resolves to "/v1/b". Messages show the path as
  // the redirect wrote it, so the escaped row keeps its "%2e%2e".
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1/next", 1, "", false},
      {"https://api.example.com/v1", "HTTPS://API.example.com/v1", 2, "", false},
      {"https://api.example.com/v1", "https://api.example.com/v1/x", 3,
       "the API redirected outside this tool's address: more than 3 times, which is a loop rather than an answer",
       true},
      {"", "https://api.example.com/v1/x", 1,
       "the API redirected outside this tool's address: this request carries no address boundary, so a redirect cannot "
       "be followed safely",
       true},
      {"https://api.example.com/v1", "https://other.example.com/v1/x", 1,
       "the API redirected outside this tool's address: to https://other.example.com, which is outside "
       "https://api.example.com. Refused, because the credential would have gone with it",
       true},
      {"https://api.example.com/v1", "http://api.example.com/v1/x", 1,
       "the API redirected outside this tool's address: to http://api.example.com, which is outside "
       "https://api.example.com. Refused, because the credential would have gone with it",
       true},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8081/v1", 1,
       "the API redirected outside this tool's address: to http://127.0.0.1:8081, which is outside "
       "http://127.0.0.1:8080. Refused, because the credential would have gone with it",
       true},
      {"https://api.example.com/v1", "https://api.example.com/v10/x", 1,
       "the API redirected outside this tool's address: to /v10/x, which is outside https://api.example.com/v1", true},
      // The path as written begins with /v1/, yet names /admin.
      {"https://api.example.com/v1", "https://api.example.com/v1/../admin", 1,
       "the API redirected outside this tool's address: to /v1/../admin, which is outside https://api.example.com/v1",
       true},
      {"https://api.example.com/v1", "https://api.example.com/v1/%2e%2e/admin", 1,
       "the API redirected outside this tool's address: to /v1/%2e%2e/admin, which is outside "
       "https://api.example.com/v1",
       true},
      {"https://api.example.com/v1", "https://api.example.com/v1/a/../b", 1, "", false},
  };
  for (const auto& c : cases) {
    auto r = CheckRedirect(c.boundary, c.to, c.so_far);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.to << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().Message(), c.error);
    // Compared by identity as well as by text, since code that handles the error can recognise a
    // refused redirect through the sentinel it wraps.
    EXPECT_EQ(base::Is(r.error(), ErrRedirectedOutside), c.outside);
  }
}

// The key "k3y9" occurs twice and both are replaced, so the search goes on after its first match.
// "abc" and "xyz" have three characters and stay, the first a password and the second a pair
// value, while "tenant-7" is long enough to be removed.
TEST(Scrub, RemovesSecretsOfFourOrMoreCharacters) {
  Auth auth;
  auth.Key = "k3y9";
  auth.Password = "abc";
  std::vector<std::vector<tool::Pair>> pairs = {{{"X-Tenant", "tenant-7"}}, {{"sig", "xyz"}}};
  EXPECT_EQ(Scrub("Get \"https://h/v1?api_key=k3y9&sig=xyz\" for tenant-7 with abc: k3y9", pairs, auth),
            "Get \"https://h/v1?api_key=[removed]&sig=xyz\" for [removed] with abc: [removed]");
}

}  // namespace
}  // namespace kuv::apitool
