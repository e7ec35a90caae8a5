// A secret stored with a record (an API key, a client secret, a password,
// a sign-in) was given for the place the record points at. When the record
// is changed to point elsewhere, every stored secret that is not entered
// again with the change is forgotten, and so is every sign-in made there:
// the server never offers a secret to an address it was not given for.
// Every way a record changes (its edit route, an import) asks these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/config_records.h"

namespace kuv::app {

// Whether two addresses differ in scheme, host or port.
bool AddressMoved(std::string_view from, std::string_view to);

// What an MCP connection keeps of what it stored when it changes from
// `before` to `after`, given which secrets the change enters again.
struct MCPSecretsKept {
  bool APIKey = true;
  bool ClientSecret = true;
  bool SignIn = true;  // the tokens of its sign-in
};
MCPSecretsKept KeptMCPSecrets(const model::MCPServer& before, const model::MCPServer& after, bool api_key_given,
                              bool client_secret_given);

// Whether a custom tool's settings point elsewhere: its configs `before`
// and `after` differ outside its secrets and its sign-in ("grant"). Every
// plain setting counts, since which of them say where a tool reaches
// differs from one template to the next.
bool ToolSettingsMoved(const base::Json& before, const base::Json& after, const std::vector<std::string>& secret_paths);

}  // namespace kuv::app
