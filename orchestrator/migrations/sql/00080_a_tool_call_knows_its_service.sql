-- A tool call names the connected service its tool belongs to (empty for the
-- system's own tools). Calls of projected MCP tools take the name of their
-- server.

-- +kuv Up
ALTER TABLE agent_tool_calls ADD COLUMN IF NOT EXISTS service VARCHAR(255) NOT NULL DEFAULT '' AFTER friendly_name;
UPDATE agent_tool_calls c JOIN tools t ON t.workspace_id = c.workspace_id AND t.name = c.tool_name JOIN mcp_servers s ON s.id = t.mcp_server_id SET c.service = s.name WHERE c.service = '' AND t.kind = 'mcp';

-- +kuv Down
ALTER TABLE agent_tool_calls DROP COLUMN IF EXISTS service;
