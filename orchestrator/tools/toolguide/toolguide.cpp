/*
 * Answers an agent's questions about how to use a tool, reading guides and topics from a shared
 * registry when the call is made. The handler sends a topic id to OpenTopic, a tool name to
 * OpenTool, and anything else to a short prompt listing the names that have guides. All three
 * build a JSON object and pass it through Answer, which fixes the order of its members. An unknown
 * name or id is a normal answer with found set to false, not an error, so the agent can pick again
 * from the list.
 */
#include "tools/toolguide/toolguide.h"

#include <map>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"

namespace kuv::tools::toolguide {
namespace {

using base::Json;

// A member that is missing, not a string or only spaces gives an empty string, which the handler
// treats as not given.
std::string Member(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get<std::string>()));
}

// The names that have guides; null rather than an empty list when none do.
Json GuidesAvailable(const tool::GuideRegistry& registry) {
  auto names = registry.Guided();
  if (names.empty()) return nullptr;
  return names;
}

// Used for tools and topics alike, whenever the registry names an owner for the tool.
std::string NotYours(std::string_view agent) {
  return fmt::format("This ability is {}'s, not yours: you cannot call it. Delegate the task to {} to have it used.",
                     agent, agent);
}

// The answer's own members in ascending order; a guide inside it is passed
// on exactly as the tool declares it.
base::Result<tool::Result> Answer(const Json& out) {
  // The map sorts by key, so the members of Miss come out as found, guides_available, message,
  // whatever order they were written in. Only the top level is rebuilt; nested values are moved
  // over whole.
  std::map<std::string, Json> sorted;
  for (const auto& [key, value] : out.items()) sorted[key] = value;
  Json ordered = Json::object();
  for (auto& [key, value] : sorted) ordered[key] = std::move(value);
  return tool::Success(ordered);
}

base::Result<tool::Result> Miss(const tool::GuideRegistry& registry, std::string_view message) {
  return Answer({{"found", false}, {"message", message}, {"guides_available", GuidesAvailable(registry)}});
}

// Builds the answer piece by piece from what the schema carries: a guide, topics and an outside
// service are tested separately, so one tool may show several of them.
base::Result<tool::Result> OpenTool(const tool::GuideRegistry& registry, const std::string& name) {
  auto schema = registry.Lookup(name);
  if (!schema) return Miss(registry, "There is no ability by that name.");
  Json out = {{"tool", name}};
  const std::string owner = registry.Owner(name);
  if (!owner.empty()) {
    out["belongs_to"] = owner;
    out["note"] = NotYours(owner);
  }
  if (!schema->Guide.empty()) {
    // A guide that parses as JSON is nested as structured data; any other text is passed on as a
    // plain string.
    auto guide = base::ParseJson(schema->Guide);
    out["guide"] = guide ? *guide : Json(schema->Guide);
  }
  if (!schema->Topics.empty()) {
    Json contents = Json::array();
    // Only ids and titles are listed, which keeps this answer short; OpenTopic returns the body.
    for (const auto& t : schema->Topics) contents.push_back({{"id", t.ID}, {"title", t.Title}});
    out["topics"] = std::move(contents);
    out["next_action"] = "To drill into one concept, call tool_guide with topic_id set to a topic's id.";
  }
  // A tool with a service set comes from outside, so its description is credited to that service
  // and the agent is sent there for more.
  if (!schema->Service.empty()) {
    const std::string& service = schema->Service;
    out["service"] = service;
    out["ours"] = false;
    out["does"] = schema->Description;
    std::string documentation = fmt::format(
        "This is {0}'s tool, not one of ours, and this guide documents our own abilities. Its description above is "
        "what {0} says about it, and anything deeper is {0}'s to give: call integrations with operation \"tools\" and "
        "service \"{0}\" to see everything it offers, including a documentation tool of its own if it has one.",
        service);
    // Added only when the service knows the tool by a name of its own, so that the agent does not
    // ask about it there under the prefixed name.
    if (!schema->RemoteName.empty()) {
      out["name_on_service"] = schema->RemoteName;
      documentation += fmt::format(
          " Ask any of those using the name {0} uses, which for this tool is \"{1}\": the prefix on \"{2}\" is ours "
          "and {0} has never heard of it.",
          service, schema->RemoteName, schema->Name);
    }
    out["documentation"] = std::move(documentation);
  } else if (schema->Guide.empty() && schema->Topics.empty()) {
    out["note"] =
        "This ability has no deep documentation; its short description is all there is: " + schema->Description;
  }
  return Answer(out);
}

