// The request side shared by the vendor clients: JSON and multipart bodies,
// retries of transient failures in the way the vendors' own client
// libraries do them, and turning error answers into the protocol's error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/outbound/client.h"

namespace kuv::provider {

// Retries after the first attempt: connection failures, 408, 409, 429 and
// 5xx answers (unless the vendor says "x-should-retry: false"), waiting as
// the vendor asks ("retry-after-ms", "retry-after", up to a minute) or
// 0.5 s doubling to 8 s with jitter.
inline constexpr int kMaxRetries = 2;

// Makes the error of a non-2xx answer, reading its body.
using ErrorAnswer = base::Error (*)(const base::Context&, const provider::outbound::Request&,
                                    provider::outbound::Response&);

// Sends the request (again when a retry is due) and answers a 2xx
// response, or the failure.
base::Result<provider::outbound::Response> Send(const base::Context& ctx, provider::outbound::Client& client,
                                                const provider::outbound::Request& req, ErrorAnswer error_answer);

// A JSON body, written compactly (invalid UTF-8 replaced).
std::string JsonBody(const base::Json& j);

// Reads a whole JSON answer (at most 64 MiB).
base::Result<base::Json> ReadJson(const base::Context& ctx, provider::outbound::Response& resp);

// Joins a base address and a route with exactly one slash between them.
std::string JoinURL(std::string_view base, std::string_view route);

// A multipart/form-data body: fields, then one file part.
struct Multipart {
  std::string ContentType;  // with its boundary
  std::string Body;
};
// Fails only when no random boundary can be drawn.
base::Result<Multipart> FormData(const std::vector<std::pair<std::string, std::string>>& fields,
                                 std::string_view file_field, std::string_view file_name, std::string_view file_bytes);

// The "%s:\n\n%s" form in which a text file is given to a model.
std::string TextFilePart(std::string_view file_name, std::string_view bytes);

}  // namespace kuv::provider
