/*
 * Exercises preset merging, schema stripping, placeholder filling and number reading through their
 * public functions. The preset tests feed raw JSON text in and mostly compare parsed values, while
 * the placeholder and number tests compare strings and optionals directly. Each test builds its
 * own form and preset, so none depends on another's order.
 */
#include "runbook/presets.h"

#include <gtest/gtest.h>

#include "base/jsonenc.h"
#include "runbook/text.h"

namespace kuv::runbook {
namespace {

// Comparing parsed values keeps member order and spacing out of the result. The parse result is
// dereferenced unchecked, so pass only valid JSON.
base::Json J(std::string_view text) { return *base::ParseJson(text); }

TEST(ApplyPresetTest, FixedArgumentsWinAndTakeFormValues) {
  FormValues form = {{"email", "ada@example.org"}};
  // The nested value shows how deep filling goes: the text in the list is filled, the member name
  // "{email}" is not, and "{unknown}" stays because the form lacks it.
  Preset preset = {{"to", R"("{email}")"}, {"cc", R"(["{email}", {"{email}": "{unknown}"}, 3, null])"}};
  auto got = ApplyPreset(R"({"to":"model@x","body":"Hi"})", preset, form);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(J(*got), J(R"({"to":"ada@example.org","body":"Hi",
                            "cc":["ada@example.org",{"{email}":"{unknown}"},3,null]})"));

  for (std::string_view empty : {"", "null"}) {
    auto only = ApplyPreset(empty, {{"to", R"("{email}")"}}, form);
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(J(*only), J(R"({"to":"ada@example.org"})"));
  }
  auto list = ApplyPreset("[1,2]", {{"to", R"("x")"}}, form);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Message().starts_with("read the call's arguments: ")) << list.error().Message();
  // "{nope" is broken JSON, so it fails at parsing, before any placeholder is looked for.
  auto bad = ApplyPreset("{}", {{"to", "{nope"}}, form);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("read fixed argument to: ")) << bad.error().Message();

  // No preset: the model's arguments exactly as given, even when not JSON.
  EXPECT_EQ(*ApplyPreset("not json", {}, form), "not json");
}

TEST(WithoutFixedTest, HidesFixedArguments) {
  std::string schema = R"({"type":"object","properties":{"to":{"type":"string"},"body":{}},"required":["to","body"]})";
  EXPECT_EQ(J(WithoutFixed(schema, {{"to", "1"}})),
            J(R"({"type":"object","properties":{"body":{}},"required":["body"]})"));
  // Fixing every argument leaves an empty object and an empty list; the members themselves are not
  // removed.
  EXPECT_EQ(J(WithoutFixed(schema, {{"to", "1"}, {"body", "2"}})),
            J(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(WithoutFixed(schema, {}), schema);
  EXPECT_EQ(WithoutFixed("[1]", {{"to", "1"}}), "[1]");
  EXPECT_EQ(WithoutFixed("", {{"to", "1"}}), "");
  // A "required" that is not a list of texts is left alone.
  EXPECT_EQ(J(WithoutFixed(R"({"required":["to",1]})", {{"to", "1"}})), J(R"({"required":["to",1]})"));
}

TEST(HasPropertyTest, ReadsProperties) {
  EXPECT_TRUE(HasProperty(R"({"properties":{"to":{}}})", "to"));
  EXPECT_FALSE(HasProperty(R"({"properties":{"to":{}}})", "cc"));
  EXPECT_FALSE(HasProperty("garbage", "to"));
}

TEST(PlaceholderTest, FillsKnownKeysOnly) {
  FormValues form = {{"a", "1"}, {"b_2", "two"}};
  // In "{{a}}" the first brace is followed by another brace and is copied, then "{a}" becomes 1
  // and the last brace is copied, giving "{1}". "{A}" has an upper case letter and "{a" has no
  // closing brace.
  EXPECT_EQ(FillPlaceholders("{a}-{b_2}-{c}-{A}-{{a}}-{a", form), "1-two-{c}-{A}-{1}-{a");
  EXPECT_EQ(OnlyPlaceholder("{amount}"), "amount");
  EXPECT_FALSE(OnlyPlaceholder("{a}{b}"));
  EXPECT_FALSE(OnlyPlaceholder(" {a}"));
  // 65 letters are one over the longest key, and the 64 below just fit.
  std::string too_long = "{" + std::string(65, 'k') + "}";
  EXPECT_TRUE(Placeholders(too_long).empty());
  EXPECT_EQ(Placeholders("{" + std::string(64, 'k') + "}").size(), 1u);
}

TEST(NumberTest, ReadsAndWrites) {
  for (std::string_view ok : {"3", "-2.5", ".5", "1e3", "1E-2", "+7", "Inf", "0x1p-2"}) {
    EXPECT_TRUE(ParseNumber(ok).has_value()) << ok;
  }
  // "0x10" fails because a hexadecimal number needs a binary exponent, and "1e400" because it
  // overflows a double.
  for (std::string_view bad : {"", " 3", "3 ", "three", "1e", "0x10", "1e400", "1,5"}) {
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatDecimal(3), "3");
  EXPECT_EQ(FormatDecimal(2.5), "2.5");
  EXPECT_EQ(FormatDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(Shown("42"), "42");
  EXPECT_EQ(Shown("say \"hi\""), "\"say \\\"hi\\\"\"");
}

}  // namespace
}  // namespace kuv::runbook
