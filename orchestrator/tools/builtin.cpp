/*
 * Declares the server's own tools and puts them into the registry at start, then fits single turns
 * to the agent that runs them. Registration walks a fixed list and gives the knowledge-base tools
 * handlers that know no bases. For each turn the Bind functions swap the handlers in that turn's
 * loadout for ones closed over the agent's data, while the Append functions add tools that
 * registration does not know. TurnTools is the read-only snapshot the tool guide searches, so
 * BindToolGuide has to run after the appends for their tools to be found.
 */
#include "tools/builtin.h"

#include <algorithm>

#include "base/jsonenc.h"
#include "tools/listmodels/listmodels.h"
#include "tools/recall/recall.h"
#include "tools/setmodelstatus/setmodelstatus.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::tools {
namespace {

using base::Json;

tool::Property Arg(std::string name, std::string type, std::string description) {
  return {.Name = std::move(name), .Type = std::move(type), .Description = std::move(description)};
}

tool::Property Operation(std::vector<std::string> operations) {
  return {
      .Name = "operation", .Type = "string", .Description = "What to do.", .Extra = {{"enum", std::move(operations)}}};
}

// Only the operation is required at the schema level. What a single operation needs, such as query
// for search, is told to the model in the descriptions alone, because one flat schema serves all
// the operations.
std::string OperationSchema(const std::vector<tool::Property>& properties) {
  return tool::ObjectSchema(properties, std::vector<std::string>{"operation"});
}

tool::Property IntegerList(std::string name, std::string description) {
  return {.Name = std::move(name),
          .Type = "array",
          .Description = std::move(description),
          .Extra = {{"items", {{"type", "integer"}}}}};
}

// A non-owning view of the registry for the guide registered into it: the
// registry outlives every tool it holds.
std::shared_ptr<const tool::GuideRegistry> Unowned(const tool::Registry& registry) {
  // Aliasing an empty shared_ptr gives a pointer with no control block: nothing is counted and
  // nothing is deleted. An owning pointer would try to delete a registry it was never given, or
  // form a cycle, since the registry holds the guide that points back at it.
  return std::shared_ptr<const tool::GuideRegistry>(std::shared_ptr<void>(), &registry);
}

}  // namespace

tool::Schema BrainSchema() {
  tool::Schema s;
  s.Name = "brain";
  s.FriendlyName = "Knowledge";
  s.Description =
      "Search and read the knowledge bases assigned to you: discover lists them and their categories, search finds "
      "documents, get opens one in full with the related ones you can follow. Search here before answering from "
      "memory.";
  s.About =
      "Lets the agent read the knowledge bases it has been given: your policies, procedures, product detail, anything "
      "the business has written down for it. It reads only what each agent was assigned, and nothing else in the "
      "workspace.";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Consulting knowledge";
  s.InputSchema = OperationSchema({
      Operation({"discover", "search", "get"}),
      Arg("brain", "string", "For search: narrow to one knowledge base, by name or slug. Omit to search all of yours."),
      Arg("query", "string", "For search: the text to look for. Required for search."),
      Arg("limit", "integer", "For search: the most results to return (default 10, max 25)."),
      Arg("document", "integer", "For get: the id of the document to open. Required for get."),
      Arg("include_related", "boolean",
          "For get: also return a short preview of each related document, so you can choose which to open in full."),
  });
  return s;
}

tool::Schema BrainWriteSchema() {
  tool::Schema s;
  s.Name = "brain_write";
  s.FriendlyName = "Update knowledge";
  s.Description =
      "Add to and maintain a knowledge base you have write access to: save a category, save a document (re-using a "
      "title updates it), import many from Markdown, or delete either. A read-only base refuses every write. Content "
      "is plain Markdown, never HTML. Confirm WHERE new knowledge goes before writing it.";
  s.About =
      "Lets the agent add to and correct the knowledge bases it has been given, so what it learns in one conversation "
      "is there for the next one. It can only change a knowledge base that has been left unlocked; a locked one stays "
      "read-only.";
  s.Kind = std::string(tool::kBuiltin);
  s.Risk = std::string(tool::kInternalWrite);
  s.FriendlyNarration = "Updating knowledge";
  s.InputSchema = OperationSchema({
      Operation({"save_category", "save_document", "import", "delete_document", "delete_category"}),
      Arg("brain", "string",
          "The knowledge base to write to, by name or slug. Required for every operation except "
          "delete_document."),
      Arg("category", "string", "The category, by name, for save_document, import and delete_category."),
      Arg("name", "string", "For save_category: the category name."),
      Arg("description", "string", "For save_category: an optional short description."),
      Arg("title", "string",
          "For save_document: the document title. Re-using an existing title updates that document."),
      Arg("content", "string", "For save_document: the document body, as plain Markdown."),
      IntegerList(
          "related",
          "For save_document: ids of related documents in the SAME knowledge base to link (from search or get)."),
      Arg("markdown", "string",
          "For import: the Markdown to split into documents on top-level '# ' headings; each heading "
          "becomes a title."),
      Arg("document", "integer", "For delete_document: the id of the document to delete."),
  });
  return s;
}

