// One call of an API connection tool: the agent's verb, path, query and
// body checked and sent under the base address with the credential
// attached, a refused token renewed once, and the answer in one envelope.
#pragma once

#include <memory>

#include "apitool/http.h"
#include "apitool/settings.h"
#include "apitool/tokens.h"
#include "tool/template.h"
#include "tool/tool.h"

namespace kuv::apitool {

// The most of an answer's body that is kept.
inline constexpr size_t kBodyLimit = 5 * 1024 * 1024;

// A handler over the settings of one tool. `client` and `tokens` may be
// null (a client of its own and a cache of its own are made), `machines`
// is needed only for a tool that reaches its API through the chat
// application, `grant` only for one that signs in.
tool::Handler MakeHandler(std::shared_ptr<const Client> client, std::shared_ptr<Tokens> tokens,
                          tool::Machines* machines, Settings settings, std::shared_ptr<tool::Grant> grant);

// The client of one call that opens its connection from the person's
// computer through `machines`.
std::shared_ptr<const Client> ReachClient(tool::Machines& machines, const tool::Call& call);

}  // namespace kuv::apitool
