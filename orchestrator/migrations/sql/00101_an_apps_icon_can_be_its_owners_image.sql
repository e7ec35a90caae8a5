-- An app's icon may be an image of its owner's own.

-- +kuv Up
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS icon_image MEDIUMBLOB NULL AFTER icon_tone;

-- +kuv Down
ALTER TABLE artifacts DROP COLUMN IF EXISTS icon_image;
