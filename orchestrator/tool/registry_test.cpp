/*
 * Drives a Registry through registration, listing, loading and topic lookup, and then a Loadout on
 * its own. Make builds tools whose handler answers with the tool's own name, so a test can tell
 * whose handler it was given. The fixture registers six tools, three of them internal, before each
 * of its tests. The two Loadout tests at the end fill in a loadout by hand and need no registry.
 */
#include "tool/registry.h"

#include <gtest/gtest.h>

#include "tool/result.h"

namespace kuv::tool {
namespace {

// The text is captured by value because the handler is called long after this function has
// returned.
Handler RegistryAnswer(std::string text) {
  return [text](const base::Context&, const Call&) { return Success(Json(text)); };
}

Tool Make(std::string name, std::string_view kind = kBuiltin) {
  Tool t;
  t.Schema.Name = std::move(name);
  t.Schema.Kind = std::string(kind);
  // Has to read the name from the schema: the parameter was moved from two steps earlier.
  t.Handle = RegistryAnswer(t.Schema.Name);
  return t;
}

std::vector<std::string> Names(const std::vector<Schema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.Name);
  return out;
}

// The registry as the built-in registration leaves it, in miniature.
class RegistryTest : public ::testing::Test {
 protected:
  // The tools go in out of name order, so the expectations of ascending names cannot be met by
  // registration order alone.
  void SetUp() override {
    for (auto t : {Make("list_models"), Make("current_time"), Make("tool_guide", kInternal), Make("recall", kInternal),
                   Make("integrations", kInternal), Make("http_request")}) {
      // t is the loop's own copy; the elements of a braced list are const and could not be moved
      // from.
      ASSERT_TRUE(reg.Register(std::move(t)).has_value());
    }
  }
  Registry reg;
};

TEST_F(RegistryTest, RegisterRefusesAndKeepsTheFirst) {
  Tool second = Make("current_time");
  // Marks the second tool so that the lookup afterwards can tell which of the two was kept; the
  // empty FriendlyName belongs to the first.
  second.Schema.FriendlyName = "Impostor";
  auto dup = reg.Register(second);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), R"(tool "current_time": already registered)");
  EXPECT_EQ(reg.Lookup("current_time")->FriendlyName, "");

  Tool no_handler = Make("quiet");
  // The name is valid and not yet taken, which leaves the missing handler as the one reason to
  // refuse.
  no_handler.Handle = nullptr;
  auto missing = reg.Register(no_handler);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), R"(tool "quiet": a handler is required)");
  EXPECT_FALSE(reg.Lookup("quiet").has_value());

  auto bad = reg.Register(Make("two words"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(tool "two words": the name may hold only letters, numbers, underscores and hyphens)");
  // The error from ValidName stays attached as a cause, besides being written into the message.
  ASSERT_EQ(bad.error().Causes().size(), 1u);
}

TEST_F(RegistryTest, AllLeavesOutInternalToolsAndSorts) {
  std::vector<std::string> names;
  for (const auto& t : reg.All()) names.push_back(t.Schema.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"current_time", "http_request", "list_models"}));
}

TEST_F(RegistryTest, LoadTakesNamedAndInternalTools) {
  Tool checked = Make("checked");
  // This tool has both a validator and a card listener, but the first load does not name it, so
  // neither may turn up there. The second load names it and must bring both.
  checked.Validate = [](const base::Context&, const Call&) { return Validation{.OK = true}; };
  checked.Card = [](const base::Context&, const Call&) -> base::Result<Card> { return Card{}; };
  ASSERT_TRUE(reg.Register(checked).has_value());

  // One known name and the three internal tools make four; the unknown name is passed over without
  // an error.
  Loadout one = reg.Load({"current_time", "no_such_tool"});
  EXPECT_EQ(Names(one.Schemas), (std::vector<std::string>{"current_time", "integrations", "recall", "tool_guide"}));
  EXPECT_EQ(one.Handlers.size(), 4u);
  EXPECT_TRUE(one.Validators.empty());
  EXPECT_TRUE(one.Cards.empty());
  EXPECT_TRUE(one.OnDemand.empty());
  EXPECT_TRUE(one.Skills.empty());
  // "recall" was not named in the load, yet its handler is there and answers. The content has
  // quotes because the name is encoded as a JSON text.
  auto answer = one.Handlers.at("recall")(base::Context::Background(), Call{});
  EXPECT_EQ(answer->Content, R"("recall")");

  Loadout with = reg.Load({"checked"});
  EXPECT_EQ(with.Validators.count("checked"), 1u);
  EXPECT_EQ(with.Cards.count("checked"), 1u);

  // With no names, even the internal tools stay out.
  Loadout none = reg.Load({});
  EXPECT_TRUE(none.Schemas.empty());
  EXPECT_TRUE(none.Handlers.empty());
  EXPECT_TRUE(none.Validators.empty());
  EXPECT_TRUE(none.Cards.empty());
}

