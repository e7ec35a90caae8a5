// Sorting failed model calls into a fixed set of classes, and remembering
// models that refuse to reason.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kuv::provider {

// The class of a failed model call: "key", "too_long", "limit", "rate",
// "content", "busy", "model", "vendor", "refused", "certificate",
// "address" (a web server answered at the address, but the vendor's
// service is not there), "unreachable" or "unknown". Looks through the vendors' error answers and
// stream error events, then certificate and network errors, and an expired
// deadline.
std::string Explain(const base::Error& err);

// The class of a vendor's error answer (status 0 when there is none).
std::string FromAnswer(int status, std::string_view type, std::string_view code, std::string_view message);

// The lower-cased message says the account's allowance is used up.
bool AllowanceUsedUp(std::string_view lower_message);

// True when the error's text says the model cannot take a reasoning request.
bool IsReasoningRefusal(const base::Error& err);

// The process-wide memory of model names that refused reasoning: streams of
// them are sent without reasoning for the life of the process. Safe for any
// number of tasks.
bool RefusesReasoning(std::string_view model);
void RememberReasoningRefusal(std::string_view model);

}  // namespace kuv::provider
