/*
 * Pins down the shared template helpers by exact output: aliases, schema text, error sentences,
 * the chat setting, grants, the carried workspace and the registry. Most tests walk a small table
 * of inputs and print the input when a case fails. Since whole messages and whole JSON texts are
 * compared, a change of wording or member order in the helpers fails here too. A stub template
 * stands in for real ones, so that the registry is exercised by name alone.
 */
#include "tool/template.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace kuv::tool {
namespace {

TEST(AliasFrom, MakesIdentifiersFromWhatPeopleType) {
  // Sixty letters without a separator show the plain cut to 49, with nothing to trim afterwards.
  const std::string sixty(60, 'x');
  // A cut at 49 bytes that would end in "_": 48 letters, a blank, more.
  const std::string cut_at_separator = std::string(48, 'a') + " bcd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My CRM (EU) v2 ", "my_crm_eu_v2"},
      {"2 Fast 4 You", "fast_4_you"},
      {"Café Dé", "caf_d"},
      {"123", ""},
      {"", ""},
      {"--a--b--", "a_b"},
      {sixty, std::string(49, 'x')},
      {cut_at_separator, std::string(48, 'a')},
  };
  // The input is compared through AliasFrom as bytes, so the accented case relies on each "é"
  // being two non-letter bytes that merge into one pending separator.
  for (const auto& c : cases) EXPECT_EQ(AliasFrom(c.in), c.want) << c.in;
}

TEST(InputSchema, SortedMembersReplacedDescriptionsAndArrays) {
  // The parameter is optional, so "required" must be missing altogether rather than an empty list.
  EXPECT_EQ(InputSchema({{"q", "string", false, "What to find."}}, {}),
            R"({"properties":{"q":{"description":"What to find.","type":"string"}},"type":"object"})");

  const std::vector<Param> params = {
      {"sql", "string", true, "The statement."},
      {"params", "array", false, "Values <in> order."},
      {"limit", "integer", true, "Rows."},
  };
  // The blank text for "limit" must not replace "Rows.", and "params" has no replacement at all.
  // Properties come out sorted as limit, params, sql, while "required" keeps the declared order
  // sql, limit. The angle brackets check that the encoder escapes them.
  EXPECT_EQ(InputSchema(params, {{"sql", "Only SELECT."}, {"limit", "   "}}),
            R"({"properties":{"limit":{"description":"Rows.","type":"integer"},)"
            R"("params":{"description":"Values \u003cin\u003e order.","items":{},"type":"array"},)"
            R"("sql":{"description":"Only SELECT.","type":"string"}},"required":["sql","limit"],"type":"object"})");
}

