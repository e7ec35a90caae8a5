-- Runbooks: jobs written as steps that an agent carries out in order, with the
-- brains they may read and each step's tools (with fixed arguments) and skills.
-- Every role that may create agents may also manage runbooks.

-- +kuv Up
-- +kuv StatementBegin
CREATE TABLE IF NOT EXISTS runbooks (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  goal MEDIUMTEXT NOT NULL,
  model_id BIGINT UNSIGNED NULL,
  reasoning TINYINT(1) NOT NULL DEFAULT 0,
  settings JSON NULL,
  inputs JSON NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_runbook_ws_name (workspace_id, name),
  KEY fk_runbook_model (model_id),
  KEY fk_runbook_created_by (created_by),
  KEY fk_runbook_updated_by (updated_by),
  CONSTRAINT fk_runbook_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_model FOREIGN KEY (model_id) REFERENCES ai_models (id) ON DELETE SET NULL,
  CONSTRAINT fk_runbook_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_runbook_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- +kuv StatementEnd
CREATE TABLE IF NOT EXISTS runbook_brains (
  runbook_id BIGINT UNSIGNED NOT NULL,
  brain_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (runbook_id, brain_id),
  KEY idx_brain (brain_id),
  CONSTRAINT fk_runbook_brain_runbook FOREIGN KEY (runbook_id) REFERENCES runbooks (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_brain_brain FOREIGN KEY (brain_id) REFERENCES brains (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS runbook_steps (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  runbook_id BIGINT UNSIGNED NOT NULL,
  position INT UNSIGNED NOT NULL,
  title VARCHAR(255) NOT NULL,
  instructions MEDIUMTEXT NOT NULL,
  checks JSON NULL,
  max_rounds INT UNSIGNED NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_runbook_step_position (runbook_id, position),
  CONSTRAINT fk_runbook_step_runbook FOREIGN KEY (runbook_id) REFERENCES runbooks (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS runbook_step_tools (
  step_id BIGINT UNSIGNED NOT NULL,
  tool_id BIGINT UNSIGNED NOT NULL,
  preset JSON NULL,
  PRIMARY KEY (step_id, tool_id),
  KEY idx_tool (tool_id),
  CONSTRAINT fk_runbook_step_tool_step FOREIGN KEY (step_id) REFERENCES runbook_steps (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_step_tool_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS runbook_step_skills (
  step_id BIGINT UNSIGNED NOT NULL,
  skill_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (step_id, skill_id),
  KEY idx_skill (skill_id),
  CONSTRAINT fk_runbook_step_skill_step FOREIGN KEY (step_id) REFERENCES runbook_steps (id) ON DELETE CASCADE,
  CONSTRAINT fk_runbook_step_skill_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT held.role_id, granted.permission
FROM role_permissions held
JOIN (SELECT 'runbooks:view' AS permission UNION ALL SELECT 'runbooks:create' AS permission UNION ALL SELECT 'runbooks:edit' AS permission UNION ALL SELECT 'runbooks:delete' AS permission) granted
WHERE held.permission = 'agents:create';

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('runbooks:view', 'runbooks:create', 'runbooks:edit', 'runbooks:delete')
AND EXISTS (SELECT 1 FROM role_permissions held WHERE held.role_id = role_permissions.role_id AND held.permission = 'agents:create');
DROP TABLE IF EXISTS runbook_step_skills;
DROP TABLE IF EXISTS runbook_step_tools;
DROP TABLE IF EXISTS runbook_steps;
DROP TABLE IF EXISTS runbook_brains;
DROP TABLE IF EXISTS runbooks;
