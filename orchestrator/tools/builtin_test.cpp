// The sources' per-turn binding and the tool set the tool guide reads
// through, the guides themselves, and the clock's choice of who answers;
// registration and the tools that read the store run whole turns in
// app/tools_test.cpp.
#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "tools/agentguide/agentguide.h"
#include "tools/brain/brain.h"
#include "tools/currenttime/currenttime.h"
#include "tools/integrations/integrations.h"
#include "tools/listmodels/listmodels.h"
#include "tools/recall/recall.h"
#include "tools/skills/skills.h"
#include "tools/source.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::tools {
namespace {

using base::Json;
using toolguide::AgentTool;
using toolguide::TurnTools;

// Sets just enough for a tool to be listed and found. Guide, topics and service stay empty, so
// tests that need them fill them in afterwards.
tool::Schema Named(std::string name, std::string description = "does things") {
  tool::Schema s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Kind = std::string(tool::kBuiltin);
  return s;
}

// Ignores the context and the call and answers with a fixed JSON string, which lets a test tell
// from the answer which handler is in place.
tool::Handler Says(std::string what) {
  return [what](const base::Context&, const tool::Call&) { return tool::Success(Json(what)); };
}

// Runs a handler and parses its content, failing the test on an error or a failed result. The args
// parameter overwrites whatever the call carried, so other fields such as UserID are the reason to
// pass a call.
Json Answer(const tool::Handler& h, std::string args, tool::Call call = {}) {
  call.Args = std::move(args);
  auto r = h(base::Context::Background(), call);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(r->Failed()) << r->Content;
  return Json::parse(r->Content);
}

// Sources over stand-ins that record what each binder was given and answer
// with it.
struct Recorded {
  // The gateway's binder captures this object's address, so a Recorded must stay where it was
  // built and outlive its sources' use.
  std::shared_ptr<Source> gateway, brains, skills;
  std::string last;
  Recorded() {
    gateway =
        integrations::NewSource(tool::Tool{.Schema = Named("integrations"), .Handle = Says("declared")},
                                [this](std::vector<Service> services, std::function<std::vector<tool::Schema>()> od) {
                                  // The on-demand function is called during binding, so the count
                                  // reflects the loadout at that moment. The text is also kept in
                                  // `last`, which stays unchanged when the binder is not run.
                                  last = fmt::format("{} services, {} on demand", services.size(), od().size());
                                  return Says("gateway:" + last);
                                });
    brains = brain::NewSource(brain::Kit{
        .Read = [](const std::vector<int64_t>& ids) { return Says(fmt::format("read {}", ids.size())); },
        .Write =
            [](const std::vector<int64_t>& ids, model::Actor writer) {
              // The counts and the writer go into the answer, so one string comparison checks
              // everything the binder was given.
              return Says(fmt::format("write {} by {} {}", ids.size(), writer.UserID, writer.Name));
            },
        .Validate =
            [](const std::vector<int64_t>&) {
              return [](const base::Context&, const tool::Call&) { return tool::Validation{.OK = true}; };
            },
        .Memory = [](int64_t brain,
                     model::Actor writer) { return Says(fmt::format("memory {} of {}", brain, writer.Name)); },
    });
    skills = skills::NewSource(skills::Kit{
        .Writer =
            [](model::Actor writer) {
              tool::Tool t{.Schema = Named("write_skill"),
                           .Handle = Says(fmt::format("skill by {} {}", writer.UserID, writer.Name))};
              t.Validate = [](const base::Context&, const tool::Call&) { return tool::Validation{.OK = true}; };
              return t;
            },
        .Held =
            [](const std::vector<int64_t>&, bool exec) {
              std::vector<tool::Tool> out = {{.Schema = Named("search_skill"), .Handle = Says("s")},
                                             {.Schema = Named("load_skill"), .Handle = Says("l")}};
              // The run tool is offered last and only with exec, which lets the tests check both
              // its presence and its place in the order.
              if (exec) out.push_back({.Schema = Named("skill_exec"), .Handle = Says("x")});
              return out;
            },
        .Speaks = [](int64_t, std::string_view device,
                     std::string_view tool) { return device == "mac-1" && tool == "skill_run"; },
    });
  }
};

// What a phase reads of the turn.
struct Turn {
  // The defaults describe a turn with nothing assigned. Tests fill this with designated
  // initializers, which must name the fields in the order declared here.
  std::vector<int64_t> Brains;
  std::optional<int64_t> WriterID;
  std::string WriterName;
  int64_t UserID = 0;
  std::string DeviceID;
  std::vector<int64_t> Skills;
  std::optional<int64_t> MemoryBrainID;
  std::vector<Service> Services;
};

// Runs one phase of one source and changes the loadout in place. The turn is taken by value and
// lives until the call is over, so the fitting can refer to its fields.
void Fit(Source& source, Phase phase, tool::Loadout& loadout, Turn t = {}) {
  const base::Context ctx = base::Context::Background();
  Fitting f{.Ctx = ctx,
            .Loadout = loadout,
            .UserID = t.UserID,
            .DeviceID = t.DeviceID,
            .Brains = t.Brains,
            .WriterID = t.WriterID,
            .WriterName = t.WriterName,
            .MemoryBrainID = t.MemoryBrainID,
            .Skills = t.Skills,
            .Services = t.Services};
  EXPECT_TRUE(source.Fit(phase, f).has_value());
}

// Builds a loadout as registration would leave it: a schema and a handler for each name, no
// validators and nothing on demand. The "registered" answers show later whether a handler was
// replaced.
tool::Loadout Holding(std::vector<std::string> names) {
  tool::Loadout l;
  for (auto& n : names) {
    l.Schemas.push_back(Named(n));
    l.Handlers[n] = Says("registered " + n);
  }
  return l;
}

// Checks that binding swaps handlers and sets validators without adding tools. It goes through a
// loadout with all the bindable tools, one with none of them and one with only the read tool.
TEST(Binders, ReplaceOnlyTheHandlersTheLoadoutHolds) {
  Recorded r;
  tool::Loadout l = Holding({"integrations", "brain", "brain_write", "write_skill", "current_time"});
  l.OnDemand = {Named("crm_find"), Named("crm_add")};
  Fit(*r.gateway, Phase::kServices, l, {.Services = {{1, "CRM", "crm"}}});
  Fit(*r.brains, Phase::kAgent, l, {.Brains = {4, 5}, .WriterID = 9, .WriterName = "Helper"});
  Fit(*r.skills, Phase::kAgent, l, {.WriterID = 9, .WriterName = "Helper"});

  EXPECT_EQ(Answer(l.Handlers["integrations"], "{}"), "gateway:1 services, 2 on demand");
  EXPECT_EQ(Answer(l.Handlers["brain"], "{}"), "read 2");
  EXPECT_EQ(Answer(l.Handlers["brain_write"], "{}"), "write 2 by 9 Helper");
  EXPECT_EQ(Answer(l.Handlers["write_skill"], "{}"), "skill by 9 Helper");
  EXPECT_TRUE(l.Validators.contains("brain_write"));
  EXPECT_TRUE(l.Validators.contains("write_skill"));
  // The control: no source binds current_time, so its registered handler must still answer.
  EXPECT_EQ(Answer(l.Handlers["current_time"], "{}"), "registered current_time");
  // Five names went in and five schemas remain; the two on-demand tools are not counted here.
  EXPECT_EQ(l.Schemas.size(), 5u) << "binders add no schemas";

  // A loadout without those tools is left as it was.
  tool::Loadout bare = Holding({"current_time"});
  // These calls must find nothing to bind. A map lookup that inserts missing keys would raise the
  // handler count above 1.
  Fit(*r.gateway, Phase::kServices, bare);
  Fit(*r.brains, Phase::kAgent, bare, {.Brains = {4}});
  Fit(*r.skills, Phase::kAgent, bare);
  toolguide::Bind(bare, {});
  EXPECT_EQ(bare.Handlers.size(), 1u);
  EXPECT_TRUE(bare.Validators.empty());
  // Had the gateway been bound again for the bare loadout, `last` would read 0 services, 0 on
  // demand.
  EXPECT_EQ(r.last, "1 services, 2 on demand") << "the gateway maker was not asked again";

  // Only the read tool: the write binder stops before its validator.
  tool::Loadout reader = Holding({"brain"});
  Fit(*r.brains, Phase::kAgent, reader, {.Brains = {4}});
  EXPECT_EQ(Answer(reader.Handlers["brain"], "{}"), "read 1");
  EXPECT_TRUE(reader.Validators.empty());
}

// Covers the tools that are added rather than replaced: none without skills or a memory base, two
// skill tools without a computer, and three plus memory with one.
TEST(Binders, SkillsAndMemoryAreAddedWhereTheAgentHasThem) {
  Recorded r;
  tool::Loadout none = Holding({"current_time"});
  // The device could run skills, but the skill list is empty, and that alone must keep all the
  // skill tools out.
  Fit(*r.skills, Phase::kSkills, none, {.UserID = 7, .DeviceID = "mac-1"});
  Fit(*r.brains, Phase::kMemory, none, {.WriterID = 7, .WriterName = "Helper"});
  EXPECT_EQ(none.Schemas.size(), 1u) << "no skills even where the computer runs skills; no memory base";

  tool::Loadout web = Holding({"current_time"});
  // No device is given, so Speaks is false and skill_exec is left out: one held tool plus two
  // skill tools makes the 3 schemas expected below.
  Fit(*r.skills, Phase::kSkills, web, {.UserID = 7, .Skills = {3}});
  ASSERT_EQ(web.Schemas.size(), 3u);
  EXPECT_EQ(web.Schemas[1].Name, "search_skill");
  EXPECT_EQ(web.Schemas[2].Name, "load_skill");

  tool::Loadout desk = Holding({"current_time"});
  Fit(*r.skills, Phase::kSkills, desk, {.UserID = 7, .DeviceID = "mac-1", .Skills = {3}});
  // Memory is fitted after the skills, and the names are compared in order, so "memory" must come
  // last.
  Fit(*r.brains, Phase::kMemory, desk, {.WriterID = 7, .WriterName = "Helper", .MemoryBrainID = 12});
  std::vector<std::string> names;
  for (const auto& s : desk.Schemas) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"current_time", "search_skill", "load_skill", "skill_exec", "memory"}));
  EXPECT_EQ(desk.Schemas.back().Kind, "internal");
  EXPECT_EQ(desk.Schemas.back().Risk, "internal_write");
  EXPECT_EQ(Answer(desk.Handlers["memory"], "{}"), "memory 12 of Helper");
  EXPECT_TRUE(desk.Validators.empty()) << "skill tools bring no validators";
}

