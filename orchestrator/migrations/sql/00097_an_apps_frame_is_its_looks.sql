-- An app's frame follows from its look, so the arrangement of its own goes.

-- +kuv Up
ALTER TABLE artifacts DROP COLUMN IF EXISTS layout;

-- +kuv Down
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS layout TEXT NULL AFTER look;