TEST_F(RegistryTest, GuidesAndTopics) {
  Tool guided = Make("guided");
  guided.Schema.Guide = R"({"how":"carefully"})";
  Tool topical = Make("topical");
  topical.Schema.Topics = {{"topical/a", "A", "first", {}}, {"topical/b", "B", "second", {}}};
  // Registered ahead of "guided" although it sorts after it, so the list below shows ascending
  // order. It has topics but no guide, which is enough to be listed.
  ASSERT_TRUE(reg.Register(topical).has_value());
  ASSERT_TRUE(reg.Register(guided).has_value());

  EXPECT_EQ(reg.Guided(), (std::vector<std::string>{"guided", "topical"}));
  // The second topic of the tool, so the search has to go past the first one.
  auto found = reg.LookupTopic("topical/b");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Tool, "topical");
  EXPECT_EQ(found->Topic.Body, "second");
  EXPECT_FALSE(reg.LookupTopic("topical/c").has_value());
  EXPECT_EQ(reg.Owner("topical"), "");
}

TEST(Loadout, SchemaLooksInOfferedThenOnDemand) {
  Loadout l;
  Schema offered;
  offered.Name = "x";
  offered.Description = "offered";
  // Has the same name "x" as the offered schema, so the description is what shows which list
  // answered.
  Schema held = offered;
  held.Description = "held";
  Schema only_held;
  only_held.Name = "y";
  l.Schemas = {offered};
  l.OnDemand = {held, only_held};
  EXPECT_EQ(l.Schema("x")->Description, "offered");
  EXPECT_EQ(l.Schema("y")->Name, "y");
  EXPECT_FALSE(l.Schema("z").has_value());
}

TEST(Loadout, CardForRefinesThePlainCard) {
  Schema s;
  s.Name = "drop_table";
  s.FriendlyName = "Drop a table";
  s.Risk = std::string(kDestructiveAction);
  // The schema sets no description, and its plain card is expected to carry the sentence for its
  // risk. Taking it from RiskSentence keeps the test independent of the wording.
  const std::string plain_description = RiskSentence(kDestructiveAction);
  auto ctx = base::Context::Background();
  Loadout l;

  auto bare = l.CardFor(ctx, s, Call{});
  EXPECT_EQ(bare.Card.Title, "Drop a table");
  EXPECT_EQ(bare.Card.Description, plain_description);
  EXPECT_FALSE(bare.Card.Preview.has_value());
  EXPECT_FALSE(bare.Error.has_value());

  // The title is left empty on purpose: the card must keep "Drop a table" from the schema while
  // taking the description and preview from here.
  l.Cards["drop_table"] = [](const base::Context&, const Call& call) -> base::Result<Card> {
    return Card{"", "Drops " + call.Args, Preview{"sql", Json("DROP TABLE t")}};
  };
  auto drawn = l.CardFor(ctx, s, Call{.Args = "t"});
  EXPECT_EQ(drawn.Card.Title, "Drop a table");
  EXPECT_EQ(drawn.Card.Description, "Drops t");
  ASSERT_TRUE(drawn.Card.Preview.has_value());
  EXPECT_EQ(drawn.Card.Preview->Kind, "sql");

  // Replaces the listener that drew a preview. The failed call must show none of that earlier
  // card, just the plain one with the error beside it.
  l.Cards["drop_table"] = [](const base::Context&, const Call&) -> base::Result<Card> {
    return base::Fail("card service down");
  };
  auto failed = l.CardFor(ctx, s, Call{});
  EXPECT_EQ(failed.Card.Title, "Drop a table");
  EXPECT_EQ(failed.Card.Description, plain_description);
  EXPECT_FALSE(failed.Card.Preview.has_value());
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->Message(), "card service down");
}

}  // namespace
}  // namespace kuv::tool