// Title and body are derived from the id, so expected texts can be written without repeating the
// fixture.
tool::Topic T(std::string id, std::vector<tool::TopicEdge> edges = {}) {
  return tool::Topic{id, "Title of " + id, "Body of " + id, std::move(edges)};
}

// A turn whose own tools are the guide, a guided http tool and an MCP
// tool, and whose sub-agent "billing" holds a guided tool of its own and
// the same http tool.
tool::Loadout GuidedTurn() {
  tool::Loadout l;
  tool::Schema http = Named("http_request", "Calls the web.");
  // The keys are deliberately not in alphabetical order: a guide that was sorted on its way
  // through would show as a different dump.
  http.Guide = R"({"b":"second","a":"first"})";
  // The first topic links to one that no tool here defines, so the link must be shown without
  // being resolved. The second has an id that billing's tool also uses, which tests who comes
  // first.
  http.Topics = {T("http_request/auth", {{"http_request/retry", "companion", "when a token expires"}}),
                 T("shared/topic")};
  l.Schemas = {toolguide::Schema(), http};
  // The entry has to exist for the guide to be bound at all; its answer would show up if the
  // binding had not replaced it.
  l.Handlers["tool_guide"] = Says("unbound");
  tool::Schema mcp = Named("crm__find_contact", "Finds a contact in the CRM.");
  // The service and its own name for the tool mark this as an outside tool, which the guide must
  // describe differently from one of ours.
  mcp.Service = "CRM";
  mcp.RemoteName = "find_contact";
  l.OnDemand = {mcp};
  return l;
}

