-- The permissions for outside MCP servers are named after them: every
-- "integrations:" key becomes the "mcp-servers:" key of the same action. A role
-- that already holds the new key only loses the old one.

-- +kuv Up
UPDATE IGNORE role_permissions SET permission = CONCAT('mcp-servers:', SUBSTRING(permission, 14)) WHERE permission IN ('integrations:view', 'integrations:create', 'integrations:edit', 'integrations:delete');
DELETE FROM role_permissions WHERE permission IN ('integrations:view', 'integrations:create', 'integrations:edit', 'integrations:delete');

-- +kuv Down
UPDATE IGNORE role_permissions SET permission = CONCAT('integrations:', SUBSTRING(permission, 13)) WHERE permission IN ('mcp-servers:view', 'mcp-servers:create', 'mcp-servers:edit', 'mcp-servers:delete');
DELETE FROM role_permissions WHERE permission IN ('mcp-servers:view', 'mcp-servers:create', 'mcp-servers:edit', 'mcp-servers:delete');
