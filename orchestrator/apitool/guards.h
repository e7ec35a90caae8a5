// What keeps an API connection tool inside what its administrator set: the
// verb policy decided before anything is sent, the redirect rule that lets
// a request follow a redirect only inside its address boundary (so the
// credential never travels elsewhere), and the scrubbing of the tool's own
// secrets from messages that may echo its settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/forms.h"

namespace kuv::apitool {

struct Auth;

// The seven verbs, in the order messages list them.
extern const std::vector<std::string> kVerbs;

struct Policy {
  std::string Mode;  // "allowlist" or "denylist"
  std::vector<std::string> Verbs;

  // Normalises in place: mode in lower case (blank is "denylist"), verbs in
  // upper case, without blanks or repeats, sorted.
  base::Result<void> Check();

  struct Decision {
    bool Permitted = false;
    std::string Reason;
  };
  Decision Permits(std::string_view method) const;
};

Policy PolicyFrom(const base::Json& j);

// Whether `path` lies inside `base`: "/v1" holds "/v1" and "/v1/x", not
// "/v10"; an empty base holds every path beginning with "/".
bool Under(std::string_view base, std::string_view path);

// "the API redirected outside this tool's address"; every refusal of a
// redirect wraps it, except an unusable boundary.
extern const base::Error ErrRedirectedOutside;

// Whether a request may follow a redirect to `next`: `boundary` is the
// address the request must stay under (blank: none), `so_far` the number of
// requests the chain already holds. The redirect's path is percent-decoded
// and its dot segments resolved before it is compared, so "/v1/../admin"
// counts as "/admin".
base::Result<void> CheckRedirect(std::string_view boundary, std::string_view next, int so_far);

// The text with each secret of four or more characters of the
// authentication and every value of the given pair lists replaced by
// "[removed]".
std::string Scrub(std::string text, const std::vector<std::vector<tool::Pair>>& pairs, const Auth& auth);

// A percent-decoded path with "." and ".." resolved and repeated slashes
// collapsed, always beginning with "/", without a trailing slash (except
// "/" itself). Shared by the redirect rule and the joining of paths.
std::string CleanPath(std::string_view path);

// Percent-decodes a path ("+" stays "+"); an error for a bad escape.
base::Result<std::string> DecodePath(std::string_view path);

}  // namespace kuv::apitool
