// The actions of a running app as tools of the person's turn, and what the
// agent reads of the app's answer to one.
#include <fmt/format.h>

#include <map>

#include "base/jsonenc.h"
#include "tool/result.h"
#include "tools/apptools/apptools.h"

namespace kuv::tools::apptools {

// Turns the actions an app declares into tools for the agent, and the app's HTTP answer to such a
// call back into a tool result. ActionTools builds each tool name from the app's handle and the
// action's own name, and ActionName cuts that prefix off again, so the two formats must stay the
// same. ActionResult reads the status first and looks into the body only for 200 and 400.
std::vector<HeldAction> ActionTools(std::string_view handle, std::string_view app_name,
                                    const std::vector<workshop::ActionInfo>& actions) {
  std::vector<HeldAction> held;
  for (const auto& action : actions) {
    std::string name = fmt::format("app_{}__{}", handle, action.Name);
    if (name.size() > tool::kMaxNameLength) continue;
    HeldAction h;
    h.Schema.Name = std::move(name);
    h.Schema.FriendlyName = fmt::format("{}: {}", app_name, action.Title);
    h.Schema.Description = action.Description;
    h.Schema.FriendlyNarration = action.Title;
    // An input that is empty or does not parse gives way to an object schema with no properties,
    // so the action is still offered.
    const bool valid = !action.Input.empty() && !base::ParseJsonValue(action.Input).is_discarded();
    h.Schema.InputSchema = valid ? action.Input : tool::ObjectSchema({}, std::nullopt);
    h.Schema.Kind = std::string(tool::kInternal);
    h.Schema.Risk = std::string(action.Changes ? tool::kInternalWrite : tool::kReadOnly);
    h.Group = action.Group;
    held.push_back(std::move(h));
  }
  return held;
}

std::string ActionName(std::string_view handle, std::string_view tool_name) {
  const std::string prefix = fmt::format("app_{}__", handle);
  if (tool_name.starts_with(prefix)) return std::string(tool_name.substr(prefix.size()));
  return std::string(tool_name);
}

Answered ActionResult(int status, std::string_view body) {
  const Json answer = base::ParseJsonValue(body);
  switch (status) {
    case 200:
      if (!answer.is_object()) return Failure("the app answered in a way that could not be read");
      // A 200 without "result" is still a success and answers JSON null.
      return Answer(answer.contains("result") ? answer["result"] : Json());
    case 400: {
      std::string sentence;
      if (answer.is_object()) {
        if (auto d = answer.find("error_description"); d != answer.end() && d->is_string()) sentence = *d;
        if (auto f = answer.find("fields"); f != answer.end() && f->is_object()) {
          // The map puts the fields in order of name, whatever order the app sent.
          std::map<std::string, std::string> fields;
          for (const auto& [name, message] : f->items()) {
            fields[name] = message.is_string() ? message.get<std::string>() : message.dump();
          }
          for (const auto& [name, message] : fields) sentence += fmt::format("; {} {}", name, message);
        }
      }
      // Without a description the sentence opens with the separator: "; email is taken; name is
      // required" loses its first two characters.
      if (sentence.starts_with("; ")) sentence.erase(0, 2);
      return tool::BadArguments(sentence);
    }
    case 403: return tool::Denied();
    case 404: return Failure("the app no longer has that action");
    default: return Failure("the app could not do it");
  }
}

}  // namespace kuv::tools::apptools
