-- Every turn is a run with a durable row: what it belongs to, who asked for it and
-- how it ended, so that a restarted server can tell a run that was cut off.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_runs (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid VARCHAR(32) NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  status ENUM('running','completed','failed','waiting_approval','cancelled','interrupted') NOT NULL DEFAULT 'running',
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_uid (uid),
  KEY idx_session (session_id, id),
  KEY idx_status (status),
  KEY fk_run_user (user_id),
  KEY idx_ws_created (workspace_id, created_at, session_id, status, user_id),
  CONSTRAINT fk_run_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_run_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_run_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_runs;
