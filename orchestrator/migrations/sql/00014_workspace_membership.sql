-- People are no longer bound to one workspace: a user is unique by e-mail address
-- across the whole database, and memberships say in which workspaces a person may
-- act. A users table that still carries its workspace column gives every user a
-- membership of that workspace before the column goes.

-- +kuv Up
CREATE TABLE IF NOT EXISTS workspace_members (
  workspace_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (workspace_id, user_id),
  KEY idx_member_user (user_id),
  CONSTRAINT fk_ws_member_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_ws_member_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
SET @kuv_member_sql = IF(EXISTS (SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'users' AND COLUMN_NAME = 'workspace_id'), 'INSERT IGNORE INTO workspace_members (workspace_id, user_id, created_at) SELECT u.workspace_id, u.id, UTC_TIMESTAMP(3) FROM users u JOIN workspaces w ON w.id = u.workspace_id', 'SELECT 1');
EXECUTE IMMEDIATE @kuv_member_sql;
ALTER TABLE users ADD UNIQUE KEY IF NOT EXISTS uniq_email (email);
ALTER TABLE users DROP INDEX IF EXISTS uniq_ws_email;
ALTER TABLE users DROP COLUMN IF EXISTS workspace_id;

-- +kuv Down
ALTER TABLE users ADD COLUMN IF NOT EXISTS workspace_id BIGINT UNSIGNED NULL AFTER id;
UPDATE users SET workspace_id = (SELECT MIN(m.workspace_id) FROM workspace_members m WHERE m.user_id = users.id) WHERE workspace_id IS NULL;
ALTER TABLE users ADD UNIQUE KEY IF NOT EXISTS uniq_ws_email (workspace_id, email);
ALTER TABLE users DROP INDEX IF EXISTS uniq_email;
DROP TABLE IF EXISTS workspace_members;
