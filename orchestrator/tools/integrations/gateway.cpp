#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/jsonenc.h"
#include "base/text.h"
#include "tool/result.h"
#include "tools/integrations/integrations.h"

namespace kuv::tools::integrations {

using base::Json;
using base::Result;

namespace {

constexpr size_t kSentenceCut = 160;

std::vector<tool::Schema> HeldBy(const HeldTools& held) { return held ? held() : std::vector<tool::Schema>{}; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A text of the arguments, empty when absent or not a text.
std::string TextOf(const Json& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

tool::Schema Schema() {
  // Members in sorted order at every level.
  Json properties = Json::object();
  properties["arguments"] = Json{
      {"description", "For call: the arguments for that tool, exactly as describe gave them."}, {"type", "object"}};
  properties["operation"] = Json{
      {"description",
       "services: the connected services and what each is called. tools: everything one service can do, by name, one "
       "line each. describe: one tool in full, with its exact arguments. call: run one."},
      {"enum", Json::array({"services", "tools", "describe", "call"})},
      {"type", "string"}};
  properties["service"] = Json{{"description", "For tools: which service, by name or alias."}, {"type", "string"}};
  properties["tool"] =
      Json{{"description", "For describe and call: the exact tool name, as tools listed it."}, {"type", "string"}};
  Json input = Json::object();
  input["properties"] = std::move(properties);
  input["required"] = Json::array({"operation"});
  input["type"] = "object";

  tool::Schema s;
  s.Name = "integrations";
  s.FriendlyName = "Connected services";
  s.Description =
      "Reach a service connected to this workspace. Their tools are NOT listed with your abilities, because there can "
      "be many: services lists what is connected, tools lists one service's tools, describe gives a tool's exact "
      "arguments, call runs it. Describe before calling rather than guessing arguments.";
  s.About =
      "Lets the agent reach the services connected to this workspace without carrying all of their tools in every "
      "conversation: it looks up what a service can do when it needs it, and runs one. What each service allows is "
      "unchanged, and every action it takes is still granted and confirmed exactly as it would be otherwise.";
  s.Kind = std::string(tool::kInternal);
  s.Risk = std::string(tool::kReadOnly);
  s.RequiresApproval = false;
  s.Dispatches = true;
  s.InputSchema = input.dump();
  return s;
}

bool BelongsTo(std::string_view service, const tool::Schema& schema) {
  if (base::EqualFoldAscii(schema.Service, service)) return true;
  const std::string_view trimmed = base::TrimSpace(service);
  if (trimmed.empty()) return false;
  return Lower(schema.Name).starts_with(Lower(trimmed) + "_");
}

std::string FirstSentence(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  const size_t end = trimmed.find_first_of(".\n");
  if (end != std::string_view::npos && end > 0) return std::string(base::TrimSpace(trimmed.substr(0, end + 1)));
  if (trimmed.size() <= kSentenceCut) return std::string(trimmed);
  return std::string(base::TrimSpace(trimmed.substr(0, kSentenceCut))) + "…";
}

Result<tool::Result> NothingBy(const HeldTools& held, std::string_view message) {
  std::vector<std::string> names;
  for (const auto& t : HeldBy(held)) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  Json out = Json::object();
  out["available"] = names;
  out["found"] = false;
  out["message"] = message;
  out["next"] =
      "call this with operation \"describe\" and one of those exact names, and never a name that is not in "
      "that list";
  return tool::Success(out);
}

Result<tool::Result> ListServices(const ServiceList& services, const HeldTools& held) {
  const std::vector<Service> connected = services ? services() : std::vector<Service>{};
  if (connected.empty()) {
    return tool::Success(Json{{"note", "no services are connected to this workspace"}, {"services", Json::array()}});
  }
  std::map<std::string, int64_t> counts;
  for (const auto& t : HeldBy(held)) ++counts[t.Service];
  Json list = Json::array();
  for (const auto& s : connected) {
    auto n = counts.find(s.Name);
    list.push_back(
        Json{{"alias", s.Alias}, {"id", s.ID}, {"service", s.Name}, {"tools", n == counts.end() ? 0 : n->second}});
  }
  return tool::Success(Json{{"next", "call this again with operation \"tools\" and a service to see what it can do"},
                            {"services", std::move(list)}});
}

Result<tool::Result> ListTools(const HeldTools& held, std::string_view service) {
  const std::string_view wanted = base::TrimSpace(service);
  if (wanted.empty()) return tool::BadArguments("say which service, by name or alias");
  std::vector<tool::Schema> found;
  for (auto& t : HeldBy(held)) {
    if (BelongsTo(wanted, t)) found.push_back(std::move(t));
  }
  if (found.empty()) {
    return NothingBy(held, fmt::format("No connected service called {} is available to you.", base::Quote(wanted)));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  Json list = Json::array();
  for (const auto& t : found) {
    list.push_back(Json{{"does", FirstSentence(t.Description)}, {"service", t.Service}, {"tool", t.Name}});
  }
  return tool::Success(Json{{"next", "call this again with operation \"describe\" and a tool for its exact arguments"},
                            {"tools", std::move(list)}});
}

Result<tool::Result> Describe(const HeldTools& held, std::string_view name) {
  const std::string_view wanted = base::TrimSpace(name);
  if (wanted.empty()) return tool::BadArguments("say which tool, by its exact name");
  for (const auto& t : HeldBy(held)) {
    if (t.Name != wanted) continue;
    Json arguments = Json::object();
    if (!t.InputSchema.empty()) arguments = base::ParseJsonValue(t.InputSchema);
    if (arguments.is_discarded()) arguments = Json(t.InputSchema);
    return tool::Success(Json{{"arguments", std::move(arguments)},
                              {"does", t.Description},
                              {"next", "call this again with operation \"call\", this tool, and those arguments"},
                              {"service", t.Service},
                              {"tool", t.Name}});
  }
  return NothingBy(held, fmt::format("No tool called {} is available to you.", base::Quote(wanted)));
}

tool::Handler New(ServiceList services, HeldTools held) {
  return [services = std::move(services), held = std::move(held)](const base::Context&,
                                                                  const tool::Call& call) -> Result<tool::Result> {
    // Whatever cannot be read stays empty, so unreadable arguments list
    // the services.
    const Json args = base::ParseJsonValue(call.Args);
    const std::string operation = Lower(base::TrimSpace(TextOf(args, "operation")));
    if (operation == "call") return tool::Failed("this ability cannot run a tool by itself");
    if (operation == "tools") return ListTools(held, TextOf(args, "service"));
    if (operation == "describe") return Describe(held, TextOf(args, "tool"));
    if (operation.empty() || operation == "services") return ListServices(services, held);
    return tool::BadArguments(R"(operation must be "services", "tools", "describe" or "call")");
  };
}

}  // namespace kuv::tools::integrations
