-- A fleet is a batch of delegations started by one tool call and answered once all
-- of its members are back; its members are delegations that carry its id.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_fleets (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  parent_tool_call_id VARCHAR(64) NOT NULL,
  model_id BIGINT UNSIGNED NULL DEFAULT NULL,
  size SMALLINT UNSIGNED NOT NULL,
  status ENUM('running','done','cancelled') NOT NULL DEFAULT 'running',
  deadline DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_session (session_id),
  KEY idx_status_deadline (status, deadline),
  KEY fk_fleet_model (model_id),
  KEY fk_fleet_workspace (workspace_id),
  CONSTRAINT fk_fleet_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_fleet_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_fleet_model FOREIGN KEY (model_id) REFERENCES ai_models (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE agent_delegations ADD CONSTRAINT fk_delegation_fleet FOREIGN KEY IF NOT EXISTS (fleet_id) REFERENCES agent_fleets (id) ON DELETE CASCADE;

-- +kuv Down
ALTER TABLE agent_delegations DROP FOREIGN KEY IF EXISTS fk_delegation_fleet;
DROP TABLE IF EXISTS agent_fleets;
