// Authorship and the records of identity: workspaces, people, groups, roles,
// sign-in sessions, preferences, and the OAuth authorization server's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/record.h"

namespace kuv::model {

// Who does something: a person, or (user id 0) an agent or the system shown
// under `Name`.
struct Actor {
  int64_t UserID = 0;
  std::string Name;
};

// Who created a row. The id goes to 0 when the person is deleted; the name is
// frozen at the write and survives them. Embedded records inherit it, so its
// fields and operations sit at the record's own level.
struct Authored {
  int64_t CreatedBy = 0;
  std::string CreatedByName;

  void Made(const Actor& actor) {
    CreatedBy = actor.UserID;
    CreatedByName = actor.Name;
  }
};

// Who last changed a row.
struct Edited {
  int64_t UpdatedBy = 0;
  std::string UpdatedByName;

  void Changed(const Actor& actor) {
    UpdatedBy = actor.UserID;
    UpdatedByName = actor.Name;
  }
  // The editor already recorded, for a write that keeps the last editor.
  Actor Unchanged() const { return Actor{UpdatedBy, UpdatedByName}; }
};

struct Workspace : Authored, Edited {
  int64_t ID = 0;
  std::string Slug;         // derived by the system, unique, at most 64
  std::string Name;         // at most 255
  std::string Description;  // at most 1,024
  std::string Status;       // "active" or "suspended"
  Time CreatedAt;
  Time UpdatedAt;
};

// A person belongs to the installation; workspace membership is a relation
// the workspace store keeps.
struct User : Authored, Edited {
  int64_t ID = 0;
  std::string Email;         // unique, at most 255
  std::string Name;          // at most 255
  std::string PasswordHash;  // never shown
  std::string Status;        // "active" or "disabled"
  Time CreatedAt;
  Time UpdatedAt;
};

// Members are a relation kept by the store.
struct Group : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;  // unique in the workspace
};

// A role reaches people through the groups that hold it.
struct Role : Authored, Edited {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Name;
  std::vector<std::string> Permissions;  // catalogue keys; "*" grants all
};

// A refresh-token row of a first-party sign-in.
struct UserSession {
  int64_t ID = 0;
  std::string TokenHash;  // SHA-256 hex of the refresh token
  std::string FamilyID;   // rotation chain; empty for pre-family rows
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string UserAgent;
  std::string IP;
  bool Used = false;
  std::optional<Time> UsedAt;  // tells a prompt retry from a replay
  bool Revoked = false;
  Time ExpiresAt;
  Time CreatedAt;
};

// One preference of one person.
struct UserSetting {
  std::string Key;
  std::string Value;  // a word or a JSON document: the caller's business
  Time UpdatedAt;
};

struct OAuthClient : Authored, Edited {
  int64_t ID = 0;
  std::optional<int64_t> WorkspaceID;  // absent: belongs to no workspace
  std::string ClientID;
  std::string ClientSecretHash;  // bcrypt; empty for a client without one
  std::string ClientType;        // "public", "confidential" or "service"
  std::string Name;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> Scopes;
  bool IsDCR = false;
  std::string Status;  // "active" or "disabled"
  Time CreatedAt;
  Time UpdatedAt;
};

// Single use.
struct OAuthAuthCode {
  int64_t ID = 0;
  std::string CodeHash;
  int64_t ClientPK = 0;
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::string RedirectURI;
  std::vector<std::string> Scopes;
  std::string CodeChallenge;
  std::string FamilyID;  // of the tokens it gave; empty until redeemed
  Time ExpiresAt;
  Time CreatedAt;
};

struct OAuthAccessToken {
  int64_t ID = 0;
  std::string TokenHash;
  int64_t ClientPK = 0;
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::vector<std::string> Scopes;
  std::string Audience;  // empty when none
  std::string FamilyID;  // empty when none
  Time ExpiresAt;
  bool Revoked = false;
  Time CreatedAt;
};

// Each refresh token is single use; the family ties a chain of rotations.
struct OAuthRefreshToken {
  int64_t ID = 0;
  std::string TokenHash;
  int64_t ClientPK = 0;
  int64_t UserID = 0;
  int64_t WorkspaceID = 0;
  std::vector<std::string> Scopes;
  std::string FamilyID;
  std::optional<int64_t> ParentID;  // absent for the first of a family
  bool Used = false;
  std::optional<Time> UsedAt;  // when it was spent, if it was
  bool Revoked = false;
  Time ExpiresAt;
  Time CreatedAt;
};

// One consent per person and client.
struct OAuthConsent {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t ClientPK = 0;
  std::vector<std::string> Scopes;
  Time CreatedAt;
  Time UpdatedAt;
};

}  // namespace kuv::model
