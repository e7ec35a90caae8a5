-- Tool tokens are no longer kept in a table of their own; the table is dropped
-- (its down section brings it back empty).

-- +kuv Up
DROP TABLE IF EXISTS tool_credentials;

-- +kuv Down
CREATE TABLE IF NOT EXISTS tool_credentials (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  tool_id BIGINT UNSIGNED NOT NULL,
  token_enc VARBINARY(4096) NOT NULL,
  expires_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_tool_credential_tool (tool_id),
  CONSTRAINT fk_tool_credential_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