std::vector<AgentTool> Billing() {
  tool::Schema invoices = Named("invoices", "Reads invoices.");
  invoices.Topics = {T("shared/topic"), T("invoices/late")};
  // The second http_request has no guide and no topics, so answering from it instead of the
  // agent's own would lose both and name billing as the owner.
  return {{invoices, "billing"}, {Named("http_request"), "billing"}};
}

// Walks the guide through its answers: the listing, an own tool, a topic, another agent's tool and
// topic, an outside tool, a tool without documentation, and unknown names.
TEST(ToolGuide, ReadsTheTurnsOwnToolsAndItsAgents) {
  tool::Loadout l = GuidedTurn();
  toolguide::Bind(l, Billing());
  const tool::Handler& guide = l.Handlers["tool_guide"];

  // Arguments that are not JSON are treated like no arguments and give the listing, not an error.
  // Billing's invoices tool has topics too but is not listed, as only own tools are.
  Json listing = Answer(guide, "not json");
  EXPECT_EQ(listing.dump(),
            R"({"guides_available":["http_request"],"message":"Name an ability in tool_name to see its guide and )"
            R"(topics, or open a topic with topic_id."})");

  // The spaces around the name must be trimmed for this lookup to succeed.
  Json http = Answer(guide, R"({"tool_name":" http_request "})");
  EXPECT_FALSE(http.contains("belongs_to")) << "a tool the agent and a sub-agent both hold is the agent's own";
  EXPECT_EQ(http["guide"].dump(), R"({"b":"second","a":"first"})") << "the guide passes as declared";
  EXPECT_EQ(http["topics"].dump(), R"([{"id":"http_request/auth","title":"Title of http_request/auth"},)"
                                   R"({"id":"shared/topic","title":"Title of shared/topic"}])");
  EXPECT_EQ(http["next_action"], "To drill into one concept, call tool_guide with topic_id set to a topic's id.");

  // Topic links are followed; the topic wins over a tool name.
  Json auth = Answer(guide, R"({"tool_name":"nothing","topic_id":"http_request/auth"})");
  EXPECT_EQ(
      auth.dump(),
      R"({"body":"Body of http_request/auth","next_action":"To follow a related topic, call tool_guide with )"
      R"(topic_id set to its id.","related":[{"topic_id":"http_request/retry","type":"companion","when":"when a )"
      R"(token expires"}],"title":"Title of http_request/auth","tool":"http_request","topic":"http_request/auth"})");
  // Both sides hold this topic; the answer must name http_request and not invoices.
  EXPECT_EQ(Answer(guide, R"({"topic_id":"shared/topic"})")["tool"], "http_request") << "own tools come first";
  // A topic without links still carries the field, as an empty array and not as a missing key.
  EXPECT_EQ(Answer(guide, R"({"topic_id":"shared/topic"})")["related"], Json::array());

  // Only billing has this topic, so the answer must name the owner and say that the tool has to be
  // delegated, not called.
  Json late = Answer(guide, R"({"topic_id":"invoices/late"})");
  EXPECT_EQ(late["belongs_to"], "billing");
  EXPECT_EQ(late["note"],
            "This ability is billing's, not yours: you cannot call it. Delegate the task to billing to have it used.");

  Json invoices = Answer(guide, R"({"tool_name":"invoices"})");
  EXPECT_EQ(invoices["belongs_to"], "billing");
  EXPECT_EQ(invoices["note"],
            "This ability is billing's, not yours: you cannot call it. Delegate the task to "
            "billing to have it used.");

  Json mcp = Answer(guide, R"({"tool_name":"crm__find_contact"})");
  EXPECT_EQ(mcp["service"], "CRM");
  // The flag and the documentation text below steer the model to the service itself, with the name
  // the service knows. The prefixed name would mean nothing there.
  EXPECT_EQ(mcp["ours"], false);
  EXPECT_EQ(mcp["does"], "Finds a contact in the CRM.");
  EXPECT_EQ(mcp["name_on_service"], "find_contact");
  EXPECT_EQ(mcp["documentation"],
            "This is CRM's tool, not one of ours, and this guide documents our own abilities. Its description above "
            "is what CRM says about it, and anything deeper is CRM's to give: call integrations with operation "
            "\"tools\" and service \"CRM\" to see everything it offers, including a documentation tool of its own if "
            "it has one. Ask any of those using the name CRM uses, which for this tool is \"find_contact\": the "
            "prefix on \"crm__find_contact\" is ours and CRM has never heard of it.");
  EXPECT_FALSE(mcp.contains("note"));

  // The guide is itself an own tool, so it can be asked about. With neither guide nor topics it
  // falls back to its short description; the doubled braces are fmt escapes for single ones.
  Json plain = Answer(guide, R"({"tool_name":"tool_guide"})");
  EXPECT_EQ(plain.dump(), fmt::format(R"({{"note":"This ability has no deep documentation; its short description )"
                                      R"(is all there is: {}","tool":"tool_guide"}})",
                                      toolguide::Schema().Description));

  // A miss is a successful answer with found set to false, so the model can correct itself. The
  // message depends on which argument missed, and both offer the guided names again.
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"tool_name":"nope"})", "There is no ability by that name."},
           {R"({"topic_id":"nope"})",
            "There is no topic by that id. Call tool_guide with tool_name to see one ability's topics."}}) {
    Json miss = Answer(guide, args);
    EXPECT_EQ(miss["found"], false);
    EXPECT_EQ(miss["message"], message);
    EXPECT_EQ(miss["guides_available"], Json::array({"http_request"}));
  }
}

