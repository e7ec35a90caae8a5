// The client that both hosted calendar services are spoken to through: JSON
// over HTTPS with the tool's sign-in grant, the token renewed once when the
// service refuses it, answers read within a limit and every failure status
// turned into one of the tool's kinds of error with a sentence for the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "calendartool/http.h"
#include "tool/template.h"

namespace kuv::calendartool {

inline constexpr size_t kMaxRESTAnswer = 20 * 1024 * 1024;

// Names with one or more values each; a name given twice sends both.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct RESTAnswer {
  int Status = 0;
  std::string Body;
};

class RESTAPI {
 public:
  // `base` is the API's root with its version path and no trailing slash;
  // `header` goes out on every request.
  RESTAPI(std::shared_ptr<const Client> client, std::string base, std::shared_ptr<tool::Grant> grant,
          Fields header = {});

  // One request with the current token, sent again once with a renewed one
  // after a 401. Statuses that mean the sign-in, the account's rights, a
  // stale write or the service itself failed come back as errors; any
  // other status is the caller's to read with Decode.
  base::Result<RESTAnswer> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                                const Fields& query = {}, const std::optional<base::Json>& body = std::nullopt,
                                const Fields& extra = {}) const;
  // One exchange with the given token.
  base::Result<RESTAnswer> Send(const base::Context& ctx, std::string_view method, std::string_view path,
                                const Fields& query, const std::string& body, const Fields& extra,
                                std::string_view token) const;

  const std::string& Base() const { return base_; }

 private:
  std::shared_ptr<const Client> client_;
  std::string base_;
  std::shared_ptr<tool::Grant> grant_;
  Fields header_;
};

// Reads a successful answer into `into` (none: only the status matters).
// `what` says what the call was for ("read the event").
base::Result<void> Decode(const RESTAnswer& answer, std::string_view what, base::Json* into);
// The service's own explanation of a failure, or the status's reason phrase.
std::string ProviderMessage(int status, std::string_view body);
// Members of an answer read leniently: a missing member or one of another
// type reads as empty.
std::string TextAt(const base::Json& j, const char* key);
bool FlagAt(const base::Json& j, const char* key);
int NumberAt(const base::Json& j, const char* key);
const base::Json& MemberAt(const base::Json& j, const char* key);

// "?a=1&b=2" with the names in byte order, or empty.
std::string QueryString(const Fields& query);

}  // namespace kuv::calendartool
