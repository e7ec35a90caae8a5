#include "agent/memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kuv::agent {
namespace {

std::string StringMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void MemoryFlag::Raise(std::string_view word, std::string_view note) {
  raised = true;
  std::string scope;
  if (word == "person") scope = "user";
  if (word == "workspace") scope = "workspace";
  if (!scope.empty() && std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
  std::string_view trimmed = base::TrimSpace(note);
  if (trimmed.empty()) return;
  if (!hint.empty()) hint += '\n';
  hint += trimmed;
}

void NoteMemoryFlag(MemoryFlag& flag, std::string_view args) {
  auto j = nlohmann::json::parse(args, nullptr, false);
  flag.Raise(StringMember(j, "scope"), StringMember(j, "note"));
}

void FlagToolMistake(MemoryFlag* flag, const tool::Result& result, const tool::Schema& schema) {
  if (flag == nullptr) return;
  std::string hint = fmt::format("While using the {} ability you called it incorrectly and it failed. ",
                                 base::Quote(schema.FriendlyName.empty() ? schema.Name : schema.FriendlyName));
  auto envelope = nlohmann::json::parse(result.Content, nullptr, false);
  std::string reason(base::TrimSpace(StringMember(envelope, "error")));
  if (!reason.empty()) hint += fmt::format("The error was: {}. ", reason);
  std::string_view description = base::TrimSpace(schema.Description);
  if (!description.empty()) hint += fmt::format("What it does and how to call it: {} ", description);
  if (!schema.Guide.empty()) {
    hint += fmt::format("Its full usage guide, with the correct parameters and examples, is: {} ", schema.Guide);
  }
  hint += "Record a short working note on the correct way to use this ability so this mistake is not repeated.";
  flag->Raise("workspace", hint);
}

}  // namespace kuv::agent
