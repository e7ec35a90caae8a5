-- What people upload to a chat, with the text the reading model made of it. The
-- bytes live in the file store under the file's public identifier, never under a
-- path a person typed.

-- +kuv Up
CREATE TABLE IF NOT EXISTS attachments (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  public_id VARCHAR(64) NOT NULL,
  workspace_id BIGINT UNSIGNED NOT NULL,
  user_id BIGINT UNSIGNED NOT NULL,
  file_name VARCHAR(255) NOT NULL,
  file_type VARCHAR(32) NOT NULL,
  size_bytes BIGINT UNSIGNED NOT NULL,
  extraction MEDIUMTEXT NULL,
  extracted_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_attachment_public_id (public_id),
  KEY idx_attachment_owner (workspace_id, user_id),
  KEY fk_attachment_user (user_id),
  CONSTRAINT fk_attachment_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_attachment_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS attachments;
