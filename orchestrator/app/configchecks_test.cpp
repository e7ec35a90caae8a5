// The rules an outside MCP server's definition keeps, the tool-name prefix
// derived from its name, and what a workflow definition may say.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/vendors.h"

namespace kuv::app {
namespace {

// Covers plain slugs, a name that gives nothing, and the three ways a long slug meets the limit: a
// clean cut, a dash left as the last byte, and a letter that straddles the cut. In the last, 63
// bytes plus a two-byte letter make 65, so the whole letter goes and 63 bytes remain.
TEST(MCPToolPrefix, SlugCutTo64Bytes) {
  const std::string seventy(70, 'a');
  // 63 letters, then a run of punctuation that becomes the 64th byte "-".
  const std::string dash_at_64 = std::string(63, 'b') + " !c";
  // 63 letters and a two-byte letter across the cut.
  const std::string split = std::string(63, 'd') + "éééé";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Acme CRM", "acme-crm"},        {"  Sales & Ops!  ", "sales-ops"},  {"!!!", ""},
      {seventy, std::string(64, 'a')}, {dash_at_64, std::string(63, 'b')}, {split, std::string(63, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPToolPrefix(c.name), c.want) << c.name;
}

// Runs servers with one fault, none or three through the check, so that a fault in one field is
// seen neither to hide nor to cause a message in another.
TEST(MCPServerProblems, EachFieldOnItsOwn) {
  auto server = [](std::string name, std::string url, std::string auth) {
    model::MCPServer s;
    s.Name = std::move(name);
    // The prefix is derived from the name, as the check expects. This is how "!!!" gets past the
    // empty-name test and reaches the message about the prefix.
    s.ToolPrefix = MCPToolPrefix(s.Name);
    s.URL = std::move(url);
    s.AuthType = std::move(auth);
    return s;
  };
  // The whole map is compared, so a case also fails on a problem it did not expect.
  struct Case {
    model::MCPServer s;
    FieldProblems want;
  } cases[] = {
      {server("CRM", "https://crm.example.com/mcp", "none"), {}},
      {server("CRM", "HTTPS://crm.example.com/mcp", "api_key"), {}},
      {server("CRM", "http://127.0.0.1:8080", "oauth"), {}},
      {server("", "https://x.example", "none"), {{"name", "a name is required"}}},
      {server("!!!", "https://x.example", "none"), {{"name", "the name gave nothing to derive a tool prefix from"}}},
      {server("CRM", "", "none"), {{"url", "the service's address is required"}}},
      {server("CRM", "https://", "none"), {{"url", "not a usable address"}}},
      {server("CRM", "not a url", "none"), {{"url", "not a usable address"}}},
      {server("CRM", "ftp://files.example.com", "none"), {{"url", "the address must be http or https"}}},
      {server("CRM", "https://x.example", ""), {{"auth_type", "must be none, api_key or oauth"}}},
      {server("CRM", "https://x.example", "API_KEY"), {{"auth_type", "must be none, api_key or oauth"}}},
      {server("", "", "basic"),
       {{"name", "a name is required"},
        {"url", "the service's address is required"},
        {"auth_type", "must be none, api_key or oauth"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MCPServerProblems(c.s), c.want) << c.s.Name << " " << c.s.URL << " " << c.s.AuthType;
  }
}

// Pins the exact message for each refusal, and so the order of the checks as well. The first case
// puts a second JSON value after a valid definition, which must not change the verdict.
TEST(ValidateDefinition, FirstValueOnlyAndTheBounds) {
  // Doubled braces are how fmt writes literal ones: ttl(60) gives a profile whose only member is
  // approval_ttl_seconds with the value 60.
  auto ttl = [](int64_t s) {
    return fmt::format(R"({{"kind":"profile","profile":{{"approval_ttl_seconds":{}}}}})", s);
  };
  // One text serves both sides of the range, so 59 and 604801 must give the same message.
  const std::string bounds = "definition: approval_ttl_seconds must be between 1m0s and 168h0m0s";
  struct Case {
    std::string definition, want;  // empty: accepted
  } cases[] = {
      {R"({"kind":"profile","profile":{}} {"not":"read"})", ""},
      {ttl(60), ""},
      {ttl(604800), ""},
      {ttl(59), bounds},
      {ttl(604801), bounds},
      {"", "definition is required"},
      {"{", "definition: the text is not JSON"},
      {R"({"kind":"flow","profile":{}})", "definition: kind must be \"profile\""},
      {R"({"kind":"profile"})", "definition: a profile is required"},
      {R"({"kind":"profile","profile":{"model_id":0}})", "definition: model_id must name a model"},
      {R"({"kind":"profile","profile":{"tools":["a",""]}})", "definition: a tool must have a name"},
  };
  for (const auto& c : cases) {
    auto r = app::ValidateDefinition(c.definition);
    // Success is mapped to empty text, so accepted and refused definitions share one comparison.
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.definition;
  }
  // Only the start of the message is checked for an unknown field, which leaves its wording free
  // to change. The assertion before it ends the test if the definition was accepted, since there
  // would be no error to read.
  auto extra = app::ValidateDefinition(R"({"kind":"profile","profile":{"colour":"red"}})");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().Message().starts_with("definition: ")) << extra.error().Message();
}

}  // namespace
}  // namespace kuv::app