TEST(AccountChecks, EmailAddresses) {
  struct Case {
    std::string in, want;  // empty: accepted
  } cases[] = {
      {"ops@example.org", ""},
      {"first.last+tag@mail.example.co.uk", ""},
      {"\"odd name\"@example.org", ""},
      {"", "the email address is required"},
      {"Ops Team <ops@example.org>", "give just the email address, like name@example.com, with no name around it"},
      {"<ops@example.org>", "give just the email address, like name@example.com, with no name around it"},
      {" ops@example.org", "give just the email address, like name@example.com, with no name around it"},
      {"ops.example.org", "the email address needs an @, like name@example.com"},
      {"ops@", "\"ops@\" is not a complete email address: it should look like name@example.com"},
      {"a@b@c", "\"a@b@c\" is not a complete email address: it should look like name@example.com"},
      {"ops@exa mple.org",
       "\"ops@exa mple.org\" is not a complete email address: it should look like "
       "name@example.com"},
  };
  for (const auto& c : cases) {
    auto r = CheckEmailAddress(c.in);
    if (c.want.empty()) {
      // gtest evaluates the streamed part only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    } else {
      // An ASSERT returns from the test at once, so error() below is not read from a result that
      // holds no error; the remaining cases are then skipped.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

TEST(AccountChecks, TenantsAndPersonalGoogleAddresses) {
  // Upper-case hexadecimal digits count as well as lower-case ones.
  EXPECT_TRUE(CheckTenant("72F988BF-86F1-41AF-91AB-2D7CD011DB47").has_value());
  EXPECT_TRUE(CheckTenant("contoso.onmicrosoft.com").has_value());
  EXPECT_TRUE(CheckTenant("my-org.example").has_value());
  auto empty = CheckTenant("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "the tenant is required: the directory (tenant) ID on the app's Overview page, or your organisation's "
            "domain");
  // Each text breaks one rule: a single label, a leading blank that is not trimmed, an empty
  // label, a last group of 11 digits instead of 12, and a "g" among the hexadecimal digits. The
  // last two hold no dot, so they cannot pass as domains either.
  for (const char* bad : {"contoso", " contoso.com", "contoso..com", "72f988bf-86f1-41af-91ab-2d7cd011db4",
                          "72f988bg-86f1-41af-91ab-2d7cd011db47"}) {
    auto r = CheckTenant(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(),
              "the tenant should be the directory (tenant) ID on the app's Overview page, or a domain such as "
              "contoso.onmicrosoft.com")
        << bad;
  }

  EXPECT_TRUE(PersonalGoogle("Someone@GMail.com"));
  EXPECT_TRUE(PersonalGoogle("someone@googlemail.com"));
  EXPECT_FALSE(PersonalGoogle("someone@company.com"));
  // A domain without an "@" is no address, even when it is one of the two names looked for.
  EXPECT_FALSE(PersonalGoogle("gmail.com"));
}

TEST(ReachChat, TickedNestedFirstThenFlat) {
  for (const char* yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(Ticked(yes)) << yes;
  // "y" and "checked" look like agreement but are not among the four accepted words.
  for (const char* no : {"", "0", "off", "y", "2", "checked"}) EXPECT_FALSE(Ticked(no)) << no;

  // Two cases set both forms: a nested false wins over a flat true, whereas a nested null hands
  // the decision to the flat key. The boolean, the number 1 and the string "on" show that the
  // value's JSON type does not matter.
  struct Case {
    std::string config;
    bool want;
  } cases[] = {
      {R"({"reach":{"chat":true}})", true},
      {R"({"reach":{"chat":1}})", true},
      {R"({"reach":{"chat":"on"}})", true},
      {R"({"reach.chat":"yes"})", true},
      {R"({"reach":{"chat":false},"reach.chat":true})", false},
      {R"({"reach":{"chat":null},"reach.chat":true})", true},
      {R"({"reach":"yes"})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReachChat(c.config), c.want) << c.config;

  // The word passed in must appear inside the help sentence; the key must be the flat one that
  // ReachChat reads.
  Field f = ReachChatField("database");
  EXPECT_EQ(f.Key, "reach.chat");
  EXPECT_EQ(f.Type, "checkbox");
  EXPECT_EQ(f.Span, 6);
  EXPECT_EQ(f.Help,
            "Tick this for a database on a local network that cannot be reached from the internet, such as one in an "
            "office. The connection is made from the computer of whoever is using the tool.");
}

TEST(TokensOf, ReadsTheGrantAndWritesItBack) {
  // Three ways to hold no token: a config without a grant, a text that is not JSON, and a token of
  // blanks only.
  EXPECT_FALSE(TokensOf(R"({"host":"x"})").Held());
  EXPECT_FALSE(TokensOf("[").Held());
  EXPECT_FALSE(TokensOf(R"({"grant":{"access_token":"  "}})").Held());

  // "connected_at" is left out on purpose, so that one time is present and the other absent in the
  // same grant.
  const std::string config =
      R"({"grant":{"access_token":"at","refresh_token":"rt","expires_at":"2026-03-04T14:06:07Z",)"
      R"("connected_by":42,"connected_by_name":"Ada"}})";
  Tokens t = TokensOf(config);
  EXPECT_TRUE(t.Held());
  EXPECT_EQ(t.RefreshToken, "rt");
  ASSERT_TRUE(t.ExpiresAt.has_value());
  EXPECT_EQ(base::FormatRFC3339(*t.ExpiresAt), "2026-03-04T14:06:07Z");
  EXPECT_FALSE(t.ConnectedAt.has_value());
  EXPECT_EQ(t.ConnectedBy, 42);
  // dump keeps the order in which ToJson adds members, so this checks the order as well as the
  // values, and that the absent time is not written.
  EXPECT_EQ(ToJson(t).dump(),
            R"({"access_token":"at","refresh_token":"rt","expires_at":"2026-03-04T14:06:07Z","connected_by":42,)"
            R"("connected_by_name":"Ada"})");
  // Empty strings, unset times and a ConnectedBy of 0 must all vanish.
  EXPECT_EQ(ToJson(Tokens{}).dump(), "{}");
}

TEST(ForWorkspace, CarriesTheWorkspaceIntoATest) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(WorkspaceOf(ctx), 0);
  EXPECT_EQ(WorkspaceOf(ForWorkspace(ctx, 17)), 17);
  // A context derived from the one holding the workspace must still find it, since a connection
  // test may add its own cancellation on top.
  auto [child, cancel] = base::WithCancel(ForWorkspace(ctx, 17));
  EXPECT_EQ(WorkspaceOf(child), 17);
  cancel();
}

// A stub that overrides all of Template's pure virtual methods with empty answers, because
// otherwise it could not be created. A new pure virtual method there needs an override here before
// the tests compile.
class Named final : public Template {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  base::Result<Handler> Bind(std::string_view, std::string_view) const override { return Handler{}; }
  base::Result<Instance> Build(const Input&) const override { return Instance{}; }
  base::Result<std::string> Config(std::string_view, const Json&) const override { return std::string("{}"); }
  std::string Connects(std::string_view) const override { return ""; }
  std::string DefaultDescription() const override { return ""; }
  std::string DefaultGuide() const override { return ""; }
  std::string Description() const override { return ""; }
  // The return type is qualified because the method bears the same name and would hide the type
  // inside the class.
  tool::Documentation Documentation(std::string_view) const override { return {}; }
  base::Result<std::vector<Section>> Fields(std::string_view) const override { return std::vector<Section>{}; }
  std::string Name() const override { return name_; }
  std::vector<Param> Params() const override { return {}; }
  std::vector<std::string> SecretPaths(std::string_view) const override { return {}; }
  base::Result<void> Test(const base::Context&, std::string_view) const override { return {}; }
  std::string Title() const override { return name_; }
  std::vector<tool::Variant> Variants() const override { return {}; }

 private:
  std::string name_;
};

TEST(TemplateRegistry, ListsByNameFindsByKeyAndStopsOnATwin) {
  TemplateRegistry r;
  // Added out of alphabetical order, so the sorted list below cannot be mere insertion order.
  for (const char* name : {"query", "ssh", "api", "email", "calendar"}) r.Add(std::make_shared<Named>(name));
  std::vector<std::string> names;
  for (const auto& t : r.All()) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"api", "calendar", "email", "query", "ssh"}));
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(r.Get("ssh"), nullptr);
  EXPECT_EQ(r.Get("ssh")->Name(), "ssh");
  EXPECT_EQ(r.Get("SSH"), nullptr);

  // The death check runs the statement in a child process, so the abort does not end the test run,
  // and it matches the message on standard error.
  EXPECT_DEATH(r.Add(std::make_shared<Named>("api")), "template already registered: api");
}

}  // namespace
}  // namespace kuv::tool
