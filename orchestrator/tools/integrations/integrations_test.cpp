// The gateway's three read-only operations over fixed services and held
// tools, and what it answers for a call it cannot make.
#include "tools/integrations/integrations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kuv::tools::integrations {
namespace {

using nlohmann::json;

tool::Schema Held(std::string name, std::string service, std::string description, std::string input = "") {
  tool::Schema s;
  s.Name = std::move(name);
  s.Service = std::move(service);
  s.Description = std::move(description);
  s.InputSchema = std::move(input);
  return s;
}

std::vector<tool::Schema> Crm() {
  return {
      Held("crm_find_contact", "crm", "Finds a contact. Use the e-mail.", R"({"type":"object"})"),
      Held("CRM_x", "Sales", "Exports"),
      Held("crmx_y", "Other", "Not the crm."),
      Held("notes_add", "CRM", "Adds a note\nto a contact."),
      Held("drive_list", "Drive", ".hidden start"),
  };
}

json Answer(const tool::Handler& h, std::string_view args) {
  auto r = h(base::Context::Background(), tool::Call{.Args = std::string(args)});
  EXPECT_TRUE(r.has_value());
  return json::parse(r->Content);
}

TEST(Integrations, OperationsAnswerFromTheTurnsServicesAndHeldTools) {
  const auto gateway = New(
      [] {
        return std::vector<Service>{{7, "crm", "crm"}, {0, "Drive", "drive"}};
      },
      [] { return Crm(); });
  struct Case {
    std::string args;
    std::string want;  // the whole answer
  };
  const Case cases[] = {
      {"{}",
       R"({"next":"call this again with operation \"tools\" and a service to see what it can do","services":[{"alias":"crm","id":7,"service":"crm","tools":1},{"alias":"drive","id":0,"service":"Drive","tools":1}]})"},
      {"not json at all",
       R"({"next":"call this again with operation \"tools\" and a service to see what it can do","services":[{"alias":"crm","id":7,"service":"crm","tools":1},{"alias":"drive","id":0,"service":"Drive","tools":1}]})"},
      // By service in any case and by the "crm_" prefix in any case, never
      // by a longer prefix; sorted in byte order.
      {R"({"operation":" Tools ","service":"CRM"})",
       R"({"next":"call this again with operation \"describe\" and a tool for its exact arguments","tools":[{"does":"Exports","service":"Sales","tool":"CRM_x"},{"does":"Finds a contact.","service":"crm","tool":"crm_find_contact"},{"does":"Adds a note","service":"CRM","tool":"notes_add"}]})"},
      {R"({"operation":"tools","service":"nobody"})",
       R"({"available":["CRM_x","crm_find_contact","crmx_y","drive_list","notes_add"],"found":false,"message":"No connected service called \"nobody\" is available to you.","next":"call this with operation \"describe\" and one of those exact names, and never a name that is not in that list"})"},
      {R"({"operation":"tools","service":"  "})", R"({"error":"say which service, by name or alias","success":false})"},
      {R"({"operation":"describe","tool":"crm_find_contact"})",
       R"({"arguments":{"type":"object"},"does":"Finds a contact. Use the e-mail.","next":"call this again with operation \"call\", this tool, and those arguments","service":"crm","tool":"crm_find_contact"})"},
      {R"({"operation":"describe","tool":"Crm_Find_Contact"})",
       R"({"available":["CRM_x","crm_find_contact","crmx_y","drive_list","notes_add"],"found":false,"message":"No tool called \"Crm_Find_Contact\" is available to you.","next":"call this with operation \"describe\" and one of those exact names, and never a name that is not in that list"})"},
      {R"({"operation":"describe"})", R"({"error":"say which tool, by its exact name","success":false})"},
      {R"({"operation":"call","tool":"crm_find_contact"})",
       R"({"error":"this ability cannot run a tool by itself","success":false})"},
      {R"({"operation":"list"})",
       R"({"error":"operation must be \"services\", \"tools\", \"describe\" or \"call\"","success":false})"},
  };
  for (const auto& c : cases) {
    json got = Answer(gateway, c.args);
    got.erase("retry");
    EXPECT_EQ(got, json::parse(c.want)) << c.args;
  }
}

TEST(Integrations, WithoutServicesOrToolsNothingIsConnectedOrAvailable) {
  for (const auto& gateway : {New(nullptr, nullptr), New([] { return std::vector<Service>{}; }, nullptr)}) {
    EXPECT_EQ(Answer(gateway, "{}"),
              json::parse(R"({"note":"no services are connected to this workspace","services":[]})"));
    EXPECT_EQ(Answer(gateway, R"({"operation":"describe","tool":"x"})")["available"], json::array());
  }
}

TEST(Integrations, FirstSentenceEndsAtAStopOrLineBreakAfterTheFirstCharacter) {
  const std::string long_text(300, 'a');
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Finds a contact. Use the e-mail.", "Finds a contact."},
      {"  Two lines\nof text", "Two lines"},
      {long_text, std::string(160, 'a') + "…"},
      {"." + std::string(200, 'b'), ("." + std::string(200, 'b')).substr(0, 160) + "…"},
      {".short", ".short"},
      {"no stop at all", "no stop at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstSentence(c.text), c.want) << c.text;
}

TEST(Integrations, DeclarationDispatchesAndListsItsOperations) {
  const tool::Schema s = Schema();
  EXPECT_TRUE(s.Dispatches);
  EXPECT_FALSE(s.RequiresApproval);
  EXPECT_EQ(s.Kind, "internal");
  EXPECT_EQ(s.Risk, "read_only");
  const json input = json::parse(s.InputSchema);
  EXPECT_EQ(input["required"], json::array({"operation"}));
  EXPECT_EQ(input["properties"]["operation"]["enum"], json::array({"services", "tools", "describe", "call"}));
  EXPECT_EQ(s.InputSchema.substr(0, 15), R"({"properties":{)");
}

}  // namespace
}  // namespace kuv::tools::integrations