base::Result<tool::Result> OpenTopic(const tool::GuideRegistry& registry, const std::string& id) {
  auto found = registry.LookupTopic(id);
  if (!found)
    return Miss(registry, "There is no topic by that id. Call tool_guide with tool_name to see one ability's topics.");
  // Starts as an explicit array, so a topic without edges gives an empty list and not null.
  Json related = Json::array();
  for (const auto& e : found->Topic.Edges) related.push_back({{"topic_id", e.To}, {"type", e.Type}, {"when", e.When}});
  Json out = {
      {"tool", found->Tool},
      {"topic", found->Topic.ID},
      {"title", found->Topic.Title},
      {"body", found->Topic.Body},
      {"related", std::move(related)},
      {"next_action", "To follow a related topic, call tool_guide with topic_id set to its id."},
  };
  // Ownership belongs to the tool, so a topic is looked up through the tool that holds it.
  const std::string owner = registry.Owner(found->Tool);
  if (!owner.empty()) {
    out["belongs_to"] = owner;
    out["note"] = NotYours(owner);
  }
  return Answer(out);
}

}  // namespace

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "tool_guide";
  s.FriendlyName = "Look up how to use an ability";
  s.Description =
      "Look up how to use one of your abilities in depth: its full parameters, its limits and worked examples. Pass "
      "tool_name for a tool's guide and the list of its topics, then a topic_id from that list (or from a topic's own "
      "links) to drill in.";
  s.About =
      "Lets the agent read the full instructions for one of its own abilities before using it, rather than carrying "
      "every instruction at all times. It reads only; it cannot do anything on its own. Turning it off makes the "
      "agent clumsier with everything else it has.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  // Neither parameter is required, as either one is enough and the handler also answers a call
  // with none.
  s.InputSchema = tool::ObjectSchema(
      {
          {.Name = "tool_name",
           .Type = "string",
           .Description =
               "The exact name of the ability to look up. Returns its guide and the table of contents of its topics."},
          {.Name = "topic_id",
           .Type = "string",
           .Description = "A specific topic to open (e.g. \"http_request/auth\"), from a tool's topic list or from a "
                          "topic's edges. Returns the topic's body and the related topics you can follow next."},
      },
      std::vector<std::string>{});
  return s;
}

// The handler shares ownership of the registry, which therefore lives at least as long as the
// handler does.
tool::Handler Handler(std::shared_ptr<const tool::GuideRegistry> registry) {
  return [registry = std::move(registry)](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
    auto parsed = base::ParseJson(call.Args);
    // Arguments that do not parse, or are not an object, count as empty, so the agent gets the
    // prompt at the end instead of an error.
    Json args = parsed && parsed->is_object() ? *parsed : Json::object();
    const std::string topic = Member(args, "topic_id");
    // The topic is tested first, so when both are given the topic is opened and tool_name is
    // ignored.
    if (!topic.empty()) return OpenTopic(*registry, topic);
    const std::string name = Member(args, "tool_name");
    if (!name.empty()) return OpenTool(*registry, name);
    return Answer(
        {{"message", "Name an ability in tool_name to see its guide and topics, or open a topic with topic_id."},
         {"guides_available", GuidesAvailable(*registry)}});
  };
}

tool::Tool New(std::shared_ptr<const tool::GuideRegistry> registry) {
  tool::Tool t;
  t.Schema = Schema();
  t.Handle = Handler(std::move(registry));
  return t;
}

}  // namespace kuv::tools::toolguide
