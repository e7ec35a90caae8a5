// Public identifiers: what the API and links show instead of row ids. A kind
// prefix followed by the unpadded URL-safe Base64 of 16 random bytes from the
// system's cryptographic random source (always 22 characters).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::model {

inline constexpr std::string_view kConversationPrefix = "ch_";  // AgentSession.UID
inline constexpr std::string_view kAppPrefix = "app_";          // Artifact.UID
inline constexpr std::string_view kJobPrefix = "job_";          // Job.ID
inline constexpr std::string_view kRunbookRunPrefix = "rr_";    // RunbookRun.UID
inline constexpr std::string_view kRunPrefix = "run_";          // Run.UID
inline constexpr std::string_view kAttachmentPrefix = "at_";    // Attachment.PublicID
inline constexpr std::string_view kLeasePrefix = "pl_";         // a process lease

// Length of the random part of every identifier.
inline constexpr size_t kUIDRandomLength = 22;

// A new identifier of the kind `prefix` names. Fails only when the random
// source does ("model: read random: ..."); no identifier comes with the error.
base::Result<std::string> NewUID(std::string_view prefix);

}  // namespace kuv::model
