-- Apps: small web applications that people have an agent build. The handle is
-- unique across the installation because an app's folder and database are named
-- after it. Every role that does not hold "*" may build apps.

-- +kuv Up
CREATE TABLE IF NOT EXISTS artifacts (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  uid VARCHAR(32) NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  session_id BIGINT UNSIGNED NULL,
  handle VARCHAR(48) NOT NULL,
  name VARCHAR(120) NOT NULL,
  description TEXT NOT NULL,
  brief MEDIUMTEXT NOT NULL,
  server VARCHAR(16) NOT NULL,
  database_engine VARCHAR(16) NOT NULL,
  look VARCHAR(32) NOT NULL,
  icon TEXT NULL,
  icon_tone VARCHAR(16) NOT NULL DEFAULT '',
  icon_image MEDIUMBLOB NULL,
  port INT UNSIGNED NOT NULL DEFAULT 0,
  starts_with_kuv TINYINT(1) NOT NULL DEFAULT 0,
  data_access VARCHAR(16) NOT NULL DEFAULT 'records',
  data_policy TEXT NULL,
  data_call_routines TINYINT(1) NOT NULL DEFAULT 0,
  origin VARCHAR(32) NOT NULL DEFAULT '',
  build_only TINYINT(1) NOT NULL DEFAULT 0,
  secrets_enc VARBINARY(1024) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_artifact_uid (uid),
  UNIQUE KEY uniq_artifact_handle (handle),
  UNIQUE KEY uniq_artifact_session (session_id),
  KEY idx_artifact_owner (workspace_id, user_id),
  KEY fk_artifact_user (user_id),
  CONSTRAINT fk_artifact_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE SET NULL,
  CONSTRAINT fk_artifact_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT r.id, granted.permission
FROM roles r
JOIN (SELECT 'apps:build' AS permission) granted
WHERE NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = r.id AND s.permission = '*');

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('apps:build')
AND NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = role_permissions.role_id AND s.permission = '*');
DROP TABLE IF EXISTS artifacts;
