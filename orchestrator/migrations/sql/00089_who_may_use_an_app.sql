-- An app is shared with people and groups, and each workspace settles which
-- database engines new apps may use and whether apps may ask the assistant. Every
-- role that may edit roles may also manage apps.

-- +kuv Up
CREATE TABLE IF NOT EXISTS artifact_user_grants (
  artifact_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (artifact_id, user_id),
  KEY fk_artifact_user_grant_user (user_id),
  CONSTRAINT fk_artifact_user_grant_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_user_grant_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS artifact_group_grants (
  artifact_id BIGINT UNSIGNED NOT NULL,
  group_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (artifact_id, group_id),
  KEY fk_artifact_group_grant_group (group_id),
  CONSTRAINT fk_artifact_group_grant_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_group_grant_group FOREIGN KEY (group_id) REFERENCES user_groups_def (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS artifact_settings (
  workspace_id BIGINT UNSIGNED NOT NULL,
  allow_mariadb TINYINT(1) NOT NULL DEFAULT 1,
  allow_postgres TINYINT(1) NOT NULL DEFAULT 1,
  allow_sqlite TINYINT(1) NOT NULL DEFAULT 1,
  allow_ask TINYINT(1) NOT NULL DEFAULT 1,
  updated_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (workspace_id),
  KEY fk_artifact_setting_created_by (created_by),
  KEY fk_artifact_setting_updated_by (updated_by),
  CONSTRAINT fk_artifact_settings_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_setting_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_artifact_setting_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT held.role_id, granted.permission
FROM role_permissions held
JOIN (SELECT 'apps:manage' AS permission) granted
WHERE held.permission = 'roles:edit';

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('apps:manage')
AND EXISTS (SELECT 1 FROM role_permissions held WHERE held.role_id = role_permissions.role_id AND held.permission = 'roles:edit');
DROP TABLE IF EXISTS artifact_settings;
DROP TABLE IF EXISTS artifact_group_grants;
DROP TABLE IF EXISTS artifact_user_grants;
