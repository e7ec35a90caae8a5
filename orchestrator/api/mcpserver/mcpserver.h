// This server's own MCP endpoint, where a person's AI client reaches the
// workspace's tools: the public description at "/mcp/.well-known/mcp",
// and "/mcp" itself, JSON-RPC over streamable HTTP answered as JSON, each
// request behind a bearer token of the server's authorization server.
//
// A session is opened by "initialize" and named by the Mcp-Session-Id
// header afterwards; it belongs to the person and workspace that opened
// it, keeps the tool list made when it opened, ends after a while without
// requests, and a person keeps a bounded number of them open. A browser
// page of another origin is turned away before its token is looked at.
//
// The console's settings of the endpoint, which tools it exposes and
// which brains are chosen for it, are "/mcp-server" in the signed-in /v1
// group.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "api/router.h"
#include "app/knowledge.h"
#include "app/mcpservers.h"
#include "app/mcpsurface.h"
#include "app/permissions.h"
#include "base/clock.h"

namespace kuv::api::mcpserver {

// How long a session lives without a request, and how many a person keeps
// open in a workspace (opening one more closes the oldest).
struct SessionLimits {
  std::chrono::seconds Idle = std::chrono::minutes(30);
  size_t PerCaller = 16;
};

struct SurfaceOptions {
  std::string BaseURL;
  // Origins besides the base address's own whose pages may call "/mcp".
  std::vector<std::string> AllowedOrigins;
  SessionLimits Limits;
};

// "/mcp" and "/mcp/.well-known/mcp" on the root router.
void MountMCPSurface(Router& root, app::MCPSurface& surface, SurfaceOptions options);

// "/mcp-server" in the signed-in /v1 group.
void MountMCPSettings(const Router& guarded, app::MCPConnections& mcp, app::Knowledge& library,
                      app::Permissions& rights);

}  // namespace kuv::api::mcpserver
