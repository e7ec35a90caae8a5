// The server's client of outside MCP servers over the streamable HTTP
// transport: a session opened with the initialize handshake, the server's
// tools with a fingerprint of each definition, one tool call, and the
// call's answer as plain text for an agent. Every request is a JSON-RPC
// POST whose answer is read as JSON or as an event stream; the session id
// the server gives is sent back on every later request, and closing the
// session deletes it. There is no standing stream from the server.
//
// A bearer token goes on every request; a redirect to another scheme, host
// or port fails the request instead of carrying the token there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "provider/outbound/client.h"

namespace kuv::mcpclient {

struct RemoteTool {
  std::string Name;
  std::string Title;        // may be empty
  std::string Description;  // may be empty
  std::string InputSchema;  // compact JSON, object keys sorted
  std::string DefinitionHash;
};

// SHA-256 over the name, a zero byte, the description, a zero byte and the
// schema's JSON text, as 64 lower-case hexadecimal digits.
std::string DefinitionHash(std::string_view name, std::string_view description, std::string_view input_schema);

// A tool result as text: its structured content's JSON alone when it has
// one, else one line per content part.
std::string Flatten(const nlohmann::json& result);

// The payload of an error that a limit on what one server may send made
// (its answer's size, the length of its tool list, the time it takes to
// list them): a sentence a person can be shown as it is.
struct Limit {
  std::string Sentence;
};

struct Answer {
  std::string Text;
  bool IsError = false;  // the server marked the answer as an error
};

class Session {
 public:
  // Opens a session: the handshake must finish within 30 s, every later
  // request within 300 s. Fails with "connect to mcp server: %w".
  static base::Result<std::unique_ptr<Session>> Dial(const base::Context& ctx, const std::string& url,
                                                     const std::string& bearer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session on the server; an error only when the server refused.
  base::Result<> Close();
  // Every tool, page after page, in the server's order; a failed page fails
  // the whole listing, and so do more than 100 pages, more than 1000 tools
  // or more than two minutes in all (a Limit).
  base::Result<std::vector<RemoteTool>> ListTools(const base::Context& ctx);
  // `arguments`: raw JSON, or empty for none. An answer larger than 8 MiB,
  // or whose text is larger than 1 MiB, fails with a Limit.
  base::Result<Answer> CallTool(const base::Context& ctx, const std::string& name, std::string_view arguments);

 private:
  Session(std::string url, std::string bearer);
  // Ends the session on the server, once: why the server refused, for
  // Close to report, and nothing to the destructor, which has nobody to
  // tell.
  std::optional<base::Error> End();
  // One request and its answer's result; a notification (no id) has none.
  base::Result<nlohmann::json> Call(const base::Context& ctx, const std::string& method, nlohmann::json params);
  base::Result<std::vector<RemoteTool>> List(const base::Context& ctx);
  base::Result<> Notify(const base::Context& ctx, const std::string& method);
  // POSTs the message, following redirects that keep the origin.
  base::Result<provider::outbound::Response> Exchange(const base::Context& ctx, const std::string& method,
                                                      const std::string& body);

  std::string url_;
  std::string bearer_;
  std::string session_id_;
  std::string protocol_version_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::shared_ptr<provider::outbound::Client> http_;
};

}  // namespace kuv::mcpclient
