-- Inference machines belong to the deployment; a workspace reaches one through a
-- vendor that points at it, and deleting the machine deletes those vendors. A
-- single join token (replaced by per-person tokens later) lets people add
-- machines. Every role that may create vendors may also manage machines.

-- +kuv Up
-- +kuv StatementBegin
CREATE TABLE IF NOT EXISTS inference_nodes (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  node_id VARCHAR(64) NOT NULL,
  name VARCHAR(255) NOT NULL,
  base_url VARCHAR(512) NOT NULL,
  key_enc VARBINARY(2048) NOT NULL,
  version VARCHAR(32) NOT NULL DEFAULT '',
  cert_expires_at DATETIME(3) NULL,
  pinned_cert TEXT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  settings JSON NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_node_id (node_id),
  KEY fk_node_created_by (created_by),
  KEY fk_node_updated_by (updated_by),
  CONSTRAINT fk_node_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_node_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- +kuv StatementEnd
CREATE TABLE IF NOT EXISTS node_join_token (
  id TINYINT UNSIGNED NOT NULL DEFAULT 1,
  token_enc VARBINARY(2048) NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE ai_vendors ADD CONSTRAINT fk_vendor_node FOREIGN KEY IF NOT EXISTS (node_id) REFERENCES inference_nodes (id) ON DELETE CASCADE;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT held.role_id, granted.permission
FROM role_permissions held
JOIN (SELECT 'machines:view' AS permission UNION ALL SELECT 'machines:create' AS permission UNION ALL SELECT 'machines:edit' AS permission UNION ALL SELECT 'machines:delete' AS permission) granted
WHERE held.permission = 'vendors:create';

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('machines:view', 'machines:create', 'machines:edit', 'machines:delete')
AND EXISTS (SELECT 1 FROM role_permissions held WHERE held.role_id = role_permissions.role_id AND held.permission = 'vendors:create');
ALTER TABLE ai_vendors DROP FOREIGN KEY IF EXISTS fk_vendor_node;
DROP TABLE IF EXISTS node_join_token;
DROP TABLE IF EXISTS inference_nodes;
