-- Data only: a row added where it is missing.
-- +kuv Up
INSERT INTO things (name)
SELECT 'third' FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM things WHERE name = 'third');

-- +kuv Down
DELETE FROM things WHERE name = 'third';
