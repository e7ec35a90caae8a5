-- The deployment's private certificate authority for machines: at most one row.

-- +kuv Up
CREATE TABLE IF NOT EXISTS node_authority (
  id TINYINT UNSIGNED NOT NULL DEFAULT 1,
  key_enc VARBINARY(2048) NOT NULL,
  cert_pem TEXT NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS node_authority;
