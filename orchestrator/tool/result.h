// The answers tools give the model: one JSON envelope for every answer, and
// every refusal or failure a sentence for the agent with an error kind,
// never an error that ends the turn.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kuv::tool {

// The value itself as JSON, no wrapping key. Fails only when the value has
// no JSON form ("encode tool result: %w"), a failure of the server.
base::Result<Result> Success(const Json& value);

// {"error":text,"success":false} under their kinds; Transient adds
// "retry":true between the two.
base::Result<Result> BadArguments(std::string_view text);
base::Result<Result> Blocked(std::string_view text);
base::Result<Result> Transient(std::string_view text);
base::Result<Result> Failed(std::string_view text);
// Always "you do not have permission to do this".
base::Result<Result> Denied();

// The workspace permission check that tools run before acting for a person:
// always in the workspace of the call, since a person's roles differ from
// one workspace to the next.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Result<bool> Authorize(const base::Context& ctx, int64_t user_id, int64_t workspace_id,
                                       std::string_view permission) = 0;
};

// "permission denied": the person lacks the permission.
extern const base::Error ErrPermissionDenied;

// Nothing when allowed, ErrPermissionDenied when not, the authorizer's own
// error when it could not tell.
base::Result<void> Require(const base::Context& ctx, Authorizer& authorizer, int64_t user_id, int64_t workspace_id,
                           std::string_view permission);

}  // namespace kuv::tool