tool::Schema MemorySchema() {
  tool::Schema s;
  s.Name = "memory";
  s.FriendlyName = "Your memory";
  s.Description =
      "Your own long-term memory, which stays with you across conversations: save what you learn about doing the "
      "work, search it before work you may have done before, and open a note in full. File each under a fitting "
      "category and link related notes, so it grows into a map you can navigate.";
  s.About =
      "Lets an agent keep its own working notes between conversations: what it learned about how you work, decisions "
      "already made, mistakes not to repeat. It is private to that one agent and is not the shared knowledge the team "
      "reads.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kInternalWrite);
  s.FriendlyNarration = "Working with my memory";
  s.InputSchema = OperationSchema({
      Operation({"search", "save", "get"}),
      Arg("query", "string", "For search: what to look for. Required for search."),
      Arg("limit", "integer", "For search: the most results to return (default 10, max 25)."),
      Arg("category", "string",
          "For save: the category to file this note under, by name. A new name creates the category."),
      Arg("title", "string", "For save: the note's title. Re-using a title updates that note."),
      Arg("content", "string", "For save: the note itself, as plain Markdown."),
      IntegerList("related", "For save: ids of related notes (from search or get) to link this one to."),
      Arg("document", "integer", "For get: the id of the note to open."),
  });
  return s;
}

// Collects the tools first and registers them in one loop at the end, so the order of the pushes
// is the registration order. An empty maker skips its tool without an error.
base::Result<void> Register(tool::Registry& registry, const Deps& deps) {
  const Makers& m = deps.Makers;
  std::vector<tool::Tool> tools;
  // The computer tools come first as a whole vector; the rest are appended behind them.
  if (m.Computer) tools = m.Computer();
  tools.push_back(
      tool::Tool{.Schema = currenttime::Schema(), .Handle = currenttime::New(deps.Machines, deps.Zone, deps.Clock)});
  tools.push_back(recall::New(&deps.Store.Memory()));
  if (m.Integrations) tools.push_back(m.Integrations());
  tools.push_back(tool::Tool{.Schema = listmodels::Schema(), .Handle = listmodels::New(deps.Authorizer, deps.Store)});
  tools.push_back(
      tool::Tool{.Schema = setmodelstatus::Schema(), .Handle = setmodelstatus::New(deps.Authorizer, deps.Store)});
  if (m.HTTPRequest) tools.push_back(m.HTTPRequest());
  // The guide gets a pointer to the live registry, not a copy, so it can be built before the tools
  // further down are registered.
  tools.push_back(toolguide::New(Unowned(registry)));
  // The empty list means no knowledge bases. This handler stands in until BindBrains replaces it
  // for a turn.
  if (m.BrainRead) tools.push_back(tool::Tool{.Schema = BrainSchema(), .Handle = m.BrainRead({})});
  if (m.BrainWrite) {
    // No bases, no writer id and an empty name: the real writer is known only once a turn binds
    // the tool.
    tool::Tool t{.Schema = BrainWriteSchema(), .Handle = m.BrainWrite({}, std::nullopt, "")};
    if (m.BrainWriteValidator) t.Validate = m.BrainWriteValidator({});
    tools.push_back(std::move(t));
  }
  if (m.SkillWriter) tools.push_back(m.SkillWriter(std::nullopt, ""));
  for (auto& t : tools) {
    // Tools registered before a refusal stay in the registry; there is no rollback.
    if (auto r = registry.Register(std::move(t)); !r) return r;
  }
  return {};
}

void BindIntegrations(const Makers& makers, std::vector<Service> services, tool::Loadout& loadout) {
  auto it = loadout.Handlers.find("integrations");
  if (it == loadout.Handlers.end() || !makers.IntegrationsFor) return;
  // The on-demand schemas are copied now, so tools added to the loadout later are not seen by the
  // gateway. The shared_ptr lets copies of the lambda share one vector.
  auto on_demand = std::make_shared<const std::vector<tool::Schema>>(loadout.OnDemand);
  it->second = makers.IntegrationsFor(std::move(services), [on_demand] { return *on_demand; });
}

