-- The transcript becomes a list of steps instead of a list of messages: a step's
-- text, reasoning and tool calls each live in a table of their own, and a tool
-- result is stored once, on the call that produced it. The message-based tables
-- (tool_calls and the first agent_messages) are dropped. The links from a step to
-- its delegation and to its runbook run are added once those tables exist.

-- +kuv Up
DROP TABLE IF EXISTS tool_calls;
DROP TABLE IF EXISTS agent_messages;
CREATE TABLE IF NOT EXISTS agent_steps (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  seq INT NOT NULL,
  kind ENUM('user','assistant') NOT NULL,
  vendor VARCHAR(64) NULL,
  model VARCHAR(128) NULL,
  agent_key VARCHAR(64) NULL DEFAULT NULL,
  parent_tool_call_id VARCHAR(64) NULL DEFAULT NULL,
  delegation_id BIGINT UNSIGNED NULL DEFAULT NULL,
  runbook_run_id BIGINT UNSIGNED NULL DEFAULT NULL,
  runbook_step INT UNSIGNED NULL DEFAULT NULL,
  is_partial TINYINT(1) NOT NULL DEFAULT 0,
  attachments JSON NULL DEFAULT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_session_seq (session_id, seq),
  KEY idx_session (session_id),
  KEY idx_parent_call (session_id, parent_tool_call_id),
  KEY fk_step_delegation (delegation_id),
  KEY fk_step_runbook_run (runbook_run_id),
  CONSTRAINT fk_step_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_messages (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  step_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  role ENUM('user','assistant') NOT NULL,
  content LONGTEXT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_step (step_id),
  KEY idx_session (session_id),
  FULLTEXT KEY ft_content (content),
  CONSTRAINT fk_message_step FOREIGN KEY (step_id) REFERENCES agent_steps (id) ON DELETE CASCADE,
  CONSTRAINT fk_message_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_reasoning (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  step_id BIGINT UNSIGNED NOT NULL,
  content LONGTEXT NOT NULL,
  vendor VARCHAR(64) NULL,
  model VARCHAR(128) NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_step (step_id),
  CONSTRAINT fk_reasoning_step FOREIGN KEY (step_id) REFERENCES agent_steps (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_tool_calls (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  step_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  tool_call_id VARCHAR(64) NOT NULL,
  tool_name VARCHAR(64) NOT NULL,
  friendly_name VARCHAR(255) NULL,
  service VARCHAR(255) NOT NULL DEFAULT '',
  args JSON NULL,
  result JSON NULL,
  status ENUM('approval_required','running','completed','failed','rejected') NOT NULL,
  error_text TEXT NULL,
  duration_ms INT NULL,
  execution_order INT NOT NULL DEFAULT 0,
  requested_approval TINYINT(1) NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_session_call (session_id, tool_call_id),
  KEY idx_step (step_id),
  KEY idx_ws_status (workspace_id, status),
  KEY idx_ws_created (workspace_id, created_at, tool_name, status, duration_ms, friendly_name),
  CONSTRAINT fk_call_step FOREIGN KEY (step_id) REFERENCES agent_steps (id) ON DELETE CASCADE,
  CONSTRAINT fk_call_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_call_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_tool_calls;
DROP TABLE IF EXISTS agent_reasoning;
DROP TABLE IF EXISTS agent_messages;
DROP TABLE IF EXISTS agent_steps;
CREATE TABLE IF NOT EXISTS tool_calls (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  tool_call_id VARCHAR(64) NOT NULL,
  tool_name VARCHAR(64) NOT NULL,
  args JSON NULL,
  result JSON NULL,
  status ENUM('approval_required','running','completed','failed','rejected') NOT NULL,
  error_text TEXT NULL,
  duration_ms INT NULL,
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_session (session_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_messages (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  role ENUM('system','user','assistant','tool') NOT NULL,
  content LONGTEXT NULL,
  tool_call_id VARCHAR(64) NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_session (session_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
