#include "tool/template.h"

#include "base/text.h"

namespace kuv::tool {

std::string InputSchema(const std::vector<Param>& params, const std::map<std::string, std::string>& descriptions) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop = Json::object();
    prop["type"] = p.Type;
    std::string description = p.Description;
    if (auto it = descriptions.find(p.Key); it != descriptions.end() && !base::TrimSpace(it->second).empty()) {
      description = it->second;
    }
    prop["description"] = description;
    if (p.Type == "array") prop["items"] = Json::object();
    props[p.Key] = std::move(prop);
    if (p.Required) required.push_back(p.Key);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema.dump();
}

bool Ticked(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool ReachChat(std::string_view settings_json) {
  Json doc = Json::parse(settings_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const Json* value = nullptr;
  if (auto r = doc.find("reach"); r != doc.end() && r->is_object()) {
    if (auto c = r->find("chat"); c != r->end()) value = &*c;
  }
  if (value == nullptr) {
    if (auto flat = doc.find("reach.chat"); flat != doc.end()) value = &*flat;
  }
  if (value == nullptr || value->is_null()) return false;
  return Ticked(value->is_string() ? value->get<std::string>() : value->dump());
}

}  // namespace kuv::tool