// Binds read and write separately, as a loadout may hold either one without the other. Neither is
// added when it is absent.
void BindBrains(const Makers& makers, const KnowledgeBases& brains, std::optional<int64_t> writer_id,
                const std::string& writer_name, tool::Loadout& loadout) {
  if (auto read = loadout.Handlers.find("brain"); read != loadout.Handlers.end() && makers.BrainRead) {
    read->second = makers.BrainRead(brains);
  }
  auto write = loadout.Handlers.find("brain_write");
  // Returning here also keeps a validator for brain_write out of a loadout that has no such tool.
  if (write == loadout.Handlers.end() || !makers.BrainWrite) return;
  write->second = makers.BrainWrite(brains, writer_id, writer_name);
  if (makers.BrainWriteValidator) loadout.Validators["brain_write"] = makers.BrainWriteValidator(brains);
}

void BindSkillWriter(const Makers& makers, std::optional<int64_t> writer_id, const std::string& writer_name,
                     tool::Loadout& loadout) {
  auto it = loadout.Handlers.find("write_skill");
  if (it == loadout.Handlers.end() || !makers.SkillWriter) return;
  // The maker builds a whole tool, but only its handler and validator are used; the loadout keeps
  // the schema it already has.
  tool::Tool bound = makers.SkillWriter(writer_id, writer_name);
  it->second = std::move(bound.Handle);
  loadout.Validators["write_skill"] = std::move(bound.Validate);
}

void BindToolGuide(tool::Loadout& loadout, std::vector<AgentTool> agent_tools) {
  auto it = loadout.Handlers.find("tool_guide");
  if (it == loadout.Handlers.end()) return;
  // Own tools are the declared schemas followed by the on-demand ones, copied so that later
  // changes to the loadout do not reach the guide. On-demand tools can therefore be looked up
  // although they are not in Schemas.
  std::vector<tool::Schema> own = loadout.Schemas;
  own.insert(own.end(), loadout.OnDemand.begin(), loadout.OnDemand.end());
  it->second = toolguide::Handler(std::make_shared<const TurnTools>(std::move(own), std::move(agent_tools)));
}

void AppendSkills(const Makers& makers, tool::Loadout& loadout, int64_t user_id, std::string_view device_id,
                  const std::vector<int64_t>& skills) {
  if (skills.empty() || !makers.Skills) return;
  // Without a Speaks maker this is false, so the agent can still search and load skills but gets
  // no tool to run them.
  bool exec = makers.Speaks && makers.Speaks(user_id, device_id, "skill_run");
  for (auto& t : makers.Skills(skills, exec)) {
    // The handler is stored before the schema is moved on the next line, because the key is read
    // from that schema's name.
    loadout.Handlers[t.Schema.Name] = std::move(t.Handle);
    loadout.Schemas.push_back(std::move(t.Schema));
  }
}

// Presence is decided by the optional alone, so an id of 0 would still add the tool. The schema is
// appended without looking for an existing one, so call this once per loadout.
void AppendMemory(const Makers& makers, tool::Loadout& loadout, std::optional<int64_t> memory,
                  std::optional<int64_t> writer_id, const std::string& writer_name) {
  if (!memory || !makers.Memory) return;
  loadout.Schemas.push_back(MemorySchema());
  loadout.Handlers["memory"] = makers.Memory(*memory, writer_id, writer_name);
}

// ---- TurnTools --------------------------------------------------------------

std::vector<std::string> TurnTools::Guided() const {
  // Lists own tools only; a guided tool of another agent can be looked up but is not advertised
  // here. Having topics without a guide is enough to be listed.
  std::vector<std::string> names;
  for (const auto& s : own_) {
    if (!s.Guide.empty() || !s.Topics.empty()) names.push_back(s.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<tool::Schema> TurnTools::Lookup(std::string_view name) const {
  // Own tools are searched first, so a name held by both sides resolves to the agent's own schema.
  for (const auto& s : own_) {
    if (s.Name == name) return s;
  }
  for (const auto& a : agents_) {
    if (a.Schema.Name == name) return a.Schema;
  }
  return std::nullopt;
}

// A linear search in which the first match wins. If an own tool and another agent's tool both
// carry the topic "shared/topic", the result names the own tool as its holder.
std::optional<tool::FoundTopic> TurnTools::LookupTopic(std::string_view id) const {
  for (const auto& s : own_) {
    for (const auto& t : s.Topics) {
      if (t.ID == id) return tool::FoundTopic{t, s.Name};
    }
  }
  for (const auto& a : agents_) {
    for (const auto& t : a.Schema.Topics) {
      if (t.ID == id) return tool::FoundTopic{t, a.Schema.Name};
    }
  }
  return std::nullopt;
}

std::string TurnTools::Owner(std::string_view name) const {
  // This loop must come before the agents' one: it keeps a tool held by both sides from being
  // reported as someone else's. An empty result does not tell an own tool from an unknown name, so
  // use Lookup to learn whether it exists.
  for (const auto& s : own_) {
    if (s.Name == name) return "";
  }
  for (const auto& a : agents_) {
    if (a.Schema.Name == name) return a.Agent;
  }
  return "";
}

}  // namespace kuv::tools
