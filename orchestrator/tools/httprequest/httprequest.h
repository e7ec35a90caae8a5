// http_request: one HTTP or HTTPS request to a public address, with any of
// seven methods, any headers and a JSON, form or raw body; the answer is
// the status, the content type and at most 30,720 bytes of the body. The
// address is checked before the request, and the safe client checks every
// connection and every redirect target again, so a public name that
// resolves to a private address is refused too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netguard/client.h"
#include "netguard/guard.h"
#include "tool/result.h"
#include "tool/tool.h"
#include "tools/source.h"

namespace kuv::tools::httprequest {

inline constexpr size_t kMaxBody = 30720;
inline constexpr base::Duration kLimit = std::chrono::seconds(60);
inline constexpr std::string_view kAgent = "KUV assistant";

// The handler's way out: a client bounded by a time limit, and the check
// of an address before any request.
struct Deps {
  std::function<std::shared_ptr<netguard::Client>(base::Duration limit)> Client;
  std::function<netguard::SSRFResult(const base::Context& ctx, std::string_view address)> CheckURL;
};

// The safe client and the address guard, over the system resolver.
Deps SystemDeps();

tool::Schema Schema();
tool::Handler Handler(Deps deps);

// The request of one call: the body by precedence (`json`'s text when not
// empty, else `form` encoded, else `body`), the headers but Host and
// Content-Length under their canonical names, the body's content type and
// the agent's user agent unless given. Fails with "the request could not
// be built" for an address that is not one, with a sentence for a header
// holding a control character (or a name holding a colon), or with the
// form's error.
base::Result<netguard::Request> BuildRequest(std::string_view method, std::string_view url, const base::Json& headers,
                                             std::string_view json, const std::optional<base::Json>& form,
                                             const std::optional<std::string>& body);

// "filter%5Bstatus%5D=open&tags%5B0%5D=a": members in byte order, lists by
// index and objects by member name in brackets.
base::Result<std::string> EncodeForm(const base::Json& form);

// A failure of the client as the agent is told it.
base::Result<tool::Result> ClassifyRequestError(const base::Error& err);

// Registers http_request over `deps`.
std::shared_ptr<Source> NewSource(Deps deps);
std::shared_ptr<Source> NewSource(const tools::Deps& deps);

}  // namespace kuv::tools::httprequest
