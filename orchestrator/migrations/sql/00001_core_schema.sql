-- The core of the schema: workspaces and the people in them, groups, roles and
-- their permission keys, the audit trail, AI vendors and their models, the tool
-- list and tool grants, agents with the tools they may call, workflows with their
-- versions and assignment rules, conversations, model calls and the job queue.
-- Two tables of the first transcript model (tool_calls and the first
-- agent_messages) start here and give way to the step-based transcript later.
-- Relationships to tables that appear in later migrations are added by those
-- migrations.

-- +kuv Up
CREATE TABLE IF NOT EXISTS users (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  email VARCHAR(255) NOT NULL,
  name VARCHAR(255) NOT NULL,
  password_hash VARCHAR(255) NOT NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_email (email),
  KEY fk_user_created_by (created_by),
  KEY fk_user_updated_by (updated_by),
  CONSTRAINT fk_user_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_user_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS workspaces (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  slug VARCHAR(64) NOT NULL,
  name VARCHAR(255) NOT NULL,
  description VARCHAR(1024) NOT NULL DEFAULT '',
  status ENUM('active','suspended') NOT NULL DEFAULT 'active',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_slug (slug),
  KEY fk_workspace_created_by (created_by),
  KEY fk_workspace_updated_by (updated_by),
  CONSTRAINT fk_workspace_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_workspace_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS user_groups_def (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_name (workspace_id, name),
  KEY fk_group_created_by (created_by),
  KEY fk_group_updated_by (updated_by),
  CONSTRAINT fk_groups_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_group_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_group_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS roles (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_name (workspace_id, name),
  KEY fk_role_created_by (created_by),
  KEY fk_role_updated_by (updated_by),
  CONSTRAINT fk_roles_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_role_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_role_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS user_group_members (
  user_id BIGINT UNSIGNED NOT NULL,
  group_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (user_id, group_id),
  KEY idx_group (group_id),
  CONSTRAINT fk_member_group FOREIGN KEY (group_id) REFERENCES user_groups_def (id) ON DELETE CASCADE,
  CONSTRAINT fk_member_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS group_roles (
  group_id BIGINT UNSIGNED NOT NULL,
  role_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (group_id, role_id),
  KEY fk_group_role_role (role_id),
  CONSTRAINT fk_group_role_group FOREIGN KEY (group_id) REFERENCES user_groups_def (id) ON DELETE CASCADE,
  CONSTRAINT fk_group_role_role FOREIGN KEY (role_id) REFERENCES roles (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS role_permissions (
  role_id BIGINT UNSIGNED NOT NULL,
  permission VARCHAR(128) NOT NULL,
  PRIMARY KEY (role_id, permission),
  CONSTRAINT fk_role_permission_role FOREIGN KEY (role_id) REFERENCES roles (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS audit_logs (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NULL,
  user_id BIGINT UNSIGNED NULL,
  action VARCHAR(128) NOT NULL,
  target VARCHAR(255) NOT NULL DEFAULT '',
  detail JSON NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_ws_created (workspace_id, created_at),
  KEY idx_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS ai_vendors (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  vendor_key VARCHAR(64) NOT NULL,
  name VARCHAR(255) NOT NULL,
  base_url VARCHAR(512) NULL,
  node_id BIGINT UNSIGNED NULL,
  credentials_enc VARBINARY(2048) NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  settings JSON NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_node (workspace_id, node_id),
  KEY idx_ws (workspace_id),
  KEY fk_vendor_node (node_id),
  KEY fk_vendor_created_by (created_by),
  KEY fk_vendor_updated_by (updated_by),
  CONSTRAINT fk_vendor_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_vendor_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_vendor_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS ai_models (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  vendor_id BIGINT UNSIGNED NOT NULL,
  model_key VARCHAR(128) NOT NULL,
  type ENUM('chat','embedding','rerank','stt','tts') NOT NULL DEFAULT 'chat',
  context_window INT NOT NULL DEFAULT 0,
  description TEXT NULL,
  input_price_per_1m DECIMAL(12,6) NOT NULL DEFAULT 0,
  output_price_per_1m DECIMAL(12,6) NOT NULL DEFAULT 0,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  settings JSON NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  measured_chars DOUBLE NOT NULL DEFAULT 0,
  measured_tokens DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_vendor_model (workspace_id, vendor_id, model_key),
  KEY fk_model_vendor (vendor_id),
  KEY fk_model_created_by (created_by),
  KEY fk_model_updated_by (updated_by),
  CONSTRAINT fk_model_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_model_vendor FOREIGN KEY (vendor_id) REFERENCES ai_vendors (id) ON DELETE CASCADE,
  CONSTRAINT fk_model_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_model_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS tools (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(191) NOT NULL,
  kind ENUM('builtin','custom','client','internal','mcp') NOT NULL,
  template VARCHAR(64) NULL,
  friendly_name VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  input_schema JSON NULL,
  risk ENUM('read_only','internal_write','external_communication','financial_action','destructive_action','admin_action') NOT NULL,
  requires_approval TINYINT(1) NOT NULL DEFAULT 0,
  config JSON NULL,
  guide MEDIUMTEXT NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  mcp_server_id BIGINT UNSIGNED NULL,
  remote_name VARCHAR(255) NULL,
  definition_hash CHAR(64) NULL,
  remote_missing TINYINT(1) NOT NULL DEFAULT 0,
  definition_changed_at DATETIME(3) NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_name (workspace_id, name),
  KEY idx_tool_mcp_server (mcp_server_id),
  KEY fk_tool_created_by (created_by),
  KEY fk_tool_updated_by (updated_by),
  CONSTRAINT fk_tool_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_tool_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_tool_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS tool_grants (
  tool_id BIGINT UNSIGNED NOT NULL,
  group_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (tool_id, group_id),
  KEY fk_grant_group (group_id),
  CONSTRAINT fk_grant_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE,
  CONSTRAINT fk_grant_group FOREIGN KEY (group_id) REFERENCES user_groups_def (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agents (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  agent_key VARCHAR(64) NOT NULL,
  name VARCHAR(255) NOT NULL,
  instructions MEDIUMTEXT NULL,
  model_id BIGINT UNSIGNED NULL,
  memory_brain_id BIGINT UNSIGNED NULL DEFAULT NULL,
  audio_model_id BIGINT UNSIGNED NULL DEFAULT NULL,
  reasoning TINYINT(1) NOT NULL DEFAULT 0,
  approval_ttl_seconds INT UNSIGNED NULL,
  max_iterations INT UNSIGNED NULL,
  max_fleet_agents SMALLINT UNSIGNED NULL,
  background_timeout_seconds INT UNSIGNED NULL,
  compact_offer_percent TINYINT UNSIGNED NULL,
  compact_at_percent TINYINT UNSIGNED NULL,
  compact_model_id BIGINT UNSIGNED NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  delegation_mode ENUM('auto','background','inline','fleet') NOT NULL DEFAULT 'auto',
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  settings JSON NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_key (workspace_id, agent_key),
  KEY fk_agent_model (model_id),
  KEY fk_agent_memory_brain (memory_brain_id),
  KEY fk_agent_audio_model (audio_model_id),
  KEY fk_agent_compact_model (compact_model_id),
  KEY fk_agent_created_by (created_by),
  KEY fk_agent_updated_by (updated_by),
  CONSTRAINT fk_agent_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_agent_model FOREIGN KEY (model_id) REFERENCES ai_models (id) ON DELETE SET NULL,
  CONSTRAINT fk_agent_audio_model FOREIGN KEY (audio_model_id) REFERENCES ai_models (id) ON DELETE SET NULL,
  CONSTRAINT fk_agent_compact_model FOREIGN KEY (compact_model_id) REFERENCES ai_models (id) ON DELETE SET NULL,
  CONSTRAINT fk_agent_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_agent_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_allowed_tools (
  agent_id BIGINT UNSIGNED NOT NULL,
  tool_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (agent_id, tool_id),
  KEY fk_allowed_tool (tool_id),
  CONSTRAINT fk_allowed_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
  CONSTRAINT fk_allowed_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS workflows (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  status ENUM('draft','published','archived') NOT NULL DEFAULT 'draft',
  created_by BIGINT UNSIGNED NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_ws_status (workspace_id, status),
  KEY fk_workflow_created_by (created_by),
  KEY fk_workflow_updated_by (updated_by),
  CONSTRAINT fk_workflow_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_workflow_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_workflow_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS workflow_versions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workflow_id BIGINT UNSIGNED NOT NULL,
  version INT NOT NULL,
  definition JSON NOT NULL,
  is_published TINYINT(1) NOT NULL DEFAULT 0,
  created_by BIGINT UNSIGNED NULL,
  created_at DATETIME(3) NOT NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_wf_version (workflow_id, version),
  KEY fk_workflow_version_created_by (created_by),
  CONSTRAINT fk_version_workflow FOREIGN KEY (workflow_id) REFERENCES workflows (id) ON DELETE CASCADE,
  CONSTRAINT fk_workflow_version_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS workflow_assignments (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workflow_id BIGINT UNSIGNED NOT NULL,
  match_type ENUM('group','role','user','channel') NOT NULL,
  match_value VARCHAR(128) NOT NULL,
  priority INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_wf (workflow_id),
  KEY idx_match (match_type, match_value),
  CONSTRAINT fk_assignment_workflow FOREIGN KEY (workflow_id) REFERENCES workflows (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_sessions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NULL,
  agent_id BIGINT UNSIGNED NULL,
  workflow_version_id BIGINT UNSIGNED NULL,
  parent_session_id BIGINT UNSIGNED NULL,
  artifact_id BIGINT UNSIGNED NULL DEFAULT NULL,
  artifact_mode ENUM('develop','use') NULL DEFAULT NULL,
  channel VARCHAR(32) NOT NULL,
  external_key VARCHAR(64) NULL,
  title VARCHAR(255) NULL,
  title_color VARCHAR(16) NULL DEFAULT NULL,
  status ENUM('running','waiting_user','waiting_approval','scheduled','completed','failed','cancelled') NOT NULL,
  approval_mode ENUM('manual','auto') NOT NULL DEFAULT 'manual',
  started_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  is_pinned TINYINT(1) NOT NULL DEFAULT 0,
  last_message_at DATETIME(3) NULL,
  finished_at DATETIME(3) NULL DEFAULT NULL,
  seen_at DATETIME(3) NULL DEFAULT NULL,
  message_count INT NOT NULL DEFAULT 0,
  next_seq INT NOT NULL DEFAULT 0,
  uid VARCHAR(32) NOT NULL,
  context_model_id BIGINT UNSIGNED NULL DEFAULT NULL,
  context_chars INT NOT NULL DEFAULT 0,
  context_base_chars INT NOT NULL DEFAULT 0,
  set_aside_before_seq INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_uid (uid),
  KEY idx_ws_status (workspace_id, status),
  KEY idx_ws_user (workspace_id, user_id),
  KEY idx_parent (parent_session_id),
  KEY idx_external (workspace_id, external_key),
  KEY idx_chat_list (workspace_id, user_id, is_pinned, last_message_at),
  KEY idx_session_artifact (artifact_id),
  KEY fk_session_context_model (context_model_id),
  KEY fk_session_user (user_id),
  KEY fk_session_agent (agent_id),
  KEY fk_session_version (workflow_version_id),
  FULLTEXT KEY ft_title (title),
  CONSTRAINT fk_session_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_session_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_session_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE SET NULL,
  CONSTRAINT fk_session_version FOREIGN KEY (workflow_version_id) REFERENCES workflow_versions (id) ON DELETE SET NULL,
  CONSTRAINT fk_session_parent FOREIGN KEY (parent_session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_session_context_model FOREIGN KEY (context_model_id) REFERENCES ai_models (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS model_calls (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NOT NULL,
  model_id BIGINT UNSIGNED NOT NULL,
  input_tokens BIGINT NOT NULL DEFAULT 0,
  output_tokens BIGINT NOT NULL DEFAULT 0,
  duration_ms INT NULL,
  status ENUM('completed','failed') NOT NULL,
  error_text TEXT NULL,
  created_at DATETIME(3) NOT NULL,
  input_chars BIGINT NOT NULL DEFAULT 0,
  cache_read_tokens BIGINT NOT NULL DEFAULT 0,
  cache_write_tokens BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_session (session_id),
  KEY idx_ws_created (workspace_id, created_at, model_id, session_id, input_tokens, output_tokens),
  CONSTRAINT fk_model_call_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_model_call_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS jobs (
  id CHAR(26) NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  kind VARCHAR(64) NOT NULL,
  subject VARCHAR(128) NOT NULL,
  payload JSON NULL,
  status ENUM('pending','running','completed','failed','dead') NOT NULL,
  attempts INT NOT NULL DEFAULT 0,
  max_attempts INT NOT NULL DEFAULT 5,
  last_error TEXT NULL,
  run_after DATETIME(3) NOT NULL,
  locked_by VARCHAR(128) NULL,
  locked_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL,
  completed_at DATETIME(3) NULL,
  PRIMARY KEY (id),
  KEY idx_status_run (status, run_after),
  KEY idx_ws_kind (workspace_id, kind),
  KEY idx_locked_by (locked_by),
  CONSTRAINT fk_job_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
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

-- +kuv Down
DROP TABLE IF EXISTS agent_messages;
DROP TABLE IF EXISTS tool_calls;
DROP TABLE IF EXISTS jobs;
DROP TABLE IF EXISTS model_calls;
DROP TABLE IF EXISTS agent_sessions;
DROP TABLE IF EXISTS workflow_assignments;
DROP TABLE IF EXISTS workflow_versions;
DROP TABLE IF EXISTS workflows;
DROP TABLE IF EXISTS agent_allowed_tools;
DROP TABLE IF EXISTS agents;
DROP TABLE IF EXISTS tool_grants;
DROP TABLE IF EXISTS tools;
DROP TABLE IF EXISTS ai_models;
DROP TABLE IF EXISTS ai_vendors;
DROP TABLE IF EXISTS audit_logs;
DROP TABLE IF EXISTS role_permissions;
DROP TABLE IF EXISTS group_roles;
DROP TABLE IF EXISTS user_group_members;
DROP TABLE IF EXISTS roles;
DROP TABLE IF EXISTS user_groups_def;
DROP TABLE IF EXISTS workspaces;
DROP TABLE IF EXISTS users;
