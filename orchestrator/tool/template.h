// What templates of custom tools share: the parameters, variants and
// documentation a template declares, what building an instance takes and
// gives, the ticked-box reading of settings, and the seam to a person's own
// computer through their chat application.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kuv::tool {

struct Param {
  std::string Key;
  std::string Type;  // a JSON Schema type: "string", "array", "integer"...
  bool Required = false;
  std::string Description;
};

struct Variant {
  std::string Key;
  std::string Label;
};

// What Build is given.
struct Input {
  std::string Alias;
  std::string Variant;
  Json Settings = Json::object();  // flat keys ("ssh.host") to values
  std::string DisplayName;
  std::string Description;
  std::string Guide;
  std::map<std::string, std::string> ParamDescriptions;
};

// What Build gives: the declaration, the stored configuration and the guide.
struct Instance {
  tool::Schema Schema;
  std::string Config;
  std::string Guide;
};

struct Documentation {
  std::string Note;
  std::vector<Topic> Topics;
};

// {"type":"object","properties":{...},"required":[...]}: each parameter with
// its type and description (a non-blank one from `descriptions` replacing
// it), an empty "items" schema for arrays, "required" left out when none.
std::string InputSchema(const std::vector<Param>& params, const std::map<std::string, std::string>& descriptions);

// "1", "on", "yes" or "true", after trimming, in any case.
bool Ticked(std::string_view text);

// Whether a settings document asks to go through the person's chat
// application: "reach": {"chat": v} first, else the flat "reach.chat"; any
// value whose printed form is ticked.
bool ReachChat(std::string_view settings_json);

// The person's computer, reached through their chat application.
class Machines {
 public:
  virtual ~Machines() = default;
  // A connected byte stream (a socket descriptor, owned by the caller) to
  // host:port from that person's computer; `reason` is shown to them.
  virtual base::Result<int> Dial(const base::Context& ctx, int64_t user_id, const std::string& device_id,
                                 const std::string& host, int port, const std::string& reason) = 0;
};

// The context key under which callers that create or test a custom tool put
// the workspace id (int64_t).
inline const std::string kWorkspaceKey = "workspace_id";

}  // namespace kuv::tool
