-- Work handed to another agent that outlives the turn is tracked as a delegation.
-- The link from a delegation to its fleet is added once fleets exist.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_delegations (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  parent_tool_call_id VARCHAR(64) NOT NULL,
  agent_key VARCHAR(64) NOT NULL,
  mode VARCHAR(16) NOT NULL,
  device_id VARCHAR(64) NOT NULL DEFAULT '',
  fleet_id BIGINT UNSIGNED NULL DEFAULT NULL,
  task TEXT NULL DEFAULT NULL,
  status ENUM('running','done','failed','cancelled') NOT NULL DEFAULT 'running',
  attempts TINYINT UNSIGNED NOT NULL DEFAULT 1,
  progress JSON NULL,
  result JSON NULL,
  error_text TEXT NULL,
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_session (session_id),
  KEY idx_session_status (session_id, status),
  KEY fk_delegation_workspace (workspace_id),
  KEY idx_fleet (fleet_id, status),
  KEY idx_ws_created (workspace_id, created_at),
  CONSTRAINT fk_delegation_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_delegation_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_delegations;
