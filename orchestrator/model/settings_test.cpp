/*
 * Checks the settings bag in both directions and the order in which layers are searched for a
 * value. The parse and resolve tests run tables of cases, and each failure prints the input or the
 * case name. The marshal test also sends a value through both functions to show that quotes and
 * line breaks survive. The bags are shared between the resolve cases, so changing one entry can
 * alter several expected results.
 */
#include "model/settings.h"

#include <gtest/gtest.h>

namespace kuv::model {
namespace {

// A single value that is not text empties the result, even next to a good one, whereas an empty
// text is kept as an entry.
TEST(Settings, ParseReadsOnlyObjectsOfTexts) {
  struct Case {
    const char* in;
    Settings want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {"[]", {}},
      {R"(["a"])", {}},
      {"{broken", {}},
      {R"({"a":1})", {}},
      {R"({"a":"x","b":true})", {}},
      {R"({"effort":"high","temperature":"0.2"})", {{"effort", "high"}, {"temperature", "0.2"}}},
      {R"({"effort":""})", {{"effort", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettings(c.in), c.want) << c.in;
}

TEST(Settings, MarshalWritesNonEmptyValuesInKeyOrder) {
  EXPECT_EQ(MarshalSettings({}), std::nullopt);
  EXPECT_EQ(MarshalSettings({{"effort", ""}}), std::nullopt);
  // The map sorts its keys, so a comes out before z although z is given first, and the empty m is
  // left out.
  EXPECT_EQ(MarshalSettings({{"z", "1"}, {"a", "2"}, {"m", ""}}), R"({"a":"2","z":"1"})");
  Settings round = ParseSettings(*MarshalSettings({{"quote", "say \"hi\"\n"}}));
  EXPECT_EQ(round.at("quote"), "say \"hi\"\n");
  // Bytes that are not UTF-8 never make the writer fail.
  EXPECT_TRUE(MarshalSettings({{"bad", "\xff"}}).has_value());
}

TEST(SettingSpec, ResolvesAgentThenModelThenVendorThenDefault) {
  SettingSpec text{"temperature", "Temperature", "text", "", {}, "1.0"};
  SettingSpec choice{"effort", "Effort", "choice", "", {{"low", "Low"}, {"high", "High"}}, "low"};

  // "extreme" is not an option of the choice, so the same three layers give "0.2" for temperature
  // from the agent but "high" for effort from the model.
  Settings agent{{"temperature", "0.2"}, {"effort", "extreme"}};
  Settings model{{"temperature", "0.5"}, {"effort", "high"}};
  Settings vendor{{"temperature", "0.9"}, {"effort", "low"}};
  Settings blank{{"temperature", ""}, {"effort", ""}};
  // "HIGH" does not match the option "high", so the search moves on to the vendor's "low".
  Settings shouting{{"effort", "HIGH"}};

  struct Case {
    const char* name;
    const SettingSpec* spec;
    std::vector<const Settings*> layers;
    const char* want;
  } cases[] = {
      {"agent wins", &text, {&agent, &model, &vendor}, "0.2"},
      {"empty agent value skipped", &text, {&blank, &model, &vendor}, "0.5"},
      {"absent layers skipped", &text, {nullptr, nullptr, &vendor}, "0.9"},
      {"nothing set gives the default", &text, {&blank, nullptr}, "1.0"},
      {"no layers gives the default", &text, {}, "1.0"},
      {"choice outside the options skipped", &choice, {&agent, &model, &vendor}, "high"},
      {"choice compared exactly", &choice, {&shouting, &vendor}, "low"},
      {"choice with nothing set", &choice, {&blank}, "low"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec->Value(std::span<const Settings* const>(c.layers)), c.want) << c.name;
  }
  // This call goes through the initializer-list overload, while the table above uses the span one.
  EXPECT_EQ(choice.Value({&agent, &model}), "high");
}

}  // namespace
}  // namespace kuv::model
