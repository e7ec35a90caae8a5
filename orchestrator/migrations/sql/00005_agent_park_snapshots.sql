-- A turn that waits for a person's approval is written down as a park, so that an
-- approval survives a restart of the process that parked it. The link from a park
-- to its delegation is added once delegations exist.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_park_snapshots (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  token_hash CHAR(64) NOT NULL,
  token_seed VARCHAR(64) NOT NULL DEFAULT '',
  workspace_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  agent_id BIGINT UNSIGNED NULL,
  model_id BIGINT UNSIGNED NOT NULL,
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  tool_name VARCHAR(191) NOT NULL,
  tool_call_id VARCHAR(64) NOT NULL,
  tool_args JSON NOT NULL,
  action_hash CHAR(64) NOT NULL,
  definition_hash CHAR(64) NULL,
  agent_key VARCHAR(64) NULL,
  parent_tool_call_id VARCHAR(64) NULL,
  delegation_id BIGINT UNSIGNED NULL,
  handoff_mode VARCHAR(16) NULL,
  status ENUM('queued','pending','approved','rejected','expired') NOT NULL DEFAULT 'pending',
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  resolved_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_token_hash (token_hash),
  KEY idx_session (session_id),
  KEY idx_expires (expires_at),
  KEY idx_ws_status (workspace_id, status),
  KEY fk_park_user (user_id),
  KEY fk_park_delegation (delegation_id),
  CONSTRAINT fk_park_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_park_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_park_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_park_snapshots;
