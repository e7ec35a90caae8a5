-- An app has a symbol and a tile colour.

-- +kuv Up
ALTER TABLE artifacts
  ADD COLUMN IF NOT EXISTS icon TEXT NULL AFTER look,
  ADD COLUMN IF NOT EXISTS icon_tone VARCHAR(16) NOT NULL DEFAULT '' AFTER icon;

-- +kuv Down
ALTER TABLE artifacts
  DROP COLUMN IF EXISTS icon_tone,
  DROP COLUMN IF EXISTS icon;
