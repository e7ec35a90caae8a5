/*
 * Builds the answers of tools and checks permissions. The refusals and failures go through
 * ErrorResult, which puts the sentence into the JSON content and the kind into Err; they return an
 * error themselves only when encoding fails. Require works differently: it reports through plain
 * errors, which its caller has to turn into an answer.
 */
#include "tool/result.h"

#include "base/jsonenc.h"

namespace kuv::tool {
namespace {

base::Result<Result> ErrorResult(std::string_view kind, std::string_view text, bool retry) {
  Json envelope = Json::object();
  envelope["error"] = std::string(text);
  // The member is left out when retry is false, not written as false. Transient("try later") gives
  // {"error":"try later","retry":true,"success":false}.
  if (retry) envelope["retry"] = true;
  envelope["success"] = false;
  auto encoded = base::EncodeJson(envelope);
  if (!encoded) return base::Fail(base::Errorf("encode tool error: {}", encoded.error()));
  Result r;
  r.Content = std::move(*encoded);
  r.Err = std::string(kind);
  return r;
}

}  // namespace

const base::Error ErrPermissionDenied = base::Error::Sentinel("permission denied");

base::Result<Result> Success(const Json& value) {
  auto encoded = base::EncodeJson(value);
  if (!encoded) return base::Fail(base::Errorf("encode tool result: {}", encoded.error()));
  Result r;
  r.Content = std::move(*encoded);
  return r;
}

base::Result<Result> BadArguments(std::string_view text) { return ErrorResult(kBadArguments, text, false); }
base::Result<Result> Blocked(std::string_view text) { return ErrorResult(kBlocked, text, false); }
base::Result<Result> Transient(std::string_view text) { return ErrorResult(kTransient, text, true); }
base::Result<Result> Failed(std::string_view text) { return ErrorResult(kFailed, text, false); }
base::Result<Result> Denied() { return ErrorResult(kDenied, "you do not have permission to do this", false); }

base::Result<void> Require(const base::Context& ctx, Authorizer& authorizer, int64_t user_id, int64_t workspace_id,
                           std::string_view permission) {
  auto allowed = authorizer.Authorize(ctx, user_id, workspace_id, permission);
  // Two separate questions: first whether the authorizer could answer at all, then what it
  // answered. The value may be read only after the first has passed.
  if (!allowed) return base::Fail(allowed.error());
  if (!*allowed) return base::Fail(ErrPermissionDenied);
  return {};
}

}  // namespace kuv::tool
