-- An app is one app, not a set of published versions: the live version and its
-- port and the versions' publication times go.

-- +kuv Up
ALTER TABLE artifacts
  DROP COLUMN IF EXISTS live_version,
  DROP COLUMN IF EXISTS live_port;
ALTER TABLE artifact_versions DROP COLUMN IF EXISTS published_at;

-- +kuv Down
ALTER TABLE artifact_versions ADD COLUMN IF NOT EXISTS published_at DATETIME(3) NULL AFTER schema_version;
ALTER TABLE artifacts
  ADD COLUMN IF NOT EXISTS live_version INT UNSIGNED NULL AFTER port,
  ADD COLUMN IF NOT EXISTS live_port INT UNSIGNED NOT NULL DEFAULT 0 AFTER live_version;
