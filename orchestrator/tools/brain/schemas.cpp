// The declarations of the knowledge-base tools and the memory tool.
#include "base/jsonenc.h"
#include "tools/brain/brain.h"

namespace kuv::tools::brain {
namespace {

// The type named here has to agree with the letter the handler checks for the same argument: 's'
// for string, 'i' for integer, 'b' for boolean. If they differ, a model that follows the schema is
// told its arguments were not valid JSON.
tool::Property Arg(std::string name, std::string type, std::string description) {
  return {.Name = std::move(name), .Type = std::move(type), .Description = std::move(description)};
}

// The list has to match the names the handler compares against. A name added only here would be
// offered to the model and then refused as unknown.
tool::Property Operation(std::vector<std::string> operations) {
  return {
      .Name = "operation", .Type = "string", .Description = "What to do.", .Extra = {{"enum", std::move(operations)}}};
}

// Only "operation" is marked required, because which other arguments are needed depends on its
// value. The handlers check those and refuse with a message that says what is missing.
std::string OperationSchema(const std::vector<tool::Property>& properties) {
  return tool::ObjectSchema(properties, std::vector<std::string>{"operation"});
}

// Pairs with the 'a' type in the handlers, which read the list as integers; the items entry tells
// the model to send ids and not titles.
tool::Property IntegerList(std::string name, std::string description) {
  return {.Name = std::move(name),
          .Type = "array",
          .Description = std::move(description),
          .Extra = {{"items", {{"type", "integer"}}}}};
}

}  // namespace

// The name is also the key under which the source finds the handler to bind to a turn's brains.
// Renaming it only here would leave the tool with the empty list it was registered with.
tool::Schema BrainSchema() {
  tool::Schema s;
  s.Name = "brain";
  s.FriendlyName = "Knowledge";
  // Written to the model as "you", while About below describes the agent to the people it works
  // for; keep each in its own voice when editing.
  s.Description =
      "Search and read the knowledge bases assigned to you: discover lists them and their categories, search finds "
      "documents, get opens one in full with the related ones you can follow. Search here before answering from "
      "memory.";
  s.About =
      "Lets the agent read the knowledge bases it has been given: your policies, procedures, product detail, anything "
      "the business has written down for it. It reads only what each agent was assigned, and nothing else in the "
      "workspace.";
  s.Kind = std::string(tool::kBuiltin);
  // Holds because discover, search and get only read from the store. An operation that changes
  // something belongs in brain_write, where a validator prepares an approval card.
  s.Risk = std::string(tool::kReadOnly);
  s.FriendlyNarration = "Consulting knowledge";
  // The default of 10 and maximum of 25 are only words here. The limit applied comes from
  // SearchLimit in the handlers, so a change there needs the same change in this text and in the
  // memory schema.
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
  // The planner backs these promises: a title already in the category becomes an update, and a
  // locked base is refused for all five operations.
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
  // The brain is not needed for delete_document because the planner finds it from the document
  // itself. The other four operations are refused without it, even though the schema lists it as
  // optional.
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

// Added to a turn only when that turn has a memory brain, and never registered. The name must stay
// equal to the key the source uses for the handler, or the model would be shown a tool that
// nothing answers.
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
  // The same risk as brain_write, though the source attaches a validator only to brain_write, so
  // saving a note prepares no approval card.
  s.Risk = std::string(tool::kInternalWrite);
  s.FriendlyNarration = "Working with my memory";
  // There is no delete, and save takes no id: a note is replaced by saving again under the same
  // category and title. A changed title therefore makes a new note and leaves the old one in
  // place.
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

}  // namespace kuv::tools::brain