TEST(ToolGuide, WithoutAgentsOrGuides) {
  tool::Loadout l = GuidedTurn();
  // Index 1 is http_request, the only guided own tool. It is cleared before binding so that the
  // guide is built over a set with no guides at all.
  l.Schemas[1].Guide.clear();
  l.Schemas[1].Topics.clear();
  toolguide::Bind(l, {});
  const tool::Handler& guide = l.Handlers["tool_guide"];
  EXPECT_TRUE(Answer(guide, "{}")["guides_available"].is_null()) << "null, not an empty list";
  EXPECT_TRUE(Answer(guide, R"({"tool_name":"nope"})")["guides_available"].is_null());
  // With no agents passed, a tool that only billing holds is unknown, so its existence is not
  // revealed.
  EXPECT_EQ(Answer(guide, R"({"tool_name":"invoices"})")["found"], false) << "a sub-agent's tool is not found";

  // The same on the class itself: an own name and an unknown one both give an empty owner.
  TurnTools turn({Named("a")}, {});
  EXPECT_EQ(turn.Owner("a"), "");
  EXPECT_EQ(turn.Owner("invoices"), "");
  EXPECT_TRUE(turn.Guided().empty());
}

// Checks the roster listing, the lookup by key, the grouping of abilities and the shape of the
// answer for an agent that holds nothing.
TEST(AgentGuide, ListsAndDescribesTheAgentsOfTheRoster) {
  agentguide::Agent billing{
      .Key = "Billing",
      .Name = "Billing desk",
      .Instructions = "Handles invoices.",
      .Abilities = {{"query_ledger", "Ledger", "Reads the ledger.", "Custom"},
                    {"current_time", "Current time", "The time.", ""},
                    {"crm__find", "Find", "Finds.", "Billing"},
                    {"web", "Web", "The web.", "Built-in"}},
      .Knowledge = {{"Policies", true}, {"Notes", false}},
      .Memory = "Working memory",
  };
  // Differs from the first key only in case, so a lookup that ignores case has two candidates and
  // must settle on the earlier one.
  agentguide::Agent plain{.Key = "billing", .Name = "Second of the same key"};
  agentguide::Agent bare{.Key = "scribe", .Name = "Scribe"};
  auto handler = agentguide::New([&] { return std::vector<agentguide::Agent>{billing, plain, bare}; });

  const std::string listing =
      R"({"agents":[{"key":"Billing","name":"Billing desk"},{"key":"billing","name":"Second of the same key"},)"
      R"({"key":"scribe","name":"Scribe"}],"next_action":"Name one in `agent` to see what it can do."})";
  // No argument, a blank one, broken JSON and a value of the wrong type all mean that no agent was
  // named.
  for (const char* args : {"{}", R"({"agent":"   "})", "not json", R"({"agent":7})"}) {
    EXPECT_EQ(Answer(handler, args).dump(), listing) << args;
  }

  // The key is trimmed and compared without regard to case, yet the answer uses the roster's
  // spelling, which is also what the notes below repeat.
  Json described = Answer(handler, R"({"agent":" BILLING "})");
  EXPECT_EQ(described["agent"], "Billing") << "the first match in roster order, spelled as the roster has it";
  EXPECT_EQ(described["instructions"], "Handles invoices.");
  // The built-in group holds two tools: current_time through its empty source and web through its
  // explicit one.
  EXPECT_EQ(described["abilities"].dump(),
            R"([{"from":"Billing","tools":[{"name":"Find","key":"crm__find","description":"Finds."}]},)"
            R"({"from":"Built-in","tools":[{"name":"Current time","key":"current_time","description":"The time."},)"
            R"({"name":"Web","key":"web","description":"The web."}]},)"
            R"({"from":"Custom","tools":[{"name":"Ledger","key":"query_ledger","description":"Reads the ledger."}]}])");
  EXPECT_EQ(described["note"],
            "These are Billing's abilities, not yours: you cannot call any of them. Delegate the task to Billing to "
            "have them used, and read one with tool_guide if you need to know exactly what it does first.");
  EXPECT_EQ(described["knowledge"].dump(),
            R"([{"name":"Policies","read_only":true},{"name":"Notes","read_only":false}])");
  EXPECT_EQ(described["memory"], "Working memory");

  // Instructions, knowledge and memory are left out when unset, but abilities stays as an empty
  // array and the note says there are no tools.
  EXPECT_EQ(Answer(handler, R"({"agent":"scribe"})").dump(),
            R"({"agent":"scribe","name":"Scribe","abilities":[],"note":"scribe holds no tools: it answers from the )"
            R"(model's own knowledge and its instructions."})");

  // The miss lists the known keys in roster order, including both spellings of the same key.
  EXPECT_EQ(Answer(handler, R"({"agent":"nobody"})").dump(),
            R"({"found":false,"message":"There is no agent by that key.","agents":["Billing","billing","scribe"],)"
            R"("next_action":"Name one of those in `agent` to see what it can do."})");
  // A missing roster function is taken as an empty roster instead of being called, which would
  // throw.
  EXPECT_EQ(Answer(agentguide::New(nullptr), "{}")["agents"], Json::array());
}

