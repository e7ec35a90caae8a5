-- An app's build may be started when the server starts.

-- +kuv Up
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS starts_with_kuv TINYINT(1) NOT NULL DEFAULT 0 AFTER port;

-- +kuv Down
ALTER TABLE artifacts DROP COLUMN IF EXISTS starts_with_kuv;
