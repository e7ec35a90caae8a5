#include "tools/recall/recall.h"

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"

namespace kuv::tools::recall {
namespace {

constexpr std::string_view kNothingYet = "(nothing remembered yet)";

std::string NoteOrNothing(std::string note) {
  if (base::TrimSpace(note).empty()) return std::string(kNothingYet);
  return note;
}

// The scope asked for, lower-cased and trimmed; arguments that are not an
// object with a text scope ask for both.
std::string ScopeOf(std::string_view args) {
  auto parsed = base::ParseJson(args);
  if (!parsed || !parsed->is_object()) return "";
  auto scope = parsed->find("scope");
  if (scope == parsed->end() || !scope->is_string()) return "";
  return base::AsciiLower(base::TrimSpace(scope->get<std::string>()));
}

}  // namespace

tool::Schema Schema() {
  tool::Schema s;
  s.Name = "recall";
  s.FriendlyName = "Recall what you know";
  s.Description =
      "Read what you remembered earlier: scope \"person\" for who you are helping and how they like their answers, "
      "\"workspace\" for how the work is done here. Omit scope for both. Read it when you start.";
  s.About =
      "Lets the agent read back what it has remembered about the person and about how work is done here, rather than "
      "carrying all of it in every conversation. It reads only.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  s.InputSchema = tool::ObjectSchema(
      {{.Name = "scope",
        .Type = "string",
        .Description =
            "Which notes to read: \"person\" for what you have learned about the person you are helping and how they "
            "like their answers, \"workspace\" for your own working notes on how the work is done well here. Leave it "
            "out for both.",
        .Extra = {{"enum", base::Json::array({"person", "workspace"})}}}},
      std::nullopt);
  return s;
}

tool::Tool New(store::MemoryStore* memories) {
  tool::Tool t;
  t.Schema = Schema();
  t.Handle = [memories](const base::Context& ctx, const tool::Call& call) -> base::Result<tool::Result> {
    if (memories == nullptr) return tool::Failed("there is nothing remembered here");
    const std::string scope = ScopeOf(call.Args);
    base::Json notes = base::Json::object();
    if (scope.empty() || scope == "person") {
      auto note = memories->UserMemory(ctx, call.WorkspaceID, call.UserID);
      if (!note) return tool::Failed("what you know about this person could not be read");
      notes["person"] = NoteOrNothing(std::move(*note));
    }
    if (scope.empty() || scope == "workspace") {
      auto note = memories->WorkspaceMemory(ctx, call.WorkspaceID);
      if (!note) return tool::Failed("your working notes could not be read");
      notes["workspace"] = NoteOrNothing(std::move(*note));
    }
    if (notes.empty()) return tool::BadArguments("scope must be \"person\", \"workspace\", or left out for both");
    return tool::Success(notes);
  };
  return t;
}

std::shared_ptr<Source> NewSource(const Deps& deps) { return Registering({New(&deps.Store.Memory())}); }

}  // namespace kuv::tools::recall
