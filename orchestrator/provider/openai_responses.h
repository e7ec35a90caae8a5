// The client of the OpenAI responses wire (the dialect "openai"). It speaks
// the responses API for Generate and Stream and takes its HTTP set-up and
// every other operation from a chat-completions client built with the same
// arguments.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "provider/dialect.h"
#include "provider/openai_compat.h"
#include "provider/provider.h"

namespace kuv::provider {

inline constexpr std::string_view kIncompleteAnswer = "the model stopped before it finished";

// Fails as NewOpenAICompatible does.
base::Result<std::shared_ptr<Provider>> NewOpenAIResponses(std::string api_key, std::string base_url,
                                                           std::shared_ptr<provider::outbound::Client> http,
                                                           const Dialect& dialect);

// The responses body of a request (without "stream").
base::Result<base::Json> ResponsesRequestBody(const GenerateRequest& req);

}  // namespace kuv::provider
