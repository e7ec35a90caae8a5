/*
 * Builds the JSON text by appending piece by piece, so the order of the fields is the order of the
 * calls in the switch. The kind decides which of id, status, text and value are written; the
 * others are ignored. A failed dump throws past the half-built string and comes back as the error.
 */
#include "shared/remote/messages.h"

namespace kuv::desktop::remote {

namespace {

// nlohmann's std::map objects keep their members sorted by key.
void Put(std::string& out, std::string_view key, const nlohmann::json& value) {
  // The comma needs no check for a first field, because "t" is already in the text.
  out += ',';
  out += nlohmann::json(key).dump();
  out += ':';
  // Strict handling makes dump throw on invalid UTF-8 instead of replacing or dropping bytes.
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

std::expected<std::string, std::string> EncodeRemoteMessage(const RemoteMessage& m) {
  using Kind = RemoteMessage::Kind;
  // Indexed by the enum's value, so the order must match Kind: kReply is 4 and gives "reply".
  static constexpr const char* kNames[] = {"pin",   "paired", "refused", "ready",  "reply", "opened",
                                           "event", "bytes",  "done",    "failed", "push"};
  try {
    std::string out = R"({"t":")";
    out += kNames[static_cast<int>(m.kind)];
    out += '"';
    // Missing text becomes JSON null, so a pin without text encodes as {"t":"pin","pin":null}.
    const nlohmann::json text = m.text ? nlohmann::json(*m.text) : nlohmann::json();
    const nlohmann::json value = m.value ? *m.value : nlohmann::json();
    switch (m.kind) {
      case Kind::kPin: Put(out, "pin", text); break;
      case Kind::kRefused: Put(out, "reason", text); break;
      case Kind::kPaired:
      case Kind::kReady: break;
      case Kind::kReply:
        Put(out, "id", m.id);
        Put(out, "status", m.status);
        // Tests the optional, not the JSON: an absent body is left out, while a body holding null
        // is sent.
        if (m.value) Put(out, "body", value);
        break;
      case Kind::kOpened:
        Put(out, "id", m.id);
        Put(out, "status", m.status);
        if (m.text) Put(out, "run", text);
        break;
      case Kind::kEvent:
        Put(out, "id", m.id);
        Put(out, "data", value);
        break;
      case Kind::kBytes:
        Put(out, "id", m.id);
        Put(out, "data", text);
        break;
      case Kind::kDone:
        Put(out, "id", m.id);
        Put(out, "status", m.status);
        if (m.text) Put(out, "content_type", text);
        break;
      case Kind::kFailed:
        Put(out, "id", m.id);
        Put(out, "reason", text);
        break;
      case Kind::kPush: Put(out, "message", value); break;
    }
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kuv::desktop::remote
