/*
 * Issues and checks signed texts that carry a user, a workspace and an expiry time. Issue encodes
 * the JSON and adds the signature after a dot; Verify compares the signature first and decodes the
 * payload after that, so a text with a wrong signature is not parsed. The signature covers the
 * encoded payload, not the JSON inside it.
 */
#include "auth/session.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/jsonenc.h"
#include "crypto/digest.h"

namespace kuv::auth {

using base::Errorf;
using base::Fail;
using base::Result;

const base::Error ErrInvalidSession = base::Error::Sentinel("invalid session");

namespace {

int64_t UnixNow(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

std::string SessionManager::Sign(std::string_view payload) const { return base::Base64URLEncode(key_.Sum(payload)); }

Result<std::string> SessionManager::Issue(int64_t user_id, int64_t workspace_id, std::chrono::seconds lifetime) const {
  // Keeps the members in the order they are set here; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["uid"] = user_id;
  j["ws"] = workspace_id;
  j["exp"] = UnixNow(clock_) + lifetime.count();
  std::string text;
  try {
    text = j.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("marshal session: {}", base::Error(e.what())));
  }
  std::string payload = base::Base64URLEncode(text);
  return payload + "." + Sign(payload);
}

Result<Session> SessionManager::Verify(std::string_view value) const {
  // URL-safe Base64 has no dot, so the first one ends the payload. A further dot stays in the
  // signature and makes the comparison fail.
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos) return Fail(ErrInvalidSession);
  const std::string_view payload = value.substr(0, dot);
  if (!crypto::SecretsEqual(value.substr(dot + 1), Sign(payload))) return Fail(ErrInvalidSession);
  auto text = base::Base64URLDecode(payload);
  if (!text) return Fail(ErrInvalidSession);
  const auto parsed = base::ParseSortedJson(*text);
  if (!parsed || !parsed->is_object()) return Fail(ErrInvalidSession);
  const nlohmann::json& j = *parsed;
  Session s;
  for (auto [key, field] : {std::pair{"uid", &s.UserID}, {"ws", &s.WorkspaceID}, {"exp", &s.ExpiresAt}}) {
    auto it = j.find(key);
    // A missing member stays 0. Without "exp" the value therefore counts as expired.
    if (it == j.end()) continue;
    if (!it->is_number_integer()) return Fail(ErrInvalidSession);
    *field = it->get<int64_t>();
  }
  if (UnixNow(clock_) >= s.ExpiresAt) return Fail(ErrInvalidSession);
  return s;
}

}  // namespace kuv::auth
