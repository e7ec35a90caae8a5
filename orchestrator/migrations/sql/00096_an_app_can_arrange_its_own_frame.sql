-- An app may arrange the frame it is shown in.

-- +kuv Up
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS layout TEXT NULL AFTER look;

-- +kuv Down
ALTER TABLE artifacts DROP COLUMN IF EXISTS layout;
