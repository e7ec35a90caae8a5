-- The one credential for the model library from which machines download weights:
-- at most one row.

-- +kuv Up
CREATE TABLE IF NOT EXISTS model_library_credential (
  id TINYINT UNSIGNED NOT NULL DEFAULT 1,
  token_enc VARBINARY(2048) NOT NULL,
  updated_by BIGINT UNSIGNED NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_model_library_credential_updated_by (updated_by),
  CONSTRAINT fk_model_library_credential_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS model_library_credential;