// The person's computer, as far as the clock asks it.
class Computer final : public machine::Machines {
 public:
  // No value stands for a computer that is not linked; otherwise the map gives each tool's name
  // and the version it runs.
  std::optional<std::map<std::string, int, std::less<>>> runs;
  base::Result<machine::CallResult> answer = machine::CallResult{};
  int calls = 0;

  std::optional<std::map<std::string, int, std::less<>>> Runs(int64_t, std::string_view) override { return runs; }
  std::optional<std::map<std::string, int, std::less<>>> Known(int64_t, std::string_view) override { return runs; }
  base::Result<machine::CallResult> Call(const base::Context&, int64_t, std::string_view, std::string_view name,
                                         size_t max_answer, std::string_view args, std::string_view shown) override {
    ++calls;
    EXPECT_EQ(name, "current_time");
    // The limit is 4 shifted left by 20 bits, 4,194,304 bytes or 4 MiB. These checks pin what the
    // clock sends whenever it does ask the computer.
    EXPECT_EQ(max_answer, 4u << 20);
    EXPECT_EQ(args, "{}");
    EXPECT_EQ(shown, "Current time");
    return answer;
  }
};

// The computer's answer is used only if a device is named, it runs current_time at version 1, the
// call succeeds and the content is not empty. In the other cases the server's clock answers and
// the person sees no error.
TEST(CurrentTime, TheComputerAnswersOnlyWhenItsClockSpeaksVersionOne) {
  // 2026-01-15 00:30 UTC: still the 14th west of UTC.
  base::FakeClock clock(base::ParseRFC3339("2026-01-15T00:30:05.900Z").value());
  Computer mac;
  auto handler = currenttime::New(
      &mac, [](const base::Context&, int64_t) { return "America/New_York"; }, clock);
  tool::Call call{.UserID = 7, .DeviceID = "mac-1"};
  const std::string server = R"({"local":"2026-01-14T19:30:05-05:00","zone":"America/New_York",)"
                             R"("weekday":"Wednesday","utc":"2026-01-15T00:30:05Z"})";

  struct Case {
    std::string name;
    std::optional<std::map<std::string, int, std::less<>>> runs;
    base::Result<machine::CallResult> answer;
    std::string device;
    std::string want;
  } cases[] = {
      {"their clock", std::map<std::string, int, std::less<>>{{"current_time", 1}},
       machine::CallResult{.OK = true, .Content = R"({"local":"theirs"})"}, "mac-1", R"({"local":"theirs"})"},
      {"no device", std::map<std::string, int, std::less<>>{{"current_time", 1}},
       machine::CallResult{.OK = true, .Content = "{}"}, "", server},
      {"not linked", std::nullopt, machine::CallResult{.OK = true, .Content = "{}"}, "mac-1", server},
      {"version 2", std::map<std::string, int, std::less<>>{{"current_time", 2}},
       machine::CallResult{.OK = true, .Content = "{}"}, "mac-1", server},
      {"call fails", std::map<std::string, int, std::less<>>{{"current_time", 1}},
       base::Result<machine::CallResult>(base::Fail("link closed")), "mac-1", server},
      {"refused", std::map<std::string, int, std::less<>>{{"current_time", 1}},
       machine::CallResult{.OK = false, .Content = "{}", .Message = "no"}, "mac-1", server},
      {"empty answer", std::map<std::string, int, std::less<>>{{"current_time", 1}}, machine::CallResult{.OK = true},
       "mac-1", server},
  };
  for (const auto& c : cases) {
    mac.runs = c.runs;
    mac.answer = c.answer;
    call.DeviceID = c.device;
    auto r = handler(base::Context::Background(), call);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->Failed()) << c.name;
    EXPECT_EQ(r->Content, c.want) << c.name;
  }
}

