/*
 * Checks the conversions between dotted form keys and nested JSON, then the two text formats for
 * lists. F and Form build one small form, and both Settings tests read stored documents through
 * it. The tables pair an input with its exact output text or refusal sentence, so member order and
 * wording are held in place along with the values. Writing and reading are also run back to back,
 * to show that what is written reads back the same.
 */
#include "tool/forms.h"

#include <gtest/gtest.h>

namespace kuv::tool {
namespace {

// An empty def stands for a field without a default. In Form, policy.allow and auth.password are
// built that way, so the expected maps leave them out when the stored document holds no value for
// them.
Field F(std::string key, std::string def = "") {
  Field f;
  f.Key = std::move(key);
  f.Default = std::move(def);
  return f;
}

// A terminal-like form: a mode with a default, a list without one, a
// secret, and a timeout with a default.
std::vector<Section> Form() {
  // The order of these fields is part of the test: the flat map is expected as policy.mode,
  // policy.allow, auth.password, timeout, whatever order the stored document has.
  return {
      Section{"Policy", "", {F("policy.mode", "ask"), F("policy.allow")}},
      Section{"Connection", "", {F("auth.password"), F("timeout", "30")}},
  };
}

TEST(Nested, WalksObjectsOnly) {
  // "gone" is present but null, and "flat" is a text, so "policy.gone" must be found while
  // "flat.mode" must not, because a text has no members to walk into.
  const Json doc = Json::parse(R"({"policy":{"mode":"deny","gone":null},"flat":"x","n":{"a":{"b":[1]}}})");
  struct Case {
    std::string key;
    std::optional<Json> want;
  } cases[] = {
      {"policy.mode", Json("deny")}, {"policy.gone", Json(nullptr)}, {"policy", doc["policy"]},
      {"n.a.b", Json::array({1})},   {"flat.mode", std::nullopt},    {"policy.missing", std::nullopt},
      {"missing", std::nullopt},
  };
  // An optional holding null differs from an empty optional, so the "policy.gone" row would fail
  // if a null member were reported as missing.
  for (const auto& c : cases) EXPECT_EQ(Nested(doc, c.key), c.want) << c.key;
  EXPECT_EQ(Nested(Json::parse(R"({"policy":"text"})"), "policy.mode"), std::nullopt);
}

TEST(Nest, BuildsObjectsAndReplacesWhatIsInTheWay) {
  Json flat = Json::object();
  flat["b"] = 1;
  flat["a.x"] = "one";
  // Shares the object "a" with the key before it: nesting "a.y.z" has to add to the object that
  // "a.x" made, or "one" would be lost.
  flat["a.y.z"] = Json::array({true});
  EXPECT_EQ(Nest(flat), Json::parse(R"({"b":1,"a":{"x":"one","y":{"z":[true]}}})"));

  Json clash = Json::object();
  clash["p"] = "text";
  // "p" already holds a text when "p.q" needs an object there, so the text gives way and only
  // {"q":2} is left.
  clash["p.q"] = 2;
  EXPECT_EQ(Nest(clash)["p"], Json::parse(R"({"q":2})"));
}

// A stored document through the form and back: what the console shows, and
// what would be stored again.
TEST(Settings, RoundTripsThroughTheForm) {
  // The two outputs differ in order on purpose. In the second row the stored text starts with
  // timeout; shown puts policy.mode before policy.allow as the form does, while config puts allow
  // before mode because its members ascend.
  struct Case {
    std::string name;
    std::string stored;
    std::string shown;   // the flat map, in form order
    std::string config;  // SettingsConfig, or the error
  } cases[] = {
      {"empty: only defaults", "", R"({"policy.mode":"ask","timeout":"30"})",
       R"({"policy":{"mode":"ask"},"timeout":"30"})"},
      {"nested keys, undeclared members dropped, non-text values kept",
       R"({"timeout":45,"policy":{"allow":["ls","df"],"mode":"deny","extra":1},"other":"x"})",
       R"({"policy.mode":"deny","policy.allow":["ls","df"],"timeout":45})",
       R"({"policy":{"allow":["ls","df"],"mode":"deny"},"timeout":45})"},
      {"a null member counts as given", R"({"policy":{"mode":null}})", R"({"policy.mode":null,"timeout":"30"})",
       R"({"policy":{"mode":null},"timeout":"30"})"},
      {"a text where an object belongs", R"({"policy":"strict"})", R"({"policy.mode":"ask","timeout":"30"})",
       R"({"policy":{"mode":"ask"},"timeout":"30"})"},
      {"secrets stay sealed as stored", R"({"auth":{"password":"v1:c2VhbGVk"}})",
       R"({"policy.mode":"ask","auth.password":"v1:c2VhbGVk","timeout":"30"})",
       R"({"auth":{"password":"v1:c2VhbGVk"},"policy":{"mode":"ask"},"timeout":"30"})"},
  };
  for (const auto& c : cases) {
    FlatSettings flat = Settings(Form(), c.stored);
    // No row here counts as unreadable, not even {"policy":"strict"}: the text in the way hides
    // policy.mode, which falls back to "ask", and the rest goes on as usual.
    EXPECT_FALSE(flat.Error.has_value()) << c.name;
    EXPECT_EQ(flat.Values.dump(), c.shown) << c.name;
    auto config = SettingsConfig(Form(), c.stored);
    // Must stop the test on failure, since the next line reads the value out of the result.
    ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().Message();
    EXPECT_EQ(*config, c.config) << c.name;
    // What is stored reads back to the same settings.
    EXPECT_EQ(SettingsConfig(Form(), *config).value_or(""), *config) << c.name;
  }
}

TEST(Settings, AnUnreadableDocumentShowsDefaultsAndIsNeverStored) {
  // The first text is broken JSON. The other two parse, but their top level is an array and a
  // text, so a successful parse is not enough to make a document readable.
  for (const char* stored : {"{not json", "[1,2]", "\"text\""}) {
    FlatSettings flat = Settings(Form(), stored);
    ASSERT_TRUE(flat.Error.has_value()) << stored;
    // Just the opening words are compared here; what follows them may vary with the cause. The
    // full message is held to the one from SettingsConfig further down.
    EXPECT_TRUE(flat.Error->Message().starts_with("these settings could not be read: ")) << flat.Error->Message();
    EXPECT_EQ(flat.Values.dump(), R"({"policy.mode":"ask","timeout":"30"})") << stored;

    // Settings still hands back defaults for such a document, but SettingsConfig has to fail:
    // storing defaults in its place would overwrite settings that could not be read.
    auto config = SettingsConfig(Form(), stored);
    ASSERT_FALSE(config.has_value()) << stored;
    EXPECT_EQ(config.error().Message(), flat.Error->Message());
  }
}

TEST(ReadPairs, LinesOfNameAndValue) {
  // One text covers several rules: the blank second line is skipped, "Accept " loses the space
  // before its colon, the Link value keeps its own colon, and the "\r" at the end does not reach
  // the value.
  auto pairs = ReadPairs("X-Api-Version: 2\n\n  Accept : application/json  \nLink: <a:b>; rel=\"next\"\r\n");
  ASSERT_TRUE(pairs.has_value()) << pairs.error().Message();
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].Name, "X-Api-Version");
  EXPECT_EQ((*pairs)[0].Value, "2");
  EXPECT_EQ((*pairs)[1].Name, "Accept");
  EXPECT_EQ((*pairs)[1].Value, "application/json");
  EXPECT_EQ((*pairs)[2].Value, "<a:b>; rel=\"next\"") << "everything after the first colon";
  EXPECT_TRUE(ReadPairs("").value().empty());
  // Lines of spaces or tabs count as blank, so they give an empty list and not the "no colon"
  // refusal.
  EXPECT_TRUE(ReadPairs(" \n\t\n").value().empty());

