#include "shared/link/wire.h"

#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/jsonenc.h"

namespace kuv::desktop {

namespace {

void AppendString(std::string& out, std::string_view key, std::string_view value) {
  base::AppendJsonString(out, key);
  out += ':';
  base::AppendJsonString(out, value);
}

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& LogSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string EncodeLinkRecord(const LinkRecord& record) {
  std::string out = "{";
  AppendString(out, "type", record.Type);
  if (!record.Token.empty()) {
    out += ',';
    AppendString(out, "token", record.Token);
  }
  if (!record.Ticket.empty()) {
    out += ',';
    AppendString(out, "ticket", record.Ticket);
  }
  if (!record.Reason.empty()) {
    out += ',';
    AppendString(out, "reason", record.Reason);
  }
  if (!record.Runs.empty()) {
    out += R"(,"runs":{)";
    bool first = true;
    for (const auto& [name, version] : record.Runs) {
      if (!first) out += ',';
      first = false;
      base::AppendJsonString(out, name);
      out += fmt::format(":{}", version);
    }
    out += '}';
  }
  out += '}';
  return out;
}

std::string LinkSocketAddress(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  if (server.starts_with("https://")) return fmt::format("wss://{}", server.substr(8));
  if (server.starts_with("http://")) return fmt::format("ws://{}", server.substr(7));
  return fmt::format("wss://{}", server);
}

std::optional<OpenRequest> ReadOpenRequest(std::string_view text) {
  static const std::set<std::string, std::less<>> kKnown = {"type", "ticket", "kind", "host", "port"};
  std::set<std::string, std::less<>> seen;
  bool twice = false;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (kKnown.contains(key) && !seen.insert(key).second) twice = true;
      }
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (twice || !doc.is_object()) return std::nullopt;
  OpenRequest r;
  auto text_of = [&](const char* key, std::string& into) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!doc.contains("type") || !text_of("type", r.Type)) return std::nullopt;
  if (!text_of("ticket", r.Ticket) || !text_of("kind", r.Kind) || !text_of("host", r.Host)) return std::nullopt;
  if (auto it = doc.find("port"); it != doc.end()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) return std::nullopt;
    r.Port = static_cast<uint16_t>(it->get<uint64_t>());
  }
  return r;
}

void LinkLog(std::string_view message) {
  std::lock_guard lock(LogMutex());
  std::string line = fmt::format("link: {}\n", message);
  if (LogSink()) {
    LogSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLinkLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(LogMutex());
  LogSink() = std::move(sink);
}

}  // namespace kuv::desktop
