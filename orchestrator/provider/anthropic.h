// The client of the Anthropic messages API (vendor key "anthropic").
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "provider/outbound/client.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int64_t kAnthropicDefaultMaxTokens = 4096;
inline constexpr int64_t kThinkingHeadroom = 4096;  // answer room over the thinking budget

// The thinking budget of a reasoning effort: low 1024, medium 2048, high
// 8192, max 16384; anything else 2048.
int64_t ThinkingBudget(std::string_view effort);

// A client for one API key; an empty base URL means the vendor's address.
// `http` is the HTTP client to send with (the process's default when null).
std::shared_ptr<Provider> NewAnthropic(std::string api_key, std::string base_url,
                                       std::shared_ptr<provider::outbound::Client> http = nullptr);

// The body of a messages request, as Generate (stream false) and Stream
// (stream true: with the cache marker) send it. Exposed for tests.
base::Result<base::Json> AnthropicRequestBody(const GenerateRequest& req, bool stream);

}  // namespace kuv::provider
