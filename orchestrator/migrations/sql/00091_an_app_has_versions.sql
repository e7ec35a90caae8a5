-- Every build of an app that worked becomes a numbered version. An app also
-- remembers which version is live and where it answers.

-- +kuv Up
CREATE TABLE IF NOT EXISTS artifact_versions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  artifact_id BIGINT UNSIGNED NOT NULL,
  number INT UNSIGNED NOT NULL,
  commit_hash CHAR(40) NOT NULL,
  note VARCHAR(255) NOT NULL DEFAULT '',
  schema_version INT UNSIGNED NOT NULL DEFAULT 0,
  created_at DATETIME(3) NOT NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY uniq_artifact_version_number (artifact_id, number),
  KEY fk_artifact_version_created_by (created_by),
  CONSTRAINT fk_artifact_version_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_version_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE artifacts
  ADD COLUMN IF NOT EXISTS live_version INT UNSIGNED NULL AFTER port,
  ADD COLUMN IF NOT EXISTS live_port INT UNSIGNED NOT NULL DEFAULT 0 AFTER live_version;

-- +kuv Down
ALTER TABLE artifacts
  DROP COLUMN IF EXISTS live_port,
  DROP COLUMN IF EXISTS live_version;
DROP TABLE IF EXISTS artifact_versions;