// Checks the local time, the offset and the fallback to UTC. From 14:06:07 UTC, Berlin at +01:00
// gives 15:06:07 and Kathmandu at +05:45 gives 19:51:07, which also covers an offset that is not a
// whole hour.
TEST(CurrentTime, TheServerClockInThePersonsZone) {
  const base::Time winter = base::ParseRFC3339("2026-03-04T14:06:07.5Z").value();
  struct Case {
    std::string zone, want;
  } cases[] = {
      {"Europe/Berlin", R"({"local":"2026-03-04T15:06:07+01:00","zone":"Europe/Berlin","weekday":"Wednesday",)"
                        R"("utc":"2026-03-04T14:06:07Z"})"},
      {"Asia/Kathmandu", R"({"local":"2026-03-04T19:51:07+05:45","zone":"Asia/Kathmandu","weekday":"Wednesday",)"
                         R"("utc":"2026-03-04T14:06:07Z"})"},
      {"", R"({"local":"2026-03-04T14:06:07Z","zone":"UTC","weekday":"Wednesday","utc":"2026-03-04T14:06:07Z"})"},
      {"Mars/Olympus", R"({"local":"2026-03-04T14:06:07Z","zone":"UTC","weekday":"Wednesday",)"
                       R"("utc":"2026-03-04T14:06:07Z"})"},
  };
  // An empty zone and one that does not exist both come out as UTC, and the answer says "UTC"
  // instead of repeating the unknown name.
  for (const auto& c : cases) EXPECT_EQ(currenttime::OurClock(winter, c.zone).dump(), c.want) << c.zone;

  // No zone function, and the person 0, are answered in UTC.
  base::FakeClock clock(winter);
  // Shows that the zone function is not called for person 0; the "UTC" answer alone would not say
  // whether it had been consulted.
  bool asked = false;
  auto zone = [&](const base::Context&, int64_t) {
    asked = true;
    return std::string("Europe/Berlin");
  };
  EXPECT_EQ(Answer(currenttime::New(nullptr, zone, clock), "{}", tool::Call{.UserID = 0})["zone"], "UTC");
  EXPECT_FALSE(asked);
  // Here the person is real but there is no function to ask, so this must not call an empty
  // std::function.
  EXPECT_EQ(Answer(currenttime::New(nullptr, nullptr, clock), "{}", tool::Call{.UserID = 3})["zone"], "UTC");
}

