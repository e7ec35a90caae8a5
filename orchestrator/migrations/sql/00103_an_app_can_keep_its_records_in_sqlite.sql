-- A workspace may let new apps keep their records in SQLite.

-- +kuv Up
ALTER TABLE artifact_settings ADD COLUMN IF NOT EXISTS allow_sqlite TINYINT(1) NOT NULL DEFAULT 1 AFTER allow_postgres;

-- +kuv Down
ALTER TABLE artifact_settings DROP COLUMN IF EXISTS allow_sqlite;
