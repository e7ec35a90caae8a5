#include "shared/tools/mod/result.h"

#include <set>

#include <fmt/format.h>

#include "base/jsonenc.h"

namespace kuv::desktop {

namespace {

std::string CompactSorted(const nlohmann::json& value) {
  // nlohmann's objects are ordered maps already; the dump keeps that order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EncodeCallResponse(const ToolResult& result) {
  std::string out;
  out.reserve(128);
  out += result.Ok ? R"({"ok":true)" : R"({"ok":false)";
  if (result.Content) {
    out += R"(,"content":)";
    out += CompactSorted(*result.Content);
  }
  if (!result.Kind.empty()) {
    out += R"(,"kind":)";
    base::AppendJsonString(out, result.Kind);
  }
  if (!result.Message.empty()) {
    out += R"(,"message":)";
    base::AppendJsonString(out, result.Message);
  }
  out += '}';
  return out;
}

size_t ResultBytes(const ToolResult& result) {
  size_t n = sizeof(ToolResult) + result.Kind.size() + result.Message.size();
  if (result.Content) n += CompactSorted(*result.Content).size();
  return n;
}

base::Result<Request> DecodeRequest(std::string_view text) {
  static const std::set<std::string, std::less<>> kKnown = {"tool", "args", "call", "resume"};
  std::set<std::string, std::less<>> seen;
  std::string twice;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && twice.empty()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (kKnown.contains(key) && !seen.insert(key).second) twice = key;
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("{}", e.what()));
  }
  if (!twice.empty()) return base::Fail(base::Errorf("the key \"{}\" is given twice", twice));
  if (!doc.is_object()) return base::Fail(base::Errorf("the request is a JSON {}, not an object", doc.type_name()));
  Request r;
  auto tool = doc.find("tool");
  if (tool == doc.end()) return base::Fail(base::Errorf("missing field \"tool\""));
  if (!tool->is_string()) return base::Fail(base::Errorf("\"tool\" is a {}, not a string", tool->type_name()));
  r.Tool = tool->get<std::string>();
  if (auto args = doc.find("args"); args != doc.end()) r.Args = std::move(*args);
  if (auto call = doc.find("call"); call != doc.end()) {
    if (!call->is_string()) return base::Fail(base::Errorf("\"call\" is a {}, not a string", call->type_name()));
    r.Call = call->get<std::string>();
  }
  if (auto resume = doc.find("resume"); resume != doc.end()) {
    if (!resume->is_boolean()) {
      return base::Fail(base::Errorf("\"resume\" is a {}, not a boolean", resume->type_name()));
    }
    r.Resume = resume->get<bool>();
  }
  return r;
}

std::string ClipToTail(std::string_view text, uint64_t cut_before) {
  constexpr size_t kShown = 98304;
  if (cut_before == 0 && text.size() <= kShown) return std::string(text);
  size_t at = text.size() > kShown ? text.size() - kShown : 0;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return fmt::format("[the first {} characters are not shown]\n{}", cut_before + at, text.substr(at));
}

ToolResult UnreadableArguments(std::string_view fault) {
  return ToolResult::BadArguments(fmt::format("the arguments could not be read: {}", fault));
}

}  // namespace kuv::desktop
