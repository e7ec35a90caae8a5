-- Each workspace's settings for the server's own MCP endpoint: which tools and
-- brains it exposes.

-- +kuv Up
CREATE TABLE IF NOT EXISTS mcp_settings (
  workspace_id BIGINT UNSIGNED NOT NULL,
  tool_config JSON NOT NULL,
  brain_config JSON NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (workspace_id),
  KEY fk_mcp_settings_created_by (created_by),
  KEY fk_mcp_settings_updated_by (updated_by),
  CONSTRAINT fk_mcp_settings_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_mcp_settings_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_mcp_settings_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS mcp_settings;
