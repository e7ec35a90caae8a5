// The console's connections to outside MCP servers: list, create, change
// and delete them, sync their tools, list what a connection brought and
// begin its OAuth sign-in; and the two public routes that end a sign-in
// and describe this server as an OAuth client. No answer carries a key, a
// client secret or a token.
#pragma once

#include "api/router.h"
#include "app/mcpservers.h"
#include "app/permissions.h"

namespace kuv::api::mcpservers {

// "/mcp-servers" in the signed-in /v1 group.
void MountMCPServers(const Router& guarded, app::MCPConnections& mcp, app::Permissions& rights);
// "/connect/mcp/callback" and "/connect/mcp/client-metadata.json" on the
// root router.
void MountMCPCallback(Router& root, app::MCPConnections& mcp);

}  // namespace kuv::api::mcpservers
