-- Join tokens belong to the person who asked for one: at most one per person,
-- removed with them. The single deployment-wide token is dropped; it lasted an
-- hour, so nothing of value is lost.

-- +kuv Up
CREATE TABLE IF NOT EXISTS node_join_tokens (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  user_id BIGINT UNSIGNED NOT NULL,
  token_enc VARBINARY(2048) NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_join_token_user (user_id),
  KEY idx_join_token_expiry (expires_at),
  CONSTRAINT fk_join_token_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
DROP TABLE IF EXISTS node_join_token;

-- +kuv Down
CREATE TABLE IF NOT EXISTS node_join_token (
  id TINYINT UNSIGNED NOT NULL DEFAULT 1,
  token_enc VARBINARY(2048) NOT NULL,
  expires_at DATETIME(3) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
DROP TABLE IF EXISTS node_join_tokens;
