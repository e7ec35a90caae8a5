-- An app may let the agent call its stored procedures and functions.

-- +kuv Up
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS data_call_routines TINYINT(1) NOT NULL DEFAULT 0 AFTER data_policy;

-- +kuv Down
ALTER TABLE artifacts DROP COLUMN IF EXISTS data_call_routines;
