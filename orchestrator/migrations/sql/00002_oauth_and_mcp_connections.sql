-- The records of the server's own OAuth authorization server (clients,
-- authorization codes, access and refresh tokens, consents) and the workspace's
-- connections to outside MCP servers.

-- +kuv Up
CREATE TABLE IF NOT EXISTS oauth_clients (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NULL,
  client_id VARCHAR(64) NOT NULL,
  client_secret_hash VARCHAR(255) NULL,
  client_type ENUM('public','confidential','service') NOT NULL,
  name VARCHAR(255) NOT NULL,
  redirect_uris JSON NOT NULL,
  grant_types JSON NOT NULL,
  scopes JSON NOT NULL,
  is_dcr TINYINT(1) NOT NULL DEFAULT 0,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_client_id (client_id),
  KEY fk_oauth_client_workspace (workspace_id),
  KEY fk_oauth_client_created_by (created_by),
  KEY fk_oauth_client_updated_by (updated_by),
  CONSTRAINT fk_oauth_client_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_client_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_oauth_client_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS oauth_auth_codes (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  code_hash CHAR(64) NOT NULL,
  client_pk BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  redirect_uri VARCHAR(512) NOT NULL,
  scopes JSON NOT NULL,
  code_challenge VARCHAR(128) NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_code_hash (code_hash),
  KEY idx_expires (expires_at),
  KEY fk_oauth_code_user (user_id),
  KEY fk_oauth_code_workspace (workspace_id),
  CONSTRAINT fk_oauth_code_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_code_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS oauth_access_tokens (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  token_hash CHAR(64) NOT NULL,
  client_pk BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  scopes JSON NOT NULL,
  audience VARCHAR(128) NULL,
  family_id CHAR(32) NULL,
  expires_at DATETIME(3) NOT NULL,
  revoked TINYINT(1) NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_token_hash (token_hash),
  KEY idx_access_token_client (client_pk),
  KEY idx_family (family_id),
  KEY idx_expires (expires_at),
  KEY fk_oauth_access_user (user_id),
  KEY fk_oauth_access_workspace (workspace_id),
  CONSTRAINT fk_oauth_access_client FOREIGN KEY (client_pk) REFERENCES oauth_clients (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_access_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_access_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS oauth_refresh_tokens (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  token_hash CHAR(64) NOT NULL,
  client_pk BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  scopes JSON NOT NULL,
  family_id CHAR(32) NOT NULL,
  parent_id BIGINT UNSIGNED NULL,
  used TINYINT(1) NOT NULL DEFAULT 0,
  revoked TINYINT(1) NOT NULL DEFAULT 0,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_token_hash (token_hash),
  KEY idx_refresh_token_client (client_pk),
  KEY idx_family (family_id),
  KEY idx_expires (expires_at),
  KEY fk_oauth_refresh_user (user_id),
  KEY fk_oauth_refresh_workspace (workspace_id),
  CONSTRAINT fk_oauth_refresh_client FOREIGN KEY (client_pk) REFERENCES oauth_clients (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_refresh_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_oauth_refresh_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS oauth_consents (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  user_id BIGINT UNSIGNED NOT NULL,
  client_pk BIGINT UNSIGNED NOT NULL,
  scopes JSON NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_user_client (user_id, client_pk),
  CONSTRAINT fk_oauth_consent_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS mcp_servers (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(255) NOT NULL,
  url VARCHAR(512) NOT NULL,
  auth_type ENUM('none','api_key','oauth') NOT NULL DEFAULT 'none',
  api_key_enc VARBINARY(2048) NULL,
  oauth_client_id VARCHAR(255) NULL,
  oauth_client_secret_enc VARBINARY(2048) NULL,
  oauth_access_token_enc VARBINARY(4096) NULL,
  oauth_refresh_token_enc VARBINARY(4096) NULL,
  oauth_token_expires_at DATETIME(3) NULL,
  oauth_metadata JSON NULL,
  status ENUM('active','disabled') NOT NULL DEFAULT 'active',
  tool_prefix VARCHAR(64) NOT NULL,
  last_synced_at DATETIME(3) NULL,
  last_error TEXT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_name (workspace_id, name),
  UNIQUE KEY uniq_ws_prefix (workspace_id, tool_prefix),
  KEY fk_mcp_server_created_by (created_by),
  KEY fk_mcp_server_updated_by (updated_by),
  CONSTRAINT fk_mcp_server_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_mcp_server_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_mcp_server_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS mcp_servers;
DROP TABLE IF EXISTS oauth_consents;
DROP TABLE IF EXISTS oauth_refresh_tokens;
DROP TABLE IF EXISTS oauth_access_tokens;
DROP TABLE IF EXISTS oauth_auth_codes;
DROP TABLE IF EXISTS oauth_clients;
