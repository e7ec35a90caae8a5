-- An agent names the tools a person must confirm before every call.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_confirm_tools (
  agent_id BIGINT UNSIGNED NOT NULL,
  tool_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (agent_id, tool_id),
  KEY fk_confirm_tool (tool_id),
  CONSTRAINT fk_confirm_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
  CONSTRAINT fk_confirm_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_confirm_tools;
