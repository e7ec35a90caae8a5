/*
 * Checks the tool vocabulary's helper functions against exact expected text: name rules, owner
 * parsing, approval card wording, the JSON forms and the drawing companions. Each test builds its
 * own values and shares nothing with the others but the small encoding helper. Within a test the
 * order can matter, because several fill one object step by step and check it after each change.
 * The sentences and key names expected here are written out in full, so a change of wording in the
 * implementation has to be made here too.
 */
#include "tool/tool.h"

#include <gtest/gtest.h>

#include "base/jsonenc.h"
#include "base/text.h"

namespace kuv::tool {
namespace {

// Comparing encoded text rather than Json values makes key order, escaping and left-out keys part
// of each expectation.
std::string Encode(const Json& j) { return base::EncodeJson(j).value(); }

TEST(ValidName, RefusesInOrder) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Counted in bytes this name would be refused for its length; the expected character error shows
  // that length is counted in characters. The case of 64 lone \xC3 bytes does the same for invalid
  // bytes: each counts as one, so 64 of them pass the length check and fail on content.
  std::string accented = std::string(63, 'a') + "\xC3\xA9";  // 64 characters, 65 bytes
  const Case cases[] = {
      {"", "a tool must have a name"},
      {std::string(65, 'a'), "the name is 65 characters, and a model accepts at most 64"},
      {std::string(64, 'a'), ""},
      {accented, "the name may hold only letters, numbers, underscores and hyphens"},
      {std::string(64, '\xC3'), "the name may hold only letters, numbers, underscores and hyphens"},
      {"current_time-2", ""},
      {"has space", "the name may hold only letters, numbers, underscores and hyphens"},
      {"dot.ted", "the name may hold only letters, numbers, underscores and hyphens"},
  };
  for (const auto& c : cases) {
    auto got = ValidName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // the name was refused. A failure here ends the test, so later cases do not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(UsableName, ReplacesEachOtherCharacterWithOneUnderscore) {
  EXPECT_EQ(UsableName("get weather.now"), "get_weather_now");
  EXPECT_EQ(UsableName("caf\xC3\xA9-Menu_2"), "caf_-Menu_2");
  // Four bytes form one character here, so a single underscore replaces them all.
  EXPECT_EQ(UsableName("\xF0\x9F\x99\x82x"), "_x");
  // An invalid byte is one character, as the name check counts it.
  EXPECT_EQ(UsableName("a\xFF"
                       "b"),
            "a_b");
  // Six characters in seven bytes: the space, the dot and the accented letter each become one
  // underscore, giving "a_b_c_", still six.
  std::string in = "a b.c\xC3\xA9";
  EXPECT_EQ(base::RuneCount(UsableName(in)), base::RuneCount(in));
}

TEST(Owner, InstanceReadsOnlyPositiveAgentNumbers) {
  EXPECT_EQ(OwnerOfAgent(12).Text(), "agent:12");
  EXPECT_EQ(OwnerOfAgent(12).Instance(), 12);
  EXPECT_EQ(OwnerOfSession(7).Text(), "session:7");
  EXPECT_EQ(OwnerOfApp("app_x").Text(), "app:app_x");
  // Zero and negative numbers fail the "above 0" rule; "x", nothing, "12x" and "+12" are not plain
  // decimals; the session and app owners carry a good number behind the wrong prefix; the default
  // owner has no text at all.
  for (const Owner& o : {OwnerOfAgent(0), OwnerOfAgent(-3), Owner("agent:x"), Owner("agent:"), Owner("agent:12x"),
                         Owner("agent:+12"), OwnerOfSession(12), OwnerOfApp("12"), Owner()}) {
    EXPECT_EQ(o.Instance(), std::nullopt) << o.Text();
  }
}

// Fields are filled from the weakest fallback to the strongest, so each check shows the newly set
// field taking over from the one before. Moving an assignment changes what the later checks prove.
TEST(Schema, Views) {
  Schema s;
  s.Name = "set_model_status";
  EXPECT_EQ(s.ConfirmTitle(), "set_model_status");
  s.FriendlyName = "Model status";
  EXPECT_EQ(s.ConfirmTitle(), "Model status");
  s.ApprovalTitle = "Change a model";
  EXPECT_EQ(s.ConfirmTitle(), "Change a model");

  s.Risk = std::string(kAdminAction);
  EXPECT_EQ(s.ConfirmDescription(), "This changes settings or who can do what. Read it before you allow it.");
  s.Risk = "surprising";
  EXPECT_EQ(s.ConfirmDescription(), "Read this before you allow it.");
  s.Risk = "";
  EXPECT_EQ(s.ConfirmDescription(), "Read this before you allow it.");
  // What the tool does, for people, leads the card: a call without
  // arguments still says what it will do.
  s.About = "Tells the agent the time.";
  // With About set, a read-only tool gets an ending of its own instead of the sentence that
  // RiskSentence gives for that level; other levels keep theirs after the About text.
  s.Risk = std::string(kReadOnly);
  EXPECT_EQ(s.ConfirmDescription(), "Tells the agent the time. It only reads: nothing is changed.");
  s.Risk = std::string(kAdminAction);
  EXPECT_EQ(s.ConfirmDescription(),
            "Tells the agent the time. This changes settings or who can do what. Read it before you allow it.");
  // The risk is still admin_action here, so the next check shows the prompt replacing the risk
  // sentence entirely. Clearing About also lets Description show through in the AdminDescription
  // check below.
  s.About.clear();
  s.ApprovalPrompt = "Turn it off?";
  EXPECT_EQ(s.ConfirmDescription(), "Turn it off?");

  s.Description = "for the model";
  EXPECT_EQ(s.AdminDescription(), "for the model");
  s.About = "for people";
  EXPECT_EQ(s.AdminDescription(), "for people");
}

// The admin level is missing here because the test above covers its sentence through
// ConfirmDescription.
TEST(Schema, RiskSentences) {
  EXPECT_EQ(RiskSentence(kReadOnly), "Read this before you allow it.");
  EXPECT_EQ(RiskSentence(kInternalWrite),
            "This changes something saved in your workspace. Read it before you allow it.");
  EXPECT_EQ(RiskSentence(kFinancialAction),
            "This can move money or change what you are billed. Read it before you allow it.");
  EXPECT_EQ(RiskSentence(kDestructiveAction),
            "This deletes or overwrites something, and it cannot be undone. Read it before you allow it.");
  EXPECT_EQ(RiskSentence(kExternalCommunication),
            "This sends something to a place outside your workspace. Read what it would send before you "
            "allow it.");
}

TEST(Schema, JsonCarriesOnlyItsSerialisedKeysInOrder) {
  Schema s;
  s.Name = "current_time";
  s.FriendlyName = "Current time";
  s.Description = "Tells the time.";
  s.InputSchema = R"({"type":"object","properties":{}})";
  s.Kind = std::string(kBuiltin);
  s.Risk = std::string(kReadOnly);
  // Hidden, Dispatches, Guide, DefinitionHash and Shown are given values so that the comparison
  // fails if one of them reaches the JSON. False flags such as always_ask and async are left out,
  // while requires_approval is written even when false.
  s.Hidden = true;
  s.Dispatches = true;
  s.Guide = R"({"x":1})";
  s.DefinitionHash = "abc";
  s.Shown.Where = {"host"};
  EXPECT_EQ(Encode(ToJson(s)),
            R"({"name":"current_time","friendly_name":"Current time","description":"Tells the time.",)"
            R"("input_schema":{"type":"object","properties":{}},"kind":"builtin","risk":"read_only",)"
            R"("requires_approval":false})");

  s.About = "About <it>";
  s.Settings = {Section{"Access", "", {}}};
  s.Service = "github";
  s.RemoteName = "get_issue";
  s.RequiresApproval = true;
  s.AlwaysAsk = true;
  s.ApprovalTitle = "T";
  s.ApprovalPrompt = "P";
  s.FriendlyNarration = "Checking";
  s.Async = true;
  // An empty input schema keeps its key and is written as null; a filled one is embedded as JSON,
  // not as a quoted string.
  s.InputSchema = "";
  EXPECT_EQ(Encode(ToJson(s)),
            R"({"name":"current_time","friendly_name":"Current time","description":"Tells the time.",)"
            R"("about":"About \u003cit\u003e","settings":[{"title":"Access","fields":[]}],)"
            R"("input_schema":null,"kind":"builtin","service":"github","remote_name":"get_issue",)"
            R"("risk":"read_only","requires_approval":true,"always_ask":true,"approval_title":"T",)"
            R"("approval_prompt":"P","friendly_narration":"Checking","async":true})");
}

TEST(Forms, JsonOmitsEmptyKeysButNeverFields) {
  Section empty{"Connection", "", {}};
  EXPECT_EQ(Encode(ToJson(empty)), R"({"title":"Connection","fields":[]})");

  Field plain{"host", "Host", "text"};
  // The values are positional, so they follow the declaration order of Field: required, secret,
  // options, default, help, span. Reordering those members would change what this line means.
  Field full{"policy.mode", "Mode", "select", true, true, {{"ro", "Read only"}}, "ro", "Pick one", 6};
  Section s{"Policy", "Be *careful*", {plain, full}};
  EXPECT_EQ(Encode(ToJson(s)),
            R"({"title":"Policy","hint":"Be *careful*","fields":[)"
            R"({"key":"host","label":"Host","type":"text","required":false},)"
            R"({"key":"policy.mode","label":"Mode","type":"select","required":true,"secret":true,)"
            R"("options":[{"value":"ro","label":"Read only"}],"default":"ro","help":"Pick one","span":6}]})");
}

TEST(Topics, JsonOmitsEmptyEdges) {
  Topic t{"http_request/auth", "Auth", "Send a header.", {}};
  EXPECT_EQ(Encode(ToJson(t)), R"({"id":"http_request/auth","title":"Auth","body":"Send a header."})");
  // The same topic gains one edge, and only then does the "edges" key appear.
  t.Edges = {{"http_request/body", "companion", "when sending data"}};
  EXPECT_EQ(Encode(ToJson(t)), R"({"id":"http_request/auth","title":"Auth","body":"Send a header.","edges":[)"
                               R"({"to":"http_request/body","type":"companion","when":"when sending data"}]})");
}

TEST(Cards, JsonOmitsAbsentPreview) {
  Card c{"Delete file", "Cannot be undone.", std::nullopt};
  EXPECT_EQ(Encode(ToJson(c)), R"({"title":"Delete file","description":"Cannot be undone."})");
  // The nested braces make an object from a name and value pair, hence {"lines":3} in the expected
  // text.
  c.Preview = Preview{"diff", Json{{"lines", 3}}};
  EXPECT_EQ(Encode(ToJson(c)), R"({"title":"Delete file","description":"Cannot be undone.","preview":{"kind":"diff",)"
                               R"("data":{"lines":3}}})");
}

TEST(Display, ConstructorsAndCompanions) {
  EXPECT_EQ(Body("body").As, "body");
  EXPECT_EQ(Table("rows", "cols").With, "cols");
  EXPECT_EQ(SQL("query").Field, "query");
  // Only "body" and "table" have a default companion; another drawing, or the empty plain one,
  // gives an empty string.
  EXPECT_EQ(Paired("body"), "content_type");
  EXPECT_EQ(Paired("table"), "columns");
  EXPECT_EQ(Paired("sql"), "");
  EXPECT_EQ(Paired(""), "");
}

}  // namespace
}  // namespace kuv::tool