  struct Case {
    std::string text, want;
  } refused[] = {
      {"A: 1\n\nno colon here", "line 3 has no colon in it. Write each one as \"name: value\", one per line"},
      {"A: 1\n : 2", "line 2 has no name before the colon"},
      {"Token:   ", "\"Token\" has no value. Give it one, or take the line out"},
      {"Accept: a\naccept: b", "\"accept\" is listed twice, so only one of them would be sent"},
      {"no colon\nA:", "line 1 has no colon in it. Write each one as \"name: value\", one per line"},
  };
  for (const auto& c : refused) {
    auto r = ReadPairs(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(Answers, RecordedAnswersToSignInQuestions) {
  // The value comes first and the label second. "yes" is accepted and the label "Yes" is refused
  // below, so answers are matched against values with case counted.
  const std::vector<Option> choices = {{"yes", "Yes"}, {"no", "No"}};
  // The quotes in the second question check that they are escaped when written and restored when
  // read.
  const std::vector<Answer> answers = {{"Trust this host?", "yes"}, {"Send \"code\"?", "no"}};
  const std::string written = WriteAnswers(answers);
  EXPECT_EQ(written, R"([{"question":"Trust this host?","answer":"yes"},{"question":"Send \"code\"?","answer":"no"}])");
  // The spaces and line break around the array must not matter to the reader.
  auto back = ReadAnswers("  " + written + "\n", choices);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Question, "Send \"code\"?");
  EXPECT_EQ((*back)[1].Answer, "no");

  // No answers are written as empty text and not as "[]", which fits ReadAnswers taking blank text
  // as no answers.
  EXPECT_EQ(WriteAnswers({}), "");
  EXPECT_TRUE(ReadAnswers("   ", choices).value().empty());

  // Broken JSON, an object in place of the array and a question that is a number share one general
  // sentence. The last row both repeats "A" and gives it an unknown answer; the refusal names the
  // answer, so that check comes before the one for repeats.
  struct Case {
    std::string text, want;
  } refused[] = {
      {"{", "the recorded questions could not be read"},
      {R"({"question":"q","answer":"yes"})", "the recorded questions could not be read"},
      {R"([{"question":1,"answer":"yes"}])", "the recorded questions could not be read"},
      {R"([{"question":"Trust?","answer":"Yes"}])",
       "\"Trust?\" is answered with \"Yes\", which is not one of the choices"},
      {R"([{"question":"Trust?","answer":"yes"},{"question":"Trust?","answer":"no"}])",
       "\"Trust?\" is recorded twice, so which answer it takes cannot be told"},
      {R"([{"question":"A","answer":"yes"},{"question":"A","answer":"maybe"}])",
       "\"A\" is answered with \"maybe\", which is not one of the choices"},
  };
  for (const auto& c : refused) {
    auto r = ReadAnswers(c.text, choices);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kuv::tool
