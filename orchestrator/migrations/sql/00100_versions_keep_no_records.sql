-- A version no longer keeps a copy of the app's records.

-- +kuv Up
ALTER TABLE artifact_versions DROP COLUMN IF EXISTS records_kept;

-- +kuv Down
ALTER TABLE artifact_versions ADD COLUMN IF NOT EXISTS records_kept TINYINT(1) NOT NULL DEFAULT 0 AFTER schema_version;