// The argument schemas the model is sent, pinned to the byte: a change in
// member order or escaping changes what every vendor caches and compares.
TEST(Schemas, TheInputSchemasStayByteForByte) {
  // Only the InputSchema text is hashed, so names and top-level descriptions can change freely,
  // while the wording of an argument's description cannot. The clock and the model list share one
  // digest because their schema texts are identical.
  struct Case {
    tool::Schema schema;
    std::string sha256;  // of the InputSchema text
  } cases[] = {
      {brain::BrainSchema(), "4ea8b7e910c8533454578e734cb623eefa8dabf4078d8add1f9292252b71c44e"},
      {brain::BrainWriteSchema(), "b470e5293ff0331713705f0d87da98bbf7e91e8bbcb9fcb9e6abd09a6dcb57fc"},
      {brain::MemorySchema(), "3f69f25b232192794becf4e9d6775ba08babf7f74161898a2db4b5d94aa25c0c"},
      {toolguide::Schema(), "8b23ce47faafb94808e0c2927a52a7f67663843b1bf2851b46cb62a694fc7d45"},
      {agentguide::Schema(), "58dc8ff55b27b136326cb2b771e532455766801609dfb366cb0cf75fa05e2af6"},
      {currenttime::Schema(), "8243f0af367f188a376f2c17b5eabe872a2f7a979813e0d4e2be6d594c2aa259"},
      {recall::Schema(), "37c4eafd3d49dbc84826054c9d9ba29ec6289d8998f6cb7954367350a79d38e2"},
      {listmodels::Schema(), "8243f0af367f188a376f2c17b5eabe872a2f7a979813e0d4e2be6d594c2aa259"},
      {skills::SearchSchema(), "c7274790f6096e5bb187ae7109fc4a59cb7e73aa854a4d044c3f5deb56f22a76"},
      {skills::LoadSchema(), "cf4ac773d2a6451a4069ffda579072a778b004bcde668485fd49ad4e74101612"},
      {skills::ExecSchema(), "ec4d99effc3b0199135a0904d56374af38f3cec63210cf663154699f56866a87"},
  };
  for (const auto& c : cases) {
    // The full schema text is printed on a mismatch, since two differing digests alone would not
    // show what changed.
    EXPECT_EQ(crypto::Sha256Hex(c.schema.InputSchema), c.sha256) << c.schema.Name << ": " << c.schema.InputSchema;
  }
}

}  // namespace
}  // namespace kuv::tools
