-- Model vendors accept only tool names made of letters, digits, '_' and '-', at
-- most 64 characters long. Each projected MCP tool is named after its server's
-- tool prefix, '_' and its remote name, with every other character replaced by
-- '_'; a name that would be longer than 64 characters, or that another tool of the
-- workspace already bears, stays as it is.

-- +kuv Up
UPDATE IGNORE tools t JOIN mcp_servers s ON s.id = t.mcp_server_id SET t.name = REGEXP_REPLACE(CONCAT(s.tool_prefix, '_', t.remote_name), '(?-i)[^A-Za-z0-9_-]', '_') WHERE t.kind = 'mcp' AND t.remote_name IS NOT NULL AND CHAR_LENGTH(CONCAT(s.tool_prefix, '_', t.remote_name)) <= 64 AND t.name <> BINARY REGEXP_REPLACE(CONCAT(s.tool_prefix, '_', t.remote_name), '(?-i)[^A-Za-z0-9_-]', '_');

-- +kuv Down
UPDATE IGNORE tools t JOIN mcp_servers s ON s.id = t.mcp_server_id SET t.name = CONCAT(s.tool_prefix, '_', t.remote_name) WHERE t.kind = 'mcp' AND t.remote_name IS NOT NULL AND t.name = BINARY REGEXP_REPLACE(CONCAT(s.tool_prefix, '_', t.remote_name), '(?-i)[^A-Za-z0-9_-]', '_') AND t.name <> BINARY CONCAT(s.tool_prefix, '_', t.remote_name) AND CHAR_LENGTH(CONCAT(s.tool_prefix, '_', t.remote_name)) <= 191;
