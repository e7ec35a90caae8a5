-- The tools of a connected MCP server are projected into the workspace's tool
-- list; removing the server removes its projected tools.

-- +kuv Up
ALTER TABLE tools ADD CONSTRAINT fk_tool_mcp_server FOREIGN KEY IF NOT EXISTS (mcp_server_id) REFERENCES mcp_servers (id) ON DELETE CASCADE;

-- +kuv Down
ALTER TABLE tools DROP FOREIGN KEY IF EXISTS fk_tool_mcp_server;
