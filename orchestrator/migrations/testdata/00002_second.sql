-- A column, a trigger whose body holds semicolons, and data.
-- +kuv Up
ALTER TABLE things ADD COLUMN note VARCHAR(64) NOT NULL DEFAULT '';

-- +kuv StatementBegin
CREATE TRIGGER things_note BEFORE INSERT ON things FOR EACH ROW
BEGIN
  IF NEW.note = '' THEN
    SET NEW.note = 'noted';
  END IF;
END;
-- +kuv StatementEnd

UPDATE things SET note = 'seeded'
WHERE note = '';

-- +kuv Down
DROP TRIGGER things_note;
ALTER TABLE things DROP COLUMN note;
