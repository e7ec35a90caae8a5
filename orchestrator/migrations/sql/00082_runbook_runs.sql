-- A runbook run is one runbook being carried out in a conversation, with a copy of
-- the runbook as it ran; the steps of its work are deleted with it. Every role
-- that does not hold "*" may run runbooks.

-- +kuv Up
CREATE TABLE IF NOT EXISTS runbook_runs (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid VARCHAR(32) NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  runbook_id BIGINT UNSIGNED NULL,
  name VARCHAR(255) NOT NULL,
  plan JSON NOT NULL,
  inputs JSON NULL,
  steps JSON NULL,
  status ENUM('running','waiting','completed','failed','stopped') NOT NULL DEFAULT 'running',
  step INT UNSIGNED NOT NULL DEFAULT 1,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_runbook_run_uid (uid),
  KEY idx_session_status (session_id, status),
  KEY idx_ws_created (workspace_id, created_at),
  KEY fk_runbook_run_user (user_id),
  KEY fk_runbook_run_runbook (runbook_id),
  CONSTRAINT fk_runbook_run_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_run_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_run_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_run_runbook FOREIGN KEY (runbook_id) REFERENCES runbooks (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE agent_steps ADD CONSTRAINT fk_step_runbook_run FOREIGN KEY IF NOT EXISTS (runbook_run_id) REFERENCES runbook_runs (id) ON DELETE CASCADE;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT r.id, granted.permission
FROM roles r
JOIN (SELECT 'runbooks:run' AS permission) granted
WHERE NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = r.id AND s.permission = '*');

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('runbooks:run')
AND NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = role_permissions.role_id AND s.permission = '*');
ALTER TABLE agent_steps DROP FOREIGN KEY IF EXISTS fk_step_runbook_run;
DROP TABLE IF EXISTS runbook_runs;
