-- An app remembers the app it was first made from, through every copy and export,
-- and whether it came with its build only: used here, developed where it came
-- from.

-- +kuv Up
ALTER TABLE artifacts
  ADD COLUMN IF NOT EXISTS origin VARCHAR(32) NOT NULL DEFAULT '' AFTER data_call_routines,
  ADD COLUMN IF NOT EXISTS build_only TINYINT(1) NOT NULL DEFAULT 0 AFTER origin;

-- +kuv Down
ALTER TABLE artifacts
  DROP COLUMN IF EXISTS build_only,
  DROP COLUMN IF EXISTS origin;
